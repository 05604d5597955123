/*
 * Reduces a device's ranges to concrete configurations through one comparison, ranks_before.
 * choose_default_config takes only the winner, while fallback_configs walks the whole ranking;
 * both leave the caller's list in its own order.
 */
#include "output/stream_config.hpp"

#include <algorithm>

namespace sfxd::output {

namespace {

// Lower is better; each test decides only when the earlier ones tie.
int channel_class(uint16_t channels) {
    if (channels == 2) return 0;
    if (channels == 1) return 1;
    return 2;
}

int format_class(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32: return 0;
        case SampleFormat::S16: return 1;
        case SampleFormat::U16: return 2;
        default: return 3;
    }
}

bool holds_preferred_rate(const ConfigRange& range) {
    return range.min_rate <= kPreferredRate && kPreferredRate <= range.max_rate;
}

}  // namespace

bool ranks_before(const ConfigRange& a, const ConfigRange& b) {
    if (channel_class(a.channels) != channel_class(b.channels)) {
        return channel_class(a.channels) < channel_class(b.channels);
    }
    // Counts can differ here only outside stereo and mono: 6 channels go before 4.
    if (a.channels != b.channels) return a.channels > b.channels;
    if (format_class(a.format) != format_class(b.format)) return format_class(a.format) < format_class(b.format);
    if (holds_preferred_rate(a) != holds_preferred_rate(b)) return holds_preferred_rate(a);
    // Strictly greater, so equal ranges compare false both ways, as std::stable_sort and
    // std::min_element require. min_rate is not compared: 8000-48000 and 32000-48000 tie.
    return a.max_rate > b.max_rate;
}

std::vector<ConfigRange> rank_configs(std::span<const ConfigRange> ranges) {
    std::vector<ConfigRange> ranked(ranges.begin(), ranges.end());
    std::stable_sort(ranked.begin(), ranked.end(), ranks_before);
    return ranked;
}

uint32_t default_rate(const ConfigRange& range) {
    return holds_preferred_rate(range) ? kPreferredRate : range.max_rate;
}

std::optional<StreamConfig> choose_default_config(std::span<const ConfigRange> ranges) {
    if (ranges.empty()) return std::nullopt;
    // The first of tied ranges wins, the same one rank_configs puts in front.
    const ConfigRange best = *std::min_element(ranges.begin(), ranges.end(), ranks_before);
    return StreamConfig{best.channels, best.format, default_rate(best)};
}

std::vector<StreamConfig> fallback_configs(std::span<const ConfigRange> ranges) {
    std::vector<StreamConfig> tries;
    for (const ConfigRange& range : rank_configs(ranges)) {
        // 8000-48000 gives 48000, 44100, 8000. Repeats are kept: a range of 48000 alone gives
        // 48000 twice, and the default configuration comes up again among the tries.
        tries.push_back({range.channels, range.format, range.max_rate});
        if (range.min_rate < kPreferredRate && kPreferredRate < range.max_rate) {
            tries.push_back({range.channels, range.format, kPreferredRate});
        }
        tries.push_back({range.channels, range.format, range.min_rate});
    }
    return tries;
}

}  // namespace sfxd::output
