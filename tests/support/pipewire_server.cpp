/*
 * Runs a private PipeWire server out of unpacked packages and lets tests play to it, inspect its
 * nodes and record its sink. Starting goes in a fixed order: get the packages, make the folders,
 * write the server, client and ALSA configurations, spawn the server, wait for the sink's ports,
 * then start the linker. The server and its clients find each other through environment variables
 * built in one place, with the ALSA configuration added for clients only. Queries run the
 * packages' own command line tools and parse their text. A recording counts as started only after
 * the linker has connected it and frames have arrived.
 */
#include "support/pipewire_server.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace sfxd::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* lib_subdir = "usr/lib/x86_64-linux-gnu";
// The server's socket name in PIPEWIRE_RUNTIME_DIR; clients default to it.
constexpr const char* core_name = "pipewire-0";

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The value of audio.position for the sink, so 4 channels give "[ AUX0 AUX1 AUX2 AUX3 ]". It has
// to name the same channels in the same order as channel_names(), because launch() waits for a
// port named from that list.
std::string channel_positions(int channels) {
    if (channels == 1) return "[ MONO ]";
    if (channels == 2) return "[ FL FR ]";
    std::string list = "[";
    for (int c = 0; c < channels; ++c) list += " AUX" + std::to_string(c);
    return list + " ]";
}

// The same channels as separate names, for port names and for the linker. Needs at least one
// channel: launch() takes back() of the result, which is undefined on an empty list.
std::vector<std::string> channel_names(int channels) {
    if (channels == 1) return {"MONO"};
    if (channels == 2) return {"FL", "FR"};
    std::vector<std::string> names;
    for (int c = 0; c < channels; ++c) names.push_back("AUX" + std::to_string(c));
    return names;
}

// Nodes as `pw-cli ls Node` lists them: one block per node, a line "id N,
// type ..." and then `key = "value"` lines of its properties.
std::vector<std::vector<std::pair<std::string, std::string>>> parse_nodes(const std::string& listing) {
    std::vector<std::vector<std::pair<std::string, std::string>>> nodes;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        // An "id" line only opens a new block; its own content is not kept. The property lines
        // that follow go to the last block opened.
        if (line.compare(first, 3, "id ") == 0) {
            nodes.emplace_back();
            continue;
        }
        const std::size_t equals = line.find(" = ", first);
        // Drops whatever comes before the first "id" line, where there is no block to add to, and
        // lines that are not a key and a value.
        if (nodes.empty() || equals == std::string::npos) continue;
        // Skips the three characters of " = ". An indented line node.name = "test-sink" is stored
        // as the pair node.name and test-sink, without the indent and the quotes.
        std::string value = line.substr(equals + 3);
        // The size check keeps a lone quote character whole: it would be both front and back, and
        // taking 2 from a size of 1 would wrap round.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        nodes.back().emplace_back(line.substr(first, equals - first), std::move(value));
    }
    return nodes;
}

// The first match wins. An absent key gives an empty string, which callers cannot tell from an
// empty value.
std::string property(const std::vector<std::pair<std::string, std::string>>& node, std::string_view key) {
    for (const auto& [name, value] : node) {
        if (name == key) return value;
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------- the packages

fs::path PipeWireInstall::bin(std::string_view program) const { return root / "usr/bin" / program; }

fs::path PipeWireInstall::lib() const { return root / lib_subdir; }

sfxd::Result<PipeWireInstall> PipeWireServer::install() {
    // Fetched once per process: a second try would only fail the same way.
    static const sfxd::Result<PipeWireInstall> found = []() -> sfxd::Result<PipeWireInstall> {
        const fs::path script = fs::path(SFXD_SOURCE_DIR) / "scripts" / "fetch-pipewire";
        // Standard output carries the folder's path and standard error the reason for a failure.
        // The limit is generous because the script may have to download the packages.
        RunResult fetch = run_process(script.string(), {}, {}, {}, std::chrono::minutes(5));
        std::string root = fetch.stdout_text;
        while (!root.empty() && (root.back() == '\n' || root.back() == '\r')) root.pop_back();
        // Success without a path counts as a failure too: with an empty root, bin() would give the
        // relative path "usr/bin/..." and depend on the current folder.
        if (!fetch.exit.exited_with(0) || root.empty()) {
            return sfxd::fail("scripts/fetch-pipewire " + fetch.exit.describe() + ": " + fetch.stderr_text);
        }
        return PipeWireInstall{root};
    }();
    return found;
}

// Calls install(), so the first call in a process may take as long as the fetch does; later calls
// read the kept result.
std::optional<std::string> PipeWireServer::unavailable() {
    auto found = install();
    if (found) return std::nullopt;
    return found.error();
}

bool PipeWireServer::required() {
    const char* ci = std::getenv("CI");
    const char* require = std::getenv("SFXD_REQUIRE_PIPEWIRE");
    // An empty CI counts as unset, and "false" is the one other value that turns it off, so CI=0
    // still requires the packages. The second variable has to be exactly "1".
    return (ci != nullptr && *ci != '\0' && std::string_view(ci) != "false") ||
           (require != nullptr && std::string_view(require) == "1");
}

// ---------------------------------------------------------------- server

PipeWireServer::PipeWireServer(Options options, PipeWireInstall install)
    : SoundServer("pipewire", "sfxd-pw"), options_(std::move(options)), install_(std::move(install)) {}

sfxd::Result<PipeWireServer> PipeWireServer::start() { return start(Options{}); }

sfxd::Result<PipeWireServer> PipeWireServer::start(Options options) {
    auto found = install();
    if (!found) return sfxd::fail("PipeWire's packages cannot be had: " + found.error());
    PipeWireServer server(std::move(options), *found);
    const fs::path& dir = server.dir();
    // Room for the socket's ".lock".
    if (auto made = server.make_folders({"run", "home", "config", "conf"}, server.socket_path(), 5); !made) {
        return sfxd::fail(made.take_error());
    }
    const Options& o = server.options_;
    const std::string positions = channel_positions(o.channels);
    // Real-time data threads where the process may have them (root, or an
    // RLIMIT_RTPRIO), as a desktop's rtkit would grant: without them a busy
    // machine delays the graph's 5 ms cycles and the sink plays holes. No
    // right: the module steps aside.
    const std::string rt_module =
        "    { name = libpipewire-module-rt args = { nice.level = -11 rt.prio = 88 } flags = [ ifexists nofail ] }\n";
    // Used in both the server's and the clients' configuration. The library names are relative and
    // are looked up under SPA_PLUGIN_DIR, which paths_env() points at the unpacked packages.
    const std::string spa_libs = "context.spa-libs = {\n"
                                 "    audio.convert.* = audioconvert/libspa-audioconvert\n"
                                 "    support.*       = support/libspa-support\n"
                                 "}\n";

    // The server: no D-Bus, no locked memory (a test runs without that
    // right), no device monitors; a dummy driver for nodes linked to
    // nothing, and the null sink as the graph's driver.
    std::ostringstream conf;
    // The only allowed rate is the default rate, so a client with another rate is resampled
    // instead of switching the graph. The sink's driver priority of 30000 beats the dummy's 20000,
    // so nodes linked to the sink follow the sink's clock. The sink's name goes between quotes
    // unescaped, so it must not contain a quote itself.
    conf << "context.properties = {\n"
            "    core.daemon = true\n"
            "    core.name = "
         << core_name
         << "\n"
            "    support.dbus = false\n"
            "    mem.allow-mlock = false\n"
            "    link.max-buffers = 16\n"
            "    log.level = 2\n"
            "    default.clock.rate = "
         << o.rate
         << "\n"
            "    default.clock.allowed-rates = [ "
         << o.rate
         << " ]\n"
            "    default.clock.quantum = "
         << o.quantum
         << "\n"
            "    default.clock.min-quantum = "
         << o.min_quantum
         << "\n"
            "    default.clock.max-quantum = "
         << o.max_quantum
         << "\n"
            "}\n"
         << spa_libs << "context.modules = [\n"
         << rt_module
         << "    { name = libpipewire-module-protocol-native }\n"
            "    { name = libpipewire-module-metadata }\n"
            "    { name = libpipewire-module-spa-node-factory }\n"
            "    { name = libpipewire-module-client-node }\n"
            "    { name = libpipewire-module-access args = { } }\n"
            "    { name = libpipewire-module-adapter }\n"
            "    { name = libpipewire-module-link-factory }\n"
            "]\n"
            "context.objects = [\n"
            "    { factory = metadata args = { metadata.name = default } }\n"
            "    { factory = spa-node-factory\n"
            "      args = { factory.name = support.node.driver node.name = Dummy-Driver\n"
            "               node.group = pipewire.dummy priority.driver = 20000 } }\n"
            "    { factory = adapter\n"
            "      args = {\n"
            "          factory.name = support.null-audio-sink\n"
            "          node.name = \""
         << o.sink_name
         << "\"\n"
            "          node.description = \""
         << o.sink_name
         << "\"\n"
            "          media.class = Audio/Sink\n"
            "          audio.position = "
         << positions
         << "\n"
            "          audio.rate = "
         << o.rate
         << "\n"
            "          object.linger = true\n"
            "          node.driver = true\n"
            "          priority.driver = 30000\n"
            "          priority.session = 1000\n"
            "          monitor.channel-volumes = true\n"
            // Without a session manager nobody configures the adapter's ports: it makes its own.
            "          adapter.auto-port-config = { mode = dsp monitor = true control = false position = preserve }\n"
            "      } }\n"
            "]\n";

    // The clients: pw-record and pw-link read client.conf, the ALSA plugin
    // client-rt.conf. Each stream makes its own (DSP) ports, or it gets none.
    const std::string client_conf = "context.properties = {\n"
                                    "    log.level = 0\n"
                                    "}\n" +
                                    spa_libs + "context.modules = [\n" + rt_module +
                                    "    { name = libpipewire-module-protocol-native }\n"
                                    "    { name = libpipewire-module-client-node }\n"
                                    "    { name = libpipewire-module-adapter }\n"
                                    "    { name = libpipewire-module-metadata }\n"
                                    "]\n"
                                    "filter.properties = { }\n"
                                    "stream.properties = {\n"
                                    "    adapter.auto-port-config = { mode = dsp monitor = false control = false "
                                    "position = preserve }\n"
                                    "}\n"
                                    "alsa.properties = { }\n";

    // Standalone, like AlsaConfig's presets: the system's alsa.conf would
    // pull in /etc/alsa/conf.d, whose PulseAudio hook re-points "default"
    // at a running PulseAudio.
    const std::string alsa_conf = server.plugin_pcm("!default", "Playback through the private PipeWire test server") +
                                  "ctl.!default {\n    type pipewire\n    server \"" + core_name + "\"\n}\n";

    // The server's file name must stay equal to PIPEWIRE_CONFIG_NAME in launch(), and the folder
    // to PIPEWIRE_CONFIG_DIR in paths_env(). The && chain stops at the first file that cannot be
    // written.
    const bool written = write_text(dir / "conf" / "sfxd-pipewire.conf", conf.str()) &&
                         write_text(dir / "conf" / "client.conf", client_conf) &&
                         write_text(dir / "conf" / "client-rt.conf", client_conf) &&
                         write_text(server.alsa_config_path(), alsa_conf);
    if (!written) return sfxd::fail("cannot write the server's configuration in " + dir.string());

    // Comes after the files because the server reads its configuration while it starts.
    if (auto launched = server.launch(); !launched) return sfxd::fail(launched.take_error());
    return server;
}

// Builds the ALSA text for one PCM on this server and a control device of the same name. It
// repeats the two type definitions each time, so the text works without any system configuration.
std::string PipeWireServer::plugin_pcm(std::string_view name, std::string_view description) const {
    const fs::path plugins = install_.lib() / "alsa-lib";
    std::string bare(name);
    // In ALSA's syntax a leading "!" makes a definition replace an earlier one. For "!default" the
    // PCM becomes "pcm.!default" and the control "ctl.default"; start() then appends a
    // "ctl.!default" that replaces the latter.
    if (!bare.empty() && bare[0] == '!') bare.erase(0, 1);
    std::ostringstream text;
    // A type defined by path: the plugin is not installed where ALSA looks.
    text << "pcm_type.pipewire {\n    lib \"" << (plugins / "libasound_module_pcm_pipewire.so").string() << "\"\n}\n"
         << "ctl_type.pipewire {\n    lib \"" << (plugins / "libasound_module_ctl_pipewire.so").string() << "\"\n}\n"
         << "pcm." << name << " {\n"
         << "    type pipewire\n"
         << "    server \"" << core_name
         << "\"\n"
         // Only informational (target.object) without a session manager: the linker decides.
         << "    playback_node \"" << options_.sink_name << "\"\n"
         << "    capture_node \"-1\"\n"
         << "    hint {\n        show on\n        description \"" << description << "\"\n    }\n"
         << "}\n"
         << "ctl." << bare << " {\n    type pipewire\n    server \"" << core_name << "\"\n}\n";
    return text.str();
}

AlsaConfig PipeWireServer::broken_default_with_fallback(std::string_view fallback_name,
                                                        std::string_view description) const {
    // The preset's text stays whole and the working PCM is appended under its own name. Passing
    // "default" as the name would touch the very entry that is meant to stay broken.
    return AlsaConfig(AlsaConfig::broken_default_only_null().text() + plugin_pcm(fallback_name, description));
}

// Must agree with two other places: core.name in the server's configuration and
// PIPEWIRE_RUNTIME_DIR in paths_env(). The server creates its socket from those, and launch()
// waits for this path.
fs::path PipeWireServer::socket_path() const { return dir() / "run" / core_name; }

fs::path PipeWireServer::alsa_config_path() const { return dir() / "asound.conf"; }

std::vector<std::pair<std::string, std::string>> PipeWireServer::paths_env() const {
    const fs::path& d = dir();
    const fs::path lib = install_.lib();
    // The packages' libraries first: the plugin and the tools link to them.
    std::string library_path = lib.string() + ":" + (lib / "pipewire-0.3").string();
    // An inherited value that is set but empty is left out: the trailing ":" would add an empty
    // entry, which the dynamic loader takes as the current folder.
    if (const char* inherited = std::getenv("LD_LIBRARY_PATH"); inherited != nullptr && *inherited != '\0') {
        library_path += ":" + std::string(inherited);
    }
    return {
        {"LD_LIBRARY_PATH", library_path},
        {"SPA_PLUGIN_DIR", (lib / "spa-0.2").string()},
        {"PIPEWIRE_MODULE_DIR", (lib / "pipewire-0.3").string()},
        {"PIPEWIRE_CONFIG_DIR", (d / "conf").string()},
        {"PIPEWIRE_RUNTIME_DIR", (d / "run").string()},
        {"XDG_RUNTIME_DIR", (d / "run").string()},
        {"XDG_CONFIG_HOME", (d / "config").string()},
        {"HOME", (d / "home").string()},
    };
}

// The server itself runs with paths_env() alone. Programs that open ALSA's "default", the tools
// and the recorder get this larger set.
std::vector<std::pair<std::string, std::string>> PipeWireServer::client_env() const {
    auto env = paths_env();
    env.emplace_back("ALSA_CONFIG_PATH", alsa_config_path().string());
    return env;
}

sfxd::Result<void> PipeWireServer::launch() {
    EnvOverrides env(paths_env());
    env.set("PIPEWIRE_CONFIG_NAME", "sfxd-pipewire.conf")
        // A user's settings must not reach the test server, nor it a user's session.
        .unset("PIPEWIRE_PROPS")
        .unset("PIPEWIRE_DEBUG")
        .unset("DBUS_SESSION_BUS_ADDRESS")
        .unset("DISPLAY")
        .unset("WAYLAND_DISPLAY");
    // Ready when the sink's last playback port is listed: the adapter makes
    // its ports a moment after the socket answers.
    const Options& o = options_;
    // For the default options this is "test-sink:playback_FR".
    const std::string last_port = o.sink_name + ":playback_" + channel_names(o.channels).back();
    // Taken before the spawn, so that waiting for the ports and waiting for the linker draw on the
    // same budget.
    const auto deadline = Clock::now() + o.start_timeout;
    auto launched = launch_process(
        install_.bin("pipewire").string(), {}, env, o.start_timeout,
        [&] {
            // The socket check is cheap and comes first, so pw-link is not spawned on each poll
            // while there is nothing to connect to. The error_code form reports a failed lookup as
            // false instead of throwing.
            std::error_code ec;
            if (!fs::exists(socket_path(), ec)) return false;
            auto inputs = run_tool("pw-link", {"-i"});
            // The newline makes the match run to the end of the port's name. A pw-link that fails
            // counts as not ready yet, and the next poll tries again.
            return inputs && inputs->find(last_port + "\n") != std::string::npos;
        },
        "the sink's ports did not appear");
    // No linker exists at this point, so linker_ stays null and linker_log() returns an empty
    // list.
    if (!launched) return launched;

    harness::PipeWireLinker::Options linking;
    linking.pw_link = install_.bin("pw-link").string();
    linking.pw_cli = install_.bin("pw-cli").string();
    // The linker gets its own copy of the environment, so its pw-link and pw-cli reach this server
    // and not one of the user's session.
    linking.env = EnvOverrides(client_env());
    linking.sink = o.sink_name;
    linking.sink_channels = channel_names(o.channels);
    // The value a default SpawnOptions carries, which start_recording() also leaves unchanged for
    // its recorder.
    linking.on_spawn_failure = SpawnOptions().on_spawn_failure;
    // Held by pointer, so moving the server object, as start() does when it returns, leaves the
    // linker and its thread at the same address.
    linker_ = std::make_unique<harness::PipeWireLinker>(std::move(linking));
    // What is left of start_timeout, which can be small or negative by now. If the ports took 9.7
    // s of 10 s, 300 ms remain and the wait below raises that to 1000 ms, so a slow server start
    // does not fail the linker at once.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!linker_->wait_until_listening(std::max(left, std::chrono::milliseconds(1000)))) {
        (void)stop();
        return sfxd::fail("the linker's pw-link monitors listed nothing");
    }
    return {};
}

// Empty also before launch() has made the linker and after stop_helpers() has dropped it, so a log
// needed for a failure message has to be read before the server stops.
std::vector<std::string> PipeWireServer::linker_log() const {
    return linker_ ? linker_->log() : std::vector<std::string>{};
}

sfxd::Result<std::string> PipeWireServer::run_tool(std::string_view program, std::vector<std::string> args) const {
    // Put together before args is moved into run_process() below; the failure message needs it
    // afterwards.
    std::string command(program);
    for (const auto& arg : args) command += " " + arg;
    RunResult run =
        run_process(install_.bin(program).string(), std::move(args), {}, client_env(), std::chrono::seconds(10));
    // Any end other than exit code 0 is a failure, and then the output the tool had already
    // written is dropped.
    if (!run.exit.exited_with(0)) return sfxd::fail(command + ": " + run.exit.describe() + ": " + run.stderr_text);
    return run.stdout_text;
}

std::size_t PipeWireServer::links_into(std::string_view node) const {
    auto links = run_tool("pw-link", {"-l"});
    // A failed pw-link reads as no links. That suits start_recording(), which polls until its
    // deadline, but a caller that expects zero cannot tell the two apart.
    if (!links) return 0;
    // "  |-> NODE:PORT" under each output port linked to NODE.
    const std::string needle = "|-> " + std::string(node) + ":";
    std::size_t count = 0;
    for (std::size_t at = links->find(needle); at != std::string::npos; at = links->find(needle, at + 1)) ++count;
    return count;
}

sfxd::Result<std::size_t> PipeWireServer::sink_input_count() const {
    auto listing = run_tool("pw-cli", {"ls", "Node"});
    if (!listing) return sfxd::fail(listing.take_error());
    std::size_t count = 0;
    // The comparison adds 0 or 1 per node. The recorder and the sink have other media classes, so
    // only playback streams are counted.
    for (const auto& node : parse_nodes(*listing)) count += property(node, "media.class") == "Stream/Output/Audio";
    return count;
}

sfxd::Result<std::set<std::string>> PipeWireServer::playback_clients() const {
    auto listing = run_tool("pw-cli", {"ls", "Node"});
    if (!listing) return sfxd::fail(listing.take_error());
    std::set<std::string> clients;
    for (const auto& node : parse_nodes(*listing)) {
        // A set of client ids, so a client with two playback streams appears once here but counts
        // as 2 in sink_input_count(). A stream without a client.id would add an empty string.
        if (property(node, "media.class") == "Stream/Output/Audio") clients.insert(property(node, "client.id"));
    }
    return clients;
}

sfxd::Result<Recording> PipeWireServer::start_recording(const fs::path& wav_path) const {
    // Shared by all servers of the process, so each recorder's node gets a name of its own.
    // links_into() searches by that name, and a reused one could count the links of an earlier
    // recorder.
    static std::atomic<unsigned> recordings{0};
    const std::string node = "sfxd-test-recorder-" + std::to_string(recordings.fetch_add(1));
    // The raw frames go next to the final file: "out.wav" gives "out.wav.raw". Appending with +=
    // keeps the original extension in the name.
    fs::path raw_path = wav_path;
    raw_path += ".raw";
    const Options& o = options_;
    SpawnOptions spawn;
    spawn.program = install_.bin("pw-record").string();
    spawn.stdin_io = Stdio::dev_null();
    spawn.stdout_io = Stdio::file(raw_path.string());  // "-": raw frames, no header
    DaemonProcess recorder =
        DaemonProcess::start({"--target", o.sink_name, "--rate", std::to_string(o.rate), "--channels",
                              std::to_string(o.channels), "--format", "f32", "--latency",
                              std::to_string(o.recorder_latency), "-P", "{ node.name = \"" + node + "\" }", "-"},
                             client_env(), std::move(spawn));
    // Takes over the recorder process, so the checks below reach it through recording, and each
    // early return drops both together.
    Recording recording(std::move(recorder), raw_path, wav_path, o.rate, o.channels);

    // Linked first: until then the recorder runs on no driver, or on the
    // dummy one, and records zeros.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        // Checked first on each round, so that a recorder that died is reported with its own
        // stderr and not as a link timeout five seconds later.
        if (!recording.recorder_.running()) return sfxd::fail("pw-record ended: " + recording.recorder_.stderr_text());
        // One link per channel is needed: with two channels, a single link would record one side
        // as silence. The deadline is tested after this, so links that appear in the last round
        // still count.
        if (links_into(node) >= static_cast<std::size_t>(o.channels)) break;
        if (Clock::now() >= deadline) {
            std::string links;
            // The linker's log tells whether it never saw the ports or asked for the links and
            // failed.
            for (const auto& line : linker_log()) links += "\n  " + line;
            return sfxd::fail("the recorder's ports were not linked within 5 s; the linker's log:" + links);
        }
        sleep_ms(2);
    }
    // Frames written up to now may be the zeros from before the links. With 2048 frames on file,
    // the wait is for frame 2049, which shows that data still arrives once the links exist.
    const std::size_t linked_at = recording.frames_recorded();
    if (!recording.wait_for_frames(linked_at + 1, std::chrono::seconds(2))) {
        return sfxd::fail("the monitor delivered no samples after the links; pw-record: " +
                          recording.recorder_.stderr_text());
    }
    // Left until frames are known to flow after the links, so the time spent on spawning and
    // linking lies before the marked start.
    recording.mark_started();
    return recording;
}

}  // namespace sfxd::test
