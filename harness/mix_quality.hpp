#pragma once
// Loud sums and the readings of what a mix did to them: drum-like scenes and
// chords of sines (one mono layer per voice), mixed through a real Mixer at a
// given output limit, and their segmental SI-SDR against the exact sum, the
// intermodulation of a chord, and the samples at or over full scale.
// Header-only, shared by the tests and the benchmarks.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/mixer.hpp"
#include "dsp/voice.hpp"

namespace sfxd::harness {

inline constexpr uint32_t kQualityRate = 48000;

// One voice's samples: mono, at kQualityRate.
using Layer = std::vector<float>;

// Plays a shared mono layer once, at `rate`, after `delay` frames of silence.
class LayerSource final : public dsp::Source {
public:
    explicit LayerSource(const Layer* layer, uint32_t rate = kQualityRate, size_t delay = 0)
        : layer_(layer), rate_(rate), delay_(delay) {}
    uint16_t channels() const override { return 1; }
    uint32_t sample_rate() const override { return rate_; }
    size_t read(float* out, size_t frames) override {
        size_t done = 0;
        if (delay_ > 0) {
            done = std::min(frames, delay_);
            std::fill(out, out + done, 0.0f);
            delay_ -= done;
        }
        const size_t n = std::min(frames - done, layer_->size() - position_);
        std::memcpy(out + done, layer_->data() + position_, n * sizeof(float));
        position_ += n;
        return done + n;
    }

private:
    const Layer* layer_;
    uint32_t rate_;
    size_t delay_;
    size_t position_ = 0;
};

// `count` layers of 2 s, each a hit (kick, snare or tom, at random) every
// 125 ms within half a millisecond, each hit peaking at 0.8-1.0, every layer
// striking the same kind of drum at once: a drum section's worth of loud hits.
inline std::vector<Layer> drum_layers(size_t count, unsigned seed = 7) {
    constexpr double rate = kQualityRate;
    const size_t frames = 2 * kQualityRate;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Layer> layers(count, Layer(frames, 0.0f));
    // Every layer strikes the same kind of drum at each beat, slightly detuned.
    std::vector<int> kinds(16);
    for (int& kind : kinds) kind = static_cast<int>(unit(gen) * 3.0);
    for (Layer& layer : layers) {
        for (size_t hit = 0; hit < 16; ++hit) {
            const auto start = static_cast<size_t>((0.125 * static_cast<double>(hit) + 0.0005 * unit(gen)) * rate);
            const int kind = kinds[hit];
            const double gain = 0.8 + 0.2 * unit(gen);
            const double detune = 0.9 + 0.2 * unit(gen);
            std::vector<double> hit_samples;
            double phase = 0.0;
            double peak = 0.0;
            for (size_t f = 0; start + f < frames && f < static_cast<size_t>(0.3 * rate); ++f) {
                const double t = static_cast<double>(f) / rate;
                double v = 0.0;
                if (kind == 0) {  // kick: a falling sine
                    phase += 2.0 * std::numbers::pi * detune * (50.0 + 100.0 * std::exp(-t / 0.03)) / rate;
                    v = std::sin(phase) * std::exp(-t / 0.2);
                } else if (kind == 1) {  // snare: a short tone and a noise burst
                    phase += 2.0 * std::numbers::pi * detune * 200.0 / rate;
                    v = 0.5 * std::sin(phase) * std::exp(-t / 0.05) +
                        0.7 * (2.0 * unit(gen) - 1.0) * std::exp(-t / 0.07);
                } else {  // tom: a slowly falling sine
                    phase += 2.0 * std::numbers::pi * detune * (120.0 + 40.0 * std::exp(-t / 0.05)) / rate;
                    v = std::sin(phase) * std::exp(-t / 0.15);
                }
                hit_samples.push_back(v);
                peak = std::max(peak, std::fabs(v));
            }
            for (size_t f = 0; f < hit_samples.size(); ++f) {
                layer[start + f] += static_cast<float>(gain * hit_samples[f] / peak);
            }
        }
    }
    return layers;
}

// Integer frequencies of a chord of `count` notes, two semitones apart from
// 110 Hz (whole bins of a 1 s window at kQualityRate).
inline std::vector<double> chord_frequencies(size_t count) {
    std::vector<double> out;
    for (size_t k = 0; k < count; ++k)
        out.push_back(std::round(110.0 * std::pow(2.0, 2.0 * static_cast<double>(k) / 12.0)));
    return out;
}

// One sine per layer at `amplitude`, `frames` long, random phases.
inline std::vector<Layer> chord_layers_for(size_t count, float amplitude, size_t frames, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 2.0 * std::numbers::pi);
    std::vector<Layer> layers;
    for (double frequency : chord_frequencies(count)) {
        const double phase = unit(gen);
        Layer layer(frames);
        for (size_t f = 0; f < layer.size(); ++f) {
            layer[f] =
                amplitude * static_cast<float>(std::sin(
                                2.0 * std::numbers::pi * frequency * static_cast<double>(f) / kQualityRate + phase));
        }
        layers.push_back(std::move(layer));
    }
    return layers;
}

// The same, 2 s long.
inline std::vector<Layer> chord_layers(size_t count, float amplitude = 0.5f, unsigned seed = 11) {
    return chord_layers_for(count, amplitude, 2 * kQualityRate, seed);
}

// One voice of a scene: a shared layer played at `rate` (a pitch: the mixer
// converts it to kQualityRate), at `volume`, from frame `delay` on.
struct SceneVoice {
    const Layer* layer;
    uint32_t rate = kQualityRate;
    float volume = 1.0f;
    size_t delay = 0;
};

// The voices on one stereo Mixer at kQualityRate, its output limit at
// `ceiling`, read in fills of `fill` frames (the output worker's room per
// wake-up) for `frames` frames. Returns the left channel (the right is the
// same: one gain for both).
inline std::vector<float> mix_voices(const std::vector<SceneVoice>& voices, float ceiling, size_t frames,
                                     size_t fill = 256) {
    auto mixer = std::make_shared<dsp::Mixer>(2, kQualityRate);
    mixer->set_output_limit(ceiling, nullptr);
    // A clock that stands still: every voice is heard whatever the machine's
    // load (no time budget runs out), so the figures repeat.
    mixer->set_mix_clock([](void*) noexcept -> uint64_t { return 0; }, nullptr);
    std::vector<dsp::Sink> sinks;
    for (const SceneVoice& voice : voices) {
        auto sink = dsp::Sink::create(mixer);
        sink.value().set_volume(voice.volume);
        sink.value().append(std::make_unique<LayerSource>(voice.layer, voice.rate, voice.delay));
        sinks.push_back(std::move(sink.value()));
    }
    std::vector<float> stereo(fill * 2);
    std::vector<float> left;
    left.reserve(frames);
    while (left.size() < frames) {
        const size_t n = std::min(fill, frames - left.size());
        if (mixer->mix(stereo.data(), n) == 0) std::fill(stereo.begin(), stereo.end(), 0.0f);
        for (size_t f = 0; f < n; ++f) left.push_back(stereo[2 * f]);
    }
    return left;
}

// The layers as voices starting at once, all at `volume`, for as long as the longest.
inline std::vector<float> mix_layers(const std::vector<Layer>& layers, float ceiling, size_t fill = 256,
                                     float volume = 1.0f) {
    std::vector<SceneVoice> voices;
    size_t frames = 0;
    for (const Layer& layer : layers) {
        voices.push_back({&layer, kQualityRate, volume, 0});
        frames = std::max(frames, layer.size());
    }
    return mix_voices(voices, ceiling, frames, fill);
}

// A game's second: a music loop (a chord of four sines at 0.2 under the
// whole scene) and `effects` drum hits of the drum scene's kinds, at the
// protocol's default gain of 0.25, each at a random pitch (0.8-1.25) and
// time, over `seconds`. 620 hits of 0.25 s in 2 s overlap about 78 voices
// at a time, with the music's.
struct GameScene {
    std::vector<Layer> layers;  // the music's, then one per kind of hit
    std::vector<SceneVoice> voices;
    size_t frames = 0;
};
inline GameScene game_scene(size_t effects = 620, double seconds = 2.0, unsigned seed = 5) {
    GameScene scene;
    scene.frames = static_cast<size_t>(seconds * kQualityRate);
    const std::vector<Layer> chord = chord_layers_for(4, 0.2f, scene.frames, seed);
    scene.layers = chord;
    // Three hits of 0.25 s, cut from a layer of the drum scene.
    const std::vector<Layer> drums = drum_layers(1, seed);
    for (size_t kind = 0; kind < 3; ++kind) {
        const size_t begin = kind * kQualityRate / 8;
        scene.layers.emplace_back(drums[0].begin() + static_cast<std::ptrdiff_t>(begin),
                                  drums[0].begin() + static_cast<std::ptrdiff_t>(begin + kQualityRate / 8 * 2));
    }
    for (size_t i = 0; i < chord.size(); ++i) scene.voices.push_back({&scene.layers[i], kQualityRate, 1.0f, 0});
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (size_t e = 0; e < effects; ++e) {
        const Layer* hit = &scene.layers[chord.size() + e % 3];
        const double pitch = 0.8 * std::pow(1.25 / 0.8, unit(gen));
        const auto delay = static_cast<size_t>(unit(gen) * static_cast<double>(scene.frames - hit->size() / 2));
        scene.voices.push_back({hit, static_cast<uint32_t>(std::lround(kQualityRate * pitch)), 0.1f, delay});
    }
    return scene;
}

// The exact sum, in double and then rounded once: the reference a limited mix is measured against.
inline std::vector<float> exact_sum(const std::vector<Layer>& layers, float volume = 1.0f) {
    size_t frames = 0;
    for (const Layer& layer : layers) frames = std::max(frames, layer.size());
    std::vector<double> sum(frames, 0.0);
    for (const Layer& layer : layers) {
        for (size_t f = 0; f < layer.size(); ++f) sum[f] += static_cast<double>(volume) * layer[f];
    }
    return std::vector<float>(sum.begin(), sum.end());
}

// Mean over 20 ms segments of the scale-invariant SDR of `out` against
// `reference`, each segment's figure bounded to [-10, 35] dB as for a
// segmental SNR; segments where the reference is 60 dB below its loudest
// segment do not count.
inline double segmental_si_sdr(const std::vector<float>& reference, const std::vector<float>& out) {
    const size_t segment = kQualityRate / 50;
    const size_t frames = std::min(reference.size(), out.size());
    std::vector<double> energies;
    for (size_t begin = 0; begin + segment <= frames; begin += segment) {
        double e = 0.0;
        for (size_t i = begin; i < begin + segment; ++i) e += static_cast<double>(reference[i]) * reference[i];
        energies.push_back(e);
    }
    const double loudest = energies.empty() ? 0.0 : *std::max_element(energies.begin(), energies.end());
    double total = 0.0;
    size_t counted = 0;
    for (size_t s = 0; s < energies.size(); ++s) {
        if (energies[s] <= loudest * 1e-6 || energies[s] == 0.0) continue;
        const size_t begin = s * segment;
        double cross = 0.0;
        for (size_t i = begin; i < begin + segment; ++i) cross += static_cast<double>(reference[i]) * out[i];
        const double alpha = cross / energies[s];
        double error = 0.0;
        for (size_t i = begin; i < begin + segment; ++i) {
            const double d = alpha * reference[i] - out[i];
            error += d * d;
        }
        const double target = alpha * alpha * energies[s];
        const double db = error == 0.0 ? 35.0 : 10.0 * std::log10(target / error);
        total += std::clamp(db, -10.0, 35.0);
        ++counted;
    }
    return counted == 0 ? 0.0 : total / static_cast<double>(counted);
}

// Over the 1 s from 0.5 s on (past the onset, whole bins for the chord's
// integer frequencies): the energy that is not at one of `frequencies`,
// relative to the energy that is, in dB.
inline double intermodulation_db(const std::vector<float>& out, const std::vector<double>& frequencies) {
    const size_t begin = kQualityRate / 2;
    const size_t length = kQualityRate;
    double total = 0.0;
    for (size_t i = begin; i < begin + length; ++i) total += static_cast<double>(out[i]) * out[i];
    double tones = 0.0;
    for (double frequency : frequencies) {
        double s = 0.0, c = 0.0;
        for (size_t i = begin; i < begin + length; ++i) {
            const double w = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / kQualityRate;
            s += out[i] * std::sin(w);
            c += out[i] * std::cos(w);
        }
        tones += 2.0 * (s * s + c * c) / static_cast<double>(length);  // the tone's energy in the window
    }
    return 10.0 * std::log10(std::max(total - tones, 1e-30) / tones);
}

// Samples whose magnitude is at or over `full_scale`.
inline size_t count_at_full_scale(const std::vector<float>& out, float full_scale = 1.0f) {
    return static_cast<size_t>(
        std::count_if(out.begin(), out.end(), [&](float v) { return std::fabs(v) >= full_scale; }));
}

// A hard clip at ±`limit`: what the conversion to an integer format did to a loud sum.
inline std::vector<float> hard_clipped(std::vector<float> samples, float limit = 1.0f) {
    for (float& v : samples) v = std::clamp(v, -limit, limit);
    return samples;
}

}  // namespace sfxd::harness
