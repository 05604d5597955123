// The mixer's time budget, driven by a clock of the test's own (no timing):
// past the budget the remaining voices of a block advance unheard, the next
// block mixes the loudest first, and a voice that went unheard comes back
// exactly where it would have been, or ends when it would have ended.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dsp/mixer.hpp"
#include "dsp/voice.hpp"
#include "harness/signals.hpp"

namespace sfxd::dsp {
namespace {

// These tests read the raw sum, full scale and beyond: the master stage that
// keeps a device's mix below full scale is lifted out of their way.
std::shared_ptr<Mixer> raw_mixer(uint16_t channels, uint32_t rate) {
    auto mixer = std::make_shared<Mixer>(channels, rate);
    mixer->set_output_limit(std::numeric_limits<float>::max(), nullptr);
    return mixer;
}

constexpr size_t kBlock = Voice::kBlockFrames;
constexpr uint32_t kRate = 48000;
// One block's budget at 48 kHz, in nanoseconds: 256 / 48000 s x kMixBudget.
constexpr double kBudgetNs = 256.0 / kRate * 1e9 * Mixer::kMixBudget;

// Each reading of the clock moves it on by `per_read`: as if every voice the
// mixer checks the clock before had cost that much.
struct FakeClock {
    uint64_t now = 0;
    uint64_t per_read = 0;
    static uint64_t read(void* self) noexcept {
        auto* clock = static_cast<FakeClock*>(self);
        clock->now += clock->per_read;
        return clock->now;
    }
};
// Clock steps that leave room for this many voices in a block.
uint64_t step_for_voices(size_t heard) { return static_cast<uint64_t>(kBudgetNs / static_cast<double>(heard)) + 1; }

// Interleaved samples, played once; endless when `loops`.
class SampleSource final : public Source {
public:
    SampleSource(uint16_t channels, uint32_t rate, std::vector<float> samples, bool loops = false)
        : samples_(std::move(samples)), channels_(channels), rate_(rate), loops_(loops) {}
    uint16_t channels() const override { return channels_; }
    uint32_t sample_rate() const override { return rate_; }
    size_t read(float* out, size_t frames) override {
        const size_t total = samples_.size() / channels_;
        size_t done = 0;
        while (done < frames) {
            if (position_ == total) {
                if (!loops_) break;
                position_ = 0;
            }
            const size_t n = std::min(frames - done, total - position_);
            std::memcpy(out + done * channels_, samples_.data() + position_ * channels_, n * channels_ * sizeof(float));
            position_ += n;
            done += n;
        }
        return done;
    }
    // A seek, as the WAV source's: also for sources wider than the default's scratch.
    uint64_t skip(uint64_t frames) override {
        const uint64_t total = samples_.size() / channels_;
        if (loops_) {
            position_ = static_cast<size_t>((position_ + frames) % total);
            return frames;
        }
        const uint64_t passed = std::min<uint64_t>(frames, total - position_);
        position_ += static_cast<size_t>(passed);
        return passed;
    }

private:
    std::vector<float> samples_;
    uint16_t channels_;
    uint32_t rate_;
    bool loops_;
    size_t position_ = 0;
};

std::unique_ptr<Source> constant(float value) {
    return std::make_unique<SampleSource>(1, kRate, std::vector<float>(1, value), true);
}

Sink make_sink(const std::shared_ptr<Mixer>& mixer, float volume) {
    Sink sink = std::move(Sink::create(mixer)).value();
    sink.set_volume(volume);
    return sink;
}

std::vector<float> mix_block(Mixer& mixer) {
    std::vector<float> out(kBlock * mixer.channels(), -7.0f);
    EXPECT_EQ(mixer.mix(out.data(), kBlock), kBlock);
    return out;
}

TEST(MixerBudget, PastTheBudgetTheQuietestGoUnheard) {
    auto mixer = raw_mixer(1, kRate);
    FakeClock clock;
    mixer->set_mix_clock(FakeClock::read, &clock);
    // Appended quietest first, so that the append order is the wrong one.
    const float volumes[] = {0.01f, 0.02f, 0.04f, 0.08f, 0.16f};
    std::vector<Sink> sinks;
    for (const float volume : volumes) {
        sinks.push_back(make_sink(mixer, volume));
        sinks.back().append(constant(1.0f));
    }
    // The block's last frame: past the 3 ms ramp of a volume change.
    const auto level = [&] { return mix_block(*mixer)[kBlock - 1]; };

    EXPECT_NEAR(level(), 0.31f, 1e-6f) << "within the budget every voice is heard";
    clock.per_read = step_for_voices(3);
    EXPECT_NEAR(level(), 0.28f, 1e-6f) << "new voices are placed by loudness: the loudest three";
    EXPECT_NEAR(level(), 0.28f, 1e-6f);
    sinks[0].set_volume(0.5f);  // out of order: seen in this block, sorted for the next
    EXPECT_NEAR(level(), 0.28f, 1e-6f);
    EXPECT_NEAR(level(), 0.74f, 1e-6f);
    sinks[0].set_volume(0.01f);
    EXPECT_NEAR(level(), 0.25f, 1e-6f) << "the first voice is heard, also once it is quiet";
    EXPECT_NEAR(level(), 0.28f, 1e-6f);
    clock.per_read = step_for_voices(1);
    EXPECT_NEAR(level(), 0.16f, 1e-6f) << "the loudest voice alone";
    clock.per_read = 0;
    EXPECT_NEAR(level(), 0.31f, 1e-6f) << "all heard again once there is time";
    for (const Sink& sink : sinks) EXPECT_EQ(sink.unfinished(), 1u) << "an unheard loop goes on";
}

// A mono mixer on a clock of the test's own, playing a loop of a 1 kHz tone
// (100 whole periods) at `volume`: the voice that must keep its level.
struct ToneMix {
    explicit ToneMix(float volume) : loud(make_sink(mixer, volume)) {
        mixer->set_mix_clock(FakeClock::read, &clock);
        loud.append(std::make_unique<SampleSource>(1, kRate, tone, true));
    }
    ToneMix(const ToneMix&) = delete;
    ToneMix& operator=(const ToneMix&) = delete;
    float tone_at(size_t frame) const { return tone[frame % tone.size()]; }
    // The level of `got`, block `b` of the mix, against the tone's alone
    // there at `volume`, in dB.
    double level_db(const std::vector<float>& got, size_t b, float volume) const {
        double sum = 0.0;
        for (size_t i = 0; i < kBlock; ++i) sum += std::pow(volume * tone_at(b * kBlock + i), 2);
        return harness::rms_db(got, 0, kBlock, std::sqrt(sum / kBlock));
    }

    std::shared_ptr<Mixer> mixer = raw_mixer(1, kRate);
    FakeClock clock;
    const std::vector<float> tone = harness::sine(1000.0, kRate, 4800);
    Sink loud;
};

// A steady tone loop beside many loops of silence at twice its gain, each as
// costly as the clock says: the budget has room for `room` voices a block.
// Ranked by gain, the silent voices took that room and the tone went unheard;
// ranked by what they contribute, the tone is heard in every block, also
// while the silent ones are still being measured.
struct SilentAttackCase {
    const char* name;
    uint16_t channels;
    uint32_t rate;
    size_t frames;  // of each silent loop
    size_t count;
    size_t room;
};

class MixerSilentAttack : public ::testing::TestWithParam<SilentAttackCase> {};

TEST_P(MixerSilentAttack, TheToneKeepsItsLevel) {
    const SilentAttackCase c = GetParam();
    ToneMix mix(1.0f);
    for (size_t b = 0; b < 4; ++b) mix_block(*mix.mixer);
    const std::vector<float> silence(c.frames * c.channels, 0.0f);
    std::vector<Sink> silent;
    for (size_t i = 0; i < c.count; ++i) {
        silent.push_back(make_sink(mix.mixer, 2.0f));
        silent.back().append(std::make_unique<SampleSource>(c.channels, c.rate, silence, true));
    }
    mix.clock.per_read = step_for_voices(c.room);
    for (size_t b = 4; b < 44; ++b) {
        SCOPED_TRACE(testing::Message() << "block " << b << ", the silent loops came at block 4");
        ASSERT_NEAR(mix.level_db(mix_block(*mix.mixer), b, 1.0f), 0.0, 0.5);
    }
    for (const Sink& sink : silent) EXPECT_EQ(sink.unfinished(), 1u) << "an unheard loop goes on";
}

INSTANTIATE_TEST_SUITE_P(Mixer, MixerSilentAttack,
                         ::testing::Values(SilentAttackCase{"wide_files", 65535, kRate, 4, 10, 1},
                                           SilentAttackCase{"extreme_rate_files", 1, 100'000'000, 1000, 10, 1},
                                           SilentAttackCase{"many_short_files", 2, 44100, 4410, 600, 40}),
                         [](const auto& test) { return std::string(test.param.name); });

// Voices advanced unheard still take time, which the budget keeps for them:
// a loop whose skip costs the clock `cost_ns` (its value is read as `value`).
class CostlySkipLoop final : public Source {
public:
    CostlySkipLoop(FakeClock* clock, uint64_t cost_ns, float value) : clock_(clock), cost_ns_(cost_ns), value_(value) {}
    uint16_t channels() const override { return 1; }
    uint32_t sample_rate() const override { return kRate; }
    size_t read(float* out, size_t frames) override {
        std::fill(out, out + frames, value_);
        return frames;
    }
    uint64_t skip(uint64_t frames) override {
        clock_->now += cost_ns_;
        return frames;
    }

private:
    FakeClock* clock_;
    uint64_t cost_ns_;
    float value_;
};

// 2,000 quiet loops beside a loud tone, each heard voice costing 10 us and
// each unheard one 1 us: the block as a whole, unheard voices included, stays
// within the budget once the mixer has seen what they cost, and the tone
// keeps its level throughout.
TEST(MixerBudget, TheBudgetCoversTheVoicesThatGoUnheard) {
    ToneMix mix(2.0f);
    std::vector<Sink> quiet;
    for (size_t i = 0; i < 2000; ++i) {
        quiet.push_back(make_sink(mix.mixer, 0.001f));
        quiet.back().append(std::make_unique<CostlySkipLoop>(&mix.clock, 1000, 0.5f));
    }
    mix_block(*mix.mixer);  // all new: measured by being heard
    mix.clock.per_read = 10'000;
    for (size_t b = 1; b < 30; ++b) {
        SCOPED_TRACE(testing::Message() << "block " << b);
        const uint64_t before = mix.clock.now;
        const std::vector<float> got = mix_block(*mix.mixer);
        const double took = static_cast<double>(mix.clock.now - before);
        if (b >= 3) {
            // Past the budget by at most the one voice whose clock reading
            // found it over, and that reading and the closing one.
            EXPECT_LE(took, kBudgetNs + 3 * 10'000 + 1000);
        }
        ASSERT_NEAR(mix.level_db(got, b, 2.0f), 0.0, 0.5);
    }
    for (const Sink& sink : quiet) EXPECT_EQ(sink.unfinished(), 1u);
}

// A loop that is silent until told to sound (at 0.5), and counts its reads.
class SwitchedLoop final : public Source {
public:
    uint16_t channels() const override { return 1; }
    uint32_t sample_rate() const override { return kRate; }
    size_t read(float* out, size_t frames) override {
        std::fill(out, out + frames, sounding ? 0.5f : 0.0f);
        ++reads;
        return frames;
    }
    uint64_t skip(uint64_t frames) override { return frames; }
    bool sounding = false;
    size_t reads = 0;
};

// Once the mix ran out of time, voices that add nothing are not worth the
// budget: of ten silent loops at twice a tone's gain, one a block is heard
// (and so measured again), and one that starts to sound is found within a
// round of them and heard from then on.
TEST(MixerBudget, WhileOverloadedSilentVoicesCostOneRenderABlock) {
    ToneMix mix(1.0f);
    std::vector<Sink> sinks;
    std::vector<SwitchedLoop*> loops;
    for (size_t i = 0; i < 10; ++i) {
        auto loop = std::make_unique<SwitchedLoop>();
        loops.push_back(loop.get());
        sinks.push_back(make_sink(mix.mixer, 2.0f));
        sinks.back().append(std::move(loop));
    }
    size_t block = 0;
    const auto mix_and_count = [&] {
        std::vector<size_t> before;
        for (const SwitchedLoop* loop : loops) before.push_back(loop->reads);
        const std::vector<float> got = mix_block(*mix.mixer);
        size_t heard = 0;
        for (size_t i = 0; i < loops.size(); ++i) heard += loops[i]->reads != before[i] ? 1 : 0;
        bool with_loop = true;  // every sample is the tone plus the sounding loop's 1.0
        for (size_t i = 0; i < kBlock; ++i) {
            with_loop = with_loop && std::abs(got[i] - (mix.tone_at(block * kBlock + i) + 1.0f)) < 1e-6f;
        }
        ++block;
        return std::pair{heard, with_loop};
    };
    mix_and_count();  // all heard and measured: silent
    mix.clock.per_read = step_for_voices(3);
    mix_and_count();  // out of time
    for (size_t b = 0; b < 20; ++b) EXPECT_LE(mix_and_count().first, 1u) << "block " << block;
    loops[7]->sounding = true;
    size_t found_after = 0;
    while (!mix_and_count().second && found_after < 20) ++found_after;
    EXPECT_LE(found_after, loops.size() + 1) << "a round of the silent loops, and the sort that follows";
    for (size_t b = 0; b < 10; ++b) EXPECT_TRUE(mix_and_count().second) << "block " << block;
}

// A loud steady voice that is always heard, and the voice under test at a
// lower volume, which the budget lets through only outside blocks
// [unheard_from, unheard_to). Its output must match, bit for bit, that of the
// same voice heard throughout, wherever it is heard, and it must end in the
// same block.
struct UnheardCase {
    const char* name;
    uint16_t channels;
    uint32_t rate;
    size_t frames;  // 0: endless
    size_t unheard_from;
    size_t unheard_to;
    size_t stop_at = 0;  // block at whose start the sink is stopped (0: never)
    size_t mute_at = 0;  // block at whose start the sink's volume goes to 0, back 2 blocks later
};

class MixerUnheard : public ::testing::TestWithParam<UnheardCase> {};

struct Played {
    std::vector<std::vector<float>> blocks;
    std::vector<size_t> unfinished;  // the voice's sink, after each block
};

Played play_case(const UnheardCase& c, const std::vector<float>& samples, bool with_budget) {
    auto mixer = raw_mixer(2, kRate);
    FakeClock clock;
    mixer->set_mix_clock(FakeClock::read, &clock);
    Sink loud = make_sink(mixer, 1.0f);
    loud.append(constant(1.0f));
    Sink voice = make_sink(mixer, 0.5f);
    voice.append(std::make_unique<SampleSource>(c.channels, c.rate, samples, c.frames == 0));
    Played result;
    for (size_t b = 0; b < 40; ++b) {
        clock.per_read = with_budget && b >= c.unheard_from && b < c.unheard_to ? step_for_voices(1) : 0;
        if (c.stop_at != 0 && b == c.stop_at) voice.stop();
        if (c.mute_at != 0 && b == c.mute_at) voice.set_volume(0.0f);
        if (c.mute_at != 0 && b == c.mute_at + 2) voice.set_volume(0.5f);
        result.blocks.push_back(mix_block(*mixer));
        result.unfinished.push_back(voice.unfinished());
    }
    return result;
}

TEST_P(MixerUnheard, ComesBackInTimeAndEndsWhenItWould) {
    const UnheardCase c = GetParam();
    const size_t frames = c.frames == 0 ? 3001 : c.frames;
    const std::vector<float> samples = harness::noise(frames * c.channels, 21);
    const Played heard = play_case(c, samples, false);
    const Played budgeted = play_case(c, samples, true);
    for (size_t b = 0; b < heard.blocks.size(); ++b) {
        SCOPED_TRACE(testing::Message() << "block " << b);
        EXPECT_EQ(budgeted.unfinished[b], heard.unfinished[b]);
        if (b >= c.unheard_from && b < c.unheard_to) {
            for (const float v : budgeted.blocks[b]) ASSERT_EQ(v, 1.0f) << "unheard: the loud voice alone";
        } else {
            ASSERT_EQ(budgeted.blocks[b], heard.blocks[b]);
        }
    }
    if (c.frames != 0 && c.stop_at == 0) {
        EXPECT_EQ(heard.unfinished.back(), 0u) << "the case must end within the run";
    }
}

INSTANTIATE_TEST_SUITE_P(Mixer, MixerUnheard,
                         ::testing::Values(UnheardCase{"pass_through_loop", 2, kRate, 0, 2, 9},
                                           UnheardCase{"resampled_loop", 2, 44100, 0, 1, 7},
                                           UnheardCase{"pitched_up_loop", 1, 132300, 0, 3, 5},
                                           UnheardCase{"downmixed_resampled_loop", 6, 22050, 0, 2, 6},
                                           UnheardCase{"upsampled_from_1hz_loop", 1, 1, 0, 1, 30},
                                           UnheardCase{"extreme_ratio_loop", 1, 400'000'000, 0, 2, 6},
                                           UnheardCase{"one_shot_ends_while_unheard", 2, 44100, 2000, 3, 20},
                                           UnheardCase{"one_shot_ends_unheard_passing_through", 2, kRate, 1500, 2, 20},
                                           UnheardCase{"downmixed_one_shot_ends_unheard", 8, kRate, 1000, 1, 20},
                                           UnheardCase{"stopped_while_unheard", 2, 44100, 0, 2, 8, 4},
                                           UnheardCase{"stopped_as_it_goes_unheard", 2, kRate, 0, 4, 8, 4},
                                           UnheardCase{"muted_and_back_while_unheard", 2, 44100, 0, 2, 12, 0, 5},
                                           UnheardCase{"fading_out_to_silence_unheard", 1, 96000, 0, 6, 12, 0, 5}),
                         [](const auto& test) { return std::string(test.param.name); });

// A sound that ends while unheard ends in the block it would have ended in,
// or in the next when its end falls within the block's last half filter
// (the input there is kept for the next window, not skipped to find the end).
TEST(MixerUnheardEnd, IsAtMostOneBlockLate) {
    struct Source {
        uint16_t channels;
        uint32_t rate;
    };
    const Source sources[] = {{2, 44100}, {1, 132300}, {6, 22050}, {1, 1'000'000}};
    for (const Source& source : sources) {
        for (size_t frames = 1900; frames < 2400; frames += 37) {
            const size_t length = source.rate > 200'000 ? frames * 21 : frames;
            SCOPED_TRACE(testing::Message()
                         << source.channels << " channels at " << source.rate << " Hz, " << length << " frames");
            const UnheardCase c{"", source.channels, source.rate, length, 1, 40};
            const std::vector<float> samples = harness::noise(length * source.channels, 5);
            const auto ended_at = [](const Played& played) {
                return std::find(played.unfinished.begin(), played.unfinished.end(), 0u) - played.unfinished.begin();
            };
            const auto heard = ended_at(play_case(c, samples, false));
            const auto unheard = ended_at(play_case(c, samples, true));
            ASSERT_LT(heard, 40) << "the case must end within the run";
            EXPECT_GE(unheard, heard);
            EXPECT_LE(unheard, heard + 1);
        }
    }
}

// A voice's level: the peak magnitude of what it gave in its heard blocks,
// before gain, decaying from block to block; unmeasured until first heard,
// and left as it was by an unheard block.
TEST(VoiceLevel, IsThePeakOfWhatWasHeardDecayingAfter) {
    struct Case {
        const char* name;
        float first;   // every sample of the first 256 frames
        float second;  // and of the rest
        float after_first;
        float after_second;
    };
    const float huge = std::numeric_limits<float>::max();
    const Case cases[] = {
        {"silence", 0.0f, 0.0f, 0.0f, 0.0f},
        {"steady", 0.25f, 0.25f, 0.25f, 0.25f},
        {"negative", -0.5f, 0.1f, 0.5f, 0.5f * Voice::kLevelDecay},
        {"rising", 0.1f, 0.8f, 0.1f, 0.8f},
        {"not_finite", std::numeric_limits<float>::quiet_NaN(), 0.0f, huge, huge * Voice::kLevelDecay},
        {"infinite", -std::numeric_limits<float>::infinity(), 0.0f, huge, huge * Voice::kLevelDecay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> samples(kBlock, c.first);
        samples.resize(3 * kBlock, c.second);
        auto voice = Voice::create(std::make_unique<SampleSource>(1, kRate, samples), 1, kRate);
        ASSERT_NE(voice, nullptr);
        EXPECT_EQ(voice->level(), Voice::kUnmeasured);
        const Voice::Controls controls{0.5f, false};
        std::vector<float> out(kBlock);
        voice->render(out.data(), kBlock, true, controls);
        EXPECT_FLOAT_EQ(voice->level(), c.after_first);
        voice->render(out.data(), kBlock, true, controls);
        EXPECT_FLOAT_EQ(voice->level(), c.after_second);
        voice->advance(kBlock, controls);
        EXPECT_FLOAT_EQ(voice->level(), c.after_second) << "an unheard block measures nothing";
    }
}

// Counts what a voice takes of it: frames read (each a full frame of samples)
// and frames skipped. Endless, all samples 0.1.
class CountingSource final : public Source {
public:
    CountingSource(uint16_t channels, uint32_t rate) : channels_(channels), rate_(rate) {}
    uint16_t channels() const override { return channels_; }
    uint32_t sample_rate() const override { return rate_; }
    size_t read(float* out, size_t frames) override {
        std::fill(out, out + frames * channels_, 0.1f);
        read_ += frames;
        return frames;
    }
    uint64_t skip(uint64_t frames) override {
        skipped_ += frames;
        return frames;
    }
    uint64_t read_frames() const { return read_; }
    uint64_t skipped_frames() const { return skipped_; }

private:
    uint16_t channels_;
    uint32_t rate_;
    uint64_t read_ = 0;
    uint64_t skipped_ = 0;
};

// One voice's work per block is bounded whatever its source: an extreme rate
// is skipped over between filter windows, and a source of thousands of
// channels reads no more than the block's share of samples, heard or not.
TEST(VoiceCost, ABlockReadsABoundedNumberOfSamplesWhateverTheSource) {
    struct Case {
        uint16_t channels;
        uint32_t rate;
        uint64_t most_samples;  // per block, read
    };
    const Case cases[] = {
        {2, 0xFFFFFFFFu, 256 * 2 * (2048 + 256)},  // stereo: each instant's window, the rest skipped
        {1, 400'000'000, 256 * (2048 + 256)},
        {65535, 0xFFFFFFFFu, Voice::kBlockSourceSamples / 3 + 65535},
        {65535, 48000, Voice::kBlockSourceSamples / 3 + 65535},  // passed through: no converter
        {4000, 96000, Voice::kBlockSourceSamples / 3 + 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels at " << c.rate << " Hz");
        auto made = std::make_unique<CountingSource>(c.channels, c.rate);
        CountingSource* source = made.get();
        auto voice = Voice::create(std::move(made), 2, kRate);
        ASSERT_NE(voice, nullptr);
        std::vector<float> out(kBlock * 2);
        uint64_t read_before = 0;
        for (size_t b = 0; b < 6; ++b) {
            const bool heard = b % 2 == 0;
            const Voice::Controls controls{1.0f, false};
            const Voice::Rendered r =
                heard ? voice->render(out.data(), kBlock, true, controls) : voice->advance(kBlock, controls);
            EXPECT_EQ(r.frames, kBlock);
            EXPECT_FALSE(r.ended);
            const uint64_t samples = (source->read_frames() - read_before) * c.channels;
            EXPECT_LE(samples, heard ? c.most_samples : c.most_samples / 8 + c.channels) << "block " << b;
            if (!heard) {
                EXPECT_EQ(samples, 0u) << "unheard, block " << b << " reads nothing";
            }
            read_before = source->read_frames();
        }
        // The time still passes: what was not read was skipped.
        const uint64_t passed = source->read_frames() + source->skipped_frames();
        const double seconds = 6.0 * kBlock / kRate;
        EXPECT_GE(static_cast<double>(passed), 0.9 * seconds * c.rate);
    }
}

}  // namespace
}  // namespace sfxd::dsp
