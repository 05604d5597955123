/*
 * Measures level, pitch, spectral content and timing of one-channel float signals. The level
 * functions reduce to rms() or peak() followed by to_db(), so silence and empty input give minus
 * infinity. The spectral ones share windowed() and magnitude_at(): an FFT finds the rough peak and
 * single-frequency evaluations then refine or measure it. The timing functions compare sample
 * magnitudes with a threshold and return frame indices with exclusive ends. Nothing is kept
 * between calls.
 */
#include "support/audio_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace sfxd::test {

namespace {

// Bounds the cost of the spectral functions that go through middle_part(): 2^19 samples are about
// 10.9 s at 48000 Hz, and zero padding doubles them to an FFT of 2^20 points.
constexpr std::size_t max_analysed_samples = std::size_t{1} << 19;

// In-place iterative radix-2 FFT; data.size() is a power of two.
void fft(std::vector<std::complex<double>>& data) {
    const std::size_t n = data.size();
    // Bit-reversal permutation: j counts with its carry running from the top bit down, so for n =
    // 8 it goes 4, 2, 6, 1 while i goes 1, 2, 3, 4. Swapping only when i < j exchanges each pair
    // once; a second swap would undo the first.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(data[i], data[j]);
    }
    // Butterflies merge transforms of half the length into one of `length`, in place. Both inputs
    // are read into a and b before either slot is overwritten.
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const double angle = -2.0 * std::numbers::pi / static_cast<double>(length);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t start = 0; start < n; start += length) {
            std::complex<double> twiddle(1.0, 0.0);
            for (std::size_t k = 0; k < length / 2; ++k) {
                const std::complex<double> a = data[start + k];
                const std::complex<double> b = data[start + k + length / 2] * twiddle;
                data[start + k] = a + b;
                data[start + k + length / 2] = a - b;
                twiddle *= step;
            }
        }
    }
}

// Mean removed, Hann window applied.
std::vector<double> windowed(std::span<const float> samples) {
    const std::size_t n = samples.size();
    double mean = 0.0;
    for (float s : samples) mean += s;
    // Divides by the sample count, so callers must rule out empty input first; the ones here
    // require at least 8 samples.
    mean /= static_cast<double>(n);
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
        out[i] = (samples[i] - mean) * w;
    }
    return out;
}

// |X(f)| of the windowed signal at any frequency (Goertzel recurrence).
double magnitude_at(const std::vector<double>& x, double rate, double frequency) {
    const double omega = 2.0 * std::numbers::pi * frequency / rate;
    const double coefficient = 2.0 * std::cos(omega);
    double s1 = 0.0;
    double s2 = 0.0;
    for (double v : x) {
        const double s0 = v + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Squared magnitude from the last two states alone, with no complex arithmetic. Rounding can
    // leave it slightly below zero near a spectral null, hence the clamp before the root.
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return std::sqrt(std::max(power, 0.0));
}

std::span<const float> middle_part(std::span<const float> samples) {
    if (samples.size() <= max_analysed_samples) return samples;
    return samples.subspan((samples.size() - max_analysed_samples) / 2, max_analysed_samples);
}

}  // namespace

double to_db(double linear) {
    if (linear <= 0.0) return -std::numeric_limits<double>::infinity();
    return 20.0 * std::log10(linear);
}

double from_db(double decibels) { return std::pow(10.0, decibels / 20.0); }

double rms(std::span<const float> samples) {
    if (samples.empty()) return 0.0;
    double sum = 0.0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

double rms_dbfs(std::span<const float> samples) { return to_db(rms(samples)); }

double rms_dbfs(std::span<const float> samples, std::size_t begin, std::size_t count) {
    // begin is clipped first so that size - begin cannot wrap around. With 100 samples, begin 90
    // and count 50 measure the last 10; begin 200 leaves an empty window, which reads minus
    // infinity.
    begin = std::min(begin, samples.size());
    count = std::min(count, samples.size() - begin);
    return rms_dbfs(samples.subspan(begin, count));
}

double peak(std::span<const float> samples) {
    double largest = 0.0;
    for (float s : samples) largest = std::max(largest, static_cast<double>(std::fabs(s)));
    return largest;
}

double peak_dbfs(std::span<const float> samples) { return to_db(peak(samples)); }

double dominant_frequency(std::span<const float> samples, double rate, double min_hz, double max_hz) {
    samples = middle_part(samples);
    if (samples.size() < 8 || rate <= 0.0) return 0.0;
    if (max_hz <= 0.0 || max_hz > rate / 2) max_hz = rate / 2;
    const std::vector<double> x = windowed(samples);

    // Coarse peak on a zero-padded FFT ...
    std::size_t size = 1;
    while (size < 2 * x.size()) size <<= 1;
    // Padding to at least twice the length narrows the bins: 48000 samples at 48000 Hz go into
    // 131072 points, about 0.37 Hz per bin. The entries past x.size() stay zero.
    std::vector<std::complex<double>> spectrum(size);
    for (std::size_t i = 0; i < x.size(); ++i) spectrum[i] = x[i];
    fft(spectrum);
    const double bin_hz = rate / static_cast<double>(size);
    // Starts at bin 1 at the lowest, which keeps DC out of the search and leaves 0 free to mean
    // that no peak was found.
    const auto first = static_cast<std::size_t>(std::max(1.0, std::ceil(min_hz / bin_hz)));
    const auto last = std::min(size / 2, static_cast<std::size_t>(std::floor(max_hz / bin_hz)));
    std::size_t best = 0;
    double best_magnitude = 0.0;
    for (std::size_t k = first; k <= last; ++k) {
        const double m = std::abs(spectrum[k]);
        if (m > best_magnitude) {
            best_magnitude = m;
            best = k;
        }
    }
    if (best == 0 || best_magnitude <= 0.0) return 0.0;

    // ... then a golden-section search within one bin either side: the Hann
    // main lobe spans ±4 padded bins, so the magnitude is unimodal there.
    double low = (static_cast<double>(best) - 1.0) * bin_hz;
    double high = (static_cast<double>(best) + 1.0) * bin_hz;
    const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
    // Golden-section probes: since ratio² = 1 - ratio, the probe that survives a step lands where
    // the next step needs one, so each step costs only one new magnitude_at() pass over the
    // signal.
    double a = high - ratio * (high - low);
    double b = low + ratio * (high - low);
    double fa = magnitude_at(x, rate, a);
    double fb = magnitude_at(x, rate, b);
    // Each step keeps 61.8 % of the bracket, on the side of the larger probe. A start of 0.73 Hz
    // is below 1e-4 Hz after 19 steps; the cap of 40 bounds the wider bins of short signals.
    for (int i = 0; i < 40 && high - low > 1e-4; ++i) {
        if (fa < fb) {
            low = a;
            a = b;
            fa = fb;
            b = low + ratio * (high - low);
            fb = magnitude_at(x, rate, b);
        } else {
            high = b;
            b = a;
            fb = fa;
            a = high - ratio * (high - low);
            fa = magnitude_at(x, rate, a);
        }
    }
    return (low + high) / 2.0;
}

double tone_amplitude(std::span<const float> samples, double rate, double frequency) {
    samples = middle_part(samples);
    if (samples.size() < 8 || rate <= 0.0) return 0.0;
    const std::vector<double> x = windowed(samples);
    // The Hann window's coherent gain is 1/2: a sine of amplitude A gives |X| = A·N/4.
    return 4.0 * magnitude_at(x, rate, frequency) / static_cast<double>(x.size());
}

double band_level_dbfs(std::span<const float> samples, double rate, double min_hz) {
    const std::size_t n = samples.size();
    if (n < 8 || rate <= 0.0) return to_db(0.0);
    const std::vector<double> x = windowed(samples);
    // The sum of the squared window weights is what the window leaves of a signal's power;
    // dividing by it below turns the band sum into a mean square. The weights must match those in
    // windowed().
    double window_power = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
        window_power += w * w;
    }
    double band = 0.0;
    // Bins are rate / n apart: 480 samples at 48000 Hz give 100 Hz, so a min_hz of 1000 sums k =
    // 10 to 240. A min_hz above half the rate sums nothing and yields minus infinity.
    for (auto k = static_cast<std::size_t>(std::ceil(min_hz * static_cast<double>(n) / rate)); 2 * k <= n; ++k) {
        const double magnitude = magnitude_at(x, rate, static_cast<double>(k) * rate / static_cast<double>(n));
        // Both halves of the spectrum, but Nyquist once.
        band += (2 * k == n ? 1.0 : 2.0) * magnitude * magnitude / static_cast<double>(n);
    }
    return 0.5 * to_db(band / window_power);  // a power: half the amplitude's dB
}

std::optional<std::size_t> onset_frame(std::span<const float> samples, float threshold) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > threshold) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> end_frame(std::span<const float> samples, float threshold) {
    for (std::size_t i = samples.size(); i-- > 0;) {
        if (std::fabs(samples[i]) > threshold) return i + 1;
    }
    return std::nullopt;
}

std::vector<Segment> find_segments(std::span<const float> samples, double rate, float threshold, double min_gap_seconds,
                                   double min_length_seconds) {
    // i - current->end counts the quiet frames between two loud ones. At 48000 Hz, 0.02 s is 960
    // frames: 959 quiet frames are bridged, 960 split the sound. The minimum of 1 keeps adjacent
    // loud frames, whose gap is 0, in one segment.
    const auto min_gap = static_cast<std::size_t>(std::max(1.0, std::round(min_gap_seconds * rate)));
    const auto min_length = static_cast<std::size_t>(std::round(min_length_seconds * rate));
    std::vector<Segment> segments;
    std::optional<Segment> current;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) <= threshold) continue;
        if (current && i - current->end < min_gap) {
            current->end = i + 1;
            continue;
        }
        // Length is judged only when a segment closes, after joining, so bridged gaps count
        // towards it.
        if (current && current->length() >= min_length) segments.push_back(*current);
        current = Segment{i, i + 1};
    }
    // The last segment has no later sound to close it, so it is stored here under the same length
    // rule.
    if (current && current->length() >= min_length) segments.push_back(*current);
    return segments;
}

}  // namespace sfxd::test
