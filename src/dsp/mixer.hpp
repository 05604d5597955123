#pragma once
// One mixer per output stream: sources attached through sinks (main thread),
// mixed in blocks of float frames by the stream's worker.
//
// Contract (the implementation in mixer.cpp keeps it):
// - Mixer::mix runs on the worker only; it never allocates, never blocks, and
//   never waits on the main thread for more than a few instructions.
// - Everything else runs on the main thread. Memory of finished or stopped
//   sounds is reclaimed on the main thread, never on the worker.
// - Each source is converted to the mixer's channel count and rate. A source
//   whose rate and channel count already match passes through bit for bit.
// - Sinks hold the mixer, so it outlives every sink; the stream that runs the
//   worker must stop calling mix() before it lets go of its own share.
// - Sink controls (volume, stop) reach the worker at its next block,
//   of at most 256 frames. A stop fades out over 3 ms to avoid a
//   pop; a stopped sound counts as ended once its fade is mixed.
// - Reclaiming costs the voices handed back, never the voices alive. While it
//   frees them it records the sinks that asked for it (report_end) and whose
//   sounds have all ended; take_ended_sinks hands their ids out. The record is
//   a link inside the sink's own state: it never allocates, and a sink is
//   recorded at most once until its id is taken.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.hpp"
#include "common/wake_pipe.hpp"
#include "dsp/source.hpp"

namespace sfxd::dsp {

class Mixer;
struct SinkState;

// Weak reference to a stream's mixer; sinks are created from it.
using MixerHandle = std::weak_ptr<Mixer>;

// Sounds freed on the main thread since the process started, over every mixer,
// and the bytes their appends declared: the daemon gives memory back to the
// system after a lot was freed. Main thread only.
struct ReclaimTally {
    uint64_t sounds = 0;
    uint64_t bytes = 0;
};
ReclaimTally reclaimed_so_far();

class Mixer {
public:
    Mixer(uint16_t channels, uint32_t sample_rate);
    ~Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    uint16_t channels() const { return channels_; }
    uint32_t sample_rate() const { return sample_rate_; }

    // Worker side. Mixes `frames` frames into `out` (frames * channels() floats)
    // and returns `frames`, or returns 0 and leaves `out` untouched when no sound
    // is attached (the caller then writes silence).
    size_t mix(float* out, size_t frames) noexcept;
    // Worker side, for a stream whose device takes nothing: moves every sound
    // on by `frames` frames unheard, as the budget does (Voice::advance: the
    // same controls, ramps and ends, no filter work), so that one-shots end
    // when they would have and loops keep their phase. Sounds attached since
    // the last block join first. Returns `frames`, or 0 when no sound is
    // attached. Never allocates; its work per block is bounded per voice.
    size_t advance(size_t frames) noexcept;

    // Worker side, for a stream that stops feeding its device while nothing
    // plays: enter_idle() announces that the worker is going to sleep until a
    // sound is attached, and fails when one is already waiting (the worker must
    // then not sleep); leave_idle() ends the sleep.
    bool enter_idle() noexcept;
    void leave_idle() noexcept;
    // Main thread: whether the worker sleeps (between enter_idle and
    // leave_idle). A sound attached then starts on a device that starts
    // afresh, not behind audio queued earlier. A hint only: the worker may
    // wake at any moment.
    bool worker_asleep() const noexcept;
    // Set before the worker starts: the write end of the stream's WakePipe,
    // which Sink::append signals with kAttachWakeup while the worker sleeps.
    void set_wakeup_fd(int fd) noexcept;
    static constexpr uint64_t kAttachWakeup = WakePipe::kAttach;

    // Real time: each block of mix() may take kMixBudget of its own duration.
    // Past that, the voices not yet mixed in the block advance unheard (they
    // move on in time and end when they would have, without filter work).
    // Voices are mixed loudest (by sink volume) first, so the quietest are the
    // ones that go unheard; the worker's list is sorted again only when a new
    // voice or a volume change breaks that order.
    static constexpr double kMixBudget = 0.5;
    // The budget's clock, monotonic nanoseconds: CLOCK_MONOTONIC unless a test
    // puts in its own. Set before the worker starts.
    using MixClock = uint64_t (*)(void* context) noexcept;
    void set_mix_clock(MixClock clock, void* context) noexcept;

    // Main thread: number of sounds attached and not yet reclaimed (tests, stats).
    size_t attached_sounds() const;

    // Main thread: frees the sounds the worker has handed back (ended, stopped
    // or released). Sink operations do it too; the daemon also calls it once
    // per command, so a stopped loop's memory returns without waiting for a play.
    void reclaim_finished();

    // Main thread: reclaims, then moves up to ids.size() ids of recorded sinks
    // (oldest record first) into `ids` and returns how many. A sink recorded
    // and released before its id was taken still hands its id out once. The
    // ids say which sinks had ended when they were recorded; the caller checks
    // Sink::unfinished() again, since a sink may have had a sound appended since.
    size_t take_ended_sinks(std::span<uint64_t> ids);

private:
    friend class Sink;
    struct Impl;
    uint16_t channels_;
    uint32_t sample_rate_;
    std::unique_ptr<Impl> impl_;
};

// A sink: a handle on the sounds appended to it, with shared controls (volume,
// stop). Owned by the daemon; releasing it stops its sounds. Sounds
// appended to one sink play at the same time, not one after the other, and all
// follow the sink's controls (the daemon appends one source per sink).
// Every operation runs on the main thread.
class Sink {
public:
    // Fails with "NoDevice" once the mixer no longer exists.
    static Result<Sink> create(const MixerHandle& handle);

    Sink(Sink&& other) noexcept;
    Sink& operator=(Sink&& other) noexcept;
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    ~Sink();  // stops every sound of the sink

    // Linear amplitude, applied to every sample from the first one on.
    void set_volume(float volume);
    float volume() const;

    // Queues `source` on the sink; it starts to sound in the next block the
    // worker mixes. unfinished() rises by one until the source ends.
    // `footprint_bytes` is what the caller knows the source holds (its copy of
    // the file, a loop's decoded store), counted in reclaimed_so_far() when
    // the sound is freed. Allocates; on std::bad_alloc nothing was queued.
    void append(std::unique_ptr<Source> source, size_t footprint_bytes = 0);

    // A sink is never paused: it sounds from its first append. play() is the
    // step of the play sequence that says so, and changes nothing.
    void play() {}

    // Ends every sound of the sink at the worker's next block (after a 3 ms
    // fade). Sounds appended later play normally.
    void stop();

    // Sources appended and not yet ended (a stopped sound counts as ended).
    size_t unfinished() const;

    // Asks the mixer to record this sink for take_ended_sinks() once all its
    // sounds have ended and been reclaimed; a sink with nothing unfinished is
    // recorded at once. Released sinks are no longer recorded.
    void report_end();

    // Unique in the process (a counter, never an address); 0 for a moved-from sink.
    uint64_t id() const;
    // The mixer this sink attaches to (kept alive by the sink); null when moved from.
    Mixer* mixer() const { return mixer_.get(); }

private:
    Sink(std::shared_ptr<Mixer> mixer, SinkState* state);
    void release() noexcept;

    std::shared_ptr<Mixer> mixer_;
    SinkState* state_ = nullptr;
};

}  // namespace sfxd::dsp
