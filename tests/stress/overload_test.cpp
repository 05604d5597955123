// Overload: more input, more voices, longer lines and bigger sound
// directories than any host should send. The daemon answers every line in
// order, finishes, and ends with status 0; the figures say where time and
// memory go. Quick sizes by default; SFXD_STRESS_LONG=1 runs the full ones
// (100 MB line, 10,000 files, one 500 MB file).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "stress/stress_support.hpp"
#include "support/audio_analysis.hpp"
#include "support/daemon_process.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_file.hpp"

namespace sfxd::test::stress {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// What a burst of the same play command, then a probe after it, showed.
struct Burst {
    double read_ms = 0.0;   // until the pipe took the whole burst
    double probe_ms = 0.0;  // from then until the probe was answered
    double exit_ms = 0.0;
    std::optional<ProcessFigures> idle;
    std::optional<ProcessFigures> busy;  // once the probe was answered
};

// One private sound server for the whole file: starting one per test costs
// more than some of the tests.
class Overload : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = PulseServer::start();
        if (started.ok()) {
            server_ = new PulseServer(std::move(*started));
        } else {
            server_error_ = started.error();
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(server_, nullptr) << server_error_; }

    // Starts the daemon on `sound_dir` and waits for its ready line.
    DaemonProcess start_daemon(const std::filesystem::path& sound_dir, double* ready_ms = nullptr) {
        return start_daemon_with(sound_dir, measured_daemon_env(server_->client_env()), ready_ms);
    }
    // The same with the C library's allocator as a host would run it.
    DaemonProcess start_plain_daemon(const std::filesystem::path& sound_dir) {
        return start_daemon_with(sound_dir, EnvOverrides(server_->client_env()).unset("GLIBC_TUNABLES"), nullptr);
    }
    DaemonProcess start_daemon_with(const std::filesystem::path& sound_dir, const EnvOverrides& env, double* ready_ms) {
        const auto spawned = Clock::now();
        DaemonProcess daemon = DaemonProcess::start({"--sound-dir", sound_dir.string()}, env, daemon_spawn_options());
        const auto ready = wait_ready_ms(daemon, spawned, patience(120s));
        EXPECT_TRUE(ready.has_value()) << daemon.stderr_text();
        if (ready_ms != nullptr) *ready_ms = ready.value_or(-1.0);
        return daemon;
    }

    // Ends input and checks the orderly end; returns the time it took.
    double finish(DaemonProcess& daemon, std::chrono::milliseconds timeout = 30s) {
        const auto closed = Clock::now();
        daemon.close_stdin();
        const ExitResult exit = daemon.wait(patience(timeout));
        const double took = ms_since(closed);
        EXPECT_TRUE(exit.exited_with(0)) << exit;
        EXPECT_EQ(count_stream_errors(daemon.stderr_text()), 0u) << daemon.stderr_text().substr(0, 2000);
        EXPECT_EQ(daemon.stdout_text(), "");
        return took;
    }

    // Starts the daemon on `sound_dir`, writes `line` `plays` times, then a
    // probe, waits for its answer, ends input and reports the figures.
    void serve_burst(const std::filesystem::path& sound_dir, const std::string& line, std::size_t plays, Burst& burst);

    static PulseServer* server_;
    static std::string server_error_;
};
PulseServer* Overload::server_ = nullptr;
std::string Overload::server_error_;

void report_process(const char* prefix, const std::optional<ProcessFigures>& figures) {
    if (!figures) return;
    report_figure(std::string(prefix) + "_rss", static_cast<double>(figures->rss_kib), "KiB");
    report_figure(std::string(prefix) + "_vmhwm", static_cast<double>(figures->peak_rss_kib), "KiB");
    report_figure(std::string(prefix) + "_cpu", figures->cpu_seconds, "s");
}

// The answers after the start-up lines, with the hook's exit line left out.
std::string answers(const DaemonProcess& daemon) {
    std::string text = without_hook_lines(daemon.stderr_text());
    for (int line = 0; line < 2; ++line) text.erase(0, text.find('\n') + 1);
    return text;
}

TEST_F(Overload, TenThousandPlaysAsFastAsThePipeTakesThem) {
    TempDir dir("sfxd-plays");
    dir.make_dir("sounds");
    ASSERT_TRUE(write_wav(dir.file("sounds/click.wav"), make_sine(880.0, 0.05, 44100, 2, 0.5)));
    DaemonProcess daemon = start_daemon(dir.file("sounds"));
    const auto idle = read_process_figures(daemon.pid());

    // Every hundredth line is a marker, so that order and completeness show.
    const std::size_t plays = 10'000;
    std::string input;
    std::string expected;
    for (std::size_t i = 1; i <= plays; ++i) {
        if (i % 100 == 0) {
            input += marker_command(std::to_string(i));
            expected += marker_answer(std::to_string(i));
        } else {
            input += "{\"sound\":\"click\",\"gain\":0.001}\n";
        }
    }
    const auto begin = Clock::now();
    ASSERT_TRUE(daemon.write(input, patience(60s)));
    const double written_ms = ms_since(begin);
    ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer(std::to_string(plays)), patience(60s)));
    const double served_ms = ms_since(begin);
    const auto busy = read_process_figures(daemon.pid());
    const double exit_ms = finish(daemon);

    EXPECT_EQ(answers(daemon), expected);
    report_figure("lines", static_cast<double>(plays), "lines");
    report_figure("pipe_took_all_after", written_ms, "ms");
    report_figure("all_served_after", served_ms, "ms");
    report_figure("serve_rate", 1000.0 * static_cast<double>(plays) / served_ms, "lines/s");
    report_figure("exit_after_end_of_input", exit_ms, "ms");
    report_process("idle", idle);
    report_process("served", busy);
    if (idle && busy) {
        report_figure("cpu_for_all_plays", busy->cpu_seconds - idle->cpu_seconds, "s");
        report_figure("peak_growth_per_play",
                      1024.0 * static_cast<double>(busy->peak_rss_kib - idle->rss_kib) / static_cast<double>(plays),
                      "bytes");
    }
    if (auto underruns = underruns_reported(daemon.stderr_text())) {
        report_figure("underruns", static_cast<double>(*underruns), "underruns");
    }
}

void Overload::serve_burst(const std::filesystem::path& sound_dir, const std::string& line, std::size_t plays,
                           Burst& burst) {
    DaemonProcess daemon = start_daemon(sound_dir);
    std::this_thread::sleep_for(200ms);
    burst.idle = read_process_figures(daemon.pid());
    std::string input;
    input.reserve(plays * (line.size() + 1));
    for (std::size_t i = 0; i < plays; ++i) input += line + "\n";
    const auto begin = Clock::now();
    ASSERT_TRUE(daemon.write(input, patience(600s)));
    burst.read_ms = ms_since(begin);
    const auto probe_begin = Clock::now();
    ASSERT_TRUE(daemon.write(marker_command("probe")));
    ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer("probe"), patience(600s)));
    burst.probe_ms = ms_since(probe_begin);
    burst.busy = read_process_figures(daemon.pid());
    burst.exit_ms = finish(daemon, 300s);
    EXPECT_EQ(answers(daemon), marker_answer("probe"));

    report_figure("plays", static_cast<double>(plays), "lines");
    report_figure("burst_read_after", burst.read_ms, "ms");
    report_figure("probe_answered_after", burst.probe_ms, "ms");
    report_figure("exit_after_end_of_input", burst.exit_ms, "ms");
    report_process("idle", burst.idle);
    report_process("served", burst.busy);
}

// A burst far faster than the worker can mix: the voices pile up, and each
// command's bookkeeping must not walk them all (it did, and 100,000 plays
// took 17 s to be read). The quick run keeps the bound of the full one for
// half the plays: it still took 4.8 s there when each command walked every
// live voice, and the margin absorbs a loaded machine.
TEST_F(Overload, BurstOfPlaysIsReadAtOnceAndAProbeAfterItAnswered) {
    const std::size_t plays = long_runs() ? 100'000 : 50'000;
    TempDir dir("sfxd-burst");
    dir.make_dir("sounds");
    // At 48 kHz against the server's 44.1 kHz, so that every voice is resampled.
    ASSERT_TRUE(write_wav(dir.file("sounds/click.wav"), make_sine(880.0, 0.05, 48000, 2, 0.5)));
    Burst burst;
    ASSERT_NO_FATAL_FAILURE(serve_burst(dir.file("sounds"), "{\"sound\":\"click\",\"gain\":0.001}", plays, burst));
    report_figure("read_rate", 1000.0 * static_cast<double>(plays) / burst.read_ms, "lines/s");
    // Timing-bound: a sanitizer build reports the figures only (the thread
    // sanitizer reads the burst about seven times slower).
    if (!kSanitized) {
        EXPECT_LT(burst.read_ms, 2000.0) << "the burst was read too slowly";
        EXPECT_LT(burst.probe_ms, 1000.0) << "the probe after the burst waited";
    }
}

// A burst of plays of a small sound (8.8 KB: 0.1 s of 16-bit mono) far faster
// than the worker can mix them, so that most of them are alive at the peak: a
// play shares the sound's bytes, so what each one costs is its voice alone
// (it was its own copy of the file besides, about 11 KB a play in all, 7.4 GB
// at the peak of a million). Memory, not time, is bounded here.
TEST_F(Overload, BurstOfPlaysCostsItsVoicesAndNoCopies) {
    const std::size_t plays = long_runs() ? 1'000'000 : 200'000;
    TempDir dir("sfxd-burst-peak");
    dir.make_dir("sounds");
    ASSERT_TRUE(write_wav(dir.file("sounds/tick.wav"), make_sine(1000.0, 0.1, 44100, 1, 0.5)));
    Burst burst;
    ASSERT_NO_FATAL_FAILURE(
        serve_burst(dir.file("sounds"), "{\"sound\":\"tick\",\"gain\":0.001,\"pitch\":1.3}", plays, burst));
    ASSERT_TRUE(burst.idle && burst.busy);
    const std::size_t peak = burst.busy->peak_rss_kib;
    const double per_play =
        1024.0 * static_cast<double>(peak - std::min(peak, burst.idle->rss_kib)) / static_cast<double>(plays);
    report_figure("peak_growth_per_play", per_play, "bytes");
    // A pitched voice: its converter's state (about 3 KB), its input block and
    // its bookkeeping; never the file's 8.8 KB on top.
    EXPECT_LT(per_play, 8000.0);
}

// After a burst of loops and one-shots, and one command once they have ended
// (finished sounds are freed only when a command comes), resident memory
// falls back near its start-up level. Run with the allocator's own defaults:
// the measured environment's tunables would return the large blocks anyway
// and hide whether the daemon gives its free heap back.
TEST_F(Overload, MemoryGoesBackAfterBursts) {
    const std::size_t names = 100;
    const std::size_t rounds = long_runs() ? 20 : 5;
    const std::size_t one_shots = long_runs() ? 20'000 : 5'000;
    TempDir dir("sfxd-burst-memory");
    dir.make_dir("sounds");
    const std::string bytes = encode_wav(make_sine(440.0, 0.5, 44100, 2, 0.5));
    for (std::size_t i = 0; i < names; ++i) dir.write_file("sounds/l" + std::to_string(i) + ".wav", bytes);
    ASSERT_TRUE(write_wav(dir.file("sounds/click.wav"), make_sine(880.0, 0.05, 44100, 2, 0.5)));
    DaemonProcess daemon = start_plain_daemon(dir.file("sounds"));
    std::this_thread::sleep_for(300ms);
    const auto start = read_process_figures(daemon.pid());

    // Every round replaces each loop with a new one of its name; one-shots
    // come in between.
    std::string burst;
    for (std::size_t round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < names; ++i) {
            burst += "{\"sound\":\"l" + std::to_string(i) + "\",\"loop\":true,\"gain\":0.0005}\n";
        }
        for (std::size_t i = 0; i < one_shots / rounds; ++i) burst += "{\"sound\":\"click\",\"gain\":0.0005}\n";
    }
    burst += marker_command("burst");
    ASSERT_TRUE(daemon.write(burst, patience(120s)));
    ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer("burst"), patience(120s)));
    const auto peak = read_process_figures(daemon.pid());

    std::string stops;
    for (std::size_t i = 0; i < names; ++i) stops += "{\"stop\":\"l" + std::to_string(i) + "\"}\n";
    ASSERT_TRUE(daemon.write(stops + marker_command("stopped")));
    ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer("stopped"), patience(60s)));
    // Every sound has ended by now; one more command frees them all.
    std::this_thread::sleep_for(patience(2s));
    ASSERT_TRUE(daemon.write(marker_command("after")));
    ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer("after"), patience(30s)));
    // Time for the allocator to give the freed heap back, where it is measured.
    if (kMeasuresMemory) std::this_thread::sleep_for(5s);
    const auto after = read_process_figures(daemon.pid());
    finish(daemon, 60s);
    EXPECT_EQ(answers(daemon), marker_answer("burst") + marker_answer("stopped") + marker_answer("after"));

    ASSERT_TRUE(start && peak && after);
    report_process("start", start);
    report_process("burst", peak);
    report_process("after", after);
    report_figure("after_over_start", static_cast<double>(after->rss_kib) / static_cast<double>(start->rss_kib),
                  "times");
    if (kMeasuresMemory) {
        EXPECT_LE(after->rss_kib, 2 * start->rss_kib) << "peak " << after->peak_rss_kib << " KiB";
    }
}

TEST_F(Overload, TwoThousandVoicesSoundingAtOnce) {
    // 2,000 loops need 2,000 names: a loop replaces the one of its name.
    const std::size_t voices = 2'000;
    TempDir dir("sfxd-voices");
    dir.make_dir("sounds");
    const AudioBuffer tone = make_sine(440.0, 0.1, 44100, 2, 0.5);  // 44 whole periods: no seam
    const std::string bytes = encode_wav(tone);
    for (std::size_t i = 0; i < voices; ++i) dir.write_file("sounds/v" + std::to_string(i) + ".wav", bytes);
    DaemonProcess daemon = start_daemon(dir.file("sounds"));
    ASSERT_FALSE(open_every_stream(daemon, "v0", patience(5s)).empty()) << daemon.stderr_text();
    std::this_thread::sleep_for(200ms);
    const auto idle = read_process_figures(daemon.pid());

    std::string starts;
    for (std::size_t i = 0; i < voices; ++i) {
        starts += "{\"sound\":\"v" + std::to_string(i) + "\",\"loop\":true,\"gain\":0.0005}\n";
    }
    starts += marker_command("all sounding");
    const auto begin = Clock::now();
    ASSERT_TRUE(daemon.write(starts, patience(60s)));
    ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer("all sounding"), patience(60s)));
    const double started_ms = ms_since(begin);

    // Steady state: the worker's share of a core while all of them play.
    auto recording = server_->start_recording(dir.file("voices.wav"));
    ASSERT_TRUE(recording.ok()) << recording.error();
    const auto before = read_process_figures(daemon.pid());
    const auto measured_from = Clock::now();
    std::this_thread::sleep_for(2s);
    const auto after = read_process_figures(daemon.pid());
    const double measured_s = ms_since(measured_from) / 1000.0;
    auto audio = recording->stop();
    ASSERT_TRUE(audio.ok()) << audio.error();

    std::string stops;
    for (std::size_t i = 0; i < voices; ++i) stops += "{\"stop\":\"v" + std::to_string(i) + "\"}\n";
    const auto stop_all = [&](const std::string& tag) {
        const auto stop_begin = Clock::now();
        EXPECT_TRUE(daemon.write(stops + marker_command(tag), patience(60s)));
        EXPECT_TRUE(daemon.wait_for_stderr_text(marker_answer(tag), patience(60s)));
        const double took = ms_since(stop_begin);
        std::this_thread::sleep_for(200ms);
        // A play after the stops, so that the mixer reclaims the stopped voices
        // (a stop alone leaves that to the next sink: Soak.StoppedLoopGivesItsMemoryBack).
        EXPECT_TRUE(daemon.write("{\"sound\":\"v0\",\"gain\":0}\n"));
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(daemon.write("{\"stop\":\"prune\"}\n" + marker_command(tag + ", pruned")));
        EXPECT_TRUE(daemon.wait_for_stderr_text(marker_answer(tag + ", pruned"), patience(10s)));
        return took;
    };
    const double stopped_ms = stop_all("all stopped");
    const auto quiet = read_process_figures(daemon.pid());

    // Again: the allocator keeps what the first round freed (it sits below
    // blocks still in use) and hands it out again; nothing piles up.
    ASSERT_TRUE(daemon.write(starts, patience(60s)));
    ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer("all sounding") + marker_answer("all stopped") +
                                                marker_answer("all stopped, pruned") + marker_answer("all sounding"),
                                            patience(60s)));
    std::this_thread::sleep_for(300ms);
    const auto again = read_process_figures(daemon.pid());
    stop_all("again stopped");
    const auto quiet_again = read_process_figures(daemon.pid());
    const double exit_ms = finish(daemon);

    EXPECT_EQ(answers(daemon), marker_answer("streams open") + marker_answer("all sounding") +
                                   marker_answer("all stopped") + marker_answer("all stopped, pruned") +
                                   marker_answer("all sounding") + marker_answer("again stopped") +
                                   marker_answer("again stopped, pruned"));
    // The sum of 2,000 quiet loops is clearly there.
    const auto mono = audio->mono();
    const double level = rms_dbfs(mono);
    report_figure("voices", static_cast<double>(voices), "loops");
    report_figure("all_started_after", started_ms, "ms");
    report_figure("all_stopped_after", stopped_ms, "ms");
    report_figure("exit_after_end_of_input", exit_ms, "ms");
    report_figure("recorded_level", level, "dBFS");
    // A sanitizer build mixes too slowly to sound them all: its mixer keeps
    // time by leaving the quietest unheard, so the level is reported only.
    if (!kSanitized) {
        EXPECT_GT(level, -40.0) << "2,000 loops should be audible together";
    }
    if (before && after) {
        report_figure("cpu_share_while_sounding", 100.0 * (after->cpu_seconds - before->cpu_seconds) / measured_s,
                      "% of a core");
    }
    report_process("idle", idle);
    report_process("sounding", after);
    report_process("stopped", quiet);
    report_process("sounding_again", again);
    report_process("stopped_again", quiet_again);
    if (idle && after) {
        report_figure("memory_per_voice",
                      1024.0 * static_cast<double>(after->rss_kib - idle->rss_kib) / static_cast<double>(voices),
                      "bytes");
        report_figure("file_size", static_cast<double>(bytes.size()), "bytes");
    }
    ASSERT_TRUE(idle && after && quiet && again && quiet_again);
    if (kMeasuresMemory) {
        EXPECT_LE(again->rss_kib, after->rss_kib + 4096) << "the second round of voices took new memory";
        EXPECT_LE(quiet_again->rss_kib, quiet->rss_kib + 4096);
    }
    EXPECT_EQ(quiet_again->open_fds, idle->open_fds);
    EXPECT_EQ(quiet_again->threads, idle->threads);
    if (auto underruns = underruns_reported(daemon.stderr_text())) {
        report_figure("underruns", static_cast<double>(*underruns), "underruns");
    }
}

TEST_F(Overload, HugeCommandLines) {
    const std::size_t size = long_runs() ? 100u << 20 : 10u << 20;
    TempDir dir("sfxd-huge-line");
    dir.make_dir("sounds");
    ASSERT_TRUE(write_wav(dir.file("sounds/click.wav"), make_sine(880.0, 0.05, 44100, 2, 0.5)));
    DaemonProcess daemon = start_daemon(dir.file("sounds"));
    std::this_thread::sleep_for(200ms);
    const auto idle = read_process_figures(daemon.pid());

    // A valid play whose extra key holds the bulk, then the same line broken
    // at its very end, then a long unknown name that comes back in the answer.
    const std::string head = R"({"sound":"click","gain":0.01,"padding":")";
    std::string valid = head + std::string(size - head.size() - 2, 'x') + "\"}";
    std::string broken = valid;
    broken.insert(broken.size() - 1, ",");
    const std::string long_name(1u << 20, 'n');
    std::string input = valid + "\n" + marker_command("valid") + broken + "\n" + marker_command("broken") +
                        "{\"sound\":\"" + long_name + "\"}\n" + marker_command("name");
    std::string expected = marker_answer("valid") + "invalid-command: trailing comma at line 1 column " +
                           std::to_string(broken.size()) + "\n" + marker_answer("broken") +
                           "playback-error: unknown sound: " + long_name + "\n" + marker_answer("name");
    valid.clear();
    valid.shrink_to_fit();
    broken.clear();
    broken.shrink_to_fit();

    const auto begin = Clock::now();
    ASSERT_TRUE(daemon.write(input, patience(120s)));
    ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer("name"), patience(120s)));
    const double served_ms = ms_since(begin);
    const auto busy = read_process_figures(daemon.pid());
    // One more short line: the reader lets go of the huge line's buffer.
    ASSERT_TRUE(daemon.write(marker_command("after")));
    ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer("after"), patience(10s)));
    std::this_thread::sleep_for(100ms);
    const auto after = read_process_figures(daemon.pid());
    expected += marker_answer("after");
    const double exit_ms = finish(daemon);
    EXPECT_TRUE(answers(daemon) == expected)
        << "the answers differ (" << answers(daemon).size() << " bytes against " << expected.size() << " expected)";

    report_figure("line_size", static_cast<double>(size) / (1u << 20), "MiB");
    report_figure("two_lines_and_the_name_served_after", served_ms, "ms");
    report_figure("throughput", 2.0 * static_cast<double>(size) / (1u << 20) / (served_ms / 1000.0), "MiB/s");
    report_figure("exit_after_end_of_input", exit_ms, "ms");
    report_process("idle", idle);
    report_process("served", busy);
    report_process("after", after);
    if (idle && busy) {
        report_figure("peak_growth_per_line_byte",
                      1024.0 * static_cast<double>(busy->peak_rss_kib - idle->rss_kib) / static_cast<double>(size),
                      "bytes");
    }
    if (idle && after && kMeasuresMemory) {
        EXPECT_LE(after->rss_kib, idle->rss_kib + 8192) << "the huge line's memory is still held";
    }
}

TEST_F(Overload, AMillionBlankLines) {
    TempDir dir("sfxd-blank");
    dir.make_dir("sounds");
    ASSERT_TRUE(write_wav(dir.file("sounds/click.wav"), make_sine(880.0, 0.05, 44100, 2, 0.5)));
    DaemonProcess daemon = start_daemon(dir.file("sounds"));
    const std::size_t lines = 1'000'000;
    std::string input;
    input.reserve(lines * 3);
    static const char* const blanks[] = {"\n", " \n", "\t\r\n", "\r\n"};
    for (std::size_t i = 0; i < lines; ++i) input += blanks[i % 4];
    input += marker_command("end");
    const auto begin = Clock::now();
    ASSERT_TRUE(daemon.write(input, patience(60s)));
    ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer("end"), patience(60s)));
    const double served_ms = ms_since(begin);
    const auto busy = read_process_figures(daemon.pid());
    finish(daemon);
    EXPECT_EQ(answers(daemon), marker_answer("end"));
    report_figure("lines", static_cast<double>(lines), "lines");
    report_figure("bytes", static_cast<double>(input.size()), "bytes");
    report_figure("served_after", served_ms, "ms");
    report_figure("rate", static_cast<double>(lines) / (served_ms / 1000.0), "lines/s");
    report_process("served", busy);
}

TEST_F(Overload, SoundDirectoryOfManyFiles) {
    const std::size_t files = long_runs() ? 10'000 : 1'000;
    TempDir dir("sfxd-many");
    dir.make_dir("sounds");
    const std::string bytes = encode_wav(make_sine(660.0, 0.02, 44100, 2, 0.5));
    for (std::size_t i = 0; i < files; ++i) dir.write_file("sounds/s" + std::to_string(i) + ".wav", bytes);

    double ready_ms = 0.0;
    DaemonProcess daemon = start_daemon(dir.file("sounds"), &ready_ms);
    EXPECT_EQ(daemon.stderr_lines().at(1), "ready:" + std::to_string(files));
    const auto loaded = read_process_figures(daemon.pid());
    std::string input;
    for (std::size_t i = 0; i < files; i += files / 10)
        input += "{\"sound\":\"s" + std::to_string(i) + "\",\"gain\":0.05}\n";
    input += "{\"sound\":\"s" + std::to_string(files) + "\"}\n" + marker_command("end");
    ASSERT_TRUE(daemon.write(input));
    ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer("end"), patience(30s)));
    const double exit_ms = finish(daemon);
    EXPECT_EQ(answers(daemon),
              "playback-error: unknown sound: s" + std::to_string(files) + "\n" + marker_answer("end"));

    report_figure("files", static_cast<double>(files), "files");
    report_figure("bytes_on_disk", static_cast<double>(files * bytes.size()), "bytes");
    report_figure("start_up_to_ready", ready_ms, "ms");
    report_figure("start_up_per_file", 1000.0 * ready_ms / static_cast<double>(files), "us");
    report_figure("exit_after_end_of_input", exit_ms, "ms");
    report_process("loaded", loaded);
    if (loaded) {
        report_figure("resident_per_file", 1024.0 * static_cast<double>(loaded->rss_kib) / static_cast<double>(files),
                      "bytes");
    }
}

// The tone's amplitude in each 0.1 s of `audio` (its channels averaged).
std::vector<double> tone_amplitudes(const AudioBuffer& audio, double frequency) {
    const std::vector<float> mono = audio.mono();
    const auto window = static_cast<std::size_t>(audio.rate / 10);
    std::vector<double> amplitudes;
    for (std::size_t at = 0; window > 0 && at + window <= mono.size(); at += window) {
        amplitudes.push_back(tone_amplitude(std::span<const float>(mono).subspan(at, window), audio.rate, frequency));
    }
    return amplitudes;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// A loud loop beside loops that cost time to hear and sound like nothing, at
// twice its gain, or beside very many quiet ones. The mixer leaves what it has
// no time for unheard, and it must be the quietest by what they sound like,
// not by their gain: the tone keeps its level. Under the load of other work
// on the machine a window may hear a hole now and then, so the median window
// decides and the worst is reported.
TEST_F(Overload, ALoudLoopKeepsItsLevelBesideLoopsThatCostTimeToHear) {
    struct Case {
        const char* name;
        std::size_t loops;
        int channels;
        int rate;
        double seconds;
        WavSampleFormat format;
        double amplitude;  // of a 440 Hz tone in each; 0 for silence
        double gain;
        double tone_gain;
        bool representative = false;  // the case of the sanitizer builds (kEveryCase)
    };
    const Case cases[] = {
        // 8-bit: the only sample size whose frame of 65,535 channels a header can state.
        {"wide_silent_files", 10, 65535, 48000, 8.0 / 48000, WavSampleFormat::u8, 0.0, 2.0, 1.0, true},
        {"fast_silent_files", 10, 1, 100'000'000, 0.001, WavSampleFormat::s16, 0.0, 2.0, 1.0},
        {"short_silent_files", 600, 2, 48000, 0.1, WavSampleFormat::s16, 0.0, 2.0, 1.0},  // resampled: costly
        {"many_quiet_files", 20'000, 1, 8000, 0.05, WavSampleFormat::s16, 0.5, 0.0005, 2.0},
    };
    for (const Case& c : cases) {
        if (!kEveryCase && !c.representative) continue;
        SCOPED_TRACE(c.name);
        TempDir dir(std::string("sfxd-loudest-") + c.name);
        dir.make_dir("sounds");
        dir.write_file("sounds/tone.wav", encode_wav(make_sine(1000.0, 1.0, 44100, 2, 0.35)));  // whole periods
        WavFormat format;
        format.sample_format = c.format;
        const AudioBuffer filler = c.amplitude > 0.0 ? make_sine(440.0, c.seconds, c.rate, c.channels, c.amplitude)
                                                     : make_silence(c.seconds, c.rate, c.channels);
        const std::string bytes = encode_wav(filler, format);
        for (std::size_t i = 0; i < c.loops; ++i) dir.write_file("sounds/f" + std::to_string(i) + ".wav", bytes);
        DaemonProcess daemon = start_daemon(dir.file("sounds"));
        char tone_gain[32];
        std::snprintf(tone_gain, sizeof tone_gain, "%g", c.tone_gain);
        ASSERT_TRUE(daemon.write("{\"sound\":\"tone\",\"loop\":true,\"gain\":" + std::string(tone_gain) + "}\n" +
                                 marker_command("tone")));
        ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer("tone"), patience(10s))) << daemon.stderr_text();
        std::this_thread::sleep_for(300ms);

        auto alone = server_->start_recording(dir.file("alone.wav"));
        ASSERT_TRUE(alone.ok()) << alone.error();
        ASSERT_TRUE(alone->wait_for_more_seconds(1.0, patience(10s)));
        auto alone_audio = alone->stop();
        ASSERT_TRUE(alone_audio.ok()) << alone_audio.error();

        char gain[32];
        std::snprintf(gain, sizeof gain, "%g", c.gain);
        std::string loops;
        for (std::size_t i = 0; i < c.loops; ++i) {
            loops += "{\"sound\":\"f" + std::to_string(i) + "\",\"loop\":true,\"gain\":" + gain + "}\n";
        }
        ASSERT_TRUE(daemon.write(loops + marker_command("loops"), patience(120s)));
        ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer("loops"), patience(120s))) << daemon.stderr_text();
        std::this_thread::sleep_for(300ms);
        const auto before = read_process_figures(daemon.pid());
        const auto measured_from = Clock::now();
        auto beside = server_->start_recording(dir.file("beside.wav"));
        ASSERT_TRUE(beside.ok()) << beside.error();
        ASSERT_TRUE(beside->wait_for_more_seconds(2.0, patience(20s)));
        auto beside_audio = beside->stop();
        ASSERT_TRUE(beside_audio.ok()) << beside_audio.error();
        const auto after = read_process_figures(daemon.pid());
        const double measured_s = ms_since(measured_from) / 1000.0;
        finish(daemon, 60s);
        EXPECT_EQ(answers(daemon), marker_answer("tone") + marker_answer("loops"));

        const double alone_level = median(tone_amplitudes(*alone_audio, 1000.0));
        const std::vector<double> levels = tone_amplitudes(*beside_audio, 1000.0);
        ASSERT_FALSE(levels.empty());
        const double change_db = to_db(median(levels) / alone_level);
        const double worst_db = to_db(*std::min_element(levels.begin(), levels.end()) / alone_level);
        const auto off = std::count_if(levels.begin(), levels.end(),
                                       [&](double level) { return std::abs(to_db(level / alone_level)) > 0.5; });
        const std::string prefix = std::string(c.name) + "_";
        report_figure(prefix + "tone_alone", alone_level, "amplitude");
        report_figure(prefix + "tone_change", change_db, "dB");
        report_figure(prefix + "tone_worst_window", worst_db, "dB");
        report_figure(prefix + "windows_off_by_over_half_a_db", static_cast<double>(off), "of 20");
        if (before && after) {
            report_figure(prefix + "cpu_share", 100.0 * (after->cpu_seconds - before->cpu_seconds) / measured_s,
                          "% of a core");
        }
        if (auto underruns = underruns_reported(daemon.stderr_text())) {
            report_figure(prefix + "underruns", static_cast<double>(*underruns), "underruns");
        }
        EXPECT_NEAR(alone_level, 0.35 * c.tone_gain, 0.05) << "the tone alone, as recorded";
        if (!kSanitized) {
            EXPECT_NEAR(change_db, 0.0, 0.5) << "the tone beside the loops, against the tone alone";
        }
    }
}

TEST_F(Overload, SoundDirectoryOfOneHugeFile) {
    const double mib = long_runs() ? 500.0 : 50.0;
    const int rate = 44100;
    const double seconds = mib * 1024 * 1024 / (rate * 4.0);  // 16-bit stereo
    TempDir dir("sfxd-huge-file");
    dir.make_dir("sounds");
    const auto wrote = Clock::now();
    ASSERT_TRUE(write_large_tone_wav(dir.file("sounds/huge.wav"), 440.0, seconds, rate, 2, 0.3, 3u));
    report_figure("file_written_in", ms_since(wrote), "ms");

    double ready_ms = 0.0;
    DaemonProcess daemon = start_daemon(dir.file("sounds"), &ready_ms);
    std::this_thread::sleep_for(100ms);
    const auto loaded = read_process_figures(daemon.pid());

    // A play shares the library's bytes and a loop replays them: time the
    // plays by the marker after them, and see in resident memory that neither
    // copies nor stores the file (they used to: one copy a play, and a loop
    // kept every decoded sample besides).
    auto recording = server_->start_recording(dir.file("huge.wav"));
    ASSERT_TRUE(recording.ok()) << recording.error();
    const auto begin = Clock::now();
    ASSERT_TRUE(daemon.write("{\"sound\":\"huge\",\"loop\":true}\n" + marker_command("playing")));
    ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer("playing"), patience(60s)));
    const double play_ms = ms_since(begin);
    ASSERT_TRUE(recording->wait_for_more_seconds(0.6, patience(10s)));
    const auto playing = read_process_figures(daemon.pid());
    auto audio = recording->stop();
    ASSERT_TRUE(audio.ok()) << audio.error();
    // The loop sounds by now: measure its last half second.
    const AudioBuffer tail = audio->slice_seconds(audio->seconds() - 0.5, audio->seconds());
    const double frequency = dominant_frequency(tail.mono(), tail.rate, 100.0, 2000.0);
    EXPECT_NEAR(frequency, 440.0, 2.0);

    ASSERT_TRUE(daemon.write("{\"stop\":\"huge\"}\n"));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(daemon.write("{\"stop\":\"prune\"}\n" + marker_command("stopped")));
    ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer("stopped"), patience(30s)));
    std::this_thread::sleep_for(100ms);
    const auto stopped = read_process_figures(daemon.pid());

    // A one-shot; end of input comes while it plays.
    const auto one_shot_begin = Clock::now();
    ASSERT_TRUE(daemon.write("{\"sound\":\"huge\",\"gain\":0.1}\n" + marker_command("one-shot")));
    ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer("one-shot"), patience(60s)));
    const double one_shot_ms = ms_since(one_shot_begin);
    std::this_thread::sleep_for(200ms);
    const auto one_shot = read_process_figures(daemon.pid());
    const double exit_ms = finish(daemon, 60s);
    EXPECT_EQ(answers(daemon), marker_answer("playing") + marker_answer("stopped") + marker_answer("one-shot"));

    report_figure("file_size", mib, "MiB");
    report_figure("start_up_to_ready", ready_ms, "ms");
    report_figure("load_rate", mib / (ready_ms / 1000.0), "MiB/s");
    report_figure("loop_play_served_after", play_ms, "ms");
    report_figure("one_shot_play_served_after", one_shot_ms, "ms");
    report_figure("exit_after_end_of_input", exit_ms, "ms");
    report_figure("recorded_frequency", frequency, "Hz");
    report_process("loaded", loaded);
    report_process("loop_playing", playing);
    report_process("loop_stopped", stopped);
    report_process("one_shot_playing", one_shot);
    if (loaded) {
        EXPECT_GE(loaded->rss_kib, static_cast<std::size_t>(mib * 1024 * 0.95)) << "the library holds the file";
    }
    ASSERT_TRUE(loaded && playing && one_shot);
    // Sharing, not copying: a tenth of the file is room for the daemon's own
    // changes (a second stream, the recorder's buffers), not for a copy.
    const auto bound = static_cast<std::size_t>(static_cast<double>(loaded->rss_kib) + mib * 1024 * 0.1);
    EXPECT_LE(playing->peak_rss_kib, bound) << "a loop copied or stored the file";
    EXPECT_LE(one_shot->peak_rss_kib, bound) << "a one-shot copied the file";
}

}  // namespace
}  // namespace sfxd::test::stress
