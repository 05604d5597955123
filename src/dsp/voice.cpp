#include "dsp/voice.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

namespace sfxd::dsp {
namespace {

// Stops and volume changes ramp over 3 ms: short enough to feel
// immediate, long enough that an abrupt cut does not pop. The ramp is a
// raised cosine, smooth at both ends: a straight line's corners splatter
// some 30 dB more energy above 4 kHz.
constexpr uint32_t kDeclickMilliseconds = 3;

// One block of frames for the voice being rendered: what a resampled voice
// converts into, or a direct one reads into, goes into the mix within the same
// render() and is never kept, so the voices a thread renders share it instead
// of each holding its own (a kilobyte or more a voice). Zero-initialised
// thread storage: nothing is allocated for it, on the worker or anywhere.
constexpr size_t kSharedBlockChannels = 8;
thread_local std::array<float, Voice::kBlockFrames * kSharedBlockChannels> t_block;

size_t declick_frames_for(uint32_t rate) {
    const size_t frames = static_cast<size_t>(rate) * kDeclickMilliseconds / 1000;
    return std::clamp<size_t>(frames, 1, Voice::kBlockFrames);
}

}  // namespace

std::unique_ptr<Voice> Voice::create(std::unique_ptr<Source> source, uint16_t output_channels, uint32_t output_rate) {
    if (!source || output_channels == 0 || output_rate == 0) return nullptr;
    const uint16_t channels = source->channels();
    const uint32_t rate = source->sample_rate();
    if (channels == 0 || rate == 0) return nullptr;
    ChannelMap map(channels, output_channels);
    std::optional<Resampler> resampler;
    if (rate != output_rate) {
        // Every input frame a filter spans is read and downmixed: for a source
        // of more than two channels the filter widens less, so that one output
        // frame reads no more than about kFilterSourceSamples samples (64
        // taps at the least).
        const double widest = static_cast<double>(kFilterSourceSamples) / (64.0 * channels);
        auto made = Resampler::create(map.work_channels(), rate, output_rate, Resampler::Kernel::best, widest);
        if (!made) return nullptr;
        resampler.emplace(std::move(made).value());
    }
    return std::make_unique<Voice>(std::move(source), std::move(map), std::move(resampler), output_rate);
}

Voice::Voice(std::unique_ptr<Source> source, ChannelMap map, std::optional<Resampler> resampler, uint32_t output_rate)
    : source_(std::move(source)),
      map_(std::move(map)),
      resampler_(std::move(resampler)),
      read_frames_(kBlockFrames),
      declick_frames_(declick_frames_for(output_rate)) {
    const size_t source_channels = map_.source_channels();
    const size_t work_channels = map_.work_channels();
    // A downmix weighs every source sample once per output channel.
    frame_cost_ = source_channels * (map_.downmixes() ? 1 + map_.output_channels() : 1);
    // A read never holds more than kMaxReadSamples samples (or one frame, for a
    // source wider than that), whatever the source's rate and channel count: a
    // block that needs more input takes several reads.
    const size_t most = std::max<size_t>(1, kMaxReadSamples / source_channels);
    if (resampler_) {
        // One read per block where that fits: a resampling voice reads what one
        // output block consumes, so it seldom needs a second read.
        read_frames_ = std::min(std::max(kBlockFrames, resampler_->input_for_output(kBlockFrames)), most);
        raw_.assign(read_frames_ * source_channels, 0.0f);
        input_frames_ = read_frames_;
        if (map_.downmixes()) {
            // At least a block, so that input taken as silence goes in large pieces.
            input_frames_ = std::max(read_frames_, kBlockFrames);
            work_.assign(input_frames_ * work_channels, 0.0f);
        }
        shares_block_ = work_channels <= kSharedBlockChannels;
        if (!shares_block_) converted_.assign(kBlockFrames * work_channels, 0.0f);
    } else if (map_.downmixes()) {
        read_frames_ = std::min(kBlockFrames, most);
        raw_.assign(read_frames_ * source_channels, 0.0f);
        work_.assign(kBlockFrames * work_channels, 0.0f);
    } else {
        // No more source channels than output ones: the block fits the output's size.
        shares_block_ = source_channels <= kSharedBlockChannels;
        if (!shares_block_) raw_.assign(kBlockFrames * source_channels, 0.0f);
    }
}

size_t Voice::buffer_bytes() const {
    const size_t floats = raw_.capacity() + work_.capacity() + converted_.capacity();
    return floats * sizeof(float) + (resampler_ ? resampler_->buffer_bytes() : 0) + downmix_matrix_bytes();
}

size_t Voice::downmix_matrix_bytes() const {
    // The channel map's matrix: output x source channels, when downmixing.
    if (!map_.downmixes()) return 0;
    return static_cast<size_t>(map_.output_channels()) * map_.source_channels() * sizeof(float);
}

float* Voice::block() noexcept {
    if (shares_block_) return t_block.data();
    return resampler_ ? converted_.data() : raw_.data();
}

float* Voice::ready() noexcept {
    if (resampler_) return block();
    return map_.downmixes() ? work_.data() : block();
}

size_t Voice::pull(size_t frames, bool heard) noexcept {
    if (ended_) return 0;
    return resampler_ ? pull_resampled(frames, heard) : pull_direct(frames, heard);
}

size_t Voice::pull_direct(size_t frames, bool heard) noexcept {
    size_t got = 0;
    if (!heard) {
        got = static_cast<size_t>(std::min<uint64_t>(source_->skip(frames), frames));
    } else if (!map_.downmixes()) {
        got = std::min(source_->read(block(), frames), frames);  // a misbehaving source must not overrun us
    } else {
        // In reads of read_frames_, each downmixed into its place in the block.
        const size_t wc = map_.work_channels();
        const size_t sc = frame_cost_;
        while (got < frames) {
            if (samples_left_ < sc) {
                // This block has read all it may: the rest passes as silence.
                got += pass_as_silence(work_.data() + got * wc, frames - got);
                break;
            }
            const size_t ask = std::min({read_frames_, frames - got, samples_left_ / sc});
            const size_t n = read_into(work_.data() + got * wc, ask);
            got += n;
            if (n < ask) break;
        }
    }
    if (got < frames) ended_ = true;
    return got;
}

size_t Voice::read_into(float* work, size_t ask) noexcept {
    const size_t got = std::min(source_->read(raw_.data(), ask), ask);  // a misbehaving source must not overrun us
    samples_left_ -= got * frame_cost_;
    if (map_.downmixes()) map_.downmix(raw_.data(), work, got);
    return got;
}

size_t Voice::pass_as_silence(float* input, size_t ask) noexcept {
    const size_t passed = static_cast<size_t>(std::min<uint64_t>(source_->skip(ask), ask));
    std::fill(input, input + passed * map_.work_channels(), 0.0f);
    return passed;
}

void Voice::end_of_source() noexcept {
    source_done_ = true;
    output_expected_ = resampler_->expected_output(input_total_);
    flush_left_ = resampler_->flush_frames();
}

void Voice::refill() noexcept {
    Resampler& resampler = *resampler_;
    in_pos_ = 0;
    in_len_ = 0;
    if (!source_done_) {
        // Input that no output instant's filter reaches (extreme ratios, or a
        // voice that went unheard) is passed over at the source, not read.
        if (const uint64_t gap = resampler.unused_input(); gap > 0) {
            const uint64_t passed = std::min(source_->skip(gap), gap);
            resampler.skip_input(passed);
            input_total_ += passed;
            if (passed < gap) end_of_source();
        }
    }
    if (!source_done_) {
        // What the next output frame needs, in one read where it fits.
        const size_t wanted = std::max(resampler.input_wanted(), kBlockFrames);
        const size_t sc = frame_cost_;
        if (samples_left_ < sc) {
            // This block has read all it may (a source of thousands of channels
            // at an extreme ratio): its further input passes as silence, so the
            // block still costs no more than kBlockSourceSamples.
            const size_t ask = std::min(wanted, input_frames_);
            const size_t passed = pass_as_silence(map_.downmixes() ? work_.data() : raw_.data(), ask);
            in_len_ = passed;
            input_total_ += passed;
            if (passed < ask) end_of_source();
            if (passed > 0) return;
        } else {
            const size_t ask = std::min({read_frames_, wanted, samples_left_ / sc});
            const size_t got = read_into(work_.data(), ask);
            in_len_ = got;
            input_total_ += got;
            if (got < ask) end_of_source();
            if (got > 0) return;
        }
    }
    if (flush_left_ > 0) {
        // After the end, silence pushes the filter's tail out.
        float* input = map_.downmixes() ? work_.data() : raw_.data();
        const size_t zeros = std::min(flush_left_, read_frames_);
        std::fill(input, input + zeros * map_.work_channels(), 0.0f);
        in_len_ = zeros;
        flush_left_ -= zeros;
    }
}

size_t Voice::skip_resampled(size_t frames) noexcept {
    Resampler& resampler = *resampler_;
    // The output instants jump, and the input no window reaches any more is
    // passed over: first what was read and not yet converted, then at the
    // source. The history the next window still needs stays, and nothing
    // else is read: the next heard block reads the rest of that window, as
    // it would have had the voice been heard all along.
    size_t jump = frames;
    if (source_done_) {
        jump = static_cast<size_t>(
            std::min<uint64_t>(jump, output_expected_ > output_total_ ? output_expected_ - output_total_ : 0));
    }
    resampler.skip_output(jump);
    output_total_ += jump;
    if (!source_done_) {
        const size_t buffered = in_len_ - in_pos_;
        const size_t passed = static_cast<size_t>(std::min<uint64_t>(resampler.unused_input(), buffered));
        resampler.skip_input(passed);
        in_pos_ += passed;
        if (in_pos_ == in_len_) {
            if (const uint64_t gap = resampler.unused_input(); gap > 0) {
                const uint64_t skipped = std::min(source_->skip(gap), gap);
                resampler.skip_input(skipped);
                input_total_ += skipped;
                if (skipped < gap) end_of_source();
            }
        }
    }
    if (source_done_ && output_total_ >= output_expected_) ended_ = true;
    return jump;
}

size_t Voice::pull_resampled(size_t frames, bool heard) noexcept {
    if (!heard) return skip_resampled(frames);
    Resampler& resampler = *resampler_;
    const size_t wc = map_.work_channels();
    const float* input = map_.downmixes() ? work_.data() : raw_.data();
    float* output = block();
    size_t produced = 0;
    while (produced < frames) {
        if (source_done_ && output_total_ >= output_expected_) {
            ended_ = true;  // every frame that covers the sound is out
            break;
        }
        if (in_pos_ == in_len_) refill();
        size_t room = frames - produced;
        if (source_done_) {
            const uint64_t left = output_expected_ > output_total_ ? output_expected_ - output_total_ : 0;
            room = static_cast<size_t>(std::min<uint64_t>(room, left));
        }
        // The converter may hold input back; with nothing left to give it, it
        // still drains what it holds.
        size_t consumed = in_len_ - in_pos_;
        size_t written = room;
        resampler.process(input + in_pos_ * wc, consumed, output + produced * wc, written);
        in_pos_ += consumed;
        produced += written;
        output_total_ += written;
        if (consumed == 0 && written == 0) {
            ended_ = true;  // spent (or stuck): end rather than spin
            break;
        }
    }
    if (source_done_ && output_total_ >= output_expected_) ended_ = true;
    return produced;
}

void Voice::begin_ramp(float target) noexcept {
    ramp_from_ = gain_;
    target_ = target;
    ramp_left_ = declick_frames_;
}

float Voice::ramp_gain(size_t done) const noexcept {
    const double x = static_cast<double>(done) / static_cast<double>(declick_frames_);
    const double shape = 0.5 - 0.5 * std::cos(std::numbers::pi * x);
    return ramp_from_ + (target_ - ramp_from_) * static_cast<float>(shape);
}

void Voice::measure(const float* samples, size_t count) noexcept {
    // The peak magnitude, on the bit patterns: with the sign cleared, floats
    // order as their (non-negative) 32-bit integers do, and a signed integer
    // compare exists in every vector unit, where a float max reduction would
    // need relaxed floating-point rules to vectorise. Four lanes, four apart,
    // so that the compares do not wait on each other.
    using Lanes = int32_t __attribute__((vector_size(16)));
    const Lanes magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    Lanes peaks[4] = {};
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        for (size_t k = 0; k < 4; ++k) {
            Lanes bits;
            std::memcpy(&bits, samples + i + 4 * k, sizeof bits);
            bits &= magnitude;
            peaks[k] = bits > peaks[k] ? bits : peaks[k];
        }
    }
    int32_t peak = 0;
    for (const Lanes& lanes : peaks) {
        for (size_t k = 0; k < 4; ++k) peak = std::max(peak, lanes[k]);
    }
    for (; i < count; ++i) {
        int32_t bits;
        std::memcpy(&bits, samples + i, sizeof bits);
        peak = std::max(peak, bits & 0x7fffffff);
    }
    // Infinities and NaNs measure as the largest finite float, so that a
    // level times a volume of 0 is still 0.
    peak = std::min(peak, 0x7f7fffff);
    float block_level;
    std::memcpy(&block_level, &peak, sizeof block_level);
    const float held = level_ > 0.0f ? level_ * kLevelDecay : 0.0f;
    level_ = std::max(block_level, held);
}

Voice::Rendered Voice::render(float* out, size_t frames, bool assign, Controls controls) noexcept {
    return step(out, frames, assign, controls, true);
}

Voice::Rendered Voice::advance(size_t frames, Controls controls) noexcept {
    return step(nullptr, frames, false, controls, false);
}

Voice::Rendered Voice::step(float* out, size_t frames, bool assign, Controls controls, bool heard) noexcept {
    samples_left_ = kBlockSourceSamples;  // unheard, nothing is read
    if (!started_) {
        // Not one frame played yet: the gain holds from the very first sample.
        if (controls.stopped) return {0, true};
        started_ = true;
        gain_ = target_ = controls.volume;
    }
    if (controls.stopped && !stopping_) {
        stopping_ = true;
        if (gain_ == 0.0f && ramp_left_ == 0) return {0, true};
        begin_ramp(0.0f);
    } else if (!stopping_) {
        if (controls.volume != target_) begin_ramp(controls.volume);
    }

    size_t want = std::min(frames, kBlockFrames);
    if (stopping_) {
        // Only the fade itself is played.
        if (ramp_left_ == 0 && gain_ == 0.0f) return {0, true};
        want = std::min(want, ramp_left_);
    }

    const size_t got = pull(want, heard);
    // The ramp's last frame is played at exactly the target gain, with the
    // steady frames after it, so a fade ends in true silence.
    const size_t ramped = std::min(got, ramp_left_);
    const bool completes = ramped > 0 && ramped == ramp_left_;
    const size_t stepped = completes ? ramped - 1 : ramped;
    const size_t done = declick_frames_ - ramp_left_;  // ramp frames played before this block
    const float gain = completes ? target_ : stepped > 0 ? ramp_gain(done + stepped) : gain_;
    if (heard) {
        const float* in = ready();
        const size_t oc = map_.output_channels();
        const size_t wc = map_.work_channels();
        measure(in, got * wc);
        if (stepped > 0) {
            float gains[kBlockFrames];
            for (size_t f = 0; f < stepped; ++f) gains[f] = ramp_gain(done + f + 1);
            map_.spread_gains(out, in, stepped, gains, assign);
        }
        const size_t steady = got - stepped;
        if (steady > 0 && (assign || gain != 0.0f)) {
            map_.spread(out + stepped * oc, in + stepped * wc, steady, gain, assign);
        }
    }
    ramp_left_ -= ramped;
    gain_ = gain;
    const bool faded = stopping_ && ramp_left_ == 0;
    return {got, ended_ || faded};
}

}  // namespace sfxd::dsp
