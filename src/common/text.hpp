#pragma once
// Text helpers shared by every module: OS error rendering and UTF-8 handling.

#include <cstddef>
#include <string>
#include <string_view>

namespace sfxd {

// "<strerror_r text> (os error N)", the form every OS error takes in a status line.
std::string os_error_text(int errnum);

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every maximal invalid subsequence replaced by one U+FFFD, the way
// paths are shown in messages.
std::string utf8_lossy(std::string_view bytes);

// The code point that starts at `text[i]` and its length in bytes. `text` must
// be valid UTF-8 (checked with is_valid_utf8) and `i` the start of a sequence.
char32_t decode_utf8_at(std::string_view text, size_t i, size_t* length);

// Appends the UTF-8 encoding of `code_point` (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace sfxd
