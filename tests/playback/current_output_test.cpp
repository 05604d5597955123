// Which mixer a new sound attaches to: the main lane, or the starter lane
// that starts it at once while the main one plays.
#include "playback/current_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "support/fake_audio_host.hpp"

namespace sfxd::playback {
namespace {

enum class Lane { main, starter };

// `frames` mono frames of silence at 48 kHz.
class ShortSource final : public dsp::Source {
public:
    explicit ShortSource(size_t frames) : left_(frames) {}
    uint16_t channels() const override { return 1; }
    uint32_t sample_rate() const override { return 48000; }
    size_t read(float* out, size_t frames) override {
        const size_t n = std::min(frames, left_);
        std::fill(out, out + n, 0.0f);
        left_ -= n;
        return n;
    }

private:
    size_t left_;
};

struct LaneCase {
    const char* name;
    bool loop;
    bool main_asleep;
    bool has_starter;
    bool starter_asleep;
    bool main_failing;
    Lane expected;
};

const LaneCase lane_cases[] = {
    // From silence the main lane starts afresh itself.
    {"one_shot_from_silence", false, true, true, true, false, Lane::main},
    {"one_shot_over_the_main_lane", false, false, true, true, false, Lane::starter},
    // Both play: it waits behind the main lane's queue, as without a starter.
    {"one_shot_while_both_play", false, false, true, false, false, Lane::main},
    {"one_shot_without_a_starter", false, false, false, false, false, Lane::main},
    // The starter may not have noticed the loss yet.
    {"one_shot_while_the_main_device_fails", false, false, true, true, true, Lane::main},
    // Loops stay off the starter, which so stays free for effects over them.
    {"loop_over_the_main_lane", true, false, true, true, false, Lane::main},
    {"loop_from_silence", true, true, true, true, false, Lane::main},
};

class MixerForNewSound : public testing::TestWithParam<LaneCase> {};

void set_asleep(dsp::Mixer& mixer, bool asleep) {
    if (asleep) {
        ASSERT_TRUE(mixer.enter_idle());
    } else {
        mixer.leave_idle();
    }
}

TEST_P(MixerForNewSound, PicksTheLaneThatStartsTheSoundSoonest) {
    const LaneCase& c = GetParam();
    auto log = std::make_shared<test::FakeStreamLog>();
    auto stream = std::make_unique<test::FakeOutputStream>("out", log, 2, 48000);
    if (c.has_starter) stream->add_starter();
    stream->main_failing = c.main_failing;
    ASSERT_NO_FATAL_FAILURE(set_asleep(*stream->mixer(), c.main_asleep));
    if (c.has_starter) {
        ASSERT_NO_FATAL_FAILURE(set_asleep(*stream->starter_mixer(), c.starter_asleep));
    }

    OutputState state;
    state.handle = stream->mixer();
    const dsp::Mixer* main = stream->mixer().get();
    const dsp::Mixer* starter = stream->starter_mixer().get();
    state.stream = std::move(stream);

    const std::shared_ptr<dsp::Mixer> chosen = mixer_for_new_sound(state, c.loop).lock();
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen.get(), c.expected == Lane::main ? main : starter);
}

INSTANTIATE_TEST_SUITE_P(Cases, MixerForNewSound, testing::ValuesIn(lane_cases),
                         [](const testing::TestParamInfo<LaneCase>& param) { return std::string(param.param.name); });

// Both lanes hand their finished sounds back on the main thread.
TEST(ReclaimFinishedSounds, ReclaimsOnBothLanes) {
    auto log = std::make_shared<test::FakeStreamLog>();
    auto stream = std::make_unique<test::FakeOutputStream>("out", log, 2, 48000);
    stream->add_starter();
    OutputState state;
    state.handle = stream->mixer();
    const std::shared_ptr<dsp::Mixer> starter = stream->starter_mixer();
    state.stream = std::move(stream);

    auto sink = dsp::Sink::create(starter);
    ASSERT_TRUE(sink);
    sink->append(std::make_unique<ShortSource>(16));
    EXPECT_EQ(starter->attached_sounds(), 1u);
    std::vector<float> block(64 * 2);
    while (starter->mix(block.data(), 64) != 0) {
    }
    reclaim_finished_sounds(state);
    EXPECT_EQ(starter->attached_sounds(), 0u);
}

}  // namespace
}  // namespace sfxd::playback
