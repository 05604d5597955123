#include "output/lane_policy.hpp"

#include <algorithm>

namespace sfxd::output {

LaneChoice choose_lane(std::span<const LaneView> lanes, SoundKind kind, bool loop_plays, size_t max_lanes) {
    LaneChoice choice;
    for (size_t i = 0; i < lanes.size(); ++i) {
        if (lanes[i].failing) {
            choice.lane = i;
            return choice;
        }
    }
    // The loop's lane mixes a new sound into what it holds.
    if (lanes[0].takes_back && (kind == SoundKind::loop || (loop_plays && !lanes[0].asleep))) return choice;
    if (kind == SoundKind::one_shot) {
        for (size_t i = 0; i < lanes.size(); ++i) {
            if (lanes[i].asleep) {
                choice.lane = i;
                break;
            }
        }
    }
    // Behind a device that takes back what it has not played, the loop's
    // lane serves the sounds over it: no spares.
    if (lanes[0].takes_back || (!loop_plays && kind != SoundKind::loop)) return choice;
    size_t others_asleep = 0;
    for (size_t i = 0; i < lanes.size(); ++i) others_asleep += i != choice.lane && lanes[i].asleep ? 1 : 0;
    const size_t room = max_lanes > lanes.size() ? max_lanes - lanes.size() : 0;
    choice.open_more = std::min(room, kSpareLanes > others_asleep ? kSpareLanes - others_asleep : 0);
    return choice;
}

uint32_t spare_lane_period(uint32_t first_period, bool renews_stream) {
    return renews_stream ? std::max(first_period, kSparePeriodFrames) : first_period;
}

}  // namespace sfxd::output
