// The command loop in-process, over a fake audio host: the output switch and
// what it does to voices, the order of status lines, and the orderly end.

#include "daemon/daemon.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "protocol/status_line.hpp"
#include "support/fake_audio_host.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_file.hpp"

// Allocations of at least this many bytes fail while a test arms it: the way a
// play runs out of memory, on any thread.
// Every other allocation of this test binary passes straight to malloc.
static std::atomic<std::size_t> g_fail_allocations_from{std::numeric_limits<std::size_t>::max()};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (size >= g_fail_allocations_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (void* pointer = std::malloc(size ? size : 1)) return pointer;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (size >= g_fail_allocations_from.load(std::memory_order_relaxed)) return nullptr;
    return std::malloc(size ? size : 1);
}
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }
#pragma GCC diagnostic pop

namespace sfxd::test {
namespace {

constexpr char kProbe[] = "invalid-command: expected 'sound' or 'stop' field";

// A mono 16-bit WAV at 48 kHz holding `frames` frames of a constant level.
std::string constant_wav(size_t frames, float level) {
    AudioBuffer audio;
    audio.rate = 48000;
    audio.samples.assign(frames, level);
    return encode_wav(audio);
}

// Runs the daemon on a thread with its stdin and status lines on pipes.
class LoopHarness {
public:
    explicit LoopHarness(FakeAudioHost& host) : host_(host), dir_("sfxd-loop") {
        dir_.write_file("tone.wav", constant_wav(480000, 0.5f));  // 10 s at half scale
        dir_.write_file("short.wav", constant_wav(64, 0.5f));
        dir_.write_file("broken.wav", "RIFF....WAVEjunk");
        EXPECT_EQ(::pipe2(input_, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(status_, O_CLOEXEC), 0);
        protocol::set_status_fd_for_tests(status_[1]);
        runner_ = std::thread([this] {
            const std::vector<std::string> args = {"--sound-dir", dir_.path().string()};
            result_ = daemon::run(args, host_, input_[0]);
            protocol::set_status_fd_for_tests(2);
            ::close(status_[1]);
        });
    }
    ~LoopHarness() {
        finish();
        ::close(input_[0]);
        ::close(status_[0]);
    }

    void send(std::string_view text) { ASSERT_EQ(::write(input_[1], text.data(), text.size()), ssize_t(text.size())); }

    // Sends a probe line and returns every status line written before its answer.
    // Lines sent before the probe must not themselves answer with the probe's line.
    std::vector<std::string> sync() {
        send("{}\n");
        std::vector<std::string> lines;
        for (std::string line; read_line(line);) {
            if (line == kProbe) return lines;
            lines.push_back(line);
        }
        ADD_FAILURE() << "daemon ended before the probe was answered";
        return lines;
    }

    // Ends input and returns the status lines written after the last sync.
    std::vector<std::string> finish() {
        std::vector<std::string> lines;
        if (!runner_.joinable()) return lines;
        // A last blank line orders what this thread did before the daemon's
        // release of its state (a plain close would not, for the race detector).
        send("\n");
        ::close(input_[1]);
        for (std::string line; read_line(line);) lines.push_back(line);
        runner_.join();
        return lines;
    }
    const Result<void>& result() const { return result_; }

private:
    bool read_line(std::string& line) {
        line.clear();
        for (char c; ::read(status_[0], &c, 1) == 1;) {
            if (c == '\n') return true;
            line += c;
        }
        return false;
    }

    FakeAudioHost& host_;
    TempDir dir_;
    int input_[2] = {-1, -1};
    int status_[2] = {-1, -1};
    std::thread runner_;
    Result<void> result_;
};

using Lines = std::vector<std::string>;

TEST(DaemonLoop, StartUpLinesThenSilentSuccess) {
    FakeAudioHost host;
    LoopHarness daemon(host);
    daemon.send("{\"sound\":\"tone\"}\n\n   \n{\"stop\":\"none\"}\n{\"sound\":\"tone\",\"stop\":\"tone\"}\n");
    EXPECT_EQ(daemon.sync(), (Lines{"info:audio output on default", "ready:3"}));
    EXPECT_EQ(daemon.finish(), Lines{});
    EXPECT_TRUE(daemon.result().ok());
    EXPECT_EQ(host.log->opened, 1);
    EXPECT_EQ(host.log->closed, 1);
}

TEST(DaemonLoop, PlayFailuresAndRejectedLines) {
    FakeAudioHost host;
    LoopHarness daemon(host);
    daemon.sync();
    daemon.send("{\"sound\":\"Tone\"}\n{\"sound\":\"\"}\n{\"sound\":\"broken\"}\n{\"sound\":\"a b\\nc\"}\n"
                "{\"sound\":\"tone\",}\n");
    EXPECT_EQ(daemon.sync(), (Lines{"playback-error: unknown sound: Tone", "playback-error: unknown sound: ",
                                    "playback-error: failed to decode wav for broken: Unrecognized format",
                                    "playback-error: unknown sound: a b", "c",
                                    "invalid-command: trailing comma at line 1 column 17"}));
}

TEST(DaemonLoop, OnlyPlayCommandsQueryTheDefaultDevice) {
    FakeAudioHost host;
    LoopHarness daemon(host);
    daemon.sync();
    const int after_start = host.name_queries;
    // The probe of each sync is itself a command with neither field.
    daemon.send("{\"stop\":\"tone\"}\n{\"sound\":\"tone\",\"stop\":\"x\"}\nnot json\n\n");
    daemon.sync();
    EXPECT_EQ(host.name_queries, after_start);
    daemon.send("{\"sound\":\"tone\"}\n{\"sound\":\"nope\"}\n");
    daemon.sync();
    EXPECT_EQ(host.name_queries, after_start + 2);
    EXPECT_EQ(host.log->opened, 1);  // the same name never re-opens
}

TEST(DaemonLoop, SwitchWithoutLoopsCutsOneShotsAndClosesTheOldOutput) {
    FakeAudioHost host;
    LoopHarness daemon(host);
    daemon.send("{\"sound\":\"tone\",\"gain\":1.0}\n");
    daemon.sync();
    FakeOutputStream* first = host.last_opened;
    EXPECT_GT(first->pull(256), 0.4f);

    host.default_name = "hdmi";
    daemon.send("{\"sound\":\"tone\",\"gain\":1.0}\n");
    EXPECT_EQ(daemon.sync(), Lines{"info:switched audio output to hdmi"});
    EXPECT_EQ(host.log->closed_names, Lines{"default#1"});
    EXPECT_GT(host.last_opened->pull(256), 0.4f);  // the triggering play sounds on the new output
}

// Each play asks the output for a mixer for its kind of sound and attaches
// there; what ended on any of the output's lanes is reclaimed.
TEST(DaemonLoop, EachPlayAsksTheOutputForAMixerForItsKindAndFinishedSoundsAreReclaimedOnEveryLane) {
    FakeAudioHost host;
    host.one_shot_lanes = true;
    LoopHarness daemon(host);
    daemon.send("{\"sound\":\"tone\",\"loop\":true,\"gain\":0.2}\n{\"sound\":\"short\"}\n");
    daemon.sync();
    FakeOutputStream* stream = host.last_opened;
    using output::SoundKind;
    EXPECT_EQ(stream->kinds_asked, (std::vector<SoundKind>{SoundKind::loop, SoundKind::one_shot}));
    const std::shared_ptr<dsp::Mixer> lane = stream->one_shot_mixer;
    EXPECT_EQ(stream->mixer()->attached_sounds(), 1u);  // the loop
    EXPECT_EQ(lane->attached_sounds(), 1u);             // the one-shot

    std::vector<float> block(4096 * lane->channels());
    for (int i = 0; i < 64 && lane->mix(block.data(), 4096) != 0; ++i) {
    }
    daemon.send("{\"sound\":\"nope\"}\n");  // any line: the bookkeeping runs before it
    daemon.sync();
    EXPECT_EQ(lane->attached_sounds(), 0u);
    EXPECT_EQ(host.log->opened, 1);
}

TEST(DaemonLoop, LoopsOutliveSwitchesOnRetiredOutputsUntilStopped) {
    FakeAudioHost host;
    LoopHarness daemon(host);
    daemon.send("{\"sound\":\"tone\",\"loop\":true,\"gain\":0.2}\n{\"sound\":\"tone\",\"gain\":1.0}\n");
    daemon.sync();
    FakeOutputStream* first = host.last_opened;
    EXPECT_NEAR(first->pull(256), 0.6f, 0.01f);  // loop 0.1 + one-shot 0.5

    host.default_name = "b";
    daemon.send("{\"sound\":\"nope\"}\n");
    EXPECT_EQ(daemon.sync(), (Lines{"info:switched audio output to b", "playback-error: unknown sound: nope"}));
    EXPECT_EQ(host.log->closed, 0);              // retired, not closed
    first->pull(256);                            // the cut one-shot ends in this block
    EXPECT_NEAR(first->pull(256), 0.1f, 0.01f);  // only the loop still sounds there

    host.default_name = "c";
    daemon.send("{\"sound\":\"short\"}\n");
    EXPECT_EQ(daemon.sync(), Lines{"info:switched audio output to c"});
    host.default_name = "d";
    daemon.send("{\"sound\":\"short\"}\n");
    EXPECT_EQ(daemon.sync(), Lines{"info:switched audio output to d"});
    // The third switch pushes out the oldest retired output: the loop falls silent.
    EXPECT_EQ(host.log->closed_names, Lines{"default#1"});

    daemon.send("{\"stop\":\"tone\"}\n");
    EXPECT_EQ(daemon.sync(), Lines{});
    // The last loop's stop releases the retired outputs in the same command.
    EXPECT_EQ(host.log->closed_names, (Lines{"default#1", "b#2", "c#3"}));
    EXPECT_EQ(daemon.finish(), Lines{});
    EXPECT_EQ(host.log->closed, 4);
}

TEST(DaemonLoop, FailedSwitchKeepsTheOldOutputAndRetriesEachPlay) {
    FakeAudioHost host;
    LoopHarness daemon(host);
    daemon.sync();
    FakeOutputStream* first = host.last_opened;
    host.default_name = "usb";
    host.open_error = "NoDevice";
    daemon.send("{\"sound\":\"tone\",\"gain\":1.0}\n{\"sound\":\"nope\"}\n");
    EXPECT_EQ(daemon.sync(), (Lines{"device-switch-error: failed to open default audio output: NoDevice",
                                    "device-switch-error: failed to open default audio output: NoDevice",
                                    "playback-error: unknown sound: nope"}));
    EXPECT_GT(first->pull(256), 0.4f);  // the play went on the old output
    EXPECT_EQ(host.log->opened, 1);
    host.open_error.reset();
    daemon.send("{\"sound\":\"tone\"}\n");
    EXPECT_EQ(daemon.sync(), Lines{"info:switched audio output to usb"});
}

TEST(DaemonLoop, AbsentDeviceNameAtStartSwitchesOnFirstPlay) {
    FakeAudioHost host;
    host.default_name.reset();
    LoopHarness daemon(host);
    daemon.send("{\"sound\":\"tone\"}\n");
    EXPECT_EQ(daemon.sync(), (Lines{"info:audio output on <unknown device>", "ready:3"}));
    EXPECT_EQ(host.log->opened, 1);  // no name to compare with: nothing to do
    host.default_name = "Default";
    daemon.send("{\"sound\":\"tone\"}\n");
    EXPECT_EQ(daemon.sync(), Lines{"info:switched audio output to Default"});
    host.default_name = "default";  // names differ in letter case: another switch
    daemon.send("{\"sound\":\"tone\"}\n");
    EXPECT_EQ(daemon.sync(), Lines{"info:switched audio output to default"});
}

TEST(DaemonLoop, InvalidUtf8IsFatalAfterEverythingIsReleased) {
    FakeAudioHost host;
    LoopHarness daemon(host);
    daemon.send("{\"sound\":\"tone\",\"loop\":true}\n{\"sound\":\"tone\"}\n\xC3(\n{\"sound\":\"nope\"}\n");
    EXPECT_EQ(daemon.finish(), (Lines{"info:audio output on default", "ready:3"}));
    ASSERT_FALSE(daemon.result().ok());
    EXPECT_EQ(daemon.result().error(), "failed to read stdin: stream did not contain valid UTF-8");
    EXPECT_EQ(host.log->closed, 1);
}

// Arms the failing allocations above for its lifetime.
class FailAllocationsFrom {
public:
    explicit FailAllocationsFrom(std::size_t bytes) { g_fail_allocations_from.store(bytes); }
    ~FailAllocationsFrom() { g_fail_allocations_from.store(std::numeric_limits<std::size_t>::max()); }
    FailAllocationsFrom(const FailAllocationsFrom&) = delete;
    FailAllocationsFrom& operator=(const FailAllocationsFrom&) = delete;
};

// A converting voice's buffers take a kilobyte or more (its converter's
// history, its input block), which this fails; the bookkeeping's nodes and the
// error line pass. The plays below are pitched, so that they convert.
constexpr std::size_t kFailVoiceBuffers = 512;

struct OutOfMemoryCase {
    const char* what;
    const char* command;
    bool loop_before;     // a loop of the name plays at 0.1 already
    float after_success;  // the level once the same play succeeds
};

TEST(DaemonLoop, AllocationThatFailsOnThePlayPathIsOnePlaybackErrorAndLeavesNothingBehind) {
    const OutOfMemoryCase cases[] = {
        {"one-shot", R"({"sound":"tone","gain":1.0,"pitch":1.5})", false, 0.5f},
        {"one-shot beside a loop", R"({"sound":"tone","gain":1.0,"pitch":1.5})", true, 0.6f},
        {"new loop", R"({"sound":"tone","loop":true,"gain":1.0,"pitch":1.5})", false, 0.5f},
        {"replacing loop", R"({"sound":"tone","loop":true,"gain":1.0,"pitch":1.5})", true, 0.5f},
    };
    for (const OutOfMemoryCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAudioHost host;
        LoopHarness daemon(host);
        daemon.sync();
        FakeOutputStream* stream = host.last_opened;
        const float before = c.loop_before ? 0.1f : 0.0f;
        if (c.loop_before) {
            daemon.send("{\"sound\":\"tone\",\"loop\":true,\"gain\":0.2}\n");
            daemon.sync();
        }
        Lines lines;
        {
            const FailAllocationsFrom failing(kFailVoiceBuffers);
            daemon.send(std::string(c.command) + "\n");
            lines = daemon.sync();
        }
        EXPECT_EQ(lines, Lines{"playback-error: failed to create audio sink: Cannot allocate memory (os error 12)"});
        // Nothing half-built sounds, not even for a block, and an earlier loop goes on.
        EXPECT_NEAR(stream->pull(256), before, 0.01f);
        EXPECT_NEAR(stream->pull(256), before, 0.01f);

        // The daemon goes on: the same play now succeeds, and a stop still finds the loop.
        daemon.send(std::string(c.command) + "\n");
        EXPECT_EQ(daemon.sync(), Lines{});
        stream->pull(256);  // a replaced loop fades out here
        EXPECT_NEAR(stream->pull(256), c.after_success, 0.01f);
        daemon.send("{\"stop\":\"tone\"}\n");
        EXPECT_EQ(daemon.finish(), Lines{});
        EXPECT_TRUE(daemon.result().ok());
    }
}

// A new loop whose append failed leaves no entry behind: with no loop left, the
// next switch closes the old output instead of keeping it for a loop that never was.
TEST(DaemonLoop, AFailedNewLoopLeavesNoEntryToKeepTheOldOutputFor) {
    FakeAudioHost host;
    LoopHarness daemon(host);
    daemon.sync();
    {
        const FailAllocationsFrom failing(kFailVoiceBuffers);
        daemon.send(R"({"sound":"tone","loop":true,"pitch":1.5})"
                    "\n");
        EXPECT_EQ(daemon.sync(),
                  Lines{"playback-error: failed to create audio sink: Cannot allocate memory (os error 12)"});
    }
    host.default_name = "b";
    daemon.send("{\"sound\":\"short\"}\n");
    EXPECT_EQ(daemon.sync(), Lines{"info:switched audio output to b"});
    EXPECT_EQ(host.log->closed_names, Lines{"default#1"});
    EXPECT_EQ(daemon.finish(), Lines{});
    EXPECT_TRUE(daemon.result().ok());
}

// tone.wav is 960,044 bytes (a loop's decoded store would be 1,920,000): a play
// shares the library's bytes and a loop replays them, so no allocation of a
// play grows with the file, at any pitch, and the sounds are the file's.
TEST(DaemonLoop, PlaysAllocateNothingSizedByTheirFile) {
    constexpr std::size_t kFileSized = 900'000;
    FakeAudioHost host;
    LoopHarness daemon(host);
    daemon.sync();
    FakeOutputStream* stream = host.last_opened;
    {
        const FailAllocationsFrom failing(kFileSized);
        daemon.send(R"({"sound":"tone","gain":1.0})"
                    "\n"
                    R"({"sound":"tone","gain":0.2,"pitch":1.5})"
                    "\n"
                    R"({"sound":"tone","loop":true,"gain":0.4})"
                    "\n"
                    R"({"sound":"tone","loop":true,"gain":0.2})"
                    "\n");
        EXPECT_EQ(daemon.sync(), Lines{});
    }
    stream->pull(256);  // the replaced loop fades out here
    EXPECT_NEAR(stream->pull(256), 0.5f + 0.1f + 0.1f, 0.01f);
    daemon.send("{\"stop\":\"tone\"}\n");
    EXPECT_EQ(daemon.finish(), Lines{});
    EXPECT_TRUE(daemon.result().ok());
}

TEST(DaemonLoop, OpenFailureAtStartIsFatal) {
    FakeAudioHost host;
    host.open_error = "NoDevice";
    LoopHarness daemon(host);
    EXPECT_EQ(daemon.finish(), Lines{});
    ASSERT_FALSE(daemon.result().ok());
    EXPECT_EQ(daemon.result().error(), "failed to open default audio output: NoDevice");
}

}  // namespace
}  // namespace sfxd::test
