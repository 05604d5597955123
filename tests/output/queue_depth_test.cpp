// How deep a worker keeps its device's buffer: shallow by default, twice as
// deep per underrun up to the buffer, shallower by a step per quiet time;
// and how long a worker on a shallow queue sleeps.
#include "output/queue_depth.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace sfxd::output {
namespace {

using namespace std::chrono_literals;
using Clock = QueueDepth::Clock;

TEST(QueueDepthTest, StartsAtTheBaseClampedToTheBuffer) {
    EXPECT_EQ(QueueDepth(384, 128, 2048).frames(), 384u);
    EXPECT_EQ(QueueDepth(4096, 128, 2048).frames(), 2048u);
    EXPECT_EQ(QueueDepth(0, 128, 2048).frames(), 1u);
    EXPECT_EQ(QueueDepth(5, 0, 0).frames(), 1u);  // a device without a buffer never divides by it
}

TEST(QueueDepthTest, EachUnderrunDoublesUpToTheBufferAndQuietTimeTakesItBackStepByStep) {
    const Clock::time_point t0{};
    QueueDepth shallow(64, 128, 1024);
    shallow.underrun(t0);
    EXPECT_EQ(shallow.frames(), 192u) << "a step at least";

    QueueDepth depth(384, 128, 1024);
    depth.underrun(t0);
    EXPECT_EQ(depth.frames(), 768u);
    depth.underrun(t0);
    EXPECT_EQ(depth.frames(), 1024u) << "never deeper than the buffer";
    depth.underrun(t0);
    EXPECT_EQ(depth.frames(), 1024u);

    // Quiet, but not long enough: it stays.
    depth.settle(t0 + QueueDepth::kShallowerAfter - 1ms);
    EXPECT_EQ(depth.frames(), 1024u);
    // One step per quiet span, never below the base.
    Clock::time_point t = t0;
    const uint32_t expected[] = {896, 768, 640, 512, 384, 384};
    for (const uint32_t frames : expected) {
        t += QueueDepth::kShallowerAfter;
        depth.settle(t);
        EXPECT_EQ(depth.frames(), frames);
    }
    // An underrun while it settles restarts the quiet time.
    depth.underrun(t);
    depth.settle(t + QueueDepth::kShallowerAfter / 2);
    EXPECT_EQ(depth.frames(), 768u);
}

TEST(QueueDepthTest, ANewBaseKeepsWhatUnderrunsAdded) {
    QueueDepth depth(384, 128, 2048);
    depth.underrun(Clock::time_point{});
    depth.rebase(2048);  // the lane asks for the whole buffer again
    EXPECT_EQ(depth.frames(), 2048u);
    EXPECT_EQ(depth.base(), 2048u);
    depth.rebase(384);
    EXPECT_EQ(depth.frames(), 768u);
    depth.rebase(384);  // asked again at every fill: no drift
    EXPECT_EQ(depth.frames(), 768u);
}

TEST(QueueDepthTest, RefillWaitIsHalfACycleOrHalfWhatIsQueuedAndNeverSpins) {
    struct Case {
        uint32_t queued, cycle, rate;
        int64_t expected_ns;
    } cases[] = {
        {384, 256, 44100, 128LL * 1'000'000'000 / 44100},  // half a cycle: 2.9 ms
        {100, 256, 48000, 50LL * 1'000'000'000 / 48000},   // a low queue is looked at sooner
        {0, 256, 48000, 250'000},                          // an empty one at the shortest wait
        {384, 256, 0, 250'000},                            // no rate: no division by it
        {4096, 1024, 44100, 512LL * 1'000'000'000 / 44100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.queued << " queued, cycle " << c.cycle << " at " << c.rate);
        EXPECT_EQ(refill_wait_ns(c.queued, c.cycle, c.rate), c.expected_ns);
    }
}

}  // namespace
}  // namespace sfxd::output
