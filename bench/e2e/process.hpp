#pragma once
// Child processes for the bench (the harness's, started and ended the
// bench's way), reaping a given-up child with its resource usage, the
// monotonic clock, and what /proc says about a process's CPU time and memory.

#include "harness/child_process.hpp"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sfxd::bench {

int64_t monotonic_ns();
void sleep_until_ns(int64_t deadline_ns);
void sleep_for_ms(double ms);

// The bench's children are the harness's: pipes as asked, /dev/null
// otherwise, output lines stamped with their arrival on the monotonic clock.
using harness::ChildProcess;
using harness::Output;
using harness::TimedLine;

struct Pipes {
    bool pipe_stdin = false;
    bool collect_stdout = false;
    bool collect_stderr = false;
};
// argv[0] is the program (a path, or a name looked up in PATH); nullopt when it cannot be started.
std::optional<ChildProcess> spawn_child(const std::vector<std::string>& argv, Pipes pipes);
// Closes stdin and waits; after timeout_ms sends SIGTERM, 5 ms later SIGKILL.
harness::ExitResult finish(ChildProcess& child, int timeout_ms);

struct ChildUsage {
    int64_t cpu_ns = 0;  // user + system, from wait4
    int status = 0;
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
