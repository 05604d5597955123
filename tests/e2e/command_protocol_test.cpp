// The command protocol through the real binary: what each kind of line
// writes on stderr, byte for byte, and how standard input is read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/daemon_process.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_file.hpp"

namespace sfxd::test {
namespace {

// Feeds whole scripts of commands to the daemon and compares what it writes on stderr. The sound
// server and the sound directory are made once and shared by the tests, while each call of serve()
// runs a daemon of its own, so no playback state carries over from one script to the next. serve()
// checks the exit status, the empty stdout and the start-up lines, and leaves the tests only the
// text that the commands caused.
class CommandProtocolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = PulseServer::start();
        ASSERT_TRUE(started.ok()) << started.error();
        server_ = new PulseServer(std::move(started.value()));
        sounds_ = new TempDir("sfxd-protocol");
        // The five files written from here on are the 5 in the "ready:5" that serve() expects, so
        // adding one means changing that too. The two that are not audio count as well: their
        // decoding fails only when they are played.
        write_wav(sounds_->file("door.wav"), make_sine(440, 0.05));
        write_wav(sounds_->file("my sound.wav"), make_sine(660, 0.05));
        write_wav(sounds_->file("hum.wav"), make_sine(220, 0.5));
        sounds_->write_file("text.wav", "just text");
        sounds_->write_file("empty.wav", "");
    }
    // If set-up stopped early, the pointers are still null and deleting them does nothing.
    static void TearDownTestSuite() {
        delete sounds_;
        delete server_;
    }

    // Runs the daemon over `input` and returns its stderr after the two start-up lines.
    static std::string serve(std::string_view input, int expected_status = 0) {
        const RunResult result = run_daemon({"--sound-dir", sounds_->path().string()}, input, server_->client_env());
        EXPECT_TRUE(result.exit.exited_with(expected_status)) << result;
        EXPECT_EQ(result.stdout_text, "");
        const std::string start = "info:audio output on default\nready:5\n";
        // A stderr shorter than the start-up text fails this comparison without throwing, as
        // substr cuts the length to what is there. The next line needs its size check because
        // substr throws when the start lies past the end.
        EXPECT_EQ(result.stderr_text.substr(0, start.size()), start) << result;
        return result.stderr_text.size() >= start.size() ? result.stderr_text.substr(start.size()) : "";
    }

    static PulseServer* server_;
    static TempDir* sounds_;
};
PulseServer* CommandProtocolTest::server_ = nullptr;
TempDir* CommandProtocolTest::sounds_ = nullptr;

TEST_F(CommandProtocolTest, EachLineAndWhatItWrites) {
    struct Case {
        // Must hold no raw line feed, which would split it into two commands. The \n in the raw
        // string for "a\nb" is a JSON escape, and only the daemon's answer contains a real line
        // break.
        std::string line;
        std::string stderr_text;
    };
    const std::vector<Case> cases = {
        // Success is silent.
        {R"({"sound":"door"})", ""},
        {R"({"sound":"door","pitch":2,"gain":0.5,"loop":false})", ""},
        {R"(["door",null,1.5,0.5,false])", ""},
        {R"({"stop":"door"})", ""},
        {R"({"stop":""})", ""},
        {R"({"sound":"door","stop":"door"})", ""},
        {R"({"sound":null,"stop":"x"})", ""},
        {R"({"sound":"door","extra":[1,{"a":[true,null]}],"extra":"again"})", ""},
        {"", ""},
        {" \t ", ""},
        {"\t{\"sound\":\"door\"}\r", ""},
        {"\xE3\x80\x80{\"sound\":\"door\"}", ""},
        // Play failures.
        {R"({"sound":"Door"})", "playback-error: unknown sound: Door\n"},
        {R"({"sound":""})", "playback-error: unknown sound: \n"},
        {R"({"sound":"my sound "})", "playback-error: unknown sound: my sound \n"},
        {R"({"sound":"a\nb"})", "playback-error: unknown sound: a\nb\n"},
        {R"({"sound":"text"})", "playback-error: failed to decode wav for text: Unrecognized format\n"},
        {R"({"sound":"empty"})", "playback-error: failed to decode wav for empty: Unrecognized format\n"},
        // Neither field.
        {"{}", "invalid-command: expected 'sound' or 'stop' field\n"},
        {R"({"pitch":1})", "invalid-command: expected 'sound' or 'stop' field\n"},
        {R"({"Sound":"door"})", "invalid-command: expected 'sound' or 'stop' field\n"},
        {R"({"sound":null})", "invalid-command: expected 'sound' or 'stop' field\n"},
        // Lines that do not parse, with their columns.
        {R"({"pitch":"2"})", "invalid-command: invalid type: string \"2\", expected f32 at line 1 column 12\n"},
        {R"({"sound": 5})", "invalid-command: invalid type: integer `5`, expected a string at line 1 column 11\n"},
        {R"({"loop":1})", "invalid-command: invalid type: integer `1`, expected a boolean at line 1 column 9\n"},
        {R"({"sound":"a","sound":"b"})", "invalid-command: duplicate field `sound` at line 1 column 20\n"},
        {"[]", "invalid-command: invalid length 0, expected struct DaemonCommand with 5 elements at line 1 column 2\n"},
        {"null", "invalid-command: invalid type: null, expected struct DaemonCommand at line 1 column 4\n"},
        {R"({"sound":"door"} x)", "invalid-command: trailing characters at line 1 column 18\n"},
        {R"({"sound":"door",})", "invalid-command: trailing comma at line 1 column 17\n"},
        {R"({"sound":"door")", "invalid-command: EOF while parsing an object at line 1 column 15\n"},
        {"\xEF\xBB\xBF{\"sound\":\"door\"}", "invalid-command: expected value at line 1 column 1\n"},
        {R"({"pitch":1e400,"sound":"door"})", "invalid-command: number out of range at line 1 column 14\n"},
        {R"({"pitch":1e39,"sound":"door"})", ""},
    };
    // All cases go through one daemon, so this also shows that a bad line does not stop the ones
    // after it. A silent case is checked by the absence of text between its neighbours' messages.
    std::string input;
    std::string expected;
    for (const Case& c : cases) {
        input += c.line + "\n";
        expected += c.stderr_text;
    }
    EXPECT_EQ(serve(input), expected);
}

// The unterminated last line names an unknown sound because a successful play is silent and would
// not show that the line was served.
TEST_F(CommandProtocolTest, LastLineWithoutLineFeedIsServed) {
    EXPECT_EQ(serve("{\"sound\":\"door\"}\n{\"sound\":\"nope\"}"), "playback-error: unknown sound: nope\n");
}

// The byte FF cannot occur in UTF-8. No message for "x" may follow, since nothing after the bad
// line is served, and the loop still playing must not keep the daemon from ending with status 1.
TEST_F(CommandProtocolTest, InvalidUtf8EndsTheDaemonAfterEarlierLines) {
    EXPECT_EQ(
        serve("{\"sound\":\"nope\"}\n{\"sound\":\"hum\",\"loop\":true}\n{\"sound\":\"\xFF\"}\n{\"sound\":\"x\"}\n", 1),
        "playback-error: unknown sound: nope\n"
        "error: failed to read stdin: stream did not contain valid UTF-8\n");
}

TEST_F(CommandProtocolTest, HundredThousandByteLineIsServed) {
    // The ignored field holds arrays nested 49,000 deep, so the parser has to skip an unknown
    // value without a depth limit or a stack overflow getting in the way.
    std::string line = R"({"sound":"nope","extra":)" + std::string(49'000, '[') + std::string(49'000, ']') + "}";
    // Brings the 98,025 bytes up to 100,000 with 1,975 spaces, put after the opening brace so that
    // they lie inside the object.
    line.insert(1, 100'000 - line.size(), ' ');
    ASSERT_EQ(line.size(), 100'000u);
    EXPECT_EQ(serve(line + "\n"), "playback-error: unknown sound: nope\n");
}

// With no commands at all, the daemon still has to print its start-up lines and end with status 0,
// which serve() checks.
TEST_F(CommandProtocolTest, EndOfInputRightAfterStartUp) { EXPECT_EQ(serve(""), ""); }

}  // namespace
}  // namespace sfxd::test
