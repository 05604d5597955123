#pragma once
// Text in a fixed buffer, for code that must not allocate (the output
// worker formats its error lines in one, and the line ring's slots are
// these). Appends past the capacity are cut, never allocated. No thread of
// its own: one owner uses it at a time; copies are plain memory copies.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sfxd {

class FixedText {
public:
    static constexpr size_t kCapacity = 256;

    FixedText& append(std::string_view text) noexcept;
    // Decimal digits, no sign, no separators.
    FixedText& append(uint64_t number) noexcept;
    std::string_view view() const noexcept { return {data_, size_}; }
    void clear() noexcept { size_ = 0; }

private:
    char data_[kCapacity];
    size_t size_ = 0;
};

}  // namespace sfxd
