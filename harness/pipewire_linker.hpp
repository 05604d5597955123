#pragma once
// What a session manager would do for a private PipeWire server that runs
// none: links the ports of each new node to the sink's ports of their
// channels, each output port to the sink's playback port and each input port
// to the sink's monitor port. Without it a stream's ports stay unlinked and
// it plays (or records) nothing.
//
// It reads `pw-link -m -I -o` and `pw-link -m -I -i` ("= ID NODE:PORT" for the
// ports there at its start, "+ ID NODE:PORT" for each new one, "- ..." for
// one gone) and sends "create-link" to one pw-cli kept running, fed on its
// stdin, so that a node's links are made within the same moment (a pw-link
// per link takes milliseconds to start). All ports of a node are linked at
// once, once the node has shown no new port for 5 ms: a stream starts at its
// first link, and a channel linked a graph cycle after another would lose
// that cycle.
//
// Threads: made, waited on and destroyed on one thread; it runs on a thread
// of its own, which owns the three processes, and calls on_link there. All of
// it allocates freely.

#include "harness/child_process.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sfxd::harness {

class PipeWireLinker {
public:
    struct Options {
        std::string pw_link = "pw-link";  // the programs: paths, or names looked up in PATH
        std::string pw_cli = "pw-cli";
        EnvOverrides env;  // how they reach the server
        std::string sink;  // the sink's node name
        std::vector<std::string> sink_channels = {"FL", "FR"};
        // Whether ports listed at the start ("=") are linked too, or only those that come later.
        bool link_present_ports = true;
        // How often the monitors' output is read: the longest a new node waits
        // for its links beyond the 5 ms that settle its ports.
        std::chrono::milliseconds poll_interval{2};
        // Each link asked for ("out -> in" by port name) and each failure ("failed: ..."), as it happens.
        std::function<void(const std::string& line)> on_link;
        std::function<void(const std::string& why)> on_spawn_failure;
    };

    explicit PipeWireLinker(Options options);
    ~PipeWireLinker();  // stops the thread, then pw-cli and the monitors
    PipeWireLinker(const PipeWireLinker&) = delete;
    PipeWireLinker& operator=(const PipeWireLinker&) = delete;

    // Both monitors have listed the sink's ports: every port from now on is seen.
    bool wait_until_listening(std::chrono::milliseconds timeout) const;
    // The links asked for and the failures, in order, and what pw-cli answered.
    std::vector<std::string> log() const;

    // The sink's channels a stream's port of channel `channel` goes to: like a
    // session manager's channel mix for the usual layouts.
    static std::vector<std::string> sink_channels_for(std::string_view channel, const std::vector<std::string>& sink);

private:
    struct Port {
        std::string id;
        std::string name;
        std::string channel;
    };
    struct Monitor;

    void run();
    void poll(ChildProcess& monitor, Monitor& state);
    void read_line(Monitor& state, const std::string& line);
    std::string link_commands(const Monitor& state, const Port& port);
    void note(std::string line);

    const Options options_;
    std::map<std::string, std::string> sink_ports_;  // port name -> id; the thread's own
    ChildProcess outputs_;
    ChildProcess inputs_;
    ChildProcess cli_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> listening_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
    std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace sfxd::harness
