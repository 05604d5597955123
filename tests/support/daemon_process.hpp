#pragma once
// Child processes for the tests: the shared harness's ChildProcess, which by
// default starts the built daemon and reports a child that cannot be started
// as a failure of the running test.

#include "harness/child_process.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sfxd::test {

using namespace std::chrono_literals;

using harness::EnvOverrides;
using harness::ExitResult;
using harness::Output;
using harness::RunResult;
using harness::Stdio;
using harness::TimedLine;

// The harness's options with the built daemon as the program and a spawn
// failure as a test failure.
struct SpawnOptions : harness::SpawnOptions {
    SpawnOptions();
};

class DaemonProcess : public harness::ChildProcess {
public:
    // Starts `options.program` (the daemon by default) with `args`; see ChildProcess::start.
    static DaemonProcess start(std::vector<std::string> args, const EnvOverrides& env = {}, SpawnOptions options = {});

    DaemonProcess() = default;
    explicit DaemonProcess(harness::ChildProcess&& process) : ChildProcess(std::move(process)) {}
};

// Runs a program to its end: `stdin_bytes` written then stdin closed.
RunResult run_process(std::string program, std::vector<std::string> args, std::string_view stdin_bytes = {},
                      const EnvOverrides& env = {}, std::chrono::milliseconds timeout = 30s);
// The same with every spawn option.
RunResult run_process(SpawnOptions options, std::vector<std::string> args, std::string_view stdin_bytes = {},
                      const EnvOverrides& env = {}, std::chrono::milliseconds timeout = 30s);

// The same for the built daemon.
RunResult run_daemon(std::vector<std::string> args, std::string_view stdin_bytes = {}, const EnvOverrides& env = {},
                     std::chrono::milliseconds timeout = 30s);

}  // namespace sfxd::test
