#pragma once
// WAV files for the tests: float sample buffers, signal generators, a writer
// for every sample format and header variant the daemon must read (and broken
// headers on purpose), and a reader for recordings.

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sfxd::test {

// Interleaved float samples, nominal full scale ±1.0.
struct AudioBuffer {
    int rate = 44100;
    int channels = 1;
    std::vector<float> samples;

    std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
    double seconds() const { return rate > 0 ? static_cast<double>(frames()) / rate : 0.0; }
    float sample(std::size_t frame, int channel) const {
        return samples[frame * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)];
    }
    std::vector<float> channel(int index) const;  // one channel's samples
    std::vector<float> mono() const;              // the mean of all channels
    // Frames [from, to) in seconds, clipped to the buffer.
    AudioBuffer slice_seconds(double from, double to) const;
};

// --- signals (every channel carries the same signal)
AudioBuffer make_sine(double frequency, double seconds, int rate = 44100, int channels = 1, double amplitude = 0.5);
AudioBuffer make_silence(double seconds, int rate = 44100, int channels = 1);
// `width_frames` frames at `amplitude` followed by silence up to `seconds`.
AudioBuffer make_click(double seconds = 0.05, int rate = 44100, int channels = 1, double amplitude = 1.0,
                       std::size_t width_frames = 1);
// `first` then `second`; both must have the same rate and channel count.
AudioBuffer concat(const AudioBuffer& first, const AudioBuffer& second);

// --- writing
enum class WavSampleFormat { u8, s16, s24, s32, f32 };

// A chunk written besides "fmt " and "data". An odd-sized chunk gets its pad byte.
struct WavChunk {
    enum class Position { before_fmt, before_data, after_data };
    std::string id;    // four characters
    std::string data;  // the chunk body
    Position position = Position::before_data;
};
WavChunk list_info_chunk(std::string_view comment, WavChunk::Position position = WavChunk::Position::before_data);
WavChunk fact_chunk(std::uint32_t frames);
WavChunk odd_sized_chunk(WavChunk::Position position = WavChunk::Position::before_data);  // "odd ", 3 bytes

struct WavFormat {
    WavSampleFormat sample_format = WavSampleFormat::s16;
    // WAVE_FORMAT_EXTENSIBLE header with the PCM or IEEE-float sub-format GUID.
    bool extensible = false;
    std::optional<std::uint16_t> valid_bits;    // extensible only; default: the container width
    std::optional<std::uint32_t> channel_mask;  // extensible only; default: 0x4 mono, 0x3 stereo, else low bits
    std::vector<WavChunk> extra_chunks;

    // Header fields forced to a value, to build broken or unusual files.
    std::optional<std::uint16_t> format_tag_field;
    std::optional<std::uint16_t> channels_field;
    std::optional<std::uint32_t> rate_field;
    std::optional<std::uint32_t> byte_rate_field;
    std::optional<std::uint16_t> block_align_field;
    std::optional<std::uint16_t> bits_field;
    std::optional<std::uint32_t> data_size_field;  // e.g. more than the file holds
    std::optional<std::uint32_t> riff_size_field;
};

// The bytes of a WAV file holding `audio` (rate and channel count from `audio`).
// Integer formats take sample × 2^(bits-1), rounded and clipped to the range.
std::string encode_wav(const AudioBuffer& audio, const WavFormat& format = {});
// Writes encode_wav() to `path`; a failure is reported as a test failure.
bool write_wav(const std::filesystem::path& path, const AudioBuffer& audio, const WavFormat& format = {});

// --- reading: PCM u8/s16/s24/s32, float32/float64, plain or extensible. A
// data chunk that claims more than the file holds yields what is there.
sfxd::Result<AudioBuffer> decode_wav(std::string_view bytes);
sfxd::Result<AudioBuffer> read_wav(const std::filesystem::path& path);

// Whole file contents; empty with a test failure when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& path);

}  // namespace sfxd::test
