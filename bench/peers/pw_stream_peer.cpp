// One long-running native PipeWire playback stream, fed silence, into which
// every line on stdin places the click at frame 0 of the next graph cycle's
// buffer. It is both a peer (what a plain native stream reaches: the next
// cycle boundary) and the timing reference of the bench on PipeWire: for each
// click it prints on stdout the driver's clock.nsec of the cycle that took
// the click's first frame: "click <ns>". It asks for a latency of 1024/44100,
// the graph's default quantum, so it never lowers the graph.
//
// usage: pw_stream_peer FILE.wav   (16-bit stereo 44.1 kHz PCM, as sox writes it)

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "process.hpp"
#include "pw_support.hpp"

namespace {

using sfxd::bench::kPwFrameBytes;
using sfxd::bench::PwCycle;

// The samples of a RIFF/WAVE file's "data" chunk, whole frames only.
std::vector<int16_t> load_pcm(const char* path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return {};
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + pos + 4, 4);
        if (std::memcmp(bytes.data() + pos, "data", 4) == 0) {
            const size_t length = std::min<size_t>(bytes.size() - pos - 8, size) / kPwFrameBytes * kPwFrameBytes;
            std::vector<int16_t> samples(length / sizeof(int16_t));
            std::memcpy(samples.data(), bytes.data() + pos + 8, length);
            return samples;
        }
        pos += 8 + static_cast<size_t>(size) + (size & 1);
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE.wav\n", argv[0]);
        return 2;
    }
    const std::vector<int16_t> click = load_pcm(argv[1]);
    if (click.empty()) {
        std::fprintf(stderr, "error: cannot read PCM data from %s\n", argv[1]);
        return 1;
    }
    std::atomic<int> requested{0};
    std::atomic<int64_t> started_nsec{-1};
    std::atomic<bool> running{false};
    size_t cursor = click.size();  // data thread only
    sfxd::bench::PwStream stream(
        false, "sfxd-bench-stream-peer", "1024/44100", [&](int16_t* data, uint32_t frames, const PwCycle& cycle) {
            const size_t samples = static_cast<size_t>(frames) * 2;
            std::memset(data, 0, samples * sizeof(int16_t));
            if (requested.load(std::memory_order_acquire) > 0) {
                requested.fetch_sub(1, std::memory_order_acq_rel);
                cursor = 0;
                started_nsec.store(static_cast<int64_t>(cycle.nsec), std::memory_order_release);
            }
            if (cursor < click.size()) {
                const size_t n = std::min(samples, click.size() - cursor);
                std::memcpy(data, click.data() + cursor, n * sizeof(int16_t));
                cursor += n;
            }
            running.store(true, std::memory_order_release);
        });
    if (!stream.start()) return 1;
    for (int i = 0; i < 500 && !running.load() && !stream.failed(); ++i) sfxd::bench::sleep_for_ms(10);
    if (!running.load()) {
        std::fprintf(stderr, "error: the stream was never asked for data\n");
        return 1;
    }
    std::fprintf(stderr, "ready: native stream, node.latency 1024/44100\n");
    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        started_nsec.store(-1, std::memory_order_release);
        requested.fetch_add(1, std::memory_order_acq_rel);
        int64_t nsec = -1;
        for (int i = 0; i < 200 && (nsec = started_nsec.load(std::memory_order_acquire)) < 0; ++i)
            sfxd::bench::sleep_for_ms(1);
        if (nsec >= 0) std::printf("click %lld\n", static_cast<long long>(nsec));
        else std::printf("click unknown\n");
        std::fflush(stdout);
    }
    return stream.failed() ? 1 : 0;
}
