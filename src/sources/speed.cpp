#include "sources/speed.hpp"

#include <cassert>
#include <cstdint>
#include <limits>
#include <utility>

namespace sfxd::sources {

SpeedAdapter::SpeedAdapter(std::unique_ptr<dsp::Source> input, float factor)
    : input_(std::move(input)), sample_rate_(0) {
    assert(input_);
    sample_rate_ = scaled_rate(input_->sample_rate(), factor);
}

uint32_t SpeedAdapter::scaled_rate(uint32_t rate, float factor) {
    // A float has 24 significant bits and any rate below 2^29 at most 29, so
    // for every real rate the product fits double's 53 bits exactly and the
    // truncation is that of the exact product (44100 x 1.5f is 66150).
    const double product = static_cast<double>(rate) * static_cast<double>(factor);
    if (!(product > 0.0)) return 0;  // also NaN
    constexpr double kMax = static_cast<double>(std::numeric_limits<uint32_t>::max());
    if (product >= kMax) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(product);
}

}  // namespace sfxd::sources
