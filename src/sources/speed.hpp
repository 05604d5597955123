#pragma once
// Pitch as a playback-rate change: the same samples, reported at a scaled
// sample rate, so that the mixer's rate conversion plays them faster or slower.

#include <memory>

#include "dsp/source.hpp"

namespace sfxd::sources {

class SpeedAdapter final : public dsp::Source {
public:
    SpeedAdapter(std::unique_ptr<dsp::Source> input, float factor);

    uint16_t channels() const override { return input_->channels(); }
    uint32_t sample_rate() const override { return sample_rate_; }
    std::optional<uint64_t> remaining_frames() const override { return input_->remaining_frames(); }

    // The input's block read itself: one virtual call per block, none per sample.
    size_t read(float* out, size_t frames) override { return input_->read(out, frames); }
    uint64_t skip(uint64_t frames) override { return input_->skip(frames); }
    bool rewind() override { return input_->rewind(); }

    // `rate` x `factor` computed in double (the float factor widened exactly),
    // truncated towards zero. Products beyond 32 bits saturate; a NaN or
    // negative factor gives 0, a rate the mixer treats as ended.
    static uint32_t scaled_rate(uint32_t rate, float factor);

private:
    std::unique_ptr<dsp::Source> input_;
    uint32_t sample_rate_;
};

}  // namespace sfxd::sources
