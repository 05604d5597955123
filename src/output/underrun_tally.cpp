/*
 * Keeps two process-wide totals that grow by each count handed in and are never reset.
 */
#include "output/underrun_tally.hpp"

#include <atomic>

namespace sfxd::output {

namespace {

// Relaxed order is enough: fetch_add loses no concurrent add, and neither total publishes other
// data.
std::atomic<uint64_t> closed_underruns{0};
std::atomic<uint64_t> closed_takebacks{0};

}  // namespace

void add_closed_stream_underruns(uint64_t count) noexcept {
    closed_underruns.fetch_add(count, std::memory_order_relaxed);
}

uint64_t closed_stream_underruns() noexcept { return closed_underruns.load(std::memory_order_relaxed); }

void add_closed_stream_takebacks(uint64_t count) noexcept {
    closed_takebacks.fetch_add(count, std::memory_order_relaxed);
}

uint64_t closed_stream_takebacks() noexcept { return closed_takebacks.load(std::memory_order_relaxed); }

}  // namespace sfxd::output
