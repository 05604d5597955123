// The example hosts of examples/ (Python, Node.js, C) run as a user would run
// them, against the built daemon and the private sound server: each must
// start the daemon, play a one-shot, a pitched one-shot and a loop that it
// stops, report its failing command and end the daemon with status 0, and the
// recording of the sink must hold those sounds, in that order and no longer
// than asked.

#include "install/host_checks.hpp"
#include "support/daemon_process.hpp"
#include "support/e2e_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace sfxd::test {
namespace {

// The sounds every example plays: "door" (440 Hz, 0.25 s) once as it is and
// once at pitch 1.5 (660 Hz, 0.167 s), "engine" (30 whole cycles of 300 Hz,
// so that it loops without a seam) as a loop held for 1 s.
constexpr double door_hz = 440.0;
constexpr double door_seconds = 0.25;
constexpr double pitched_hz = door_hz * 1.5;
constexpr double engine_hz = 300.0;
constexpr double loop_held_seconds = 1.0;
// The examples' one-shots play at the default gain of 0.25, the loop at 0.4,
// so tones reach 0.125 and 0.2 of full scale; a third of the quieter one
// counts as heard.
constexpr double heard_amplitude = 0.04;

struct Example {
    const char* name;
    std::vector<std::string_view> interpreters;  // empty: `file` is the program itself
    std::string file;
};

const Example examples[] = {
    {"python", {"python3"}, SFXD_SOURCE_DIR "/examples/host.py"},
    {"node", {"node", "nodejs"}, SFXD_SOURCE_DIR "/examples/host.js"},
    {"c", {}, SFXD_EXAMPLE_HOST_C},
};

void PrintTo(const Example& example, std::ostream* out) { *out << example.name << " example"; }

class ExampleHost : public PulseSuite, public ::testing::WithParamInterface<Example> {};

std::optional<std::filesystem::path> find_interpreter(const std::vector<std::string_view>& names) {
    for (std::string_view name : names) {
        if (auto found = find_on_path({name})) return found;
    }
    return std::nullopt;
}

TEST_P(ExampleHost, PlaysLoopsStopsReportsAndEnds) {
    const Example& example = GetParam();
    SpawnOptions spawn;
    std::vector<std::string> args;
    if (example.interpreters.empty()) {
        spawn.program = example.file;
    } else {
        const auto interpreter = find_interpreter(example.interpreters);
        if (!interpreter) {
            GTEST_SKIP() << "no " << example.interpreters.front() << " on PATH: the " << example.name
                         << " example is not run (scripts/setup installs it where Debian has it)";
        }
        spawn.program = interpreter->string();
        args.push_back(example.file);
    }

    TempDir sounds("sfxd-example-sounds");
    ASSERT_TRUE(write_wav(sounds.file("door.wav"), make_sine(door_hz, door_seconds, 44100, 1, 0.5)));
    ASSERT_TRUE(write_wav(sounds.file("engine.wav"), make_sine(engine_hz, 0.1, 44100, 1, 0.5)));
    args.push_back(sounds.path().string());

    TempDir work("sfxd-example");
    auto recording = start_recording(server(), work.file("recording.wav"));
    ASSERT_TRUE(recording.has_value());

    EnvOverrides env(server().client_env());
    env.set("SFXD", SFXD_BINARY);
    DaemonProcess host = DaemonProcess::start(args, env, spawn);
    host.close_stdin();
    const ExitResult exit = host.wait(std::chrono::seconds(90));
    const std::string said = host.stdout_text() + host.stderr_text();
    EXPECT_TRUE(exit.exited_with(0)) << exit << "\n" << said;
    EXPECT_NE(said.find("ready with 2 sounds"), std::string::npos) << said;
    EXPECT_NE(said.find("failing command reported"), std::string::npos) << said;
    EXPECT_NE(said.find("playback-error: unknown sound: nope"), std::string::npos) << said;
    EXPECT_NE(said.find("sfxd exited with status 0"), std::string::npos) << said;
    // Its sync points are its own business: they are never shown as errors.
    EXPECT_EQ(said.find("/sync/"), std::string::npos) << said;

    ASSERT_TRUE(recording->wait_for_more_seconds(0.2, std::chrono::seconds(15)));
    const AudioBuffer audio = stop_recording(*recording);
    const auto door = heard_stretches(audio, door_hz, heard_amplitude);
    const auto pitched = heard_stretches(audio, pitched_hz, heard_amplitude);
    const auto engine = heard_stretches(audio, engine_hz, heard_amplitude);
    ASSERT_EQ(door.size(), 1u) << "door (440 Hz) heard at: " << testing::PrintToString(door)
                               << "\nrecording: " << recording->wav_path() << "\n" << said;
    ASSERT_EQ(pitched.size(), 1u) << "pitched door (660 Hz) heard at: " << testing::PrintToString(pitched)
                                  << "\nrecording: " << recording->wav_path();
    ASSERT_EQ(engine.size(), 1u) << "engine loop (300 Hz) heard at: " << testing::PrintToString(engine)
                                 << "\nrecording: " << recording->wav_path();
    // The analysis window adds up to 20 ms to each stretch; a loop that is not
    // stopped goes on for another 0.5 s, until the host ends the daemon.
    EXPECT_NEAR(door[0].seconds(), door_seconds, 0.08) << door[0];
    EXPECT_NEAR(pitched[0].seconds(), door_seconds / 1.5, 0.08) << pitched[0];
    EXPECT_NEAR(engine[0].seconds(), loop_held_seconds, 0.25) << engine[0];
    EXPECT_LT(door[0].end, pitched[0].begin) << door[0] << " then " << pitched[0];
    EXPECT_LT(pitched[0].end, engine[0].begin) << pitched[0] << " then " << engine[0];
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleHost, ::testing::ValuesIn(examples),
                         [](const ::testing::TestParamInfo<Example>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace sfxd::test
