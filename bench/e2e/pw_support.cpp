/*
 * Runs one 16-bit stereo PipeWire stream, capture or playback, on a thread loop of its own and
 * hands each buffer to the caller's process function. start() makes the loop, then the stream,
 * connects it and only then sets the loop running. PipeWire calls the static callbacks with the
 * object itself as user data, so the object must stay alive until the stream is destroyed.
 * on_io_changed stores the pointer that on_process reads for the cycle's clock, and
 * on_state_changed sets the flag behind failed().
 */
#include "pw_support.hpp"

#include <spa/param/audio/format-utils.h>

#include <cstdio>
#include <cstring>

namespace sfxd::bench {

PwStream::PwStream(bool capture, std::string node_name, std::string latency, Process process)
    : capture_(capture), node_name_(std::move(node_name)), latency_(std::move(latency)), process_(std::move(process)) {
    // Paired with pw_deinit in the destructor, and done before start() makes any PipeWire object.
    pw_init(nullptr, nullptr);
}

// The order matters: stopping the loop ends its thread first, then the stream goes while the loop
// it is attached to still exists. The null checks cover a start() that was never called or gave up
// halfway.
PwStream::~PwStream() {
    if (loop_ != nullptr) pw_thread_loop_stop(loop_);
    if (stream_ != nullptr) pw_stream_destroy(stream_);
    if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
    pw_deinit();
}

// On failure, whatever was already made stays in loop_ and stream_ for the destructor to release.
bool PwStream::start() {
    loop_ = pw_thread_loop_new(node_name_.c_str(), nullptr);
    if (loop_ == nullptr) {
        std::fprintf(stderr, "%s: cannot make a thread loop\n", node_name_.c_str());
        return false;
    }
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, capture_ ? "Capture" : "Playback", PW_KEY_MEDIA_ROLE,
        "Production", PW_KEY_NODE_NAME, node_name_.c_str(), PW_KEY_NODE_LATENCY, latency_.c_str(), nullptr);
    // The table is a member because the stream keeps a pointer to it after this function returns.
    events_.version = PW_VERSION_STREAM_EVENTS;
    events_.process = on_process;
    events_.io_changed = on_io_changed;
    events_.state_changed = on_state_changed;
    pw_thread_loop_lock(loop_);
    stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), node_name_.c_str(), props, &events_, this);
    if (stream_ == nullptr) {
        pw_thread_loop_unlock(loop_);
        std::fprintf(stderr, "%s: cannot make the stream\n", node_name_.c_str());
        return false;
    }
    // The format description is built inside this stack buffer, and params points into it, so it
    // must last until pw_stream_connect returns.
    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16_LE;
    info.rate = kPwRate;
    info.channels = kPwChannels;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // MAP_BUFFERS gives on_process a readable or writable data pointer. RT_PROCESS runs it
    // directly on the data thread, so process_ must not block.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS);
    const int connected =
        pw_stream_connect(stream_, capture_ ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1);
    pw_thread_loop_unlock(loop_);
    if (connected < 0) {
        std::fprintf(stderr, "%s: cannot connect: %s\n", node_name_.c_str(), std::strerror(-connected));
        return false;
    }
    if (pw_thread_loop_start(loop_) < 0) {
        std::fprintf(stderr, "%s: cannot start the thread loop\n", node_name_.c_str());
        return false;
    }
    return true;
}

void PwStream::on_io_changed(void* self, uint32_t id, void* area, uint32_t) {
    auto* s = static_cast<PwStream*>(self);
    // A null area clears the pointer, and on_process then passes a cycle with a zero clock.
    if (id == SPA_IO_Position) s->position_ = static_cast<spa_io_position*>(area);
}

void PwStream::on_state_changed(void* self, pw_stream_state, pw_stream_state state, const char* error) {
    auto* s = static_cast<PwStream*>(self);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        std::fprintf(stderr, "%s: stream %s%s%s\n", s->node_name_.c_str(), pw_stream_state_as_string(state),
                     error != nullptr ? ": " : "", error != nullptr ? error : "");
        s->failed_ = true;
    }
}

void PwStream::on_process(void* self) {
    auto* s = static_cast<PwStream*>(self);
    pw_buffer* b = pw_stream_dequeue_buffer(s->stream_);
    if (b == nullptr) return;
    spa_buffer* buf = b->buffer;
    spa_data& d = buf->datas[0];
    if (d.data == nullptr) {
        // Even an unusable buffer must go back, or the stream would have one fewer to work with.
        pw_stream_queue_buffer(s->stream_, b);
        return;
    }
    PwCycle cycle;
    if (const spa_io_position* p = s->position_) {
        cycle.nsec = p->clock.nsec;
        cycle.position = p->clock.position;
        cycle.duration = p->clock.duration;
    }
    auto* data = static_cast<int16_t*>(d.data);
    uint32_t frames = 0;
    if (s->capture_) {
        // Both values are clamped so that the read stays inside the mapping: with maxsize 4096,
        // offset 1024 and size 4096, 3072 bytes remain, which is 768 frames.
        const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
        data = reinterpret_cast<int16_t*>(static_cast<uint8_t*>(d.data) + offset);
        frames = size / kPwFrameBytes;
    } else {
        frames = d.maxsize / kPwFrameBytes;
        // Exactly one cycle's worth: what the graph asks for now.
        if (b->requested != 0) frames = std::min<uint32_t>(frames, static_cast<uint32_t>(b->requested));
        else if (cycle.duration != 0) frames = std::min<uint32_t>(frames, static_cast<uint32_t>(cycle.duration));
    }
    cycle.frames = frames;
    s->process_(data, frames, cycle);
    if (!s->capture_) {
        // The chunk tells PipeWire how much was written. It covers all the frames offered, so a
        // playback process_ must fill every one, with silence if need be.
        d.chunk->offset = 0;
        d.chunk->stride = static_cast<int32_t>(kPwFrameBytes);
        d.chunk->size = frames * kPwFrameBytes;
    }
    pw_stream_queue_buffer(s->stream_, b);
}

}  // namespace sfxd::bench
