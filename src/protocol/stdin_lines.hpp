#pragma once
// Reads standard input one command line at a time: the line feed and one
// carriage return removed, Unicode White_Space trimmed at both ends.

#include <cstddef>
#include <string>
#include <string_view>

namespace sfxd::protocol {

struct ReadLine {
    enum class Kind { Line, EndOfInput, Failure };
    Kind kind;
    std::string_view line;  // the trimmed line; valid until the next read
    std::string failure;    // the failure text
};

class StdinReader {
public:
    explicit StdinReader(int fd = 0) : fd_(fd) {}
    StdinReader(const StdinReader&) = delete;
    StdinReader& operator=(const StdinReader&) = delete;

    // Blocks until a line is complete. After end of input, yields end of input
    // on every call.
    ReadLine read_command_line();

    // True when the next read_command_line() has a whole line in the buffer
    // already (no read needed). Scans at most the buffer's 8 KiB.
    bool has_buffered_line() const;

private:
    static constexpr size_t kBufferSize = 8192;
    static constexpr size_t kKeptLineCapacity = 1 << 20;

    // Refills the buffer with one read; returns the byte count, 0 at end of
    // input, or -errno.
    long refill();

    int fd_;
    bool at_end_ = false;
    size_t begin_ = 0;
    size_t end_ = 0;
    char buffer_[kBufferSize];
    std::string line_;  // reused between lines so long lines do not reallocate
};

// `text` without the Unicode White_Space characters at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace sfxd::protocol
