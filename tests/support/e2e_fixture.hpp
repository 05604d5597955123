#pragma once
// Building blocks for end-to-end tests over the real audio path: a daemon
// session that has passed its start-up lines, a test suite that shares one
// private sound server, recordings cut at the moments commands were sent, and
// the measurements the playback checks need (tones, envelopes, CPU time).
//
//   class MyTest : public PulseSuite {};          // or, on every server:
//   TEST_F(MyTest, Plays) {                       // class MyTest : public SoundServerSuite {};
//                                                 // TEST_P(MyTest, Plays) { ... }
//                                                 // SFXD_ON_EVERY_SOUND_SERVER(MyTest);
//       DaemonSession daemon = DaemonSession::start(sounds, server().client_env());
//       ASSERT_TRUE(daemon.ready()) << daemon.describe();
//       auto recording = server().start_recording(dir.file("out.wav"));
//       const std::size_t mark = recording->frames_recorded();
//       daemon.send(R"({"sound":"tone"})");
//       ...
//   }

#include "support/audio_analysis.hpp"
#include "support/daemon_process.hpp"
#include "support/pulse_server.hpp"
#include "support/sound_server.hpp"
#include "support/wav_file.hpp"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sfxd::test {

// The daemon started on a sound folder, past its two start-up lines.
class DaemonSession {
public:
    // Generous: a sanitizer build on a loaded machine starts slowly.
    static constexpr std::chrono::milliseconds startup_timeout{20'000};

    // Starts the daemon with `--sound-dir sound_dir` and waits for two stderr
    // lines (or its end). Check ready() before use.
    static DaemonSession start(const std::filesystem::path& sound_dir, const EnvOverrides& env,
                               std::chrono::milliseconds timeout = startup_timeout);
    // The same with the test-hooks daemon where this build has one (else the
    // daemon): a hole heard while it runs is then explained when it ends,
    // in the failure output, by its underrun count (see hole_diagnosis.hpp).
    static DaemonSession start_counting_underruns(const std::filesystem::path& sound_dir, const EnvOverrides& env,
                                                  std::chrono::milliseconds timeout = startup_timeout);

    DaemonSession() = default;
    // A daemon during whose life a hole was heard is ended (end of input) to
    // learn its underruns, and the hole explained.
    ~DaemonSession();
    DaemonSession(DaemonSession&& other) noexcept;
    DaemonSession& operator=(DaemonSession&& other) noexcept;

    // The lines read while starting (two when it started).
    const std::vector<std::string>& startup_lines() const { return startup_lines_; }
    // Started: its second line is a "ready:" line.
    bool ready() const;
    // Everything known about the session, for failure messages.
    std::string describe() const;

    // Writes `line` and a line feed to the daemon's stdin.
    bool send(std::string_view line);
    // Complete stderr lines after the start-up lines, so far (without the
    // test hooks' "underruns N" and "takebacks N" lines).
    std::vector<std::string> later_lines() const;

    // Closes stdin (end of input) and waits for the end; explains the holes
    // heard meanwhile.
    ExitResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    DaemonProcess& process() { return process_; }
    pid_t pid() const { return process_.pid(); }

private:
    static DaemonSession start_with(const std::string& program, const std::filesystem::path& sound_dir,
                                    const EnvOverrides& env, std::chrono::milliseconds timeout);
    void explain_holes();

    DaemonProcess process_;
    std::vector<std::string> startup_lines_;
    std::size_t holes_before_ = 0;  // holes heard in this process before this daemon started
    std::size_t failing_holes_before_ = 0;
    bool started_ = false;  // false when default-made or moved from: no process to ask
};

// A test suite whose tests share one private sound server, started before the
// first test and stopped after the last. A server that does not start fails
// every test of the suite with its reason.
class PulseSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static PulseServer& server() { return *server_; }

private:
    static PulseServer* server_;
    static std::string* start_error_;
};

// The same over both kinds of server: a value-parameterized suite whose
// parameter is the kind, instantiated once per kind by
// SFXD_ON_EVERY_SOUND_SERVER, so that each kind is a test suite of its own
// ("PulseAudio/Suite", "PipeWire/Suite") and its tests run one after another
// on one server. The server starts in the first test's SetUp(); a PipeWire
// test skips when PipeWire's packages cannot be had here (fails under CI).
// On PipeWire a dropout is only reported (see SetUp()).
class SoundServerSuite : public ::testing::TestWithParam<ServerKind> {
protected:
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    static SoundServer& server() { return *shared_->server; }
    ServerKind kind() const { return GetParam(); }

private:
    struct Shared {
        ServerKind kind;
        std::unique_ptr<SoundServer> server;
        std::string start_error;
    };
    static Shared* shared_;
};

// Starts a recording of `server`'s monitor, written to `wav_path` when it
// stops; a failure is a test failure and yields nothing.
std::optional<Recording> start_recording(const SoundServer& server, const std::filesystem::path& wav_path);
// Stops it; a failure is a test failure and yields an empty buffer.
AudioBuffer stop_recording(Recording& recording);

// Frames [begin, end) of `audio`, clipped to it.
AudioBuffer slice_frames(const AudioBuffer& audio, std::size_t begin, std::size_t end);

// Runs of at least `min_frames` samples with |sample| <= `quiet`: holes in a
// sound that should be continuous (a sine never stays near zero that long).
std::vector<Segment> find_dropouts(std::span<const float> samples, float quiet, std::size_t min_frames = 8);

// A dropout fails the test, except in sanitizer builds: there the daemon's
// audio worker runs many times slower than its real-time deadline allows, so
// a hole says nothing of the product and is only reported. The same while
// dropouts_are_notes() is set (SoundServerSuite sets it on PipeWire).
void report_dropouts(const std::string& what);
// Whether report_dropouts() fails the test now (not a sanitizer build, no note reason set).
bool dropouts_fail_now();
// While set, with its reason, report_dropouts() only reports.
void dropouts_are_notes(std::string reason);
void dropouts_fail();

// One tone found in a signal.
struct ToneReading {
    std::size_t segment_count = 0;                             // stretches of sound above the threshold
    Segment segment;                                           // from the first of them to the end of the last
    double seconds = 0.0;                                      // its length
    double frequency = 0.0;                                    // dominant frequency of its steady part
    double rms_db = -std::numeric_limits<double>::infinity();  // RMS level of its steady part
    double peak = 0.0;                                         // of the whole signal
    std::vector<Segment> dropouts;                             // holes inside `segment`
};
// Finds the stretches louder than `threshold` (gaps under 20 ms joined), and
// measures the sound from the first to the end of the last: holes in it, and
// frequency and level over its steady part (`trim_seconds` off each end,
// where onsets and the rate converter's edges live).
ToneReading read_tone(std::span<const float> samples, double rate, float threshold, double trim_seconds = 0.02);
std::ostream& operator<<(std::ostream& out, const ToneReading& reading);

// What one played tone must look like on one channel of a recording: a
// single stretch of sound of `seconds` at `frequency`, without a hole, with
// the RMS level `rms_db` over its steady part.
struct ExpectedTone {
    double frequency = 1000.0;
    double seconds = 0.0;
    double rms_db = 0.0;
    double frequency_tolerance = 2.0;  // Hz
    double seconds_tolerance = 0.02;
    double db_tolerance = 0.3;
};
// The holes of a tone louder than `threshold`, on every channel of `audio`,
// as text; empty when there are none. A server that skips a cycle can leave
// silence on one channel and only a jump on the other, so a hole anywhere
// sets the whole take aside.
std::string holes_in_tone(const AudioBuffer& audio, float threshold);
// Checks `expected` on `channel` of `audio` (a slice holding that one tone and silence around it).
void expect_tone(const AudioBuffer& audio, int channel, const ExpectedTone& expected);

// Records `server` while `daemon` plays `command` (a tone), and checks
// `expected` on both channels of what was recorded from the command on;
// `played`, when given, receives that recording.
void expect_played_tone(const SoundServer& server, DaemonSession& daemon, std::string_view command,
                        const ExpectedTone& expected, AudioBuffer* played = nullptr);

// Amplitude of the sinusoid at `frequency` in windows of `window_seconds`, one
// window every `hop_seconds`: how a tone's level goes over time, also when
// other tones sound at the same time.
std::vector<double> tone_envelope(std::span<const float> samples, double rate, double frequency,
                                  double window_seconds = 0.02, double hop_seconds = 0.005);

// A stereo buffer with a sine on each channel (its own frequency each).
AudioBuffer make_stereo_sines(double left_hz, double right_hz, double seconds, int rate, double amplitude);

// User plus system CPU time of a live process so far, in seconds; nothing
// when /proc cannot tell.
std::optional<double> process_cpu_seconds(pid_t pid);

}  // namespace sfxd::test

// Runs the TEST_Ps of `suite` (a SoundServerSuite) on each kind of server.
// The prefix names the server; the suffix is a fixed word, not the enum's bytes.
#define SFXD_ON_EVERY_SOUND_SERVER(suite)                                                                \
    INSTANTIATE_TEST_SUITE_P(PulseAudio, suite, ::testing::Values(::sfxd::test::ServerKind::pulseaudio), \
                             [](const auto&) { return std::string("server"); });                         \
    INSTANTIATE_TEST_SUITE_P(PipeWire, suite, ::testing::Values(::sfxd::test::ServerKind::pipewire),     \
                             [](const auto&) { return std::string("server"); })
