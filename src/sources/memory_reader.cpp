#include "sources/memory_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sfxd::sources {

MemoryReader::MemoryReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

MemoryReader MemoryReader::copy_of(std::span<const uint8_t> bytes) {
    return MemoryReader(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

MemoryReader MemoryReader::copy_of(std::string_view bytes) {
    const auto* first = reinterpret_cast<const uint8_t*>(bytes.data());
    return MemoryReader(std::vector<uint8_t>(first, first + bytes.size()));
}

size_t MemoryReader::read(void* destination, size_t count) {
    const std::span<const uint8_t> view = take(count);
    if (!view.empty()) std::memcpy(destination, view.data(), view.size());
    return view.size();
}

std::span<const uint8_t> MemoryReader::take(size_t count) {
    const size_t n = std::min(count, remaining());
    const std::span<const uint8_t> view(bytes_.data() + position_, n);
    position_ += n;
    return view;
}

bool MemoryReader::seek(size_t offset) {
    if (offset > bytes_.size()) return false;
    position_ = offset;
    return true;
}

}  // namespace sfxd::sources
