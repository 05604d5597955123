// Links every new stream of the bench's private PipeWire server to its null
// sink, as a desktop's session manager would: the harness's PipeWireLinker
// (the tests' too) in a process of its own, with pw-link and pw-cli from PATH
// and the server from the environment. Ports there before it started belong
// to nobody the bench runs and stay unlinked.
//
// usage: pw_linker SINK
// It prints "linking" on stdout once both monitors listed the sink, and runs
// until SIGTERM/SIGINT. Each link goes to stderr.

#include "harness/pipewire_linker.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SINK\n", argv[0]);
        return 2;
    }
    // Taken by sigwait below, not by a handler.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    sfxd::harness::PipeWireLinker::Options options;
    options.sink = argv[1];
    options.link_present_ports = false;
    // The bench's cadence: a per-play peer's stream waits at most 1 ms past its ports' 5 ms.
    options.poll_interval = std::chrono::milliseconds(1);
    options.on_link = [](const std::string& line) { std::fprintf(stderr, "pw_linker: %s\n", line.c_str()); };
    options.on_spawn_failure = [](const std::string& why) { std::fprintf(stderr, "pw_linker: %s\n", why.c_str()); };
    sfxd::harness::PipeWireLinker linker(std::move(options));
    if (!linker.wait_until_listening(std::chrono::seconds(10))) {
        std::fprintf(stderr, "pw_linker: the pw-link monitors never listed the sink\n");
        return 1;
    }
    std::printf("linking\n");
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    return 0;
}
