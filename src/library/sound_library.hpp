#pragma once
// Every sound the daemon can play: the whole bytes of each .wav file of the
// sound directory, read once at start-up and never changed afterwards.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"

namespace sfxd::library {

using SoundBytes = std::vector<unsigned char>;

class SoundLibrary {
public:
    // The stored bytes of `name` (exact byte match), or nullptr.
    const SoundBytes* find(std::string_view name) const;
    size_t size() const { return sounds_.size(); }

    // Stores `bytes` under `name`, replacing an earlier entry of that name.
    void insert(std::string name, SoundBytes bytes);

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, SoundBytes, Hash, std::equal_to<>> sounds_;
};

// Whether a directory entry is a sound: its extension (after the last dot, which
// must not be the first character) is "wav" in any letter case, and the name
// before it is valid UTF-8.
bool is_sound_file_name(std::string_view file_name);
// The sound name of an entry that passed the test above: the name up to its last dot.
std::string_view sound_name_of(std::string_view file_name);

Result<SoundLibrary> load_sound_library(const std::string& directory);

}  // namespace sfxd::library
