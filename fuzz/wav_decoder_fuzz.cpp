// Fuzz target for the WAV decoder: any bytes either are refused with the one
// refusal text or give a source whose every frame can be read, in blocks, with
// the counts it announced and finite samples, and again the same after a
// rewind. Accepted inputs are also played a little under the speed and repeat
// adapters, as a looped play does, and skipped far ahead in the loop.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sources/memory_reader.hpp"
#include "sources/repeat.hpp"
#include "sources/speed.hpp"
#include "sources/wav_decoder.hpp"

namespace {

constexpr size_t kBufferSamples = 1 << 16;

void check(bool condition) {
    if (!condition) std::abort();
}

// Reads up to `limit` frames in blocks whose sizes come from `seed`; returns the frames read.
// When `kept` is given, every sample read is appended to it.
uint64_t drain(sfxd::dsp::Source& source, std::vector<float>& buffer, uint8_t seed, uint64_t limit,
               std::vector<float>* kept) {
    const size_t channels = source.channels();
    const size_t max_frames = std::max<size_t>(1, kBufferSamples / channels);
    uint64_t total = 0;
    while (total < limit) {
        seed = static_cast<uint8_t>(seed * 73u + 41u);
        const size_t ask = std::min<size_t>(max_frames, 1 + seed % 257);
        const size_t got = source.read(buffer.data(), ask);
        check(got <= ask);
        for (size_t i = 0; i < got * channels; ++i) check(std::isfinite(buffer[i]));
        if (kept) kept->insert(kept->end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(got * channels));
        total += got;
        if (got < ask) break;
    }
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace sfxd::sources;
    static std::vector<float> buffer(kBufferSamples);
    const uint8_t seed = size > 0 ? data[size - 1] : 0;

    auto opened = open_wav(MemoryReader::copy_of(std::span<const uint8_t>(data, size)));
    if (!opened) {
        check(opened.error() == kUnrecognizedFormat);
        return 0;
    }
    std::unique_ptr<sfxd::dsp::Source> source = std::move(opened).value();
    check(source->channels() >= 1 && source->sample_rate() > 0);
    const std::optional<uint64_t> announced = source->remaining_frames();
    check(announced.has_value());
    // Every frame is at least one byte of the input, so this bounds the run.
    check(*announced <= size);
    std::vector<float> decoded;
    const uint64_t read = drain(*source, buffer, seed, *announced + 1, &decoded);
    check(read == *announced);
    check(source->read(buffer.data(), 1) == 0);
    // Back to the first frame: the same frames again.
    check(source->rewind());
    check(source->remaining_frames() == announced);
    if (read > 0) {
        const size_t first = static_cast<size_t>(std::min<uint64_t>(read, kBufferSamples / source->channels()));
        check(source->read(buffer.data(), first) == first);
        check(std::memcmp(buffer.data(), decoded.data(), first * source->channels() * sizeof(float)) == 0);
    }

    auto again = open_wav(MemoryReader::copy_of(std::span<const uint8_t>(data, size)));
    check(again.ok());
    auto speed = std::make_unique<SpeedAdapter>(std::move(again).value(), 0.5f + static_cast<float>(seed) / 100.0f);
    RepeatAdapter loop(std::move(speed));
    std::vector<float> looped;
    const uint64_t looped_frames = drain(loop, buffer, static_cast<uint8_t>(seed + 1), 3 * read + 100, &looped);
    if (read == 0) {
        check(looped_frames == 0);
    } else {
        check(looped_frames >= 3 * read + 100);
        for (size_t i = 0; i < looped.size(); ++i) {
            check(std::memcmp(&looped[i], &decoded[i % decoded.size()], sizeof(float)) == 0);
        }
        // A skip of any length lands where reading would have (a loop at an
        // extreme rate skips most of its input), without decoding it.
        const size_t channels = loop.channels();
        uint64_t position = looped_frames;
        for (const uint64_t far : {uint64_t{seed} * 7919u + 1u, (uint64_t{seed} + 1u) << 37}) {
            check(loop.skip(far) == far);
            position += far;
            const size_t want = std::min<size_t>(3, kBufferSamples / channels);
            const size_t got = loop.read(buffer.data(), want);
            check(got == want);
            for (size_t f = 0; f < got; ++f) {
                const uint64_t frame = (position + f) % read;
                check(std::memcmp(&buffer[f * channels], &decoded[frame * channels], channels * sizeof(float)) == 0);
            }
            position += got;
        }
    }
    return 0;
}
