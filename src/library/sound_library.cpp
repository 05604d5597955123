#include "library/sound_library.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "common/text.hpp"

namespace sfxd::library {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// 0 for a regular file, else the error it is refused with: a directory keeps
// the error read(2) gives it; anything else (FIFO, socket, device) may block or
// never end, and gets read(2)'s own word for an object unsuitable for reading.
int refusal_of(mode_t mode) {
    if (S_ISREG(mode)) return 0;
    if (S_ISDIR(mode)) return EISDIR;
    return EINVAL;
}

// Opens `path` for reading without ever opening anything but a regular file:
// the entry is first opened as a mere location (O_PATH: no read, no open of a
// device or FIFO, nothing waited on), looked at through that descriptor, and
// only then opened for reading through it, so an entry swapped in between is
// never opened. Returns the descriptor, or -1 with the errno in `error`.
int open_regular_file(const std::string& path, int& error) {
    // Links followed, as a plain open would.
    const FileDescriptor location(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (location.get() < 0) {
        error = errno;
        return -1;
    }
    struct stat info {};
    if (::fstat(location.get(), &info) != 0) {
        error = errno;
        return -1;
    }
    if (const int refused = refusal_of(info.st_mode); refused != 0) {
        error = refused;
        return -1;
    }
    // The descriptor's own link in /proc names the very file looked at (an
    // open through it checks read permission as an open of the path does).
    const std::string own_link = "/proc/self/fd/" + std::to_string(location.get());
    constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(own_link.c_str(), kReadFlags);
    if (fd < 0 && errno == ENOENT) {
        // No /proc here: open the path again and take it only if it is still
        // the file looked at (a FIFO opens without waiting, O_NONBLOCK).
        fd = ::open(path.c_str(), kReadFlags);
        struct stat opened {};
        if (fd >= 0 && (::fstat(fd, &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino)) {
            const int refused = refusal_of(opened.st_mode);
            ::close(fd);
            error = refused != 0 ? refused : EINVAL;
            return -1;
        }
    }
    if (fd < 0) error = errno;
    return fd;
}

// Reads the file at `path` (links followed) as it was when opened; on failure
// returns the errno.
int read_sound_file(const std::string& path, SoundBytes& bytes) {
    int error = 0;
    const FileDescriptor file(open_regular_file(path, error));
    if (file.get() < 0) return error;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return errno;
    if (const int refused = refusal_of(info.st_mode); refused != 0) return refused;
    if constexpr (sizeof(info.st_size) > sizeof(size_t)) {
        if (static_cast<uintmax_t>(info.st_size) > SIZE_MAX) return ENOMEM;
    }
    return read_up_to(file.get(), static_cast<size_t>(info.st_size), bytes);
}

// The machine's memory: a file larger than this cannot be held, whatever
// overcommit would let an allocation promise.
size_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return SIZE_MAX;
    return static_cast<size_t>(pages) * static_cast<size_t>(page_size);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

int read_up_to(int fd, size_t limit, SoundBytes& bytes) {
    if (limit > physical_memory_bytes()) return ENOMEM;
    try {
        bytes.resize(limit);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (const std::length_error&) {
        return ENOMEM;
    }
    size_t offset = 0;
    while (offset < limit) {
        const ssize_t n = ::read(fd, bytes.data() + offset, limit - offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;  // the file shrank since its size was taken
        offset += static_cast<size_t>(n);
    }
    bytes.resize(offset);
    // A file that shrank a lot gives its memory back (libstdc++'s shrink swallows
    // its own allocation failure and keeps the larger buffer).
    if (bytes.capacity() - bytes.size() > 4096) bytes.shrink_to_fit();
    return 0;
}

const SoundBytes* SoundLibrary::find(std::string_view name) const {
    const auto it = sounds_.find(name);
    return it == sounds_.end() ? nullptr : it->second.get();
}

SharedSoundBytes SoundLibrary::share(std::string_view name) const {
    const auto it = sounds_.find(name);
    return it == sounds_.end() ? nullptr : it->second;
}

void SoundLibrary::insert(std::string name, SoundBytes bytes) {
    sounds_.insert_or_assign(std::move(name), std::make_shared<const SoundBytes>(std::move(bytes)));
}

bool is_sound_file_name(std::string_view file_name) {
    const size_t dot = file_name.rfind('.');
    // No dot, or the only dot starts the name (".wav"): no extension at all.
    if (dot == std::string_view::npos || dot == 0) return false;
    if (!equals_ignoring_ascii_case(file_name.substr(dot + 1), "wav")) return false;
    return is_valid_utf8(file_name.substr(0, dot));
}

std::string_view sound_name_of(std::string_view file_name) { return file_name.substr(0, file_name.rfind('.')); }

Result<SoundLibrary> load_sound_library(const std::string& directory) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
    if (!dir) {
        return fail("failed to read sound dir " + utf8_lossy(directory) + ": " + os_error_text(errno));
    }
    const bool has_slash = !directory.empty() && directory.back() == '/';
    SoundLibrary library;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return fail("failed to read dir entry: " + os_error_text(errno));
            break;
        }
        const std::string_view file_name = entry->d_name;
        if (file_name == "." || file_name == "..") continue;
        if (!is_sound_file_name(file_name)) continue;
        std::string path = directory;
        if (!has_slash) path += '/';
        path += file_name;
        SoundBytes bytes;
        if (const int error = read_sound_file(path, bytes); error != 0) {
            return fail("failed to read " + utf8_lossy(path) + ": " + os_error_text(error));
        }
        library.insert(std::string(sound_name_of(file_name)), std::move(bytes));
    }
    if (library.size() == 0) return fail("no .wav files found in " + utf8_lossy(directory));
    return library;
}

}  // namespace sfxd::library
