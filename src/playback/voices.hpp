#pragma once
// Voice bookkeeping: the sinks that keep sounds alive, and the old output
// streams kept open after a device switch so that their loops go on sounding.
//
// Main thread only. Each command's bookkeeping costs what finished, not what
// lives: one-shots sit in a list (oldest first) indexed by sink id, and the
// prune releases just the sinks their mixer recorded as ended. Keeping a
// voice allocates (list and index nodes); releasing one does not.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/string_hash.hpp"
#include "dsp/mixer.hpp"
#include "output/output_stream.hpp"

namespace sfxd::playback {

class Voices {
public:
    Voices() = default;
    Voices(const Voices&) = delete;
    Voices& operator=(const Voices&) = delete;
    ~Voices() { release_all_voices(); }

    // Releases every one-shot voice whose sound has played through (a sound
    // that ends while this runs may be left to the next call).
    void prune_finished_voices();
    // Stops and releases the looped voice of `name`, if there is one.
    void stop_loop(std::string_view name);
    // Once no loop is left, closes every retired output.
    void release_retired_outputs();

    // Both return the kept sink, valid until it is released; on std::bad_alloc
    // nothing was kept and `sink` is released.
    dsp::Sink& keep_one_shot(dsp::Sink sink);
    // The new loop is already sounding; an earlier loop of the name stops now.
    // Replacing a loop allocates nothing; a new name allocates its entry.
    dsp::Sink& keep_loop(std::string_view name, dsp::Sink sink);
    // Undoes the last keep_one_shot, for a play that could not be completed.
    void release_newest_one_shot();

    // After a device switch: cuts every one-shot voice, and keeps the old stream
    // for the loops still playing on it (at most two are kept) or closes it.
    void on_output_switched(std::unique_ptr<output::OutputStream> old_stream);

    // Retired outputs, then loops, then one-shots, each oldest first.
    void release_all_voices();

    // End of input: stops every kept sound (each fades out over the stop
    // fade), releasing none. Returns whether any was still sounding.
    bool stop_all_voices();
    // Whether a kept sound has not ended yet (a stopped one: its fade is not
    // mixed yet).
    bool any_sounding() const;

    size_t one_shot_count() const { return one_shots_.size(); }
    size_t loop_count() const { return loops_.size(); }
    size_t retired_output_count() const { return retired_.size(); }
    const dsp::Sink* find_loop(std::string_view name) const;

private:
    static constexpr size_t kMaxRetiredOutputs = 2;

    struct OneShot {
        uint64_t id;
        dsp::Sink sink;
    };
    using OneShotList = std::list<OneShot>;

    // A mixer some one-shots play on (usually the current output's only). The
    // pointer is only used while `one_shots` > 0: those sinks keep it alive.
    struct OneShotMixer {
        dsp::Mixer* mixer;
        size_t one_shots;
    };

    void release_one_shot(OneShotList::iterator it);
    void release_one_shots();

    // Declared in the order of creation, so destruction runs in reverse.
    OneShotList one_shots_;  // oldest first
    std::unordered_map<uint64_t, OneShotList::iterator> one_shot_index_;
    std::vector<OneShotMixer> one_shot_mixers_;
    std::unordered_map<std::string, dsp::Sink, StringHash, std::equal_to<>> loops_;
    std::deque<std::unique_ptr<output::OutputStream>> retired_;  // oldest first
};

}  // namespace sfxd::playback
