#pragma once
// A thread with a name (seen in top, ps and a debugger), optionally asking
// for real-time scheduling, whose end its owner awaits with a deadline:
// joined when it ends in time, left behind otherwise.
//
// Threads: start(), join_or_leave() and the destructor on the owning thread;
// the body on the new thread. start() waits for a ThreadCensus in progress
// (kCensusPatience at most). Allocation: start() allocates the thread and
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
#include <vector>

#include <sys/types.h>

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
    // How long start() waits for a ThreadCensus to end before it starts the
    // thread anyway (which the census may then count as appeared).
    static constexpr std::chrono::milliseconds kCensusPatience{250};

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
        // A census running (ThreadCensus) is waited for, within a bound: a
        // call it watches may block on a server that hangs.
        const Starting starting;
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
    friend class ThreadCensus;
    // Starts and censuses exclude one another: a census waits for the starts
    // in progress to end, a start for the censuses to end (kCensusPatience at
    // most). Censuses may overlap: what one sees appear from another's call
    // is a library's too. A few instructions under the gate's mutex on
    // either side.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        unsigned starting = 0;
        unsigned censuses = 0;
    };
    static Gate& gate() noexcept;
    // One start in progress, from construction to destruction.
    class Starting {
    public:
        Starting();
        ~Starting();
        Starting(const Starting&) = delete;
        Starting& operator=(const Starting&) = delete;
    };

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

// The threads a call made behind the caller's back: a library that starts
// threads of its own (an audio plugin's client thread, made when its device
// is opened) gives no handle to them, but they are the threads of the process
// that appeared while the call ran. No NamedThread starts during a census, so
// that what appeared is the library's, not the program's own; another
// thread's library call may add its own threads meanwhile (and a NamedThread
// that waited kCensusPatience in vain starts anyway).
//
// Threads: any thread; censuses and NamedThread starts exclude one another
// (a census waits for the starts in progress, which take microseconds),
// censuses on several threads may overlap.
// Allocation and I/O: the constructor and appeared() read the process's
// thread list (/proc/self/task) and allocate the lists; not for real-time
// code.
class ThreadCensus {
public:
    ThreadCensus();
    ~ThreadCensus();
    ThreadCensus(const ThreadCensus&) = delete;
    ThreadCensus& operator=(const ThreadCensus&) = delete;

    // The kernel ids of the threads alive now that were not at construction.
    std::vector<pid_t> appeared() const;

    // The kernel ids of this process's threads, ascending; empty when the
    // list cannot be read.
    static std::vector<pid_t> threads();

private:
    static void end() noexcept;

    std::vector<pid_t> before_;
};

// Asks SCHED_RR at its lowest priority (ThreadPriority::realtime) for the
// thread of kernel id `tid` of this process; true when granted.
bool make_realtime(pid_t tid) noexcept;

}  // namespace sfxd
