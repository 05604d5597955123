// The invalid-type message: the value found where the schema wanted another
// kind, read in full so that the message can show it.

#include "protocol/json/cursor.hpp"

namespace sfxd::protocol::json {

namespace {

// The kind says which of the three values is used; -5 gives "integer `-5`".
std::string describe_number(const Number& number) {
    switch (number.kind) {
        case Number::Kind::Unsigned: return "integer `" + std::to_string(number.unsigned_value) + "`";
        case Number::Kind::Signed: return "integer `" + std::to_string(number.signed_value) + "`";
        case Number::Kind::Float: break;
    }
    return "floating point `" + format_float(number.float_value) + "`";
}

void append_code_escape(std::string& out, unsigned code) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u{";
    if (code >= 0x10) out += hex[code >> 4];
    out += hex[code & 0xF];
    out += '}';
}

}  // namespace

std::string quote_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The `continue` in these cases goes on with the for loop, so a byte escaped here does not
        // reach the tests below the switch.
        switch (byte) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            append_code_escape(out, byte);
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080 to U+009F, the C1 control characters.
            append_code_escape(out, static_cast<unsigned char>(text[i + 1]));
            // Passes the second byte of the pair; the loop's own step passes only 0xC2.
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
    out += '"';
    return out;
}

// A scalar is read to its end before the mismatch is reported, so a malformed one fails with its
// own syntax error instead. With "a string" expected, the value true gives "invalid type: boolean
// `true`, expected a string".
bool Cursor::fail_invalid_type(std::string_view expected) {
    std::string found;
    switch (peek_token()) {
        case -1: return fail_at_next(Error::EofWhileParsingValue);
        case 'n':
            ++pos_;
            if (!expect_literal_tail("ull")) return false;
            found = "null";
            break;
        case 't':
            ++pos_;
            if (!expect_literal_tail("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            ++pos_;
            if (!expect_literal_tail("alse")) return false;
            found = "boolean `false`";
            break;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
            Number number;
            if (!read_number(number)) return false;
            found = describe_number(number);
            break;
        }
        case '"': {
            ++pos_;
            std::string text;
            if (!read_string(text)) return false;
            found = "string " + quote_string(text);
            break;
        }
        // A container is named without being read; the message points before it.
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: return fail_at_next(Error::ExpectedSomeValue);
    }
    std::string message = "invalid type: ";
    message += found;
    message += ", expected ";
    message += expected;
    // offset() is taken after the value was read, so for a scalar the position lies past its last
    // character.
    return fail_schema(std::move(message), offset());
}

}  // namespace sfxd::protocol::json
