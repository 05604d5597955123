#pragma once
// Output configurations: what a device offers (ranges) and what a stream runs
// with, the ranking that picks the default one, and the order of the tries
// when that one cannot be built. Pure functions, no device access.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dsp/sample_format.hpp"

namespace sfxd::output {

using dsp::SampleFormat;

// One supported output configuration of a device.
struct ConfigRange {
    uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
    uint32_t min_rate = 0;
    uint32_t max_rate = 0;

    bool operator==(const ConfigRange&) const = default;
};

// A configuration range with one chosen rate.
struct StreamConfig {
    uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
    uint32_t rate = 0;

    bool operator==(const StreamConfig&) const = default;
};

inline constexpr uint32_t kPreferredRate = 44100;

// True when `a` is a better default than `b`: 2 channels, then 1, then more
// channels before fewer; then 32-bit float, then S16, then U16; then a range
// that holds 44100 Hz; then the higher highest rate.
bool ranks_before(const ConfigRange& a, const ConfigRange& b);

// `ranges` best first (stable: equal ranges keep the device's order).
std::vector<ConfigRange> rank_configs(std::span<const ConfigRange> ranges);

// 44100 Hz when the range holds it, its highest rate otherwise.
uint32_t default_rate(const ConfigRange& range);

// The best range at its default rate; nothing for an empty list.
std::optional<StreamConfig> choose_default_config(std::span<const ConfigRange> ranges);

// The tries after the default configuration failed to build: the ranges best
// first, and for each its highest rate, then 44100 Hz when strictly inside
// the range, then its lowest rate.
std::vector<StreamConfig> fallback_configs(std::span<const ConfigRange> ranges);

}  // namespace sfxd::output
