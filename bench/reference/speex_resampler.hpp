#pragma once
// The speexdsp resampler behind the interface of Resampler: the reference the
// in-house converter is measured against (bench/resampler_bench.cpp) and a
// drop-in replacement for it. Made on the main thread; process() never
// allocates.
//
// The leading filter delay is dropped at creation (skip_zeros), so output frame
// k lines up with input time k * in_rate / out_rate. The caller flushes the
// tail by feeding flush_frames() frames of silence after the input's end, and
// keeps the first expected_output() frames.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/result.hpp"

struct SpeexResamplerState_;

namespace sfxd::output {

class SpeexResampler {
public:
    // Speex quality 0..10; 3 is the cheapest whose spurious components stay
    // near -100 dB for pitched voices.
    static constexpr int kDefaultQuality = 3;

    static Result<SpeexResampler> create(uint16_t channels, uint32_t in_rate, uint32_t out_rate,
                                         int quality = kDefaultQuality);

    SpeexResampler(SpeexResampler&& other) noexcept;
    SpeexResampler& operator=(SpeexResampler&& other) noexcept;
    SpeexResampler(const SpeexResampler&) = delete;
    SpeexResampler& operator=(const SpeexResampler&) = delete;
    ~SpeexResampler();

    uint16_t channels() const { return channels_; }

    // Converts interleaved frames. On entry `in_frames` and `out_frames` are the
    // frames available and the room; on return, the frames consumed and written.
    // Stops when either runs out.
    void process(const float* in, size_t& in_frames, float* out, size_t& out_frames) noexcept;

    // Output frames that cover `input_frames` input frames: every output instant
    // that falls before the end of the input.
    uint64_t expected_output(uint64_t input_frames) const;

    // Silent input frames to feed after the end so that the whole tail comes out.
    size_t flush_frames() const { return flush_frames_; }

    // Input frames needed, at most, to produce `out_frames` output frames once the
    // filter is primed (for sizing the read block).
    size_t input_for_output(size_t out_frames) const;

private:
    SpeexResampler(SpeexResamplerState_* state, uint16_t channels, uint32_t num, uint32_t den, size_t flush);

    struct Deleter {
        void operator()(SpeexResamplerState_* state) const noexcept;
    };
    std::unique_ptr<SpeexResamplerState_, Deleter> state_;
    uint16_t channels_ = 0;
    uint32_t in_rate_num_ = 1;   // in_rate / gcd
    uint32_t out_rate_den_ = 1;  // out_rate / gcd
    size_t flush_frames_ = 0;
};

}  // namespace sfxd::output
