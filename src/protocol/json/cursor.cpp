/*
 * Turns the error a cursor has recorded into readable text, and checks the tails of JSON literals.
 * A failed scan stores just an error code and a count of bytes taken; wording, line and column are
 * worked out from these when the message is asked for. That reads the input again from its start,
 * so the text under the cursor must still exist then.
 */
#include "protocol/json/cursor.hpp"

namespace sfxd::protocol::json {

std::string_view error_text(Error error) {
    switch (error) {
        case Error::None: return "no error";
        case Error::EofWhileParsingList: return "EOF while parsing a list";
        case Error::EofWhileParsingObject: return "EOF while parsing an object";
        case Error::EofWhileParsingString: return "EOF while parsing a string";
        case Error::EofWhileParsingValue: return "EOF while parsing a value";
        case Error::ExpectedColon: return "expected `:`";
        case Error::ExpectedListCommaOrEnd: return "expected `,` or `]`";
        case Error::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
        case Error::ExpectedSomeIdent: return "expected ident";
        case Error::ExpectedSomeValue: return "expected value";
        case Error::InvalidEscape: return "invalid escape";
        case Error::InvalidNumber: return "invalid number";
        case Error::NumberOutOfRange: return "number out of range";
        case Error::ControlCharacterInString: return "control character (\\u0000-\\u001F) found while parsing a string";
        case Error::KeyMustBeAString: return "key must be a string";
        case Error::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
        case Error::TrailingComma: return "trailing comma";
        case Error::TrailingCharacters: return "trailing characters";
        case Error::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
        case Error::Schema: return "invalid command";
    }
    // Reached only by a value outside the enumeration; without a default label, compilers can warn
    // about an enumerator that has no text.
    return "invalid command";
}

// For "nul" the tail "ull" runs out at offset 3; for "nulx" the x is counted, giving 4. What
// follows a full match is left to the caller.
bool Cursor::expect_literal_tail(std::string_view tail) {
    for (const char expected : tail) {
        if (pos_ == end_) return fail_at_next(Error::EofWhileParsingValue);
        if (*pos_ != expected) return fail_at_next(Error::ExpectedSomeIdent);
        ++pos_;
    }
    return true;
}

std::string Cursor::error_message() const {
    // Lines and columns as a text editor counts them in bytes; a command line
    // holds no line feed, so in practice the line is always 1.
    std::size_t line = 1;
    std::size_t column = 0;
    // With 6 bytes taken and no line feed the column is 6; with none taken it is 0.
    for (const char* p = begin_; p != begin_ + error_offset_; ++p) {
        if (*p == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    std::string message(error_ == Error::Schema ? std::string_view(schema_text_) : error_text(error_));
    message += " at line ";
    message += std::to_string(line);
    message += " column ";
    message += std::to_string(column);
    return message;
}

}  // namespace sfxd::protocol::json
