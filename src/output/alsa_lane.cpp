#include "output/alsa_lane.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "dsp/sample_convert.hpp"
#include "output/underrun_tally.hpp"

namespace sfxd::output {

namespace {

std::string build_failure(const AlsaFailure& failure) { return open_failure_text(OpenStep::BuildStream, failure); }

// Behind a device whose avail_min sets a graph's cycle, a lane that plays no
// loop asks for the graph's default cycle (AlsaWorker::ask_short_cycle), and
// the worker then wakes when that much is free: the buffer holds two of them.
constexpr uint32_t kGraphLatencyPeriods = 8;

// Opens the PCM and gives the threads its plugin started for it (a sound
// server client's own thread, which carries the server's messages both ways)
// the worker's real-time priority where the system grants it: at normal
// priority that thread waits behind every busy program while the worker's
// queue runs dry. The threads are found as those that appeared during the
// open (ThreadCensus), on the opening thread; a device the worker reopens
// itself keeps normal threads, since the worker reads no thread list.
Result<PcmHandle, AlsaFailure> open_pcm_raising_its_threads(const std::string& device) {
    std::vector<pid_t> started;
    Result<PcmHandle, AlsaFailure> opened = [&] {
        const ThreadCensus census;
        auto pcm = open_pcm(device, SND_PCM_STREAM_PLAYBACK);
        if (pcm) started = census.appeared();
        return pcm;
    }();
    for (const pid_t tid : started) (void)make_realtime(tid);  // refused: it stays a normal thread
    return opened;
}

// Where a lane takes the one-shots played over its loop, its own master stage
// limits their sum, at its ceiling; the graph behind it converts the rate and
// overshoots such a limited peak between samples (1.00004 of full scale seen
// at the sink). So such a lane limits 0.1 dB lower.
constexpr float kResampledGraphHeadroom = 0.9886f;

}  // namespace

Result<std::unique_ptr<AlsaLane>> AlsaLane::open(const std::string& device, const StreamConfig& config,
                                                 std::shared_ptr<dsp::Mixer> mixer, const BufferRequest& request,
                                                 StreamErrorCallback on_error, std::shared_ptr<LaneHealth> health) {
    std::unique_ptr<AlsaLane> lane(new AlsaLane());
    lane->mixer_ = mixer;
    auto lines = std::make_shared<ErrorLineRing>();

    auto opened = open_pcm_raising_its_threads(device);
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
    grant.takes_back_unplayed = takes_back_unplayed(pcm.get());
    // What the device holds can be mixed again with a new sound: the mixer
    // keeps the sums of a buffer's frames, and hears of every sound attached.
    if (grant.takes_back_unplayed) {
        lane->mixer_->keep_history(grant.buffer);
        lane->mixer_->notify_while_playing(true);
        lane->mixer_->set_output_limit(dsp::full_scale_limit(config.format) * kResampledGraphHeadroom,
                                       lane->mixer_->headroom());
    }
    lane->renews_stream_ = grant.prepare_renews_stream;

    auto pipe = WakePipe::create();
    if (!pipe) return fail(build_failure({"pipe", pipe.error()}));

    lane->worker_ = std::make_shared<AlsaWorker>(device, config, std::move(mixer), lines, std::move(pcm),
                                                 std::move(sw_params), grant, std::move(pipe.value()));
    lane->worker_->join_lanes(std::move(health));

    // The writer first: the worker's first line may come at once.
    auto writer = ErrorLineWriter::start(lines, std::move(on_error));
    if (!writer) return fail(backend_specific(writer.error()));
    lane->writer_ = std::move(writer.value());

    lane->mixer_->set_attach_notice(&AlsaWorker::notify_attached, lane->worker_.get());
    // Real-time scheduling where the system grants it: the worker then meets
    // its period while every core is busy. Without the right the worker
    // stays a normal thread.
    auto thread = NamedThread::start("sfxd-output", ThreadPriority::realtime, "the output worker",
                                     [worker = lane->worker_] { worker->run(); });
    if (!thread) return fail(backend_specific(thread.take_error()));
    lane->thread_ = std::move(thread.value());
    return lane;
}

void AlsaLane::request_close() noexcept {
    if (mixer_) mixer_->set_attach_notice(nullptr, nullptr);  // sinks may outlive the worker
    if (thread_.running()) worker_->request_close();
}

void AlsaLane::finish_close(Deadline deadline) {
    if (closed_) return;
    closed_ = true;
    (void)thread_.join_or_leave(deadline);
    // The worker's last lines are queued by now (unless it was left behind):
    // they get what is left of the deadline, and at least a short moment.
    writer_.stop(std::max(deadline, MonotonicClock::now() + ErrorLineWriter::kDefaultFlush));
    if (worker_) {
        add_closed_stream_underruns(worker_->underruns());
        add_closed_stream_takebacks(worker_->takebacks());
    }
}

AlsaLane::~AlsaLane() {
    const Deadline deadline = MonotonicClock::now() + kCloseDeadline;
    request_close();
    finish_close(deadline);
}

}  // namespace sfxd::output
