#include "playback/play_sound.hpp"

#include <cerrno>
#include <new>
#include <stdexcept>

#include "common/text.hpp"

#include "sources/memory_reader.hpp"
#include "sources/play_chain.hpp"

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

// How a play's sink joins the bookkeeping. What can fail is done before a
// sound starts or an earlier loop stops: a new entry is made before its sink
// sounds and taken back if the append fails; a loop that replaces another is
// kept once it sounds (replacing allocates nothing), so the earlier loop goes
// on until then.
enum class Entry { one_shot, new_loop, replacing_loop };

Result<void> play_unguarded(const protocol::DaemonCommand& command, const library::SoundLibrary& library,
                            const playback::OutputState& output, Voices& voices) {
    const std::string& name = *command.sound;
    library::SharedSoundBytes stored = library.share(name);
    if (!stored) return fail("unknown sound: " + name);

    const bool loop = command.loop.value_or(false);
    // The library's bytes never change after start-up, so a play reads them
    // where they are: sharing them is indistinguishable from a private copy,
    // and costs no time or memory that grows with the file.
    auto chain = sources::open_play_chain(sources::MemoryReader{std::move(stored)},
                                          sources::ChainShape{resolve_pitch(command), loop});
    if (!chain) return fail("failed to decode wav for " + name + ": " + chain.error());

    auto sink = dsp::Sink::create(mixer_for_new_sound(output, loop));
    if (!sink) return fail("failed to create audio sink: " + sink.error());
    sink->set_volume(resolve_gain(command));

    Entry entry = Entry::one_shot;
    if (loop) entry = voices.find_loop(name) == nullptr ? Entry::new_loop : Entry::replacing_loop;
    dsp::Sink* kept = &sink.value();
    if (entry == Entry::one_shot) kept = &voices.keep_one_shot(std::move(sink.value()));
    if (entry == Entry::new_loop) kept = &voices.keep_loop(name, std::move(sink.value()));
    try {
        kept->append(std::move(chain->source), chain->footprint_bytes);
    } catch (...) {
        // The one way back: the entry made for this play goes; a replacing
        // sink, never kept, goes on return and the earlier loop plays on.
        if (entry == Entry::one_shot) voices.release_newest_one_shot();
        if (entry == Entry::new_loop) voices.stop_loop(name);
        throw;
    }
    kept->play();
    if (entry == Entry::replacing_loop) voices.keep_loop(name, std::move(sink.value()));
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
