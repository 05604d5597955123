#pragma once
// The wake-up pipe of one output stream: how the main thread reaches a worker
// that waits in poll(). Each wake-up is one 8-byte integer: kClose (the
// stream closes) or kAttach (a sound was attached while the worker sleeps).
// Both ends are non-blocking and close-on-exec.
//
// Threads: signal() on any thread, also through the bare write descriptor
// (the mixer holds only that); drain() and wait() on the reading thread (the
// worker) only. Neither allocates, locks or blocks beyond the poll() it is
// asked for. Ownership: the WakePipe owns both descriptors and closes them
// when destroyed; whoever holds the bare write descriptor must stop using it
// first (the stream unhooks its mixer before it lets the worker go).

#include <cstdint>

#include "common/result.hpp"

namespace sfxd {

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
    int write_fd() const noexcept { return write_; }

    // Writes `value`, never blocking: when the pipe is full it already holds
    // a wake-up and the value is dropped. A closed descriptor (-1) does nothing.
    void signal(uint64_t value) const noexcept { signal(write_, value); }
    static void signal(int write_fd, uint64_t value) noexcept;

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

}  // namespace sfxd
