#pragma once
// A private PulseAudio server for end-to-end audio tests: its own temp folder
// as XDG_RUNTIME_DIR and HOME, no user or system start-up script, one null
// sink, the native protocol on a unix socket, no autospawn, never idle-exits.
// Clients (the daemon, pactl, parec, aplay) reach it through client_env(),
// which by default also routes ALSA's "default" device to it.
//
// How "default" reaches the server: client_env() sets ALSA_CONFIG_PATH to a
// standalone configuration (AlsaConfig::pulse_default()) whose "default" is
// the PulseAudio plugin, and PULSE_SERVER to this server's socket. Debian's
// own configuration would do the same through the pulseaudio package's hook
// in /etc/alsa/conf.d, but only where that package's files are installed and
// no other sound server's configuration takes precedence, and the hook only
// looks for a server when a process first loads its configuration; the
// tests depend on none of that. A test that gives its own ALSA_CONFIG_PATH
// after client_env() replaces this one.
//
//   auto server = PulseServer::start();
//   ASSERT_TRUE(server.ok()) << server.error();
//   auto recording = server->start_recording(dir.file("out.wav"));
//   ... run the daemon with server->client_env() ...
//   auto audio = recording->stop();

#include "common/result.hpp"
#include "support/alsa_config.hpp"
#include "support/daemon_process.hpp"
#include "support/sound_server.hpp"
#include "support/wav_file.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sfxd::test {

class PulseServer final : public SoundServer {
public:
    struct Options {
        std::string sink_name = "sfxd_test";
        int rate = 44100;
        int channels = 2;
        std::string sample_format = "s16le";  // PulseAudio's names: u8, s16le, s24le, s32le, float32le
        // client_env() names an ALSA configuration whose "default" is this server.
        bool route_alsa_default = true;
        // Off by default: when a stream connects, a sink with rewinds re-renders
        // what it had mixed ahead, and the monitor, which has already delivered
        // part of that, loses the first 1-5 ms of the new stream. Without
        // rewinds a new stream starts after the block mixed ahead (5 ms while
        // a recording runs) and the recording holds every sample played.
        bool rewinds = false;
        std::chrono::milliseconds start_timeout = std::chrono::seconds(10);
    };

    static sfxd::Result<PulseServer> start();
    static sfxd::Result<PulseServer> start(Options options);

    PulseServer(PulseServer&& other) noexcept = default;
    PulseServer& operator=(PulseServer&& other) noexcept = default;

    // What a client needs in its environment to reach this server: PULSE_SERVER,
    // PULSE_CLIENTCONFIG (autospawn off), XDG_RUNTIME_DIR, HOME,
    // PULSE_RUNTIME_PATH and, unless turned off, ALSA_CONFIG_PATH.
    ServerKind kind() const override { return ServerKind::pulseaudio; }
    std::vector<std::pair<std::string, std::string>> client_env() const override;

    const Options& options() const { return options_; }
    const std::string& sink_name() const { return options_.sink_name; }
    std::string monitor_source() const { return options_.sink_name + ".monitor"; }
    std::filesystem::path socket_path() const;
    std::filesystem::path alsa_config_path() const;  // AlsaConfig::pulse_default(), written at start

    // A new server on the same socket with the same sink (the old one is killed first if running).
    sfxd::Result<void> restart();

    // Runs pactl against this server; its stdout, or the failure with its stderr.
    sfxd::Result<std::string> pactl(std::vector<std::string> args) const;
    sfxd::Result<void> set_default_sink(std::string_view name) const;
    // Another null sink at the server's rate and channel count; returns the module index.
    sfxd::Result<std::uint32_t> load_null_sink(std::string_view name) const;
    // Playback streams connected now (pactl list short sink-inputs). The
    // recorder's start-up can add one for a few milliseconds.
    sfxd::Result<std::size_t> sink_input_count() const override;
    // The client column of `pactl list short sink-inputs`.
    sfxd::Result<std::set<std::string>> playback_clients() const override;

    // Records the sink's monitor; the WAV is written to `wav_path` by stop().
    // Returns once samples are flowing. A null sink left idle without a
    // low-latency client mixes 2-second blocks ahead and its monitor delivers
    // nothing until that block has passed; when no sample comes within 100 ms
    // the sink is suspended and resumed once, which restarts its clock at the
    // recorder's 5 ms.
    sfxd::Result<Recording> start_recording(const std::filesystem::path& wav_path) const override;

    // AlsaConfig::broken_default_with_pulse_fallback(): its PulseAudio PCM reaches this server.
    AlsaConfig broken_default_with_fallback(std::string_view fallback_name,
                                            std::string_view description) const override;

private:
    explicit PulseServer(Options options);
    sfxd::Result<void> launch();

    Options options_;
};

}  // namespace sfxd::test
