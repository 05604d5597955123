// Valgrind memcheck over a run with loops and one-shots that ends by end of
// input: no memory error, nothing definitely or indirectly lost. Slow, so it
// runs only when SFXD_STRESS_VALGRIND=1 (scripts/stress memcheck).

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "stress/stress_support.hpp"
#include "support/daemon_process.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_file.hpp"

namespace sfxd::test::stress {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The number after `label` in valgrind's summary, digits grouped with
// commas: "definitely lost: 1,024 bytes" gives 1024 for "definitely lost: ".
std::optional<double> summary_number(const std::string& log, const std::string& label) {
    // Finds the first occurrence only, so the colon in a caller's label matters: "definitely lost:
    // " matches the leak summary, not the loss records before it, which read "are definitely lost
    // in loss record".
    const std::size_t at = log.find(label);
    if (at == std::string::npos) return std::nullopt;
    std::string digits;
    // Stops at the first character that is neither digit nor comma: from "1,024 bytes" it collects
    // 1024 and ends at the space. The cast is needed because isdigit is undefined for negative
    // char values.
    for (std::size_t i = at + label.size();
         i < log.size() && (std::isdigit(static_cast<unsigned char>(log[i])) || log[i] == ','); ++i) {
        if (log[i] != ',') digits.push_back(log[i]);
    }
    // A label with no number right after it counts as not found, so a caller can tell it from a
    // real 0.
    if (digits.empty()) return std::nullopt;
    return std::strtod(digits.c_str(), nullptr);
}

TEST(Memcheck, LoopsAndOneShotsEndedByEndOfInputLeakNothing) {
    const char* enabled = std::getenv("SFXD_STRESS_VALGRIND");
    if (enabled == nullptr || std::string_view(enabled) != "1") {
        GTEST_SKIP() << "valgrind run: set SFXD_STRESS_VALGRIND=1 (scripts/stress memcheck)";
    }
    // Declared before the directory and the daemon, so it is destroyed after both.
    auto server = PulseServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    TempDir dir("sfxd-memcheck");
    dir.make_dir("sounds");
    // The files differ in rate, channel count and length, so that the plays below do not all have
    // the same input format.
    ASSERT_TRUE(write_wav(dir.file("sounds/short.wav"), make_sine(880.0, 0.05, 44100, 2, 0.5)));
    ASSERT_TRUE(write_wav(dir.file("sounds/long.wav"), make_sine(440.0, 3.0, 44100, 2, 0.5)));
    ASSERT_TRUE(write_wav(dir.file("sounds/slow.wav"), make_sine(440.0, 1.0, 22050, 1, 0.5)));
    ASSERT_TRUE(write_wav(dir.file("sounds/loop_a.wav"), make_sine(200.0, 0.5, 44100, 2, 0.5)));
    ASSERT_TRUE(write_wav(dir.file("sounds/loop_b.wav"), make_sine(300.0, 0.5, 48000, 1, 0.5)));
    dir.write_file("sounds/broken.wav", "not a WAV file");

    const std::string log_path = dir.file("memcheck.log").string();
    // Valgrind is the program started; the daemon's binary is one of its arguments, and what
    // follows it goes to the daemon.
    SpawnOptions options;
    options.program = "valgrind";
    // Definite and indirect leaks count as errors, and any error turns the exit status into 99, so
    // the status check below covers leaks too. The log file keeps valgrind's report out of the
    // daemon's stderr.
    DaemonProcess daemon =
        DaemonProcess::start({"--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                              "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99", "--num-callers=40",
                              "--log-file=" + log_path, daemon_binary(), "--sound-dir", dir.file("sounds").string()},
                             server->client_env(), options);
    // Only the arrival of the ready line counts here, not how long it took; the wait is long
    // because code runs many times slower under valgrind.
    ASSERT_TRUE(wait_ready_ms(daemon, Clock::now(), 120s).has_value()) << daemon.stderr_text();

    // Loops left playing, one-shots still sounding, replaced and stopped
    // loops, failed plays and rejected lines: then end of input.
    ASSERT_TRUE(daemon.write(R"({"sound":"loop_a","loop":true,"gain":0.1})"
                             "\n"
                             R"({"sound":"loop_b","loop":true,"pitch":1.5})"
                             "\n"
                             R"({"sound":"loop_a","loop":true,"pitch":0.7})"
                             "\n"
                             R"({"sound":"short"})"
                             "\n"
                             R"({"sound":"slow","pitch":2.5})"
                             "\n"
                             R"({"sound":"nope"})"
                             "\n"
                             R"({"sound":"broken"})"
                             "\n"
                             R"({"sound":"short",)"
                             "\n"));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(daemon.write(R"({"stop":"loop_b"})"
                             "\n"
                             R"({"sound":"loop_b","loop":true})"
                             "\n"
                             R"({"sound":"long"})"
                             "\n"
                             R"(["short",null,1.2,0.3,false])"
                             "\n"));
    // Shorter than the 3 s of "long", so that one-shot is still unfinished when input ends.
    std::this_thread::sleep_for(1s);
    daemon.close_stdin();
    const ExitResult exit = daemon.wait(180s);
    EXPECT_TRUE(exit.exited_with(0)) << exit << "\n" << daemon.stderr_text();

    // Read only after the wait, since valgrind writes its leak and error summaries when the
    // process ends.
    std::ifstream in(log_path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    ASSERT_NE(log.find("ERROR SUMMARY"), std::string::npos) << "no valgrind summary:\n" << log;
    // With every block freed valgrind prints this sentence instead of the leak summary, so the
    // "lost" labels are absent and must count as 0.
    const bool nothing_lost = log.find("All heap blocks were freed -- no leaks are possible") != std::string::npos;
    // A missing number becomes -1, which fails the comparison with 0 below instead of passing as
    // no leak.
    const double definitely = nothing_lost ? 0.0 : summary_number(log, "definitely lost: ").value_or(-1.0);
    const double indirectly = nothing_lost ? 0.0 : summary_number(log, "indirectly lost: ").value_or(-1.0);
    // Reported only: possible losses are not among the leak kinds counted as errors, and no check
    // below uses them.
    const double possibly = nothing_lost ? 0.0 : summary_number(log, "possibly lost: ").value_or(-1.0);
    const double errors = summary_number(log, "ERROR SUMMARY: ").value_or(-1.0);
    report_figure("definitely_lost", definitely, "bytes");
    report_figure("indirectly_lost", indirectly, "bytes");
    report_figure("possibly_lost", possibly, "bytes");
    report_figure("errors", errors, "errors");
    EXPECT_EQ(definitely, 0.0) << log;
    EXPECT_EQ(indirectly, 0.0) << log;
    EXPECT_EQ(errors, 0.0) << log;
}

}  // namespace
}  // namespace sfxd::test::stress
