#pragma once
// A running output: the open device, the worker feeding it and the mixer it
// plays. Destroying the stream (main thread) closes it: the worker is woken
// and closes the device. Closing never hangs, also when the device has died
// or its sound server hangs: it returns within a bound, leaving a worker
// stuck in a device call to end (and free what it holds) by itself.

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

class OutputStream {
public:
    virtual ~OutputStream() = default;

    virtual const std::shared_ptr<dsp::Mixer>& mixer() const = 0;
    // The mixer of the stream's starter lane, or null when it has none: a
    // second device stream on the same device, at the same format, that
    // sleeps while nothing plays on it. A sound attached to it while it
    // sleeps starts as from silence (the device starts afresh), not behind
    // what the main mixer's device has queued. Main thread.
    virtual const std::shared_ptr<dsp::Mixer>& starter_mixer() const;
    // Main thread: opens the starter lane where the device can have one and
    // the stream has none yet (it blocks while the device opens, a few ms
    // behind a sound server); a stream that cannot stays on one lane. A
    // second stream on a sound server makes every stream's start from
    // silence cost the server more, so the daemon opens it only once it
    // plays a loop: before that nothing plays long enough to start behind.
    virtual void open_starter() {}
    // Whether the main mixer's device is failing (its worker backs off): a
    // sound then waits for it on the main mixer rather than going to a
    // starter lane that may not have noticed the loss yet. Any thread.
    virtual bool main_lane_failing() const { return false; }

    // How long the audio the stream keeps queued ahead of the device takes
    // to play out: what a close would cut (the daemon waits for it at end of
    // input where the workers cannot tell it by going to sleep). Main thread.
    virtual std::chrono::nanoseconds queued_audio() const { return {}; }

    // Underruns the worker cleared since the stream was built (tests, benches).
    virtual uint64_t underruns() const { return 0; }
};

inline const std::shared_ptr<dsp::Mixer>& OutputStream::starter_mixer() const {
    static const std::shared_ptr<dsp::Mixer> none;
    return none;
}

}  // namespace sfxd::output
