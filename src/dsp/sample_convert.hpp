#pragma once
// Float samples to a device's sample format, in blocks. Integer formats take
// sample × 2^(bits-1), rounded to nearest and clamped to the format's range,
// so samples beyond ±1.0 clip at full scale instead of wrapping; NaN becomes
// silence. Float formats pass the value on unchanged. Worker-safe: no
// allocation, no locks.

#include <cstddef>

#include "dsp/sample_format.hpp"

namespace sfxd::dsp {

// Converts `samples` interleaved floats into `out`, which holds
// samples * bytes_per_sample(format) bytes, little-endian.
void convert_samples(const float* in, size_t samples, SampleFormat format, void* out) noexcept;

// The largest magnitude a float sample may have and still convert to neither
// of the format's extreme codes (for float formats: the largest float below
// 1.0). The mix's master stage keeps every sample within it.
float full_scale_limit(SampleFormat format) noexcept;

// Writes `samples` samples of silence (the format's zero level) into `out`.
void write_silence(SampleFormat format, void* out, size_t samples) noexcept;

}  // namespace sfxd::dsp
