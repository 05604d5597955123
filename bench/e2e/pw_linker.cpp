// Links every new stream of the bench's private PipeWire server to its null
// sink, as a desktop's session manager would: each new output port to the
// sink's playback port of its channel, each new input port to the sink's
// monitor port. The bench runs no session manager, and without one a stream's
// ports stay unlinked and play nothing.
//
// It reads `pw-link -m -I -o` and `pw-link -m -I -i` ("= ID NODE:PORT" for
// the ports there at its start, "+ ID NODE:PORT" for each new one) and sends
// "create-link" to one pw-cli kept running, so that a node's links are made
// in the same moment (a pw-link per link takes milliseconds to start). All
// ports of a node are linked at once, after 5 ms without a new port of it:
// a stream starts at its first link, and a channel linked a cycle later would
// lose that cycle.
//
// usage: pw_linker SINK      (pw-link and pw-cli from PATH, the server from
//                             the environment)
// It prints "linking" on stdout once both monitors listed the sink, and runs
// until SIGTERM/SIGINT. Each link goes to stderr.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"

namespace {

using sfxd::bench::Child;

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

constexpr int64_t kSettleNs = 5'000'000;

struct Port {
    std::string id;
    std::string name;
    std::string channel;
};

struct PendingNode {
    std::string name;
    std::vector<Port> ports;
    int64_t last_port_ns = 0;
};

struct Monitor {
    bool outputs = false;
    size_t consumed = 0;
    bool saw_sink = false;
    std::vector<PendingNode> pending;
};

// The sink's channels (FL FR) a stream's channel goes to.
std::vector<std::string> sink_channels_for(const std::string& channel) {
    if (channel == "FL" || channel == "FR") return {channel};
    if (channel == "MONO" || channel == "FC" || channel.rfind("UNK", 0) == 0) return {"FL", "FR"};
    if (channel == "RL" || channel == "SL" || channel == "FLC" || channel == "RLC") return {"FL"};
    if (channel == "RR" || channel == "SR" || channel == "FRC" || channel == "RRC") return {"FR"};
    if (channel.rfind("AUX", 0) == 0) return {std::atoi(channel.c_str() + 3) % 2 == 0 ? "FL" : "FR"};
    return {};
}

class Linker {
public:
    explicit Linker(std::string sink) : sink_(std::move(sink)) {}

    bool start() {
        outputs_ = Child::spawn({"pw-link", "-m", "-I", "-o"}, {.collect_stdout = true});
        inputs_ = Child::spawn({"pw-link", "-m", "-I", "-i"}, {.collect_stdout = true});
        cli_ = Child::spawn({"pw-cli"}, {.pipe_stdin = true, .collect_stdout = true});
        return outputs_ && inputs_ && cli_;
    }

    void run() {
        Monitor out;
        out.outputs = true;
        Monitor in;
        bool announced = false;
        while (!g_stop) {
            poll(*outputs_, out);
            poll(*inputs_, in);
            if (!announced && out.saw_sink && in.saw_sink) {
                announced = true;
                std::printf("linking\n");
                std::fflush(stdout);
            }
            sfxd::bench::sleep_for_ms(1);
        }
    }

    void stop() {
        for (std::optional<Child>* c : {&cli_, &outputs_, &inputs_}) {
            if (*c) {
                kill((*c)->pid(), SIGTERM);
                (*c)->finish(1000);
            }
        }
    }

private:
    void poll(Child& monitor, Monitor& state) {
        const auto lines = monitor.out()->lines();
        for (; state.consumed < lines.size(); ++state.consumed) read_line(state, lines[state.consumed].text);
        std::string commands;
        const int64_t now = sfxd::bench::monotonic_ns();
        for (auto node = state.pending.begin(); node != state.pending.end();) {
            if (now - node->last_port_ns < kSettleNs) {
                ++node;
                continue;
            }
            for (const Port& port : node->ports) commands += link_commands(state, port);
            node = state.pending.erase(node);
        }
        if (!commands.empty() && !cli_->write_line(commands.substr(0, commands.size() - 1))) {
            std::fprintf(stderr, "pw_linker: pw-cli does not take commands\n");
        }
    }

    void read_line(Monitor& state, const std::string& line) {
        // "+   34 ALSA Playback:output_FL": a node's name may hold blanks, a port's never.
        std::istringstream fields(line);
        std::string sign, id;
        if (!(fields >> sign >> id) || (sign != "=" && sign != "+")) return;
        std::string name;
        std::getline(fields >> std::ws, name);
        const size_t colon = name.rfind(':');
        if (colon == std::string::npos) return;
        const std::string node = name.substr(0, colon);
        const std::string port = name.substr(colon + 1);
        if (node == sink_) {
            state.saw_sink = true;
            sink_ports_[port] = id;
            return;
        }
        // Ports there before the linker started belong to nobody the bench runs.
        if (sign == "=") return;
        const size_t underscore = port.rfind('_');
        std::string channel = underscore == std::string::npos ? port : port.substr(underscore + 1);
        // A mono capture takes the left channel rather than a sum of both.
        if (!state.outputs && channel == "MONO") channel = "FL";
        auto entry = std::find_if(state.pending.begin(), state.pending.end(),
                                  [&](const PendingNode& p) { return p.name == node; });
        if (entry == state.pending.end()) {
            state.pending.push_back({node, {}, 0});
            entry = std::prev(state.pending.end());
        }
        entry->ports.push_back({id, name, channel});
        entry->last_port_ns = sfxd::bench::monotonic_ns();
    }

    std::string link_commands(const Monitor& state, const Port& port) {
        std::string commands;
        for (const std::string& sink_channel : sink_channels_for(port.channel)) {
            const std::string sink_port = (state.outputs ? "playback_" : "monitor_") + sink_channel;
            const auto sink_id = sink_ports_.find(sink_port);
            if (sink_id == sink_ports_.end()) {
                std::fprintf(stderr, "pw_linker: %s: the sink has no port %s\n", port.name.c_str(), sink_port.c_str());
                continue;
            }
            const std::string& from = state.outputs ? port.id : sink_id->second;
            const std::string& to = state.outputs ? sink_id->second : port.id;
            commands += "create-link -1 " + from + " -1 " + to + " { object.linger = true }\n";
            std::fprintf(stderr, "pw_linker: %s %s %s:%s\n", port.name.c_str(), state.outputs ? "->" : "<-",
                         sink_.c_str(), sink_port.c_str());
        }
        return commands;
    }

    const std::string sink_;
    std::map<std::string, std::string> sink_ports_;  // port name -> id
    std::optional<Child> outputs_;
    std::optional<Child> inputs_;
    std::optional<Child> cli_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SINK\n", argv[0]);
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    Linker linker(argv[1]);
    if (!linker.start()) {
        std::fprintf(stderr, "pw_linker: cannot start pw-link or pw-cli\n");
        linker.stop();
        return 1;
    }
    linker.run();
    linker.stop();
    return 0;
}
