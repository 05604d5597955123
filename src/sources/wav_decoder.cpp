#include "sources/wav_decoder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace sfxd::sources {

namespace {

enum class Encoding { unsigned8, signed16, signed24, signed32, float32 };

struct Format {
    Encoding encoding;
    uint16_t channels;
    uint32_t sample_rate;
    uint16_t block_align;
};

constexpr uint16_t kTagPcm = 0x0001;
constexpr uint16_t kTagFloat = 0x0003;
constexpr uint16_t kTagExtensible = 0xFFFE;

// Every sub-format GUID of the extensible header ends like this; its first two
// bytes are the plain format tag.
constexpr std::array<uint8_t, 14> kGuidTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                               0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

bool is_id(std::span<const uint8_t> bytes, const char (&id)[5]) { return std::memcmp(bytes.data(), id, 4) == 0; }

std::optional<Encoding> pcm_encoding(uint16_t bits) {
    switch (bits) {
        case 8: return Encoding::unsigned8;
        case 16: return Encoding::signed16;
        case 24: return Encoding::signed24;
        case 32: return Encoding::signed32;
        default: return std::nullopt;
    }
}

// The body of a "fmt " chunk, or nothing when it is refused.
std::optional<Format> parse_format(std::span<const uint8_t> body) {
    if (body.size() < 16) return std::nullopt;
    const uint8_t* p = body.data();
    uint16_t tag = le16(p);
    const uint16_t channels = le16(p + 2);
    const uint32_t sample_rate = le32(p + 4);
    // p + 8 is the byte rate: derived data that nothing here needs, so a wrong
    // one is not worth refusing a file for.
    const uint16_t block_align = le16(p + 12);
    const uint16_t bits = le16(p + 14);

    if (tag == kTagExtensible) {
        // p + 16 is cbSize and p + 20 the speaker mask; neither matters here.
        if (body.size() < 40) return std::nullopt;
        const uint16_t valid_bits = le16(p + 18);
        const uint8_t* guid = p + 24;
        if (!std::equal(kGuidTail.begin(), kGuidTail.end(), guid + 2)) return std::nullopt;
        tag = le16(guid);
        if (tag == kTagPcm) {
            if (!pcm_encoding(valid_bits) || valid_bits > bits) return std::nullopt;
        } else if (tag == kTagFloat) {
            if (valid_bits != 32) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }

    std::optional<Encoding> encoding;
    if (tag == kTagPcm) {
        encoding = pcm_encoding(bits);
    } else if (tag == kTagFloat && bits == 32) {
        encoding = Encoding::float32;
    }
    if (!encoding || channels == 0 || sample_rate == 0) return std::nullopt;
    if (block_align != static_cast<uint32_t>(channels) * (bits / 8u)) return std::nullopt;
    return Format{*encoding, channels, sample_rate, block_align};
}

// Per-format conversions of `count` samples, straight from the file's bytes.
void convert_unsigned8(const uint8_t* in, float* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(in[i] - 128) * 0x1p-7f;
}

void convert_signed16(const uint8_t* in, float* out, size_t count) {
    for (size_t i = 0; i < count; ++i, in += 2) {
        out[i] = static_cast<float>(static_cast<int16_t>(le16(in))) * 0x1p-15f;
    }
}

void convert_signed24(const uint8_t* in, float* out, size_t count) {
    for (size_t i = 0; i < count; ++i, in += 3) {
        // The 24 bits go to the top of a 32-bit word, which carries the sign;
        // 24 significant bits convert to float exactly.
        const uint32_t word =
            static_cast<uint32_t>(in[0]) << 8 | static_cast<uint32_t>(in[1]) << 16 | static_cast<uint32_t>(in[2]) << 24;
        out[i] = static_cast<float>(static_cast<int32_t>(word)) * 0x1p-31f;
    }
}

void convert_signed32(const uint8_t* in, float* out, size_t count) {
    for (size_t i = 0; i < count; ++i, in += 4) {
        out[i] = static_cast<float>(static_cast<int32_t>(le32(in))) * 0x1p-31f;
    }
}

// Float samples beyond this are held there: 48 dB over full scale is more than
// any real file carries, and it keeps every sum of the rate converter and the
// mix finite (a sample near the float maximum overflowed them to infinity).
constexpr float kFloatLimit = 256.0f;

void convert_float32(const uint8_t* in, float* out, size_t count) {
    for (size_t i = 0; i < count; ++i, in += 4) {
        const float value = std::bit_cast<float>(le32(in));
        // A NaN or infinity would spread through the resampler and the mix into
        // every other sound on the output; a broken sample becomes silence.
        out[i] = std::isfinite(value) ? std::clamp(value, -kFloatLimit, kFloatLimit) : 0.0f;
    }
}

class WavSource final : public dsp::Source {
public:
    WavSource(MemoryReader reader, const Format& format, uint64_t frames)
        : reader_(std::move(reader)),
          format_(format),
          data_start_(reader_.position()),
          frames_(frames),
          remaining_(frames) {}

    uint16_t channels() const override { return format_.channels; }
    uint32_t sample_rate() const override { return format_.sample_rate; }
    std::optional<uint64_t> remaining_frames() const override { return remaining_; }

    size_t read(float* out, size_t frames) override {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(frames, remaining_));
        if (n == 0) return 0;
        // The header check made sure these bytes are all there.
        const uint8_t* in = reader_.take(n * format_.block_align).data();
        const size_t samples = n * format_.channels;
        switch (format_.encoding) {
            case Encoding::unsigned8: convert_unsigned8(in, out, samples); break;
            case Encoding::signed16: convert_signed16(in, out, samples); break;
            case Encoding::signed24: convert_signed24(in, out, samples); break;
            case Encoding::signed32: convert_signed32(in, out, samples); break;
            case Encoding::float32: convert_float32(in, out, samples); break;
        }
        remaining_ -= n;
        return n;
    }

    // A seek: skipped frames are never converted, so a file at an absurd rate
    // costs what its output needs.
    uint64_t skip(uint64_t frames) override {
        const uint64_t n = std::min(frames, remaining_);
        // The header check made sure these bytes are all there.
        reader_.seek(reader_.position() + static_cast<size_t>(n * format_.block_align));
        remaining_ -= n;
        return n;
    }

    // A seek back to the first frame: a loop replays the file's own bytes.
    bool rewind() override {
        reader_.seek(data_start_);
        remaining_ = frames_;
        return true;
    }

private:
    MemoryReader reader_;
    Format format_;
    size_t data_start_;  // offset of the first frame
    uint64_t frames_;    // whole frames from there
    uint64_t remaining_;
};

Failure refused() { return fail(std::string(kUnrecognizedFormat)); }

}  // namespace

Result<std::unique_ptr<dsp::Source>> open_wav(MemoryReader reader) {
    reader.seek(0);
    const std::span<const uint8_t> riff = reader.take(12);
    if (riff.size() < 12 || !is_id(riff, "RIFF") || !is_id(riff.subspan(8), "WAVE")) return refused();
    const uint32_t riff_size = le32(riff.data() + 4);

    std::optional<Format> format;
    for (;;) {
        const std::span<const uint8_t> header = reader.take(8);
        if (header.size() < 8) return refused();
        const uint32_t size = le32(header.data() + 4);

        if (is_id(header, "data")) {
            if (!format) return refused();
            uint64_t bytes = std::min<uint64_t>(size, reader.remaining());
            if (size == 0 && (riff_size == 0 || riff_size == 0xFFFFFFFF)) bytes = reader.remaining();
            const uint64_t frames = bytes / format->block_align;
            return std::unique_ptr<dsp::Source>(std::make_unique<WavSource>(std::move(reader), *format, frames));
        }

        const uint64_t padded = static_cast<uint64_t>(size) + (size & 1u);
        if (is_id(header, "fmt ") && !format) {
            const std::span<const uint8_t> body = reader.take(size);
            if (body.size() < size) return refused();
            format = parse_format(body);
            if (!format) return refused();
            reader.seek(std::min(reader.size(), reader.position() + (size & 1u)));
        } else {
            if (padded > reader.remaining()) return refused();
            reader.seek(reader.position() + static_cast<size_t>(padded));
        }
    }
}

}  // namespace sfxd::sources
