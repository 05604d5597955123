// The mixer and its sinks: pass-through, volume, channel and rate conversion,
// the count of unfinished sounds, stop, pause, release, and the main thread
// attaching sounds while another thread mixes.

#include "dsp/mixer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "dsp/resampler.hpp"
#include "dsp/voice.hpp"
#include "harness/signals.hpp"
#include "support/audio_analysis.hpp"

namespace sfxd::dsp {
namespace {

constexpr size_t kBlock = Voice::kBlockFrames;

using harness::fit_sine;
using harness::noise;
using harness::rms_db;
using harness::sine;
using harness::SineFit;

// Plays a vector of interleaved samples once.
class VectorSource final : public Source {
public:
    VectorSource(uint16_t channels, uint32_t rate, std::vector<float> samples)
        : owned_(std::move(samples)), data_(&owned_), channels_(channels), rate_(rate) {}
    // Shares samples that outlive the source (no copy per play).
    VectorSource(uint16_t channels, uint32_t rate, const std::vector<float>* shared)
        : data_(shared), channels_(channels), rate_(rate) {}

    uint16_t channels() const override { return channels_; }
    uint32_t sample_rate() const override { return rate_; }
    size_t read(float* out, size_t frames) override {
        const size_t total = data_->size() / channels_;
        const size_t n = std::min(frames, total - position_);
        if (n == 0) return 0;
        std::memcpy(out, data_->data() + position_ * channels_, n * channels_ * sizeof(float));
        position_ += n;
        return n;
    }

private:
    std::vector<float> owned_;
    const std::vector<float>* data_;
    uint16_t channels_;
    uint32_t rate_;
    size_t position_ = 0;
};

// Never ends: frame i of every channel holds `value`, or i itself when counting.
class EndlessSource final : public Source {
public:
    EndlessSource(uint16_t channels, uint32_t rate, float value, bool counting = false)
        : channels_(channels), rate_(rate), value_(value), counting_(counting) {}
    uint16_t channels() const override { return channels_; }
    uint32_t sample_rate() const override { return rate_; }
    size_t read(float* out, size_t frames) override {
        for (size_t f = 0; f < frames; ++f, ++position_) {
            const float v = counting_ ? static_cast<float>(position_) : value_;
            for (size_t c = 0; c < channels_; ++c) out[f * channels_ + c] = v;
        }
        return frames;
    }

private:
    uint16_t channels_;
    uint32_t rate_;
    float value_;
    bool counting_;
    size_t position_ = 0;
};

// Mixes until the mixer has nothing attached (or `limit` frames), in chunks of
// `chunk` frames; returns every frame mixed.
std::vector<float> drain(Mixer& mixer, size_t chunk, size_t limit = 10'000'000) {
    std::vector<float> all;
    std::vector<float> buffer(chunk * mixer.channels());
    while (all.size() / mixer.channels() < limit) {
        const size_t n = mixer.mix(buffer.data(), chunk);
        if (n == 0) break;
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n * mixer.channels()));
    }
    return all;
}

std::vector<float> mix_frames(Mixer& mixer, size_t frames) {
    std::vector<float> out(frames * mixer.channels(), -7.0f);
    EXPECT_EQ(mixer.mix(out.data(), frames), frames);
    return out;
}

class MixerTest : public ::testing::Test {
protected:
    // These tests read the sum itself, also beyond full scale: the output
    // limit that the master stage keeps (master_stage_test.cpp) is lifted.
    std::shared_ptr<Mixer> make(uint16_t channels = 2, uint32_t rate = 48000) {
        mixer_ = std::make_shared<Mixer>(channels, rate);
        mixer_->set_output_limit(std::numeric_limits<float>::max(), nullptr);
        return mixer_;
    }
    Sink sink() {
        auto made = Sink::create(mixer_);
        EXPECT_TRUE(made.ok());
        return std::move(made).value();
    }
    std::shared_ptr<Mixer> mixer_;
};

TEST_F(MixerTest, MixYieldsNothingWithoutSoundsAndLeavesTheBufferAlone) {
    auto mixer = make();
    std::vector<float> out(512, 3.0f);
    EXPECT_EQ(mixer->mix(out.data(), 256), 0u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 3.0f; }));
    EXPECT_EQ(mixer->attached_sounds(), 0u);

    // An empty sink attaches nothing; a played-out sound leaves the mixer empty.
    Sink s = sink();
    EXPECT_EQ(mixer->mix(out.data(), 256), 0u);
    s.append(std::make_unique<VectorSource>(2, 48000, std::vector<float>(2 * 100, 0.5f)));
    EXPECT_EQ(mixer->mix(out.data(), 256), 256u);
    EXPECT_EQ(mixer->mix(out.data(), 256), 0u);
    EXPECT_EQ(mixer->attached_sounds(), 0u);
}

TEST_F(MixerTest, AttachingASoundNotifiesAnIdleMixerOnly) {
    auto mixer = make();
    size_t notices = 0;
    mixer->set_attach_notice([](void* count) noexcept { ++*static_cast<size_t*>(count); }, &notices);
    const auto taken = [&] { return std::exchange(notices, 0); };
    std::vector<float> out(512);
    Sink s = sink();
    const auto append = [&] { s.append(std::make_unique<VectorSource>(2, 48000, std::vector<float>(2 * 10, 0.5f))); };

    // Not idle: no notice.
    append();
    EXPECT_EQ(taken(), 0u);
    // A sound is waiting: the worker may not go idle.
    EXPECT_FALSE(mixer->enter_idle());
    EXPECT_FALSE(mixer->idle());
    EXPECT_EQ(mixer->mix(out.data(), 256), 256u);
    EXPECT_EQ(mixer->mix(out.data(), 256), 0u);

    // Idle: the next append notifies, once per sound; none once idle ends.
    ASSERT_TRUE(mixer->enter_idle());
    EXPECT_TRUE(mixer->idle());
    append();
    append();
    EXPECT_EQ(taken(), 2u);
    mixer->leave_idle();
    EXPECT_FALSE(mixer->idle());
    append();
    EXPECT_EQ(taken(), 0u);
    EXPECT_EQ(mixer->mix(out.data(), 256), 256u);

    // A notice taken away is not called again, idle or not.
    ASSERT_TRUE(mixer->enter_idle());
    mixer->set_attach_notice(nullptr, nullptr);
    append();
    EXPECT_EQ(taken(), 0u);
}

// A lane closed on another thread takes its notice away while the main
// thread attaches: once that returns, its context may be freed (under the
// thread sanitizer, a call still running would be a race on freed memory).
TEST_F(MixerTest, ANoticeTakenAwayOnAnotherThreadIsDoneWith) {
    auto mixer = make();
    ASSERT_TRUE(mixer->enter_idle());
    auto* calls = new size_t(0);
    mixer->set_attach_notice([](void* count) noexcept { ++*static_cast<size_t*>(count); }, calls);
    std::atomic<bool> appending{false};
    std::thread closer([&] {
        while (!appending.load()) std::this_thread::yield();
        mixer->set_attach_notice(nullptr, nullptr);
        delete calls;
    });
    Sink s = sink();
    for (int i = 0; i < 500; ++i) {
        s.append(std::make_unique<VectorSource>(2, 48000, std::vector<float>(2, 0.5f)));
        appending.store(true);
    }
    closer.join();
}

TEST_F(MixerTest, APlayingMixerThatWantsEveryNoticeGetsOnePerSound) {
    auto mixer = make();
    size_t notices = 0;
    mixer->set_attach_notice([](void* count) noexcept { ++*static_cast<size_t*>(count); }, &notices);
    mixer->notify_while_playing(true);
    Sink s = sink();
    for (int i = 0; i < 3; ++i) s.append(std::make_unique<VectorSource>(2, 48000, std::vector<float>(2 * 10, 0.5f)));
    EXPECT_EQ(notices, 3u);
    EXPECT_TRUE(mixer->has_new_sounds());
    std::vector<float> out(512);
    EXPECT_EQ(mixer->mix(out.data(), 256), 256u);
    EXPECT_FALSE(mixer->has_new_sounds());
}

// Taking frames back: the last frames mixed are mixed again with a sound
// attached since, which starts at the first frame taken back. The result is
// what a mixer gives that had the sound attached at that frame (the voices
// already playing come back bit for bit, and go on in phase after it).
struct RemixCase {
    const char* name;
    size_t chunk;       // frames per fill before the start
    size_t mixed;       // frames mixed before the start
    size_t taken_back;  // frames asked back
    size_t new_frames;  // length of the new sound
    float limit;        // the master stage's ceiling (max: off)
};

class Remix : public ::testing::TestWithParam<RemixCase> {};

TEST_P(Remix, EqualsAttachingTheSoundAtTheFirstFrameTakenBack) {
    const RemixCase& c = GetParam();
    constexpr uint32_t kRemixRate = 48000;
    constexpr size_t kHistory = 2048;
    constexpr size_t kTail = 700;
    const std::vector<float> loop_a = noise(2 * 20000, 11);
    const std::vector<float> loop_b = noise(2 * 20000, 12);
    const std::vector<float> effect = noise(2 * c.new_frames, 13);

    struct Setup {
        std::shared_ptr<Mixer> mixer;
        Sink a, b, effect;
    };
    const auto setup = [&] {
        auto mixer = std::make_shared<Mixer>(2, kRemixRate);
        mixer->set_output_limit(c.limit, nullptr);
        mixer->keep_history(kHistory);
        Setup made{mixer, Sink::create(mixer).value(), Sink::create(mixer).value(), Sink::create(mixer).value()};
        made.a.append(std::make_unique<VectorSource>(2, kRemixRate, &loop_a));
        made.b.append(std::make_unique<VectorSource>(2, kRemixRate, &loop_b));
        made.a.set_volume(0.9f);
        made.b.set_volume(0.7f);
        made.effect.set_volume(0.6f);  // the quietest: the last one added in both
        return made;
    };
    const auto mix_in_chunks = [](Mixer& mixer, size_t frames, size_t chunk) {
        std::vector<float> out(frames * 2);
        for (size_t done = 0; done < frames;) {
            const size_t n = std::min(chunk, frames - done);
            EXPECT_EQ(mixer.mix(out.data() + done * 2, n), n);
            done += n;
        }
        return out;
    };

    // Under test: mixed on, then the sound attached and the frames taken back.
    Setup test = setup();
    const std::vector<float> before = mix_in_chunks(*test.mixer, c.mixed, c.chunk);
    const size_t kept = std::min({c.taken_back, c.mixed, kHistory});
    EXPECT_EQ(test.mixer->history_frames(), std::min(c.mixed, kHistory));
    test.effect.append(std::make_unique<VectorSource>(2, kRemixRate, &effect));
    std::vector<float> again(c.taken_back * 2, -7.0f);
    ASSERT_EQ(test.mixer->remix(again.data(), c.taken_back), kept);
    again.resize(kept * 2);
    const std::vector<float> tail = mix_in_chunks(*test.mixer, kTail, 256);

    // Reference: the same, with the sound attached at the first frame taken back.
    Setup ref = setup();
    (void)mix_in_chunks(*ref.mixer, c.mixed - kept, c.chunk);
    ref.effect.append(std::make_unique<VectorSource>(2, kRemixRate, &effect));
    const std::vector<float> expected = mix_in_chunks(*ref.mixer, kept + kTail, 256);

    std::vector<float> got = again;
    got.insert(got.end(), tail.begin(), tail.end());
    ASSERT_EQ(got.size(), expected.size());
    const bool limited = c.limit < 1.0f;
    float worst = 0.0f;
    for (size_t i = 0; i < got.size(); ++i) {
        if (!limited) {
            ASSERT_EQ(got[i], expected[i]) << "sample " << i;
        }
        worst = std::max(worst, std::fabs(got[i] - expected[i]));
        ASSERT_LE(std::fabs(got[i]), c.limit) << "sample " << i;
    }
    // Limited: the gain before the start looked ahead at the old voices'
    // frames after it in one case and not in the other; nothing more differs.
    if (limited) {
        EXPECT_LT(worst, 0.05f * c.limit);
    }
    // The new sound really sounds from the first frame taken back.
    if (!limited) {
        EXPECT_NE(again[0], before[(c.mixed - kept) * 2]);
    }
    // A short sound that ended in the frames taken back is done with.
    if (c.new_frames <= kept) {
        EXPECT_EQ(test.effect.unfinished(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    TakenBack, Remix,
    ::testing::Values(RemixCase{"BlockEdge", 256, 1024, 256, 1000, std::numeric_limits<float>::max()},
                      RemixCase{"InsideABlock", 256, 1024, 100, 1000, std::numeric_limits<float>::max()},
                      RemixCase{"AcrossFills", 128, 1000, 777, 1000, std::numeric_limits<float>::max()},
                      RemixCase{"WholeRingAfterItWrapped", 512, 5000, 2048, 3000, std::numeric_limits<float>::max()},
                      RemixCase{"MoreThanKept", 256, 300, 512, 1000, std::numeric_limits<float>::max()},
                      RemixCase{"ShortSoundEndsInside", 256, 1024, 512, 100, std::numeric_limits<float>::max()},
                      RemixCase{"LimitedBlockEdge", 256, 1024, 256, 1000, 0.5f},
                      RemixCase{"LimitedInsideABlock", 300, 1500, 411, 1000, 0.5f}),
    [](const ::testing::TestParamInfo<RemixCase>& param) { return std::string(param.param.name); });

TEST_F(MixerTest, TakingBackWithNothingNewGivesTheSameFramesAndQuietOnesStayExact) {
    // Below the limit, with the stage on: frames mixed again without a new
    // sound are the frames mixed before, bit for bit.
    auto mixer = std::make_shared<Mixer>(2, 48000);
    mixer->keep_history(1024);
    Sink s = Sink::create(mixer).value();
    s.append(std::make_unique<VectorSource>(2, 48000, noise(2 * 5000, 21)));
    s.set_volume(0.3f);
    std::vector<float> first(2 * 800);
    ASSERT_EQ(mixer->mix(first.data(), 800), 800u);
    std::vector<float> again(2 * 300);
    ASSERT_EQ(mixer->remix(again.data(), 300), 300u);
    EXPECT_TRUE(std::equal(again.begin(), again.end(), first.end() - 600));
    // Nothing kept: no history asked for, or lost to a catch-up.
    auto plain = make();
    EXPECT_EQ(plain->remix(again.data(), 300), 0u);
    ASSERT_EQ(mixer->advance(256), 256u);
    EXPECT_EQ(mixer->history_frames(), 0u);
    EXPECT_EQ(mixer->remix(again.data(), 300), 0u);
    ASSERT_EQ(mixer->mix(first.data(), 200), 200u);
    EXPECT_EQ(mixer->history_frames(), 200u);
    mixer->forget_history();
    EXPECT_EQ(mixer->remix(again.data(), 300), 0u);
}

TEST_F(MixerTest, MatchingSourcePassesThroughBitForBit) {
    auto mixer = make(2, 48000);
    std::vector<float> samples = noise(2 * 5000, 1);
    samples[0] = -0.0f;
    samples[3] = 1e-40f;  // subnormal
    samples[9] = 3.5f;    // beyond full scale: no clipping in the sum
    Sink s = sink();
    s.append(std::make_unique<VectorSource>(2, 48000, samples));
    // Odd chunk sizes cross block boundaries everywhere.
    std::vector<float> out;
    for (size_t chunk : {1u, 7u, 255u, 256u, 257u, 1000u, 4096u}) {
        std::vector<float> part(chunk * 2);
        const size_t n = mixer->mix(part.data(), chunk);
        ASSERT_EQ(n, chunk);
        out.insert(out.end(), part.begin(), part.end());
    }
    ASSERT_GE(out.size(), samples.size());
    EXPECT_EQ(std::memcmp(out.data(), samples.data(), samples.size() * sizeof(float)), 0);
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(samples.size()), out.end(),
                            [](float v) { return v == 0.0f; }));
}

TEST_F(MixerTest, VolumeScalesEverySampleFromTheFirstOn) {
    for (float gain : {0.0f, 0.25f, 1.0f, 2.0f}) {
        SCOPED_TRACE(gain);
        auto mixer = make(1, 48000);
        std::vector<float> samples = noise(3000, 2);
        Sink s = sink();
        s.set_volume(gain);
        EXPECT_EQ(s.volume(), gain);
        s.append(std::make_unique<VectorSource>(1, 48000, samples));
        std::vector<float> out = drain(*mixer, 512);
        // A silent sound still runs its full length.
        ASSERT_EQ(out.size(), 3072u);
        for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(out[i], gain * samples[i]) << i;
        EXPECT_EQ(s.unfinished(), 0u);
    }
}

TEST_F(MixerTest, VolumeChangeWhilePlayingRampsWithoutAJump) {
    auto mixer = make(1, 48000);
    Sink s = sink();
    s.append(std::make_unique<EndlessSource>(1, 48000, 1.0f));
    std::vector<float> before = mix_frames(*mixer, kBlock);
    EXPECT_EQ(before.back(), 1.0f);
    s.set_volume(0.5f);
    std::vector<float> after = mix_frames(*mixer, kBlock);
    for (size_t i = 1; i < after.size(); ++i) EXPECT_LE(after[i], after[i - 1]);
    EXPECT_LT(1.0f - after[0], 0.01f);
    EXPECT_EQ(after.back(), 0.5f);
}

struct ChannelCase {
    const char* name;
    uint16_t in;
    uint16_t out;
    // expected[o][i]: weight of source channel i in output channel o
    std::vector<std::vector<float>> weights;
};

void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

class ChannelConversion : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelConversion, MapsChannelsAsDocumented) {
    const ChannelCase& c = GetParam();
    auto mixer = std::make_shared<Mixer>(c.out, 48000);
    // Source channel i carries a distinct power of two so each weight shows.
    const size_t frames = 600;
    std::vector<float> samples(frames * c.in);
    for (size_t f = 0; f < frames; ++f) {
        for (size_t i = 0; i < c.in; ++i)
            samples[f * c.in + i] = std::ldexp(1.0f, -static_cast<int>(i)) * (f % 2 ? 1.0f : -1.0f);
    }
    {
        auto s = Sink::create(mixer);
        ASSERT_TRUE(s.ok());
        s->append(std::make_unique<VectorSource>(c.in, 48000, samples));
        std::vector<float> out = drain(*mixer, 256);
        ASSERT_GE(out.size(), frames * c.out);
        for (size_t f = 0; f < frames; ++f) {
            for (size_t o = 0; o < c.out; ++o) {
                float expected = 0.0f;
                for (size_t i = 0; i < c.in; ++i) expected += c.weights[o][i] * samples[f * c.in + i];
                ASSERT_NEAR(out[f * c.out + o], expected, 1e-6f) << "frame " << f << " channel " << o;
            }
        }
    }
}

constexpr float kH = 0.70710678f;
constexpr float kNorm51 = 1.0f / (1.0f + 2.0f * kH);

INSTANTIATE_TEST_SUITE_P(Mixer, ChannelConversion,
                         ::testing::Values(ChannelCase{"MonoToStereo", 1, 2, {{1}, {1}}},
                                           ChannelCase{"MonoTo6", 1, 6, {{1}, {1}, {1}, {1}, {1}, {1}}},
                                           ChannelCase{"StereoToMono", 2, 1, {{0.5f, 0.5f}}},
                                           ChannelCase{"StereoToStereo", 2, 2, {{1, 0}, {0, 1}}},
                                           ChannelCase{"StereoToQuad", 2, 4, {{1, 0}, {0, 1}, {1, 0}, {0, 1}}},
                                           ChannelCase{"ThreeToStereo", 3, 2, {{0.5f, 0, 0.5f}, {0, 1, 0}}},
                                           ChannelCase{"QuadToMono", 4, 1, {{0.25f, 0.25f, 0.25f, 0.25f}}},
                                           ChannelCase{"FivePointOneToStereo",
                                                       6,
                                                       2,
                                                       {{kNorm51, 0, kH* kNorm51, 0, kH* kNorm51, 0},
                                                        {0, kNorm51, kH* kNorm51, 0, 0, kH* kNorm51}}}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(MixerTest, VoicesAddUp) {
    auto mixer = make(2, 48000);
    std::vector<float> a = noise(2 * 1000, 3);
    std::vector<float> b = noise(2 * 700, 4);
    std::vector<float> c = noise(2 * 300, 5);
    Sink first = sink();
    Sink second = sink();
    first.append(std::make_unique<VectorSource>(2, 48000, a));
    second.append(std::make_unique<VectorSource>(2, 48000, b));
    // Two sounds on one sink play at the same time and share its controls.
    second.append(std::make_unique<VectorSource>(2, 48000, c));
    second.set_volume(0.5f);
    EXPECT_EQ(second.unfinished(), 2u);
    std::vector<float> out = drain(*mixer, 256);
    ASSERT_GE(out.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        const float expected = a[i] + (i < b.size() ? 0.5f * b[i] : 0.0f) + (i < c.size() ? 0.5f * c[i] : 0.0f);
        ASSERT_NEAR(out[i], expected, 1e-6f) << i;
    }
    EXPECT_EQ(first.unfinished(), 0u);
    EXPECT_EQ(second.unfinished(), 0u);
}

struct RateCase {
    const char* name;
    uint32_t source_rate;
    uint16_t source_channels;
    double tone;  // in the source's own timeline
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class RateConversion : public ::testing::TestWithParam<RateCase> {};

// Band-limited conversion: the length follows the ratio, the tone keeps its
// frequency and phase (no leading delay), and little else comes out.
TEST_P(RateConversion, KeepsLengthToneAndTiming) {
    const RateCase& c = GetParam();
    const uint32_t rate = 48000;
    auto mixer = std::make_shared<Mixer>(1, rate);
    const size_t frames = c.source_rate / 2;  // half a second
    auto s = Sink::create(mixer);
    ASSERT_TRUE(s.ok());
    s->set_volume(1.0f);
    s->append(std::make_unique<VectorSource>(c.source_channels, c.source_rate,
                                             sine(c.tone, c.source_rate, frames, c.source_channels)));

    // Mixed in 1-frame steps near the end: the count drops only once the last
    // resampled frame has been mixed.
    const uint64_t expected = (static_cast<uint64_t>(frames) * rate + c.source_rate - 1) / c.source_rate;
    std::vector<float> out(static_cast<size_t>(expected) - 1);
    ASSERT_EQ(mixer->mix(out.data(), out.size()), out.size());
    EXPECT_EQ(s->unfinished(), 1u);
    float last = 0.0f;
    ASSERT_EQ(mixer->mix(&last, 1), 1u);
    EXPECT_EQ(s->unfinished(), 0u);
    EXPECT_EQ(mixer->mix(&last, 1), 0u);
    out.push_back(last);

    const double output_tone = c.tone;  // seconds are seconds: only the sample grid changes
    const size_t margin = 2000;         // away from the edges' transients
    const SineFit fit = fit_sine(out, output_tone, rate, margin, out.size() - margin);
    EXPECT_NEAR(fit.in_phase, 0.5, 0.001);
    EXPECT_NEAR(fit.quadrature, 0.0, 0.001);  // on time: no delay
    EXPECT_LT(fit.residual_db, -100.0);
    // The very first frames already carry the tone at full level.
    const SineFit onset = fit_sine(out, output_tone, rate, 0, 200);
    EXPECT_NEAR(onset.in_phase, 0.5, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Mixer, RateConversion,
                         ::testing::Values(RateCase{"From44100", 44100, 1, 1000.0},
                                           RateCase{"Pitch1_5", 66150, 1, 1000.0}, RateCase{"From8000", 8000, 1, 440.0},
                                           RateCase{"From96000Stereo", 96000, 2, 3000.0},
                                           RateCase{"From192000", 192000, 1, 5000.0},
                                           RateCase{"OddRate", 37013, 1, 700.0}),
                         [](const auto& test) { return std::string(test.param.name); });

// Every length at every rate, down to a single frame: exactly the frames that
// cover the sound come out, and then the sound counts as ended.
TEST_F(MixerTest, ResampledLengthFollowsTheRatioForAnyLength) {
    for (uint32_t source_rate : {8000u, 22050u, 44100u, 66150u, 96000u, 132300u, 576000u, 2000000u}) {
        for (size_t frames : {0u, 1u, 2u, 255u, 256u, 257u, 5000u}) {
            SCOPED_TRACE(testing::Message() << source_rate << " Hz, " << frames << " frames");
            auto mixer = make(2, 48000);
            Sink s = sink();
            s.append(std::make_unique<VectorSource>(1, source_rate, std::vector<float>(frames, 0.5f)));
            const uint64_t expected = (static_cast<uint64_t>(frames) * 48000 + source_rate - 1) / source_rate;
            size_t mixed = 0;
            std::vector<float> out(2 * 64);
            while (s.unfinished() > 0 && mixed < 1000000) {
                ASSERT_EQ(mixer->mix(out.data(), 64), 64u);
                mixed += 64;
            }
            EXPECT_EQ(s.unfinished(), 0u);
            // It ended in the chunk that holds its last frame (the first one when empty).
            EXPECT_EQ(mixed, std::max<uint64_t>(1, (expected + 63) / 64) * 64);
        }
    }
}

TEST_F(MixerTest, TonesAboveTheOutputNyquistAreSuppressed) {
    struct Case {
        uint32_t source_rate;
        double tone;
    };
    // All above the 24 kHz output Nyquist, so nothing may come out but a faint
    // alias: 30 and 25 kHz at 96 kHz; 15 kHz of a 44.1 kHz file at pitch 3
    // (45 kHz); 17.3 kHz of a 44.1 kHz file at pitch 1.5 (26 kHz).
    for (Case c : {Case{96000, 30000.0}, Case{96000, 25000.0}, Case{132300, 45000.0}, Case{66150, 26000.0}}) {
        SCOPED_TRACE(c.source_rate);
        auto mixer = make(1, 48000);
        Sink s = sink();
        s.append(std::make_unique<VectorSource>(1, c.source_rate, sine(c.tone, c.source_rate, c.source_rate / 2)));
        std::vector<float> out = drain(*mixer, 1024);
        ASSERT_GT(out.size(), 20000u);
        EXPECT_LT(rms_db(out, 1000, 20000, 0.5 / std::sqrt(2.0)), -90.0);
    }
}

TEST_F(MixerTest, UnfinishedCountsEachSoundUntilItEnds) {
    auto mixer = make(2, 48000);
    Sink s = sink();
    EXPECT_EQ(s.unfinished(), 0u);
    s.append(std::make_unique<VectorSource>(2, 48000, std::vector<float>(2 * 300, 0.1f)));
    s.append(std::make_unique<VectorSource>(1, 44100, std::vector<float>(2000, 0.1f)));
    EXPECT_EQ(s.unfinished(), 2u);
    EXPECT_EQ(mixer->attached_sounds(), 2u);
    mix_frames(*mixer, 512);
    EXPECT_EQ(s.unfinished(), 1u);
    mix_frames(*mixer, 2048);
    EXPECT_EQ(s.unfinished(), 0u);
    EXPECT_EQ(mixer->attached_sounds(), 0u);

    // Sounds that cannot play count as ended at once.
    s.append(std::make_unique<VectorSource>(2, 0, std::vector<float>(2 * 300, 0.1f)));
    s.append(std::make_unique<VectorSource>(2, 48000, std::vector<float>{}));
    s.append(nullptr);
    EXPECT_LE(s.unfinished(), 1u);
    mix_frames(*mixer, 256);
    EXPECT_EQ(s.unfinished(), 0u);
    EXPECT_EQ(mixer->attached_sounds(), 0u);
}

// advance() moves every sound on unheard, for a device that takes nothing: a
// sound heard afterwards goes on exactly where mixing all along would have
// it, and one advanced past its end is over. Sounds appended since the last
// block are taken in first.
TEST_F(MixerTest, AdvanceMovesSoundsOnAsIfHeard) {
    struct AdvanceCase {
        const char* name;
        uint32_t rate;
        size_t sound_frames;
        size_t advanced;
        bool ends;  // within the frames advanced
    };
    for (const AdvanceCase& c :
         {AdvanceCase{"pass-through", 48000, 3000, 700, false}, AdvanceCase{"resampled", 44100, 3000, 1000, false},
          AdvanceCase{"several blocks at once", 22050, 6000, 3 * kBlock + 5, false},
          AdvanceCase{"past the end", 48000, 1000, 1300, true},
          AdvanceCase{"resampled, past the end", 44100, 1000, 1300, true}}) {
        SCOPED_TRACE(c.name);
        const std::vector<float> samples = noise(c.sound_frames * 2, 5);
        std::vector<float> rest[2];
        for (const bool heard : {true, false}) {
            auto mixer = make(2, 48000);
            Sink s = sink();
            s.append(std::make_unique<VectorSource>(2, c.rate, samples));
            if (heard) {
                std::vector<float> thrown(c.advanced * 2);
                mixer->mix(thrown.data(), c.advanced);
            } else {
                EXPECT_EQ(mixer->advance(c.advanced), c.advanced);
            }
            const size_t left = s.unfinished();
            rest[heard ? 0 : 1] = drain(*mixer, kBlock);
            EXPECT_EQ(left, c.ends ? 0u : 1u);
            EXPECT_EQ(s.unfinished(), 0u);
        }
        EXPECT_EQ(rest[1], rest[0]);
    }
    auto mixer = make(2, 48000);
    EXPECT_EQ(mixer->advance(1000), 0u) << "nothing attached";
}

// take_ended_sinks hands out the sinks that asked, once each, as their last
// sound is reclaimed; what did not ask, or was released first, is not recorded.
TEST_F(MixerTest, EndedSinksAreRecordedOnceForThoseThatAskedAndStillSound) {
    auto mixer = make(1, 48000);
    const auto short_sound = [] { return std::make_unique<VectorSource>(1, 48000, std::vector<float>(100, 0.1f)); };
    Sink first = sink();
    Sink second = sink();
    Sink silent = sink();    // never asks
    Sink released = sink();  // asks, then is released while it sounds
    Sink twice = sink();     // two sounds: recorded after the longer one
    Sink unplayable = sink();
    for (Sink* s : {&first, &second, &silent, &released}) s->append(short_sound());
    twice.append(short_sound());
    twice.append(std::make_unique<VectorSource>(1, 48000, std::vector<float>(1000, 0.1f)));
    for (Sink* s : {&second, &first, &released, &twice}) s->report_end();
    EXPECT_NE(first.id(), second.id());
    EXPECT_NE(first.id(), 0u);

    std::vector<uint64_t> ids(8);
    EXPECT_EQ(mixer->take_ended_sinks(ids), 0u);  // nothing has ended yet
    const uint64_t released_id = released.id();
    { Sink gone = std::move(released); }
    mix_frames(*mixer, 256);
    ASSERT_EQ(mixer->take_ended_sinks(ids), 2u);
    // Ended in the same block: in either order, and without the released one.
    EXPECT_EQ(std::min(ids[0], ids[1]), first.id());
    EXPECT_EQ(std::max(ids[0], ids[1]), second.id());
    EXPECT_NE(released_id, 0u);
    EXPECT_EQ(mixer->take_ended_sinks(ids), 0u);  // each once

    mix_frames(*mixer, 1024);
    ASSERT_EQ(mixer->take_ended_sinks(std::span(ids).first(1)), 1u);
    EXPECT_EQ(ids[0], twice.id());

    // Nothing unfinished: recorded at once, also when the sound cannot play at all.
    unplayable.append(std::make_unique<VectorSource>(1, 0, std::vector<float>(100, 0.1f)));
    unplayable.report_end();
    ASSERT_EQ(mixer->take_ended_sinks(ids), 1u);
    EXPECT_EQ(ids[0], unplayable.id());

    // A record taken before a new sound ends is not renewed until that one ends.
    first.append(short_sound());
    EXPECT_EQ(mixer->take_ended_sinks(ids), 0u);
    mix_frames(*mixer, 256);
    ASSERT_EQ(mixer->take_ended_sinks(ids), 1u);
    EXPECT_EQ(ids[0], first.id());
}

// A sink recorded and then released hands its id out once more; a mixer that
// goes with records left frees them (the sanitizers check the states).
TEST_F(MixerTest, RecordsOfReleasedSinksAreHandedOutOnceOrFreedWithTheMixer) {
    auto mixer = make(1, 48000);
    std::vector<uint64_t> ids(4);
    uint64_t id = 0;
    {
        Sink s = sink();
        s.report_end();  // nothing appended: recorded now
        id = s.id();
    }
    ASSERT_EQ(mixer->take_ended_sinks(ids), 1u);
    EXPECT_EQ(ids[0], id);
    Sink left = sink();
    left.report_end();
    { Sink gone = std::move(left); }
    mixer_.reset();
    mixer.reset();
}

TEST_F(MixerTest, StopFadesOutWithinOneBlockAndCountsTheSoundAsEnded) {
    auto mixer = make(1, 48000);
    Sink s = sink();
    s.append(std::make_unique<EndlessSource>(1, 48000, 1.0f));
    mix_frames(*mixer, 1000);
    s.stop();
    EXPECT_EQ(s.unfinished(), 1u);  // until the worker's next block
    std::vector<float> out = mix_frames(*mixer, kBlock);
    EXPECT_GT(out[0], 0.9f);  // no cut...
    for (size_t i = 1; i < out.size(); ++i) EXPECT_LE(out[i], out[i - 1]);
    const size_t fade = 48000 * 3 / 1000;
    EXPECT_EQ(out[fade - 1], 0.0f);  // ...but gone within 3 ms
    EXPECT_EQ(out.back(), 0.0f);
    EXPECT_EQ(s.unfinished(), 0u);
    std::vector<float> rest(256);
    EXPECT_EQ(mixer->mix(rest.data(), 256), 0u);

    // A sound appended after the stop plays.
    s.append(std::make_unique<EndlessSource>(1, 48000, 0.5f));
    EXPECT_EQ(s.unfinished(), 1u);
    EXPECT_EQ(mix_frames(*mixer, 10)[0], 0.5f);
}

// The stop fade follows a raised cosine over 3 ms, smooth at both ends: its
// splatter above 4 kHz, in 2048 frames around the stop, stays far below that
// of a straight fade of the same length.
TEST_F(MixerTest, StopFadeIsARaisedCosineThatBarelySplatters) {
    auto mixer = make(1, 48000);
    const std::vector<float> tone = sine(440.0, 48000, 48000, 1, 0.5);
    Sink s = sink();
    s.append(std::make_unique<VectorSource>(1, 48000, &tone));
    const size_t stop_at = 4000;  // inside a block: the fade starts at the next one
    std::vector<float> out = mix_frames(*mixer, stop_at);
    s.stop();
    const std::vector<float> after = mix_frames(*mixer, 4000);
    out.insert(out.end(), after.begin(), after.end());

    const size_t fade = 48000 * 3 / 1000;
    std::vector<float> straight(out.size(), 0.0f);
    for (size_t i = 0; i < stop_at; ++i) straight[i] = tone[i];
    for (size_t k = 0; k < fade; ++k) {
        const double x = static_cast<double>(k + 1) / fade;
        const auto raised = static_cast<float>(0.5 + 0.5 * std::cos(std::numbers::pi * x));
        ASSERT_NEAR(out[stop_at + k], tone[stop_at + k] * raised, 1e-6f) << k;
        straight[stop_at + k] = tone[stop_at + k] * static_cast<float>(1.0 - x);
    }
    for (size_t i = stop_at + fade; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;

    const auto around_stop = [&](const std::vector<float>& x) {
        return test::band_level_dbfs(std::span<const float>(x).subspan(stop_at - 1024, 2048), 48000, 4000.0);
    };
    const double raised_db = around_stop(out);
    const double straight_db = around_stop(straight);
    std::printf("above 4 kHz around a stop: raised cosine %.1f dBFS, straight fade %.1f dBFS\n", raised_db,
                straight_db);
    EXPECT_LT(raised_db, -95.0);
    EXPECT_LT(raised_db, straight_db - 20.0);
}

TEST_F(MixerTest, StopBeforeTheFirstBlockPlaysNothing) {
    auto mixer = make(1, 48000);
    Sink s = sink();
    s.append(std::make_unique<EndlessSource>(1, 48000, 1.0f));
    s.stop();
    std::vector<float> out(256, 9.0f);
    EXPECT_EQ(mixer->mix(out.data(), 256), 256u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(s.unfinished(), 0u);
}

TEST_F(MixerTest, ReleasingASinkSilencesItsSounds) {
    auto mixer = make(2, 48000);
    Sink kept = sink();
    kept.append(std::make_unique<EndlessSource>(2, 48000, 0.25f));
    {
        Sink dropped = sink();
        dropped.append(std::make_unique<EndlessSource>(1, 44100, 0.5f));
        mix_frames(*mixer, 2048);
        EXPECT_EQ(mixer->attached_sounds(), 2u);
    }
    mix_frames(*mixer, kBlock);  // the released sound fades out here
    std::vector<float> out = mix_frames(*mixer, 1024);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.25f; }));
    EXPECT_EQ(mixer->attached_sounds(), 1u);
}

TEST_F(MixerTest, SinkCannotBeCreatedOnceTheMixerIsGone) {
    MixerHandle handle;
    {
        auto mixer = std::make_shared<Mixer>(2, 48000);
        handle = mixer;
        EXPECT_TRUE(Sink::create(handle).ok());
    }
    auto made = Sink::create(handle);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), "NoDevice");
}

TEST_F(MixerTest, SinkKeepsItsMixerAliveAndFreesUnmixedSounds) {
    MixerHandle handle;
    std::optional<Sink> s;
    {
        auto mixer = std::make_shared<Mixer>(2, 48000);
        handle = mixer;
        s.emplace(std::move(Sink::create(handle)).value());
    }
    EXPECT_FALSE(handle.expired());
    s->append(std::make_unique<EndlessSource>(2, 44100, 0.5f));  // never mixed
    Sink moved = std::move(*s);
    s.reset();  // a moved-from sink releases nothing
    EXPECT_EQ(moved.unfinished(), 1u);
    moved = std::move(Sink::create(handle)).value();  // the old sink is released here
    EXPECT_EQ(moved.unfinished(), 0u);
    moved.stop();
    moved.set_volume(0.3f);
    EXPECT_EQ(moved.volume(), 0.3f);
    { Sink gone = std::move(moved); }
    EXPECT_TRUE(handle.expired());
}

// One thread mixes without pause while this one creates sinks, appends, pauses,
// stops and releases them; run under ThreadSanitizer it checks the hand-offs.
TEST_F(MixerTest, SoundsComeAndGoWhileAnotherThreadMixes) {
    auto mixer = make(2, 48000);
    const std::vector<float> short_stereo = noise(2 * 300, 6);
    const std::vector<float> short_mono = noise(700, 7);
    std::atomic<bool> running{true};
    std::atomic<uint64_t> mixed{0};
    std::thread worker([&] {
        std::vector<float> buffer(2 * 1024);
        size_t sizes[] = {64, 256, 1000, 1};
        for (size_t i = 0; running.load(std::memory_order_relaxed); ++i) {
            mixer->mix(buffer.data(), sizes[i % 4]);
            mixed.fetch_add(1, std::memory_order_relaxed);
        }
    });

    std::mt19937 gen(8);
    std::vector<Sink> held;
    for (int i = 0; i < 4000; ++i) {
        Sink s = sink();
        s.set_volume(0.5f);
        switch (gen() % 4) {
            case 0: s.append(std::make_unique<VectorSource>(2, 48000, &short_stereo)); break;
            case 1: s.append(std::make_unique<VectorSource>(1, 44100, &short_mono)); break;
            case 2: s.append(std::make_unique<VectorSource>(1, 22050, &short_mono)); break;
            default: s.append(std::make_unique<EndlessSource>(2, 32000, 0.1f)); break;
        }
        if (gen() % 3 == 0) s.append(std::make_unique<VectorSource>(2, 48000, &short_stereo));
        switch (gen() % 5) {
            case 0: break;  // released at once
            case 1: s.stop(); break;
            case 2:
                s.set_volume(0.0f);
                held.push_back(std::move(s));
                break;
            default: held.push_back(std::move(s)); break;
        }
        if (held.size() > 40) {
            held[gen() % held.size()].set_volume(0.25f);
            held[gen() % held.size()].stop();
            std::erase_if(held, [](const Sink& h) { return h.unfinished() == 0; });
            if (held.size() > 40) held.erase(held.begin(), held.begin() + 10);
        }
        (void)mixer->attached_sounds();
    }
    held.clear();
    // Everything was stopped or released: the worker hands it all back.
    for (int spin = 0; spin < 100000 && mixer->attached_sounds() != 0; ++spin) std::this_thread::yield();
    EXPECT_EQ(mixer->attached_sounds(), 0u);
    running.store(false);
    worker.join();
    EXPECT_GT(mixed.load(), 0u);
}

// The block a voice renders into before it is mixed is shared by the voices a
// thread renders: each voice's share of a block is still its own, also for
// voices that convert their rate and channels, and such a voice keeps no
// block of its own (a direct voice owns no buffer at all).
TEST_F(MixerTest, VoicesSharingTheRenderBlockMixAsEachAlone) {
    const std::vector<float> mono = noise(3000, 11);
    const std::vector<float> stereo = noise(2 * 1500, 12);
    const std::vector<float> direct = noise(2 * 2000, 13);
    auto play = [&](bool a, bool b, bool c) {
        auto mixer = make(2, 48000);
        // No time budget: every voice is heard, however slow the build.
        mixer->set_mix_clock([](void*) noexcept -> uint64_t { return 0; }, nullptr);
        Sink first = sink();
        Sink second = sink();
        Sink third = sink();
        if (a) first.append(std::make_unique<VectorSource>(1, 44100, &mono));
        if (b) second.append(std::make_unique<VectorSource>(2, 22050, &stereo));
        if (c) third.append(std::make_unique<VectorSource>(2, 48000, &direct));
        second.set_volume(0.5f);
        std::vector<float> out = drain(*mixer, 256);
        out.resize(2 * 4000, 0.0f);
        return out;
    };
    const std::vector<float> together = play(true, true, true);
    const std::vector<float> a = play(true, false, false);
    const std::vector<float> b = play(false, true, false);
    const std::vector<float> c = play(false, false, true);
    for (size_t i = 0; i < together.size(); ++i) ASSERT_NEAR(together[i], a[i] + b[i] + c[i], 1e-5f) << i;

    auto converting = Voice::create(std::make_unique<VectorSource>(1, 44100, &mono), 2, 48000);
    auto converter = Resampler::create(1, 44100, 48000);
    ASSERT_TRUE(converting && converter.ok());
    EXPECT_LE(converting->buffer_bytes(), converter.value().buffer_bytes() + 2 * Voice::kBlockFrames * sizeof(float))
        << "the converter's state and its input block";
    auto passing = Voice::create(std::make_unique<VectorSource>(2, 48000, &direct), 2, 48000);
    ASSERT_TRUE(passing);
    EXPECT_EQ(passing->buffer_bytes(), 0u);
}

}  // namespace
}  // namespace sfxd::dsp
