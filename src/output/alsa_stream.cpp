#include "output/alsa_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "output/alsa_device.hpp"
#include "dsp/sample_convert.hpp"
#include "output/underrun_tally.hpp"

namespace sfxd::output {

namespace {

constexpr unsigned kIdleWakesBeforeFullFill = 8;
constexpr int kFirstBackoffMs = 10;
constexpr int kLongestBackoffMs = 1000;
constexpr uint64_t kCloseValue = 1;

std::string build_failure(const AlsaFailure& failure) { return open_failure_text(OpenStep::BuildStream, failure); }

}  // namespace

// The worker thread's state. Built on the main thread; after the thread
// starts, only the worker touches it, except for the atomics the stream's
// accessors read and the wake-up pipe's write end.
class AlsaOutputStream::Worker {
public:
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

    ~Worker();

    // The worker thread's body: feeds the device until the stream closes,
    // then closes the device.
    void run() noexcept;
    // Main thread: asks the worker to leave its loop.
    void request_close() noexcept;

    std::string device_;
    StreamConfig config_;
    std::shared_ptr<dsp::Mixer> mixer_;
    std::shared_ptr<ErrorLineRing> lines_;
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

    bool can_pause_ = false;

    std::atomic<uint64_t> underruns_{0};
    std::atomic<uint64_t> wakeups_{0};
    std::atomic<uint64_t> errors_{0};

private:
    void feed() noexcept;
    // Waits out the back-off a failure asked for, and reopens a lost device
    // after it; true when the stream is closing.
    bool back_off() noexcept;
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
    // Every report ends here: counts the failure for the back-off and hands
    // the line to the writer.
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

    // A block mixed but not yet taken by the device.
    const unsigned char* pending_ = nullptr;
    snd_pcm_uframes_t pending_frames_ = 0;

    bool paused_ = false;
    snd_pcm_uframes_t silent_frames_ = 0;  // silence written since the last sound

    // The back-off: failures in a row, whether one is waiting to be waited
    // out, and when the worker last went on after a failure.
    unsigned failures_in_row_ = 0;
    bool backoff_due_ = false;
    std::chrono::steady_clock::time_point resumed_at_{};

    unsigned idle_wakes_in_row_ = 0;
    FixedText line_;
};

AlsaResult<AlsaOutputStream::Worker::DeviceSetup> AlsaOutputStream::Worker::configure_device(
    snd_pcm_t* pcm, const StreamConfig& config, const BufferRequest& request, snd_pcm_uframes_t buffer_frames,
    snd_pcm_sw_params_t* sw) noexcept {
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    if (const int err = snd_pcm_hw_params_any(pcm, hw); err < 0) return AlsaFailure{"snd_pcm_hw_params_any", -err};
    if (const int err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED); err < 0) {
        return AlsaFailure{"snd_pcm_hw_params_set_access", -err};
    }
    if (const int err = snd_pcm_hw_params_set_format(pcm, hw, to_alsa_format(config.format)); err < 0) {
        return AlsaFailure{"snd_pcm_hw_params_set_format", -err};
    }
    if (const int err = snd_pcm_hw_params_set_channels(pcm, hw, config.channels); err < 0) {
        return AlsaFailure{"snd_pcm_hw_params_set_channels", -err};
    }
    if (const int err = snd_pcm_hw_params_set_rate(pcm, hw, config.rate, 0); err < 0) {
        return AlsaFailure{"snd_pcm_hw_params_set_rate", -err};
    }
    // Near sizes: the device grants what it can, and the stream takes it.
    DeviceSetup setup;
    snd_pcm_uframes_t period = std::max<uint32_t>(request.period_frames, 1);
    int dir = 0;
    if (const int err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir); err < 0) {
        return AlsaFailure{"snd_pcm_hw_params_set_period_size_near", -err};
    }
    snd_pcm_uframes_t buffer = buffer_frames != 0 ? buffer_frames : period * std::max<uint32_t>(request.periods, 2);
    if (const int err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer); err < 0) {
        return AlsaFailure{"snd_pcm_hw_params_set_buffer_size_near", -err};
    }
    if (const int err = snd_pcm_hw_params(pcm, hw); err < 0) return AlsaFailure{"snd_pcm_hw_params", -err};
    if (const int err = snd_pcm_hw_params_get_period_size(hw, &period, &dir); err < 0) {
        return AlsaFailure{"snd_pcm_hw_params_get_period_size", -err};
    }
    if (const int err = snd_pcm_hw_params_get_buffer_size(hw, &buffer); err < 0) {
        return AlsaFailure{"snd_pcm_hw_params_get_buffer_size", -err};
    }
    if (buffer == 0) return setup;  // the caller names this failure
    setup.can_pause = snd_pcm_hw_params_can_pause(hw) == 1;
    setup.period = std::clamp<snd_pcm_uframes_t>(period, 1, buffer);
    setup.buffer = buffer;
    const auto whole = static_cast<uint32_t>(buffer);
    setup.fill = request.fill_frames == 0 || request.fill_frames >= buffer
                     ? whole
                     : std::max(request.fill_frames, static_cast<uint32_t>(setup.period));

    if (const int err = snd_pcm_sw_params_current(pcm, sw); err < 0) {
        return AlsaFailure{"snd_pcm_sw_params_current", -err};
    }
    // The device starts with the first frame written.
    if (const int err = snd_pcm_sw_params_set_start_threshold(pcm, sw, 1); err < 0) {
        return AlsaFailure{"snd_pcm_sw_params_set_start_threshold", -err};
    }
    // Wake when the fill has dropped a period below what the worker keeps.
    const snd_pcm_uframes_t avail_min = buffer - setup.fill + setup.period;
    if (const int err = snd_pcm_sw_params_set_avail_min(pcm, sw, avail_min); err < 0) {
        return AlsaFailure{"snd_pcm_sw_params_set_avail_min", -err};
    }
    if (const int err = snd_pcm_sw_params(pcm, sw); err < 0) return AlsaFailure{"snd_pcm_sw_params", -err};

    const int count = snd_pcm_poll_descriptors_count(pcm);
    if (count < 0) return AlsaFailure{"snd_pcm_poll_descriptors_count", -count};
    setup.poll_count = static_cast<unsigned>(count);
    return setup;
}

int AlsaOutputStream::backoff_ms(unsigned failures_in_row) {
    if (failures_in_row < 2) return 0;
    int delay = kFirstBackoffMs;
    for (unsigned i = 2; i < failures_in_row && delay < kLongestBackoffMs; ++i) delay *= 2;
    return std::min(delay, kLongestBackoffMs);
}

Result<std::unique_ptr<AlsaOutputStream>> AlsaOutputStream::build(const std::string& device,
                                                                  const StreamConfig& config,
                                                                  std::shared_ptr<dsp::Mixer> mixer,
                                                                  StreamErrorCallback on_error,
                                                                  const BufferRequest& request) {
    std::unique_ptr<AlsaOutputStream> stream(new AlsaOutputStream());
    stream->worker_ = std::make_shared<Worker>();
    Worker& w = *stream->worker_;
    w.device_ = device;
    w.config_ = config;
    w.mixer_ = mixer;
    stream->mixer_ = std::move(mixer);
    w.lines_ = std::make_shared<ErrorLineRing>();

    auto opened = open_pcm(device, SND_PCM_STREAM_PLAYBACK);
    if (auto* failure = std::get_if<AlsaFailure>(&opened)) return fail(build_failure(*failure));
    w.pcm_ = std::move(std::get<PcmHandle>(opened));
    snd_pcm_t* pcm = w.pcm_.get();

    if (const int err = snd_pcm_sw_params_malloc(&w.sw_params_); err < 0) {
        return fail(build_failure({"snd_pcm_sw_params_malloc", -err}));
    }
    auto configured = Worker::configure_device(pcm, config, request, 0, w.sw_params_);
    if (auto* failure = std::get_if<AlsaFailure>(&configured)) return fail(build_failure(*failure));
    const Worker::DeviceSetup& setup = std::get<Worker::DeviceSetup>(configured);
    if (setup.buffer == 0) return fail(backend_specific(kNullBuffer));
    if (setup.poll_count == 0) return fail(backend_specific(kNoPollDescriptors));
    w.can_pause_ = setup.can_pause;
    w.period_frames_ = static_cast<uint32_t>(setup.period);
    w.buffer_frames_ = static_cast<uint32_t>(setup.buffer);
    w.fill_frames_.store(setup.fill, std::memory_order_relaxed);
    w.device_fds_ = setup.poll_count;
    w.fds_.assign(static_cast<size_t>(setup.poll_count) + 1, pollfd{});
    const snd_pcm_uframes_t buffer = setup.buffer;

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(build_failure({"pipe", errno}));
    w.wake_read_ = pipe_fds[0];
    w.wake_write_ = pipe_fds[1];

    const size_t samples = static_cast<size_t>(buffer) * config.channels;
    w.frame_bytes_ = bytes_per_sample(config.format) * config.channels;
    w.mixed_.assign(samples, 0.0f);
    w.converted_.assign(samples * bytes_per_sample(config.format), 0);
    w.silence_.assign(samples * bytes_per_sample(config.format), 0);
    dsp::write_silence(config.format, w.silence_.data(), samples);

    // The writer first: the worker's first line may come at once.
    auto writer = ErrorLineWriter::start(w.lines_, std::move(on_error));
    if (!writer) return fail(backend_specific(writer.error()));
    stream->writer_ = std::move(writer.value());

    stream->mixer_->set_wakeup_fd(w.wake_write_);
    stream->worker_end_ = std::make_shared<ThreadEnd>();
    try {
        stream->thread_ = std::thread([worker = stream->worker_, end = stream->worker_end_] {
            worker->run();
            end->mark();
        });
    } catch (const std::system_error& error) {
        return fail(backend_specific(std::string("the output worker could not be started: ") + error.what()));
    }
    pthread_setname_np(stream->thread_.native_handle(), "sfxd-output");
    // Real-time scheduling where the system grants it (root, CAP_SYS_NICE or
    // an RLIMIT_RTPRIO): the worker then meets its period while every core is
    // busy. The lowest such priority: above every normal thread, below a sound
    // server's own. Without the right the worker stays a normal thread.
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR);
    (void)pthread_setschedparam(stream->thread_.native_handle(), SCHED_RR, &param);
    return stream;
}

AlsaOutputStream::~AlsaOutputStream() {
    const Deadline deadline = Deadline::clock::now() + kCloseDeadline;
    if (mixer_) mixer_->set_wakeup_fd(-1);  // sinks may outlive the pipe
    if (thread_.joinable()) {
        worker_->request_close();
        (void)join_or_leave(thread_, *worker_end_, deadline);
    }
    // The worker's last lines are queued by now (unless it was left behind):
    // they get what is left of the deadline, and at least a short moment.
    writer_.stop(std::max(deadline, Deadline::clock::now() + ErrorLineWriter::kDefaultFlush));
    if (worker_) add_closed_stream_underruns(worker_->underruns_.load(std::memory_order_relaxed));
}

uint64_t AlsaOutputStream::underruns() const { return worker_->underruns_.load(std::memory_order_relaxed); }
const std::string& AlsaOutputStream::device() const { return worker_->device_; }
const StreamConfig& AlsaOutputStream::config() const { return worker_->config_; }
uint32_t AlsaOutputStream::period_frames() const { return worker_->period_frames_; }
uint32_t AlsaOutputStream::buffer_frames() const { return worker_->buffer_frames_; }
uint32_t AlsaOutputStream::fill_frames() const { return worker_->fill_frames_.load(std::memory_order_relaxed); }
uint64_t AlsaOutputStream::wakeups() const { return worker_->wakeups_.load(std::memory_order_relaxed); }
uint64_t AlsaOutputStream::errors_reported() const { return worker_->errors_.load(std::memory_order_relaxed); }
uint64_t AlsaOutputStream::error_lines_dropped() const { return worker_->lines_->dropped(); }

AlsaOutputStream::Worker::~Worker() {
    pcm_.reset();  // normally closed by run() already
    if (sw_params_ != nullptr) snd_pcm_sw_params_free(sw_params_);
    if (wake_read_ >= 0) ::close(wake_read_);
    if (wake_write_ >= 0) ::close(wake_write_);
}

void AlsaOutputStream::Worker::request_close() noexcept {
    const uint64_t value = kCloseValue;
    ssize_t written;
    do {
        written = ::write(wake_write_, &value, sizeof value);
    } while (written < 0 && errno == EINTR);
}

void AlsaOutputStream::Worker::run() noexcept {
    feed();
    // Closed here, on the worker, so that a close that blocks (a sound server
    // that hangs) blocks no one but the worker.
    pcm_.reset();
}

bool AlsaOutputStream::Worker::back_off() noexcept {
    backoff_due_ = false;
    const int delay = backoff_ms(failures_in_row_);
    if (delay > 0) {
        const auto waited_from = std::chrono::steady_clock::now();
        if (wait_for_close(delay)) return true;
        const auto waited = std::chrono::steady_clock::now() - waited_from;
        skip_lost_time(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    }
    resumed_at_ = std::chrono::steady_clock::now();
    if (delay > 0 && failures_in_row_ >= kFailuresBeforeReopen && reopen()) fill();
    return false;
}

void AlsaOutputStream::Worker::feed() noexcept {
    fill();  // the first write starts the device
    for (;;) {
        // Every failure of the loop below asks for the back-off through emit().
        if (backoff_due_) {
            if (back_off()) return;
            continue;
        }

        snd_pcm_t* pcm = pcm_.get();  // a reopen replaces it
        if (paused_) {
            // Nothing plays: only an attached sound or the close can wake us.
            pollfd fd{wake_read_, POLLIN, 0};
            if (::poll(&fd, 1, -1) < 0) continue;
            if (take_wakeup()) return;
            wake_up();
            continue;
        }

        const int count = snd_pcm_poll_descriptors(pcm, fds_.data() + 1, device_fds_);
        if (count < 0) {
            report(AlsaFailure{"snd_pcm_poll_descriptors", -count});
            continue;
        }
        fds_[0] = pollfd{wake_read_, POLLIN, 0};
        const nfds_t watched = static_cast<nfds_t>(count) + 1;
        if (::poll(fds_.data(), watched, -1) < 0) {
            if (errno != EINTR) report(AlsaFailure{"poll", errno});
            continue;
        }
        const bool woken = fds_[0].revents != 0;
        if (woken && take_wakeup()) return;

        unsigned short revents = 0;
        const int err = snd_pcm_poll_descriptors_revents(pcm, fds_.data() + 1, static_cast<unsigned>(count), &revents);
        if (err < 0) {
            report(AlsaFailure{"snd_pcm_poll_descriptors_revents", -err});
            continue;
        }
        if ((revents & POLLERR) != 0) {
            // A kernel PCM signals an underrun this way: cleared like any other.
            if (snd_pcm_state(pcm) == SND_PCM_STATE_XRUN) {
                clear_underrun();
            } else {
                report(kPollErr);
            }
            continue;
        }
        if ((revents & POLLOUT) == 0) {
            // A sound attached while we were already awake wakes us for nothing.
            if (!woken) report(kPollSpurious);
            continue;
        }
        wakeups_.fetch_add(1, std::memory_order_relaxed);
        fill();
    }
}

bool AlsaOutputStream::Worker::reopen() noexcept {
    auto opened = open_pcm(device_, SND_PCM_STREAM_PLAYBACK);
    auto* fresh = std::get_if<PcmHandle>(&opened);
    if (fresh == nullptr) return false;
    BufferRequest request;
    request.period_frames = period_frames_;
    request.fill_frames = fill_frames_.load(std::memory_order_relaxed);
    auto configured = configure_device(fresh->get(), config_, request, buffer_frames_, sw_params_);
    const auto* setup = std::get_if<DeviceSetup>(&configured);
    // The buffers were sized for the old device: take the new one only when
    // it grants the same sizes.
    if (setup == nullptr || setup->period != period_frames_ || setup->buffer != buffer_frames_ ||
        setup->poll_count == 0 || setup->poll_count > device_fds_) {
        return false;
    }
    pcm_ = std::move(*fresh);
    can_pause_ = setup->can_pause;
    pending_frames_ = 0;
    silent_frames_ = 0;
    idle_wakes_in_row_ = 0;
    // The failures stay counted: a device that fails right after every
    // reopen stays at the back-off's pace.
    if (paused_) {
        paused_ = false;
        mixer_->leave_idle();
    }
    return true;
}

void AlsaOutputStream::Worker::skip_lost_time(int64_t ms) noexcept {
    if (ms <= 0) return;
    auto frames = static_cast<uint64_t>(ms) * config_.rate / 1000;
    while (frames > 0) {
        const auto block = static_cast<size_t>(std::min<uint64_t>(frames, buffer_frames_));
        if (mixer_->mix(mixed_.data(), block) == 0) return;  // nothing sounds
        frames -= block;
    }
}

bool AlsaOutputStream::Worker::take_wakeup() noexcept {
    bool closing = false;
    for (;;) {
        uint64_t value = 0;
        const ssize_t got = ::read(wake_read_, &value, sizeof value);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return closing;
        if (got <= 0) return true;  // the pipe itself failed: nothing can wake us any more
        // The mixer writes kAttachWakeup; only closing writes anything else.
        if (value != dsp::Mixer::kAttachWakeup) closing = true;
    }
}

void AlsaOutputStream::Worker::sleep_if_idle() noexcept {
    if (!can_pause_ || silent_frames_ < buffer_frames_) return;
    if (!mixer_->enter_idle()) return;  // a sound is on its way
    if (snd_pcm_pause(pcm_.get(), 1) < 0) {
        // Not every device pauses when it says it can: keep feeding silence then.
        can_pause_ = false;
        mixer_->leave_idle();
        return;
    }
    paused_ = true;
}

void AlsaOutputStream::Worker::wake_up() noexcept {
    paused_ = false;
    silent_frames_ = 0;
    mixer_->leave_idle();
    // Drop the silence queued before the sleep, so that the new sound goes
    // out first instead of waiting behind a buffer of nothing.
    if (snd_pcm_drop(pcm_.get()) == 0 && snd_pcm_prepare(pcm_.get()) == 0) {
        fill();
        return;
    }
    if (const int err = snd_pcm_pause(pcm_.get(), 0); err < 0) {
        // A device that went away while paused: report it, then let the usual
        // recovery (prepare on an underrun, back-off on failures) take over.
        report(AlsaFailure{"snd_pcm_pause", -err});
        if (snd_pcm_state(pcm_.get()) == SND_PCM_STATE_PAUSED) {
            paused_ = true;  // stay asleep until the next sound or the close
            mixer_->enter_idle();
            return;
        }
    }
    fill();
}

bool AlsaOutputStream::Worker::wait_for_close(int timeout_ms) noexcept {
    pollfd fd{wake_read_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, timeout_ms);
    return ready > 0 && take_wakeup();
}

bool AlsaOutputStream::Worker::clear_underrun() noexcept {
    underruns_.fetch_add(1, std::memory_order_relaxed);
    if (const int err = snd_pcm_prepare(pcm_.get()); err < 0) {
        report(AlsaFailure{"snd_pcm_prepare", -err});
        return false;
    }
    return true;
}

void AlsaOutputStream::Worker::apply_avail_min(snd_pcm_uframes_t avail_min) noexcept {
    snd_pcm_t* pcm = pcm_.get();
    if (snd_pcm_sw_params_current(pcm, sw_params_) < 0) return;
    if (snd_pcm_sw_params_set_avail_min(pcm, sw_params_, avail_min) < 0) return;
    snd_pcm_sw_params(pcm, sw_params_);
}

void AlsaOutputStream::Worker::fill() noexcept {
    snd_pcm_t* pcm = pcm_.get();
    snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
    if (avail == -EPIPE) {
        if (!clear_underrun()) return;
        avail = snd_pcm_avail(pcm);
    }
    if (avail < 0) {
        report(AlsaFailure{"snd_pcm_avail", static_cast<int>(-avail)});
        if (avail == -ESTRPIPE) snd_pcm_recover(pcm, static_cast<int>(avail), 1);
        return;
    }

    const auto free_frames = std::min<snd_pcm_uframes_t>(static_cast<snd_pcm_uframes_t>(avail), buffer_frames_);
    const snd_pcm_uframes_t queued = buffer_frames_ - free_frames;
    const uint32_t fill = fill_frames_.load(std::memory_order_relaxed);
    if (queued >= fill) {
        // Woken with the fill already reached: the device does not wait for
        // avail_min. Keep the whole buffer then, so its own wake-ups fit.
        if (fill < buffer_frames_ && ++idle_wakes_in_row_ >= kIdleWakesBeforeFullFill) {
            fill_frames_.store(buffer_frames_, std::memory_order_relaxed);
            apply_avail_min(period_frames_);
        }
        return;
    }
    idle_wakes_in_row_ = 0;
    snd_pcm_uframes_t room = std::min<snd_pcm_uframes_t>(free_frames, fill - queued);

    if (pending_frames_ > 0) {
        const snd_pcm_uframes_t before = pending_frames_;
        if (!write_pending()) return;
        room -= std::min(room, before);
        if (room == 0) return;
    }

    const size_t channels = config_.channels;
    const size_t mixed = mixer_->mix(mixed_.data(), room);
    if (mixed == 0) {
        pending_ = silence_.data();
        silent_frames_ += room;
    } else {
        silent_frames_ = 0;
        const size_t samples = std::min<size_t>(mixed, room) * channels;
        dsp::convert_samples(mixed_.data(), samples, config_.format, converted_.data());
        if (mixed < room) {
            dsp::write_silence(config_.format, converted_.data() + samples * bytes_per_sample(config_.format),
                          (room - mixed) * channels);
        }
        pending_ = converted_.data();
    }
    pending_frames_ = room;
    if (write_pending()) sleep_if_idle();
}

bool AlsaOutputStream::Worker::write_pending() noexcept {
    snd_pcm_t* pcm = pcm_.get();
    const snd_pcm_sframes_t written = snd_pcm_writei(pcm, pending_, pending_frames_);
    if (written == -EAGAIN) return false;  // kept for the next wake-up
    if (written == -EPIPE) {
        underruns_.fetch_add(1, std::memory_order_relaxed);
        if (const int err = snd_pcm_recover(pcm, static_cast<int>(written), 1); err < 0) {
            pending_frames_ = 0;
            report(AlsaFailure{"snd_pcm_prepare", -err});
        }
        return false;  // the block is written again once the device is ready
    }
    if (written < 0) {
        pending_frames_ = 0;
        report(AlsaFailure{"snd_pcm_writei", static_cast<int>(-written)});
        if (written == -ESTRPIPE || written == -EINTR) snd_pcm_recover(pcm, static_cast<int>(written), 1);
        return false;
    }
    const auto taken = static_cast<snd_pcm_uframes_t>(written);
    if (taken != pending_frames_) {
        report_unexpected_write(pending_frames_, taken);
        pending_ += taken * frame_bytes_;
        pending_frames_ = taken < pending_frames_ ? pending_frames_ - taken : 0;
        return pending_frames_ == 0;
    }
    pending_frames_ = 0;
    return true;
}

void AlsaOutputStream::Worker::report(const AlsaFailure& failure) noexcept {
    line_.clear();
    line_.append(kBackendSpecificPrefix);
    append_alsa_function_error(line_, failure);
    emit();
}

void AlsaOutputStream::Worker::report(std::string_view description) noexcept {
    line_.clear();
    line_.append(kBackendSpecificPrefix).append(description);
    emit();
}

void AlsaOutputStream::Worker::report_unexpected_write(uint64_t expected, uint64_t result) noexcept {
    line_.clear();
    line_.append(kBackendSpecificPrefix)
        .append("unexpected number of frames written: expected ")
        .append(expected)
        .append(", result ")
        .append(result)
        .append(" (this should never happen)");
    emit();
}

void AlsaOutputStream::Worker::emit() noexcept {
    errors_.fetch_add(1, std::memory_order_relaxed);
    // One rule for every failure, whichever call it came from: it counts as
    // in a row unless the device went kForgetFailuresAfter without one since
    // the worker last went on, and the loop waits out its back-off next.
    const auto now = std::chrono::steady_clock::now();
    if (failures_in_row_ > 0 && now - resumed_at_ >= kForgetFailuresAfter) failures_in_row_ = 0;
    ++failures_in_row_;
    resumed_at_ = now;
    backoff_due_ = true;
    (void)lines_->post(line_.view());  // a full ring drops it: nobody reads then
}

}  // namespace sfxd::output
