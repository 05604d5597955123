#include "support/fake_audio_host.hpp"

#include <algorithm>
#include <cmath>

namespace sfxd::test {

namespace {

// Pulled by hand, not in real time: a clock that never moves keeps the mix
// budget out of the way, so that what a pull hears does not depend on how
// loaded the machine is (a sanitizer build may take longer than a block).
uint64_t still_clock(void*) noexcept { return 0; }

}  // namespace

FakeOutputStream::FakeOutputStream(std::string label, std::shared_ptr<FakeStreamLog> log, uint16_t channels,
                                   uint32_t rate)
    : label_(std::move(label)), log_(std::move(log)), mixer_(std::make_shared<dsp::Mixer>(channels, rate)) {
    mixer_->set_mix_clock(&still_clock, nullptr);
    ++log_->opened;
}

FakeOutputStream::~FakeOutputStream() {
    std::lock_guard guard(pulling_);
    ++log_->closed;
    log_->closed_names.push_back(label_);
}

float FakeOutputStream::pull(size_t frames) {
    std::lock_guard guard(pulling_);
    std::vector<float> block(frames * mixer_->channels());
    if (mixer_->mix(block.data(), frames) == 0) return 0.0f;
    float peak = 0.0f;
    for (float sample : block) peak = std::max(peak, std::fabs(sample));
    return peak;
}

Result<std::unique_ptr<output::OutputStream>> FakeAudioHost::open_default_stream(output::StreamErrorCallback) {
    if (open_error) return fail(*open_error);
    auto stream = std::make_unique<FakeOutputStream>(
        default_name.value_or("<none>") + "#" + std::to_string(log->opened + 1), log, channels, rate);
    if (one_shot_lanes) stream->one_shot_mixer = std::make_shared<dsp::Mixer>(channels, rate);
    last_opened = stream.get();
    return std::unique_ptr<output::OutputStream>(std::move(stream));
}

}  // namespace sfxd::test
