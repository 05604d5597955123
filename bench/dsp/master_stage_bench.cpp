// The master stage: its cost per 256-frame stereo block, and what it does to
// loud sums, mixed through a real Mixer in the worker's fills of 256 frames.
//
// BM_StageBlock/quiet: a sum below full scale (the samples stay untouched);
// /limiting: a sum held about 12 dB over it. The time per iteration is the
// cost of one block.
//
// BM_Drums/N and BM_Chords/N report, for the float limit (f32_*) and the 16-bit
// one (s16_*): si_sdr_db, the mean segmental SI-SDR against the exact sum, and
// imd_db, the energy off the chord's tones against the tones'; at_full_scale,
// the samples at or over 1.0 (float) or at a 16-bit rail after conversion;
// clip_* is the same figure for a plain hard clip at full scale, what the
// conversion did before.
// BM_GameLoop: the same figures for a game's mix (about 78 voices at once).
// BM_BitExact: exact_0999 is 1 when a sum that peaks at 0.999 comes out bit
// for bit; exact_single is 1 when one voice at every gain 0-2 (step 0.05)
// whose peak stays below full scale does.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include "dsp/master_stage.hpp"
#include "dsp/sample_convert.hpp"
#include "harness/mix_quality.hpp"

namespace {

using sfxd::dsp::full_scale_limit;
using sfxd::dsp::MasterStage;
using sfxd::dsp::SampleFormat;
namespace q = sfxd::harness;

constexpr size_t kBlock = 256;

void BM_StageBlock(benchmark::State& state) {
    const bool loud = state.range(0) != 0;
    const float amplitude = loud ? 4.0f : 0.7f;
    std::vector<float> input(kBlock * 2 * 64);
    for (size_t f = 0; f < input.size() / 2; ++f) {
        const auto v =
            static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 441.0 * static_cast<double>(f) / 48000.0));
        input[2 * f] = v;
        input[2 * f + 1] = -v;
    }
    MasterStage stage(2, 48000);
    stage.set_ceiling(full_scale_limit(SampleFormat::S16));
    std::vector<float> block(kBlock * 2);
    size_t at = 0;
    for (auto _ : state) {
        std::memcpy(block.data(), input.data() + at * 2, kBlock * 2 * sizeof(float));
        at = (at + kBlock) % (input.size() / 2);
        stage.process(block.data(), kBlock);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetLabel(loud ? "limiting" : "quiet");
}
BENCHMARK(BM_StageBlock)->Arg(0)->Arg(1);

// 16-bit codes at a rail after the real conversion.
size_t s16_rails(const std::vector<float>& out) {
    std::vector<int16_t> codes(out.size());
    sfxd::dsp::convert_samples(out.data(), out.size(), SampleFormat::S16, codes.data());
    size_t rails = 0;
    for (int16_t v : codes) rails += v == INT16_MAX || v == INT16_MIN;
    return rails;
}

template <typename Measure>
void report_formats(benchmark::State& state, const std::vector<q::Layer>& layers, const char* name, Measure measure) {
    const auto fill = static_cast<size_t>(state.range(1));
    const std::vector<float> exact = q::exact_sum(layers);
    const std::vector<float> f32 = q::mix_layers(layers, full_scale_limit(SampleFormat::F32), fill);
    const std::vector<float> s16 = q::mix_layers(layers, full_scale_limit(SampleFormat::S16), fill);
    state.counters[std::string("f32_") + name] = measure(exact, f32);
    state.counters[std::string("s16_") + name] = measure(exact, s16);
    state.counters[std::string("clip_") + name] = measure(exact, q::hard_clipped(exact));
    state.counters["f32_at_full_scale"] = static_cast<double>(q::count_at_full_scale(f32));
    state.counters["s16_at_full_scale"] = static_cast<double>(s16_rails(s16));
    state.counters["clip_at_full_scale"] = static_cast<double>(s16_rails(exact));
}

void BM_Drums(benchmark::State& state) {
    const auto layers = q::drum_layers(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        report_formats(state, layers, "si_sdr_db", [](const std::vector<float>& exact, const std::vector<float>& out) {
            return q::segmental_si_sdr(exact, out);
        });
    }
}
// Second argument: the fill, the frames the worker asks for at once (a
// period, or a whole buffer after a sleep): the stage looks no further.
BENCHMARK(BM_Drums)->ArgsProduct({{4, 8, 32}, {256, 1024}})->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Chords(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    const auto layers = q::chord_layers(count);
    const auto frequencies = q::chord_frequencies(count);
    for (auto _ : state) {
        report_formats(state, layers, "imd_db", [&](const std::vector<float>&, const std::vector<float>& out) {
            return q::intermodulation_db(out, frequencies);
        });
    }
}
BENCHMARK(BM_Chords)->ArgsProduct({{4, 8, 32}, {256, 1024}})->Iterations(1)->Unit(benchmark::kMillisecond);

// The game regime: a music loop under about 78 overlapping effects at random
// pitches (resampled by the mixer), against the same mix without a limit.
void BM_GameLoop(benchmark::State& state) {
    const q::GameScene scene = q::game_scene();
    for (auto _ : state) {
        const std::vector<float> unlimited = q::mix_voices(scene.voices, 1e30f, scene.frames);
        const std::vector<float> f32 = q::mix_voices(scene.voices, full_scale_limit(SampleFormat::F32), scene.frames);
        const std::vector<float> s16 = q::mix_voices(scene.voices, full_scale_limit(SampleFormat::S16), scene.frames);
        const auto share = [&](size_t count) {
            return 100.0 * static_cast<double>(count) / static_cast<double>(scene.frames);
        };
        state.counters["clip_percent_at_full_scale"] = share(s16_rails(unlimited));
        state.counters["f32_percent_at_full_scale"] = share(q::count_at_full_scale(f32));
        state.counters["s16_percent_at_full_scale"] = share(s16_rails(s16));
        state.counters["clip_si_sdr_db"] = q::segmental_si_sdr(unlimited, q::hard_clipped(unlimited));
        state.counters["f32_si_sdr_db"] = q::segmental_si_sdr(unlimited, f32);
        state.counters["s16_si_sdr_db"] = q::segmental_si_sdr(unlimited, s16);
        float peak = 0.0f;
        for (float v : unlimited) peak = std::max(peak, std::fabs(v));
        state.counters["unlimited_peak"] = peak;
    }
}
BENCHMARK(BM_GameLoop)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BitExact(benchmark::State& state) {
    for (auto _ : state) {
        // Four sines scaled so that their sum peaks at exactly 0.999.
        auto layers = q::chord_layers(4);
        const std::vector<float> raw = q::exact_sum(layers);
        float peak = 0.0f;
        for (float v : raw) peak = std::max(peak, std::fabs(v));
        for (auto& layer : layers) {
            for (float& v : layer) v *= 0.999f / peak;
        }
        const float limit = full_scale_limit(SampleFormat::S16);
        const bool exact_0999 = q::mix_layers(layers, limit) == q::mix_layers(layers, 1e30f);
        bool exact_single = true;
        for (int step = 1; step <= 40; ++step) {
            const float gain = 0.05f * static_cast<float>(step);
            const std::vector<q::Layer> one{q::chord_layers(1, std::min(1.0f, 0.999f / gain))[0]};
            exact_single = exact_single && q::mix_layers(one, limit, 256, gain) == q::mix_layers(one, 1e30f, 256, gain);
        }
        state.counters["exact_0999"] = exact_0999 ? 1.0 : 0.0;
        state.counters["exact_single"] = exact_single ? 1.0 : 0.0;
    }
}
BENCHMARK(BM_BitExact)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
