#pragma once
// Voice bookkeeping: the sinks that keep sounds alive, and the old output
// streams kept open after a device switch so that their loops go on sounding.

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "output/mixer.hpp"
#include "output/output_stream.hpp"

namespace sfxd::playback {

class Voices {
public:
    Voices() = default;
    Voices(const Voices&) = delete;
    Voices& operator=(const Voices&) = delete;
    ~Voices() { release_all_voices(); }

    // Releases every one-shot voice whose sound has played through.
    void prune_finished_voices();
    // Stops and releases the looped voice of `name`, if there is one.
    void stop_loop(std::string_view name);
    // Once no loop is left, closes every retired output.
    void release_retired_outputs();

    void keep_one_shot(output::Sink sink);
    // The new loop is already sounding; an earlier loop of the name stops now.
    void keep_loop(std::string name, output::Sink sink);

    // After a device switch: cuts every one-shot voice, and keeps the old stream
    // for the loops still playing on it (at most two are kept) or closes it.
    void on_output_switched(std::unique_ptr<output::OutputStream> old_stream);

    // Retired outputs, then loops, then one-shots, each oldest first.
    void release_all_voices();

    size_t one_shot_count() const { return one_shots_.size(); }
    size_t loop_count() const { return loops_.size(); }
    size_t retired_output_count() const { return retired_.size(); }
    const output::Sink* find_loop(std::string_view name) const;

private:
    static constexpr size_t kMaxRetiredOutputs = 2;

    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    void release_one_shots();

    // Declared in the order of creation, so destruction runs in reverse.
    std::vector<output::Sink> one_shots_;  // oldest first
    std::unordered_map<std::string, output::Sink, NameHash, std::equal_to<>> loops_;
    std::deque<std::unique_ptr<output::OutputStream>> retired_;  // oldest first
};

}  // namespace sfxd::playback
