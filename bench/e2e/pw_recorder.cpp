// Records the PipeWire sink's monitor with a native capture stream and logs
// every graph cycle it was given, so that a sound's position in the recording
// gives the time at which the sink took it.
//
// Each cycle's buffer is logged with the frames recorded before it and the
// driver's clock (clock.nsec, position, duration: spa_io_position). The
// monitor hands on in cycle k what the sink took in cycle k-1, so the frames
// of a buffer began at the sink at the previous cycle's clock.nsec. The stream
// asks for a latency of 1024/44100, the graph's default quantum, so that it
// never lowers the graph below what a measured program asks for.
//
// usage: pw_recorder NODE_NAME PCM_OUT TIMING_OUT
//   PCM_OUT: raw interleaved s16le stereo at 44.1 kHz
//   TIMING_OUT: text, "# pipewire-cycles" then one
//     "frames_before frames nsec position duration" per cycle
// It prints "recording" on stdout once data flows and stops at SIGTERM/SIGINT.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "pw_spsc.hpp"
#include "pw_support.hpp"

namespace {

using sfxd::bench::kPwFrameBytes;
using sfxd::bench::PwCycle;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Capture {
    // 20 s of audio and of cycles at the smallest quantum: the writer drains
    // both every few milliseconds.
    sfxd::bench::SpscRing<int16_t> samples{20 * 44100 * 2};
    sfxd::bench::SpscRing<PwCycle> cycles{20 * 44100 / 32};
    std::atomic<uint64_t> overflows{0};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s NODE_NAME PCM_OUT TIMING_OUT\n", argv[0]);
        return 2;
    }
    FILE* pcm = std::fopen(argv[2], "wb");
    FILE* timing = std::fopen(argv[3], "w");
    if (pcm == nullptr || timing == nullptr) {
        std::fprintf(stderr, "pw_recorder: cannot open the output files\n");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    Capture capture;
    sfxd::bench::PwStream stream(
        true, argv[1], "1024/44100", [&](int16_t* data, uint32_t frames, const PwCycle& cycle) {
            // Audio and its cycle go in together or not at all, so that the log
            // always matches the file.
            if (!capture.cycles.fits(1) || !capture.samples.fits(static_cast<size_t>(frames) * 2)) {
                capture.overflows.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            capture.samples.push(data, static_cast<size_t>(frames) * 2);
            capture.cycles.push(&cycle, 1);
        });
    if (!stream.start()) return 1;

    std::fprintf(timing, "# pipewire-cycles\n");
    std::vector<int16_t> samples(1 << 16);
    std::vector<PwCycle> cycles(1 << 12);
    uint64_t frames_total = 0;
    uint64_t logged = 0;
    uint64_t missed = 0;
    std::map<uint64_t, uint64_t> quanta;
    PwCycle previous;
    bool announced = false;
    auto drain = [&] {
        // Cycles first: their audio is in the ring already.
        const size_t n = capture.cycles.pop(cycles.data(), cycles.size());
        for (size_t i = 0; i < n; ++i) {
            const PwCycle& c = cycles[i];
            std::fprintf(timing, "%llu %u %llu %llu %llu\n", static_cast<unsigned long long>(frames_total), c.frames,
                         static_cast<unsigned long long>(c.nsec), static_cast<unsigned long long>(c.position),
                         static_cast<unsigned long long>(c.duration));
            if (logged > 0 && c.position != previous.position + previous.duration) ++missed;
            ++quanta[c.duration];
            previous = c;
            ++logged;
            frames_total += c.frames;
        }
        for (;;) {
            const size_t got = capture.samples.pop(samples.data(), samples.size());
            if (got == 0) break;
            std::fwrite(samples.data(), sizeof(int16_t), got, pcm);
        }
    };
    while (!g_stop && !stream.failed()) {
        usleep(5000);
        drain();
        if (!announced && logged > 20) {
            announced = true;
            std::printf("recording\n");
            std::fflush(stdout);
        }
    }
    drain();
    std::string quanta_text;
    for (const auto& [q, count] : quanta) {
        char item[48];
        std::snprintf(item, sizeof item, " %llux%llu", static_cast<unsigned long long>(q),
                      static_cast<unsigned long long>(count));
        quanta_text += item;
    }
    std::fprintf(stderr, "recorder: frames=%llu cycles=%llu missed_cycles=%llu overflows=%llu quanta:%s\n",
                 static_cast<unsigned long long>(frames_total), static_cast<unsigned long long>(logged),
                 static_cast<unsigned long long>(missed), static_cast<unsigned long long>(capture.overflows.load()),
                 quanta_text.c_str());
    std::fprintf(timing, "# overflows %llu\n", static_cast<unsigned long long>(capture.overflows.load()));
    std::fclose(timing);
    std::fclose(pcm);
    return stream.failed() ? 1 : 0;
}
