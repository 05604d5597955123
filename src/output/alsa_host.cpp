// The ALSA audio host: the default device is always ALSA's "default".

#include <alsa/asoundlib.h>

#include <cstdlib>

#include "output/alsa_open.hpp"
#include "output/audio_host.hpp"

namespace sfxd::output {

namespace {

// libasound prints its own diagnostics on stderr, the daemon's status channel,
// outside the writer's lock: they would break the line protocol, even inside a
// line. What a failure means reaches the host through the daemon's own texts.
void ignore_library_message(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/,
                            const char* /*fmt*/, ...) {}

// libpulse, under the PulseAudio plugin, logs its own errors on stderr too
// ("mmap() failed: ..." when memory is limited, a bad line of its client
// configuration): whatever the level, errors pass, and the one target it takes
// from its environment instead is the system log. So it is sent there before
// any PCM is opened. Only libpulse reads the variable (its mere presence
// counts); the daemon reads no environment of its own and writes exactly what
// it did. setenv() is not safe beside threads that read the environment: the
// host is made before any stream thread exists.
void send_pulse_log_to_system_log() { ::setenv("PULSE_LOG_SYSLOG", "1", 0); }

class AlsaHost final : public AudioHost {
public:
    AlsaHost() {
        snd_lib_error_set_handler(&ignore_library_message);
        send_pulse_log_to_system_log();
    }

    // A constant: "default" follows whatever ALSA's configuration routes it
    // to, so its name never changes and asking costs no device access.
    std::optional<std::string> default_output_name() override { return std::string(kDefaultDeviceName); }

    Result<std::unique_ptr<OutputStream>> open_default_stream(StreamErrorCallback on_error) override {
        auto opened = open_default_alsa_stream(on_error);
        if (!opened) return fail(opened.take_error());
        return std::unique_ptr<OutputStream>(std::move(opened.value()));
    }
};

}  // namespace

std::unique_ptr<AudioHost> make_alsa_host() { return std::make_unique<AlsaHost>(); }

}  // namespace sfxd::output
