// The ALSA audio host: the default device is always ALSA's "default".

#include "output/alsa_open.hpp"
#include "output/audio_host.hpp"

namespace sfxd::output {

namespace {

class AlsaHost final : public AudioHost {
public:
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
