#pragma once
// Endless repeat: the input end to end, then again from its start, without a
// gap, forever. An input with no samples at all ends at once.
//
// The input's samples are kept as they are first produced and later passes
// replay them from memory, so the input is decoded once. Everything that
// allocates happens in the constructor, on the main thread: the store is sized
// from the input's remaining_frames() and the first block is produced there
// (which also tells an empty input apart at once). When the input cannot say
// how long it is, it is decoded whole in the constructor instead. Later
// samples of the first pass are produced on the output worker, into memory
// reserved here.
//
// remaining_frames() is trusted as an upper bound: an input that yields more
// than it announced is repeated at the announced length. An input of unknown
// length must end (an endless one, such as another repeat, would be decoded
// into memory without end).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dsp/source.hpp"

namespace sfxd::sources {

class RepeatAdapter final : public dsp::Source {
public:
    explicit RepeatAdapter(std::unique_ptr<dsp::Source> input);

    uint16_t channels() const override { return channels_; }
    uint32_t sample_rate() const override { return sample_rate_; }

    // Writes `frames` frames, continuing from the start within the same call
    // where a pass ends; 0 for an input without samples.
    size_t read(float* out, size_t frames) override;

    // Index arithmetic once the first pass is stored; during the first pass the
    // frames passed over are still decoded into the store (once per sound, so
    // at most the input's length in all), since later passes replay them.
    uint64_t skip(uint64_t frames) override;

    // 0 for an input without samples; otherwise endless, which no count states.
    std::optional<uint64_t> remaining_frames() const override;

    // Frames the first block produced in the constructor holds.
    static constexpr size_t kFirstBlockFrames = 1024;

private:
    // Decodes up to `frames` more frames of the first pass into the store.
    void decode_more(size_t frames);

    std::unique_ptr<dsp::Source> input_;
    uint16_t channels_;
    uint32_t sample_rate_;
    std::vector<float> store_;     // interleaved; its size is the capacity in samples
    size_t capacity_frames_ = 0;   // frames the store can hold
    size_t stored_frames_ = 0;     // frames of the first pass produced so far
    size_t cursor_frames_ = 0;     // next frame to write, in [0, stored_frames_]
    bool input_ended_ = false;     // the first pass is complete
};

}  // namespace sfxd::sources
