#include "playback/play_sound.hpp"

#include <algorithm>

#include "playback/memory_reader.hpp"
#include "playback/repeat_adapter.hpp"
#include "playback/speed_adapter.hpp"
#include "playback/wav_decoder.hpp"

namespace sfxd::playback {

namespace {

float clamp_to(float value, float low, float high) {
    if (value < low) value = low;
    if (value > high) value = high;
    return value;
}

}  // namespace

float resolve_pitch(const protocol::DaemonCommand& command) {
    return clamp_to(command.pitch.value_or(kDefaultPitch), kMinPitch, kMaxPitch);
}

float resolve_gain(const protocol::DaemonCommand& command) {
    return clamp_to(command.gain.value_or(kDefaultGain), kMinGain, kMaxGain);
}

Result<void> play_sound(const protocol::DaemonCommand& command, const library::SoundLibrary& library,
                        const output::OutputState& output, Voices& voices) {
    const std::string& name = *command.sound;
    const library::SoundBytes* stored = library.find(name);
    if (!stored) return fail("unknown sound: " + name);

    // Every play decodes its own copy; the library's bytes are never handed out.
    MemoryReader reader{library::SoundBytes(*stored)};
    const float pitch = resolve_pitch(command);
    const float gain = resolve_gain(command);

    auto decoded = open_wav(std::move(reader));
    if (!decoded) return fail("failed to decode wav for " + name + ": " + decoded.error());
    std::unique_ptr<output::Source> source = std::make_unique<SpeedAdapter>(std::move(decoded.value()), pitch);

    auto sink = output::Sink::create(output.handle);
    if (!sink) return fail("failed to create audio sink: " + sink.error());
    sink->set_volume(gain);

    const bool looping = command.loop.value_or(false);
    if (looping) {
        sink->append(std::make_unique<RepeatAdapter>(std::move(source)));
    } else {
        sink->append(std::move(source));
    }
    sink->play();

    if (looping) {
        voices.keep_loop(name, std::move(sink.value()));
    } else {
        voices.keep_one_shot(std::move(sink.value()));
    }
    return {};
}

}  // namespace sfxd::playback
