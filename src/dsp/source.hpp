#pragma once
// The unit of sound the mixer pulls from: a fixed channel count and rate, and a
// block read of interleaved 32-bit float frames.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace sfxd::dsp {

class Source {
public:
    virtual ~Source() = default;

    // Both are fixed for the life of the source. channels() is at least 1. A
    // sample_rate() of 0 Hz cannot be played: the mixer treats it as ended.
    virtual uint16_t channels() const = 0;
    virtual uint32_t sample_rate() const = 0;

    // Writes up to `frames` interleaved frames (frames * channels() floats,
    // nominally in [-1, 1]) to `out` and returns how many it wrote. Fewer than
    // asked means the source has ended; later calls return 0.
    //
    // Called on the output worker: it must not allocate, lock or do I/O.
    virtual size_t read(float* out, size_t frames) = 0;

    // Moves past up to `frames` frames without producing them and returns how
    // many it passed; fewer than asked means the source has ended. The rate
    // converter calls it for input that falls between two output instants'
    // filters, so at extreme rates the cost follows the output, not the input:
    // a source that can seek should override it with a seek.
    //
    // Called on the output worker, like read(). The default reads and throws
    // away through a fixed buffer of kSkipScratchSamples samples on the stack
    // (no allocation); a source of more channels than that must override it
    // (the default then passes nothing, as if ended).
    virtual uint64_t skip(uint64_t frames) {
        std::array<float, kSkipScratchSamples> scratch;
        const size_t per_read = kSkipScratchSamples / channels();
        if (per_read == 0) return 0;
        uint64_t done = 0;
        while (done < frames) {
            const size_t ask = static_cast<size_t>(std::min<uint64_t>(per_read, frames - done));
            const size_t got = std::min(read(scratch.data(), ask), ask);
            done += got;
            if (got < ask) break;
        }
        return done;
    }
    static constexpr size_t kSkipScratchSamples = 1024;

    // Goes back to the first frame and returns true, where the source can do
    // that cheaply (a decoder over bytes in memory: a seek); remaining_frames()
    // then counts from there again. A source that cannot returns false and
    // stays where it was. Called on the output worker, like read().
    virtual bool rewind() { return false; }

    // Frames still to come, when the source knows it. Used on the main thread to
    // size buffers ahead of time; never relied on for correctness.
    virtual std::optional<uint64_t> remaining_frames() const { return std::nullopt; }
};

}  // namespace sfxd::dsp
