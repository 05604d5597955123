// Mixer throughput: CPU time to mix one second of 48 kHz stereo output for 1,
// 16, 256 and 1024 endless voices, in the output worker's periods of 512
// frames. Sources at 48 kHz stereo pass through; sources of a 44.1 kHz file at
// pitch 1.5 (66150 Hz) are resampled. voices_per_core is how many such voices
// one core mixes in real time (voices x seconds mixed / CPU seconds); once the
// mix of a block would take more than Mixer::kMixBudget of its duration, the
// voices past that advance unheard, so at 1024 resampled voices the time per
// second stays under a second and that figure counts unheard voices too.
//
// BM_AdvancePassThrough, BM_AdvanceResampled: the same voices moved on
// unheard (Mixer::advance, what the output worker does while its device takes
// nothing), in steps of 2048 frames, its catch-up after two buffers.
//
// BM_MixExtremeRate: one stereo voice at a source rate from 1 Hz to 2^32 - 1
// (a seeking source, like the WAV decoder); us_per_block is the CPU time of
// one 256-frame block.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "dsp/mixer.hpp"

namespace {

using sfxd::dsp::Mixer;
using sfxd::dsp::Sink;
using sfxd::dsp::Source;

constexpr uint32_t kOutputRate = 48000;
constexpr size_t kPeriod = 512;

// Loops one second of a shared tone forever, reading it with memcpy like a
// decoded in-memory sound.
class LoopSource final : public Source {
public:
    LoopSource(const std::vector<float>* samples, uint16_t channels, uint32_t rate, size_t start)
        : samples_(samples), frames_(samples->size() / channels), channels_(channels), rate_(rate),
          position_(start % frames_) {}
    uint16_t channels() const override { return channels_; }
    uint32_t sample_rate() const override { return rate_; }
    size_t read(float* out, size_t frames) override {
        size_t done = 0;
        while (done < frames) {
            const size_t n = std::min(frames - done, frames_ - position_);
            std::memcpy(out + done * channels_, samples_->data() + position_ * channels_, n * channels_ * sizeof(float));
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
        const float v = static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(f) / rate));
        for (size_t c = 0; c < channels; ++c) out[f * channels + c] = v;
    }
    return out;
}

void run(benchmark::State& state, uint32_t source_rate, bool heard = true) {
    const size_t voices = static_cast<size_t>(state.range(0));
    const std::vector<float> samples = tone(source_rate, 2);
    auto mixer = std::make_shared<Mixer>(2, kOutputRate);
    std::vector<Sink> sinks;
    for (size_t i = 0; i < voices; ++i) {
        Sink sink = std::move(Sink::create(mixer)).value();
        sink.set_volume(0.25f);
        sink.append(std::make_unique<LoopSource>(&samples, 2, source_rate, i * 997));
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

void BM_MixPassThrough(benchmark::State& state) { run(state, kOutputRate); }
void BM_MixResampled(benchmark::State& state) { run(state, 66150); }
void BM_AdvancePassThrough(benchmark::State& state) { run(state, kOutputRate, false); }
void BM_AdvanceResampled(benchmark::State& state) { run(state, 66150, false); }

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
    state.counters["us_per_block"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6, benchmark::Counter::kIsRate |
                                                                              benchmark::Counter::kInvert);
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

BENCHMARK(BM_MixPassThrough)->ArgName("voices")->Arg(1)->Arg(16)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixResampled)->ArgName("voices")->Arg(1)->Arg(16)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdvancePassThrough)->ArgName("voices")->Arg(1)->Arg(256)->Arg(1024)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdvanceResampled)->ArgName("voices")->Arg(1)->Arg(256)->Arg(1024)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
