/*
 * Names and schedules threads, ends them by a deadline, and finds those that appeared during a
 * call. Starts and censuses meet at one process-wide gate: each waits for the other's count to
 * reach zero (a start only for a bounded time), raises its own, and lowers it when done.
 */
#include "common/named_thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <string>

namespace sfxd {

namespace {

sched_param lowest_realtime() noexcept {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR);
    return param;
}

}  // namespace

NamedThread::Gate& NamedThread::gate() noexcept {
    // Never destroyed: a thread left behind may start or census after exit() began.
    static Gate* const gate = new Gate();
    return *gate;
}

NamedThread::Starting::Starting() {
    Gate& g = gate();
    std::unique_lock lock(g.mutex);
    (void)g.changed.wait_for(lock, kCensusPatience, [&] { return g.censuses == 0; });
    // Raised under the lock that checked the censuses, so none can begin in between.
    ++g.starting;
}

NamedThread::Starting::~Starting() {
    Gate& g = gate();
    const std::lock_guard lock(g.mutex);
    --g.starting;
    g.changed.notify_all();
}

bool NamedThread::configure(std::string_view name, ThreadPriority priority) noexcept {
    // copy() adds no terminator; the extra zeroed byte supplies it, even for a name cut to 15
    // bytes.
    char cut[kNameBytes + 1] = {};
    name.copy(cut, std::min(name.size(), kNameBytes));
    (void)pthread_setname_np(thread_.native_handle(), cut);
    if (priority != ThreadPriority::realtime) return false;
    const sched_param param = lowest_realtime();
    return pthread_setschedparam(thread_.native_handle(), SCHED_RR, &param) == 0;
}

bool NamedThread::join_or_leave(Deadline deadline) {
    if (!thread_.joinable()) return true;
    if (end_->wait_until(deadline)) {
        // The end is already marked, so the join waits only for the thread's last instructions.
        thread_.join();
        return true;
    }
    thread_.detach();
    return false;
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    // Without this check a self-move would join or detach the very thread it should keep.
    if (this != &other) {
        (void)join_or_leave(MonotonicClock::now());
        thread_ = std::move(other.thread_);
        end_ = std::move(other.end_);
        realtime_ = std::exchange(other.realtime_, false);
    }
    return *this;
}

// A deadline of now joins a thread already marked as ended and detaches any other.
NamedThread::~NamedThread() { (void)join_or_leave(MonotonicClock::now()); }

ThreadCensus::ThreadCensus() {
    NamedThread::Gate& gate = NamedThread::gate();
    {
        std::unique_lock lock(gate.mutex);
        gate.changed.wait(lock, [&] { return gate.starting == 0; });
        // Raised before the list is read, so that starts hold back while before_ is taken.
        ++gate.censuses;
    }
    try {
        before_ = threads();
    } catch (...) {
        // No destructor runs after a throwing constructor; a count left raised would make every
        // later start wait out its patience.
        end();
        throw;
    }
}

ThreadCensus::~ThreadCensus() { end(); }

void ThreadCensus::end() noexcept {
    NamedThread::Gate& gate = NamedThread::gate();
    const std::lock_guard lock(gate.mutex);
    --gate.censuses;
    gate.changed.notify_all();
}

std::vector<pid_t> ThreadCensus::appeared() const {
    const std::vector<pid_t> now = threads();
    std::vector<pid_t> fresh;
    // Needs both lists ascending, as threads() returns them: {10, 12, 15} against {10, 12} gives
    // {15}.
    std::set_difference(now.begin(), now.end(), before_.begin(), before_.end(), std::back_inserter(fresh));
    return fresh;
}

std::vector<pid_t> ThreadCensus::threads() {
    std::vector<pid_t> ids;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        pid_t id = 0;
        const auto [last, parsed] = std::from_chars(name.data(), name.data() + name.size(), id);
        // The whole name must be a number; an entry parsed only in part is skipped.
        if (parsed == std::errc() && last == name.data() + name.size()) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool make_realtime(pid_t tid) noexcept {
    // Linux schedules threads, not processes: a thread's kernel id names it alone.
    const sched_param param = lowest_realtime();
    return sched_setscheduler(tid, SCHED_RR, &param) == 0;
}

}  // namespace sfxd
