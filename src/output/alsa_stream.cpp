#include "output/alsa_stream.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include "dsp/sample_convert.hpp"

namespace sfxd::output {

Result<std::unique_ptr<AlsaOutputStream>> AlsaOutputStream::build(const std::string& device, const StreamConfig& config,
                                                                  std::shared_ptr<dsp::Mixer> mixer,
                                                                  StreamErrorCallback on_error,
                                                                  const BufferRequest& request, size_t max_lanes) {
    std::unique_ptr<AlsaOutputStream> stream(new AlsaOutputStream());
    stream->health_ = std::make_shared<LaneHealth>();
    auto first = AlsaLane::open(device, config, std::move(mixer), request, on_error, stream->health_);
    if (!first) return fail(first.take_error());
    stream->mixes_streams_ = first.value()->mixes_streams();
    stream->lanes_.push_back(std::move(first.value()));
    stream->placed_at_.push_back({});
    stream->lanes_asked_ = 1;
    stream->max_lanes_ = std::max<size_t>(std::min(max_lanes, lane_cap(stream->lanes_.front()->renews_stream())), 1);
    auto opener = std::make_shared<Opener>();
    opener->device = device;
    opener->config = config;
    opener->request = request;
    opener->request.period_frames = spare_lane_period(request.period_frames, stream->lanes_.front()->renews_stream());
    opener->on_error = std::move(on_error);
    opener->health = stream->health_;
    // Every lane's master stage shares the first one's headroom: the server
    // sums the lanes, so together they stay below full scale.
    opener->headroom = stream->lanes_.front()->mixer()->headroom();
    stream->opener_ = std::move(opener);
    stream->views_.reserve(stream->max_lanes_);
    return stream;
}

void AlsaOutputStream::run_opener(const std::shared_ptr<Opener>& opener) {
    std::unique_lock lock(opener->mutex);
    for (;;) {
        opener->asked.wait(lock, [&] { return opener->closing || opener->wanted > 0 || !opener->retired.empty(); });
        if (opener->closing) return;
        if (!opener->retired.empty()) {
            // Closed here, where a close that blocks on a hung server holds no one.
            std::unique_ptr<AlsaLane> retired = std::move(opener->retired.back());
            opener->retired.pop_back();
            lock.unlock();
            retired.reset();
            lock.lock();
            continue;
        }
        opener->busy = true;
        lock.unlock();
        const StreamConfig& config = opener->config;
        std::unique_ptr<AlsaLane> lane;
        try {
            auto mixer = std::make_shared<dsp::Mixer>(config.channels, config.rate);
            mixer->set_output_limit(dsp::full_scale_limit(config.format), opener->headroom);
            auto opened = AlsaLane::open(opener->device, config, std::move(mixer), opener->request, opener->on_error,
                                         opener->health);
            if (opened) lane = std::move(opened.value());
        } catch (const std::bad_alloc&) {
        }
        lock.lock();
        opener->busy = false;
        if (opener->closing) {
            // Closed here, on the opener, which the stream no longer awaits.
            lock.unlock();
            lane.reset();
            return;
        }
        if (lane) {
            try {
                opener->offered.push_back(std::move(lane));
                --opener->wanted;
            } catch (const std::bad_alloc&) {
                opener->wanted = 0;
            }
        } else {
            // Not asked again until the device came back (see mixer_for).
            opener->refused = true;
            opener->refused_at_reopens = opener->health->reopens.load(std::memory_order_relaxed);
            opener->wanted = 0;
        }
        opener->done.notify_all();
    }
}

void AlsaOutputStream::take_offered_lanes() {
    if (!opener_thread_.running()) return;
    const std::lock_guard lock(opener_->mutex);
    for (auto& lane : opener_->offered) {
        lanes_.push_back(std::move(lane));  // room reserved by ask_for_lane
        placed_at_.push_back({});
    }
    opener_->offered.clear();
    // A refused lane is no longer on its way.
    if (opener_->refused && opener_->wanted == 0 && !opener_->busy) {
        lanes_asked_ = lanes_.size() + opener_->offered.size();
    }
}

void AlsaOutputStream::ask_for_lane() {
    if (!mixes_streams_ || lanes_asked_ >= max_lanes_) return;
    {
        const std::lock_guard lock(opener_->mutex);
        if (opener_->refused) {
            // Once a lane reopened the device (a sound server that came back),
            // the device may take another lane again.
            if (health_->reopens.load(std::memory_order_relaxed) == opener_->refused_at_reopens) return;
            opener_->refused = false;
        }
        // Room for the lanes retired and not yet closed too, which the close takes back.
        lanes_.reserve(2 * max_lanes_);
        placed_at_.reserve(max_lanes_);
        ++opener_->wanted;
        ++lanes_asked_;
        opener_->asked.notify_one();
    }
    if (opener_thread_.running()) return;
    auto thread = NamedThread::start("sfxd-lanes", ThreadPriority::normal, "the lane opener",
                                     [opener = opener_] { run_opener(opener); });
    if (thread) {
        opener_thread_ = std::move(thread.value());
    } else {
        // No opener: the stream stays with the lanes it has.
        const std::lock_guard lock(opener_->mutex);
        opener_->wanted = 0;
        lanes_asked_ = max_lanes_;
    }
}

void AlsaOutputStream::retire_sleepy_lanes() {
    if (lanes_.size() <= kLanesKept || !opener_thread_.running()) return;
    const auto now = MonotonicClock::now();
    const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const int64_t after_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kRetireAfter).count();
    for (size_t i = lanes_.size(); i-- > kLanesKept;) {
        const AlsaLane& lane = *lanes_[i];
        const int64_t since = lane.asleep_since_ns();
        // A sound placed lately may not have woken the worker yet.
        if (!lane.mixer()->idle() || since == 0 || now_ns - since < after_ns) continue;
        if (now - placed_at_[i] < kRetireAfter) continue;
        // The spares the policy keeps while a loop plays stay.
        size_t others_asleep = 0;
        for (size_t k = 0; k < lanes_.size(); ++k) others_asleep += k != i && lanes_[k]->mixer()->idle() ? 1 : 0;
        if (others_asleep < kSpareLanes) continue;
        const std::lock_guard lock(opener_->mutex);
        try {
            opener_->retired.push_back(std::move(lanes_[i]));
        } catch (const std::bad_alloc&) {
            continue;  // kept: it is closed with the stream
        }
        lanes_.erase(lanes_.begin() + static_cast<std::ptrdiff_t>(i));
        placed_at_.erase(placed_at_.begin() + static_cast<std::ptrdiff_t>(i));
        --lanes_asked_;
        opener_->asked.notify_one();
    }
}

std::shared_ptr<dsp::Mixer> AlsaOutputStream::mixer_for(SoundKind kind) {
    take_offered_lanes();
    views_.clear();
    for (const auto& lane : lanes_) views_.push_back({lane->mixer()->idle(), lane->backing_off(), lane->takes_back()});
    // A loop plays from the loop's placement until the first lane is seen
    // asleep (its loops all stopped and faded).
    if (views_.front().asleep) loop_plays_ = false;
    const LaneChoice choice = choose_lane(views_, kind, loop_plays_, max_lanes_);
    if (kind == SoundKind::loop) loop_plays_ = true;
    // Those on their way count.
    const size_t on_the_way = lanes_asked_ - lanes_.size();
    for (size_t i = on_the_way; i < choice.open_more; ++i) ask_for_lane();
    AlsaLane& lane = *lanes_[choice.lane];
    placed_at_[choice.lane] = MonotonicClock::now();
    // A loop asks for a short device cycle where that is the graph's (see
    // AlsaWorker::ask_short_cycle); a one-shot keeps what its lane asks while
    // it plays, and from silence asks for the graph's default.
    if (kind == SoundKind::loop) {
        lane.ask_short_cycle(true);
    } else if (views_[choice.lane].asleep) {
        lane.ask_short_cycle(false);
    }
    return lane.mixer();
}

void AlsaOutputStream::reclaim_finished() {
    take_offered_lanes();
    for (const auto& lane : lanes_) lane->mixer()->reclaim_finished();
    // After the reclaim: a lane that slept that long has handed every sound back.
    retire_sleepy_lanes();
}

bool AlsaOutputStream::wait_for_opener(std::chrono::milliseconds timeout) {
    if (opener_thread_.running()) {
        std::unique_lock lock(opener_->mutex);
        if (!opener_->done.wait_for(lock, timeout, [&] { return opener_->wanted == 0 && !opener_->busy; })) {
            return false;
        }
    }
    take_offered_lanes();
    return true;
}

AlsaOutputStream::~AlsaOutputStream() {
    const Deadline deadline = MonotonicClock::now() + kCloseDeadline;
    if (opener_) {
        const std::lock_guard lock(opener_->mutex);
        opener_->closing = true;
        for (auto& lane : opener_->offered) lanes_.push_back(std::move(lane));
        opener_->offered.clear();
        for (auto& lane : opener_->retired) lanes_.push_back(std::move(lane));
        opener_->retired.clear();
        opener_->asked.notify_all();
    }
    // Every worker is asked first, so that a hung server costs one deadline
    // however many lanes there are; the last opened closes first.
    for (const auto& lane : lanes_) lane->request_close();
    for (auto it = lanes_.rbegin(); it != lanes_.rend(); ++it) (*it)->finish_close(deadline);
    (void)opener_thread_.join_or_leave(deadline);
    while (!lanes_.empty()) lanes_.pop_back();
}

uint64_t AlsaOutputStream::underruns() const {
    uint64_t total = 0;
    for (const auto& lane : lanes_) total += lane->underruns();
    return total;
}
const std::string& AlsaOutputStream::device() const { return lanes_.front()->device(); }
const StreamConfig& AlsaOutputStream::config() const { return lanes_.front()->config(); }
uint32_t AlsaOutputStream::period_frames() const { return lanes_.front()->period_frames(); }
uint32_t AlsaOutputStream::buffer_frames() const { return lanes_.front()->buffer_frames(); }
uint64_t AlsaOutputStream::wakeups() const {
    uint64_t total = 0;
    for (const auto& lane : lanes_) total += lane->wakeups();
    return total;
}
uint64_t AlsaOutputStream::error_lines_dropped() const {
    uint64_t total = 0;
    for (const auto& lane : lanes_) total += lane->error_lines_dropped();
    return total;
}
bool AlsaOutputStream::asleep() const {
    for (const auto& lane : lanes_) {
        if (!lane->mixer()->idle()) return false;
    }
    return true;
}

std::chrono::nanoseconds AlsaOutputStream::queued_audio() const {
    const uint32_t rate = config().rate;
    if (rate == 0) return {};
    uint64_t frames = 0;
    for (const auto& lane : lanes_) {
        frames = std::max<uint64_t>(frames, static_cast<uint64_t>(lane->buffer_frames()) + lane->period_frames());
    }
    return std::chrono::nanoseconds(frames * 1'000'000'000u / rate);
}

}  // namespace sfxd::output
