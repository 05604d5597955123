#include "playback/voices.hpp"

#include <algorithm>
#include <utility>

namespace sfxd::playback {

void Voices::prune_finished_voices() {
    // Releasing a sink reclaims its sound; the survivors keep their order.
    std::erase_if(one_shots_, [](const output::Sink& sink) { return sink.unfinished() == 0; });
}

void Voices::stop_loop(std::string_view name) {
    const auto it = loops_.find(name);
    if (it == loops_.end()) return;
    output::Sink sink = std::move(it->second);
    loops_.erase(it);
    sink.stop();
    // `sink` is released here, after the stop.
}

void Voices::release_retired_outputs() {
    if (!loops_.empty()) return;
    while (!retired_.empty()) retired_.pop_front();
}

void Voices::keep_one_shot(output::Sink sink) { one_shots_.push_back(std::move(sink)); }

void Voices::keep_loop(std::string name, output::Sink sink) {
    const auto it = loops_.find(name);
    if (it == loops_.end()) {
        loops_.emplace(std::move(name), std::move(sink));
        return;
    }
    // The entry keeps its key; the earlier voice ends after the new one started.
    output::Sink earlier = std::exchange(it->second, std::move(sink));
    earlier.stop();
}

void Voices::release_one_shots() {
    for (output::Sink& sink : one_shots_) {
        output::Sink released = std::move(sink);
    }
    one_shots_.clear();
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

const output::Sink* Voices::find_loop(std::string_view name) const {
    const auto it = loops_.find(name);
    return it == loops_.end() ? nullptr : &it->second;
}

}  // namespace sfxd::playback
