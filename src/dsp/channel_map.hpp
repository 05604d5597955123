#pragma once
// How a source's channels reach the mixer's channels. Built on the main thread
// (it may allocate a downmix matrix); applied on the output worker in blocks.
//
// A voice carries min(source, output) channels through the rate conversion:
// more channels are downmixed before it (less work), fewer are spread after it.
//
// Fewer to more:
// - mono goes to every output channel at full level;
// - otherwise output channel c plays source channel c % source channels, so
//   every speaker sounds and nothing is lost (stereo to 4 channels: L R L R).
// More to fewer, each output a weighted average, so the level never rises:
// - to mono: the average of all channels;
// - 5.1 (FL FR FC LFE BL BR, the WAV order) and 7.1 (... SL SR) to stereo: the
//   ITU-R BS.775 downmix, centre and surrounds at -3 dB, LFE dropped, scaled so
//   that each output's weights sum to 1;
// - any other N to M: output c averages the source channels i with i % M == c.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sfxd::dsp {

class ChannelMap {
public:
    ChannelMap(uint16_t source_channels, uint16_t output_channels);

    uint16_t source_channels() const { return source_channels_; }
    uint16_t output_channels() const { return output_channels_; }
    // Channels between the downmix and the spread: min(source, output).
    uint16_t work_channels() const { return work_channels_; }
    bool downmixes() const { return source_channels_ > output_channels_; }

    // Source frames to work frames; only when downmixes(). `in` and `out` differ.
    void downmix(const float* in, float* out, size_t frames) const noexcept;

    // Work frames into output frames, times `gain`. With `assign` the output is
    // written, otherwise added to. A gain of 1 written over a same-layout output
    // copies the samples bit for bit.
    void spread(float* out, const float* in, size_t frames, float gain, bool assign) const noexcept;

    // Like spread, with the gain of frame f being gains[f]: a ramp towards a
    // new gain without a click.
    void spread_gains(float* out, const float* in, size_t frames, const float* gains, bool assign) const noexcept;

    // Weight of source channel `in` in output channel `out` of the downmix.
    float downmix_weight(uint16_t out, uint16_t in) const;

private:
    uint16_t source_channels_;
    uint16_t output_channels_;
    uint16_t work_channels_;
    std::vector<float> matrix_;  // output_channels x source_channels, when downmixing
};

}  // namespace sfxd::dsp
