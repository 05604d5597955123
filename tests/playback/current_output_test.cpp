// Which mixer a new sound attaches to (the stream decides), and the
// reclaiming of finished sounds on every lane.
#include "playback/current_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "support/fake_audio_host.hpp"

namespace sfxd::playback {
namespace {

// `frames` mono frames of silence at 48 kHz.
class ShortSource final : public dsp::Source {
public:
    explicit ShortSource(size_t frames) : left_(frames) {}
    uint16_t channels() const override { return 1; }
    uint32_t sample_rate() const override { return 48000; }
    size_t read(float* out, size_t frames) override {
        const size_t n = std::min(frames, left_);
        std::fill(out, out + n, 0.0f);
        left_ -= n;
        return n;
    }

private:
    size_t left_;
};

// A new sound asks the stream for a mixer of its kind; without a stream the
// state's handle serves.
TEST(MixerForNewSound, AsksTheStreamForItsKind) {
    auto log = std::make_shared<test::FakeStreamLog>();
    auto stream = std::make_unique<test::FakeOutputStream>("out", log, 2, 48000);
    stream->one_shot_mixer = std::make_shared<dsp::Mixer>(2, 48000);
    test::FakeOutputStream* fake = stream.get();
    OutputState state;
    state.handle = stream->mixer();
    state.stream = std::move(stream);

    EXPECT_EQ(mixer_for_new_sound(state, false).lock(), fake->one_shot_mixer);
    EXPECT_EQ(mixer_for_new_sound(state, true).lock(), fake->mixer());
    EXPECT_EQ(fake->kinds_asked,
              (std::vector<output::SoundKind>{output::SoundKind::one_shot, output::SoundKind::loop}));

    OutputState no_stream;
    auto mixer = std::make_shared<dsp::Mixer>(2, 48000);
    no_stream.handle = mixer;
    EXPECT_EQ(mixer_for_new_sound(no_stream, false).lock(), mixer);
}

// Every lane hands its finished sounds back on the main thread.
TEST(ReclaimFinishedSounds, ReclaimsOnEveryLane) {
    auto log = std::make_shared<test::FakeStreamLog>();
    auto stream = std::make_unique<test::FakeOutputStream>("out", log, 2, 48000);
    stream->one_shot_mixer = std::make_shared<dsp::Mixer>(2, 48000);
    OutputState state;
    state.handle = stream->mixer();
    const std::shared_ptr<dsp::Mixer> lane = stream->one_shot_mixer;
    state.stream = std::move(stream);

    auto sink = dsp::Sink::create(lane);
    ASSERT_TRUE(sink);
    sink->append(std::make_unique<ShortSource>(16));
    EXPECT_EQ(lane->attached_sounds(), 1u);
    std::vector<float> block(64 * 2);
    while (lane->mix(block.data(), 64) != 0) {
    }
    reclaim_finished_sounds(state);
    EXPECT_EQ(lane->attached_sounds(), 0u);
}

}  // namespace
}  // namespace sfxd::playback
