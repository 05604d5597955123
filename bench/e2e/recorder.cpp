// Records a PulseAudio source (the null sink's monitor) with a fragment of a
// few milliseconds and counts frames, so that a sound's position in the
// recording gives its time on CLOCK_MONOTONIC.
//
// After every read it logs one timing point: the number of frames read so far,
// the CLOCK_MONOTONIC time of the read, and the stream latency the server
// reports (kept for the report; for a monitor it did not follow the data, so
// the analysis relies on the frame count and the read times alone).
//
// usage: recorder SOURCE PCM_OUT TIMING_OUT [FRAGMENT_FRAMES]
//   PCM_OUT: raw interleaved s16le stereo at 44.1 kHz
//   TIMING_OUT: text, one "frames_end read_ns latency_ns" per read
// It prints "recording" on stdout once data flows and stops at SIGTERM/SIGINT.

#include <pulse/pulseaudio.h>

#include <signal.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kRate = 44100;
constexpr uint8_t kChannels = 2;
// Two channels of two bytes make 4 bytes a frame; byte counts are divided by this to get frames.
constexpr size_t kFrameBytes = kChannels * sizeof(int16_t);

struct TimingPoint {
    uint64_t frames_end;
    int64_t read_ns;
    int64_t latency_ns;
};

// State shared by the callbacks, which get it as userdata. They all run inside main's mainloop on
// one thread, so nothing here needs a lock.
struct Recorder {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    const char* source = nullptr;
    // 88 frames at 44.1 kHz last about 2 ms.
    uint32_t fragment_frames = 88;
    FILE* pcm = nullptr;
    // Includes the silence written for holes, so it matches the length of the PCM file; hole_bytes
    // is the part of it that was filled in.
    uint64_t bytes = 0;
    uint64_t hole_bytes = 0;
    uint64_t overflows = 0;
    uint64_t reads = 0;
    bool announced = false;
    bool failed = false;
    std::vector<TimingPoint> timing;
    std::vector<uint8_t> zeros;
};

// The seconds are widened to 64 bits before the multiplication, so the product does not overflow a
// 32-bit time type.
int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Reports the context's last error, marks the run as failed and makes pa_mainloop_run return, so
// that main goes on to its cleanup.
void fail(Recorder& rec, const char* what) {
    std::fprintf(stderr, "recorder: %s: %s\n", what, pa_strerror(pa_context_errno(rec.context)));
    rec.failed = true;
    pa_mainloop_quit(rec.loop, 1);
}

// Drains everything the server has ready, then logs a single timing point for the whole batch. The
// size argument is ignored because the loop peeks until the buffer is empty.
void on_read(pa_stream* stream, size_t, void* userdata) {
    auto& rec = *static_cast<Recorder*>(userdata);
    for (;;) {
        const void* data = nullptr;
        size_t length = 0;
        if (pa_stream_peek(stream, &data, &length) < 0) {
            fail(rec, "pa_stream_peek");
            return;
        }
        // Zero length means an empty buffer, for which pa_stream_drop must not be called. A hole
        // has a null pointer but a length, and does need the drop.
        if (length == 0) break;
        if (data == nullptr) {
            // A hole: the server had nothing for this span. Keep the frame count honest.
            if (rec.zeros.size() < length) rec.zeros.resize(length, 0);
            std::fwrite(rec.zeros.data(), 1, length, rec.pcm);
            rec.hole_bytes += length;
        } else {
            std::fwrite(data, 1, length, rec.pcm);
        }
        rec.bytes += length;
        // Moves on to the next fragment; without it the next peek would return the same data
        // again.
        pa_stream_drop(stream);
    }
    // Taken after the drain, so every frame counted in rec.bytes had already arrived by this time.
    // TimeMap::load relies on that when it treats each read as an upper bound.
    const int64_t now = monotonic_ns();
    pa_usec_t latency = 0;
    int negative = 0;
    // This fails until the first timing information has come from the server. Such a read adds no
    // point, but its bytes are already counted and the next point includes them.
    if (pa_stream_get_latency(stream, &latency, &negative) == 0) {
        // Microseconds to signed nanoseconds: 1500 with the negative flag set becomes -1,500,000.
        const int64_t signed_ns = static_cast<int64_t>(latency) * 1000 * (negative ? -1 : 1);
        rec.timing.push_back({rec.bytes / kFrameBytes, now, signed_ns});
        ++rec.reads;
        // Announced at the 21st logged point, once data and latency reports are both flowing. The
        // flush is needed because stdout is buffered when it goes to a pipe.
        if (!rec.announced && rec.reads > 20) {
            rec.announced = true;
            std::printf("recording\n");
            std::fflush(stdout);
        }
    }
}

void on_overflow(pa_stream*, void* userdata) { ++static_cast<Recorder*>(userdata)->overflows; }

void on_stream_state(pa_stream* stream, void* userdata) {
    auto& rec = *static_cast<Recorder*>(userdata);
    if (pa_stream_get_state(stream) == PA_STREAM_FAILED) fail(rec, "record stream");
}

// Connecting is asynchronous, so the stream can only be made here, once the context reports that
// it is ready.
void on_context_state(pa_context* context, void* userdata) {
    auto& rec = *static_cast<Recorder*>(userdata);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY: {
            const pa_sample_spec sample_format{PA_SAMPLE_S16LE, kRate, kChannels};
            rec.stream = pa_stream_new(context, "sfxd-bench-recorder", &sample_format, nullptr);
            if (rec.stream == nullptr) {
                fail(rec, "pa_stream_new");
                return;
            }
            // The callbacks are set before the stream connects, so that no state change or early
            // data is missed.
            pa_stream_set_state_callback(rec.stream, on_stream_state, &rec);
            pa_stream_set_read_callback(rec.stream, on_read, &rec);
            pa_stream_set_overflow_callback(rec.stream, on_overflow, &rec);
            pa_buffer_attr attr{};
            // The value -1 leaves a field to the server. Only fragsize is chosen here: 88 frames
            // of 4 bytes ask for 352 bytes at a time.
            attr.maxlength = static_cast<uint32_t>(-1);
            attr.fragsize = static_cast<uint32_t>(rec.fragment_frames * kFrameBytes);
            attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
            // ADJUST_LATENCY lets the server tune the source to the small fragsize. The two timing
            // flags keep pa_stream_get_latency supplied between server updates, and DONT_MOVE ties
            // the stream to the chosen source.
            const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                              PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
            if (pa_stream_connect_record(rec.stream, rec.source, &attr, flags) < 0)
                fail(rec, "pa_stream_connect_record");
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: fail(rec, "context"); break;
        default: break;
    }
}

// Runs as an ordinary mainloop event and not in signal context. It only ends the loop; main then
// writes the timing log.
void on_signal(pa_mainloop_api*, pa_signal_event*, int, void* userdata) {
    pa_mainloop_quit(static_cast<Recorder*>(userdata)->loop, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s SOURCE PCM_OUT TIMING_OUT [FRAGMENT_FRAMES]\n", argv[0]);
        return 2;
    }
    Recorder rec;
    rec.source = argv[1];
    if (argc > 4) rec.fragment_frames = static_cast<uint32_t>(std::atoi(argv[4]));
    rec.pcm = std::fopen(argv[2], "wb");
    FILE* timing_file = std::fopen(argv[3], "w");
    if (rec.pcm == nullptr || timing_file == nullptr) {
        std::fprintf(stderr, "recorder: cannot open the output files\n");
        return 1;
    }
    // Room for 262,144 points, nearly nine minutes of 2 ms reads, before push_back has to
    // reallocate in the middle of a recording.
    rec.timing.reserve(1 << 18);
    rec.loop = pa_mainloop_new();
    pa_mainloop_api* api = pa_mainloop_get_api(rec.loop);
    // Must come before the pa_signal_new calls, which hang their handlers on this mainloop.
    pa_signal_init(api);
    pa_signal_new(SIGTERM, on_signal, &rec);
    pa_signal_new(SIGINT, on_signal, &rec);
    rec.context = pa_context_new(api, "sfxd-bench-recorder");
    pa_context_set_state_callback(rec.context, on_context_state, &rec);
    if (pa_context_connect(rec.context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        fail(rec, "pa_context_connect");
    } else {
        int ret = 0;
        // Blocks until on_signal or fail quits the loop.
        pa_mainloop_run(rec.loop, &ret);
    }

    // The stream is still null when the context never became ready. The fragsize printed is the
    // one the server settled on, which may differ from the request.
    if (rec.stream != nullptr) {
        const pa_buffer_attr* attr = pa_stream_get_buffer_attr(rec.stream);
        std::fprintf(stderr, "recorder: frames=%llu reads=%llu hole_frames=%llu overflows=%llu fragsize=%u\n",
                     static_cast<unsigned long long>(rec.bytes / kFrameBytes),
                     static_cast<unsigned long long>(rec.reads),
                     static_cast<unsigned long long>(rec.hole_bytes / kFrameBytes),
                     static_cast<unsigned long long>(rec.overflows), attr != nullptr ? attr->fragsize : 0U);
        pa_stream_disconnect(rec.stream);
        pa_stream_unref(rec.stream);
    }
    pa_context_disconnect(rec.context);
    pa_context_unref(rec.context);
    pa_signal_done();
    pa_mainloop_free(rec.loop);

    // The points stay in memory until now, so writing this text never delays a read.
    for (const TimingPoint& p : rec.timing) {
        std::fprintf(timing_file, "%llu %lld %lld\n", static_cast<unsigned long long>(p.frames_end),
                     static_cast<long long>(p.read_ns), static_cast<long long>(p.latency_ns));
    }
    // TimeMap::load recognises this line by its prefix and takes the number after it.
    std::fprintf(timing_file, "# overflows %llu\n", static_cast<unsigned long long>(rec.overflows));
    std::fclose(timing_file);
    std::fclose(rec.pcm);
    return rec.failed ? 1 : 0;
}
