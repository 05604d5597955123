#include "support/pipewire_server.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace sfxd::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* lib_subdir = "usr/lib/x86_64-linux-gnu";
// The server's socket name in PIPEWIRE_RUNTIME_DIR; clients default to it.
constexpr const char* core_name = "pipewire-0";
// A unix socket path must fit sun_path (108 bytes with its terminator).
constexpr std::size_t max_socket_path = 100;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

fs::path server_root() {
    fs::path root = temp_root();
    // Room for "/sfxd-pw-XXXXXX/run/pipewire-0.lock".
    if (root.string().size() + 40 > max_socket_path) return fs::path("/tmp");
    return root;
}

std::string channel_positions(int channels) {
    if (channels == 1) return "[ MONO ]";
    if (channels == 2) return "[ FL FR ]";
    std::string list = "[";
    for (int c = 0; c < channels; ++c) list += " AUX" + std::to_string(c);
    return list + " ]";
}

std::vector<std::string> channel_names(int channels) {
    if (channels == 1) return {"MONO"};
    if (channels == 2) return {"FL", "FR"};
    std::vector<std::string> names;
    for (int c = 0; c < channels; ++c) names.push_back("AUX" + std::to_string(c));
    return names;
}

// The sink's channels a stream's port of channel `channel` goes to: like a
// session manager's channel mix for the layouts the tests use.
std::vector<std::string> sink_channels_for(std::string_view channel, const std::vector<std::string>& sink) {
    auto has = [&](std::string_view name) { return std::find(sink.begin(), sink.end(), name) != sink.end(); };
    if (has(channel)) return {std::string(channel)};
    if (sink.size() == 1) return sink;
    if (channel == "MONO" || channel == "FC" || channel.rfind("UNK", 0) == 0) return {sink[0], sink[1]};
    if (channel == "RL" || channel == "SL" || channel == "FLC" || channel == "RLC") return {sink[0]};
    if (channel == "RR" || channel == "SR" || channel == "FRC" || channel == "RRC") return {sink[1]};
    if (channel.rfind("AUX", 0) == 0) {
        const int n = std::atoi(std::string(channel.substr(3)).c_str());
        return {sink[static_cast<std::size_t>(n) % sink.size()]};
    }
    return {};
}

// Nodes as `pw-cli ls Node` lists them: one block per node, a line "id N,
// type ..." and then `key = "value"` lines of its properties.
std::vector<std::vector<std::pair<std::string, std::string>>> parse_nodes(const std::string& listing) {
    std::vector<std::vector<std::pair<std::string, std::string>>> nodes;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        if (line.compare(first, 3, "id ") == 0) {
            nodes.emplace_back();
            continue;
        }
        const std::size_t equals = line.find(" = ", first);
        if (nodes.empty() || equals == std::string::npos) continue;
        std::string value = line.substr(equals + 3);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        nodes.back().emplace_back(line.substr(first, equals - first), std::move(value));
    }
    return nodes;
}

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
        RunResult fetch = run_process(script.string(), {}, {}, {}, std::chrono::minutes(5));
        std::string root = fetch.stdout_text;
        while (!root.empty() && (root.back() == '\n' || root.back() == '\r')) root.pop_back();
        if (!fetch.exit.exited_with(0) || root.empty()) {
            return sfxd::fail("scripts/fetch-pipewire " + fetch.exit.describe() + ": " + fetch.stderr_text);
        }
        return PipeWireInstall{root};
    }();
    return found;
}

std::optional<std::string> PipeWireServer::unavailable() {
    auto found = install();
    if (found) return std::nullopt;
    return found.error();
}

bool PipeWireServer::required() {
    const char* ci = std::getenv("CI");
    const char* require = std::getenv("SFXD_REQUIRE_PIPEWIRE");
    return (ci != nullptr && *ci != '\0' && std::string_view(ci) != "false") ||
           (require != nullptr && std::string_view(require) == "1");
}

// ---------------------------------------------------------------- the linker

// Reads `pw-link -m -I -o` and `pw-link -m -I -i` ("= ID NODE:PORT" for the
// ports there at its start, "+ ID NODE:PORT" for each new one, "- ..." for
// one gone) and links the ports of each new node other than the sink to the
// sink's ports of their channels. All ports of a node are linked at once,
// once the node has shown no new port for a few milliseconds: a stream
// starts at its first link, and a channel linked a graph cycle after another
// would lose that cycle. The links go through one pw-cli kept running, fed on its
// stdin, so that they are made within the same moment (a pw-link per link
// takes milliseconds to start). Its thread owns the three processes.
class PipeWireServer::Linker {
public:
    Linker(const PipeWireInstall& install, const EnvOverrides& env, std::string sink,
           std::vector<std::string> channels)
        : sink_(std::move(sink)), channels_(std::move(channels)) {
        SpawnOptions monitor;
        monitor.program = install.bin("pw-link").string();
        monitor.stdin_io = Stdio::dev_null();
        outputs_ = DaemonProcess::start({"-m", "-I", "-o"}, env, monitor);
        inputs_ = DaemonProcess::start({"-m", "-I", "-i"}, env, monitor);
        SpawnOptions cli;
        cli.program = install.bin("pw-cli").string();
        cli_ = DaemonProcess::start({}, env, cli);
        thread_ = std::thread([this] { run(); });
    }
    ~Linker() {
        stop_.store(true);
        thread_.join();
        cli_.terminate(std::chrono::seconds(1));
        outputs_.terminate(std::chrono::seconds(1));
        inputs_.terminate(std::chrono::seconds(1));
    }
    Linker(const Linker&) = delete;
    Linker& operator=(const Linker&) = delete;

    // Both monitors have listed the sink's ports: every port from now on is seen.
    bool wait_until_listening(std::chrono::milliseconds timeout) const {
        const auto deadline = Clock::now() + timeout;
        while (!listening_.load()) {
            if (Clock::now() >= deadline) return false;
            sleep_ms(2);
        }
        return true;
    }

    // The links asked for, in order, and what pw-cli answered.
    std::vector<std::string> log() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> lines = log_;
        lines.push_back("pw-cli said: " + cli_.stdout_text() + cli_.stderr_text());
        return lines;
    }

private:
    struct Port {
        std::string id;
        std::string name;
        std::string channel;
    };
    struct Monitor {
        bool outputs = false;
        std::size_t consumed = 0;
        bool saw_sink = false;
        struct Node {
            std::string name;
            std::vector<Port> ports;
            Clock::time_point last_port;
        };
        std::vector<Node> pending;  // in order of appearance
    };
    // A node's ports come in one burst; this much quiet ends it.
    static constexpr std::chrono::milliseconds settle{5};

    void run() {
        Monitor out;
        out.outputs = true;
        Monitor in;
        while (!stop_.load()) {
            poll(outputs_, out);
            poll(inputs_, in);
            if (!listening_.load() && out.saw_sink && in.saw_sink) listening_.store(true);
            sleep_ms(2);
        }
    }

    void poll(DaemonProcess& monitor, Monitor& state) {
        const std::string text = monitor.stdout_text();
        for (;;) {
            const std::size_t end = text.find('\n', state.consumed);
            if (end == std::string::npos) break;
            read_line(state, text.substr(state.consumed, end - state.consumed));
            state.consumed = end + 1;
        }
        std::string commands;
        const auto now = Clock::now();
        for (auto node = state.pending.begin(); node != state.pending.end();) {
            if (now - node->last_port < settle) {
                ++node;
                continue;
            }
            for (const Port& port : node->ports) commands += link_commands(state, port);
            node = state.pending.erase(node);
        }
        if (!commands.empty() && !cli_.write(commands, std::chrono::seconds(2))) {
            std::lock_guard lock(mutex_);
            log_.push_back("failed: pw-cli does not take commands");
        }
    }

    void read_line(Monitor& state, const std::string& line) {
        // "+   34 ALSA Playback:output_FL": the node's name may hold blanks, a port's never.
        std::istringstream fields(line);
        std::string sign, id;
        if (!(fields >> sign >> id)) return;
        std::string name;
        std::getline(fields >> std::ws, name);
        const std::size_t colon = name.rfind(':');
        if (colon == std::string::npos || (sign != "=" && sign != "+")) return;
        const std::string node = name.substr(0, colon);
        const std::string port = name.substr(colon + 1);
        if (node == sink_) {
            state.saw_sink = true;
            sink_ports_[port] = id;
            return;
        }
        const std::size_t underscore = port.rfind('_');
        std::string channel = underscore == std::string::npos ? port : port.substr(underscore + 1);
        // A mono capture takes the left channel rather than a sum of both.
        if (!state.outputs && channel == "MONO") channel = channels_[0];
        auto entry = std::find_if(state.pending.begin(), state.pending.end(),
                                  [&](const Monitor::Node& pending) { return pending.name == node; });
        if (entry == state.pending.end()) {
            state.pending.push_back({node, {}, {}});
            entry = std::prev(state.pending.end());
        }
        entry->ports.push_back({id, name, channel});
        entry->last_port = Clock::now();
    }

    // pw-cli's "create-link OUT-NODE OUT-PORT IN-NODE IN-PORT": the factory
    // finds the nodes of the ports given by id. Lingering: the links outlive
    // pw-cli, as pw-link's do.
    std::string link_commands(const Monitor& state, const Port& port) {
        std::string commands;
        for (const std::string& sink_channel : sink_channels_for(port.channel, channels_)) {
            const std::string sink_port = (state.outputs ? "playback_" : "monitor_") + sink_channel;
            const auto sink_id = sink_ports_.find(sink_port);
            std::lock_guard lock(mutex_);
            if (sink_id == sink_ports_.end()) {
                log_.push_back("failed: " + port.name + ": the sink has no port " + sink_port);
                continue;
            }
            const std::string& from = state.outputs ? port.id : sink_id->second;
            const std::string& to = state.outputs ? sink_id->second : port.id;
            commands += "create-link -1 " + from + " -1 " + to + " { object.linger = true }\n";
            log_.push_back(state.outputs ? port.name + " -> " + sink_ + ":" + sink_port
                                         : sink_ + ":" + sink_port + " -> " + port.name);
        }
        return commands;
    }

    const std::string sink_;
    const std::vector<std::string> channels_;
    std::map<std::string, std::string> sink_ports_;  // port name -> id; the thread's own
    DaemonProcess outputs_;
    DaemonProcess inputs_;
    DaemonProcess cli_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> listening_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
    std::thread thread_;  // last: started once everything it uses exists
};

// ---------------------------------------------------------------- server

PipeWireServer::PipeWireServer(Options options, PipeWireInstall install, TempDir dir)
    : options_(std::move(options)), install_(std::move(install)), dir_(std::move(dir)) {}

PipeWireServer::PipeWireServer(PipeWireServer&& other) noexcept
    : options_(std::move(other.options_)),
      install_(std::move(other.install_)),
      dir_(std::move(other.dir_)),
      process_(std::move(other.process_)),
      linker_(std::move(other.linker_)),
      stopped_(std::exchange(other.stopped_, true)) {}

PipeWireServer& PipeWireServer::operator=(PipeWireServer&& other) noexcept {
    if (this != &other) {
        (void)stop();
        options_ = std::move(other.options_);
        install_ = std::move(other.install_);
        dir_ = std::move(other.dir_);
        process_ = std::move(other.process_);
        linker_ = std::move(other.linker_);
        stopped_ = std::exchange(other.stopped_, true);
    }
    return *this;
}

PipeWireServer::~PipeWireServer() { (void)stop(); }

sfxd::Result<PipeWireServer> PipeWireServer::start() { return start(Options{}); }

sfxd::Result<PipeWireServer> PipeWireServer::start(Options options) {
    auto found = install();
    if (!found) return sfxd::fail("PipeWire's packages cannot be had: " + found.error());
    PipeWireServer server(std::move(options), *found, TempDir("sfxd-pw", server_root()));
    const fs::path& dir = server.dir();
    for (const char* sub : {"run", "home", "config", "conf"}) {
        if (::mkdir((dir / sub).c_str(), 0700) != 0) return sfxd::fail("cannot create " + (dir / sub).string());
    }
    if (server.socket_path().string().size() + 5 >= max_socket_path) {
        return sfxd::fail("socket path too long: " + server.socket_path().string());
    }
    const Options& o = server.options_;
    const std::string positions = channel_positions(o.channels);
    // Real-time data threads where the process may have them (root, or an
    // RLIMIT_RTPRIO), as a desktop's rtkit would grant: without them a busy
    // machine delays the graph's 5 ms cycles and the sink plays holes. No
    // right: the module steps aside.
    const std::string rt_module =
        "    { name = libpipewire-module-rt args = { nice.level = -11 rt.prio = 88 } flags = [ ifexists nofail ] }\n";
    const std::string spa_libs =
        "context.spa-libs = {\n"
        "    audio.convert.* = audioconvert/libspa-audioconvert\n"
        "    support.*       = support/libspa-support\n"
        "}\n";

    // The server: no D-Bus, no locked memory (a test runs without that
    // right), no device monitors; a dummy driver for nodes linked to
    // nothing, and the null sink as the graph's driver.
    std::ostringstream conf;
    conf << "context.properties = {\n"
            "    core.daemon = true\n"
            "    core.name = " << core_name << "\n"
            "    support.dbus = false\n"
            "    mem.allow-mlock = false\n"
            "    link.max-buffers = 16\n"
            "    log.level = 2\n"
            "    default.clock.rate = " << o.rate << "\n"
            "    default.clock.allowed-rates = [ " << o.rate << " ]\n"
            "    default.clock.quantum = " << o.quantum << "\n"
            "    default.clock.min-quantum = " << o.min_quantum << "\n"
            "    default.clock.max-quantum = " << o.max_quantum << "\n"
            "}\n"
         << spa_libs
         << "context.modules = [\n"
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
            "          node.name = \"" << o.sink_name << "\"\n"
            "          node.description = \"" << o.sink_name << "\"\n"
            "          media.class = Audio/Sink\n"
            "          audio.position = " << positions << "\n"
            "          audio.rate = " << o.rate << "\n"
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
                                    spa_libs +
                                    "context.modules = [\n" +
                                    rt_module +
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
    const std::string alsa_conf =
        server.plugin_pcm("!default", "Playback through the private PipeWire test server") +
        "ctl.!default {\n    type pipewire\n    server \"" + core_name + "\"\n}\n";

    const bool written = write_text(dir / "conf" / "sfxd-pipewire.conf", conf.str()) &&
                         write_text(dir / "conf" / "client.conf", client_conf) &&
                         write_text(dir / "conf" / "client-rt.conf", client_conf) &&
                         write_text(server.alsa_config_path(), alsa_conf);
    if (!written) return sfxd::fail("cannot write the server's configuration in " + dir.string());

    if (auto launched = server.launch(); !launched) return sfxd::fail(launched.take_error());
    return server;
}

std::string PipeWireServer::plugin_pcm(std::string_view name, std::string_view description) const {
    const fs::path plugins = install_.lib() / "alsa-lib";
    std::string bare(name);
    if (!bare.empty() && bare[0] == '!') bare.erase(0, 1);
    std::ostringstream text;
    // A type defined by path: the plugin is not installed where ALSA looks.
    text << "pcm_type.pipewire {\n    lib \"" << (plugins / "libasound_module_pcm_pipewire.so").string() << "\"\n}\n"
         << "ctl_type.pipewire {\n    lib \"" << (plugins / "libasound_module_ctl_pipewire.so").string() << "\"\n}\n"
         << "pcm." << name << " {\n"
         << "    type pipewire\n"
         << "    server \"" << core_name << "\"\n"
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
    return AlsaConfig(AlsaConfig::broken_default_only_null().text() + plugin_pcm(fallback_name, description));
}

fs::path PipeWireServer::socket_path() const { return dir() / "run" / core_name; }

fs::path PipeWireServer::alsa_config_path() const { return dir() / "asound.conf"; }

std::vector<std::pair<std::string, std::string>> PipeWireServer::paths_env() const {
    const fs::path& d = dir();
    const fs::path lib = install_.lib();
    // The packages' libraries first: the plugin and the tools link to them.
    std::string library_path = lib.string() + ":" + (lib / "pipewire-0.3").string();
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
    SpawnOptions spawn;
    spawn.program = install_.bin("pipewire").string();
    spawn.stdin_io = Stdio::dev_null();
    spawn.stdout_io = Stdio::dev_null();
    process_ = DaemonProcess::start({}, env, std::move(spawn));
    stopped_ = false;

    // Ready when the sink's last playback port is listed: the adapter makes
    // its ports a moment after the socket answers.
    const Options& o = options_;
    const std::string last_port = o.sink_name + ":playback_" + channel_names(o.channels).back();
    const auto deadline = Clock::now() + o.start_timeout;
    bool ready = false;
    while (!ready) {
        if (!process_.running()) {
            stopped_ = true;
            return sfxd::fail("pipewire ended at start-up (" + process_.wait(std::chrono::seconds(1)).describe() +
                              "): " + process_.stderr_text());
        }
        if (Clock::now() >= deadline) {
            (void)stop();
            return sfxd::fail("the sink's ports did not appear within " + std::to_string(o.start_timeout.count()) +
                              " ms: " + process_.stderr_text());
        }
        std::error_code ec;
        if (fs::exists(socket_path(), ec)) {
            auto inputs = run_tool("pw-link", {"-i"});
            ready = inputs && inputs->find(last_port + "\n") != std::string::npos;
        }
        if (!ready) sleep_ms(5);
    }

    linker_ = std::make_unique<Linker>(install_, EnvOverrides(client_env()), o.sink_name, channel_names(o.channels));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!linker_->wait_until_listening(std::max(left, std::chrono::milliseconds(1000)))) {
        (void)stop();
        return sfxd::fail("the linker's pw-link monitors listed nothing");
    }
    return {};
}

std::vector<std::string> PipeWireServer::linker_log() const {
    return linker_ ? linker_->log() : std::vector<std::string>{};
}

sfxd::Result<void> PipeWireServer::stop(std::chrono::milliseconds grace) {
    linker_.reset();
    if (stopped_) return {};
    stopped_ = true;
    ExitResult exit = process_.terminate(grace);
    if (exit.timed_out) return sfxd::fail("pipewire ignored SIGTERM and was killed: " + process_.stderr_text());
    return {};
}

void PipeWireServer::kill() {
    if (stopped_) return;
    stopped_ = true;
    process_.send_signal(SIGKILL);
    process_.wait(std::chrono::seconds(5));
}

sfxd::Result<std::string> PipeWireServer::run_tool(std::string_view program, std::vector<std::string> args) const {
    std::string command(program);
    for (const auto& arg : args) command += " " + arg;
    RunResult run =
        run_process(install_.bin(program).string(), std::move(args), {}, client_env(), std::chrono::seconds(10));
    if (!run.exit.exited_with(0)) return sfxd::fail(command + ": " + run.exit.describe() + ": " + run.stderr_text);
    return run.stdout_text;
}

std::size_t PipeWireServer::links_into(std::string_view node) const {
    auto links = run_tool("pw-link", {"-l"});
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
    for (const auto& node : parse_nodes(*listing)) count += property(node, "media.class") == "Stream/Output/Audio";
    return count;
}

bool PipeWireServer::wait_for_sink_input_count(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto now = sink_input_count();
        if (now && *now == count) return true;
        if (Clock::now() >= deadline) return false;
        sleep_ms(10);
    }
}

sfxd::Result<std::set<std::string>> PipeWireServer::playback_clients() const {
    auto listing = run_tool("pw-cli", {"ls", "Node"});
    if (!listing) return sfxd::fail(listing.take_error());
    std::set<std::string> clients;
    for (const auto& node : parse_nodes(*listing)) {
        if (property(node, "media.class") == "Stream/Output/Audio") clients.insert(property(node, "client.id"));
    }
    return clients;
}

sfxd::Result<Recording> PipeWireServer::start_recording(const fs::path& wav_path) const {
    static std::atomic<unsigned> recordings{0};
    const std::string node = "sfxd-test-recorder-" + std::to_string(recordings.fetch_add(1));
    fs::path raw_path = wav_path;
    raw_path += ".raw";
    const Options& o = options_;
    SpawnOptions spawn;
    spawn.program = install_.bin("pw-record").string();
    spawn.stdin_io = Stdio::dev_null();
    spawn.stdout_io = Stdio::file(raw_path.string());  // "-": raw frames, no header
    DaemonProcess recorder = DaemonProcess::start(
        {"--target", o.sink_name, "--rate", std::to_string(o.rate), "--channels", std::to_string(o.channels),
         "--format", "f32", "--latency", std::to_string(o.recorder_latency), "-P",
         "{ node.name = \"" + node + "\" }", "-"},
        client_env(), std::move(spawn));
    Recording recording(std::move(recorder), raw_path, wav_path, o.rate, o.channels);

    // Linked first: until then the recorder runs on no driver, or on the
    // dummy one, and records zeros.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        if (!recording.recorder_.running()) return sfxd::fail("pw-record ended: " + recording.recorder_.stderr_text());
        if (links_into(node) >= static_cast<std::size_t>(o.channels)) break;
        if (Clock::now() >= deadline) {
            std::string links;
            for (const auto& line : linker_log()) links += "\n  " + line;
            return sfxd::fail("the recorder's ports were not linked within 5 s; the linker's log:" + links);
        }
        sleep_ms(2);
    }
    const std::size_t linked_at = recording.frames_recorded();
    if (!recording.wait_for_frames(linked_at + 1, std::chrono::seconds(2))) {
        return sfxd::fail("the monitor delivered no samples after the links; pw-record: " +
                          recording.recorder_.stderr_text());
    }
    recording.mark_started();
    return recording;
}

}  // namespace sfxd::test
