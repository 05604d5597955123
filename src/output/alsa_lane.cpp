#include "output/alsa_lane.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "output/underrun_tally.hpp"

namespace sfxd::output {

namespace {

std::string build_failure(const AlsaFailure& failure) { return open_failure_text(OpenStep::BuildStream, failure); }

// Behind a device whose avail_min sets a graph's cycle, a lane that plays no
// loop asks for the graph's default cycle (AlsaWorker::ask_short_cycle), and
// the worker then wakes when that much is free: the buffer holds two of them.
constexpr uint32_t kGraphLatencyPeriods = 8;

}  // namespace

Result<std::unique_ptr<AlsaLane>> AlsaLane::open(const std::string& device, const StreamConfig& config,
                                                 std::shared_ptr<dsp::Mixer> mixer, const BufferRequest& request,
                                                 StreamErrorCallback on_error, std::shared_ptr<LaneHealth> health) {
    std::unique_ptr<AlsaLane> lane(new AlsaLane());
    lane->mixer_ = mixer;
    auto lines = std::make_shared<ErrorLineRing>();

    auto opened = open_pcm(device, SND_PCM_STREAM_PLAYBACK);
    if (!opened) return fail(build_failure(opened.error()));
    PcmHandle pcm = std::move(opened.value());
    lane->mixes_streams_ = mixes_client_streams(pcm.get());
    const bool graph_latency = avail_min_sets_graph_latency(pcm.get());
    BufferRequest asked = request;
    if (graph_latency) asked.periods = std::max(asked.periods, kGraphLatencyPeriods);

    snd_pcm_sw_params_t* sw = nullptr;
    if (const int err = snd_pcm_sw_params_malloc(&sw); err < 0) {
        return fail(build_failure({"snd_pcm_sw_params_malloc", -err}));
    }
    SwParamsHandle sw_params(sw);
    const auto configured = configure_pcm(pcm.get(), config, asked, 0, sw_params.get());
    if (!configured) return fail(build_failure(configured.error()));
    PcmGrant grant = configured.value();
    if (grant.buffer == 0) return fail(backend_specific(kNullBuffer));
    if (grant.poll_count == 0) return fail(backend_specific(kNoPollDescriptors));
    grant.sets_graph_latency = graph_latency;
    grant.prepare_renews_stream = prepare_renews_server_stream(pcm.get());

    auto pipe = WakePipe::create();
    if (!pipe) return fail(build_failure({"pipe", pipe.error()}));

    lane->worker_ = std::make_shared<AlsaWorker>(device, config, std::move(mixer), lines, std::move(pcm),
                                                 std::move(sw_params), grant, std::move(pipe.value()));
    lane->worker_->join_lanes(std::move(health));

    // The writer first: the worker's first line may come at once.
    auto writer = ErrorLineWriter::start(lines, std::move(on_error));
    if (!writer) return fail(backend_specific(writer.error()));
    lane->writer_ = std::move(writer.value());

    lane->mixer_->set_wakeup_fd(lane->worker_->wake_fd());
    lane->worker_end_ = std::make_shared<ThreadEnd>();
    try {
        lane->thread_ = std::thread([worker = lane->worker_, end = lane->worker_end_] {
            worker->run();
            end->mark();
        });
    } catch (const std::system_error& error) {
        return fail(backend_specific(std::string("the output worker could not be started: ") + error.what()));
    }
    pthread_setname_np(lane->thread_.native_handle(), "sfxd-output");
    // Real-time scheduling where the system grants it (root, CAP_SYS_NICE or
    // an RLIMIT_RTPRIO): the worker then meets its period while every core is
    // busy. The lowest such priority: above every normal thread, below a sound
    // server's own. Without the right the worker stays a normal thread.
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR);
    (void)pthread_setschedparam(lane->thread_.native_handle(), SCHED_RR, &param);
    return lane;
}

void AlsaLane::request_close() noexcept {
    if (mixer_) mixer_->set_wakeup_fd(-1);  // sinks may outlive the pipe
    if (thread_.joinable()) worker_->request_close();
}

void AlsaLane::finish_close(Deadline deadline) {
    if (closed_) return;
    closed_ = true;
    if (thread_.joinable()) (void)join_or_leave(thread_, *worker_end_, deadline);
    // The worker's last lines are queued by now (unless it was left behind):
    // they get what is left of the deadline, and at least a short moment.
    writer_.stop(std::max(deadline, Deadline::clock::now() + ErrorLineWriter::kDefaultFlush));
    if (worker_) add_closed_stream_underruns(worker_->underruns());
}

AlsaLane::~AlsaLane() {
    const Deadline deadline = Deadline::clock::now() + kCloseDeadline;
    request_close();
    finish_close(deadline);
}

}  // namespace sfxd::output
