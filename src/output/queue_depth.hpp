#pragma once
// How deep an output worker keeps its device's buffer filled, apart from the
// buffer's size and from avail_min (which the PipeWire plugin also turns into
// the graph's cycle). A new sound attached to a playing lane starts behind
// what is queued, so the queue is kept shallow; an underrun makes it twice as
// deep (a step at least), up to the whole buffer, and each long enough time
// without one makes it shallower again by a step (as sound servers'
// timer-based scheduling does with their wake-up margin).
//
// A pure value type: no device access, no clock of its own (the caller passes
// the time), no allocation. Owned and used by one worker thread.

#include <chrono>
#include <cstdint>

#include "common/monotonic_clock.hpp"

namespace sfxd::output {

class QueueDepth {
public:
    using Clock = MonotonicClock;

    // Time without an underrun after which the depth goes back one step.
    static constexpr std::chrono::seconds kShallowerAfter{10};

    QueueDepth() = default;
    // `base` frames while nothing underruns, twice as many (`step` more at
    // least) per underrun, `step` fewer per quiet time, never more than
    // `ceiling` (the buffer); all clamped to [1, ceiling].
    QueueDepth(uint32_t base, uint32_t step, uint32_t ceiling) noexcept;

    // The frames to keep queued now.
    uint32_t frames() const noexcept { return frames_; }
    uint32_t base() const noexcept { return base_; }
    // A new base (a lane that begins or ends a loop, a caller's request);
    // keeps what underruns added, within the ceiling.
    void rebase(uint32_t base) noexcept;

    // The device ran dry: twice as deep, and the quiet time counts anew.
    void underrun(Clock::time_point now) noexcept;
    // Called at each fill: once kShallowerAfter passed since the last
    // change, one step back towards the base.
    void settle(Clock::time_point now) noexcept;

private:
    uint32_t base_ = 1;
    uint32_t step_ = 1;
    uint32_t ceiling_ = 1;
    uint32_t added_ = 0;  // by underruns, kept across a new base
    uint32_t frames_ = 1;
    Clock::time_point changed_{};
};

// How long a worker that keeps `queued` frames against a shallow target
// sleeps before it looks at the device again, in ns: half the device's cycle
// (`cycle_frames`, what the graph takes at once), so that a cycle taken just
// after a wake-up is made good within half a cycle, and never longer than
// what is queued leaves (half of it), so that a queue that runs low is looked
// at again in time. At least 0.25 ms, so that it never spins.
int64_t refill_wait_ns(uint32_t queued, uint32_t cycle_frames, uint32_t rate) noexcept;

}  // namespace sfxd::output
