#include "common/text.hpp"

#include <cstring>

namespace sfxd {

namespace {

// GNU strerror_r may return a static string instead of filling the buffer;
// the XSI one returns an int. Both overloads let either libc compile.
[[maybe_unused]] const char* pick_message(int /*rc*/, const char* buffer) { return buffer; }
[[maybe_unused]] const char* pick_message(const char* message, const char* /*buffer*/) { return message; }

// Length of the valid UTF-8 sequence starting at `s[i]`, or 0 when the bytes there
// do not start one. `*maximal` receives the length of the maximal prefix of a
// valid sequence (at least 1), which is what one U+FFFD replaces.
size_t utf8_sequence(std::string_view s, size_t i, size_t* maximal) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    *maximal = 1;
    if (b0 < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char b = byte(i + k);
        if (b < lo || b > hi) return 0;
        lo = 0x80;
        hi = 0xBF;
        *maximal = k + 1;
    }
    return need + 1;
}

}  // namespace

std::string os_error_text(int errnum) {
    char buffer[256] = {0};
    const char* message = pick_message(strerror_r(errnum, buffer, sizeof buffer), buffer);
    return std::string(message) + " (os error " + std::to_string(errnum) + ")";
}

bool is_valid_utf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        // Fast path over ASCII, the overwhelming case for command lines.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t maximal;
        const size_t n = utf8_sequence(bytes, i, &maximal);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t maximal;
        const size_t n = utf8_sequence(bytes, i, &maximal);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += maximal;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

char32_t decode_utf8_at(std::string_view text, size_t i, size_t* length) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char b0 = b(0);
    if (b0 < 0x80) {
        *length = 1;
        return b0;
    }
    if (b0 < 0xE0) {
        *length = 2;
        return char32_t(b0 & 0x1F) << 6 | (b(1) & 0x3F);
    }
    if (b0 < 0xF0) {
        *length = 3;
        return char32_t(b0 & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    }
    *length = 4;
    return char32_t(b0 & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
}

void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

}  // namespace sfxd
