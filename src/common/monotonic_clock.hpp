#pragma once
// The process's one clock for intervals and deadlines: CLOCK_MONOTONIC,
// which never steps with the wall clock. Read through the vDSO, so a read
// is no system call and fits the output worker's loop.
//
// Threads: any, no state. Allocation: none. Cannot fail (the clock exists
// on every Linux; a failed read would give the epoch, never a throw).

#include <chrono>
#include <cstdint>

namespace sfxd {

// A std::chrono clock, so that its time points work with durations,
// condition variables and std::chrono's arithmetic.
struct MonotonicClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<MonotonicClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept { return time_point(duration(static_cast<rep>(now_ns()))); }
    // The same reading as nanoseconds since the clock's start, for code that
    // keeps time in plain integers (atomics, function-pointer clocks).
    static uint64_t now_ns() noexcept;
};

// When a wait or a thread's end is given up.
using Deadline = MonotonicClock::time_point;

}  // namespace sfxd
