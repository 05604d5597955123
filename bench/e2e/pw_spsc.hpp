#pragma once
// A single-producer, single-consumer ring of trivially copyable items, for a
// PipeWire data thread that must hand data to an ordinary thread without a
// lock or an allocation. One thread pushes, one other thread pops.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

namespace sfxd::bench {

template <typename T>
class SpscRing {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    // capacity: rounded up to a power of two; allocated here, never later.
    explicit SpscRing(size_t capacity) {
        size_t n = 1;
        while (n < capacity) n <<= 1;
        items_.resize(n);
        mask_ = n - 1;
    }

    // Producer: copies all of items in or none; false when they do not fit.
    bool push(const T* items, size_t count) {
        const size_t head = head_.load(std::memory_order_relaxed);
        const size_t tail = tail_.load(std::memory_order_acquire);
        if (items_.size() - (head - tail) < count) return false;
        for (size_t i = 0; i < count; ++i) items_[(head + i) & mask_] = items[i];
        head_.store(head + count, std::memory_order_release);
        return true;
    }

    // Producer: room for count more items.
    bool fits(size_t count) const {
        return items_.size() - (head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire)) >= count;
    }

    // Consumer: copies out up to max items, returns how many.
    size_t pop(T* out, size_t max) {
        const size_t tail = tail_.load(std::memory_order_relaxed);
        const size_t head = head_.load(std::memory_order_acquire);
        const size_t count = std::min(max, head - tail);
        for (size_t i = 0; i < count; ++i) out[i] = items_[(tail + i) & mask_];
        tail_.store(tail + count, std::memory_order_release);
        return count;
    }

private:
    std::vector<T> items_;
    size_t mask_ = 0;
    std::atomic<size_t> head_{0};
    std::atomic<size_t> tail_{0};
};

}  // namespace sfxd::bench
