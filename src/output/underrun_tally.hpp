#pragma once
// Underruns of the output streams this process has closed, and their starts
// that took back queued frames (AlsaWorker::takebacks). Each stream adds its
// counts as it closes; the test-hooks build of the daemon reports the totals
// at exit so that stress and end-to-end tests can see what the workers did.
// Users never see them.

#include <cstdint>

namespace sfxd::output {

void add_closed_stream_underruns(uint64_t count) noexcept;
uint64_t closed_stream_underruns() noexcept;
void add_closed_stream_takebacks(uint64_t count) noexcept;
uint64_t closed_stream_takebacks() noexcept;

}  // namespace sfxd::output
