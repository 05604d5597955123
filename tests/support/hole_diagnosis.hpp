#pragma once
// Where a hole heard in a recording came from. A sound test that hears one
// says, in its failure output, whether the daemon's output ran dry (the
// test-hooks daemon counts its underruns and reports them at exit) or the
// daemon kept up and the audio was lost after it, in the server or the
// recorder (whose frames are checked against the clock).
//
// Threads: the test's own thread only. No ownership beyond the returned texts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sfxd::test {

// The test-hooks daemon (writes "underruns N" on stderr at exit) when this
// build has one, else empty.
std::string hooked_daemon_binary();

// The count of a test-hooks daemon's "underruns N" line in its stderr.
std::optional<std::uint64_t> underruns_reported(std::string_view stderr_text);
// That line, which only the test hooks write.
bool is_underrun_hook_line(std::string_view line);
// The count of its "takebacks N" line (starts that took queued frames back),
// and whether a line is either of the two, which only the test hooks write.
std::optional<std::uint64_t> takebacks_reported(std::string_view stderr_text);
bool is_test_hook_line(std::string_view line);

// Holes reported so far in this process (report_dropouts counts them), and
// those of them that failed their test (the rest were notes).
std::size_t holes_heard();
std::size_t failing_holes_heard();
void count_hole(bool failed);

// What the last recording that stopped received against the clock: fewer
// frames than the time it ran means the recorder (or the server's record
// path) lost data.
void note_recording_stopped(std::chrono::steady_clock::duration ran, std::size_t frames_expected_at_start,
                            std::size_t frames, int rate);
std::string recorder_account();

// The conclusion for holes heard while a daemon ran, from its underrun count
// (nothing: it was not the test-hooks daemon, or it did not say).
std::string hole_origin(std::optional<std::uint64_t> underruns);

}  // namespace sfxd::test
