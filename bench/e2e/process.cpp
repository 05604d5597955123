/*
 * Starts and ends the bench's child processes, keeps its time on CLOCK_MONOTONIC, and reads CPU
 * time and memory out of /proc. Children come from spawn_child and end through finish; run_command
 * chains the two. The /proc readers share two small helpers that return empty results for what
 * they cannot open, so a process that has gone gives zeros or an empty map. CPU figures are
 * running totals, so a caller measures an interval by subtracting two readings.
 */
#include "process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sfxd::bench {

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The deadline is absolute, so a sleep cut short by a signal resumes towards the same instant and
// a loop of frames gathers no drift.
void sleep_until_ns(int64_t deadline_ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline_ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(deadline_ns % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void sleep_for_ms(double ms) { sleep_until_ns(monotonic_ns() + static_cast<int64_t>(ms * 1e6)); }

std::optional<ChildProcess> spawn_child(const std::vector<std::string>& argv, Pipes pipes) {
    if (argv.empty()) return std::nullopt;
    harness::SpawnOptions options;
    options.program = argv[0];
    options.stdin_io = pipes.pipe_stdin ? harness::Stdio::pipe() : harness::Stdio::dev_null();
    options.stdout_io = pipes.collect_stdout ? harness::Stdio::pipe() : harness::Stdio::dev_null();
    options.stderr_io = pipes.collect_stderr ? harness::Stdio::pipe() : harness::Stdio::dev_null();
    bool failed = false;
    options.on_spawn_failure = [&failed](const std::string&) { failed = true; };
    // The program is passed in the options, so the arguments start after argv[0].
    ChildProcess child = ChildProcess::start({argv.begin() + 1, argv.end()}, {}, std::move(options));
    if (failed) return std::nullopt;
    return child;
}

harness::ExitResult finish(ChildProcess& child, int timeout_ms) {
    child.close_stdin();
    // A child that ends by itself on end of input keeps its own exit result; signals are for one
    // that outlasts the timeout.
    if (auto ended = child.try_wait(std::chrono::milliseconds(timeout_ms))) return *ended;
    child.send_signal(SIGTERM);
    return child.wait(std::chrono::milliseconds(5));
}

std::optional<ChildUsage> reap(pid_t pid, bool block) {
    int status = 0;
    rusage usage{};
    const pid_t done = wait4(pid, &status, block ? 0 : WNOHANG, &usage);
    // With WNOHANG, wait4 gives 0 while the child still runs and -1 on error; both become nullopt.
    if (done != pid) return std::nullopt;
    ChildUsage result;
    result.status = status;
    // Seconds and microseconds are summed apart: 1.2 s user and 0.9 s system give 1 s + 1,100,000
    // us = 2,100,000,000 ns.
    result.cpu_ns = (static_cast<int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1'000'000'000 +
                    (static_cast<int64_t>(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000;
    return result;
}

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<pid_t> tasks_of(pid_t pid) {
    std::vector<pid_t> tids;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return tids;
    while (dirent* entry = readdir(d)) {
        // Thread ids are the numeric names; this skips "." and "..".
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
            tids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    closedir(d);
    return tids;
}

}  // namespace

ProcessCpu process_cpu(pid_t pid) {
    ProcessCpu cpu;
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself hold spaces or ')', so fields are counted from the last
    // ')'.
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return cpu;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    // Fields after the name start at 3 (state); utime is 14, stime 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) utime = std::stoll(field);
        if (index == 15) stime = std::stoll(field);
    }
    const long ticks = sysconf(_SC_CLK_TCK);
    // At 100 ticks a second a tick is 10,000,000 ns, so 250 ticks give 2.5 s.
    cpu.stat_ns = (utime + stime) * (1'000'000'000LL / ticks);
    for (pid_t tid : tasks_of(pid)) {
        const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat";
        std::istringstream sched(read_text(path));
        long long run_ns = 0;
        // The first number in schedstat is the run time in ns; a thread that ended since the
        // listing adds nothing.
        if (sched >> run_ns) cpu.sched_ns += run_ns;
        std::istringstream status(
            read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status"));
        std::string line;
        while (std::getline(status, line)) {
            // Matching at position 0 keeps out "nonvoluntary_ctxt_switches:"; 24 is the prefix's
            // length.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) cpu.wakeups += std::atoll(line.c_str() + 24);
        }
    }
    cpu.ok = true;
    return cpu;
}

std::map<pid_t, std::pair<std::string, int64_t>> thread_cpu(pid_t pid) {
    std::map<pid_t, std::pair<std::string, int64_t>> result;
    for (pid_t tid : tasks_of(pid)) {
        const std::string base = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
        std::istringstream sched(read_text(base + "/schedstat"));
        long long run_ns = 0;
        // A thread that ended after the listing is left out, not reported as 0.
        if (!(sched >> run_ns)) continue;
        std::string name = read_text(base + "/comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        result[tid] = {name, run_ns};
    }
    return result;
}

Memory process_memory(pid_t pid) {
    Memory memory;
    std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        // stoll skips the padding before the number and stops at the " kB" after it.
        if (line.rfind("VmRSS:", 0) == 0) memory.rss_kb = std::stoll(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) memory.hwm_kb = std::stoll(line.substr(6));
    }
    return memory;
}

bool run_command(const std::vector<std::string>& argv) {
    auto child = spawn_child(argv, {});
    return child && finish(*child, 60'000).exited_with(0);
}

}  // namespace sfxd::bench
