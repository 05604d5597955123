#pragma once
// The unit of sound the mixer pulls from: a fixed channel count and rate, and a
// block read of interleaved 32-bit float frames.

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

    // Frames still to come, when the source knows it. Used on the main thread to
    // size buffers ahead of time; never relied on for correctness.
    virtual std::optional<uint64_t> remaining_frames() const { return std::nullopt; }
};

}  // namespace sfxd::dsp
