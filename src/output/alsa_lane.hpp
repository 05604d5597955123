#pragma once
// One lane of an output stream: an ALSA PCM opened and configured, the mixer
// it plays, the worker thread that feeds it (alsa_worker.hpp) and the line
// writer that takes the worker's error lines to the error callback
// (error_lines.hpp). The stream that owns its lanes is in
// alsa_stream.hpp.
//
// Threads: open() on the main thread or on the stream's lane opener; closing
// (request_close, finish_close, the destructor) on the thread that owns the
// lane; the accessors from any thread.
//
// Ownership: the lane shares the worker (device, buffers, wake-up pipe) with
// the worker thread and owns the writer thread. Closing wakes the worker
// through its pipe; the worker leaves its loop and closes the device itself.
// finish_close() waits for that until a deadline: a device call that blocks
// longer (the PulseAudio plugin waits for a sound server that hangs, 30 s in
// snd_pcm_close) leaves the worker thread behind, owning its state, which it
// frees when the call returns; at process end the system reclaims it. A
// working device is closed in order: worker ended, device closed, queued
// lines delivered.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/monotonic_clock.hpp"
#include "common/named_thread.hpp"
#include "common/result.hpp"
#include "dsp/mixer.hpp"
#include "output/alsa_device.hpp"
#include "output/alsa_worker.hpp"
#include "output/error_lines.hpp"
#include "output/output_stream.hpp"
#include "output/stream_config.hpp"

namespace sfxd::output {

class AlsaLane {
public:
    // Opens `device` at `config` (the threads its plugin starts get the
    // worker's real-time priority where the system grants it: at normal
    // priority a server client's thread waits behind busy programs while the
    // queue runs dry), configures it for `request` and starts the
    // worker, which plays `mixer` (at the config's channels and rate), and
    // the line writer. `on_error` is
    // called on the writer thread, once per stream error text, in order.
    // Failures carry the texts of a failed stream build (the EBUSY and EINVAL
    // texts of snd_pcm_open, else the backend-specific text).
    static Result<std::unique_ptr<AlsaLane>> open(const std::string& device, const StreamConfig& config,
                                                  std::shared_ptr<dsp::Mixer> mixer, const BufferRequest& request,
                                                  StreamErrorCallback on_error, std::shared_ptr<LaneHealth> health);

    ~AlsaLane();
    AlsaLane(const AlsaLane&) = delete;
    AlsaLane& operator=(const AlsaLane&) = delete;

    const std::shared_ptr<dsp::Mixer>& mixer() const { return mixer_; }
    // See AlsaWorker::ask_short_cycle and AlsaWorker::backing_off.
    void ask_short_cycle(bool short_cycle) noexcept { worker_->ask_short_cycle(short_cycle); }
    bool backing_off() const noexcept { return worker_->backing_off(); }
    // See AlsaWorker::asleep_since_ns.
    int64_t asleep_since_ns() const noexcept { return worker_->asleep_since_ns(); }
    // Whether the device mixes its clients' streams, so that the stream may
    // open more lanes on it.
    bool mixes_streams() const { return mixes_streams_; }
    // Whether preparing the device renews a server stream
    // (PcmGrant::prepare_renews_stream): the lane then sleeps paused empty.
    bool renews_stream() const { return renews_stream_; }

    // Closing in two steps, so that a stream closes all of its lanes at once
    // within one deadline: the worker is asked to end, then awaited.
    void request_close() noexcept;
    void finish_close(Deadline deadline);

    const std::string& device() const { return worker_->device(); }
    const StreamConfig& config() const { return worker_->config(); }
    uint32_t period_frames() const { return worker_->period_frames(); }
    uint32_t buffer_frames() const { return worker_->buffer_frames(); }
    uint64_t underruns() const { return worker_->underruns(); }
    uint64_t wakeups() const { return worker_->wakeups(); }
    // Whether the lane's device takes back what it has not played (see AlsaWorker).
    bool takes_back() const { return worker_->takes_back(); }
    uint64_t error_lines_dropped() const { return worker_->error_lines_dropped(); }

    // How long closing waits for the worker to end (and close its device)
    // and for queued lines to be delivered.
    static constexpr std::chrono::milliseconds kCloseDeadline{500};

private:
    AlsaLane() = default;

    std::shared_ptr<AlsaWorker> worker_;
    std::shared_ptr<dsp::Mixer> mixer_;
    NamedThread thread_;
    ErrorLineWriter writer_;
    bool mixes_streams_ = false;
    bool renews_stream_ = false;
    bool closed_ = false;
};

}  // namespace sfxd::output
