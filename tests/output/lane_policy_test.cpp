// Which lane a new sound takes, and when the stream opens one more.
#include "output/lane_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sfxd::output {
namespace {

constexpr LaneView kAsleep{true, false};
constexpr LaneView kPlaying{false, false};
constexpr LaneView kFailing{false, true};
constexpr LaneView kAsleepFailing{true, true};
// Lanes on a device that takes back what it has not played.
constexpr LaneView kTakingBack{false, false, true};
constexpr LaneView kAsleepTakingBack{true, false, true};
constexpr LaneView kFailingTakingBack{false, true, true};

struct LaneCase {
    const char* name;
    std::vector<LaneView> lanes;
    SoundKind kind;
    bool loop_plays;
    size_t max_lanes;
    size_t expected_lane;
    size_t expected_open;
};

// A cap above every case's lanes, so that the cases show the policy; the cap
// has cases of its own.
constexpr size_t kCap = 8;

const LaneCase lane_cases[] = {
    // From silence the first lane starts afresh itself.
    {"one_shot_from_silence", {kAsleep}, SoundKind::one_shot, false, kCap, 0, 0},
    {"one_shot_from_silence_with_lanes_open", {kAsleep, kAsleep, kAsleep}, SoundKind::one_shot, false, kCap, 0, 0},
    // Over a loop: the first sleeping lane, and lanes enough that four others
    // (kSpareLanes) sleep.
    {"one_shot_over_a_loop",
     {kPlaying, kAsleep, kAsleep, kAsleep, kAsleep, kAsleep},
     SoundKind::one_shot,
     true,
     kCap,
     1,
     0},
    {"one_shot_over_a_loop_leaves_one_spare", {kPlaying, kAsleep, kAsleep}, SoundKind::one_shot, true, kCap, 1, 3},
    {"one_shot_takes_the_last_sleeping_lane", {kPlaying, kAsleep}, SoundKind::one_shot, true, kCap, 1, 4},
    {"one_shot_skips_playing_lanes", {kPlaying, kPlaying, kAsleep, kPlaying}, SoundKind::one_shot, true, kCap, 2, 4},
    {"one_shot_while_every_lane_plays", {kPlaying, kPlaying}, SoundKind::one_shot, true, kCap, 0, 4},
    {"one_shot_with_the_cap_near",
     {kPlaying, kPlaying, kPlaying, kPlaying, kPlaying, kAsleep},
     SoundKind::one_shot,
     true,
     kCap,
     5,
     2},
    // Where the first lane takes back what it has not played, a one-shot over
    // a loop goes there, and no spares are opened for it or for the loop.
    {"one_shot_over_a_loop_that_takes_back", {kTakingBack, kAsleepTakingBack}, SoundKind::one_shot, true, kCap, 0, 0},
    {"loop_from_silence_that_takes_back", {kAsleepTakingBack}, SoundKind::loop, false, kCap, 0, 0},
    {"loop_over_a_loop_that_takes_back", {kTakingBack}, SoundKind::loop, true, kCap, 0, 0},
    // ... but not once the loops ended (the first lane asleep), nor without one,
    // and a failing lane still comes first.
    {"one_shot_after_the_loops_on_lanes_that_take_back",
     {kAsleepTakingBack, kAsleepTakingBack},
     SoundKind::one_shot,
     true,
     kCap,
     0,
     0},
    {"one_shot_without_a_loop_on_lanes_that_take_back",
     {kTakingBack, kAsleepTakingBack},
     SoundKind::one_shot,
     false,
     kCap,
     1,
     0},
    {"failing_lane_before_one_that_takes_back", {kTakingBack, kFailingTakingBack}, SoundKind::one_shot, true, kCap, 1, 0},
    // Without a loop the lanes open are used, and no more are opened.
    {"one_shots_overlapping_without_a_loop", {kPlaying, kAsleep}, SoundKind::one_shot, false, kCap, 1, 0},
    {"one_shot_over_one_without_a_loop", {kPlaying}, SoundKind::one_shot, false, kCap, 0, 0},
    // The cap holds.
    {"one_shot_at_the_cap", {kPlaying, kPlaying}, SoundKind::one_shot, true, 2, 0, 0},
    {"one_shot_one_below_the_cap", {kPlaying, kPlaying}, SoundKind::one_shot, true, 3, 0, 1},
    {"one_shot_on_a_device_of_one_lane", {kPlaying}, SoundKind::one_shot, true, 1, 0, 0},
    // A failing lane keeps time and reconnects: every sound waits for it there.
    {"one_shot_while_the_first_lane_fails", {kFailing, kAsleep}, SoundKind::one_shot, true, kCap, 0, 0},
    {"one_shot_while_another_lane_fails", {kPlaying, kAsleep, kAsleepFailing}, SoundKind::one_shot, true, kCap, 2, 0},
    {"loop_while_a_lane_fails", {kAsleep, kFailing}, SoundKind::loop, false, kCap, 1, 0},
    // Loops stay on the first lane and keep sleeping lanes at hand for the
    // effects over them.
    {"loop_from_silence", {kAsleep}, SoundKind::loop, false, kCap, 0, 4},
    {"loop_over_the_first_lane", {kPlaying, kAsleep, kAsleep, kAsleep, kAsleep}, SoundKind::loop, true, kCap, 0, 0},
    {"loop_over_the_first_lane_with_spares_playing", {kPlaying, kAsleep, kPlaying}, SoundKind::loop, true, kCap, 0, 3},
    {"loop_with_only_the_first_lane_asleep", {kAsleep, kPlaying}, SoundKind::loop, false, kCap, 0, 4},
};

class ChooseLane : public testing::TestWithParam<LaneCase> {};

TEST_P(ChooseLane, PicksTheLaneThatStartsTheSoundSoonest) {
    const LaneCase& c = GetParam();
    const LaneChoice choice = choose_lane(c.lanes, c.kind, c.loop_plays, c.max_lanes);
    EXPECT_EQ(choice.lane, c.expected_lane);
    EXPECT_EQ(choice.open_more, c.expected_open);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChooseLane, testing::ValuesIn(lane_cases),
                         [](const testing::TestParamInfo<LaneCase>& param) { return std::string(param.param.name); });

struct PeriodCase {
    const char* name;
    uint32_t first_period;
    bool renews_stream;
    uint32_t expected;
};

const PeriodCase period_cases[] = {
    // Behind a server whose lanes sleep paused empty, the lanes after the
    // first wake less often; a longer first period is kept.
    {"paused_empty_lanes_take_the_long_period", 256, true, kSparePeriodFrames},
    {"a_longer_first_period_stays", 2 * kSparePeriodFrames, true, 2 * kSparePeriodFrames},
    // Elsewhere a start on a lane waits behind what it queued: the first
    // lane's period for all.
    {"other_devices_keep_the_first_period", 256, false, 256},
    {"other_devices_keep_a_short_period", 64, false, 64},
};

class SpareLanePeriod : public testing::TestWithParam<PeriodCase> {};

TEST_P(SpareLanePeriod, IsLongOnlyWhereASleepingLaneQueuesNothing) {
    const PeriodCase& c = GetParam();
    EXPECT_EQ(spare_lane_period(c.first_period, c.renews_stream), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpareLanePeriod, testing::ValuesIn(period_cases),
                         [](const testing::TestParamInfo<PeriodCase>& param) { return std::string(param.param.name); });

TEST(LaneCap, IsTheHeadroomsSlotsOnlyWhereLanesSleepPausedEmpty) {
    EXPECT_EQ(lane_cap(true), dsp::LaneHeadroom::kMaxLanes);
    EXPECT_EQ(lane_cap(false), kMaxLanesElsewhere);
    EXPECT_LE(kMaxLanesElsewhere, kMaxLanes);
}

}  // namespace
}  // namespace sfxd::output
