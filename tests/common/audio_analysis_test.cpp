// The measurements the audio tests rely on, checked on signals whose answer is known.

#include "support/audio_analysis.hpp"
#include "support/wav_file.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace sfxd::test {
namespace {

TEST(AudioAnalysis, LevelsOfASine) {
    const AudioBuffer sine = make_sine(1000.0, 0.5, 44100, 1, 0.5);
    const auto x = sine.channel(0);
    EXPECT_NEAR(rms(x), 0.5 / std::sqrt(2.0), 1e-4);
    EXPECT_NEAR(rms_dbfs(x), -9.031, 0.01);
    EXPECT_NEAR(peak(x), 0.5, 1e-3);
    EXPECT_NEAR(peak_dbfs(x), -6.02, 0.01);
    EXPECT_NEAR(to_db(from_db(-12.5)), -12.5, 1e-9);
    // Zero amplitude has no finite level in decibels, so silence is checked with isinf rather than
    // against a floor value.
    EXPECT_TRUE(std::isinf(to_db(0.0)));
    EXPECT_TRUE(std::isinf(rms_dbfs(make_silence(0.1).channel(0))));
}

TEST(AudioAnalysis, RmsWindowIsClippedToTheSignal) {
    // At 1000 Hz this is 100 silent frames, then 100 frames holding five whole periods of a
    // full-scale sine, whose level is -3.01 dBFS.
    const AudioBuffer signal = concat(make_silence(0.1, 1000), make_sine(50.0, 0.1, 1000, 1, 1.0));
    const auto x = signal.channel(0);
    EXPECT_TRUE(std::isinf(rms_dbfs(x, 0, 100)));
    EXPECT_NEAR(rms_dbfs(x, 100, 100), -3.01, 0.02);
    // Only the 100 frames that exist may count: dividing their energy by the requested 10,000
    // would read 20 dB lower, about -23 dBFS.
    EXPECT_NEAR(rms_dbfs(x, 100, 10'000), -3.01, 0.02);  // runs past the end
    EXPECT_TRUE(std::isinf(rms_dbfs(x, 5'000, 10)));     // starts past the end
}

struct FrequencyCase {
    double frequency;
    int rate;
    double seconds;
};

class DominantFrequency : public ::testing::TestWithParam<FrequencyCase> {};

TEST_P(DominantFrequency, IsWithinATenthOfAPercent) {
    const FrequencyCase c = GetParam();
    const auto x = make_sine(c.frequency, c.seconds, c.rate, 1, 0.3).channel(0);
    // The tolerance is relative. For 440 Hz over 0.05 s it is 0.44 Hz, far finer than the 20 Hz
    // spacing of a plain transform of that length, so picking the nearest bin would not pass.
    EXPECT_NEAR(dominant_frequency(x, c.rate), c.frequency, c.frequency * 1e-3);
}

// The cases range from 22 periods (440 Hz for 0.05 s) to 576,000 frames (6 s at 96 kHz), and
// 1234.5 Hz for 1 s ends on half a period.
INSTANTIATE_TEST_SUITE_P(Sines, DominantFrequency,
                         ::testing::Values(FrequencyCase{1000.0, 44100, 0.5}, FrequencyCase{440.0, 48000, 0.05},
                                           FrequencyCase{2000.0, 44100, 0.05}, FrequencyCase{15000.0, 44100, 0.2},
                                           FrequencyCase{100.0, 22050, 0.3}, FrequencyCase{1234.5, 48000, 1.0},
                                           FrequencyCase{3000.0, 96000, 6.0}));

TEST(AudioAnalysis, DominantFrequencyPicksTheStrongestToneAndHonoursTheRange) {
    AudioBuffer mix = make_sine(1000.0, 0.3, 44100, 1, 0.5);
    const AudioBuffer weaker = make_sine(3000.0, 0.3, 44100, 1, 0.1);
    // Indexes both buffers by the size of the first, so the two tones need the same duration, rate
    // and channel count.
    for (std::size_t i = 0; i < mix.samples.size(); ++i) mix.samples[i] += weaker.samples[i];
    const auto x = mix.channel(0);
    EXPECT_NEAR(dominant_frequency(x, 44100), 1000.0, 1.0);
    // The lower limit of 2000 Hz shuts out the stronger 1000 Hz tone, leaving the weaker one as
    // the answer.
    EXPECT_NEAR(dominant_frequency(x, 44100, 2000.0), 3000.0, 3.0);
    EXPECT_EQ(dominant_frequency(make_silence(0.1).channel(0), 44100), 0.0);
}

TEST(AudioAnalysis, ToneAmplitudeMeasuresOneComponent) {
    AudioBuffer mix = make_sine(1000.0, 0.5, 48000, 1, 0.5);
    const AudioBuffer spur = make_sine(7000.0, 0.5, 48000, 1, 0.001);  // -60 dB
    for (std::size_t i = 0; i < mix.samples.size(); ++i) mix.samples[i] += spur.samples[i];
    const auto x = mix.channel(0);
    EXPECT_NEAR(tone_amplitude(x, 48000, 1000.0), 0.5, 0.005);
    EXPECT_NEAR(to_db(tone_amplitude(x, 48000, 7000.0)), -60.0, 0.5);
    // Nothing was generated at 4000 Hz, so this bounds the leakage from the other tones: it must
    // stay 30 dB below the spur for the spur's reading to mean anything.
    EXPECT_LT(to_db(tone_amplitude(x, 48000, 4000.0)), -90.0);
}

TEST(AudioAnalysis, OnsetAndEndOfABurst) {
    const int rate = 44100;
    const AudioBuffer signal =
        concat(concat(make_silence(0.25, rate), make_sine(1000.0, 0.1, rate, 1, 0.5)), make_silence(0.2, rate));
    const auto x = signal.channel(0);
    auto onset = onset_frame(x, 0.01f);
    auto end = end_frame(x, 0.01f);
    // ASSERT rather than EXPECT, because the optionals are dereferenced below and the test must
    // stop if either is empty.
    ASSERT_TRUE(onset.has_value());
    ASSERT_TRUE(end.has_value());
    // The sine starts at phase 0, so the first sample above the threshold comes a little later.
    EXPECT_NEAR(static_cast<double>(*onset) / rate, 0.25, 0.0002);
    // The burst covers 0.25 s to 0.35 s. The tolerance of 0.0005 s is about 22 frames, room for
    // the sine's last samples falling under the threshold.
    EXPECT_NEAR(static_cast<double>(*end) / rate, 0.35, 0.0005);
    EXPECT_FALSE(onset_frame(make_silence(0.1).channel(0), 0.01f).has_value());
    EXPECT_FALSE(end_frame(make_silence(0.1).channel(0), 0.01f).has_value());
}

TEST(AudioAnalysis, SegmentsAreSplitAtGapsLongerThanTheMinimum) {
    const int rate = 10000;
    auto burst = [&](double seconds) { return make_sine(500.0, seconds, rate, 1, 0.5); };
    // 0.1 s tone, 0.005 s gap, 0.1 s tone, 0.1 s gap, 0.05 s tone, a 1 ms blip later.
    AudioBuffer signal = concat(make_silence(0.05, rate), burst(0.1));
    signal = concat(concat(signal, make_silence(0.005, rate)), burst(0.1));
    signal = concat(concat(signal, make_silence(0.1, rate)), burst(0.05));
    signal = concat(concat(signal, make_silence(0.1, rate)), make_click(0.05, rate, 1, 0.5, 10));
    const auto x = signal.channel(0);

    // The tones lie at 0.05-0.15, 0.155-0.255 and 0.355-0.405 s, the blip at 0.505 s. With a gap
    // limit of 0.02 s the 0.005 s gap is bridged and the 0.1 s gaps split, which gives three
    // segments.
    const auto segments = find_segments(x, rate, 0.05f, 0.02);
    // Stops here on a wrong count, since the checks below index the segments.
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_NEAR(segments[0].begin_seconds(rate), 0.05, 0.001);
    EXPECT_NEAR(segments[0].end_seconds(rate), 0.255, 0.001);
    EXPECT_NEAR(segments[1].begin_seconds(rate), 0.355, 0.001);
    EXPECT_NEAR(segments[1].duration_seconds(rate), 0.05, 0.001);
    EXPECT_NEAR(segments[2].begin_seconds(rate), 0.505, 0.0001);

    // A short gap limit splits the first pair; a minimum length drops the blip.
    EXPECT_EQ(find_segments(x, rate, 0.05f, 0.004).size(), 4u);
    // The blip's 10 frames last 0.001 s, under the 0.01 s minimum, so only the joined pair and the
    // 0.05 s tone remain.
    EXPECT_EQ(find_segments(x, rate, 0.05f, 0.02, 0.01).size(), 2u);
    EXPECT_TRUE(find_segments(make_silence(0.1, rate).channel(0), rate, 0.05f).empty());
}

}  // namespace
}  // namespace sfxd::test
