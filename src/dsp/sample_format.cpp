/*
 * Maps each device sample format to its size in bytes and its name by plain switches.
 */
#include "dsp/sample_format.hpp"

namespace sfxd::dsp {

size_t bytes_per_sample(SampleFormat format) {
    switch (format) {
        case SampleFormat::S8:
        case SampleFormat::U8: return 1;
        case SampleFormat::S16:
        case SampleFormat::U16: return 2;
        case SampleFormat::S32:
        case SampleFormat::U32:
        case SampleFormat::F32: return 4;
        case SampleFormat::F64: return 8;
    }
    // Reached only by a value outside the enum; with no default label above, a compiler can warn
    // when a new format lacks a case.
    return 4;
}

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        // A single byte has no byte order, hence no suffix.
        case SampleFormat::S8: return "S8";
        case SampleFormat::U8: return "U8";
        case SampleFormat::S16: return "S16_LE";
        case SampleFormat::U16: return "U16_LE";
        case SampleFormat::S32: return "S32_LE";
        case SampleFormat::U32: return "U32_LE";
        case SampleFormat::F32: return "FLOAT_LE";
        case SampleFormat::F64: return "FLOAT64_LE";
    }
    return "?";
}

}  // namespace sfxd::dsp
