/*
 * Checks the exact bytes that write_status_line sends to its descriptor, using a pipe in place of
 * standard error. CapturedStatus redirects the process-wide status descriptor for its lifetime, so
 * a test writes first, then drains the pipe and compares the text. The tests cover the wording of
 * the templates, whole lines under concurrent writers, and destinations that refuse the write. As
 * the descriptor is shared state, each test puts 2 back before it ends.
 */
#include "protocol/status_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include <string>
#include <thread>
#include <vector>

namespace sfxd::protocol {
namespace {

// Points the status writer at a pipe for one test.
class CapturedStatus {
public:
    CapturedStatus() {
        EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
        ::fcntl(fds_[0], F_SETPIPE_SZ, 1 << 20);
        set_status_fd_for_tests(fds_[1]);
    }
    ~CapturedStatus() {
        // Redirected back before the pipe closes, so that no later status line goes to a closed or
        // reused descriptor number.
        set_status_fd_for_tests(2);
        close_reader();
        ::close(fds_[1]);
    }
    // The write end is still open, so a blocking read would wait forever once the pipe is empty.
    // Non-blocking, it returns -1 there and the loop ends. Call it only after the writes are done.
    std::string drain() {
        ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        std::string text;
        char chunk[65536];
        for (ssize_t n; (n = ::read(fds_[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
        return text;
    }
    void close_reader() {
        // The check lets a test close the reader early and the destructor call this again without
        // closing the number twice.
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

TEST(StatusLine, EveryTemplateByteForByte) {
    CapturedStatus status;
    write_status_line(StatusLine::AudioOutputOn, "default");
    write_status_line(StatusLine::Ready, "3");
    write_status_line(StatusLine::InvalidCommand, "trailing comma at line 1 column 18");
    write_status_line(StatusLine::MissingSoundOrStop);
    write_status_line(StatusLine::SwitchedAudioOutput, "hw:1");
    write_status_line(StatusLine::DeviceSwitchError, "failed to open default audio output: NoDevice");
    // The newline inside the argument is expected to come out unescaped, so this one call yields
    // two lines of output.
    write_status_line(StatusLine::PlaybackError, "unknown sound: a\nb");
    write_status_line(StatusLine::Error, "--sound-dir is required");
    write_status_line(StatusLine::StreamError,
                      "A backend-specific error has occurred: `alsa::poll()` returned POLLERR");
    EXPECT_EQ(status.drain(), "info:audio output on default\n"
                              "ready:3\n"
                              "invalid-command: trailing comma at line 1 column 18\n"
                              "invalid-command: expected 'sound' or 'stop' field\n"
                              "info:switched audio output to hw:1\n"
                              "device-switch-error: failed to open default audio output: NoDevice\n"
                              "playback-error: unknown sound: a\nb\n"
                              "error: --sound-dir is required\n"
                              "an error occurred on output stream: A backend-specific error has occurred: "
                              "`alsa::poll()` returned POLLERR\n");
}

TEST(StatusLine, LinesFromManyThreadsNeverMix) {
    CapturedStatus status;
    constexpr int kThreads = 8;
    // 8 threads x 100 lines of 1017 to 1024 bytes make 816,400 bytes, below the 1,048,576
    // requested for the pipe. Raising either constant can block the writers, and the join with
    // them.
    constexpr int kLines = 100;  // all of it fits in the pipe: no reader needed
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            // Letter and length both identify the thread: t = 2 writes 1002 times 'c'. A line cut
            // short or mixed with another then fails one of the checks below.
            const std::string argument(1000 + t, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) write_status_line(StatusLine::PlaybackError, argument);
        });
    }
    for (auto& writer : writers) writer.join();
    const std::string text = status.drain();
    size_t lines = 0;
    for (size_t begin = 0; begin < text.size();) {
        const size_t end = text.find('\n', begin);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(begin, end - begin);
        ASSERT_EQ(line.rfind("playback-error: ", 0), 0u);
        // 16 is the length of "playback-error: ".
        const std::string argument = line.substr(16);
        ASSERT_FALSE(argument.empty());
        EXPECT_EQ(argument, std::string(argument.size(), argument[0]));
        EXPECT_EQ(argument.size(), 1000u + static_cast<size_t>(argument[0] - 'a'));
        ++lines;
        begin = end + 1;
    }
    EXPECT_EQ(lines, size_t{kThreads * kLines});
}

// With its default action SIGPIPE would end the test process at the first write, before EPIPE
// could be returned.
TEST(StatusLine, UnwritableDestinationDropsTheLineWithoutHarm) {
    ::signal(SIGPIPE, SIG_IGN);
    {
        CapturedStatus status;
        status.close_reader();  // a pipe whose reader has gone: EPIPE
        write_status_line(StatusLine::PlaybackError, "nobody reads this");
    }
    set_status_fd_for_tests(-1);  // a closed descriptor: EBADF
    write_status_line(StatusLine::PlaybackError, "nor this");
    set_status_fd_for_tests(2);
    // Getting this far is the check: neither write crashed or blocked.
    SUCCEED();
}

}  // namespace
}  // namespace sfxd::protocol
