#pragma once
// What the end-to-end tests need of a private sound server, whichever it is:
// PulseAudio (PulseServer) or PipeWire (PipeWireServer). Each one owns its
// processes and its temp folder; a client (the daemon, aplay) reaches it
// through client_env(), whose ALSA "default" plays into the server's null
// sink, and the sink's monitor is recorded to float32 WAV by start_recording().
// The base owns what every server has: a fresh temp folder, the server's
// process and its stop (SIGTERM, SIGKILL after a deadline, by pid).
// Everything here runs on the test's main thread; it spawns processes and
// allocates freely.
//
//   auto server = start_sound_server(ServerKind::pipewire);
//   ASSERT_TRUE(server.ok()) << server.error();
//   auto recording = (*server)->start_recording(dir.file("out.wav"));
//   ... run the daemon with (*server)->client_env() ...

#include "common/result.hpp"
#include "output/lane_policy.hpp"
#include "support/alsa_config.hpp"
#include "support/daemon_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_file.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sfxd::test {

// The streams a running daemon keeps on a sound server once it has played a
// loop: its first lane and the spare lanes it keeps at hand while a loop
// plays (see the output stream's contract); before the first loop, the first
// lane alone.
inline constexpr std::size_t kDaemonStreams = 1 + output::kSpareLanes;

enum class ServerKind { pulseaudio, pipewire };

// kDaemonStreams on `kind`'s server: behind PipeWire the loop's lane takes
// the one-shots played over it (its device takes back what it has not
// played), and no spare lanes are kept.
inline std::size_t daemon_streams(ServerKind kind) { return kind == ServerKind::pipewire ? 1 : kDaemonStreams; }
// "PulseAudio" or "PipeWire": usable in test names.
std::string_view server_kind_name(ServerKind kind);

// The sink's monitor recorded to a file, at the sink's rate and channel count
// in float32. Frames arrive in the order and at the pace the sink plays them,
// without gaps; the recording holds what the sink mixed from shortly before
// start_recording() returned. frames_recorded() trails the sink's clock by
// the recorder's block and the server's (PulseAudio: a few milliseconds while
// the recorder runs; PipeWire: up to two graph cycles, 21 ms each at its
// default quantum), so a position taken from it is early by that much.
class Recording {
public:
    ~Recording();  // a recorder still running is stopped; no WAV is written then
    Recording(Recording&& other) noexcept;
    Recording& operator=(Recording&& other) noexcept;
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    int rate() const { return rate_; }
    int channels() const { return channels_; }

    // Frames written to the file so far: the position in the recording that
    // corresponds to "now", give or take the monitor's delivery latency.
    std::size_t frames_recorded() const;
    double seconds_recorded() const { return static_cast<double>(frames_recorded()) / rate_; }
    // Waits until at least `frames` frames have been recorded.
    bool wait_for_frames(std::size_t frames, std::chrono::milliseconds timeout) const;
    // Waits until `seconds` more have been recorded than when called.
    bool wait_for_more_seconds(double seconds, std::chrono::milliseconds timeout) const;

    // Ends the recorder, writes a complete float32 WAV to the path given at the
    // start and returns what was recorded. A recorder whose server went away
    // has ended by itself; stop() still returns what it got until then.
    sfxd::Result<AudioBuffer> stop();
    const std::filesystem::path& wav_path() const { return wav_path_; }

private:
    friend class PulseServer;
    friend class PipeWireServer;
    // `recorder` writes raw interleaved float32 frames to `raw_path` and ends on SIGINT.
    Recording(DaemonProcess recorder, std::filesystem::path raw_path, std::filesystem::path wav_path, int rate,
              int channels);
    // Data flows from here on: stop() checks the frames it got against the clock from this moment.
    void mark_started();

    DaemonProcess recorder_;
    std::filesystem::path raw_path_;
    std::filesystem::path wav_path_;
    int rate_;
    int channels_;
    bool stopped_ = false;
    std::chrono::steady_clock::time_point started_at_ = std::chrono::steady_clock::now();
    std::size_t frames_at_start_ = 0;
};

class SoundServer {
public:
    virtual ~SoundServer();  // stops a running server (SIGTERM, then SIGKILL) and removes its folder

    virtual ServerKind kind() const = 0;
    // What a client needs in its environment to play into the sink through
    // ALSA's "default".
    virtual std::vector<std::pair<std::string, std::string>> client_env() const = 0;
    // Records the sink's monitor; returns once samples are flowing.
    virtual sfxd::Result<Recording> start_recording(const std::filesystem::path& wav_path) const = 0;
    // Playback streams connected now (the recorder's is not one).
    virtual sfxd::Result<std::size_t> sink_input_count() const = 0;
    bool wait_for_sink_input_count(std::size_t count, std::chrono::milliseconds timeout) const;
    // The clients (by the server's id) that have a playback stream now.
    virtual sfxd::Result<std::set<std::string>> playback_clients() const = 0;
    // An ALSA configuration whose "default" is broken (a hw PCM on a card
    // that does not exist) and whose hints list "null" and then
    // `fallback_name`, a PCM of this server's ALSA plugin described as
    // `description`.
    virtual AlsaConfig broken_default_with_fallback(std::string_view fallback_name,
                                                    std::string_view description) const = 0;

    const std::filesystem::path& dir() const { return dir_.path(); }
    pid_t pid() const { return process_.pid(); }
    bool running() { return !stopped_ && process_.running(); }
    std::string log() const { return process_.stderr_text(); }  // the server's own messages
    // The server's helpers first, then SIGTERM, SIGKILL after `grace`; reaped either way.
    sfxd::Result<void> stop(std::chrono::milliseconds grace = std::chrono::seconds(2));
    // SIGKILL at once and reaped: clients see their device vanish. Helpers stay.
    void kill();

protected:
    // `program` names the server in messages; its folder is a fresh
    // "`prefix`-XXXXXX" with room for a socket path inside.
    SoundServer(std::string program, std::string_view prefix);
    SoundServer(SoundServer&& other) noexcept;
    SoundServer& operator=(SoundServer&& other) noexcept;
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // Creates these folders of dir() (mode 0700) and checks that `socket`,
    // `spare` bytes longer, fits a unix socket's path.
    sfxd::Result<void> make_folders(std::initializer_list<const char*> names, const std::filesystem::path& socket,
                                    std::size_t spare = 0) const;
    // Starts the server's process with stdin and stdout on /dev/null and
    // waits until `ready` holds (polled every 5 ms); stops it again when it
    // ends first or `timeout` passes, failing with `not_ready` and its log.
    sfxd::Result<void> launch_process(std::string program_path, std::vector<std::string> args, const EnvOverrides& env,
                                      std::chrono::milliseconds timeout, const std::function<bool()>& ready,
                                      std::string_view not_ready);
    // What runs beside the server and goes first when it stops (the PipeWire linker).
    virtual void stop_helpers() {}

    static bool write_text(const std::filesystem::path& path, std::string_view text);

private:
    std::string program_;
    TempDir dir_;
    DaemonProcess process_;
    bool stopped_ = true;
};

// Starts a server of `kind` with its default options.
sfxd::Result<std::unique_ptr<SoundServer>> start_sound_server(ServerKind kind);

}  // namespace sfxd::test
