#include "playback/current_output.hpp"

#include "protocol/status_line.hpp"

namespace sfxd::playback {

using protocol::StatusLine;
using protocol::write_status_line;

std::optional<std::string> default_output_name(output::AudioHost& host) { return host.default_output_name(); }

void reclaim_finished_sounds(const OutputState& state) {
    if (state.stream) {
        state.stream->reclaim_finished();
    } else if (const std::shared_ptr<dsp::Mixer> mixer = state.handle.lock()) {
        mixer->reclaim_finished();
    }
}

dsp::MixerHandle mixer_for_new_sound(const OutputState& state, bool loop) {
    if (!state.stream) return state.handle;
    return state.stream->mixer_for(loop ? output::SoundKind::loop : output::SoundKind::one_shot);
}

Result<OutputState> open_default_output(output::AudioHost& host) {
    OutputState state;
    state.device_name = default_output_name(host);
    // Runs on the stream's line writer, never on its worker: a host that stops
    // reading stderr blocks the writer alone (its lines wait in a fixed ring
    // and are dropped once it is full).
    auto stream =
        host.open_default_stream([](std::string_view text) { write_status_line(StatusLine::StreamError, text); });
    if (!stream) return fail("failed to open default audio output: " + stream.error());
    state.stream = std::move(stream.value());
    state.handle = state.stream->mixer();
    return state;
}

void check_default_output(output::AudioHost& host, OutputState& state, const OnOutputSwitched& on_switched) {
    const std::optional<std::string> name = default_output_name(host);
    if (!name) return;
    if (state.device_name && *state.device_name == *name) return;

    // The new output opens while the old one still plays.
    auto opened = open_default_output(host);
    if (!opened) {
        write_status_line(StatusLine::DeviceSwitchError, opened.error());
        return;
    }
    write_status_line(StatusLine::SwitchedAudioOutput, *name);
    OutputState old = std::exchange(state, std::move(opened.value()));
    on_switched(std::move(old.stream));
    // `old` (its handle and name) goes here.
}

}  // namespace sfxd::playback
