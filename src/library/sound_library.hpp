#pragma once
// Every sound the daemon can play: the whole bytes of each .wav file of the
// sound directory, read once at start-up on the main thread and never changed
// afterwards. Loading allocates each file's bytes, bounded by the size the file
// had when opened (and by the machine's memory). The library shares them
// read-only: a play holds a reference (share()), never a copy, so a play costs
// no time or memory that grows with the file, and bytes still playing outlive
// the library (an output worker left behind at exit may still read them).
// Main thread only, except that shared bytes may be read on any thread.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "common/string_hash.hpp"

namespace sfxd::library {

using SoundBytes = std::vector<unsigned char>;
using SharedSoundBytes = std::shared_ptr<const SoundBytes>;

class SoundLibrary {
public:
    // The stored bytes of `name` (exact byte match), or nullptr.
    const SoundBytes* find(std::string_view name) const;
    // The same bytes, shared (null when there is no such sound). Never allocates.
    SharedSoundBytes share(std::string_view name) const;
    size_t size() const { return sounds_.size(); }

    // Stores `bytes` under `name`, replacing an earlier entry of that name
    // (whose bytes stay alive while a play still shares them).
    void insert(std::string name, SoundBytes bytes);

private:
    std::unordered_map<std::string, SharedSoundBytes, StringHash, std::equal_to<>> sounds_;
};

// Whether a directory entry is a sound: its extension (after the last dot, which
// must not be the first character) is "wav" in any letter case, and the name
// before it is valid UTF-8.
bool is_sound_file_name(std::string_view file_name);
// The sound name of an entry that passed the test above: the name up to its last dot.
std::string_view sound_name_of(std::string_view file_name);

// Loads every sound of `directory`. An entry that is not a regular file once
// links are followed fails the load: a directory with EISDIR's text, a FIFO,
// socket or device with EINVAL's, without ever opening it for reading or
// waiting on it, also when it is swapped in while the entry is looked at.
Result<SoundLibrary> load_sound_library(const std::string& directory);

// Reads `fd` from its offset until end of file or `limit` bytes, whichever comes
// first, into `bytes` (replaced). Returns 0 or the errno; an allocation that
// fails, or a limit beyond the machine's memory, is ENOMEM. Bytes past `limit`
// (a file that grew after its size was taken) are not read.
int read_up_to(int fd, size_t limit, SoundBytes& bytes);

}  // namespace sfxd::library
