// parse_command: one table of lines with the command or the exact reader
// message each gives, then property checks over random valid commands printed
// in random layouts, and over every prefix of them.

#include "protocol/parse_command.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace sfxd::protocol {
namespace {

using Expected = std::variant<DaemonCommand, std::string>;

// Builds the expected command field by field: Command().sound("door").gain(0.5f).
class Command {
public:
    // One setter a line, as the table that uses them reads.
    // clang-format off
    Command& sound(std::string text) { command_.sound = std::move(text); return *this; }
    // A setter gives its field a value even when that value is empty or false, so stop("") expects
    // a present, empty string, while leaving the call out expects the field to be absent.
    Command& stop(std::string text) { command_.stop = std::move(text); return *this; }
    Command& pitch(float value) { command_.pitch = value; return *this; }
    Command& gain(float value) { command_.gain = value; return *this; }
    // Each setter returns the object itself, so calls chain in whatever order a row likes, and the
    // conversion operator below turns the finished chain into the plain command.
    Command& loop(bool value) { command_.loop = value; return *this; }
    // clang-format on
    operator DaemonCommand() const { return command_; }

private:
    // Starts with every field absent, so a row also checks that the parser leaves alone the fields
    // it doesn't name.
    DaemonCommand command_;
};

// One row of the table. Which alternative the expected side holds decides whether the line must
// parse or must fail.
struct Case {
    // Owns its text, because many rows are joined from pieces at run time and those pieces are
    // gone once the table is built.
    std::string line;
    Expected expected;
};

// The reader message for an error found at `column`.
std::string at(std::string_view text, std::size_t column) {
    return std::string(text) + " at line 1 column " + std::to_string(column);
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    // Reserves the exact final size, so a hundred thousand appends never move the text.
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// A depth of 2 gives [[]]. The innermost pair is an empty array, so the depth must be at least 1:
// a depth of 0 gives an empty text, which is no JSON value.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Exactly `size` bytes: a play command whose extra value is deeply nested.
std::string long_line_with_nested_extra(std::size_t size) {
    // The head takes 24 bytes and the tail 12. Sizes below 39 leave no room for a single pair of
    // brackets, and below 37 the unsigned subtraction that follows would wrap around.
    const std::string head = R"({"sound":"door","extra":)";
    const std::string tail = R"(,"gain":0.5})";
    // Holding back one byte leaves one or two bytes to fill with spaces. For 100,000 bytes the
    // depth is (100000 - 24 - 12 - 1) / 2 = 49981, which makes 99,998 bytes before padding.
    const std::size_t depth = (size - head.size() - tail.size() - 1) / 2;
    std::string line = head + nested_arrays(depth) + tail;
    // Pads just before the nested value, where JSON allows white space, so the length can be made
    // up whether the size is odd or even. In the example above this adds two spaces.
    line.insert(head.size(), size - line.size(), ' ');
    return line;
}

// Floats compared by their bits, so that -0.0 and infinities count.
bool same_float(const std::optional<float>& a, const std::optional<float>& b) {
    // Presence has to agree first. After this check both are present or both absent, so the next
    // line may read b once it knows that a holds a value.
    if (a.has_value() != b.has_value()) return false;
    // The == operator would take 0.0 and -0.0 for equal and so miss a lost sign. Two absent values
    // count as the same.
    return !a || std::bit_cast<std::uint32_t>(*a) == std::bit_cast<std::uint32_t>(*b);
}

// Text and loop use the comparison of std::optional, where absent equals absent but differs from
// an empty string or from false. Only the floats need their own comparison.
bool same_command(const DaemonCommand& a, const DaemonCommand& b) {
    return a.sound == b.sound && a.stop == b.stop && same_float(a.pitch, b.pitch) && same_float(a.gain, b.gain) &&
           a.loop == b.loop;
}

// One line for failure messages, such as: sound="door" stop=absent pitch=1.5 gain=absent
// loop=true. Text goes out as it is, without escapes, so control characters in a field reach the
// test log.
std::string describe(const DaemonCommand& command) {
    const auto text = [](const std::optional<std::string>& field) {
        // Quotes surround only a present text, which tells an empty string from an absent field,
        // and the word absent as a value from a field that isn't there.
        return field ? "\"" + *field + "\"" : std::string("absent");
    };
    const auto number = [](const std::optional<float>& field) {
        if (!field) return std::string("absent");
        // std::to_chars writes the shortest digits that read back as the same float, which fit
        // well within 32 bytes. It adds no terminating null, so the string is built from the
        // returned end.
        char buffer[32];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, *field).ptr;
        return std::string(buffer, end);
    };
    std::string out = "sound=";
    out += text(command.sound);
    out += " stop=";
    out += text(command.stop);
    out += " pitch=";
    out += number(command.pitch);
    out += " gain=";
    out += number(command.gain);
    out += " loop=";
    // Three outcomes, not two: a loop that was given as false must not look like one that was left
    // out.
    out += command.loop ? (*command.loop ? "true" : "false") : "absent";
    return out;
}

// Keeps failure messages readable, since some table lines run to over a million bytes. Lines up to
// 120 bytes stay whole; one of 121 bytes shows its first 100 and then the size. The cut goes by
// bytes and may split a UTF-8 character.
std::string shorten(const std::string& line) {
    return line.size() <= 120 ? line : line.substr(0, 100) + "... (" + std::to_string(line.size()) + " bytes)";
}

// Checks one line against one expectation and is shared by the table and the random test. A fatal
// assertion here leaves this function only, so a caller that wants to stop has to look for the
// failure itself.
void expect_result(const std::string& line, const Expected& expected) {
    const auto result = parse_command(line);
    if (const auto* command = std::get_if<DaemonCommand>(&expected)) {
        // Fatal, because the comparison after it reads the value, which is there only if parsing
        // succeeded. The error text is streamed only when the assertion fails.
        ASSERT_TRUE(result.ok()) << "line: " << shorten(line) << "\nerror: " << result.error();
        EXPECT_TRUE(same_command(result.value(), *command))
            << "line: " << shorten(line) << "\ngot:      " << describe(result.value())
            << "\nexpected: " << describe(*command);
    } else {
        // Fatal for the opposite reason: the next check reads the error, which a successful result
        // doesn't have.
        ASSERT_FALSE(result.ok()) << "line: " << shorten(line) << "\ngot: " << describe(result.value());
        // The whole message is compared, position included, so a change of wording or a column off
        // by one fails the row.
        EXPECT_EQ(result.error(), std::get<std::string>(expected)) << "line: " << shorten(line);
    }
}

// Expected for numbers that round past the largest f32, in place of an error. Only a number too
// large for f64, such as 1e400, is out of range.
constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float largest = std::numeric_limits<float>::max();

// Builds all rows anew at each call, including several of a million bytes or more, so it is meant
// to be called once per test.
std::vector<Case> table() {
    // The deep values go under an extra key, which the parser has to skip. A reader that called
    // itself once per level would need stack space in proportion to this depth.
    const std::string ten_thousand_deep = nested_arrays(10'000);
    // Two million bytes of brackets. The rows at the end of the table use a million opening
    // brackets with no closing ones, so the same depth is also tried on the failing path.
    const std::string million_deep = nested_arrays(1'000'000);
    // With the 10 bytes before it and the 14 after it in its row, this name makes a line of
    // 100,004 bytes.
    const std::string long_name(99'980, 'n');
    // Columns count the bytes read when the error is found, the offending one included:
    // {"sound":tru} gives 13, the brace met where the e belongs, and an empty line gives 0. Raw
    // literals hand backslash escapes to the parser as written, while rows that need a real tab,
    // line feed or non-ASCII byte use ordinary literals. Many rows stop in mid-token on purpose,
    // to pin the end-of-input message for each state.
    return {
        // Both forms, any member order, nulls as absent fields, classification inputs.
        {R"({"sound":"door"})", Command().sound("door")},
        {R"({"sound":"door","gain":0.5})", Command().sound("door").gain(0.5f)},
        {R"({"stop":"rain"})", Command().stop("rain")},
        {R"({"sound":"door","stop":"rain"})", Command().sound("door").stop("rain")},
        {R"({"sound":null,"stop":"rain"})", Command().stop("rain")},
        {R"({"stop":null,"sound":"door"})", Command().sound("door")},
        {R"({})", Command()},
        {R"({"pitch":1.5})", Command().pitch(1.5f)},
        {R"({"Sound":"door"})", Command()},
        {R"({"sound":null})", Command()},
        {R"({"sound":""})", Command().sound("")},
        {R"({"sound":"door","pitch":2})", Command().sound("door").pitch(2.0f)},
        {R"({"loop":true,"gain":1,"pitch":0.5,"stop":null,"sound":"x"})",
         Command().sound("x").pitch(0.5f).gain(1.0f).loop(true)},
        {R"({"loop":false,"pitch":null,"gain":null,"loop2":1})", Command().loop(false)},
        {R"(["door",null,1.5,0.5,true])", Command().sound("door").pitch(1.5f).gain(0.5f).loop(true)},
        {R"({"sound":"door","stop":null,"pitch":1.5,"gain":0.5,"loop":true})",
         Command().sound("door").pitch(1.5f).gain(0.5f).loop(true)},
        {R"([null,null,null,null,null])", Command()},
        {R"([null,"rain",-1,2e0,false])", Command().stop("rain").pitch(-1.0f).gain(2.0f).loop(false)},
        {"{ \"sound\"\t:\r\n\"door\" ,\n\"loop\" : false\t}", Command().sound("door").loop(false)},
        {"[ \"door\" ,\tnull\r, 1 ,\n2 , true ]", Command().sound("door").pitch(1.0f).gain(2.0f).loop(true)},

        // Keys are compared after their escapes are decoded.
        {R"({"\u0073ound":"door"})", Command().sound("door")},
        {R"({"st\u006Fp":"rain","\u0067ain":1})", Command().stop("rain").gain(1.0f)},
        {R"({"so\/und":"door"})", Command()},
        {R"({"sound\u0000":"door"})", Command()},

        // Strings: every escape, surrogate pairs, raw UTF-8 kept as it is.
        {R"({"sound":"\"\\\/\b\f\n\r\t"})", Command().sound("\"\\/\b\f\n\r\t")},
        {R"({"sound":"\u00e9\u20AC\ud83d\ude00"})", Command().sound("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")},
        {R"({"sound":"\u0000"})", Command().sound(std::string(1, '\0'))},
        {"{\"sound\":\"d\xC3\xA9j\xC3\xA0 \xE2\x9C\x93\"}", Command().sound("d\xC3\xA9j\xC3\xA0 \xE2\x9C\x93")},
        {"{\"sound\":\"\x7F\"}", Command().sound("\x7F")},

        // Numbers: integers to the nearest f32, others through a correctly
        // rounded f64, the sign kept, beyond f32 an infinity.
        {R"({"pitch":-0})", Command().pitch(-0.0f)},
        {R"({"pitch":-0.0e5})", Command().pitch(-0.0f)},
        {R"({"pitch":0})", Command().pitch(0.0f)},
        {R"({"pitch":1e39})", Command().pitch(infinity)},
        {R"({"pitch":-1e39})", Command().pitch(-infinity)},
        {R"({"pitch":3.4028235e38})", Command().pitch(largest)},
        {R"({"pitch":3.40282356e38})", Command().pitch(largest)},
        {R"({"pitch":3.4028236e38})", Command().pitch(infinity)},
        {R"({"pitch":1e-400})", Command().pitch(0.0f)},
        {R"({"pitch":-1e-400})", Command().pitch(-0.0f)},
        {R"({"pitch":1e-46})", Command().pitch(0.0f)},
        {R"({"pitch":0.1})", Command().pitch(0.1f)},
        {R"({"pitch":16777217})", Command().pitch(16777216.0f)},
        {R"({"pitch":16777219})", Command().pitch(16777220.0f)},
        {R"({"pitch":18446744073709551615})", Command().pitch(18446744073709551615.0f)},
        {R"({"pitch":-9223372036854775808})", Command().pitch(-9223372036854775808.0f)},
        {R"({"pitch":123456789012345678901234567890})", Command().pitch(1.2345679e29f)},
        {R"({"gain":1E+2,"pitch":25e-1})", Command().pitch(2.5f).gain(100.0f)},
        {R"({"gain":0.000000000000000000000000000000000000000000001})", Command().gain(1e-45f)},
        {"{\"gain\":0." + std::string(5000, '0') + "1e5001}", Command().gain(1.0f)},

        // Extra keys: repeated, any value, nested to any depth; skipped
        // strings pair no surrogates and skipped numbers have no range.
        {R"({"x":1,"sound":"door","x":2,"x":3})", Command().sound("door")},
        {R"({"x":[1,-2.5e+3,"s\u12ab\ud800\uDC00\udc00",true,false,null,{"k":{},"":[]},[]],"sound":"a"})",
         Command().sound("a")},
        {R"({"x":1e400,"y":-1e99999999999,"sound":"a"})", Command().sound("a")},
        {R"({"x" : { "a" : [ 1 , { } ] , "b" : "" } , "stop" : "s"})", Command().stop("s")},
        {R"({"x":{"sound":1,"sound":2},"sound":"a"})", Command().sound("a")},
        {R"({"extra":)" + ten_thousand_deep + R"(,"sound":"door"})", Command().sound("door")},
        {R"({"sound":"door","extra":)" + million_deep + "}", Command().sound("door")},
        {R"({"sound":"door","extra":)" + repeated(R"({"a":[)", 100'000) + "1" + repeated("]}", 100'000) + "}",
         Command().sound("door")},

        // Lines of a hundred thousand bytes.
        {long_line_with_nested_extra(100'000), Command().sound("door").gain(0.5f)},
        {R"({"sound":")" + long_name + R"(","loop":true})", Command().sound(long_name).loop(true)},

        // Schema: wrong types, at the value's last byte, or before its bracket.
        {R"({"pitch":"2"})", at("invalid type: string \"2\", expected f32", 12)},
        {R"({"sound": 5})", at("invalid type: integer `5`, expected a string", 11)},
        {R"({"loop":1})", at("invalid type: integer `1`, expected a boolean", 9)},
        {R"({"sound":true})", at("invalid type: boolean `true`, expected a string", 13)},
        {R"({"pitch":false})", at("invalid type: boolean `false`, expected f32", 14)},
        {R"({"sound":-7})", at("invalid type: integer `-7`, expected a string", 11)},
        {R"({"sound":18446744073709551615})",
         at("invalid type: integer `18446744073709551615`, expected a string", 29)},
        {R"({"sound":-9223372036854775808})",
         at("invalid type: integer `-9223372036854775808`, expected a string", 29)},
        {R"({"sound":-9223372036854775809})",
         at("invalid type: floating point `-9.223372036854776e+18`, expected a string", 29)},
        {R"({"sound":18446744073709551616})",
         at("invalid type: floating point `1.8446744073709552e+19`, expected a string", 29)},
        {R"({"sound":-0})", at("invalid type: floating point `-0.0`, expected a string", 11)},
        {R"({"loop":1.5})", at("invalid type: floating point `1.5`, expected a boolean", 11)},
        {R"({"loop":0.0})", at("invalid type: floating point `0.0`, expected a boolean", 11)},
        {R"({"loop":1e2})", at("invalid type: floating point `100.0`, expected a boolean", 11)},
        {R"({"loop":12.5})", at("invalid type: floating point `12.5`, expected a boolean", 12)},
        {R"({"loop":0.001234})", at("invalid type: floating point `0.001234`, expected a boolean", 16)},
        {R"({"loop":1e-5})", at("invalid type: floating point `0.00001`, expected a boolean", 12)},
        {R"({"loop":1e15})", at("invalid type: floating point `1000000000000000.0`, expected a boolean", 12)},
        {R"({"loop":1e16})", at("invalid type: floating point `1e+16`, expected a boolean", 12)},
        {R"({"loop":1.5e-7})", at("invalid type: floating point `1.5e-7`, expected a boolean", 14)},
        {R"({"loop":-1e300})", at("invalid type: floating point `-1e+300`, expected a boolean", 14)},
        {R"({"loop":123456789.125e10})",
         at("invalid type: floating point `1.23456789125e+18`, expected a boolean", 24)},
        {R"({"loop":5e-324})", at("invalid type: floating point `5e-324`, expected a boolean", 14)},
        {R"({"loop":9007199254740993.0})",
         at("invalid type: floating point `9007199254740992.0`, expected a boolean", 26)},
        {R"({"loop":1.00000000000000011102230246251565404236316680908203125})",
         at("invalid type: floating point `1.0`, expected a boolean", 63)},
        {R"({"loop":1.00000000000000011102230246251565404236316680908203126})",
         at("invalid type: floating point `1.0000000000000002`, expected a boolean", 63)},
        {R"({"pitch":"a\"b\\c\nd\te\u0001\u007f\r\b/\u0085"})",
         at(R"(invalid type: string "a\"b\\c\nd\te\u{1}\u{7f}\r\u{8}/\u{85}", expected f32)", 47)},
        {R"({"loop":[true]})", at("invalid type: sequence, expected a boolean", 8)},
        {R"({"gain":{"a":1}})", at("invalid type: map, expected f32", 8)},
        {R"({"loop": [)", at("invalid type: sequence, expected a boolean", 9)},
        {R"({"stop":{"a")", at("invalid type: map, expected a string", 8)},
        {R"([5,null,null,null,null])", at("invalid type: integer `5`, expected a string", 2)},
        {R"([null,null,null,null,"x"])", at("invalid type: string \"x\", expected a boolean", 24)},
        {R"([null,[],null,null,null])", at("invalid type: sequence, expected a string", 6)},
        {R"(null)", at("invalid type: null, expected struct DaemonCommand", 4)},
        {R"("abc")", at("invalid type: string \"abc\", expected struct DaemonCommand", 5)},
        {R"(true)", at("invalid type: boolean `true`, expected struct DaemonCommand", 4)},
        {R"(false)", at("invalid type: boolean `false`, expected struct DaemonCommand", 5)},
        {R"(5)", at("invalid type: integer `5`, expected struct DaemonCommand", 1)},
        {R"(-12 3)", at("invalid type: integer `-12`, expected struct DaemonCommand", 3)},
        {R"(2.5)", at("invalid type: floating point `2.5`, expected struct DaemonCommand", 3)},

        // Schema: length of the array form, at its closing bracket.
        {R"([])", at("invalid length 0, expected struct DaemonCommand with 5 elements", 2)},
        {R"([ "door" , null ])", at("invalid length 2, expected struct DaemonCommand with 5 elements", 17)},
        {R"([null,null,null,null])", at("invalid length 4, expected struct DaemonCommand with 5 elements", 21)},

        // Schema: duplicates, past the repeated key, its white space and a closing brace.
        {R"({"sound":"a","sound":"b"})", at("duplicate field `sound`", 20)},
        {R"({"sound":null,"sound":"b"})", at("duplicate field `sound`", 21)},
        {R"({"sound":"a","sound"})", at("duplicate field `sound`", 21)},
        {R"({"sound":"a","sound"  })", at("duplicate field `sound`", 23)},
        {R"({"sound":"a","sound" ,)", at("duplicate field `sound`", 21)},
        {R"({"sound":"a","sound")", at("duplicate field `sound`", 20)},
        {R"({"sound":"a","sound" x)", at("duplicate field `sound`", 21)},
        {R"({"pitch":1,"gain":2,"x":0,"pitch":3})", at("duplicate field `pitch`", 33)},
        {R"({"loop":null,"l\u006fop":true})", at("duplicate field `loop`", 24)},
        {R"({"stop":"a","stop":5})", at("duplicate field `stop`", 18)},
        {R"({"gain":1,"gain":)", at("duplicate field `gain`", 16)},

        // Syntax at the command level.
        {"", at("EOF while parsing a value", 0)},
        {"\xEF\xBB\xBF{\"sound\":\"door\"}", at("expected value", 1)},
        {R"(x)", at("expected value", 1)},
        {R"(nul)", at("EOF while parsing a value", 3)},
        {R"(nulx)", at("expected ident", 4)},
        {R"(-)", at("EOF while parsing a value", 1)},
        {R"(1e400)", at("number out of range", 5)},
        {R"({)", at("EOF while parsing an object", 1)},
        {R"([)", at("EOF while parsing a list", 1)},
        {R"({"sound":"door"})"
         " x",
         at("trailing characters", 18)},
        {R"({"sound":"a"})"
         " x",
         at("trailing characters", 15)},
        {R"({"sound":"a"}{"stop":"b"})", at("trailing characters", 14)},
        {R"({},)", at("trailing characters", 3)},
        {R"({"sound":"door",})", at("trailing comma", 17)},
        {R"({"sound":"a","x":1,})", at("trailing comma", 20)},
        {R"({"sound":"door")", at("EOF while parsing an object", 15)},
        {R"({"sound")", at("EOF while parsing an object", 8)},
        {R"({"sound":)", at("EOF while parsing a value", 9)},
        {R"({"sound":"door",)", at("EOF while parsing a value", 16)},
        {R"({"x")", at("EOF while parsing an object", 4)},
        {R"({"x":)", at("EOF while parsing a value", 5)},
        {R"({"sound" "door"})", at("expected `:`", 10)},
        {R"({"x" 1})", at("expected `:`", 6)},
        {R"({"sound":"door" "stop":"x"})", at("expected `,` or `}`", 17)},
        {R"({"pitch":1.5.})", at("expected `,` or `}`", 13)},
        {R"({,})", at("key must be a string", 2)},
        {R"({1:2})", at("key must be a string", 2)},
        {R"({'sound':1})", at("key must be a string", 2)},
        {R"({sound:1})", at("key must be a string", 2)},
        {R"({"sound":"a",1:2})", at("key must be a string", 14)},
        {R"({"sound":door})", at("expected value", 10)},
        {R"({"sound":'door'})", at("expected value", 10)},
        {R"({"sound":tru})", at("expected ident", 13)},
        {R"({"sound":t)", at("EOF while parsing a value", 10)},
        {R"({"loop":nul})", at("expected ident", 12)},
        {R"({"loop":tx})", at("expected ident", 10)},
        {R"({"loop":True})", at("expected value", 9)},
        {R"({"gain":fals)", at("EOF while parsing a value", 12)},
        {R"(["a")", at("EOF while parsing a list", 4)},
        {R"(["a",)", at("EOF while parsing a value", 5)},
        {R"(["a",])", at("trailing comma", 6)},
        {R"(["a" "b"])", at("expected `,` or `]`", 6)},
        {R"([,])", at("expected value", 2)},
        {R"([null,null,null,null,null)", at("EOF while parsing a list", 25)},
        {R"([null,null,null,null,null,])", at("trailing comma", 27)},
        {R"([null,null,null,null,null,)", at("trailing characters", 26)},
        {R"([null,null,null,null,null,6])", at("trailing characters", 27)},
        {R"([null,null,null,null,null 6])", at("trailing characters", 27)},
        {R"([null,null,null,null,null]])", at("trailing characters", 27)},

        // Strings of fields and keys.
        {R"({"sound":"do)", at("EOF while parsing a string", 12)},
        {R"({"sound":"a\)", at("EOF while parsing a string", 12)},
        {R"({"sound":"\u12)", at("EOF while parsing a string", 14)},
        {R"({"sou)", at("EOF while parsing a string", 5)},
        {R"({"sound":"\x"})", at("invalid escape", 12)},
        {R"({"sound":"\U0041"})", at("invalid escape", 12)},
        {R"({"sound":"\u12G4"})", at("invalid escape", 15)},
        {R"({"sound":"\u1"})", at("invalid escape", 14)},
        {"{\"sound\":\"a\tb\"}", at("control character (\\u0000-\\u001F) found while parsing a string", 12)},
        {"{\"sound\":\"a\x1F\"}", at("control character (\\u0000-\\u001F) found while parsing a string", 12)},
        {"{\"so\nund\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {R"({"sound":"\udc00"})", at("lone leading surrogate in hex escape", 16)},
        {R"({"sound":"\ud800\u0041"})", at("lone leading surrogate in hex escape", 22)},
        {R"({"sound":"\ud800\ud800"})", at("lone leading surrogate in hex escape", 22)},
        {R"({"sound":"\ud800"})", at("unexpected end of hex escape", 17)},
        {R"({"sound":"\ud800\n"})", at("unexpected end of hex escape", 18)},
        {R"({"sound":"\ud800x"})", at("unexpected end of hex escape", 17)},
        {R"({"sound":"\ud800)", at("EOF while parsing a string", 16)},
        {R"({"sound":"\ud800\)", at("EOF while parsing a string", 17)},
        {R"({"sound":"\ud800\u)", at("EOF while parsing a string", 18)},
        {R"({"\ud800":1})", at("unexpected end of hex escape", 9)},
        {R"({"pitch":"\udc00"})", at("lone leading surrogate in hex escape", 16)},

        // Numbers of fields and of the command.
        {R"({"pitch":-})", at("invalid number", 11)},
        {R"({"pitch":-)", at("EOF while parsing a value", 10)},
        {R"({"pitch":01})", at("invalid number", 11)},
        {R"({"pitch":-01})", at("invalid number", 12)},
        {R"({"pitch":1.})", at("invalid number", 12)},
        {R"({"pitch":1.e5})", at("invalid number", 12)},
        {R"({"pitch":1.)", at("EOF while parsing a value", 11)},
        {R"({"pitch":1e})", at("invalid number", 12)},
        {R"({"pitch":1e+})", at("invalid number", 13)},
        {R"({"pitch":1e)", at("EOF while parsing a value", 11)},
        {R"({"pitch":1E-)", at("EOF while parsing a value", 12)},
        {R"({"pitch":+1})", at("expected value", 10)},
        {R"({"pitch":.5})", at("expected value", 10)},
        {R"({"pitch":NaN})", at("expected value", 10)},
        {R"({"pitch":Infinity})", at("expected value", 10)},
        {R"({"pitch":-Infinity})", at("invalid number", 11)},
        {R"({"pitch":nan})", at("expected ident", 11)},
        {R"({"pitch":1e400})", at("number out of range", 14)},
        {R"({"gain":-1e400,"pitch":1})", at("number out of range", 14)},
        {R"({"pitch":1.7976931348623159e308})", at("number out of range", 31)},
        {R"({"pitch":1)" + std::string(400, '0') + "}", at("number out of range", 410)},
        {R"({"sound":1e400})", at("number out of range", 14)},
        {R"(["a",null,null,-1e309,null])", at("number out of range", 21)},
        {R"({"pitch":1.7976931348623157e308})", Command().pitch(infinity)},

        // Inside skipped values.
        {R"({"x":[1,]})", at("expected value", 9)},
        {R"({"x":{"a":1,}})", at("key must be a string", 13)},
        {R"({"x":[1 2]})", at("expected `,` or `]`", 9)},
        {R"({"x":[1}})", at("expected `,` or `]`", 8)},
        {R"({"x":{"a":1]})", at("expected `,` or `}`", 12)},
        {R"({"x":{"a" 1}})", at("expected `:`", 11)},
        {R"({"x":{"a"}})", at("expected `:`", 10)},
        {R"({"x":{"a":}})", at("expected value", 11)},
        {R"({"x":{1:1}})", at("key must be a string", 7)},
        {R"({"x":{]})", at("key must be a string", 7)},
        {R"({"x":[}})", at("expected value", 7)},
        {R"({"x":})", at("expected value", 6)},
        {R"({"x":[1]]})", at("expected `,` or `}`", 9)},
        {R"({"x":[)", at("EOF while parsing a list", 6)},
        {R"({"x":[1)", at("EOF while parsing a list", 7)},
        {R"({"x":[1,)", at("EOF while parsing a value", 8)},
        {R"({"x":{)", at("EOF while parsing an object", 6)},
        {R"({"x":{"a")", at("EOF while parsing an object", 9)},
        {R"({"x":{"a":)", at("EOF while parsing a value", 10)},
        {R"({"x":{"a":1)", at("EOF while parsing an object", 11)},
        {R"({"x":{"a":1,)", at("EOF while parsing a value", 12)},
        {R"({"x":-)", at("invalid number", 6)},
        {R"({"x":-})", at("invalid number", 7)},
        {R"({"x":1.)", at("invalid number", 7)},
        {R"({"x":1.})", at("invalid number", 8)},
        {R"({"x":1e)", at("invalid number", 7)},
        {R"({"x":1e-)", at("invalid number", 8)},
        {R"({"x":1e+x})", at("invalid number", 9)},
        {R"({"x":01})", at("invalid number", 7)},
        {R"({"x":tru})", at("expected ident", 9)},
        {R"({"x":nul)", at("EOF while parsing a value", 8)},
        {R"({"x":"abc)", at("EOF while parsing a string", 9)},
        {R"({"x":"\q"})", at("invalid escape", 8)},
        {R"({"x":"\uDC00\uZZZZ"})", at("invalid escape", 15)},
        {R"({"x":"\uDC0)", at("EOF while parsing a string", 11)},
        {"{\"x\":\"a\x01\"}", at("control character (\\u0000-\\u001F) found while parsing a string", 8)},
        {"{\"x\":{\"a\x01\":1}}", at("control character (\\u0000-\\u001F) found while parsing a string", 9)},
        {R"({"x":)" + std::string(1'000'000, '['), at("EOF while parsing a list", 1'000'005)},
        {R"({"x":)" + std::string(1'000'000, '[') + "}", at("expected value", 1'000'006)},
    };
}

// Every row runs even if an earlier one fails, since a fatal failure ends only expect_result. The
// rows are taken by reference to avoid copying the very long lines.
TEST(ParseCommand, TableOfLines) {
    for (const auto& test_case : table()) expect_result(test_case.line, test_case.expected);
}

// --- Property checks ---------------------------------------------------------

// Prints commands as JSON in random but valid layouts, remembering what they decode to.
class CommandPrinter {
public:
    // A seed fixes the engine's numbers, but C++ leaves the algorithms of the distributions, and
    // the order in which some arguments are evaluated, to the implementation. The same seed may
    // therefore print other lines under another compiler or library.
    explicit CommandPrinter(std::uint32_t seed) : random_(seed) {}

    // A line with the command it must decode to. The command is chosen first and then printed, so
    // the expectation never depends on parsing.
    struct Printed {
        std::string line;
        DaemonCommand command;
    };

    // Chooses each field independently and then prints the command in one of the two forms. Extra
    // members and explicit nulls appear in the line only and leave no trace in the command.
    Printed next() {
        DaemonCommand command;
        // The chances of 0.7 and 0.3 give both names in 21 percent of commands and neither in
        // another 21 percent, so those combinations are common too. The text may be empty, which
        // still counts as present.
        if (chance(0.7)) command.sound = random_text();
        if (chance(0.3)) command.stop = random_text();
        if (chance(0.5)) command.pitch = random_float();
        if (chance(0.5)) command.gain = random_float();
        // The inner draw decides whether loop is present, the outer one its value, so a present
        // false turns up as often as a present true.
        if (chance(0.5)) command.loop = chance(0.5);
        // The line has to be printed before the return statement moves the command away.
        std::string line = chance(0.8) ? object_form(command) : array_form(command);
        return {std::move(line), std::move(command)};
    }

private:
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    // The bounds of the distribution are inclusive, hence n - 1. n must be at least 1, because 0
    // would wrap to the largest size.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    // Nothing half of the time, otherwise one to three characters, so tight and loose layouts mix
    // within one line.
    std::string blanks() {
        // The four characters JSON takes as white space. The line feed among them makes the
        // parser's line number grow and its column restart, which the prefix test has to allow
        // for.
        static constexpr char white[] = {' ', '\t', '\n', '\r'};
        std::string out;
        if (chance(0.5)) return out;
        for (std::size_t n = 1 + below(3); n > 0; --n) out += white[below(4)];
        return out;
    }

    // `open`, the items separated by commas, `close`; white space around each token.
    std::string container(char open, const std::vector<std::string>& items, char close) {
        // Parentheses matter here: with braces the string would hold two characters, the first of
        // them with code 1. No blanks go outside the brackets, so the last byte of a line is its
        // closing bracket and every shorter prefix is unfinished.
        std::string out(1, open);
        out += blanks();
        for (std::size_t i = 0; i < items.size(); ++i) {
            // The comma goes in front of every item but the first, so no trailing comma can
            // appear, which the parser rejects.
            if (i > 0) {
                out += ',';
                out += blanks();
            }
            out += items[i];
            out += blanks();
        }
        out += close;
        return out;
    }

    // Both parts must already be JSON text: the key quoted and escaped, the value printed. Nothing
    // is escaped here.
    std::string member(std::string key, std::string_view value) {
        key += blanks();
        key += ':';
        key += blanks();
        key += value;
        return key;
    }

    // A code point, by kind: ASCII, control, two-, three- and four-byte UTF-8.
    std::uint32_t random_code_point() {
        // Draws of 4 and 5 both reach the default, so printable ASCII makes up a third of the code
        // points and each other kind a sixth.
        switch (below(6)) {
            // 0x00 to 0x1F, the null character included, so decoded texts may hold embedded nulls
            // and must be handled by length.
            case 0: return static_cast<std::uint32_t>(below(0x20));
            case 1: return static_cast<std::uint32_t>(0x80 + below(0x780));
            case 2: {
                std::uint32_t c;
                // Surrogates are drawn again, since they aren't characters and have no UTF-8 form.
                // A lone one in a field would make the parser refuse the line.
                do c = static_cast<std::uint32_t>(0x800 + below(0x10000 - 0x800));
                while (c >= 0xD800 && c <= 0xDFFF);
                return c;
            }
            // 0x10000 to 0x10FFFF, the last code point of Unicode. These are the ones that need a
            // surrogate pair when escaped.
            case 3: return static_cast<std::uint32_t>(0x10000 + below(0x100000));
            // 0x20 to 0x7E. The delete character 0x7F belongs to none of the kinds, but the table
            // has a row for it.
            default: return static_cast<std::uint32_t>(0x20 + below(0x5F));
        }
    }

    // Expects a code point up to 0x10FFFF that is no surrogate. The lead byte carries the length
    // and the top bits, and each byte after it carries six more.
    static void append_utf8(std::string& out, std::uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // For 0xE9 the top bits are 3 and the low six are 0x29, which gives the bytes C3 A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // For 0x20AC this gives E2 82 AC: 2 from the top four bits, then 0x02 and 0x2C from
            // the two groups of six.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // For 0x1F600 the top three bits are 0 and the groups are 0x1F, 0x18 and 0, which
            // gives F0 9F 98 80.
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    // Takes one UTF-16 unit, so the value must fit in 16 bits; higher bits would be dropped. One
    // draw sets the letter case for all four digits.
    std::string hex4(std::uint32_t unit) {
        static constexpr char lower[] = "0123456789abcdef";
        static constexpr char upper[] = "0123456789ABCDEF";
        const char* digits = chance(0.5) ? lower : upper;
        std::string out = "\\u";
        // Goes from the highest four bits to the lowest and keeps leading zeros, so 0xE9 prints as
        // 00e9. The escape needs exactly four digits.
        for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
        return out;
    }

    // The decoded text as code points; printed with random escapes.
    std::string random_text() {
        std::string text;
        // Up to eleven code points, and quite often none, so empty strings are tried as well.
        for (std::size_t n = below(12); n > 0; --n) append_utf8(text, random_code_point());
        return text;
    }

    // Turns decoded text into a JSON string literal. It walks by code point, not by byte, because
    // an escape stands for a whole character. The text must be valid UTF-8, as the lead byte alone
    // decides how many bytes are read.
    std::string quoted(std::string_view text) {
        std::string out = "\"";
        for (std::size_t i = 0; i < text.size();) {
            const auto lead = static_cast<unsigned char>(text[i]);
            const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            // The mask removes the length bits of the lead byte: 0x1F for two bytes, 0x0F for
            // three and 0x07 for four.
            std::uint32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
            // For E2 82 AC, c starts at 2, becomes (2 << 6) | 0x02 = 0x82, and then (0x82 << 6) |
            // 0x2C = 0x20AC.
            for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            // Has to be taken before i moves on, since i then points at the next character. It
            // holds the bytes to print if no escape is chosen.
            const std::string_view raw = text.substr(i, length);
            i += length;
            const char* short_escape = nullptr;
            switch (c) {
                case '"': short_escape = "\\\""; break;
                case '\\': short_escape = "\\\\"; break;
                case '\b': short_escape = "\\b"; break;
                case '\f': short_escape = "\\f"; break;
                case '\n': short_escape = "\\n"; break;
                case '\r': short_escape = "\\r"; break;
                case '\t': short_escape = "\\t"; break;
                // The slash is the one character here that may also stand unescaped, so its short
                // form is drawn from both spellings.
                case '/': short_escape = chance(0.5) ? "\\/" : "/"; break;
                default: break;
            }
            // JSON forbids these inside a string unless they are escaped. For every other
            // character an escape is a free choice.
            const bool must_escape = c < 0x20 || c == '"' || c == '\\';
            if (short_escape != nullptr && (must_escape || chance(0.5))) {
                out += short_escape;
            } else if (must_escape || chance(0.2)) {
                if (c >= 0x10000) {
                    // For 0x1F600 the offset is 0xF600: its top ten bits give D83D and its low ten
                    // bits DE00. The two halves choose their letter case separately, so a pair may
                    // mix both.
                    out += hex4(0xD800 + ((c - 0x10000) >> 10));
                    out += hex4(0xDC00 + ((c - 0x10000) & 0x3FF));
                } else {
                    out += hex4(c);
                }
            } else {
                out += raw;
            }
        }
        return out + "\"";
    }

    // Values that f32 holds exactly, so every notation reads back the same.
    float random_float() {
        // The last two of five draws reach the default, so two fifths of the values come from raw
        // bits.
        switch (below(5)) {
            // Whole numbers from -1000 to 1000. The cast to int comes before the subtraction
            // because the unsigned type would wrap below zero.
            case 0: return static_cast<float>(static_cast<int>(below(2001)) - 1000);
            case 1: return chance(0.5) ? 0.0f : -0.0f;
            // An integer under 2 to the 24th fits the significand of a float, and scaling it by a
            // power of two from -40 to 19 only moves the exponent, so nothing is rounded.
            case 2: return std::ldexp(static_cast<float>(below(1 << 24)), static_cast<int>(below(60)) - 40);
            default: {
                float value;
                // Any bit pattern, tiny subnormals included. Infinities and NaNs are drawn again,
                // as JSON has no notation for them.
                do value = std::bit_cast<float>(static_cast<std::uint32_t>(random_()));
                while (!std::isfinite(value));
                return value;
            }
        }
    }

    // The float in a random notation: shifted decimal point, exponent mark of
    // either case, explicit signs and zeros that change nothing.
    std::string number(float value) {
        // Whole values are written as plain integers half of the time, to exercise the parser's
        // integer path. The limit keeps them well inside long long, so the cast can't overflow.
        if (std::trunc(value) == value && std::fabs(value) < 1e15f && chance(0.5)) {
            // Zero is handled first because an integer has no negative zero, and -0 would lose the
            // sign that the comparison checks.
            if (value == 0.0f) return std::signbit(value) ? "-0" : "0";
            char buffer[32];
            const auto end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value)).ptr;
            return std::string(buffer, end);
        }
        char buffer[64];
        // Widening to double is exact, and the digits are those of the double: 0.1f gives
        // 1.0000000149011612e-01. Reading them as f64 returns that very double, which narrows to
        // the original float without a second rounding. The sign is dropped here and put back from
        // signbit below, so that -0.0 keeps it.
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(static_cast<double>(value)),
                                       std::chars_format::scientific)
                             .ptr;
        const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
        const std::size_t mark = text.find('e');
        std::string digits;
        // Removes the point, so that 1.5e+00 leaves the digits 15 with exponent 0 and the point
        // can be set anywhere.
        for (const char c : text.substr(0, mark)) {
            if (c != '.') digits += c;
        }
        // std::stoi accepts the leading sign and the padding zero that the scientific format
        // writes, as in +02.
        int exponent = std::stoi(std::string(text.substr(mark + 1)));
        // digits d1d2...dn with the point after d1, times 10^exponent.
        const int point = static_cast<int>(below(digits.size() + 1));  // digits before the point
        // Offsets the moved point, so the value stays the same. With digits 15 and exponent 0, a
        // point at 0 gives 0.15e1, at 1 gives 1.5, and at 2 gives 15e-1.
        exponent -= point - 1;
        std::string out = std::signbit(value) ? "-" : "";
        std::string whole = digits.substr(0, static_cast<std::size_t>(point));
        std::string fraction = digits.substr(static_cast<std::size_t>(point));
        // JSON wants at least one digit before the point, so a point in front of all digits prints
        // as 0. followed by the fraction.
        if (whole.empty()) whole = "0";
        while (whole.size() > 1 && whole[0] == '0') whole.erase(0, 1);
        if (fraction.empty() && chance(0.5)) fraction = "0";
        out += whole;
        // The point is written only with digits after it, since a number such as 1. is invalid. Up
        // to two more zeros lengthen the text without changing the value.
        if (!fraction.empty()) out += "." + fraction + std::string(below(3), '0');
        // An exponent other than zero has to be written to keep the value. A zero exponent is
        // written now and then, to try forms such as e0 and E+0.
        if (exponent != 0 || chance(0.3)) {
            out += chance(0.5) ? 'e' : 'E';
            if (exponent < 0) {
                out += '-';
            } else if (chance(0.5)) {
                out += '+';
            }
            // Sometimes pads with one zero, as in e-05. JSON allows this in an exponent, though
            // not in the whole part of a number.
            out += std::string(below(2), '0') + std::to_string(std::abs(exponent));
        }
        return out;
    }

    // Makes a value for a member the parser must skip. Beyond depth 3 the draw stops short of the
    // two container cases, which bounds the recursion: from depth 0, at most four containers lie
    // inside one another.
    std::string extra_value(int depth) {
        switch (depth > 3 ? below(6) : below(8)) {
            case 0: return "null";
            case 1: return chance(0.5) ? "true" : "false";
            case 2: return number(random_float());
            // Out of range for a field, yet accepted where the value is skipped, because skipping
            // checks only how the number is written.
            case 3: return "1e400";
            case 4: {
                // A lone surrogate, which only a skipped string may hold.
                std::string out = "\"\\ud800";
                // Drops the opening quote of the second literal, so its text continues the string
                // already begun and its closing quote ends it.
                out += quoted(random_text()).substr(1);
                return out;
            }
            case 5: return quoted(random_text());
            case 6: {
                std::vector<std::string> items;
                // Zero to three items, so the empty array appears too. Each item is one level
                // deeper.
                for (std::size_t n = below(4); n > 0; --n) items.push_back(extra_value(depth + 1));
                return container('[', items, ']');
            }
            default: {
                std::vector<std::string> members;
                for (std::size_t n = below(4); n > 0; --n) {
                    // Keys may repeat inside a skipped object; the parser looks for duplicates
                    // only among the command's own fields.
                    members.push_back(member(quoted(random_text()), extra_value(depth + 1)));
                }
                return container('{', members, '}');
            }
        }
    }

    std::string extra_key() {
        // Each differs from the field names by letter case, a space, a letter more or letters
        // missing, and must go on differing: a real field name here would set that field or repeat
        // it.
        static const std::vector<std::string> near_misses = {"Sound", "STOP", "pitch ", "gains", "", "lo", "x"};
        return chance(0.5) ? quoted(near_misses[below(near_misses.size())]) : quoted(random_text());
    }

    std::string object_form(const DaemonCommand& command) {
        std::vector<std::string> members;
        const auto field = [&](std::string_view key, std::string value) {
            members.push_back(member(quoted(key), std::move(value)));
        };
        // An absent field is mostly left out and sometimes written as null. Both must decode to
        // the same thing.
        const auto absent = [&](std::string_view key) {
            if (chance(0.2)) field(key, "null");
        };
        // Both branches return nothing; the conditional only chooses which of the two helpers
        // runs.
        command.sound ? field("sound", quoted(*command.sound)) : absent("sound");
        command.stop ? field("stop", quoted(*command.stop)) : absent("stop");
        command.pitch ? field("pitch", number(*command.pitch)) : absent("pitch");
        command.gain ? field("gain", number(*command.gain)) : absent("gain");
        command.loop ? field("loop", *command.loop ? "true" : "false") : absent("loop");
        for (std::size_t n = below(3); n > 0; --n) members.push_back(member(extra_key(), extra_value(0)));
        // Runs once all members are in, so extra ones land before, between and after the fields.
        // It draws from the shared engine, so the order follows the seed as well.
        std::shuffle(members.begin(), members.end(), random_);
        return container('{', members, '}');
    }

    std::string array_form(const DaemonCommand& command) {
        // The order sound, stop, pitch, gain, loop is what the array form goes by, as it has no
        // keys. All five places must be filled, with null for an absent field, because a shorter
        // array is refused for its length.
        const std::vector<std::string> values = {
            command.sound ? quoted(*command.sound) : "null",
            command.stop ? quoted(*command.stop) : "null",
            command.pitch ? number(*command.pitch) : "null",
            command.gain ? number(*command.gain) : "null",
            command.loop ? (*command.loop ? "true" : "false") : "null",
        };
        return container('[', values, ']');
    }

    // The only state kept between calls. Every draw moves it on, so adding or removing one
    // anywhere in the printer changes all lines that follow it.
    std::mt19937 random_;
};

// Checks that spelling and layout don't affect the result: whatever blanks, escapes, number
// notation, member order or extra members a line uses, it must decode to exactly the command it
// was printed from.
TEST(ParseCommand, RandomLayoutsDecodeToTheSameFields) {
    // A fixed seed, so a failing line comes back on the next run of the same build.
    CommandPrinter printer(20240611);
    for (int i = 0; i < 5000; ++i) {
        const auto printed = printer.next();
        expect_result(printed.line, printed.command);
        // A line that failed to parse ends the test here rather than filling the log. A mismatch
        // in a field is not fatal and lets the loop go on.
        if (HasFatalFailure()) return;
    }
}

// Every proper prefix of a valid command ends too early: an error at the end
// of the text, never a command and never a crash.
TEST(ParseCommand, EveryPrefixOfAValidCommandFailsAtItsEnd) {
    // Far fewer commands than in the test above, because each one is parsed once per byte of its
    // length.
    CommandPrinter printer(7);
    for (int i = 0; i < 300; ++i) {
        const std::string line = printer.next().line;
        // Begins with the empty prefix, which must fail at column 0, and stops before the full
        // length, where the command would be valid.
        for (std::size_t length = 0; length < line.size(); ++length) {
            // A copy of its own rather than a view, so the bytes that follow in the full line
            // aren't lying just past its end.
            const std::string prefix = line.substr(0, length);
            const auto result = parse_command(prefix);
            // Fatal, since the error is read next. Inside the test body it ends the whole test at
            // the first prefix that parses.
            ASSERT_FALSE(result.ok()) << "prefix: " << prefix;
            const std::string& message = result.error();
            // Two openings are allowed because numbers cut short are reported in two ways: a field
            // gives the EOF message, as {"pitch":- does, but a skipped value gives invalid number,
            // as {"x":- does.
            const bool cut_short = message.starts_with("EOF while parsing") || message.starts_with("invalid number");
            EXPECT_TRUE(cut_short) << "prefix: " << prefix << "\nerror: " << message;
            // Columns restart after a line feed of the layout.
            const std::size_t last_line_feed = prefix.rfind('\n');
            // The column is the number of bytes after the last line feed. With 5 bytes and a line
            // feed at index 1 it is 5 - 1 - 1 = 3, and a prefix that ends in a line feed gives 0.
            const std::size_t column = last_line_feed == std::string::npos ? length : length - last_line_feed - 1;
            // The word column and its spaces are part of the ending, so an expected 2 can't be
            // satisfied by a message that ends in 12.
            EXPECT_TRUE(message.ends_with(" column " + std::to_string(column)))
                << "prefix: " << prefix << "\nerror: " << message;
        }
    }
}

}  // namespace
}  // namespace sfxd::protocol
