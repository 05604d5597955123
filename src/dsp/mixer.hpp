#pragma once
// One mixer per output stream: sources attached through sinks (main thread),
// mixed in blocks of float frames by the stream's worker.
//
// Contract (the files that implement it keep it, one job each: mixer.cpp
// joins the parts and keeps the idle handshake; sink.cpp the sinks'
// operations; sink_state.* what a sink shares with its voices, its owners and
// the record of ended sinks; voice_lists.* the lock-free hand-off lists and
// the loudness order; mix_budget.* the worker's mix within its time budget;
// reclaim_tally.* the process-wide count of freed sounds):
// - Mixer::mix runs on the worker only; it never allocates, never blocks, and
//   never waits on the main thread for more than a few instructions.
// - Everything else runs on the main thread. Memory of finished or stopped
//   sounds is reclaimed on the main thread, never on the worker.
// - Each source is converted to the mixer's channel count and rate. A source
//   whose rate and channel count already match passes through bit for bit,
//   and so does the whole sum while it stays below the output limit (see
//   set_output_limit); above it, the master stage limits without latency.
// - Sinks hold the mixer, so it outlives every sink; the stream that runs the
//   worker must stop calling mix() before it lets go of its own share.
// - Sink controls (volume, stop) reach the worker at its next block,
//   of at most 256 frames. A stop fades out over 3 ms (a raised
//   cosine) to avoid a pop; a stopped sound counts as ended once its fade
//   is mixed.
// - Reclaiming costs the voices handed back, never the voices alive. While it
//   frees them it records the sinks that asked for it (report_end) and whose
//   sounds have all ended; take_ended_sinks hands their ids out. The record is
//   a link inside the sink's own state: it never allocates, and a sink is
//   recorded at most once until its id is taken.
// - The mixer knows nothing of how its worker sleeps or wakes: it tells its
//   owner through the attach notice (set_attach_notice).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.hpp"
#include "dsp/master_stage.hpp"
#include "dsp/reclaim_tally.hpp"
#include "dsp/source.hpp"

namespace sfxd::dsp {

class Mixer;
struct SinkState;

// Weak reference to a stream's mixer; sinks are created from it.
using MixerHandle = std::weak_ptr<Mixer>;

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

    // Taking back frames a device has not played (a device that can rewind
    // what it holds, behind which a new sound would otherwise wait):
    // Main thread, before the worker starts: keeps what mix() summed over
    // the last `frames` frames (before the master stage) and the stage's
    // state before each, so that remix() can take up to that many back.
    // Allocates; 0 keeps nothing (remix() then does nothing).
    void keep_history(size_t frames);
    // Worker side: the frames remix() may take back now: the last ones
    // mixed, up to keep_history()'s count, since the last advance(),
    // enter_idle() or forget_history().
    size_t history_frames() const noexcept;
    // Worker side: the device dropped what it held; nothing mixed before can
    // be taken back.
    void forget_history() noexcept;
    // Worker side: whether sounds were attached since the last block.
    bool has_new_sounds() const noexcept;
    // Worker side: mixes the last `frames` frames mixed (at most
    // history_frames()) again into `out`, with the sounds attached since
    // then starting at the first of them; returns how many (0: none kept).
    // The voices already playing are not rendered again: their sum comes
    // back bit for bit and they go on where they were, phase-continuous.
    // The master stage runs again from its state before the first frame, so
    // frames that stay quiet come out exactly as summed. The frames mixed
    // again replace the old ones, which the caller must take back from its
    // device. Never allocates; renders only the new sounds.
    size_t remix(float* out, size_t frames) noexcept;
    // Before the worker starts: the attach notice goes out for every sound
    // attached, also while the worker plays (a worker that takes frames back
    // then starts it at once), not only while it is idle.
    void notify_while_playing(bool every_attach) noexcept;

    // Worker side, for a stream that stops feeding its device while nothing
    // plays: enter_idle() announces that the worker is going to sleep until a
    // sound is attached, and fails when one is already waiting (the worker must
    // then not sleep); leave_idle() ends the sleep.
    bool enter_idle() noexcept;
    void leave_idle() noexcept;
    // Main thread: whether the mixer is idle (between enter_idle and
    // leave_idle). A sound attached then starts on a device that starts
    // afresh, not behind audio queued earlier. A hint only: the worker may
    // leave idle at any moment.
    bool idle() const noexcept;
    // How a sound attached while the mixer is idle reaches its owner, so that
    // the worker wakes: Sink::append calls it on the thread that attaches
    // (the main thread), under the mixer's lock, once per sound attached
    // while idle (every sound, with notify_while_playing()). It must be real-time-safe there: it may not block,
    // allocate or call into the mixer or its sinks.
    using AttachNotice = void (*)(void* context) noexcept;
    // Any thread but the worker: installs `notice` (null: none), called with
    // `context`. Once it returns, the notice it replaced is not running and
    // never runs again, so what its context points to may go.
    void set_attach_notice(AttachNotice notice, void* context) noexcept;

    // Set before the worker starts. Every fill that mix() returns has been
    // through a MasterStage (master_stage.hpp): untouched while below
    // `ceiling`, limited (never clipped) above it. `ceiling` is
    // full_scale_limit() of the device format; the mixers of one stream's
    // lanes share one `headroom` (null: a single lane).
    void set_output_limit(float ceiling, std::shared_ptr<LaneHeadroom> headroom) noexcept;
    // The headroom this mixer shares, to hand to a further lane's mixer.
    const std::shared_ptr<LaneHeadroom>& headroom() const noexcept;

    // Real time: each block of mix() may take kMixBudget of its own duration,
    // the voices that go unheard included (the budget keeps the time they were
    // measured to cost). Past that, the voices not yet mixed in the block
    // advance unheard: they move on in time and end when they would have, at
    // a small constant cost each, reading and filtering nothing. Voices are
    // mixed loudest first by what they contribute (sink volume times the
    // level measured while they were heard, Voice::level(); a voice not heard
    // yet ranks by its volume), so the quietest are the ones that go unheard,
    // and a silent voice at a high volume takes no one's place. The loudest
    // voice measured is heard in every block, and so is the first of the list.
    // For 64 blocks after one that ran out of time, voices that add nothing
    // (measured silent, or muted) advance unheard but for one a block, heard
    // in turn so that one that starts to sound is found.
    // The worker's list is sorted again only when a new voice came or a
    // contribution rose more than 3 dB above one before it.
    static constexpr double kMixBudget = 0.5;
    // The budget's clock, monotonic nanoseconds: CLOCK_MONOTONIC unless a test
    // puts in its own. Set before the worker starts. Tests and benches stop
    // or drive it, so that what the budget lets be heard is repeatable.
    using MixClock = uint64_t (*)(void* context) noexcept;
    void set_mix_clock(MixClock clock, void* context) noexcept;

    // Main thread: number of sounds attached and not yet reclaimed. Tests and
    // benches read it to see that every sound is freed.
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
    // Tests read the control back (a sink moved into keeps the state it took).
    float volume() const;

    // Queues `source` on the sink; it starts to sound in the next block the
    // worker mixes. unfinished() rises by one until the source ends.
    // `footprint_bytes` is what the caller knows the source holds beyond the
    // voice (a loop's decoded store, say), counted in reclaimed_so_far() when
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
