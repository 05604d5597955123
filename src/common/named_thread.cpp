#include "common/named_thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

namespace sfxd {

bool NamedThread::configure(std::string_view name, ThreadPriority priority) noexcept {
    char cut[kNameBytes + 1] = {};
    name.copy(cut, std::min(name.size(), kNameBytes));
    (void)pthread_setname_np(thread_.native_handle(), cut);
    if (priority != ThreadPriority::realtime) return false;
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR);
    return pthread_setschedparam(thread_.native_handle(), SCHED_RR, &param) == 0;
}

bool NamedThread::join_or_leave(Deadline deadline) {
    if (!thread_.joinable()) return true;
    if (end_->wait_until(deadline)) {
        thread_.join();
        return true;
    }
    thread_.detach();
    return false;
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        (void)join_or_leave(MonotonicClock::now());
        thread_ = std::move(other.thread_);
        end_ = std::move(other.end_);
        realtime_ = std::exchange(other.realtime_, false);
    }
    return *this;
}

NamedThread::~NamedThread() { (void)join_or_leave(MonotonicClock::now()); }

}  // namespace sfxd
