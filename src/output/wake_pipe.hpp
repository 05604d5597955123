#pragma once
// The wake-up pipe of one output worker: how the main thread reaches a worker
// that waits in poll(). Each wake-up is one 8-byte integer: kClose (the
// stream closes) or kAttach (a sound was attached while the worker sleeps,
// sent by the mixer's attach notice, see AlsaWorker::notify_attached).
// Both ends are non-blocking and close-on-exec.
//
// Threads: signal() on any thread; drain() and wait() on the reading thread
// (the worker) only. Neither allocates, locks or blocks beyond the poll() it
// is asked for, so signal() is fit for the real-time-safe attach notice.
// Ownership: the WakePipe owns both descriptors and closes them when
// destroyed; its owner (the worker) outlives every signal() (the lane
// removes the mixer's notice before it lets the worker go).

#include <cstdint>

#include "common/result.hpp"

namespace sfxd::output {

class WakePipe {
public:
    static constexpr uint64_t kClose = 1;
    static constexpr uint64_t kAttach = 2;

    // Fails with the errno of pipe2().
    static Result<WakePipe, int> create() noexcept;

    WakePipe(WakePipe&& other) noexcept;
    WakePipe& operator=(WakePipe&& other) noexcept;
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;
    ~WakePipe();

    int read_fd() const noexcept { return read_; }
    // Tests check the write end's flags and fill it to its capacity.
    int write_fd() const noexcept { return write_; }

    // Writes `value`, never blocking: when the pipe is full it already holds
    // a wake-up and the value is dropped. A moved-from pipe does nothing.
    void signal(uint64_t value) const noexcept;

    // Reads every value queued; true when one of them was kClose, or when the
    // pipe itself failed (nothing could wake the reader any more).
    bool drain() const noexcept;

    enum class Woken { no, yes, close };
    // Waits up to `timeout_ms` (-1: no limit) on the read end alone, then
    // drains it: `no` after the timeout or an interrupted poll, `close` when
    // drain() says so, `yes` otherwise.
    Woken wait(int timeout_ms) const noexcept;

private:
    WakePipe(int read_fd, int write_fd) noexcept : read_(read_fd), write_(write_fd) {}
    void close_both() noexcept;

    int read_ = -1;
    int write_ = -1;
};

}  // namespace sfxd::output
