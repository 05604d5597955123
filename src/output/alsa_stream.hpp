#pragma once
// An output stream on one ALSA PCM: the device opened non-blocking and
// configured, the stream's mixer, and one worker thread that feeds the device
// from the mixer. Destroying the stream wakes the worker through its wake-up
// pipe, joins it and closes the device.

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "output/alsa_device.hpp"
#include "output/alsa_errors.hpp"
#include "output/mixer.hpp"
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
    // Opens `device` and starts the worker. Failures carry the texts of a
    // failed stream build (the EBUSY and EINVAL texts of snd_pcm_open, else
    // the backend-specific text).
    static Result<std::unique_ptr<AlsaOutputStream>> build(const std::string& device, const StreamConfig& config,
                                                           std::shared_ptr<Mixer> mixer, StreamErrorCallback on_error,
                                                           const BufferRequest& request = {});

    ~AlsaOutputStream() override;
    AlsaOutputStream(const AlsaOutputStream&) = delete;
    AlsaOutputStream& operator=(const AlsaOutputStream&) = delete;

    const std::shared_ptr<Mixer>& mixer() const override { return mixer_; }
    uint64_t underruns() const override { return underruns_.load(std::memory_order_relaxed); }

    const std::string& device() const { return device_; }
    const StreamConfig& config() const { return config_; }
    uint32_t period_frames() const { return period_frames_; }
    uint32_t buffer_frames() const { return buffer_frames_; }
    // The fill the worker keeps now (it may have fallen back to the buffer).
    uint32_t fill_frames() const { return fill_frames_.load(std::memory_order_relaxed); }
    // Device wake-ups handled and error lines passed to the callback.
    uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }
    uint64_t errors_reported() const { return errors_.load(std::memory_order_relaxed); }

    // Back-off between failures that follow each other without a good write
    // in between: none after the first, then 10 ms doubling up to 1 s. It is
    // the worker's only timed wait, and it watches the wake-up pipe only.
    static int backoff_ms(unsigned failures_in_row);

    // Failures in a row after which the worker takes the device for lost and
    // opens it afresh, once per back-off, keeping the mixer and every sound.
    // A sound server that restarts leaves the old connection dead for good.
    static constexpr unsigned kFailuresBeforeReopen = 3;

private:
    AlsaOutputStream() = default;

    // What the device granted: sizes, pause support and poll descriptors.
    struct DeviceSetup {
        snd_pcm_uframes_t period = 0;
        snd_pcm_uframes_t buffer = 0;  // 0: the device reports no buffer
        uint32_t fill = 0;
        bool can_pause = false;
        unsigned poll_count = 0;
    };
    // Sets the hardware and software parameters of an open device. A
    // `buffer_frames` of 0 asks for `request.periods` granted periods. No heap
    // of ours: the worker calls it too, when it reopens a lost device.
    static AlsaResult<DeviceSetup> configure_device(snd_pcm_t* pcm, const StreamConfig& config,
                                                    const BufferRequest& request, snd_pcm_uframes_t buffer_frames,
                                                    snd_pcm_sw_params_t* sw) noexcept;

    void run() noexcept;
    // Opens the device again with the sizes it had; true once the new one is
    // in place (the lost one closed). Any failure keeps the lost one.
    bool reopen() noexcept;
    // Mixes and throws away the frames of `ms` milliseconds while the device
    // is lost, so that sounds go on in time: one-shots end, loops stay in step.
    void skip_lost_time(int64_t ms) noexcept;
    // Fills the device from the mixer up to the fill it keeps.
    void fill() noexcept;
    // Writes the block the device has not taken yet; true once it took all.
    bool write_pending() noexcept;
    // Prepares the device after an underrun; false (and reported) when that fails.
    bool clear_underrun() noexcept;
    void apply_avail_min(snd_pcm_uframes_t avail_min) noexcept;
    void report(const AlsaFailure& failure) noexcept;
    void report(std::string_view description) noexcept;
    void report_unexpected_write(uint64_t expected, uint64_t result) noexcept;
    void emit() noexcept;
    // Waits on the wake-up pipe alone; true when the stream is closing.
    bool wait_for_close(int timeout_ms) noexcept;
    // Drains the wake-up pipe; true when the stream is closing.
    bool take_wakeup() noexcept;
    // While nothing plays: pauses the device once a whole buffer of silence
    // has gone out, so that an idle stream costs neither us nor the server.
    void sleep_if_idle() noexcept;
    // Resumes the device when a sound has been attached.
    void wake_up() noexcept;

    std::string device_;
    StreamConfig config_;
    std::shared_ptr<Mixer> mixer_;
    StreamErrorCallback on_error_;
    PcmHandle pcm_;
    int wake_read_ = -1;
    int wake_write_ = -1;

    uint32_t period_frames_ = 0;
    uint32_t buffer_frames_ = 0;
    size_t frame_bytes_ = 0;
    std::atomic<uint32_t> fill_frames_{0};

    // Sized when the stream is built; the worker never allocates.
    std::vector<float> mixed_;
    std::vector<unsigned char> converted_;
    std::vector<unsigned char> silence_;
    std::vector<pollfd> fds_;  // [0]: wake-up pipe, then the device's
    unsigned device_fds_ = 0;
    snd_pcm_sw_params_t* sw_params_ = nullptr;

    // A block mixed but not yet taken by the device.
    const unsigned char* pending_ = nullptr;
    snd_pcm_uframes_t pending_frames_ = 0;

    bool can_pause_ = false;
    bool paused_ = false;
    snd_pcm_uframes_t silent_frames_ = 0;  // silence written since the last sound

    unsigned failures_in_row_ = 0;
    unsigned idle_wakes_in_row_ = 0;
    FixedText line_;

    std::atomic<uint64_t> underruns_{0};
    std::atomic<uint64_t> wakeups_{0};
    std::atomic<uint64_t> errors_{0};
    std::thread worker_;
};

}  // namespace sfxd::output
