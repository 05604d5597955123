#pragma once
// A running output: one or more device streams on the open device (lanes),
// the workers feeding them and the mixers they play; the stream decides which
// mixer a new sound attaches to. Destroying the stream (main thread) closes
// it: every worker is woken and closes its device. Closing never hangs, also
// when the device has died or its sound server hangs: it returns within a
// bound, leaving a thread stuck in a device call to end (and free what it
// holds) by itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "dsp/mixer.hpp"

namespace sfxd::output {

// Called with the full stream error text ("A backend-specific error has
// occurred: ..."), once per failure reported, in order, on a thread of the
// stream that is not its real-time worker: it may block and allocate. A call
// still blocked when the stream closes is left to finish after the close, so
// it must not refer to anything that lives shorter than the process.
using StreamErrorCallback = std::function<void(std::string_view text)>;

// What a new sound is, for the stream to place it: a one-shot or a loop.
enum class SoundKind { one_shot, loop };

class OutputStream {
public:
    virtual ~OutputStream() = default;

    // The mixer of the stream's first lane (every stream has one).
    virtual const std::shared_ptr<dsp::Mixer>& mixer() const = 0;
    // Main thread: the mixer a new sound of `kind` attaches to. A stream may
    // play on several lanes (device streams on the same device) and decides
    // here which one starts the sound soonest; it may open more lanes for the
    // sounds that follow, never blocking the caller on the device.
    virtual std::shared_ptr<dsp::Mixer> mixer_for(SoundKind kind) {
        (void)kind;
        return mixer();
    }
    // Main thread: frees what the mixers of every lane have handed back
    // (sounds that ended or whose sink was released).
    virtual void reclaim_finished() { mixer()->reclaim_finished(); }

    // How long the audio the stream keeps queued ahead of the device takes
    // to play out: what a close would cut (the daemon waits for it at end of
    // input where the workers cannot tell it by going to sleep). Main thread.
    virtual std::chrono::nanoseconds queued_audio() const { return {}; }
    // Whether every lane's worker sleeps: each has then written a whole
    // buffer of silence after its last sound, and reckons that sound played. Main thread; a hint, as Mixer::idle is.
    virtual bool asleep() const { return mixer()->idle(); }

    // Underruns the workers cleared since the stream was built (tests, benches).
    virtual uint64_t underruns() const { return 0; }
};

}  // namespace sfxd::output
