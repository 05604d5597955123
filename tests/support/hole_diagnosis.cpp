/*
 * Works out in words where a hole in recorded audio came from, using two independent pieces of
 * evidence. One part scans a daemon's stderr for the hook's count lines; another compares a
 * stopped recording's frames with the time it ran and stores the verdict as text. The conclusion
 * joins an underrun count passed in by the caller with that stored text, so the recording has to
 * be noted as stopped first, or the text says it has not stopped yet. The hole counters and the
 * stored verdict are process-wide and have no lock.
 */
#include "support/hole_diagnosis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace sfxd::test {

namespace {

constexpr std::string_view kHookPrefix = "underruns ";

std::size_t holes = 0;
std::size_t failing_holes = 0;
std::string last_recording;  // empty until a recording stopped

}  // namespace

std::string hooked_daemon_binary() {
#ifdef SFXD_HOOKED_BINARY
    return SFXD_HOOKED_BINARY;
#else
    return {};
#endif
}

namespace {

constexpr std::string_view kTakebackPrefix = "takebacks ";

// `prefix` and then digits only.
bool is_count_line(std::string_view line, std::string_view prefix) {
    // A line that is the bare prefix is refused here, because all_of over no characters returns
    // true and would accept it. A line shorter than the prefix is no problem: substr clamps its
    // length.
    if (line.substr(0, prefix.size()) != prefix || line.size() == prefix.size()) return false;
    return std::all_of(line.begin() + static_cast<std::ptrdiff_t>(prefix.size()), line.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// The count of the last "`prefix`N" line.
std::optional<std::uint64_t> count_reported(std::string_view stderr_text, std::string_view prefix) {
    // A later line replaces an earlier one: "underruns 2" and then "underruns 5" gives 5. Without
    // a matching line this stays empty, which callers keep apart from a reported 0.
    std::optional<std::uint64_t> count;
    std::size_t start = 0;
    while (start < stderr_text.size()) {
        std::size_t end = stderr_text.find('\n', start);
        if (end == std::string_view::npos) end = stderr_text.size();
        const std::string_view line = stderr_text.substr(start, end - start);
        // Digits only (checked above), at most 19 of them: no overflow.
        if (is_count_line(line, prefix) && line.size() - prefix.size() <= 19) {
            std::uint64_t value = 0;
            for (char c : line.substr(prefix.size())) value = value * 10 + static_cast<std::uint64_t>(c - '0');
            count = value;
        }
        // On a last line without a newline, end is the text's size, so start lands one past it and
        // the loop ends.
        start = end + 1;
    }
    return count;
}

}  // namespace

bool is_underrun_hook_line(std::string_view line) { return is_count_line(line, kHookPrefix); }

bool is_test_hook_line(std::string_view line) {
    return is_count_line(line, kHookPrefix) || is_count_line(line, kTakebackPrefix);
}

std::optional<std::uint64_t> underruns_reported(std::string_view stderr_text) {
    return count_reported(stderr_text, kHookPrefix);
}

std::optional<std::uint64_t> takebacks_reported(std::string_view stderr_text) {
    return count_reported(stderr_text, kTakebackPrefix);
}

std::size_t holes_heard() { return holes; }
std::size_t failing_holes_heard() { return failing_holes; }
void count_hole(bool failed) {
    ++holes;
    if (failed) ++failing_holes;
}

void note_recording_stopped(std::chrono::steady_clock::duration ran, std::size_t frames_expected_at_start,
                            std::size_t frames, int rate) {
    const double seconds = std::chrono::duration<double>(ran).count();
    // With 480 frames expected at the start and 2 s at 48000, 96480 frames are due. If 93600
    // arrived, 2880 are absent, which is 60 ms; the tolerance for 2 s is 34 ms, so that counts as
    // loss. The rate must not be zero, as the next step divides by it.
    const double expected = static_cast<double>(frames_expected_at_start) + seconds * rate;
    const double short_ms = (expected - static_cast<double>(frames)) * 1000.0 / rate;
    // The recorders buffer a few tens of milliseconds, and the sink's clock
    // runs a little off the system's.
    const double tolerance_ms = 30.0 + 2.0 * seconds;
    char text[256];
    if (short_ms > tolerance_ms) {
        std::snprintf(text, sizeof text,
                      "the recorder received %zu frames in %.2f s, %.0f ms fewer than the clock gave: it lost data",
                      frames, seconds, short_ms);
    } else {
        // The sign is turned round for the reader: a surplus prints with a plus, a small shortfall
        // with a minus. A surplus of any size ends up in this branch.
        std::snprintf(text, sizeof text,
                      "the recorder received %zu frames in %.2f s, as many as the clock gave (%+.0f ms, within %.0f): "
                      "it lost nothing",
                      frames, seconds, -short_ms, tolerance_ms);
    }
    last_recording = text;
}

std::string recorder_account() {
    return last_recording.empty() ? std::string("the recording has not stopped yet") : last_recording;
}

std::string hole_origin(std::optional<std::uint64_t> underruns) {
    // No count and a count of zero lead to different conclusions: zero clears the daemon, while no
    // count leaves the origin open.
    if (!underruns) {
        return "where the hole came from is unknown: the daemon was not the test-hooks one, or did not report its "
               "underruns at exit; " +
               recorder_account();
    }
    if (*underruns > 0) {
        return "the daemon underran " + std::to_string(*underruns) +
               " times (its output ran dry: the hole is the daemon's); " + recorder_account();
    }
    return "the daemon counted no underrun (it kept its output fed): the audio was lost after it, in the server or "
           "the recorder; " +
           recorder_account();
}

}  // namespace sfxd::test
