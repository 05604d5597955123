/*
 * Folds the kernel's seconds and nanoseconds into one count: 2 s and 5 ns give 2000000005.
 */
#include "common/monotonic_clock.hpp"

#include <time.h>

namespace sfxd {

uint64_t MonotonicClock::now_ns() noexcept {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace sfxd
