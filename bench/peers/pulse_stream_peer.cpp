// One long-running PulseAudio playback stream with a short target length
// (10 ms by default), fed silence, into which every line on stdin places the
// click at the next write. It is both a peer (the shallowest a plain client
// stream gets) and the timing reference of the bench: for each click it prints
// on stdout the CLOCK_MONOTONIC time, in ns, at which the server's own timing
// says the click's first frame reaches the sink: "click <ns>".
//
// usage: pulse_stream_peer FILE.wav [TARGET_MS]
//   FILE.wav: 16-bit stereo 44.1 kHz PCM, plain RIFF (as sox writes it)

#include <pulse/pulseaudio.h>

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kRate = 44100;
constexpr uint32_t kChannels = 2;
// 4 bytes with two 16-bit channels; byte counts are rounded down to a multiple of this so that
// left and right never swap.
constexpr size_t kFrameBytes = kChannels * sizeof(int16_t);

// State shared by the main thread and the mainloop thread that runs the callbacks. Once the loop
// runs, touch it only with the mainloop lock held.
struct Peer {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    std::vector<uint8_t> click;      // PCM bytes of the click
    size_t click_cursor = SIZE_MAX;  // next byte of the click to write; SIZE_MAX: none pending
    // A flag and not a count: several lines arriving before the next write callback yield one
    // click and one printed time.
    bool click_requested = false;
    std::vector<uint8_t> scratch;
};

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Finds the "data" chunk of a RIFF/WAVE file and returns its bytes.
bool load_pcm(const char* path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return false;
    size_t pos = 12;
    // Walks the chunks after the 12-byte RIFF header; each has a 4-byte id and a 4-byte size, so 8
    // bytes must remain.
    while (pos + 8 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + pos + 4, 4);
        if (std::memcmp(bytes.data() + pos, "data", 4) == 0) {
            // The declared size is clamped to the file. With the chunk at 36, a size of 2000 and a
            // file of 1000 bytes, end is 1000, leaving 956 bytes or 239 frames.
            const size_t end = std::min(bytes.size(), pos + 8 + size);
            out.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                       bytes.begin() + static_cast<std::ptrdiff_t>(end));
            out.resize(out.size() / kFrameBytes * kFrameBytes);
            return true;
        }
        // RIFF pads odd-sized chunks to an even length: a size of 5 advances by 14, a size of 16
        // by 24.
        pos += 8 + size + (size & 1);
    }
    return false;
}

// Runs on the mainloop thread with its lock held whenever the server wants data. It answers with
// all the whole frames asked for, silence included, so the stream keeps running between clicks.
void on_write(pa_stream* stream, size_t nbytes, void* userdata) {
    auto* peer = static_cast<Peer*>(userdata);
    nbytes = nbytes / kFrameBytes * kFrameBytes;
    if (nbytes == 0) return;
    peer->scratch.assign(nbytes, 0);
    if (peer->click_requested) {
        peer->click_requested = false;
        // A request during a click that is still being written cuts it off and starts again from
        // its first byte.
        peer->click_cursor = 0;
        // Everything written so far plays before the click's first frame.
        pa_usec_t latency = 0;
        int negative = 0;
        const int64_t now = monotonic_ns();
        if (pa_stream_get_latency(stream, &latency, &negative) == 0) {
            // Microseconds to nanoseconds, with the sign kept apart by the library: a latency of
            // 8000 puts the click 8,000,000 ns after now. The query has to come before the write
            // below, or the click's own bytes would count as queued ahead of it.
            const int64_t ahead = static_cast<int64_t>(latency) * 1000 * (negative ? -1 : 1);
            std::printf("click %lld\n", static_cast<long long>(now + ahead));
        } else {
            std::printf("click unknown\n");
        }
        // A piped stdout is block buffered, so without the flush the reader would get the time
        // late.
        std::fflush(stdout);
    }
    if (peer->click_cursor < peer->click.size()) {
        // A click longer than the request continues in later callbacks: 3528 bytes at 1764 per
        // request take two. The rest of the last block stays zero.
        const size_t n = std::min(nbytes, peer->click.size() - peer->click_cursor);
        std::memcpy(peer->scratch.data(), peer->click.data() + peer->click_cursor, n);
        peer->click_cursor += n;
    }
    // With no free callback the library copies the data, so scratch can be reused at the next
    // call.
    pa_stream_write(stream, peer->scratch.data(), nbytes, nullptr, 0, PA_SEEK_RELATIVE);
}

void on_state(pa_context*, void* userdata) { pa_threaded_mainloop_signal(static_cast<Peer*>(userdata)->loop, 0); }

void on_stream_state(pa_stream*, void* userdata) { pa_threaded_mainloop_signal(static_cast<Peer*>(userdata)->loop, 0); }

// Call with the mainloop lock held: the waits release it while sleeping and hold it again on
// return. On failure the context and stream stay in peer for main to release.
bool connect(Peer& peer, uint32_t target_ms) {
    peer.context = pa_context_new(pa_threaded_mainloop_get_api(peer.loop), "sfxd-bench-stream-peer");
    pa_context_set_state_callback(peer.context, on_state, &peer);
    if (pa_context_connect(peer.context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return false;
    // The state is read before each wait, under the lock, so a change that has already happened is
    // not slept through.
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(peer.context);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) return false;
        pa_threaded_mainloop_wait(peer.loop);
    }
    const pa_sample_spec sample_format{PA_SAMPLE_S16LE, kRate, static_cast<uint8_t>(kChannels)};
    peer.stream = pa_stream_new(peer.context, "click", &sample_format, nullptr);
    if (peer.stream == nullptr) return false;
    pa_stream_set_state_callback(peer.stream, on_stream_state, &peer);
    pa_stream_set_write_callback(peer.stream, on_write, &peer);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // 10 ms gives 441 frames, 1764 bytes. The fields set to -1 leave the choice to the server.
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(target_ms * PA_USEC_PER_MSEC, &sample_format));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    // The first flag makes the target cover the sink's latency as well as the stream's buffer. The
    // other two keep timing data updated and interpolated, which on_write needs to get a latency
    // without a round trip.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(peer.stream, nullptr, &attr, flags, nullptr, nullptr) < 0) return false;
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(peer.stream);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) return false;
        pa_threaded_mainloop_wait(peer.loop);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE.wav [TARGET_MS]\n", argv[0]);
        return 2;
    }
    const uint32_t target_ms = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 10;
    Peer peer;
    if (!load_pcm(argv[1], peer.click)) {
        std::fprintf(stderr, "error: cannot read PCM data from %s\n", argv[1]);
        return 1;
    }
    peer.loop = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(peer.loop);
    pa_threaded_mainloop_lock(peer.loop);
    const bool ok = connect(peer, target_ms);
    // These are the sizes the server granted, which can differ from those requested.
    const pa_buffer_attr* attr = ok ? pa_stream_get_buffer_attr(peer.stream) : nullptr;
    if (attr != nullptr) {
        std::fprintf(stderr, "ready: tlength=%u minreq=%u\n", attr->tlength, attr->minreq);
    } else {
        std::fprintf(stderr, "error: %s\n", pa_strerror(pa_context_errno(peer.context)));
    }
    pa_threaded_mainloop_unlock(peer.loop);

    if (ok) {
        char line[256];
        while (std::fgets(line, sizeof line, stdin) != nullptr) {
            // The lock keeps the flag from changing in the middle of on_write; the click itself is
            // placed by the next callback.
            pa_threaded_mainloop_lock(peer.loop);
            peer.click_requested = true;
            pa_threaded_mainloop_unlock(peer.loop);
        }
    }

    // Also reached after a failed connect, when the stream may never have been created.
    pa_threaded_mainloop_lock(peer.loop);
    if (peer.stream != nullptr) {
        pa_stream_disconnect(peer.stream);
        pa_stream_unref(peer.stream);
    }
    pa_context_disconnect(peer.context);
    pa_context_unref(peer.context);
    // Must be released before the stop, which joins the loop thread; that thread needs the lock to
    // finish.
    pa_threaded_mainloop_unlock(peer.loop);
    pa_threaded_mainloop_stop(peer.loop);
    pa_threaded_mainloop_free(peer.loop);
    return ok ? 0 : 1;
}
