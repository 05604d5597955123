// Faults around the daemon: standard descriptors closed or odd at start, a
// stderr reader that goes away, SIGPIPE from outside, the sound server killed
// and restarted under it, a sound file changed after start-up.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stress/stress_support.hpp"
#include "support/alsa_config.hpp"
#include "support/audio_analysis.hpp"
#include "support/daemon_process.hpp"
#include "support/pulse_server.hpp"
#include "support/sound_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_file.hpp"

namespace sfxd::test::stress {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until the daemon has a stream on the (restarted) server again: its
// first lane, and maybe its spare lanes already.
bool wait_for_daemon_back(const SoundServer& server, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto streams = server.sink_input_count();
        if (streams && *streams >= 1) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

using namespace std::chrono_literals;

const std::string kStartLines = "info:audio output on default\nready:2\n";

// Two sounds: "tone" (440 Hz) and "other" (660 Hz), half a second each.
std::filesystem::path write_two_sounds(const TempDir& dir) {
    dir.make_dir("sounds");
    EXPECT_TRUE(write_wav(dir.file("sounds/tone.wav"), make_sine(440.0, 0.5, 44100, 2, 0.5)));
    EXPECT_TRUE(write_wav(dir.file("sounds/other.wav"), make_sine(660.0, 0.5, 44100, 2, 0.5)));
    return dir.file("sounds");
}

DaemonProcess start_daemon(const PulseServer& server, const std::filesystem::path& sounds, SpawnOptions options) {
    return DaemonProcess::start({"--sound-dir", sounds.string()}, server.client_env(), std::move(options));
}

// Amplitude of the tone at `frequency` over the longest stretch of sound in
// `audio` (channels averaged), in dB; -infinity when all is silent.
double tone_level_db(const AudioBuffer& audio, double frequency) {
    const auto mono = audio.mono();
    const auto segments = find_segments(mono, audio.rate, 0.01f);
    if (segments.empty()) return to_db(0.0);
    const auto longest = *std::max_element(segments.begin(), segments.end(),
                                           [](const Segment& a, const Segment& b) { return a.length() < b.length(); });
    return to_db(
        tone_amplitude(std::span<const float>(mono).subspan(longest.begin, longest.length()), audio.rate, frequency));
}

// ---------------------------------------------------------------- standard input

struct StdinCase {
    const char* name;
    Stdio stdin_io;
    bool close_pipe_at_start;
};

TEST(Faults, StdinClosedAtStartEndsWithStatusZero) {
    auto server = PulseServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    TempDir dir("sfxd-fault-stdin");
    const auto sounds = write_two_sounds(dir);
    for (const StdinCase& c :
         {StdinCase{"not open", Stdio::closed(), false}, StdinCase{"pipe closed by the host", Stdio::pipe(), true},
          StdinCase{"/dev/null", Stdio::dev_null(), false}}) {
        SCOPED_TRACE(c.name);
        SpawnOptions options = daemon_spawn_options();
        options.stdin_io = c.stdin_io;
        options.close_stdin_at_start = c.close_pipe_at_start;
        DaemonProcess daemon = start_daemon(*server, sounds, options);
        const ExitResult exit = daemon.wait(patience(10s));
        EXPECT_TRUE(exit.exited_with(0)) << exit;
        EXPECT_EQ(without_hook_lines(daemon.stderr_text()), kStartLines);
        EXPECT_EQ(daemon.stdout_text(), "");
    }
}

TEST(Faults, StdinADirectoryIsAFatalReadFailure) {
    auto server = PulseServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    TempDir dir("sfxd-fault-stdin-dir");
    const auto sounds = write_two_sounds(dir);
    SpawnOptions options = daemon_spawn_options();
    options.stdin_io = Stdio::file(dir.make_dir("a folder").string());
    DaemonProcess daemon = start_daemon(*server, sounds, options);
    const ExitResult exit = daemon.wait(patience(10s));
    EXPECT_TRUE(exit.exited_with(1)) << exit;
    EXPECT_EQ(without_hook_lines(daemon.stderr_text()),
              kStartLines + "error: failed to read stdin: Is a directory (os error 21)\n");
    EXPECT_EQ(daemon.stdout_text(), "");
}

// ---------------------------------------------------------------- standard error

// Plays "tone" after `noise` (lines whose answers cannot be delivered) and
// checks that it is heard: the daemon kept serving.
void expect_tone_heard_after(DaemonProcess& daemon, const PulseServer& server, const TempDir& dir,
                             const std::string& noise) {
    auto recording = server.start_recording(dir.file("heard.wav"));
    ASSERT_TRUE(recording.ok()) << recording.error();
    ASSERT_TRUE(daemon.write(noise + "{\"sound\":\"tone\",\"gain\":1.0}\n", patience(20s)));
    // The noise is served first, then the half-second tone plays.
    ASSERT_TRUE(recording->wait_for_more_seconds(1.5, patience(20s)));
    auto audio = recording->stop();
    ASSERT_TRUE(audio.ok()) << audio.error();
    // Heard: half a second of 440 Hz, gaps of an underrun or two joined.
    const auto mono = audio->mono();
    const auto tone = find_segments(mono, audio->rate, 0.05f, 0.05, 0.1);
    ASSERT_EQ(tone.size(), 1u) << "the play after the undeliverable answers was not heard";
    const auto heard = std::span<const float>(mono).subspan(tone[0].begin, tone[0].length());
    const double frequency = dominant_frequency(heard, audio->rate);
    report_figure("tone_heard_for", tone[0].duration_seconds(audio->rate), "s");
    report_figure("tone_heard_at", frequency, "Hz");
    report_figure("gaps_in_the_tone", static_cast<double>(find_segments(heard, audio->rate, 0.05f, 0.0005).size() - 1),
                  "gaps");
    EXPECT_GE(tone[0].duration_seconds(audio->rate), 0.45);
    EXPECT_NEAR(frequency, 440.0, 5.0);
}

std::string undeliverable_answers(std::size_t lines) {
    std::string noise;
    for (std::size_t i = 0; i < lines; ++i) noise += "{\"sound\":\"missing-" + std::to_string(i) + "\"}\n{\"x\":\n";
    return noise;
}

TEST(Faults, StderrClosedAtStart) {
    auto server = PulseServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    TempDir dir("sfxd-fault-stderr-closed");
    const auto sounds = write_two_sounds(dir);
    SpawnOptions options = daemon_spawn_options();
    options.stderr_io = Stdio::closed();
    DaemonProcess daemon = start_daemon(*server, sounds, options);
    // No ready line to wait for: lines sent early wait in the pipe.
    expect_tone_heard_after(daemon, *server, dir, undeliverable_answers(500));
    daemon.close_stdin();
    const ExitResult exit = daemon.wait(patience(10s));
    EXPECT_TRUE(exit.exited_with(0)) << exit;
    EXPECT_EQ(daemon.stdout_text(), "");
}

TEST(Faults, StderrReaderGoesAwayMidRun) {
    auto server = PulseServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    TempDir dir("sfxd-fault-stderr-gone");
    const auto sounds = write_two_sounds(dir);
    DaemonProcess daemon = start_daemon(*server, sounds, daemon_spawn_options());
    ASSERT_TRUE(wait_ready_ms(daemon, Clock::now(), patience(10s)).has_value()) << daemon.stderr_text();
    ASSERT_TRUE(daemon.write(marker_command("before")));
    ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer("before"), patience(5s)));

    daemon.close_stderr_reader();
    // Every answer now fails with EPIPE; SIGPIPE is ignored, so the daemon goes on.
    expect_tone_heard_after(daemon, *server, dir, undeliverable_answers(500));
    EXPECT_TRUE(daemon.running());
    const auto closed = Clock::now();
    daemon.close_stdin();
    const ExitResult exit = daemon.wait(patience(10s));
    EXPECT_TRUE(exit.exited_with(0)) << exit;
    report_figure("exit_after_end_of_input", std::chrono::duration<double, std::milli>(Clock::now() - closed).count(),
                  "ms");
    EXPECT_EQ(daemon.stdout_text(), "");
}

TEST(Faults, SigpipeFromOutsideIsIgnored) {
    auto server = PulseServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    TempDir dir("sfxd-fault-sigpipe");
    const auto sounds = write_two_sounds(dir);
    DaemonProcess daemon = start_daemon(*server, sounds, daemon_spawn_options());
    ASSERT_TRUE(wait_ready_ms(daemon, Clock::now(), patience(10s)).has_value()) << daemon.stderr_text();
    ASSERT_TRUE(daemon.write(R"({"sound":"tone","loop":true,"gain":0.2})"
                             "\n"));
    for (int i = 0; i < 5; ++i) {
        daemon.send_signal(SIGPIPE);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(daemon.try_wait(200ms).has_value()) << "SIGPIPE ended the daemon";
    ASSERT_TRUE(daemon.write(marker_command("after")));
    EXPECT_TRUE(daemon.wait_for_stderr_text(marker_answer("after"), patience(5s)));
    daemon.close_stdin();
    const ExitResult exit = daemon.wait(patience(10s));
    EXPECT_TRUE(exit.exited_with(0)) << exit;
    EXPECT_EQ(without_hook_lines(daemon.stderr_text()), kStartLines + marker_answer("after"));
}

// ---------------------------------------------------------------- the sound server

// What the daemon does while its sound server is gone and after it is back.
// It keeps serving in order and ends normally; its stream errors keep their
// form and a bounded rate, and it does not spin. What is heard after the
// restart is measured and reported.
TEST(Faults, SoundServerKilledAndRestartedMidRun) {
    auto server = PulseServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    TempDir dir("sfxd-fault-server");
    const auto sounds = write_two_sounds(dir);
    DaemonProcess daemon = start_daemon(*server, sounds, daemon_spawn_options());
    ASSERT_TRUE(wait_ready_ms(daemon, Clock::now(), patience(10s)).has_value()) << daemon.stderr_text();
    ASSERT_TRUE(daemon.write(R"({"sound":"tone","loop":true,"gain":0.5})"
                             "\n"));
    {
        auto recording = server->start_recording(dir.file("before.wav"));
        ASSERT_TRUE(recording.ok()) << recording.error();
        ASSERT_TRUE(recording->wait_for_more_seconds(0.5, 5s));
        auto audio = recording->stop();
        ASSERT_TRUE(audio.ok()) << audio.error();
        const double before = tone_level_db(*audio, 440.0);
        report_figure("loop_level_before_the_kill", before, "dBFS");
        ASSERT_GT(before, -20.0) << "the loop does not sound before the server is killed";
    }

    const auto before_kill = read_process_figures(daemon.pid());
    const std::size_t errors_before = count_stream_errors(daemon.stderr_text());
    server->kill();
    const auto killed = Clock::now();

    // Gone for three seconds: the daemon answers every line in order.
    std::string expected;
    for (int i = 0; i < 30; ++i) {
        const std::string tag = "gone " + std::to_string(i);
        ASSERT_TRUE(daemon.write(R"({"sound":"other","gain":0.2})"
                                 "\n" +
                                 marker_command(tag)));
        expected += marker_answer(tag);
        ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer(tag), patience(5s)))
            << "no answer while the server is gone: " << daemon.stderr_text().substr(0, 4000);
        std::this_thread::sleep_for(100ms);
    }
    const double gone_s = std::chrono::duration<double>(Clock::now() - killed).count();
    const auto while_gone = read_process_figures(daemon.pid());
    const std::size_t errors_while_gone = count_stream_errors(daemon.stderr_text()) - errors_before;

    auto restarted = server->restart();
    ASSERT_TRUE(restarted.ok()) << restarted.error();
    const auto back = Clock::now();
    // The worker opens its device afresh at its next back-off, so the daemon
    // comes back to the new server by itself, with the loop it was playing
    // (a spare lane reconnects by itself too when a one-shot woke it
    // while the server was gone, else when it next plays).
    EXPECT_TRUE(wait_for_daemon_back(*server, patience(5s))) << "the daemon never came back to the restarted server";
    const double reconnect_ms = std::chrono::duration<double, std::milli>(Clock::now() - back).count();
    auto recording = server->start_recording(dir.file("after.wav"));
    ASSERT_TRUE(recording.ok()) << recording.error();
    ASSERT_TRUE(daemon.write(R"({"sound":"other","gain":1.0})"
                             "\n" +
                             marker_command("back")));
    expected += marker_answer("back");
    ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer("back"), patience(5s)));
    ASSERT_TRUE(recording->wait_for_more_seconds(1.5, patience(10s)));
    auto audio = recording->stop();
    ASSERT_TRUE(audio.ok()) << audio.error();
    auto sink_inputs = server->sink_input_count();
    const double back_s = std::chrono::duration<double>(Clock::now() - back).count();
    const std::size_t errors_total = count_stream_errors(daemon.stderr_text()) - errors_before;

    const auto closed = Clock::now();
    daemon.close_stdin();
    const ExitResult exit = daemon.wait(patience(15s));
    const double exit_ms = std::chrono::duration<double, std::milli>(Clock::now() - closed).count();
    EXPECT_TRUE(exit.exited_with(0)) << exit;
    EXPECT_EQ(daemon.stdout_text(), "");

    // Every line besides the answers is a stream error line of the listed form.
    std::string answers_only;
    std::vector<std::string> forms;
    std::size_t alsa_reports = 0;
    for (const std::string& line : daemon.stderr_lines()) {
        static const std::string kStream =
            "an error occurred on output stream: A backend-specific error has occurred: ";
        if (line.rfind("an error occurred on output stream: ", 0) == 0) {
            EXPECT_EQ(line.rfind(kStream, 0), 0u) << line;
            if (forms.size() < 5 && std::find(forms.begin(), forms.end(), line) == forms.end()) forms.push_back(line);
            continue;
        }
        if (line.rfind("info:", 0) == 0 || line.rfind("ready:", 0) == 0) continue;
        // The ALSA library's own messages (its reconnection attempts print some)
        // are counted apart: none may reach the status channel.
        if (line.rfind("ALSA lib ", 0) == 0) {
            ++alsa_reports;
            continue;
        }
        answers_only += line + "\n";
    }
    EXPECT_EQ(without_hook_lines(answers_only), expected);

    report_figure("server_gone_for", gone_s, "s");
    report_figure("stream_error_lines_while_gone", static_cast<double>(errors_while_gone), "lines");
    report_figure("stream_error_lines_total", static_cast<double>(errors_total), "lines");
    for (const std::string& form : forms) report_note("stream_error_line", form);
    report_figure("alsa_library_reports", static_cast<double>(alsa_reports), "lines");
    EXPECT_EQ(alsa_reports, 0u) << "the ALSA library's own messages reach the status channel";
    if (before_kill && while_gone) {
        const double share = 100.0 * (while_gone->cpu_seconds - before_kill->cpu_seconds) / gone_s;
        report_figure("cpu_share_while_gone", share, "% of a core");
        EXPECT_LT(share, 50.0) << "the worker spins while the device is gone";
    }
    EXPECT_LT(static_cast<double>(errors_total) / (gone_s + back_s), 100.0) << "stream error lines flood stderr";
    const double old_loop_db = tone_level_db(*audio, 440.0);
    const double one_shot_db = tone_level_db(*audio, 660.0);
    report_figure("back_on_the_restarted_server_after", reconnect_ms, "ms");
    report_figure("old_loop_level_after_restart", old_loop_db, "dBFS");
    report_figure("new_one_shot_level_after_restart", one_shot_db, "dBFS");
    report_figure("recorded_after_restart", audio->seconds(), "s");
    EXPECT_GT(old_loop_db, -20.0) << "the loop started before the kill is not heard after the restart";
    // Half a second of the one-shot in the whole recording: about 10 dB below its own level.
    EXPECT_GT(one_shot_db, -30.0) << "a one-shot played after the restart is not heard";
    // The 30 one-shots played while the server was gone went by unheard: had
    // they waited in the mixer, they would sound now, all at once, and clip.
    const double peak_after = peak(audio->samples);
    report_figure("peak_after_restart", to_db(peak_after), "dBFS");
    EXPECT_LT(peak_after, 0.9) << "sounds played while the server was gone come out late, all at once";
    ASSERT_TRUE(sink_inputs.ok()) << sink_inputs.error();
    report_figure("daemon_streams_on_restarted_server", static_cast<double>(*sink_inputs), "streams");
    // The one-shot played over the loop took a spare lane, which reconnected
    // for it: the first lane and that one (a spare that slept through it all
    // reconnects when it next plays), and nothing left of the old server.
    EXPECT_GE(*sink_inputs, 2u);
    EXPECT_LE(*sink_inputs, kDaemonStreams);
    report_figure("exit_after_end_of_input", exit_ms, "ms");
}

// ---------------------------------------------------------------- time while the device is away

// The tones of a series (`frequencies`, in the order played) heard at once
// in `audio`: a tone counts in a window of 40 ms where it reaches
// `threshold` (its amplitude when it fills the window; a window it only
// touches reads less). `most` is the most tones in one window; `spread` the
// widest gap in the series between two tones heard in one window (1: only
// neighbours, which a little jitter of the host or the server lets touch).
struct TonesAtOnce {
    std::size_t most = 0;
    std::size_t spread = 0;
    double at_seconds = 0.0;          // the first window with that spread
    std::vector<double> frequencies;  // the tones in it
};
TonesAtOnce tones_at_once(const AudioBuffer& audio, std::span<const double> frequencies, double threshold) {
    const auto mono = audio.mono();
    const auto window = static_cast<std::size_t>(audio.rate * 0.04);
    const std::size_t hop = window / 2;
    TonesAtOnce found;
    for (std::size_t at = 0; at + window <= mono.size(); at += hop) {
        const auto part = std::span<const float>(mono).subspan(at, window);
        std::vector<std::size_t> sounding;
        for (std::size_t i = 0; i < frequencies.size(); ++i) {
            if (tone_amplitude(part, audio.rate, frequencies[i]) >= threshold) sounding.push_back(i);
        }
        found.most = std::max(found.most, sounding.size());
        const std::size_t spread = sounding.empty() ? 0 : sounding.back() - sounding.front();
        if (spread > found.spread) {
            found.spread = spread;
            found.at_seconds = static_cast<double>(at) / audio.rate;
            found.frequencies.clear();
            for (const std::size_t i : sounding) found.frequencies.push_back(frequencies[i]);
        }
    }
    return found;
}

// How many of the `frequencies` sound somewhere in `audio` (as above).
std::size_t tones_heard(const AudioBuffer& audio, std::span<const double> frequencies, double threshold) {
    const auto mono = audio.mono();
    const auto window = static_cast<std::size_t>(audio.rate * 0.04);
    std::size_t heard = 0;
    for (const double frequency : frequencies) {
        for (std::size_t at = 0; at + window <= mono.size(); at += window / 2) {
            if (tone_amplitude(std::span<const float>(mono).subspan(at, window), audio.rate, frequency) >= threshold) {
                ++heard;
                break;
            }
        }
    }
    return heard;
}

// A stopped sound server (SIGSTOP) continued again when this ends, also when
// a check failed: a stopped server ignores the SIGTERM that ends it.
class StoppedServer {
public:
    explicit StoppedServer(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
    ~StoppedServer() { resume(); }
    StoppedServer(const StoppedServer&) = delete;
    StoppedServer& operator=(const StoppedServer&) = delete;
    void resume() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        pid_ = -1;
    }

private:
    pid_t pid_;
};

// A host plays 16 distinct short tones 0.25 s apart while its sound server
// goes away for 1.1 s and comes back: killed and restarted, or stopped
// (SIGSTOP: the connection stays, nothing is taken) and continued. The tones
// played while it was away pass unheard, and those after it are heard one
// after the other, never several at once as if they had waited for the
// server.
TEST(Faults, OneShotsAroundAServerOutageAreNeverHeardTogether) {
    auto server = PulseServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    TempDir dir("sfxd-fault-outage-tones");
    dir.make_dir("sounds");
    constexpr std::size_t kTones = 16;
    std::vector<double> frequencies;
    for (std::size_t i = 0; i < kTones; ++i) {
        frequencies.push_back(300.0 + 150.0 * static_cast<double>(i));
        ASSERT_TRUE(write_wav(dir.file("sounds/t" + std::to_string(i) + ".wav"),
                              make_sine(frequencies.back(), 0.15, 44100, 2, 0.3)));
    }
    ASSERT_TRUE(write_wav(dir.file("sounds/music.wav"), make_sine(220.0, 1.0, 44100, 2, 0.2)));
    enum class Outage { restart, stop };
    struct OutageCase {
        const char* name;
        Outage outage;
        bool music;                   // a loop plays beside the tones
        bool after_the_outage;        // the first tone comes once the server is back, else just after it went
        bool record_late;             // restart: the recorder starts 0.6 s after the daemon is back, else at once
        bool representative = false;  // one case of each outage, for the sanitizer builds (kEveryCase)
    };
    for (const OutageCase& c :
         {OutageCase{"restart, tones alone", Outage::restart, false, false, false},
          OutageCase{"restart, tones alone, recorded late", Outage::restart, false, false, true},
          OutageCase{"restart, tones over a loop, recorded late", Outage::restart, true, false, true, true},
          OutageCase{"restart, tones after it", Outage::restart, false, true, true},
          OutageCase{"stop, tones alone", Outage::stop, false, false, false},
          OutageCase{"stop, tones over a loop", Outage::stop, true, false, false, true}}) {
        if (!kEveryCase && !c.representative) continue;
        SCOPED_TRACE(c.name);
        if (!server->running()) {
            auto restarted = server->restart();
            ASSERT_TRUE(restarted.ok()) << restarted.error();
        }
        DaemonProcess daemon = start_daemon(*server, dir.file("sounds"), daemon_spawn_options());
        ASSERT_TRUE(wait_ready_ms(daemon, Clock::now(), patience(10s)).has_value()) << daemon.stderr_text();
        if (c.music) {
            ASSERT_TRUE(daemon.write(R"({"sound":"music","loop":true})"
                                     "\n"));
        }
        std::this_thread::sleep_for(300ms);

        std::unique_ptr<StoppedServer> stopped;
        if (c.outage == Outage::stop) {
            stopped = std::make_unique<StoppedServer>(server->pid());
        } else {
            server->kill();
        }
        const auto gone = Clock::now();
        constexpr auto kAway = 1100ms;  // back after five tones
        // The first tone a little after the server went: what a lane handed
        // over before it stopped, the server plays when it goes on.
        const auto first_tone = c.after_the_outage ? gone + kAway + 200ms : gone + 100ms;
        std::atomic<bool> written{true};
        std::thread host([&] {
            for (std::size_t i = 0; i < kTones; ++i) {
                std::this_thread::sleep_until(first_tone + i * 250ms);
                const std::string line = "{\"sound\":\"t" + std::to_string(i) + "\",\"gain\":1.0}\n";
                if (!daemon.write(line, 5s)) written = false;
            }
        });
        std::this_thread::sleep_until(gone + kAway);
        Result<void> restarted;
        bool back = true;
        if (c.outage == Outage::stop) {
            stopped.reset();
        } else {
            restarted = server->restart();
            if (restarted.ok() && c.record_late) {
                back = wait_for_daemon_back(*server, patience(5s));
                std::this_thread::sleep_for(600ms);
            }
        }
        std::optional<Recording> recording;
        if (restarted.ok()) {
            auto started = server->start_recording(dir.file("after.wav"));
            if (started.ok()) recording.emplace(std::move(started.value()));
        }
        host.join();
        ASSERT_TRUE(restarted.ok()) << restarted.error();
        ASSERT_TRUE(back) << "the daemon never came back to the restarted server";
        ASSERT_TRUE(recording.has_value());
        ASSERT_TRUE(written.load());
        ASSERT_TRUE(recording->wait_for_more_seconds(0.8, patience(10s)));
        auto audio = recording->stop();
        ASSERT_TRUE(audio.ok()) << audio.error();
        daemon.close_stdin();
        EXPECT_TRUE(daemon.wait(patience(10s)).exited_with(0));

        const TonesAtOnce together = tones_at_once(*audio, frequencies, 0.1);
        const std::size_t heard = tones_heard(*audio, frequencies, 0.1);
        const std::string tag = std::string(c.name) + ": ";
        report_figure(tag + "most_tones_heard_at_once", static_cast<double>(together.most), "tones");
        report_figure(tag + "widest_spread_heard_at_once", static_cast<double>(together.spread), "tones");
        report_figure(tag + "tones_heard_after_the_outage", static_cast<double>(heard), "tones");
        report_figure(tag + "peak_after_the_outage", to_db(peak(audio->samples)), "dBFS");
        // Tones played 0.25 s apart and heard together, other than two
        // neighbours touching, waited for the server and came out late.
        EXPECT_LE(together.spread, 1u) << "tones played apart were heard together: at " << together.at_seconds
                                       << " s of the recording, " << testing::PrintToString(together.frequencies)
                                       << " Hz";
        // The series lasts 3.75 s from its first tone: its last tones come
        // once the recorder runs.
        EXPECT_GE(heard, 3u) << "the tones played after the outage were not heard";
    }
}

// ---------------------------------------------------------------- failing devices

// Devices that fail again and again, each in its own calls. Whatever fails,
// the worker's back-off bounds the stream error lines (two at once, then 10 ms
// doubling to 1 s: about ten in the first three seconds, then one a second)
// and the CPU it spends; the daemon keeps answering and ends normally.
struct FailingDevice {
    const char* name;
    // The configuration "default" is given; nullopt: the server's own.
    std::optional<AlsaConfig> config;
    bool kill_server;  // the fault: the server killed once the loop plays
};

TEST(Faults, FailingDevicesKeepTheBackOff) {
    auto server = PulseServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    TempDir dir("sfxd-fault-failing");
    const auto sounds = write_two_sounds(dir);
    const std::vector<FailingDevice> devices = {
        // The slave plays; every write of the file plugin's buffer fails with ENOSPC.
        {"file plugin onto /dev/full", AlsaConfig::file_plugin_over_pulse("/dev/full"), false},
        // Poll, revents, avail and write fail on the dead connection, and every reopen fails.
        {"sound server killed", std::nullopt, true},
    };
    for (const FailingDevice& device : devices) {
        SCOPED_TRACE(device.name);
        if (!server->running()) {
            auto restarted = server->restart();
            ASSERT_TRUE(restarted.ok()) << restarted.error();
        }
        std::optional<AlsaConfigFile> config;
        EnvOverrides env(server->client_env());
        if (device.config) {
            config.emplace(*device.config);
            env.set(config->env_entry().first, config->env_entry().second);
        }
        DaemonProcess daemon = DaemonProcess::start({"--sound-dir", sounds.string()}, env, daemon_spawn_options());
        ASSERT_TRUE(wait_ready_ms(daemon, Clock::now(), patience(10s)).has_value()) << daemon.stderr_text();
        // A loop keeps the device busy, so every write meets the fault.
        ASSERT_TRUE(daemon.write(R"({"sound":"tone","loop":true,"gain":0.2})"
                                 "\n"));
        if (device.kill_server) {
            std::this_thread::sleep_for(300ms);
            server->kill();
        }
        const auto start = Clock::now();
        const auto figures_at_start = read_process_figures(daemon.pid());
        const std::size_t errors_at_start = count_stream_errors(daemon.stderr_text());
        std::this_thread::sleep_until(start + 3s);
        const std::size_t first_3s = count_stream_errors(daemon.stderr_text()) - errors_at_start;
        std::this_thread::sleep_until(start + 5s);
        const std::size_t next_2s = count_stream_errors(daemon.stderr_text()) - errors_at_start - first_3s;
        const auto figures_at_end = read_process_figures(daemon.pid());
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

        // Still serving, in order, and its lines are whole lines of the listed form.
        ASSERT_TRUE(daemon.write(marker_command("still here")));
        EXPECT_TRUE(daemon.wait_for_stderr_text(marker_answer("still here"), patience(5s)));
        daemon.close_stdin();
        const ExitResult exit = daemon.wait(patience(10s));
        EXPECT_TRUE(exit.exited_with(0)) << exit;
        for (const std::string& line : daemon.stderr_lines()) {
            if (line.rfind("an error occurred on output stream: ", 0) != 0) continue;
            EXPECT_EQ(line.rfind("an error occurred on output stream: A backend-specific error has occurred: ", 0), 0u)
                << line;
        }

        const std::string tag = std::string(device.name) + ": ";
        report_figure(tag + "stream_error_lines_in_the_first_3s", static_cast<double>(first_3s), "lines");
        report_figure(tag + "stream_error_lines_per_second_after", static_cast<double>(next_2s) / 2.0, "lines/s");
        EXPECT_GE(first_3s, 1u) << "the fault was never reported";
        EXPECT_LE(first_3s, 14u) << "the failures flood stderr";
        EXPECT_LE(next_2s, 4u) << "the back-off does not reach one line a second";
        ASSERT_TRUE(figures_at_start && figures_at_end);
        const double share = 100.0 * (figures_at_end->cpu_seconds - figures_at_start->cpu_seconds) / seconds;
        report_figure(tag + "cpu_share", share, "% of a core");
        // About 1 % of a core; a loaded shared machine gets a wide margin, and
        // the sanitizers' slower code is only reported.
        if (!kSanitized) {
            EXPECT_LT(share, 5.0) << "the worker spins on the failing device";
        }
        const auto lines = daemon.stderr_lines();
        for (std::size_t i = 0, shown = 0; i < lines.size() && shown < 3; ++i) {
            if (lines[i].rfind("an error occurred", 0) == 0) {
                report_note(tag + "stream_error_line", lines[i]);
                ++shown;
            }
        }
    }
}

// End of input while the sound server hangs: closing the PCM waits for the
// server (30 s in snd_pcm_close), and the daemon must not wait with it.
TEST(Faults, EndOfInputWhileTheSoundServerHangsExitsInTime) {
    auto server = PulseServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    TempDir dir("sfxd-fault-hung-server");
    const auto sounds = write_two_sounds(dir);
    struct HungCase {
        const char* name;
        const char* command;  // sent before the server stops; empty: idle
    };
    for (const HungCase& c : {HungCase{"idle (device paused)", ""},
                              HungCase{"a loop playing", R"({"sound":"tone","loop":true,"gain":0.2})"}}) {
        SCOPED_TRACE(c.name);
        DaemonProcess daemon = start_daemon(*server, sounds, daemon_spawn_options());
        ASSERT_TRUE(wait_ready_ms(daemon, Clock::now(), patience(10s)).has_value()) << daemon.stderr_text();
        if (*c.command != '\0') {
            ASSERT_TRUE(daemon.write(std::string(c.command) + "\n"));
        }
        // Long enough for an idle stream to have paused its device.
        std::this_thread::sleep_for(300ms);

        StoppedServer stopped(server->pid());
        std::this_thread::sleep_for(200ms);
        const auto closed = Clock::now();
        daemon.close_stdin();
        const ExitResult exit = daemon.wait(patience(3s));
        const double exit_ms = std::chrono::duration<double, std::milli>(Clock::now() - closed).count();
        stopped.resume();
        report_figure(std::string(c.name) + ": exit_after_end_of_input_with_a_stopped_server", exit_ms, "ms");
        EXPECT_TRUE(exit.exited_with(0)) << exit << " after " << exit_ms << " ms";
        EXPECT_EQ(daemon.stdout_text(), "");
    }
}

// The sound server stops taking data (SIGSTOP: the connection stays) for 3 s
// while a loop plays and a host goes on playing: the one-shots still end on
// time, so memory stays flat however many arrive, and a sound played during
// the stop is not heard once the server goes on.
void one_shots_keep_time_while_stopped(ServerKind kind) {
    auto started = start_sound_server(kind);
    ASSERT_TRUE(started.ok()) << started.error();
    SoundServer& server = **started;
    TempDir dir("sfxd-fault-stopped-time");
    dir.make_dir("sounds");
    ASSERT_TRUE(write_wav(dir.file("sounds/music.wav"), make_sine(440.0, 1.0, 44100, 2, 0.2)));
    ASSERT_TRUE(write_wav(dir.file("sounds/late.wav"), make_sine(1320.0, 0.5, 44100, 2, 0.5)));
    ASSERT_TRUE(write_wav(dir.file("sounds/blip.wav"), make_sine(990.0, 0.05, 44100, 2, 0.01)));
    DaemonProcess daemon = DaemonProcess::start({"--sound-dir", dir.file("sounds").string()},
                                                measured_daemon_env(server.client_env()), daemon_spawn_options());
    ASSERT_TRUE(wait_ready_ms(daemon, Clock::now(), patience(10s)).has_value()) << daemon.stderr_text();
    ASSERT_TRUE(daemon.write(R"({"sound":"music","loop":true})"
                             "\n"));
    // A first round of plays, so that the baseline holds what a flood costs
    // while time moves (voices being freed, allocator pools).
    std::string flood;
    for (int i = 0; i < 100; ++i)
        flood += R"({"sound":"blip","gain":0.5})"
                 "\n";
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(daemon.write(flood));
        std::this_thread::sleep_for(30ms);
    }
    ASSERT_TRUE(daemon.write(marker_command("warm")));
    ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer("warm"), patience(5s)));
    std::this_thread::sleep_for(300ms);
    const auto before = read_process_figures(daemon.pid());

    constexpr int kRounds = 80;  // 100 plays every 30 ms: 8,000 plays in 2.4 s
    std::optional<ProcessFigures> stop_start;
    std::optional<ProcessFigures> stopped_end;
    double stopped_for_s = 1.0;
    {
        stop_start = read_process_figures(daemon.pid());
        StoppedServer stopped(server.pid());
        const auto stop_at = Clock::now();
        std::this_thread::sleep_until(stop_at + 300ms);
        ASSERT_TRUE(daemon.write(R"({"sound":"late"})"
                                 "\n"));
        for (int round = 0; round < kRounds; ++round) {
            ASSERT_TRUE(daemon.write(flood));
            std::this_thread::sleep_for(30ms);
        }
        ASSERT_TRUE(daemon.write(marker_command("stopped")));
        ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer("stopped"), patience(5s)));
        std::this_thread::sleep_until(stop_at + 3s);
        stopped_end = read_process_figures(daemon.pid());
        stopped_for_s = std::chrono::duration<double>(Clock::now() - stop_at).count();
    }
    auto recording = server.start_recording(dir.file("resumed.wav"));
    ASSERT_TRUE(recording.ok()) << recording.error();
    ASSERT_TRUE(recording->wait_for_more_seconds(1.0, patience(10s)));
    auto audio = recording->stop();
    ASSERT_TRUE(audio.ok()) << audio.error();
    daemon.close_stdin();
    const ExitResult exit = daemon.wait(patience(10s));
    EXPECT_TRUE(exit.exited_with(0)) << exit << "\n" << daemon.stderr_text().substr(0, 4000);

    ASSERT_TRUE(before && stop_start && stopped_end);
    const std::string tag = std::string(server_kind_name(kind)) + ": ";
    // The worker wakes once per two buffers to move the voices on, and the
    // main thread parses and frees the plays.
    report_figure(tag + "cpu_share_while_stopped",
                  100.0 * (stopped_end->cpu_seconds - stop_start->cpu_seconds) / stopped_for_s, "% of a core");
    const double grown_mib =
        (static_cast<double>(stopped_end->anon_rss_kib) - static_cast<double>(before->anon_rss_kib)) / 1024.0;
    report_figure(tag + "plays_while_stopped", kRounds * 100.0 + 1.0, "plays");
    report_figure(tag + "anon_rss_before_the_stop", static_cast<double>(before->anon_rss_kib) / 1024.0, "MiB");
    report_figure(tag + "anon_rss_growth_while_stopped", grown_mib, "MiB");
    const auto mono = audio->mono();
    const double late = tone_amplitude(mono, audio->rate, 1320.0);
    // The loop's level over the last half (by RMS: a server that goes on may
    // drop a few milliseconds at first, and a jump of phase would cancel a
    // tone's measure).
    const double music = rms(std::span<const float>(mono).subspan(mono.size() / 2));
    report_figure(tag + "late_sound_level_after_the_resume", to_db(late), "dBFS");
    report_figure(tag + "loop_rms_after_the_resume", to_db(music), "dBFS");
    if (kMeasuresMemory) {
        EXPECT_LT(grown_mib, 8.0) << "one-shots played while the server was stopped never ended";
    }
    EXPECT_LT(to_db(late), -40.0) << "a sound played while the server was stopped was heard after it, late";
    // The loop: a sine of 0.2 at the default gain of 0.25, -29 dBFS RMS.
    EXPECT_GT(to_db(music), -35.0) << "the loop is not heard after the server went on";
}

TEST(Faults, OneShotsKeepTimeWhileTheSoundServerIsStopped) {
    for (const ServerKind kind : {ServerKind::pulseaudio, ServerKind::pipewire}) {
        // The sanitizer builds stop PulseAudio alone, as they run the
        // end-to-end suites on it alone.
        if (!kEveryCase && kind != ServerKind::pulseaudio) continue;
        SCOPED_TRACE(server_kind_name(kind));
        one_shots_keep_time_while_stopped(kind);
    }
}

// The read end of a FIFO that the test never reads until told to: the
// daemon's stderr fills up and stays full.
class UnreadStderr {
public:
    explicit UnreadStderr(const std::filesystem::path& path) : path_(path) {
        if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path;
        read_fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (read_fd_ < 0) ADD_FAILURE() << "cannot open " << path;
    }
    ~UnreadStderr() {
        stop_draining();
        if (read_fd_ >= 0) ::close(read_fd_);
    }
    UnreadStderr(const UnreadStderr&) = delete;
    UnreadStderr& operator=(const UnreadStderr&) = delete;

    Stdio stdio() const { return Stdio::file(path_.string()); }

    // Reads until `needle` has arrived (before the pipe is filled).
    bool read_until(std::string_view needle, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (text_.find(needle) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd fd{read_fd_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            if (!read_some()) return false;
        }
        return true;
    }

    // Fills the pipe to the brim with filler lines of our own: the daemon's
    // next write to stderr blocks.
    std::size_t fill() {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return 0;
        const std::string filler(63, 'x');
        const std::string line = filler + "\n";
        std::size_t written = 0;
        for (;;) {
            const ssize_t n = ::write(fd, line.data(), line.size());
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        // The last bytes, one at a time, until not one more fits.
        while (::write(fd, "\n", 1) == 1) ++written;
        ::close(fd);
        return written;
    }

    // From now on everything is read, on a thread of its own, until end of file.
    void start_draining() {
        drainer_ = std::thread([this] {
            for (;;) {
                pollfd fd{read_fd_, POLLIN, 0};
                if (::poll(&fd, 1, 100) < 0 && errno != EINTR) return;
                if (stop_.load()) return;
                if ((fd.revents & (POLLIN | POLLHUP)) == 0) continue;
                if (!read_some() && (fd.revents & POLLHUP) != 0) return;
            }
        });
    }
    void stop_draining() {
        stop_.store(true);
        if (drainer_.joinable()) drainer_.join();
    }

    // The daemon's lines, without the filler.
    std::vector<std::string> lines() const {
        std::vector<std::string> kept;
        std::size_t start = 0;
        for (std::size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = text_.substr(start, end - start);
            if (!line.empty() && line.find_first_not_of('x') != std::string::npos) kept.push_back(std::move(line));
        }
        return kept;
    }

private:
    bool read_some() {
        char buffer[4096];
        const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
        if (n <= 0) return false;
        text_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    std::filesystem::path path_;
    int read_fd_ = -1;
    std::string text_;
    std::thread drainer_;
    std::atomic<bool> stop_{false};
};

// Nobody reads stderr: the main thread blocks on it holding the status line
// lock, and the worker's error lines cannot be written either. The worker
// must go on all the same: when the sound server comes back, the loop is
// heard again while stderr is still full.
TEST(Faults, AFullStderrDoesNotStallTheOutputWorker) {
    auto server = PulseServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    TempDir dir("sfxd-fault-full-stderr");
    const auto sounds = write_two_sounds(dir);
    UnreadStderr stderr_pipe(dir.file("stderr"));
    SpawnOptions options = daemon_spawn_options();
    options.stderr_io = stderr_pipe.stdio();
    DaemonProcess daemon = start_daemon(*server, sounds, options);
    ASSERT_TRUE(stderr_pipe.read_until("ready:2\n", patience(10s)));
    ASSERT_TRUE(daemon.write(R"({"sound":"tone","loop":true,"gain":0.5})"
                             "\n"));
    std::this_thread::sleep_for(300ms);
    report_figure("filler_bytes", static_cast<double>(stderr_pipe.fill()), "bytes");
    // The main thread's answer blocks on the full pipe, inside the lock.
    ASSERT_TRUE(daemon.write(marker_command("blocked")));
    std::this_thread::sleep_for(200ms);

    server->kill();
    std::this_thread::sleep_for(1500ms);  // failures, reported into nowhere
    auto restarted = server->restart();
    ASSERT_TRUE(restarted.ok()) << restarted.error();
    const auto back = Clock::now();
    const bool reconnected = wait_for_daemon_back(*server, patience(5s));
    EXPECT_TRUE(reconnected) << "the worker did not come back to the server while stderr was full";
    if (reconnected) {
        report_figure("back_on_the_restarted_server_after",
                      std::chrono::duration<double, std::milli>(Clock::now() - back).count(), "ms");
        auto recording = server->start_recording(dir.file("after.wav"));
        ASSERT_TRUE(recording.ok()) << recording.error();
        ASSERT_TRUE(recording->wait_for_more_seconds(0.5, patience(5s)));
        auto audio = recording->stop();
        ASSERT_TRUE(audio.ok()) << audio.error();
        const double level = tone_level_db(*audio, 440.0);
        report_figure("loop_level_after_restart_with_stderr_full", level, "dBFS");
        EXPECT_GT(level, -20.0) << "the loop is not heard again while stderr is full";
    }
    EXPECT_TRUE(daemon.running());

    // Once stderr is read again, everything comes out whole and in order.
    stderr_pipe.start_draining();
    ASSERT_TRUE(daemon.write(marker_command("after")));
    daemon.close_stdin();
    const ExitResult exit = daemon.wait(patience(10s));
    EXPECT_TRUE(exit.exited_with(0)) << exit;
    stderr_pipe.stop_draining();
    std::vector<std::string> answers;
    std::size_t stream_errors = 0;
    for (const std::string& line : stderr_pipe.lines()) {
        if (line.rfind("an error occurred on output stream: ", 0) == 0) {
            EXPECT_EQ(line.rfind("an error occurred on output stream: A backend-specific error has occurred: ", 0), 0u)
                << line;
            ++stream_errors;
        } else if (line.rfind("playback-error: ", 0) == 0) {
            answers.push_back(line + "\n");
        }
    }
    report_figure("stream_error_lines_delivered", static_cast<double>(stream_errors), "lines");
    EXPECT_EQ(answers, (std::vector<std::string>{marker_answer("blocked"), marker_answer("after")}));
}

// ---------------------------------------------------------------- the sound directory

TEST(Faults, SoundFileChangedOnDiskAfterStartUpPlaysWhatWasLoaded) {
    auto server = PulseServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    TempDir dir("sfxd-fault-changed");
    const auto sounds = write_two_sounds(dir);
    DaemonProcess daemon = start_daemon(*server, sounds, daemon_spawn_options());
    ASSERT_TRUE(wait_ready_ms(daemon, Clock::now(), patience(10s)).has_value()) << daemon.stderr_text();

    // Rewritten in place with another pitch, removed, and a new file added.
    ASSERT_TRUE(write_wav(dir.file("sounds/tone.wav"), make_sine(880.0, 0.5, 44100, 2, 0.5)));
    std::filesystem::remove(dir.file("sounds/other.wav"));
    ASSERT_TRUE(write_wav(dir.file("sounds/new.wav"), make_sine(550.0, 0.5, 44100, 2, 0.5)));

    auto recording = server->start_recording(dir.file("changed.wav"));
    ASSERT_TRUE(recording.ok()) << recording.error();
    ASSERT_TRUE(daemon.write(R"({"sound":"tone","gain":1.0})"
                             "\n"));
    ASSERT_TRUE(recording->wait_for_more_seconds(0.8, patience(10s)));
    ASSERT_TRUE(daemon.write(R"({"sound":"other","gain":1.0})"
                             "\n"
                             R"({"sound":"new"})"
                             "\n"));
    ASSERT_TRUE(recording->wait_for_more_seconds(0.8, patience(10s)));
    auto audio = recording->stop();
    ASSERT_TRUE(audio.ok()) << audio.error();
    daemon.close_stdin();
    EXPECT_TRUE(daemon.wait(patience(10s)).exited_with(0));
    EXPECT_EQ(without_hook_lines(daemon.stderr_text()), kStartLines + "playback-error: unknown sound: new\n");

    const auto mono = audio->mono();
    const auto segments = find_segments(mono, audio->rate, 0.05f, 0.02, 0.2);
    ASSERT_EQ(segments.size(), 2u) << "expected the loaded tone, then the removed file's sound";
    const auto first = std::span<const float>(mono).subspan(segments[0].begin, segments[0].length());
    const auto second = std::span<const float>(mono).subspan(segments[1].begin, segments[1].length());
    const double first_hz = dominant_frequency(first, audio->rate);
    const double second_hz = dominant_frequency(second, audio->rate);
    report_figure("rewritten_file_plays_at", first_hz, "Hz");
    report_figure("removed_file_plays_at", second_hz, "Hz");
    EXPECT_NEAR(first_hz, 440.0, 2.0) << "the daemon played the file as it is now, not as it was loaded";
    EXPECT_NEAR(second_hz, 660.0, 2.0);
}

}  // namespace
}  // namespace sfxd::test::stress
