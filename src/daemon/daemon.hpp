#pragma once
// The daemon's spine: the fixed start-up order and the command loop. Everything
// here runs on the main thread.

#include <span>
#include <string>

#include "common/result.hpp"
#include "output/audio_host.hpp"

namespace sfxd::daemon {

// Start-up and the command loop over `stdin_fd`. Returns at end of input, or
// with the first fatal message once everything it held has been released.
Result<void> run(std::span<const std::string> args, output::AudioHost& host, int stdin_fd = 0);

}  // namespace sfxd::daemon
