// Rate converters for pitched voices, side by side: the quality figures and the
// CPU cost of one voice.
//
// Quality, as counters of each benchmark (dB, lower is better):
//   spurious_1k_db: a 1 kHz sine at 44.1 kHz played at pitch 1.5 into 48 kHz;
//                   everything but the 1.5 kHz tone it becomes, relative to it.
//   alias_15k_db:   a 15 kHz sine at 44.1 kHz at pitch 3.0 into 48 kHz; the tone
//                   (45 kHz) is above the output's Nyquist, so all that comes out
//                   is alias: its level relative to the input tone.
// and, to show that neither buys its figures with a dull top end, the gain of
// an 18 kHz tone (dB, 0 is best): passband_18k_db at 44.1 kHz into 48 kHz,
// pitched_18k_db as a 12 kHz tone at pitch 1.5.
// CPU: one iteration converts one second of a stereo voice at pitch 1.5
// (66150 Hz into 48 kHz) in the mixer's blocks; voices_per_core is how many
// such voices one core converts in real time.
//
// BM_SincPitch: the same readings at one pitch of a 44.1 kHz sound each (the
// source rate is 44100 x pitch, truncated, as a pitched voice reports it),
// from 0.5 to 3.0 and at random pitches between: spurious_db for a 1 kHz tone,
// and above pitch 1.35, alias_db for a 20 kHz tone, which lands above the
// output's Nyquist, and from pitch 1.1 on (where the cutoff follows the
// output's band), top_19k_db: the gain of a tone at 19 kHz out, where a lower
// cutoff would show first. From pitch 1.25 on, stop_26k_db: the loudest of
// tones every 1 kHz from 26 kHz to below the source's Nyquist (at most 60 kHz),
// so that a stop band's worst lobe shows wherever one tone would miss it. BM_SincTables: the cost of a voice's table at
// random pitches: creation time of a converter, and the bytes of all tables made.
//
// What bounds the converter: BM_SincCost converts one second of a 44.1 kHz
// voice (mono or stereo) at one pitch and gives its taps and the CPU time per
// output frame, whose growth with the taps is the inner loop's and whose rest
// the per-frame work's (phase, weights, sums, the input's copy). The core's
// own ceilings, to read those against (x86-64 with AVX-512): BM_CoreClock, a
// chain of dependent integer adds (one a cycle), gives the clock;
// BM_FmaPeak, sixteen independent chains of 16-float multiply-adds, the
// multiply-adds a second the core can issue; BM_LoadFmaPeak the same with a
// 64-byte load from the L1 cache for each, as in the converter's loop.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/resampler.hpp"
#include "dsp/voice.hpp"
#include "harness/signals.hpp"
#include "reference/speex_resampler.hpp"

namespace {

using sfxd::dsp::Resampler;
using sfxd::harness::fit_sine;
using sfxd::harness::rms_db;
using sfxd::harness::sine;
using sfxd::output::SpeexResampler;

constexpr uint32_t kOutputRate = 48000;
constexpr size_t kBlock = sfxd::dsp::Voice::kBlockFrames;

// The mixer's way of driving a converter: output blocks, input read ahead.
template <typename Converter>
size_t convert(Converter& converter, const std::vector<float>& in, uint16_t channels, std::vector<float>& out) {
    size_t in_pos = 0;
    size_t out_pos = 0;
    const size_t in_frames = in.size() / channels;
    const size_t out_frames = out.size() / channels;
    while (out_pos < out_frames && in_pos < in_frames) {
        size_t consumed = in_frames - in_pos;
        size_t written = std::min(kBlock, out_frames - out_pos);
        converter.process(in.data() + in_pos * channels, consumed, out.data() + out_pos * channels, written);
        in_pos += consumed;
        out_pos += written;
        if (consumed == 0 && written == 0) break;
    }
    return out_pos;
}

// Everything but the tone, relative to it.
double spurious_db(const std::vector<float>& x, double frequency, uint32_t rate, size_t begin, size_t end) {
    return fit_sine(x, frequency, rate, begin, end).residual_db;
}

// The tone's gain against the input's amplitude of 0.5.
double gain_db(const std::vector<float>& x, double frequency, uint32_t rate, size_t begin, size_t end) {
    return 20.0 * std::log10(fit_sine(x, frequency, rate, begin, end).amplitude() / 0.5);
}

struct Quality {
    double spurious_1k_db;
    double alias_15k_db;
    double passband_18k_db;
    double pitched_18k_db;
};

template <typename Make>
Quality measure_quality(Make make) {
    Quality q{};
    {
        const uint32_t rate = 66150;  // 44.1 kHz at pitch 1.5
        auto converter = make(1, rate);
        std::vector<float> out(2 * kOutputRate);
        const size_t n = convert(converter, sine(1000.0 * rate / 44100.0, rate, 2 * rate, 1), 1, out);
        q.spurious_1k_db = spurious_db(out, 1500.0, kOutputRate, 4000, n - 4000);
    }
    {
        const uint32_t rate = 132300;  // 44.1 kHz at pitch 3.0
        auto converter = make(1, rate);
        std::vector<float> out(2 * kOutputRate);
        const size_t n = convert(converter, sine(15000.0 * rate / 44100.0, rate, 2 * rate, 1), 1, out);
        q.alias_15k_db = rms_db(out, 4000, n - 4000, 0.5 / std::sqrt(2.0));
    }
    {
        auto converter = make(1, 44100);
        std::vector<float> out(kOutputRate);
        const size_t n = convert(converter, sine(18000.0, 44100, 44100, 1), 1, out);
        q.passband_18k_db = gain_db(out, 18000.0, kOutputRate, 4000, n - 4000);
    }
    {
        const uint32_t rate = 66150;
        auto converter = make(1, rate);
        std::vector<float> out(kOutputRate);
        const size_t n = convert(converter, sine(12000.0 * rate / 44100.0, rate, rate, 1), 1, out);
        q.pitched_18k_db = gain_db(out, 18000.0, kOutputRate, 4000, n - 4000);
    }
    return q;
}

template <typename Make>
void run_voice(benchmark::State& state, Make make) {
    const Quality q = measure_quality(make);
    const uint16_t channels = 2;
    const uint32_t rate = 66150;
    // A little more than one second of input so the output second is complete.
    const std::vector<float> in = sine(1000.0, rate, rate + rate / 10, channels);
    std::vector<float> out(kOutputRate * channels);
    for (auto _ : state) {
        state.PauseTiming();
        auto converter = make(channels, rate);
        state.ResumeTiming();
        benchmark::DoNotOptimize(convert(converter, in, channels, out));
        benchmark::ClobberMemory();
    }
    state.counters["spurious_1k_db"] = q.spurious_1k_db;
    state.counters["alias_15k_db"] = q.alias_15k_db;
    state.counters["passband_18k_db"] = q.passband_18k_db;
    state.counters["pitched_18k_db"] = q.pitched_18k_db;
    state.counters["voices_per_core"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Speex(benchmark::State& state) {
    const int quality = static_cast<int>(state.range(0));
    run_voice(state, [quality](uint16_t channels, uint32_t rate) {
        return std::move(SpeexResampler::create(channels, rate, kOutputRate, quality)).value();
    });
}
BENCHMARK(BM_Speex)->ArgName("quality")->DenseRange(3, 6)->Unit(benchmark::kMillisecond);

// The in-house windowed-sinc converter the mixer uses, with the inner loop the
// CPU runs best (AVX-512, else AVX2 + FMA, where present) and with the others.
void BM_Sinc(benchmark::State& state) {
    run_voice(state, [](uint16_t channels, uint32_t rate) {
        return std::move(Resampler::create(channels, rate, kOutputRate)).value();
    });
}
BENCHMARK(BM_Sinc)->Unit(benchmark::kMillisecond);

void BM_SincPortable(benchmark::State& state) {
    run_voice(state, [](uint16_t channels, uint32_t rate) {
        return std::move(Resampler::create(channels, rate, kOutputRate, Resampler::Kernel::portable)).value();
    });
}
BENCHMARK(BM_SincPortable)->Unit(benchmark::kMillisecond);

// The AVX2 loop where the CPU would take the AVX-512 one.
void BM_SincAvx2(benchmark::State& state) {
    run_voice(state, [](uint16_t channels, uint32_t rate) {
        return std::move(Resampler::create(channels, rate, kOutputRate, Resampler::Kernel::avx2)).value();
    });
}
BENCHMARK(BM_SincAvx2)->Unit(benchmark::kMillisecond);

void BM_SincCost(benchmark::State& state) {
    const auto channels = static_cast<uint16_t>(state.range(0));
    const double pitch = static_cast<double>(state.range(1)) / 100.0;
    const auto rate = static_cast<uint32_t>(44100.0 * pitch);
    const std::vector<float> in = sine(1000.0, rate, rate + rate / 10, channels);
    std::vector<float> out(kOutputRate * channels);
    size_t taps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto converter = std::move(Resampler::create(channels, rate, kOutputRate)).value();
        taps = converter.taps();
        state.ResumeTiming();
        benchmark::DoNotOptimize(convert(converter, in, channels, out));
        benchmark::ClobberMemory();
    }
    state.counters["taps"] = static_cast<double>(taps);
    state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kOutputRate * 1e-9,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["voices_per_core"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SincCost)
    ->ArgNames({"channels", "pitch_x100"})
    ->ArgsProduct({{1, 2}, {50, 75, 100, 125, 150, 200, 250, 300}})
    ->Unit(benchmark::kMillisecond);

// The pitches BM_SincPitch reads: a sweep, then random ones (seeded).
std::vector<double> sweep_pitches() {
    std::vector<double> pitches = {0.5, 0.6, 0.75, 0.9, 1.0,  1.05, 1.1,  1.25,
                                   1.4, 1.5, 1.75, 2.0, 2.25, 2.5,  2.75, 3.0};
    std::mt19937 random(5);
    std::uniform_real_distribution<double> pitch(0.5, 3.0);
    for (int i = 0; i < 16; ++i) pitches.push_back(pitch(random));
    return pitches;
}

void BM_SincPitch(benchmark::State& state) {
    const double pitch = sweep_pitches().at(static_cast<size_t>(state.range(0)));
    const auto rate = static_cast<uint32_t>(44100.0 * pitch);
    auto make = [rate] { return std::move(Resampler::create(1, rate, kOutputRate)).value(); };
    double spurious = 0.0;
    double alias = 0.0;
    double top_19k = 0.0;
    double stop_26k = 0.0;
    for (auto _ : state) {
        const double tone = 1000.0 * rate / 44100.0;
        auto converter = make();
        std::vector<float> out(2 * kOutputRate);
        const size_t n = convert(converter, sine(tone, rate, 2 * rate, 1), 1, out);
        spurious = spurious_db(out, tone, kOutputRate, 4000, n - 4000);
        if (pitch > 1.35) {
            auto other = make();
            std::fill(out.begin(), out.end(), 0.0f);
            const size_t m = convert(other, sine(20000.0 * rate / 44100.0, rate, 2 * rate, 1), 1, out);
            alias = rms_db(out, 4000, m - 4000, 0.5 / std::sqrt(2.0));
        }
        if (pitch >= 1.1) {
            auto other = make();
            std::vector<float> top(kOutputRate);
            const size_t m = convert(other, sine(19000.0, rate, rate, 1), 1, top);
            top_19k = gain_db(top, 19000.0, kOutputRate, 4000, m - 4000);
        }
        if (pitch >= 1.25) {
            stop_26k = -300.0;
            std::vector<float> part(kOutputRate / 2);
            for (double f = 26000.0; f < std::min(rate / 2.0 - 500.0, 60000.0); f += 1000.0) {
                auto other = make();
                const size_t m = convert(other, sine(f, rate, rate / 2, 1), 1, part);
                stop_26k = std::max(stop_26k, rms_db(part, 2000, m - 2000, 0.5 / std::sqrt(2.0)));
            }
        }
    }
    state.counters["pitch"] = pitch;
    state.counters["spurious_db"] = spurious;
    if (pitch > 1.35) state.counters["alias_db"] = alias;
    if (pitch >= 1.1) state.counters["top_19k_db"] = top_19k;
    if (pitch >= 1.25) state.counters["stop_26k_db"] = stop_26k;
}
BENCHMARK(BM_SincPitch)->ArgName("case")->DenseRange(0, 31)->Iterations(1)->Unit(benchmark::kMillisecond);

// Converters made at random pitches of a 44.1 kHz stereo sound, as play
// commands make them; the first of each grid point makes its table.
void BM_SincTables(benchmark::State& state) {
    std::mt19937 random(9);
    std::uniform_real_distribution<double> pitch(0.5, 3.0);
    for (auto _ : state) {
        const auto rate = static_cast<uint32_t>(44100.0 * pitch(random));
        benchmark::DoNotOptimize(Resampler::create(2, rate, kOutputRate));
    }
    state.counters["table_bytes"] = static_cast<double>(Resampler::cached_table_bytes());
}
BENCHMARK(BM_SincTables)->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SincTables)->Iterations(100000)->Unit(benchmark::kMicrosecond);

#if defined(__x86_64__)
// Integer adds one after another: each waits for the last, one a cycle.
[[gnu::noinline]] uint64_t add_chain(uint64_t rounds) {
    uint64_t x = 0;
    for (uint64_t r = 0; r < rounds; ++r) {
        asm volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                     "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                     "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                     "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                     : "+r"(x));
    }
    return x;
}

void BM_CoreClock(benchmark::State& state) {
    constexpr uint64_t kRounds = 1 << 20;
    for (auto _ : state) benchmark::DoNotOptimize(add_chain(kRounds));
    state.counters["ghz"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kRounds * 16 * 1e-9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CoreClock)->Unit(benchmark::kMillisecond);

using v16sf = float __attribute__((vector_size(64)));
constexpr int kChains = 16;

// kChains independent chains of multiply-adds on 16 floats each, from
// registers (`data` null) or with each second factor a 64-byte load from
// `data` (`floats`, a multiple of 16 x kChains, small enough for the L1).
__attribute__((target("avx512f"), noinline)) float fma_chains(const float* data, size_t floats, uint64_t rounds) {
    v16sf acc[kChains];
    for (int k = 0; k < kChains; ++k) acc[k] = v16sf{} + static_cast<float>(k);
    const v16sf m = v16sf{} + 0.999999f;
    const v16sf c = v16sf{} + 1e-7f;
    for (uint64_t r = 0; r < rounds; ++r) {
        if (data == nullptr) {
#pragma GCC unroll 16
            for (int k = 0; k < kChains; ++k) acc[k] = acc[k] * m + c;
        } else {
            for (size_t i = 0; i < floats; i += 16 * kChains) {
#pragma GCC unroll 16
                for (int k = 0; k < kChains; ++k) {
                    v16sf x;
                    std::memcpy(&x, data + i + 16 * k, sizeof x);
                    acc[k] = acc[k] + x * m;
                }
            }
        }
    }
    v16sf total = {};
    for (int k = 0; k < kChains; ++k) total += acc[k];
    float sum = 0.0f;
    for (int i = 0; i < 16; ++i) sum += total[i];
    return sum;
}

// `offset`: floats past a cache line's start where the loads begin (0: each
// load one line; otherwise each straddles two, as the history's loads do).
void run_fma_peak(benchmark::State& state, bool loads, size_t offset) {
    if (!__builtin_cpu_supports("avx512f")) {
        state.SkipWithError("no AVX-512");
        return;
    }
    constexpr size_t kFloats = 4096;  // 16 KiB
    std::vector<float> storage(kFloats + 32, 0.5f);
    const auto address = reinterpret_cast<uintptr_t>(storage.data());
    const float* data = storage.data() + (16 - address / sizeof(float) % 16) % 16 + offset;
    const uint64_t rounds = loads ? 1024 : (1 << 18);
    const double per_round = loads ? kFloats : 16.0 * kChains;  // multiply-adds
    for (auto _ : state) benchmark::DoNotOptimize(fma_chains(loads ? data : nullptr, kFloats, rounds));
    state.counters["gmadds_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(rounds) * per_round * 1e-9,
                           benchmark::Counter::kIsRate);
}
void BM_FmaPeak(benchmark::State& state) { run_fma_peak(state, false, 0); }
void BM_LoadFmaPeak(benchmark::State& state) { run_fma_peak(state, true, static_cast<size_t>(state.range(0))); }
BENCHMARK(BM_FmaPeak)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadFmaPeak)->ArgName("offset")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
