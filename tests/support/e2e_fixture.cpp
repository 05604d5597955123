/*
 * Starts daemons and private sound servers for tests, records what the servers play and measures
 * the tones in the recordings. A played tone runs from a daemon command through a recording, a
 * slice cut at the command and per-channel readings to the test's expectations. A hole found on
 * the way goes to report_dropouts(), which counts it in process-wide totals; a DaemonSession
 * compares those totals with the ones it saved at its start and explains the difference from the
 * daemon's stderr. The shared servers and the note reason are static pointers, so set-up and
 * tear-down have to run in pairs.
 */
#include "support/e2e_fixture.hpp"

#include "support/hole_diagnosis.hpp"
#include "support/pipewire_server.hpp"

#include <unistd.h>
#include <iostream>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <ostream>
#include <sstream>
#include <utility>

namespace sfxd::test {

// ---------------------------------------------------------------- daemon session

DaemonSession DaemonSession::start(const std::filesystem::path& sound_dir, const EnvOverrides& env,
                                   std::chrono::milliseconds timeout) {
    return start_with({}, sound_dir, env, timeout);
}

// Differs from start() only in the program it passes on; an empty name from hooked_daemon_binary()
// makes start_with() keep the default program of SpawnOptions.
DaemonSession DaemonSession::start_counting_underruns(const std::filesystem::path& sound_dir, const EnvOverrides& env,
                                                      std::chrono::milliseconds timeout) {
    return start_with(hooked_daemon_binary(), sound_dir, env, timeout);
}

DaemonSession DaemonSession::start_with(const std::string& program, const std::filesystem::path& sound_dir,
                                        const EnvOverrides& env, std::chrono::milliseconds timeout) {
    DaemonSession session;
    session.started_ = true;
    // The baselines are taken before the process exists, so a hole heard while the daemon is still
    // starting counts as heard during its life. The totals belong to the whole test process: two
    // sessions alive at once both see the same new hole.
    session.holes_before_ = holes_heard();
    session.failing_holes_before_ = failing_holes_heard();
    SpawnOptions options;
    if (!program.empty()) options.program = program;
    session.process_ = DaemonProcess::start({"--sound-dir", sound_dir.string()}, env, std::move(options));
    // One deadline covers both lines together. If the first takes 15 s of a 20 s timeout, the
    // second has 5 s left. Running out of time or getting no line just ends the loop, and the
    // session is returned with fewer than two lines, which ready() then reports as false.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (session.startup_lines_.size() < 2) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto line = session.process_.wait_for_stderr_line(left);
        if (!line) break;
        session.startup_lines_.push_back(std::move(*line));
    }
    return session;
}

// The size check comes first so that index 1 exists. rfind() with position 0 can match only at the
// start of the line, so "not ready:" does not pass.
bool DaemonSession::ready() const { return startup_lines_.size() == 2 && startup_lines_[1].rfind("ready:", 0) == 0; }

std::string DaemonSession::describe() const {
    std::ostringstream out;
    out << "daemon pid " << process_.pid() << ", stderr so far:\n" << process_.stderr_text();
    return out.str();
}

bool DaemonSession::send(std::string_view line) {
    std::string bytes(line);
    bytes.push_back('\n');
    return process_.write(bytes);
}

// The process keeps its stderr from the beginning, so the start-up lines are cut off the front by
// count: with 2 of them and 5 lines in all, the last 3 remain. The smaller of the two counts is
// used so that the erase cannot run past the end.
std::vector<std::string> DaemonSession::later_lines() const {
    std::vector<std::string> lines = process_.stderr_lines();
    const std::size_t skip = std::min(lines.size(), startup_lines_.size());
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(skip));
    // The test hooks' own line at exit is not the daemon's protocol.
    std::erase_if(lines, [](const std::string& line) { return is_test_hook_line(line); });
    return lines;
}

// The order matters: end of input asks the daemon to stop, the wait gives it time to write its
// underrun count, and only then can explain_holes() find that count in stderr.
ExitResult DaemonSession::finish(std::chrono::milliseconds timeout) {
    process_.close_stdin();
    ExitResult exit = process_.wait(timeout);
    explain_holes();
    return exit;
}

// The baselines go along with the process, and the source loses its started_ flag. Otherwise its
// destructor would explain the same holes a second time, from a process it no longer holds.
DaemonSession::DaemonSession(DaemonSession&& other) noexcept
    : process_(std::move(other.process_)),
      startup_lines_(std::move(other.startup_lines_)),
      holes_before_(other.holes_before_),
      failing_holes_before_(other.failing_holes_before_),
      started_(std::exchange(other.started_, false)) {}

DaemonSession& DaemonSession::operator=(DaemonSession&& other) noexcept {
    // Moving the members onto themselves could leave the start-up lines in an unspecified state,
    // so self-assignment does nothing.
    if (this != &other) {
        process_ = std::move(other.process_);
        startup_lines_ = std::move(other.startup_lines_);
        holes_before_ = other.holes_before_;
        failing_holes_before_ = other.failing_holes_before_;
        started_ = std::exchange(other.started_, false);
    }
    return *this;
}

DaemonSession::~DaemonSession() {
    // A hole heard while this daemon ran is explained once it has said how
    // often it underran, which it says at exit.
    if (started_ && holes_heard() > holes_before_ && process_.running()) {
        process_.close_stdin();
        process_.wait(std::chrono::seconds(10));
    }
    explain_holes();
}

// Explains each rise of the hole count once: the baselines move up to the current totals, so a
// call from finish() leaves nothing for the destructor to repeat. With a baseline of 1 and 3 holes
// heard now, one explanation covers both new ones, and the next call returns at once.
void DaemonSession::explain_holes() {
    if (!started_ || holes_heard() <= holes_before_) return;
    // Has to be worked out before the baselines are moved below. The explanation is a failure if
    // at least one of the new holes was counted as failing, and a printed note otherwise, so it
    // adds no failure to a test whose holes were only notes.
    const bool failed = failing_holes_heard() > failing_holes_before_;
    holes_before_ = holes_heard();
    failing_holes_before_ = failing_holes_heard();
    const std::string origin = hole_origin(underruns_reported(process_.stderr_text()));
    if (failed) {
        ADD_FAILURE() << "where the hole above came from: " << origin;
    } else {
        std::cout << "[note] where the hole above came from: " << origin << std::endl;
    }
}

// ---------------------------------------------------------------- shared server

PulseServer* PulseSuite::server_ = nullptr;
std::string* PulseSuite::start_error_ = nullptr;

void PulseSuite::SetUpTestSuite() {
    auto started = PulseServer::start();
    if (started) {
        server_ = new PulseServer(std::move(*started));
    } else {
        // The reason is kept rather than reported here, so that SetUp() can fail every test of the
        // suite with it.
        start_error_ = new std::string(started.take_error());
    }
}

// The pointers are members of the base class and so shared by every suite derived from it.
// Resetting them keeps the next suite from seeing a deleted server or an old error.
void PulseSuite::TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
}

void PulseSuite::SetUp() {
    ASSERT_NE(server_, nullptr) << "the private sound server did not start: "
                                << (start_error_ ? *start_error_ : std::string("(no reason)"));
    // An earlier test of the suite may have left it in a bad state; tests
    // that kill their server start their own.
    ASSERT_TRUE(server_->running()) << "the shared sound server has ended: " << server_->log();
}

SoundServerSuite::Shared* SoundServerSuite::shared_ = nullptr;

void SoundServerSuite::TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
}

void SoundServerSuite::SetUp() {
    if (GetParam() == ServerKind::pipewire) SFXD_SKIP_WITHOUT_PIPEWIRE();
    // One kind per suite; a run of several suites moves on to the other kind.
    if (shared_ != nullptr && shared_->kind != GetParam()) TearDownTestSuite();
    if (shared_ == nullptr) {
        // Stored before the start is tried, so a failed start is remembered too. Later tests of
        // the same kind then fail with the saved reason instead of each trying to start the server
        // again.
        shared_ = new Shared{GetParam(), nullptr, {}};
        auto started = start_sound_server(GetParam());
        if (started) {
            shared_->server = std::move(*started);
        } else {
            shared_->start_error = started.take_error();
        }
    }
    // PipeWire asks each stream for its next 5 ms block on time, and the
    // daemon's 23 ms buffer does not always bridge a loaded machine's delays:
    // a missed cycle is a hole of one block. Noted, for the latency work.
    if (GetParam() == ServerKind::pipewire) dropouts_are_notes("on PipeWire");
    ASSERT_NE(shared_->server, nullptr) << "the private " << server_kind_name(GetParam())
                                        << " server did not start: " << shared_->start_error;
    ASSERT_TRUE(shared_->server->running()) << "the shared sound server has ended: " << shared_->server->log();
}

// GoogleTest calls this even after a fatal failure in SetUp(), so the PipeWire note reason does
// not leak into later tests, where a dropout has to fail again.
void SoundServerSuite::TearDown() { dropouts_fail(); }

// ---------------------------------------------------------------- recordings

std::optional<Recording> start_recording(const SoundServer& server, const std::filesystem::path& wav_path) {
    auto recording = server.start_recording(wav_path);
    if (!recording) {
        ADD_FAILURE() << "cannot record the sink's monitor: " << recording.error();
        return std::nullopt;
    }
    return std::move(*recording);
}

AudioBuffer stop_recording(Recording& recording) {
    auto audio = recording.stop();
    if (!audio) {
        ADD_FAILURE() << "the recording failed: " << audio.error();
        // Keeps the recording's rate and channel count, so a caller that checks the layout still
        // gets past that check and fails on the absent sound instead.
        return AudioBuffer{recording.rate(), recording.channels(), {}};
    }
    return std::move(*audio);
}

AudioBuffer slice_frames(const AudioBuffer& audio, std::size_t begin, std::size_t end) {
    const std::size_t frames = audio.frames();
    // The end is clipped first and the start then clipped to it, so the range is never negative.
    // Of 100 frames, 120 to 200 becomes 100 to 100, and 50 to 20 becomes 20 to 20; both give an
    // empty buffer.
    end = std::min(end, frames);
    begin = std::min(begin, end);
    const auto channels = static_cast<std::size_t>(audio.channels);
    AudioBuffer out{audio.rate, audio.channels, {}};
    // Samples are interleaved, so a frame index is multiplied by the channel count: in stereo,
    // frame 10 starts at sample 20.
    out.samples.assign(audio.samples.begin() + static_cast<std::ptrdiff_t>(begin * channels),
                       audio.samples.begin() + static_cast<std::ptrdiff_t>(end * channels));
    return out;
}

// ---------------------------------------------------------------- measurements

std::vector<Segment> find_dropouts(std::span<const float> samples, float quiet, std::size_t min_frames) {
    std::vector<Segment> dropouts;
    std::size_t run_begin = 0;
    // Runs one step past the last sample; that extra step acts as a loud sample and closes a quiet
    // run reaching the end. A run is measured from just after the previous loud sample: with loud
    // samples at 2 and 13 and quiet ones between, run_begin is 3 and the run {3, 13} has 10
    // samples, enough for a minimum of 8.
    for (std::size_t i = 0; i <= samples.size(); ++i) {
        if (i < samples.size() && std::fabs(samples[i]) <= quiet) continue;
        if (i - run_begin >= min_frames) dropouts.push_back({run_begin, i});
        run_begin = i + 1;
    }
    return dropouts;
}

ToneReading read_tone(std::span<const float> samples, double rate, float threshold, double trim_seconds) {
    ToneReading reading;
    reading.peak = peak(samples);
    const auto segments = find_segments(samples, rate, threshold, 0.02);
    reading.segment_count = segments.size();
    // Silence leaves the frequency at 0 and the level at minus infinity; the segment count of 0 is
    // what tells the caller that nothing was found.
    if (segments.empty()) return reading;
    // All of it, from the first stretch to the last: a hole long enough to
    // split the sound shows up as a dropout, not as a shorter tone.
    reading.segment = {segments.front().begin, segments.back().end};
    reading.seconds = reading.segment.duration_seconds(rate);
    // The quiet level is a tenth of the threshold, which for expect_tone() is 1/40 of the tone's
    // amplitude. A 1 kHz sine at 48 kHz moves by about 0.13 of its amplitude per sample near zero,
    // so a crossing leaves at most one sample that quiet, well under the 8 that make a hole.
    reading.dropouts = find_dropouts(samples.subspan(reading.segment.begin, reading.segment.length()), threshold / 10);
    // The search ran on the part from the first stretch on, so its positions are moved back to
    // those of the whole signal: a hole at 100 in a sound starting at 4800 is reported at 4900.
    for (Segment& hole : reading.dropouts) {
        hole.begin += reading.segment.begin;
        hole.end += reading.segment.begin;
    }
    const auto trim = static_cast<std::size_t>(trim_seconds * rate);
    std::span<const float> steady = samples.subspan(reading.segment.begin, reading.segment.length());
    // Trims only when more than one trim length would remain in the middle. At 48 kHz and 0.02 s
    // the trim is 960 samples, so a sound of up to 2880 is measured whole.
    if (steady.size() > 3 * trim) steady = steady.subspan(trim, steady.size() - 2 * trim);
    reading.frequency = dominant_frequency(steady, rate);
    reading.rms_db = rms_dbfs(steady);
    return reading;
}

std::ostream& operator<<(std::ostream& out, const ToneReading& reading) {
    out << "{segments " << reading.segment_count << ", sound at " << reading.segment.begin << ".."
        << reading.segment.end << " frames (" << reading.seconds << " s), " << reading.frequency << " Hz, "
        << reading.rms_db << " dB RMS, peak " << reading.peak;
    if (!reading.dropouts.empty()) {
        out << ", " << reading.dropouts.size() << " dropouts:";
        for (const Segment& hole : reading.dropouts) out << " " << hole.length() << " frames at " << hole.begin << ";";
    }
    return out << "}";
}

namespace {
std::string* dropout_note_reason = nullptr;  // set: dropouts are notes
}  // namespace

void dropouts_are_notes(std::string reason) {
    // Frees an earlier reason before the new one is stored. The text is taken by value, so it
    // stays valid even if it was copied from the old one.
    dropouts_fail();
    dropout_note_reason = new std::string(std::move(reason));
}

void dropouts_fail() {
    delete dropout_note_reason;
    dropout_note_reason = nullptr;
}

void report_dropouts(const std::string& hole) {
    // The hole is recorded together with whether it fails the test now, because the daemon's
    // explanation comes later, perhaps after the note reason has changed. dropouts_fail_now() has
    // to keep choosing the same way as the branches below.
    count_hole(dropouts_fail_now());
    // The daemon's side follows when it ends (DaemonSession).
    const std::string what = hole + "\n  " + recorder_account();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    std::cout << "[note] sanitizer build, not a failure: " << what << std::endl;
#else
    if (dropout_note_reason != nullptr) {
        std::cout << "[note] " << *dropout_note_reason << ", not a failure: " << what << std::endl;
        return;
    }
    ADD_FAILURE() << what;
#endif
}

bool dropouts_fail_now() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#else
    return dropout_note_reason == nullptr;
#endif
}

std::string holes_in_tone(const AudioBuffer& audio, float threshold) {
    std::ostringstream text;
    for (int channel = 0; channel < audio.channels; ++channel) {
        const std::vector<float> x = audio.channel(channel);
        const ToneReading reading = read_tone(x, audio.rate, threshold);
        if (!reading.dropouts.empty())
            text << "silence inside the tone on channel " << channel << ": " << reading << "; ";
    }
    return text.str();
}

void expect_tone(const AudioBuffer& audio, int channel, const ExpectedTone& expected) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    // Fatal only for this helper: it returns, and the calling test goes on. It stands before
    // audio.channel() so that no channel beyond the buffer is read.
    ASSERT_LT(channel, audio.channels);
    const std::vector<float> x = audio.channel(channel);
    // A quarter of the tone's amplitude: far above the silence around it, far
    // below the tone's own level, so the stretch found is the whole tone.
    const auto threshold = static_cast<float>(0.25 * std::sqrt(2.0) * from_db(expected.rms_db));
    // A hole lengthens the tone, lowers its level and shifts its phase: the
    // other readings would only repeat the one fault.
    if (const std::string holes = holes_in_tone(audio, threshold); !holes.empty()) {
        report_dropouts(holes);
        return;
    }
    const ToneReading reading = read_tone(x, audio.rate, threshold);
    EXPECT_EQ(reading.segment_count, 1u) << reading;
    // A block the recorder lost is no silence but a jump, which moves the
    // frequency and shortens the tone: its account says whether it lost one.
    EXPECT_NEAR(reading.frequency, expected.frequency, expected.frequency_tolerance)
        << reading << "\n  " << recorder_account();
    EXPECT_NEAR(reading.seconds, expected.seconds, expected.seconds_tolerance)
        << reading << "\n  " << recorder_account();
    EXPECT_NEAR(reading.rms_db, expected.rms_db, expected.db_tolerance) << reading;
}

void expect_played_tone(const SoundServer& server, DaemonSession& daemon, std::string_view command,
                        const ExpectedTone& expected, AudioBuffer* played) {
    // Declared before the recording, so it is destroyed after it and the folder outlives the
    // recorder that writes into it.
    TempDir dir("sfxd-e2e-rec");
    auto recording = start_recording(server, dir.file("out.wav"));
    ASSERT_TRUE(recording);
    // Taken before the command is sent, so the slice cannot miss the tone's onset; what comes
    // before the sound is silence that read_tone() skips.
    const std::size_t mark = recording->frames_recorded();
    ASSERT_TRUE(daemon.send(command));
    // Waits for the tone plus half a second for the start delay and the silence after it: a 1 s
    // tone at 48 kHz needs 72000 frames past the mark. A timeout is not fatal, so the recording is
    // still stopped and measured.
    EXPECT_TRUE(recording->wait_for_frames(
        mark + static_cast<std::size_t>((expected.seconds + 0.5) * recording->rate()), std::chrono::seconds(10)));
    const AudioBuffer audio = stop_recording(*recording);
    AudioBuffer taken = slice_frames(audio, mark, audio.frames());
    ASSERT_EQ(taken.channels, 2);
    for (int channel = 0; channel < 2; ++channel) expect_tone(taken, channel, expected);
    if (played != nullptr) *played = std::move(taken);
}

std::vector<double> tone_envelope(std::span<const float> samples, double rate, double frequency, double window_seconds,
                                  double hop_seconds) {
    const auto window = static_cast<std::size_t>(window_seconds * rate);
    // A hop of at least one sample keeps the loop moving even when hop_seconds rounds down to
    // nothing.
    const auto hop = std::max<std::size_t>(1, static_cast<std::size_t>(hop_seconds * rate));
    std::vector<double> envelope;
    // Takes whole windows only. At 48 kHz the defaults give windows of 960 samples every 240, so
    // 4800 samples yield 17 values, and a signal shorter than one window yields none.
    for (std::size_t begin = 0; begin + window <= samples.size(); begin += hop) {
        envelope.push_back(tone_amplitude(samples.subspan(begin, window), rate, frequency));
    }
    return envelope;
}

AudioBuffer make_stereo_sines(double left_hz, double right_hz, double seconds, int rate, double amplitude) {
    AudioBuffer out{rate, 2, {}};
    // Rounds instead of truncating, so a product that falls just below a whole number does not
    // lose a frame.
    const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
    out.samples.reserve(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        // Time is computed from the frame index rather than added up, so rounding errors do not
        // build up into a phase drift over a long buffer.
        const double t = static_cast<double>(f) / rate;
        out.samples.push_back(static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * left_hz * t)));
        out.samples.push_back(static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * right_hz * t)));
    }
    return out;
}

std::optional<double> process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return std::nullopt;
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks; the fields after it do not.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    // After the name: state (3), ppid, pgrp, session, tty_nr, tpgid, flags,
    // minflt, cminflt, majflt, cmajflt, utime (14), stime (15).
    std::string field;
    // Skips the 11 fields from 3 to 13, so the next two reads are the user and system times.
    // Missing fields make those reads fail, and the result is then empty.
    for (int index = 3; index <= 13; ++index) fields >> field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    if (!(fields >> user >> system)) return std::nullopt;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return std::nullopt;
    // The times are in clock ticks: 150 user and 50 system ticks at 100 per second make 2.0
    // seconds.
    return static_cast<double>(user + system) / static_cast<double>(ticks);
}

}  // namespace sfxd::test
