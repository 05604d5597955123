#pragma once
// What a sink shares with its voices (mixer.hpp): the controls the worker
// reads, the count of unfinished sounds, the owner count that decides when
// the state is freed, and the mixer's record of sinks whose sounds all ended.
//
// Threads: the atomics (volume, stop_epoch, unfinished) on any thread; the
// worker reads the controls once per block and lowers `unfinished` as a voice
// ends. Everything else (owners, id, the record) on the main thread, under
// the mixer's lock, which the worker never takes.
// Allocation: SinkState is allocated by Sink::create and freed by the last
// drop_owner(); EndedSinks never allocates (its links live in the states).
// Ownership: a state is owned by its sink, by each of its voices until that
// voice is reclaimed, and by the record while it is on it.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sfxd::dsp {

struct SinkState {
    std::atomic<float> volume{1.0f};
    // stop() bumps the epoch; a voice stops when it differs from the epoch at
    // its append, so sounds appended after a stop still play.
    std::atomic<uint32_t> stop_epoch{0};
    std::atomic<size_t> unfinished{0};
    // Main thread only, under the mixer's lock from here on.
    size_t owners = 1;  // the sink, its unreclaimed voices, and the ended record while on it
    uint64_t id = 0;
    bool reports_end = false;  // the sink asked for it and has not been released
    bool recorded = false;     // on the mixer's ended record
    SinkState* next_ended = nullptr;
};

static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<size_t>::is_always_lock_free);

// Lets go of one owner; frees the state with its last one.
void drop_owner(SinkState* sink) noexcept;

// A new sink's id: unique in the process (a counter, never an address), never 0.
uint64_t next_sink_id() noexcept;

// The sinks recorded for Mixer::take_ended_sinks, oldest first, linked
// through their states; the record holds one owner of each. Main thread,
// under the mixer's lock.
class EndedSinks {
public:
    EndedSinks() = default;
    EndedSinks(const EndedSinks&) = delete;
    EndedSinks& operator=(const EndedSinks&) = delete;
    ~EndedSinks() { clear(); }

    // Records `sink` when it asked for it (reports_end), is not recorded
    // yet and has no unfinished sound.
    void record_if_ended(SinkState* sink) noexcept;
    // The oldest recorded sink's id, or 0 when none is left.
    uint64_t take() noexcept;
    void clear() noexcept {
        while (take() != 0) {
        }
    }

private:
    SinkState* head_ = nullptr;
    SinkState** tail_ = &head_;
};

}  // namespace sfxd::dsp
