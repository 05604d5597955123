#pragma once
// An output stream on one ALSA PCM: building it (the device opened
// non-blocking and configured, the worker and the line writer started) and
// closing it; and its starter lane, a second such stream on the same device,
// which the daemon opens with its first loop (open_starter). The worker that
// feeds the device is in alsa_worker.hpp; the line writer that takes its
// error lines to the error callback in alsa_error_lines.hpp.
//
// Threads: build(), open_starter() and the destructor on the main thread;
// the accessors from any thread; configure_pcm() on the main thread while
// building and on the worker when it reopens a lost device (it allocates
// nothing of ours).
//
// Ownership: the stream shares the worker (device, buffers, wake-up pipe)
// with the worker thread, and owns the writer thread and its starter lane
// (a stream of its own, closed first, within the same deadline; the two
// workers share a LaneHealth). Destroying the stream
// wakes the worker through its pipe; the worker leaves its loop and closes
// the device itself. The destructor waits for that until kCloseDeadline: a
// device call that blocks longer (the PulseAudio plugin waits for a sound
// server that hangs, 30 s in snd_pcm_close) leaves the worker thread behind,
// owning its state, which it frees when the call returns; at process end the
// system reclaims it. A working device is closed in order: worker ended,
// device closed, queued lines delivered, then the destructor returns.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common/result.hpp"
#include "dsp/mixer.hpp"
#include "output/alsa_error_lines.hpp"
#include "output/alsa_thread_end.hpp"
#include "output/alsa_worker.hpp"
#include "output/output_stream.hpp"
#include "output/stream_config.hpp"

namespace sfxd::output {

// What the stream asks of the device's buffer; the device may grant other
// sizes, which the stream then uses. 4 periods of 256 frames: power-of-two
// periods and a buffer of 1024 frames, which sound servers behind "default"
// play without crackle, and the shallowest buffer that stayed free of
// underruns behind the PulseAudio plugin on a loaded machine. A sound
// attached to a playing worker starts after 3 to 4 periods there (17-23 ms
// at 44.1 kHz; the starter lane is for that case). The worker keeps
// the whole buffer queued: the PulseAudio plugin wakes it whenever a period
// is free, whatever avail_min says, so a shallower fill only spins.
struct BufferRequest {
    // Frames per period: the worker's unit of wake-up, and so the granularity
    // at which a newly attached sound starts.
    uint32_t period_frames = 256;
    // Periods per buffer. Behind the PulseAudio plugin the whole buffer is the
    // server's target fill, so (periods - 1) * period_frames is the latency a
    // new sound waits behind and also the margin against underruns.
    uint32_t periods = 4;
};

// Sets the hardware and software parameters of an open device: interleaved
// access, `config`, the request's period, a buffer of `buffer_frames` (0:
// `request.periods` granted periods), a start at the first frame written and
// a wake-up per free period. A grant without a buffer is no failure here: the
// caller names it. Allocates no heap of ours.
Result<PcmGrant, AlsaFailure> configure_pcm(snd_pcm_t* pcm, const StreamConfig& config, const BufferRequest& request,
                                            snd_pcm_uframes_t buffer_frames, snd_pcm_sw_params_t* sw) noexcept;

class AlsaOutputStream final : public OutputStream {
public:
    // Opens `device` and starts the worker and the line writer. `on_error` is
    // called on the writer thread, once per stream error text, in order.
    // Failures carry the texts of a failed stream build (the EBUSY and EINVAL
    // texts of snd_pcm_open, else the backend-specific text).
    static Result<std::unique_ptr<AlsaOutputStream>> build(const std::string& device, const StreamConfig& config,
                                                           std::shared_ptr<dsp::Mixer> mixer, StreamErrorCallback on_error,
                                                           const BufferRequest& request = {});

    ~AlsaOutputStream() override;
    AlsaOutputStream(const AlsaOutputStream&) = delete;
    AlsaOutputStream& operator=(const AlsaOutputStream&) = delete;

    const std::shared_ptr<dsp::Mixer>& mixer() const override { return mixer_; }
    const std::shared_ptr<dsp::Mixer>& starter_mixer() const override;
    bool main_lane_failing() const override;
    // Opens the starter lane: a second stream on device(), at config() and
    // the same buffer request, with a mixer of its own, its own worker and
    // line writer (its errors go to the stream's error callback as well).
    // Only on a device that mixes its clients' streams (a sound server's
    // plugin, dmix). A new sound started while the main device plays waits
    // behind the whole queued buffer (3 to 4 periods); on a sleeping lane it
    // starts as from silence, which sound servers mix in at once. Main
    // thread; it is tried once: later calls do nothing.
    void open_starter() override;
    // The same, with the reason when there is no starter lane after it.
    Result<void> try_open_starter();
    // Over both lanes.
    uint64_t underruns() const override;
    // The whole buffer (the worker keeps it full) and one period more, for
    // the server's own pick-up of it.
    std::chrono::nanoseconds queued_audio() const override;

    // The device taken and what it granted: the fallback test checks which
    // device a broken default led to, the bench reports the granted sizes.
    const std::string& device() const;
    const StreamConfig& config() const;
    uint32_t period_frames() const;
    uint32_t buffer_frames() const;
    // See AlsaWorker for why these are kept (both lanes).
    uint64_t wakeups() const;
    uint64_t error_lines_dropped() const;

    // How long the destructor waits for the worker to end (and close its
    // device) and for queued lines to be delivered.
    static constexpr std::chrono::milliseconds kCloseDeadline{500};

private:
    AlsaOutputStream() = default;
    static Result<std::unique_ptr<AlsaOutputStream>> build_lane(const std::string& device, const StreamConfig& config,
                                                                std::shared_ptr<dsp::Mixer> mixer,
                                                                StreamErrorCallback on_error,
                                                                const BufferRequest& request,
                                                                std::shared_ptr<LaneHealth> lanes, bool main_lane);

    std::shared_ptr<AlsaWorker> worker_;
    std::shared_ptr<ThreadEnd> worker_end_;
    std::shared_ptr<dsp::Mixer> mixer_;
    std::thread thread_;
    ErrorLineWriter writer_;
    BufferRequest request_;
    StreamErrorCallback on_error_;  // a copy, for the starter lane
    bool main_lane_ = true;
    bool starter_tried_ = false;
    std::shared_ptr<LaneHealth> lanes_;  // shared with the starter's worker
    bool mixes_streams_ = false;
    // Opened last, closed first; it has no starter of its own.
    std::unique_ptr<AlsaOutputStream> starter_;
};

}  // namespace sfxd::output
