#include "output/error_lines.hpp"

#include <pthread.h>

#include <system_error>

namespace sfxd::output {

bool ErrorLineRing::post(std::string_view text) noexcept {
    const uint64_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) >= kSlots) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    FixedText& slot = slots_[head % kSlots];
    slot.clear();
    slot.append(text);
    head_.store(head + 1, std::memory_order_release);
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_one();
    return true;
}

bool ErrorLineRing::take(FixedText& line) noexcept {
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) return false;
    line = slots_[tail % kSlots];
    tail_.store(tail + 1, std::memory_order_release);
    return true;
}

bool ErrorLineRing::past_deadline() const noexcept {
    return stopping_.load(std::memory_order_acquire) &&
           Deadline::clock::now().time_since_epoch().count() >= deadline_.load(std::memory_order_relaxed);
}

void ErrorLineRing::deliver_until_stopped(const StreamErrorCallback& deliver) noexcept {
    FixedText line;
    for (;;) {
        // Read before looking at the ring: a post or a stop after this changes
        // it, so the wait below cannot miss either.
        const uint32_t seen = signal_.load(std::memory_order_acquire);
        const bool stopping = stopping_.load(std::memory_order_acquire);
        while (take(line)) {
            if (past_deadline()) {
                uint64_t left = 1;  // this one
                while (take(line)) ++left;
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
    deadline_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
    stopping_.store(true, std::memory_order_release);
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_one();
}

Result<ErrorLineWriter> ErrorLineWriter::start(std::shared_ptr<ErrorLineRing> ring, StreamErrorCallback deliver) {
    ErrorLineWriter writer;
    writer.ring_ = std::move(ring);
    writer.end_ = std::make_shared<ThreadEnd>();
    try {
        writer.thread_ = std::thread([ring = writer.ring_, end = writer.end_, deliver = std::move(deliver)] {
            ring->deliver_until_stopped(deliver);
            end->mark();
        });
    } catch (const std::system_error& error) {
        return fail(std::string("the stream's error line writer could not be started: ") + error.what());
    }
    pthread_setname_np(writer.thread_.native_handle(), "sfxd-lines");
    return writer;
}

void ErrorLineWriter::stop(Deadline deadline) noexcept {
    if (!thread_.joinable()) return;
    ring_->stop(deadline);
    (void)join_or_leave(thread_, *end_, deadline);
}

ErrorLineWriter& ErrorLineWriter::operator=(ErrorLineWriter&& other) noexcept {
    if (this != &other) {
        stop(Deadline::clock::now() + kDefaultFlush);
        ring_ = std::move(other.ring_);
        end_ = std::move(other.end_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

ErrorLineWriter::~ErrorLineWriter() { stop(Deadline::clock::now() + kDefaultFlush); }

}  // namespace sfxd::output
