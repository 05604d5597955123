#pragma once
// A cursor over one command line of JSON text, holding the reader's error state.
// The command parser is built from the small scanners declared here; each moves
// the cursor forward and returns false after recording the first error, so a
// failed scan is passed up with a plain `return false`.
//
// Error positions follow one rule: the offset recorded is the number of bytes
// the reader had taken when it gave up. `fail_at_next` counts the byte under
// the cursor as taken (it is the offending byte), or the whole text at its end;
// `fail_at_last` reports the last byte already taken.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace sfxd::protocol::json {

enum class Error : std::uint8_t {
    None,
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    ControlCharacterInString,
    KeyMustBeAString,
    LoneLeadingSurrogate,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    Schema,  // a text built by the schema layer: invalid type, length or duplicate field
};

std::string_view error_text(Error error);

// A number as the reader found it: an integer that fits 64 bits keeps its
// exact value, everything else is the correctly rounded 64-bit float.
struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0.0;

    // The nearest 32-bit float, sign kept; beyond its range an infinity.
    float to_f32() const;
};

class Cursor {
public:
    explicit Cursor(std::string_view text) : begin_(text.data()), pos_(text.data()), end_(text.data() + text.size()) {}

    // Skips JSON white space and returns the byte under the cursor, or -1 at the
    // end of the text. Does not take the byte.
    int peek_token() {
        while (pos_ != end_ && is_white_space(*pos_)) ++pos_;
        return pos_ == end_ ? -1 : static_cast<unsigned char>(*pos_);
    }
    void advance() { ++pos_; }
    std::size_t offset() const { return static_cast<std::size_t>(pos_ - begin_); }

    bool fail_at_next(Error error) { return fail_at_offset(error, pos_ == end_ ? offset() : offset() + 1); }
    bool fail_at_last(Error error) { return fail_at_offset(error, offset()); }
    bool fail_at_offset(Error error, std::size_t taken) {
        error_ = error;
        error_offset_ = taken;
        return false;
    }
    bool fail_schema(std::string text, std::size_t taken) {
        schema_text_ = std::move(text);
        return fail_at_offset(Error::Schema, taken);
    }

    // The rest of true, false or null after its first byte, e.g. "ull".
    bool expect_literal_tail(std::string_view tail);

    // At the byte after an opening quote. Decodes every escape, pairing UTF-16
    // surrogates, and appends the text to `out`.
    bool read_string(std::string& out);
    // Like read_string into a scratch buffer, but returns a view of the text in
    // place when it holds no escape. The view lives until the next read_key.
    bool read_key(std::string_view& key);
    // At the byte after an opening quote of a string inside a skipped value:
    // validated, not kept, and a \u escape needs only its four hex digits.
    bool skip_string();

    // At '-' or a digit: a number that is a field's value or the whole command.
    bool read_number(Number& number);
    // At '-' or a digit inside a skipped value: grammar only, never a range.
    bool skip_number();

    // At any JSON value, white space before it allowed: validated and passed
    // over. Nesting costs one byte per open bracket and no recursion.
    bool skip_value();

    // Reads the value at the cursor the way the schema found it, and records
    // "invalid type: <value found>, expected <expected>" with its column; or the
    // syntax error met while reading that value.
    bool fail_invalid_type(std::string_view expected);

    // "<error text> at line <L> column <C>" for the recorded error.
    std::string error_message() const;

private:
    static bool is_white_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

    bool read_escape(std::string& out);
    bool read_unicode_escape(std::string& out);
    bool read_hex4(std::uint32_t& value);
    bool skip_escape();
    struct NumberShape;
    // The grammar of a number; `Strict` for a field's value or the command,
    // where a number cut short by the end of the text is a missing value.
    template <bool Strict>
    bool scan_number(NumberShape& shape);

    const char* begin_;
    const char* pos_;
    const char* end_;
    Error error_ = Error::None;
    std::size_t error_offset_ = 0;
    std::string schema_text_;
    std::string key_scratch_;
};

// The shortest text that reads back as `value`, in the reader's notation:
// plain decimal for decimal exponents -5 to 15 ("1.0", "0.001234", "12.5"),
// otherwise "1e+16", "1.5e-7".
std::string format_float(double value);

// "\"...\"" with the quote, the backslash and control characters escaped.
std::string quote_string(std::string_view text);

}  // namespace sfxd::protocol::json
