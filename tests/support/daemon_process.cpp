/*
 * Binds the shared process harness to this test suite. The overloads funnel into one call to the
 * harness, and SpawnOptions supplies the daemon binary and failure handler that callers may
 * replace field by field.
 */
#include "support/daemon_process.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace sfxd::test {

SpawnOptions::SpawnOptions() {
    program = SFXD_BINARY;
    // ADD_FAILURE marks the running test as failed but lets it continue, so callers still get an
    // object or result back.
    on_spawn_failure = [](const std::string& why) { ADD_FAILURE() << why; };
}

DaemonProcess DaemonProcess::start(std::vector<std::string> args, const EnvOverrides& env, SpawnOptions options) {
    return DaemonProcess(ChildProcess::start(std::move(args), env, std::move(options)));
}

RunResult run_process(std::string program, std::vector<std::string> args, std::string_view stdin_bytes,
                      const EnvOverrides& env, std::chrono::milliseconds timeout) {
    SpawnOptions options;
    options.program = std::move(program);
    return run_process(std::move(options), std::move(args), stdin_bytes, env, timeout);
}

RunResult run_process(SpawnOptions options, std::vector<std::string> args, std::string_view stdin_bytes,
                      const EnvOverrides& env, std::chrono::milliseconds timeout) {
    // The harness:: qualifier matters: unqualified, this call would pick this same overload and
    // recurse without end.
    return harness::run_process(std::move(options), std::move(args), stdin_bytes, env, timeout);
}

RunResult run_daemon(std::vector<std::string> args, std::string_view stdin_bytes, const EnvOverrides& env,
                     std::chrono::milliseconds timeout) {
    return run_process(SFXD_BINARY, std::move(args), stdin_bytes, env, timeout);
}

}  // namespace sfxd::test
