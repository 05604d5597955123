// sfxd as a user gets it: `cmake --install` into a scratch prefix, the Debian
// package made by `cpack -G DEB` and unpacked, and the man page rendered. The
// installed and the packaged daemon each play a tone through the private
// sound server, heard in its recording. The package passes lintian, and the
// installed documents name only what is installed.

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
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace sfxd::test {
namespace {

namespace fs = std::filesystem;

// What an installation holds, relative to its prefix, and the source each
// file is a copy of (empty: no source to compare with). `cmake --install`
// carries the licence as LICENSE, the Debian package as its copyright file,
// beside a changelog.
enum class Layout { cmake_install, debian };

struct InstalledFile {
    const char* path;
    std::string source;
    std::optional<Layout> only_in;
};
const InstalledFile installed_files[] = {
    {"bin/sfxd", "", {}},
    {"share/man/man1/sfxd.1.gz", SFXD_MAN_PAGE ".gz", {}},
    {"share/doc/sfxd/README.md", SFXD_SOURCE_DIR "/README.md", {}},
    {"share/doc/sfxd/LICENSE", SFXD_SOURCE_DIR "/LICENSE", Layout::cmake_install},
    {"share/doc/sfxd/copyright", SFXD_BUILD_DIR "/packaging/copyright", Layout::debian},
    {"share/doc/sfxd/changelog.gz", SFXD_BUILD_DIR "/packaging/changelog.gz", Layout::debian},
    {"share/doc/sfxd/docs/protocol.md", SFXD_SOURCE_DIR "/docs/protocol.md", {}},
    {"share/doc/sfxd/docs/architecture.md", SFXD_SOURCE_DIR "/docs/architecture.md", {}},
    {"share/doc/sfxd/docs/performance.md", SFXD_SOURCE_DIR "/docs/performance.md", {}},
    {"share/doc/sfxd/docs/performance-latency.png", SFXD_SOURCE_DIR "/docs/performance-latency.png", {}},
    {"share/doc/sfxd/examples/README.md", SFXD_SOURCE_DIR "/examples/README.md", {}},
    {"share/doc/sfxd/examples/host.py", SFXD_SOURCE_DIR "/examples/host.py", {}},
    {"share/doc/sfxd/examples/host.js", SFXD_SOURCE_DIR "/examples/host.js", {}},
    {"share/doc/sfxd/examples/host.c", SFXD_SOURCE_DIR "/examples/host.c", {}},
    {"share/doc/sfxd/examples/fire_and_forget.py", SFXD_SOURCE_DIR "/examples/fire_and_forget.py", {}},
};

// Every file under `root`, relative to it.
std::set<std::string> files_under(const fs::path& root) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
    }
    return files;
}

void expect_installed_tree(const fs::path& prefix, Layout layout) {
    std::set<std::string> expected;
    for (const InstalledFile& file : installed_files) {
        if (file.only_in && *file.only_in != layout) continue;
        SCOPED_TRACE(file.path);
        expected.insert(file.path);
        const fs::path installed = prefix / file.path;
        ASSERT_TRUE(fs::is_regular_file(installed)) << installed << " is missing";
        if (!file.source.empty()) {
            EXPECT_EQ(read_file_bytes(installed), read_file_bytes(file.source));
        }
    }
    // Only those: never sfxd_hooked, a test, a benchmark or a second licence file.
    EXPECT_EQ(files_under(prefix), expected);
    struct stat info {};
    ASSERT_EQ(::stat((prefix / "bin/sfxd").c_str(), &info), 0);
    EXPECT_NE(info.st_mode & S_IXOTH, 0u) << "bin/sfxd is not executable by everyone";
}

// The gzipped man page is the configured one, and man reads it.
TEST(ManPage, InstalledOneIsTheConfiguredPageGzipped) {
    const RunResult gunzip = run_process("gzip", {"-dc", SFXD_MAN_PAGE ".gz"});
    ASSERT_TRUE(gunzip.exit.exited_with(0)) << gunzip;
    EXPECT_EQ(gunzip.stdout_text, read_file_bytes(SFXD_MAN_PAGE));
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
        DaemonProcess daemon =
            DaemonProcess::start({"--sound-dir", sounds.path().string()}, server().client_env(), spawn);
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
    ASSERT_NO_FATAL_FAILURE(expect_installed_tree(prefix, Layout::cmake_install));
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

TEST(DependsParsing, NamesWithoutVersions) {
    EXPECT_EQ(package_names("libasound2 (>= 1.0.16), libc6 (>= 2.34), libstdc++6 (>= 12)\n"),
              (std::set<std::string>{"libasound2", "libc6", "libstdc++6"}));
    EXPECT_EQ(package_names("libgcc-s1"), (std::set<std::string>{"libgcc-s1"}));
    EXPECT_EQ(package_names(""), std::set<std::string>{});
}

// Makes the Debian package of this build into `out`; its path.
void make_package(const fs::path& out, fs::path& deb) {
    ASSERT_TRUE(find_on_path({"dpkg-shlibdeps"})) << "dpkg-shlibdeps is missing: install dpkg-dev (scripts/setup does)";
    const RunResult arch = run_process("dpkg", {"--print-architecture"});
    ASSERT_TRUE(arch.exit.exited_with(0)) << arch;
    const RunResult cpack =
        run_process(SFXD_CPACK_COMMAND,
                    {"-G", "DEB", "--config", std::string(SFXD_BUILD_DIR) + "/CPackConfig.cmake", "-B", out.string()},
                    {}, {}, std::chrono::seconds(150));
    ASSERT_TRUE(cpack.exit.exited_with(0)) << cpack;
    deb = out / ("sfxd_" SFXD_VERSION "_" + trimmed(arch.stdout_text) + ".deb");
    ASSERT_TRUE(fs::is_regular_file(deb)) << deb << " is missing; cpack said:\n" << cpack;
}

std::string control_field(const fs::path& deb, const char* name) {
    const RunResult result = run_process("dpkg-deb", {"--field", deb.string(), name});
    EXPECT_TRUE(result.exit.exited_with(0)) << result;
    return trimmed(result.stdout_text);
}

TEST_F(InstalledDaemon, DebianPackageHasComputedDependenciesAndItsDaemonPlays) {
    fs::path deb;
    ASSERT_NO_FATAL_FAILURE(make_package(work_.file("package"), deb));
    EXPECT_EQ(control_field(deb, "Package"), "sfxd");
    EXPECT_EQ(control_field(deb, "Version"), SFXD_VERSION);
    const std::string depends = control_field(deb, "Depends");
    if (SFXD_SANITIZED) {
        // dpkg-shlibdeps rightly adds the sanitizer runtimes there.
        std::cout << "sanitizer build: Depends (" << depends << ") is checked in the release build only\n";
    } else {
        // The ALSA library and the C and C++ runtimes, nothing else: a new
        // runtime dependency of the daemon is a deliberate change of this list.
        EXPECT_EQ(package_names(depends), (std::set<std::string>{"libasound2", "libc6", "libgcc-s1", "libstdc++6"}))
            << depends;
    }

    const fs::path root = work_.file("root");
    const RunResult unpack = run_process("dpkg-deb", {"--extract", deb.string(), root.string()});
    ASSERT_TRUE(unpack.exit.exited_with(0)) << unpack;
    ASSERT_NO_FATAL_FAILURE(expect_installed_tree(root / "usr", Layout::debian));
    expect_plays(root / "usr/bin/sfxd");
}

// The licence text of a machine-readable copyright file's stand-alone
// "License: NAME" paragraph (the last line that says so), its lines
// unindented and " ." read as blank.
std::string dep5_licence_text(const std::string& copyright, const std::string& name) {
    const std::string heading = "\nLicense: " + name + "\n";
    const std::size_t at = copyright.rfind(heading);
    if (at == std::string::npos) return {};
    std::istringstream lines(copyright.substr(at + heading.size()));
    std::string line;
    std::string text;
    while (std::getline(lines, line) && !line.empty() && line[0] == ' ') {
        text += (line == " ." ? "" : line.substr(1)) + "\n";
    }
    return text;
}

TEST(DebianPackage, MeetsDebianPolicyAsLintianChecksIt) {
    ASSERT_TRUE(find_on_path({"lintian"})) << "lintian is missing: install lintian (scripts/setup does)";
    TempDir work("sfxd-package");
    fs::path deb;
    ASSERT_NO_FATAL_FAILURE(make_package(work.file("package"), deb));

    EXPECT_EQ(control_field(deb, "Maintainer"), SFXD_PACKAGE_MAINTAINER);
    EXPECT_EQ(control_field(deb, "Section"), "sound");
    EXPECT_EQ(control_field(deb, "Priority"), "optional");

    const fs::path root = work.file("root");
    const RunResult unpack = run_process("dpkg-deb", {"--extract", deb.string(), root.string()});
    ASSERT_TRUE(unpack.exit.exited_with(0)) << unpack;
    const fs::path doc = root / "usr/share/doc/sfxd";
    {
        SCOPED_TRACE("copyright: the MIT licence of LICENSE, in Debian's machine-readable format");
        const std::string copyright = read_file_bytes(doc / "copyright");
        EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u)
            << copyright;
        EXPECT_NE(copyright.find("\nFiles: *\nCopyright: 2026 The sfxd developers\nLicense: Expat\n"), std::string::npos)
            << copyright;
        const std::string licence = read_file_bytes(SFXD_SOURCE_DIR "/LICENSE");
        const std::size_t permission = licence.find("Permission is hereby granted");
        ASSERT_NE(permission, std::string::npos);
        EXPECT_EQ(dep5_licence_text(copyright, "Expat"), licence.substr(permission)) << copyright;
    }
    {
        SCOPED_TRACE("changelog: its latest entry is this version's, signed by the maintainer");
        const RunResult changelog = run_process("gzip", {"-dc", (doc / "changelog.gz").string()});
        ASSERT_TRUE(changelog.exit.exited_with(0)) << changelog;
        EXPECT_EQ(changelog.stdout_text.rfind("sfxd (" SFXD_VERSION ") unstable; urgency=medium\n", 0), 0u)
            << changelog.stdout_text;
        EXPECT_NE(changelog.stdout_text.find("\n -- " SFXD_PACKAGE_MAINTAINER "  "), std::string::npos)
            << changelog.stdout_text;
    }

    // Errors and warnings fail; informational and pedantic tags are shown
    // (the README's packaging notes say why those that remain do).
    const RunResult lintian =
        run_process("lintian", {"--fail-on", "error,warning", "--display-info", "--pedantic", deb.string()}, {}, {},
                    std::chrono::seconds(150));
    std::cout << "lintian " << deb.filename().string() << ":\n" << lintian.stdout_text;
    EXPECT_TRUE(lintian.exit.exited_with(0)) << lintian;
    std::istringstream tags(lintian.stdout_text);
    std::string tag;
    while (std::getline(tags, tag)) {
        EXPECT_FALSE(tag.rfind("E: ", 0) == 0 || tag.rfind("W: ", 0) == 0) << tag;
    }
}

// What a document names that is not there: a Markdown link's target
// (relative to the document), and every `docs/...` or `examples/...` in
// backquotes (relative to the documentation's folder, as the README names
// them), each as "DOCUMENT: PATH".
std::vector<std::string> missing_named_paths(const std::string& markdown, const fs::path& document,
                                             const fs::path& doc_root) {
    std::vector<std::string> missing;
    static const std::regex link(R"(\]\(([^)\s]+)\))");
    static const std::regex quoted(R"(`((?:docs|examples)/[^`\s]*)`)");
    for (auto it = std::sregex_iterator(markdown.begin(), markdown.end(), link); it != std::sregex_iterator(); ++it) {
        std::string target = (*it)[1];
        if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0 || target[0] == '#') continue;
        target = target.substr(0, target.find('#'));
        if (!fs::exists(document.parent_path() / target))
            missing.push_back(document.filename().string() + ": " + target);
    }
    for (auto it = std::sregex_iterator(markdown.begin(), markdown.end(), quoted); it != std::sregex_iterator(); ++it) {
        const std::string target = (*it)[1];
        if (!fs::exists(doc_root / target)) missing.push_back(document.filename().string() + ": " + target);
    }
    return missing;
}

TEST(InstalledDocs, NameOnlyWhatIsInstalled) {
    TempDir work("sfxd-installed-docs");
    const fs::path prefix = work.file("prefix");
    const RunResult install =
        run_process(SFXD_CMAKE_COMMAND, {"--install", SFXD_BUILD_DIR, "--prefix", prefix.string()}, {}, {},
                    std::chrono::seconds(120));
    ASSERT_TRUE(install.exit.exited_with(0)) << install;
    const fs::path doc_root = prefix / "share/doc/sfxd";
    std::vector<std::string> missing;
    std::size_t documents = 0;
    for (const auto& entry : fs::recursive_directory_iterator(doc_root)) {
        if (entry.path().extension() != ".md") continue;
        ++documents;
        const auto found = missing_named_paths(read_file_bytes(entry.path()), entry.path(), doc_root);
        missing.insert(missing.end(), found.begin(), found.end());
    }
    EXPECT_GE(documents, 3u);
    EXPECT_EQ(missing, std::vector<std::string>{}) << "named but not installed";
}

TEST(InstalledDocs, NamedPathsAreFoundRelativeToTheirDocument) {
    TempDir work("sfxd-named-paths");
    const fs::path root = work.path();
    fs::create_directories(root / "docs");
    std::ofstream(root / "docs/there.md") << "x";
    const struct {
        const char* markdown;
        std::vector<std::string> missing;
    } cases[] = {
        {"see `docs/there.md` and [it](docs/there.md#top)", {}},
        {"see `docs/gone.md`", {"README.md: docs/gone.md"}},
        {"[a link](gone.md) and [the web](https://example.org/x) and [here](#section)", {"README.md: gone.md"}},
        {"`examples/` as a folder", {"README.md: examples/"}},
        {"`scripts/test` is the source tree's, not a document's", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.markdown);
        EXPECT_EQ(missing_named_paths(c.markdown, root / "README.md", root), c.missing);
    }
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
        "NAME",
        "SYNOPSIS",
        "OPTIONS",
        "COMMANDS",
        "STATUS LINES",
        "EXIT STATUS",
        "ENVIRONMENT",
        "FILES",
        "EXAMPLES",
        // the version, from project() only
        "sfxd " SFXD_VERSION,
        // the command line
        "sfxd --sound-dir DIR [--stdio]",
        "error: unknown argument: X",
        "no --help and no --version",
        // every kind of status line
        "info:audio output on NAME",
        "ready:N",
        "invalid-command: MESSAGE",
        "playback-error: MESSAGE",
        "unknown sound: NAME",
        "failed to decode wav for NAME: Unrecognized format",
        "info:switched audio output to NAME",
        "device-switch-error: MESSAGE",
        "an error occurred on output stream: MESSAGE",
        "error: MESSAGE",
        // the fields
        "sound (string)",
        "stop (string)",
        "pitch (number, default 1.0)",
        "gain (number, default 0.25)",
        "loop (boolean, default false)",
        // environment, files, conversion
        "ALSA_CONFIG_PATH",
        "PULSE_SERVER",
        "sox in.ogg -b 16 out.wav",
        "WAVE_FORMAT_EXTENSIBLE",
        // what a host must do
        "keep reading standard error",
        "O_CLOEXEC",
        "Every sound stops at once",
        "sync point",
        "a line feed in a name ends that line early",
        // what to check when it goes wrong
        "DIAGNOSTICS",
        "The requested device is no longer available",
        "aplay -L",
        "The default gain is 0.25",
        "keys are case-sensitive",
        "clamped to 0.5 to 3.0",
    };
    for (const char* phrase : expected) {
        EXPECT_NE(text.find(phrase), std::string::npos) << "the man page does not say: " << phrase;
    }
}

}  // namespace
}  // namespace sfxd::test
