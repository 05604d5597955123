// The test harness itself, end to end: child processes through real pipes,
// the private sound servers (PulseAudio and PipeWire) and their recorders, the ALSA configurations, and the
// WAV writer as an independent reader (sox) sees it.

#include "support/alsa_config.hpp"
#include "support/audio_analysis.hpp"
#include "support/daemon_process.hpp"
#include "support/e2e_fixture.hpp"
#include "support/hole_diagnosis.hpp"
#include "support/pipewire_server.hpp"
#include "support/pulse_server.hpp"
#include "support/sound_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_file.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sfxd::test {
namespace {

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Signal 0 delivers nothing and only asks whether the pid exists. Any error but ESRCH, such as
// EPERM, still means there is a process. A child that has ended but was not yet waited for also
// counts as existing, so a false result shows that it was reaped as well.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

SpawnOptions program(std::string name) {
    SpawnOptions options;
    options.program = std::move(name);
    return options;
}

// PCM names listed by `aplay -L` (the lines that are not descriptions).
std::set<std::string> listed_pcms(const std::string& listing) {
    // Names start in the first column and descriptions are indented, so "null\n    Discard all
    // samples\n" gives just "null". A last line without a line feed is taken up to the end of the
    // text, after which start is past the end and the loop stops. The set drops repeats and order.
    std::set<std::string> names;
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(start, end - start);
        if (!line.empty() && line[0] != ' ') names.insert(line);
        start = end + 1;
    }
    return names;
}

// ---------------------------------------------------------------- processes

TEST(ProcessHarness, PipesEnvironmentAndExitStatus) {
    ::setenv("SFXD_HARNESS_REMOVED", "still here", 1);
    EnvOverrides env{{"SFXD_HARNESS_SET", "given"}};
    // The variable is set in the test's own environment just before, so the child would inherit it
    // if unset() had no effect. The shell prints "unset" through ${NAME-unset} only when the
    // variable does not exist; an empty value would print nothing there.
    env.unset("SFXD_HARNESS_REMOVED");
    DaemonProcess child = DaemonProcess::start(
        {"-c", "read line; echo \"got:$line\" >&2; echo out; "
               "echo \"$SFXD_HARNESS_SET|${SFXD_HARNESS_REMOVED-unset}\" >&2; printf partial >&2; exit 3"},
        env, program("sh"));
    // The child blocks in its first read until this line arrives, so everything it prints comes
    // after the write, and "got:hello" proves that stdin is connected.
    ASSERT_TRUE(child.write("hello\n"));
    EXPECT_EQ(child.wait_for_stderr_line(5s), "got:hello");
    EXPECT_EQ(child.wait_for_stderr_line(5s), "given|unset");
    EXPECT_EQ(child.wait_for_stderr_line(5s), std::nullopt);  // "partial" never ends its line
    ExitResult exit = child.wait(5s);
    EXPECT_TRUE(exit.exited_with(3)) << exit;
    EXPECT_EQ(child.stdout_text(), "out\n");
    EXPECT_EQ(child.stderr_text(), "got:hello\ngiven|unset\npartial");
    // The two views differ on purpose: stderr_text() keeps the unfinished "partial", while
    // stderr_lines() holds the finished lines alone.
    EXPECT_EQ(child.stderr_lines(), (std::vector<std::string>{"got:hello", "given|unset"}));
    ::unsetenv("SFXD_HARNESS_REMOVED");
}

// What a running child's descriptors point to, read from outside ("closed" for none).
std::string descriptor_target(pid_t pid, int fd) {
    // The error_code overload does not throw: a descriptor that is not open has no link in /proc,
    // which gives "closed". A process that is gone gives the same answer, so call this while the
    // child is alive.
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
    return ec ? "closed" : target.string();
}

// `sleep` opens locale files while it starts; look at it once it sleeps.
void wait_until_asleep(pid_t pid) {
    // Gives up silently after two seconds and reports nothing; the caller's own expectations then
    // decide. Where the kernel does not name a sleep function in wchan, this is simply a two
    // second pause.
    const auto deadline = Clock::now() + 2s;
    while (Clock::now() < deadline) {
        std::string wchan = read_file_bytes("/proc/" + std::to_string(pid) + "/wchan");
        if (wchan.find("nanosleep") != std::string::npos) return;
        std::this_thread::sleep_for(1ms);
    }
}

// If the directory cannot be opened, for instance because the process is gone, the error_code
// overload yields an empty range and so an empty set, which no caller can mistake for the three
// standard descriptors.
std::set<int> open_descriptors(pid_t pid) {
    std::set<int> fds;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        fds.insert(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

TEST(ProcessHarness, OnlyTheStandardDescriptorsAreInherited) {
    // A descriptor of ours without close-on-exec must not reach the child either.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    // The child is started while our descriptor is still open. Closing it before this line would
    // make the test pass without showing anything, since there would be nothing to inherit.
    DaemonProcess child = DaemonProcess::start({"10"}, {}, program("sleep"));
    ::close(leaky);
    wait_until_asleep(child.pid());
    EXPECT_EQ(open_descriptors(child.pid()), (std::set<int>{0, 1, 2}));
    // rfind() with position 0 can match only at the very start, so this is a "starts with" test. A
    // pipe's link carries an inode number after "pipe:", which differs from run to run.
    EXPECT_EQ(descriptor_target(child.pid(), 0).rfind("pipe:", 0), 0u);
    child.terminate(1s);
}

TEST(ProcessHarness, StandardDescriptorModes) {
    struct Case {
        const char* name;
        Stdio in;
        Stdio out;
        Stdio err;
        // Prefixes of the link targets of descriptors 0, 1 and 2, in that order; the full target
        // of a pipe is not known beforehand.
        const char* expected[3];
    };
    // Each standard descriptor is closed once while the other two stay open. A closed low number
    // is the next one the system hands out, so this would also show a descriptor of the harness
    // sliding into the gap: the closed one must stay closed in the child.
    for (const Case& c :
         {Case{"closed stdin", Stdio::closed(), Stdio::dev_null(), Stdio::pipe(), {"closed", "/dev/null", "pipe:"}},
          Case{"closed stdout", Stdio::dev_null(), Stdio::closed(), Stdio::pipe(), {"/dev/null", "closed", "pipe:"}},
          Case{"closed stderr", Stdio::pipe(), Stdio::pipe(), Stdio::closed(), {"pipe:", "pipe:", "closed"}}}) {
        SCOPED_TRACE(c.name);
        SpawnOptions options = program("sleep");
        options.stdin_io = c.in;
        options.stdout_io = c.out;
        options.stderr_io = c.err;
        DaemonProcess child = DaemonProcess::start({"10"}, {}, options);
        wait_until_asleep(child.pid());
        for (int fd = 0; fd < 3; ++fd) {
            EXPECT_EQ(descriptor_target(child.pid(), fd).rfind(c.expected[fd], 0), 0u)
                << "fd " << fd << ": " << descriptor_target(child.pid(), fd);
        }
        child.terminate(1s);
    }

    TempDir dir;
    dir.make_dir("a folder");
    SpawnOptions from_folder = program("sh");
    // A directory can be opened for reading, so it may serve as stdin. The script reads the link
    // of $$, the shell's own pid, because readlink runs as a separate process. Both output lines
    // then land in out.txt, which shows that stdout went to the file.
    from_folder.stdin_io = Stdio::file(dir.file("a folder").string());
    from_folder.stdout_io = Stdio::file(dir.file("out.txt").string());
    DaemonProcess folder = DaemonProcess::start({"-c", "readlink /proc/$$/fd/0; echo to-file"}, {}, from_folder);
    EXPECT_TRUE(folder.wait(5s).exited_with(0));
    EXPECT_EQ(read_file_bytes(dir.file("out.txt")), dir.file("a folder").string() + "\nto-file\n");

    SpawnOptions at_eof = program("cat");
    // With its input at end of file from the start, cat ends at once with status 0. The later
    // write() has no pipe to go to and must say so by returning false.
    at_eof.close_stdin_at_start = true;
    DaemonProcess cat = DaemonProcess::start({}, {}, at_eof);
    EXPECT_TRUE(cat.wait(5s).exited_with(0));
    EXPECT_FALSE(cat.write("too late"));
}

TEST(ProcessHarness, TimeOutsAndSignals) {
    DaemonProcess sleeper = DaemonProcess::start({"10"}, {}, program("sleep"));
    EXPECT_TRUE(sleeper.running());
    // try_wait() that runs out of time leaves the child alone, which the next step relies on: the
    // same child is still there for wait(), which on its time-out kills it with SIGKILL and sets
    // timed_out.
    EXPECT_FALSE(sleeper.try_wait(20ms).has_value());
    ExitResult exit = sleeper.wait(50ms);
    EXPECT_TRUE(exit.timed_out);
    EXPECT_EQ(exit.signal, SIGKILL);
    EXPECT_FALSE(process_exists(sleeper.pid()));

    DaemonProcess terminated = DaemonProcess::start({"10"}, {}, program("sleep"));
    // Here the signal is enough: sleep dies of SIGTERM well within the two seconds, so the result
    // shows SIGTERM and no time-out, unlike the killed child above.
    exit = terminated.terminate(2s);
    EXPECT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.signal, SIGTERM) << exit;

    // A program that cannot be started is a test failure, and looks like status 127.
    static RunResult missing;
    // The macro catches the failure raised inside it and passes only if there was exactly one,
    // non-fatal, with "cannot start" in its message. Without it the expected failure would fail
    // this test too. The result is still assigned, so status and stderr can be checked afterwards.
    EXPECT_NONFATAL_FAILURE(missing = run_process("/nonexistent/sfxd-harness-program", {}), "cannot start");
    EXPECT_TRUE(missing.exit.exited_with(127));
    EXPECT_NE(missing.stderr_text.find("No such file or directory"), std::string::npos) << missing.stderr_text;
}

TEST(ProcessHarness, BrokenPipesBothWays) {
    // Writing to a child that has ended fails instead of killing the test.
    DaemonProcess quitter = DaemonProcess::start({}, {}, program("true"));
    EXPECT_TRUE(quitter.wait(5s).exited_with(0));
    // The child has been waited for, so nobody holds the reading end any more. The mebibyte is
    // also more than a pipe buffers by default, so the write could not pass for complete by
    // sitting in the pipe.
    EXPECT_FALSE(quitter.write(std::string(1 << 20, 'x')));

    // With our stderr reader gone, the child's write there raises SIGPIPE in
    // the child: it starts with the default disposition, not our ignored one.
    DaemonProcess writer =
        DaemonProcess::start({"-c", "read x; echo first >&2; echo second; sleep 5"}, {}, program("sh"));
    // The order matters: the child waits in read until "go" is written, so the reader is surely
    // gone before its first echo. Were the write first, the child could get "first" into the pipe
    // and live on.
    writer.close_stderr_reader();
    ASSERT_TRUE(writer.write("go\n"));
    ExitResult exit = writer.wait(5s);
    EXPECT_EQ(exit.signal, SIGPIPE) << exit;
    // echo is built into the shell, so the signal ends the shell itself at the first echo and
    // "second" is never printed. An ignored SIGPIPE would only have made that echo fail, and the
    // script would have carried on to stdout.
    EXPECT_EQ(writer.stdout_text(), "");
}

TEST(ProcessHarness, UnreadInputIsVisible) {
    // The short sleep keeps the child alive while the test writes; a child that ended at once
    // could make the write fail instead of leaving its bytes unread.
    DaemonProcess ignorer = DaemonProcess::start({"-c", "sleep 0.2; exit 1"}, {}, program("sh"));
    ASSERT_TRUE(ignorer.write("never read\n"));
    EXPECT_TRUE(ignorer.wait(5s).exited_with(1));
    // "never read\n" is 5 + 1 + 4 + 1 = 11 bytes, all still in the pipe. The count has to be
    // available after the child has ended and been waited for.
    EXPECT_EQ(ignorer.stdin_unread_bytes(), 11u);

    DaemonProcess reader = DaemonProcess::start({}, {}, program("cat"));
    ASSERT_TRUE(reader.write("read\n"));
    // Polls for up to 500 times 2 ms, about one second. Seeing the text come back proves that cat
    // has taken it out of the pipe, so the zero below does not depend on timing.
    for (int i = 0; i < 500 && reader.stdout_text() != "read\n"; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(reader.stdin_unread_bytes(), 0u);
    reader.close_stdin();
    EXPECT_TRUE(reader.wait(5s).exited_with(0));
}

TEST(ProcessHarness, RunProcessFeedsStdinAndCollectsBothOutputs) {
    const std::string big(300'000, 'z');  // more than a pipe holds
    // cat writes while it is still being fed, so the harness has to send input and drain output at
    // the same time. Sending all 300,000 bytes first would block both sides: cat on a full stdout,
    // the harness on a full stdin.
    RunResult run = run_process("sh", {"-c", "cat; echo done >&2"}, big);
    EXPECT_TRUE(run.exit.exited_with(0)) << run.exit;
    EXPECT_EQ(run.stdout_text, big);
    EXPECT_EQ(run.stderr_text, "done\n");
    EXPECT_FALSE(run.timed_out());
}

TEST(ProcessHarness, LinesCarryTheirArrivalTimes) {
    DaemonProcess child = DaemonProcess::start(
        {"-c", "echo first; echo 'err one' >&2; read go; echo 'second line'; printf tail"}, {}, program("sh"));
    // The wait matches a prefix, "fir", but returns the whole line, "first".
    const auto first = child.wait_for_line(Output::stdout_pipe, "fir", 5s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->text, "first");
    // Stamped when it arrived, not when asked for: the second line comes
    // only after our write, which comes after this pause.
    std::this_thread::sleep_for(100ms);
    // Arrival times are compared with this value, so both must be nanoseconds of the steady clock
    // since its epoch. It is taken before the write, as the child may answer before write() has
    // even returned.
    const auto sent_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    ASSERT_TRUE(child.write("go\n"));
    const auto second = child.wait_for_line(Output::stdout_pipe, "second", 5s);
    ASSERT_TRUE(second.has_value());
    EXPECT_LT(first->at_ns, sent_ns);
    EXPECT_GE(second->at_ns, sent_ns);
    // Once the output has ended, its last unfinished line counts, and a
    // prefix nobody wrote is given up on at once.
    EXPECT_TRUE(child.wait(5s).exited_with(0));
    // The long time-out is never spent: the child has ended and its output is complete, so a
    // missing line is known to be missing. A harness that waited regardless would hold this test
    // for a minute.
    EXPECT_EQ(child.wait_for_line(Output::stdout_pipe, "absent", 60s), std::nullopt);
    std::vector<std::string> texts;
    for (const TimedLine& line : child.timed_lines(Output::stdout_pipe)) texts.push_back(line.text);
    // timed_lines() counts the unfinished "tail" as a line once the output has ended, whereas
    // stderr_lines() in the first test leaves such a rest out.
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "second line", "tail"}));
    const auto errors = child.timed_lines(Output::stderr_pipe);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, "err one");
}

TEST(ProcessHarness, ReapingReportsTheChildsCpuTime) {
    // The loop uses shell built-ins alone, so the processor time is spent in the child that is
    // waited for. The expectation is merely more than zero, because the amount depends on the
    // machine.
    DaemonProcess busy =
        DaemonProcess::start({"-c", "i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done"}, {}, program("sh"));
    const ExitResult exit = busy.wait(60s);
    EXPECT_TRUE(exit.exited_with(0)) << exit;
    EXPECT_GT(exit.cpu_ns, 0);
}

TEST(ProcessHarness, ADetachedChildRunsOnAndIsTheCallersToReap) {
    pid_t pid = -1;
    {
        DaemonProcess child = DaemonProcess::start({"10"}, {}, program("sleep"));
        // detach() hands over the pid and empties the handle, whose pid becomes -1. The handle
        // goes out of scope at the closing brace, and its destructor must then leave the process
        // alone, which the checks after the block confirm.
        pid = child.detach();
        EXPECT_EQ(child.pid(), -1);
        EXPECT_FALSE(child.running());
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_exists(pid));
    ::kill(pid, SIGKILL);
    int status = 0;
    // waitpid() returns the pid only if nobody has reaped the child before. If the harness had
    // still waited for it, this call would fail with -1; and without this call the killed child
    // would stay behind as a zombie.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(ProcessHarness, TheHarnessReportsASpawnFailureToWhoeverAsks) {
    std::string reported;
    harness::SpawnOptions options;
    options.program = "/nonexistent/sfxd-harness-program";
    // This uses the harness layer directly, where a failed start goes to a callback and not to the
    // test framework. The callback holds a reference to a local, so it is set to null once it is
    // no longer wanted. The exit status of 127 comes with or without it.
    options.on_spawn_failure = [&](const std::string& why) { reported = why; };
    harness::ChildProcess child = harness::ChildProcess::start({}, {}, options);
    EXPECT_NE(reported.find("cannot start /nonexistent/sfxd-harness-program"), std::string::npos) << reported;
    EXPECT_TRUE(child.wait(1s).exited_with(127));
    // Without a listener it is only the exit status.
    options.on_spawn_failure = nullptr;
    EXPECT_TRUE(harness::run_process(options, {}).exit.exited_with(127));
}

TEST(PipeWireLinker, MapsEachChannelToTheSinksChannels) {
    using Channels = std::vector<std::string>;
    const Channels stereo{"FL", "FR"};
    const Channels mono{"MONO"};
    const Channels four{"AUX0", "AUX1", "AUX2", "AUX3"};
    // The sink is held by pointer so that cases can share the layouts above, which must outlive
    // the table.
    struct Case {
        const char* channel;
        const Channels* sink;
        Channels expected;
    };
    // On stereo, left-hand channels such as RL and SL go to FL, right-hand ones such as RR and FRC
    // to FR, and central or unknown ones to both. LFE is linked nowhere. On the mono sink FL and
    // FR share the single channel. On four AUX channels an equal name wins, and MONO goes to the
    // first two.
    const Case cases[] = {
        {"FL", &stereo, {"FL"}},           {"FR", &stereo, {"FR"}},         {"MONO", &stereo, {"FL", "FR"}},
        {"FC", &stereo, {"FL", "FR"}},     {"UNK3", &stereo, {"FL", "FR"}}, {"RL", &stereo, {"FL"}},
        {"SL", &stereo, {"FL"}},           {"RR", &stereo, {"FR"}},         {"FRC", &stereo, {"FR"}},
        {"AUX0", &stereo, {"FL"}},         {"AUX3", &stereo, {"FR"}},       {"LFE", &stereo, {}},
        {"FL", &mono, {"MONO"}},           {"FR", &mono, {"MONO"}},         {"AUX2", &four, {"AUX2"}},
        {"MONO", &four, {"AUX0", "AUX1"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(harness::PipeWireLinker::sink_channels_for(c.channel, *c.sink), c.expected)
            << c.channel << " into " << c.sink->size() << " channels";
    }
}

// ---------------------------------------------------------------- WAV files as sox reads them

TEST(WavFileBySox, EveryWrittenFormatReadsBack) {
    struct Case {
        WavSampleFormat format;
        bool extensible;
        const char* encoding;
        int bits;
        // The largest allowed error per sample, chosen above one step of the format: 1/128 is
        // about 0.0078 for 8 bits, 1/32768 about 0.00003 for 16, and 1/8388608 about 0.00000012
        // for 24. The 32-bit integer case gets the same bound as 24 bits, since the samples pass
        // through 32-bit floats, which carry 24 significant bits.
        double tolerance;
    };
    TempDir dir;
    // 0.05 s at 48,000 Hz is 2,400 frames, the count soxi must print below. With two channels that
    // makes 4,800 samples, or 19,200 bytes as 32-bit floats.
    const AudioBuffer audio = make_sine(1000.0, 0.05, 48000, 2, 0.7);
    for (const Case& c : {Case{WavSampleFormat::u8, false, "Unsigned Integer PCM", 8, 1.0 / 100},
                          Case{WavSampleFormat::s16, false, "Signed Integer PCM", 16, 1e-4},
                          Case{WavSampleFormat::s24, false, "Signed Integer PCM", 24, 1e-6},
                          Case{WavSampleFormat::s32, false, "Signed Integer PCM", 32, 1e-6},
                          Case{WavSampleFormat::f32, false, "Floating Point PCM", 32, 1e-7},
                          Case{WavSampleFormat::s24, true, "Signed Integer PCM", 24, 1e-6},
                          Case{WavSampleFormat::f32, true, "Floating Point PCM", 32, 1e-7}}) {
        // The plain s32 and f32 cases both come out as "32.wav". That works because each file is
        // checked before the next is written, and it is why the trace adds the encoding to the
        // name.
        const std::string name = std::to_string(c.bits) + (c.extensible ? "-ext" : "") + ".wav";
        SCOPED_TRACE(name + " " + c.encoding);
        WavFormat format;
        format.sample_format = c.format;
        format.extensible = c.extensible;
        // RIFF pads a chunk of odd length with one byte that its size does not count. A writer
        // that left the pad out would shift whatever follows, and sox would lose its place.
        format.extra_chunks = {list_info_chunk("sox must skip this"), odd_sized_chunk()};
        ASSERT_TRUE(write_wav(dir.file(name), audio, format));

        RunResult info = run_process("soxi", {dir.file(name).string()});
        ASSERT_TRUE(info.exit.exited_with(0)) << info;
        EXPECT_NE(info.stdout_text.find("Channels       : 2"), std::string::npos) << info.stdout_text;
        EXPECT_NE(info.stdout_text.find("Sample Rate    : 48000"), std::string::npos);
        EXPECT_NE(info.stdout_text.find(std::string(c.encoding)), std::string::npos);
        EXPECT_NE(info.stdout_text.find("Duration       : 00:00:00.05 = 2400 samples"), std::string::npos);

        // Writes headerless 32-bit floats to stdout, so the output is the samples and nothing
        // else. That is also why a failure prints the status and stderr but not this binary text.
        RunResult raw = run_process("sox", {"-V1", dir.file(name).string(), "-t", "f32", "-"});
        ASSERT_TRUE(raw.exit.exited_with(0)) << raw.exit << raw.stderr_text;
        // This must stay a fatal check: the copy below takes its length from the output, so a
        // longer output would write past the end of by_sox.
        ASSERT_EQ(raw.stdout_text.size(), audio.samples.size() * sizeof(float));
        std::vector<float> by_sox(audio.samples.size());
        std::memcpy(by_sox.data(), raw.stdout_text.data(), raw.stdout_text.size());
        double worst = 0.0;
        for (std::size_t i = 0; i < by_sox.size(); ++i) {
            worst = std::max(worst, static_cast<double>(std::fabs(by_sox[i] - audio.samples[i])));
        }
        EXPECT_LE(worst, c.tolerance);
    }
}

// ---------------------------------------------------------------- the private sound server

struct RecordedTone {
    AudioBuffer audio;
    std::size_t mark = 0;  // frames recorded when the player was started
};

// Plays `wav` with aplay into the server and records it, with `extra_env`
// after the server's client environment.
RecordedTone play_and_record(const SoundServer& server, const TempDir& dir, const std::filesystem::path& wav,
                             std::vector<std::string> aplay_args, const EnvOverrides& extra_env = {}) {
    RecordedTone result;
    const auto begin = Clock::now();
    // The recorder has to be live before aplay starts, or the beginning of the tone could be lost.
    auto recording = server.start_recording(dir.file("recording.wav"));
    std::printf("recorder live after %.1f ms\n", elapsed_ms(begin));
    EXPECT_TRUE(recording.ok()) << (recording.ok() ? "" : recording.error());
    // The function returns a value, so fatal assertions cannot be used in it. A recorder that did
    // not start is noted as a failure, and the caller gets an empty recording that its own checks
    // then reject.
    if (!recording.ok()) return result;
    EnvOverrides env(server.client_env());
    env.merge(extra_env);
    aplay_args.push_back("-q");
    aplay_args.push_back(wav.string());
    // Taken right before the player is spawned and after the recorder is live, so sound from the
    // player can only lie at or after this frame. Tests use the distance to it as the start-up
    // delay.
    result.mark = recording->frames_recorded();
    RunResult play = run_process("aplay", aplay_args, {}, env, 20s);
    EXPECT_TRUE(play.exit.exited_with(0)) << play;
    // aplay may end while the last of its sound is still on its way to the recorder. Another 0.2 s
    // of recording takes in the tail, and gives the check for silence after the tone something to
    // look at.
    EXPECT_TRUE(recording->wait_for_more_seconds(0.2, 5s));
    auto audio = recording->stop();
    EXPECT_TRUE(audio.ok()) << (audio.ok() ? "" : audio.error());
    if (audio.ok()) result.audio = std::move(*audio);
    return result;
}

// One tone of `seconds` at 1 kHz and -9.03 dB RMS (amplitude 0.5) on both channels.
void expect_the_tone(const AudioBuffer& audio, double seconds) {
    // Fatal checks here leave just this function, so a caller that goes on to use the audio has to
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(audio.channels, 2);
    for (int channel = 0; channel < 2; ++channel) {
        SCOPED_TRACE("channel " + std::to_string(channel));
        const auto x = audio.channel(channel);
        const auto segments = find_segments(x, audio.rate, 0.05f, 0.02);
        // A single segment also means that the tone was not torn: a dropout long enough to split
        // it would give two.
        ASSERT_EQ(segments.size(), 1u);
        const Segment tone = segments[0];
        EXPECT_NEAR(tone.duration_seconds(audio.rate), seconds, 0.002);
        // Leaves out a tenth at each end, where the tone begins and stops. For 0.5 s at 48 kHz the
        // tone has 24,000 frames, and the middle starts 2,400 in and is 19,200 long.
        const auto middle = std::span<const float>(x).subspan(tone.begin + tone.length() / 10, tone.length() * 8 / 10);
        EXPECT_NEAR(dominant_frequency(middle, audio.rate), 1000.0, 1.0);
        // A sine's RMS is its amplitude divided by the square root of two: 0.5 gives 0.354, and 20
        // log10 of that is -9.03 dB.
        EXPECT_NEAR(rms_dbfs(middle), -9.03, 0.1);
        EXPECT_NEAR(peak(middle), 0.5, 0.01);
        // Nothing but the tone: silence around it.
        EXPECT_LT(peak(std::span<const float>(x).subspan(0, tone.begin)), 0.05);
        EXPECT_LT(peak(std::span<const float>(x).subspan(tone.end)), 0.05);
    }
}

// Records 0.3 s of the 1 kHz tone `player` plays from a long file, checks
// it was heard whole at its frequency, and that the player ends cleanly.
void expect_the_playing_tone(Recording& recording, DaemonProcess& player) {
    EXPECT_TRUE(recording.wait_for_more_seconds(0.3, 5s));
    auto audio = recording.stop();
    ASSERT_TRUE(audio.ok()) << audio.error();
    const auto x = audio->channel(0);
    const auto segments = find_segments(x, audio->rate, 0.05f, 0.005);
    ASSERT_FALSE(segments.empty());
    // The recording starts and stops inside the tone, so its length is that of the recording, not
    // of the file. Of the 0.3 s waited for, 0.25 s must be in the first unbroken stretch; a gap
    // early on would cut that stretch short.
    EXPECT_GE(segments.front().duration_seconds(audio->rate), 0.25);
    EXPECT_NEAR(dominant_frequency(x, audio->rate), 1000.0, 1.0);

    ExitResult exit = player.wait(10s);
    EXPECT_TRUE(exit.exited_with(0)) << exit << player.stderr_text();
    // With -q aplay has nothing to say when all goes well, so any text here is a complaint about
    // the playback.
    EXPECT_EQ(player.stderr_text(), "");
}

TEST(HoleDiagnosis, ReadsTheUnderrunLineAndTheRecordersFrames) {
    struct Case {
        const char* stderr_text;
        // No value means that no usable line was found, which differs from a daemon that reported
        // 0.
        std::optional<std::uint64_t> underruns;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"info:audio output on default\nready:3\n", std::nullopt},
        {"ready:3\nunderruns 0\n", 0},
        {"ready:3\nunderruns 12", 12},                              // the last line may lack its line feed
        {"underruns 1\nunderruns 4\n", 4},                          // the last one counts
        {"underruns \nunderruns x\nunderruns 3 \n", std::nullopt},  // not the hook's line
        {"underruns 123456789012345678901\n", std::nullopt},        // more digits than a count holds
        {"playback-error: underruns 5\n", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(underruns_reported(c.stderr_text), c.underruns) << c.stderr_text;
    }

    // Two seconds at 44.1 kHz, all of it or 100 ms short.
    note_recording_stopped(std::chrono::seconds(2), 441, 441 + 88'200, 44100);
    // recorder_account() takes no arguments: it speaks of the recording last noted. The first
    // frame number, 441, is where counting began, so only the difference counts: 88,200 frames are
    // exactly two seconds at 44.1 kHz. In the second call 4,410 frames are missing, which is 100
    // ms.
    EXPECT_NE(recorder_account().find("it lost nothing"), std::string::npos) << recorder_account();
    note_recording_stopped(std::chrono::seconds(2), 441, 441 + 88'200 - 4410, 44100);
    EXPECT_NE(recorder_account().find("it lost data"), std::string::npos) << recorder_account();

    EXPECT_NE(hole_origin(3).find("the daemon underran 3 times"), std::string::npos);
    EXPECT_NE(hole_origin(0).find("the daemon counted no underrun"), std::string::npos);
    EXPECT_NE(hole_origin(std::nullopt).find("unknown"), std::string::npos);
}

// A daemon stopped while its tone plays leaves a hole in it: the hole's
// account blames the daemon, and the recorder kept every frame.
TEST(HoleDiagnosis, AHoleTheDaemonLeftIsItsOwn) {
    if (hooked_daemon_binary().empty()) GTEST_SKIP() << "built without the test hooks";
    auto server = PulseServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    TempDir dir;
    ASSERT_TRUE(write_wav(dir.file("tone.wav"), make_sine(440.0, 2.0, 44100, 2, 0.5)));
    DaemonSession daemon = DaemonSession::start_counting_underruns(dir.path(), server->client_env());
    ASSERT_TRUE(daemon.ready()) << daemon.describe();
    // The recording gets a folder of its own, as the other one is the daemon's sound folder and
    // out.wav would be one more sound in it.
    TempDir rec_dir("sfxd-e2e-rec");
    auto recording = start_recording(*server, rec_dir.file("out.wav"));
    ASSERT_TRUE(recording);
    ASSERT_TRUE(daemon.send(R"({"sound":"tone","gain":1.0})"));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // The pause begins about 600 ms into a two second tone and lasts 300 ms, far longer than the
    // silence between two sounds of the wave, so there is tone on both sides and the gap counts as
    // a hole. A pause near either end could pass for a late start or an early finish.
    daemon.process().send_signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    daemon.process().send_signal(SIGCONT);
    // By now about 0.9 s have passed since the command, so two more seconds cover the rest of the
    // tone even with the 0.3 s pause added to it.
    ASSERT_TRUE(recording->wait_for_more_seconds(2.0, std::chrono::seconds(10)));
    const AudioBuffer audio = stop_recording(*recording);
    const std::string holes = holes_in_tone(audio, 0.1f);
    // Everything below needs a hole to explain, so the test stops here if the pause left none.
    ASSERT_NE(holes, "");
    EXPECT_NE(recorder_account().find("it lost nothing"), std::string::npos) << recorder_account();

    // As a sound test reports it: the hole with the recorder's account, then,
    // once the daemon has ended, where it came from.
    const bool fails = dropouts_fail_now();
    ::testing::TestPartResultArray reported;
    // Declared outside the block because the result is checked after it, when failures go to the
    // real reporter again. An expectation inside the block would be swallowed along with the
    // expected ones.
    ExitResult exit;
    {
        ::testing::ScopedFakeTestPartResultReporter capture(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reported);
        report_dropouts(holes);
        // finish() has to run while failures are still captured: the origin of the hole is
        // reported only once the daemon has ended and its count can be read, and that is the
        // second failure expected below.
        exit = daemon.finish();
    }
    EXPECT_TRUE(exit.exited_with(0)) << exit;
    if (fails) {
        ASSERT_EQ(reported.size(), 2) << "one failure for the hole, one for its origin";
        EXPECT_NE(std::string(reported.GetTestPartResult(0).message()).find("it lost nothing"), std::string::npos);
        EXPECT_NE(std::string(reported.GetTestPartResult(1).message()).find("the daemon underran"), std::string::npos)
            << reported.GetTestPartResult(1).message();
    } else {
        EXPECT_EQ(reported.size(), 0) << "a sanitizer build only notes holes";
    }
    const auto underruns = underruns_reported(daemon.process().stderr_text());
    ASSERT_TRUE(underruns.has_value()) << daemon.describe();
    EXPECT_GE(*underruns, 1u);
    // Its protocol lines stay what they were.
    EXPECT_EQ(daemon.later_lines(), std::vector<std::string>{});
}

// ---------------------------------------------------------------- every sound server

// What each kind of server must do for the tests, on both. Tests that stop or
// kill their server start one of their own; the others share the suite's.
class ServerFixture : public SoundServerSuite {
protected:
    // The sink's rate, as each server's default options set it.
    int sink_rate() const { return kind() == ServerKind::pulseaudio ? 44100 : 48000; }

    // A server of this kind for one test.
    std::unique_ptr<SoundServer> own_server() {
        // Returns null after noting the failure, since a function with a result cannot use fatal
        // assertions. Callers must check the pointer with a fatal assertion before using it.
        auto started = start_sound_server(kind());
        EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
        return started ? std::move(*started) : nullptr;
    }
};

TEST_P(ServerFixture, StartsWithItsSinkAndStopsByItsPid) {
    const auto begin = Clock::now();
    auto server = own_server();
    ASSERT_NE(server, nullptr);
    const double start_ms = elapsed_ms(begin);
    RecordProperty("server_start_ms", std::to_string(start_ms));
    std::printf("private %s server ready after %.1f ms\n", std::string(server_kind_name(kind())).c_str(), start_ms);
    EXPECT_EQ(server->sink_input_count().value(), 0u);

    // The test runs once for each kind of server, and the casts pick the checks that fit: the cast
    // to the other kind gives null, and its block is skipped.
    if (auto* pulse = dynamic_cast<PulseServer*>(server.get())) {
        auto info = pulse->pactl({"info"});
        ASSERT_TRUE(info.ok()) << info.error();
        EXPECT_NE(info->find("Default Sink: sfxd_test"), std::string::npos) << *info;
        // The server's default sample format, rate and channels follow the options.
        EXPECT_NE(info->find(": s16le 2ch 44100Hz"), std::string::npos) << *info;
        EXPECT_NE(info->find("Server String: unix:" + pulse->socket_path().string()), std::string::npos) << *info;
    }
    if (auto* pipewire = dynamic_cast<PipeWireServer*>(server.get())) {
        // The sink's ports, made by its adapter: playback in, monitor out.
        auto inputs = pipewire->run_tool("pw-link", {"-i"});
        ASSERT_TRUE(inputs.ok()) << inputs.error();
        // Compared as a whole and not searched, so an additional port, say from another device in
        // the graph, would fail the test too.
        EXPECT_EQ(*inputs, "test-sink:playback_FL\ntest-sink:playback_FR\n");
        auto outputs = pipewire->run_tool("pw-link", {"-o"});
        ASSERT_TRUE(outputs.ok()) << outputs.error();
        EXPECT_EQ(*outputs, "test-sink:monitor_FL\ntest-sink:monitor_FR\n");
        // The graph runs at the configured rate and quantum.
        auto settings = pipewire->run_tool("pw-metadata", {"-n", "settings"});
        ASSERT_TRUE(settings.ok()) << settings.error();
        EXPECT_NE(settings->find("key:'clock.rate' value:'48000'"), std::string::npos) << *settings;
        EXPECT_NE(settings->find("key:'clock.quantum' value:'1024'"), std::string::npos) << *settings;
        EXPECT_TRUE(std::filesystem::exists(pipewire->socket_path()));
        // Warnings only (it cannot have real-time priority here), no error.
        EXPECT_EQ(pipewire->log().find("[E]"), std::string::npos) << pipewire->log();
    }

    // Noted before stop(), as it is the only way to ask afterwards whether that very process is
    // gone.
    const pid_t pid = server->pid();
    EXPECT_TRUE(server->stop().ok());
    EXPECT_FALSE(process_exists(pid));
    EXPECT_FALSE(server->running());
    // A stopped server must give an error and not a count of zero, which would look like an idle
    // server.
    EXPECT_FALSE(server->sink_input_count().ok());
    if (auto* pulse = dynamic_cast<PulseServer*>(server.get())) {
        EXPECT_FALSE(pulse->pactl({"info"}).ok());
    }
    if (auto* pipewire = dynamic_cast<PipeWireServer*>(server.get())) {
        EXPECT_FALSE(pipewire->run_tool("pw-link", {"-i"}).ok());
    }
}

TEST_P(ServerFixture, AplayOfASineThroughAlsaDefaultIsRecordedAtItsFrequencyAndLevel) {
    TempDir dir;
    // Each channel layout the servers map: stereo to FL and FR, mono to both,
    // at the sink's rate or another.
    struct Case {
        const char* name;
        const char* key;  // for the recorded property
        int channels;
        int rate;
    };
    for (const Case& c :
         {Case{"stereo 44.1 kHz", "stereo_44100", 2, 44100}, Case{"mono 48 kHz", "mono_48000", 1, 48000}}) {
        SCOPED_TRACE(c.name);
        const auto wav = dir.file("sine.wav");
        ASSERT_TRUE(write_wav(wav, make_sine(1000.0, 0.5, c.rate, c.channels, 0.5)));
        // ALSA's "default" reaches the server through the fixture's configuration.
        RecordedTone recorded = play_and_record(server(), dir, wav, {});
        // The sink's rate, whatever the file's: the server converts.
        EXPECT_EQ(recorded.audio.rate, sink_rate());
        // Stops the test if the tone is not right, because the onset and the files compared below
        // mean nothing then.
        ASSERT_NO_FATAL_FAILURE(expect_the_tone(recorded.audio, 0.5));

        const auto onset = onset_frame(recorded.audio.channel(0), 0.05f);
        ASSERT_TRUE(onset.has_value());
        EXPECT_GE(*onset, recorded.mark);
        // Frames since the mark, turned into milliseconds at the recording's rate: 4,410 frames at
        // 44,100 Hz are 100 ms. This is measured on the recorder's own time line, so it is
        // reported but not held to a limit.
        const double offset_ms = 1000.0 * static_cast<double>(*onset - recorded.mark) / recorded.audio.rate;
        RecordProperty(std::string("aplay_spawn_to_sound_ms_") + c.key, std::to_string(offset_ms));
        std::printf("%s: sound starts %.1f ms of recording after aplay was spawned\n", c.name, offset_ms);

        // The WAV on disk is complete and holds the same samples.
        auto from_disk = read_wav(dir.file("recording.wav"));
        ASSERT_TRUE(from_disk.ok()) << from_disk.error();
        // Exact equality is right here, without a tolerance: both are the same recording, once
        // from stop() and once read back from the file.
        EXPECT_EQ(from_disk->samples, recorded.audio.samples);
        RunResult soxi = run_process("soxi", {"-D", dir.file("recording.wav").string()});
        EXPECT_TRUE(soxi.exit.exited_with(0)) << soxi;
        EXPECT_NEAR(std::atof(soxi.stdout_text.c_str()), recorded.audio.seconds(), 0.001);
    }
    // Comes after the loop because the links looked for are made by its mono case: a single MONO
    // output must have been linked to both sides of the sink.
    if (auto* pipewire = dynamic_cast<PipeWireServer*>(&server())) {
        std::string links;
        for (const auto& line : pipewire->linker_log()) links += line + "\n";
        EXPECT_EQ(links.find("failed"), std::string::npos) << links;
        EXPECT_NE(links.find(":output_MONO -> test-sink:playback_FL\n"), std::string::npos) << links;
        EXPECT_NE(links.find(":output_MONO -> test-sink:playback_FR\n"), std::string::npos) << links;
    }
}

TEST_P(ServerFixture, PlaybackStreamsAreCountedAndARecordingStartsWhileOnePlays) {
    // The server is shared by the suite, so this also checks that earlier tests left no stream
    // behind. The counts of exactly one below rest on it.
    EXPECT_EQ(server().sink_input_count().value(), 0u);
    TempDir dir;
    const auto wav = dir.file("long.wav");
    // The tone must outlast the start of the recorder plus the 0.3 s that are then recorded, so
    // the file is much longer than what is checked.
    ASSERT_TRUE(write_wav(wav, make_sine(1000.0, 1.5, 44100, 2, 0.5)));
    SpawnOptions aplay = program("aplay");
    DaemonProcess player = DaemonProcess::start({"-q", wav.string()}, server().client_env(), aplay);
    // Waits for the stream to appear, because a player that was just spawned has not yet
    // connected. Recording right away would not test a start during playback.
    ASSERT_TRUE(server().wait_for_sink_input_count(1, 5s));
    auto clients = server().playback_clients();
    ASSERT_TRUE(clients.ok()) << clients.error();
    EXPECT_EQ(clients->size(), 1u);

    // PulseAudio's idle sink runs in long blocks until the recorder restarts
    // its clock: the player must not notice.
    auto recording = server().start_recording(dir.file("recording.wav"));
    ASSERT_TRUE(recording.ok()) << recording.error();
    // The recorder is a capture stream: not counted.
    EXPECT_EQ(server().sink_input_count().value(), 1u);
    ASSERT_NO_FATAL_FAILURE(expect_the_playing_tone(*recording, player));
    EXPECT_TRUE(server().wait_for_sink_input_count(0, 5s));
}

TEST_P(ServerFixture, KilledServerTakesItsDeviceAway) {
    auto server = own_server();
    ASSERT_NE(server, nullptr);
    const pid_t pid = server->pid();
    server->kill();
    EXPECT_FALSE(process_exists(pid));
    EXPECT_FALSE(server->running());
    EXPECT_FALSE(server->sink_input_count().ok());
    TempDir dir;
    const auto wav = dir.file("sine.wav");
    ASSERT_TRUE(write_wav(wav, make_sine(1000.0, 0.1, sink_rate(), 2, 0.5)));
    // The environment still points at the killed server, so aplay has to fail there and must not
    // find its way to some other sound system on the machine.
    RunResult play = run_process("aplay", {"-q", wav.string()}, {}, server->client_env(), 20s);
    EXPECT_FALSE(play.exit.exited_with(0)) << play;

    // PulseAudio's fixture can bring it back on the same socket.
    auto* pulse = dynamic_cast<PulseServer*>(server.get());
    if (pulse == nullptr) return;
    EXPECT_FALSE(pulse->pactl({"info"}).ok());
    auto restarted = pulse->restart();
    ASSERT_TRUE(restarted.ok()) << restarted.error();
    EXPECT_NE(pulse->pid(), pid);
    EXPECT_TRUE(pulse->running());
    auto sinks = pulse->pactl({"list", "short", "sinks"});
    ASSERT_TRUE(sinks.ok()) << sinks.error();
    EXPECT_NE(sinks->find("sfxd_test"), std::string::npos);
    const auto tone = dir.file("tone.wav");
    ASSERT_TRUE(write_wav(tone, make_sine(1000.0, 0.2, 44100, 2, 0.5)));
    // Playing once more shows that the restarted server works from end to end: the client
    // settings, the sink and the recorder are all used again.
    RecordedTone recorded = play_and_record(*pulse, dir, tone, {});
    expect_the_tone(recorded.audio, 0.2);
}

TEST_P(ServerFixture, ABrokenDefaultWithAFallbackInTheHints) {
    AlsaConfigFile config(server().broken_default_with_fallback("sfxd_fallback", "Test sound server"));
    EnvOverrides env(server().client_env());
    // Puts the broken configuration on top of the server's client environment, so the fallback can
    // still reach this server while "default" leads nowhere.
    env.set(config.env_entry().first, config.env_entry().second);

    RunResult list = run_process("aplay", {"-L"}, {}, env);
    EXPECT_TRUE(list.exit.exited_with(0)) << list;
    // The exact listing matters: "default" is absent, so a program that goes through the hints
    // finds "sfxd_fallback" as the only name besides "null".
    EXPECT_EQ(list.stdout_text, "null\n    Discard all samples (playback) or generate zero samples (capture)\n"
                                "sfxd_fallback\n    Test sound server\n");

    TempDir dir;
    const auto wav = dir.file("sine.wav");
    ASSERT_TRUE(write_wav(wav, make_sine(1000.0, 0.2, 44100, 2, 0.5)));
    RunResult open_default = run_process("aplay", {"-q", wav.string()}, {}, env);
    EXPECT_TRUE(open_default.exit.exited_with(1)) << open_default;

    // The same environment in which "default" has just failed now plays through the named
    // fallback, so the fault lies in the one name and not in the server or the file.
    RecordedTone recorded = play_and_record(server(), dir, wav, {"-D", "sfxd_fallback"}, env);
    expect_the_tone(recorded.audio, 0.2);
}

// Tests declared with TEST_P do not run until they are instantiated, so removing this line would
// drop all of the tests above that use the fixture.
SFXD_ON_EVERY_SOUND_SERVER(ServerFixture);

// PulseAudio's own: more sinks, and which one is the default. Its own server,
// for the default sink it changes.
TEST(PulseFixture, LoadsANullSinkAndMakesItTheDefault) {
    auto server = PulseServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    auto module = server->load_null_sink("second_sink");
    ASSERT_TRUE(module.ok()) << module.error();
    ASSERT_TRUE(server->set_default_sink("second_sink").ok());
    auto now = server->pactl({"get-default-sink"});
    ASSERT_TRUE(now.ok()) << now.error();
    EXPECT_EQ(*now, "second_sink\n");
}

// ---------------------------------------------------------------- ALSA configurations

TEST(AlsaConfigPresets, BrokenDefaultWithOnlyNullBesides) {
    AlsaConfigFile config(AlsaConfig::broken_default_only_null());
    const EnvOverrides env{config.env_entry()};
    RunResult list = run_process("aplay", {"-L"}, {}, env);
    EXPECT_TRUE(list.exit.exited_with(0)) << list;
    EXPECT_EQ(listed_pcms(list.stdout_text), (std::set<std::string>{"null"})) << list.stdout_text;

    // The file holds no sound, so what fails is the opening of the device. The message checked
    // below makes sure of that, since aplay's status 1 alone could have other causes.
    RunResult open_default = run_process("aplay", {"-q", "-D", "default", "/dev/null"}, {}, env);
    EXPECT_TRUE(open_default.exit.exited_with(1)) << open_default;
    EXPECT_NE(open_default.stderr_text.find("audio open error: No such file or directory"), std::string::npos)
        << open_default.stderr_text;
}

TEST(AlsaConfigPresets, OverridesOnTopOfTheSystemConfiguration) {
    // The exclamation mark replaces the system's definition of "default"; without it ALSA would
    // merge the two. The test counts on the machine having no card 7.
    AlsaConfigFile config(AlsaConfig::with_system_config("pcm.!default {\n    type hw\n    card 7\n}\n"));
    RunResult list = run_process("aplay", {"-L"}, {}, EnvOverrides{config.env_entry()});
    EXPECT_TRUE(list.exit.exited_with(0)) << list;
    const auto names = listed_pcms(list.stdout_text);
    // Neither name is in the override text, so finding both shows that the system configuration
    // was loaded as well. The "pulse" one needs ALSA's PulseAudio plugin configuration to be
    // installed.
    EXPECT_TRUE(names.count("null") == 1 && names.count("pulse") == 1) << list.stdout_text;
    RunResult open_default = run_process("aplay", {"-q", "/dev/null"}, {}, EnvOverrides{config.env_entry()});
    EXPECT_TRUE(open_default.exit.exited_with(1)) << open_default;
}

}  // namespace
}  // namespace sfxd::test
