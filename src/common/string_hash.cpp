#include "common/string_hash.hpp"

#include <sys/random.h>

#include <chrono>
#include <cstdint>
#include <cstring>

namespace sfxd {

namespace {

uint64_t process_seed() {
    uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
        // No entropy yet (very early boot): the clock still differs per process.
        seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return seed | 1;
}

uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

}  // namespace

size_t StringHash::operator()(std::string_view text) const noexcept {
    static const uint64_t seed = process_seed();
    constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
    uint64_t h = seed ^ (text.size() * kMultiplier);
    const char* p = text.data();
    size_t left = text.size();
    // Eight bytes at a time, each word folded in with the seed-dependent state.
    for (; left >= 8; p += 8, left -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        h = mix(h ^ (word * kMultiplier)) + seed;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, p, left);
    return static_cast<size_t>(mix(h ^ (tail * kMultiplier) ^ left));
}

}  // namespace sfxd
