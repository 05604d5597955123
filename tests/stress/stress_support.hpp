#pragma once
// Helpers of the stress suite: figures read from /proc for a running daemon,
// run sizes (quick by default, full when SFXD_STRESS_LONG=1), the figure
// report, ordered markers in the command stream, dropout detection in a
// recorded steady tone, and WAV files too large to build in memory.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/daemon_process.hpp"
#include "support/wav_file.hpp"

namespace sfxd::test::stress {

// ---------------------------------------------------------------- run sizes

// SFXD_STRESS_LONG=1 turns the quick variants into the full-size runs.
bool long_runs();
// A number from the environment of the test (never of the daemon), or `fallback`.
double env_number(const char* name, double fallback);

// Sanitizer builds run the same steps, much slower: timing-bound checks
// (dropouts, underruns) are reported there, not asserted.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Sanitizer allocators hold freed memory back (quarantine) and ignore the C
// library's tunables: resident memory says nothing about releases there.
inline constexpr bool kMeasuresMemory = !kSanitized;

// The long tables of cases run whole in the release build; sanitizer builds
// run the cases marked representative (and one sound server where a test
// runs on both): a race or a memory fault shows in one case of a kind as well
// as in all of them, and each case costs seconds of sound.
inline constexpr bool kEveryCase = !kSanitized;

// Time-outs stretched for sanitizer builds.
std::chrono::milliseconds patience(std::chrono::milliseconds normal);

// ---------------------------------------------------------------- figures

// Printed as "[figure] <test>: <name> = <value> <unit>" (scripts/stress
// collects these lines) and recorded as a property of the test.
void report_figure(std::string_view name, double value, std::string_view unit);
void report_note(std::string_view name, std::string_view text);

// ---------------------------------------------------------------- the process

struct ProcessFigures {
    std::size_t rss_kib = 0;       // VmRSS
    std::size_t anon_rss_kib = 0;  // RssAnon: the heap and stacks, without code and files mapped in
    std::size_t peak_rss_kib = 0;  // VmHWM
    std::size_t open_fds = 0;      // entries of /proc/pid/fd
    std::size_t threads = 0;       // entries of /proc/pid/task
    double cpu_seconds = 0.0;      // user + system time so far
};
std::optional<ProcessFigures> read_process_figures(pid_t pid);
// "fd -> target" for every open descriptor, for failure messages.
std::string describe_open_fds(pid_t pid);

// ---------------------------------------------------------------- the daemon

// The daemon the suite runs: the test-hooks build when it was configured
// (it writes "underruns N" to stderr at exit), the ordinary one otherwise.
std::string daemon_binary();
bool daemon_reports_underruns();
// The count from the hook's exit line; nullopt without one.
std::optional<std::uint64_t> underruns_reported(std::string_view stderr_text);
// Stderr without the hook's exit line, to compare with a transcript.
std::string without_hook_lines(std::string_view stderr_text);

SpawnOptions daemon_spawn_options();

// The environment for a daemon whose resident memory is measured: the sound
// server's client environment, and the C library's allocator told to give
// freed blocks of 64 KiB and more back to the system at once. By default its
// threshold grows with the largest block freed, and freed sound copies then
// stay resident for reuse, which hides whether memory really was released.
EnvOverrides measured_daemon_env(const std::vector<std::pair<std::string, std::string>>& client_env);

// The machine's load average over the last minute (dropouts depend on it).
double load_average();

// A play of a sound that does not exist: the daemon answers it with one
// playback-error line, so it marks a place in the stream of answers.
std::string marker_command(std::string_view tag);
std::string marker_answer(std::string_view tag);

// Plays `sound` as a silent loop and stops it, then waits for a marker's
// answer (returned; empty when it never came). The daemon opens its spare
// streams (lanes) with its first loop and keeps them: a baseline of
// open files and threads taken after this holds it.
std::string open_every_stream(DaemonProcess& daemon, std::string_view sound, std::chrono::milliseconds timeout);

// Waits for the "ready:" line; returns the time it took from `since`, or nullopt.
std::optional<double> wait_ready_ms(DaemonProcess& daemon, std::chrono::steady_clock::time_point since,
                                    std::chrono::milliseconds timeout);

// Number of stream error lines in `stderr_text`.
std::size_t count_stream_errors(std::string_view stderr_text);

// ---------------------------------------------------------------- dropouts

struct DropoutReport {
    double analysed_seconds = 0.0;
    double level_rms = 0.0;    // median RMS over the windows
    std::size_t dropouts = 0;  // separate stretches below the floor
    double longest_ms = 0.0;
    double missing_ms = 0.0;         // all dropouts together
    std::vector<double> at_seconds;  // where each began (the first 20)
};

// A steady tone of `frequency` is expected all along `samples`: every window
// of two periods whose RMS falls below three quarters of the median counts
// (a gap of 1 ms does), and touching windows join into one dropout.
DropoutReport find_dropouts(std::span<const float> samples, int rate, double frequency);

// ---------------------------------------------------------------- files

// A 16-bit PCM WAV of `seconds` holding a sine of `frequency` (amplitude
// `amplitude` on the channels set in `channel_mask`, bit 0 = left), written
// in blocks: sizes of hundreds of megabytes never sit in memory.
bool write_large_tone_wav(const std::filesystem::path& path, double frequency, double seconds, int rate, int channels,
                          double amplitude, unsigned channel_mask);

// `audio` with every channel except those in `channel_mask` silenced.
AudioBuffer only_channels(AudioBuffer audio, unsigned channel_mask);

}  // namespace sfxd::test::stress
