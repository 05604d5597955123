#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "harness/signals.hpp"
#include "sources/memory_reader.hpp"
#include "sources/repeat.hpp"
#include "sources/speed.hpp"
#include "sources/wav_decoder.hpp"
#include "support/wav_file.hpp"

namespace sfxd::sources {
namespace {

// A source whose sample k (interleaved index) is k, so that any gap, repeat or
// misplaced block shows in the values. It can announce a length other than
// the one it has, or none. A seekable one rewinds and skips by seeking, as
// the WAV decoder does; the others have neither.
class RampSource final : public dsp::Source {
public:
    struct Counters {
        size_t reads = 0;
        uint64_t frames_produced = 0;
        size_t skips = 0;  // seeking skips
        size_t rewinds = 0;
    };

    RampSource(uint16_t channels, uint32_t rate, uint64_t frames, std::optional<uint64_t> announced, Counters* counters,
               bool seekable = false)
        : channels_(channels),
          rate_(rate),
          frames_(frames),
          announced_(announced),
          counters_(counters),
          seekable_(seekable) {}

    bool rewind() override {
        if (!seekable_) return false;
        ++counters_->rewinds;
        position_ = 0;
        return true;
    }

    uint64_t skip(uint64_t frames) override {
        if (!seekable_) return dsp::Source::skip(frames);
        ++counters_->skips;
        const uint64_t n = std::min(frames, frames_ - position_);
        position_ += n;
        return n;
    }

    uint16_t channels() const override { return channels_; }
    uint32_t sample_rate() const override { return rate_; }
    std::optional<uint64_t> remaining_frames() const override {
        if (!announced_) return std::nullopt;
        return *announced_ > position_ ? *announced_ - position_ : 0;
    }

    size_t read(float* out, size_t frames) override {
        ++counters_->reads;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(frames, frames_ - position_));
        for (size_t i = 0; i < n * channels_; ++i) out[i] = static_cast<float>(position_ * channels_ + i);
        position_ += n;
        counters_->frames_produced += n;
        return n;
    }

private:
    uint16_t channels_;
    uint32_t rate_;
    uint64_t frames_;
    uint64_t position_ = 0;
    std::optional<uint64_t> announced_;
    Counters* counters_;
    bool seekable_;
};

std::unique_ptr<RampSource> ramp(uint16_t channels, uint64_t frames, std::optional<uint64_t> announced,
                                 RampSource::Counters* counters, uint32_t rate = 44100) {
    return std::make_unique<RampSource>(channels, rate, frames, announced, counters);
}

std::unique_ptr<RampSource> seekable_ramp(uint16_t channels, uint64_t frames, std::optional<uint64_t> announced,
                                          RampSource::Counters* counters) {
    return std::make_unique<RampSource>(channels, 44100, frames, announced, counters, true);
}

// Passes everything to `inner` and counts the frames it decoded (read).
class DecodeCounter final : public dsp::Source {
public:
    DecodeCounter(std::unique_ptr<dsp::Source> inner, uint64_t* decoded)
        : inner_(std::move(inner)), decoded_(decoded) {}
    uint16_t channels() const override { return inner_->channels(); }
    uint32_t sample_rate() const override { return inner_->sample_rate(); }
    std::optional<uint64_t> remaining_frames() const override { return inner_->remaining_frames(); }
    size_t read(float* out, size_t frames) override {
        const size_t got = inner_->read(out, frames);
        *decoded_ += got;
        return got;
    }
    uint64_t skip(uint64_t frames) override { return inner_->skip(frames); }
    bool rewind() override { return inner_->rewind(); }

private:
    std::unique_ptr<dsp::Source> inner_;
    uint64_t* decoded_;
};

// ---------------------------------------------------------------------------
// Speed adapter

TEST(SpeedAdapter, ReportsTheRateTimesTheFactorTruncated) {
    struct Case {
        uint32_t rate;
        float factor;
        uint32_t expected;
    };
    const Case cases[] = {
        {44100, 1.5f, 66150},
        {22050, 0.5f, 11025},
        {44100, 3.0f, 132300},
        {48000, 1.0f, 48000},
        {44100, 0.5f, 22050},
        {11025, 0.7f, 7717},   // 7717.49..., and 7717.5 for the exact 0.7
        {22050, 1.3f, 28664},  // 1.3f is 1.29999995: 28664.9989..., truncated, not rounded
        {8000, 2.9999998f, 23999},
        {std::numeric_limits<uint32_t>::max(), 3.0f, std::numeric_limits<uint32_t>::max()},
        {44100, std::numeric_limits<float>::quiet_NaN(), 0},
        {44100, -1.0f, 0},
        {0, 2.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " x " << c.factor);
        EXPECT_EQ(SpeedAdapter::scaled_rate(c.rate, c.factor), c.expected);
        RampSource::Counters counters;
        SpeedAdapter adapter(ramp(1, 10, 10, &counters, c.rate), c.factor);
        EXPECT_EQ(adapter.sample_rate(), c.expected);
    }
}

TEST(SpeedAdapter, PassesSamplesThroughInOneReadPerBlock) {
    RampSource::Counters counters;
    SpeedAdapter adapter(ramp(2, 700, 700, &counters), 2.0f);
    EXPECT_EQ(adapter.channels(), 2);
    EXPECT_EQ(adapter.remaining_frames(), 700u);
    std::vector<float> out(1024);
    ASSERT_EQ(adapter.read(out.data(), 512), 256u * 2);
    EXPECT_EQ(counters.reads, 1u);
    for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(out[i], static_cast<float>(i));
    EXPECT_EQ(adapter.remaining_frames(), 188u);
    EXPECT_EQ(adapter.read(out.data(), 512), 188u);
    EXPECT_EQ(adapter.read(out.data(), 512), 0u);
}

// ---------------------------------------------------------------------------
// Repeat adapter

// Reads `total` frames in blocks cycling through `blocks`, and checks that
// sample i is the input's sample i modulo its length: no gap, no repeat, no
// stray value at any seam. `read`, when given, counts the frames read (the
// last block may go past `total`).
void expect_seamless(dsp::Source& source, uint64_t input_frames, uint64_t total, const std::vector<size_t>& blocks,
                     uint64_t* read = nullptr) {
    const size_t channels = source.channels();
    const uint64_t period = input_frames * channels;
    std::vector<float> buffer;
    uint64_t local = 0;
    uint64_t& done = read ? *read : local;
    done = 0;
    for (size_t b = 0; done < total; ++b) {
        const size_t block = blocks[b % blocks.size()];
        buffer.assign(block * channels, -1.0f);
        ASSERT_EQ(source.read(buffer.data(), block), block) << "a repeat never ends";
        for (size_t i = 0; i < block * channels; ++i) {
            const uint64_t k = done * channels + i;
            ASSERT_EQ(buffer[i], static_cast<float>(k % period)) << "frame " << k / channels;
        }
        done += block;
    }
}

struct SeamCase {
    const char* name;
    uint16_t channels;
    uint64_t frames;
    bool announced;
    std::vector<size_t> blocks;
};

TEST(RepeatAdapter, ContinuesFromTheStartWithoutAGapOverManyPasses) {
    const SeamCase cases[] = {
        {"short stereo, odd blocks", 2, 10, true, {7, 13, 1, 3}},
        {"short mono, blocks longer than a pass", 1, 10, true, {23, 31}},
        {"one frame", 1, 1, true, {5, 1, 2}},
        {"longer than the first block, decoded on demand", 2, 3001, true, {509, 1000, 17}},
        {"exactly the first block", 1, RepeatAdapter::kFirstBlockFrames, true, {333, 1025}},
        {"length unknown", 3, 1500, false, {511, 7}},
    };
    for (const SeamCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<uint64_t> announced = c.announced ? std::optional<uint64_t>(c.frames) : std::nullopt;
        RampSource::Counters counters;
        RepeatAdapter adapter(ramp(c.channels, c.frames, announced, &counters));
        EXPECT_EQ(adapter.channels(), c.channels);
        EXPECT_EQ(adapter.sample_rate(), 44100u);
        EXPECT_EQ(adapter.remaining_frames(), std::nullopt) << "endless";
        expect_seamless(adapter, c.frames, c.frames * 5 + 3, c.blocks);
        EXPECT_EQ(counters.frames_produced, c.frames) << "later passes replay, they do not decode";

        // An input that rewinds and says its length is replayed from itself.
        RampSource::Counters replayed;
        RepeatAdapter replay(seekable_ramp(c.channels, c.frames, announced, &replayed));
        EXPECT_EQ(replay.remaining_frames(), std::nullopt) << "endless";
        uint64_t read = 0;
        expect_seamless(replay, c.frames, c.frames * 5 + 3, c.blocks, &read);
        if (c.announced) {
            EXPECT_EQ(replay.store_bytes(), 0u);
            EXPECT_EQ(replayed.frames_produced, read) << "each pass read from the input";
            EXPECT_GE(replayed.rewinds, 5u);
        } else {
            EXPECT_GT(replay.store_bytes(), 0u) << "no length: stored as before";
        }
    }
}

TEST(RepeatAdapter, BuildsItsFirstBlockInTheConstructor) {
    RampSource::Counters known;
    RepeatAdapter from_known(ramp(2, 5000, 5000, &known));
    EXPECT_EQ(known.frames_produced, RepeatAdapter::kFirstBlockFrames);

    RampSource::Counters unknown;
    RepeatAdapter from_unknown(ramp(2, 5000, std::nullopt, &unknown));
    EXPECT_EQ(unknown.frames_produced, 5000u) << "an input of unknown length is decoded whole at once";

    // Once the first pass is stored the input is not read any more.
    std::vector<float> buffer(2 * 6000);
    const size_t reads = unknown.reads;
    ASSERT_EQ(from_unknown.read(buffer.data(), 6000), 6000u);
    EXPECT_EQ(unknown.reads, reads);
}

TEST(RepeatAdapter, AnInputWithoutSamplesEndsAtOnce) {
    const std::optional<uint64_t> announcements[] = {0, std::nullopt, 100};
    for (const std::optional<uint64_t>& announced : announcements) {
        SCOPED_TRACE(announced ? std::to_string(*announced) : "unknown");
        RampSource::Counters counters;
        RepeatAdapter adapter(ramp(1, 0, announced, &counters));
        EXPECT_EQ(adapter.remaining_frames(), 0u) << "known to be empty before the worker reads it";
        float buffer[16];
        EXPECT_EQ(adapter.read(buffer, 16), 0u);
        EXPECT_EQ(adapter.read(buffer, 16), 0u);
    }
}

TEST(RepeatAdapter, AnInputShorterThanAnnouncedLoopsAtItsRealEnd) {
    for (const bool seekable : {false, true}) {
        SCOPED_TRACE(seekable ? "replayed" : "stored");
        RampSource::Counters counters;
        RepeatAdapter adapter(std::make_unique<RampSource>(2, 44100, 1500, 4000, &counters, seekable));
        expect_seamless(adapter, 1500, 7000, {999, 3});
    }
}

// The store is sized from the announcement; what comes beyond it cannot be
// kept without allocating on the worker, so the loop is the announced length
// (and a replayed one keeps to it too).
TEST(RepeatAdapter, AnInputLongerThanAnnouncedLoopsAtTheAnnouncedLength) {
    for (const bool seekable : {false, true}) {
        SCOPED_TRACE(seekable ? "replayed" : "stored");
        RampSource::Counters counters;
        RepeatAdapter adapter(std::make_unique<RampSource>(1, 44100, 3000, 2000, &counters, seekable));
        expect_seamless(adapter, 2000, 9000, {700});
    }
}

TEST(RepeatAdapter, ARewindingInputThatGivesNothingEnds) {
    RampSource::Counters counters;
    RepeatAdapter adapter(seekable_ramp(1, 0, 100, &counters));
    float buffer[16];
    EXPECT_EQ(adapter.read(buffer, 16), 0u);
    EXPECT_EQ(adapter.remaining_frames(), 0u);
    EXPECT_EQ(adapter.read(buffer, 16), 0u);
    EXPECT_EQ(adapter.skip(10), 0u);
}

// The chain of a looped play: decoder, speed adapter, repeat adapter.
TEST(RepeatAdapter, LoopsADecodedWavFileUnderTheSpeedAdapter) {
    std::vector<uint8_t> file = {'R', 'I', 'F',  'F',  0, 0,    0,    0,    'W',  'A',  'V', 'E',  'f',
                                 'm', 't', ' ',  16,   0, 0,    0,    1,    0,    1,    0,   0x44, 0xAC,
                                 0,   0,   0x88, 0x58, 1, 0,    2,    0,    16,   0,    'd', 'a',  't',
                                 'a', 6,   0,    0,    0, 0x00, 0x40, 0x00, 0xC0, 0x00, 0x20};
    auto decoded = open_wav(MemoryReader(std::move(file)));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    RepeatAdapter loop(std::make_unique<SpeedAdapter>(std::move(decoded).value(), 1.5f));
    EXPECT_EQ(loop.sample_rate(), 66150u);
    float out[11];
    ASSERT_EQ(loop.read(out, 11), 11u);
    const float pass[] = {0.5f, -0.5f, 0.25f};
    for (size_t i = 0; i < 11; ++i) EXPECT_EQ(out[i], pass[i % 3]) << i;
    EXPECT_EQ(loop.store_bytes(), 0u) << "the decoder rewinds in the file's bytes: nothing is stored";
}

// ---------------------------------------------------------------------------
// Skipping: the rate converter passes over input no filter reaches with
// Source::skip. Whatever the source, skips and reads in any mix give the same
// frames as reading everything, and a skip past the end stops there.

// Reads `frames` frames one block at a time; for a repeat, `frames` past one pass.
std::vector<float> read_frames(dsp::Source& source, size_t frames) {
    std::vector<float> out(frames * source.channels());
    size_t done = 0;
    while (done < frames) {
        const size_t got = source.read(out.data() + done * source.channels(), std::min<size_t>(frames - done, 97));
        if (got == 0) break;
        done += got;
    }
    out.resize(done * source.channels());
    return out;
}

struct SkipStep {
    uint64_t skip;
    size_t read;
};

// Follows `steps` on `source` and checks every frame read against `reference`
// (frame f of the source is reference frame f, or f modulo its length when
// `loops`). Returns the frames passed in all.
uint64_t expect_skips_match(dsp::Source& source, const std::vector<float>& reference, bool loops,
                            const std::vector<SkipStep>& steps) {
    const size_t ch = source.channels();
    const uint64_t length = reference.size() / ch;
    uint64_t position = 0;
    std::vector<float> buffer;
    for (const SkipStep& step : steps) {
        const uint64_t expected_skip = loops ? step.skip : std::min(step.skip, length - std::min(position, length));
        EXPECT_EQ(source.skip(step.skip), expected_skip) << "skip at " << position;
        position += expected_skip;
        buffer.assign(step.read * ch, -9.0f);
        const size_t got = source.read(buffer.data(), step.read);
        const size_t expected_read =
            loops ? step.read : static_cast<size_t>(std::min<uint64_t>(step.read, length - std::min(position, length)));
        EXPECT_EQ(got, expected_read) << "read at " << position;
        for (size_t i = 0; i < got * ch; ++i) {
            const uint64_t frame = (position + i / ch) % length;
            if (buffer[i] != reference[frame * ch + i % ch]) {
                ADD_FAILURE() << "frame " << position + i / ch << " channel " << i % ch;
                return position;
            }
        }
        position += got;
    }
    return position;
}

const std::vector<SkipStep> kSkipSteps = {{0, 5}, {3, 7}, {1000, 1}, {1, 300}, {4096, 64}, {7, 2}};
const std::vector<SkipStep> kSkipToTheEnd = {{10, 3}, {1u << 30, 5}, {5, 5}};

TEST(SourceSkip, WavSeeksInEveryFormat) {
    const test::WavSampleFormat formats[] = {test::WavSampleFormat::u8, test::WavSampleFormat::s16,
                                             test::WavSampleFormat::s24, test::WavSampleFormat::s32,
                                             test::WavSampleFormat::f32};
    for (const test::WavSampleFormat format : formats) {
        SCOPED_TRACE(static_cast<int>(format));
        test::AudioBuffer audio;
        audio.channels = 3;
        audio.samples = harness::noise(6000 * 3, 4);
        test::WavFormat wav;
        wav.sample_format = format;
        const std::string bytes = test::encode_wav(audio, wav);
        auto all = open_wav(MemoryReader::copy_of(bytes));
        ASSERT_TRUE(all.ok());
        const std::vector<float> reference = read_frames(*all.value(), 6000);
        for (const auto& steps : {kSkipSteps, kSkipToTheEnd}) {
            auto source = open_wav(MemoryReader::copy_of(bytes));
            ASSERT_TRUE(source.ok());
            const uint64_t passed = expect_skips_match(*source.value(), reference, false, steps);
            EXPECT_EQ(source.value()->remaining_frames(), 6000 - std::min<uint64_t>(passed, 6000));
        }
        // Under the speed adapter, which passes skips through.
        auto opened = open_wav(MemoryReader::copy_of(bytes));
        ASSERT_TRUE(opened.ok());
        SpeedAdapter speed(std::move(opened).value(), 3.0f);
        expect_skips_match(speed, reference, false, kSkipSteps);
    }
}

// Over a stored input, skips are index arithmetic once the first pass is
// stored, and every frame is decoded at most once. Over an input that rewinds,
// no skip decodes anything, however long: whole passes are arithmetic, the
// rest one or two of the input's seeks.
TEST(SourceSkip, RepeatSkipsByIndexOnceStoredAndBySeeksWhenItReplays) {
    struct Case {
        const char* name;
        uint64_t frames;
        std::vector<SkipStep> steps;
    };
    const Case cases[] = {
        {"skips within the first pass", 3000, kSkipSteps},
        {"a skip of many passes", 1500, {{5, 3}, {(1ull << 40) + 11, 700}, {2999, 1}}},
        {"one frame", 1, {{7, 3}, {1ull << 33, 2}}},
        {"past the first block at once", 5000, {{4999, 2}, {3, 3}}},
        {"to the seam exactly", 5000, {{4999, 1}, {5000, 2}, {10000 - 2, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RampSource::Counters reference_counters;
        RampSource reference_source(2, 44100, c.frames, c.frames, &reference_counters);
        const std::vector<float> reference = read_frames(reference_source, static_cast<size_t>(c.frames));
        for (const bool seekable : {false, true}) {
            SCOPED_TRACE(seekable ? "replayed" : "stored");
            RampSource::Counters counters;
            RepeatAdapter loop(std::make_unique<RampSource>(2, 44100, c.frames, c.frames, &counters, seekable));
            expect_skips_match(loop, reference, true, c.steps);
            if (!seekable) {
                EXPECT_LE(counters.frames_produced, c.frames) << "every frame is decoded at most once";
                continue;
            }
            uint64_t read = 0;
            for (const SkipStep& step : c.steps) read += step.read;
            EXPECT_EQ(counters.frames_produced, read) << "only what was read was decoded";
            EXPECT_LE(counters.skips, 2 * c.steps.size()) << "each skip is at most two seeks";
        }
    }
    RampSource::Counters counters;
    RepeatAdapter empty(ramp(1, 0, 0, &counters));
    EXPECT_EQ(empty.skip(10), 0u);
}

TEST(SourceSkip, ALoopOfALongWavSkipsWithoutDecoding) {
    // The chain of a looped play over a long file: its first pass is not
    // decoded to skip over it (a loop at an extreme rate skips most of it).
    test::AudioBuffer audio;
    audio.samples = harness::noise(400000, 9);
    test::WavFormat wav;
    wav.sample_format = test::WavSampleFormat::u8;
    const std::string bytes = test::encode_wav(audio, wav);
    auto opened = open_wav(MemoryReader::copy_of(bytes));
    ASSERT_TRUE(opened.ok());
    uint64_t decoded = 0;
    RepeatAdapter loop(
        std::make_unique<DecodeCounter>(std::make_unique<SpeedAdapter>(std::move(opened).value(), 3.0f), &decoded));
    EXPECT_EQ(loop.skip(399000), 399000u);
    EXPECT_EQ(loop.skip(1ull << 36), 1ull << 36);
    EXPECT_EQ(decoded, 0u);
    EXPECT_EQ(loop.store_bytes(), 0u);
    // And it lands where reading would have.
    auto plain = open_wav(MemoryReader::copy_of(bytes));
    ASSERT_TRUE(plain.ok());
    const std::vector<float> reference = read_frames(*plain.value(), 400000);
    float out[3];
    ASSERT_EQ(loop.read(out, 3), 3u);
    const uint64_t at = (399000 + (1ull << 36)) % 400000;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(out[i], reference[(at + i) % 400000]) << i;
}

// RampSource has no skip of its own: the default reads and throws away.
TEST(SourceSkip, DefaultReadsAndThrowsAway) {
    for (const uint16_t channels : {uint16_t{1}, uint16_t{5}, uint16_t{1024}}) {
        SCOPED_TRACE(channels);
        RampSource::Counters reference_counters;
        RampSource reference_source(channels, 44100, 6000, 6000, &reference_counters);
        const std::vector<float> reference = read_frames(reference_source, 6000);
        for (const auto& steps : {kSkipSteps, kSkipToTheEnd}) {
            RampSource::Counters counters;
            RampSource source(channels, 44100, 6000, 6000, &counters);
            expect_skips_match(source, reference, false, steps);
        }
    }
    // Wider than its stack buffer: it cannot pass one frame, and says so.
    RampSource::Counters counters;
    RampSource wide(1025, 44100, 10, 10, &counters);
    EXPECT_EQ(wide.skip(3), 0u);
}

}  // namespace
}  // namespace sfxd::sources
