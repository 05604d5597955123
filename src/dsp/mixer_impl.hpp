#pragma once
// The parts one mixer is made of (mixer.hpp), for the files that implement
// it (mixer.cpp, sink.cpp); nothing else includes this.
//
// Threads: `pending`, `finished` and `idle` join the main thread and the
// worker (voice_lists.hpp); `voices` and `stage` are the worker's; the rest
// is the main thread's, under `lock`, which the worker never takes.
// Allocation: none here; Sink::append allocates the node before it takes the
// lock. Ownership: the mixer owns every node on its lists and in `voices`.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "dsp/master_stage.hpp"
#include "dsp/mix_budget.hpp"
#include "dsp/mix_history.hpp"
#include "dsp/mixer.hpp"
#include "dsp/sink_state.hpp"
#include "dsp/voice_lists.hpp"

namespace sfxd::dsp {

struct Mixer::Impl {
    Impl(uint16_t channels, uint32_t rate) : voices(channels, rate, finished), stage(channels, rate) {}

    HandOffList pending;   // new voices, to the worker
    HandOffList finished;  // ended voices, back to the main thread
    // Between enter_idle and leave_idle: an append then sends the notice.
    std::atomic<bool> idle{false};
    BudgetedMix voices;  // the worker's
    MasterStage stage;   // the worker's, configured before it starts
    // The worker's, sized before it starts (keep_history); null: none kept.
    std::unique_ptr<MixHistory> history;
    // Set before the worker starts: every append sends the notice, not only
    // those while idle (a worker that takes queued frames back wants them).
    bool notice_while_playing = false;

    std::mutex lock;      // not the worker's
    size_t attached = 0;  // voices appended and not yet reclaimed
    EndedSinks ended;
    AttachNotice notice = nullptr;
    void* notice_context = nullptr;

    // Under `lock`: frees whatever the worker has handed back, and records the
    // sinks whose last sound was among it.
    void reclaim();
    // Under `lock`: hands `node` to the worker, and tells the owner when the
    // mixer is idle.
    void attach(VoiceNode* node) noexcept;
};

}  // namespace sfxd::dsp
