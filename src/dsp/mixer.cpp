#include "dsp/mixer.hpp"

#include <utility>

#include "dsp/mixer_impl.hpp"

namespace sfxd::dsp {

namespace {

// Frees a chain of nodes and their voices (sources, resamplers) on the main
// thread and counts them; with `record`, first records each node's sink when
// its last sound was among them. Returns how many it freed.
size_t free_voices(VoiceNode* node, EndedSinks* record) {
    size_t count = 0;
    size_t bytes = 0;
    while (node != nullptr) {
        VoiceNode* next = node->next;
        if (record != nullptr) record->record_if_ended(node->sink);
        bytes += node->footprint_bytes;
        drop_owner(node->sink);
        delete node;
        node = next;
        ++count;
    }
    count_reclaimed(count, bytes);
    return count;
}

}  // namespace

void Mixer::Impl::reclaim() { attached -= free_voices(finished.take_all(), &ended); }

void Mixer::Impl::attach(VoiceNode* node) noexcept {
    pending.push(node);
    // The worker sleeps: tell the owner, who wakes it.
    if (notice == nullptr) return;
    if (notice_while_playing || idle.load(std::memory_order_seq_cst)) notice(notice_context);
}

Mixer::Mixer(uint16_t channels, uint32_t sample_rate)
    : channels_(channels), sample_rate_(sample_rate), impl_(std::make_unique<Impl>(channels, sample_rate)) {}

Mixer::~Mixer() {
    // Every sink is gone (each held the mixer) and the worker no longer mixes;
    // the ended record lets go of its sinks with the Impl.
    free_voices(impl_->pending.take_all(), nullptr);
    free_voices(impl_->voices.take_all(), nullptr);
    free_voices(impl_->finished.take_all(), nullptr);
}

void Mixer::reclaim_finished() {
    std::lock_guard guard(impl_->lock);
    impl_->reclaim();
}

size_t Mixer::take_ended_sinks(std::span<uint64_t> ids) {
    std::lock_guard guard(impl_->lock);
    impl_->reclaim();
    size_t taken = 0;
    while (taken < ids.size()) {
        const uint64_t id = impl_->ended.take();
        if (id == 0) break;
        ids[taken++] = id;
    }
    return taken;
}

size_t Mixer::attached_sounds() const {
    std::lock_guard guard(impl_->lock);
    impl_->reclaim();
    return impl_->attached;
}

bool Mixer::enter_idle() noexcept {
    Impl& m = *impl_;
    // With these and the append's push and load all sequentially consistent,
    // either that append sees `idle` and sends the notice, or this load sees
    // its sound.
    m.idle.store(true, std::memory_order_seq_cst);
    if (m.pending.empty()) {
        m.stage.sleep();
        if (m.history) m.history->forget();  // the device drops or holds what it had
        return true;
    }
    m.idle.store(false, std::memory_order_relaxed);
    return false;
}

void Mixer::leave_idle() noexcept { impl_->idle.store(false, std::memory_order_relaxed); }

bool Mixer::idle() const noexcept { return impl_->idle.load(std::memory_order_relaxed); }

void Mixer::set_attach_notice(AttachNotice notice, void* context) noexcept {
    // Under the lock an append holds while it sends one, so that the old one
    // is done with once this returns.
    std::lock_guard guard(impl_->lock);
    impl_->notice = notice;
    impl_->notice_context = context;
}

void Mixer::set_mix_clock(MixClock clock, void* context) noexcept { impl_->voices.set_clock(clock, context); }

void Mixer::set_output_limit(float ceiling, std::shared_ptr<LaneHeadroom> headroom) noexcept {
    impl_->stage.set_ceiling(ceiling);
    impl_->stage.share_headroom(std::move(headroom));
}

const std::shared_ptr<LaneHeadroom>& Mixer::headroom() const noexcept { return impl_->stage.headroom(); }

size_t Mixer::mix(float* out, size_t frames) noexcept {
    Impl& m = *impl_;
    m.voices.adopt(m.pending.take_all());
    MixHistory* history = m.history.get();
    if (history != nullptr && frames > history->capacity()) {
        history->forget();  // a fill the ring cannot hold: nothing before it can be taken back
        history = nullptr;
    }
    MasterStage::FrameState* trace = history != nullptr ? history->trace() : nullptr;
    if (!m.voices.mix(out, frames)) {
        m.stage.rest(frames, trace);
        if (history != nullptr) {
            history->append(nullptr, frames);
            history->keep_trace(frames);
        }
        return 0;
    }
    // The whole fill is summed: the stage sees all of it at once, and the
    // conversion to the device format gets nothing at or over full scale.
    if (history != nullptr) history->append(out, frames);
    m.stage.process(out, frames, trace);
    if (history != nullptr) history->keep_trace(frames);
    return frames;
}

size_t Mixer::advance(size_t frames) noexcept {
    Impl& m = *impl_;
    if (m.history) m.history->forget();  // the device did not get these frames
    m.voices.adopt(m.pending.take_all());
    return m.voices.advance(frames) ? frames : 0;
}

void Mixer::keep_history(size_t frames) {
    impl_->history = frames > 0 ? std::make_unique<MixHistory>(frames, channels_) : nullptr;
}

size_t Mixer::history_frames() const noexcept { return impl_->history ? impl_->history->frames() : 0; }

void Mixer::forget_history() noexcept {
    if (impl_->history) impl_->history->forget();
}

bool Mixer::has_new_sounds() const noexcept { return !impl_->pending.empty(); }

void Mixer::notify_while_playing(bool every_attach) noexcept {
    std::lock_guard guard(impl_->lock);
    impl_->notice_while_playing = every_attach;
}

size_t Mixer::remix(float* out, size_t frames) noexcept {
    Impl& m = *impl_;
    MixHistory* history = m.history.get();
    frames = history != nullptr ? std::min(frames, history->frames()) : 0;
    if (frames == 0) return 0;
    // The voices already playing come back as they were summed; only the
    // new ones are rendered, from the first frame taken back.
    const MasterStage::FrameState before = history->read_back(out, frames);
    m.voices.start_into(m.pending.take_all(), out, frames);
    history->replace(out, frames);
    m.stage.resume_at(before, frames);
    m.stage.process(out, frames, history->trace());
    history->keep_trace(frames);
    return frames;
}

}  // namespace sfxd::dsp
