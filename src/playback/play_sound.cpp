#include "playback/play_sound.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>

#include "common/text.hpp"

#include "sources/memory_reader.hpp"
#include "sources/repeat.hpp"
#include "sources/speed.hpp"
#include "sources/wav_decoder.hpp"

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

namespace {

Result<void> play_unguarded(const protocol::DaemonCommand& command, const library::SoundLibrary& library,
                            const playback::OutputState& output, Voices& voices) {
    const std::string& name = *command.sound;
    library::SharedSoundBytes stored = library.share(name);
    if (!stored) return fail("unknown sound: " + name);

    // The library's bytes never change after start-up, so a play reads them
    // where they are: sharing them is indistinguishable from a private copy,
    // and costs no time or memory that grows with the file.
    sources::MemoryReader reader{std::move(stored)};
    const float pitch = resolve_pitch(command);
    const float gain = resolve_gain(command);

    auto decoded = sources::open_wav(std::move(reader));
    if (!decoded) return fail("failed to decode wav for " + name + ": " + decoded.error());
    std::unique_ptr<dsp::Source> source = std::make_unique<sources::SpeedAdapter>(std::move(decoded.value()), pitch);

    auto sink = dsp::Sink::create(mixer_for_new_sound(output, command.loop.value_or(false)));
    if (!sink) return fail("failed to create audio sink: " + sink.error());
    sink->set_volume(gain);

    // What can fail is done before a sound starts or an earlier loop stops:
    // a new entry is made before its sink sounds, and taken back if the
    // append fails.
    if (!command.loop.value_or(false)) {
        dsp::Sink& kept = voices.keep_one_shot(std::move(sink.value()));
        try {
            kept.append(std::move(source));
        } catch (...) {
            voices.release_newest_one_shot();
            throw;
        }
        kept.play();
        return {};
    }

    // A loop replays the shared bytes (the decoder rewinds): no decoded store.
    auto repeat = std::make_unique<sources::RepeatAdapter>(std::move(source));
    const size_t footprint = repeat->store_bytes();
    std::unique_ptr<dsp::Source> repeated = std::move(repeat);
    if (voices.find_loop(name) != nullptr) {
        // The earlier loop goes on until the new one sounds; replacing allocates nothing.
        sink->append(std::move(repeated), footprint);
        sink->play();
        voices.keep_loop(name, std::move(sink.value()));
        return {};
    }
    dsp::Sink& kept = voices.keep_loop(name, std::move(sink.value()));
    try {
        kept.append(std::move(repeated), footprint);
    } catch (...) {
        voices.stop_loop(name);
        throw;
    }
    kept.play();
    return {};
}

}  // namespace

Result<void> play_sound(const protocol::DaemonCommand& command, const library::SoundLibrary& library,
                        const playback::OutputState& output, Voices& voices) {
    // Memory runs out on the play path (a voice's buffers, the bookkeeping's
    // nodes): the command fails, what it built is gone, and the daemon goes on.
    try {
        return play_unguarded(command, library, output, voices);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return fail("failed to create audio sink: " + os_error_text(ENOMEM));
}

}  // namespace sfxd::playback
