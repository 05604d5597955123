#pragma once
// The hash of the daemon's name-keyed maps (sounds, loops): transparent, so a
// std::string_view looks a key up without a copy, and seeded once per process
// at random, so names a host sends cannot be chosen to collide. Any thread.

#include <cstddef>
#include <string_view>

namespace sfxd {

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept;
};

}  // namespace sfxd
