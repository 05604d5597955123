#pragma once
// Band-limited sample-rate conversion for one voice: a windowed-sinc polyphase
// converter. Chosen over the speexdsp resampler (bench/reference/speex_resampler.hpp) because
// it measured better on both spurious components and CPU per voice
// (bench/resampler_bench.cpp).
//
// Kaiser-windowed sinc, 64 taps at ratios up to 1 and 64 x ratio above, where
// the cutoff is scaled by 1 / ratio so nothing folds back below the output's
// Nyquist (a pitched-up voice does not alias). Per output frame the
// coefficients are interpolated cubically from a table of 64 phases per input
// sample. The input is kept planar, so each channel is one contiguous dot
// product. Mono and stereo voices make two output frames a turn, each block of
// coefficients going straight into both channels' sums in registers; table
// rows start on cache lines. The loop is built three times (baseline, AVX2 with
// FMA, AVX-512) and gives the same bits however the input and the room are cut.
//
// Tables come from a fixed grid of kGridSteps cutoffs per octave of the ratio:
// a voice takes the grid point at or above its ratio (a cutoff at or below the
// one it needs, so it never aliases; its top end is at most 2.1 % lower) and
// shares that table with every voice of the grid point. A grid point's table
// is made the first time a voice needs it, from a window sampled finely once
// and a sine followed by rotation (tens of microseconds, no Bessel function
// per coefficient), and stays cached: a random pitch per play designs no filter once its grid
// points have been met.
// Tables no voice holds are kept up to 16 MiB (least recently used go first);
// pitches 0.5-3.0 of 44.1 or 48 kHz sounds at 48 kHz use under 2 MiB.
//
// Every ratio works, 1 / 2^32 to 2^32: the filter stops widening at 32 times
// (kMaxStretch), and above that the input between two output instants'
// windows is passed over (unused_input(), skip_input()) rather than stored,
// so the history holds at most two of the widest filters plus a little,
// whatever the rates. Beyond 4 times the widest filter the nearest of the 64
// phases is used as it is, without interpolation.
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
    // The inner loop is built for the baseline CPU, for AVX2 with FMA and for
    // AVX-512; the best one the CPU runs is used unless another is asked for
    // (tests and benchmarks compare them). `avx2` is the AVX2 loop even where
    // AVX-512 is present, the portable one where AVX2 is not.
    enum class Kernel { best, portable, avx2 };

    // `widest` caps the filter's stretch below kMaxStretch (a voice of very many
    // source channels, whose every input frame is costly, asks for less).
    static Result<Resampler> create(uint16_t channels, uint32_t in_rate, uint32_t out_rate,
                                    Kernel kernel = Kernel::best, double widest = kMaxStretch);

    // The filter widens with the ratio up to this factor (64 x 32 taps).
    static constexpr double kMaxStretch = 32.0;

    // Cutoffs per octave of the ratio; a voice's cutoff is at most one step
    // (2^(1/kGridSteps), 2.1 %) below the exact one.
    static constexpr int kGridSteps = 32;

    uint16_t channels() const { return channels_; }

    // Taps per output frame and channel (padded to a multiple of 16): the
    // work per frame, which benchmarks read their cost per tap against.
    size_t taps() const { return taps_; }

    // Converts interleaved frames. On entry `in_frames` and `out_frames` are the
    // frames available and the room; on return, the frames consumed and written.
    // Stops when either runs out.
    void process(const float* in, size_t& in_frames, float* out, size_t& out_frames) noexcept;

    // Output frames that cover `input_frames` input frames: every output instant
    // that falls before the end of the input.
    uint64_t expected_output(uint64_t input_frames) const;

    // Silent input frames to feed after the end so that the whole tail comes out.
    size_t flush_frames() const { return right_ + 1; }

    // Like process(), without the output: the output instants move on exactly
    // as process() would move them and the input is taken the same way, so a
    // voice that is not heard for a while keeps its place in time and sounds
    // the same afterwards. No filter work: cheap next to process().
    void advance(const float* in, size_t& in_frames, size_t& out_frames) noexcept;

    // Input frames needed, at most, to produce `out_frames` output frames (for
    // sizing the read block; may be huge at extreme ratios).
    size_t input_for_output(size_t out_frames) const;

    // Moves the output instants on by `frames` without any input: what held
    // input no window needs any more shows in unused_input(). For a voice that
    // is not heard; advance() the last instant to take its window's input.
    void skip_output(size_t frames) noexcept;

    // Input frames from the next one on that no output instant's window will
    // touch: the caller may skip them at the source and report them with
    // skip_input() instead of handing them over. Non-zero only when the ratio
    // is above the widest filter, or after advance().
    uint64_t unused_input() const;
    void skip_input(uint64_t frames) noexcept;  // at most unused_input()

    // Input frames still needed before the next output frame can be made.
    size_t input_wanted() const;

    // The filter's cutoff, as a fraction of the input's Nyquist frequency.
    // Tests check that a pitched-up voice's cutoff falls with its ratio.
    double cutoff() const;

    // Bytes of the coefficient tables the cache holds (one evicted while a
    // voice still holds it is not counted). Any thread; takes the tables' lock.
    // Tests check that random pitches share a bounded set of tables.
    static size_t cached_table_bytes();

    // Bytes of history and scratch this converter holds (the shared table aside).
    size_t buffer_bytes() const { return (history_.capacity() + coefs_.capacity()) * sizeof(float); }

private:
    using Produce = size_t (*)(Resampler&, float* out, size_t room) noexcept;

    Resampler() = default;
    void compact() noexcept;
    void deinterleave(const float* from, size_t frames, float* to) const noexcept;
    void run(Produce produce, const float* in, size_t& in_frames, float* out, size_t& out_frames) noexcept;
    void next_instant() noexcept;
    static size_t step_frames(Resampler& r, float* out, size_t room) noexcept;
    template <size_t Lanes>
    static size_t produce_frames(Resampler& r, float* out, size_t room) noexcept;
    static size_t produce_portable(Resampler& r, float* out, size_t room) noexcept;
    static size_t produce_wide(Resampler& r, float* out, size_t room) noexcept;    // AVX2 + FMA
    static size_t produce_widest(Resampler& r, float* out, size_t room) noexcept;  // AVX-512
    static Produce pick_produce(Kernel kernel);

    std::shared_ptr<const ResamplerTable> table_;
    uint16_t channels_ = 0;
    uint32_t num_ = 1;  // in_rate / gcd
    uint32_t den_ = 1;  // out_rate / gcd
    uint32_t step_whole_ = 0;
    uint32_t step_frac_ = 0;
    size_t taps_ = 0;             // padded to a multiple of 16
    size_t left_ = 0;             // taps before the output instant
    size_t right_ = 0;            // taps after it
    std::vector<float> history_;  // planar, channels x capacity_
    size_t capacity_ = 0;
    size_t filled_ = 0;          // frames held
    size_t index_ = 0;           // input frame at or just before the next output instant
    uint32_t frac_ = 0;          // the instant's fraction past index_, over den_
    double phase_scale_ = 0.0;   // table phases per unit of frac_
    std::vector<float> coefs_;   // taps_ scratch
    Produce produce_ = nullptr;  // the kernel for this CPU
    bool nearest_ = false;       // the nearest table phase, not interpolated (extreme ratios)
};

}  // namespace sfxd::dsp
