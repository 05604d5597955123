#pragma once
// Child processes for the tests and the benches: a program started with real
// pipes on its standard descriptors, an adjusted environment, and a
// background reader that drains its stdout and stderr so that the child never
// blocks on a full pipe and stamps each line with the time it arrived.
//
// Threads: a ChildProcess is used from one thread at a time; its reader runs
// on a thread of its own, which it owns and joins. Everything here allocates
// freely and is never used by the daemon itself.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sfxd::harness {

// Changes to this process's environment for one child: variables set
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
    // Program to run: a path, or a bare name looked up in PATH.
    std::string program;
    // The child's argv[0] when set (any bytes); otherwise `program`.
    std::optional<std::string> argv0;
    Stdio stdin_io = Stdio::pipe();
    Stdio stdout_io = Stdio::pipe();
    Stdio stderr_io = Stdio::pipe();
    // With a stdin pipe: close our end at once, so the child's first read sees end of input.
    bool close_stdin_at_start = false;
    std::string working_dir;  // empty: ours
    // Called with the reason when the child cannot be started (the tests make it a failure).
    std::function<void(const std::string& why)> on_spawn_failure;
};

// How a child ended.
struct ExitResult {
    bool exited = false;  // ended by exit(); exit_code is valid
    int exit_code = -1;
    int signal = 0;           // terminating signal, 0 when it exited
    bool timed_out = false;   // did not end in time and was killed
    std::int64_t cpu_ns = 0;  // the child's user + system time, as its reaping reported it

    bool exited_with(int code) const { return exited && exit_code == code; }
    std::string describe() const;
};
std::ostream& operator<<(std::ostream& out, const ExitResult& result);

// One line of a child's output and when the reader got it, on the monotonic
// clock (CLOCK_MONOTONIC, which steady_clock reads), in nanoseconds.
struct TimedLine {
    std::int64_t at_ns = 0;
    std::string text;
};

enum class Output { stdout_pipe, stderr_pipe };

class ChildProcess {
public:
    // Starts `options.program` with `args` (not counting argv[0]). A spawn that
    // fails is passed to options.on_spawn_failure and yields a process that
    // "exited" with status 127 and the reason on its stderr.
    static ChildProcess start(std::vector<std::string> args, const EnvOverrides& env, SpawnOptions options);

    ChildProcess();   // no child: not running, pid() is -1
    ~ChildProcess();  // a child still running is killed (SIGKILL) and reaped
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const;
    // Gives the child up, still running: its pipes are closed and the caller reaps it.
    pid_t detach();

    // Writes all of `bytes` to the child's stdin. False when stdin is not a
    // pipe or already closed, when the child closed its end (EPIPE) or when the
    // pipe stayed full for `timeout`.
    bool write(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    void close_stdin();
    // Bytes written to stdin that the child has not read yet (0 once stdin is
    // closed): shows whether a child that ended ever read its input.
    std::size_t stdin_unread_bytes() const;

    // The next complete stderr line not yet returned by this call, without its
    // "\n"; nullopt on time-out or when stderr ended first.
    std::optional<std::string> wait_for_stderr_line(std::chrono::milliseconds timeout);
    // Waits until everything collected from stderr contains `needle`.
    bool wait_for_stderr_text(std::string_view needle, std::chrono::milliseconds timeout);

    std::string stderr_text() const;                // all stderr bytes collected so far
    std::string stdout_text() const;                // all stdout bytes collected so far
    std::vector<std::string> stderr_lines() const;  // complete lines so far, without "\n"
    // Every line of one output so far with its arrival time; a last line cut
    // off by the end of the output counts once the output has ended.
    std::vector<TimedLine> timed_lines(Output output) const;
    // The first line of `output` that starts with `prefix`, waiting up to
    // `timeout` for it; nullopt on time-out or when the output ended first.
    std::optional<TimedLine> wait_for_line(Output output, std::string_view prefix, std::chrono::milliseconds timeout);

    // Closes our read end of a stdout/stderr pipe: the child's later writes there fail with EPIPE.
    void close_stdout_reader();
    void close_stderr_reader();

    // Waits for the child to end; on time-out it is killed (SIGKILL) and reaped,
    // and the result says timed_out. After the exit the remaining output is
    // drained (bounded) so that stderr_text() is complete.
    ExitResult wait(std::chrono::milliseconds timeout);
    // Like wait() but leaves a child that is still running alone.
    std::optional<ExitResult> try_wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
    bool running();
    void send_signal(int signal_number);
    // SIGTERM, then SIGKILL when it has not ended after `grace`.
    ExitResult terminate(std::chrono::milliseconds grace = std::chrono::seconds(2));

private:
    struct Impl;
    explicit ChildProcess(std::unique_ptr<Impl> impl);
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
RunResult run_process(SpawnOptions options, std::vector<std::string> args, std::string_view stdin_bytes = {},
                      const EnvOverrides& env = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace sfxd::harness
