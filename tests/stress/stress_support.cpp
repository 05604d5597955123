/*
 * Measures a daemon process from outside and feeds it work for stress tests. Figures come from
 * three sources: the process's entries under /proc, the text on its stderr, and recorded samples
 * that are searched for gaps. Commands written to the daemon are followed by a marker request
 * whose error answer on stderr shows how far it has read. Results are printed and attached to the
 * running test, while the WAV writer and the channel mask helper supply test audio. Nothing here
 * keeps state between calls.
 */
#include "stress/stress_support.hpp"

#include "support/hole_diagnosis.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>

namespace sfxd::test::stress {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- run sizes

bool long_runs() {
    // Only the exact value "1" turns long runs on; "true" or "01" leaves them off.
    const char* value = std::getenv("SFXD_STRESS_LONG");
    return value != nullptr && std::string_view(value) == "1";
}

double env_number(const char* name, double fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    // The whole text must parse: "1e3" gives 1000, but "30s" stops at the "s" and yields the
    // fallback instead of 30.
    char* end = nullptr;
    const double parsed = std::strtod(value, &end);
    return end != nullptr && *end == '\0' ? parsed : fallback;
}

// Sanitized builds get five times the wait, so 200 ms becomes 1000 ms.
std::chrono::milliseconds patience(std::chrono::milliseconds normal) { return kSanitized ? normal * 5 : normal; }

// ---------------------------------------------------------------- figures

namespace {

std::string current_test_name() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // GoogleTest has no current test outside a test body and its fixture, for instance in global
    // setup.
    if (info == nullptr) return "?";
    return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

void report_figure(std::string_view name, double value, std::string_view unit) {
    // snprintf cuts text that does not fit, so a huge value loses digits but cannot overrun the
    // buffer. 1234567 prints as 1234567, where %.6g would give 1.23457e+06.
    char text[64];
    // Large counts in full, everything else to six digits.
    std::snprintf(text, sizeof text, std::fabs(value) >= 1e5 ? "%.0f" : "%.6g", value);
    std::printf("[figure] %s: %.*s = %s %.*s\n", current_test_name().c_str(), static_cast<int>(name.size()),
                name.data(), text, static_cast<int>(unit.size()), unit.data());
    // Flushed at once so the figure survives if the test process crashes later.
    std::fflush(stdout);
    ::testing::Test::RecordProperty(std::string(name), std::string(text) + " " + std::string(unit));
}

void report_note(std::string_view name, std::string_view text) {
    std::printf("[figure] %s: %.*s: %.*s\n", current_test_name().c_str(), static_cast<int>(name.size()), name.data(),
                static_cast<int>(text.size()), text.data());
    std::fflush(stdout);
    ::testing::Test::RecordProperty(std::string(name), std::string(text));
}

// ---------------------------------------------------------------- the process

namespace {

// Errors end the count quietly: a directory that cannot be opened gives 0, just like an empty one.
std::size_t count_entries(const fs::path& dir) {
    std::error_code ec;
    std::size_t count = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++count;
    return count;
}

std::optional<std::size_t> status_kib(const std::string& status, std::string_view key) {
    const std::size_t at = status.find(std::string(key) + ":");
    if (at == std::string::npos) return std::nullopt;
    // Skips the key and its colon; strtoull then passes over the blanks and stops at the unit, so
    // "VmRSS:   5120 kB" gives 5120.
    return static_cast<std::size_t>(std::strtoull(status.c_str() + at + key.size() + 1, nullptr, 10));
}

}  // namespace

// Returns nothing if the process is gone or its memory lines are absent, so callers polling a
// dying process must expect an empty result.
std::optional<ProcessFigures> read_process_figures(pid_t pid) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::ifstream status_file(proc / "status");
    std::ifstream stat_file(proc / "stat");
    if (!status_file || !stat_file) return std::nullopt;
    std::stringstream status_text;
    status_text << status_file.rdbuf();
    const std::string status = status_text.str();
    std::string stat;
    std::getline(stat_file, stat);

    ProcessFigures figures;
    const auto rss = status_kib(status, "VmRSS");
    const auto peak = status_kib(status, "VmHWM");
    const auto anon = status_kib(status, "RssAnon");
    if (!rss || !peak || !anon) return std::nullopt;  // a zombie has no memory lines
    figures.rss_kib = *rss;
    figures.anon_rss_kib = *anon;
    figures.peak_rss_kib = *peak;
    // When pid is the calling process, this count includes the two files opened above and the
    // directory handle used for counting.
    figures.open_fds = count_entries(proc / "fd");
    figures.threads = count_entries(proc / "task");

    // Fields after the command name (which may hold blanks): state is field 3,
    // utime and stime are fields 14 and 15.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Starting two characters past the last parenthesis skips ") ", so the first word read is
    // field 3, even if the name itself contains parentheses.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    // Clock ticks become seconds: at 100 ticks per second, utime 250 and stime 50 give 3.0.
    figures.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return figures;
}

std::string describe_open_fds(pid_t pid) {
    const fs::path dir = fs::path("/proc") / std::to_string(pid) / "fd";
    std::vector<std::pair<int, std::string>> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code keeps a descriptor that closes during the listing from ending the
        // loop; it is shown as "?".
        std::error_code link_error;
        const fs::path target = fs::read_symlink(it->path(), link_error);
        entries.emplace_back(std::atoi(it->path().filename().c_str()), link_error ? "?" : target.string());
    }
    // The numbers are compared as integers, so 9 comes before 10.
    std::sort(entries.begin(), entries.end());
    std::string text;
    for (const auto& [fd, target] : entries) text += std::to_string(fd) + " -> " + target + "\n";
    return text;
}

// ---------------------------------------------------------------- the daemon

std::string daemon_binary() {
#ifdef SFXD_HOOKED_BINARY
    return SFXD_HOOKED_BINARY;
#else
    return SFXD_BINARY;
#endif
}

// Tests the same macro as daemon_binary(), and the two must stay in step: underrun reports are
// promised only for the hooked binary.
bool daemon_reports_underruns() {
#ifdef SFXD_HOOKED_BINARY
    return true;
#else
    return false;
#endif
}

namespace {

bool is_hook_line(std::string_view line) { return is_test_hook_line(line); }

}  // namespace

std::optional<std::uint64_t> underruns_reported(std::string_view stderr_text) {
    // The qualification is needed: an unqualified call would find this very function and recurse
    // without end.
    return test::underruns_reported(stderr_text);
}

std::string without_hook_lines(std::string_view stderr_text) {
    std::string kept;
    std::size_t start = 0;
    while (start < stderr_text.size()) {
        std::size_t end = stderr_text.find('\n', start);
        // A hook line is dropped only once its newline has arrived. An unfinished last line is
        // kept whatever it holds, and no newline is added to it.
        const bool complete = end != std::string_view::npos;
        if (!complete) end = stderr_text.size();
        const std::string_view line = stderr_text.substr(start, end - start);
        if (!(complete && is_hook_line(line))) {
            kept.append(line);
            if (complete) kept.push_back('\n');
        }
        start = end + 1;
    }
    return kept;
}

SpawnOptions daemon_spawn_options() {
    SpawnOptions options;
    options.program = daemon_binary();
    return options;
}

EnvOverrides measured_daemon_env(const std::vector<std::pair<std::string, std::string>>& client_env) {
    EnvOverrides env(client_env);
    // Fixed malloc thresholds switch off glibc's dynamic adjustment. Large freed blocks then tend
    // to go back to the kernel, so resident memory follows what the daemon really holds.
    env.set("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=65536:glibc.malloc.trim_threshold=131072");
    return env;
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    // Stays in place when the file cannot be opened, so a negative result means the load is
    // unknown.
    double one_minute = -1.0;
    in >> one_minute;
    return one_minute;
}

// Asks for a sound that is expected not to exist, so the resulting error marks a point in the
// daemon's output. The tag goes into the JSON unescaped and must not contain quotes or
// backslashes.
std::string marker_command(std::string_view tag) { return "{\"sound\":\"#mark " + std::string(tag) + "\"}\n"; }

// Must match the daemon's error text exactly. The final newline keeps the answer for tag "1" from
// matching inside the one for "10".
std::string marker_answer(std::string_view tag) {
    return "playback-error: unknown sound: #mark " + std::string(tag) + "\n";
}

std::string open_every_stream(DaemonProcess& daemon, std::string_view sound, std::chrono::milliseconds timeout) {
    const std::string name(sound);
    // Starts the sound as a silent loop and stops it again, so streams get opened without anything
    // being heard. The marker sent after both commands tells when they have been read.
    const std::string lines = "{\"sound\":\"" + name + "\",\"loop\":true,\"gain\":0}\n{\"stop\":\"" + name + "\"}\n";
    if (!daemon.write(lines + marker_command("streams open"))) return {};
    if (!daemon.wait_for_stderr_text(marker_answer("streams open"), timeout)) return {};
    // Success returns the marker's stderr line; an empty string means the write failed or the
    // answer did not come in time.
    return marker_answer("streams open");
}

// The result counts from `since`, which may lie before this call, whereas the timeout starts at
// the call.
std::optional<double> wait_ready_ms(DaemonProcess& daemon, Clock::time_point since, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Recomputed for every line, so other output cannot stretch the timeout. The cast
        // truncates, so less than a millisecond left counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        const auto line = daemon.wait_for_stderr_line(left);
        if (!line) return std::nullopt;
        if (line->rfind("ready:", 0) == 0) {
            return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
        }
    }
}

std::size_t count_stream_errors(std::string_view stderr_text) {
    static constexpr std::string_view kStreamError = "an error occurred on output stream: ";
    std::size_t count = 0;
    for (std::size_t at = stderr_text.find(kStreamError); at != std::string_view::npos;
         at = stderr_text.find(kStreamError, at + 1)) {
        ++count;
    }
    return count;
}

// ---------------------------------------------------------------- dropouts

DropoutReport find_dropouts(std::span<const float> samples, int rate, double frequency) {
    // Compares the RMS of overlapping windows with their median and joins neighbouring low windows
    // into one dropout. The samples must be one channel of a steady tone; fewer than four windows
    // give the default report.
    DropoutReport report;
    // Two whole periods: a steady sine has the same RMS in every such window.
    const auto window = static_cast<std::size_t>(std::lround(2.0 * rate / frequency));
    // At 48000 Hz and a 1000 Hz tone the window is 96 samples and the hop 24. The minimum of 1
    // keeps the loop below advancing for tiny windows.
    const std::size_t hop = std::max<std::size_t>(1, window / 4);
    if (window == 0 || samples.size() < window * 4) return report;
    report.analysed_seconds = static_cast<double>(samples.size()) / rate;

    std::vector<double> levels;
    levels.reserve(samples.size() / hop + 1);
    for (std::size_t begin = 0; begin + window <= samples.size(); begin += hop) {
        double sum = 0.0;
        for (std::size_t i = begin; i < begin + window; ++i) sum += static_cast<double>(samples[i]) * samples[i];
        levels.push_back(std::sqrt(sum / static_cast<double>(window)));
    }
    std::vector<double> sorted = levels;
    // Works on a copy because `levels` must stay in time order. The median keeps to the tone's
    // level while dropouts touch fewer than half the windows.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    report.level_rms = sorted[sorted.size() / 2];
    // A recording that is mostly silence ends here with no dropouts counted, so callers need to
    // check level_rms as well.
    if (report.level_rms <= 0.0) return report;
    // A gap of 1 ms takes half the energy of a window: RMS × 0.71.
    const double floor = report.level_rms * 0.75;

    // Low windows [first_low, i) form the current dropout while `in_dropout`.
    bool in_dropout = false;
    std::size_t first_low = 0;
    // The span runs from the start of the first low window to the end of the last, so it exceeds
    // the true gap. With window 96 and hop 24 at 48000 Hz, a 1 ms gap at sample 288 makes windows
    // 10 to 12 low: samples 240 to 384, reported as 3 ms.
    const auto close_at = [&](std::size_t last_low) {
        const double begin_s = static_cast<double>(first_low * hop) / rate;
        const double end_s = static_cast<double>(last_low * hop + window) / rate;
        ++report.dropouts;
        report.longest_ms = std::max(report.longest_ms, 1000.0 * (end_s - begin_s));
        report.missing_ms += 1000.0 * (end_s - begin_s);
        // Only the first 20 positions are kept; the count and the durations still cover later
        // ones.
        if (report.at_seconds.size() < 20) report.at_seconds.push_back(begin_s);
        in_dropout = false;
    };
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (levels[i] < floor) {
            if (!in_dropout) first_low = i;
            in_dropout = true;
        } else if (in_dropout) {
            close_at(i - 1);
        }
    }
    // A dropout that lasts to the end of the recording has no good window after it to close it.
    if (in_dropout) close_at(levels.size() - 1);
    return report;
}

// ---------------------------------------------------------------- files

namespace {

// WAV numbers are little-endian, so the low byte goes first whatever the host's byte order.
void put_u16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

}  // namespace

bool write_large_tone_wav(const fs::path& path, double frequency, double seconds, int rate, int channels,
                          double amplitude, unsigned channel_mask) {
    const auto frames = static_cast<std::uint64_t>(std::llround(seconds * rate));
    const auto block_align = static_cast<std::uint32_t>(channels * 2);
    const std::uint64_t data_bytes = frames * block_align;
    // The RIFF size field has 32 bits and counts everything after itself: 36 header bytes plus the
    // data.
    if (data_bytes + 36 > 0xFFFFFFFFull) {
        ADD_FAILURE() << "a WAV file cannot hold " << data_bytes << " bytes";
        return false;
    }
    std::string header = "RIFF";
    put_u32(header, static_cast<std::uint32_t>(36 + data_bytes));
    header += "WAVEfmt ";
    put_u32(header, 16);
    put_u16(header, 1);  // PCM
    put_u16(header, static_cast<std::uint16_t>(channels));
    put_u32(header, static_cast<std::uint32_t>(rate));
    put_u32(header, static_cast<std::uint32_t>(rate) * block_align);
    put_u16(header, static_cast<std::uint16_t>(block_align));
    put_u16(header, 16);
    header += "data";
    put_u32(header, static_cast<std::uint32_t>(data_bytes));

    // One second of the tone; a whole number of hertz makes it repeat seamlessly.
    std::string block;
    // Only this block is held in memory, however long the file gets.
    block.reserve(static_cast<std::size_t>(rate) * block_align);
    for (int frame = 0; frame < rate; ++frame) {
        const double value = amplitude * std::sin(2.0 * std::numbers::pi * frequency * frame / rate);
        const auto sample = static_cast<std::int16_t>(std::lround(std::clamp(value, -1.0, 1.0) * 32767.0));
        for (int channel = 0; channel < channels; ++channel) {
            // Bit n of the mask enables channel n, counted from 0: mask 2 in a stereo file leaves
            // the first channel silent.
            put_u16(block, (channel_mask >> channel) & 1u ? static_cast<std::uint16_t>(sample) : 0);
        }
    }

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    // Repeats the block and cuts the last copy short: 2.5 s of 48000 Hz stereo is 480000 bytes,
    // written as 192000, 192000 and 96000. A failed write ends the loop.
    for (std::uint64_t left = data_bytes; left > 0 && out;) {
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        out.write(block.data(), static_cast<std::streamsize>(chunk));
        left -= chunk;
    }
    // Closing flushes buffered data, so the check has to come afterwards to notice a disk that
    // filled up at the end.
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << path;
    return static_cast<bool>(out);
}

AudioBuffer only_channels(AudioBuffer audio, unsigned channel_mask) {
    const auto channels = static_cast<std::size_t>(audio.channels);
    for (std::size_t i = 0; i < audio.samples.size(); ++i) {
        // Samples are interleaved, so the index modulo the channel count gives the channel: in
        // stereo, sample 5 belongs to channel 1. The mask reads as in write_large_tone_wav().
        if (((channel_mask >> (i % channels)) & 1u) == 0) audio.samples[i] = 0.0f;
    }
    return audio;
}

}  // namespace sfxd::test::stress
