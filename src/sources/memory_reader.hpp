#pragma once
// A seekable byte reader over a read-only buffer it shares. A play hands the
// library's bytes of a sound to one of these (a reference, not a copy: those
// bytes never change after start-up), and the decoder built over it keeps
// them alive for as long as the sound plays, also on a thread that outlives
// the library. Copying a reader copies the reference, never the bytes.
//
// Threads: the bytes are never written once shared, so readers over the same
// buffer may run on different threads; one reader is used by one thread at a
// time. Allocation: only the constructors that take a vector or copy
// (the shared buffer's control block); reading and seeking never allocate.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace sfxd::sources {

class MemoryReader {
public:
    using Bytes = std::vector<uint8_t>;

    // Takes the buffer over; the position starts at 0.
    explicit MemoryReader(Bytes bytes);
    // Shares `bytes`, which must not change while any reader holds them; a
    // null pointer reads as empty. The position starts at 0.
    explicit MemoryReader(std::shared_ptr<const Bytes> bytes);

    // A reader over a fresh copy of `bytes`.
    static MemoryReader copy_of(std::span<const uint8_t> bytes);
    static MemoryReader copy_of(std::string_view bytes);

    size_t size() const { return view_.size(); }
    size_t position() const { return position_; }
    size_t remaining() const { return view_.size() - position_; }

    // Copies up to `count` bytes from the position to `destination`, advances
    // past them and returns how many were copied (fewer only at the end).
    size_t read(void* destination, size_t count);

    // The next `count` bytes (fewer at the end) without copying them, and
    // advances past them. The view lives as long as the reader (or a copy of it).
    std::span<const uint8_t> take(size_t count);

    // Moves to `offset`, which may be the end itself. Beyond the end it returns
    // false and the position stays where it was.
    bool seek(size_t offset);

private:
    std::shared_ptr<const Bytes> bytes_;
    std::span<const uint8_t> view_;
    size_t position_ = 0;
};

}  // namespace sfxd::sources
