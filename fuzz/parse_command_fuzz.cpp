// Fuzz target for the command parser. Any bytes give either a command or a
// reader message whose position lies inside the text; a command, printed back
// as JSON, parses again to the same fields.

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/parse_command.hpp"

namespace {

using sfxd::protocol::DaemonCommand;

// Unlike assert, this still fires when NDEBUG is defined, and the abort is what the fuzzer records
// as a crash.
void check(bool condition) {
    if (!condition) std::abort();
}

// Escapes just the quote, the backslash and control bytes, which JSON forbids raw in a string.
// Bytes from 0x80 up are copied unchanged, so UTF-8 sequences stay whole.
void append_quoted(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative, pass the < 0x20 test and
        // index hex out of bounds.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    out += '"';
}

void append_float(std::string& out, float value) {
    // JSON has no infinity and to_chars would write "inf". 1e39 is a valid number beyond the
    // largest float, about 3.4e38, so it stands for infinity in the printed text.
    if (std::isinf(value)) {
        out += value > 0 ? "1e39" : "-1e39";
        return;
    }
    // The double holds the float exactly, so its shortest text reads back exactly.
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value)).ptr;
    out.append(buffer, end);
}

// Writes just the fields that are set, so that an absent field is still absent after the second
// parse.
std::string print(const DaemonCommand& command) {
    std::string out = "{";
    const auto key = [&](std::string_view name) {
        // Anything past the opening brace means that a field came before and needs a comma.
        if (out.size() > 1) out += ',';
        append_quoted(out, name);
        out += ':';
    };
    if (command.sound) {
        key("sound");
        append_quoted(out, *command.sound);
    }
    if (command.stop) {
        key("stop");
        append_quoted(out, *command.stop);
    }
    if (command.pitch) {
        key("pitch");
        append_float(out, *command.pitch);
    }
    if (command.gain) {
        key("gain");
        append_float(out, *command.gain);
    }
    if (command.loop) {
        // Tests presence, not the value: an explicit false is printed too, since it differs from
        // an absent loop.
        key("loop");
        out += *command.loop ? "true" : "false";
    }
    return out + "}";
}

bool same_float(const std::optional<float>& a, const std::optional<float>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Both are empty or both are set here. Comparing bits tells -0.0 from 0.0, which == would not.
    return !a || std::bit_cast<std::uint32_t>(*a) == std::bit_cast<std::uint32_t>(*b);
}

// "... at line L column C" with C no further than the end of line L.
void check_position(std::string_view text, const std::string& message) {
    // Searches from the end, so the same words earlier in the message are not taken for the
    // position.
    const std::size_t line_mark = message.rfind(" at line ");
    const std::size_t column_mark = message.rfind(" column ");
    check(line_mark != std::string::npos && column_mark != std::string::npos && line_mark < column_mark);
    // 9 and 8 are the lengths of " at line " and " column ".
    const std::size_t line = std::stoul(message.substr(line_mark + 9, column_mark - line_mark - 9));
    const std::size_t column = std::stoul(message.substr(column_mark + 8));
    std::size_t line_start = 0;
    for (std::size_t n = 1; n < line; ++n) {
        line_start = text.find('\n', line_start);
        check(line_start != std::string_view::npos);
        ++line_start;
    }
    check(line_start + column <= text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = sfxd::protocol::parse_command(text);
    if (!result.ok()) {
        // Refusing the input is a normal outcome; just the position in the message is checked.
        check_position(text, result.error());
        return 0;
    }
    const DaemonCommand& command = result.value();
    const auto again = sfxd::protocol::parse_command(print(command));
    check(again.ok());
    // Comparing the optionals themselves also catches a field that appears or vanishes on the way.
    check(again.value().sound == command.sound && again.value().stop == command.stop &&
          same_float(again.value().pitch, command.pitch) && same_float(again.value().gain, command.gain) &&
          again.value().loop == command.loop);
    return 0;
}
