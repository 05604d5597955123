/*
 * Puts a libspeexdsp resampler state behind a move-only C++ class. create() builds the state and
 * fixes the reduced rate ratio and the flush length. process() then advances the filter history
 * held in that state, so the blocks of one stream must pass through one object in order. The two
 * sizing functions are integer arithmetic on the ratio alone and leave the state untouched.
 */
#include "reference/speex_resampler.hpp"

#include <speex/speex_resampler.h>

#include <limits>
#include <numeric>
#include <utility>

namespace sfxd::output {

void SpeexResampler::Deleter::operator()(SpeexResamplerState_* state) const noexcept { speex_resampler_destroy(state); }

Result<SpeexResampler> SpeexResampler::create(uint16_t channels, uint32_t in_rate, uint32_t out_rate, int quality) {
    // Non-zero rates also keep the sizing functions from dividing by zero.
    if (channels == 0 || in_rate == 0 || out_rate == 0) {
        return fail("resampler needs channels and non-zero rates");
    }
    int err = RESAMPLER_ERR_SUCCESS;
    SpeexResamplerState* state = speex_resampler_init(channels, in_rate, out_rate, quality, &err);
    if (state == nullptr || err != RESAMPLER_ERR_SUCCESS) {
        if (state != nullptr) speex_resampler_destroy(state);
        return fail(speex_resampler_strerror(err));
    }
    // Drop the filter's leading delay: the first output frame is the first input
    // instant, not half a filter length of silence.
    speex_resampler_skip_zeros(state);
    const int latency = speex_resampler_get_input_latency(state);
    // 44100 to 48000 has divisor 300, which leaves 147 / 160.
    const uint32_t divisor = std::gcd(in_rate, out_rate);
    // One frame more than the latency covers the rounding of the last position.
    const size_t flush = static_cast<size_t>(latency > 0 ? latency : 0) + 1;
    return SpeexResampler(state, channels, in_rate / divisor, out_rate / divisor, flush);
}

SpeexResampler::SpeexResampler(SpeexResamplerState_* state, uint16_t channels, uint32_t num, uint32_t den, size_t flush)
    : state_(state), channels_(channels), in_rate_num_(num), out_rate_den_(den), flush_frames_(flush) {}

// The moved-from object holds a null state, so process() must not be called on it.
SpeexResampler::SpeexResampler(SpeexResampler&& other) noexcept = default;
SpeexResampler& SpeexResampler::operator=(SpeexResampler&& other) noexcept = default;
SpeexResampler::~SpeexResampler() = default;

void SpeexResampler::process(const float* in, size_t& in_frames, float* out, size_t& out_frames) noexcept {
    constexpr size_t kMax = std::numeric_limits<spx_uint32_t>::max();
    // Speex counts frames in 32 bits. A larger block is clamped, and the counts handed back tell
    // the caller to come again with the rest.
    spx_uint32_t in_len = static_cast<spx_uint32_t>(in_frames < kMax ? in_frames : kMax);
    spx_uint32_t out_len = static_cast<spx_uint32_t>(out_frames < kMax ? out_frames : kMax);
    speex_resampler_process_interleaved_float(state_.get(), in, &in_len, out, &out_len);
    in_frames = in_len;
    out_frames = out_len;
}

uint64_t SpeexResampler::expected_output(uint64_t input_frames) const {
    // ceil(input_frames * den / num) without overflowing the product.
    const uint64_t whole = input_frames / in_rate_num_;
    // rest is below in_rate_num_, so its product with a 32-bit rate fits 64 bits. At 147 / 160,
    // 1000 frames give whole 6 and rest 118: 960 + 129 = 1089.
    const uint64_t rest = input_frames % in_rate_num_;
    return whole * out_rate_den_ + (rest * out_rate_den_ + in_rate_num_ - 1) / in_rate_num_;
}

size_t SpeexResampler::input_for_output(size_t out_frames) const {
    // Rounds up: at 147 / 160, 480 output frames need 441, returned as 442 with the spare frame.
    const uint64_t need = (static_cast<uint64_t>(out_frames) * in_rate_num_ + out_rate_den_ - 1) / out_rate_den_;
    return static_cast<size_t>(need) + 1;
}

}  // namespace sfxd::output
