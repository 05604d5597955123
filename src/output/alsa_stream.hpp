#pragma once
// An output stream on one ALSA PCM: the device opened non-blocking and
// configured, the stream's mixer, one worker thread that feeds the device
// from the mixer, and one writer thread that takes the worker's error lines
// to the error callback (see alsa_error_lines.hpp).
//
// Threads: build() and the destructor on the main thread; the accessors from
// any thread. The worker allocates nothing while the device works (only its
// reopen of a lost device allocates, inside libasound) and does no I/O but
// the device and its wake-up pipe.
//
// Ownership: the stream owns the worker's state (device, buffers, wake-up
// pipe) through a shared_ptr that the worker thread holds as well, and the
// writer thread. Destroying the stream wakes the worker through its pipe; the
// worker leaves its loop and closes the device itself. The destructor waits
// for that until kCloseDeadline: a device call that blocks longer (the
// PulseAudio plugin waits for a sound server that hangs, 30 s in
// snd_pcm_close) leaves the worker thread behind, owning its state, which it
// frees when the call returns; at process end the system reclaims it. A
// working device is closed in order: worker ended, device closed, queued
// lines delivered, then the destructor returns.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common/result.hpp"
#include "output/alsa_error_lines.hpp"
#include "output/alsa_thread_end.hpp"
#include "dsp/mixer.hpp"
#include "output/output_stream.hpp"
#include "output/stream_config.hpp"

namespace sfxd::output {

// What the stream asks of the device's buffer; the device may grant other
// sizes, which the stream then uses. 4 periods of 256 frames: power-of-two
// periods and a buffer of 1024 frames, which sound servers behind "default"
// play without crackle, and the shallowest buffer that stayed free of
// underruns behind the PulseAudio plugin on a loaded machine. A new sound
// starts after 3 to 4 periods there (17-23 ms at 44.1 kHz).
struct BufferRequest {
    // Frames per period: the worker's unit of wake-up, and so the granularity
    // at which a newly attached sound starts.
    uint32_t period_frames = 256;
    // Periods per buffer. Behind the PulseAudio plugin the whole buffer is the
    // server's target fill, so (periods - 1) * period_frames is the latency a
    // new sound waits behind and also the margin against underruns.
    uint32_t periods = 4;
    // Frames the worker keeps queued at most; 0 or a value of at least the
    // buffer means the whole buffer. A shallower fill only holds on devices
    // whose poll honours avail_min; on one that does not (the PulseAudio
    // plugin wakes whenever a period is free), the worker notices that it
    // wakes with nothing to do and falls back to the whole buffer.
    uint32_t fill_frames = 0;
};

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
    uint64_t underruns() const override;

    const std::string& device() const;
    const StreamConfig& config() const;
    uint32_t period_frames() const;
    uint32_t buffer_frames() const;
    // The fill the worker keeps now (it may have fallen back to the buffer).
    uint32_t fill_frames() const;
    // Device wake-ups handled, and error lines the worker reported (queued
    // for the writer, or dropped when the writer's ring was full).
    uint64_t wakeups() const;
    uint64_t errors_reported() const;
    uint64_t error_lines_dropped() const;

    // Back-off after a failure, by the failures in a row: none after the
    // first, then 10 ms doubling up to 1 s. It is the worker's only timed
    // wait, and it watches the wake-up pipe only.
    static int backoff_ms(unsigned failures_in_row);

    // Failures count as in a row until the device has gone this long without
    // one after the worker resumed (the back-off's own wait not counted).
    // Neither a good write nor a reopened device resets the count: a device
    // that fails between good writes (a file plugin onto a full disk fails
    // once per buffer) or right after every reopen stays at one line a second.
    static constexpr std::chrono::milliseconds kForgetFailuresAfter{2000};

    // Failures in a row after which the worker takes the device for lost and
    // opens it afresh after each back-off, keeping the mixer and every sound.
    // A sound server that restarts leaves the old connection dead for good.
    static constexpr unsigned kFailuresBeforeReopen = 3;

    // How long the destructor waits for the worker to end (and close its
    // device) and for queued lines to be delivered.
    static constexpr std::chrono::milliseconds kCloseDeadline{500};

private:
    class Worker;
    AlsaOutputStream() = default;

    std::shared_ptr<Worker> worker_;
    std::shared_ptr<ThreadEnd> worker_end_;
    std::shared_ptr<dsp::Mixer> mixer_;
    std::thread thread_;
    ErrorLineWriter writer_;
};

}  // namespace sfxd::output
