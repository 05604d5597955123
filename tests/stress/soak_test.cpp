// Soak: random valid and invalid commands at about 200 lines a second for a
// while (10 s quick, 10 min with SFXD_STRESS_LONG=1, or SFXD_STRESS_SOAK_SECONDS),
// under a steady looped tone on the left channel while every other sound
// plays on the right. Afterwards resident memory, open descriptors and
// threads are back at their start-up level, every line got exactly its
// answer in order, no stream error was written, and the recorded tone has
// no gap (with the test-hooks daemon: no underrun counted by the worker).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stress/stress_support.hpp"
#include "support/audio_analysis.hpp"
#include "support/daemon_process.hpp"
#include "support/pipewire_server.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_file.hpp"

namespace sfxd::test::stress {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned kLeft = 1u;
constexpr unsigned kRight = 2u;
constexpr double kMonitorHz = 1000.0;
const std::vector<std::string> kLoopNames = {"loop_a", "loop_b", "loop_c", "loop_d"};
constexpr int kBlips = 6;
constexpr double kLongSeconds = 1.5;
// The sounds beside the monitor are quiet enough that no sum of them reaches
// full scale, not even at the clamped gain of 2 with dozens overlapping: the
// master stage then leaves the whole mix exact, so a dip of the monitor is a
// dropout and never the limiter making room for a loud sum.
constexpr double kOthersAmplitude = 0.03;

// The sounds of the soak. The monitor tone is alone on the left channel;
// everything else sounds on the right only, so that the left channel of the
// recording is a clean steady tone whose gaps are dropouts.
std::size_t write_soak_sounds(const TempDir& dir) {
    std::size_t count = 0;
    const auto put = [&](const std::string& name, const AudioBuffer& audio, WavSampleFormat format) {
        WavFormat wav;
        wav.sample_format = format;
        EXPECT_TRUE(write_wav(dir.file("sounds/" + name + ".wav"), audio, wav));
        ++count;
    };
    dir.make_dir("sounds");
    // 1 s of 1 kHz: a whole number of periods, so the loop has no seam.
    put("monitor", only_channels(make_sine(kMonitorHz, 1.0, 44100, 2, 0.5), kLeft), WavSampleFormat::s16);
    const int rates[] = {44100, 48000, 22050};
    for (int i = 0; i < kBlips; ++i) {
        const double seconds = 0.03 + 0.02 * i;
        put("blip_" + std::to_string(i),
            only_channels(make_sine(300.0 + 150.0 * i, seconds, rates[i % 3], 2, kOthersAmplitude), kRight),
            i % 2 == 0 ? WavSampleFormat::s16 : WavSampleFormat::f32);
    }
    put("long", only_channels(make_sine(330.0, kLongSeconds, 44100, 2, kOthersAmplitude), kRight),
        WavSampleFormat::s16);
    for (std::size_t i = 0; i < kLoopNames.size(); ++i) {
        put(kLoopNames[i],
            only_channels(make_sine(200.0 * static_cast<double>(i + 1), 0.5, 44100, 2, kOthersAmplitude), kRight),
            WavSampleFormat::s24);
    }
    dir.write_file("sounds/broken.wav", "this is not a WAV file");
    ++count;
    return count;
}

struct Line {
    std::string text;    // without its line feed
    std::string answer;  // the status lines it must produce, in order
};

// Broken lines and their exact answers; a column of 0 means "the length of the text".
struct BrokenLine {
    const char* text;
    const char* message;
    std::size_t column;
};
const BrokenLine kBroken[] = {
    {R"({"sound":"blip_1",})", "trailing comma", 0},
    {R"({"sound":)", "EOF while parsing a value", 0},
    {R"({"sound":"blip_1")", "EOF while parsing an object", 0},
    {R"(null)", "invalid type: null, expected struct DaemonCommand", 4},
    {R"({"loop":1})", "invalid type: integer `1`, expected a boolean", 9},
    {R"({"sound":5})", "invalid type: integer `5`, expected a string", 10},
    {R"([])", "invalid length 0, expected struct DaemonCommand with 5 elements", 2},
    {R"({"sound":"blip_1"} x)", "trailing characters", 0},
    {R"(hello)", "expected value", 1},
    {R"({"sound":"a","sound":"b"})", "duplicate field `sound`", 20},
};

class CommandMix {
public:
    explicit CommandMix(unsigned seed) : random_(seed) {}

    Line next() {
        const int roll = uniform(0, 99);
        ++serial_;
        if (roll < 30) return play_blip();
        if (roll < 33) return {R"({"sound":"long","gain":0.1})", ""};
        if (roll < 41) return start_loop();
        if (roll < 49) return stop_loop();
        if (roll < 59) {
            const std::string name = "nope-" + std::to_string(serial_);
            return {"{\"sound\":\"" + name + "\"}", "playback-error: unknown sound: " + name + "\n"};
        }
        if (roll < 74) {
            const BrokenLine& broken = kBroken[static_cast<std::size_t>(uniform(0, std::size(kBroken) - 1))];
            const std::string text = broken.text;
            const std::size_t column = broken.column == 0 ? text.size() : broken.column;
            return {text, "invalid-command: " + std::string(broken.message) + " at line 1 column " +
                              std::to_string(column) + "\n"};
        }
        if (roll < 84) {
            static const char* const blanks[] = {"", "   ", "\t", " \r", "\xe3\x80\x80"};
            return {blanks[uniform(0, 4)], ""};
        }
        if (roll < 87) return {R"({"pitch":2})", "invalid-command: expected 'sound' or 'stop' field\n"};
        if (roll < 90)
            return {R"({"sound":"broken"})", "playback-error: failed to decode wav for broken: Unrecognized format\n"};
        if (roll < 93) {
            // Out-of-range values are clamped, never refused.
            static const char* const extremes[] = {
                R"({"sound":"blip_0","pitch":1e39,"gain":100})",
                R"({"sound":"blip_2","pitch":-5,"gain":-1})",
                R"({"sound":"blip_3","pitch":0,"gain":0})",
            };
            return {extremes[uniform(0, 2)], ""};
        }
        if (roll < 96) return {R"({"sound":"long","stop":"loop_a"})", ""};  // only the stop happens
        return {"{\"stop\":\"never-looped\"}", ""};
    }

private:
    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    int uniform(int low, std::size_t high) { return uniform(low, static_cast<int>(high)); }
    std::string number(double low, double high) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", std::uniform_real_distribution<double>(low, high)(random_));
        return text;
    }

    Line play_blip() {
        const std::string name = "blip_" + std::to_string(uniform(0, kBlips - 1));
        if (uniform(0, 3) == 0) {
            return {"[\"" + name + "\",null," + number(0.5, 2.0) + "," + number(0.05, 0.3) + ",false]", ""};
        }
        return {"{\"gain\":" + number(0.05, 0.3) + ", \"sound\":\"" + name + "\",\"pitch\":" + number(0.5, 2.0) + "}",
                ""};
    }
    Line start_loop() {
        const std::string& name = kLoopNames[static_cast<std::size_t>(uniform(0, kLoopNames.size() - 1))];
        return {"{\"sound\":\"" + name + "\",\"loop\":true,\"gain\":0.05,\"pitch\":" + number(0.5, 2.0) + "}", ""};
    }
    Line stop_loop() {
        const std::string& name = kLoopNames[static_cast<std::size_t>(uniform(0, kLoopNames.size() - 1))];
        return {"{\"stop\":\"" + name + "\"}", ""};
    }

    std::mt19937 random_;
    std::size_t serial_ = 0;
};

void report_dropouts(const DropoutReport& report, std::size_t chunk) {
    std::string where;
    for (double at : report.at_seconds) where += std::to_string(at) + " ";
    std::printf("recording %zu: %.1f s analysed, tone RMS %.4f, %zu dropouts (longest %.1f ms) at %s\n", chunk,
                report.analysed_seconds, report.level_rms, report.dropouts, report.longest_ms, where.c_str());
}

// One soak: the daemon, its sound server, the command mix, and what has been
// measured so far.
class SoakRun {
public:
    SoakRun(SoundServer& server, const TempDir& dir, DaemonProcess& daemon, unsigned seed, double lines_per_second,
            std::string expected)
        : server_(server),
          dir_(dir),
          daemon_(daemon),
          mix_(seed),
          lines_per_second_(lines_per_second),
          expected_(std::move(expected)) {}

    // Starts the monitor loop, then sends the mix for `seconds`, recording in
    // chunks of at most a minute and sampling the process every second.
    void run_for(double seconds) {
        ASSERT_TRUE(daemon_.write(R"({"sound":"monitor","loop":true,"gain":1.0})"
                                  "\n"));
        std::this_thread::sleep_for(100ms);  // past the loop's fade-in
        const auto begin = Clock::now();
        const auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        const std::size_t written_before = written_;
        while (Clock::now() < end) {
            auto recording = server_.start_recording(dir_.file("soak-" + std::to_string(chunk_) + ".wav"));
            ASSERT_TRUE(recording.ok()) << recording.error();
            const auto chunk_end = std::min(end, Clock::now() + 60s);
            auto next_sample = Clock::now();
            while (Clock::now() < chunk_end) {
                // Every line that is due by now, in one write.
                const double due = std::chrono::duration<double>(Clock::now() - begin).count() * lines_per_second_;
                std::string batch;
                while (static_cast<double>(written_ - written_before) < due) {
                    Line line = mix_.next();
                    batch += line.text + "\n";
                    expected_ += line.answer;
                    ++written_;
                }
                if (!batch.empty()) {
                    ASSERT_TRUE(daemon_.write(batch, patience(10s)))
                        << "the daemon stopped taking input after " << written_ << " lines";
                }
                if (Clock::now() >= next_sample) {
                    if (auto now = read_process_figures(daemon_.pid())) {
                        peak_rss_ = std::max(peak_rss_, now->rss_kib);
                        peak_fds_ = std::max(peak_fds_, now->open_fds);
                        peak_threads_ = std::max(peak_threads_, now->threads);
                    }
                    next_sample += 1s;
                }
                std::this_thread::sleep_for(5ms);
            }
            auto audio = recording->stop();
            ASSERT_TRUE(audio.ok()) << audio.error();
            analyse(*audio);
            std::filesystem::remove(recording->wav_path());
            ++chunk_;
        }
        soak_seconds_ += std::chrono::duration<double>(Clock::now() - begin).count();
    }

    // Stops every loop, lets the longest one-shot end, sends one parsed line
    // (pruning happens per line) and a marker, once more a second later, and
    // measures the process.
    std::optional<ProcessFigures> settle(const std::string& tag) {
        std::string finale;
        for (const std::string& name : kLoopNames) finale += "{\"stop\":\"" + name + "\"}\n";
        finale += "{\"stop\":\"monitor\"}\n";
        EXPECT_TRUE(daemon_.write(finale));
        std::this_thread::sleep_for(std::chrono::duration<double>(kLongSeconds + 0.5));
        EXPECT_TRUE(daemon_.write("{\"stop\":\"prune\"}\n" + marker_command(tag)));
        expected_ += marker_answer(tag);
        EXPECT_TRUE(daemon_.wait_for_stderr_text(marker_answer(tag), patience(20s))) << "the daemon fell behind";
        // The streams the daemon opened for effects over its loops close once
        // they have slept a second, checked as commands come: one more line
        // after that.
        std::this_thread::sleep_for(1200ms);
        EXPECT_TRUE(daemon_.write("{\"stop\":\"prune\"}\n" + marker_command(tag + " lanes")));
        expected_ += marker_answer(tag + " lanes");
        EXPECT_TRUE(daemon_.wait_for_stderr_text(marker_answer(tag + " lanes"), patience(20s)));
        std::this_thread::sleep_for(200ms);
        return read_process_figures(daemon_.pid());
    }

    void expect_marker(const std::string& tag) { expected_ += marker_answer(tag); }
    const std::string& expected() const { return expected_; }
    std::size_t written() const { return written_; }
    double soak_seconds() const { return soak_seconds_; }
    std::size_t dropouts() const { return dropouts_; }
    double missing_ms() const { return missing_ms_; }
    double analysed_seconds() const { return analysed_; }
    double longest_dropout_ms() const { return longest_dropout_ms_; }
    void note_start(const ProcessFigures& figures) {
        peak_rss_ = figures.rss_kib;
        peak_fds_ = figures.open_fds;
        peak_threads_ = figures.threads;
    }
    std::size_t peak_rss() const { return peak_rss_; }
    std::size_t peak_fds() const { return peak_fds_; }
    std::size_t peak_threads() const { return peak_threads_; }

private:
    void analyse(const AudioBuffer& audio) {
        const auto left = audio.channel(0);
        // The recorder's first and last moments are not the daemon's.
        const std::size_t margin = static_cast<std::size_t>(audio.rate) / 20;
        if (left.size() <= 4 * margin) return;
        const auto report = find_dropouts(std::span<const float>(left).subspan(margin, left.size() - 2 * margin),
                                          audio.rate, kMonitorHz);
        report_dropouts(report, chunk_);
        if (!kSanitized) {
            EXPECT_GT(report.level_rms, 0.2) << "the monitor tone is missing from recording " << chunk_;
        }
        dropouts_ += report.dropouts;
        longest_dropout_ms_ = std::max(longest_dropout_ms_, report.longest_ms);
        missing_ms_ += report.missing_ms;
        analysed_ += report.analysed_seconds;
    }

    SoundServer& server_;
    const TempDir& dir_;
    DaemonProcess& daemon_;
    CommandMix mix_;
    double lines_per_second_;
    std::string expected_;
    std::size_t written_ = 0;
    std::size_t chunk_ = 0;
    double soak_seconds_ = 0.0;
    std::size_t dropouts_ = 0;
    double longest_dropout_ms_ = 0.0;
    double missing_ms_ = 0.0;
    double analysed_ = 0.0;
    std::size_t peak_rss_ = 0;
    std::size_t peak_fds_ = 0;
    std::size_t peak_threads_ = 0;
};

// The soak on one server (started by the caller): random commands for
// SFXD_STRESS_SOAK_SECONDS, then the figures, the heap, descriptors, threads,
// underruns and gaps in the looped tone.
void soak_on(SoundServer& server) {
    const double seconds = env_number("SFXD_STRESS_SOAK_SECONDS", long_runs() ? 600.0 : 10.0);
    // The thread sanitizer slows every thread down by an order of magnitude:
    // the same mix, more slowly, still shows its races.
    const double lines_per_second = env_number("SFXD_STRESS_SOAK_RATE", kThreadSanitized ? 20.0 : 200.0);
    const auto seed = static_cast<unsigned>(env_number("SFXD_STRESS_SEED", 7.0));
    // The first quarter (5 s at most) warms up the allocator, the device and
    // the code the plays page in; the heap must not grow after it.
    const double warm_up = std::min(5.0, seconds / 4);

    TempDir dir("sfxd-soak");
    const std::size_t sounds = write_soak_sounds(dir);

    const double load_at_start = load_average();
    const auto spawned = Clock::now();
    DaemonProcess daemon = DaemonProcess::start({"--sound-dir", dir.file("sounds").string()},
                                                measured_daemon_env(server.client_env()), daemon_spawn_options());
    const auto ready_ms = wait_ready_ms(daemon, spawned, patience(10s));
    ASSERT_TRUE(ready_ms.has_value()) << daemon.stderr_text();
    std::string start_lines = "info:audio output on default\nready:" + std::to_string(sounds) + "\n";
    ASSERT_EQ(daemon.stderr_text(), start_lines);
    const std::string opened = open_every_stream(daemon, "monitor", patience(5s));
    ASSERT_FALSE(opened.empty()) << daemon.stderr_text();
    start_lines += opened;

    std::this_thread::sleep_for(200ms);
    const auto start = read_process_figures(daemon.pid());
    ASSERT_TRUE(start.has_value());
    const std::string start_fds = describe_open_fds(daemon.pid());

    SoakRun soak(server, dir, daemon, seed, lines_per_second, start_lines);
    soak.note_start(*start);
    ASSERT_NO_FATAL_FAILURE(soak.run_for(warm_up));
    const auto warm = soak.settle("warm");
    ASSERT_NO_FATAL_FAILURE(soak.run_for(seconds - warm_up));
    const auto settled = soak.settle("settled");
    ASSERT_TRUE(warm.has_value() && settled.has_value());
    const std::string end_fds = describe_open_fds(daemon.pid());
    const double load_at_end = load_average();

    daemon.close_stdin();
    const ExitResult exit = daemon.wait(patience(20s));
    EXPECT_TRUE(exit.exited_with(0)) << exit;
    const std::string stderr_text = daemon.stderr_text();
    EXPECT_EQ(count_stream_errors(stderr_text), 0u);
    EXPECT_EQ(without_hook_lines(stderr_text), soak.expected()) << "answers missing, extra or out of order";
    EXPECT_EQ(daemon.stdout_text(), "");

    const double soaked = soak.soak_seconds();
    report_figure("soak_seconds", soaked, "s");
    report_figure("lines_written", static_cast<double>(soak.written()), "lines");
    report_figure("line_rate", static_cast<double>(soak.written()) / soaked, "lines/s");
    report_figure("ready_after", *ready_ms, "ms");
    report_figure("rss_start", static_cast<double>(start->rss_kib), "KiB");
    report_figure("rss_after_warm_up", static_cast<double>(warm->rss_kib), "KiB");
    report_figure("rss_peak_sampled", static_cast<double>(soak.peak_rss()), "KiB");
    report_figure("rss_end", static_cast<double>(settled->rss_kib), "KiB");
    report_figure("heap_start", static_cast<double>(start->anon_rss_kib), "KiB");
    report_figure("heap_after_warm_up", static_cast<double>(warm->anon_rss_kib), "KiB");
    report_figure("heap_end", static_cast<double>(settled->anon_rss_kib), "KiB");
    report_figure("vmhwm_end", static_cast<double>(settled->peak_rss_kib), "KiB");
    report_figure("fds_start", static_cast<double>(start->open_fds), "fds");
    report_figure("fds_peak_sampled", static_cast<double>(soak.peak_fds()), "fds");
    report_figure("fds_end", static_cast<double>(settled->open_fds), "fds");
    report_figure("threads_start", static_cast<double>(start->threads), "threads");
    report_figure("threads_peak_sampled", static_cast<double>(soak.peak_threads()), "threads");
    report_figure("threads_end", static_cast<double>(settled->threads), "threads");
    report_figure("cpu", settled->cpu_seconds, "s");
    report_figure("cpu_share", 100.0 * (settled->cpu_seconds - start->cpu_seconds) / soaked, "% of a core");
    report_figure("tone_analysed", soak.analysed_seconds(), "s");
    report_figure("dropouts", static_cast<double>(soak.dropouts()), "gaps");
    report_figure("dropouts_per_minute",
                  60.0 * static_cast<double>(soak.dropouts()) / std::max(soak.analysed_seconds(), 1.0), "gaps/min");
    report_figure("longest_dropout", soak.longest_dropout_ms(), "ms");
    report_figure("missing_tone", soak.missing_ms(), "ms");
    report_figure("load_average_at_start", load_at_start, "");
    report_figure("load_average_at_end", load_at_end, "");

    EXPECT_EQ(settled->open_fds, start->open_fds) << "at start:\n" << start_fds << "at end:\n" << end_fds;
    EXPECT_EQ(settled->threads, start->threads);
    // With the allocator returning freed blocks of 64 KiB and more at once,
    // the heap after the soak is about where it was after the warm-up; what
    // varies is the small-block pool, as high as the most voices that played
    // at once. A sound copy kept per play would be tens of megabytes. The
    // first plays also page in code and open the output's lanes (up to 16
    // behind PulseAudio, each with its threads, whose stacks the C library
    // keeps for reuse, and the plugin's connection and pools): resident
    // memory ends some megabytes over the start-up level, and then stays
    // where the warm-up left it.
    if (kMeasuresMemory) {
        EXPECT_LE(settled->anon_rss_kib, warm->anon_rss_kib + 1024)
            << "the heap grew from " << warm->anon_rss_kib << " KiB after the warm-up to " << settled->anon_rss_kib
            << " KiB";
        EXPECT_LE(settled->rss_kib, warm->rss_kib + 4096) << "resident memory grew from " << warm->rss_kib
                                                          << " KiB after the warm-up to " << settled->rss_kib << " KiB";
        EXPECT_LE(settled->rss_kib, start->rss_kib + 8192)
            << "resident memory grew from " << start->rss_kib << " KiB to " << settled->rss_kib << " KiB";
    }

    // Zero underruns is the goal of the full soak. The quick one, which also
    // runs on loaded machines and under sanitizers, only asserts that the
    // output keeps up (less than 2 % of the tone missing) and reports the rest.
    const bool strict = long_runs() && !kSanitized;
    if (const auto underruns = underruns_reported(stderr_text)) {
        report_figure("underruns", static_cast<double>(*underruns), "underruns");
        if (strict) {
            EXPECT_EQ(*underruns, 0u);
        }
    } else {
        report_note("underruns", "not reported: this daemon was built without SFXD_TEST_HOOKS");
    }
    if (strict) {
        EXPECT_EQ(soak.dropouts(), 0u) << "gaps in the looped tone: the output ran dry";
    } else if (!kSanitized) {
        EXPECT_LT(soak.missing_ms(), 0.02 * 1000.0 * soak.analysed_seconds()) << "the output does not keep up";
    }
}

TEST(Soak, RandomCommandsAtTwoHundredLinesPerSecond) {
    auto server = PulseServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    soak_on(*server);
}

// Behind PipeWire the loop's lane keeps a shallow queue and wakes by a timer:
// the same soak there.
TEST(Soak, RandomCommandsAtTwoHundredLinesPerSecondOnPipeWire) {
    SFXD_SKIP_WITHOUT_PIPEWIRE();
    auto server = PipeWireServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    soak_on(*server);
}

// The external measure itself: a player with a deep buffer through the same
// server and recorder leaves no gap, so gaps in the soak are the daemon's.
TEST(Soak, RecordingPathHasNoDropoutsOfItsOwn) {
    auto server = PulseServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    TempDir dir("sfxd-soak-reference");
    ASSERT_TRUE(write_large_tone_wav(dir.file("tone.wav"), kMonitorHz, 6.0, 44100, 2, 0.5, kLeft));
    SpawnOptions aplay;
    aplay.program = "aplay";
    DaemonProcess player = DaemonProcess::start({"-q", "--buffer-time=200000", dir.file("tone.wav").string()},
                                                server->client_env(), aplay);
    std::this_thread::sleep_for(500ms);
    auto recording = server->start_recording(dir.file("reference.wav"));
    ASSERT_TRUE(recording.ok()) << recording.error();
    ASSERT_TRUE(recording->wait_for_more_seconds(3.0, 10s));
    auto audio = recording->stop();
    ASSERT_TRUE(audio.ok()) << audio.error();
    player.terminate();

    const auto left = audio->channel(0);
    const std::size_t margin = static_cast<std::size_t>(audio->rate) / 20;
    ASSERT_GT(left.size(), 4 * margin);
    const auto report =
        find_dropouts(std::span<const float>(left).subspan(margin, left.size() - 2 * margin), audio->rate, kMonitorHz);
    report_dropouts(report, 0);
    report_figure("reference_dropouts", static_cast<double>(report.dropouts), "gaps");
    report_figure("load_average", load_average(), "");
    EXPECT_GT(report.level_rms, 0.3);
    EXPECT_EQ(report.dropouts, 0u) << "the recorder or the server drop samples: soak dropouts cannot be told apart";
}

// A loop of a large sound replays the library's bytes: it holds neither a
// copy of the file nor its decoded samples (it held both, about three times
// the file), and whatever it held is returned once it has been stopped and a
// later line has been served: it does not wait for the end.
TEST(Soak, StoppedLoopGivesItsMemoryBack) {
    if (!kMeasuresMemory) GTEST_SKIP() << "resident memory means nothing under a sanitizer's allocator";
    auto server = PulseServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    TempDir dir("sfxd-soak-loop");
    dir.make_dir("sounds");
    const double big_seconds = 120.0;  // 16-bit stereo at 44.1 kHz: about 21 MB
    ASSERT_TRUE(write_large_tone_wav(dir.file("sounds/big.wav"), 440.0, big_seconds, 44100, 2, 0.3, 3u));
    ASSERT_TRUE(write_wav(dir.file("sounds/click.wav"), make_sine(880.0, 0.05, 44100, 2, 0.5)));
    const double big_kib = big_seconds * 44100 * 4 / 1024.0;

    DaemonProcess daemon = DaemonProcess::start({"--sound-dir", dir.file("sounds").string()},
                                                measured_daemon_env(server->client_env()), daemon_spawn_options());
    ASSERT_TRUE(wait_ready_ms(daemon, Clock::now(), patience(10s)).has_value()) << daemon.stderr_text();
    std::this_thread::sleep_for(200ms);
    const auto idle = read_process_figures(daemon.pid());
    ASSERT_TRUE(idle.has_value());

    ASSERT_TRUE(daemon.write(R"({"sound":"big","loop":true,"gain":0.1})"
                             "\n" +
                             marker_command("looping")));
    ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer("looping"), patience(10s)));
    std::this_thread::sleep_for(300ms);
    const auto looping = read_process_figures(daemon.pid());
    ASSERT_TRUE(looping.has_value());

    // The stop, then (after the fade has been mixed) one more parsed line.
    ASSERT_TRUE(daemon.write("{\"stop\":\"big\"}\n"));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(daemon.write("{\"stop\":\"prune\"}\n" + marker_command("stopped")));
    ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer("stopped"), patience(10s)));
    std::this_thread::sleep_for(200ms);
    const auto stopped = read_process_figures(daemon.pid());
    ASSERT_TRUE(stopped.has_value());
    // A play makes a sink, and the mixer gives back what its worker has finished with.
    ASSERT_TRUE(daemon.write("{\"sound\":\"click\",\"gain\":0.01}\n" + marker_command("played")));
    ASSERT_TRUE(daemon.wait_for_stderr_text(marker_answer("played"), patience(10s)));
    std::this_thread::sleep_for(200ms);
    const auto played = read_process_figures(daemon.pid());
    ASSERT_TRUE(played.has_value());

    daemon.close_stdin();
    EXPECT_TRUE(daemon.wait(patience(20s)).exited_with(0));

    report_figure("sound_size", big_kib, "KiB");
    report_figure("rss_idle", static_cast<double>(idle->rss_kib), "KiB");
    report_figure("rss_looping", static_cast<double>(looping->rss_kib), "KiB");
    report_figure("rss_after_stop_and_prune", static_cast<double>(stopped->rss_kib), "KiB");
    report_figure("rss_after_the_next_play", static_cast<double>(played->rss_kib), "KiB");
    // A tenth of the file is room for the daemon's own changes (the spare
    // lanes the loop opens), not for a copy.
    EXPECT_LE(looping->rss_kib, idle->rss_kib + static_cast<std::size_t>(big_kib * 0.1))
        << "the loop copied or stored its sound";
    EXPECT_LE(stopped->rss_kib, idle->rss_kib + static_cast<std::size_t>(big_kib * 0.25))
        << "the stopped loop's memory is still held after a later line was served";
}

}  // namespace
}  // namespace sfxd::test::stress
