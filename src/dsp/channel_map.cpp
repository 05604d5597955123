/*
 * Turns interleaved frames of one channel count into another in two stages around a working
 * layout. The constructor settles everything once: when there are more source than output channels
 * it fills a row-major weight matrix, one row per output, and otherwise leaves it empty. A
 * downmixing caller runs downmix() first, then spread() or spread_gains(), which take frames of
 * the working channel count, apply the gain and write or add to the output. The processing methods
 * are const and keep nothing between blocks.
 */
#include "dsp/channel_map.hpp"

#include <algorithm>
#include <type_traits>

namespace sfxd::dsp {
namespace {

constexpr float kMinus3dB = 0.70710678f;

// ITU-R BS.775 weights for 5.1 and 7.1 in WAV order to stereo, LFE dropped.
void fill_surround_to_stereo(std::vector<float>& m, uint16_t in) {
    enum : uint16_t { FL, FR, FC, LFE, BL, BR, SL, SR };
    // Row `out`, column `ch`: with 6 source channels, at(1, FC) is element 1 * 6 + 2 = 8.
    auto at = [&](uint16_t out, uint16_t ch) -> float& { return m[static_cast<size_t>(out) * in + ch]; };
    at(0, FL) = 1.0f;
    at(1, FR) = 1.0f;
    at(0, FC) = at(1, FC) = kMinus3dB;
    at(0, BL) = at(1, BR) = kMinus3dB;
    // With 6 channels there are no side columns: at(0, SL) would be element 6, the right output's
    // FL weight, and at(1, SR) element 13, past the 12 in the matrix.
    if (in == 8) {
        at(0, SL) = at(1, SR) = kMinus3dB;
    }
    (void)LFE;
}

}  // namespace

ChannelMap::ChannelMap(uint16_t source_channels, uint16_t output_channels)
    : source_channels_(source_channels),
      output_channels_(output_channels),
      work_channels_(std::min(source_channels, output_channels)) {
    if (!downmixes()) return;
    const uint16_t in = source_channels_;
    const uint16_t out = output_channels_;
    matrix_.assign(static_cast<size_t>(out) * in, 0.0f);
    if (out == 2 && (in == 6 || in == 8)) {
        fill_surround_to_stereo(matrix_, in);
    } else {
        // As in > out here, each output gets at least one source, so no row sums to 0 in the
        // division below.
        for (uint16_t i = 0; i < in; ++i) matrix_[static_cast<size_t>(i % out) * in + i] = 1.0f;
    }
    // Each output is a weighted average: its weights sum to 1.
    for (uint16_t o = 0; o < out; ++o) {
        float* row = &matrix_[static_cast<size_t>(o) * in];
        float sum = 0.0f;
        for (uint16_t i = 0; i < in; ++i) sum += row[i];
        // 5.1 to stereo: a row sums to 1 + 0.7071 + 0.7071 = 2.4142, giving weights of about
        // 0.414, 0.293 and 0.293. 5 to 2 channels: output 0 takes sources 0, 2 and 4 at 1/3 each,
        // output 1 takes 1 and 3 at 1/2.
        for (uint16_t i = 0; i < in; ++i) row[i] /= sum;
    }
}

float ChannelMap::downmix_weight(uint16_t out, uint16_t in) const {
    // The matrix is empty in this case, so it must not be indexed.
    if (!downmixes()) return out == in ? 1.0f : 0.0f;
    return matrix_[static_cast<size_t>(out) * source_channels_ + in];
}

void ChannelMap::downmix(const float* in, float* out, size_t frames) const noexcept {
    const size_t ic = source_channels_;
    const size_t oc = output_channels_;
    // The same result as the matrix row {0.5, 0.5}, without the inner loops.
    if (ic == 2 && oc == 1) {
        for (size_t f = 0; f < frames; ++f) out[f] = (in[2 * f] + in[2 * f + 1]) * 0.5f;
        return;
    }
    const float* m = matrix_.data();
    for (size_t f = 0; f < frames; ++f) {
        const float* x = in + f * ic;
        float* y = out + f * oc;
        for (size_t o = 0; o < oc; ++o) {
            const float* row = m + o * ic;
            float acc = 0.0f;
            for (size_t i = 0; i < ic; ++i) acc += row[i] * x[i];
            y[o] = acc;
        }
    }
}

namespace {

// Per-frame gain: constant, or one per frame.
struct ConstantGain {
    float gain;
    float operator()(size_t) const { return gain; }
};
struct FrameGains {
    const float* gains;
    float operator()(size_t f) const { return gains[f]; }
};

// Assign is a template parameter so that the choice is made at compile time, not for each sample
// in the inner loops.
template <bool Assign>
inline void put(float& target, float value) {
    if constexpr (Assign) {
        target = value;
    } else {
        target += value;
    }
}

template <bool Assign, typename Gain>
void spread_frames(float* out, const float* in, size_t frames, size_t wc, size_t oc, Gain gain) {
    if (wc == oc) {
        // One gain for the whole block lets frames and channels run as a single flat loop; a gain
        // per frame needs the nested one.
        if constexpr (std::is_same_v<Gain, ConstantGain>) {
            const float g = gain.gain;
            const size_t n = frames * oc;
            for (size_t i = 0; i < n; ++i) put<Assign>(out[i], g * in[i]);
        } else {
            for (size_t f = 0; f < frames; ++f) {
                const float g = gain(f);
                for (size_t c = 0; c < oc; ++c) put<Assign>(out[f * oc + c], g * in[f * wc + c]);
            }
        }
    } else if (wc == 1) {
        if (oc == 2) {
            for (size_t f = 0; f < frames; ++f) {
                const float v = gain(f) * in[f];
                put<Assign>(out[2 * f], v);
                put<Assign>(out[2 * f + 1], v);
            }
        } else {
            for (size_t f = 0; f < frames; ++f) {
                const float v = gain(f) * in[f];
                for (size_t c = 0; c < oc; ++c) put<Assign>(out[f * oc + c], v);
            }
        }
    } else {
        for (size_t f = 0; f < frames; ++f) {
            const float g = gain(f);
            // Reached only with 1 < wc < oc: 3 channels into 4 play sources 0, 1, 2, 0.
            for (size_t c = 0; c < oc; ++c) put<Assign>(out[f * oc + c], g * in[f * wc + c % wc]);
        }
    }
}

}  // namespace

void ChannelMap::spread(float* out, const float* in, size_t frames, float gain, bool assign) const noexcept {
    if (assign) {
        spread_frames<true>(out, in, frames, work_channels_, output_channels_, ConstantGain{gain});
    } else {
        spread_frames<false>(out, in, frames, work_channels_, output_channels_, ConstantGain{gain});
    }
}

// `gains` must hold at least `frames` values, one for each frame and shared by its channels.
void ChannelMap::spread_gains(float* out, const float* in, size_t frames, const float* gains,
                              bool assign) const noexcept {
    if (assign) {
        spread_frames<true>(out, in, frames, work_channels_, output_channels_, FrameGains{gains});
    } else {
        spread_frames<false>(out, in, frames, work_channels_, output_channels_, FrameGains{gains});
    }
}

}  // namespace sfxd::dsp
