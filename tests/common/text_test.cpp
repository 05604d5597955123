/*
 * Checks the text helpers: the message for an OS error number, the UTF-8 validity check with its
 * lossy repair, and the code point encoder with its decoder. The same byte strings go through
 * check and repair, and valid text must leave the repair unchanged.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace sfxd {
namespace {

TEST(OsErrorText, IsStrerrorWithTheNumber) {
    // The wording is the system's untranslated message, and the numbers are Linux's errno values.
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
    EXPECT_EQ(os_error_text(ENOTDIR), "Not a directory (os error 20)");
}

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ValidityAndLossyForm) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
}

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string kFffd = "\xEF\xBF\xBD";

// One kFffd replaces the longest run that could still begin a valid sequence, else a single byte.
// E2 82 could, so it costs one; E0 must be followed by A0 to BF, so E0 80 AF costs three. The
// names become test names: unique, with only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Test,
    ::testing::Values(Utf8Case{"empty", "", true, ""}, Utf8Case{"ascii", "sounds/door", true, "sounds/door"},
                      Utf8Case{"two_three_four_bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x94", true,
                               "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x94"},
                      Utf8Case{"lone_continuation",
                               "a\x80"
                               "b",
                               false, "a" + kFffd + "b"},
                      Utf8Case{"ff_byte", "\xFF", false, kFffd},
                      // A truncated sequence is one maximal subsequence: one U+FFFD.
                      Utf8Case{"truncated_three_byte", "x\xE2\x82", false, "x" + kFffd},
                      Utf8Case{"truncated_then_ascii", "\xF0\x9F\x94z", false, kFffd + "z"},
                      Utf8Case{"overlong_two_byte", "\xC0\xAF", false, kFffd + kFffd},
                      Utf8Case{"overlong_three_byte", "\xE0\x80\xAF", false, kFffd + kFffd + kFffd},
                      Utf8Case{"surrogate", "\xED\xA0\x80", false, kFffd + kFffd + kFffd},
                      Utf8Case{"beyond_10ffff", "\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},
                      Utf8Case{"two_invalid_in_a_row", "\xE2\x82\xE2\x82\xAC", false, kFffd + "\xE2\x82\xAC"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// The encoder and the decoder of valid text agree at every length boundary.
TEST(Utf8Codec, EncodedCodePointsDecodeBackWithTheirLength) {
    // Neighbours straddle each change of length, such as 0x7FF with two bytes and 0x800 with
    // three.
    const struct {
        char32_t code_point;
        size_t length;
    } cases[] = {{0x00, 1},   {0x7F, 1},   {0x80, 2},    {0x7FF, 2},   {0x800, 3},
                 {0xFFFD, 3}, {0xFFFF, 3}, {0x10000, 4}, {0x1F514, 4}, {0x10FFFF, 4}};
    for (const auto& c : cases) {
        // The leading byte puts the code point at offset 1, so a decoder that ignored its offset
        // would fail.
        std::string text = "a";
        append_utf8(text, c.code_point);
        ASSERT_TRUE(is_valid_utf8(text)) << std::hex << static_cast<uint32_t>(c.code_point);
        size_t length = 0;
        EXPECT_EQ(decode_utf8_at(text, 1, &length), c.code_point);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(text.size(), 1 + c.length);
    }
}

}  // namespace
}  // namespace sfxd
