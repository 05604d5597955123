/*
 * Checks that a play chain built over WAV bytes has the right rate, length, samples and memory
 * footprint, and that bytes the decoder cannot read are refused with one error. The success tests
 * encode a counting signal, build a chain and pull it through a single read, so an output sample's
 * position tells which value it must hold. One goes through open_play_chain; another decodes first
 * and wraps the decoder before build_play_chain, to reach the path where a loop has to store its
 * samples.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sources/memory_reader.hpp"
#include "sources/play_chain.hpp"
#include "sources/wav_decoder.hpp"
#include "support/wav_file.hpp"

namespace sfxd::sources {
namespace {

// Frame f holds f / 64 on every channel (exact in 16 bits), so a wrap shows.
std::string counting_wav(uint16_t channels, uint32_t rate, uint32_t frames) {
    test::AudioBuffer audio{static_cast<int>(rate), channels, {}};
    for (uint32_t f = 0; f < frames; ++f) {
        for (uint16_t c = 0; c < channels; ++c) audio.samples.push_back(static_cast<float>(f % 64) / 64.0f);
    }
    return test::encode_wav(audio);
}

// Up to `frames` frames in one read (the adapters' own tests cover block edges).
std::vector<float> chain_output(dsp::Source& source, size_t frames) {
    std::vector<float> out(frames * source.channels());
    // The buffer is sized for the whole request, then cut to the frames the read returned, so its
    // size tells the caller how many arrived.
    out.resize(source.read(out.data(), frames) * source.channels());
    return out;
}

// expected_rate is rate times pitch, such as 44100 * 1.5 = 66150: pitch shows as a changed sample
// rate and leaves the samples alone.
struct ChainCase {
    const char* name;
    uint16_t channels;
    uint32_t rate;
    uint32_t frames;
    ChainShape shape;
    uint32_t expected_rate;
};

TEST(PlayChain, BuildsEachShapeOverTheSharedBytesAndStoresNothing) {
    const ChainCase cases[] = {
        {"one-shot at pitch 1", 1, 44100, 300, {1.0f, false}, 44100},
        {"one-shot stereo at pitch 1.5", 2, 44100, 300, {1.5f, false}, 66150},
        {"loop at pitch 1", 1, 48000, 300, {1.0f, true}, 48000},
        {"loop stereo at pitch 0.5", 2, 44100, 1500, {0.5f, true}, 22050},
        {"one-shot of no frames", 1, 44100, 0, {1.0f, false}, 44100},
        {"loop of no frames", 2, 44100, 0, {2.0f, true}, 88200},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = counting_wav(c.channels, c.rate, c.frames);
        auto chain = open_play_chain(MemoryReader::copy_of(file), c.shape);
        ASSERT_TRUE(chain.ok()) << chain.error();
        dsp::Source& source = *chain->source;
        EXPECT_EQ(chain->footprint_bytes, 0u) << "the decoder rewinds in the shared bytes";
        EXPECT_EQ(source.channels(), c.channels);
        EXPECT_EQ(source.sample_rate(), c.expected_rate);

        // A loop of no frames has nothing to repeat, so it must report 0 frames left like a
        // one-shot; an endless chain reports nullopt.
        const bool endless = c.shape.loop && c.frames > 0;
        EXPECT_EQ(source.remaining_frames(), endless ? std::nullopt : std::optional<uint64_t>(c.frames));
        // Two passes and 5 frames more: 300 frames give a request of 605, which crosses the loop
        // point twice.
        const size_t asked = 2 * c.frames + 5;
        const std::vector<float> out = chain_output(source, asked);
        ASSERT_EQ(out.size(), (endless ? asked : c.frames) * c.channels);
        for (size_t i = 0; i < out.size(); ++i) {
            const size_t frame = i / c.channels;
            // With 300 frames, frame 300 must be 0 after the wrap, where an unbroken count would
            // give 44 / 64. The modulo by c.frames never sees 0, because out is empty in those
            // cases.
            ASSERT_EQ(out[i], static_cast<float>(frame % c.frames % 64) / 64.0f) << "sample " << i;
        }
    }
}

// Both loop settings must pass on the decoder's error, so a caller meets the same message
// whichever shape it asks for.
TEST(PlayChain, RefusesWhatTheDecoderRefusesForEitherShape) {
    test::WavFormat bad_tag;
    bad_tag.format_tag_field = 2;
    const std::string refused[] = {
        "",
        "RIFF",
        std::string(64, '\0'),
        counting_wav(1, 44100, 10).substr(0, 30),  // cut inside "fmt "
        test::encode_wav(test::make_silence(0.01), bad_tag),
    };
    for (const std::string& bytes : refused) {
        for (const bool loop : {false, true}) {
            SCOPED_TRACE(testing::Message() << bytes.size() << " bytes, loop " << loop);
            auto chain = open_play_chain(MemoryReader::copy_of(bytes), ChainShape{1.0f, loop});
            ASSERT_FALSE(chain.ok());
            EXPECT_EQ(chain.error(), kUnrecognizedFormat);
        }
    }
}

// The decoder behind a wall: no rewind, and its length told or hidden.
class Unrewindable final : public dsp::Source {
public:
    Unrewindable(std::unique_ptr<dsp::Source> input, bool tells_length)
        : input_(std::move(input)), tells_length_(tells_length) {}
    uint16_t channels() const override { return input_->channels(); }
    uint32_t sample_rate() const override { return input_->sample_rate(); }
    size_t read(float* out, size_t frames) override { return input_->read(out, frames); }
    // nullopt hides the length, but the end of the input still shows in what read returns.
    std::optional<uint64_t> remaining_frames() const override {
        return tells_length_ ? input_->remaining_frames() : std::nullopt;
    }

private:
    std::unique_ptr<dsp::Source> input_;
    bool tells_length_;
};

// A loop over an input that cannot rewind keeps one pass decoded, whether or
// not the input said how long it is; the footprint is that store, never 0.
TEST(PlayChain, TheFootprintIsTheStoreOfALoopOverAnInputThatCannotRewind) {
    struct Case {
        const char* name;
        bool tells_length;
        bool loop;
        size_t expected_bytes;
    };
    constexpr uint16_t kChannels = 2;
    constexpr uint32_t kFrames = 3000;  // more than the repeat's first block
    const Case cases[] = {
        {"loop, length told", true, true, kFrames * kChannels * sizeof(float)},
        {"loop, length unknown", false, true, kFrames * kChannels * sizeof(float)},
        {"one-shot, length unknown", false, false, 0},
    };
    const std::string file = counting_wav(kChannels, 44100, kFrames);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = open_wav(MemoryReader::copy_of(file));
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        PlayChain chain = build_play_chain(std::make_unique<Unrewindable>(std::move(decoded).value(), c.tells_length),
                                           ChainShape{1.25f, c.loop});
        // Compared before the first read: one pass of 3000 stereo float frames is 3000 * 2 * 4 =
        // 24000 bytes, and it must be counted by now even with the length hidden.
        EXPECT_EQ(chain.footprint_bytes, c.expected_bytes);
        EXPECT_EQ(chain.source->sample_rate(), 55125u);
        const std::vector<float> out = chain_output(*chain.source, kFrames + 10);
        ASSERT_EQ(out.size(), (c.loop ? kFrames + 10 : kFrames) * kChannels);
        if (c.loop) {
            // Index 6000 is the first sample of frame 3000, which would be 56 / 64 if the count
            // ran on.
            EXPECT_EQ(out[kFrames * kChannels], 0.0f) << "the second pass starts from frame 0";
        }
    }
}

}  // namespace
}  // namespace sfxd::sources
