// What the OS layer costs the output worker per call: a clock read (the
// worker reads it at every wait and fill; std::chrono's own clock, which the
// worker read before, beside it) and one error line through the fixed ring.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string_view>

#include "common/fixed_ring.hpp"
#include "common/fixed_text.hpp"
#include "common/monotonic_clock.hpp"

namespace sfxd {
namespace {

void BM_MonotonicClockNow(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(MonotonicClock::now());
}
BENCHMARK(BM_MonotonicClockNow);

void BM_MonotonicClockNowNs(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(MonotonicClock::now_ns());
}
BENCHMARK(BM_MonotonicClockNowNs);

void BM_SteadyClockNow(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_SteadyClockNow);

// One line of a typical length in and out on one thread: the copy into the
// slot, the publishing store and the copy out.
void BM_FixedRingLineInAndOut(benchmark::State& state) {
    FixedRing<FixedText, 32> ring;
    constexpr std::string_view kLine = "stream error: snd_pcm_writei: Broken pipe (the device underran)";
    FixedText out;
    for (auto _ : state) {
        (void)ring.push([&](FixedText& slot) noexcept {
            slot.clear();
            slot.append(kLine);
        });
        (void)ring.pop(out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_FixedRingLineInAndOut);

}  // namespace
}  // namespace sfxd
