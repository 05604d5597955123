/*
 * Links the ports of new PipeWire nodes to one sink by following two `pw-link` monitors and
 * writing commands to a running `pw-cli`. A single thread loops over both monitors: each whole
 * output line becomes either a known sink port or a port of a pending node, and a node that has
 * been quiet long enough turns into a batch of link commands. The sink's port ids are shared
 * between the two readings, because output ports link to playback ports that the input monitor
 * lists, and input ports to monitor ports that the output monitor lists. Only the log and two
 * atomic flags pass between this thread and the caller's.
 */
#include "harness/pipewire_linker.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <sstream>

namespace sfxd::harness {

namespace {

using Clock = std::chrono::steady_clock;

// A node's ports come in one burst; this much quiet ends it.
constexpr std::chrono::milliseconds kSettle{5};

}  // namespace

// Reading state of one monitor process. Both instances live on run()'s stack, so they need no
// lock.
struct PipeWireLinker::Monitor {
    bool outputs = false;
    // Offset into the monitor's accumulated output just past the last whole line handled.
    std::size_t consumed = 0;
    bool saw_sink = false;
    struct Node {
        std::string name;
        std::vector<Port> ports;
        Clock::time_point last_port;
    };
    std::vector<Node> pending;  // in order of appearance
};

PipeWireLinker::PipeWireLinker(Options options) : options_(std::move(options)) {
    SpawnOptions monitor;
    monitor.program = options_.pw_link;
    monitor.stdin_io = Stdio::dev_null();
    monitor.on_spawn_failure = options_.on_spawn_failure;
    outputs_ = ChildProcess::start({"-m", "-I", "-o"}, options_.env, monitor);
    inputs_ = ChildProcess::start({"-m", "-I", "-i"}, options_.env, monitor);
    SpawnOptions cli;
    cli.program = options_.pw_cli;
    cli.on_spawn_failure = options_.on_spawn_failure;
    cli_ = ChildProcess::start({}, options_.env, cli);
    thread_ = std::thread([this] { run(); });
}

PipeWireLinker::~PipeWireLinker() {
    // The flag must be set before the join, and the join must come before the terminations, since
    // the loop still reads and writes the three processes until it ends.
    stop_.store(true);
    thread_.join();
    cli_.terminate(std::chrono::seconds(1));
    outputs_.terminate(std::chrono::seconds(1));
    inputs_.terminate(std::chrono::seconds(1));
}

bool PipeWireLinker::wait_until_listening(std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (!listening_.load()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::vector<std::string> PipeWireLinker::log() const {
    std::lock_guard lock(mutex_);
    // Works on a copy, so pw-cli's output is appended to the result and never to log_ itself.
    std::vector<std::string> lines = log_;
    lines.push_back("pw-cli said: " + cli_.stdout_text() + cli_.stderr_text());
    return lines;
}

std::vector<std::string> PipeWireLinker::sink_channels_for(std::string_view channel,
                                                           const std::vector<std::string>& sink) {
    auto has = [&](std::string_view name) { return std::find(sink.begin(), sink.end(), name) != sink.end(); };
    if (has(channel)) return {std::string(channel)};
    // This and the empty case must come before the lines below, which index sink[0] and sink[1].
    if (sink.size() == 1) return sink;
    if (sink.empty()) return {};
    if (channel == "MONO" || channel == "FC" || channel.rfind("UNK", 0) == 0) return {sink[0], sink[1]};
    if (channel == "RL" || channel == "SL" || channel == "FLC" || channel == "RLC") return {sink[0]};
    if (channel == "RR" || channel == "SR" || channel == "FRC" || channel == "RRC") return {sink[1]};
    if (channel.rfind("AUX", 0) == 0) {
        // Numbered channels go round the sink's channels: with FL and FR, AUX0 gives 0 % 2 = FL
        // and AUX3 gives 3 % 2 = FR.
        const int n = std::atoi(std::string(channel.substr(3)).c_str());
        return {sink[static_cast<std::size_t>(n) % sink.size()]};
    }
    return {};
}

void PipeWireLinker::note(std::string line) {
    // Called before the lock is taken: mutex_ is not recursive, so a callback that calls log()
    // would otherwise deadlock.
    if (options_.on_link) options_.on_link(line);
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(line));
}

void PipeWireLinker::run() {
    Monitor out;
    out.outputs = true;
    Monitor in;
    while (!stop_.load()) {
        poll(outputs_, out);
        poll(inputs_, in);
        // Both are needed, as each monitor lists only one direction of the sink's ports. Once set,
        // the flag stays set.
        if (!listening_.load() && out.saw_sink && in.saw_sink) listening_.store(true);
        std::this_thread::sleep_for(options_.poll_interval);
    }
}

void PipeWireLinker::poll(ChildProcess& monitor, Monitor& state) {
    const std::string text = monitor.stdout_text();
    for (;;) {
        const std::size_t end = text.find('\n', state.consumed);
        // A line still without its newline is left unconsumed and read again whole at the next
        // poll.
        if (end == std::string::npos) break;
        read_line(state, text.substr(state.consumed, end - state.consumed));
        state.consumed = end + 1;
    }
    std::string commands;
    const auto now = Clock::now();
    for (auto node = state.pending.begin(); node != state.pending.end();) {
        if (now - node->last_port < kSettle) {
            ++node;
            continue;
        }
        for (const Port& port : node->ports) commands += link_commands(state, port);
        node = state.pending.erase(node);
    }
    // Commands of all nodes settled in this pass go out in one write.
    if (!commands.empty() && !cli_.write(commands, std::chrono::seconds(2))) {
        note("failed: pw-cli does not take commands");
    }
}

void PipeWireLinker::read_line(Monitor& state, const std::string& line) {
    // "+   34 ALSA Playback:output_FL": the node's name may hold blanks, a port's never.
    std::istringstream fields(line);
    std::string sign, id;
    if (!(fields >> sign >> id)) return;
    std::string name;
    std::getline(fields >> std::ws, name);
    // The last colon splits the name, so a node name may itself contain colons.
    const std::size_t colon = name.rfind(':');
    if (colon == std::string::npos || (sign != "=" && sign != "+")) return;
    const std::string node = name.substr(0, colon);
    const std::string port = name.substr(colon + 1);
    if (node == options_.sink) {
        state.saw_sink = true;
        // Recorded before the "=" test below, so the sink's ports are known even when present
        // ports are not to be linked.
        sink_ports_[port] = id;
        return;
    }
    if (sign == "=" && !options_.link_present_ports) return;
    const std::size_t underscore = port.rfind('_');
    // "output_FL" gives "FL"; a port name without an underscore is taken whole as the channel.
    std::string channel = underscore == std::string::npos ? port : port.substr(underscore + 1);
    // A mono capture takes the left channel rather than a sum of both.
    if (!state.outputs && channel == "MONO" && !options_.sink_channels.empty()) channel = options_.sink_channels[0];
    auto entry = std::find_if(state.pending.begin(), state.pending.end(),
                              [&](const Monitor::Node& pending) { return pending.name == node; });
    if (entry == state.pending.end()) {
        state.pending.push_back({node, {}, {}});
        entry = std::prev(state.pending.end());
    }
    entry->ports.push_back({id, name, channel});
    // Each further port restarts the node's quiet time.
    entry->last_port = Clock::now();
}

// pw-cli's "create-link OUT-NODE OUT-PORT IN-NODE IN-PORT": the factory finds
// the nodes of the ports given by id. Lingering: the links outlive pw-cli, as
// pw-link's do.
std::string PipeWireLinker::link_commands(const Monitor& state, const Port& port) {
    std::string commands;
    // One port may need several links: a MONO output on an FL/FR sink gets two, to playback_FL and
    // playback_FR.
    for (const std::string& sink_channel : sink_channels_for(port.channel, options_.sink_channels)) {
        const std::string sink_port = (state.outputs ? "playback_" : "monitor_") + sink_channel;
        const auto sink_id = sink_ports_.find(sink_port);
        if (sink_id == sink_ports_.end()) {
            note("failed: " + port.name + ": the sink has no port " + sink_port);
            continue;
        }
        const std::string& from = state.outputs ? port.id : sink_id->second;
        const std::string& to = state.outputs ? sink_id->second : port.id;
        commands += "create-link -1 " + from + " -1 " + to + " { object.linger = true }\n";
        note(state.outputs ? port.name + " -> " + options_.sink + ":" + sink_port
                           : options_.sink + ":" + sink_port + " -> " + port.name);
    }
    return commands;
}

}  // namespace sfxd::harness
