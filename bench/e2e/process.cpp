#include "process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sfxd::bench {

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleep_until_ns(int64_t deadline_ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline_ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(deadline_ns % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void sleep_for_ms(double ms) { sleep_until_ns(monotonic_ns() + static_cast<int64_t>(ms * 1e6)); }

LineCollector::LineCollector(int fd) : fd_(fd), thread_([this] { run(); }) {}

LineCollector::~LineCollector() {
    thread_.join();
    close(fd_);
}

void LineCollector::run() {
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const int64_t now = monotonic_ns();
        pending.append(buf, static_cast<size_t>(n));
        size_t newline = 0;
        std::lock_guard lock(mutex_);
        while ((newline = pending.find('\n')) != std::string::npos) {
            lines_.push_back({now, pending.substr(0, newline)});
            pending.erase(0, newline + 1);
        }
        changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    if (!pending.empty()) lines_.push_back({monotonic_ns(), pending});
    ended_ = true;
    changed_.notify_all();
}

std::optional<TimedLine> LineCollector::wait_for(const std::string& prefix, int timeout_ms) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (const TimedLine& line : lines_) {
            if (line.text.rfind(prefix, 0) == 0) return line;
        }
        if (ended_) return std::nullopt;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
}

std::vector<TimedLine> LineCollector::lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::optional<Child> Child::spawn(const std::vector<std::string>& argv, Options options) {
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (options.pipe_stdin && pipe2(in_pipe, O_CLOEXEC) != 0) return std::nullopt;
    if (options.collect_stdout && pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
    if (options.collect_stderr && pipe2(err_pipe, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        dup2(options.pipe_stdin ? in_pipe[0] : devnull, 0);
        dup2(options.collect_stdout ? out_pipe[1] : devnull, 1);
        dup2(options.collect_stderr ? err_pipe[1] : devnull, 2);
        if (devnull > 2) close(devnull);
        execvp(args[0], args.data());
        _exit(127);
    }
    Child child;
    child.pid_ = pid;
    if (options.pipe_stdin) {
        close(in_pipe[0]);
        child.stdin_fd_ = in_pipe[1];
    }
    if (options.collect_stdout) {
        close(out_pipe[1]);
        child.out_ = std::make_unique<LineCollector>(out_pipe[0]);
    }
    if (options.collect_stderr) {
        close(err_pipe[1]);
        child.err_ = std::make_unique<LineCollector>(err_pipe[0]);
    }
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), stdin_fd_(other.stdin_fd_), out_(std::move(other.out_)), err_(std::move(other.err_)) {
    other.pid_ = -1;
    other.stdin_fd_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = other.pid_;
        stdin_fd_ = other.stdin_fd_;
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        other.pid_ = -1;
        other.stdin_fd_ = -1;
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() {
    if (pid_ > 0) finish(2000);
}

bool Child::write_line(const std::string& line) {
    if (stdin_fd_ < 0) return false;
    const std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(stdin_fd_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

pid_t Child::detach() {
    close_stdin();
    out_.reset();
    err_.reset();
    const pid_t pid = pid_;
    pid_ = -1;
    return pid;
}

void Child::close_stdin() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
}

ChildUsage Child::finish(int timeout_ms) {
    close_stdin();
    ChildUsage usage;
    if (pid_ <= 0) return usage;
    const int64_t deadline = monotonic_ns() + static_cast<int64_t>(timeout_ms) * 1'000'000;
    int signals_sent = 0;
    for (;;) {
        if (auto done = reap(pid_, false)) {
            usage = *done;
            break;
        }
        if (monotonic_ns() > deadline) {
            kill(pid_, signals_sent == 0 ? SIGTERM : SIGKILL);
            ++signals_sent;
            if (signals_sent > 1) {
                if (auto done = reap(pid_, true)) usage = *done;
                break;
            }
        }
        sleep_for_ms(5);
    }
    pid_ = -1;
    // The collectors end once the child's end of the pipes is closed.
    out_.reset();
    err_.reset();
    return usage;
}

std::optional<ChildUsage> reap(pid_t pid, bool block) {
    int status = 0;
    rusage usage{};
    const pid_t done = wait4(pid, &status, block ? 0 : WNOHANG, &usage);
    if (done != pid) return std::nullopt;
    ChildUsage result;
    result.status = status;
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
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') tids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    closedir(d);
    return tids;
}

}  // namespace

ProcessCpu process_cpu(pid_t pid) {
    ProcessCpu cpu;
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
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
    cpu.stat_ns = (utime + stime) * (1'000'000'000LL / ticks);
    for (pid_t tid : tasks_of(pid)) {
        const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat";
        std::istringstream sched(read_text(path));
        long long run_ns = 0;
        if (sched >> run_ns) cpu.sched_ns += run_ns;
        std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status"));
        std::string line;
        while (std::getline(status, line)) {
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
        if (line.rfind("VmRSS:", 0) == 0) memory.rss_kb = std::stoll(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) memory.hwm_kb = std::stoll(line.substr(6));
    }
    return memory;
}

bool run_command(const std::vector<std::string>& argv) {
    auto child = Child::spawn(argv, {});
    if (!child) return false;
    const ChildUsage usage = child->finish(60'000);
    return WIFEXITED(usage.status) && WEXITSTATUS(usage.status) == 0;
}

}  // namespace sfxd::bench
