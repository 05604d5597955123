#pragma once
// Endless repeat: the input end to end, then again from its start, without a
// gap, forever. An input with no samples at all ends at once.
//
// An input that can rewind (Source::rewind(), the WAV decoder over the
// library's shared bytes) and says how long it is is replayed from its own
// bytes: rewound at every seam, nothing stored, and a skip of any length is
// index arithmetic plus one seek in it, so neither memory nor the worker's
// time per block grows with the file. The input repeats from its first frame.
//
// Any other input is kept as it is first produced and later passes replay it
// from memory, so it is decoded once. Everything that allocates happens in the
// constructor, on the main thread: the store is sized from the input's
// remaining_frames() and the first block is produced there (which also tells
// an empty input apart at once). When the input cannot say how long it is, it
// is decoded whole in the constructor instead. Later samples of the first pass
// are produced on the output worker, into memory reserved here (a skip over
// them decodes them too, since later passes replay them).
//
// remaining_frames() is trusted as an upper bound: an input that yields more
// than it announced is repeated at the announced length, one that yields less
// at the length it gave. An input of unknown length must end (an endless one,
// such as another repeat, would be decoded into memory without end).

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

    // Over a rewinding input: the whole passes in it are dropped by arithmetic
    // and the rest is the input's own skip (a seek). Over a stored one: index
    // arithmetic once the first pass is stored; during the first pass the
    // frames passed over are still decoded into the store (once per sound, so
    // at most the input's length in all), since later passes replay them.
    uint64_t skip(uint64_t frames) override;

    // 0 for an input without samples; otherwise endless, which no count states.
    std::optional<uint64_t> remaining_frames() const override;

    // Bytes of the decoded store: 0 over a rewinding input.
    size_t store_bytes() const { return store_.capacity() * sizeof(float); }

    // Frames the first block produced in the constructor holds.
    static constexpr size_t kFirstBlockFrames = 1024;

private:
    // Decodes up to `frames` more frames of the first pass into the store.
    void decode_more(size_t frames);
    // Over a rewinding input: the seam, where a pass that ended starts again.
    void wrap_replay() noexcept;
    size_t read_replayed(float* out, size_t frames);
    uint64_t skip_replayed(uint64_t frames);

    std::unique_ptr<dsp::Source> input_;
    uint16_t channels_;
    uint32_t sample_rate_;
    std::vector<float> store_;    // interleaved; its size is the capacity in samples
    size_t capacity_frames_ = 0;  // frames the store can hold
    size_t stored_frames_ = 0;    // frames of the first pass produced so far
    size_t cursor_frames_ = 0;    // next frame to write, in [0, stored_frames_]
    bool input_ended_ = false;    // the first pass is complete
    // Over a rewinding input, instead of the store: the length of one pass
    // (0 once the input gave nothing) and the input's position in it.
    bool replays_ = false;
    uint64_t pass_frames_ = 0;
    uint64_t pass_position_ = 0;
};

}  // namespace sfxd::sources
