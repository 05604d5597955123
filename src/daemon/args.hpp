#pragma once
// The command line: which arguments start the daemon and the fatal texts of
// those that do not. Pure functions of the arguments; main thread.

#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace sfxd::daemon {

// The program name (argv[0]) is text like every argument: bytes that are not
// UTF-8 stop start-up with the same "unknown argument" failure.
Result<void> check_program_name(std::string_view program_name);

// The arguments after the program name; returns the sound directory.
Result<std::string> parse_args(std::span<const std::string> args);

}  // namespace sfxd::daemon
