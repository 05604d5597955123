#include "dsp/master_stage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace sfxd::dsp {
namespace {

// The float full-scale limit: the largest float below 1.0.
constexpr float kFloatLimit = 1.0f - 0x1p-24f;

// A gain this close to 1.0 is 1.0: the release ends exactly there (the
// samples are then untouched again), about -120 dB away from it.
constexpr float kUnityGap = 1e-6f;

// While the mix comes within this factor of the limit at the current gain,
// the hold starts again and the gain only creeps up (kNearReleaseSeconds): a
// sustained loud sum keeps a nearly steady gain instead of rising between its
// peaks and being pulled down at each, and still comes back to 1.0 in the end.
constexpr float kHoldNear = 1.41f;  // 3 dB

// The largest |x| of n samples, on the bits: the magnitudes of floats order as
// their bit patterns do, and an integer maximum vectorises (a float one does
// not, for NaN's sake; a NaN here reads as larger than any limit).
float largest_magnitude(const float* x, size_t n) noexcept {
    uint32_t most = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, x + i, sizeof bits);
        bits &= 0x7fffffffu;
        most = bits > most ? bits : most;
    }
    float value;
    std::memcpy(&value, &most, sizeof value);
    return value;
}

size_t frames_for(double seconds, uint32_t rate) { return static_cast<size_t>(std::llround(seconds * rate)); }

}  // namespace

size_t LaneHeadroom::join() noexcept {
    for (size_t slot = 0; slot < kMaxLanes; ++slot) {
        bool expected = false;
        if (taken_[slot].compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            peaks_[slot].store(0.0f, std::memory_order_relaxed);
            demands_[slot].store(0.0f, std::memory_order_relaxed);
            lanes_.fetch_add(1, std::memory_order_relaxed);
            return slot;
        }
    }
    return kNoSlot;
}

void LaneHeadroom::leave(size_t slot) noexcept {
    if (slot >= kMaxLanes) return;
    peaks_[slot].store(0.0f, std::memory_order_relaxed);
    demands_[slot].store(0.0f, std::memory_order_relaxed);
    taken_[slot].store(false, std::memory_order_release);
    lanes_.fetch_sub(1, std::memory_order_relaxed);
}

void LaneHeadroom::publish(size_t slot, float output, float demand) noexcept {
    if (slot >= kMaxLanes) return;
    peaks_[slot].store(output, std::memory_order_relaxed);
    demands_[slot].store(demand, std::memory_order_relaxed);
}

namespace {

float sum_but(const std::array<std::atomic<float>, LaneHeadroom::kMaxLanes>& values, size_t slot) noexcept {
    float sum = 0.0f;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != slot) sum += values[i].load(std::memory_order_relaxed);
    }
    return sum;
}

}  // namespace

float LaneHeadroom::others(size_t slot) const noexcept { return sum_but(peaks_, slot); }
float LaneHeadroom::others_demand(size_t slot) const noexcept { return sum_but(demands_, slot); }

MasterStage::MasterStage(uint16_t channels, uint32_t rate)
    : channels_(std::max<size_t>(channels, 1)),
      attack_frames_(std::clamp<size_t>(frames_for(kAttackSeconds, rate), 1, kMaxAttackFrames)),
      hold_frames_(frames_for(kHoldSeconds, rate)),
      queued_frames_(frames_for(kQueuedSeconds, rate)),
      release_keep_(static_cast<float>(std::exp(-1.0 / (kReleaseSeconds * std::max<uint32_t>(rate, 1))))),
      near_keep_(static_cast<float>(std::exp(-1.0 / (kNearReleaseSeconds * std::max<uint32_t>(rate, 1))))),
      attack_step_(1.0f / static_cast<float>(attack_frames_)),
      ceiling_(kFloatLimit) {}

MasterStage::~MasterStage() {
    if (headroom_) headroom_->leave(slot_);
}

void MasterStage::set_ceiling(float ceiling) noexcept {
    ceiling_ = std::isfinite(ceiling) && ceiling > 0.0f ? ceiling : kFloatLimit;
}

void MasterStage::share_headroom(std::shared_ptr<LaneHeadroom> headroom) noexcept {
    if (headroom_) headroom_->leave(std::exchange(slot_, LaneHeadroom::kNoSlot));
    headroom_ = std::move(headroom);
    if (headroom_) slot_ = headroom_->join();
}

float MasterStage::limit_now() const noexcept {
    if (!headroom_ || slot_ == LaneHeadroom::kNoSlot) return ceiling_;
    const float share = ceiling_ / static_cast<float>(std::max<size_t>(headroom_->lanes(), 1));
    // What the others' queued output leaves, and this lane's fair part:
    // its share at least, more where the others ask for less.
    const float left = ceiling_ - headroom_->others(slot_);
    const float fair = std::max(share, ceiling_ - headroom_->others_demand(slot_));
    // Never quite nothing: a lane that joins beside a loud one is heard at
    // once, if faintly, until the other's lower output reaches the server.
    return std::max(share / 8.0f, std::min(left, fair));
}

void MasterStage::hold_peak(HeldPeak& held, float peak, size_t frames, size_t hold, bool decays) const noexcept {
    if (peak >= held.value) {
        held.value = peak;
        held.hold_left = hold;
    } else if (held.hold_left >= frames) {
        held.hold_left -= frames;
    } else {
        const size_t decaying = frames - std::exchange(held.hold_left, 0);
        held.value = decays ? std::max(peak, held.value * std::pow(release_keep_, static_cast<float>(decaying))) : peak;
    }
}

void MasterStage::track_peaks(float output, float demand, size_t frames) noexcept {
    if (!headroom_) return;
    // Output is held as long as it may still be queued, and no longer: the
    // room it took is free once it has played. Demand fades like the gain.
    hold_peak(output_peak_, output, frames, queued_frames_, false);
    hold_peak(demand_peak_, demand, frames, hold_frames_, true);
    headroom_->publish(slot_, output_peak_.value, demand_peak_.value);
}

void MasterStage::release_over(size_t frames) noexcept {
    if (reduction_ == 0.0f) {
        hold_left_ = 0;
        return;
    }
    const size_t held = std::min(frames, hold_left_);
    hold_left_ -= held;
    const size_t released = frames - held;
    if (released == 0) return;
    reduction_ *= std::pow(release_keep_, static_cast<float>(released));
    if (reduction_ < kUnityGap) reduction_ = 0.0f;
}

void MasterStage::rest(size_t frames, FrameState* trace) noexcept {
    if (trace != nullptr) {
        if (reduction_ == 0.0f) {
            std::fill(trace, trace + frames, FrameState{});
        } else {
            // The closed form below, one frame at a time.
            float reduction = reduction_;
            size_t hold = hold_left_;
            for (size_t f = 0; f < frames; ++f) {
                trace[f] = {reduction, static_cast<uint32_t>(hold)};
                if (reduction == 0.0f) continue;
                if (hold > 0) {
                    --hold;
                } else {
                    reduction *= release_keep_;
                    if (reduction < kUnityGap) reduction = 0.0f;
                }
            }
        }
    }
    release_over(frames);
    track_peaks(0.0f, 0.0f, frames);
}

void MasterStage::resume_at(const FrameState& state, size_t frames) noexcept {
    reduction_ = state.reduction;
    hold_left_ = state.hold;
    output_peak_.hold_left = std::min(output_peak_.hold_left + frames, queued_frames_);
    demand_peak_.hold_left = std::min(demand_peak_.hold_left + frames, hold_frames_);
}

void MasterStage::sleep() noexcept {
    output_peak_ = {};
    demand_peak_ = {};
    if (headroom_) headroom_->publish(slot_, 0.0f, 0.0f);
}

void MasterStage::process(float* samples, size_t frames, FrameState* trace) noexcept {
    const size_t channels = channels_;
    const float limit = limit_now();
    float* needed = needed_.data();
    for (size_t start = 0; start < frames;) {
        const size_t count = std::min(kStepFrames, frames - start);
        // The step and the attack's reach past it, where this fill has it.
        const size_t window = std::min(count + attack_frames_, frames - start);
        float* block = samples + start * channels;
        FrameState* traced = trace != nullptr ? trace + start : nullptr;
        start += count;

        if (reduction_ == 0.0f) {
            const float step_peak = largest_magnitude(block, count * channels);
            if (step_peak <= limit &&
                largest_magnitude(block + count * channels, (window - count) * channels) <= limit) {
                // Nothing near full scale: the samples stay exactly as mixed.
                hold_left_ = 0;
                if (traced != nullptr) std::fill(traced, traced + count, FrameState{});
                track_peaks(step_peak, step_peak, count);
                continue;
            }
        }
        float demand = 0.0f;
        for (size_t f = 0; f < window; ++f) {
            needed[f] = largest_magnitude(block + f * channels, channels);
            if (f < count) demand = std::max(demand, needed[f]);
        }

        // The gain each frame needs, then, going back from every peak, the
        // most the gain may be before it (the attack: a straight fall over
        // attack_frames_ that ends at the peak's gain).
        // (Above 1.0 where the frame is below the limit: how far below, for the hold.)
        constexpr float kNoPeak = std::numeric_limits<float>::infinity();
        for (size_t f = 0; f < window; ++f) needed[f] = needed[f] > 0.0f ? limit / needed[f] : kNoPeak;
        for (size_t f = window - 1; f > 0; --f) needed[f - 1] = std::min(needed[f - 1], needed[f] + attack_step_);

        // Forward: follow a fall at once, hold while the mix stays near the
        // limit, then release towards 1.0. The reduction (1 - gain) is what is
        // kept: near 1.0 a float gain has too few steps for a smooth release.
        float reduction = reduction_;
        size_t hold = hold_left_;
        for (size_t f = 0; f < count; ++f) {
            if (traced != nullptr) traced[f] = {reduction, static_cast<uint32_t>(hold)};
            const float cap = needed[f];
            const float gain = 1.0f - reduction;
            if (cap < gain) {
                reduction = 1.0f - cap;
                hold = hold_frames_;
            } else if (cap < gain * kHoldNear) {
                // Near the limit: the hold starts again, and the gain creeps up.
                hold = hold_frames_;
                reduction *= near_keep_;
                if (reduction < kUnityGap) reduction = 0.0f;
                reduction = std::max(reduction, 1.0f - cap);
            } else if (hold > 0) {
                --hold;
            } else {
                reduction *= release_keep_;
                if (reduction < kUnityGap) reduction = 0.0f;
                reduction = std::max(reduction, 1.0f - cap);
            }
            needed[f] = 1.0f - reduction;
        }
        reduction_ = reduction;
        hold_left_ = hold;

        // One gain per frame for all channels; the bound catches the last
        // rounding of limit / peak × sample.
        float out_peak = 0.0f;
        for (size_t f = 0; f < count; ++f) {
            const float g = needed[f];
            float* frame = block + f * channels;
            for (size_t c = 0; c < channels; ++c) {
                const float y = std::clamp(frame[c] * g, -limit, limit);
                frame[c] = y;
                out_peak = std::max(out_peak, std::fabs(y));
            }
        }
        track_peaks(out_peak, demand, count);
    }
}

}  // namespace sfxd::dsp
