// sfxd as a user gets it: `cmake --install` into a scratch prefix, the Debian
// package made by `cpack -G DEB` and unpacked, and the man page rendered. The
// installed and the packaged daemon each play a tone through the private
// sound server, heard in its recording.

#include "install/host_checks.hpp"
#include "support/daemon_process.hpp"
#include "support/e2e_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace sfxd::test {
namespace {

namespace fs = std::filesystem;

// What every installation holds, relative to its prefix, and the source each
// file is a copy of (empty: no source to compare with).
struct InstalledFile {
    const char* path;
    std::string source;
};
const InstalledFile installed_files[] = {
    {"bin/sfxd", ""},
    {"share/man/man1/sfxd.1", SFXD_MAN_PAGE},
    {"share/doc/sfxd/README.md", SFXD_SOURCE_DIR "/README.md"},
    {"share/doc/sfxd/protocol.md", SFXD_SOURCE_DIR "/docs/protocol.md"},
    {"share/doc/sfxd/examples/README.md", SFXD_SOURCE_DIR "/examples/README.md"},
    {"share/doc/sfxd/examples/host.py", SFXD_SOURCE_DIR "/examples/host.py"},
    {"share/doc/sfxd/examples/host.js", SFXD_SOURCE_DIR "/examples/host.js"},
    {"share/doc/sfxd/examples/host.c", SFXD_SOURCE_DIR "/examples/host.c"},
};

void expect_installed_tree(const fs::path& prefix) {
    for (const InstalledFile& file : installed_files) {
        SCOPED_TRACE(file.path);
        const fs::path installed = prefix / file.path;
        ASSERT_TRUE(fs::is_regular_file(installed)) << installed << " is missing";
        if (!file.source.empty()) {
            EXPECT_EQ(read_file_bytes(installed), read_file_bytes(file.source));
        }
    }
    struct stat info {};
    ASSERT_EQ(::stat((prefix / "bin/sfxd").c_str(), &info), 0);
    EXPECT_NE(info.st_mode & S_IXOTH, 0u) << "bin/sfxd is not executable by everyone";
    // Only the daemon: never sfxd_hooked, a test or a benchmark.
    std::vector<std::string> programs;
    for (const auto& entry : fs::directory_iterator(prefix / "bin")) programs.push_back(entry.path().filename());
    EXPECT_EQ(programs, std::vector<std::string>{"sfxd"});
}

class InstalledDaemon : public PulseSuite {
protected:
    // Starts `binary` on a folder of one tone, plays it and checks that the
    // sink heard it, then that end of input ends the daemon with status 0.
    void expect_plays(const fs::path& binary) {
        TempDir sounds("sfxd-installed-sounds");
        ASSERT_TRUE(write_wav(sounds.file("beep.wav"), make_sine(880.0, 0.3, 44100, 1, 0.5)));
        SpawnOptions spawn;
        spawn.program = binary.string();
        DaemonProcess daemon = DaemonProcess::start({"--sound-dir", sounds.path().string()}, server().client_env(),
                                                    spawn);
        std::vector<std::string> startup;
        for (int i = 0; i < 2; ++i) {
            auto line = daemon.wait_for_stderr_line(DaemonSession::startup_timeout);
            if (!line) break;
            startup.push_back(*line);
        }
        ASSERT_EQ(startup, (std::vector<std::string>{"info:audio output on default", "ready:1"}))
            << daemon.stderr_text();

        auto recording = start_recording(server(), work_.file("recording.wav"));
        ASSERT_TRUE(recording.has_value());
        ASSERT_TRUE(daemon.write("{\"sound\":\"beep\"}\n"));
        ASSERT_TRUE(recording->wait_for_more_seconds(0.8, std::chrono::seconds(15)));
        daemon.close_stdin();
        const ExitResult exit = daemon.wait(std::chrono::seconds(20));
        EXPECT_TRUE(exit.exited_with(0)) << exit << "\n" << daemon.stderr_text();
        EXPECT_EQ(daemon.stderr_lines().size(), 2u) << daemon.stderr_text();

        const AudioBuffer audio = stop_recording(*recording);
        const auto beep = heard_stretches(audio, 880.0, 0.04);
        ASSERT_EQ(beep.size(), 1u) << "880 Hz heard at: " << testing::PrintToString(beep) << "\nrecording "
                                   << recording->wav_path();
        EXPECT_NEAR(beep[0].seconds(), 0.3, 0.08) << beep[0];
    }

    TempDir work_{"sfxd-install"};
};

TEST_F(InstalledDaemon, CmakeInstallPutsDaemonManPageAndDocsUnderThePrefixAndTheDaemonPlays) {
    const fs::path prefix = work_.file("prefix");
    const RunResult install =
        run_process(SFXD_CMAKE_COMMAND, {"--install", SFXD_BUILD_DIR, "--prefix", prefix.string()}, {}, {},
                    std::chrono::seconds(120));
    ASSERT_TRUE(install.exit.exited_with(0)) << install;
    ASSERT_NO_FATAL_FAILURE(expect_installed_tree(prefix));
    expect_plays(prefix / "bin/sfxd");
}

// "libasound2 (>= 1.0.16), libc6 (>= 2.34)" -> {libasound2, libc6}
std::set<std::string> package_names(const std::string& depends) {
    std::set<std::string> names;
    std::istringstream items(depends);
    std::string item;
    while (std::getline(items, item, ',')) {
        item.erase(0, item.find_first_not_of(' '));
        const std::size_t end = item.find_first_of(" (\n");
        if (!item.empty()) names.insert(item.substr(0, end));
    }
    return names;
}

std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

TEST(DependsParsing, NamesWithoutVersions) {
    EXPECT_EQ(package_names("libasound2 (>= 1.0.16), libc6 (>= 2.34), libstdc++6 (>= 12)\n"),
              (std::set<std::string>{"libasound2", "libc6", "libstdc++6"}));
    EXPECT_EQ(package_names("libgcc-s1"), (std::set<std::string>{"libgcc-s1"}));
    EXPECT_EQ(package_names(""), std::set<std::string>{});
}

TEST_F(InstalledDaemon, DebianPackageHasComputedDependenciesAndItsDaemonPlays) {
    if (!find_on_path({"dpkg-shlibdeps"})) {
        FAIL() << "dpkg-shlibdeps is missing: install dpkg-dev (scripts/setup does)";
    }
    const RunResult arch = run_process("dpkg", {"--print-architecture"});
    ASSERT_TRUE(arch.exit.exited_with(0)) << arch;
    const fs::path out = work_.file("package");
    const RunResult cpack =
        run_process(SFXD_CPACK_COMMAND,
                    {"-G", "DEB", "--config", std::string(SFXD_BUILD_DIR) + "/CPackConfig.cmake", "-B", out.string()},
                    {}, {}, std::chrono::seconds(150));
    ASSERT_TRUE(cpack.exit.exited_with(0)) << cpack;
    const fs::path deb = out / ("sfxd_" SFXD_VERSION "_" + trimmed(arch.stdout_text) + ".deb");
    ASSERT_TRUE(fs::is_regular_file(deb)) << deb << " is missing; cpack said:\n" << cpack;

    auto field = [&](const char* name) {
        const RunResult result = run_process("dpkg-deb", {"--field", deb.string(), name});
        EXPECT_TRUE(result.exit.exited_with(0)) << result;
        return trimmed(result.stdout_text);
    };
    EXPECT_EQ(field("Package"), "sfxd");
    EXPECT_EQ(field("Version"), SFXD_VERSION);
    const std::string depends = field("Depends");
    if (SFXD_SANITIZED) {
        // dpkg-shlibdeps rightly adds the sanitizer runtimes there.
        std::cout << "sanitizer build: Depends (" << depends << ") is checked in the release build only\n";
    } else {
        // The ALSA library and the C and C++ runtimes, nothing else: a new
        // runtime dependency of the daemon is a deliberate change of this list.
        EXPECT_EQ(package_names(depends),
                  (std::set<std::string>{"libasound2", "libc6", "libgcc-s1", "libstdc++6"}))
            << depends;
    }

    const fs::path root = work_.file("root");
    const RunResult unpack = run_process("dpkg-deb", {"--extract", deb.string(), root.string()});
    ASSERT_TRUE(unpack.exit.exited_with(0)) << unpack;
    ASSERT_NO_FATAL_FAILURE(expect_installed_tree(root / "usr"));
    expect_plays(root / "usr/bin/sfxd");
}

// Runs `program args` and returns its result; failing to run is a test failure.
RunResult render(const std::string& program, std::vector<std::string> args, const EnvOverrides& env = {}) {
    return run_process(program, std::move(args), {}, env, std::chrono::seconds(60));
}

std::string squeezed(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

TEST(ManPage, RendersWithoutWarnings) {
    ASSERT_TRUE(find_on_path({"groff"})) << "groff is missing: install groff-base (scripts/setup does)";
    const RunResult groff = render("groff", {"-man", "-Tutf8", "-ww", "-z", SFXD_MAN_PAGE});
    EXPECT_TRUE(groff.exit.exited_with(0)) << groff;
    EXPECT_EQ(groff.stderr_text, "");
    if (find_on_path({"man"})) {
        // man's own pipeline (preconv, tbl, the pager off) as a reader meets it.
        const RunResult man =
            render("man", {"-l", SFXD_MAN_PAGE}, {{"MANPAGER", "cat"}, {"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}});
        EXPECT_TRUE(man.exit.exited_with(0)) << man;
        EXPECT_EQ(man.stderr_text, "");
        EXPECT_NE(man.stdout_text.find("SYNOPSIS"), std::string::npos);
    }
}

TEST(ManPage, CoversOptionsProtocolExitStatusesEnvironmentAndDuties) {
    ASSERT_TRUE(find_on_path({"groff"})) << "groff is missing: install groff-base (scripts/setup does)";
    // Plain text on long lines, so that phrases stay whole.
    const RunResult groff = render("groff", {"-man", "-Tascii", "-P-cbou", "-rLL=300n", SFXD_MAN_PAGE});
    ASSERT_TRUE(groff.exit.exited_with(0)) << groff;
    const std::string text = squeezed(groff.stdout_text);
    const char* const expected[] = {
        // sections
        "NAME", "SYNOPSIS", "OPTIONS", "COMMANDS", "STATUS LINES", "EXIT STATUS", "ENVIRONMENT", "FILES",
        "EXAMPLES",
        // the version, from project() only
        "sfxd " SFXD_VERSION,
        // the command line
        "sfxd --sound-dir DIR [--stdio]", "error: unknown argument: X", "no --help and no --version",
        // every kind of status line
        "info:audio output on NAME", "ready:N", "invalid-command: MESSAGE", "playback-error: MESSAGE",
        "unknown sound: NAME", "failed to decode wav for NAME: Unrecognized format",
        "info:switched audio output to NAME", "device-switch-error: MESSAGE",
        "an error occurred on output stream: MESSAGE", "error: MESSAGE",
        // the fields
        "sound (string)", "stop (string)", "pitch (number, default 1.0)", "gain (number, default 0.25)",
        "loop (boolean, default false)",
        // environment, files, conversion
        "ALSA_CONFIG_PATH", "PULSE_SERVER", "sox in.ogg -b 16 out.wav", "WAVE_FORMAT_EXTENSIBLE",
        // what a host must do
        "keep reading standard error", "O_CLOEXEC", "Every sound stops at once", "sync point",
    };
    for (const char* phrase : expected) {
        EXPECT_NE(text.find(phrase), std::string::npos) << "the man page does not say: " << phrase;
    }
}

}  // namespace
}  // namespace sfxd::test
