#include "protocol/status_line.hpp"

#include <poll.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace sfxd::protocol {

namespace {

std::atomic<int> status_fd{2};

// Re-entrant so that a thread already writing (for instance from a callback)
// can never deadlock itself. Never destroyed: a stream's line writer left
// blocked on a full stderr at exit may still hold it while the process ends.
std::recursive_mutex& stderr_lock() {
    static auto* const lock = new std::recursive_mutex;
    return *lock;
}

std::string_view prefix_of(StatusLine kind) {
    switch (kind) {
        case StatusLine::AudioOutputOn: return "info:audio output on ";
        case StatusLine::Ready: return "ready:";
        case StatusLine::InvalidCommand: return "invalid-command: ";
        case StatusLine::MissingSoundOrStop: return "invalid-command: expected 'sound' or 'stop' field";
        case StatusLine::SwitchedAudioOutput: return "info:switched audio output to ";
        case StatusLine::DeviceSwitchError: return "device-switch-error: ";
        case StatusLine::PlaybackError: return "playback-error: ";
        case StatusLine::Error: return "error: ";
        case StatusLine::StreamError: return "an error occurred on output stream: ";
    }
    return {};
}

// Writes every byte of `parts`, continuing after partial writes. Returns false
// when the descriptor refuses the data for good.
bool write_all(int fd, iovec* parts, int count) {
    while (count > 0) {
        const ssize_t written = ::writev(fd, parts, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Someone made our stderr non-blocking: wait until it drains.
                pollfd waiter{fd, POLLOUT, 0};
                if (::poll(&waiter, 1, -1) < 0 && errno != EINTR) return false;
                if (waiter.revents & (POLLERR | POLLNVAL)) return false;
                continue;
            }
            return false;  // EPIPE, EBADF, EIO...: nobody can read this line
        }
        auto left = static_cast<size_t>(written);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return true;
}

}  // namespace

void write_status_line(StatusLine kind, std::string_view argument) {
    const std::string_view prefix = prefix_of(kind);
    static constexpr char newline = '\n';
    iovec parts[3] = {
        {const_cast<char*>(prefix.data()), prefix.size()},
        {const_cast<char*>(argument.data()), argument.size()},
        {const_cast<char*>(&newline), 1},
    };
    std::lock_guard guard(stderr_lock());
    (void)write_all(status_fd.load(std::memory_order_relaxed), parts, 3);
}

void set_status_fd_for_tests(int fd) { status_fd.store(fd, std::memory_order_relaxed); }

}  // namespace sfxd::protocol
