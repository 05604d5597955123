#pragma once
// What the bench's native PipeWire programs (the monitor capture and the
// reference playback stream) share: one s16le stereo 44.1 kHz pw_stream whose
// process callback runs on the data thread and sees the graph's position.
//
// Threads: the stream's process callback runs on PipeWire's data thread; the
// rest on the caller's. The position it reads is the driver's, valid for the
// cycle the callback runs in.

#include <pipewire/pipewire.h>
#include <spa/node/io.h>

#include <cstdint>
#include <functional>
#include <string>

namespace sfxd::bench {

constexpr uint32_t kPwRate = 44100;
constexpr uint32_t kPwChannels = 2;
constexpr size_t kPwFrameBytes = kPwChannels * sizeof(int16_t);

// One graph cycle as a stream saw it.
struct PwCycle {
    uint64_t nsec = 0;      // the driver's clock.nsec: when the cycle began (CLOCK_MONOTONIC)
    uint64_t position = 0;  // the driver's clock.position, in frames
    uint64_t duration = 0;  // the cycle's quantum, in frames
    uint32_t frames = 0;    // frames in this stream's buffer
};

class PwStream {
public:
    // process(data, frames, cycle): data is the buffer's s16 samples
    // (interleaved), to read (capture) or fill (playback); frames its size.
    using Process = std::function<void(int16_t* data, uint32_t frames, const PwCycle& cycle)>;

    // A stream named `node_name` that asks the graph for `latency` ("1024/44100").
    PwStream(bool capture, std::string node_name, std::string latency, Process process);
    ~PwStream();
    PwStream(const PwStream&) = delete;
    PwStream& operator=(const PwStream&) = delete;

    // Connects and starts the thread loop; false with the reason on stderr.
    bool start();
    // Set when the stream failed or the server went away.
    bool failed() const { return failed_; }

private:
    static void on_process(void* self);
    static void on_io_changed(void* self, uint32_t id, void* area, uint32_t size);
    static void on_state_changed(void* self, pw_stream_state old, pw_stream_state state, const char* error);

    bool capture_;
    std::string node_name_;
    std::string latency_;
    Process process_;
    pw_thread_loop* loop_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    pw_stream_events events_{};
    spa_io_position* position_ = nullptr;
    volatile bool failed_ = false;
};

}  // namespace sfxd::bench
