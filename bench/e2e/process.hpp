#pragma once
// Child processes for the bench: spawning with pipes, lines read from their
// output with arrival times, reaping with resource usage, and what /proc says
// about a process's CPU time and memory.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sfxd::bench {

int64_t monotonic_ns();
void sleep_until_ns(int64_t deadline_ns);
void sleep_for_ms(double ms);

// One line of a child's output and when it arrived.
struct TimedLine {
    int64_t at_ns;
    std::string text;
};

// Reads a descriptor on a thread of its own until end of file.
class LineCollector {
public:
    explicit LineCollector(int fd);
    ~LineCollector();
    LineCollector(const LineCollector&) = delete;
    LineCollector& operator=(const LineCollector&) = delete;

    // The first line that starts with prefix, waiting up to timeout_ms.
    std::optional<TimedLine> wait_for(const std::string& prefix, int timeout_ms);
    std::vector<TimedLine> lines();

private:
    void run();
    int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TimedLine> lines_;
    bool ended_ = false;
    std::thread thread_;
};

struct ChildUsage {
    int64_t cpu_ns = 0;  // user + system, from wait4
    int status = 0;
};

// A child with optional pipes on its standard streams.
class Child {
public:
    struct Options {
        bool pipe_stdin = false;
        bool collect_stdout = false;
        bool collect_stderr = false;
    };
    static std::optional<Child> spawn(const std::vector<std::string>& argv, Options options);
    Child() = default;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }
    // Gives up the handle; the caller reaps the process.
    pid_t detach();
    bool write_line(const std::string& line);
    void close_stdin();
    LineCollector* out() { return out_.get(); }
    LineCollector* err() { return err_.get(); }
    // Closes stdin and waits; after timeout_ms sends SIGTERM, later SIGKILL.
    ChildUsage finish(int timeout_ms);

private:
    void release();
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::unique_ptr<LineCollector> out_;
    std::unique_ptr<LineCollector> err_;
};

// Non-blocking (or blocking) reaping of one child with its CPU use.
std::optional<ChildUsage> reap(pid_t pid, bool block);

// CPU time of a whole process: the sum over its threads of the scheduler's
// run time (ns), and utime + stime from /proc/<pid>/stat (clock ticks).
// wakeups: the threads' voluntary context switches, each a sleep that a
// wake-up ended (or will end).
struct ProcessCpu {
    int64_t sched_ns = 0;
    int64_t stat_ns = 0;
    int64_t wakeups = 0;
    bool ok = false;
};
ProcessCpu process_cpu(pid_t pid);

// Run time per thread (ns) with the thread's name.
std::map<pid_t, std::pair<std::string, int64_t>> thread_cpu(pid_t pid);

struct Memory {
    int64_t rss_kb = 0;
    int64_t hwm_kb = 0;
};
Memory process_memory(pid_t pid);

// Runs a command to the end; true when it exits with status 0.
bool run_command(const std::vector<std::string>& argv);

}  // namespace sfxd::bench
