#pragma once
// The sample formats a device can be written in, all little-endian, with their
// sizes and ALSA-style names. Pure values, shared by the sample conversion and
// the device layer.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sfxd::dsp {

// The device sample formats the output layer writes, all little-endian.
enum class SampleFormat : uint8_t { S8, U8, S16, U16, S32, U32, F32, F64 };

// Every format above, in the order devices are asked about them.
inline constexpr SampleFormat kAllSampleFormats[] = {
    SampleFormat::S8,  SampleFormat::U8,  SampleFormat::S16, SampleFormat::U16,
    SampleFormat::S32, SampleFormat::U32, SampleFormat::F32, SampleFormat::F64,
};

size_t bytes_per_sample(SampleFormat format);
std::string_view sample_format_name(SampleFormat format);  // "S16_LE", "FLOAT_LE", ...

}  // namespace sfxd::dsp
