#pragma once
// The daemon's current output: the default device's name at the time it was
// opened, the running stream, and the handle sinks are created from.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "dsp/mixer.hpp"
#include "output/audio_host.hpp"
#include "output/output_stream.hpp"

namespace sfxd::playback {

struct OutputState {
    std::optional<std::string> device_name;
    std::unique_ptr<output::OutputStream> stream;
    dsp::MixerHandle handle;
};

// Receives the old stream after a successful switch; it decides whether the
// stream is kept (for looped voices) or closed.
using OnOutputSwitched = std::function<void(std::unique_ptr<output::OutputStream> old_stream)>;

std::optional<std::string> default_output_name(output::AudioHost& host);

// Frees what the current output's mixer has handed back: sounds that ended or
// whose sink was released.
void reclaim_finished_sounds(const OutputState& state);

// The mixer a new sound attaches to: the output's stream decides (it may play
// on several device streams, and knows which starts the sound soonest);
// without a stream, the state's handle.
dsp::MixerHandle mixer_for_new_sound(const OutputState& state, bool loop);

// Fails with "failed to open default audio output: <library text>".
Result<OutputState> open_default_output(output::AudioHost& host);

// Before each play: re-opens the output when the default device changed. Writes
// "info:switched audio output to {}" or "device-switch-error: {}" itself.
void check_default_output(output::AudioHost& host, OutputState& state, const OnOutputSwitched& on_switched);

}  // namespace sfxd::playback
