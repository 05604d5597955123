#pragma once
// A running output: the open device, the worker feeding it and the mixer it
// plays. Destroying the stream closes it: the worker is woken and joined, then
// the device is closed. Closing never hangs, also when the device has died.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "output/mixer.hpp"

namespace sfxd::output {

// Called on the worker thread with the full stream error text
// ("A backend-specific error has occurred: ..."), once per failure.
using StreamErrorCallback = std::function<void(std::string_view text)>;

class OutputStream {
public:
    virtual ~OutputStream() = default;

    virtual const std::shared_ptr<Mixer>& mixer() const = 0;

    // Underruns the worker cleared since the stream was built (tests, benches).
    virtual uint64_t underruns() const { return 0; }
};

}  // namespace sfxd::output
