// Start-up failures of the real binary: each is exactly one "error:" line,
// exit status 1, nothing on stdout, and nothing read from stdin.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/daemon_process.hpp"
#include "support/temp_dir.hpp"

namespace sfxd::test {
namespace {

struct FailureCase {
    const char* name;
    std::vector<std::string> args;  // "$D" is replaced by the fixture directory
    std::string stderr_text;        // "$D" likewise
};

class StartupFailureTest : public ::testing::TestWithParam<FailureCase> {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("sfxd-startup");
        dir_->write_file("sounds/a.wav", "not even wav");
        dir_->make_dir("empty");
        dir_->write_file("only_text/readme.txt", "x");
        dir_->write_file("only_text/.wav", "x");
        dir_->make_dir("with_dir/loop.wav");
        dir_->write_file("plain_file", "x");
        dir_->write_file("with_fifo/a.wav", "x");
        ASSERT_EQ(::mkfifo(dir_->file("with_fifo/x.wav").c_str(), 0644), 0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string expand(std::string text) {
        const std::string root = dir_->path().string();
        for (size_t at; (at = text.find("$D")) != std::string::npos;) text.replace(at, 2, root);
        return text;
    }
    static TempDir* dir_;
};
TempDir* StartupFailureTest::dir_ = nullptr;

TEST_P(StartupFailureTest, OneErrorLineAndStatusOne) {
    std::vector<std::string> args;
    for (const std::string& arg : GetParam().args) args.push_back(expand(arg));
    // Commands waiting on stdin must not be read: the daemon never gets that far.
    const RunResult result = run_daemon(args, "{\"sound\":\"a\"}\n");
    EXPECT_TRUE(result.exit.exited_with(1)) << result;
    EXPECT_EQ(result.stderr_text, expand(GetParam().stderr_text));
    EXPECT_EQ(result.stdout_text, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailureTest,
    ::testing::Values(
        FailureCase{"no_arguments", {}, "error: --sound-dir is required\n"},
        FailureCase{"stdio_alone", {"--stdio"}, "error: --sound-dir is required\n"},
        FailureCase{"missing_value", {"--sound-dir"}, "error: missing value for --sound-dir\n"},
        FailureCase{"missing_value_after_stdio", {"--stdio", "--sound-dir"}, "error: missing value for --sound-dir\n"},
        FailureCase{
            "joined_with_equals", {"--sound-dir=$D/sounds"}, "error: unknown argument: --sound-dir=$D/sounds\n"},
        FailureCase{"upper_case_stdio", {"--STDIO", "--sound-dir", "$D/sounds"}, "error: unknown argument: --STDIO\n"},
        // The unknown argument wins even though the directory would fail too.
        FailureCase{"unknown_before_dir", {"-v", "--sound-dir", "$D/missing"}, "error: unknown argument: -v\n"},
        FailureCase{"unknown_after_dir", {"--sound-dir", "$D/missing", "extra"}, "error: unknown argument: extra\n"},
        FailureCase{"double_dash", {"--", "--sound-dir", "$D/sounds"}, "error: unknown argument: --\n"},
        FailureCase{
            "non_utf8_argument", {"--sound-dir", "$D/sounds", "x\xFF"}, "error: unknown argument: x\xEF\xBF\xBD\n"},
        // The value after --sound-dir is taken whatever it is.
        FailureCase{"stdio_as_directory",
                    {"--sound-dir", "--stdio"},
                    "error: failed to read sound dir --stdio: No such file or directory (os error 2)\n"},
        FailureCase{"last_dir_wins",
                    {"--sound-dir", "$D/sounds", "--sound-dir", "$D/missing"},
                    "error: failed to read sound dir $D/missing: No such file or directory (os error 2)\n"},
        FailureCase{"empty_dir_argument",
                    {"--sound-dir", ""},
                    "error: failed to read sound dir : No such file or directory (os error 2)\n"},
        FailureCase{"dir_is_a_file",
                    {"--sound-dir", "$D/plain_file"},
                    "error: failed to read sound dir $D/plain_file: Not a directory (os error 20)\n"},
        FailureCase{"empty_directory", {"--sound-dir", "$D/empty"}, "error: no .wav files found in $D/empty\n"},
        FailureCase{
            "no_sound_files", {"--sound-dir", "$D/only_text/"}, "error: no .wav files found in $D/only_text/\n"},
        FailureCase{"sound_that_is_a_directory",
                    {"--sound-dir", "$D/with_dir"},
                    "error: failed to read $D/with_dir/loop.wav: Is a directory (os error 21)\n"},
        // Used to block start-up for ever in open().
        FailureCase{"sound_that_is_a_fifo",
                    {"--sound-dir", "$D/with_fifo"},
                    "error: failed to read $D/with_fifo/x.wav: Invalid argument (os error 22)\n"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(StartupFailure, NonUtf8DirectoryArgumentDoesNotStart) {
    TempDir dir("sfxd-lossy");
    const std::string path = dir.path().string() + "/caf\xC3\xA9\xFF\xFE";
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    dir.write_file("caf\xC3\xA9\xFF\xFE/a.wav", "x");
    // Arguments are text; each invalid byte here is its own U+FFFD.
    const RunResult result = run_daemon({"--sound-dir", path});
    EXPECT_TRUE(result.exit.exited_with(1)) << result;
    EXPECT_EQ(result.stderr_text,
              "error: unknown argument: " + dir.path().string() + "/caf\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\n");
}

struct ProgramNameCase {
    const char* name;
    std::string argv0;
    std::vector<std::string> args;  // "$D" is replaced by a scratch directory
    std::string stderr_text;        // "$D" likewise
};

// The program name is text like the arguments, and is read before them: the
// sound directory is never touched when it is not UTF-8.
TEST(StartupFailure, ProgramNameMustBeUtf8) {
    TempDir dir("sfxd-argv0");
    dir.write_file("sounds/a.wav", "not even wav");
    const std::string root = dir.path().string();
    const ProgramNameCase cases[] = {
        {"invalid_byte", "sfxd\xFF", {"--sound-dir", "$D/sounds"}, "error: unknown argument: sfxd\xEF\xBF\xBD\n"},
        {"before_a_missing_dir", "x\xFE", {"--sound-dir", "$D/missing"}, "error: unknown argument: x\xEF\xBF\xBD\n"},
        {"before_an_unknown_argument", "x\xFE", {"-v"}, "error: unknown argument: x\xEF\xBF\xBD\n"},
        // An overlong "/" is two invalid bytes, each its own U+FFFD; the valid é stays.
        {"path_with_overlong_slash",
         "/opt/caf\xC3\xA9\xC0\xAFsfxd",
         {"--sound-dir", "$D/sounds"},
         "error: unknown argument: /opt/caf\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBDsfxd\n"},
        // Valid UTF-8 beyond ASCII is a program name like any other.
        {"valid_utf8",
         "sfxd-caf\xC3\xA9",
         {"--sound-dir", "$D/missing"},
         "error: failed to read sound dir $D/missing: No such file or directory (os error 2)\n"},
    };
    const auto expand = [&](std::string text) {
        for (size_t at; (at = text.find("$D")) != std::string::npos;) text.replace(at, 2, root);
        return text;
    };
    for (const ProgramNameCase& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions options;
        options.argv0 = c.argv0;
        std::vector<std::string> args;
        for (const std::string& arg : c.args) args.push_back(expand(arg));
        const RunResult result = run_process(options, args, "{\"sound\":\"a\"}\n");
        EXPECT_TRUE(result.exit.exited_with(1)) << result;
        EXPECT_EQ(result.stderr_text, expand(c.stderr_text));
        EXPECT_EQ(result.stdout_text, "");
    }
}

// A sound file larger than the daemon may map is one error line, not an abort
// with an uncaught std::bad_alloc.
TEST(StartupFailure, SoundLargerThanMemoryAllowsIsAnErrorLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocator ends the process on a failed allocation";
#endif
    TempDir dir("sfxd-big");
    const std::string big = dir.write_file("sounds/big.wav", "").string();
    ASSERT_EQ(::truncate(big.c_str(), off_t{2} << 30), 0);  // sparse: no block on disk
    // 1 GiB of address space: room for the daemon, not for the file.
    const RunResult result = run_process("/bin/sh", {"-c", "ulimit -v 1048576 && exec \"$0\" \"$@\"", SFXD_BINARY,
                                                     "--sound-dir", dir.file("sounds").string()});
    EXPECT_TRUE(result.exit.exited_with(1)) << result;
    EXPECT_EQ(result.stderr_text, "error: failed to read " + big + ": Cannot allocate memory (os error 12)\n");
    EXPECT_EQ(result.stdout_text, "");
}

struct ThrowCase {
    const char* name;
    const char* what;  // SFXD_TEST_THROW
    std::string stderr_text;
};

// An exception escaping run() once the sounds are loaded (the test-hooks daemon's
// host throws when asked for the default device) ends the daemon with one error line.
TEST(StartupFailure, ExceptionEscapingRunIsOneErrorLine) {
#ifndef SFXD_HOOKED_BINARY
    GTEST_SKIP() << "needs the test-hooks daemon (-DSFXD_TEST_HOOKS=ON)";
#else
    TempDir dir("sfxd-throw");
    dir.write_file("sounds/a.wav", "not even wav");
    const ThrowCase cases[] = {
        {"bad_alloc", "bad_alloc", "error: Cannot allocate memory (os error 12)\n"},
        {"runtime_error", "device table torn", "error: device table torn\n"},
    };
    for (const ThrowCase& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions options;
        options.program = SFXD_HOOKED_BINARY;
        const RunResult result = run_process(options, {"--sound-dir", dir.file("sounds").string()},
                                             "{\"sound\":\"a\"}\n", EnvOverrides{{"SFXD_TEST_THROW", c.what}});
        EXPECT_TRUE(result.exit.exited_with(1)) << result;
        EXPECT_EQ(result.stderr_text, c.stderr_text);
        EXPECT_EQ(result.stdout_text, "");
    }
#endif
}

}  // namespace
}  // namespace sfxd::test
