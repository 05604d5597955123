#pragma once
// Sounds freed since the process started, over every mixer, and the bytes
// their appends declared: the daemon gives memory back to the system after a
// lot was freed.
//
// Threads: counted and read on the main thread (relaxed atomics, so that a
// test's own threads may read them too). Allocation: none. Ownership: the
// tally is process-wide; nothing to own.

#include <cstddef>
#include <cstdint>

namespace sfxd::dsp {

struct ReclaimTally {
    uint64_t sounds = 0;
    uint64_t bytes = 0;
};
ReclaimTally reclaimed_so_far();

// A mixer freed `sounds` sounds holding `bytes` declared bytes.
void count_reclaimed(size_t sounds, size_t bytes) noexcept;

}  // namespace sfxd::dsp
