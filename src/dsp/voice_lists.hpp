#pragma once
// The mixer's voices in flight and the order the worker mixes them in.
//
// A VoiceNode is one appended sound: its voice, its sink's state and the
// stop epoch it was appended at. Two HandOffLists join the main thread and
// the output worker: `pending` carries new voices to the worker (main
// pushes, the worker takes the whole list with one exchange), `finished`
// carries ended voices back (the worker pushes, the main thread takes the
// whole list and frees it). Each list has a single consumer that only ever
// exchanges the head, so a plain CAS push has no ABA hazard.
//
// Threads: push() on the list's producer, take_all() on its consumer,
// empty() on either; the loudness order (contribution, sort_loudest_first)
// on the worker only. Allocation: none here; a node and everything its voice
// needs is allocated before it is pushed and freed after it comes back, both
// on the main thread. Ownership: a node on a list belongs to the list until
// taken; the node owns its voice and holds one owner of its sink's state.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "dsp/sink_state.hpp"
#include "dsp/voice.hpp"

namespace sfxd::dsp {

struct VoiceNode {
    std::unique_ptr<Voice> voice;
    SinkState* sink;
    uint32_t epoch;
    size_t footprint_bytes = 0;
    VoiceNode* next = nullptr;
    float loudness = 0.0f;  // the worker's: what the voice contributed when last ordered
};

class HandOffList {
public:
    HandOffList() = default;
    HandOffList(const HandOffList&) = delete;
    HandOffList& operator=(const HandOffList&) = delete;

    // Sequentially consistent, so that an append and the worker's going idle
    // are seen in one order (see Mixer::enter_idle).
    void push(VoiceNode* node) noexcept {
        VoiceNode* head = head_.load(std::memory_order_relaxed);
        do {
            node->next = head;
        } while (!head_.compare_exchange_weak(head, node, std::memory_order_seq_cst, std::memory_order_relaxed));
    }
    // The whole list, newest first; null when it is empty.
    VoiceNode* take_all() noexcept { return head_.exchange(nullptr, std::memory_order_acquire); }
    // Sequentially consistent, for the idle handshake.
    bool empty() const noexcept { return head_.load(std::memory_order_seq_cst) == nullptr; }

private:
    std::atomic<VoiceNode*> head_{nullptr};
};

// The sink's controls as the worker reads them for one block of the voice.
inline Voice::Controls controls_of(const VoiceNode& node) noexcept {
    return {node.sink->volume.load(std::memory_order_relaxed),
            node.sink->stop_epoch.load(std::memory_order_relaxed) != node.epoch};
}

// What a voice adds to the mix: its sink's volume times its measured level.
// A voice not heard yet ranks by its volume alone (as if at full scale), so
// that a new sound is heard first and measured.
inline float contribution(const VoiceNode& node, float volume) noexcept {
    const float level = node.voice->level();
    return level < 0.0f ? volume : volume * level;
}

// The list counts as loudest first while no voice contributes more than this
// factor (3 dB) over the quietest before it: levels that waver a little do
// not sort it again at every block.
constexpr float kOrderSlack = 1.41f;

// Orders a list loudest first by contribution (stored in each node's
// `loudness`): a bottom-up merge sort on the list itself, so it needs no
// scratch (nothing to size or allocate) and is stable (equal voices keep
// their order from block to block). O(n log n). Returns the new head.
VoiceNode* sort_loudest_first(VoiceNode* list) noexcept;

}  // namespace sfxd::dsp
