// Sound files with valid but absurd headers, played by the real daemon: rates
// from 1 Hz to 2^32 - 1 and 65535 channels, looped and not, at every pitch.
// The daemon neither crashes nor stalls: it answers the command after them,
// a tone played while the absurd loops go on is heard as it should be, and
// the daemon ends with status 0 and no other line.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/daemon_process.hpp"
#include "support/e2e_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_file.hpp"

namespace sfxd::test {
namespace {

constexpr double tone_hz = 1000.0;
constexpr double tone_seconds = 0.3;
constexpr double tone_db = -9.03;  // amplitude 0.5

struct Absurd {
    const char* name;
    std::uint32_t rate;
    int channels;
    WavSampleFormat format;
    std::size_t frames;
};

const Absurd absurd_sounds[] = {
    {"rate_1hz", 1, 1, WavSampleFormat::s16, 4},
    {"rate_40mhz", 40'000'000, 2, WavSampleFormat::s16, 200'000},
    {"rate_max", 0xFFFFFFFFu, 1, WavSampleFormat::f32, 50'000},
    {"rate_max_65535ch", 0xFFFFFFFFu, 65535, WavSampleFormat::u8, 2},
    {"rate_1hz_65535ch", 1, 65535, WavSampleFormat::u8, 2},
};

class ExtremeRatesE2e : public PulseSuite {};

TEST_F(ExtremeRatesE2e, AbsurdHeadersPlayWhileTheDaemonAnswersAndOtherSoundsPlay) {
    TempDir sounds("sfxd-e2e-extreme");
    for (const Absurd& a : absurd_sounds) {
        AudioBuffer audio = make_sine(700.0, static_cast<double>(a.frames + 1) / 48000.0, 48000, a.channels, 0.5);
        audio.samples.resize(a.frames * static_cast<std::size_t>(a.channels));
        WavFormat format;
        format.sample_format = a.format;
        format.rate_field = a.rate;
        format.byte_rate_field = 0;  // would not fit; nothing reads it
        ASSERT_TRUE(write_wav(sounds.file(std::string(a.name) + ".wav"), audio, format));
    }
    ASSERT_TRUE(write_wav(sounds.file("tone.wav"), make_sine(tone_hz, tone_seconds, 44100, 2, 0.5)));

    DaemonSession daemon = DaemonSession::start_counting_underruns(sounds.path(), server().client_env());
    ASSERT_TRUE(daemon.ready()) << daemon.describe();

    // Every absurd file once at each end of the pitch range, and looped
    // silently (gain 0: the mixer still does all their work) under the tone.
    for (const Absurd& a : absurd_sounds) {
        const std::string name = a.name;
        ASSERT_TRUE(daemon.send(R"({"sound":")" + name + R"(","pitch":3})"));
        ASSERT_TRUE(daemon.send(R"({"sound":")" + name + R"(","pitch":0.5})"));
        ASSERT_TRUE(daemon.send(R"({"sound":")" + name + R"(","loop":true,"gain":0,"pitch":1})"));
    }
    ASSERT_TRUE(daemon.send(R"({"sound":"marker"})"));
    EXPECT_TRUE(
        daemon.process().wait_for_stderr_text("playback-error: unknown sound: marker\n", std::chrono::seconds(20)))
        << daemon.describe();

    ASSERT_NO_FATAL_FAILURE(
        expect_played_tone(server(), daemon, R"({"sound":"tone","gain":1.0})", {tone_hz, tone_seconds, tone_db}));

    for (const Absurd& a : absurd_sounds) ASSERT_TRUE(daemon.send(R"({"stop":")" + std::string(a.name) + R"("})"));
    const ExitResult exit = daemon.finish();
    EXPECT_TRUE(exit.exited_with(0)) << exit << "\n" << daemon.describe();
    EXPECT_EQ(daemon.later_lines(), std::vector<std::string>{"playback-error: unknown sound: marker"});
}

}  // namespace
}  // namespace sfxd::test
