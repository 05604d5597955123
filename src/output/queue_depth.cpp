#include "output/queue_depth.hpp"

#include <algorithm>

namespace sfxd::output {

QueueDepth::QueueDepth(uint32_t base, uint32_t step, uint32_t ceiling) noexcept
    : step_(std::max<uint32_t>(step, 1)), ceiling_(std::max<uint32_t>(ceiling, 1)) {
    base_ = std::clamp<uint32_t>(base, 1, ceiling_);
    frames_ = base_;
}

void QueueDepth::rebase(uint32_t base) noexcept {
    base_ = std::clamp<uint32_t>(base, 1, ceiling_);
    frames_ = std::min<uint32_t>(ceiling_, base_ + added_);
}

void QueueDepth::underrun(Clock::time_point now) noexcept {
    added_ = std::min<uint32_t>(ceiling_ - std::min(base_, ceiling_), added_ + step_);
    frames_ = std::min<uint32_t>(ceiling_, base_ + added_);
    changed_ = now;
}

void QueueDepth::settle(Clock::time_point now) noexcept {
    if (added_ == 0 || now - changed_ < kShallowerAfter) return;
    added_ -= std::min(step_, added_);
    frames_ = std::min<uint32_t>(ceiling_, base_ + added_);
    changed_ = now;
}

int64_t refill_wait_ns(uint32_t queued, uint32_t cycle_frames, uint32_t rate) noexcept {
    constexpr int64_t kShortest = 250'000;
    if (rate == 0) return kShortest;
    const uint64_t frames = std::min<uint64_t>(cycle_frames, queued) / 2;
    return std::max<int64_t>(kShortest, static_cast<int64_t>(frames * 1'000'000'000 / rate));
}

}  // namespace sfxd::output
