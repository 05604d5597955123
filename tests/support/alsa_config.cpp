/*
 * Builds ALSA configuration texts and puts them on disk for a child process. The presets join
 * fixed blocks with the caller's names into one string, which an AlsaConfig owns and nothing here
 * parses, so a syntax error shows only once a child's ALSA loads it. The text reaches the child by
 * way of write_to(), whose returned pair goes into that child's environment.
 */
#include "support/alsa_config.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace sfxd::test {

namespace {

// A hw device on card 7: no such card exists on the test machines, so opening
// it fails the way a device that has gone fails.
constexpr std::string_view broken_default = R"conf(pcm.!default {
    type hw
    card 7
    device 0
}
ctl.!default {
    type hw
    card 7
}
)conf";

// Its hint makes the name hint walk list it, like the system's "null".
constexpr std::string_view null_pcm = R"conf(pcm.!null {
    type null
    hint {
        show on
        description "Discard all samples (playback) or generate zero samples (capture)"
    }
}
)conf";

}  // namespace

AlsaConfig AlsaConfig::pulse_default() {
    return AlsaConfig(R"conf(pcm.!default {
    type pulse
    hint {
        show on
        description "Playback/recording through the PulseAudio sound server"
    }
}
ctl.!default {
    type pulse
}
)conf");
}

AlsaConfig AlsaConfig::broken_default_with_pulse_fallback(std::string_view fallback_name,
                                                          std::string_view description) {
    std::string text(broken_default);
    // The null PCM goes in ahead of the fallback, which gives the hint order the header promises.
    text += null_pcm;
    text += "pcm." + std::string(fallback_name) + " {\n    type pulse\n    hint {\n        show on\n" +
            "        description \"" + std::string(description) + "\"\n    }\n}\n";
    text += "ctl." + std::string(fallback_name) + " {\n    type pulse\n}\n";
    return AlsaConfig(std::move(text));
}

AlsaConfig AlsaConfig::broken_default_only_null() {
    std::string text;
    text.reserve(broken_default.size() + null_pcm.size());
    text.append(broken_default).append(null_pcm);
    return AlsaConfig(std::move(text));
}

AlsaConfig AlsaConfig::file_plugin_over_pulse(std::string_view file, std::string_view format) {
    std::string text = "pcm.!default {\n    type file\n    slave.pcm \"sfxd_server\"\n    file \"" + std::string(file) +
                       "\"\n    format \"" + std::string(format) + "\"\n}\n";
    // The slave name above resolves to this definition, so both must be renamed together.
    text += "pcm.sfxd_server {\n    type pulse\n}\nctl.!default {\n    type pulse\n}\n";
    return AlsaConfig(std::move(text));
}

AlsaConfig AlsaConfig::with_system_config(std::string_view overrides) {
    // The include has to come first: an override marked with ! replaces only what was defined
    // before it.
    return AlsaConfig("</usr/share/alsa/alsa.conf>\n" + std::string(overrides));
}

std::pair<std::string, std::string> AlsaConfig::write_to(const std::filesystem::path& file) const {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text_;
    // Closing before the check flushes the buffer, so a failed open, write or flush all show in
    // the one test below. The entry is returned even then, as ADD_FAILURE does not end the test.
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << file;
    return {"ALSA_CONFIG_PATH", file.string()};
}

AlsaConfigFile::AlsaConfigFile(const AlsaConfig& config) : dir_("sfxd-alsa"), path_(dir_.file("asound.conf")) {
    config.write_to(path_);
}

}  // namespace sfxd::test
