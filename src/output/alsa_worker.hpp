#pragma once
// The output worker of one ALSA stream: the thread that feeds the device from
// the mixer. A state machine with one function per state (its step); the
// transitions, and with them each state's entry and exit actions, are in
// next() alone:
//
//   playing      the device runs: poll() on its descriptors and the wake-up
//                pipe, fill it from the mixer up to the queue target (see
//                queue_target_frames()); while that leaves the device ready for
//                more anyway, the wait is a timer on the pipe alone instead
//                of the device's descriptors. -> idle once a whole buffer of
//                silence went out, the last sound was heard (reckon_taken())
//                and the device paused (entry:
//                fall_asleep(), which the mixer may refuse). The wait ends
//                after kAwayBuffers buffers' time only when the device takes
//                nothing for that long (see keep_time()).
//   idle         the device is paused while nothing plays: wait on the pipe
//                alone. -> playing when a sound was attached (exit:
//                end_sleep(); entry: wake_device() and a first fill, before
//                any wait). Where preparing renews a server stream, it was
//                renewed before the pause, holds nothing and is unpaused;
//                elsewhere the silence queued is dropped when the sound comes.
//   backing_off  a failure was reported in the step before (any state, any
//                call, an entry action's too): wait out the back-off on the
//                pipe alone, keeping the sounds' time (keep_time()); from
//                kFailuresBeforeReopen failures in a row the device counts as
//                lost and is opened afresh after each back-off. -> the state
//                the failure came from (back_to_), or playing with a reopened
//                device (leaving idle first when the failure came from it).
//   closed       the pipe asked for the close (or broke), from any state:
//                the loop ends and the worker closes the device.
//
// Underruns, wherever the device reports one, end in clear_underrun().
//
// Threads: the constructor and request_close() on the main thread; run() on
// the worker thread; the accessors from any thread. Allocation: every buffer
// is sized by the constructor; run() allocates nothing and does no I/O but the
// device and the wake-up pipe, except that reopening a lost device allocates
// inside libasound. Ownership: the worker owns its device, buffers, software
// parameters and wake-up pipe; it shares the mixer and the error line ring.
// The stream and the worker thread share the worker (shared_ptr), so that a
// worker left behind at the close deadline still owns all of it.

#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>

#include "common/fixed_text.hpp"
#include "common/monotonic_clock.hpp"
#include "dsp/mixer.hpp"
#include "output/alsa_device.hpp"
#include "output/error_lines.hpp"
#include "output/queue_depth.hpp"
#include "output/stream_config.hpp"
#include "output/wake_pipe.hpp"

namespace sfxd::output {

// What the lanes of one stream (alsa_stream.hpp) share: the devices any of
// them opened afresh. A lane that sleeps while another finds a sound server
// gone and reconnects takes a fresh device of its own at its next wake-up.
// Lock-free.
struct LaneHealth {
    std::atomic<uint64_t> reopens{0};
};

class AlsaWorker {
public:
    enum class State { playing, idle, backing_off, closed };

    // Main thread: takes over a configured device whose grant has a buffer
    // and poll descriptors. Allocates the worker's buffers.
    AlsaWorker(std::string device, const StreamConfig& config, std::shared_ptr<dsp::Mixer> mixer,
               std::shared_ptr<ErrorLineRing> lines, PcmHandle pcm, SwParamsHandle sw_params, const PcmGrant& grant,
               WakePipe pipe);
    ~AlsaWorker();
    AlsaWorker(const AlsaWorker&) = delete;
    AlsaWorker& operator=(const AlsaWorker&) = delete;

    // Main thread, before run(): the health this worker shares with the
    // other lanes of its stream. It counts its own reopens there, and one
    // that wakes after another lane reopened opens a fresh device first.
    void join_lanes(std::shared_ptr<LaneHealth> health) noexcept;

    // Main thread, before the sound that needs it is attached: whether the
    // lane should ask for a short device cycle (a loop keeps it busy) or for
    // the one a graph of streams runs at by default. Only where the device
    // turns avail_min into the graph's cycle (PcmGrant::sets_graph_latency):
    // a lane that asks for less at every start makes the whole graph switch
    // its cycle back and forth, and other programs' streams skip a cycle at
    // each switch. Elsewhere it does nothing.
    void ask_short_cycle(bool short_cycle) noexcept {
        short_cycle_wanted_.store(short_cycle, std::memory_order_relaxed);
    }
    // Short cycles a lane asked for one keeps queued where avail_min sets
    // the graph's cycle: the graph takes one a cycle and the worker makes it
    // good within half a cycle, so the worker may wake a cycle and a half
    // late (4.4 ms at 44.1 kHz) before the graph finds too little.
    static constexpr uint32_t kShortCycleQueueCycles = 2;
    // The same where the device takes back what it has not played: a new
    // sound does not wait behind the queue there, so it can be deeper
    // (robust when the machine is loaded), and the worker tops it up every
    // kTakeBackWaitCycles cycles instead of every half cycle.
    static constexpr uint32_t kTakeBackQueueCycles = 8;
    static constexpr uint32_t kTakeBackWaitCycles = 4;
    // Any thread: when the worker last went to sleep (steady clock, ns), 0
    // while it plays.
    int64_t asleep_since_ns() const noexcept { return asleep_since_ns_.load(std::memory_order_relaxed); }
    // Any thread: whether the worker is backing off after a failure.
    bool backing_off() const noexcept { return backing_off_.load(std::memory_order_relaxed); }

    // Worker thread: feeds the device until the close is asked, then closes it.
    void run() noexcept;
    // Main thread: asks run() to end.
    void request_close() noexcept { pipe_.signal(WakePipe::kClose); }
    // The mixer's attach notice (Mixer::set_attach_notice), with the worker
    // as its context: wakes the sleeping worker. Real-time-safe where the
    // mixer calls it: one write that never blocks.
    static void notify_attached(void* worker) noexcept {
        static_cast<const AlsaWorker*>(worker)->pipe_.signal(WakePipe::kAttach);
    }

    const std::string& device() const { return device_; }
    const StreamConfig& config() const { return config_; }
    uint32_t period_frames() const { return period_frames_; }
    uint32_t buffer_frames() const { return buffer_frames_; }
    uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
    // Device wake-ups that led to a fill: the idle bench reports their rate,
    // which shows whether an idle stream really sleeps.
    uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }
    // Starts that took back frames the device held (PcmGrant::takes_back_unplayed)
    // and mixed them again with the new sounds: tests and benches read it.
    uint64_t takebacks() const { return takebacks_.load(std::memory_order_relaxed); }
    // Whether the device takes back what it has not played, so that a sound
    // attached while it plays starts without waiting behind the queue.
    bool takes_back() const { return takes_back_; }
    // Error lines lost to a full ring: the ring drops them silently, and the
    // device loss test checks that a lasting fault loses none.
    uint64_t error_lines_dropped() const { return lines_->dropped(); }

    // Back-off after a failure, by the failures in a row: none after the
    // first, then 10 ms doubling up to 1 s. It is the worker's only timed
    // wait, and it watches the wake-up pipe only.
    static int backoff_ms(unsigned failures_in_row);

    // Failures count as in a row until the device has gone this long without
    // one after the worker went on (the back-off's own wait not counted).
    // Neither a good write nor a reopened device resets the count: a device
    // that fails between good writes (a file plugin onto a full disk fails
    // once per buffer) or right after every reopen stays at one line a second.
    static constexpr std::chrono::milliseconds kForgetFailuresAfter{2000};

    // Failures in a row after which the worker takes the device for lost and
    // opens it afresh after each back-off, keeping the mixer and every sound.
    // A sound server that restarts leaves the old connection dead for good.
    static constexpr unsigned kFailuresBeforeReopen = 3;

    // A device that has taken no frames for this many buffers' time is away
    // (a sound server stopped, gone or restarting, a device that stalls):
    // from then on the voices move on by the clock, unheard. Two buffers,
    // so that a device that works, however late it wakes within what its
    // buffer holds, never meets it.
    static constexpr unsigned kAwayBuffers = 2;
    // A catch-up moves the voices on in steps of this many frames, and
    // pauses once it has taken one buffer's time (half a period's once the
    // device takes frames again): the worker then looks at the device and the
    // pipe (without waiting) and goes on with what is still owed, so that it
    // stays responsive whatever the voices cost.
    static constexpr size_t kCatchUpStepFrames = 256;
    // Time owed beyond this is let go: a worker that fell that far behind
    // (its process stopped, voices too many to move on in real time) does
    // not spend as long again catching up.
    static constexpr std::chrono::seconds kLongestCatchUp{10};

private:
    // What one state's step came to; next() turns it into the next state.
    enum class Outcome {
        stay,          // wait again in the same state
        running,       // the device runs
        silent,        // a whole buffer of silence went out, the last sound was heard: the device may pause
        woken,         // idle, and a sound was attached
        still_paused,  // the device would not unpause (reported): idle again
        reopened,      // a fresh device is in place and runs
        waited_out,    // the back-off is over: back to the state the failure came from
        close,         // the pipe asked for the close, or broke
    };

    // The transitions, all of them, with the entry and exit actions they
    // take; one whose entry fills the device goes on with that fill's
    // outcome (at most three deep: woken, reopened, then a fill).
    State next(State from, Outcome outcome) noexcept;
    Outcome play() noexcept;
    Outcome sleep() noexcept;
    Outcome back_off() noexcept;

    // Fills the device from the mixer up to the queue target; `silent` when
    // a whole buffer of silence has gone out after a sound that was heard
    // and the device can pause, `running` otherwise.
    Outcome fill() noexcept;
    // Writes the block the device has not taken yet; true once it took all.
    bool write_pending() noexcept;
    // The one underrun recovery: counts it, deepens the queue and prepares
    // the device; false (and reported) when the prepare fails.
    bool clear_underrun() noexcept;
    // After a failure already reported: a suspended device is resumed (or
    // prepared where it cannot be); any other failure is left to the back-off.
    void recover_suspended(int err) noexcept;
    // Idle's entry: pauses the device; true when it did and the mixer let the
    // worker sleep. Where preparing renews a server stream, the stream is
    // renewed first and paused empty (renew_before_sleep).
    bool fall_asleep() noexcept;
    // Idle's exit: the mixer and the accessors learn that the worker plays.
    void end_sleep() noexcept;
    // Drops what is queued (silence), prepares and starts the device with
    // nothing queued; false (and reported) when a step fails.
    bool renew_before_sleep() noexcept;
    // Playing's entry from idle: a fresh device if another lane reopened
    // one meanwhile (`reopened`); else the renewed stream unpaused, or the
    // silence queued dropped and the device prepared; then the first fill.
    // `still_paused` when the device stays paused.
    Outcome wake_device() noexcept;
    // Opens the device again with the sizes it had; true once the new one is
    // in place (the lost one closed). Any failure keeps the lost one.
    bool reopen() noexcept;
    // Sets avail_min to what ask_short_cycle() last asked, where the device
    // turns it into a latency request and it changed; false (and reported)
    // when the device refuses.
    bool apply_cycle() noexcept;
    // Where the device takes back what it has not played: sounds attached
    // since the last fill start in frames the device already holds, all but
    // the next cycle's (kTakeBackGuardFrames more than avail_min), which the
    // graph may be copying out right now. Those frames are mixed again (Mixer::remix:
    // the playing voices' sums kept, the new ones added), taken back and
    // written anew, so a new sound does not wait behind the queue. Does
    // nothing without new sounds, with a block still pending, or with too
    // little queued.
    void take_back_for_new_sounds() noexcept;
    // What stays: the plugin copies at most avail_min frames out at a
    // cycle (the graph's cycle follows that request, rounded down), and a
    // guard for a cycle's frames counted from a read position a little old.
    static constexpr snd_pcm_uframes_t kTakeBackGuardFrames = 16;
    // An underrun this soon after a take-back stops them for kTakeBackPause.
    static constexpr std::chrono::milliseconds kTakeBackSuspect{50};
    static constexpr std::chrono::seconds kTakeBackPause{10};

    // Keeps the sounds' time while the device takes nothing: once it has
    // taken no frames for kAwayBuffers buffers' time, the voices advance
    // unheard by the time since then, less the buffer it held, so that
    // one-shots end when they would have been heard to end and loops keep
    // their phase; a sound attached meanwhile is not heard late when the
    // device takes frames again. Called after every wait and before every
    // fill; costs a clock read while the device works, and at most about one
    // buffer's time per call while it is away (kCatchUpStepFrames).
    void keep_time() noexcept;
    // The device took frames (or the worker woke from idle, where nothing
    // played): the sounds' time counts from now.
    void restart_clock() noexcept;

    void report(const AlsaFailure& failure) noexcept;
    void report(std::string_view description) noexcept;
    void report_unexpected_write(uint64_t expected, uint64_t result) noexcept;
    // Every report ends here: counts the failure for the back-off, marks the
    // step as failed (next() then backs off) and hands the line to the writer.
    void emit() noexcept;

    const std::string device_;
    const StreamConfig config_;
    const std::shared_ptr<dsp::Mixer> mixer_;
    const std::shared_ptr<ErrorLineRing> lines_;
    PcmHandle pcm_;
    const SwParamsHandle sw_params_;
    const WakePipe pipe_;

    const uint32_t period_frames_;
    const uint32_t buffer_frames_;
    const size_t frame_bytes_;
    const unsigned device_fds_;
    const std::chrono::nanoseconds buffer_time_;  // what the buffer holds, in time
    const std::chrono::nanoseconds period_time_;
    const int away_ms_;  // kAwayBuffers buffers, rounded up: playing's longest wait
    bool can_pause_;     // cleared when a device that says it can pause does not

    // Sized by the constructor; the worker never allocates.
    std::vector<float> mixed_;
    std::vector<unsigned char> converted_;
    std::vector<unsigned char> silence_;
    std::vector<pollfd> fds_;  // [0]: wake-up pipe, then the device's

    // A block mixed but not yet taken by the device.
    const unsigned char* pending_ = nullptr;
    snd_pcm_uframes_t pending_frames_ = 0;
    snd_pcm_uframes_t silent_frames_ = 0;  // silence written since the last sound
    bool pending_sound_ = false;           // the pending block holds sound, not silence only

    // When the last sound written is heard at the latest: the device's
    // queue as the worker reckons it from the frames it took and the time
    // since (reckon_taken()). A whole buffer of silence written does not by
    // itself mean that the sound before it was heard: behind the PulseAudio
    // plugin a stream unpaused empty takes up to two buffers at once, and a
    // lane that fell asleep then (dropping what was queued) cut its sound
    // short after some 23 ms at 1024-frame periods.
    void reckon_taken(snd_pcm_uframes_t taken) noexcept;
    // The device dropped or lost what it held: nothing queued to reckon, and
    // nothing the mixer kept to take back.
    void forget_queue() noexcept;
    MonotonicClock::time_point sound_heard_at_{};
    MonotonicClock::time_point reckoned_at_{};
    uint64_t reckoned_frames_ = 0;  // queued at reckoned_at_

    // The back-off: failures in a row, when the worker last went on after a
    // failure, whether the current step reported one, and the state to go
    // back to once it is waited out.
    unsigned failures_in_row_ = 0;
    // Device wake-ups in a row with a descriptor ready and nothing to write.
    unsigned empty_wakeups_in_row_ = 0;
    static constexpr unsigned kEmptyWakeupsBeforeReport = 64;
    MonotonicClock::time_point went_on_at_{};
    bool step_failed_ = false;
    State back_to_ = State::playing;

    // The queue target: how many frames a fill keeps queued at most, so a
    // new sound attached to the playing lane starts behind that much. The
    // whole buffer, except where avail_min sets the graph's cycle: a lane
    // asked for the short cycle keeps kShortCycleQueueCycles of them, one
    // asked for the long cycle what its wake-up needs. Below what the
    // device's wake-up threshold allows (buffer - avail_min) the worker wakes
    // by a timer (half a device cycle, refill_wait_ns()) rather than when the
    // device is ready. Each underrun makes the queue twice as deep (half a
    // period more at least), up to the buffer; each
    // QueueDepth::kShallowerAfter without one takes half a period back.
    // Also how the last fill left the device: ready anyway (a timed wait
    // follows), and for how long.
    uint32_t queue_target_frames() noexcept;
    QueueDepth depth_;
    bool timed_wait_ = false;
    int64_t refill_wait_ns_ = 0;

    // The sounds' clock: when the device last took frames (or idle ended),
    // and the frames the voices advanced unheard since.
    MonotonicClock::time_point taken_at_{};
    uint64_t frames_kept_ = 0;
    // Frames the voices still owe the clock: a catch-up that paused goes on
    // from here (also once the device takes frames again), and playing does
    // not wait meanwhile.
    uint64_t owed_ = 0;

    FixedText line_;

    std::atomic<uint64_t> underruns_{0};
    std::atomic<uint64_t> wakeups_{0};
    std::atomic<uint64_t> takebacks_{0};

    std::shared_ptr<LaneHealth> lanes_;  // null: a stream of one lane
    uint64_t reopens_seen_ = 0;          // the lanes' reopens this one has followed
    std::atomic<bool> backing_off_{false};
    std::atomic<int64_t> asleep_since_ns_{0};

    // Preparing renews a server stream (PcmGrant::prepare_renews_stream),
    // and the stream paused now was renewed before the pause.
    const bool renews_on_prepare_;
    bool renewed_ = false;
    // Unpaused so, and the device has not asked for more since: what the
    // unpause handed over is dropped if the device turns out away.
    bool unconfirmed_ = false;

    // avail_min as a latency request (see ask_short_cycle).
    const bool sets_graph_latency_;
    const snd_pcm_uframes_t long_cycle_avail_;
    const snd_pcm_uframes_t short_cycle_avail_;
    std::atomic<bool> short_cycle_wanted_{false};
    snd_pcm_uframes_t avail_applied_ = 0;

    // Taking back what the device has not played (take_back_for_new_sounds):
    // whether the device can, when the last one was, and when they may go on.
    const bool takes_back_;
    MonotonicClock::time_point took_back_at_{};
    MonotonicClock::time_point take_back_after_{};
};

}  // namespace sfxd::output
