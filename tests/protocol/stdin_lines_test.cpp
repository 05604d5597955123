/*
 * Runs StdinReader on real descriptors and checks how it splits bytes into lines, trims them, and
 * reports end of input and failures. read_all turns a whole session into a list of strings, which
 * the table of cases compares with the expected list. Separate tests cover lines of 100,000 bytes,
 * a closed descriptor, a failing read, and trim_white_space on its own.
 */
#include "protocol/stdin_lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace sfxd::protocol {
namespace {

// Feeds `input` through a real pipe and collects what the reader yields, one
// entry per call: the line, "<end>", or "<fail:text>".
std::vector<std::string> read_all(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // A separate thread writes because an input larger than the pipe would block before any
    // reading began. Closing the write end afterwards is what gives the reader its end of input.
    std::thread writer([&] {
        size_t done = 0;
        while (done < input.size()) {
            const ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fds[1]);
    });
    StdinReader reader(fds[0]);
    std::vector<std::string> seen;
    for (;;) {
        ReadLine line = reader.read_command_line();
        if (line.kind == ReadLine::Kind::EndOfInput) {
            seen.push_back("<end>");
            break;
        }
        if (line.kind == ReadLine::Kind::Failure) {
            seen.push_back("<fail:" + line.failure + ">");
            // Reading stops at a failure, so such a case ends without "<end>" and whatever input
            // follows is not collected.
            break;
        }
        seen.emplace_back(line.line);
    }
    // End of input stays end of input.
    if (seen.back() == "<end>") {
        EXPECT_EQ(reader.read_command_line().kind, ReadLine::Kind::EndOfInput);
    }
    // Joined before the read end is closed, so the writer cannot hit a pipe without a reader.
    // After a failure nobody reads on, so the input left over must fit in the pipe.
    writer.join();
    ::close(fds[0]);
    return seen;
}

struct ReaderCase {
    // Becomes part of the test name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::string input;
    // In the notation of read_all: "a\nb" gives "a", "b", "<end>". Blank lines count as empty
    // strings and are not dropped.
    std::vector<std::string> expected;
};

class CommandReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(CommandReaderTest, YieldsTrimmedLines) { EXPECT_EQ(read_all(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandReaderTest,
    ::testing::Values(
        ReaderCase{"empty_input", "", {"<end>"}},
        ReaderCase{"one_line", "{\"sound\":\"a\"}\n", {"{\"sound\":\"a\"}", "<end>"}},
        ReaderCase{"last_line_without_feed", "a\nb", {"a", "b", "<end>"}}, ReaderCase{"crlf", "a\r\n", {"a", "<end>"}},
        ReaderCase{"only_one_cr_removed_then_trimmed", "a\r\r\n", {"a", "<end>"}},
        ReaderCase{"blank_lines", "\n \t \n", {"", "", "<end>"}},
        ReaderCase{"unicode_white_space_trimmed",
                   "\xE3\x80\x80\xC2\xA0 {}\xE2\x80\xA9\xC2\x85\xE2\x80\x8A\n",
                   {"{}", "<end>"}},
        ReaderCase{"feff_is_not_white_space", "\xEF\xBB\xBF{}\n", {"\xEF\xBB\xBF{}", "<end>"}},
        ReaderCase{"inner_space_kept", "  a b  \n", {"a b", "<end>"}},
        ReaderCase{"invalid_utf8_is_fatal", "ok\n\xFF\nnever\n", {"ok", "<fail:stream did not contain valid UTF-8>"}},
        ReaderCase{"invalid_utf8_in_last_line", "ok\n\xC3", {"ok", "<fail:stream did not contain valid UTF-8>"}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(CommandReader, LinesLongerThanTheBufferArriveWhole) {
    // More than the 65,536 bytes a Linux pipe holds by default, so the line has to be put together
    // from several reads. The second copy has no line feed and ends with the input.
    const std::string long_line(100'000, 'x');
    EXPECT_EQ(read_all(long_line + "\nshort\n" + long_line),
              (std::vector<std::string>{long_line, "short", long_line, "<end>"}));
}

TEST(CommandReader, ClosedDescriptorReadsAsEndOfInput) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    // The number must stay unused until the read: a descriptor opened in between could take it
    // over.
    StdinReader reader(fds[0]);
    EXPECT_EQ(reader.read_command_line().kind, ReadLine::Kind::EndOfInput);
}

TEST(CommandReader, ReadErrorIsAFailureWithTheOsText) {
    // A directory opens for reading, but read() on it fails with EISDIR, which is 21 on Linux.
    const int dir = ::open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    StdinReader reader(dir);
    const ReadLine line = reader.read_command_line();
    EXPECT_EQ(line.kind, ReadLine::Kind::Failure);
    EXPECT_EQ(line.failure, "Is a directory (os error 21)");
    ::close(dir);
}

TEST(TrimWhiteSpace, EveryWhiteSpaceCharacterAndNothingElse) {
    const std::string all_white =
        "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84"
        "\xE2\x80\x85\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
        "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
    // White space on both sides mixes characters of one, two and three bytes, so trimming must
    // step over whole characters from either end.
    EXPECT_EQ(trim_white_space(all_white + "x" + all_white), "x");
    EXPECT_EQ(trim_white_space(all_white), "");
    // Zero-width space (U+200B) and U+FEFF are not White_Space.
    EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
}

}  // namespace
}  // namespace sfxd::protocol
