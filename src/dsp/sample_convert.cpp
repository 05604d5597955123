/*
 * Turns blocks of float samples into a device's sample codes and writes matching silence. Integer
 * formats go through one signed conversion, to which the unsigned ones add half their range, so
 * both kinds share scaling, clamping and rounding. full_scale_limit() is worked out against that
 * rounding, so a change in to_signed() must be carried over to it.
 */
#include "dsp/sample_convert.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace sfxd::dsp {

static_assert(std::endian::native == std::endian::little, "device formats are written in host byte order");

namespace {

// Scaled, clamped and rounded in double: exact for every 32-bit value.
template <typename Signed>
Signed to_signed(float sample) {
    constexpr double scale = static_cast<double>(uint64_t{1} << (sizeof(Signed) * 8 - 1));
    constexpr double lowest = -scale;
    constexpr double highest = scale - 1.0;
    double v = static_cast<double>(sample) * scale;
    if (!(v > lowest)) v = v <= lowest ? lowest : 0.0;  // NaN fails both tests: silence
    // Clamped before the cast, since converting an out-of-range double to an integer is undefined.
    // For 8 bits, 1.0 scales to 128 and is held at 127.
    if (v > highest) v = highest;
    return static_cast<Signed>(std::nearbyint(v));
}

template <typename Signed, typename Stored>
void convert_block(const float* in, size_t samples, void* out, Stored offset) {
    auto* bytes = static_cast<unsigned char*>(out);
    for (size_t i = 0; i < samples; ++i) {
        // The sum wraps at the stored width. For U8, -1.0 becomes -128, which is 0x80 as unsigned;
        // adding 0x80 gives 0x100, cut to 0x00, while 0.0 lands on 0x80 and 1.0 on 0xff.
        const auto value = static_cast<Stored>(static_cast<Stored>(to_signed<Signed>(in[i])) + offset);
        // Copied bytewise, so `out` needs no particular alignment.
        std::memcpy(bytes + i * sizeof(Stored), &value, sizeof(Stored));
    }
}

template <typename Stored>
void fill_value(void* out, size_t samples, Stored value) {
    auto* bytes = static_cast<unsigned char*>(out);
    for (size_t i = 0; i < samples; ++i) std::memcpy(bytes + i * sizeof(Stored), &value, sizeof(Stored));
}

}  // namespace

void convert_samples(const float* in, size_t samples, SampleFormat format, void* out) noexcept {
    switch (format) {
        case SampleFormat::S8: convert_block<int8_t, int8_t>(in, samples, out, 0); break;
        case SampleFormat::U8: convert_block<int8_t, uint8_t>(in, samples, out, 0x80u); break;
        case SampleFormat::S16: convert_block<int16_t, int16_t>(in, samples, out, 0); break;
        case SampleFormat::U16: convert_block<int16_t, uint16_t>(in, samples, out, 0x8000u); break;
        case SampleFormat::S32: convert_block<int32_t, int32_t>(in, samples, out, 0); break;
        case SampleFormat::U32: convert_block<int32_t, uint32_t>(in, samples, out, 0x80000000u); break;
        case SampleFormat::F32: std::memcpy(out, in, samples * sizeof(float)); break;
        case SampleFormat::F64: {
            auto* bytes = static_cast<unsigned char*>(out);
            for (size_t i = 0; i < samples; ++i) {
                const double value = in[i];
                std::memcpy(bytes + i * sizeof(double), &value, sizeof(double));
            }
            break;
        }
    }
}

float full_scale_limit(SampleFormat format) noexcept {
    int bits = 0;
    switch (format) {
        case SampleFormat::S8:
        case SampleFormat::U8: bits = 8; break;
        case SampleFormat::S16:
        case SampleFormat::U16: bits = 16; break;
        case SampleFormat::S32:
        case SampleFormat::U32: bits = 32; break;
        case SampleFormat::F32:
        case SampleFormat::F64: return std::nextafter(1.0f, 0.0f);
    }
    // Up to 1.5 codes below the top, which rounds (half to even) two codes
    // below it: then neither rail is reached, on either side.
    const double scale = static_cast<double>(uint64_t{1} << (bits - 1));
    // For 8 bits this is 126.5 / 128 = 0.98828125, which scales back to 126.5 and rounds to the
    // even 126, one short of the top code 127.
    const double most = (scale - 1.5) / scale;
    // For 8 and 16 bits the quotient fits a float exactly. For 32 bits the cast rounds up to 1.0,
    // and the loop steps down to 1 - 2^-24, which converts to 2147483520.
    float limit = static_cast<float>(most);
    while (static_cast<double>(limit) > most) limit = std::nextafter(limit, 0.0f);
    return limit;
}

void write_silence(SampleFormat format, void* out, size_t samples) noexcept {
    switch (format) {
        case SampleFormat::U8: fill_value<uint8_t>(out, samples, 0x80u); break;
        case SampleFormat::U16: fill_value<uint16_t>(out, samples, 0x8000u); break;
        case SampleFormat::U32: fill_value<uint32_t>(out, samples, 0x80000000u); break;
        // Zero in the signed and float formats is all zero bits, so clearing the bytes is enough.
        default: std::memset(out, 0, samples * bytes_per_sample(format)); break;
    }
}

}  // namespace sfxd::dsp
