#pragma once
// A thread with a name (seen in top, ps and a debugger), optionally asking
// for real-time scheduling, whose end its owner awaits with a deadline:
// joined when it ends in time, left behind otherwise.
//
// Threads: start(), join_or_leave() and the destructor on the owning thread;
// the body on the new thread. Allocation: start() allocates the thread and
// the shared end marker; nothing after. Failures: start() fails as a value
// when no thread can be made; a name or priority the system refuses leaves
// the thread running as a normal, or unnamed, thread.
//
// Ownership: the owner holds the NamedThread; the body must hold what it
// uses itself (its own shared_ptrs, captured by value), since a thread left
// behind at a deadline goes on with it, frees it when its blocked call
// returns, or the process ends first and the system reclaims it. A body must
// not throw (as for any std::thread, that ends the process).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/monotonic_clock.hpp"
#include "common/result.hpp"

namespace sfxd {

enum class ThreadPriority {
    normal,
    // SCHED_RR at its lowest priority: above every normal thread, below a
    // sound server's own. Granted to root, CAP_SYS_NICE or an RLIMIT_RTPRIO.
    realtime,
};

class NamedThread {
public:
    // The kernel keeps 15 bytes of a thread's name; a longer one is cut.
    static constexpr size_t kNameBytes = 15;

    NamedThread() = default;
    NamedThread(NamedThread&& other) noexcept = default;
    // Leaves a thread still running here first, as the destructor does.
    NamedThread& operator=(NamedThread&& other) noexcept;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;
    // A thread not yet ended is left behind at once; owners call
    // join_or_leave() with their own deadline first.
    ~NamedThread();

    // Runs `body` on a new thread named `name`, at `priority` where the
    // system grants it. Fails with "<what> could not be started: <reason>".
    template <typename Body>
    static Result<NamedThread> start(std::string_view name, ThreadPriority priority, std::string_view what, Body body) {
        NamedThread thread;
        thread.end_ = std::make_shared<End>();
        try {
            thread.thread_ = std::thread([end = thread.end_, body = std::move(body)]() mutable {
                body();
                end->mark();
            });
        } catch (const std::system_error& error) {
            return fail(std::string(what) + " could not be started: " + error.what());
        }
        thread.realtime_ = thread.configure(name, priority);
        return thread;
    }

    // Whether a thread was started and not yet joined or left.
    bool running() const noexcept { return thread_.joinable(); }
    // Whether real-time scheduling was asked for and granted.
    bool realtime() const noexcept { return realtime_; }

    // Joins the thread when it ends before `deadline`; otherwise leaves it
    // (detaches it) to end by itself. True when joined, and when there was
    // no thread. Idempotent.
    bool join_or_leave(Deadline deadline);

private:
    // The end of the thread, marked by the thread as its last step and
    // awaited by its owner. Shared by both, so that a thread left behind
    // still has it. The marking side holds a mutex for a few instructions, once.
    class End {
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

    // Names the thread and asks for its priority; true when real-time was granted.
    bool configure(std::string_view name, ThreadPriority priority) noexcept;

    std::thread thread_;
    std::shared_ptr<End> end_;
    bool realtime_ = false;
};

}  // namespace sfxd
