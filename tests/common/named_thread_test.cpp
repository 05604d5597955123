// The OS layer's thread: its name and priority as the system sees them from
// the thread itself, a join when it ends in time, and, when it does not, an
// owner that returns at its deadline and leaves the thread to end by itself.

#include "common/named_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace sfxd {
namespace {

using namespace std::chrono_literals;

// What a test's thread shares with it: held by the thread through its own
// shared_ptr, so that a thread left behind can go on with it. The thread
// waits at the gate until the test opens it, then records what it saw.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool gate_open = false;
    bool ended = false;
    std::string name;
    int policy = -1;

    void open_gate() {
        const std::lock_guard lock(mutex);
        gate_open = true;
        changed.notify_all();
    }
    void wait_at_gate() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return gate_open; });
    }
    void record_and_end() {
        char own[32] = {};
        pthread_getname_np(pthread_self(), own, sizeof own);
        sched_param param{};
        int seen = -1;
        pthread_getschedparam(pthread_self(), &seen, &param);
        const std::lock_guard lock(mutex);
        name = own;
        policy = seen;
        ended = true;
        changed.notify_all();
    }
    bool wait_ended(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return ended; });
    }
};

Result<NamedThread> start_gated(const std::shared_ptr<Shared>& shared, std::string_view name,
                                ThreadPriority priority = ThreadPriority::normal) {
    return NamedThread::start(name, priority, "the test thread", [shared] {
        shared->wait_at_gate();
        shared->record_and_end();
    });
}

TEST(NamedThreadTest, TheThreadCarriesItsNameCutToWhatTheKernelKeeps) {
    const struct {
        std::string name;
        std::string seen;
    } cases[] = {
        {"sfxd-output", "sfxd-output"},
        {"fifteen-bytes-x", "fifteen-bytes-x"},
        {"a-name-of-twenty-one", "a-name-of-twent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto shared = std::make_shared<Shared>();
        auto thread = start_gated(shared, c.name);
        ASSERT_TRUE(thread) << thread.error();
        // Opened only now: start() names the thread after creating it.
        shared->open_gate();
        EXPECT_TRUE(thread->join_or_leave(MonotonicClock::now() + 10s));
        EXPECT_EQ(shared->name, c.seen);
    }
}

// Real-time where granted (root, CAP_SYS_NICE, RLIMIT_RTPRIO), which a test
// machine may or may not give: what start() reports is what the thread has.
TEST(NamedThreadTest, ThePriorityReportedIsTheOneTheThreadRunsAt) {
    const struct {
        ThreadPriority priority;
        const char* name;
    } cases[] = {{ThreadPriority::normal, "normal"}, {ThreadPriority::realtime, "realtime"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto shared = std::make_shared<Shared>();
        auto thread = start_gated(shared, "sfxd-test", c.priority);
        ASSERT_TRUE(thread) << thread.error();
        shared->open_gate();
        EXPECT_TRUE(thread->join_or_leave(MonotonicClock::now() + 10s));
        EXPECT_EQ(shared->policy, thread->realtime() ? SCHED_RR : SCHED_OTHER);
        if (c.priority == ThreadPriority::normal) {
            EXPECT_FALSE(thread->realtime());
        }
    }
}

TEST(NamedThreadTest, AThreadThatEndsInTimeIsJoined) {
    auto shared = std::make_shared<Shared>();
    shared->open_gate();
    auto thread = start_gated(shared, "sfxd-test");
    ASSERT_TRUE(thread) << thread.error();
    EXPECT_TRUE(thread->running());
    EXPECT_TRUE(thread->join_or_leave(MonotonicClock::now() + 10s));
    EXPECT_FALSE(thread->running());
    EXPECT_TRUE(shared->ended);  // joined: what it did is seen without a lock
    EXPECT_TRUE(thread->join_or_leave(MonotonicClock::now())) << "a second call has nothing to wait for";
}

// The deadline passes while the thread is blocked: the owner gets false at
// once and no longer holds the thread, which ends by itself when let go.
TEST(NamedThreadTest, AThreadBlockedPastTheDeadlineIsLeftToEndByItself) {
    auto shared = std::make_shared<Shared>();
    auto thread = start_gated(shared, "sfxd-test");
    ASSERT_TRUE(thread) << thread.error();
    EXPECT_FALSE(thread->join_or_leave(MonotonicClock::now() + 20ms));
    EXPECT_FALSE(thread->running());
    EXPECT_FALSE(shared->wait_ended(0ms)) << "left, not waited for";
    EXPECT_TRUE(thread->join_or_leave(MonotonicClock::now())) << "nothing left to wait for";
    shared->open_gate();
    EXPECT_TRUE(shared->wait_ended());
}

// Without a join_or_leave the owner neither waits nor ends the process:
// destroying or overwriting a running thread leaves it.
TEST(NamedThreadTest, DestroyingOrReplacingARunningThreadLeavesIt) {
    auto destroyed = std::make_shared<Shared>();
    auto replaced = std::make_shared<Shared>();
    {
        auto first = start_gated(destroyed, "sfxd-test");
        ASSERT_TRUE(first) << first.error();
        auto second = start_gated(replaced, "sfxd-test");
        ASSERT_TRUE(second) << second.error();
        NamedThread kept = std::move(second.value());
        kept = NamedThread();  // leaves `replaced`'s thread
        EXPECT_FALSE(kept.running());
    }  // leaves `destroyed`'s thread
    destroyed->open_gate();
    replaced->open_gate();
    EXPECT_TRUE(destroyed->wait_ended());
    EXPECT_TRUE(replaced->wait_ended());
}

// A library's own thread (here a plain std::thread, as a plugin makes one)
// started while the census runs is what appeared, and nothing that was there
// before; raised, it runs at the priority make_realtime() reports.
TEST(ThreadCensusTest, FindsTheThreadsStartedMeanwhileAndRaisesThem) {
    auto before = std::make_shared<Shared>();
    auto earlier = start_gated(before, "sfxd-test");
    ASSERT_TRUE(earlier) << earlier.error();

    std::mutex mutex;
    std::condition_variable changed;
    pid_t library_tid = 0;
    bool release = false;
    std::vector<pid_t> appeared;
    std::thread library;
    {
        const ThreadCensus census;
        EXPECT_TRUE(census.appeared().empty());
        library = std::thread([&] {
            std::unique_lock lock(mutex);
            library_tid = ::gettid();
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        });
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return library_tid != 0; });
        appeared = census.appeared();
    }
    EXPECT_EQ(appeared, std::vector<pid_t>{library_tid});
    const bool raised = make_realtime(library_tid);
    EXPECT_EQ(sched_getscheduler(library_tid), raised ? SCHED_RR : SCHED_OTHER);
    {
        const std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    library.join();
    before->open_gate();
    EXPECT_TRUE(earlier->join_or_leave(MonotonicClock::now() + 10s));
    const std::vector<pid_t> left = ThreadCensus::threads();
    EXPECT_EQ(std::count(left.begin(), left.end(), library_tid), 0) << "an ended thread is no longer listed";
    EXPECT_EQ(std::count(left.begin(), left.end(), ::gettid()), 1);
}

}  // namespace
}  // namespace sfxd
