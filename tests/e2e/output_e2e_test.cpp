// The real binary on a real audio path: ALSA's "default" routed to a private
// sound server with a null sink, whose monitor is recorded and measured; each
// suite runs on PulseAudio and on PipeWire.
// Start-up lines, sound reaching the sink, the fallback to another PCM when
// "default" is broken, the fatal start-up without any usable device, and the
// loss of the device while the daemon plays.

#include "support/alsa_config.hpp"
#include "support/audio_analysis.hpp"
#include "support/daemon_process.hpp"
#include "support/e2e_fixture.hpp"
#include "support/pipewire_server.hpp"
#include "support/pulse_server.hpp"
#include "support/sound_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sfxd::test {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

constexpr const char* stream_error_prefix =
    "an error occurred on output stream: A backend-specific error has occurred: ";

bool is_stream_error(const std::string& line) { return line.rfind(stream_error_prefix, 0) == 0; }

std::size_t count_stream_errors(const std::vector<std::string>& lines) {
    std::size_t count = 0;
    for (const auto& line : lines) count += is_stream_error(line) ? 1 : 0;
    return count;
}

// A 1 kHz tone at amplitude 0.5 (-9.03 dB RMS) on both channels, 0.3 s.
constexpr double tone_hz = 1000.0;
constexpr double tone_seconds = 0.3;
constexpr double tone_db = -9.03;

void write_sounds(const TempDir& dir) {
    write_wav(dir.file("tone.wav"), make_sine(tone_hz, tone_seconds, 44100, 2, 0.5));
    write_wav(dir.file("low.wav"), make_sine(500.0, 0.2, 48000, 1, 0.3));
    write_wav(dir.file("quiet.wav"), make_silence(0.1, 22050, 1));
}

// Plays the tone at gain 1 while recording `server`, and checks it arrived.
void expect_tone_reaches_the_sink(const SoundServer& server, DaemonSession& daemon) {
    AudioBuffer played;
    ASSERT_NO_FATAL_FAILURE(expect_played_tone(server, daemon, R"({"sound":"tone","gain":1.0})",
                                               {tone_hz, tone_seconds, tone_db}, &played));
    if (auto onset = onset_frame(played.channel(0), 0.1f)) {
        std::printf("command written -> tone in the recording: %.1f ms\n",
                    1000.0 * static_cast<double>(*onset) / played.rate);
    }
}

// The clients (by the server's id) that have a playback stream on the server now.
std::set<std::string> playback_clients(const SoundServer& server) {
    auto clients = server.playback_clients();
    if (!clients) {
        ADD_FAILURE() << clients.error();
        return {};
    }
    return std::move(*clients);
}

class OutputE2e : public SoundServerSuite {
protected:
    static void SetUpTestSuite() {
        sounds_ = new TempDir("sfxd-e2e-out");
        write_sounds(*sounds_);
    }
    static void TearDownTestSuite() {
        delete sounds_;
        sounds_ = nullptr;
        SoundServerSuite::TearDownTestSuite();
    }
    static TempDir* sounds_;
};
TempDir* OutputE2e::sounds_ = nullptr;
SFXD_ON_EVERY_SOUND_SERVER(OutputE2e);

TEST_P(OutputE2e, StartsOnDefaultAndWhatItPlaysReachesTheSink) {
    DaemonSession daemon = DaemonSession::start_counting_underruns(sounds_->path(), server().client_env());
    EXPECT_EQ(daemon.startup_lines(), (std::vector<std::string>{"info:audio output on default", "ready:3"}))
        << daemon.describe();
    ASSERT_TRUE(daemon.ready()) << daemon.describe();

    ASSERT_NO_FATAL_FAILURE(expect_tone_reaches_the_sink(server(), daemon));

    // With ALSA the default's name never changes: however many plays, the
    // output stays the one opened at start-up. A re-opened PCM would connect
    // to the server as a new client (recovering from an underrun only renews
    // the stream, within the same client).
    // One-shots alone: the main lane alone.
    ASSERT_TRUE(server().wait_for_sink_input_count(1, std::chrono::seconds(5)));
    const auto before = playback_clients(server());
    ASSERT_EQ(before.size(), 1u);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(daemon.send(i % 2 == 0 ? R"({"sound":"tone","gain":0})" : R"({"sound":"low","gain":0})"));
    }
    ASSERT_TRUE(daemon.send(R"({"sound":"quiet"})"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Waking from the idle sleep, or clearing an underrun on a loaded
    // machine, renews the server-side stream, so for a moment the client may
    // have none: compare the first listing that shows one.
    std::set<std::string> after = playback_clients(server());
    for (int i = 0; i < 500 && after.size() < before.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        after = playback_clients(server());
    }
    EXPECT_EQ(after, before);

    const ExitResult exit = daemon.finish();
    EXPECT_TRUE(exit.exited_with(0)) << exit << "\n" << daemon.describe();
    // No switch line, no device-switch error, no stream error, no library chatter.
    EXPECT_EQ(daemon.later_lines(), std::vector<std::string>{});
    EXPECT_EQ(daemon.process().stdout_text(), "");
}

// The sound server's client library may log on stderr, the protocol's channel:
// libpulse does for a line of its client configuration it cannot parse (as for
// a shared memory pool it cannot map under a memory limit). None of that may
// reach stderr, whatever the environment the host starts the daemon in.
TEST_P(OutputE2e, TheServerLibrarysOwnLogLinesStayOffStderr) {
    TempDir dir("sfxd-e2e-log");
    dir.write_file("client.conf", "autospawn = no\nthis line has no equals sign\n[not a section\n");
    EnvOverrides env(server().client_env());
    env.set("PULSE_CLIENTCONFIG", dir.file("client.conf").string());
    DaemonSession daemon = DaemonSession::start(sounds_->path(), env);
    EXPECT_EQ(daemon.startup_lines(), (std::vector<std::string>{"info:audio output on default", "ready:3"}))
        << daemon.describe();
    ASSERT_TRUE(daemon.ready()) << daemon.describe();
    // A loop opens the second lane, which connects again.
    ASSERT_TRUE(daemon.send(R"({"sound":"tone","loop":true,"gain":0})"));
    ASSERT_NO_FATAL_FAILURE(expect_tone_reaches_the_sink(server(), daemon));
    const ExitResult exit = daemon.finish();
    EXPECT_TRUE(exit.exited_with(0)) << exit << "\n" << daemon.describe();
    EXPECT_EQ(daemon.later_lines(), std::vector<std::string>{});
    EXPECT_EQ(daemon.process().stderr_text(), "info:audio output on default\nready:3\n");
}

// The fallback is a PCM of the server's own plugin: PulseAudio's, or PipeWire's.
TEST_P(OutputE2e, BrokenDefaultFallsBackToTheServersPcmFromTheHints) {
    AlsaConfigFile config(server().broken_default_with_fallback("sfxd_fallback", "Test sound server"));
    EnvOverrides env(server().client_env());
    env.set(config.env_entry().first, config.env_entry().second);

    DaemonSession daemon = DaemonSession::start_counting_underruns(sounds_->path(), env);
    // The line names the default device even though another one plays.
    EXPECT_EQ(daemon.startup_lines(), (std::vector<std::string>{"info:audio output on default", "ready:3"}))
        << daemon.describe();
    ASSERT_TRUE(daemon.ready()) << daemon.describe();

    ASSERT_NO_FATAL_FAILURE(expect_tone_reaches_the_sink(server(), daemon));

    const ExitResult exit = daemon.finish();
    EXPECT_TRUE(exit.exited_with(0)) << exit << "\n" << daemon.describe();
    EXPECT_EQ(daemon.later_lines(), std::vector<std::string>{});
    EXPECT_EQ(daemon.process().stdout_text(), "");
}

// How long a click takes from its command to the sink, from idle and while a
// loop plays: figures for the report, bounded only by what a player must
// never exceed. The position of a command in the recording is taken from
// frames_recorded(), which trails the sink by the recorder's delivery, so a
// figure is an upper bound that includes it (PulseAudio: about 5 ms;
// PipeWire: up to two graph cycles of 21 ms at its quantum of 1024).
TEST_P(OutputE2e, ClickLatencyFromIdleAndWhileALoopPlays) {
    TempDir sounds("sfxd-e2e-click");
    // A 30 ms click at 3 kHz, loud; a loop at 1 kHz well below it (100 whole cycles).
    write_wav(sounds.file("click.wav"), make_sine(3000.0, 0.03, 48000, 1, 0.5));
    write_wav(sounds.file("bed.wav"), make_sine(1000.0, 0.1, 44100, 1, 0.2));
    DaemonSession daemon = DaemonSession::start(sounds.path(), server().client_env());
    ASSERT_TRUE(daemon.ready()) << daemon.describe();
    TempDir dir("sfxd-e2e-rec");
    auto recording = start_recording(server(), dir.file("out.wav"));
    ASSERT_TRUE(recording);

    // Each click stands alone in its stretch: idle ones after the daemon has
    // had time to go idle, the others over the loop.
    constexpr int clicks = 5;
    std::vector<std::size_t> idle_marks;
    std::vector<std::size_t> loop_marks;
    for (int i = 0; i < clicks; ++i) {
        ASSERT_TRUE(recording->wait_for_more_seconds(0.7, std::chrono::seconds(10)));
        idle_marks.push_back(recording->frames_recorded());
        ASSERT_TRUE(daemon.send(R"({"sound":"click","gain":1})"));
    }
    ASSERT_TRUE(recording->wait_for_more_seconds(0.3, std::chrono::seconds(10)));
    ASSERT_TRUE(daemon.send(R"({"sound":"bed","loop":true,"gain":1})"));
    for (int i = 0; i < clicks; ++i) {
        ASSERT_TRUE(recording->wait_for_more_seconds(0.4, std::chrono::seconds(10)));
        loop_marks.push_back(recording->frames_recorded());
        ASSERT_TRUE(daemon.send(R"({"sound":"click","gain":1})"));
    }
    ASSERT_TRUE(recording->wait_for_more_seconds(0.4, std::chrono::seconds(10)));
    const AudioBuffer audio = stop_recording(*recording);
    const std::vector<float> x = audio.channel(0);

    auto latencies = [&](const std::vector<std::size_t>& marks, const char* what) {
        std::vector<double> ms;
        for (std::size_t mark : marks) {
            const std::size_t end = std::min(x.size(), mark + static_cast<std::size_t>(0.3 * audio.rate));
            // Above the loop's peak (0.2) and far below the sum with the click (0.7).
            const auto onset = onset_frame(std::span<const float>(x).subspan(mark, end - mark), 0.4f);
            EXPECT_TRUE(onset.has_value()) << what << ": no click within 300 ms of its command";
            if (onset) ms.push_back(1000.0 * static_cast<double>(*onset) / audio.rate);
        }
        std::sort(ms.begin(), ms.end());
        if (ms.empty()) return;
        std::printf("%s click: command written -> sound in the recording, %zu clicks: min %.1f ms, median %.1f ms, "
                    "max %.1f ms\n",
                    what, ms.size(), ms.front(), ms[ms.size() / 2], ms.back());
        ::testing::Test::RecordProperty(std::string(what) + "_click_median_ms", std::to_string(ms[ms.size() / 2]));
    };
    std::printf("on %s:\n", std::string(server_kind_name(kind())).c_str());
    latencies(idle_marks, "idle");
    latencies(loop_marks, "loop");

    const ExitResult exit = daemon.finish();
    EXPECT_TRUE(exit.exited_with(0)) << exit << "\n" << daemon.describe();
    EXPECT_EQ(daemon.later_lines(), std::vector<std::string>{});
}

// A named pipe as stdin, with commands already in it: what is still in the
// pipe after the daemon ended was never read.
class FilledStdinPipe {
public:
    FilledStdinPipe(const TempDir& dir, std::string_view bytes) : path_(dir.file("stdin.fifo")) {
        if (::mkfifo(path_.c_str(), 0600) != 0) {
            ADD_FAILURE() << "mkfifo " << path_;
            return;
        }
        // Read-write: the child's read-only open then finds a writer and does not block.
        fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0 || ::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            ADD_FAILURE() << "cannot fill " << path_;
        }
    }
    ~FilledStdinPipe() {
        if (fd_ >= 0) ::close(fd_);
    }
    FilledStdinPipe(const FilledStdinPipe&) = delete;
    FilledStdinPipe& operator=(const FilledStdinPipe&) = delete;

    const std::filesystem::path& path() const { return path_; }
    int unread_bytes() const {
        int unread = -1;
        if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &unread) != 0) return -1;
        return unread;
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

TEST(OutputStartupE2e, NoUsableDeviceIsFatalWithTheDefaultDevicesOwnErrorAndStdinIsNeverRead) {
    TempDir dir("sfxd-e2e-nodev");
    write_sounds(dir);
    // "default" is a hw PCM on a card that does not exist; the only other PCM,
    // "null", would open, but it is never a fallback.
    AlsaConfigFile config(AlsaConfig::broken_default_only_null());
    const std::string commands = "{\"sound\":\"tone\"}\n{\"sound\":\"nope\"}\n";
    FilledStdinPipe stdin_pipe(dir, commands);

    SpawnOptions options;
    options.stdin_io = Stdio::file(stdin_pipe.path().string());
    EnvOverrides env{config.env_entry()};
    env.unset("PULSE_SERVER");
    const auto begin = Clock::now();
    DaemonProcess daemon = DaemonProcess::start({"--sound-dir", dir.path().string()}, env, options);
    const ExitResult exit = daemon.wait(std::chrono::seconds(15));
    const double took_ms = ms_since(begin);
    std::printf("start-up without a usable device ended after %.1f ms\n", took_ms);

    EXPECT_TRUE(exit.exited_with(1)) << exit;
    EXPECT_EQ(daemon.stderr_text(),
              "error: failed to open default audio output: The requested device is no longer available. For "
              "example, it has been unplugged.\n");
    EXPECT_EQ(daemon.stdout_text(), "");
    EXPECT_EQ(stdin_pipe.unread_bytes(), static_cast<int>(commands.size()));
}

// Killing the sound server while the daemon plays takes its device away for
// good. The worker reports the failures as stream error lines and must not
// spin; the main thread goes on serving commands and ends normally.
class OutputDeviceLossE2e : public ::testing::TestWithParam<ServerKind> {};
SFXD_ON_EVERY_SOUND_SERVER(OutputDeviceLossE2e);

TEST_P(OutputDeviceLossE2e, StreamErrorsAreReportedAndTheDaemonKeepsServing) {
    if (GetParam() == ServerKind::pipewire) SFXD_SKIP_WITHOUT_PIPEWIRE();
    auto started = start_sound_server(GetParam());
    ASSERT_TRUE(started) << started.error();
    SoundServer* server = started->get();
    TempDir sounds("sfxd-e2e-loss");
    write_sounds(sounds);

    DaemonSession daemon = DaemonSession::start(sounds.path(), server->client_env());
    ASSERT_TRUE(daemon.ready()) << daemon.describe();
    ASSERT_TRUE(daemon.send(R"({"sound":"tone","loop":true,"gain":0.5})"));
    ASSERT_TRUE(server->wait_for_sink_input_count(daemon_streams(GetParam()), std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(daemon.later_lines(), std::vector<std::string>{}) << "lines before the device went away";

    const auto killed_at = Clock::now();
    server->kill();
    const bool reported = daemon.process().wait_for_stderr_text(stream_error_prefix, std::chrono::seconds(10));
    const double first_error_ms = ms_since(killed_at);
    EXPECT_TRUE(reported) << "no stream error line after the device went away\n" << daemon.describe();

    // CPU and error lines while the device stays gone.
    const auto cpu_before = process_cpu_seconds(daemon.pid());
    const std::size_t errors_before = count_stream_errors(daemon.later_lines());
    const auto window_begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto cpu_after = process_cpu_seconds(daemon.pid());
    const double window_seconds = ms_since(window_begin) / 1000.0;
    const std::size_t errors_after = count_stream_errors(daemon.later_lines());
    ASSERT_TRUE(cpu_before && cpu_after) << "cannot read the daemon's CPU time";
    const double cpu_share = (*cpu_after - *cpu_before) / window_seconds;
    const double line_rate = static_cast<double>(errors_after - errors_before) / window_seconds;
    std::printf("device gone: first stream error line %.1f ms after the kill; over %.2f s: CPU %.3f s = %.2f %% of "
                "one core (counted in clock ticks of %.0f ms), %zu stream error lines (%.1f lines/s)\n",
                first_error_ms, window_seconds, *cpu_after - *cpu_before, 100.0 * cpu_share,
                1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)), errors_after - errors_before, line_rate);
    ::testing::Test::RecordProperty("device_loss_cpu_percent", std::to_string(100.0 * cpu_share));
    ::testing::Test::RecordProperty("device_loss_error_lines_per_second", std::to_string(line_rate));
    // Not a timing assertion: a worker that spins on a dead device burns a whole core.
    EXPECT_LT(cpu_share, 0.5) << "the output worker seems to spin on the dead device";

    // The main thread still serves every kind of command.
    ASSERT_TRUE(daemon.send(R"({"sound":"x"})"));
    EXPECT_TRUE(daemon.process().wait_for_stderr_text("playback-error: unknown sound: x\n", std::chrono::seconds(10)))
        << daemon.describe();
    ASSERT_TRUE(daemon.send(R"({"sound":"low"})"));
    ASSERT_TRUE(daemon.send(R"({"stop":"tone"})"));
    ASSERT_TRUE(daemon.send("{}"));
    EXPECT_TRUE(daemon.process().wait_for_stderr_text("invalid-command: expected 'sound' or 'stop' field\n",
                                                      std::chrono::seconds(10)))
        << daemon.describe();

    const auto closing_at = Clock::now();
    const ExitResult exit = daemon.finish(std::chrono::seconds(20));
    std::printf("end of input -> exit on a dead device: %.1f ms\n", ms_since(closing_at));
    EXPECT_TRUE(exit.exited_with(0)) << exit;
    EXPECT_EQ(daemon.process().stdout_text(), "");

    // Besides the stream errors, exactly the daemon's own two answers, in order.
    std::vector<std::string> own_lines;
    std::set<std::string> distinct_errors;
    std::size_t stream_errors = 0;
    for (const auto& line : daemon.later_lines()) {
        if (is_stream_error(line)) {
            ++stream_errors;
            distinct_errors.insert(line);
        } else {
            own_lines.push_back(line);
        }
    }
    EXPECT_EQ(own_lines, (std::vector<std::string>{"playback-error: unknown sound: x",
                                                   "invalid-command: expected 'sound' or 'stop' field"}));
    EXPECT_GE(stream_errors, 1u);
    std::printf("%zu stream error lines in all, %zu distinct:\n", stream_errors, distinct_errors.size());
    std::size_t shown = 0;
    for (const auto& line : distinct_errors) {
        if (++shown > 5) break;
        std::printf("  %s\n", line.c_str());
    }
}

// Behind PipeWire every running stream's latency request sets the cycle of
// the whole graph, and each switch of the cycle back can leave one cycle of
// silence in a neighbouring program's stream. Clicks from idle, each on a
// stream that starts and pauses again, must never do that, whatever rate the
// graph runs at (the daemon's stream stays at its own 44.1 kHz and the plugin
// resamples): a steady tone played beside them by pw-play has no stretch of
// digital silence.
class OutputNeighbourE2e : public ::testing::TestWithParam<int> {};

TEST_P(OutputNeighbourE2e, ClicksFromIdleLeaveNoHoleInANeighboursToneOnPipeWire) {
    SFXD_SKIP_WITHOUT_PIPEWIRE();
    PipeWireServer::Options options;
    options.rate = GetParam();
    auto started = PipeWireServer::start(options);
    ASSERT_TRUE(started) << started.error();
    PipeWireServer& server = *started;
    auto install = PipeWireServer::install();
    ASSERT_TRUE(install) << install.error();
    TempDir sounds("sfxd-e2e-neighbour");
    TempDir dir("sfxd-e2e-neighbour-rec");
    constexpr int clicks = 30;
    constexpr double gap_seconds = 0.3;
    const double neighbour_tone_seconds = 2.5 + clicks * gap_seconds;
    // Never near zero for two samples running: 300 Hz at 0.1 moves by 0.004 per sample.
    write_wav(dir.file("tone.wav"), make_sine(300.0, neighbour_tone_seconds, GetParam(), 2, 0.1));
    write_wav(sounds.file("click.wav"), make_sine(3000.0, 0.03, 48000, 1, 0.5));

    const EnvOverrides env(server.client_env());
    SpawnOptions player;
    player.program = install->bin("pw-play").string();
    player.stdin_io = Stdio::dev_null();
    DaemonProcess tone = DaemonProcess::start({dir.file("tone.wav").string()}, env, player);
    ASSERT_TRUE(server.wait_for_sink_input_count(1, std::chrono::seconds(5))) << tone.stderr_text();
    DaemonSession daemon = DaemonSession::start(sounds.path(), server.client_env());
    ASSERT_TRUE(daemon.ready()) << daemon.describe();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto recording = server.start_recording(dir.file("out.wav"));
    ASSERT_TRUE(recording) << recording.error();
    ASSERT_TRUE(recording->wait_for_more_seconds(0.3, std::chrono::seconds(10)));
    const std::size_t begin = recording->frames_recorded();
    for (int i = 0; i < clicks; ++i) {
        ASSERT_TRUE(daemon.send(R"({"sound":"click","gain":1})"));
        std::this_thread::sleep_for(std::chrono::duration<double>(gap_seconds));
    }
    const std::size_t end = recording->frames_recorded();
    ASSERT_TRUE(recording->wait_for_more_seconds(0.2, std::chrono::seconds(10)));
    const AudioBuffer audio = stop_recording(*recording);
    ASSERT_TRUE(tone.running()) << "the neighbour's tone ended before the clicks did";

    // A hole: at least 1 ms of digital silence where the tone should be.
    const std::vector<float> x = audio.channel(0);
    const std::size_t min_hole = static_cast<std::size_t>(audio.rate / 1000);
    std::vector<std::pair<double, double>> holes;  // start s, length ms
    std::size_t run = 0;
    for (std::size_t i = begin; i < std::min(end, x.size()); ++i) {
        if (std::fabs(x[i]) < 1e-4f) {
            ++run;
            continue;
        }
        if (run >= min_hole) {
            holes.emplace_back(static_cast<double>(i - run - begin) / audio.rate,
                               1000.0 * static_cast<double>(run) / audio.rate);
        }
        run = 0;
    }
    std::printf("neighbour's tone over %d clicks from idle: %zu holes of 1 ms or more\n", clicks, holes.size());
    for (std::size_t i = 0; i < std::min<std::size_t>(holes.size(), 5); ++i) {
        std::printf("  hole at %.3f s, %.1f ms\n", holes[i].first, holes[i].second);
    }
    EXPECT_EQ(holes.size(), 0u) << "the daemon's clicks left holes in another program's stream";
    ::testing::Test::RecordProperty("neighbour_holes", std::to_string(holes.size()));
    (void)tone.terminate();
    const ExitResult exit = daemon.finish();
    EXPECT_TRUE(exit.exited_with(0)) << exit << "\n" << daemon.describe();
}

INSTANTIATE_TEST_SUITE_P(GraphRates, OutputNeighbourE2e, ::testing::Values(48000, 44100),
                         [](const ::testing::TestParamInfo<int>& rate) {
                             return "Graph" + std::to_string(rate.param);
                         });

}  // namespace
}  // namespace sfxd::test
