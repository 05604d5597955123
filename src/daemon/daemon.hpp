#pragma once
// The daemon's spine: the command line, the fixed start-up order and the
// command loop. Everything here runs on the main thread.

#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "output/audio_host.hpp"

namespace sfxd::daemon {

// The program name (argv[0]) is text like every argument: bytes that are not
// UTF-8 stop start-up with the same "unknown argument" failure.
Result<void> check_program_name(std::string_view program_name);

// The arguments after the program name; returns the sound directory.
Result<std::string> parse_args(std::span<const std::string> args);

// Start-up and the command loop over `stdin_fd`. Returns at end of input, or
// with the first fatal message once everything it held has been released.
Result<void> run(std::span<const std::string> args, output::AudioHost& host, int stdin_fd = 0);

}  // namespace sfxd::daemon
