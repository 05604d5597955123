/*
 * Builds 16-bit PCM test sounds in memory, saves them as WAV files and reads WAV files back as
 * samples. Writing and reading share two whole-file byte helpers, so a file is held in memory
 * complete before it is written or parsed. The writer's format is fixed at 44.1 kHz stereo, while
 * the reader takes its channel count from the file. Failures come back as false or an empty
 * vector.
 */
#include "wav_files.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

namespace sfxd::bench {

namespace {

// Shifts put the lowest byte first, as WAV needs, whatever the host's byte order.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

bool write_bytes(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    // fclose comes first in the test so that the file is closed even after a short write; it also
    // flushes, so a late write error is reported too.
    return std::fclose(f) == 0 && ok;
}

bool read_bytes(const std::string& path, std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    uint8_t buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

}  // namespace

// Samples must already alternate left and right, since the header declares two channels.
bool write_wav(const std::string& path, const std::vector<int16_t>& interleaved) {
    const auto data_bytes = static_cast<uint32_t>(interleaved.size() * sizeof(int16_t));
    std::vector<uint8_t> out;
    out.reserve(44 + data_bytes);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own 8 leading bytes: 4 stereo frames are 16 data bytes, so 52
    // here and 60 in the file.
    put_u32(out, 36 + data_bytes);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_u32(out, 16);
    put_u16(out, 1);          // PCM
    put_u16(out, 2);          // channels
    put_u32(out, 44100);      // rate
    put_u32(out, 44100 * 4);  // bytes per second
    put_u16(out, 4);          // block align
    put_u16(out, 16);         // bits
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put_u32(out, data_bytes);
    const size_t header = out.size();
    out.resize(header + data_bytes);
    std::memcpy(out.data() + header, interleaved.data(), data_bytes);
    return write_bytes(path, out.data(), out.size());
}

// Rounds up to whole periods so the end meets the start when looped: period 100 and minimum 250
// give 3 periods, 300 frames. The phase is in cycles, so 0.25 starts at the peak; the amplitude is
// in sample units and must fit int16_t.
std::vector<int16_t> seamless_tone(int period_frames, int min_frames, double phase, double amplitude) {
    const int periods = (min_frames + period_frames - 1) / period_frames;
    const int frames = periods * period_frames;
    std::vector<int16_t> samples(static_cast<size_t>(frames) * 2);
    for (int f = 0; f < frames; ++f) {
        const double x =
            amplitude * std::sin(2.0 * std::numbers::pi * (static_cast<double>(f) / period_frames + phase));
        const auto s = static_cast<int16_t>(std::lround(x));
        samples[static_cast<size_t>(f) * 2] = s;
        samples[static_cast<size_t>(f) * 2 + 1] = s;
    }
    return samples;
}

std::vector<int16_t> read_wav_first_channel(const std::string& path) {
    std::vector<int16_t> out;
    std::vector<uint8_t> bytes;
    if (!read_bytes(path, bytes)) return out;
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return out;
    uint16_t channels = 0;
    uint16_t bits = 0;
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + pos + 4, 4);
        const uint8_t* body = bytes.data() + pos + 8;
        // Data is accepted only once this chunk has set channels and bits, which also keeps the
        // frame division from dividing by zero.
        if (std::memcmp(bytes.data() + pos, "fmt ", 4) == 0 && pos + 8 + 16 <= bytes.size()) {
            std::memcpy(&channels, body + 2, 2);
            std::memcpy(&bits, body + 14, 2);
        } else if (std::memcmp(bytes.data() + pos, "data", 4) == 0 && channels > 0 && bits == 16) {
            // A declared size beyond the end of the file is cut to the bytes present.
            const size_t available = std::min<size_t>(size, bytes.size() - pos - 8);
            const size_t frames = available / (2u * channels);
            out.resize(frames);
            for (size_t i = 0; i < frames; ++i) std::memcpy(&out[i], body + i * 2u * channels, 2);
            return out;
        }
        // Chunks are padded to even length: a size of 5 advances 14 bytes.
        pos += 8 + size + (size & 1);
    }
    return out;
}

// Reads the source once and numbers the copies from 00000; a failed write stops the loop and
// leaves earlier copies in place.
bool copy_file_n(const std::string& source, const std::string& dir, const std::string& prefix, int count) {
    std::vector<uint8_t> bytes;
    if (!read_bytes(source, bytes)) return false;
    char name[64];
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "%s%05d.wav", prefix.c_str(), i);
        if (!write_bytes(dir + "/" + name, bytes.data(), bytes.size())) return false;
    }
    return true;
}

}  // namespace sfxd::bench
