// The hand-off of stream error lines from the output worker to its writer
// thread: order, a full ring that drops instead of waiting, and a stop that
// delivers what is queued yet never hangs on a writer that cannot write.

#include "output/error_lines.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sfxd::output {
namespace {

using namespace std::chrono_literals;
using Clock = MonotonicClock;

// What the writer delivered, and a gate that holds the writer inside the
// callback (as a full stderr holds it in write). Shared with the writer
// thread, which may outlive the test's scope when left behind.
struct Delivered {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::vector<std::thread::id> threads;
    bool gate_open = true;
    bool inside = false;

    StreamErrorCallback callback(const std::shared_ptr<Delivered>& self) {
        return [self](std::string_view text) {
            std::unique_lock lock(self->mutex);
            self->inside = true;
            self->changed.notify_all();
            self->changed.wait(lock, [&] { return self->gate_open; });
            self->inside = false;
            self->lines.emplace_back(text);
            self->threads.push_back(std::this_thread::get_id());
            self->changed.notify_all();
        };
    }
    void set_gate(bool open) {
        const std::lock_guard lock(mutex);
        gate_open = open;
        changed.notify_all();
    }
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return lines.size() >= count; });
    }
    bool wait_inside(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return inside; });
    }
    std::vector<std::string> copy() {
        const std::lock_guard lock(mutex);
        return lines;
    }
};

std::string numbered(std::size_t i) { return "line " + std::to_string(i); }

TEST(ErrorLineWriterTest, DeliversEveryLineInOrderOnTheWriterThread) {
    auto ring = std::make_shared<ErrorLineRing>();
    auto delivered = std::make_shared<Delivered>();
    auto writer = ErrorLineWriter::start(ring, delivered->callback(delivered));
    ASSERT_TRUE(writer) << writer.error();
    // More lines than slots, posted while the writer takes them: none is lost.
    constexpr std::size_t kLines = ErrorLineRing::kSlots * 4;
    std::thread producer([&] {
        for (std::size_t i = 0; i < kLines; ++i) {
            while (!ring->post(numbered(i))) std::this_thread::yield();
        }
    });
    const std::thread::id producer_id = producer.get_id();
    producer.join();
    ASSERT_TRUE(delivered->wait_for(kLines));
    const auto lines = delivered->copy();
    for (std::size_t i = 0; i < kLines; ++i) EXPECT_EQ(lines[i], numbered(i));
    for (const std::thread::id id : delivered->threads) {
        EXPECT_NE(id, producer_id);
        EXPECT_NE(id, std::this_thread::get_id());
    }
    writer->stop(Clock::now() + 1s);
}

TEST(ErrorLineWriterTest, AFullRingDropsLinesInsteadOfWaiting) {
    auto ring = std::make_shared<ErrorLineRing>();
    auto delivered = std::make_shared<Delivered>();
    delivered->set_gate(false);
    auto writer = ErrorLineWriter::start(ring, delivered->callback(delivered));
    ASSERT_TRUE(writer) << writer.error();
    // The writer takes the first line and blocks in the callback with it.
    ASSERT_TRUE(ring->post(numbered(0)));
    ASSERT_TRUE(delivered->wait_inside());
    std::size_t accepted = 0;
    for (std::size_t i = 1; i <= ErrorLineRing::kSlots + 3; ++i) accepted += ring->post(numbered(i)) ? 1 : 0;
    EXPECT_EQ(accepted, ErrorLineRing::kSlots);
    EXPECT_EQ(ring->dropped(), 3u);

    delivered->set_gate(true);
    ASSERT_TRUE(delivered->wait_for(ErrorLineRing::kSlots + 1));
    const auto lines = delivered->copy();
    for (std::size_t i = 0; i <= ErrorLineRing::kSlots; ++i) EXPECT_EQ(lines[i], numbered(i));
    // Room again once the writer caught up.
    EXPECT_TRUE(ring->post("after"));
    ASSERT_TRUE(delivered->wait_for(ErrorLineRing::kSlots + 2));
    writer->stop(Clock::now() + 1s);
}

TEST(ErrorLineWriterTest, StopDeliversTheLinesStillQueued) {
    auto ring = std::make_shared<ErrorLineRing>();
    auto delivered = std::make_shared<Delivered>();
    auto writer = ErrorLineWriter::start(ring, delivered->callback(delivered));
    ASSERT_TRUE(writer) << writer.error();
    for (std::size_t i = 0; i < 5; ++i) ASSERT_TRUE(ring->post(numbered(i)));
    writer->stop(Clock::now() + 5s);
    EXPECT_EQ(delivered->copy(),
              (std::vector<std::string>{numbered(0), numbered(1), numbered(2), numbered(3), numbered(4)}));
    EXPECT_EQ(ring->dropped(), 0u);
    writer->stop(Clock::now() + 5s);  // a second stop does nothing
}

// A writer blocked for good (stderr full, nobody reading) is left behind at
// the deadline: stop returns, and what was still queued is dropped once the
// writer gets out of its callback.
TEST(ErrorLineWriterTest, StopReturnsAtTheDeadlineWhenTheWriterIsBlocked) {
    auto ring = std::make_shared<ErrorLineRing>();
    auto delivered = std::make_shared<Delivered>();
    delivered->set_gate(false);
    auto writer = ErrorLineWriter::start(ring, delivered->callback(delivered));
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(ring->post("blocked"));
    ASSERT_TRUE(delivered->wait_inside());
    ASSERT_TRUE(ring->post("queued"));

    // Generous: this is about returning at all, not about speed.
    auto stopped = std::async(std::launch::async, [&] { writer->stop(Clock::now() + 50ms); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "stop hangs on a blocked writer";

    delivered->set_gate(true);
    ASSERT_TRUE(delivered->wait_for(1));
    for (int i = 0; i < 1000 && ring->dropped() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ring->dropped(), 1u);
    EXPECT_EQ(delivered->copy(), std::vector<std::string>{"blocked"});
}

TEST(ErrorLineRingTest, LongTextIsCutAtTheSlotSize) {
    auto ring = std::make_shared<ErrorLineRing>();
    auto delivered = std::make_shared<Delivered>();
    auto writer = ErrorLineWriter::start(ring, delivered->callback(delivered));
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(ring->post(std::string(FixedText::kCapacity + 50, 'a')));
    ASSERT_TRUE(delivered->wait_for(1));
    EXPECT_EQ(delivered->copy().front(), std::string(FixedText::kCapacity, 'a'));
    writer->stop(Clock::now() + 1s);
}

}  // namespace
}  // namespace sfxd::output
