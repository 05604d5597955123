// The master stage: each format's limit, quiet mixes untouched bit for bit,
// loud ones never at full scale, the attack inside a fill, hold and release
// back to exactly 1.0, lanes sharing their headroom, and the quality figures
// of loud sums through a real mixer.

#include "dsp/master_stage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "dsp/sample_convert.hpp"
#include "harness/mix_quality.hpp"
#include "harness/signals.hpp"

namespace sfxd::dsp {
namespace {

constexpr uint32_t kRate = 48000;

// Stereo frames, the same on both channels but for the sign of the right.
std::vector<float> stereo(const std::vector<float>& mono) {
    std::vector<float> out(mono.size() * 2);
    for (size_t f = 0; f < mono.size(); ++f) {
        out[2 * f] = mono[f];
        out[2 * f + 1] = -mono[f];
    }
    return out;
}

// Runs `samples` (stereo) through `stage` in fills of `fill` frames.
std::vector<float> limited(MasterStage& stage, std::vector<float> samples, size_t fill) {
    for (size_t f = 0; f < samples.size() / 2; f += fill) {
        stage.process(samples.data() + 2 * f, std::min(fill, samples.size() / 2 - f));
    }
    return samples;
}

float largest(const std::vector<float>& x) {
    float most = 0.0f;
    for (float v : x) most = std::max(most, std::fabs(v));
    return most;
}

struct FormatCase {
    SampleFormat format;
    int64_t top;  // the largest code, as a signed value
};

// Integer codes of one sample, as signed values (unsigned formats less their offset).
int64_t code_of(float sample, SampleFormat format) {
    unsigned char bytes[8] = {};
    convert_samples(&sample, 1, format, bytes);
    switch (format) {
        case SampleFormat::S8: return static_cast<int8_t>(bytes[0]);
        case SampleFormat::U8: return static_cast<int64_t>(bytes[0]) - 0x80;
        case SampleFormat::S16: {
            int16_t v;
            std::memcpy(&v, bytes, 2);
            return v;
        }
        case SampleFormat::U16: {
            uint16_t v;
            std::memcpy(&v, bytes, 2);
            return static_cast<int64_t>(v) - 0x8000;
        }
        case SampleFormat::S32: {
            int32_t v;
            std::memcpy(&v, bytes, 4);
            return v;
        }
        case SampleFormat::U32: {
            uint32_t v;
            std::memcpy(&v, bytes, 4);
            return static_cast<int64_t>(v) - 0x80000000LL;
        }
        default: return 0;
    }
}

TEST(FullScaleLimit, EachFormatsLimitStaysOffItsRailsAndTheNextFloatUpReachesThem) {
    for (const FormatCase& c : {FormatCase{SampleFormat::S8, 127}, FormatCase{SampleFormat::U8, 127},
                                FormatCase{SampleFormat::S16, 32767}, FormatCase{SampleFormat::U16, 32767},
                                FormatCase{SampleFormat::S32, 2147483647}, FormatCase{SampleFormat::U32, 2147483647}}) {
        SCOPED_TRACE(sample_format_name(c.format));
        const float limit = full_scale_limit(c.format);
        EXPECT_LT(code_of(limit, c.format), c.top);
        EXPECT_GT(code_of(-limit, c.format), -c.top - 1);
        EXPECT_GT(code_of(-limit, c.format), -c.top);  // symmetric: one code off the negative rail too
        EXPECT_EQ(code_of(std::nextafter(limit, 2.0f), c.format), c.top);
    }
    for (SampleFormat f : {SampleFormat::F32, SampleFormat::F64}) {
        EXPECT_LT(full_scale_limit(f), 1.0f);
        EXPECT_EQ(std::nextafter(full_scale_limit(f), 2.0f), 1.0f);
    }
}

TEST(MasterStage, QuietMixesComeOutBitForBitUpToTheLimitItself) {
    const float limit = full_scale_limit(SampleFormat::S16);
    std::vector<float> mono = harness::noise(5000, 3);
    for (float& v : mono) v *= 0.999f;
    mono[1234] = limit;  // exactly at the limit is not over it
    mono[77] = -limit;
    mono[3] = 1e-40f;  // subnormal
    const std::vector<float> in = stereo(mono);
    for (size_t fill : {1u, 7u, 256u, 1000u}) {
        SCOPED_TRACE(fill);
        MasterStage stage(2, kRate);
        stage.set_ceiling(limit);
        const std::vector<float> out = limited(stage, in, fill);
        EXPECT_EQ(std::memcmp(out.data(), in.data(), in.size() * sizeof(float)), 0);
        EXPECT_EQ(stage.gain(), 1.0f);
    }
}

// Loud input of every kind never reaches the limit, in any fill size.
TEST(MasterStage, LoudMixesNeverReachTheLimit) {
    struct Case {
        const char* name;
        std::vector<float> mono;
        bool heard = true;  // comes out near the limit (not only below it)
    };
    std::vector<float> step(4000, 0.0f);
    std::fill(step.begin() + 1000, step.end(), 3.0f);
    std::vector<float> clicks(4000, 0.1f);
    for (size_t i = 0; i < clicks.size(); i += 255) clicks[i] = (i / 255) % 2 == 0 ? 40.0f : -40.0f;
    std::vector<float> loud_noise = harness::noise(4000, 9);
    for (float& v : loud_noise) v *= 20.0f;
    const Case cases[] = {
        {"step", step},
        {"sine at 4", harness::sine(441.0, kRate, 4000, 1, 4.0)},
        {"clicks on fill edges", clicks},
        {"noise at 20", loud_noise},
        // About the most a sum can reach: a thousand voices at gain 2 of samples held at 256.
        {"half a million", std::vector<float>(600, 5e5f)},
        // Beyond the gain's resolution: silence rather than anything over the limit.
        {"float's largest", std::vector<float>(600, 3e38f), false},
    };
    for (const Case& c : cases) {
        for (SampleFormat format : {SampleFormat::F32, SampleFormat::S16, SampleFormat::S8}) {
            for (size_t fill : {1u, 7u, 256u, 1024u}) {
                SCOPED_TRACE(testing::Message() << c.name << " " << sample_format_name(format) << " fill " << fill);
                MasterStage stage(2, kRate);
                const float limit = full_scale_limit(format);
                stage.set_ceiling(limit);
                const std::vector<float> out = limited(stage, stereo(c.mono), fill);
                EXPECT_LE(largest(out), limit);
                if (c.heard) {
                    EXPECT_GT(largest(out), 0.9f * limit);  // limited, not muted
                }
            }
        }
    }
}

TEST(MasterStage, TheGainFallsBeforeAPeakInsideTheFillAndMeetsItAtTheLimit) {
    const float limit = full_scale_limit(SampleFormat::F32);
    std::vector<float> mono(1024, 0.5f);
    mono[600] = 2.0f;
    MasterStage stage(2, kRate);
    const std::vector<float> out = limited(stage, stereo(mono), 1024);
    // The gain falls by at most 1 / attack frames per frame: here by half.
    const auto attack = static_cast<size_t>(MasterStage::kAttackSeconds * kRate / 2);
    // Untouched until the attack begins; falling through it; the peak at the limit.
    for (size_t f = 0; f < 600 - attack; ++f) ASSERT_EQ(out[2 * f], 0.5f) << f;
    for (size_t f = 600 - attack + 1; f < 600; ++f) ASSERT_LT(out[2 * f], out[2 * f - 2]) << f;
    EXPECT_NEAR(out[2 * 600], limit, 1e-6f);
    EXPECT_NEAR(out[2 * 599], 0.25f, 0.01f);  // the gain of the peak, reached by then
    // Held after it.
    EXPECT_NEAR(out[2 * 1023], 0.25f, 1e-6f);
}

TEST(MasterStage, HoldsThenReleasesBackToExactlyOne) {
    const float limit = full_scale_limit(SampleFormat::S16);
    MasterStage stage(2, kRate);
    stage.set_ceiling(limit);
    std::vector<float> burst = stereo(std::vector<float>(256, 4.0f));
    stage.process(burst.data(), 256);
    EXPECT_NEAR(stage.gain(), limit / 4.0f, 1e-6f);

    // A quiet tone after it (more than 3 dB below the limit): the gain holds
    // for kHoldSeconds, then rises smoothly, and once it is back the tone
    // comes out untouched.
    const std::vector<float> tone = stereo(harness::sine(441.0, kRate, 256 * 560, 1, 0.4));  // about 3 s
    std::vector<float> out = tone;
    std::vector<float> gains;
    for (size_t f = 0; f < out.size() / 2; f += 256) {
        stage.process(out.data() + 2 * f, 256);
        gains.push_back(stage.gain());
    }
    const auto held_blocks = static_cast<size_t>(MasterStage::kHoldSeconds * kRate / 256);
    for (size_t b = 0; b + 1 < held_blocks; ++b) EXPECT_EQ(gains[b], gains[0]) << b;
    for (size_t b = 1; b < gains.size(); ++b) {
        EXPECT_GE(gains[b], gains[b - 1]) << b;
        EXPECT_LE(gains[b] - gains[b - 1], 0.05f) << b;  // no jump
    }
    EXPECT_EQ(gains.back(), 1.0f);
    const size_t tail = out.size() - 2 * kRate / 2;  // the last half second
    EXPECT_EQ(std::memcmp(out.data() + tail, tone.data() + tail, (out.size() - tail) * sizeof(float)), 0);
}

TEST(MasterStage, SilenceBetweenFillsCountsForHoldAndRelease) {
    MasterStage stage(2, kRate);
    std::vector<float> burst = stereo(std::vector<float>(256, 4.0f));
    stage.process(burst.data(), 256);
    ASSERT_LT(stage.gain(), 0.3f);
    stage.rest(static_cast<size_t>(MasterStage::kHoldSeconds * kRate) - 256);
    EXPECT_LT(stage.gain(), 0.3f);  // still held
    stage.rest(kRate * 2);
    EXPECT_EQ(stage.gain(), 1.0f);
}

TEST(MasterStage, LanesSharingHeadroomKeepAQuietSumExactAndALoudOneBelowTheLimit) {
    const float limit = full_scale_limit(SampleFormat::F32);
    auto headroom = std::make_shared<LaneHeadroom>();
    MasterStage a(2, kRate);
    MasterStage b(2, kRate);
    a.share_headroom(headroom);
    b.share_headroom(headroom);
    EXPECT_EQ(headroom->lanes(), 2u);

    // Quiet on both (0.4 + 0.5): both untouched.
    const std::vector<float> quiet_a = stereo(std::vector<float>(1024, 0.4f));
    const std::vector<float> quiet_b = stereo(std::vector<float>(1024, 0.5f));
    EXPECT_EQ(limited(a, quiet_a, 256), quiet_a);
    EXPECT_EQ(limited(b, quiet_b, 256), quiet_b);

    // Loud on both, the second a little later (as a spare lane joins a
    // playing one): from then on the lanes' sum stays below the limit, block
    // by block, and once the first lane's lower output has had time to reach
    // the server, each has its share.
    const size_t frames = 256 * 188;  // about a second, in whole blocks
    const std::vector<float> loud_a = stereo(std::vector<float>(frames, 0.9f));
    const std::vector<float> loud_b = stereo(std::vector<float>(frames, 0.8f));
    std::vector<float> out_a = loud_a;
    std::vector<float> out_b = loud_b;
    for (size_t f = 0; f < frames; f += 256) {
        a.process(out_a.data() + 2 * f, 256);
        b.process(out_b.data() + 2 * f, 256);
        float sum = 0.0f;
        for (size_t i = 2 * f; i < 2 * (f + 256); ++i) sum = std::max(sum, std::fabs(out_a[i]) + std::fabs(out_b[i]));
        ASSERT_LE(sum, limit) << f;
    }
    const std::vector<float> end_a(out_a.end() - 512, out_a.end());
    const std::vector<float> end_b(out_b.end() - 512, out_b.end());
    EXPECT_NEAR(largest(end_a), 0.5f * limit, 0.01f);
    EXPECT_NEAR(largest(end_b), 0.5f * limit, 0.01f);

    // A lane that sleeps gives its headroom back; one that leaves frees its slot.
    b.sleep();
    EXPECT_EQ(headroom->others(0), 0.0f);
    {
        MasterStage c(2, kRate);
        c.share_headroom(headroom);
        EXPECT_EQ(headroom->lanes(), 3u);
    }
    EXPECT_EQ(headroom->lanes(), 2u);
}

TEST(MasterStage, AllSlotsTakenLeavesALaneOnTheWholeCeiling) {
    auto headroom = std::make_shared<LaneHeadroom>();
    std::vector<size_t> slots;
    for (size_t i = 0; i < LaneHeadroom::kMaxLanes; ++i) slots.push_back(headroom->join());
    EXPECT_EQ(headroom->join(), LaneHeadroom::kNoSlot);
    headroom->publish(slots[0], 0.9f, 0.9f);
    MasterStage extra(2, kRate);
    extra.share_headroom(headroom);
    const std::vector<float> in = stereo(std::vector<float>(256, 0.95f));
    EXPECT_EQ(limited(extra, in, 256), in);
}

// The figures of loud sums mixed through a real mixer in 256-frame fills (the
// benchmark reports the same for both formats, beside a hard clip's).
TEST(MasterStage, LoudSumsThroughTheMixerKeepTheirQuality) {
    const float limit = full_scale_limit(SampleFormat::S16);
    struct Case {
        size_t voices;
        double drums_si_sdr_db;  // at least
        double chords_imd_db;    // at most
    };
    for (const Case& c : {Case{4, 28.0, -22.0}, Case{8, 28.0, -20.0}, Case{32, 22.0, -22.0}}) {
        SCOPED_TRACE(c.voices);
        const auto drums = harness::drum_layers(c.voices);
        const auto drums_out = harness::mix_layers(drums, limit);
        EXPECT_GE(harness::segmental_si_sdr(harness::exact_sum(drums), drums_out), c.drums_si_sdr_db);
        EXPECT_LE(largest(drums_out), limit);
        const auto chords_out = harness::mix_layers(harness::chord_layers(c.voices), limit);
        EXPECT_LE(harness::intermodulation_db(chords_out, harness::chord_frequencies(c.voices)), c.chords_imd_db);
        EXPECT_LE(largest(chords_out), limit);
    }
}

TEST(MasterStage, MixerOutputBelowTheLimitIsTheExactSum) {
    auto layers = harness::chord_layers(4);
    const std::vector<float> raw = harness::exact_sum(layers);
    const float peak = largest(raw);
    for (auto& layer : layers) {
        for (float& v : layer) v *= 0.999f / peak;
    }
    const float limit = full_scale_limit(SampleFormat::S16);
    EXPECT_EQ(harness::mix_layers(layers, limit), harness::mix_layers(layers, std::numeric_limits<float>::max()));
    // One voice at any gain up to 2 whose peak stays below full scale.
    for (float gain : {0.05f, 0.5f, 1.0f, 1.37f, 2.0f}) {
        SCOPED_TRACE(gain);
        const std::vector<harness::Layer> one{harness::chord_layers(1, std::min(1.0f, 0.999f / gain))[0]};
        EXPECT_EQ(harness::mix_layers(one, limit, 256, gain),
                  harness::mix_layers(one, std::numeric_limits<float>::max(), 256, gain));
    }
}

}  // namespace
}  // namespace sfxd::dsp
