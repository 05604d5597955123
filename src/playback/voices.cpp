#include "playback/voices.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <utility>

namespace sfxd::playback {

namespace {

// Ids taken from a mixer per call; a burst that ended more takes several.
constexpr size_t kIdsPerTake = 256;

}  // namespace

void Voices::prune_finished_voices() {
    std::array<uint64_t, kIdsPerTake> ended;
    // Entries are not erased while this runs: releasing the last one-shot of
    // a mixer may end it, and its entry then only says so with a count of 0.
    for (size_t i = 0; i < one_shot_mixers_.size(); ++i) {
        while (one_shot_mixers_[i].one_shots > 0) {
            const size_t taken = one_shot_mixers_[i].mixer->take_ended_sinks(ended);
            for (size_t k = 0; k < taken; ++k) {
                const auto found = one_shot_index_.find(ended[k]);
                // Gone already (released another way), or played again since.
                if (found == one_shot_index_.end() || found->second->sink.unfinished() != 0) continue;
                release_one_shot(found->second);
            }
            if (taken < ended.size()) break;
        }
    }
    std::erase_if(one_shot_mixers_, [](const OneShotMixer& entry) { return entry.one_shots == 0; });
    // A burst leaves a bucket array sized for its peak behind.
    if (one_shot_index_.bucket_count() > 4096 && one_shot_index_.size() * 16 < one_shot_index_.bucket_count()) {
        try {
            one_shot_index_.rehash(0);
        } catch (const std::bad_alloc&) {
            // Keeps the larger array; nothing is lost.
        }
    }
}

void Voices::stop_loop(std::string_view name) {
    const auto it = loops_.find(name);
    if (it == loops_.end()) return;
    dsp::Sink sink = std::move(it->second);
    loops_.erase(it);
    sink.stop();
    // `sink` is released here, after the stop.
}

void Voices::release_retired_outputs() {
    if (!loops_.empty()) return;
    while (!retired_.empty()) retired_.pop_front();
}

dsp::Sink& Voices::keep_one_shot(dsp::Sink sink) {
    const uint64_t id = sink.id();
    dsp::Mixer* const mixer = sink.mixer();
    auto entry = std::find_if(one_shot_mixers_.begin(), one_shot_mixers_.end(),
                              [&](const OneShotMixer& e) { return e.mixer == mixer; });
    if (entry == one_shot_mixers_.end()) {
        // An entry left at 0 by a failure below is dropped by the next prune.
        one_shot_mixers_.push_back({mixer, 0});
        entry = std::prev(one_shot_mixers_.end());
    }
    one_shots_.push_back(OneShot{id, std::move(sink)});
    const auto newest = std::prev(one_shots_.end());
    try {
        one_shot_index_.emplace(id, newest);
    } catch (...) {
        one_shots_.pop_back();
        throw;
    }
    ++entry->one_shots;
    newest->sink.report_end();
    return newest->sink;
}

void Voices::release_newest_one_shot() {
    if (!one_shots_.empty()) release_one_shot(std::prev(one_shots_.end()));
}

dsp::Sink& Voices::keep_loop(std::string_view name, dsp::Sink sink) {
    const auto it = loops_.find(name);
    if (it == loops_.end()) return loops_.emplace(std::string(name), std::move(sink)).first->second;
    // The entry keeps its key; the earlier voice ends after the new one started.
    dsp::Sink earlier = std::exchange(it->second, std::move(sink));
    earlier.stop();
    return it->second;
}

void Voices::release_one_shot(OneShotList::iterator it) {
    dsp::Mixer* const mixer = it->sink.mixer();
    for (OneShotMixer& entry : one_shot_mixers_) {
        if (entry.mixer == mixer && entry.one_shots > 0) {
            --entry.one_shots;
            break;
        }
    }
    one_shot_index_.erase(it->id);
    dsp::Sink released = std::move(it->sink);
    one_shots_.erase(it);
    // `released` goes last: it may take its mixer with it.
}

void Voices::release_one_shots() {
    while (!one_shots_.empty()) {
        dsp::Sink released = std::move(one_shots_.front().sink);
        one_shots_.pop_front();
    }
    one_shot_index_.clear();
    one_shot_mixers_.clear();
}

void Voices::on_output_switched(std::unique_ptr<output::OutputStream> old_stream) {
    release_one_shots();
    if (loops_.empty()) return;  // `old_stream` closes on return
    if (retired_.size() == kMaxRetiredOutputs) retired_.pop_front();
    retired_.push_back(std::move(old_stream));
}

void Voices::release_all_voices() {
    while (!retired_.empty()) retired_.pop_front();
    loops_.clear();
    release_one_shots();
}

bool Voices::stop_all_voices() {
    const bool sounding = any_sounding();
    for (auto& [name, sink] : loops_) sink.stop();
    for (OneShot& one_shot : one_shots_) one_shot.sink.stop();
    return sounding;
}

bool Voices::any_sounding() const {
    for (const auto& [name, sink] : loops_) {
        if (sink.unfinished() > 0) return true;
    }
    for (const OneShot& one_shot : one_shots_) {
        if (one_shot.sink.unfinished() > 0) return true;
    }
    return false;
}

const dsp::Sink* Voices::find_loop(std::string_view name) const {
    const auto it = loops_.find(name);
    return it == loops_.end() ? nullptr : &it->second;
}

}  // namespace sfxd::playback
