// Voice bookkeeping over a real mixer pulled by the test: the prune releases
// the one-shots whose sounds ended and only those, however many ended at
// once, on every mixer, and keeps nothing for sinks released another way.

#include "playback/voices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "dsp/mixer.hpp"
#include "dsp/source.hpp"

namespace sfxd::playback {
namespace {

// `frames` mono frames of `level`, or a source that cannot play (rate 0).
class LevelSource final : public dsp::Source {
public:
    LevelSource(size_t frames, float level, uint32_t rate = 48000) : left_(frames), level_(level), rate_(rate) {}
    uint16_t channels() const override { return 1; }
    uint32_t sample_rate() const override { return rate_; }
    size_t read(float* out, size_t frames) override {
        const size_t n = std::min(frames, left_);
        std::fill(out, out + n, level_);
        left_ -= n;
        return n;
    }

private:
    size_t left_;
    float level_;
    uint32_t rate_;
};

// The peak of `frames` mixed frames; 0 when nothing is attached.
float pull(dsp::Mixer& mixer, size_t frames = 256) {
    std::vector<float> block(frames * mixer.channels());
    if (mixer.mix(block.data(), frames) == 0) return 0.0f;
    float peak = 0.0f;
    for (float v : block) peak = std::max(peak, v);
    return peak;
}

dsp::Sink& play(Voices& voices, const std::shared_ptr<dsp::Mixer>& mixer, size_t frames, float level,
                uint32_t rate = 48000) {
    auto sink = dsp::Sink::create(mixer);
    EXPECT_TRUE(sink.ok());
    dsp::Sink& kept = voices.keep_one_shot(std::move(sink.value()));
    kept.append(std::make_unique<LevelSource>(frames, level, rate));
    return kept;
}

TEST(Voices, PruneReleasesTheEndedOneShotsAndKeepsTheOthersSounding) {
    auto mixer = std::make_shared<dsp::Mixer>(1, 48000);
    Voices voices;
    play(voices, mixer, 100, 0.1f);
    play(voices, mixer, 10'000, 0.2f);
    play(voices, mixer, 100, 0.4f);
    play(voices, mixer, 100, 0.0f, 0);  // cannot play: ended at once
    voices.prune_finished_voices();
    EXPECT_EQ(voices.one_shot_count(), 3u);  // nothing was mixed yet
    EXPECT_NEAR(pull(*mixer), 0.7f, 1e-6f);
    voices.prune_finished_voices();
    EXPECT_EQ(voices.one_shot_count(), 1u);
    EXPECT_NEAR(pull(*mixer), 0.2f, 1e-6f);
    while (pull(*mixer) > 0.0f) {
    }
    voices.prune_finished_voices();
    EXPECT_EQ(voices.one_shot_count(), 0u);
    EXPECT_EQ(mixer->attached_sounds(), 0u);
}

TEST(Voices, PruneTakesEverySoundThatEndedAtOnceWhateverTheirNumber) {
    auto mixer = std::make_shared<dsp::Mixer>(1, 48000);
    Voices voices;
    for (int i = 0; i < 1000; ++i) play(voices, mixer, 10, 0.0004f);  // a sum below full scale
    play(voices, mixer, 100'000, 0.5f);
    pull(*mixer);
    voices.prune_finished_voices();
    EXPECT_EQ(voices.one_shot_count(), 1u);
    EXPECT_NEAR(pull(*mixer), 0.5f, 1e-6f);
}

TEST(Voices, OneShotsOnTwoMixersArePrunedOnEachAndAMixerMayGoWithItsLastOne) {
    auto kept = std::make_shared<dsp::Mixer>(1, 48000);
    auto only_by_sinks = std::make_shared<dsp::Mixer>(1, 48000);
    const dsp::MixerHandle handle = only_by_sinks;
    Voices voices;
    play(voices, kept, 100, 0.1f);
    play(voices, only_by_sinks, 100, 0.1f);
    play(voices, kept, 10'000, 0.1f);
    pull(*kept);
    pull(*only_by_sinks);
    only_by_sinks.reset();  // its one-shot is now all that holds it
    voices.prune_finished_voices();
    EXPECT_EQ(voices.one_shot_count(), 1u);
    EXPECT_TRUE(handle.expired());
    play(voices, kept, 100, 0.1f);
    pull(*kept);
    voices.prune_finished_voices();
    EXPECT_EQ(voices.one_shot_count(), 1u);
}

TEST(Voices, OneShotsCutBySwitchOrUndoneLeaveNoRecordBehind) {
    auto mixer = std::make_shared<dsp::Mixer>(1, 48000);
    Voices voices;
    play(voices, mixer, 100, 0.1f);
    pull(*mixer);
    mixer->reclaim_finished();  // its record is made, not yet taken
    voices.on_output_switched(nullptr);
    EXPECT_EQ(voices.one_shot_count(), 0u);
    play(voices, mixer, 10'000, 0.3f);
    play(voices, mixer, 10'000, 0.2f);
    voices.release_newest_one_shot();
    voices.prune_finished_voices();
    EXPECT_EQ(voices.one_shot_count(), 1u);
    pull(*mixer);  // the undone one fades out here
    EXPECT_NEAR(pull(*mixer), 0.3f, 1e-6f);
}

}  // namespace
}  // namespace sfxd::playback
