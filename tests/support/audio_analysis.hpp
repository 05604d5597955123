#pragma once
// Measurements on recorded or generated signals (one channel of float
// samples; use AudioBuffer::channel() or ::mono() to get one).
// Levels in dB are 20·log10 of the linear value relative to 1.0, so a
// full-scale sine has an RMS level of -3.01 dB and a peak of 0 dB.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace sfxd::test {

double to_db(double linear);  // -infinity for 0
double from_db(double decibels);

double rms(std::span<const float> samples);
double rms_dbfs(std::span<const float> samples);
// Over the window [begin, begin + count), clipped to the signal.
double rms_dbfs(std::span<const float> samples, std::size_t begin, std::size_t count);
double peak(std::span<const float> samples);  // largest |sample|
double peak_dbfs(std::span<const float> samples);

// Frequency of the strongest spectral peak between min_hz and max_hz (0: up
// to half the rate), in Hz, refined well below one bin; 0 for a silent or
// too short signal. Signals longer than 2^19 samples are measured on their
// middle 2^19 samples.
double dominant_frequency(std::span<const float> samples, double rate, double min_hz = 20.0, double max_hz = 0.0);

// Amplitude of the sinusoid at `frequency` (Hann-windowed DFT): a sine of
// amplitude A at that frequency reads ~A; other tones leak in by the window's
// side lobes only (< -31 dB, falling with distance).
double tone_amplitude(std::span<const float> samples, double rate, double frequency);

// RMS level in dBFS of what lies above `min_hz` in `samples` (Hann-windowed
// DFT bins, their power scaled back by the window's): the splatter of a
// click or of a fade's corners. Meant for short windows: it costs
// samples² / 2 operations.
double band_level_dbfs(std::span<const float> samples, double rate, double min_hz);

// First frame with |sample| > threshold.
std::optional<std::size_t> onset_frame(std::span<const float> samples, float threshold);
// One past the last frame with |sample| > threshold (so end - onset = duration).
std::optional<std::size_t> end_frame(std::span<const float> samples, float threshold);

// A stretch of sound: frames [begin, end).
struct Segment {
    std::size_t begin = 0;
    std::size_t end = 0;

    std::size_t length() const { return end - begin; }
    double begin_seconds(double rate) const { return static_cast<double>(begin) / rate; }
    double end_seconds(double rate) const { return static_cast<double>(end) / rate; }
    double duration_seconds(double rate) const { return static_cast<double>(length()) / rate; }
};

// Stretches where |sample| > threshold, joined across quiet gaps shorter than
// `min_gap_seconds` (a tone's zero crossings are such gaps), and dropped when
// shorter than `min_length_seconds`.
std::vector<Segment> find_segments(std::span<const float> samples, double rate, float threshold,
                                   double min_gap_seconds = 0.02, double min_length_seconds = 0.0);

}  // namespace sfxd::test
