#pragma once
// An audio host for tests of the output switch and voice bookkeeping: its
// default device name and its failures are set by the test, and its streams
// are pulled by hand instead of by a device.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "output/audio_host.hpp"

namespace sfxd::test {

// Shared between a host and its streams so tests can see which are still open.
struct FakeStreamLog {
    int opened = 0;
    int closed = 0;
    std::vector<std::string> closed_names;  // the `label` of each closed stream, in closing order
};

class FakeOutputStream final : public output::OutputStream {
public:
    FakeOutputStream(std::string label, std::shared_ptr<FakeStreamLog> log, uint16_t channels, uint32_t rate);
    ~FakeOutputStream() override;

    const std::shared_ptr<dsp::Mixer>& mixer() const override { return mixer_; }
    // Records what was asked; one-shots go to `one_shot_mixer` when a test
    // set one (a second lane, pulled by no one), everything else to mixer().
    std::shared_ptr<dsp::Mixer> mixer_for(output::SoundKind kind) override {
        kinds_asked.push_back(kind);
        return kind == output::SoundKind::one_shot && one_shot_mixer ? one_shot_mixer : mixer_;
    }
    void reclaim_finished() override {
        mixer_->reclaim_finished();
        if (one_shot_mixer) one_shot_mixer->reclaim_finished();
    }
    std::vector<output::SoundKind> kinds_asked;
    std::shared_ptr<dsp::Mixer> one_shot_mixer;
    const std::string& label() const { return label_; }

    // Plays `frames` frames, the way the device worker would; returns the peak
    // absolute sample mixed (0 when nothing was attached).
    float pull(size_t frames);

private:
    std::string label_;
    std::shared_ptr<FakeStreamLog> log_;
    std::shared_ptr<dsp::Mixer> mixer_;
    // Stands for the worker join of a real stream: no pull runs past the close.
    std::mutex pulling_;
};

class FakeAudioHost final : public output::AudioHost {
public:
    std::optional<std::string> default_name = "default";
    // When set, every open fails with this library text.
    std::optional<std::string> open_error;
    uint16_t channels = 2;
    uint32_t rate = 48000;
    // Whether the streams it opens play one-shots on a second lane.
    bool one_shot_lanes = false;
    std::shared_ptr<FakeStreamLog> log = std::make_shared<FakeStreamLog>();
    // The stream opened last (owned by the daemon; valid while it is open).
    FakeOutputStream* last_opened = nullptr;

    int name_queries = 0;

    std::optional<std::string> default_output_name() override {
        ++name_queries;
        return default_name;
    }
    Result<std::unique_ptr<output::OutputStream>> open_default_stream(output::StreamErrorCallback on_error) override;
};

}  // namespace sfxd::test
