#pragma once
// A private, headless PipeWire server for end-to-end audio tests: Debian's
// packages unpacked into a cache folder (never installed), run from there
// with our own configuration in a temp folder of its own: no D-Bus, no
// hardware, real-time threads only where the process may have them, one null sink ("test-sink") that drives the
// graph at 48 kHz with the default quantum of 1024 frames.
//
// What a session manager would do, nobody does here: the server's
// configuration makes the sink's adapter create its own ports, the clients'
// configuration makes every stream create its own, and the harness's
// PipeWireLinker (a thread reading two `pw-link -m` monitors) links each new
// output port to the sink's playback port and each new input port to the
// sink's monitor port of its channel.
//
// How "default" reaches the server: client_env() sets ALSA_CONFIG_PATH to a
// standalone configuration whose "default" is pipewire-alsa's plugin, loaded
// by path from the unpacked packages, and LD_LIBRARY_PATH, SPA_PLUGIN_DIR,
// PIPEWIRE_MODULE_DIR and PIPEWIRE_CONFIG_DIR so that the plugin finds its
// library, plugins, modules and client configuration there, and
// PIPEWIRE_RUNTIME_DIR for the socket.
//
// Threads: everything is called from the test's main thread; the linker runs
// on a thread of its own, owned by the server object, that only reads its
// monitors and spawns pw-link. All of it allocates freely.
//
//   SFXD_SKIP_WITHOUT_PIPEWIRE();
//   auto server = PipeWireServer::start();
//   ASSERT_TRUE(server.ok()) << server.error();
//   auto recording = server->start_recording(dir.file("out.wav"));

#include "common/result.hpp"
#include "harness/pipewire_linker.hpp"
#include "support/alsa_config.hpp"
#include "support/daemon_process.hpp"
#include "support/sound_server.hpp"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sfxd::test {

// Where the unpacked packages are.
struct PipeWireInstall {
    std::filesystem::path root;  // holds usr/bin, usr/lib/x86_64-linux-gnu, ...

    std::filesystem::path bin(std::string_view program) const;
    std::filesystem::path lib() const;
};

class PipeWireServer final : public SoundServer {
public:
    struct Options {
        std::string sink_name = "test-sink";
        int rate = 48000;
        int channels = 2;      // FL FR
        int quantum = 1024;    // the graph's default block, frames
        int min_quantum = 32;  // what a client asking for less latency can get
        int max_quantum = 2048;
        // Frames the recorder asks for: the default quantum, so that the
        // recorder never lowers the graph's block below what the daemon asks.
        int recorder_latency = 1024;
        std::chrono::milliseconds start_timeout = std::chrono::seconds(10);
    };

    // The unpacked packages, fetched on first use (once per process) by
    // scripts/fetch-pipewire into $SFXD_PIPEWIRE_CACHE, else
    // $XDG_CACHE_HOME/sfxd-pipewire, else /var/tmp/sfxd-pipewire.
    static sfxd::Result<PipeWireInstall> install();
    // Why the tests cannot have a PipeWire server here, or nothing.
    static std::optional<std::string> unavailable();
    // Missing packages fail the tests instead of skipping them: under CI
    // (CI set and not "false") or with SFXD_REQUIRE_PIPEWIRE=1.
    static bool required();

    static sfxd::Result<PipeWireServer> start();
    static sfxd::Result<PipeWireServer> start(Options options);

    // Gone or stopped, the linker stops before the server does.
    PipeWireServer(PipeWireServer&& other) noexcept = default;
    PipeWireServer& operator=(PipeWireServer&& other) noexcept = default;

    ServerKind kind() const override { return ServerKind::pipewire; }
    // LD_LIBRARY_PATH (the packages' libraries first), SPA_PLUGIN_DIR,
    // PIPEWIRE_MODULE_DIR, PIPEWIRE_CONFIG_DIR, PIPEWIRE_RUNTIME_DIR,
    // XDG_RUNTIME_DIR, HOME and ALSA_CONFIG_PATH.
    std::vector<std::pair<std::string, std::string>> client_env() const override;

    const Options& options() const { return options_; }
    const std::string& sink_name() const { return options_.sink_name; }
    std::filesystem::path socket_path() const;
    std::filesystem::path alsa_config_path() const;  // "default" is the PipeWire plugin, written at start
    // The links the linker asked for ("out -> in" by port name) and its failures, in order.
    std::vector<std::string> linker_log() const;
    // Links from any port into a port of the node named `node` (pw-link -l).
    std::size_t links_into(std::string_view node) const;

    // Runs a tool of the packages (pw-link, pw-cli, pw-dump...) against this
    // server; its stdout, or the failure with its stderr.
    sfxd::Result<std::string> run_tool(std::string_view program, std::vector<std::string> args) const;

    // Playback streams are the nodes of media class Stream/Output/Audio.
    sfxd::Result<std::size_t> sink_input_count() const override;
    sfxd::Result<std::set<std::string>> playback_clients() const override;

    // pw-record of the sink's monitor ports, raw float32 at the sink's rate
    // and channels; returns once the linker has linked every channel of it
    // and samples are flowing.
    sfxd::Result<Recording> start_recording(const std::filesystem::path& wav_path) const override;

    // "default" broken (a hw PCM on a card that does not exist); the hints
    // list "null" and then `fallback_name`, a PipeWire plugin PCM on this
    // server described as `description`.
    AlsaConfig broken_default_with_fallback(std::string_view fallback_name,
                                            std::string_view description) const override;

private:
    PipeWireServer(Options options, PipeWireInstall install);
    sfxd::Result<void> launch();
    void stop_helpers() override { linker_.reset(); }
    // Where the packages' parts and this server's folders are, for the server and its clients.
    std::vector<std::pair<std::string, std::string>> paths_env() const;
    std::string plugin_pcm(std::string_view name, std::string_view description) const;

    Options options_;
    PipeWireInstall install_;
    std::unique_ptr<harness::PipeWireLinker> linker_;
};

}  // namespace sfxd::test

// In a test body: skips the test, with the reason, when PipeWire's packages
// cannot be had here; fails it instead where they must be (PipeWireServer::required()).
#define SFXD_SKIP_WITHOUT_PIPEWIRE()                                               \
    do {                                                                           \
        if (auto sfxd_missing = ::sfxd::test::PipeWireServer::unavailable()) {     \
            if (::sfxd::test::PipeWireServer::required()) FAIL() << *sfxd_missing; \
            GTEST_SKIP() << "no PipeWire server here: " << *sfxd_missing;          \
        }                                                                          \
    } while (false)
