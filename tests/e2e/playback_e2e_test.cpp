// Playback through the real binary and a real audio path: each case plays
// into a private sound server's null sink (PulseAudio's, then PipeWire's)
// while its monitor is recorded, and
// the recording is measured: level (gain), frequency and duration (pitch),
// every source format, loops, replacement, mixing, undecodable files and the
// end of input.
//
// Cases of one table run one after another on one daemon and one recording;
// each takes the stretch of recording from the moment its command was written
// to the moment the next one was, so a sound that comes late or lasts too
// long shows up as a failure of its own case.

#include "harness/signals.hpp"
#include "support/audio_analysis.hpp"
#include "support/daemon_process.hpp"
#include "support/e2e_fixture.hpp"
#include "support/hole_diagnosis.hpp"
#include "support/pulse_server.hpp"
#include "support/sound_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_file.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sfxd::test {
namespace {

using Clock = std::chrono::steady_clock;

// RMS level of a sine of amplitude `amplitude`.
double sine_db(double amplitude) { return to_db(amplitude / std::sqrt(2.0)); }

// Time after a command within which its sound must have begun, and the quiet
// margin each case leaves before the next command. Generous: sanitizer builds
// on a loaded 2-core machine answer late.
constexpr double settle_seconds = 0.3;
// Below this a recording counts as silent (the sink renders digital zeros).
constexpr double silence_peak = 0.003;

// --- the suite's sound folder

constexpr double gain_tone_amplitude = 0.4;
constexpr double gain_tone_seconds = 0.3;
constexpr double pitch_tone_seconds = 0.24;
constexpr double format_tone_seconds = 0.2;
constexpr double bed_hz = 441.0;
constexpr double bed_amplitude = 0.25;
constexpr double ramp_seconds = 0.05;
constexpr double ramp_from = 0.05;
constexpr double ramp_to = 0.45;
constexpr double loop_amplitude = 0.4;  // loop_tone: 100 whole cycles of 1 kHz in 0.1 s, so the loop joins cleanly
constexpr double long_tone_hz = 700.0;

struct FormatCase {
    const char* name;
    WavSampleFormat format;
    int channels;
    int rate;
};

// Each format in both layouts, each rate several times. Mono sources carry
// 1 kHz, stereo ones 1 kHz on the left and 1.5 kHz on the right.
const FormatCase format_cases[] = {
    {"u8_mono_22050", WavSampleFormat::u8, 1, 22050},   {"u8_stereo_44100", WavSampleFormat::u8, 2, 44100},
    {"s16_mono_44100", WavSampleFormat::s16, 1, 44100}, {"s16_stereo_48000", WavSampleFormat::s16, 2, 48000},
    {"s24_mono_48000", WavSampleFormat::s24, 1, 48000}, {"s24_stereo_22050", WavSampleFormat::s24, 2, 22050},
    {"s32_mono_22050", WavSampleFormat::s32, 1, 22050}, {"s32_stereo_44100", WavSampleFormat::s32, 2, 44100},
    {"f32_mono_48000", WavSampleFormat::f32, 1, 48000}, {"f32_stereo_22050", WavSampleFormat::f32, 2, 22050},
};
constexpr double left_hz = 1000.0;
constexpr double right_hz = 1500.0;

std::size_t write_suite_sounds(const TempDir& dir) {
    std::size_t count = 0;
    auto wav = [&](const char* name, const AudioBuffer& audio, WavFormat format = {}) {
        write_wav(dir.file(std::string(name) + ".wav"), audio, format);
        ++count;
    };
    wav("gain_tone", make_sine(1000.0, gain_tone_seconds, 44100, 1, gain_tone_amplitude));
    wav("pitch_tone", make_sine(1000.0, pitch_tone_seconds, 44100, 1, 0.5));
    wav("loop_tone", make_sine(1000.0, 0.1, 44100, 1, loop_amplitude));
    wav("long_tone", make_sine(long_tone_hz, 2.0, 44100, 1, 0.3));
    wav("mix_a", make_sine(1000.0, 0.5, 44100, 1, 0.3));
    wav("mix_b", make_sine(1700.0, 0.5, 48000, 2, 0.2));
    // A bed on the left alone (441 whole cycles in 1 s: it loops without a
    // seam) and a rising ramp on the right alone: a frame of the ramp heard
    // twice, or skipped, breaks its rise.
    AudioBuffer bed = make_sine(bed_hz, 1.0, 44100, 2, bed_amplitude);
    AudioBuffer ramp = make_silence(ramp_seconds, 44100, 2);
    for (std::size_t f = 0; f < bed.frames(); ++f) bed.samples[2 * f + 1] = 0.0f;
    for (std::size_t f = 0; f < ramp.frames(); ++f) {
        ramp.samples[2 * f + 1] = static_cast<float>(ramp_from + (ramp_to - ramp_from) * static_cast<double>(f) /
                                                                     static_cast<double>(ramp.frames()));
    }
    wav("bed_left", bed);
    wav("ramp_right", ramp);
    for (const FormatCase& c : format_cases) {
        WavFormat format;
        format.sample_format = c.format;
        wav(c.name,
            c.channels == 1 ? make_sine(left_hz, format_tone_seconds, c.rate, 1, 0.5)
                            : make_stereo_sines(left_hz, right_hz, format_tone_seconds, c.rate, 0.5),
            format);
    }
    // Loaded at start-up like any .wav, refused by the decoder on every play.
    dir.write_file("not_wav.wav", std::string("OggS\0\x02", 6) + std::string(58, '\x11'));
    dir.write_file("empty.wav", "");
    return count + 2;
}

class PlaybackE2e : public SoundServerSuite {
protected:
    static void SetUpTestSuite() {
        sounds_ = new TempDir("sfxd-e2e-play");
        sound_count_ = write_suite_sounds(*sounds_);
    }
    static void TearDownTestSuite() {
        delete sounds_;
        sounds_ = nullptr;
        SoundServerSuite::TearDownTestSuite();
    }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SoundServerSuite::SetUp());
        if (IsSkipped()) return;
        daemon_ = DaemonSession::start_counting_underruns(sounds_->path(), server().client_env());
        ASSERT_EQ(daemon_.startup_lines(),
                  (std::vector<std::string>{"info:audio output on default", "ready:" + std::to_string(sound_count_)}))
            << daemon_.describe();
        recording_ = start_recording(server(), work_.file("recording.wav"));
        ASSERT_TRUE(recording_.has_value());
    }

    // Where the recording is now, in frames.
    std::size_t mark() const { return recording_->frames_recorded(); }
    double rate() const { return recording_->rate(); }
    std::size_t frames(double seconds) const { return static_cast<std::size_t>(seconds * rate()); }

    void send(std::string_view line) { ASSERT_TRUE(daemon_.send(line)) << daemon_.describe(); }

    // Waits until `seconds` more have been recorded.
    void wait_recorded(double seconds) {
        const auto timeout = std::chrono::milliseconds(static_cast<long>(seconds * 1000.0) + 15'000);
        ASSERT_TRUE(recording_->wait_for_more_seconds(seconds, timeout)) << "the recording stalled";
    }

    // Sends `command` and waits until its sound (`seconds` long) and a quiet
    // margin have been recorded; returns the frames [begin, end) of the case.
    std::pair<std::size_t, std::size_t> play_case(std::string_view command, double seconds) {
        const std::size_t begin = mark();
        send(command);
        wait_recorded(seconds + settle_seconds);
        return {begin, mark()};
    }

    AudioBuffer stop() { return stop_recording(*recording_); }

    // End of input: status 0, exactly `lines` after the start-up lines, nothing on stdout.
    void finish_expecting(const std::vector<std::string>& lines) {
        const ExitResult exit = daemon_.finish();
        EXPECT_TRUE(exit.exited_with(0)) << exit << "\n" << daemon_.describe();
        EXPECT_EQ(daemon_.later_lines(), lines);
        EXPECT_EQ(daemon_.process().stdout_text(), "");
    }

    static TempDir* sounds_;
    static std::size_t sound_count_;

    TempDir work_{"sfxd-e2e-rec"};
    DaemonSession daemon_;
    std::optional<Recording> recording_;
};
TempDir* PlaybackE2e::sounds_ = nullptr;
std::size_t PlaybackE2e::sound_count_ = 0;
SFXD_ON_EVERY_SOUND_SERVER(PlaybackE2e);

// The smallest and largest amplitude of `frequency` over the windows of `samples`.
std::pair<double, double> envelope_range(std::span<const float> samples, double rate, double frequency) {
    const auto envelope = tone_envelope(samples, rate, frequency);
    if (envelope.empty()) return {0.0, 0.0};
    const auto [low, high] = std::minmax_element(envelope.begin(), envelope.end());
    return {*low, *high};
}

// "N frames at F; ..." for failure messages.
std::string describe(const std::vector<Segment>& holes) {
    std::string text;
    for (const Segment& hole : holes) {
        text += std::to_string(hole.length()) + " frames at " + std::to_string(hole.begin) + "; ";
    }
    return text;
}

std::span<const float> frames_of(const std::vector<float>& samples, std::size_t begin, std::size_t end) {
    end = std::min(end, samples.size());
    begin = std::min(begin, end);
    return std::span<const float>(samples).subspan(begin, end - begin);
}

// The level above 4 kHz in the 2048 frames around the point where `x`, from
// `from` on, falls silent: a fade that reached the sink reads far below a cut
// (which splatters across the band). Null when it never sounds after `from`.
std::optional<double> splatter_where_it_ends(const std::vector<float>& x, double rate, std::size_t from) {
    const auto end = end_frame(frames_of(x, from, x.size()), static_cast<float>(silence_peak));
    if (!end) return std::nullopt;
    const std::size_t at = from + *end;
    if (at < 1024 || at + 1024 > x.size()) return std::nullopt;
    return band_level_dbfs(std::span<const float>(x).subspan(at - 1024, 2048), rate, 4000.0);
}

// A 3 ms raised-cosine fade of the 1 kHz loop at 0.4 read -97 to -103 dBFS
// there on both servers, a straight one of the same length -78 to -81, a cut
// (no fade at all) -35 to -56.
constexpr double fade_splatter_db = -90.0;

TEST_P(PlaybackE2e, GainIsLinearAmplitudeClampedToZeroToTwoWithDefaultAQuarter) {
    struct Case {
        const char* command;
        std::optional<double> db_relative_to_unity;  // nothing: silent
    };
    const Case cases[] = {
        {R"({"sound":"gain_tone","gain":1.0})", 0.0},  // the reference, first
        {R"({"sound":"gain_tone","gain":0.5})", -6.02},       {R"({"sound":"gain_tone"})", -12.04},
        {R"({"sound":"gain_tone","gain":null})", -12.04},     {R"({"sound":"gain_tone","gain":2.0})", 6.02},
        {R"({"sound":"gain_tone","gain":5})", 6.02},          {R"({"sound":"gain_tone","gain":0})", std::nullopt},
        {R"({"sound":"gain_tone","gain":-1})", std::nullopt},
    };
    std::vector<std::pair<std::size_t, std::size_t>> takes;
    for (const Case& c : cases) {
        takes.push_back(play_case(c.command, gain_tone_seconds));
        if (HasFatalFailure()) return;
    }
    const AudioBuffer audio = stop();

    // Levels are compared with the gain 1.0 take as heard (or, when that one
    // failed, with what gain 1.0 must give).
    double unity_db = sine_db(gain_tone_amplitude);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.command);
        const AudioBuffer take = slice_frames(audio, takes[i].first, takes[i].second);
        const double expected_db =
            sine_db(gain_tone_amplitude) + (c.db_relative_to_unity ? *c.db_relative_to_unity : 0.0);
        const auto threshold = static_cast<float>(0.25 * from_db(expected_db));
        if (c.db_relative_to_unity) {
            if (const std::string holes = holes_in_tone(take, threshold); !holes.empty()) {
                report_dropouts(holes);
                continue;
            }
        }
        for (int channel = 0; channel < take.channels; ++channel) {
            SCOPED_TRACE("channel " + std::to_string(channel));
            const std::vector<float> x = take.channel(channel);
            if (!c.db_relative_to_unity) {
                EXPECT_LT(peak(x), silence_peak);
                continue;
            }
            const ToneReading tone = read_tone(x, take.rate, threshold);
            EXPECT_EQ(tone.segment_count, 1u) << tone;
            EXPECT_NEAR(tone.seconds, gain_tone_seconds, 0.02) << tone;
            EXPECT_NEAR(tone.frequency, 1000.0, 2.0) << tone;
            if (i == 0) {
                if (channel == 0) unity_db = tone.rms_db;
                // Gain 1.0 leaves the samples as they are.
                EXPECT_NEAR(tone.rms_db, sine_db(gain_tone_amplitude), 0.3) << tone;
            } else {
                EXPECT_NEAR(tone.rms_db - unity_db, *c.db_relative_to_unity, 0.3) << tone;
            }
        }
    }
    finish_expecting({});
}

TEST_P(PlaybackE2e, PitchScalesFrequencyAndTempoTogetherClampedToHalfToThree) {
    struct Case {
        const char* command;
        double factor;  // the one that must be heard
    };
    const Case cases[] = {
        {R"({"sound":"pitch_tone","gain":1})", 1.0},
        {R"({"sound":"pitch_tone","gain":1,"pitch":null})", 1.0},
        {R"({"sound":"pitch_tone","gain":1,"pitch":2.0})", 2.0},
        {R"({"sound":"pitch_tone","gain":1,"pitch":0.5})", 0.5},
        {R"({"sound":"pitch_tone","gain":1,"pitch":1.5})", 1.5},
        {R"({"sound":"pitch_tone","gain":1,"pitch":0.1})", 0.5},
        {R"({"sound":"pitch_tone","gain":1,"pitch":10})", 3.0},
    };
    std::vector<std::pair<std::size_t, std::size_t>> takes;
    for (const Case& c : cases) {
        takes.push_back(play_case(c.command, pitch_tone_seconds / c.factor));
        if (HasFatalFailure()) return;
    }
    const AudioBuffer audio = stop();

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].command);
        const AudioBuffer take = slice_frames(audio, takes[i].first, takes[i].second);
        for (int channel = 0; channel < take.channels; ++channel) {
            expect_tone(take, channel,
                        {.frequency = 1000.0 * cases[i].factor,
                         .seconds = pitch_tone_seconds / cases[i].factor,
                         .rms_db = sine_db(0.5),
                         .db_tolerance = 0.5});
        }
    }
    finish_expecting({});
}

TEST_P(PlaybackE2e, EverySampleFormatLayoutAndRatePlaysAtItsPitchAndLevel) {
    std::vector<std::pair<std::size_t, std::size_t>> takes;
    for (const FormatCase& c : format_cases) {
        takes.push_back(play_case(std::string(R"({"sound":")") + c.name + R"(","gain":1})", format_tone_seconds));
        if (HasFatalFailure()) return;
    }
    const AudioBuffer audio = stop();
    ASSERT_EQ(audio.channels, 2);

    for (std::size_t i = 0; i < std::size(format_cases); ++i) {
        const FormatCase& c = format_cases[i];
        SCOPED_TRACE(c.name);
        const AudioBuffer take = slice_frames(audio, takes[i].first, takes[i].second);
        // Mono reaches both channels at full level; stereo keeps left and right apart.
        expect_tone(take, 0, {.frequency = left_hz, .seconds = format_tone_seconds, .rms_db = sine_db(0.5)});
        expect_tone(take, 1,
                    {.frequency = c.channels == 1 ? left_hz : right_hz,
                     .seconds = format_tone_seconds,
                     .rms_db = sine_db(0.5)});
        if (c.channels == 2) {
            const std::vector<float> left = take.channel(0);
            EXPECT_LT(tone_amplitude(left, take.rate, right_hz), 0.01) << "the right channel leaks into the left";
        }
    }
    finish_expecting({});
}

TEST_P(PlaybackE2e, SoundsPlayingAtOnceAddUp) {
    struct Case {
        const char* name;
        const char* commands;  // written in one go
        double first_hz, first_amplitude;
        double second_hz, second_amplitude;
        double seconds;  // of the longer one
    };
    const Case cases[] = {
        {"two sounds", "{\"sound\":\"mix_a\",\"gain\":1}\n{\"sound\":\"mix_b\",\"gain\":1}", 1000.0, 0.3, 1700.0, 0.2,
         0.5},
        // Two plays of one name are two voices, each with its own place in the shared bytes.
        {"one sound twice", "{\"sound\":\"mix_a\",\"gain\":1}\n{\"sound\":\"mix_a\",\"gain\":1,\"pitch\":1.5}", 1000.0,
         0.3, 1500.0, 0.3, 0.5},
    };
    std::vector<std::pair<std::size_t, std::size_t>> takes;
    for (const Case& c : cases) {
        takes.push_back(play_case(c.commands, c.seconds));
        if (HasFatalFailure()) return;
    }
    const AudioBuffer audio = stop();

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const AudioBuffer take = slice_frames(audio, takes[i].first, takes[i].second);
        const std::vector<float> x = take.channel(0);
        if (const std::string holes = holes_in_tone(take, 0.05f); !holes.empty()) {
            report_dropouts(holes);
            continue;
        }
        const ToneReading whole = read_tone(x, take.rate, 0.05f);
        EXPECT_EQ(whole.segment_count, 1u) << whole;
        EXPECT_NEAR(whole.seconds, c.seconds, 0.03) << whole;
        // Where both sound (the shorter lasts 0.33 s): each at its own level, and their sum.
        const auto both = frames_of(x, whole.segment.begin + frames(0.03), whole.segment.begin + frames(0.3));
        EXPECT_NEAR(to_db(tone_amplitude(both, take.rate, c.first_hz)), to_db(c.first_amplitude), 0.3);
        EXPECT_NEAR(to_db(tone_amplitude(both, take.rate, c.second_hz)), to_db(c.second_amplitude), 0.3);
        const double sum_rms =
            std::sqrt((c.first_amplitude * c.first_amplitude + c.second_amplitude * c.second_amplitude) / 2.0);
        EXPECT_NEAR(rms_dbfs(both), to_db(sum_rms), 0.3);
    }
    finish_expecting({});
}

TEST_P(PlaybackE2e, LoopSoundsWithoutGapUntilItsStopAndAOneShotOfItsNameAddsAVoice) {
    const std::size_t started = mark();
    send(R"({"sound":"loop_tone","loop":true,"gain":1})");
    wait_recorded(0.6);
    const std::size_t one_shot = mark();
    // The same name once, a fifth up: a second voice; the loop goes on.
    send(R"({"sound":"loop_tone","pitch":1.5,"gain":1})");
    wait_recorded(0.5);
    const std::size_t stopped = mark();
    send(R"({"stop":"loop_tone"})");
    wait_recorded(0.8);
    if (HasFatalFailure()) return;
    const AudioBuffer audio = stop();

    const std::vector<float> x = audio.channel(0);
    const auto threshold = static_cast<float>(0.25 * loop_amplitude);
    const auto onset = onset_frame(frames_of(x, started, x.size()), threshold);
    const auto end = end_frame(x, threshold);
    ASSERT_TRUE(onset && end) << "the loop was not heard";
    const std::size_t begin = started + *onset;
    EXPECT_LT(*onset, frames(settle_seconds)) << "the loop began late";
    // Ten repetitions and more, joined without a gap and untouched by the one-shot.
    EXPECT_GT(*end - begin, stopped - started - frames(0.2));
    const auto holes = find_dropouts(frames_of(x, begin, stopped), static_cast<float>(0.02 * loop_amplitude));
    if (!holes.empty()) report_dropouts("silence inside the loop (frames from its start): " + describe(holes));
    // Levels only where nothing dropped out: a hole's edges ring into every band.
    if (holes.empty()) {
        const auto [low, high] = envelope_range(frames_of(x, begin + frames(0.02), stopped), audio.rate, 1000.0);
        EXPECT_GT(low, 0.8 * loop_amplitude) << "the loop faded";
        EXPECT_LT(high, 1.1 * loop_amplitude);
        EXPECT_LT(envelope_range(frames_of(x, begin, one_shot), audio.rate, 1500.0).second, 0.05 * loop_amplitude)
            << "the one-shot sounded before its command";
        // The new voice leaves the playing one untouched: the loop's phase
        // once the one-shot (67 ms) has played is the one it had before, as
        // a stream that was cut or re-rendered for the new voice would not.
        const std::size_t window = frames(0.05);
        const std::size_t after = one_shot + frames(0.15);
        if (one_shot > begin + window && after + window <= stopped) {
            const harness::SineFit before_fit = harness::fit_sine(x, 1000.0, audio.rate, one_shot - window, one_shot);
            const harness::SineFit after_fit = harness::fit_sine(x, 1000.0, audio.rate, after, after + window);
            const double turn = std::remainder(std::atan2(after_fit.quadrature, after_fit.in_phase) -
                                                   std::atan2(before_fit.quadrature, before_fit.in_phase),
                                               2.0 * std::numbers::pi);
            const double degrees = std::fabs(turn) * 180.0 / std::numbers::pi;
            if (degrees > 5.0) {
                report_dropouts("the loop's phase moved by " + std::to_string(degrees) +
                                " degrees across the one-shot's start");
            }
        }
    }
    EXPECT_GT(envelope_range(frames_of(x, one_shot, stopped), audio.rate, 1500.0).second, 0.8 * loop_amplitude)
        << "the one-shot of the looping name was not heard";
    // Silent shortly after the stop, and from then on.
    EXPECT_GT(*end, stopped);
    EXPECT_LT(*end, stopped + frames(settle_seconds)) << "the loop sounded on after its stop";
    EXPECT_GT(x.size(), stopped + frames(0.8) - 1);
    // Faded, not cut, in what reached the sink.
    const auto splatter = splatter_where_it_ends(x, audio.rate, stopped);
    ASSERT_TRUE(splatter.has_value());
    std::printf("above 4 kHz where the stopped loop ends: %.1f dBFS\n", *splatter);
    if (holes.empty()) {
        EXPECT_LT(*splatter, fade_splatter_db) << "the stop clicked";
    }
    finish_expecting({});
}

// One-shots started over a playing loop: each is heard once, whole, and the
// loop goes on in phase. Behind PipeWire they start in frames the loop's lane
// had queued, taken back and mixed again: a frame played twice or lost there
// would break the one-shot's ramp or the loop's phase.
TEST_P(PlaybackE2e, OneShotsOverALoopAreHeardOnceEachAndTheLoopStaysInPhase) {
    const std::size_t started = mark();
    send(R"({"sound":"bed_left","loop":true,"gain":1})");
    wait_recorded(0.5);
    constexpr int kShots = 10;
    std::vector<std::size_t> marks;
    for (int i = 0; i < kShots; ++i) {
        marks.push_back(mark());
        send(R"({"sound":"ramp_right","gain":1})");
        wait_recorded(0.15 + 0.01 * i);  // at every phase of the device's cycle
    }
    const std::size_t last = mark();
    wait_recorded(0.3);
    if (HasFatalFailure()) return;
    const AudioBuffer audio = stop();
    const std::vector<float> left = audio.channel(0);
    const std::vector<float> right = audio.channel(1);

    // The loop: no hole, and one phase from before the first one-shot to after the last.
    const auto onset = onset_frame(frames_of(left, started, left.size()), static_cast<float>(0.5 * bed_amplitude));
    ASSERT_TRUE(onset) << "the loop was not heard";
    const std::size_t begin = started + *onset + frames(0.05);
    const auto holes = find_dropouts(frames_of(left, begin, last), static_cast<float>(0.02 * bed_amplitude));
    if (!holes.empty()) report_dropouts("silence inside the loop (frames from its start): " + describe(holes));
    if (holes.empty()) {
        const std::size_t window = frames(0.02);
        const harness::SineFit first = harness::fit_sine(left, bed_hz, audio.rate, begin, begin + window);
        double worst = 0.0;
        for (std::size_t at = begin + window; at + window <= last; at += window) {
            const harness::SineFit fit = harness::fit_sine(left, bed_hz, audio.rate, at, at + window);
            const double turn =
                std::remainder(std::atan2(fit.quadrature, fit.in_phase) - std::atan2(first.quadrature, first.in_phase),
                               2.0 * std::numbers::pi);
            worst = std::max(worst, std::fabs(turn) * 180.0 / std::numbers::pi);
        }
        if (worst > 5.0) report_dropouts("the loop's phase moved by " + std::to_string(worst) + " degrees");
    }

    // The one-shots: as many ramps as plays, each after its command, each
    // rising without a step back or a jump, and as long as the sound.
    struct Burst {
        std::size_t begin, end;
    };
    std::vector<Burst> bursts;
    constexpr float kQuiet = 0.02f;
    constexpr std::size_t kQuietFrames = 32;
    for (std::size_t i = marks.front(); i < right.size(); ++i) {
        if (std::fabs(right[i]) < kQuiet) continue;
        std::size_t end = i;
        for (std::size_t quiet = 0; end < right.size() && quiet < kQuietFrames; ++end) {
            quiet = std::fabs(right[end]) < kQuiet ? quiet + 1 : 0;
        }
        bursts.push_back({i, end - kQuietFrames});
        i = end;
    }
    ASSERT_EQ(bursts.size(), marks.size()) << "one-shots heard, against plays";
    const double step = (ramp_to - ramp_from) / (ramp_seconds * audio.rate);
    for (std::size_t k = 0; k < bursts.size(); ++k) {
        const Burst& b = bursts[k];
        // (The recorder trails the sink: a sound that starts at once may begin at the mark.)
        EXPECT_GE(b.begin, marks[k]) << "one-shot " << k << " sounded before its command";
        const double seconds = static_cast<double>(b.end - b.begin) / audio.rate;
        EXPECT_NEAR(seconds, ramp_seconds, 0.002) << "one-shot " << k << " was not heard whole and once";
        // Inside the ramp (clear of the rate converter's edges), each frame a
        // small step up: a repeated or lost stretch of a cycle is a step of
        // ten and more.
        double down = 0.0;
        double up = 0.0;
        for (std::size_t i = b.begin + 48; i + 49 < b.end; ++i) {
            const double d = static_cast<double>(right[i + 1]) - static_cast<double>(right[i]);
            down = std::min(down, d);
            up = std::max(up, d);
        }
        if (down < -4.0 * step || up > 8.0 * step) {
            report_dropouts("one-shot " + std::to_string(k) + "'s ramp stepped by " + std::to_string(down) + " / " +
                            std::to_string(up) + " where it rises by " + std::to_string(step) + " a frame");
        }
    }
    finish_expecting({});
    // Behind PipeWire the one-shots started in frames taken back; behind
    // PulseAudio, whose plugin has sent them to the server already, never.
    if (const auto takebacks = takebacks_reported(daemon_.process().stderr_text())) {
        if (kind() == ServerKind::pipewire) {
            EXPECT_GT(*takebacks, 0u);
        } else {
            EXPECT_EQ(*takebacks, 0u);
        }
    }
}

// A loud loop on the first lane and a loud one-shot on a spare lane: the
// server sums the two streams, and the lanes' shared headroom keeps that sum
// under full scale where each lane alone would be under it but not the two
// (0.8 + 0.6), while both stay heard. (Behind PipeWire the one-shot joins
// the loop's lane, whose own master stage limits the sum.)
TEST_P(PlaybackE2e, LoudSoundsOnTwoLanesSumBelowFullScaleAtTheServer) {
    send(R"({"sound":"loop_tone","loop":true,"gain":2})");  // 0.8
    wait_recorded(0.4);
    const std::size_t both = mark();
    send(R"({"sound":"long_tone","gain":2})");  // 0.6, on a sleeping spare lane
    wait_recorded(1.0);
    const std::size_t stopped = mark();
    send(R"({"stop":"loop_tone"})");
    wait_recorded(0.3);
    if (HasFatalFailure()) return;
    const AudioBuffer audio = stop();
    const std::vector<float> x = audio.channel(0);
    const auto overlap = frames_of(x, both + frames(settle_seconds), stopped);
    ASSERT_GT(overlap.size(), frames(0.5));
    // Unlimited, the two would put a good part of their samples at the
    // sink's rail. Limited, none should reach it; allow a rare one, for a
    // float stream whose limit (just under 1.0) the server rounds to its
    // 16-bit rail, and for the fill in which both lanes turn loud at once.
    const auto at_rail = static_cast<std::size_t>(
        std::count_if(overlap.begin(), overlap.end(), [](float v) { return std::fabs(v) >= 32767.0f / 32768.0f; }));
    std::printf("two loud lanes at the server: peak %.5f, %zu of %zu samples at full scale (1 kHz at most %.3f, "
                "700 Hz at most %.3f)\n",
                peak(overlap), at_rail, overlap.size(), envelope_range(overlap, audio.rate, 1000.0).second,
                envelope_range(overlap, audio.rate, long_tone_hz).second);
    EXPECT_LE(at_rail, overlap.size() / 1000) << "the lanes' sum sat at full scale";
    // Both heard, each near its share at its loudest (a hole under load
    // lowers an average, not this).
    EXPECT_GT(envelope_range(overlap, audio.rate, 1000.0).second, 0.3);
    EXPECT_GT(envelope_range(overlap, audio.rate, long_tone_hz).second, 0.2);
    finish_expecting({});
}

TEST_P(PlaybackE2e, ASecondLoopOfTheSameNameReplacesTheFirstAtItsNewPitch) {
    const std::size_t first = mark();
    send(R"({"sound":"loop_tone","loop":true,"gain":1})");
    wait_recorded(0.6);
    const std::size_t second = mark();
    send(R"({"sound":"loop_tone","loop":true,"gain":1,"pitch":1.5})");
    wait_recorded(0.6);
    const std::size_t stopped = mark();
    // One stop ends it: no second voice of the name is left behind.
    send(R"({"stop":"loop_tone"})");
    wait_recorded(0.6);
    if (HasFatalFailure()) return;
    const AudioBuffer audio = stop();

    const std::vector<float> x = audio.channel(0);
    const auto holes =
        find_dropouts(frames_of(x, first + frames(settle_seconds), stopped), static_cast<float>(0.02 * loop_amplitude));
    if (!holes.empty()) report_dropouts("silence inside the loops: " + describe(holes));
    // Levels only where nothing dropped out: a hole's edges ring into every band.
    if (holes.empty()) {
        const auto before = frames_of(x, first + frames(settle_seconds), second);
        EXPECT_GT(envelope_range(before, audio.rate, 1000.0).first, 0.8 * loop_amplitude);
        EXPECT_LT(envelope_range(before, audio.rate, 1500.0).second, 0.05 * loop_amplitude);

        const auto after = frames_of(x, second + frames(settle_seconds), stopped);
        EXPECT_NEAR(dominant_frequency(after, audio.rate), 1500.0, 2.0);
        EXPECT_GT(envelope_range(after, audio.rate, 1500.0).first, 0.8 * loop_amplitude) << "the new loop faded";
        EXPECT_LT(envelope_range(after, audio.rate, 1000.0).second, 0.05 * loop_amplitude) << "the old loop sounds on";
    }

    EXPECT_LT(peak(frames_of(x, stopped + frames(settle_seconds), x.size())), silence_peak);
    finish_expecting({});
}

TEST_P(PlaybackE2e, UndecodableFilesFailEveryPlayAndTheDaemonGoesOn) {
    send(R"({"sound":"not_wav"})");
    send(R"({"sound":"empty"})");
    send(R"({"sound":"not_wav","loop":true})");
    send(R"({"sound":"Pitch_tone"})");
    send(R"({"sound":""})");
    const auto take = play_case(R"({"sound":"pitch_tone","gain":1})", pitch_tone_seconds);
    if (HasFatalFailure()) return;
    const AudioBuffer audio = stop();

    // Nothing of the failed plays is heard; the good one plays as ever.
    EXPECT_LT(peak(frames_of(audio.samples, 0, take.first * static_cast<std::size_t>(audio.channels))), silence_peak);
    const AudioBuffer played = slice_frames(audio, take.first, take.second);
    for (int channel = 0; channel < played.channels; ++channel) {
        expect_tone(played, channel, {.frequency = 1000.0, .seconds = pitch_tone_seconds, .rms_db = sine_db(0.5)});
    }
    finish_expecting({
        "playback-error: failed to decode wav for not_wav: Unrecognized format",
        "playback-error: failed to decode wav for empty: Unrecognized format",
        "playback-error: failed to decode wav for not_wav: Unrecognized format",
        "playback-error: unknown sound: Pitch_tone",
        "playback-error: unknown sound: ",
    });
}

TEST_P(PlaybackE2e, EndOfInputWhileSoundsPlayEndsWithStatusZeroAndSilence) {
    const std::size_t started = mark();
    send(R"({"sound":"loop_tone","loop":true,"gain":1})");
    send(R"({"sound":"long_tone","gain":1})");  // would last 2 s
    wait_recorded(0.5);
    if (HasFatalFailure()) return;
    const std::size_t closing = mark();

    const auto closed_at = Clock::now();
    const ExitResult exit = daemon_.finish();
    std::printf("end of input -> exit with two voices playing: %.1f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - closed_at).count());
    EXPECT_TRUE(exit.exited_with(0)) << exit << "\n" << daemon_.describe();
    EXPECT_EQ(daemon_.later_lines(), std::vector<std::string>{});
    EXPECT_EQ(daemon_.process().stdout_text(), "");
    const std::size_t ended = mark();
    wait_recorded(0.6);
    if (HasFatalFailure()) return;
    const AudioBuffer audio = stop();

    const std::vector<float> x = audio.channel(0);
    const auto playing = frames_of(x, started + frames(settle_seconds), closing);
    const auto holes = find_dropouts(playing, 0.01f);
    if (!holes.empty()) report_dropouts("silence while both played: " + describe(holes));
    if (holes.empty()) {
        EXPECT_GT(envelope_range(playing, audio.rate, 1000.0).first, 0.8 * loop_amplitude);
        EXPECT_GT(envelope_range(playing, audio.rate, long_tone_hz).first, 0.8 * 0.3);
    }
    // What the device still held when the daemon ended may come out; then nothing.
    EXPECT_LT(peak(frames_of(x, ended + frames(0.15), x.size())), silence_peak);
    EXPECT_GT(x.size(), ended + frames(0.5));
    // Every voice faded out before the streams closed: the end does not click.
    const auto splatter = splatter_where_it_ends(x, audio.rate, closing);
    ASSERT_TRUE(splatter.has_value());
    std::printf("above 4 kHz where the sounds end at end of input: %.1f dBFS\n", *splatter);
    if (holes.empty()) {
        EXPECT_LT(*splatter, fade_splatter_db) << "the exit clicked";
    }
}

}  // namespace
}  // namespace sfxd::test
