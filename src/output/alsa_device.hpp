#pragma once
// ALSA PCM devices: opening by name, the output configurations a device
// supports, and the device name hints ALSA lists for the interface "pcm".
// Any thread (libasound is; the daemon calls these on the main thread, the
// worker open_pcm() when it reopens a lost device). Opening allocates inside
// libasound; failures are AlsaFailure values, which allocate nothing.

#include <alsa/asoundlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "output/alsa_errors.hpp"
#include "output/stream_config.hpp"

namespace sfxd::output {

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const noexcept { snd_pcm_close(pcm); }
};
// An open PCM, closed when released.
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct SwParamsFreer {
    void operator()(snd_pcm_sw_params_t* params) const noexcept { snd_pcm_sw_params_free(params); }
};
// Software parameters, kept by a stream so that its worker can configure a
// reopened device without allocating them again.
using SwParamsHandle = std::unique_ptr<snd_pcm_sw_params_t, SwParamsFreer>;

snd_pcm_format_t to_alsa_format(SampleFormat format);

// Opens `name` non-blocking.
Result<PcmHandle, AlsaFailure> open_pcm(const std::string& name, snd_pcm_stream_t stream);

// True when `name` opens non-blocking for playback or for capture.
bool opens_for_playback_or_capture(const std::string& name);

// One range per sample format the device accepts and per channel count in
// its channel range (counts above kMaxChannels are not offered), with the
// rate range the device gives for that format and count.
inline constexpr unsigned kMaxChannels = 32;
Result<std::vector<ConfigRange>, AlsaFailure> read_output_configs(const std::string& name);

// The NAME of every PCM name hint of all cards, in ALSA's order; nothing for a
// hint without a NAME. Fails when ALSA cannot give the hints.
Result<std::vector<std::optional<std::string>>, AlsaFailure> pcm_hint_names();

}  // namespace sfxd::output
