// Skipped values: the values of extra keys are checked and passed over without
// recursion, so their depth is bounded only by the length of the line.

#include <array>
#include <vector>

#include "protocol/json/cursor.hpp"

namespace sfxd::protocol::json {

namespace {

Error cut_short_before(char closing) {
    return closing == ']' ? Error::EofWhileParsingList : Error::EofWhileParsingObject;
}

}  // namespace

// The brackets are walked with a local pointer, which stays in a register;
// strings, numbers and literals go through the cursor's own scanners.
bool Cursor::skip_value() {
    // The closing brackets still due, one byte per open bracket: the first few
    // hundred levels in place, deeper ones on the heap. Kept in plain locals so
    // that the walk over a deep run of brackets touches memory only for them.
    std::array<char, 256> in_place;
    std::vector<char> spilled;
    char* due = in_place.data();
    std::size_t capacity = in_place.size();
    std::size_t depth = 0;
    const auto push_due = [&](char closing) {
        if (depth == capacity) {
            if (spilled.empty()) spilled.assign(in_place.begin(), in_place.end());
            spilled.resize(capacity * 2);
            due = spilled.data();
            capacity = spilled.size();
        }
        due[depth++] = closing;
    };

    const char* p = pos_;
    const char* const end = end_;
    const auto skip_blanks = [&] {
        while (p != end && is_white_space(*p)) ++p;
    };
    const auto fail_here = [&](Error error) {
        pos_ = p;
        return fail_at_next(error);
    };
    const auto scan = [&](auto&& scanner) {
        pos_ = p;
        const bool ok = scanner();
        p = pos_;
        return ok;
    };
    // A member's key and colon, before its value.
    const auto skip_member_key = [&] {
        skip_blanks();
        if (p == end) return fail_here(Error::EofWhileParsingValue);
        if (*p != '"') return fail_here(Error::KeyMustBeAString);
        ++p;
        if (!scan([&] { return skip_string(); })) return false;
        skip_blanks();
        if (p == end) return fail_here(Error::EofWhileParsingObject);
        if (*p != ':') return fail_here(Error::ExpectedColon);
        ++p;
        return true;
    };

    // A string, number or literal starting at p.
    const auto skip_scalar = [&] {
        switch (*p) {
            case '"': ++p; return scan([&] { return skip_string(); });
            case 'n': ++p; return scan([&] { return expect_literal_tail("ull"); });
            case 't': ++p; return scan([&] { return expect_literal_tail("rue"); });
            case 'f': ++p; return scan([&] { return expect_literal_tail("alse"); });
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
            case '9': return scan([&] { return skip_number(); });
            default: return fail_here(Error::ExpectedSomeValue);
        }
    };

    for (;;) {
        // A value must start here.
        skip_blanks();
        if (p == end) return fail_here(Error::EofWhileParsingValue);
        // Brackets first: a deep value is mostly brackets, often in long runs.
        while (*p == '[' && end - p >= 2 && p[1] == '[') {
            push_due(']');
            ++p;
        }
        if (*p == '[' || *p == '{') {
            const char closing = *p == '[' ? ']' : '}';
            ++p;
            skip_blanks();
            if (p == end) return fail_here(cut_short_before(closing));
            if (*p != closing) {
                push_due(closing);
                if (closing == '}' && !skip_member_key()) return false;
                continue;
            }
            ++p;  // an empty container is a whole value
        } else if (!skip_scalar()) {
            return false;
        }

        // A value is complete: close what it completes, up to the next element.
        for (;;) {
            while (depth != 0 && p != end && *p == due[depth - 1]) {
                ++p;
                --depth;
            }
            if (depth == 0) {
                pos_ = p;
                return true;
            }
            const char closing = due[depth - 1];
            skip_blanks();
            if (p == end) return fail_here(cut_short_before(closing));
            if (*p == closing) {
                ++p;
                --depth;
                continue;
            }
            if (*p != ',') {
                return fail_here(closing == ']' ? Error::ExpectedListCommaOrEnd : Error::ExpectedObjectCommaOrEnd);
            }
            ++p;
            if (closing == '}' && !skip_member_key()) return false;
            break;
        }
    }
}

}  // namespace sfxd::protocol::json
