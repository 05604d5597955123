#pragma once
// ALSA PCM devices: opening by name, the output configurations a device
// supports, and the device name hints ALSA lists for the interface "pcm".

#include <alsa/asoundlib.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "output/alsa_errors.hpp"
#include "output/stream_config.hpp"

namespace sfxd::output {

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const noexcept { snd_pcm_close(pcm); }
};
// An open PCM, closed when released.
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

// A value, or the ALSA call that failed.
template <typename T>
using AlsaResult = std::variant<T, AlsaFailure>;

snd_pcm_format_t to_alsa_format(SampleFormat format);

// Opens `name` non-blocking.
AlsaResult<PcmHandle> open_pcm(const std::string& name, snd_pcm_stream_t stream);

// True when `name` opens non-blocking for playback or for capture.
bool opens_for_playback_or_capture(const std::string& name);

// One range per sample format the device accepts and per channel count in
// its channel range (counts above kMaxChannels are not offered), with the
// rate range the device gives for that format and count.
inline constexpr unsigned kMaxChannels = 32;
AlsaResult<std::vector<ConfigRange>> read_output_configs(const std::string& name);

// The NAME of every PCM name hint of all cards, in ALSA's order; nothing for a
// hint without a NAME. Fails when ALSA cannot give the hints.
AlsaResult<std::vector<std::optional<std::string>>> pcm_hint_names();

}  // namespace sfxd::output
