// Ranking of a device's configuration ranges, the default rate, and the
// order of the tries after the default configuration failed to build.

#include "output/stream_config.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace sfxd::output {
namespace {

using F = SampleFormat;

// Braces fill the aggregate in field order, with the lowest rate before the highest. Nothing
// checks that the minimum is not above the maximum, so a swapped pair would go through unnoticed.
ConfigRange range(uint16_t channels, SampleFormat format, uint32_t min_rate, uint32_t max_rate) {
    return {channels, format, min_rate, max_rate};
}

// One pair of ranges in which the first must win. The losing range is often better on a later
// test, such as mono f32 up to 192000 Hz against stereo s8 at 8000 Hz, so a test applied too early
// would show up.
struct RankCase {
    // Also the source of the generated test name, so it must stay unique after its punctuation is
    // replaced.
    const char* why;
    ConfigRange better;
    ConfigRange worse;
};

class RankingTest : public ::testing::TestWithParam<RankCase> {};

TEST_P(RankingTest, BetterRangeComesFirstWhateverTheInputOrder) {
    const RankCase& c = GetParam();
    // Checked in both directions because sorting needs a strict order: a comparison that answered
    // true both ways would pass the first check alone.
    EXPECT_TRUE(ranks_before(c.better, c.worse));
    EXPECT_FALSE(ranks_before(c.worse, c.better));
    // The worse range goes in first, so a ranking that merely kept its input order would fail.
    const std::vector<ConfigRange> input{c.worse, c.better};
    EXPECT_EQ(rank_configs(input), (std::vector<ConfigRange>{c.better, c.worse}));
    // Dereferencing is fine here because the list is not empty. Where the two ranges differ only
    // in rates, channels and format match either way, and the order check above is what tells them
    // apart.
    EXPECT_EQ(choose_default_config(input)->channels, c.better.channels);
    EXPECT_EQ(choose_default_config(input)->format, c.better.format);
}

// Each case ties on every earlier test, so it shows that one test alone.
INSTANTIATE_TEST_SUITE_P(
    EachTestInTurn, RankingTest,
    ::testing::Values(
        RankCase{"stereo before mono", range(2, F::S8, 8000, 8000), range(1, F::F32, 8000, 192000)},
        RankCase{"stereo before more", range(2, F::U8, 8000, 8000), range(6, F::F32, 44100, 48000)},
        RankCase{"mono before more", range(1, F::U8, 8000, 8000), range(8, F::F32, 44100, 48000)},
        RankCase{"mono before none", range(1, F::U8, 8000, 8000), range(0, F::F32, 44100, 48000)},
        RankCase{"more channels before fewer", range(6, F::U8, 8000, 8000), range(4, F::F32, 44100, 48000)},
        RankCase{"f32 before s16", range(2, F::F32, 8000, 8000), range(2, F::S16, 44100, 192000)},
        RankCase{"f32 before f64", range(2, F::F32, 8000, 8000), range(2, F::F64, 44100, 192000)},
        RankCase{"s16 before u16", range(2, F::S16, 8000, 8000), range(2, F::U16, 44100, 192000)},
        RankCase{"u16 before s32", range(2, F::U16, 8000, 8000), range(2, F::S32, 44100, 192000)},
        RankCase{"44100 inside before outside", range(2, F::S16, 44100, 44100), range(2, F::S16, 48000, 192000)},
        RankCase{"44100 at the top edge counts", range(2, F::S16, 8000, 44100), range(2, F::S16, 44101, 96000)},
        RankCase{"higher highest rate", range(2, F::S16, 8000, 96000), range(2, F::S16, 8000, 48000)}),
    [](const auto& param_info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "f32 before
        // s16" becomes "f32_before_s16".
        std::string name = param_info.param.why;
        for (char& ch : name) {
            // The cast matters because isalnum is undefined for negative values other than EOF,
            // which a signed char can hold.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(RankingTest, EqualRangesKeepTheDevicesOrder) {
    const ConfigRange first = range(2, F::S32, 8000, 48000);
    const ConfigRange second = range(2, F::U32, 8000, 48000);  // ties: neither f32, s16 nor u16
    // Both input orders are tried: a hidden preference between s32 and u32 would pass one of them
    // and fail the other.
    EXPECT_EQ(rank_configs(std::vector{first, second}), (std::vector{first, second}));
    EXPECT_EQ(rank_configs(std::vector{second, first}), (std::vector{second, first}));
}

TEST(DefaultConfigTest, TakesTheBestRangeAt44100WhenItHoldsItElseItsHighestRate) {
    // 44100 wins although the range reaches 192000, since the highest rate is only the fallback.
    EXPECT_EQ(choose_default_config(std::vector{range(2, F::F32, 8000, 192000)}), (StreamConfig{2, F::F32, 44100}));
    // Both edges count as inside, so a range of this single rate holds it.
    EXPECT_EQ(choose_default_config(std::vector{range(2, F::F32, 44100, 44100)}), (StreamConfig{2, F::F32, 44100}));
    // The fallback is the highest rate even when the lowest is nearer to 44100: 96000, not 48000.
    EXPECT_EQ(choose_default_config(std::vector{range(2, F::F32, 48000, 96000)}), (StreamConfig{2, F::F32, 96000}));
    EXPECT_EQ(choose_default_config(std::vector{range(2, F::F32, 8000, 22050)}), (StreamConfig{2, F::F32, 22050}));
    // A PulseAudio-like device: every format and count; stereo float wins.
    std::vector<ConfigRange> offered;
    // All ranges share the same rates, so channels and then format must decide, wherever the
    // winner stands in the list.
    for (uint16_t channels = 1; channels <= 8; ++channels) {
        for (SampleFormat format : dsp::kAllSampleFormats) offered.push_back(range(channels, format, 1, 384000));
    }
    EXPECT_EQ(choose_default_config(offered), (StreamConfig{2, F::F32, 44100}));
}

TEST(DefaultConfigTest, NoneForAnEmptyList) { EXPECT_EQ(choose_default_config({}), std::nullopt); }

TEST(FallbackTriesTest, BestFirstThenHighestRateThen44100StrictlyInsideThenLowest) {
    const std::vector<ConfigRange> offered{
        range(1, F::S16, 8000, 48000),   // second: mono
        range(2, F::S16, 44100, 96000),  // first: stereo; 44100 is its lowest, not strictly inside
        range(2, F::U8, 22050, 22050),   // third: stereo u8 after s16 (44100 outside)
    };
    // Tries are grouped by range in ranked order. The u8 range appears twice because its highest
    // and lowest rates are both 22050 and duplicates are kept; the mono range gives three tries,
    // as 44100 lies strictly between 8000 and 48000.
    EXPECT_EQ(fallback_configs(offered), (std::vector<StreamConfig>{
                                             {2, F::S16, 96000},
                                             {2, F::S16, 44100},
                                             {2, F::U8, 22050},
                                             {2, F::U8, 22050},
                                             {1, F::S16, 48000},
                                             {1, F::S16, 44100},
                                             {1, F::S16, 8000},
                                         }));
}

TEST(FallbackTriesTest, NoTriesWithoutRanges) { EXPECT_TRUE(fallback_configs({}).empty()); }

TEST(SampleFormatTest, SizesAndAlsaNames) {
    const std::vector<std::pair<SampleFormat, size_t>> sizes{{F::S8, 1},  {F::U8, 1},  {F::S16, 2}, {F::U16, 2},
                                                             {F::S32, 4}, {F::U32, 4}, {F::F32, 4}, {F::F64, 8}};
    for (const auto& [format, bytes] : sizes) EXPECT_EQ(bytes_per_sample(format), bytes);
    // The names are matched exactly, including the little-endian suffix that ALSA's own format
    // names carry.
    EXPECT_EQ(sample_format_name(F::F64), "FLOAT64_LE");
    EXPECT_EQ(sample_format_name(F::U16), "U16_LE");
}

}  // namespace
}  // namespace sfxd::output
