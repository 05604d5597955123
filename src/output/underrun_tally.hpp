#pragma once
// Underruns of the output streams this process has closed. Each stream adds
// its count as it closes; the test-hooks build of the daemon reports the
// total at exit so that stress tests can see the worker's underruns. Users
// never see it.

#include <cstdint>

namespace sfxd::output {

void add_closed_stream_underruns(uint64_t count) noexcept;
uint64_t closed_stream_underruns() noexcept;

}  // namespace sfxd::output
