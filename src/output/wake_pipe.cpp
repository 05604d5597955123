#include "output/wake_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace sfxd::output {

Result<WakePipe, int> WakePipe::create() noexcept {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
    return WakePipe(fds[0], fds[1]);
}

WakePipe::WakePipe(WakePipe&& other) noexcept
    : read_(std::exchange(other.read_, -1)), write_(std::exchange(other.write_, -1)) {}

WakePipe& WakePipe::operator=(WakePipe&& other) noexcept {
    if (this != &other) {
        close_both();
        read_ = std::exchange(other.read_, -1);
        write_ = std::exchange(other.write_, -1);
    }
    return *this;
}

WakePipe::~WakePipe() { close_both(); }

void WakePipe::close_both() noexcept {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
    read_ = -1;
    write_ = -1;
}

void WakePipe::signal(uint64_t value) const noexcept {
    if (write_ < 0) return;
    ssize_t written;
    do {
        written = ::write(write_, &value, sizeof value);
    } while (written < 0 && errno == EINTR);
    // EAGAIN: full, so a wake-up is already waiting. Anything else: the reader
    // is gone or the pipe broke; the reader's drain() finds that itself.
}

bool WakePipe::drain() const noexcept {
    bool closing = false;
    for (;;) {
        uint64_t value = 0;
        const ssize_t got = ::read(read_, &value, sizeof value);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return closing;
        if (got <= 0) return true;  // the pipe itself failed: nothing can wake us any more
        // Only closing writes anything but kAttach.
        if (value != kAttach) closing = true;
    }
}

WakePipe::Woken WakePipe::wait(int timeout_ms) const noexcept {
    pollfd fd{read_, POLLIN, 0};
    if (::poll(&fd, 1, timeout_ms) <= 0) return Woken::no;
    return drain() ? Woken::close : Woken::yes;
}

}  // namespace sfxd::output
