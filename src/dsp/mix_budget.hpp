#pragma once
// The worker's side of a mixer: its list of active voices, mixed loudest
// first into one fill within the time budget (Mixer::kMixBudget), or moved
// on unheard; ended voices go back to the main thread on `finished`.
//
// Threads: the constructor and set_clock() on the main thread before the
// worker starts; adopt(), mix() and advance() on the worker only; take_all()
// once the worker no longer mixes (the mixer's destructor). Allocation: none,
// no lock, no system call but the clock (a vDSO call). Ownership: the nodes
// on the active list are the worker's until retired onto `finished`.

#include <cstddef>
#include <cstdint>

#include "dsp/mixer.hpp"
#include "dsp/voice_lists.hpp"

namespace sfxd::dsp {

class BudgetedMix {
public:
    // Mixes with the monotonic clock until set_clock() puts in another.
    BudgetedMix(uint16_t channels, uint32_t rate, HandOffList& finished) noexcept;
    BudgetedMix(const BudgetedMix&) = delete;
    BudgetedMix& operator=(const BudgetedMix&) = delete;

    // Null: the monotonic clock.
    void set_clock(Mixer::MixClock clock, void* context) noexcept;

    // Puts the voices taken from `pending` (newest first) behind the active
    // ones, in append order; they are placed by loudness before they are
    // first mixed.
    void adopt(VoiceNode* incoming) noexcept;

    // Renders the voices taken from `pending` (newest first) over `frames`
    // frames, adding them to what `out` holds, then keeps them behind the
    // active ones as adopt() does: sounds attached since the last block that
    // start at the first of the frames a mixer takes back (Mixer::remix).
    void start_into(VoiceNode* incoming, float* out, size_t frames) noexcept;

    // Mixes `frames` frames into `out` (frames * channels floats), as
    // Mixer::mix describes, before the master stage. False, with `out`
    // untouched, when no voice is active or `frames` is 0.
    bool mix(float* out, size_t frames) noexcept;
    // Moves every voice on by `frames` frames unheard (Mixer::advance).
    // False when no voice is active or `frames` is 0.
    bool advance(size_t frames) noexcept;

    // The active list, handed over whole (the worker no longer mixes).
    VoiceNode* take_all() noexcept;

private:
    // Unlinks the ended voice at `*link` and hands it back to the main thread.
    void retire(VoiceNode** link) noexcept;

    const uint16_t channels_;
    const uint32_t rate_;
    HandOffList& finished_;

    VoiceNode* active_ = nullptr;
    size_t active_count_ = 0;    // voices on `active_`
    bool out_of_order_ = false;  // the list is not loudest first: sort at the next block
    Mixer::MixClock clock_;
    void* clock_context_ = nullptr;
    // What one unheard voice costs, measured in blocks where many were: the
    // budget keeps this much for each voice still to go, so that the block
    // as a whole, unheard voices included, stays within it.
    uint64_t unheard_ns_ = 0;
    // Blocks left in which voices that add nothing are spared (the mix ran
    // out of time lately), and which of them is heard in this one.
    size_t spare_blocks_ = 0;
    size_t silent_probe_ = 0;
};

}  // namespace sfxd::dsp
