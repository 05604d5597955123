#pragma once
// Band-limited sample-rate conversion for one voice: a windowed-sinc polyphase
// converter. Chosen over the speexdsp resampler (speex_resampler.hpp) because
// it measured better on both spurious components and CPU per voice
// (bench/resampler_bench.cpp).
//
// Kaiser-windowed sinc, 64 taps at ratios up to 1 and 64 x ratio above, where
// the cutoff is scaled by 1 / ratio so nothing folds back below the output's
// Nyquist (a pitched-up voice does not alias). Per output frame the
// coefficients are interpolated cubically from a table of 64 phases per input
// sample; voices of one ratio share one table. The input is kept planar, so
// each channel is one contiguous dot product.
//
// Made on the main thread (table, history and scratch allocated there);
// process() runs on the output worker and never allocates. No leading delay:
// output frame k is input time k * in_rate / out_rate. After the input's end
// the caller feeds flush_frames() frames of silence and keeps the first
// expected_output() frames, so the tail is neither cut nor padded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.hpp"

namespace sfxd::dsp {

struct ResamplerTable;

class Resampler {
public:
    // The inner loop is built for the baseline CPU and for AVX2 with FMA; the
    // best one the CPU runs is used unless the portable one is asked for
    // (tests and benchmarks compare the two).
    enum class Kernel { best, portable };

    static Result<Resampler> create(uint16_t channels, uint32_t in_rate, uint32_t out_rate,
                                    Kernel kernel = Kernel::best);

    uint16_t channels() const { return channels_; }

    // Converts interleaved frames. On entry `in_frames` and `out_frames` are the
    // frames available and the room; on return, the frames consumed and written.
    // Stops when either runs out.
    void process(const float* in, size_t& in_frames, float* out, size_t& out_frames) noexcept;

    // Output frames that cover `input_frames` input frames: every output instant
    // that falls before the end of the input.
    uint64_t expected_output(uint64_t input_frames) const;

    // Silent input frames to feed after the end so that the whole tail comes out.
    size_t flush_frames() const { return right_ + 1; }

    // Input frames needed, at most, to produce `out_frames` output frames (for
    // sizing the read block).
    size_t input_for_output(size_t out_frames) const;

private:
    using Produce = size_t (*)(Resampler&, float* out, size_t room) noexcept;

    Resampler() = default;
    void compact() noexcept;
    static size_t produce_frames(Resampler& r, float* out, size_t room) noexcept;
    static size_t produce_portable(Resampler& r, float* out, size_t room) noexcept;
    static size_t produce_wide(Resampler& r, float* out, size_t room) noexcept;  // AVX2 + FMA
    static Produce pick_produce();

    std::shared_ptr<const ResamplerTable> table_;
    uint16_t channels_ = 0;
    uint32_t num_ = 1;  // in_rate / gcd
    uint32_t den_ = 1;  // out_rate / gcd
    uint32_t step_whole_ = 0;
    uint32_t step_frac_ = 0;
    size_t taps_ = 0;   // padded to a multiple of 8
    size_t left_ = 0;   // taps before the output instant
    size_t right_ = 0;  // taps after it
    std::vector<float> history_;  // planar, channels x capacity_
    size_t capacity_ = 0;
    size_t filled_ = 0;   // frames held
    size_t index_ = 0;    // input frame at or just before the next output instant
    uint32_t frac_ = 0;   // the instant's fraction past index_, over den_
    std::vector<float> coefs_;  // taps_ scratch
    Produce produce_ = nullptr;   // the kernel for this CPU
};

}  // namespace sfxd::dsp
