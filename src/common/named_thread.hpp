#pragma once
// The end of a stream's thread, awaited with a deadline. Threads: mark() on
// the thread itself, as its last step; wait_until() and join_or_leave() on
// the main thread, which owns the std::thread. Both sides hold the ThreadEnd
// through a shared_ptr, so that a thread left behind at a deadline still has
// it. May lock and allocate nothing on the marking side beyond a mutex the
// marking thread holds for a few instructions (it is never the worker's loop).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace sfxd {

using Deadline = std::chrono::steady_clock::time_point;

class ThreadEnd {
public:
    void mark() noexcept {
        const std::lock_guard lock(mutex_);
        ended_ = true;
        ended_changed_.notify_all();
    }
    // True once marked; false when `deadline` passed first.
    bool wait_until(Deadline deadline) {
        std::unique_lock lock(mutex_);
        return ended_changed_.wait_until(lock, deadline, [this] { return ended_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_changed_;
    bool ended_ = false;
};

// Joins `thread` when it marks `end` before `deadline`. Otherwise detaches
// it: the thread goes on with what it shares (its own shared_ptrs) and frees
// that itself when its blocked call returns, or the process ends first and
// the system reclaims it. True when joined.
inline bool join_or_leave(std::thread& thread, ThreadEnd& end, Deadline deadline) {
    if (!thread.joinable()) return true;
    if (end.wait_until(deadline)) {
        thread.join();
        return true;
    }
    thread.detach();
    return false;
}

}  // namespace sfxd
