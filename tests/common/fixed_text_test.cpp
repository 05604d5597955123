// The allocation-free text the output worker formats its lines in.

#include "common/fixed_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace sfxd {
namespace {

TEST(FixedTextTest, FormatsNumbersAndCutsAtCapacity) {
    FixedText text;
    text.append("expected ").append(uint64_t{0}).append(", result ").append(uint64_t{18446744073709551615u});
    EXPECT_EQ(text.view(), "expected 0, result 18446744073709551615");

    FixedText full;
    const std::string long_text(FixedText::kCapacity + 40, 'x');
    full.append(long_text).append(uint64_t{7});
    EXPECT_EQ(full.view(), long_text.substr(0, FixedText::kCapacity));
    full.clear();
    EXPECT_EQ(full.append("again").view(), "again");
}

// A number that reaches the end keeps its leading digits, as a text would.
TEST(FixedTextTest, NumberAtTheEndIsCutAfterItsLeadingDigits) {
    FixedText text;
    const std::string head(FixedText::kCapacity - 3, 'y');
    text.append(head).append(uint64_t{123456});
    EXPECT_EQ(text.view(), head + "123");
}

}  // namespace
}  // namespace sfxd
