/*
 * Counts the owners of sink states, hands out ids and queues ended sinks, first in, first out.
 */
#include "dsp/sink_state.hpp"

namespace sfxd::dsp {

namespace {

std::atomic<uint64_t> g_next_sink_id{1};

}  // namespace

void drop_owner(SinkState* sink) noexcept {
    if (--sink->owners == 0) delete sink;
}

uint64_t next_sink_id() noexcept { return g_next_sink_id.fetch_add(1, std::memory_order_relaxed); }

void EndedSinks::record_if_ended(SinkState* sink) noexcept {
    if (!sink->reports_end || sink->recorded) return;
    if (sink->unfinished.load(std::memory_order_acquire) != 0) return;
    sink->recorded = true;
    ++sink->owners;
    sink->next_ended = nullptr;
    *tail_ = sink;
    tail_ = &sink->next_ended;
}

uint64_t EndedSinks::take() noexcept {
    SinkState* sink = head_;
    if (sink == nullptr) return 0;
    head_ = sink->next_ended;
    // tail_ pointed into the state being removed, which drop_owner() may free; an emptied queue
    // appends at head_ again.
    if (head_ == nullptr) tail_ = &head_;
    sink->recorded = false;
    // Copied first, since drop_owner() may free the state.
    const uint64_t id = sink->id;
    drop_owner(sink);
    return id;
}

}  // namespace sfxd::dsp
