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

#include "output/sample_convert.hpp"
#include "output/underrun_tally.hpp"

namespace sfxd::output {

namespace {

constexpr unsigned kIdleWakesBeforeFullFill = 8;
constexpr int kFirstBackoffMs = 10;
constexpr int kLongestBackoffMs = 1000;
constexpr uint64_t kCloseValue = 1;

std::string build_failure(const AlsaFailure& failure) { return open_failure_text(OpenStep::BuildStream, failure); }

}  // namespace

AlsaResult<AlsaOutputStream::DeviceSetup> AlsaOutputStream::configure_device(snd_pcm_t* pcm,
                                                                             const StreamConfig& config,
                                                                             const BufferRequest& request,
                                                                             snd_pcm_uframes_t buffer_frames,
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
                                                                  std::shared_ptr<Mixer> mixer,
                                                                  StreamErrorCallback on_error,
                                                                  const BufferRequest& request) {
    std::unique_ptr<AlsaOutputStream> stream(new AlsaOutputStream());
    stream->device_ = device;
    stream->config_ = config;
    stream->mixer_ = std::move(mixer);
    stream->on_error_ = std::move(on_error);

    auto opened = open_pcm(device, SND_PCM_STREAM_PLAYBACK);
    if (auto* failure = std::get_if<AlsaFailure>(&opened)) return fail(build_failure(*failure));
    stream->pcm_ = std::move(std::get<PcmHandle>(opened));
    snd_pcm_t* pcm = stream->pcm_.get();

    if (const int err = snd_pcm_sw_params_malloc(&stream->sw_params_); err < 0) {
        return fail(build_failure({"snd_pcm_sw_params_malloc", -err}));
    }
    auto configured = configure_device(pcm, config, request, 0, stream->sw_params_);
    if (auto* failure = std::get_if<AlsaFailure>(&configured)) return fail(build_failure(*failure));
    const DeviceSetup& setup = std::get<DeviceSetup>(configured);
    if (setup.buffer == 0) return fail(backend_specific(kNullBuffer));
    if (setup.poll_count == 0) return fail(backend_specific(kNoPollDescriptors));
    stream->can_pause_ = setup.can_pause;
    stream->period_frames_ = static_cast<uint32_t>(setup.period);
    stream->buffer_frames_ = static_cast<uint32_t>(setup.buffer);
    stream->fill_frames_.store(setup.fill, std::memory_order_relaxed);
    stream->device_fds_ = setup.poll_count;
    stream->fds_.assign(static_cast<size_t>(setup.poll_count) + 1, pollfd{});
    const snd_pcm_uframes_t buffer = setup.buffer;

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(build_failure({"pipe", errno}));
    stream->wake_read_ = pipe_fds[0];
    stream->wake_write_ = pipe_fds[1];

    const size_t samples = static_cast<size_t>(buffer) * config.channels;
    stream->frame_bytes_ = bytes_per_sample(config.format) * config.channels;
    stream->mixed_.assign(samples, 0.0f);
    stream->converted_.assign(samples * bytes_per_sample(config.format), 0);
    stream->silence_.assign(samples * bytes_per_sample(config.format), 0);
    write_silence(config.format, stream->silence_.data(), samples);

    stream->mixer_->set_wakeup_fd(stream->wake_write_);
    try {
        stream->worker_ = std::thread([s = stream.get()] { s->run(); });
    } catch (const std::system_error& error) {
        return fail(backend_specific(std::string("the output worker could not be started: ") + error.what()));
    }
    pthread_setname_np(stream->worker_.native_handle(), "sfxd-output");
    // Real-time scheduling where the system grants it (root, CAP_SYS_NICE or
    // an RLIMIT_RTPRIO): the worker then meets its period while every core is
    // busy. The lowest such priority: above every normal thread, below a sound
    // server's own. Without the right the worker stays a normal thread.
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR);
    (void)pthread_setschedparam(stream->worker_.native_handle(), SCHED_RR, &param);
    return stream;
}

AlsaOutputStream::~AlsaOutputStream() {
    if (mixer_) mixer_->set_wakeup_fd(-1);  // sinks may outlive the pipe
    if (worker_.joinable()) {
        const uint64_t value = kCloseValue;
        ssize_t written;
        do {
            written = ::write(wake_write_, &value, sizeof value);
        } while (written < 0 && errno == EINTR);
        worker_.join();
    }
    add_closed_stream_underruns(underruns());
    pcm_.reset();
    if (sw_params_ != nullptr) snd_pcm_sw_params_free(sw_params_);
    if (wake_read_ >= 0) ::close(wake_read_);
    if (wake_write_ >= 0) ::close(wake_write_);
}

void AlsaOutputStream::run() noexcept {
    fill();  // the first write starts the device
    for (;;) {
        if (const int delay = backoff_ms(failures_in_row_); delay > 0) {
            const auto waited_from = std::chrono::steady_clock::now();
            if (wait_for_close(delay)) return;
            const auto waited = std::chrono::steady_clock::now() - waited_from;
            skip_lost_time(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
            if (failures_in_row_ >= kFailuresBeforeReopen && reopen()) {
                fill();
                continue;
            }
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

bool AlsaOutputStream::reopen() noexcept {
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
    failures_in_row_ = 0;
    if (paused_) {
        paused_ = false;
        mixer_->leave_idle();
    }
    return true;
}

void AlsaOutputStream::skip_lost_time(int64_t ms) noexcept {
    if (ms <= 0) return;
    auto frames = static_cast<uint64_t>(ms) * config_.rate / 1000;
    while (frames > 0) {
        const auto block = static_cast<size_t>(std::min<uint64_t>(frames, buffer_frames_));
        if (mixer_->mix(mixed_.data(), block) == 0) return;  // nothing sounds
        frames -= block;
    }
}

bool AlsaOutputStream::take_wakeup() noexcept {
    bool closing = false;
    for (;;) {
        uint64_t value = 0;
        const ssize_t got = ::read(wake_read_, &value, sizeof value);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return closing;
        if (got <= 0) return true;  // the pipe itself failed: nothing can wake us any more
        // The mixer writes kAttachWakeup; only closing writes anything else.
        if (value != Mixer::kAttachWakeup) closing = true;
    }
}

void AlsaOutputStream::sleep_if_idle() noexcept {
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

void AlsaOutputStream::wake_up() noexcept {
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

bool AlsaOutputStream::wait_for_close(int timeout_ms) noexcept {
    pollfd fd{wake_read_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, timeout_ms);
    return ready > 0 && take_wakeup();
}

bool AlsaOutputStream::clear_underrun() noexcept {
    underruns_.fetch_add(1, std::memory_order_relaxed);
    if (const int err = snd_pcm_prepare(pcm_.get()); err < 0) {
        report(AlsaFailure{"snd_pcm_prepare", -err});
        return false;
    }
    return true;
}

void AlsaOutputStream::apply_avail_min(snd_pcm_uframes_t avail_min) noexcept {
    snd_pcm_t* pcm = pcm_.get();
    if (snd_pcm_sw_params_current(pcm, sw_params_) < 0) return;
    if (snd_pcm_sw_params_set_avail_min(pcm, sw_params_, avail_min) < 0) return;
    snd_pcm_sw_params(pcm, sw_params_);
}

void AlsaOutputStream::fill() noexcept {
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
        convert_samples(mixed_.data(), samples, config_.format, converted_.data());
        if (mixed < room) {
            write_silence(config_.format, converted_.data() + samples * bytes_per_sample(config_.format),
                          (room - mixed) * channels);
        }
        pending_ = converted_.data();
    }
    pending_frames_ = room;
    if (write_pending()) sleep_if_idle();
}

bool AlsaOutputStream::write_pending() noexcept {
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
    failures_in_row_ = 0;
    return true;
}

void AlsaOutputStream::report(const AlsaFailure& failure) noexcept {
    line_.clear();
    line_.append(kBackendSpecificPrefix);
    append_alsa_function_error(line_, failure);
    emit();
}

void AlsaOutputStream::report(std::string_view description) noexcept {
    line_.clear();
    line_.append(kBackendSpecificPrefix).append(description);
    emit();
}

void AlsaOutputStream::report_unexpected_write(uint64_t expected, uint64_t result) noexcept {
    line_.clear();
    line_.append(kBackendSpecificPrefix)
        .append("unexpected number of frames written: expected ")
        .append(expected)
        .append(", result ")
        .append(result)
        .append(" (this should never happen)");
    emit();
}

void AlsaOutputStream::emit() noexcept {
    errors_.fetch_add(1, std::memory_order_relaxed);
    ++failures_in_row_;
    if (on_error_) {
        try {
            on_error_(line_.view());
        } catch (...) {
            // The line is lost; the worker carries on.
        }
    }
}

}  // namespace sfxd::output
