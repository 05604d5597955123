/*
 * Reads a descriptor in blocks and hands out one trimmed line per call. read_command_line() takes
 * bytes between begin_ and end_ of the buffer and calls refill() only when that range is empty;
 * bytes after a line feed stay there for the next call. The pieces of a line are joined in line_,
 * and the returned view points into it, so the next call can make that view invalid.
 */
#include "protocol/stdin_lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.hpp"

namespace sfxd::protocol {

namespace {

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

// Moves both ends inward by whole code points and returns a view of text, empty if there is
// nothing but white space.
std::string_view trim_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t length;
        if (!is_white_space(decode_utf8_at(text, begin, &length))) break;
        begin += length;
    }
    size_t end = text.size();
    // For the bytes 61 C2 A0 the step back goes from A0 to C2, which decodes as a no-break space,
    // so end drops to 1.
    while (end > begin) {
        // Step back to the first byte of the last code point.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        size_t length;
        if (!is_white_space(decode_utf8_at(text, start, &length))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

long StdinReader::refill() {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_, kBufferSize);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno == EBADF) return 0;  // no standard input at all: nothing to serve
        return -errno;
    }
}

// An unfinished line gives false, even if the end of input would complete it.
bool StdinReader::has_buffered_line() const {
    return begin_ < end_ && std::memchr(buffer_ + begin_, '\n', end_ - begin_) != nullptr;
}

ReadLine StdinReader::read_command_line() {
    if (at_end_) return {ReadLine::Kind::EndOfInput, {}, {}};
    // A huge line once should not pin its memory for the rest of the run.
    if (line_.capacity() > kKeptLineCapacity) std::string().swap(line_);
    line_.clear();
    bool have_line_feed = false;
    for (;;) {
        if (begin_ == end_) {
            const long n = refill();
            if (n < 0) {
                line_.clear();
                return {ReadLine::Kind::Failure, {}, os_error_text(static_cast<int>(-n))};
            }
            if (n == 0) {
                // A last line without a line feed is still returned; at_end_ makes the call after
                // it report the end without another read.
                at_end_ = true;
                if (line_.empty()) return {ReadLine::Kind::EndOfInput, {}, {}};
                break;
            }
            begin_ = 0;
            end_ = static_cast<size_t>(n);
        }
        const char* start = buffer_ + begin_;
        const auto* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
        if (feed) {
            line_.append(start, static_cast<size_t>(feed - start) + 1);
            begin_ += static_cast<size_t>(feed - start) + 1;
            have_line_feed = true;
            break;
        }
        line_.append(start, end_ - begin_);
        begin_ = end_;
    }
    // Checked on the joined line, since a code point can be split between two reads.
    if (!is_valid_utf8(line_)) return {ReadLine::Kind::Failure, {}, "stream did not contain valid UTF-8"};
    std::string_view text = line_;
    if (have_line_feed) text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return {ReadLine::Kind::Line, trim_white_space(text), {}};
}

}  // namespace sfxd::protocol
