#pragma once
// Stream error lines on their way off the output worker. The worker copies
// each line into a fixed ring of fixed-size slots without allocating, locking
// or waiting; one writer thread per stream takes them out in order and hands
// them to the stream's error callback, which may block (the daemon's writes
// stderr under the process-wide status line lock). A host that stops reading
// stderr thus stalls the writer, never the worker: once every slot is taken
// the worker drops its lines.
//
// Threads: post() on the stream's worker only (one producer); the callback on
// the writer thread only; ErrorLineWriter::start() and stop() on the main
// thread. Ownership: the ring is shared (shared_ptr) by the worker and the
// writer, since either may be left behind at a deadline and outlive the
// stream; the writer owns its callback.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/fixed_ring.hpp"
#include "common/fixed_text.hpp"
#include "common/monotonic_clock.hpp"
#include "common/named_thread.hpp"
#include "common/result.hpp"
#include "output/output_stream.hpp"

namespace sfxd::output {

class ErrorLineRing {
public:
    // At the worker's back-off (one line a second at most once a fault lasts)
    // half a minute of lines; at its first burst, room to spare.
    static constexpr size_t kSlots = 32;

    // Worker thread: copies `text` (cut at FixedText::kCapacity) into the
    // next free slot and wakes the writer. False, and the line is dropped,
    // when every slot is taken: nobody takes lines then, and the worker must
    // not wait. No allocation, no lock.
    bool post(std::string_view text) noexcept;

    // Writer thread: delivers lines in order until stop() is asked; then
    // delivers what is still queued until the stop's deadline, drops the rest
    // and returns.
    void deliver_until_stopped(const StreamErrorCallback& deliver) noexcept;

    // Any thread: asks the writer to finish by `deadline`.
    void stop(Deadline deadline) noexcept;

    // Lines lost to a full ring or to the stop's deadline.
    uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

private:
    bool past_deadline() const noexcept;

    FixedRing<FixedText, kSlots> lines_;  // the worker pushes, the writer pops
    // Bumped by every post and by stop(); the writer sleeps on it (a futex:
    // the worker's notify is one system call, and only while the writer waits).
    std::atomic<uint32_t> signal_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<Deadline::rep> deadline_{0};
    std::atomic<uint64_t> dropped_{0};
};

// The writer thread of one stream.
class ErrorLineWriter {
public:
    ErrorLineWriter() = default;
    ~ErrorLineWriter();  // stop() with a deadline of kDefaultFlush
    ErrorLineWriter(ErrorLineWriter&&) noexcept = default;
    // Stops a running writer first (as the destructor does).
    ErrorLineWriter& operator=(ErrorLineWriter&& other) noexcept;

    static constexpr std::chrono::milliseconds kDefaultFlush{100};

    // Main thread: starts the writer thread on `ring`; `deliver` is called on
    // it once per line. Fails when no thread can be started.
    static Result<ErrorLineWriter> start(std::shared_ptr<ErrorLineRing> ring, StreamErrorCallback deliver);

    // Main thread: the lines queued now are delivered until `deadline`.
    // Returns once the writer has ended, or at the deadline: a writer still
    // blocked in the callback then is left to end by itself when it returns
    // (the callback must therefore not refer to anything that lives shorter
    // than the process; the daemon's writes stderr). Idempotent.
    void stop(Deadline deadline) noexcept;

private:
    std::shared_ptr<ErrorLineRing> ring_;
    NamedThread thread_;
};

}  // namespace sfxd::output
