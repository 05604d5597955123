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
// - Sink controls (volume, pause, stop) reach the worker at its next block,
//   of at most 256 frames. Stop and pause fade out over 3 ms to avoid a
//   pop; a stopped sound counts as ended once its fade is mixed.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/result.hpp"
#include "output/source.hpp"

namespace sfxd::output {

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

    // Worker side, for a stream that stops feeding its device while nothing
    // plays: enter_idle() announces that the worker is going to sleep until a
    // sound is attached, and fails when one is already waiting (the worker must
    // then not sleep); leave_idle() ends the sleep.
    bool enter_idle() noexcept;
    void leave_idle() noexcept;
    // Set before the worker starts: the pipe that Sink::append writes the value
    // kAttachWakeup to (as one 8-byte integer) while the worker sleeps.
    void set_wakeup_fd(int fd) noexcept;
    static constexpr uint64_t kAttachWakeup = 2;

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

private:
    friend class Sink;
    struct Impl;
    uint16_t channels_;
    uint32_t sample_rate_;
    std::unique_ptr<Impl> impl_;
};

// A sink: a handle on the sounds appended to it, with shared controls (volume,
// pause, stop). Owned by the daemon; releasing it stops its sounds. Sounds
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
    void append(std::unique_ptr<Source> source);

    void play();
    void pause();
    bool is_paused() const;

    // Ends every sound of the sink at the worker's next block (after a 3 ms
    // fade). Sounds appended later play normally.
    void stop();

    // Sources appended and not yet ended (a stopped sound counts as ended).
    size_t unfinished() const;

private:
    Sink(std::shared_ptr<Mixer> mixer, SinkState* state);
    void release() noexcept;

    std::shared_ptr<Mixer> mixer_;
    SinkState* state_ = nullptr;
};

}  // namespace sfxd::output
