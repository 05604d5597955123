// Strings: the decoding of keys and field values, and the checking of strings
// inside skipped values.

#include <bit>
#include <cstring>

#include "common/text.hpp"
#include "protocol/json/cursor.hpp"

namespace sfxd::protocol::json {

namespace {

// First byte in [p, end) that ends a run of plain string bytes: a quote, a
// backslash or a control character. Eight bytes at a time; in each mask only
// the lowest flagged byte is exact, which is the one wanted.
const char* find_string_special(const char* p, const char* end) {
    // countr_zero finds the earliest hit only if the first byte in memory is the lowest of the
    // word, so other byte orders use just the byte loop below.
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101u;
        constexpr std::uint64_t highs = 0x8080808080808080u;
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            const std::uint64_t quotes = word ^ (ones * '"');
            const std::uint64_t backslashes = word ^ (ones * '\\');
            // A quote byte is 0 after the XOR, and 0 - 1 gives 0xFF with its top bit set; 0x1F -
            // 0x20 does the same for control characters. The `& ~` terms drop bytes whose top bit
            // was set already, such as those of UTF-8 sequences. A borrow moves only to higher
            // bytes, so a wrong flag can stand only above a true one.
            const std::uint64_t flags =
                ((quotes - ones) & ~quotes) | ((backslashes - ones) & ~backslashes) | ((word - ones * 0x20) & ~word);
            const std::uint64_t hits = flags & highs;
            // Each flag is bit 7 of its byte: a hit in byte 2 gives 23 trailing zeros, and 23 >> 3
            // is 2.
            if (hits != 0) return p + (std::countr_zero(hits) >> 3);
            p += 8;
        }
    }
    while (p != end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
    return p;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

// Takes exactly four hex digits, so `00e9` gives 0xE9. On failure pos_ stays on the character at
// fault and value holds only part of the number.
bool Cursor::read_hex4(std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos_ == end_) return fail_at_next(Error::EofWhileParsingString);
        const int digit = hex_digit_value(*pos_);
        if (digit < 0) return fail_at_next(Error::InvalidEscape);
        value = value * 16 + static_cast<std::uint32_t>(digit);
        ++pos_;
    }
    return true;
}

bool Cursor::read_unicode_escape(std::string& out) {
    std::uint32_t unit;
    if (!read_hex4(unit)) return false;
    if (is_low_surrogate(unit)) return fail_at_last(Error::LoneLeadingSurrogate);
    if (!is_high_surrogate(unit)) {
        append_utf8(out, unit);
        return true;
    }
    // A high surrogate must be followed at once by the \u escape of a low one.
    for (const char expected : {'\\', 'u'}) {
        if (pos_ == end_) return fail_at_next(Error::EofWhileParsingString);
        if (*pos_ != expected) return fail_at_next(Error::UnexpectedEndOfHexEscape);
        ++pos_;
    }
    std::uint32_t low;
    if (!read_hex4(low)) return false;
    if (!is_low_surrogate(low)) return fail_at_last(Error::LoneLeadingSurrogate);
    append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    return true;
}

// Starts just past the backslash. The one-letter escapes share the advance at the end; `u` is
// passed first because read_unicode_escape starts at the digits.
bool Cursor::read_escape(std::string& out) {
    if (pos_ == end_) return fail_at_next(Error::EofWhileParsingString);
    char decoded;
    switch (*pos_) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'u': ++pos_; return read_unicode_escape(out);
        default: return fail_at_next(Error::InvalidEscape);
    }
    ++pos_;
    out += decoded;
    return true;
}

// Starts past the opening quote and appends to out without clearing it, one run of plain bytes at
// a time. After a failure out may hold the start of the string.
bool Cursor::read_string(std::string& out) {
    const char* run = pos_;
    for (;;) {
        const char* stop = find_string_special(run, end_);
        pos_ = stop;
        if (stop == end_) return fail_at_next(Error::EofWhileParsingString);
        if (*stop == '"') {
            out.append(run, stop);
            ++pos_;
            return true;
        }
        if (*stop != '\\') return fail_at_next(Error::ControlCharacterInString);
        out.append(run, stop);
        ++pos_;
        if (!read_escape(out)) return false;
        run = pos_;
    }
}

// A key without escapes is returned as a view of the input. Otherwise read_string decodes it from
// its start into key_scratch_, so that view lasts only until the next key that takes this path.
// The same path reports a missing quote or a control character.
bool Cursor::read_key(std::string_view& key) {
    const char* start = pos_;
    const char* stop = find_string_special(start, end_);
    if (stop != end_ && *stop == '"') {
        key = std::string_view(start, static_cast<std::size_t>(stop - start));
        pos_ = stop + 1;
        return true;
    }
    key_scratch_.clear();
    if (!read_string(key_scratch_)) return false;
    key = key_scratch_;
    return true;
}

// Accepts the same letters as read_escape but writes nothing. After `u` it wants four hex digits
// and does not pair surrogates, since no code point is built.
bool Cursor::skip_escape() {
    if (pos_ == end_) return fail_at_next(Error::EofWhileParsingString);
    switch (*pos_) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': ++pos_; return true;
        case 'u': {
            ++pos_;
            std::uint32_t unit;
            return read_hex4(unit);
        }
        default: return fail_at_next(Error::InvalidEscape);
    }
}

bool Cursor::skip_string() {
    for (;;) {
        pos_ = find_string_special(pos_, end_);
        if (pos_ == end_) return fail_at_next(Error::EofWhileParsingString);
        if (*pos_ == '"') {
            ++pos_;
            return true;
        }
        if (*pos_ != '\\') return fail_at_next(Error::ControlCharacterInString);
        ++pos_;
        if (!skip_escape()) return false;
    }
}

}  // namespace sfxd::protocol::json
