// The wake-up pipe between the main thread (close, and attach through the
// mixer's notice) and the output worker, which drains it.

#include "output/wake_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace sfxd::output {
namespace {

WakePipe make_pipe() {
    auto created = WakePipe::create();
    if (!created) ADD_FAILURE() << "pipe2 failed: " << created.error();
    return std::move(created.value());
}

TEST(WakePipeTest, BothEndsAreNonBlockingAndCloseOnExec) {
    const WakePipe pipe = make_pipe();
    for (const int fd : {pipe.read_fd(), pipe.write_fd()}) {
        SCOPED_TRACE(fd);
        ASSERT_GE(fd, 0);
        EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
}

TEST(WakePipeTest, DrainTellsWhetherTheCloseWasAskedAndEmptiesThePipe) {
    struct Case {
        const char* name;
        std::vector<uint64_t> values;
        bool closing;
    };
    const std::vector<Case> cases{
        {"nothing", {}, false},
        {"one attach", {WakePipe::kAttach}, false},
        {"attaches", {WakePipe::kAttach, WakePipe::kAttach, WakePipe::kAttach}, false},
        {"close", {WakePipe::kClose}, true},
        {"close among attaches", {WakePipe::kAttach, WakePipe::kClose, WakePipe::kAttach}, true},
        // Only attach leaves the worker running: an unknown value closes.
        {"unknown value", {7}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WakePipe pipe = make_pipe();
        for (const uint64_t value : c.values) pipe.signal(value);
        EXPECT_EQ(pipe.drain(), c.closing);
        EXPECT_FALSE(pipe.drain()) << "values left in the pipe";
    }
}

TEST(WakePipeTest, WaitReportsTimeoutWakeUpAndClose) {
    const WakePipe pipe = make_pipe();
    EXPECT_EQ(pipe.wait(0), WakePipe::Woken::no);
    pipe.signal(WakePipe::kAttach);
    EXPECT_EQ(pipe.wait(0), WakePipe::Woken::yes);
    EXPECT_EQ(pipe.wait(0), WakePipe::Woken::no);
    pipe.signal(WakePipe::kClose);
    EXPECT_EQ(pipe.wait(-1), WakePipe::Woken::close);
}

// A host that attaches faster than the worker wakes fills the pipe; the
// main thread must not block on it, and the worker still wakes.
TEST(WakePipeTest, SignalOnAFullPipeReturnsAndTheWakeUpStays) {
    const WakePipe pipe = make_pipe();
    const long capacity = ::fcntl(pipe.write_fd(), F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    for (long i = 0; i < 2 * capacity / 8; ++i) pipe.signal(WakePipe::kAttach);
    EXPECT_EQ(pipe.wait(0), WakePipe::Woken::yes);
}

TEST(WakePipeTest, OwnsItsDescriptorsThroughMoves) {
    WakePipe first = make_pipe();
    const int read_fd = first.read_fd();
    const int write_fd = first.write_fd();
    {
        WakePipe moved = std::move(first);
        EXPECT_EQ(first.read_fd(), -1);
        EXPECT_EQ(first.write_fd(), -1);
        EXPECT_EQ(moved.read_fd(), read_fd);
        first.signal(WakePipe::kClose);  // moved from: nothing happens
        moved.signal(WakePipe::kClose);
        EXPECT_TRUE(moved.drain());
    }
    // Closed once, by the pipe that held them last.
    for (const int fd : {read_fd, write_fd}) {
        errno = 0;
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
        EXPECT_EQ(errno, EBADF);
    }
}

}  // namespace
}  // namespace sfxd::output
