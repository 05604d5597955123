// The fixed-slot ring between one producer and one consumer: a full ring
// refuses at once, an empty one yields nothing, items come out in order
// however often the slots wrap, and across two threads nothing is lost,
// doubled or torn.

#include "common/fixed_ring.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

namespace sfxd {
namespace {

constexpr size_t kSlots = 3;
using Ring = FixedRing<int, kSlots>;

// Runs `steps` ('+' push the next number, '-' pop) on a ring and on a model
// of it, and compares every answer.
void run_against_model(const std::string& steps) {
    Ring ring;
    std::deque<int> model;
    int next = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i) + " of \"" + steps + "\"");
        if (steps[i] == '+') {
            int fills = 0;
            const bool pushed = ring.push([&](int& slot) {
                ++fills;
                slot = next;
            });
            ASSERT_EQ(pushed, model.size() < kSlots);
            EXPECT_EQ(fills, pushed ? 1 : 0) << "a full ring must not touch a slot";
            if (pushed) model.push_back(next);
            ++next;
        } else {
            int out = -1;
            const bool popped = ring.pop(out);
            ASSERT_EQ(popped, !model.empty());
            if (popped) {
                EXPECT_EQ(out, model.front());
                model.pop_front();
            } else {
                EXPECT_EQ(out, -1) << "an empty ring must leave the output alone";
            }
        }
        EXPECT_EQ(ring.size(), model.size());
        EXPECT_EQ(ring.empty(), model.empty());
    }
}

std::string repeat(const std::string& steps, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += steps;
    return all;
}

TEST(FixedRingTest, AnswersAsAQueueOfBoundedSize) {
    const struct {
        const char* name;
        std::string steps;
    } cases[] = {
        {"empty: nothing to pop", "--"},
        {"one in, one out", "+-"},
        {"full: the fourth push is refused", "++++"},
        {"full, then room again after a pop", "++++-+---"},
        {"refused items are not queued", "+++++++---"},
        {"wraps: the slots go round many times", repeat("++-+--", 50)},
        {"wraps while kept full", "+++" + repeat("-+", 40) + "----"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_against_model(c.steps);
    }
}

TEST(FixedRingTest, OneSlotRingHoldsOneItem) {
    FixedRing<std::string, 1> ring;
    EXPECT_TRUE(ring.push([](std::string& slot) { slot = "a"; }));
    EXPECT_FALSE(ring.push([](std::string& slot) { slot = "b"; }));
    std::string out;
    ASSERT_TRUE(ring.pop(out));
    EXPECT_EQ(out, "a");
    EXPECT_TRUE(ring.push([](std::string& slot) { slot = "c"; }));
    ASSERT_TRUE(ring.pop(out));
    EXPECT_EQ(out, "c");
    EXPECT_FALSE(ring.pop(out));
}

// Each item is written in several fields: a consumer that saw a slot before
// its producer finished it would read fields of two items.
TEST(FixedRingTest, ProducerAndConsumerThreadsPassEveryItemWholeAndInOrder) {
    struct Item {
        uint64_t number = 0;
        uint64_t twice = 0;
        uint64_t negated = 0;
    };
    constexpr uint64_t kItems = 200'000;
    FixedRing<Item, 8> ring;
    std::thread producer([&] {
        for (uint64_t n = 1; n <= kItems;) {
            const bool pushed = ring.push([n](Item& slot) {
                slot.number = n;
                slot.twice = 2 * n;
                slot.negated = ~n;
            });
            if (pushed) {
                ++n;
            } else {
                std::this_thread::yield();
            }
        }
    });
    uint64_t expected = 1;
    uint64_t faults = 0;
    Item item;
    while (expected <= kItems) {
        if (!ring.pop(item)) {
            std::this_thread::yield();
            continue;
        }
        if (item.number != expected || item.twice != 2 * expected || item.negated != ~expected) ++faults;
        ++expected;
    }
    producer.join();
    EXPECT_EQ(faults, 0u);
    EXPECT_TRUE(ring.empty());
}

}  // namespace
}  // namespace sfxd
