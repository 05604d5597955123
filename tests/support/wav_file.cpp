/*
 * Builds, encodes and decodes WAV data in memory, with thin wrappers that move the bytes to and
 * from disk. Generators fill an interleaved float buffer; encode_wav turns each sample into
 * little-endian bytes, assembles the fmt chunk and joins it with the extra chunks and the data
 * into one RIFF string. decode_wav walks the chunks in file order, remembers the layout from fmt
 * and converts the first data chunk back to floats. Header fields can be overridden one by one
 * when encoding, without changing the sample bytes, so a file may contradict its own contents.
 * Decoding errors come back as a Result, while write failures are reported to the test.
 */
#include "support/wav_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

namespace sfxd::test {

namespace {

constexpr std::uint16_t format_pcm = 1;
constexpr std::uint16_t format_float = 3;
constexpr std::uint16_t format_extensible = 0xFFFE;

// The tail shared by the KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT GUIDs; the
// first two bytes are the plain format tag.
constexpr unsigned char guid_tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Bytes are emitted lowest first by shifting, so the output does not depend on the host's byte
// order.
void put_u16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The size field counts the body without the pad byte. A 3-byte body is stored with size 3 but
// takes 4 + 4 + 3 + 1 = 12 bytes. Shorter ids are filled with spaces and longer ones cut to four
// characters.
void put_chunk(std::string& out, std::string_view id, std::string_view body) {
    std::string four(id.substr(0, 4));
    four.resize(4, ' ');
    out += four;
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    out += body;
    if (body.size() % 2 != 0) out.push_back('\0');
}

// The caller must make sure that at + 1 is inside `bytes`. The unsigned char casts keep bytes of
// 0x80 and above from being sign-extended into the upper bits.
std::uint16_t get_u16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

int container_bits(WavSampleFormat format) {
    switch (format) {
        case WavSampleFormat::u8: return 8;
        case WavSampleFormat::s16: return 16;
        case WavSampleFormat::s24: return 24;
        case WavSampleFormat::s32: return 32;
        case WavSampleFormat::f32: return 32;
    }
    return 16;
}

// Scaled by 2^(bits-1) and clipped, the inverse of the usual reading: the
// round trip through a file is then exact to half a step.
long long quantise(float sample, double full_scale, double low, double high) {
    // Computed in double because float cannot represent limits such as 2147483647 exactly.
    double scaled = std::round(static_cast<double>(sample) * full_scale);
    // Clamping comes before the cast, since converting an out-of-range double to an integer is
    // undefined. For 16 bits, 1.0 scales to 32768 and is clipped to 32767.
    return static_cast<long long>(std::clamp(scaled, low, high));
}

void put_sample(std::string& out, float sample, WavSampleFormat format) {
    switch (format) {
        // 8-bit samples are stored unsigned around 128: -1.0 becomes 0, 0.0 becomes 128 and 1.0 is
        // clipped to 127 and becomes 255.
        case WavSampleFormat::u8: out.push_back(static_cast<char>(quantise(sample, 128.0, -128.0, 127.0) + 128)); break;
        case WavSampleFormat::s16:
            put_u16(out, static_cast<std::uint16_t>(quantise(sample, 32768.0, -32768.0, 32767.0)));
            break;
        case WavSampleFormat::s24: {
            // Conversion to unsigned keeps the two's complement bits, of which the low three bytes
            // are written. -1.0 gives -8388608, stored as 00 00 80.
            auto value = static_cast<std::uint32_t>(quantise(sample, 8388608.0, -8388608.0, 8388607.0));
            out.push_back(static_cast<char>(value & 0xFF));
            out.push_back(static_cast<char>((value >> 8) & 0xFF));
            out.push_back(static_cast<char>((value >> 16) & 0xFF));
            break;
        }
        case WavSampleFormat::s32:
            put_u32(out, static_cast<std::uint32_t>(quantise(sample, 2147483648.0, -2147483648.0, 2147483647.0)));
            break;
        case WavSampleFormat::f32: {
            std::uint32_t bits = 0;
            // Copies the bit pattern; the value is neither scaled nor clipped, so samples beyond
            // ±1.0 survive.
            std::memcpy(&bits, &sample, sizeof bits);
            put_u32(out, bits);
            break;
        }
    }
}

std::uint32_t default_channel_mask(int channels) {
    if (channels == 1) return 0x4;
    if (channels == 2) return 0x3;
    // Sets one low bit per channel, so 6 channels give 0x3F. Shifting a 32-bit value by 32 would
    // be undefined, hence the separate case.
    return channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1u;
}

}  // namespace

// ---------------------------------------------------------------- buffers

std::vector<float> AudioBuffer::channel(int index) const {
    std::vector<float> out;
    out.reserve(frames());
    for (std::size_t f = 0; f < frames(); ++f) out.push_back(sample(f, index));
    return out;
}

std::vector<float> AudioBuffer::mono() const {
    std::vector<float> out(frames(), 0.0f);
    for (std::size_t f = 0; f < frames(); ++f) {
        // With no channels frames() is 0, so the division below is not reached.
        double sum = 0.0;
        for (int c = 0; c < channels; ++c) sum += sample(f, c);
        out[f] = static_cast<float>(sum / channels);
    }
    return out;
}

AudioBuffer AudioBuffer::slice_seconds(double from, double to) const {
    // Turns a time into a frame index by rounding, then limits it to the buffer. At 44100 Hz, 0.1
    // s is frame 4410. Slices that meet at the same time share that index, so they neither overlap
    // nor leave a gap.
    auto clip = [&](double t) {
        double frame = std::round(t * rate);
        return static_cast<std::size_t>(std::clamp(frame, 0.0, static_cast<double>(frames())));
    };
    std::size_t begin = clip(from);
    // A `to` before `from` yields an empty buffer instead of a reversed range.
    std::size_t end = std::max(begin, clip(to));
    AudioBuffer out{rate, channels, {}};
    auto ch = static_cast<std::size_t>(channels);
    out.samples.assign(samples.begin() + static_cast<std::ptrdiff_t>(begin * ch),
                       samples.begin() + static_cast<std::ptrdiff_t>(end * ch));
    return out;
}

AudioBuffer make_sine(double frequency, double seconds, int rate, int channels, double amplitude) {
    AudioBuffer out{rate, channels, {}};
    auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
    out.samples.reserve(frames * static_cast<std::size_t>(channels));
    for (std::size_t f = 0; f < frames; ++f) {
        // The phase is derived from the frame index rather than accumulated, so rounding errors do
        // not build up over long signals.
        auto value = static_cast<float>(amplitude *
                                        std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(f) / rate));
        for (int c = 0; c < channels; ++c) out.samples.push_back(value);
    }
    return out;
}

AudioBuffer make_silence(double seconds, int rate, int channels) {
    auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
    return AudioBuffer{rate, channels, std::vector<float>(frames * static_cast<std::size_t>(channels), 0.0f)};
}

AudioBuffer make_click(double seconds, int rate, int channels, double amplitude, std::size_t width_frames) {
    AudioBuffer out = make_silence(seconds, rate, channels);
    // Capped so that a click wider than the buffer does not write past its end.
    std::size_t width = std::min(width_frames, out.frames());
    for (std::size_t f = 0; f < width; ++f) {
        for (int c = 0; c < channels; ++c) {
            out.samples[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                static_cast<float>(amplitude);
        }
    }
    return out;
}

AudioBuffer concat(const AudioBuffer& first, const AudioBuffer& second) {
    // EXPECT_EQ does not stop the function: on a mismatch the samples are still joined, under the
    // rate and channel count of `first`.
    EXPECT_EQ(first.rate, second.rate);
    EXPECT_EQ(first.channels, second.channels);
    AudioBuffer out = first;
    out.samples.insert(out.samples.end(), second.samples.begin(), second.samples.end());
    return out;
}

// ---------------------------------------------------------------- writing

WavChunk list_info_chunk(std::string_view comment, WavChunk::Position position) {
    // The comment sits in an ICMT chunk nested after the INFO type, and its terminating null
    // counts towards that chunk's size. For "ab" the text is 3 bytes plus a pad, making the body 4
    // + 8 + 3 + 1 = 16 bytes.
    std::string body = "INFO";
    std::string text(comment);
    text.push_back('\0');
    put_chunk(body, "ICMT", text);
    return WavChunk{"LIST", body, position};
}

WavChunk fact_chunk(std::uint32_t frames) {
    std::string body;
    put_u32(body, frames);
    return WavChunk{"fact", body, WavChunk::Position::before_data};
}

// The 3-byte body forces a pad byte, so a reader that steps by the bare size loses its place at
// the next chunk.
WavChunk odd_sized_chunk(WavChunk::Position position) { return WavChunk{"odd ", std::string("abc"), position}; }

std::string encode_wav(const AudioBuffer& audio, const WavFormat& format) {
    const int bits = container_bits(format.sample_format);
    const bool is_float = format.sample_format == WavSampleFormat::f32;
    const auto channels = static_cast<std::uint16_t>(audio.channels);
    // Bytes per frame across all channels: stereo at 24 bits gives 2 * 24 / 8 = 6.
    const auto block_align = static_cast<std::uint16_t>(channels * bits / 8);
    const auto rate = static_cast<std::uint32_t>(audio.rate);

    std::string fmt;
    const std::uint16_t plain_tag = is_float ? format_float : format_pcm;
    // An override replaces just the field written here. The sub-format and the sample encoding
    // still follow sample_format.
    put_u16(fmt, format.format_tag_field.value_or(format.extensible ? format_extensible : plain_tag));
    put_u16(fmt, format.channels_field.value_or(channels));
    put_u32(fmt, format.rate_field.value_or(rate));
    put_u32(fmt, format.byte_rate_field.value_or(rate * block_align));
    put_u16(fmt, format.block_align_field.value_or(block_align));
    put_u16(fmt, format.bits_field.value_or(static_cast<std::uint16_t>(bits)));
    if (format.extensible) {
        // Size of the extension that follows: 2 bytes of valid bits, 4 of channel mask and 16 of
        // GUID. The fmt body then totals 16 + 2 + 22 = 40 bytes, the minimum decode_wav accepts
        // for this tag.
        put_u16(fmt, 22);
        put_u16(fmt, format.valid_bits.value_or(static_cast<std::uint16_t>(bits)));
        put_u32(fmt, format.channel_mask.value_or(default_channel_mask(audio.channels)));
        put_u16(fmt, plain_tag);
        fmt.append(reinterpret_cast<const char*>(guid_tail), sizeof guid_tail);
    } else if (is_float) {
        put_u16(fmt, 0);  // cbSize: a non-PCM fmt chunk carries one
    }

    std::string data;
    data.reserve(audio.samples.size() * static_cast<std::size_t>(bits / 8));
    for (float sample : audio.samples) put_sample(data, sample, format.sample_format);

    // Chunks sharing a position keep their order from extra_chunks.
    auto chunks_at = [&](WavChunk::Position position) {
        std::string out;
        for (const auto& chunk : format.extra_chunks) {
            if (chunk.position == position) put_chunk(out, chunk.id, chunk.data);
        }
        return out;
    };

    std::string body = "WAVE";
    body += chunks_at(WavChunk::Position::before_fmt);
    put_chunk(body, "fmt ", fmt);
    body += chunks_at(WavChunk::Position::before_data);
    // Written by hand rather than through put_chunk, so that the size field can differ from the
    // real length. The pad byte below follows the real length.
    body += "data";
    put_u32(body, format.data_size_field.value_or(static_cast<std::uint32_t>(data.size())));
    body += data;
    if (data.size() % 2 != 0) body.push_back('\0');
    body += chunks_at(WavChunk::Position::after_data);

    std::string file = "RIFF";
    // Counts everything after this field, including "WAVE". One mono 16-bit frame without extras
    // gives 4 + 24 + 10 = 38, for a file of 46 bytes.
    put_u32(file, format.riff_size_field.value_or(static_cast<std::uint32_t>(body.size())));
    file += body;
    return file;
}

bool write_wav(const std::filesystem::path& path, const AudioBuffer& audio, const WavFormat& format) {
    std::string bytes = encode_wav(audio, format);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- reading

sfxd::Result<AudioBuffer> decode_wav(std::string_view bytes) {
    // The RIFF size at offset 4 is not consulted; the walk is bounded by the bytes present.
    if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
        return sfxd::fail("not a RIFF/WAVE file");
    }
    // Doubles as the sign that a fmt chunk has been seen.
    std::optional<std::uint16_t> tag;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    std::uint16_t block_align = 0;
    std::size_t at = 12;
    // A chunk header takes 8 bytes; a shorter remainder ends the walk.
    while (at + 8 <= bytes.size()) {
        std::string_view id = bytes.substr(at, 4);
        std::uint32_t size = get_u32(bytes, at + 4);
        std::size_t body = at + 8;
        // Limits reads to the bytes present when a chunk claims more. The loop condition
        // guarantees body <= bytes.size(), so the subtraction cannot wrap.
        std::size_t available = std::min<std::size_t>(size, bytes.size() - body);
        if (id == "fmt ") {
            if (available < 16) return sfxd::fail("fmt chunk too short");
            tag = get_u16(bytes, body);
            channels = get_u16(bytes, body + 2);
            rate = get_u32(bytes, body + 4);
            block_align = get_u16(bytes, body + 12);
            bits = get_u16(bytes, body + 14);
            if (*tag == format_extensible) {
                if (available < 40) return sfxd::fail("extensible fmt chunk too short");
                // The sub-format GUID starts at offset 24, after the 16 basic bytes, extension
                // size, valid bits and channel mask. Its first two bytes hold the plain tag, so
                // the code below handles both header kinds alike.
                tag = get_u16(bytes, body + 24);
            }
        } else if (id == "data") {
            if (!tag) return sfxd::fail("data chunk before fmt chunk");
            if (channels == 0 || rate == 0) return sfxd::fail("no channels or no rate");
            const bool is_float = *tag == format_float;
            if (!is_float && *tag != format_pcm) return sfxd::fail("unsupported format tag " + std::to_string(*tag));
            const std::size_t width = bits / 8u;
            // Passing this means block_align is at least 1, so the division below is defined, and
            // an integer sample fits in 64 bits.
            if (bits % 8 != 0 || width == 0 || width > 8 || block_align != width * channels ||
                (is_float && width != 4 && width != 8)) {
                return sfxd::fail("unsupported sample layout");
            }
            AudioBuffer out{static_cast<int>(rate), static_cast<int>(channels), {}};
            // Whole frames only: 10 available bytes at 4 bytes per frame give 2 frames, and the
            // last 2 bytes are ignored.
            const std::size_t frames = available / block_align;
            out.samples.reserve(frames * channels);
            for (std::size_t i = 0; i < frames * channels; ++i) {
                const std::size_t p = body + i * width;
                double value = 0.0;
                if (is_float && width == 4) {
                    std::uint32_t raw = get_u32(bytes, p);
                    float f = 0.0f;
                    std::memcpy(&f, &raw, sizeof f);
                    value = f;
                } else if (is_float) {
                    // The low 32 bits come first in the file.
                    std::uint64_t raw = get_u32(bytes, p) | (std::uint64_t{get_u32(bytes, p + 4)} << 32);
                    std::memcpy(&value, &raw, sizeof value);
                } else if (width == 1) {
                    value = (static_cast<unsigned char>(bytes[p]) - 128) / 128.0;
                } else {
                    // Little-endian signed integer of `width` bytes, sign from the top byte.
                    std::int64_t raw = 0;
                    for (std::size_t b = width; b-- > 0;) raw = (raw << 8) | static_cast<unsigned char>(bytes[p + b]);
                    const int shift = static_cast<int>(64 - 8 * width);
                    // Moves the sample's sign bit up to bit 63 and back, which copies it through
                    // the upper bits. For 3 bytes 00 00 80, raw is 0x800000 and the shift is 40;
                    // the result is -8388608, which divided by 2^23 gives -1.0.
                    raw = static_cast<std::int64_t>(static_cast<std::uint64_t>(raw) << shift) >> shift;
                    value = static_cast<double>(raw) / std::ldexp(1.0, static_cast<int>(8 * width - 1));
                }
                out.samples.push_back(static_cast<float>(value));
            }
            // Decoding ends with the first data chunk; whatever follows it is not looked at.
            return out;
        }
        // Steps by the claimed size plus padding, so a chunk of size 3 advances 4 bytes. A size
        // beyond the end puts `at` past the data and ends the loop.
        at = body + size + (size % 2);
    }
    return sfxd::fail("no data chunk");
}

std::string read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    // Stream buffer iterators deliver raw bytes and, unlike formatted extraction, do not skip
    // whitespace.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

sfxd::Result<AudioBuffer> read_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened is returned as an error rather than failing the test, unlike
    // read_file_bytes, so the caller decides what it means.
    if (!in) return sfxd::fail("cannot read " + path.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return decode_wav(bytes);
}

}  // namespace sfxd::test
