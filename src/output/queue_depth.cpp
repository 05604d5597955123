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
    // Twice as deep (a step at least): a machine under load that starves a
    // shallow queue once starves it again soon, and each step cost an
    // underrun of its own.
    const uint64_t deeper = std::max<uint64_t>(uint64_t{frames_} + step_, 2 * uint64_t{frames_});
    added_ = static_cast<uint32_t>(std::min<uint64_t>(ceiling_ - base_, deeper - base_));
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
