/*
 * Both appends end in one bounded copy, so size_ stays within kCapacity.
 */
#include "common/fixed_text.hpp"

#include <algorithm>
#include <cstring>

namespace sfxd {

FixedText& FixedText::append(std::string_view text) noexcept {
    const size_t n = std::min(text.size(), kCapacity - size_);
    std::memcpy(data_ + size_, text.data(), n);
    size_ += n;
    return *this;
}

FixedText& FixedText::append(uint64_t number) noexcept {
    // Twenty digits hold the largest uint64_t, 18446744073709551615.
    char digits[20];
    size_t n = 0;
    // Runs once even for 0; 507 is stored as 7, 0, 5.
    do {
        digits[n++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    char ordered[20];
    for (size_t i = 0; i < n; ++i) ordered[i] = digits[n - 1 - i];
    return append(std::string_view(ordered, n));
}

}  // namespace sfxd
