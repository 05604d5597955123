#pragma once
// An output stream on one ALSA device: its lanes (alsa_lane.hpp), each a PCM
// of its own on the same device at the same format, with its mixer, worker
// and line writer; the policy that places each new sound on one of them
// (lane_policy.hpp); and the opener that opens more lanes off the main
// thread.
//
// Threads: build(), mixer_for(), reclaim_finished() and the destructor on the
// main thread; the accessors from any thread. The lane opener is a thread of
// the stream's own, started with the first lane it is asked for: it opens a
// lane (which blocks while the device opens: a few ms behind a sound server,
// 30 s behind one that hangs) and offers it; the main thread takes the lanes
// offered at its next placement, and never waits on a device to open.
//
// Ownership: the stream owns its lanes, first one first, and shares the
// opener's state with the opener thread. Destroying the stream asks every
// lane's worker to close at once and waits for them (last opened first) and
// for the opener within one deadline, kCloseDeadline; a thread still blocked
// in a device call then is left behind with what it holds and frees it when
// the call returns (a lane the opener finishes after the close it closes
// itself); at process end the system reclaims it. Lanes retired while the
// stream runs are closed on the opener thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/monotonic_clock.hpp"
#include "common/named_thread.hpp"
#include "common/result.hpp"
#include "dsp/mixer.hpp"
#include "output/alsa_device.hpp"
#include "output/alsa_lane.hpp"
#include "output/alsa_worker.hpp"
#include "output/lane_policy.hpp"
#include "output/output_stream.hpp"
#include "output/stream_config.hpp"

namespace sfxd::output {

class AlsaOutputStream final : public OutputStream {
public:
    // Opens `device` as the stream's first lane, playing `mixer`. `on_error`
    // is called on a line writer thread, once per stream error text of any
    // lane, in order per lane. Failures carry the texts of a failed stream
    // build (the EBUSY and EINVAL texts of snd_pcm_open, else the
    // backend-specific text). At most `max_lanes` lanes, and no more than
    // lane_cap() gives for the device.
    static Result<std::unique_ptr<AlsaOutputStream>> build(const std::string& device, const StreamConfig& config,
                                                           std::shared_ptr<dsp::Mixer> mixer,
                                                           StreamErrorCallback on_error,
                                                           const BufferRequest& request = {},
                                                           size_t max_lanes = kMaxLanes);

    ~AlsaOutputStream() override;
    AlsaOutputStream(const AlsaOutputStream&) = delete;
    AlsaOutputStream& operator=(const AlsaOutputStream&) = delete;

    const std::shared_ptr<dsp::Mixer>& mixer() const override { return lanes_.front()->mixer(); }
    // Places the sound by choose_lane() over the lanes open now (those the
    // opener offered since are taken first), and asks the opener for one
    // more lane when the policy wants it, the device mixes its clients'
    // streams and the cap allows. A lane the device refused is asked for
    // again only once a lane has reopened the device (a sound server that
    // came back may take it).
    std::shared_ptr<dsp::Mixer> mixer_for(SoundKind kind) override;
    void reclaim_finished() override;
    // Over every lane.
    uint64_t underruns() const override;
    // The deepest lane's whole buffer (the worker keeps it full) and one
    // period more, for the server's own pick-up of it.
    std::chrono::nanoseconds queued_audio() const override;
    bool asleep() const override;

    // Lanes open and taken by the main thread, and the mixer of lane
    // `index` (< lane_count()), in the order they opened (tests, benches).
    // Main thread.
    size_t lane_count() const { return lanes_.size(); }
    const std::shared_ptr<dsp::Mixer>& lane_mixer(size_t index) const { return lanes_.at(index)->mixer(); }
    // Main thread: waits until the opener has nothing left to do (a lane
    // asked for is open and offered, or refused), then takes what it offered;
    // false when `timeout` passed first. Tests and benches.
    bool wait_for_opener(std::chrono::milliseconds timeout);

    // The device taken and what it granted (first lane): the fallback test
    // checks which device a broken default led to, the bench reports the
    // granted sizes.
    const std::string& device() const;
    const StreamConfig& config() const;
    uint32_t period_frames() const;
    uint32_t buffer_frames() const;
    // See AlsaWorker for why these are kept (every lane).
    uint64_t wakeups() const;
    uint64_t error_lines_dropped() const;

    static constexpr std::chrono::milliseconds kCloseDeadline = AlsaLane::kCloseDeadline;
    // The first lane and the spares stay open; any other closes once it has
    // slept this long (checked as commands come, in reclaim_finished()).
    static constexpr size_t kLanesKept = 1 + kSpareLanes;
    static constexpr std::chrono::milliseconds kRetireAfter{1000};

private:
    // What the main thread and the opener thread share.
    struct Opener {
        std::mutex mutex;
        std::condition_variable asked;  // wanted or closing changed
        std::condition_variable done;   // a lane was offered or refused
        unsigned wanted = 0;            // lanes asked for and not yet opened
        bool busy = false;              // opening one now
        bool closing = false;
        std::vector<std::unique_ptr<AlsaLane>> offered;
        std::vector<std::unique_ptr<AlsaLane>> retired;  // for the opener to close
        bool refused = false;
        uint64_t refused_at_reopens = 0;  // LaneHealth::reopens when the device refused
        // Fixed before the thread starts.
        std::string device;
        StreamConfig config;
        BufferRequest request;
        StreamErrorCallback on_error;
        std::shared_ptr<LaneHealth> health;
        std::shared_ptr<dsp::LaneHeadroom> headroom;  // shared by every lane's master stage
    };
    static void run_opener(const std::shared_ptr<Opener>& opener);

    AlsaOutputStream() = default;
    void take_offered_lanes();
    // Hands the lanes past the first kLanesKept that slept kRetireAfter, and
    // had no sound placed for as long, to the opener to close while
    // kSpareLanes others sleep: a burst of effects over a loop leaves no
    // streams behind on the server for good.
    void retire_sleepy_lanes();
    void ask_for_lane();

    std::vector<std::unique_ptr<AlsaLane>> lanes_;       // [0]: the first lane
    std::vector<MonotonicClock::time_point> placed_at_;  // per lane: its last sound placed
    std::shared_ptr<LaneHealth> health_;
    std::shared_ptr<Opener> opener_;
    NamedThread opener_thread_;
    size_t max_lanes_ = kMaxLanes;
    size_t lanes_asked_ = 0;  // lanes open, offered or asked for
    bool mixes_streams_ = false;
    bool loop_plays_ = false;
    std::vector<LaneView> views_;  // reused by mixer_for
};

}  // namespace sfxd::output
