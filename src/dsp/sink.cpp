#include "dsp/mixer.hpp"

#include <utility>

#include "dsp/mixer_impl.hpp"

// A sink's controls are atomics the worker reads once per block. Its state is
// shared by the sink and by each of its voices until that voice is reclaimed;
// only the main thread changes that ownership count, under the mixer's lock
// (sink_state.hpp).

namespace sfxd::dsp {

Result<Sink> Sink::create(const MixerHandle& handle) {
    std::shared_ptr<Mixer> mixer = handle.lock();
    if (!mixer) return fail("NoDevice");
    {
        std::lock_guard guard(mixer->impl_->lock);
        mixer->impl_->reclaim();
    }
    auto* state = new SinkState;
    state->id = next_sink_id();
    return Sink(std::move(mixer), state);
}

Sink::Sink(std::shared_ptr<Mixer> mixer, SinkState* state) : mixer_(std::move(mixer)), state_(state) {}

Sink::Sink(Sink&& other) noexcept : mixer_(std::move(other.mixer_)), state_(std::exchange(other.state_, nullptr)) {}

Sink& Sink::operator=(Sink&& other) noexcept {
    if (this != &other) {
        release();
        mixer_ = std::move(other.mixer_);
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

Sink::~Sink() { release(); }

void Sink::release() noexcept {
    if (state_ == nullptr) return;
    // The sink's sounds stop at the worker's next block; their memory, and the
    // state once the last of them is back, is reclaimed by a later main-thread call.
    state_->stop_epoch.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard guard(mixer_->impl_->lock);
        mixer_->impl_->reclaim();
        state_->reports_end = false;
        drop_owner(std::exchange(state_, nullptr));
    }
    mixer_.reset();  // may end the mixer: after the lock is let go
}

void Sink::set_volume(float volume) {
    if (state_ != nullptr) state_->volume.store(volume, std::memory_order_relaxed);
}

float Sink::volume() const { return state_ != nullptr ? state_->volume.load(std::memory_order_relaxed) : 0.0f; }

void Sink::append(std::unique_ptr<Source> source, size_t footprint_bytes) {
    if (state_ == nullptr || !source) return;
    Mixer::Impl& m = *mixer_->impl_;
    // Built here, on the main thread: buffers, channel map and resampler.
    std::unique_ptr<Voice> voice = Voice::create(std::move(source), mixer_->channels(), mixer_->sample_rate());
    std::lock_guard guard(m.lock);
    m.reclaim();
    if (!voice) {  // cannot play at all: ended at once, freed right here
        m.ended.record_if_ended(state_);
        return;
    }
    auto* node =
        new VoiceNode{std::move(voice), state_, state_->stop_epoch.load(std::memory_order_relaxed), footprint_bytes};
    ++state_->owners;
    state_->unfinished.fetch_add(1, std::memory_order_acq_rel);
    ++m.attached;
    m.attach(node);
}

void Sink::stop() {
    if (state_ == nullptr) return;
    state_->stop_epoch.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard guard(mixer_->impl_->lock);
    mixer_->impl_->reclaim();
}

void Sink::report_end() {
    if (state_ == nullptr) return;
    std::lock_guard guard(mixer_->impl_->lock);
    mixer_->impl_->reclaim();
    state_->reports_end = true;
    mixer_->impl_->ended.record_if_ended(state_);
}

uint64_t Sink::id() const { return state_ != nullptr ? state_->id : 0; }

size_t Sink::unfinished() const { return state_ != nullptr ? state_->unfinished.load(std::memory_order_acquire) : 0; }

}  // namespace sfxd::dsp
