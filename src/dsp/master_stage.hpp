#pragma once
// The last step of a mix before the conversion to the device's format: a peak
// limiter that adds no latency and leaves quiet mixes untouched.
//
// - One gain for all channels, so the image does not shift.
// - While the gain is 1.0 and no sample exceeds the ceiling, process() leaves
//   the samples as they are, bit for bit: a mix below full scale is exact.
// - Never lets a sample's magnitude exceed the ceiling (the largest value the
//   device format takes without reaching its rails, see full_scale_limit()).
// - It looks ahead only inside the frames of the current fill, which are
//   summed already: the gain falls before a peak, in a straight line at a
//   pace that would take it from 1 to 0 in kAttackSeconds, and reaches the
//   peak's gain at the peak; it holds for kHoldSeconds after a fall (and
//   again while the mix stays within 3 dB of the limit, where the gain only
//   creeps up, with a time constant of kNearReleaseSeconds), then rises back
//   to exactly 1.0 with a time constant of kReleaseSeconds. Nothing waits for later input: 0 frames
//   of added latency. A peak in the first frames of a fill can only be met by
//   a steeper fall.
// - Gains below about 1e-7 (peaks some 140 dB over full scale, beyond any
//   sum of voices) round to silence.
//
// Lanes: a stream whose device mixes its clients may feed it from several
// mixers (lanes), which the sound server sums. Stages that share one
// LaneHeadroom each publish two recent peaks: what they let out (held for
// kQueuedSeconds, longer than a lane keeps queued at the server) and what
// their mix asked for (held like the gain). A lane limits to what the others'
// queued output leaves of the ceiling, and to its fair part of it: its share
// (ceiling / lanes) or what the others ask for leaves, whichever is more. So a
// quiet sum over lanes stays exact; when a loud one comes, the lane already
// playing gives way to its share, and the newcomer takes the room as that
// lower output reaches the server: the sum stays below full scale there, but
// for the fill that two lanes mix at the same moment before either has seen
// the other's peak.
//
// Taking frames back: process() and rest() can trace the state the gain
// follows before each frame (FrameState); resume_at() puts that state back,
// so that frames not yet played can be limited again with sounds added to
// them (Mixer::remix): frames quiet before and after come out exactly as
// summed, and a loud newcomer meets a fall that starts at its first frame.
//
// Threads: configure (set_ceiling, share_headroom) on the main thread before
// the worker starts; process(), rest() and resume_at() on the worker only. No
// allocation, no lock, no system call in them; LaneHeadroom is lock-free.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace sfxd::dsp {

// The recent peaks of the lanes of one stream. Shared (std::shared_ptr) by
// their mixers; join and leave on the main thread, the rest on any thread.
class LaneHeadroom {
public:
    static constexpr size_t kMaxLanes = 16;
    static constexpr size_t kNoSlot = kMaxLanes;

    // A slot for one more lane, or kNoSlot when all are taken (that lane then
    // limits to the full ceiling and publishes nothing).
    size_t join() noexcept;
    void leave(size_t slot) noexcept;

    // A lane's recent output peak, and the recent peak its mix asked for.
    void publish(size_t slot, float output, float demand) noexcept;
    // Sums over the lanes other than `slot`.
    float others(size_t slot) const noexcept;
    float others_demand(size_t slot) const noexcept;
    size_t lanes() const noexcept { return lanes_.load(std::memory_order_relaxed); }

private:
    std::array<std::atomic<float>, kMaxLanes> peaks_{};
    std::array<std::atomic<float>, kMaxLanes> demands_{};
    std::array<std::atomic<bool>, kMaxLanes> taken_{};
    std::atomic<size_t> lanes_{0};
};

class MasterStage {
public:
    static constexpr double kAttackSeconds = 0.0015;
    static constexpr double kHoldSeconds = 0.15;
    static constexpr double kReleaseSeconds = 0.1;
    // The release while the mix stays within 3 dB of the limit.
    static constexpr double kNearReleaseSeconds = 1.0;
    // How long a lane's output peak counts for the other lanes: more than the
    // audio a lane may hold queued ahead of the server. Behind the PulseAudio
    // plugin a lane after the first has 1024 x 4 frames, and a stream
    // unpaused empty takes up to two buffers at once: 8192 frames, 186 ms at
    // 44.1 kHz.
    static constexpr double kQueuedSeconds = 0.2;
    // Frames processed per step; the look-ahead window is a step plus the attack.
    static constexpr size_t kStepFrames = 256;
    static constexpr size_t kMaxAttackFrames = 256;

    MasterStage(uint16_t channels, uint32_t rate);
    ~MasterStage();
    MasterStage(const MasterStage&) = delete;
    MasterStage& operator=(const MasterStage&) = delete;

    // The largest magnitude a sample may leave with (positive, finite;
    // anything else is taken as the float full-scale limit).
    void set_ceiling(float ceiling) noexcept;
    float ceiling() const noexcept { return ceiling_; }
    // Joins `headroom` (null: this stage is the stream's only lane).
    void share_headroom(std::shared_ptr<LaneHeadroom> headroom) noexcept;
    const std::shared_ptr<LaneHeadroom>& headroom() const noexcept { return headroom_; }

    // The gain's state before one frame: what resume_at() puts back.
    struct FrameState {
        float reduction = 0.0f;
        uint32_t hold = 0;
    };

    // Limits `frames` interleaved frames in place; with `trace`, writes the
    // state before each of them to trace[0, frames).
    void process(float* samples, size_t frames, FrameState* trace = nullptr) noexcept;
    // `frames` frames of silence went out instead (nothing to mix): hold and
    // release go on as over silent samples. `trace` as for process().
    void rest(size_t frames, FrameState* trace = nullptr) noexcept;
    // Back to `state`, traced before a frame `frames` frames ago, to limit
    // those frames again. The peaks published to the other lanes keep what
    // they hold (the frames taken back were counted once already: their hold
    // is given back), so the others never see less than is queued.
    void resume_at(const FrameState& state, size_t frames) noexcept;
    // The lane stops feeding its device (asleep): it no longer takes headroom.
    void sleep() noexcept;

    // The gain applied to the last frame (1.0 while nothing was limited).
    float gain() const noexcept { return 1.0f - reduction_; }

private:
    float limit_now() const noexcept;
    void track_peaks(float output, float demand, size_t frames) noexcept;
    void release_over(size_t frames) noexcept;

    size_t channels_;
    size_t attack_frames_;
    size_t hold_frames_;
    size_t queued_frames_;
    float release_keep_;  // per frame, the share of the gain reduction that remains
    float near_keep_;     // the same while the mix stays near the limit
    float attack_step_;   // per frame, the most the gain may rise going back from a peak
    float ceiling_;
    std::shared_ptr<LaneHeadroom> headroom_;
    size_t slot_ = LaneHeadroom::kNoSlot;

    float reduction_ = 0.0f;  // 1 - the gain of the last frame
    size_t hold_left_ = 0;
    // What this lane publishes: each peak held, then released like the gain.
    struct HeldPeak {
        float value = 0.0f;
        size_t hold_left = 0;
    };
    void hold_peak(HeldPeak& held, float peak, size_t frames, size_t hold, bool decays) const noexcept;
    HeldPeak output_peak_;
    HeldPeak demand_peak_;

    std::array<float, kStepFrames + kMaxAttackFrames> needed_{};
};

}  // namespace sfxd::dsp
