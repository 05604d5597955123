// Float samples into every device format: scale, rounding, clipping at full
// scale (never wrapping), NaN as silence, and each format's silence.

#include "dsp/sample_convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace sfxd::dsp {
namespace {

using F = SampleFormat;

// Inputs shared by every format, and per format the value each becomes.
const std::vector<float> kInputs{
    0.0f,
    0.5f,
    -0.5f,
    1.0f,
    -1.0f,
    1.5f,
    -1.5f,
    1e30f,
    -std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::quiet_NaN(),
};

// T must be exactly as wide as bytes_per_sample(format): the copy size comes from the byte buffer,
// so a narrower T would let memcpy run past the end of out.
template <typename T>
std::vector<T> convert_as(SampleFormat format, const std::vector<float>& in) {
    // Prefilled with a non-zero pattern, so a sample the conversion skips shows up as garbage
    // instead of passing for a zero.
    std::vector<unsigned char> bytes(in.size() * bytes_per_sample(format), 0xAB);
    convert_samples(in.data(), in.size(), format, bytes.data());
    std::vector<T> out(in.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());  // the test host is little-endian too
    return out;
}

// Expected values stand in the order of kInputs. The scale is 2^(bits-1): in S8, 0.5 gives 64 and
// -1.0 gives exactly -128, but 1.0 would give 128, one past the top, and becomes 127.
TEST(SampleConvertTest, SignedIntegersScaleRoundAndClipAtFullScale) {
    EXPECT_EQ(convert_as<int8_t>(F::S8, kInputs),
              (std::vector<int8_t>{0, 64, -64, 127, -128, 127, -128, 127, -128, 0}));
    EXPECT_EQ(convert_as<int16_t>(F::S16, kInputs),
              (std::vector<int16_t>{0, 16384, -16384, 32767, -32768, 32767, -32768, 32767, -32768, 0}));
    // The minimum is written as a subtraction because 2147483648 does not fit a 32-bit int
    // literal.
    EXPECT_EQ(convert_as<int32_t>(F::S32, kInputs),
              (std::vector<int32_t>{0, 1073741824, -1073741824, 2147483647, -2147483647 - 1, 2147483647,
                                    -2147483647 - 1, 2147483647, -2147483647 - 1, 0}));
}

TEST(SampleConvertTest, UnsignedIntegersAreOffsetByHalfScale) {
    EXPECT_EQ(convert_as<uint8_t>(F::U8, kInputs), (std::vector<uint8_t>{128, 192, 64, 255, 0, 255, 0, 255, 0, 128}));
    EXPECT_EQ(convert_as<uint16_t>(F::U16, kInputs),
              (std::vector<uint16_t>{32768, 49152, 16384, 65535, 0, 65535, 0, 65535, 0, 32768}));
    EXPECT_EQ(convert_as<uint32_t>(F::U32, kInputs),
              (std::vector<uint32_t>{2147483648u, 3221225472u, 1073741824u, 4294967295u, 0, 4294967295u, 0, 4294967295u,
                                     0, 2147483648u}));
}

TEST(SampleConvertTest, JustBeyondFullScaleClipsInsteadOfWrapping) {
    // The first steps past the top: a wrap would turn them into large negatives.
    const std::vector<float> over{1.0f + 1.0f / 128, 1.0f + 1.0f / 32768, 1.0000001f};
    // In S8 the first input scales to 129, which would wrap to -127. In S32 the last one, the next
    // float above 1, scales to 2^31 + 256.
    for (int8_t v : convert_as<int8_t>(F::S8, over)) EXPECT_EQ(v, 127);
    for (int16_t v : convert_as<int16_t>(F::S16, over)) EXPECT_EQ(v, 32767);
    for (int32_t v : convert_as<int32_t>(F::S32, over)) EXPECT_EQ(v, 2147483647);
    // With the offset, 1 + 1/32768 comes to 65537, which would wrap to 1.
    for (uint16_t v : convert_as<uint16_t>(F::U16, over)) EXPECT_EQ(v, 65535);
}

TEST(SampleConvertTest, RoundsToNearest) {
    // The inputs are given in steps of S16. Truncation would turn 1.6 into 1, and rounding down
    // would turn -1.4 into -2. Exact halves are left out, so this test does not fix how ties go.
    const std::vector<float> in{1.4f / 32768, 1.6f / 32768, -1.4f / 32768, -1.6f / 32768};
    EXPECT_EQ(convert_as<int16_t>(F::S16, in), (std::vector<int16_t>{1, 2, -1, -2}));
}

// The inputs beyond full scale, infinity included, must come through unclipped, and NaN stays NaN
// rather than becoming silence.
TEST(SampleConvertTest, FloatFormatsKeepTheValue) {
    const std::vector<float> f32 = convert_as<float>(F::F32, kInputs);
    const std::vector<double> f64 = convert_as<double>(F::F64, kInputs);
    for (size_t i = 0; i < kInputs.size(); ++i) {
        // NaN never equals itself, so EXPECT_EQ would fail even on a correct result.
        if (std::isnan(kInputs[i])) {
            EXPECT_TRUE(std::isnan(f32[i]));
            EXPECT_TRUE(std::isnan(f64[i]));
        } else {
            EXPECT_EQ(f32[i], kInputs[i]);
            EXPECT_EQ(f64[i], static_cast<double>(kInputs[i]));
        }
    }
}

TEST(SampleConvertTest, BlockMatchesSampleBySample) {
    // 4099 is 3 more than a multiple of 4, 8 and 16, so a conversion working in such groups has
    // leftovers to handle too. The ramp runs from -2 to 2, so it also crosses both clipping
    // points.
    std::vector<float> ramp(4099);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = -2.0f + 4.0f * static_cast<float>(i) / 4098.0f;
    for (SampleFormat format : kAllSampleFormats) {
        const size_t width = bytes_per_sample(format);
        std::vector<unsigned char> block(ramp.size() * width);
        convert_samples(ramp.data(), ramp.size(), format, block.data());
        for (size_t i = 0; i < ramp.size(); ++i) {
            std::vector<unsigned char> one(width);
            convert_samples(&ramp[i], 1, format, one.data());
            ASSERT_EQ(std::memcmp(one.data(), block.data() + i * width, width), 0)
                << sample_format_name(format) << " sample " << i;
        }
    }
}

TEST(SampleConvertTest, SilenceIsEachFormatsZeroLevel) {
    const std::vector<float> zeros(16, 0.0f);
    for (SampleFormat format : kAllSampleFormats) {
        std::vector<unsigned char> silence(zeros.size() * bytes_per_sample(format), 0xAB);
        write_silence(format, silence.data(), zeros.size());
        // A different fill from the one above: a byte that neither call writes then differs
        // between the buffers and fails the comparison.
        std::vector<unsigned char> converted(silence.size(), 0xCD);
        convert_samples(zeros.data(), zeros.size(), format, converted.data());
        EXPECT_EQ(silence, converted) << sample_format_name(format);
    }
}

}  // namespace
}  // namespace sfxd::dsp
