/*
 * Holds what the private sound servers share: starting a child process and polling until it
 * answers, stopping it, and turning a recorder's raw output into a WAV. A derived server builds
 * arguments and environment, calls make_folders() and then launch_process(), and passes in its own
 * readiness test. Recording watches its raw file grow to tell how far the sound has got, and reads
 * the whole file back in stop(). In both classes `stopped_` says whether there is still a process
 * to end, and moving an object hands that duty over.
 */
#include "support/sound_server.hpp"

#include "support/hole_diagnosis.hpp"
#include "support/pipewire_server.hpp"
#include "support/pulse_server.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace sfxd::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A unix socket path must fit sun_path (108 bytes with its terminator).
constexpr std::size_t kMaxSocketPath = 100;

// Where a server's folder goes: the temp root, unless that leaves too little
// room for the socket path inside ("/sfxd-pulse-XXXXXX/run/pulse/native").
fs::path server_root() {
    // The 40 bytes cover the 35 of the longest suffix named above. A root of 60 bytes stays and
    // gives a socket path of 95; one of 61 is given up for /tmp.
    fs::path root = temp_root();
    if (root.string().size() + 40 > kMaxSocketPath) return fs::path("/tmp");
    return root;
}

}  // namespace

// ---------------------------------------------------------------- the server's process

SoundServer::SoundServer(std::string program, std::string_view prefix)
    : program_(std::move(program)), dir_(prefix, server_root()) {}

// The source is marked as stopped, so its destructor does not end the process that now belongs to
// this object.
SoundServer::SoundServer(SoundServer&& other) noexcept
    : program_(std::move(other.program_)),
      dir_(std::move(other.dir_)),
      process_(std::move(other.process_)),
      stopped_(std::exchange(other.stopped_, true)) {}

SoundServer& SoundServer::operator=(SoundServer&& other) noexcept {
    if (this != &other) {
        (void)stop();
        program_ = std::move(other.program_);
        dir_ = std::move(other.dir_);
        process_ = std::move(other.process_);
        stopped_ = std::exchange(other.stopped_, true);
    }
    return *this;
}

// A derived server's helpers have gone with its members by now.
SoundServer::~SoundServer() { (void)stop(); }

// mkdir makes one level and fails on a folder that exists, so a parent must be listed before its
// children and a name can be used only once per server.
sfxd::Result<void> SoundServer::make_folders(std::initializer_list<const char*> names, const fs::path& socket,
                                             std::size_t spare) const {
    for (const char* name : names) {
        if (::mkdir((dir() / name).c_str(), 0700) != 0) return sfxd::fail("cannot create " + (dir() / name).string());
    }
    // With no spare bytes a path of 99 passes and one of 100 fails here, with a clear message
    // instead of a bind error from the server.
    if (socket.string().size() + spare >= kMaxSocketPath) return sfxd::fail("socket path too long: " + socket.string());
    return {};
}

sfxd::Result<void> SoundServer::launch_process(std::string program_path, std::vector<std::string> args,
                                               const EnvOverrides& env, std::chrono::milliseconds timeout,
                                               const std::function<bool()>& ready, std::string_view not_ready) {
    SpawnOptions spawn;
    spawn.program = std::move(program_path);
    spawn.stdin_io = Stdio::dev_null();
    spawn.stdout_io = Stdio::dev_null();
    // Replaces the handle of any earlier process, so that one must have been stopped first, as
    // PulseServer::restart() does with kill().
    process_ = DaemonProcess::start(std::move(args), env, std::move(spawn));
    // From here on stop() and the destructor have a process to end.
    stopped_ = false;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Looked at before `ready`, so a server that dies at once is reported with its exit status
        // and messages instead of after the full timeout. It has already ended, so it is marked
        // stopped without a signal.
        if (!process_.running()) {
            stopped_ = true;
            return sfxd::fail(program_ + " ended at start-up (" + process_.wait(std::chrono::seconds(1)).describe() +
                              "): " + process_.stderr_text());
        }
        // Tested before the deadline, so even a zero timeout gets one try. The deadline is not
        // looked at while `ready` runs, so a slow probe can carry the wait past it.
        if (ready()) return {};
        if (Clock::now() >= deadline) {
            (void)stop();
            return sfxd::fail(std::string(not_ready) + " within " + std::to_string(timeout.count()) +
                              " ms: " + process_.stderr_text());
        }
        sleep_ms(5);
    }
}

sfxd::Result<void> SoundServer::stop(std::chrono::milliseconds grace) {
    // Comes before the check of `stopped_`, because kill() leaves the helpers running and a later
    // stop() still has to end them.
    stop_helpers();
    if (stopped_) return {};
    // Set before the attempt, so a second call, such as the destructor's, succeeds without
    // signalling again.
    stopped_ = true;
    ExitResult exit = process_.terminate(grace);
    // The process is gone in this case too; the failure tells the test that SIGTERM was not
    // enough.
    if (exit.timed_out) return sfxd::fail(program_ + " ignored SIGTERM and was killed: " + process_.stderr_text());
    return {};
}

void SoundServer::kill() {
    if (stopped_) return;
    stopped_ = true;
    process_.send_signal(SIGKILL);
    // Waiting reaps the child, so the old server is gone before a restart uses the same socket
    // path.
    process_.wait(std::chrono::seconds(5));
}

bool SoundServer::wait_for_sink_input_count(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto now = sink_input_count();
        // Only an exact match counts: with three streams, a wait for two goes on. A failed query
        // is taken as no match and tried again until the deadline.
        if (now && *now == count) return true;
        if (Clock::now() >= deadline) return false;
        sleep_ms(10);
    }
}

bool SoundServer::write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the state is tested, because buffered text may reach the disk only now and a
    // full disk would show up here. A file that could not be opened fails the same test.
    out.close();
    return static_cast<bool>(out);
}

// ---------------------------------------------------------------- servers and recordings

std::string_view server_kind_name(ServerKind kind) {
    switch (kind) {
        case ServerKind::pulseaudio: return "PulseAudio";
        case ServerKind::pipewire: return "PipeWire";
    }
    return "unknown";
}

sfxd::Result<std::unique_ptr<SoundServer>> start_sound_server(ServerKind kind) {
    switch (kind) {
        case ServerKind::pulseaudio: {
            auto server = PulseServer::start();
            if (!server) return sfxd::fail(server.take_error());
            // The server moves to the heap, and the moved-from local counts as stopped, so its
            // destructor leaves the running process alone.
            return std::unique_ptr<SoundServer>(std::make_unique<PulseServer>(std::move(*server)));
        }
        case ServerKind::pipewire: {
            auto server = PipeWireServer::start();
            if (!server) return sfxd::fail(server.take_error());
            return std::unique_ptr<SoundServer>(std::make_unique<PipeWireServer>(std::move(*server)));
        }
    }
    // Reached only for a value outside the enum, since both cases return.
    return sfxd::fail("unknown kind of sound server");
}

Recording::Recording(DaemonProcess recorder, fs::path raw_path, fs::path wav_path, int rate, int channels)
    : recorder_(std::move(recorder)),
      raw_path_(std::move(raw_path)),
      wav_path_(std::move(wav_path)),
      rate_(rate),
      channels_(channels) {}

// As with the servers, the source counts as stopped, so just one object ends the recorder.
Recording::Recording(Recording&& other) noexcept
    : recorder_(std::move(other.recorder_)),
      raw_path_(std::move(other.raw_path_)),
      wav_path_(std::move(other.wav_path_)),
      rate_(other.rate_),
      channels_(other.channels_),
      stopped_(std::exchange(other.stopped_, true)),
      started_at_(other.started_at_),
      frames_at_start_(other.frames_at_start_) {}

Recording& Recording::operator=(Recording&& other) noexcept {
    if (this != &other) {
        // A recording that is replaced while running is dropped: its recorder ends and no WAV is
        // written for it.
        if (!stopped_) recorder_.terminate(std::chrono::seconds(1));
        recorder_ = std::move(other.recorder_);
        raw_path_ = std::move(other.raw_path_);
        wav_path_ = std::move(other.wav_path_);
        rate_ = other.rate_;
        channels_ = other.channels_;
        stopped_ = std::exchange(other.stopped_, true);
        started_at_ = other.started_at_;
        frames_at_start_ = other.frames_at_start_;
    }
    return *this;
}

Recording::~Recording() {
    if (!stopped_) recorder_.terminate(std::chrono::seconds(1));
}

void Recording::mark_started() {
    // The time and the frame count are taken together; stop() passes both on, so that the frames
    // gained can be held against the time passed.
    started_at_ = Clock::now();
    frames_at_start_ = frames_recorded();
}

std::size_t Recording::frames_recorded() const {
    std::error_code ec;
    auto bytes = fs::file_size(raw_path_, ec);
    // A raw file that is not there yet counts as nothing recorded, so the waits below simply go on
    // polling.
    if (ec) return 0;
    // Rounds down to whole frames. Stereo takes 8 bytes a frame, so 100 bytes are 12 frames and
    // the half-written 13th is not counted.
    return static_cast<std::size_t>(bytes) / (sizeof(float) * static_cast<std::size_t>(channels_));
}

bool Recording::wait_for_frames(std::size_t frames, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    // Asking for 0 frames succeeds at once. Only the file is watched here, so a recorder that has
    // ended shows up as a timeout.
    while (frames_recorded() < frames) {
        if (Clock::now() >= deadline) return false;
        sleep_ms(2);
    }
    return true;
}

bool Recording::wait_for_more_seconds(double seconds, std::chrono::milliseconds timeout) const {
    // Adding 0.5 rounds to the nearest frame: 0.0333 s at 44100 Hz is 1468.53 frames and becomes
    // 1469.
    const auto more = static_cast<std::size_t>(seconds * rate_ + 0.5);
    return wait_for_frames(frames_recorded() + more, timeout);
}

sfxd::Result<AudioBuffer> Recording::stop() {
    if (stopped_) return sfxd::fail("the recording was already stopped");
    // Set first, so a recording can be stopped once, whether or not the steps below succeed.
    stopped_ = true;
    // Taken before the signal, so the time the recorder needs to finish is not counted as recorded
    // time.
    const auto ran = Clock::now() - started_at_;
    // parec and pw-record end their main loop on SIGINT and write out what they hold.
    recorder_.send_signal(SIGINT);
    ExitResult exit = recorder_.wait(std::chrono::seconds(3));
    // Only a timeout is a failure. The exit status is not looked at, because a recorder that lost
    // its server may end with an error and still have left usable frames.
    if (exit.timed_out) return sfxd::fail("the recorder did not end on SIGINT; stderr: " + recorder_.stderr_text());

    std::ifstream in(raw_path_, std::ios::binary);
    if (!in) return sfxd::fail("cannot read " + raw_path_.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    AudioBuffer audio{rate_, channels_, {}};
    // Dividing before multiplying is what drops the partial frame: 20 bytes in stereo are 20 / 8 =
    // 2 frames, so 4 samples or 16 bytes are copied and 4 are left behind.
    const std::size_t frame_bytes = sizeof(float) * static_cast<std::size_t>(channels_);
    // A frame cut off by the stop is dropped.
    audio.samples.resize(bytes.size() / frame_bytes * static_cast<std::size_t>(channels_));
    // The bytes are copied as they stand, so the host's float layout has to be the recorder's,
    // little-endian for parec's float32le.
    std::memcpy(audio.samples.data(), bytes.data(), audio.samples.size() * sizeof(float));
    note_recording_stopped(ran, frames_at_start_, audio.frames(), rate_);

    WavFormat format;
    format.sample_format = WavSampleFormat::f32;
    // The raw file is removed only after this succeeds, so a failed write leaves the recorded
    // frames on disk.
    if (!write_wav(wav_path_, audio, format)) return sfxd::fail("cannot write " + wav_path_.string());
    std::error_code ec;
    fs::remove(raw_path_, ec);
    return audio;
}

}  // namespace sfxd::test
