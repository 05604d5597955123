// The WAV writer and reader of the test support: what the decoder tests and
// the recordings rely on.

#include "support/wav_file.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace sfxd::test {
namespace {

struct FormatCase {
    const char* name;
    WavSampleFormat format;
    bool extensible;
    int bytes_per_sample;
    // The format tag expected at byte 20: 1 for integer PCM, 3 for float, 0xFFFE for the
    // extensible header.
    std::uint16_t tag;
    // Largest difference allowed per sample after encoding and decoding; 0.0 demands the exact
    // float back.
    double tolerance;
};

class WavRoundTrip : public ::testing::TestWithParam<FormatCase> {};

// Reads two bytes, low byte first; both must lie inside the string. Without the unsigned char
// casts, a byte such as 0xFE could turn negative where char is signed and set all the high bits.
std::uint16_t u16_at(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// The low half comes first: bytes 40 42 0F 00 give 0x4240 and 0x000F, together 0xF4240 or
// 1'000'000.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(u16_at(bytes, at)) | (static_cast<std::uint32_t>(u16_at(bytes, at + 2)) << 16);
}

TEST_P(WavRoundTrip, HeaderAndSamplesSurvive) {
    const FormatCase c = GetParam();
    for (int channels : {1, 2, 6}) {
        SCOPED_TRACE(std::string(c.name) + " channels " + std::to_string(channels));
        // 0.02 s at 22050 Hz is 441 frames, an odd count, so mono data of one or three bytes per
        // sample has an odd length too.
        AudioBuffer audio = make_sine(997.0, 0.02, 22050, channels, 0.8);
        audio.samples[0] = 1.5f;  // clamped to full scale
        audio.samples[1] = -1.5f;
        WavFormat format;
        format.sample_format = c.format;
        format.extensible = c.extensible;
        const std::string bytes = encode_wav(audio, format);

        const std::size_t data_bytes = audio.samples.size() * static_cast<std::size_t>(c.bytes_per_sample);
        // The fmt body is 16 bytes for plain PCM, 18 for float, which adds an extension size
        // field, and 40 for the extensible form.
        const std::size_t fmt_size = c.extensible ? 40 : (c.format == WavSampleFormat::f32 ? 18 : 16);
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        // The RIFF size leaves out its own eight bytes, the id and the size field.
        EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8);
        EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(u32_at(bytes, 16), fmt_size);
        EXPECT_EQ(u16_at(bytes, 20), c.tag);
        EXPECT_EQ(u16_at(bytes, 22), channels);
        EXPECT_EQ(u32_at(bytes, 24), 22050u);
        EXPECT_EQ(u16_at(bytes, 32), channels * c.bytes_per_sample);
        // The fmt body starts at byte 20, after the 12-byte RIFF header and the 8-byte chunk
        // header. With a 16-byte body the data id is therefore at 36 and its size at 40.
        EXPECT_EQ(bytes.substr(20 + fmt_size, 4), "data");
        EXPECT_EQ(u32_at(bytes, 24 + fmt_size), data_bytes);

        auto decoded = decode_wav(bytes);
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_EQ(decoded->rate, 22050);
        EXPECT_EQ(decoded->channels, channels);
        ASSERT_EQ(decoded->samples.size(), audio.samples.size());
        // Integer formats stop at full scale, while float carries 1.5 through unchanged.
        const float top = c.format == WavSampleFormat::f32 ? 1.5f : 1.0f;
        EXPECT_NEAR(decoded->samples[0], top, c.tolerance);
        EXPECT_NEAR(decoded->samples[1], -top, c.tolerance);
        // Starts at 2 because the first two samples were overdriven: the source still holds 1.5
        // where an integer format gives back 1.0.
        for (std::size_t i = 2; i < audio.samples.size(); ++i) {
            ASSERT_NEAR(decoded->samples[i], audio.samples[i], c.tolerance) << "sample " << i;
        }
    }
}

// The u8 and s16 tolerances are a little more than one and two quantization steps (1/128 and
// 1/32768).
INSTANTIATE_TEST_SUITE_P(Formats, WavRoundTrip,
                         ::testing::Values(FormatCase{"u8", WavSampleFormat::u8, false, 1, 1, 1.0 / 120},
                                           FormatCase{"s16", WavSampleFormat::s16, false, 2, 1, 1.0 / 16000},
                                           FormatCase{"s24", WavSampleFormat::s24, false, 3, 1, 1e-6},
                                           FormatCase{"s32", WavSampleFormat::s32, false, 4, 1, 1e-7},
                                           FormatCase{"f32", WavSampleFormat::f32, false, 4, 3, 0.0},
                                           FormatCase{"ext_s16", WavSampleFormat::s16, true, 2, 0xFFFE, 1.0 / 16000},
                                           FormatCase{"ext_s24", WavSampleFormat::s24, true, 3, 0xFFFE, 1e-6},
                                           FormatCase{"ext_f32", WavSampleFormat::f32, true, 4, 0xFFFE, 0.0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(WavFile, ExtraChunksArePlacedAndPadded) {
    const AudioBuffer audio = make_sine(440.0, 0.01, 8000, 1, 0.5);
    WavFormat format;
    format.sample_format = WavSampleFormat::u8;  // 80 data bytes
    format.extra_chunks = {odd_sized_chunk(WavChunk::Position::before_fmt), list_info_chunk("made for a test"),
                           fact_chunk(80), odd_sized_chunk(WavChunk::Position::after_data)};
    const std::string bytes = encode_wav(audio, format);
    // RIFF header, "odd " chunk of 3 bytes and its pad byte, then "fmt ".
    EXPECT_EQ(bytes.substr(12, 4), "odd ");
    // The size field counts the 3 content bytes without the pad, yet the next chunk starts after
    // it: 12 + 8 + 3 + 1 = 24.
    EXPECT_EQ(u32_at(bytes, 16), 3u);
    EXPECT_EQ(bytes.substr(20, 4), std::string("abc\0", 4));
    EXPECT_EQ(bytes.substr(24, 4), "fmt ");
    // Skips the fmt chunk, 8 bytes of header and 16 of body, to reach byte 48.
    const std::size_t list = 24 + 8 + 16;
    EXPECT_EQ(bytes.substr(list, 4), "LIST");
    EXPECT_EQ(bytes.substr(list + 8, 8), "INFOICMT");
    EXPECT_NE(bytes.find("fact"), std::string::npos);
    // The last 12 bytes are one whole chunk again: 8 of header, 3 of content and 1 of padding.
    EXPECT_EQ(bytes.substr(bytes.size() - 12, 4), "odd ");
    EXPECT_EQ(bytes.size() % 2, 0u);

    auto decoded = decode_wav(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->frames(), 80u);
}

TEST(WavFile, ForcedHeaderFieldsAndATruncatedDataChunk) {
    const AudioBuffer audio = make_sine(440.0, 0.01, 8000, 2, 0.5);
    WavFormat format;
    // These three fields override what the header would otherwise say, so the writer can produce
    // files that contradict their own samples.
    format.rate_field = 0;
    format.block_align_field = 3;
    format.data_size_field = 1'000'000;
    const std::string broken = encode_wav(audio, format);
    EXPECT_EQ(u32_at(broken, 24), 0u);
    EXPECT_EQ(u16_at(broken, 32), 3u);
    EXPECT_EQ(u32_at(broken, 40), 1'000'000u);
    EXPECT_FALSE(decode_wav(broken).ok());

    // A data size beyond the file: the reader takes the frames that are there.
    WavFormat overlong;
    // Only the data size is wrong here; rate and block align stay consistent, so the reader can
    // still count whole frames.
    overlong.data_size_field = 1'000'000;
    auto decoded = decode_wav(encode_wav(audio, overlong));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->frames(), audio.frames());

    // Neither input reaches a fmt or data chunk: the first ends inside the RIFF header, the second
    // right after it. The explicit length of 12 keeps the zero bytes, at which a plain literal
    // would end.
    EXPECT_FALSE(decode_wav("RIFF").ok());
    EXPECT_FALSE(decode_wav(std::string("RIFF\4\0\0\0WAVE", 12)).ok());
}

TEST(WavFile, SliceAndMono) {
    // At 1000 Hz a frame's index is its time in milliseconds, and the left channel holds that time
    // in seconds; the right is silent.
    AudioBuffer stereo{1000, 2, {}};
    for (int i = 0; i < 1000; ++i) {
        stereo.samples.push_back(static_cast<float>(i) / 1000.0f);
        stereo.samples.push_back(0.0f);
    }
    // Takes frames 250 up to but not including 500, so the first left sample is 0.25 and its mono
    // mix (0.25 + 0) / 2 = 0.125.
    const AudioBuffer part = stereo.slice_seconds(0.25, 0.5);
    ASSERT_EQ(part.frames(), 250u);
    EXPECT_FLOAT_EQ(part.sample(0, 0), 0.25f);
    EXPECT_FLOAT_EQ(part.mono()[0], 0.125f);
    // An end past the buffer is cut to it, leaving frames 900 to 999; a start past it gives an
    // empty slice.
    EXPECT_EQ(stereo.slice_seconds(0.9, 5.0).frames(), 100u);
    EXPECT_EQ(stereo.slice_seconds(2.0, 3.0).frames(), 0u);
}

}  // namespace
}  // namespace sfxd::test
