#pragma once
// Float test signals for the mixer and the rate converter, and the readings
// of their quality: a least-squares sine fit and an RMS level. Header-only, so
// that the benchmarks use them without the test support library.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace sfxd::harness {

// Interleaved: the same sine on every channel, phase 0 at frame 0.
inline std::vector<float> sine(double frequency, uint32_t rate, size_t frames, uint16_t channels = 1,
                               double amplitude = 0.5) {
    std::vector<float> out(frames * channels);
    for (size_t f = 0; f < frames; ++f) {
        const double v = amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(f) / rate);
        for (size_t c = 0; c < channels; ++c) out[f * channels + c] = static_cast<float>(v);
    }
    return out;
}

// Uniform white noise in [-1, 1), the same for the same seed.
inline std::vector<float> noise(size_t samples, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> out(samples);
    for (float& v : out) v = dist(gen);
    return out;
}

// x[i] ~ in_phase * sin(w i) + quadrature * cos(w i) over [begin, end), phase 0
// at frame 0: a delayed tone leaves a quadrature part. residual_db is what the
// fit leaves over, relative to the fitted tone.
struct SineFit {
    double in_phase = 0;
    double quadrature = 0;
    double residual_db = 0;

    double amplitude() const { return std::hypot(in_phase, quadrature); }
};

inline SineFit fit_sine(const std::vector<float>& x, double frequency, uint32_t rate, size_t begin, size_t end) {
    const auto phase = [&](size_t i) { return 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate; };
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (size_t i = begin; i < end; ++i) {
        const double s = std::sin(phase(i)), c = std::cos(phase(i));
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x[i] * s;
        xc += x[i] * c;
    }
    const double det = ss * cc - sc * sc;
    SineFit fit{(xs * cc - xc * sc) / det, (xc * ss - xs * sc) / det, 0};
    double residual = 0, tone = 0;
    for (size_t i = begin; i < end; ++i) {
        const double fitted = fit.in_phase * std::sin(phase(i)) + fit.quadrature * std::cos(phase(i));
        residual += (x[i] - fitted) * (x[i] - fitted);
        tone += fitted * fitted;
    }
    fit.residual_db = 10.0 * std::log10(residual / tone + 1e-30);
    return fit;
}

// RMS level of x[begin, end) in dB relative to `reference`.
inline double rms_db(const std::vector<float>& x, size_t begin, size_t end, double reference) {
    double sum = 0;
    for (size_t i = begin; i < end; ++i) sum += static_cast<double>(x[i]) * x[i];
    return 20.0 * std::log10(std::sqrt(sum / static_cast<double>(end - begin)) / reference + 1e-30);
}

}  // namespace sfxd::harness
