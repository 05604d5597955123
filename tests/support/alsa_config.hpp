#pragma once
// ALSA configurations for the tests, given to a child through
// ALSA_CONFIG_PATH. That variable replaces the top-level configuration
// (normally the system's alsa.conf and, through its hooks, every file in the
// alsa.conf.d folders), so the presets here are complete, standalone
// configurations: what they define is all a child's ALSA sees, whatever the
// machine has installed. A text can start with `</usr/share/alsa/alsa.conf>`
// to build on the system's configuration instead (see with_system_config()).

#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace sfxd::test {

class AlsaConfig {
public:
    // Any configuration text, used as is.
    explicit AlsaConfig(std::string text) : text_(std::move(text)) {}

    // "default" (PCM and control) is the PulseAudio plugin: it plays into
    // whatever server the child's PULSE_SERVER or XDG_RUNTIME_DIR names.
    static AlsaConfig pulse_default();
    // "default" is a hw PCM on a card that does not exist (opening it fails
    // with ENOENT); the hints list "null" and then `fallback_name`, a PulseAudio
    // plugin PCM described as `description`.
    static AlsaConfig broken_default_with_pulse_fallback(std::string_view fallback_name = "sfxd_fallback",
                                                         std::string_view description = "Test sound server");
    // "default" broken as above; the only other PCM, and the only hint, is "null".
    static AlsaConfig broken_default_only_null();
    // "default" is ALSA's `file` plugin over a PulseAudio plugin PCM: the server
    // plays (and times) the stream while every frame is also written to
    // `file` in `format` ("raw" or "wav"). "/dev/full" makes those writes fail
    // with ENOSPC: a device that keeps playing but fails its writes.
    static AlsaConfig file_plugin_over_pulse(std::string_view file, std::string_view format = "raw");
    // The system's configuration followed by `overrides` (use `pcm.!name` to replace a definition).
    static AlsaConfig with_system_config(std::string_view overrides);

    const std::string& text() const { return text_; }

    // Writes the text to `file` and returns the ALSA_CONFIG_PATH entry naming it.
    std::pair<std::string, std::string> write_to(const std::filesystem::path& file) const;

private:
    std::string text_;
};

// A configuration written into a temp folder of its own, kept while this lives.
class AlsaConfigFile {
public:
    explicit AlsaConfigFile(const AlsaConfig& config);

    const std::filesystem::path& path() const { return path_; }
    // {"ALSA_CONFIG_PATH", path()}
    std::pair<std::string, std::string> env_entry() const { return {"ALSA_CONFIG_PATH", path_.string()}; }

private:
    TempDir dir_;
    std::filesystem::path path_;
};

}  // namespace sfxd::test
