/*
 * Adds each reported batch to two running totals that nothing here resets, so a reader compares
 * successive snapshots.
 */
#include "dsp/reclaim_tally.hpp"

#include <atomic>

namespace sfxd::dsp {

namespace {

std::atomic<uint64_t> g_reclaimed_sounds{0};
std::atomic<uint64_t> g_reclaimed_bytes{0};

}  // namespace

void count_reclaimed(size_t sounds, size_t bytes) noexcept {
    g_reclaimed_sounds.fetch_add(sounds, std::memory_order_relaxed);
    g_reclaimed_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

ReclaimTally reclaimed_so_far() {
    // Two separate loads, not one snapshot: a count landing between them can show in bytes but not
    // in sounds.
    return {g_reclaimed_sounds.load(std::memory_order_relaxed), g_reclaimed_bytes.load(std::memory_order_relaxed)};
}

}  // namespace sfxd::dsp
