/*
 * Starts a child program with posix_spawnp, then feeds, watches and reaps it through one heap-held
 * Impl. ChildProcess::start builds the pipes, file actions and environment, and hands the output
 * pipes to a reader thread. That thread appends what arrives to the texts and line logs under
 * `mutex` and signals `changed`, on which the calls that wait for output sleep. The exit takes
 * another path: poll_exit reaps the child on the caller's thread and stores `result`, after which
 * the pid is no longer signalled or waited for. A byte in the wake pipe gets the reader out of
 * poll when it must close a pipe or stop.
 */
#include "harness/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>

extern char** environ;

namespace sfxd::harness {

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int error) {
    return std::string(std::strerror(error)) + " (errno " + std::to_string(error) + ")";
}

// Writing to a child that has gone away must give EPIPE, not end this process.
void ignore_sigpipe_once() {
    // The disposition belongs to the whole process, so one call is enough however many children
    // are started, and call_once keeps simultaneous starts from racing.
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Resetting to -1 makes a second close harmless. The error and teardown paths rely on this, as
// they may close the same variable twice, by which time the number could belong to another file.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Keeps our pipe ends off 0..2 in case this process itself runs with a
// standard descriptor closed; the spawn's dup2 onto 0..2 must not hit them.
int lift_fd(int fd) {
    if (fd > 2) return fd;
    // Picks the lowest free number from 3 up. The close-on-exec flag has to be asked for again
    // because a plain duplicate would not carry it.
    int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return lifted;
}

bool make_pipe(int fds[2]) {
    // O_CLOEXEC is set as the pipe is made, so a program started by another thread at that moment
    // cannot inherit an end and hold the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    fds[0] = lift_fd(fds[0]);
    fds[1] = lift_fd(fds[1]);
    return fds[0] >= 0 && fds[1] >= 0;
}

// Fractions are cut off, so 0.9 ms left already counts as 0, meaning expired. The cap of 1,000,000
// ms keeps the value within an int for poll; poll_exit and write ask again in their loops, so
// there it only splits a long wait into pieces.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, 1'000'000));
}

// A pidfd becomes readable when the process ends, which lets poll_exit sleep in poll until then.
// With -1, when the kernel or the headers lack the call, poll_exit falls back to short sleeps.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
#else
    (void)pid;
    return -1;
#endif
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Widens the seconds to 64 bits before multiplying. For example, 1 s 500,000 us of user time and
// 250,000 us of system time give 1,750,000,000 ns.
std::int64_t cpu_ns(const rusage& usage) {
    auto ns = [](const timeval& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_usec * 1000; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// Exactly one of `exited` and `signal` is filled in for a child that ended. wait4 is called
// without WUNTRACED, so a merely stopped child does not get here.
ExitResult decode_status(int status, const rusage& usage) {
    ExitResult result;
    result.cpu_ns = cpu_ns(usage);
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace

// ---------------------------------------------------------------- environment

EnvOverrides::EnvOverrides(std::initializer_list<std::pair<std::string, std::string>> values) {
    for (const auto& [name, value] : values) set(name, value);
}

EnvOverrides::EnvOverrides(const std::vector<std::pair<std::string, std::string>>& values) { set_all(values); }

// Changes are only appended, even for a name already in the list; which one wins is settled when
// they are applied in order.
EnvOverrides& EnvOverrides::set(std::string name, std::string value) {
    changes_.emplace_back(std::move(name), std::move(value));
    return *this;
}

EnvOverrides& EnvOverrides::unset(std::string name) {
    changes_.emplace_back(std::move(name), std::nullopt);
    return *this;
}

EnvOverrides& EnvOverrides::set_all(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) set(name, value);
    return *this;
}

// The other list goes after ours, so on a shared name its changes win.
EnvOverrides& EnvOverrides::merge(const EnvOverrides& later) {
    changes_.insert(changes_.end(), later.changes_.begin(), later.changes_.end());
    return *this;
}

std::vector<std::string> EnvOverrides::apply_to_current_environment() const {
    std::vector<std::pair<std::string, std::string>> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // Only the first '=' separates, so "A=b=c" gives the name "A" and the value "b=c". An
        // entry without one is dropped.
        auto eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        entries.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    // Replays the changes in order: set A=1, unset A, set A=2 adds A, erases it and adds it again
    // at the end with the value 2. Unsetting a name that is absent does nothing.
    for (const auto& [name, value] : changes_) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == name; });
        if (value) {
            if (it != entries.end()) it->second = *value;
            else entries.emplace_back(name, *value);
        } else if (it != entries.end()) {
            entries.erase(it);
        }
    }
    std::vector<std::string> result;
    result.reserve(entries.size());
    for (const auto& [name, value] : entries) result.push_back(name + "=" + value);
    return result;
}

// ---------------------------------------------------------------- exit result

std::string ExitResult::describe() const {
    std::ostringstream out;
    // The time-out note is added to whichever ending was seen, as in "killed by signal 9 (Killed),
    // after a time-out".
    if (exited) {
        out << "exit status " << exit_code;
    } else if (signal != 0) {
        out << "killed by signal " << signal << " (" << strsignal(signal) << ")";
    } else {
        out << "not ended";
    }
    if (timed_out) out << ", after a time-out";
    return out.str();
}

std::ostream& operator<<(std::ostream& out, const ExitResult& result) { return out << result.describe(); }

std::ostream& operator<<(std::ostream& out, const RunResult& result) {
    return out << result.exit << "; stdout: \"" << result.stdout_text << "\"; stderr: \"" << result.stderr_text << "\"";
}

// ---------------------------------------------------------------- process

// One output's lines with their arrival times; `partial` is the line being received.
struct LineLog {
    std::vector<TimedLine> lines;
    std::string partial;

    // Splits a chunk that may begin and end in mid-line. With `partial` holding "ab", the bytes
    // "c\nd\nef" add the lines "abc" and "d" and leave "ef" in `partial`. Lines completed by one
    // chunk share its time stamp.
    void add(std::string_view bytes, std::int64_t at_ns) {
        for (std::size_t newline = bytes.find('\n'); newline != std::string_view::npos; newline = bytes.find('\n')) {
            partial.append(bytes.substr(0, newline));
            lines.push_back({at_ns, std::move(partial)});
            // A moved-from string has an unspecified value, so it is cleared before the next line
            // is built in it.
            partial.clear();
            bytes.remove_prefix(newline + 1);
        }
        partial.append(bytes);
    }
    // Called at end of file, so that a last line without a newline is still listed. Output that
    // ended in a newline adds no empty line.
    void end(std::int64_t at_ns) {
        if (!partial.empty()) lines.push_back({at_ns, std::move(partial)});
        partial.clear();
    }
};

struct ChildProcess::Impl {
    // When this is -1, `result` is always set: the default constructor, a failed spawn and detach
    // all see to it. That keeps ChildProcess::wait from calling kill with -1, which would signal
    // every process we may signal.
    pid_t pid = -1;
    int pidfd = -1;
    int stdin_fd = -1;
    // Set once the child has been reaped. From then on the kernel may give the pid to another
    // process, so kill and wait4 are skipped when this has a value.
    std::optional<ExitResult> result;

    // Shared with the reader thread.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::string out_text;
    std::string err_text;
    LineLog out_lines;
    LineLog err_lines;
    // Offset in `err_text` of the first byte that wait_for_stderr_line has not returned yet.
    std::size_t err_cursor = 0;
    // Mirrors of "the descriptor is still open" that other threads can read under `mutex`, as
    // out_fd and err_fd themselves belong to the reader.
    bool out_open = false;
    bool err_open = false;
    // Requests are set under `mutex` and followed by wake(). The close requests stay set
    // afterwards, which is harmless because the reader also checks that the descriptor is still
    // open.
    bool close_out_request = false;
    bool close_err_request = false;
    bool stop_request = false;

    int out_fd = -1;  // owned by the reader thread once it runs
    int err_fd = -1;
    int wake_read = -1;
    int wake_write = -1;
    std::thread reader;

    ~Impl() {
        // Killing before waiting bounds the destructor, and waiting leaves no zombie. A child
        // already reaped or given up by detach is left alone.
        if (pid > 0 && !result) {
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        stop_reader();
        close_fd(stdin_fd);
        close_fd(pidfd);
    }

    void wake() {
        if (wake_write >= 0) {
            char byte = 1;
            [[maybe_unused]] ssize_t n = ::write(wake_write, &byte, 1);
        }
    }

    // The flag is set before the byte is sent, so the reader either sees it at the top of its loop
    // or is woken from poll to see it. Its descriptors may be closed here only because the join
    // has ended its use of them. Calling this again, or without a thread, is fine.
    void stop_reader() {
        if (reader.joinable()) {
            {
                std::lock_guard lock(mutex);
                stop_request = true;
            }
            wake();
            reader.join();
        }
        close_fd(out_fd);
        close_fd(err_fd);
        close_fd(wake_read);
        close_fd(wake_write);
    }

    void read_loop() {
        std::array<char, 65536> buffer{};
        for (;;) {
            {
                // Requests are handled here, on the thread that polls and reads these descriptors.
                // Closing them from another thread could let a reused number be polled or read by
                // mistake.
                std::lock_guard lock(mutex);
                if (stop_request) return;
                if (close_out_request && out_fd >= 0) {
                    close_fd(out_fd);
                    out_open = false;
                    changed.notify_all();
                }
                if (close_err_request && err_fd >= 0) {
                    close_fd(err_fd);
                    err_open = false;
                    changed.notify_all();
                }
            }
            std::array<pollfd, 3> fds{};
            nfds_t count = 0;
            // The wake pipe always takes slot 0, and the outputs take the next slots only while
            // open. With stdout closed, stderr sits in slot 1, hence the indexes kept below.
            fds[count++] = {wake_read, POLLIN, 0};
            int out_index = -1;
            int err_index = -1;
            if (out_fd >= 0) {
                out_index = static_cast<int>(count);
                fds[count++] = {out_fd, POLLIN, 0};
            }
            if (err_fd >= 0) {
                err_index = static_cast<int>(count);
                fds[count++] = {err_fd, POLLIN, 0};
            }
            // Waits without a time limit and without the lock, so callers can read the collected
            // text meanwhile. Once both outputs have ended, only the wake pipe can end the wait.
            int ready = ::poll(fds.data(), count, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0) {
                char drain[64];
                [[maybe_unused]] ssize_t n = ::read(wake_read, drain, sizeof drain);
            }
            auto pump = [&](int index, int& fd, std::string& text, LineLog& lines, bool& open) {
                // Any event counts, not just POLLIN: when the writers are gone poll may report
                // only POLLHUP, and the read that follows returns 0 and leads to the close.
                if (index < 0 || fds[static_cast<std::size_t>(index)].revents == 0) return;
                ssize_t n = ::read(fd, buffer.data(), buffer.size());
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
                // Taken before the lock, so that waiting for a caller who holds `mutex` does not
                // make the lines look later than they were.
                const std::int64_t at_ns = now_ns();
                std::lock_guard lock(mutex);
                if (n > 0) {
                    text.append(buffer.data(), static_cast<std::size_t>(n));
                    lines.add(std::string_view(buffer.data(), static_cast<std::size_t>(n)), at_ns);
                } else {
                    // Closing, clearing `open` and storing the last partial line happen under one
                    // lock, so a waiter who sees the output ended also sees its final line.
                    close_fd(fd);
                    open = false;
                    lines.end(at_ns);
                }
                changed.notify_all();
            };
            pump(out_index, out_fd, out_text, out_lines, out_open);
            pump(err_index, err_fd, err_text, err_lines, err_open);
        }
    }

    // Asks the reader to close one output's pipe (its flags given) and waits until it has.
    void close_reader(bool& request, const bool& open) {
        // The lock is dropped around wake() and then taken again. The predicate is tested before
        // sleeping, so a close that happens in between is not missed.
        std::unique_lock lock(mutex);
        request = true;
        lock.unlock();
        wake();
        lock.lock();
        changed.wait_for(lock, 5s, [&] { return !open || !reader.joinable(); });
    }

    // Waits for both output pipes to reach end of file, at most until `deadline`.
    void drain_output(Clock::time_point deadline) {
        std::unique_lock lock(mutex);
        changed.wait_until(lock, deadline, [&] { return !out_open && !err_open; });
    }

    // Checks at least once even with a timeout of 0, which is how running() uses it. Reaping
    // happens here, so the first caller to see the exit stores it and later calls return the
    // stored copy.
    std::optional<ExitResult> poll_exit(std::chrono::milliseconds timeout) {
        if (result) return result;
        if (pid <= 0) return result;
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            int status = 0;
            rusage usage{};
            pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
            if (done == pid) {
                result = decode_status(status, usage);
                close_fd(pidfd);
                return result;
            }
            // wait4 failed for good, for instance because the child was reaped elsewhere. How it
            // ended cannot be known, so the stored result has neither an exit nor a signal, and
            // later calls do not try again.
            if (done < 0 && errno != EINTR) {
                ExitResult lost;
                lost.exit_code = -1;
                result = lost;
                return result;
            }
            int left = remaining_ms(deadline);
            if (left == 0) return std::nullopt;
            if (pidfd >= 0) {
                pollfd fd{pidfd, POLLIN, 0};
                ::poll(&fd, 1, left);
            } else {
                // Without a pidfd the exit is looked for every 2 ms, or sooner when less time is
                // left.
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 2)));
            }
        }
    }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// An empty result stands for "nothing to wait for", so running() is false and wait() returns at
// once.
ChildProcess::ChildProcess() : impl_(std::make_unique<Impl>()) { impl_->result = ExitResult{}; }
ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
// Assigning over an object destroys its old Impl, which kills and reaps a child still running
// there. The moved-from object has no Impl and may only be destroyed or assigned to.
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

ChildProcess ChildProcess::start(std::vector<std::string> args, const EnvOverrides& env, SpawnOptions options) {
    ignore_sigpipe_once();
    auto impl = std::make_unique<Impl>();

    // Dresses the failure up as a child that has already ended: status 127, the reason as one full
    // stderr line, and both outputs marked closed. Callers can then wait and read as usual without
    // blocking.
    auto fail_spawn = [&](const std::string& why) {
        if (options.on_spawn_failure) options.on_spawn_failure("cannot start " + options.program + ": " + why);
        impl->stop_reader();
        close_fd(impl->stdin_fd);
        ExitResult failed;
        failed.exited = true;
        failed.exit_code = 127;
        impl->result = failed;
        impl->err_text = "spawn of " + options.program + " failed: " + why + "\n";
        impl->err_lines.add(impl->err_text, now_ns());
        return ChildProcess(std::move(impl));
    };

    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    auto close_all = [&] {
        for (int* fds : {in_pipe, out_pipe, err_pipe}) {
            close_fd(fds[0]);
            close_fd(fds[1]);
        }
    };
    if ((options.stdin_io.kind == Stdio::Kind::pipe && !make_pipe(in_pipe)) ||
        (options.stdout_io.kind == Stdio::Kind::pipe && !make_pipe(out_pipe)) ||
        (options.stderr_io.kind == Stdio::Kind::pipe && !make_pipe(err_pipe))) {
        // Saved first because the closes may change errno. Pipes not yet made are still -1 and are
        // skipped.
        int error = errno;
        close_all();
        return fail_spawn("pipe: " + errno_text(error));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves close-on-exec off on the target, so the child keeps descriptors 0 to 2 while the
    // original pipe ends go away.
    auto connect = [&](int target, const Stdio& io, int pipe_end, int file_flags) {
        switch (io.kind) {
            case Stdio::Kind::pipe: posix_spawn_file_actions_adddup2(&actions, pipe_end, target); break;
            case Stdio::Kind::dev_null:
                posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
                break;
            case Stdio::Kind::closed: posix_spawn_file_actions_addclose(&actions, target); break;
            case Stdio::Kind::file:
                posix_spawn_file_actions_addopen(&actions, target, io.path.c_str(), file_flags, 0644);
                break;
        }
    };
    connect(0, options.stdin_io, in_pipe[0], O_RDONLY);
    connect(1, options.stdout_io, out_pipe[1], O_WRONLY | O_CREAT | O_TRUNC);
    connect(2, options.stderr_io, err_pipe[1], O_WRONLY | O_CREAT | O_TRUNC);
    // Whatever else this process has open (with or without close-on-exec) stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // File actions run in the order they were added. Coming after the opens, this change of
    // directory does not affect relative Stdio paths, which are resolved against our own
    // directory.
    if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    // The empty mask starts the child with no signal blocked, whatever the calling thread blocks.
    // The attributes keep a copy, so `signals` can be reused below.
    posix_spawnattr_setsigmask(&attributes, &signals);
    // Our ignored SIGPIPE must not be inherited: the child starts with default dispositions.
    sigfillset(&signals);
    // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set
    // to reset.
    sigdelset(&signals, SIGKILL);
    sigdelset(&signals, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_text;
    argv_text.push_back(options.argv0.value_or(options.program));
    for (auto& arg : args) argv_text.push_back(std::move(arg));
    std::vector<char*> argv;
    // Pointers are taken only once `argv_text` is complete, since growing the vector could move
    // the strings and leave them dangling. The same goes for `env_text`, and both must live until
    // the spawn returns.
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env.apply_to_current_environment();
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int spawn_error = posix_spawnp(&pid, options.program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The child has its own copies now. If we kept a write end of an output pipe open, the reader
    // would never see end of file.
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    if (spawn_error != 0) {
        close_all();
        return fail_spawn(errno_text(spawn_error));
    }

    impl->pid = pid;
    impl->pidfd = open_pidfd(pid);
    impl->stdin_fd = in_pipe[1];
    impl->out_fd = out_pipe[0];
    impl->err_fd = err_pipe[0];
    impl->out_open = impl->out_fd >= 0;
    impl->err_open = impl->err_fd >= 0;
    // Lets write() honour its time limit when the pipe is full. The two ends of a pipe have
    // separate status flags, so the child's stdin still blocks as usual.
    if (impl->stdin_fd >= 0) ::fcntl(impl->stdin_fd, F_SETFL, O_NONBLOCK);
    if (options.close_stdin_at_start) close_fd(impl->stdin_fd);

    int wake[2] = {-1, -1};
    if (!make_pipe(wake)) {
        if (options.on_spawn_failure) options.on_spawn_failure("pipe: " + errno_text(errno));
    } else {
        impl->wake_read = wake[0];
        impl->wake_write = wake[1];
        // Moving the unique_ptr into the ChildProcess does not move the Impl, so this pointer
        // stays valid until ~Impl, which joins the thread first.
        Impl* raw = impl.get();
        impl->reader = std::thread([raw] { raw->read_loop(); });
    }
    return ChildProcess(std::move(impl));
}

pid_t ChildProcess::pid() const { return impl_->pid; }

pid_t ChildProcess::detach() {
    Impl& s = *impl_;
    s.stop_reader();
    close_fd(s.stdin_fd);
    close_fd(s.pidfd);
    // Must be read before `result` is overwritten: a child already reaped gives -1, as its pid is
    // no longer ours to hand out. Clearing `pid` afterwards keeps ~Impl from killing the child.
    const pid_t pid = s.result ? -1 : s.pid;
    s.pid = -1;
    s.result = ExitResult{};
    return pid;
}

bool ChildProcess::write(std::string_view bytes, std::chrono::milliseconds timeout) {
    Impl& s = *impl_;
    // One deadline covers the whole call and is not extended by progress; it is looked at only
    // when the pipe is full. When false is returned, part of `bytes` may already have been
    // delivered.
    const auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
        if (s.stdin_fd < 0) return false;
        ssize_t n = ::write(s.stdin_fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            int left = remaining_ms(deadline);
            if (left == 0) return false;
            pollfd fd{s.stdin_fd, POLLOUT, 0};
            ::poll(&fd, 1, left);
            continue;
        }
        return false;  // EPIPE: the child has closed its stdin or ended
    }
    return true;
}

void ChildProcess::close_stdin() { close_fd(impl_->stdin_fd); }

std::size_t ChildProcess::stdin_unread_bytes() const {
    int pending = 0;
    if (impl_->stdin_fd < 0 || ::ioctl(impl_->stdin_fd, FIONREAD, &pending) != 0) return 0;
    return static_cast<std::size_t>(pending);
}

std::optional<std::string> ChildProcess::wait_for_stderr_line(std::chrono::milliseconds timeout) {
    Impl& s = *impl_;
    std::unique_lock lock(s.mutex);
    std::size_t newline = std::string::npos;
    s.changed.wait_for(lock, timeout, [&] {
        newline = s.err_text.find('\n', s.err_cursor);
        return newline != std::string::npos || !s.err_open;
    });
    newline = s.err_text.find('\n', s.err_cursor);
    // An unfinished last line is not returned, and the cursor stays put. With "a\nbc\n" collected,
    // the first call returns "a" and moves the cursor to 2, the second returns "bc" and moves it
    // to 5.
    if (newline == std::string::npos) return std::nullopt;
    std::string line = s.err_text.substr(s.err_cursor, newline - s.err_cursor);
    s.err_cursor = newline + 1;
    return line;
}

bool ChildProcess::wait_for_stderr_text(std::string_view needle, std::chrono::milliseconds timeout) {
    Impl& s = *impl_;
    std::unique_lock lock(s.mutex);
    // The text is searched again after the wait because the predicate also turns true when stderr
    // ends without the needle.
    return s.changed.wait_for(lock, timeout, [&] {
        return s.err_text.find(needle) != std::string::npos || !s.err_open;
    }) && s.err_text.find(needle) != std::string::npos;
}

std::string ChildProcess::stderr_text() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->err_text;
}

std::string ChildProcess::stdout_text() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->out_text;
}

std::vector<TimedLine> ChildProcess::timed_lines(Output output) const {
    std::lock_guard lock(impl_->mutex);
    return output == Output::stdout_pipe ? impl_->out_lines.lines : impl_->err_lines.lines;
}

std::optional<TimedLine> ChildProcess::wait_for_line(Output output, std::string_view prefix,
                                                     std::chrono::milliseconds timeout) {
    Impl& s = *impl_;
    const LineLog& log = output == Output::stdout_pipe ? s.out_lines : s.err_lines;
    const bool& open = output == Output::stdout_pipe ? s.out_open : s.err_open;
    std::optional<TimedLine> found;
    // Kept between wake-ups so that each line is compared only once. Lines already there when the
    // call starts are looked at too.
    std::size_t checked = 0;
    std::unique_lock lock(s.mutex);
    s.changed.wait_for(lock, timeout, [&] {
        for (; checked < log.lines.size() && !found; ++checked) {
            if (log.lines[checked].text.starts_with(prefix)) found = log.lines[checked];
        }
        return found.has_value() || !open;
    });
    return found;
}

std::vector<std::string> ChildProcess::stderr_lines() const {
    std::string text = stderr_text();
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

void ChildProcess::close_stdout_reader() { impl_->close_reader(impl_->close_out_request, impl_->out_open); }

void ChildProcess::close_stderr_reader() { impl_->close_reader(impl_->close_err_request, impl_->err_open); }

std::optional<ExitResult> ChildProcess::try_wait(std::chrono::milliseconds timeout) {
    auto result = impl_->poll_exit(timeout);
    // The exit can be seen before the reader has taken the last output. The wait is bounded
    // because a grandchild that inherited a pipe can hold it open long after the child has ended.
    if (result) impl_->drain_output(Clock::now() + 2s);
    return result;
}

ExitResult ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (auto result = try_wait(timeout)) return *result;
    ::kill(impl_->pid, SIGKILL);
    // The child may have ended by itself just before the kill. The result then shows its own
    // ending, still with timed_out set.
    ExitResult killed = impl_->poll_exit(10s).value_or(ExitResult{});
    killed.timed_out = true;
    // Stored again with timed_out set, so that later calls report the same ending.
    impl_->result = killed;
    impl_->drain_output(Clock::now() + 2s);
    return killed;
}

bool ChildProcess::running() { return !impl_->poll_exit(0ms).has_value(); }

void ChildProcess::send_signal(int signal_number) {
    // An ended child keeps its pid until it is reaped, so with no `result` yet the signal cannot
    // reach an unrelated process.
    if (impl_->pid > 0 && !impl_->result) ::kill(impl_->pid, signal_number);
}

ExitResult ChildProcess::terminate(std::chrono::milliseconds grace) {
    send_signal(SIGTERM);
    return wait(grace);
}

// ---------------------------------------------------------------- one-shot runs

RunResult run_process(SpawnOptions options, std::vector<std::string> args, std::string_view stdin_bytes,
                      const EnvOverrides& env, std::chrono::milliseconds timeout) {
    // Writing and waiting share one time budget: with 30 s in all and 10 s spent writing, about 20
    // s remain for the exit.
    const auto deadline = Clock::now() + timeout;
    ChildProcess process = ChildProcess::start(std::move(args), env, std::move(options));
    // A child that ends without reading its input is not an error here.
    if (!stdin_bytes.empty()) (void)process.write(stdin_bytes, timeout);
    // Gives the child end of input; a program that reads stdin to its end would otherwise run
    // until the time-out.
    process.close_stdin();
    RunResult result;
    result.exit = process.wait(std::chrono::milliseconds(remaining_ms(deadline)));
    result.stdout_text = process.stdout_text();
    result.stderr_text = process.stderr_text();
    return result;
}

}  // namespace sfxd::harness
