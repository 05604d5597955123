#include "output/alsa_worker.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "dsp/sample_convert.hpp"
#include "output/alsa_stream.hpp"

namespace sfxd::output {

namespace {

constexpr int kFirstBackoffMs = 10;
constexpr int kLongestBackoffMs = 1000;

// A graph of streams runs at 1024 frames a cycle by default (PipeWire's
// default quantum) whatever its rate, and rounds the latency its streams ask
// for down to a power of two. The graph's rate is not the stream's (the
// plugin resamples) and the plugin does not tell it, so a lane that plays no
// loop asks for 1024 frames at 44.1 kHz, the lowest common graph rate, in its
// own rate's frames: at any graph rate from 44.1 kHz up to 88.2 kHz that is
// 1024 to 2047 of the graph's frames, which the graph rounds to 1024. So the
// lane never lowers the cycle of a graph at its default. (1024 frames at
// 48 kHz came to 940 at 44.1 kHz, which a 44.1 kHz graph rounded to 512.)
constexpr uint64_t kDefaultGraphCycle = 1024;
constexpr uint64_t kLowestGraphRate = 44100;

// The short cycle a lane with a loop asks for: 128 frames at 44.1 kHz
// (2.9 ms; 128 frames of a 48 kHz graph after its rounding), a period at most.
// A sound attached to that lane waits behind what it keeps queued
// (kShortCycleQueueCycles): 256 of these frames queued gave 7.5 ms over a
// loop and other effects on a 44.1 kHz graph against 9-15 ms with the period
// (256) as the cycle and 384 queued; 192 queued underran whenever another
// lane started.
constexpr uint64_t kShortGraphCycle = 128;

// Where the device takes back what it has not played, the queue no longer
// sets how long a new sound waits: the cycle does (a new sound starts after
// the one the graph may be taking), so the loop's lane asks for half of it.
constexpr uint64_t kTakeBackGraphCycle = 64;

snd_pcm_uframes_t short_cycle_avail(const PcmGrant& grant, uint32_t rate) {
    const uint64_t cycle = grant.takes_back_unplayed ? kTakeBackGraphCycle : kShortGraphCycle;
    const uint64_t frames = (cycle * rate + kLowestGraphRate - 1) / kLowestGraphRate;
    return static_cast<snd_pcm_uframes_t>(std::clamp<uint64_t>(frames, 1, grant.period));
}

snd_pcm_uframes_t long_cycle_avail(const PcmGrant& grant, uint32_t rate) {
    const uint64_t frames = (kDefaultGraphCycle * rate + kLowestGraphRate - 1) / kLowestGraphRate;
    // Half the buffer at most, so that the worker wakes while half of it is still queued.
    return static_cast<snd_pcm_uframes_t>(
        std::clamp<uint64_t>(frames, grant.period, std::max<uint64_t>(grant.buffer / 2, grant.period)));
}

}  // namespace

AlsaWorker::AlsaWorker(std::string device, const StreamConfig& config, std::shared_ptr<dsp::Mixer> mixer,
                       std::shared_ptr<ErrorLineRing> lines, PcmHandle pcm, SwParamsHandle sw_params,
                       const PcmGrant& grant, WakePipe pipe)
    : device_(std::move(device)),
      config_(config),
      mixer_(std::move(mixer)),
      lines_(std::move(lines)),
      pcm_(std::move(pcm)),
      sw_params_(std::move(sw_params)),
      pipe_(std::move(pipe)),
      period_frames_(static_cast<uint32_t>(grant.period)),
      buffer_frames_(static_cast<uint32_t>(grant.buffer)),
      frame_bytes_(dsp::bytes_per_sample(config.format) * config.channels),
      device_fds_(grant.poll_count),
      buffer_time_(static_cast<int64_t>(uint64_t{grant.buffer} * 1'000'000'000 / std::max<uint32_t>(config.rate, 1))),
      period_time_(static_cast<int64_t>(uint64_t{grant.period} * 1'000'000'000 / std::max<uint32_t>(config.rate, 1))),
      away_ms_(
          static_cast<int>(std::min<int64_t>((kAwayBuffers * buffer_time_.count() + 999'999) / 1'000'000, 60'000))),
      can_pause_(grant.can_pause),
      renews_on_prepare_(grant.prepare_renews_stream),
      sets_graph_latency_(grant.sets_graph_latency),
      long_cycle_avail_(long_cycle_avail(grant, config.rate)),
      short_cycle_avail_(grant.sets_graph_latency ? short_cycle_avail(grant, config.rate) : grant.period),
      avail_applied_(grant.period),
      takes_back_(grant.takes_back_unplayed) {
    depth_ = QueueDepth(buffer_frames_, std::max<uint32_t>(period_frames_ / 2, 1), buffer_frames_);
    const size_t samples = static_cast<size_t>(buffer_frames_) * config.channels;
    mixed_.assign(samples, 0.0f);
    converted_.assign(samples * dsp::bytes_per_sample(config.format), 0);
    silence_.assign(samples * dsp::bytes_per_sample(config.format), 0);
    dsp::write_silence(config.format, silence_.data(), samples);
    fds_.assign(static_cast<size_t>(device_fds_) + 1, pollfd{});
}

AlsaWorker::~AlsaWorker() = default;  // the device normally closed by run() already

void AlsaWorker::join_lanes(std::shared_ptr<LaneHealth> health) noexcept {
    lanes_ = std::move(health);
    if (lanes_) reopens_seen_ = lanes_->reopens.load(std::memory_order_relaxed);
}

uint32_t AlsaWorker::queue_target_frames() noexcept {
    if (sets_graph_latency_ && avail_applied_ == long_cycle_avail_ && long_cycle_avail_ != short_cycle_avail_) {
        // The long cycle: one cycle and a period queued, and at least
        // buffer - avail_min + 1, so that the device is not ready again at
        // once and wakes the worker when a cycle was taken.
        return static_cast<uint32_t>(std::min<snd_pcm_uframes_t>(
            buffer_frames_,
            std::max<snd_pcm_uframes_t>(long_cycle_avail_ + period_frames_, buffer_frames_ - long_cycle_avail_ + 1)));
    }
    const uint32_t cycles = takes_back_ ? kTakeBackQueueCycles : kShortCycleQueueCycles;
    depth_.rebase(sets_graph_latency_
                      ? static_cast<uint32_t>(std::min<snd_pcm_uframes_t>(short_cycle_avail_ * cycles, buffer_frames_))
                      : buffer_frames_);
    depth_.settle(MonotonicClock::now());
    return depth_.frames();
}

bool AlsaWorker::apply_cycle() noexcept {
    if (!sets_graph_latency_) return true;
    const snd_pcm_uframes_t wanted =
        short_cycle_wanted_.load(std::memory_order_relaxed) ? short_cycle_avail_ : long_cycle_avail_;
    if (wanted == avail_applied_) return true;
    if (const int err = snd_pcm_sw_params_set_avail_min(pcm_.get(), sw_params_.get(), wanted); err < 0) {
        report(AlsaFailure{"snd_pcm_sw_params_set_avail_min", -err});
        return false;
    }
    if (const int err = snd_pcm_sw_params(pcm_.get(), sw_params_.get()); err < 0) {
        report(AlsaFailure{"snd_pcm_sw_params", -err});
        return false;
    }
    avail_applied_ = wanted;
    return true;
}

int AlsaWorker::backoff_ms(unsigned failures_in_row) {
    if (failures_in_row < 2) return 0;
    int delay = kFirstBackoffMs;
    for (unsigned i = 2; i < failures_in_row && delay < kLongestBackoffMs; ++i) delay *= 2;
    return std::min(delay, kLongestBackoffMs);
}

void AlsaWorker::run() noexcept {
    // The cycle asked for before the first write, which starts the device.
    (void)apply_cycle();
    restart_clock();
    State state = next(State::playing, fill());
    while (state != State::closed) {
        Outcome outcome = Outcome::close;
        switch (state) {
            case State::playing: outcome = play(); break;
            case State::idle: outcome = sleep(); break;
            case State::backing_off: outcome = back_off(); break;
            case State::closed: break;
        }
        state = next(state, outcome);
    }
    // Closed here, on the worker, so that a close that blocks (a sound server
    // that hangs) blocks no one but the worker.
    pcm_.reset();
}

AlsaWorker::State AlsaWorker::next(State from, Outcome outcome) noexcept {
    State to = from;
    switch (outcome) {
        case Outcome::close: return State::closed;
        case Outcome::stay: break;
        case Outcome::running: to = State::playing; break;
        case Outcome::silent: to = fall_asleep() ? State::idle : State::playing; break;
        case Outcome::still_paused:
            mixer_->enter_idle();  // asleep until the next sound or the close
            to = State::idle;
            break;
        case Outcome::woken:
            // Leaving idle: the device goes on and takes the sound at once,
            // before playing waits for anything.
            end_sleep();
            return next(State::playing, wake_device());
        case Outcome::reopened:
            // A fresh device runs: idle is left first when the back-off
            // came from it (a wake-up that reopened has left it already).
            if (from == State::backing_off && back_to_ == State::idle) end_sleep();
            (void)apply_cycle();
            return next(State::playing, fill());
        case Outcome::waited_out: to = back_to_; break;
    }
    // A failure in the step, whichever call it came from, is waited out
    // before anything else; then the worker goes on where the step left it.
    if (step_failed_) {
        step_failed_ = false;
        back_to_ = to;
        to = State::backing_off;
    }
    backing_off_.store(to == State::backing_off, std::memory_order_relaxed);
    return to;
}

AlsaWorker::Outcome AlsaWorker::play() noexcept {
    if (timed_wait_) {
        // The device is ready whatever it holds: wait on the pipe alone, for
        // as long as the queue allows, then top it up (a sound attached
        // meanwhile goes out with that).
        fds_[0] = pollfd{pipe_.read_fd(), POLLIN, 0};
        const int64_t wait_ns = owed_ > 0 ? 0 : refill_wait_ns_;
        const timespec wait{static_cast<time_t>(wait_ns / 1'000'000'000), static_cast<long>(wait_ns % 1'000'000'000)};
        const int ready = ::ppoll(fds_.data(), 1, &wait, nullptr);
        keep_time();
        if (ready < 0) {
            if (errno != EINTR) report(AlsaFailure{"ppoll", errno});
            return Outcome::stay;
        }
        if (ready > 0 && pipe_.drain()) return Outcome::close;
        wakeups_.fetch_add(1, std::memory_order_relaxed);
        if (ready > 0) take_back_for_new_sounds();
        if (!apply_cycle()) return Outcome::stay;
        return fill();
    }
    snd_pcm_t* pcm = pcm_.get();
    const int count = snd_pcm_poll_descriptors(pcm, fds_.data() + 1, device_fds_);
    if (count < 0) {
        report(AlsaFailure{"snd_pcm_poll_descriptors", -count});
        return Outcome::stay;
    }
    fds_[0] = pollfd{pipe_.read_fd(), POLLIN, 0};
    const nfds_t watched = static_cast<nfds_t>(count) + 1;
    // Bounded only for a device that stops taking frames: one that works
    // wakes the worker every period, long before the time-out.
    const int ready = ::poll(fds_.data(), watched, owed_ > 0 ? 0 : away_ms_);
    keep_time();
    if (ready < 0) {
        if (errno != EINTR) report(AlsaFailure{"poll", errno});
        return Outcome::stay;
    }
    if (ready == 0) {
        // The device is away: the time was kept. A stream unpaused without a
        // round trip (see wake_device()) may have been handed a sound while
        // its server was stopped, not gone: dropped here, so that the server
        // does not play it late once it goes on. The drop and the prepare
        // wait for that server, as the wake-up would have otherwise.
        if (unconfirmed_) {
            unconfirmed_ = false;
            pending_frames_ = 0;
            forget_queue();
            if (const int err = snd_pcm_drop(pcm); err < 0) {
                report(AlsaFailure{"snd_pcm_drop", -err});
            } else if (const int prepared = snd_pcm_prepare(pcm); prepared < 0) {
                report(AlsaFailure{"snd_pcm_prepare", -prepared});
            }
        }
        return Outcome::stay;
    }
    const bool woken = fds_[0].revents != 0;
    if (woken && pipe_.drain()) return Outcome::close;
    if (woken) take_back_for_new_sounds();

    unsigned short revents = 0;
    const int err = snd_pcm_poll_descriptors_revents(pcm, fds_.data() + 1, static_cast<unsigned>(count), &revents);
    if (err < 0) {
        report(AlsaFailure{"snd_pcm_poll_descriptors_revents", -err});
        return Outcome::stay;
    }
    if ((revents & POLLERR) != 0) {
        // A kernel PCM signals an underrun this way: cleared like any other.
        if (snd_pcm_state(pcm) == SND_PCM_STATE_XRUN) {
            (void)clear_underrun();
        } else {
            report(kPollErr);
        }
        return Outcome::stay;
    }
    if ((revents & POLLOUT) == 0) {
        // A sound attached while we were already awake wakes us for nothing,
        // and a plugin's own descriptor can be ready with nothing for us (the
        // PipeWire plugin's event descriptor is): only a wait that ended with
        // no descriptor ready at all is spurious.
        bool device_ready = false;
        for (int i = 1; i <= count; ++i) device_ready = device_ready || fds_[static_cast<size_t>(i)].revents != 0;
        // Many such wake-ups in a row are no race but a descriptor that stays
        // ready: reported, so that the back-off keeps it from spinning.
        if (device_ready && ++empty_wakeups_in_row_ < kEmptyWakeupsBeforeReport) return Outcome::stay;
        empty_wakeups_in_row_ = 0;
        if (!woken) report(kPollSpurious);
        return Outcome::stay;
    }
    empty_wakeups_in_row_ = 0;
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    if (!apply_cycle()) return Outcome::stay;
    return fill();
}

AlsaWorker::Outcome AlsaWorker::sleep() noexcept {
    // Nothing plays: only an attached sound or the close can wake us. A
    // sound attached while the pause itself blocked (a stopped server) has
    // waited since the last write: the clock goes on from there. After a
    // real wait nothing played, and no time is owed for it.
    WakePipe::Woken woken = pipe_.wait(0);
    if (woken == WakePipe::Woken::no) {
        woken = pipe_.wait(-1);
        restart_clock();
    }
    switch (woken) {
        case WakePipe::Woken::no: return Outcome::stay;
        case WakePipe::Woken::close: return Outcome::close;
        case WakePipe::Woken::yes: break;
    }
    return Outcome::woken;
}

AlsaWorker::Outcome AlsaWorker::back_off() noexcept {
    const int delay = backoff_ms(failures_in_row_);
    if (delay > 0 && pipe_.wait(delay) == WakePipe::Woken::close) return Outcome::close;
    // The wait, the failing calls before it and a reopen after it all pass
    // while the device takes nothing (a reopened one is caught up by fill()).
    keep_time();
    went_on_at_ = MonotonicClock::now();
    if (delay > 0 && failures_in_row_ >= kFailuresBeforeReopen && reopen()) return Outcome::reopened;
    return Outcome::waited_out;
}

bool AlsaWorker::reopen() noexcept {
    auto opened = open_pcm(device_, SND_PCM_STREAM_PLAYBACK);
    if (!opened) return false;
    BufferRequest request;
    request.period_frames = period_frames_;
    const auto configured = configure_pcm(opened.value().get(), config_, request, buffer_frames_, sw_params_.get());
    // The buffers were sized for the old device: take the new one only when
    // it grants the same sizes.
    if (!configured) return false;
    const PcmGrant& grant = configured.value();
    if (grant.period != period_frames_ || grant.buffer != buffer_frames_ || grant.poll_count == 0 ||
        grant.poll_count > device_fds_) {
        return false;
    }
    pcm_ = std::move(opened.value());
    avail_applied_ = grant.period;
    renewed_ = false;
    unconfirmed_ = false;
    // The other lanes follow at their next wake-up; this one has.
    if (lanes_) reopens_seen_ = lanes_->reopens.fetch_add(1, std::memory_order_relaxed) + 1;
    can_pause_ = grant.can_pause;
    pending_frames_ = 0;
    silent_frames_ = 0;
    forget_queue();
    // The failures stay counted: a device that fails right after every
    // reopen stays at the back-off's pace.
    return true;
}

void AlsaWorker::keep_time() noexcept {
    const auto now = MonotonicClock::now();
    const auto away = now - taken_at_;
    const bool is_away = away >= kAwayBuffers * buffer_time_;
    if (is_away) {
        const auto away_us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(away).count());
        // What the device would have played by now, less the buffer it held
        // when it last took frames (that much it may still play, late).
        const uint64_t played = away_us * config_.rate / 1'000'000;
        const uint64_t due = played > buffer_frames_ ? played - buffer_frames_ : 0;
        if (due > frames_kept_) {
            const uint64_t longest = static_cast<uint64_t>(kLongestCatchUp.count()) * config_.rate;
            owed_ = std::min(owed_ + (due - frames_kept_), longest);
            frames_kept_ = due;
        }
    }
    if (owed_ == 0) return;
    // Paid in slices: a buffer's time while the device is away, half a
    // period's while it takes frames again and must go on being fed.
    const auto until = now + (is_away ? buffer_time_ : period_time_ / 2);
    while (owed_ > 0) {
        const auto step = static_cast<size_t>(std::min<uint64_t>(owed_, kCatchUpStepFrames));
        if (mixer_->advance(step) == 0) {
            owed_ = 0;  // nothing sounds: nothing is owed
            return;
        }
        owed_ -= step;
        if (MonotonicClock::now() >= until) return;
    }
}

void AlsaWorker::restart_clock() noexcept {
    taken_at_ = MonotonicClock::now();
    frames_kept_ = 0;
}

void AlsaWorker::reckon_taken(snd_pcm_uframes_t taken) noexcept {
    const auto now = MonotonicClock::now();
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - reckoned_at_).count();
    const uint64_t played = since > 0 ? static_cast<uint64_t>(since) * config_.rate / 1'000'000 : 0;
    reckoned_frames_ = (reckoned_frames_ > played ? reckoned_frames_ - played : 0) + taken;
    reckoned_at_ = now;
    if (pending_sound_ && config_.rate > 0) {
        sound_heard_at_ = now + std::chrono::nanoseconds(reckoned_frames_ * 1'000'000'000 / config_.rate);
    }
}

void AlsaWorker::forget_queue() noexcept {
    reckoned_frames_ = 0;
    sound_heard_at_ = {};
    mixer_->forget_history();  // nothing the device held is left to take back
}

bool AlsaWorker::renew_before_sleep() noexcept {
    snd_pcm_t* pcm = pcm_.get();
    // All that is queued is silence (a whole buffer of it went out last).
    if (const int err = snd_pcm_drop(pcm); err < 0) {
        report(AlsaFailure{"snd_pcm_drop", -err});
        return false;
    }
    if (const int err = snd_pcm_prepare(pcm); err < 0) {
        report(AlsaFailure{"snd_pcm_prepare", -err});
        return false;
    }
    // Started with nothing queued, so that the pause below holds nothing
    // either: the sound that unpauses it is the first thing the server plays.
    if (const int err = snd_pcm_start(pcm); err < 0) {
        report(AlsaFailure{"snd_pcm_start", -err});
        return false;
    }
    pending_frames_ = 0;
    silent_frames_ = 0;
    forget_queue();
    return true;
}

bool AlsaWorker::fall_asleep() noexcept {
    // The server's stream is renewed now, while nothing plays, rather than
    // when the next sound wakes the lane (see wake_device()).
    const bool renewed = renews_on_prepare_ && renew_before_sleep();
    if (renews_on_prepare_ && !renewed) return false;
    if (!mixer_->enter_idle()) return false;  // a sound is on its way
    if (snd_pcm_pause(pcm_.get(), 1) < 0) {
        // Not every device pauses when it says it can: keep feeding silence then.
        can_pause_ = false;
        mixer_->leave_idle();
        return false;
    }
    renewed_ = renewed;
    asleep_since_ns_.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(MonotonicClock::now().time_since_epoch()).count(),
        std::memory_order_relaxed);
    return true;
}

void AlsaWorker::end_sleep() noexcept {
    silent_frames_ = 0;
    asleep_since_ns_.store(0, std::memory_order_relaxed);
    mixer_->leave_idle();
}

AlsaWorker::Outcome AlsaWorker::wake_device() noexcept {
    mixer_->forget_history();  // what it held before the sleep goes, or is silence
    // This lane slept through the loss of the device another lane found (a
    // sound server that went away and came back): its own connection is as
    // dead, so it takes a fresh one first instead of failing its first sound.
    if (lanes_) {
        const uint64_t reopens = lanes_->reopens.load(std::memory_order_relaxed);
        if (reopens != reopens_seen_) {
            reopens_seen_ = reopens;
            if (reopen()) return Outcome::reopened;
        }
    }
    // A stream renewed before the sleep holds nothing: unpausing it is one
    // message to the server, which nobody waits for, and the new sound is
    // the first thing it plays.
    if (renewed_) {
        renewed_ = false;
        if (snd_pcm_pause(pcm_.get(), 0) == 0) {
            const Outcome outcome = fill();
            unconfirmed_ = true;
            return outcome;
        }
    }
    // Drop the silence queued before the sleep, so that the new sound goes
    // out first instead of waiting behind a buffer of nothing; the cycle the
    // sound asks for is in place before the device is prepared again.
    if (snd_pcm_drop(pcm_.get()) == 0) {
        forget_queue();
        (void)apply_cycle();
        if (snd_pcm_prepare(pcm_.get()) == 0) return fill();
    }
    if (const int err = snd_pcm_pause(pcm_.get(), 0); err < 0) {
        // A device that went away while paused: report it, then let the usual
        // recovery (prepare on an underrun, back-off on failures) take over.
        report(AlsaFailure{"snd_pcm_pause", -err});
        if (snd_pcm_state(pcm_.get()) == SND_PCM_STATE_PAUSED) return Outcome::still_paused;
    }
    return fill();
}

void AlsaWorker::take_back_for_new_sounds() noexcept {
    if (!takes_back_ || pending_frames_ > 0 || !mixer_->has_new_sounds()) return;
    if (MonotonicClock::now() < take_back_after_) return;
    snd_pcm_t* pcm = pcm_.get();
    // The read position as of now (fill() reports a failure here).
    const snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
    if (avail < 0 || static_cast<snd_pcm_uframes_t>(avail) > buffer_frames_) return;
    const snd_pcm_uframes_t keep = avail_applied_ + kTakeBackGuardFrames;
    const snd_pcm_sframes_t held = snd_pcm_rewindable(pcm);
    if (held <= 0 || static_cast<snd_pcm_uframes_t>(held) <= keep) return;
    const size_t asked = std::min<size_t>(static_cast<size_t>(held) - keep, mixer_->history_frames());
    // Mixed before anything is taken back, so that the device goes without
    // those frames for two calls only.
    const size_t frames = mixer_->remix(mixed_.data(), asked);
    if (frames == 0) return;
    dsp::convert_samples(mixed_.data(), frames * config_.channels, config_.format, converted_.data());
    // The graph may have taken a cycle meanwhile: take back only what is
    // still beyond the next one, the newest frames mixed again. (What is
    // rewindable follows the read position as last looked at.)
    const snd_pcm_sframes_t now_avail = snd_pcm_avail(pcm);
    const snd_pcm_sframes_t still = now_avail >= 0 ? snd_pcm_rewindable(pcm) : 0;
    const size_t safe = still > 0 && static_cast<snd_pcm_uframes_t>(still) > keep
                            ? std::min<size_t>(frames, static_cast<size_t>(still) - keep)
                            : 0;
    const snd_pcm_sframes_t back = safe > 0 ? snd_pcm_rewind(pcm, safe) : 0;
    if (back <= 0) {
        // Nothing taken back: the device plays what it held, and the new
        // sounds go on from where they were mixed to (their first frames
        // unheard: the cycle came too close, which the keep makes rare).
        mixer_->forget_history();
        return;
    }
    const auto taken_back = static_cast<size_t>(back);
    // Those frames go out again: the queue as reckoned holds them once, and
    // what is written now holds the new sounds.
    reckoned_frames_ = reckoned_frames_ > taken_back ? reckoned_frames_ - taken_back : 0;
    pending_sound_ = true;
    // Fewer than mixed: the device plays its own frames before these, which
    // the mixer no longer has as it kept them.
    if (taken_back < frames) mixer_->forget_history();
    pending_ = converted_.data() + (frames - taken_back) * frame_bytes_;
    pending_frames_ = taken_back;
    (void)write_pending();  // what the device did not take is written at the next wake-up
    takebacks_.fetch_add(1, std::memory_order_relaxed);
    took_back_at_ = MonotonicClock::now();
}

bool AlsaWorker::clear_underrun() noexcept {
    underruns_.fetch_add(1, std::memory_order_relaxed);
    const auto now = MonotonicClock::now();
    depth_.underrun(now);
    // Right after a take-back: the graph took more at a cycle than this lane
    // asked for (a cycle forced longer), so starts wait behind the queue a while.
    if (took_back_at_ != MonotonicClock::time_point{} && now - took_back_at_ < kTakeBackSuspect) {
        take_back_after_ = now + kTakeBackPause;
    }
    forget_queue();  // the device played all it had
    if (const int err = snd_pcm_prepare(pcm_.get()); err < 0) {
        report(AlsaFailure{"snd_pcm_prepare", -err});
        return false;
    }
    return true;
}

void AlsaWorker::recover_suspended(int err) noexcept {
    // Resumes a suspended device, or prepares it where it cannot resume.
    if (err == -ESTRPIPE) snd_pcm_recover(pcm_.get(), err, 1);
}

AlsaWorker::Outcome AlsaWorker::fill() noexcept {
    keep_time();  // after a wake-up that blocked, a reopen, a late poll
    snd_pcm_t* pcm = pcm_.get();
    snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
    if (avail == -EPIPE) {
        if (!clear_underrun()) return Outcome::running;
        avail = snd_pcm_avail(pcm);
    }
    if (avail < 0) {
        report(AlsaFailure{"snd_pcm_avail", static_cast<int>(-avail)});
        recover_suspended(static_cast<int>(avail));
        return Outcome::running;
    }

    // Filled up to the queue target, not to the whole buffer: a sound
    // attached to the playing lane waits behind that much.
    const snd_pcm_uframes_t free_frames =
        std::min<snd_pcm_uframes_t>(static_cast<snd_pcm_uframes_t>(avail), buffer_frames_);
    const snd_pcm_uframes_t queued = buffer_frames_ - free_frames;
    const snd_pcm_uframes_t target = queue_target_frames();
    snd_pcm_uframes_t room = target > queued ? target - queued : 0;
    // A queue kept where the device's wake-up threshold (avail_min free)
    // is always met would wake the worker at once, again and again: it
    // waits by a timer then, and looks again within half a cycle.
    timed_wait_ = target + avail_applied_ <= buffer_frames_;
    const snd_pcm_uframes_t waited_cycle = takes_back_ ? 2 * kTakeBackWaitCycles * avail_applied_ : avail_applied_;
    refill_wait_ns_ =
        refill_wait_ns(static_cast<uint32_t>(queued + room), static_cast<uint32_t>(waited_cycle), config_.rate);
    if (room == 0) return Outcome::running;
    // Room again: the server took what the unpause handed over.
    unconfirmed_ = false;

    if (pending_frames_ > 0) {
        const snd_pcm_uframes_t before = pending_frames_;
        if (!write_pending()) return Outcome::running;
        room -= std::min(room, before);
        if (room == 0) return Outcome::running;
    }

    const size_t channels = config_.channels;
    const size_t mixed = mixer_->mix(mixed_.data(), room);
    if (mixed == 0) {
        pending_ = silence_.data();
        pending_sound_ = false;
        silent_frames_ += room;
    } else {
        silent_frames_ = 0;
        pending_sound_ = true;
        const size_t samples = std::min<size_t>(mixed, room) * channels;
        dsp::convert_samples(mixed_.data(), samples, config_.format, converted_.data());
        if (mixed < room) {
            dsp::write_silence(config_.format, converted_.data() + samples * dsp::bytes_per_sample(config_.format),
                               (room - mixed) * channels);
        }
        pending_ = converted_.data();
    }
    pending_frames_ = room;
    // A whole buffer of silence went out: next() lets the device pause.
    if (write_pending() && can_pause_ && silent_frames_ >= buffer_frames_ && MonotonicClock::now() >= sound_heard_at_) {
        return Outcome::silent;
    }
    return Outcome::running;
}

bool AlsaWorker::write_pending() noexcept {
    snd_pcm_t* pcm = pcm_.get();
    const snd_pcm_sframes_t written = snd_pcm_writei(pcm, pending_, pending_frames_);
    if (written == -EAGAIN) return false;  // kept for the next wake-up
    if (written == -EPIPE) {
        // The block is written again once the device is ready, unless it
        // could not be prepared.
        if (!clear_underrun()) {
            pending_frames_ = 0;
            mixer_->forget_history();
        }
        return false;
    }
    if (written < 0) {
        pending_frames_ = 0;
        mixer_->forget_history();  // what the mixer kept is no longer what the device holds
        report(AlsaFailure{"snd_pcm_writei", static_cast<int>(-written)});
        recover_suspended(static_cast<int>(written));
        return false;
    }
    const auto taken = static_cast<snd_pcm_uframes_t>(written);
    if (taken > 0) {
        restart_clock();
        reckon_taken(taken);
    }
    if (taken != pending_frames_) {
        report_unexpected_write(pending_frames_, taken);
        pending_ += taken * frame_bytes_;
        pending_frames_ = taken < pending_frames_ ? pending_frames_ - taken : 0;
        return pending_frames_ == 0;
    }
    pending_frames_ = 0;
    return true;
}

void AlsaWorker::report(const AlsaFailure& failure) noexcept {
    line_.clear();
    line_.append(kBackendSpecificPrefix);
    append_alsa_function_error(line_, failure);
    emit();
}

void AlsaWorker::report(std::string_view description) noexcept {
    line_.clear();
    line_.append(kBackendSpecificPrefix).append(description);
    emit();
}

void AlsaWorker::report_unexpected_write(uint64_t expected, uint64_t result) noexcept {
    line_.clear();
    line_.append(kBackendSpecificPrefix)
        .append("unexpected number of frames written: expected ")
        .append(expected)
        .append(", result ")
        .append(result)
        .append(" (this should never happen)");
    emit();
}

void AlsaWorker::emit() noexcept {
    // One rule for every failure, whichever call it came from: it counts as
    // in a row unless the device went kForgetFailuresAfter without one since
    // the worker last went on, and the worker waits out its back-off next.
    const auto now = MonotonicClock::now();
    if (failures_in_row_ > 0 && now - went_on_at_ >= kForgetFailuresAfter) failures_in_row_ = 0;
    ++failures_in_row_;
    went_on_at_ = now;
    step_failed_ = true;
    (void)lines_->post(line_.view());  // a full ring drops it: nobody reads then
}

}  // namespace sfxd::output
