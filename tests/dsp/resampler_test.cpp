// The windowed-sinc rate converter on its own: every build of its inner loop
// agrees, the way input and room are handed over changes nothing, and the tail
// comes out in full; a voice's cutoff comes from the grid, never above the
// one its ratio needs, and voices of random pitches share a bounded set of
// tables that pass the band and stop what would alias.

#include "dsp/resampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "harness/signals.hpp"

namespace sfxd::dsp {
namespace {

using harness::fit_sine;
using harness::noise;
using harness::rms_db;
using harness::sine;

// Feeds `in` and then the tail's silence in chunks of `in_chunk` frames with
// `out_chunk` frames of room; returns expected_output() frames.
std::vector<float> convert(Resampler& r, const std::vector<float>& in, size_t in_chunk, size_t out_chunk) {
    const size_t ch = r.channels();
    std::vector<float> input = in;
    input.resize(in.size() + r.flush_frames() * ch, 0.0f);
    const size_t in_frames = input.size() / ch;
    const size_t want = static_cast<size_t>(r.expected_output(in.size() / ch));
    std::vector<float> out(want * ch);
    size_t pos = 0;
    size_t done = 0;
    while (done < want) {
        size_t consumed = std::min(in_chunk, in_frames - pos);
        size_t written = std::min(out_chunk, want - done);
        r.process(input.data() + pos * ch, consumed, out.data() + done * ch, written);
        pos += consumed;
        done += written;
        if (consumed == 0 && written == 0) break;
    }
    EXPECT_EQ(done, want);
    return out;
}

struct Ratio {
    uint32_t in_rate;
    uint32_t out_rate;
    uint16_t channels;
};

class ResamplerTest : public ::testing::TestWithParam<Ratio> {};

TEST_P(ResamplerTest, ChunkingAndKernelChangeNothing) {
    const Ratio p = GetParam();
    const std::vector<float> in = noise(3001 * p.channels, 9);
    auto reference = Resampler::create(p.channels, p.in_rate, p.out_rate);
    ASSERT_TRUE(reference.ok());
    const std::vector<float> whole = convert(*reference, in, 1 << 20, 1 << 20);
    ASSERT_EQ(whole.size() / p.channels, reference->expected_output(3001));

    struct Chunks {
        size_t in;
        size_t out;
    };
    for (Chunks c : {Chunks{1, 1}, Chunks{7, 256}, Chunks{1000, 3}, Chunks{4096, 1}}) {
        SCOPED_TRACE(testing::Message() << c.in << " in, " << c.out << " out");
        auto r = Resampler::create(p.channels, p.in_rate, p.out_rate);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(convert(*r, in, c.in, c.out), whole);  // bit for bit
    }

    for (Resampler::Kernel kernel : {Resampler::Kernel::portable, Resampler::Kernel::avx2}) {
        SCOPED_TRACE(kernel == Resampler::Kernel::portable ? "portable" : "avx2");
        auto other_kernel = Resampler::create(p.channels, p.in_rate, p.out_rate, kernel);
        ASSERT_TRUE(other_kernel.ok());
        const std::vector<float> other = convert(*other_kernel, in, 333, 256);
        ASSERT_EQ(other.size(), whole.size());
        for (size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(other[i], whole[i], 1e-5f) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Resampler, ResamplerTest,
                         ::testing::Values(Ratio{44100, 48000, 1}, Ratio{66150, 48000, 2}, Ratio{132300, 48000, 1},
                                           Ratio{8000, 48000, 2}, Ratio{48000, 44100, 3}, Ratio{37013, 48000, 1}),
                         [](const auto& test) {
                             return std::to_string(test.param.in_rate) + "to" + std::to_string(test.param.out_rate) +
                                    "x" + std::to_string(test.param.channels);
                         });

// Mono and stereo voices take their own inner loop (the coefficients go
// straight into the dot products); wider ones the general one. The first
// channels of a three-channel conversion are what those make of them alone.
TEST(ResamplerChannels, MonoAndStereoMatchTheGeneralLoop) {
    for (Ratio p : {Ratio{44100, 48000, 3}, Ratio{132300, 48000, 3}, Ratio{90000, 48000, 3}}) {
        SCOPED_TRACE(testing::Message() << p.in_rate << " into " << p.out_rate);
        const size_t frames = 2000;
        const std::vector<float> wide = noise(frames * 3, 4);
        std::vector<float> two(frames * 2);
        std::vector<float> one(frames);
        for (size_t f = 0; f < frames; ++f) {
            two[2 * f] = one[f] = wide[3 * f];
            two[2 * f + 1] = wide[3 * f + 1];
        }
        auto r3 = Resampler::create(3, p.in_rate, p.out_rate);
        auto r2 = Resampler::create(2, p.in_rate, p.out_rate);
        auto r1 = Resampler::create(1, p.in_rate, p.out_rate);
        ASSERT_TRUE(r3.ok() && r2.ok() && r1.ok());
        const std::vector<float> out3 = convert(*r3, wide, 257, 100);
        const std::vector<float> out2 = convert(*r2, two, 257, 100);
        const std::vector<float> out1 = convert(*r1, one, 257, 100);
        ASSERT_EQ(out3.size() / 3, out1.size());
        ASSERT_EQ(out2.size() / 2, out1.size());
        for (size_t f = 0; f < out1.size(); ++f) {
            ASSERT_NEAR(out1[f], out3[3 * f], 1e-5f) << f;
            ASSERT_NEAR(out2[2 * f], out3[3 * f], 1e-5f) << f;
            ASSERT_NEAR(out2[2 * f + 1], out3[3 * f + 1], 1e-5f) << f;
        }
    }
}

TEST(ResamplerCreate, RefusesZeroRatesAndChannels) {
    EXPECT_FALSE(Resampler::create(0, 44100, 48000).ok());
    EXPECT_FALSE(Resampler::create(1, 0, 48000).ok());
    EXPECT_FALSE(Resampler::create(1, 44100, 0).ok());
}

TEST(ResamplerCreate, ExpectedOutputCoversTheInput) {
    auto r = Resampler::create(1, 44100, 48000);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->expected_output(0), 0u);
    EXPECT_EQ(r->expected_output(1), 2u);  // instants 0 and 1/48000 s fall before 1/44100 s
    EXPECT_EQ(r->expected_output(44100), 48000u);
    EXPECT_EQ(r->expected_output(44101), 48002u);
    EXPECT_GE(r->input_for_output(256), 236u);  // 256 * 44100 / 48000 = 235.2
}

TEST(ResamplerGrid, CutoffIsAtOrOneStepBelowTheRatiosOwn) {
    const double step = std::exp2(-1.0 / Resampler::kGridSteps);
    struct Case {
        uint32_t in_rate;
        uint32_t out_rate;
    };
    // Below 1, at 1, exactly on grid points (2, 4), just past them, random
    // pitches of 44.1 kHz sounds, past the widest filter, and the extremes.
    for (Case c : {Case{22050, 48000}, Case{48000, 48000}, Case{96000, 48000}, Case{96001, 48000}, Case{192000, 48000},
                   Case{66150, 48000}, Case{48001, 48000}, Case{101001, 44100}, Case{132300, 48000},
                   Case{2'000'000, 48000}, Case{4'294'967'295u, 8000}, Case{1, 4'294'967'295u}}) {
        SCOPED_TRACE(testing::Message() << c.in_rate << " into " << c.out_rate);
        auto r = Resampler::create(1, c.in_rate, c.out_rate);
        ASSERT_TRUE(r.ok());
        const double exact = 0.91 / std::max(1.0, static_cast<double>(c.in_rate) / c.out_rate);
        EXPECT_LE(r->cutoff(), exact);
        EXPECT_GT(r->cutoff(), exact * step * (1.0 - 1e-12));
    }
    // A ratio on a grid point keeps its exact cutoff.
    EXPECT_DOUBLE_EQ(Resampler::create(1, 96000, 48000)->cutoff(), 0.455);
}

TEST(ResamplerGrid, RandomPitchesShareABoundedSetOfTables) {
    std::mt19937 random(21);
    std::uniform_real_distribution<double> pitch(0.5, 3.0);
    // The cache is the process's: other tests' tables may be in it already
    // (and some may go to make room).
    const size_t before = Resampler::cached_table_bytes();
    // Every grid point pitches 0.5-3.0 of a 44.1 kHz sound can meet, once.
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(Resampler::create(2, static_cast<uint32_t>(44100.0 * pitch(random)), 48000).ok());
    }
    const size_t warm = Resampler::cached_table_bytes();
    EXPECT_LT(warm, before + (size_t{4} << 20));
    // More of them make no table: all of theirs exist.
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(Resampler::create(2, static_cast<uint32_t>(44100.0 * pitch(random)), 48000).ok());
    }
    EXPECT_EQ(Resampler::cached_table_bytes(), warm);
}

// Converts one second of a tone at `frequency` (Hz, at the source rate) into 48 kHz.
std::vector<float> converted_tone(uint32_t in_rate, double frequency, size_t& frames) {
    auto r = Resampler::create(1, in_rate, 48000);
    EXPECT_TRUE(r.ok());
    std::vector<float> in = sine(frequency, in_rate, in_rate, 1);
    std::vector<float> out(48000);
    size_t consumed = in.size();
    frames = out.size();
    r->process(in.data(), consumed, out.data(), frames);
    return out;
}

TEST(ResamplerGrid, GridTablesPassTheBandAndStopAboveNyquist) {
    // Pitches of a 44.1 kHz sound just past a grid point (the cutoff a whole
    // step low), on one, and random.
    for (uint32_t rate : {48001u, 66150u, 96001u, 106322u, 132300u}) {
        SCOPED_TRACE(rate);
        size_t frames = 0;
        const std::vector<float> top = converted_tone(rate, 18000.0, frames);
        const double gain = 20.0 * std::log10(fit_sine(top, 18000.0, 48000, 4000, frames - 4000).amplitude() / 0.5);
        EXPECT_NEAR(gain, 0.0, 0.001);
        if (rate >= 72000) {
            // 1.5 times the output's Nyquist and more: nothing may come back.
            const std::vector<float> above = converted_tone(rate, 36000.0, frames);
            EXPECT_LT(rms_db(above, 4000, frames - 4000, 0.5 / std::sqrt(2.0)), -110.0);
        }
    }
}

// Tones that land 2-6 kHz past the output's Nyquist, among the first side
// lobes of the window's stop band, where a weak window lets most through:
// pitches of 44.1 kHz sounds on and between grid points, one frequency each
// across that span.
TEST(ResamplerGrid, StopsTonesJustPastNyquist) {
    struct Case {
        uint32_t in_rate;
        double frequency;  // Hz, the same in the output's time
    };
    for (Case c : {Case{57330, 26000.0}, Case{61740, 28000.0}, Case{63945, 27000.0}, Case{66150, 30000.0},
                   Case{66150, 26500.0}, Case{72765, 29000.0}, Case{88200, 27500.0}, Case{97020, 26000.0}}) {
        SCOPED_TRACE(testing::Message() << c.frequency << " Hz at " << c.in_rate);
        size_t frames = 0;
        const std::vector<float> out = converted_tone(c.in_rate, c.frequency, frames);
        EXPECT_LT(rms_db(out, 4000, frames - 4000, 0.5 / std::sqrt(2.0)), -120.0);
    }
}

}  // namespace
}  // namespace sfxd::dsp
