// The process's clock: CLOCK_MONOTONIC itself (other code compares its
// readings with the system's), in both of its forms, never going back.

#include "common/monotonic_clock.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdint>

namespace sfxd {
namespace {

uint64_t system_monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

TEST(MonotonicClockTest, ReadsCLOCK_MONOTONICInBothForms) {
    const uint64_t before = system_monotonic_ns();
    const uint64_t ns = MonotonicClock::now_ns();
    const auto point = MonotonicClock::now();
    const uint64_t after = system_monotonic_ns();
    EXPECT_LE(before, ns);
    const auto point_ns = static_cast<uint64_t>(point.time_since_epoch().count());
    EXPECT_LE(ns, point_ns);
    EXPECT_LE(point_ns, after);
}

TEST(MonotonicClockTest, NeverGoesBack) {
    uint64_t last = MonotonicClock::now_ns();
    for (int i = 0; i < 100'000; ++i) {
        const uint64_t now = MonotonicClock::now_ns();
        ASSERT_GE(now, last) << "read " << i;
        last = now;
    }
}

// Deadlines are its time points: they take std::chrono's durations.
TEST(MonotonicClockTest, DeadlinesTakeDurations) {
    static_assert(MonotonicClock::is_steady);
    const Deadline start = MonotonicClock::now();
    const Deadline later = start + std::chrono::milliseconds(5);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(later - start).count(), 5000);
    EXPECT_LT(start, later);
}

}  // namespace
}  // namespace sfxd
