/*
 * Serves bytes from one shared buffer through a view and a position. Construction sets the view,
 * read() is take() plus a copy, and take() and seek() keep the position at or below the view's
 * size, so remaining() cannot wrap below zero.
 */
#include "sources/memory_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sfxd::sources {

MemoryReader::MemoryReader(Bytes bytes) : MemoryReader(std::make_shared<const Bytes>(std::move(bytes))) {}

MemoryReader::MemoryReader(std::shared_ptr<const Bytes> bytes) : bytes_(std::move(bytes)) {
    if (bytes_) view_ = std::span<const uint8_t>(bytes_->data(), bytes_->size());
}

MemoryReader MemoryReader::copy_of(std::span<const uint8_t> bytes) {
    return MemoryReader(Bytes(bytes.begin(), bytes.end()));
}

MemoryReader MemoryReader::copy_of(std::string_view bytes) {
    const auto* first = reinterpret_cast<const uint8_t*>(bytes.data());
    return MemoryReader(Bytes(first, first + bytes.size()));
}

size_t MemoryReader::read(void* destination, size_t count) {
    const std::span<const uint8_t> view = take(count);
    // memcpy requires valid pointers even for zero bytes, and an empty view may hold a null one.
    if (!view.empty()) std::memcpy(destination, view.data(), view.size());
    return view.size();
}

std::span<const uint8_t> MemoryReader::take(size_t count) {
    const size_t n = std::min(count, remaining());
    // The clamp above keeps this in range; at the end it gives an empty view.
    const std::span<const uint8_t> view = view_.subspan(position_, n);
    position_ += n;
    return view;
}

bool MemoryReader::seek(size_t offset) {
    if (offset > view_.size()) return false;
    position_ = offset;
    return true;
}

}  // namespace sfxd::sources
