#include "output/alsa_stream.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "dsp/sample_convert.hpp"
#include "output/alsa_device.hpp"
#include "output/underrun_tally.hpp"

namespace sfxd::output {

namespace {

std::string build_failure(const AlsaFailure& failure) { return open_failure_text(OpenStep::BuildStream, failure); }

}  // namespace

Result<PcmGrant, AlsaFailure> configure_pcm(snd_pcm_t* pcm, const StreamConfig& config, const BufferRequest& request,
                                            snd_pcm_uframes_t buffer_frames, snd_pcm_sw_params_t* sw) noexcept {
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
    PcmGrant grant;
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
    if (buffer == 0) return grant;  // the caller names this failure
    grant.can_pause = snd_pcm_hw_params_can_pause(hw) == 1;
    grant.period = std::clamp<snd_pcm_uframes_t>(period, 1, buffer);
    grant.buffer = buffer;

    if (const int err = snd_pcm_sw_params_current(pcm, sw); err < 0) {
        return AlsaFailure{"snd_pcm_sw_params_current", -err};
    }
    // The device starts with the first frame written.
    if (const int err = snd_pcm_sw_params_set_start_threshold(pcm, sw, 1); err < 0) {
        return AlsaFailure{"snd_pcm_sw_params_set_start_threshold", -err};
    }
    // Wake when a period is free: the worker keeps the whole buffer queued.
    if (const int err = snd_pcm_sw_params_set_avail_min(pcm, sw, grant.period); err < 0) {
        return AlsaFailure{"snd_pcm_sw_params_set_avail_min", -err};
    }
    if (const int err = snd_pcm_sw_params(pcm, sw); err < 0) return AlsaFailure{"snd_pcm_sw_params", -err};

    const int count = snd_pcm_poll_descriptors_count(pcm);
    if (count < 0) return AlsaFailure{"snd_pcm_poll_descriptors_count", -count};
    grant.poll_count = static_cast<unsigned>(count);
    return grant;
}

Result<std::unique_ptr<AlsaOutputStream>> AlsaOutputStream::build(const std::string& device,
                                                                  const StreamConfig& config,
                                                                  std::shared_ptr<dsp::Mixer> mixer,
                                                                  StreamErrorCallback on_error,
                                                                  const BufferRequest& request) {
    return build_lane(device, config, std::move(mixer), std::move(on_error), request,
                      std::make_shared<LaneHealth>(), true);
}

Result<std::unique_ptr<AlsaOutputStream>> AlsaOutputStream::build_lane(const std::string& device,
                                                                       const StreamConfig& config,
                                                                       std::shared_ptr<dsp::Mixer> mixer,
                                                                       StreamErrorCallback on_error,
                                                                       const BufferRequest& request,
                                                                       std::shared_ptr<LaneHealth> lanes,
                                                                       bool main_lane) {
    std::unique_ptr<AlsaOutputStream> stream(new AlsaOutputStream());
    stream->lanes_ = lanes;
    stream->mixer_ = mixer;
    stream->request_ = request;
    stream->main_lane_ = main_lane;
    if (main_lane) stream->on_error_ = on_error;
    auto lines = std::make_shared<ErrorLineRing>();

    auto opened = open_pcm(device, SND_PCM_STREAM_PLAYBACK);
    if (!opened) return fail(build_failure(opened.error()));
    PcmHandle pcm = std::move(opened.value());
    // Sound servers' plugins and dmix mix their clients' streams; a second
    // stream on any other device would fail (hardware) or write twice (files).
    const snd_pcm_type_t type = snd_pcm_type(pcm.get());
    stream->mixes_streams_ = type == SND_PCM_TYPE_IOPLUG || type == SND_PCM_TYPE_DMIX;

    snd_pcm_sw_params_t* sw = nullptr;
    if (const int err = snd_pcm_sw_params_malloc(&sw); err < 0) {
        return fail(build_failure({"snd_pcm_sw_params_malloc", -err}));
    }
    SwParamsHandle sw_params(sw);
    const auto configured = configure_pcm(pcm.get(), config, request, 0, sw_params.get());
    if (!configured) return fail(build_failure(configured.error()));
    const PcmGrant& grant = configured.value();
    if (grant.buffer == 0) return fail(backend_specific(kNullBuffer));
    if (grant.poll_count == 0) return fail(backend_specific(kNoPollDescriptors));

    auto pipe = WakePipe::create();
    if (!pipe) return fail(build_failure({"pipe", pipe.error()}));

    stream->worker_ = std::make_shared<AlsaWorker>(device, config, std::move(mixer), lines, std::move(pcm),
                                                   std::move(sw_params), grant, std::move(pipe.value()));
    stream->worker_->join_lanes(std::move(lanes), main_lane);

    // The writer first: the worker's first line may come at once.
    auto writer = ErrorLineWriter::start(lines, std::move(on_error));
    if (!writer) return fail(backend_specific(writer.error()));
    stream->writer_ = std::move(writer.value());

    stream->mixer_->set_wakeup_fd(stream->worker_->wake_fd());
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

void AlsaOutputStream::open_starter() {
    // Without a starter lane every sound still plays, only later while
    // another plays: no failure here is the caller's.
    try {
        (void)try_open_starter();
    } catch (const std::bad_alloc&) {
    }
}

Result<void> AlsaOutputStream::try_open_starter() {
    if (starter_) return {};
    if (!main_lane_) return fail(std::string("a starter lane has no starter of its own"));
    // One try: a device that refused is not asked again at every loop (an
    // open blocks the main thread while it lasts).
    if (starter_tried_) return fail(std::string("the starter lane did not open"));
    starter_tried_ = true;
    if (!mixes_streams_) return fail(std::string("the device does not mix streams"));
    const StreamConfig& granted = config();
    auto mixer = std::make_shared<dsp::Mixer>(granted.channels, granted.rate);
    mixer->set_output_limit(dsp::full_scale_limit(granted.format), mixer_->headroom());
    auto built = build_lane(device(), granted, std::move(mixer), on_error_, request_, lanes_, false);
    if (!built) return fail(built.take_error());
    starter_ = std::move(built.value());
    return {};
}

const std::shared_ptr<dsp::Mixer>& AlsaOutputStream::starter_mixer() const {
    return starter_ ? starter_->mixer() : OutputStream::starter_mixer();
}

bool AlsaOutputStream::main_lane_failing() const { return lanes_->main_failing.load(std::memory_order_relaxed); }

AlsaOutputStream::~AlsaOutputStream() {
    const Deadline deadline = Deadline::clock::now() + kCloseDeadline;
    if (mixer_) mixer_->set_wakeup_fd(-1);  // sinks may outlive the pipe
    if (thread_.joinable()) worker_->request_close();
    // The starter, opened last, closes first, while this lane's worker is
    // already ending: a hung server costs one deadline, not two.
    starter_.reset();
    if (thread_.joinable()) (void)join_or_leave(thread_, *worker_end_, deadline);
    // The worker's last lines are queued by now (unless it was left behind):
    // they get what is left of the deadline, and at least a short moment.
    writer_.stop(std::max(deadline, Deadline::clock::now() + ErrorLineWriter::kDefaultFlush));
    if (worker_) add_closed_stream_underruns(worker_->underruns());
}

uint64_t AlsaOutputStream::underruns() const {
    return worker_->underruns() + (starter_ ? starter_->underruns() : 0);
}
const std::string& AlsaOutputStream::device() const { return worker_->device(); }
const StreamConfig& AlsaOutputStream::config() const { return worker_->config(); }
std::chrono::nanoseconds AlsaOutputStream::queued_audio() const {
    const uint32_t rate = config().rate;
    if (rate == 0) return {};
    const uint64_t frames = static_cast<uint64_t>(buffer_frames()) + period_frames();
    return std::chrono::nanoseconds(frames * 1'000'000'000u / rate);
}

uint32_t AlsaOutputStream::period_frames() const { return worker_->period_frames(); }
uint32_t AlsaOutputStream::buffer_frames() const { return worker_->buffer_frames(); }
uint64_t AlsaOutputStream::wakeups() const { return worker_->wakeups() + (starter_ ? starter_->wakeups() : 0); }
uint64_t AlsaOutputStream::error_lines_dropped() const { return worker_->error_lines_dropped(); }

}  // namespace sfxd::output
