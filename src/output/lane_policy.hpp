#pragma once
// Which lane of an output stream a new sound takes, and when the stream opens
// one more. Pure functions over what the lanes report; no device access.
//
// A sound attached to a sleeping lane starts as from silence: the device
// starts afresh and a sound server mixes it in at once (2-4 ms behind the
// PulseAudio plugin). On a playing lane it waits behind what the lane has
// queued (17-23 ms at 256 x 4 frames). So a one-shot takes the first
// sleeping lane, and the stream keeps a sleeping lane at hand while sounds
// overlap, up to a cap. Loops stay on the first lane: a loop keeps its lane
// playing for good, so the other lanes stay free for the effects played over
// music or an ambience, and one loop or many cost one worker's wake-ups.

#include <cstddef>
#include <span>

#include "output/output_stream.hpp"

namespace sfxd::output {

// What a lane reports to the policy (main thread; hints, since a worker may
// wake or fall asleep at any moment).
struct LaneView {
    bool asleep = false;   // its worker sleeps: a sound starts there as from silence
    bool failing = false;  // its worker backs off after a device failure
};

struct LaneChoice {
    size_t lane = 0;       // index into the lanes
    size_t open_more = 0;  // lanes the stream should open more (when it can), those on their way included
};

// Sleeping lanes the stream keeps at hand while a loop plays, besides the one
// a sound takes: an effect and another a few ms later (a step and its echo,
// a shot and its shell) each find one, while lanes that just played go back
// to sleep (a lane sleeps some 50 ms after its last sound ended).
inline constexpr size_t kSpareLanes = 2;

// Lanes one stream opens at most, the first one included: the first and the
// spares. Behind the PulseAudio plugin every lane is a connection, a stream
// and a thread of the plugin's on the server; with 5 or 8 lanes, a soak of
// 200 commands a second over four loops on a machine at load 6-7 lost the
// first lane's loop for seconds while lanes opened (470-510 underruns against
// 13-71 with 1 or 3 lanes, see docs/performance.md).
inline constexpr size_t kMaxLanes = 3;

// `lanes` is never empty; lanes[0] is the first lane.
// - While a lane fails, a new sound goes to the first lane that fails: it
//   keeps time while the device is gone and reopens it, where a sleeping lane
//   may not have noticed the loss yet.
// - A loop goes to the first lane; a one-shot to the first sleeping lane,
//   else to the first lane.
// - While a loop plays (`loop_plays`, or the sound is a loop), more lanes are
//   wanted until, with the sound placed, kSpareLanes others sleep: the next
//   sounds over it then find one asleep. Without a loop the daemon keeps to
//   the lanes it has: every lane is a stream on the sound server, and starts
//   from silence cost the server more with every stream it holds (see
//   docs/performance.md).
LaneChoice choose_lane(std::span<const LaneView> lanes, SoundKind kind, bool loop_plays,
                       size_t max_lanes = kMaxLanes);

}  // namespace sfxd::output
