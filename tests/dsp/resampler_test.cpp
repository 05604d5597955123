// The windowed-sinc rate converter on its own: both builds of its inner loop
// agree, the way input and room are handed over changes nothing, and the tail
// comes out in full.

#include "dsp/resampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/signals.hpp"

namespace sfxd::dsp {
namespace {

using test::noise;

// Feeds `in` and then the tail's silence in chunks of `in_chunk` frames with
// `out_chunk` frames of room; returns expected_output() frames.
std::vector<float> convert(Resampler& r, const std::vector<float>& in, size_t in_chunk, size_t out_chunk) {
    const size_t ch = r.channels();
    std::vector<float> input = in;
    input.resize(in.size() + r.flush_frames() * ch, 0.0f);
    const size_t in_frames = input.size() / ch;
    const size_t want = static_cast<size_t>(r.expected_output(in.size() / ch));
    std::vector<float> out(want * ch);
    size_t pos = 0;
    size_t done = 0;
    while (done < want) {
        size_t consumed = std::min(in_chunk, in_frames - pos);
        size_t written = std::min(out_chunk, want - done);
        r.process(input.data() + pos * ch, consumed, out.data() + done * ch, written);
        pos += consumed;
        done += written;
        if (consumed == 0 && written == 0) break;
    }
    EXPECT_EQ(done, want);
    return out;
}

struct Ratio {
    uint32_t in_rate;
    uint32_t out_rate;
    uint16_t channels;
};

class ResamplerTest : public ::testing::TestWithParam<Ratio> {};

TEST_P(ResamplerTest, ChunkingAndKernelChangeNothing) {
    const Ratio p = GetParam();
    const std::vector<float> in = noise(3001 * p.channels, 9);
    auto reference = Resampler::create(p.channels, p.in_rate, p.out_rate);
    ASSERT_TRUE(reference.ok());
    const std::vector<float> whole = convert(*reference, in, 1 << 20, 1 << 20);
    ASSERT_EQ(whole.size() / p.channels, reference->expected_output(3001));

    struct Chunks {
        size_t in;
        size_t out;
    };
    for (Chunks c : {Chunks{1, 1}, Chunks{7, 256}, Chunks{1000, 3}, Chunks{4096, 1}}) {
        SCOPED_TRACE(testing::Message() << c.in << " in, " << c.out << " out");
        auto r = Resampler::create(p.channels, p.in_rate, p.out_rate);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(convert(*r, in, c.in, c.out), whole);  // bit for bit
    }

    auto portable = Resampler::create(p.channels, p.in_rate, p.out_rate, Resampler::Kernel::portable);
    ASSERT_TRUE(portable.ok());
    const std::vector<float> other = convert(*portable, in, 333, 256);
    ASSERT_EQ(other.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(other[i], whole[i], 1e-5f) << i;
}

INSTANTIATE_TEST_SUITE_P(Resampler, ResamplerTest,
                         ::testing::Values(Ratio{44100, 48000, 1}, Ratio{66150, 48000, 2}, Ratio{132300, 48000, 1},
                                           Ratio{8000, 48000, 2}, Ratio{48000, 44100, 3}, Ratio{37013, 48000, 1}),
                         [](const auto& test) {
                             return std::to_string(test.param.in_rate) + "to" + std::to_string(test.param.out_rate) +
                                    "x" + std::to_string(test.param.channels);
                         });

TEST(ResamplerCreate, RefusesZeroRatesAndChannels) {
    EXPECT_FALSE(Resampler::create(0, 44100, 48000).ok());
    EXPECT_FALSE(Resampler::create(1, 0, 48000).ok());
    EXPECT_FALSE(Resampler::create(1, 44100, 0).ok());
}

TEST(ResamplerCreate, ExpectedOutputCoversTheInput) {
    auto r = Resampler::create(1, 44100, 48000);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->expected_output(0), 0u);
    EXPECT_EQ(r->expected_output(1), 2u);       // instants 0 and 1/48000 s fall before 1/44100 s
    EXPECT_EQ(r->expected_output(44100), 48000u);
    EXPECT_EQ(r->expected_output(44101), 48002u);
    EXPECT_GE(r->input_for_output(256), 236u);  // 256 * 44100 / 48000 = 235.2
}

}  // namespace
}  // namespace sfxd::dsp
