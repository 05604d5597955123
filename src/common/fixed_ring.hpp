#pragma once
// A fixed ring of `Slots` slots of T between one producer thread and one
// consumer thread, lock-free and wait-free on both sides: the producer
// fills a free slot in place, the consumer copies the oldest one out, in
// order. A full ring refuses the item at once instead of waiting, so a
// producer that must not block (the output worker) never does; what to do
// with a refused item is the caller's.
//
// Threads: push() on the one producer, pop() on the one consumer, size()
// and empty() anywhere (a snapshot). Allocation: none; the slots live in the
// ring. Ownership: whoever shares producer and consumer owns the ring (a
// shared_ptr when either may outlive the other). Wrap-around: the counts are
// 64-bit and only ever grow, so they do not wrap in any process's life;
// the slot index wraps every `Slots` items.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace sfxd {

template <typename T, size_t Slots>
class FixedRing {
    static_assert(Slots > 0, "a ring needs a slot");
    static_assert(std::is_default_constructible_v<T> && std::is_copy_assignable_v<T>,
                  "slots are made up front and copied out");

public:
    static constexpr size_t kSlots = Slots;

    // Producer: calls `fill(T&)` on the next free slot, which still holds
    // whatever it held last (fill writes it whole), and publishes it. False,
    // and `fill` is not called, when every slot is taken.
    template <typename Fill>
    bool push(Fill&& fill) noexcept(noexcept(fill(std::declval<T&>()))) {
        const uint64_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) >= Slots) return false;
        fill(slots_[head % Slots]);
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

    // Consumer: copies the oldest item into `out` and frees its slot. False,
    // and `out` untouched, when the ring is empty.
    bool pop(T& out) noexcept(std::is_nothrow_copy_assignable_v<T>) {
        const uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_.load(std::memory_order_acquire)) return false;
        out = slots_[tail % Slots];
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Items queued now; exact on either side's own thread between its calls.
    size_t size() const noexcept {
        const uint64_t tail = tail_.load(std::memory_order_acquire);
        return static_cast<size_t>(head_.load(std::memory_order_acquire) - tail);
    }
    bool empty() const noexcept { return size() == 0; }

private:
    std::array<T, Slots> slots_{};
    alignas(64) std::atomic<uint64_t> head_{0};  // next slot the producer fills
    alignas(64) std::atomic<uint64_t> tail_{0};  // next slot the consumer takes
};

}  // namespace sfxd
