#pragma once
// One playing source: pulled in blocks, converted to the mixer's channels and
// rate, and mixed in with its gain. Made on the main thread with every buffer
// and the resampler state it will need; render() and advance() run on the
// output worker and never allocate, lock or wait.
//
// The block it renders into before mixing is the rendering thread's, shared
// by every voice of up to 8 channels, since nothing in it outlives a render().
// Its buffers are bounded by the output block and the output's channel count,
// never by the source's rate: a source read holds at most kMaxReadSamples
// samples (or one frame of a wider source), and a block that needs more input
// takes several reads or skips it (Source::skip) where no filter reaches it.
// Its work per block is bounded too: the filter spans at most 2048 input
// frames, and a block reads at most kBlockSourceSamples source samples.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dsp/channel_map.hpp"
#include "dsp/resampler.hpp"
#include "dsp/source.hpp"

namespace sfxd::dsp {

class Voice {
public:
    // The most frames render() is asked for at once.
    static constexpr size_t kBlockFrames = 256;

    // Null when the source cannot play at all (no channels, a rate of 0, a rate
    // the resampler refuses): such a source counts as ended at once.
    static std::unique_ptr<Voice> create(std::unique_ptr<Source> source, uint16_t output_channels,
                                         uint32_t output_rate);

    // The sink's controls as read for one block.
    struct Controls {
        float volume;
        bool stopped;
    };
    struct Rendered {
        size_t frames;  // frames written or added at the start of `out`
        bool ended;     // the voice is done: its last frame is in this block
    };

    // Mixes up to `frames` (at most kBlockFrames) frames into `out`, which holds
    // the mixer's channels interleaved. With `assign` the frames are written
    // instead of added (the first voice of a block).
    Rendered render(float* out, size_t frames, bool assign, Controls controls) noexcept;

    // As render(), unheard: the voice moves on by the same frames, with the same
    // controls and ramps, and writes nothing. For a mixer over its time budget,
    // so it costs a small constant whatever the source: nothing is read or
    // filtered, the output instants jump and the input no filter window needs
    // any more is skipped at the source (a seek). The converter keeps the
    // history the next window still needs, so a voice rendered again goes on
    // exactly where it would have been, sample for sample: its next render
    // reads that window as a heard block would. A sound that ends unheard
    // ends in the block it would have ended in, or in the next one when its
    // end falls within the last half filter of the block (the input there is
    // kept for the window, not skipped).
    Rendered advance(size_t frames, Controls controls) noexcept;

    // What the voice gave the mix lately, before its gain: the peak magnitude
    // of its samples in the last heard block, or of earlier ones decayed by
    // kLevelDecay per heard block, whichever is larger. Silence measures 0.
    // kUnmeasured until the voice was first heard; an unheard block keeps
    // the level as it was. Worker side (read by the mixer to rank voices).
    float level() const { return level_; }
    static constexpr float kUnmeasured = -1.0f;
    static constexpr float kLevelDecay = 0.9f;

    // Bytes of the buffers this voice owns (the shared filter table aside).
    // Tests and the whole-chain fuzz target hold it to a bound for any header.
    size_t buffer_bytes() const;

    // Samples one source read may hold.
    static constexpr size_t kMaxReadSamples = 16384;
    // Source samples the widest filter spans: mono and stereo get the full
    // stretch (Resampler::kMaxStretch), wider sources a narrower filter.
    static constexpr size_t kFilterSourceSamples = 64 * 32 * 2;
    // Source samples one render() may read (each weighted by 1 + the output
    // channels when downmixed): a little more than a block at the widest
    // filter takes (advance() reads none). Beyond it
    // (thousands of channels, which no machine decodes in real time) the
    // block's further input is skipped and taken as silence, so that one voice
    // cannot stall the mix.
    static constexpr size_t kBlockSourceSamples = kBlockFrames * (kFilterSourceSamples + 256);

    Voice(std::unique_ptr<Source> source, ChannelMap map, std::optional<Resampler> resampler, uint32_t output_rate);

private:
    Rendered step(float* out, size_t frames, bool assign, Controls controls, bool heard) noexcept;
    // Converts up to `frames` more frames into the ready buffer (or, unheard,
    // only moves past them); returns how many.
    size_t pull(size_t frames, bool heard) noexcept;
    size_t pull_direct(size_t frames, bool heard) noexcept;
    size_t pull_resampled(size_t frames, bool heard) noexcept;
    size_t skip_resampled(size_t frames) noexcept;  // pull_resampled, unheard
    void measure(const float* samples, size_t count) noexcept;
    void refill() noexcept;  // the next source block, or silence for the tail
    // Reads up to `ask` frames (at most read_frames_) into raw_, charges the
    // block's read allowance, and downmixes them to `work` where the map
    // downmixes (where it does not, raw_ is the input). Returns the frames read.
    size_t read_into(float* work, size_t ask) noexcept;
    // Passes over up to `ask` frames at the source and leaves silence for
    // them at `input`; returns how many.
    size_t pass_as_silence(float* input, size_t ask) noexcept;
    void end_of_source() noexcept;
    size_t downmix_matrix_bytes() const;
    float* ready() noexcept;
    // The block a resampled voice converts into, or a direct one without a
    // downmix reads into: the thread's shared one, or the voice's own when
    // wider than it.
    float* block() noexcept;
    void begin_ramp(float target) noexcept;
    // The ramp's gain once `done` of its frames have played.
    float ramp_gain(size_t done) const noexcept;

    std::unique_ptr<Source> source_;
    ChannelMap map_;
    std::optional<Resampler> resampler_;
    size_t read_frames_;            // frames asked of the source per read, at most
    size_t input_frames_ = 0;       // frames the converter's input buffer holds
    size_t samples_left_ = 0;       // what the current block may still read, in frame_cost_ units
    size_t frame_cost_ = 1;         // one source frame read: its samples, times the downmix's work
    std::vector<float> raw_;        // source layout, read_frames_ frames (empty when the block is shared)
    std::vector<float> work_;       // downmixed (when downmixing): input_frames_ frames when
                                    // resampling, else one block
    std::vector<float> converted_;  // resampled, kBlockFrames frames (when resampling, unless shared)
    bool shares_block_ = false;     // block() is the thread's, not the voice's

    // Resampling state: unconsumed input in the work buffer, and the tail.
    size_t in_pos_ = 0;
    size_t in_len_ = 0;
    bool source_done_ = false;
    bool ended_ = false;
    uint64_t input_total_ = 0;
    uint64_t output_total_ = 0;
    uint64_t output_expected_ = 0;
    size_t flush_left_ = 0;

    // Gain: the current value, ramping from ramp_from_ to target_ along a
    // raised cosine of declick_frames_, of which ramp_left_ are still to play.
    size_t declick_frames_;
    bool started_ = false;
    bool stopping_ = false;
    float gain_ = 0.0f;
    float target_ = 0.0f;
    float ramp_from_ = 0.0f;
    size_t ramp_left_ = 0;

    float level_ = kUnmeasured;
};

}  // namespace sfxd::dsp
