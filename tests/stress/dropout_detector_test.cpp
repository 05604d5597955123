// The dropout detector that the soak relies on, on made-up signals: a clean
// steady tone has none, and gaps as short as one millisecond are found where
// they are, also in a tone that a rate converter has slightly detuned.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "stress/stress_support.hpp"
#include "support/wav_file.hpp"

namespace sfxd::test::stress {
namespace {

struct Gap {
    double at_seconds;
    double length_ms;
};

std::vector<float> tone_with_gaps(double frequency, double seconds, int rate, const std::vector<Gap>& gaps) {
    std::vector<float> samples = make_sine(frequency, seconds, rate, 1, 0.5).samples;
    for (const Gap& gap : gaps) {
        const auto begin = static_cast<std::size_t>(gap.at_seconds * rate);
        const auto length = static_cast<std::size_t>(gap.length_ms * rate / 1000.0);
        for (std::size_t i = begin; i < begin + length && i < samples.size(); ++i) samples[i] = 0.0f;
    }
    return samples;
}

TEST(DropoutDetector, FindsEveryGapAndNothingElse) {
    struct Case {
        const char* name;
        double frequency;  // played; the detector is told 1 kHz
        std::vector<Gap> gaps;
    };
    const Case cases[] = {
        {"clean", 1000.0, {}},
        {"clean, detuned by a converter", 1000.3, {}},
        {"one period of 5.8 ms", 1000.0, {{1.0, 5.8}}},
        {"a single millisecond", 1000.0, {{0.5, 1.0}}},
        {"three apart", 1000.0, {{0.3, 3.0}, {0.9, 10.0}, {1.7, 40.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int rate = 44100;
        const auto samples = tone_with_gaps(c.frequency, 2.0, rate, c.gaps);
        const DropoutReport report = find_dropouts(samples, rate, 1000.0);
        EXPECT_NEAR(report.analysed_seconds, 2.0, 0.001);
        EXPECT_NEAR(report.level_rms, 0.5 / std::sqrt(2.0), 0.01);
        ASSERT_EQ(report.dropouts, c.gaps.size());
        for (std::size_t i = 0; i < c.gaps.size(); ++i) {
            // Found within one analysis window (two periods) of where it is.
            EXPECT_NEAR(report.at_seconds[i], c.gaps[i].at_seconds, 0.0025);
        }
        double longest_gap = 0.0;
        for (const Gap& gap : c.gaps) longest_gap = std::max(longest_gap, gap.length_ms);
        EXPECT_GE(report.longest_ms, longest_gap);
        EXPECT_LE(report.longest_ms, longest_gap + 5.0);
    }
}

TEST(DropoutDetector, SilenceIsNotATone) {
    const std::vector<float> silence(44100, 0.0f);
    const DropoutReport report = find_dropouts(silence, 44100, 1000.0);
    EXPECT_EQ(report.level_rms, 0.0);  // the soak checks the level before it trusts the count
}

}  // namespace
}  // namespace sfxd::test::stress
