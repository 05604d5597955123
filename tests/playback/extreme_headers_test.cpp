// Hostile but valid WAV headers through the whole signal chain, as a play
// builds it: open_wav, SpeedAdapter, RepeatAdapter for loops, and the real
// mixer with its voice and rate converter. Rates from 1 Hz to 2^32 - 1, up to
// 65535 channels, every pitch: each plays a few hundred blocks without a fault,
// with finite samples, ends when its length says, and its voice's buffers stay
// bounded whatever the header claims.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dsp/mixer.hpp"
#include "dsp/resampler.hpp"
#include "dsp/voice.hpp"
#include "harness/signals.hpp"
#include "sources/memory_reader.hpp"
#include "sources/repeat.hpp"
#include "sources/speed.hpp"
#include "sources/wav_decoder.hpp"
#include "support/wav_file.hpp"

namespace sfxd::playback {
namespace {

using test::WavSampleFormat;

constexpr uint32_t kMaxRate = 0xFFFFFFFFu;
constexpr size_t kBlock = dsp::Voice::kBlockFrames;
// The thread sanitizer build plays a tenth of the blocks: the chain runs on
// this thread alone, with no race to find, and its widest filters cost that
// build half a minute a case. The other builds play them all.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kBlocks = 30;
#else
constexpr size_t kBlocks = 300;
#endif
// A voice's own buffers, whatever its source: the largest case here (65535
// channels to stereo) needs one source frame and the downmix weights, about
// 0.8 MiB.
constexpr size_t kVoiceBytesBound = 1 << 20;

struct Case {
    const char* name;
    uint32_t rate;
    int channels;
    WavSampleFormat format;
    bool extensible;
    float pitch;
    bool loop;
    uint16_t out_channels;
    uint32_t out_rate;
    size_t frames;  // in the file
};

const Case kCases[] = {
    {"rate1_mono_pitch3", 1, 1, WavSampleFormat::s16, false, 3.0f, false, 2, 48000, 3},
    {"rate1_mono_pitch1_loop", 1, 1, WavSampleFormat::s16, false, 1.0f, true, 2, 48000, 2},
    {"rate1_pitch_half_is_rate0", 1, 2, WavSampleFormat::s16, false, 0.5f, false, 2, 48000, 8},
    {"rate1_65535ch_u8", 1, 65535, WavSampleFormat::u8, false, 1.0f, false, 2, 48000, 2},
    {"rate7_3ch_s24_loop_to_mono", 7, 3, WavSampleFormat::s24, false, 1.0f, true, 1, 44100, 5},
    {"rate40M_stereo_pitch3", 40'000'000, 2, WavSampleFormat::s16, false, 3.0f, false, 2, 48000, 1'500'000},
    {"rate100M_mono_pitch1", 100'000'000, 1, WavSampleFormat::s16, false, 1.0f, false, 2, 48000, 1'500'000},
    {"rate95M_mono_pitch1_loop", 95'000'000, 1, WavSampleFormat::f32, false, 1.0f, true, 2, 48000, 3000},
    {"rate2p31_32767ch_s16_pitch1_5", 0x80000000u, 32767, WavSampleFormat::s16, false, 1.5f, false, 2, 48000, 4},
    {"rate1_32767ch_s16_loop", 1, 32767, WavSampleFormat::s16, false, 1.0f, true, 2, 48000, 3},
    {"ratemax_65535ch_u8_pitch3", kMaxRate, 65535, WavSampleFormat::u8, false, 3.0f, false, 2, 48000, 8},
    {"rate1_65535ch_u8_ext_loop", 1, 65535, WavSampleFormat::u8, true, 3.0f, true, 2, 48000, 8},
    {"ratemax_f32_ext_pitch_half_loop", kMaxRate, 1, WavSampleFormat::f32, true, 0.5f, true, 6, 48000, 5000},
    {"ratemax_s24_ext_6ch_to_stereo", kMaxRate, 6, WavSampleFormat::s24, true, 1.0f, false, 2, 96000, 70000},
    {"rate44k_to_1hz_output", 44100, 2, WavSampleFormat::s16, false, 3.0f, true, 2, 1, 1000},
    {"ratemax_into_1hz_output", kMaxRate, 1, WavSampleFormat::s32, false, 3.0f, true, 1, 1, 64},
};

std::string wav_bytes(const Case& c) {
    test::AudioBuffer audio;
    audio.rate = 48000;  // the header field below overrides it
    audio.channels = c.channels;
    audio.samples = harness::noise(c.frames * static_cast<size_t>(c.channels), 5);
    for (float& v : audio.samples) v *= 0.9f;
    test::WavFormat format;
    format.sample_format = c.format;
    format.extensible = c.extensible;
    format.rate_field = c.rate;
    format.byte_rate_field = 0;  // would not fit in 32 bits; nothing reads it
    return test::encode_wav(audio, format);
}

std::unique_ptr<dsp::Source> chain(const std::string& bytes, const Case& c) {
    auto opened = sources::open_wav(sources::MemoryReader::copy_of(bytes));
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    if (!opened.ok()) return nullptr;
    std::unique_ptr<dsp::Source> source = std::make_unique<sources::SpeedAdapter>(std::move(opened).value(), c.pitch);
    if (c.loop) source = std::make_unique<sources::RepeatAdapter>(std::move(source));
    return source;
}

class ExtremeHeaders : public ::testing::TestWithParam<Case> {};

TEST_P(ExtremeHeaders, PlayThroughTheMixerWithBoundedVoices) {
    const Case c = GetParam();
    const std::string bytes = wav_bytes(c);
    const uint32_t rate = sources::SpeedAdapter::scaled_rate(c.rate, c.pitch);

    // The voice as Sink::append builds it: its buffers do not follow the header.
    {
        auto source = chain(bytes, c);
        ASSERT_NE(source, nullptr);
        auto voice = dsp::Voice::create(std::move(source), c.out_channels, c.out_rate);
        if (rate == 0) {
            EXPECT_EQ(voice, nullptr);  // a scaled rate of 0 Hz cannot play
        } else {
            ASSERT_NE(voice, nullptr);
            EXPECT_LE(voice->buffer_bytes(), kVoiceBytesBound);
        }
    }

    auto mixer = std::make_shared<dsp::Mixer>(c.out_channels, c.out_rate);
    auto sink = dsp::Sink::create(mixer);
    ASSERT_TRUE(sink.ok());
    sink->set_volume(1.0f);
    sink->append(chain(bytes, c));

    // One-shots end when their length says: the output instants that fall
    // before the input's end, counted by the converter, in whole blocks.
    size_t expected_blocks = 0;
    if (rate != 0 && !c.loop) {
        if (rate == c.out_rate) {
            expected_blocks = c.frames / kBlock + 1;  // the read that comes back short ends it
        } else {
            auto r = dsp::Resampler::create(1, rate, c.out_rate);
            ASSERT_TRUE(r.ok());
            expected_blocks =
                std::max<size_t>(1, static_cast<size_t>((r->expected_output(c.frames) + kBlock - 1) / kBlock));
        }
    }

    std::vector<float> out(kBlock * c.out_channels);
    size_t blocks = 0;
    for (; blocks < kBlocks; ++blocks) {
        if (mixer->mix(out.data(), kBlock) == 0) break;
        for (const float v : out) ASSERT_TRUE(std::isfinite(v) && std::abs(v) < 4.0f) << "block " << blocks;
    }
    if (c.loop && rate != 0) {
        EXPECT_EQ(blocks, kBlocks);  // a loop goes on
        EXPECT_EQ(sink->unfinished(), 1u);
    } else {
        EXPECT_EQ(blocks, std::min(expected_blocks, kBlocks));
    }
}

INSTANTIATE_TEST_SUITE_P(Chain, ExtremeHeaders, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace sfxd::playback
