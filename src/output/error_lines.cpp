/*
 * Carries text lines from one producing thread to a callback on another through a bounded ring, so
 * that a slow callback never holds up the producer. A post fills a slot, then bumps a counter the
 * consumer sleeps on; the consumer empties the ring, calls back for each line and sleeps again
 * only if the counter has not moved. Stopping publishes a deadline, then a flag, then bumps the
 * same counter.
 */
#include "output/error_lines.hpp"

#include <utility>

namespace sfxd::output {

bool ErrorLineRing::post(std::string_view text) noexcept {
    const bool queued = lines_.push([text](FixedText& slot) noexcept {
        slot.clear();
        slot.append(text);
    });
    if (!queued) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_one();
    return true;
}

bool ErrorLineRing::past_deadline() const noexcept {
    return stopping_.load(std::memory_order_acquire) &&
           MonotonicClock::now().time_since_epoch().count() >= deadline_.load(std::memory_order_relaxed);
}

void ErrorLineRing::deliver_until_stopped(const StreamErrorCallback& deliver) noexcept {
    FixedText line;
    for (;;) {
        // Read before looking at the ring: a post or a stop after this changes
        // it, so the wait below cannot miss either.
        const uint32_t seen = signal_.load(std::memory_order_acquire);
        // Read before the ring is emptied: a stop that comes during the emptying has changed
        // signal_, so the wait returns at once and one more pass takes the lines posted before it.
        const bool stopping = stopping_.load(std::memory_order_acquire);
        while (lines_.pop(line)) {
            if (past_deadline()) {
                // The line just popped counts as lost too: with three queued and the deadline
                // passing during the first delivery, dropped_ grows by 2.
                uint64_t left = 1;  // this one
                while (lines_.pop(line)) ++left;
                dropped_.fetch_add(left, std::memory_order_relaxed);
                return;
            }
            if (!deliver) continue;
            try {
                deliver(line.view());
            } catch (...) {
                // The line is lost; the next one is tried.
            }
        }
        if (stopping) return;
        signal_.wait(seen, std::memory_order_acquire);
    }
}

void ErrorLineRing::stop(Deadline deadline) noexcept {
    // Stored before the release of stopping_, so past_deadline(), which acquires the flag first,
    // cannot see it set with the initial deadline of 0.
    deadline_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
    stopping_.store(true, std::memory_order_release);
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_one();
}

Result<ErrorLineWriter> ErrorLineWriter::start(std::shared_ptr<ErrorLineRing> ring, StreamErrorCallback deliver) {
    ErrorLineWriter writer;
    writer.ring_ = std::move(ring);
    auto thread = NamedThread::start(
        "sfxd-lines", ThreadPriority::normal, "the stream's error line writer",
        [ring = writer.ring_, deliver = std::move(deliver)] { ring->deliver_until_stopped(deliver); });
    if (!thread) return fail(thread.take_error());
    writer.thread_ = std::move(thread.value());
    return writer;
}

void ErrorLineWriter::stop(Deadline deadline) noexcept {
    if (!thread_.running()) return;
    ring_->stop(deadline);
    (void)thread_.join_or_leave(deadline);
}

ErrorLineWriter& ErrorLineWriter::operator=(ErrorLineWriter&& other) noexcept {
    if (this != &other) {
        // The old thread is reached through ring_, so it must be stopped before ring_ is replaced.
        stop(MonotonicClock::now() + kDefaultFlush);
        ring_ = std::move(other.ring_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

ErrorLineWriter::~ErrorLineWriter() { stop(MonotonicClock::now() + kDefaultFlush); }

}  // namespace sfxd::output
