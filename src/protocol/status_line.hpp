#pragma once
// The status line protocol: every line sfxd writes on standard error goes
// through write_status_line, one whole line per write under one process-wide
// lock, so lines from the main thread and the output workers never mix.

#include <string_view>

namespace sfxd::protocol {

enum class StatusLine {
    AudioOutputOn,        // "info:audio output on {}"
    Ready,                // "ready:{}"
    InvalidCommand,       // "invalid-command: {}"
    MissingSoundOrStop,   // "invalid-command: expected 'sound' or 'stop' field" (no argument)
    SwitchedAudioOutput,  // "info:switched audio output to {}"
    DeviceSwitchError,    // "device-switch-error: {}"
    PlaybackError,        // "playback-error: {}"
    Error,                // "error: {}"
    StreamError,          // "an error occurred on output stream: {}"
};

// Writes the line to standard error and returns once the kernel has it. Safe
// from any thread; allocates nothing. A line that cannot be written (stderr
// closed, a pipe without reader) is dropped: the daemon keeps serving, since
// its sounds are still wanted even when nobody reads its messages.
void write_status_line(StatusLine kind, std::string_view argument = {});

// The descriptor lines go to; tests point it at a pipe. Defaults to 2.
void set_status_fd_for_tests(int fd);

}  // namespace sfxd::protocol
