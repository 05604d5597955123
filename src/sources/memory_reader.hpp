#pragma once
// A seekable byte reader over a buffer it owns. A play hands its private copy of
// a sound file's bytes to one of these, and the decoder built over it owns it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace sfxd::sources {

class MemoryReader {
public:
    // Takes the buffer over; the position starts at 0.
    explicit MemoryReader(std::vector<uint8_t> bytes);

    // A reader over a fresh copy of `bytes`.
    static MemoryReader copy_of(std::span<const uint8_t> bytes);
    static MemoryReader copy_of(std::string_view bytes);

    size_t size() const { return bytes_.size(); }
    size_t position() const { return position_; }
    size_t remaining() const { return bytes_.size() - position_; }

    // Copies up to `count` bytes from the position to `destination`, advances
    // past them and returns how many were copied (fewer only at the end).
    size_t read(void* destination, size_t count);

    // The next `count` bytes (fewer at the end) without copying them, and
    // advances past them. The view lives as long as the reader's buffer.
    std::span<const uint8_t> take(size_t count);

    // Moves to `offset`, which may be the end itself. Beyond the end it returns
    // false and the position stays where it was.
    bool seek(size_t offset);

private:
    std::vector<uint8_t> bytes_;
    size_t position_ = 0;
};

}  // namespace sfxd::sources
