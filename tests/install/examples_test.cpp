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

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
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
    bool logs_to_file = false;  // takes the daemon's log file after the sound folder
};

// Arguments that make an interpreter print its own executable's path: run
// without PATH, a wrapper on PATH (pyenv's, say) would not find what it wraps.
const std::vector<std::string> python_executable = {"-c", "import sys; print(sys.executable)"};
const std::vector<std::string> node_executable = {"-p", "process.execPath"};

const Example examples[] = {
    {"python", {"python3"}, SFXD_SOURCE_DIR "/examples/host.py"},
    {"node", {"node", "nodejs"}, SFXD_SOURCE_DIR "/examples/host.js"},
    {"c", {}, SFXD_EXAMPLE_HOST_C},
    {"fire_and_forget", {"python3"}, SFXD_SOURCE_DIR "/examples/fire_and_forget.py", true},
};

void PrintTo(const Example& example, std::ostream* out) { *out << example.name << " example"; }

class ExampleHost : public PulseSuite, public ::testing::WithParamInterface<Example> {};

std::optional<std::filesystem::path> find_interpreter(const std::vector<std::string_view>& names) {
    for (std::string_view name : names) {
        if (auto found = find_on_path({name})) return found;
    }
    return std::nullopt;
}

// How to run `example`: the program, and the arguments before its own; false
// when its interpreter is missing.
bool example_command(const Example& example, SpawnOptions& spawn, std::vector<std::string>& args) {
    if (example.interpreters.empty()) {
        spawn.program = example.file;
        return true;
    }
    const auto interpreter = find_interpreter(example.interpreters);
    if (!interpreter) return false;
    spawn.program = interpreter->string();
    args.push_back(example.file);
    return true;
}

#define SKIP_WITHOUT_INTERPRETER(example)                                                         \
    GTEST_SKIP() << "no " << (example).interpreters.front() << " on PATH: the " << (example).name \
                 << " example is not run (scripts/setup installs it where Debian has it)"

TEST_P(ExampleHost, PlaysLoopsStopsReportsAndEnds) {
    const Example& example = GetParam();
    SpawnOptions spawn;
    std::vector<std::string> args;
    if (!example_command(example, spawn, args)) SKIP_WITHOUT_INTERPRETER(example);

    TempDir sounds("sfxd-example-sounds");
    ASSERT_TRUE(write_wav(sounds.file("door.wav"), make_sine(door_hz, door_seconds, 44100, 1, 0.5)));
    ASSERT_TRUE(write_wav(sounds.file("engine.wav"), make_sine(engine_hz, 0.1, 44100, 1, 0.5)));
    args.push_back(sounds.path().string());
    TempDir work("sfxd-example");
    const std::string log = work.file("sfxd.log").string();
    if (example.logs_to_file) args.push_back(log);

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
    if (example.logs_to_file) {
        // The daemon wrote there, not to a pipe, and the host read it back.
        const std::string logged = read_file_bytes(log);
        EXPECT_EQ(logged.rfind("info:audio output on default\nready:2\n", 0), 0u) << logged;
        EXPECT_NE(logged.find("\nplayback-error: unknown sound: nope\n"), std::string::npos) << logged;
    }

    ASSERT_TRUE(recording->wait_for_more_seconds(0.2, std::chrono::seconds(15)));
    const AudioBuffer audio = stop_recording(*recording);
    const auto door = heard_stretches(audio, door_hz, heard_amplitude);
    const auto pitched = heard_stretches(audio, pitched_hz, heard_amplitude);
    const auto engine = heard_stretches(audio, engine_hz, heard_amplitude);
    ASSERT_EQ(door.size(), 1u) << "door (440 Hz) heard at: " << testing::PrintToString(door)
                               << "\nrecording: " << recording->wav_path() << "\n"
                               << said;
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

// Without a daemon to start, each host says so in one line and exits with
// status 1: no traceback, no made-up exit status.
class ExampleHostWithoutDaemon : public ::testing::TestWithParam<Example> {};

TEST_P(ExampleHostWithoutDaemon, SaysItCannotStartSfxd) {
    const Example& example = GetParam();
    SpawnOptions spawn;
    std::vector<std::string> args;
    if (!example_command(example, spawn, args)) SKIP_WITHOUT_INTERPRETER(example);
    TempDir work("sfxd-example-missing");
    const std::string empty_dir = work.file("empty-bin").string();
    std::filesystem::create_directories(empty_dir);
    const std::string not_executable = work.file("sfxd").string();
    std::ofstream(not_executable) << "not a program\n";
    args.push_back(work.path().string());
    if (example.logs_to_file) args.push_back(work.file("sfxd.log").string());

    if (!example.interpreters.empty()) {
        const bool python = example.interpreters.front() == "python3";
        const RunResult self = run_process(spawn.program, python ? python_executable : node_executable);
        ASSERT_TRUE(self.exit.exited_with(0)) << self;
        spawn.program = trimmed(self.stdout_text);
    }

    const struct {
        const char* what;
        EnvOverrides env;
        std::string says;
    } cases[] = {
        {"SFXD names a missing file", EnvOverrides().set("SFXD", "/nonexistent/sfxd"),
         "cannot start sfxd: /nonexistent/sfxd not found (install sfxd, or set SFXD to its path)"},
        {"no SFXD and no sfxd on PATH", EnvOverrides().unset("SFXD").set("PATH", empty_dir),
         "cannot start sfxd: sfxd not found (install sfxd, or set SFXD to its path)"},
        {"SFXD names a file that is not executable", EnvOverrides().set("SFXD", not_executable),
         "cannot start sfxd: " + not_executable + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult run = run_process(spawn, args, {}, c.env, std::chrono::seconds(30));
        const std::string said = run.stdout_text + run.stderr_text;
        EXPECT_TRUE(run.exit.exited_with(1)) << run;
        EXPECT_NE(run.stderr_text.find(c.says), std::string::npos) << said;
        EXPECT_EQ(said.find("Traceback"), std::string::npos) << said;
        EXPECT_EQ(said.find("exited with status"), std::string::npos) << said;
    }
}

auto example_name = [](const ::testing::TestParamInfo<Example>& param) { return std::string(param.param.name); };
INSTANTIATE_TEST_SUITE_P(Examples, ExampleHost, ::testing::ValuesIn(examples), example_name);
INSTANTIATE_TEST_SUITE_P(Examples, ExampleHostWithoutDaemon, ::testing::ValuesIn(examples), example_name);

}  // namespace
}  // namespace sfxd::test
