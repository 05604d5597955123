#pragma once
// Child processes for the tests: the daemon (or any program) started with
// real pipes on its standard descriptors, an adjusted environment, and a
// background reader that drains its stdout and stderr so that the child never
// blocks on a full pipe.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sfxd::test {

using namespace std::chrono_literals;

// Changes to the test process's environment for one child: variables set
// (added or replaced) and variables removed, applied in order, later wins.
class EnvOverrides {
public:
    EnvOverrides() = default;
    EnvOverrides(std::initializer_list<std::pair<std::string, std::string>> values);
    EnvOverrides(const std::vector<std::pair<std::string, std::string>>& values);  // NOLINT: implicit on purpose

    EnvOverrides& set(std::string name, std::string value);
    EnvOverrides& unset(std::string name);
    EnvOverrides& set_all(const std::vector<std::pair<std::string, std::string>>& values);
    EnvOverrides& merge(const EnvOverrides& later);

    // The current environment with the changes applied, as NAME=VALUE texts.
    std::vector<std::string> apply_to_current_environment() const;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> changes_;
};

// What one standard descriptor of the child is connected to.
struct Stdio {
    enum class Kind { pipe, dev_null, closed, file };
    Kind kind = Kind::pipe;
    std::string path;  // for Kind::file: opened read-only for stdin, truncated for stdout/stderr

    static Stdio pipe() { return {Kind::pipe, {}}; }
    static Stdio dev_null() { return {Kind::dev_null, {}}; }
    static Stdio closed() { return {Kind::closed, {}}; }
    static Stdio file(std::string file_path) { return {Kind::file, std::move(file_path)}; }
};

struct SpawnOptions {
    // Program to run: a path, or a bare name looked up in PATH. Defaults to the built daemon.
    std::string program = SFXD_BINARY;
    // The child's argv[0] when set (any bytes); otherwise `program`.
    std::optional<std::string> argv0;
    Stdio stdin_io = Stdio::pipe();
    Stdio stdout_io = Stdio::pipe();
    Stdio stderr_io = Stdio::pipe();
    // With a stdin pipe: close our end at once, so the child's first read sees end of input.
    bool close_stdin_at_start = false;
    std::string working_dir;  // empty: the test's own
};

// How a child ended.
struct ExitResult {
    bool exited = false;     // ended by exit(); exit_code is valid
    int exit_code = -1;
    int signal = 0;          // terminating signal, 0 when it exited
    bool timed_out = false;  // did not end in time and was killed

    bool exited_with(int code) const { return exited && exit_code == code; }
    std::string describe() const;
};
std::ostream& operator<<(std::ostream& out, const ExitResult& result);

class DaemonProcess {
public:
    // Starts `options.program` with `args` (not counting argv[0]). A spawn that
    // fails is reported as a test failure and yields a process that "exited" with
    // status 127 and the reason on its stderr.
    static DaemonProcess start(std::vector<std::string> args, const EnvOverrides& env = {},
                               SpawnOptions options = {});

    DaemonProcess();  // no child: not running, pid() is -1
    ~DaemonProcess();  // a child still running is killed (SIGKILL) and reaped
    DaemonProcess(DaemonProcess&&) noexcept;
    DaemonProcess& operator=(DaemonProcess&&) noexcept;
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const;

    // Writes all of `bytes` to the child's stdin. False when stdin is not a
    // pipe or already closed, when the child closed its end (EPIPE) or when the
    // pipe stayed full for `timeout`.
    bool write(std::string_view bytes, std::chrono::milliseconds timeout = 60s);
    void close_stdin();
    // Bytes written to stdin that the child has not read yet (0 once stdin is
    // closed): shows whether a child that ended ever read its input.
    std::size_t stdin_unread_bytes() const;

    // The next complete stderr line not yet returned by this call, without its
    // "\n"; nullopt on time-out or when stderr ended first.
    std::optional<std::string> wait_for_stderr_line(std::chrono::milliseconds timeout);
    // Waits until everything collected from stderr contains `needle`.
    bool wait_for_stderr_text(std::string_view needle, std::chrono::milliseconds timeout);

    std::string stderr_text() const;  // all stderr bytes collected so far
    std::string stdout_text() const;  // all stdout bytes collected so far
    std::vector<std::string> stderr_lines() const;  // complete lines so far, without "\n"

    // Closes our read end of a stdout/stderr pipe: the child's later writes there fail with EPIPE.
    void close_stdout_reader();
    void close_stderr_reader();

    // Waits for the child to end; on time-out it is killed (SIGKILL) and reaped,
    // and the result says timed_out. After the exit the remaining output is
    // drained (bounded) so that stderr_text() is complete.
    ExitResult wait(std::chrono::milliseconds timeout);
    // Like wait() but leaves a child that is still running alone.
    std::optional<ExitResult> try_wait(std::chrono::milliseconds timeout = 0ms);
    bool running();
    void send_signal(int signal_number);
    // SIGTERM, then SIGKILL when it has not ended after `grace`.
    ExitResult terminate(std::chrono::milliseconds grace = 2s);

private:
    struct Impl;
    explicit DaemonProcess(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

struct RunResult {
    ExitResult exit;
    std::string stdout_text;
    std::string stderr_text;

    bool timed_out() const { return exit.timed_out; }
};
std::ostream& operator<<(std::ostream& out, const RunResult& result);

// Runs a program to its end: `stdin_bytes` written then stdin closed.
RunResult run_process(std::string program, std::vector<std::string> args, std::string_view stdin_bytes = {},
                      const EnvOverrides& env = {}, std::chrono::milliseconds timeout = 30s);
// The same with every spawn option.
RunResult run_process(SpawnOptions options, std::vector<std::string> args, std::string_view stdin_bytes = {},
                      const EnvOverrides& env = {}, std::chrono::milliseconds timeout = 30s);

// The same for the built daemon.
RunResult run_daemon(std::vector<std::string> args, std::string_view stdin_bytes = {},
                     const EnvOverrides& env = {}, std::chrono::milliseconds timeout = 30s);

}  // namespace sfxd::test
