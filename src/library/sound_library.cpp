#include "library/sound_library.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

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

// Reads `fd` until end of file into `bytes` from `offset` on; returns 0 or errno.
int read_to_end(int fd, SoundBytes& bytes, size_t offset) {
    for (;;) {
        const ssize_t n = ::read(fd, bytes.data() + offset, bytes.size() - offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;  // EISDIR for a directory named like a sound
        }
        if (n == 0) break;
        offset += static_cast<size_t>(n);
        if (offset == bytes.size()) bytes.resize(bytes.size() + (bytes.size() >> 1) + 4096);
    }
    bytes.resize(offset);
    return 0;
}

// Reads the whole file; on failure returns the errno.
int read_whole_file(const std::string& path, SoundBytes& bytes) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return errno;
    struct stat info {};
    // The size is only a hint (the file may change while we read): one spare
    // byte lets the loop see end of file without growing the buffer.
    size_t hint = 0;
    if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        hint = static_cast<size_t>(info.st_size);
    }
    bytes.resize(hint + 1);
    const int error = read_to_end(file.get(), bytes, 0);
    if (error == 0 && bytes.capacity() > bytes.size() + 4096) bytes.shrink_to_fit();
    return error;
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

const SoundBytes* SoundLibrary::find(std::string_view name) const {
    const auto it = sounds_.find(name);
    return it == sounds_.end() ? nullptr : &it->second;
}

void SoundLibrary::insert(std::string name, SoundBytes bytes) {
    sounds_.insert_or_assign(std::move(name), std::move(bytes));
}

bool is_sound_file_name(std::string_view file_name) {
    const size_t dot = file_name.rfind('.');
    // No dot, or the only dot starts the name (".wav"): no extension at all.
    if (dot == std::string_view::npos || dot == 0) return false;
    if (!equals_ignoring_ascii_case(file_name.substr(dot + 1), "wav")) return false;
    return is_valid_utf8(file_name.substr(0, dot));
}

std::string_view sound_name_of(std::string_view file_name) {
    return file_name.substr(0, file_name.rfind('.'));
}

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
        if (const int error = read_whole_file(path, bytes); error != 0) {
            return fail("failed to read " + utf8_lossy(path) + ": " + os_error_text(error));
        }
        library.insert(std::string(sound_name_of(file_name)), std::move(bytes));
    }
    if (library.size() == 0) return fail("no .wav files found in " + utf8_lossy(directory));
    return library;
}

}  // namespace sfxd::library
