// The one result type: text errors by default, any other error type named.

#include "common/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace sfxd {
namespace {

// An error that holds no string, like the output layer's failed calls.
struct CallFailed {
    const char* function = "";
    int error = 0;
};

// Such a result is plain memory: building, copying and dropping one
// allocates nothing, which the output worker's reopen path relies on.
static_assert(std::is_trivially_copyable_v<Result<int, CallFailed>>);
static_assert(std::is_nothrow_move_constructible_v<Result<std::unique_ptr<int>, CallFailed>>);

// What a caller of a text-error function sees on either side.
Result<int> number_or_text(bool good) {
    if (!good) return fail("no such sound");
    return 7;
}

TEST(ResultTest, TextErrorsComeFromFail) {
    const Result<int> good = number_or_text(true);
    ASSERT_TRUE(good);
    EXPECT_EQ(good.value(), 7);

    Result<int> bad = number_or_text(false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "no such sound");
    EXPECT_EQ(bad.take_error(), "no such sound");

    // A string value and a string error stay apart.
    const Result<std::string> text = std::string("ready");
    ASSERT_TRUE(text);
    EXPECT_EQ(text.value(), "ready");
    const Result<std::string> text_failed = fail("ready");
    EXPECT_FALSE(text_failed);
}

TEST(ResultTest, ANamedErrorTypeIsReturnedAsItIs) {
    Result<std::unique_ptr<int>, CallFailed> good = std::make_unique<int>(3);
    ASSERT_TRUE(good);
    EXPECT_EQ(*good.value(), 3);
    const std::unique_ptr<int> taken = std::move(good).value();
    EXPECT_EQ(*taken, 3);

    const Result<int, CallFailed> bad = CallFailed{"snd_pcm_open", 16};
    ASSERT_FALSE(bad);
    EXPECT_STREQ(bad.error().function, "snd_pcm_open");
    EXPECT_EQ(bad.error().error, 16);
}

TEST(ResultTest, VoidResultsCarryOnlyTheError) {
    const Result<void> done;
    EXPECT_TRUE(done);
    Result<void> text_failed = fail("broken pipe");
    ASSERT_FALSE(text_failed);
    EXPECT_EQ(text_failed.take_error(), "broken pipe");

    const Result<void, CallFailed> call_done;
    EXPECT_TRUE(call_done);
    const Result<void, CallFailed> call_failed = CallFailed{"poll", 4};
    ASSERT_FALSE(call_failed);
    EXPECT_EQ(call_failed.error().error, 4);
}

}  // namespace
}  // namespace sfxd
