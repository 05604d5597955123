// The DaemonCommand schema over the JSON cursor: the object form, the array
// form and the five fields, decoded in one pass with no document in between.
// The text is expected to be valid UTF-8 (the line reader checks it); bytes of
// strings are taken over as they are.

#include "protocol/parse_command.hpp"

#include <array>

#include "protocol/json/cursor.hpp"

namespace sfxd::protocol {

namespace {

using json::Cursor;
using json::Error;

// In field order, which is also the order of the array form.
enum class Field : std::uint8_t { Sound, Stop, Pitch, Gain, Loop, Extra };
// Extra is not counted: its value is 5, one past the end of field_names and of the seen array, so
// it must not be used as an index.
constexpr std::size_t field_count = 5;
// Indexed by Field, so the names must keep the order of the enumerators.
constexpr std::array<std::string_view, field_count> field_names = {"sound", "stop", "pitch", "gain", "loop"};

// Compares exact bytes once the length has narrowed the choice: "gain" is a field, while "Gain"
// and an empty key are Extra.
Field field_named(std::string_view key) {
    if (key.size() == 4) {
        if (key == "stop") return Field::Stop;
        if (key == "gain") return Field::Gain;
        if (key == "loop") return Field::Loop;
    } else if (key.size() == 5) {
        if (key == "sound") return Field::Sound;
        if (key == "pitch") return Field::Pitch;
    }
    return Field::Extra;
}

// Holds one cursor and the command it fills, for a single read_command() call. If that returns
// false, error_message() has the reason and command_ may be partly filled.
class CommandParser {
public:
    explicit CommandParser(std::string_view text) : cursor_(text) {}

    bool read_command() {
        const int first = cursor_.peek_token();
        if (first == '{') {
            cursor_.advance();
            if (!read_object()) return false;
        } else if (first == '[') {
            cursor_.advance();
            if (!read_array()) return false;
        } else if (first == -1) {
            return cursor_.fail_at_next(Error::EofWhileParsingValue);
        } else {
            return cursor_.fail_invalid_type("struct DaemonCommand");
        }
        // The command must be the whole text: after `{}` another token, such as a second `{`, is
        // an error.
        if (cursor_.peek_token() != -1) return cursor_.fail_at_next(Error::TrailingCharacters);
        return true;
    }

    DaemonCommand& command() { return command_; }
    std::string error_message() const { return cursor_.error_message(); }

private:
    // At '{' taken.
    bool read_object() {
        std::array<bool, field_count> seen{};
        // Each round takes one member, with the comma before it from the second round on. So `{}`
        // ends in the first round, `{"loop":true}` ends in the second, and `{"loop":true,}` meets
        // the brace after its comma and fails as a trailing comma.
        for (bool first = true;; first = false) {
            int next = cursor_.peek_token();
            if (next == -1) return cursor_.fail_at_next(Error::EofWhileParsingObject);
            if (next == '}') {
                cursor_.advance();
                return true;
            }
            if (!first) {
                if (next != ',') return cursor_.fail_at_next(Error::ExpectedObjectCommaOrEnd);
                cursor_.advance();
                next = cursor_.peek_token();
                if (next == -1) return cursor_.fail_at_next(Error::EofWhileParsingValue);
                if (next == '}') return cursor_.fail_at_next(Error::TrailingComma);
            }
            if (next != '"') return cursor_.fail_at_next(Error::KeyMustBeAString);
            cursor_.advance();
            std::string_view key;
            if (!cursor_.read_key(key)) return false;
            // Worked out before the cursor reads on, because key may be a view of the cursor's
            // scratch buffer; only the enumerator is needed from here.
            const Field field = field_named(key);
            if (field != Field::Extra) {
                // Reported before the colon and the value are looked at, also
                // when the first value was null.
                auto& field_seen = seen[static_cast<std::size_t>(field)];
                if (field_seen) return fail_duplicate(field);
                field_seen = true;
            }
            const int colon = cursor_.peek_token();
            if (colon == -1) return cursor_.fail_at_next(Error::EofWhileParsingObject);
            if (colon != ':') return cursor_.fail_at_next(Error::ExpectedColon);
            cursor_.advance();
            if (!read_field(field)) return false;
        }
    }

    // At '[' taken: exactly the five fields in order, each may be null.
    bool read_array() {
        // The index counts the elements already read, so `[]` reports length 0, and `["a"]`
        // reports length 1 when the second round finds the bracket. The bracket is taken before
        // offset() is read, so the position lies past it.
        for (std::size_t index = 0; index < field_count; ++index) {
            int next = cursor_.peek_token();
            if (next == -1) return cursor_.fail_at_next(Error::EofWhileParsingList);
            if (next == ']') {
                cursor_.advance();
                return cursor_.fail_schema(
                    "invalid length " + std::to_string(index) + ", expected struct DaemonCommand with 5 elements",
                    cursor_.offset());
            }
            if (index > 0) {
                if (next != ',') return cursor_.fail_at_next(Error::ExpectedListCommaOrEnd);
                cursor_.advance();
                next = cursor_.peek_token();
                if (next == -1) return cursor_.fail_at_next(Error::EofWhileParsingValue);
                if (next == ']') return cursor_.fail_at_next(Error::TrailingComma);
            }
            if (!read_field(static_cast<Field>(index))) return false;
        }
        // Five elements are read. A comma here is either a trailing one, as in
        // `[null,null,null,null,null,]`, or leads to a sixth element, which counts as trailing
        // characters.
        const int next = cursor_.peek_token();
        if (next == ']') {
            cursor_.advance();
            return true;
        }
        if (next == -1) return cursor_.fail_at_next(Error::EofWhileParsingList);
        if (next == ',') {
            cursor_.advance();
            return cursor_.fail_at_next(cursor_.peek_token() == ']' ? Error::TrailingComma : Error::TrailingCharacters);
        }
        return cursor_.fail_at_next(Error::TrailingCharacters);
    }

    // The message points past the repeated key, past white space and past a
    // closing brace right after it.
    bool fail_duplicate(Field field) {
        if (cursor_.peek_token() == '}') cursor_.advance();
        std::string message = "duplicate field `";
        message += field_names[static_cast<std::size_t>(field)];
        message += '`';
        return cursor_.fail_schema(std::move(message), cursor_.offset());
    }

    // Shared by both forms. Extra comes only from read_object, as the array index stays below 5;
    // its value is still checked for syntax by skip_value().
    bool read_field(Field field) {
        switch (field) {
            case Field::Sound: return read_text(command_.sound);
            case Field::Stop: return read_text(command_.stop);
            case Field::Pitch: return read_f32(command_.pitch);
            case Field::Gain: return read_f32(command_.gain);
            case Field::Loop: return read_bool(command_.loop);
            case Field::Extra: break;
        }
        return cursor_.skip_value();
    }

    // Null means absent and is read first, whatever the field's type.
    bool read_null() {
        // The caller has only peeked at the `n`, so it is taken here and the other three letters
        // are checked. The optional itself is left untouched.
        cursor_.advance();
        return cursor_.expect_literal_tail("ull");
    }

    bool read_text(std::optional<std::string>& field) {
        const int next = cursor_.peek_token();
        if (next == '"') {
            cursor_.advance();
            // read_string appends, so it needs the new empty string that emplace() makes. If it
            // fails, partial text stays in the field, but parse_command then returns only the
            // error.
            return cursor_.read_string(field.emplace());
        }
        if (next == 'n') return read_null();
        if (next == -1) return cursor_.fail_at_next(Error::EofWhileParsingValue);
        return cursor_.fail_invalid_type("a string");
    }

    bool read_f32(std::optional<float>& field) {
        const int next = cursor_.peek_token();
        if (next == '-' || (next >= '0' && next <= '9')) {
            json::Number number;
            if (!cursor_.read_number(number)) return false;
            // The kind of number is not looked at here, so `1` is taken as well as `1.0`.
            field = number.to_f32();
            return true;
        }
        if (next == 'n') return read_null();
        if (next == -1) return cursor_.fail_at_next(Error::EofWhileParsingValue);
        return cursor_.fail_invalid_type("f32");
    }

    bool read_bool(std::optional<bool>& field) {
        const int next = cursor_.peek_token();
        if (next == 't' || next == 'f') {
            cursor_.advance();
            // The first letter picks both the tail to check and the value to store, which is set
            // only once the whole literal has matched.
            if (!cursor_.expect_literal_tail(next == 't' ? "rue" : "alse")) return false;
            field = next == 't';
            return true;
        }
        if (next == 'n') return read_null();
        if (next == -1) return cursor_.fail_at_next(Error::EofWhileParsingValue);
        return cursor_.fail_invalid_type("a boolean");
    }

    Cursor cursor_;
    DaemonCommand command_;
};

}  // namespace

Result<DaemonCommand> parse_command(std::string_view text) {
    CommandParser parser(text);
    if (!parser.read_command()) return fail(parser.error_message());
    // command() gives a reference into the local parser, so without the move its strings would be
    // copied.
    return std::move(parser.command());
}

}  // namespace sfxd::protocol
