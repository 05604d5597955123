#pragma once
// The audio host: what the daemon asks of the system's audio. The ALSA host is
// the real one; tests give hosts whose default device changes or fails.

#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "output/output_stream.hpp"

namespace sfxd::output {

class AudioHost {
public:
    virtual ~AudioHost() = default;

    // Name of the current default output device, or nothing when there is none.
    virtual std::optional<std::string> default_output_name() = 0;

    // Opens and starts a stream on the default output device, falling back to
    // the other devices the host lists. The error is the library's text alone
    // (for instance "NoDevice"), without the daemon's prefix.
    virtual Result<std::unique_ptr<OutputStream>> open_default_stream(StreamErrorCallback on_error) = 0;
};

// The real host, over libasound. Making it silences the libraries' own
// diagnostics on stderr (libasound's handler; libpulse's log goes to the
// system log, through its environment): call it before any other thread runs.
std::unique_ptr<AudioHost> make_alsa_host();

}  // namespace sfxd::output
