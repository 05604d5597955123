#pragma once
// Which lane of an output stream a new sound takes, and when the stream opens
// one more. Pure functions over what the lanes report; no device access.
//
// A sound attached to a sleeping lane starts as from silence: the device
// resumes and a sound server mixes it in at once (2-4 ms behind the
// PulseAudio plugin). On a playing lane it waits behind what the lane has
// queued (17-23 ms at 256 x 4 frames). So a one-shot takes the first
// sleeping lane, and the stream keeps a sleeping lane at hand while sounds
// overlap, up to a cap. Loops stay on the first lane: a loop keeps its lane
// playing for good, so the other lanes stay free for the effects played over
// music or an ambience, and one loop or many cost one worker's wake-ups.

#include <cstddef>
#include <cstdint>
#include <span>

#include "dsp/master_stage.hpp"
#include "output/output_stream.hpp"

namespace sfxd::output {

// What a lane reports to the policy (main thread; hints, since a worker may
// wake or fall asleep at any moment).
struct LaneView {
    bool asleep = false;   // its worker sleeps: a sound starts there as from silence
    bool failing = false;  // its worker backs off after a device failure
    // Its device takes back what it has not played (PcmGrant::takes_back_unplayed):
    // a sound attached while it plays starts within the device's next cycles,
    // not behind its queue.
    bool takes_back = false;
};

struct LaneChoice {
    size_t lane = 0;       // index into the lanes
    size_t open_more = 0;  // lanes the stream should open more (when it can), those on their way included
};

// Sleeping lanes the stream keeps at hand while a loop plays, besides the one
// a sound takes: effects that overlap over music (a game's steps, shots and
// their echoes, several at a time) each find one, while lanes that just
// played go back to sleep (a lane sleeps some 25-50 ms after its last sound
// ended). Over a loop, with an effect 5 ms before each click, a click waited
// 2.6 / 9.3 ms (p50 / p95) with three spares and 0.5 / 7.2 with four, against
// 18 / 22 with two (see docs/performance.md).
inline constexpr size_t kSpareLanes = 4;

// Lanes one stream opens at most, the first one included: the first, the
// spares and as many more, which close again once they slept a second (see
// AlsaOutputStream). Behind the PulseAudio plugin every lane is a
// connection, a stream and a thread of the plugin's on the server; a
// sleeping lane costs next to nothing (its stream is paused, and a start
// costs no round trip since a lane renews its stream as it falls asleep).
// Behind that plugin the cap is what a game's effects need: effects of 50-500 ms arriving at
// 20 a second hold some six lanes at any time (each plays its sound and
// then the buffer it queued), so with 8 lanes a click found none asleep
// about one time in three and waited behind the first lane's queue (game
// regime 2.1 / 22.1 ms, p50 / p95); with 16 it finds one (1.1 / 2.0; see
// docs/performance.md). Every lane's master stage takes a slot of the
// lanes' shared headroom, so there are no more lanes than it has slots.
inline constexpr size_t kMaxLanes = dsp::LaneHeadroom::kMaxLanes;
// Elsewhere (PipeWire's plugin, dmix) a stream keeps the 8 lanes it was
// measured with.
inline constexpr size_t kMaxLanesElsewhere = 8;
// The cap for a device whose lanes renew their server stream as they fall
// asleep (`renews_stream`, see AlsaLane::renews_stream) or not.
constexpr size_t lane_cap(bool renews_stream) { return renews_stream ? kMaxLanes : kMaxLanesElsewhere; }

// `lanes` is never empty; lanes[0] is the first lane.
// - While a lane fails, a new sound goes to the first lane that fails: it
//   keeps time while the device is gone and reopens it, where a sleeping lane
//   may not have noticed the loss yet.
// - A loop goes to the first lane; a one-shot to the first sleeping lane,
//   else to the first lane. But while a loop plays on a first lane that
//   takes back what it has not played, a one-shot goes there too, and no
//   spare lanes are ever wanted behind such a device: a start there needs
//   no stream to wake and no more streams on the server (both measured
//   alike in docs/performance.md).
// - While a loop plays (`loop_plays`, or the sound is a loop), more lanes are
//   wanted until, with the sound placed, kSpareLanes others sleep: the next
//   sounds over it then find one asleep. Without a loop the daemon keeps to
//   the lanes it has: every lane is a stream on the sound server, and starts
//   from silence cost the server more with every stream it holds (see
//   docs/performance.md).
LaneChoice choose_lane(std::span<const LaneView> lanes, SoundKind kind, bool loop_plays, size_t max_lanes = kMaxLanes);

// Frames per period of the lanes after the first, given the first lane's
// (`first_period`). Where a lane sleeps paused empty (`renews_stream`, the
// PulseAudio plugin), such a lane only ever takes a sound while it sleeps
// (choose_lane), so what it queues delays no start: a longer period wakes
// its worker and the plugin's thread less often while it plays, at the
// price of a longer drain before it sleeps again. In a game loop that keeps
// every lane playing (60 frames a second, 3-10 effects a frame) 1024 frames
// took the daemon from 42 % of a core to 34 % (random pitch) and from 42 %
// to 25 % (pitch 1.0), and the game regime's clicks stayed at 0.8 / 3.6 ms
// with the longer drain (see docs/performance.md). Elsewhere a lane that
// sleeps holds what it queued, and every lane keeps the first one's period.
inline constexpr uint32_t kSparePeriodFrames = 1024;
uint32_t spare_lane_period(uint32_t first_period, bool renews_stream);

}  // namespace sfxd::output
