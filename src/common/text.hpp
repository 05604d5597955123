#pragma once
// Text helpers shared by every module: OS error rendering and UTF-8 handling.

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

}  // namespace sfxd
