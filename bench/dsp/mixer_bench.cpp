// Mixer throughput: CPU time to mix one second of 48 kHz stereo output for 1,
// 16, 256 and 1024 endless voices, in the output worker's periods of 512
// frames. Sources at 48 kHz stereo pass through; sources of a 44.1 kHz file at
// pitch 1.5 (66150 Hz) are resampled. voices_per_core is how many such voices
// one core mixes in real time (voices x seconds mixed / CPU seconds); once the
// mix of a block would take more than Mixer::kMixBudget of its duration, the
// voices past that advance unheard, so at 1024 resampled voices the time per
// second stays under a second and that figure counts unheard voices too.
//
// BM_MixRandomPitch: the same with each voice a 44.1 kHz stereo sound at its
// own random pitch in 0.5-3.0 (ratios 0.46-2.76 into 48 kHz, 64 to 184 taps),
// with the budget's clock held still, so that every voice is heard and
// voices_per_core counts mixed voices only; BM_MixResampledHeard is
// BM_MixResampled likewise.
// BM_AdvancePassThrough, BM_AdvanceResampled: the same voices moved on
// unheard (Mixer::advance, what the output worker does while its device takes
// nothing), in steps of 2048 frames, its catch-up after two buffers.
//
// BM_MixExtremeRate: one stereo voice at a source rate from 1 Hz to 2^32 - 1
// (a seeking source, like the WAV decoder); us_per_block is the CPU time of
// one 256-frame block.
//
// BM_MixBesideQuietLoops: a loud loop (gain 2.0) beside N quiet ones (gain
// 0.001), all resampled from 66150 Hz; us_per_block against budget_us, the
// Mixer::kMixBudget share of a 256-frame block, which the whole block (the
// voices that go unheard included) should stay near. BM_MixBesideSilentLoops:
// a tone (gain 1.0) beside loops of silence at gain 2.0 that are costly to
// hear (65,535 channels, or 100 MHz). BM_VoiceAdvance: one unheard block of
// one voice, which should cost a small constant whatever the source.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/mixer.hpp"
#include "dsp/voice.hpp"

namespace {

using sfxd::dsp::Mixer;
using sfxd::dsp::Sink;
using sfxd::dsp::Source;
using sfxd::dsp::Voice;

constexpr uint32_t kOutputRate = 48000;
constexpr size_t kPeriod = 512;

// Loops one second of a shared tone forever, reading it with memcpy like a
// decoded in-memory sound.
class LoopSource final : public Source {
public:
    LoopSource(const std::vector<float>* samples, uint16_t channels, uint32_t rate, size_t start)
        : samples_(samples),
          frames_(samples->size() / channels),
          channels_(channels),
          rate_(rate),
          position_(start % frames_) {}
    uint16_t channels() const override { return channels_; }
    uint32_t sample_rate() const override { return rate_; }
    size_t read(float* out, size_t frames) override {
        size_t done = 0;
        while (done < frames) {
            const size_t n = std::min(frames - done, frames_ - position_);
            std::memcpy(out + done * channels_, samples_->data() + position_ * channels_,
                        n * channels_ * sizeof(float));
            done += n;
            position_ = (position_ + n) % frames_;
        }
        return frames;
    }

private:
    const std::vector<float>* samples_;
    size_t frames_;
    uint16_t channels_;
    uint32_t rate_;
    size_t position_;
};

// A short tone looped by index, with a skip that is index arithmetic: what the
// WAV source's seek costs, for rates whose second of samples would not fit.
class SeekingLoop final : public Source {
public:
    SeekingLoop(const std::vector<float>* samples, uint32_t rate) : samples_(samples), rate_(rate) {}
    uint16_t channels() const override { return 2; }
    uint32_t sample_rate() const override { return rate_; }
    size_t read(float* out, size_t frames) override {
        const size_t total = samples_->size() / 2;
        size_t done = 0;
        while (done < frames) {
            const size_t n = std::min(frames - done, total - position_);
            std::memcpy(out + done * 2, samples_->data() + position_ * 2, n * 2 * sizeof(float));
            done += n;
            position_ = (position_ + n) % total;
        }
        return frames;
    }
    uint64_t skip(uint64_t frames) override {
        position_ = static_cast<size_t>((position_ + frames) % (samples_->size() / 2));
        return frames;
    }

private:
    const std::vector<float>* samples_;
    uint32_t rate_;
    size_t position_ = 0;
};

std::vector<float> tone(uint32_t rate, uint16_t channels) {
    std::vector<float> out(static_cast<size_t>(rate) * channels);
    for (size_t f = 0; f < rate; ++f) {
        const float v =
            static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(f) / rate));
        for (size_t c = 0; c < channels; ++c) out[f * channels + c] = v;
    }
    return out;
}

// A budget clock that never moves: no block ever runs out of time.
uint64_t frozen_clock(void*) noexcept { return 0; }

// `rates` holds each voice's source rate (one tone per distinct rate).
// `heard`: mixed block by block; else moved on unheard (Mixer::advance).
void run_rates(benchmark::State& state, const std::vector<uint32_t>& rates, bool budget, bool heard = true) {
    const size_t voices = rates.size();
    std::vector<std::unique_ptr<std::vector<float>>> tones;
    std::vector<uint32_t> tone_rates;
    auto mixer = std::make_shared<Mixer>(2, kOutputRate);
    if (!budget) mixer->set_mix_clock(frozen_clock, nullptr);
    std::vector<Sink> sinks;
    for (size_t i = 0; i < voices; ++i) {
        const std::vector<float>* samples = nullptr;
        for (size_t t = 0; t < tone_rates.size(); ++t) {
            if (tone_rates[t] == rates[i]) samples = tones[t].get();
        }
        if (samples == nullptr) {
            tones.push_back(std::make_unique<std::vector<float>>(tone(rates[i], 2)));
            tone_rates.push_back(rates[i]);
            samples = tones.back().get();
        }
        Sink sink = std::move(Sink::create(mixer)).value();
        sink.set_volume(0.25f);
        sink.append(std::make_unique<LoopSource>(samples, 2, rates[i], i * 997));
        sinks.push_back(std::move(sink));
    }
    std::vector<float> out(kPeriod * 2);
    constexpr size_t kCatchUp = 2048;
    for (auto _ : state) {
        const size_t step = heard ? kPeriod : kCatchUp;
        for (size_t done = 0; done < kOutputRate; done += step) {
            const size_t frames = std::min(step, kOutputRate - done);
            benchmark::DoNotOptimize(heard ? mixer->mix(out.data(), frames) : mixer->advance(frames));
            benchmark::ClobberMemory();
        }
    }
    // Each iteration mixes one second of audio.
    state.counters["voices_per_core"] = benchmark::Counter(
        static_cast<double>(voices) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    sinks.clear();
}

void run(benchmark::State& state, uint32_t source_rate, bool budget = true, bool heard = true) {
    run_rates(state, std::vector<uint32_t>(static_cast<size_t>(state.range(0)), source_rate), budget, heard);
}

void BM_MixRandomPitch(benchmark::State& state) {
    std::mt19937 random(17);
    std::uniform_real_distribution<double> pitch(0.5, 3.0);
    std::vector<uint32_t> rates(static_cast<size_t>(state.range(0)));
    for (uint32_t& rate : rates) rate = static_cast<uint32_t>(44100.0 * pitch(random));
    run_rates(state, rates, false);
}
BENCHMARK(BM_MixRandomPitch)->ArgName("voices")->Arg(1)->Arg(16)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_MixResampledHeard(benchmark::State& state) { run(state, 66150, false); }
BENCHMARK(BM_MixResampledHeard)->ArgName("voices")->Arg(16)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_MixPassThrough(benchmark::State& state) { run(state, kOutputRate); }
void BM_MixResampled(benchmark::State& state) { run(state, 66150); }
void BM_AdvancePassThrough(benchmark::State& state) { run(state, kOutputRate, true, false); }
void BM_AdvanceResampled(benchmark::State& state) { run(state, 66150, true, false); }

void BM_MixExtremeRate(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    const std::vector<float> samples = tone(4410, 2);
    auto mixer = std::make_shared<Mixer>(2, kOutputRate);
    Sink sink = std::move(Sink::create(mixer)).value();
    sink.set_volume(0.25f);
    sink.append(std::make_unique<SeekingLoop>(&samples, rate));
    std::vector<float> out(256 * 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(mixer->mix(out.data(), 256));
        benchmark::ClobberMemory();
    }
    state.counters["us_per_block"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MixExtremeRate)
    ->ArgName("rate")
    ->Arg(1)
    ->Arg(8000)
    ->Arg(66150)
    ->Arg(1'536'000)
    ->Arg(40'000'000)
    ->Arg(400'000'000)
    ->Arg(4'294'967'295)
    ->Unit(benchmark::kMicrosecond);

// Silence of any width and rate, looped, with a skip that is a seek (as the
// WAV source's): an all-zero file.
class SilentLoop final : public Source {
public:
    SilentLoop(uint16_t channels, uint32_t rate) : channels_(channels), rate_(rate) {}
    uint16_t channels() const override { return channels_; }
    uint32_t sample_rate() const override { return rate_; }
    size_t read(float* out, size_t frames) override {
        std::fill(out, out + frames * channels_, 0.0f);
        return frames;
    }
    uint64_t skip(uint64_t frames) override { return frames; }

private:
    uint16_t channels_;
    uint32_t rate_;
};

void report_block_costs(benchmark::State& state) {
    state.counters["us_per_block"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["budget_us"] = 256.0 / kOutputRate * Mixer::kMixBudget * 1e6;
}

void BM_MixBesideQuietLoops(benchmark::State& state) {
    const size_t quiet_voices = static_cast<size_t>(state.range(0));
    const std::vector<float> samples = tone(4410, 2);
    auto mixer = std::make_shared<Mixer>(2, kOutputRate);
    std::vector<Sink> sinks;
    const auto add = [&](float volume) {
        Sink sink = std::move(Sink::create(mixer)).value();
        sink.set_volume(volume);
        sink.append(std::make_unique<SeekingLoop>(&samples, 66150));
        sinks.push_back(std::move(sink));
    };
    add(2.0f);
    for (size_t i = 0; i < quiet_voices; ++i) add(0.001f);
    std::vector<float> out(256 * 2);
    for (size_t b = 0; b < 64; ++b) mixer->mix(out.data(), 256);  // all measured, the budget settled
    for (auto _ : state) {
        benchmark::DoNotOptimize(mixer->mix(out.data(), 256));
        benchmark::ClobberMemory();
    }
    report_block_costs(state);
    sinks.clear();
}
BENCHMARK(BM_MixBesideQuietLoops)->ArgName("quiet")->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_MixBesideSilentLoops(benchmark::State& state) {
    const auto channels = static_cast<uint16_t>(state.range(0));
    const auto rate = static_cast<uint32_t>(state.range(1));
    const size_t silent_voices = static_cast<size_t>(state.range(2));
    const std::vector<float> samples = tone(4410, 2);
    auto mixer = std::make_shared<Mixer>(2, kOutputRate);
    std::vector<Sink> sinks;
    Sink loud = std::move(Sink::create(mixer)).value();
    loud.append(std::make_unique<SeekingLoop>(&samples, 44100));
    std::vector<float> out(256 * 2);
    mixer->mix(out.data(), 256);
    for (size_t i = 0; i < silent_voices; ++i) {
        Sink sink = std::move(Sink::create(mixer)).value();
        sink.set_volume(2.0f);
        sink.append(std::make_unique<SilentLoop>(channels, rate));
        sinks.push_back(std::move(sink));
    }
    for (size_t b = 0; b < 64; ++b) mixer->mix(out.data(), 256);
    for (auto _ : state) {
        benchmark::DoNotOptimize(mixer->mix(out.data(), 256));
        benchmark::ClobberMemory();
    }
    report_block_costs(state);
    sinks.clear();
}
BENCHMARK(BM_MixBesideSilentLoops)
    ->ArgNames({"channels", "rate", "loops"})
    ->Args({65535, 48000, 10})
    ->Args({1, 100'000'000, 10})
    ->Args({2, 44100, 600})
    ->Unit(benchmark::kMicrosecond);

void BM_VoiceAdvance(benchmark::State& state) {
    const auto channels = static_cast<uint16_t>(state.range(0));
    const auto rate = static_cast<uint32_t>(state.range(1));
    auto voice = Voice::create(std::make_unique<SilentLoop>(channels, rate), 2, kOutputRate);
    const Voice::Controls controls{0.5f, false};
    std::vector<float> out(256 * 2);
    voice->render(out.data(), 256, true, controls);
    for (auto _ : state) {
        benchmark::DoNotOptimize(voice->advance(256, controls));
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_block"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-9,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VoiceAdvance)
    ->ArgNames({"channels", "rate"})
    ->Args({2, 48000})
    ->Args({2, 44100})
    ->Args({2, 66150})
    ->Args({2, 100'000'000})
    ->Args({65535, 48000})
    ->Args({65535, 96000});

BENCHMARK(BM_MixPassThrough)->ArgName("voices")->Arg(1)->Arg(16)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixResampled)->ArgName("voices")->Arg(1)->Arg(16)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdvancePassThrough)
    ->ArgName("voices")
    ->Arg(1)
    ->Arg(256)
    ->Arg(1024)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdvanceResampled)->ArgName("voices")->Arg(1)->Arg(256)->Arg(1024)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
