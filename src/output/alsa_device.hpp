#pragma once
// ALSA PCM devices: opening by name and configuring an open PCM for the
// output worker, the output configurations a device supports, and the device
// name hints ALSA lists for the interface "pcm".
// Any thread (libasound is; the daemon calls these on the main thread, the
// worker open_pcm() when it reopens a lost device). Opening allocates inside
// libasound; failures are AlsaFailure values, which allocate nothing.

#include <alsa/asoundlib.h>

#include <cstdint>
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

// What the stream asks of the device's buffer; the device may grant other
// sizes, which the stream then uses. 4 periods of 256 frames: power-of-two
// periods and a buffer of 1024 frames, which sound servers behind "default"
// play without crackle, and the shallowest buffer that stayed free of
// underruns behind the PulseAudio plugin on a loaded machine. A sound
// attached to a playing worker starts after 3 to 4 periods there (17-23 ms
// at 44.1 kHz; a stream's other lanes are for that case, and take longer
// periods there, see spare_lane_period). The worker keeps
// the whole buffer queued: the PulseAudio plugin wakes it whenever a period
// is free, whatever avail_min says, so a shallower fill only spins.
struct BufferRequest {
    // Frames per period: the worker's unit of wake-up, and so the granularity
    // at which a newly attached sound starts.
    uint32_t period_frames = 256;
    // Periods per buffer. Behind the PulseAudio plugin the whole buffer is the
    // server's target fill, so (periods - 1) * period_frames is the latency a
    // new sound waits behind and also the margin against underruns.
    uint32_t periods = 4;
};

// What a device granted when it was configured.
struct PcmGrant {
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;  // 0: the device reports no buffer
    bool can_pause = false;
    unsigned poll_count = 0;
    // avail_min is the device's latency request for a graph of streams (see
    // avail_min_sets_graph_latency); set by the caller, not by configure_pcm.
    bool sets_graph_latency = false;
    // Preparing renews a server stream (see prepare_renews_server_stream);
    // set by the caller, not by configure_pcm.
    bool prepare_renews_stream = false;
    // The device takes back what it has not played (see
    // takes_back_unplayed); set by the caller, not by configure_pcm.
    bool takes_back_unplayed = false;
};

// Sets the hardware and software parameters of an open device: interleaved
// access, `config`, the request's period, a buffer of `buffer_frames` (0:
// `request.periods` granted periods), a start at the first frame written and
// a wake-up per free period. A grant without a buffer is no failure here: the
// caller names it. Allocates no heap of ours.
Result<PcmGrant, AlsaFailure> configure_pcm(snd_pcm_t* pcm, const StreamConfig& config, const BufferRequest& request,
                                            snd_pcm_uframes_t buffer_frames, snd_pcm_sw_params_t* sw) noexcept;

// Whether the device mixes the streams of its clients (a sound server's
// plugin, dmix): only there can a stream have more than one lane. A second
// PCM on any other device fails (hardware) or writes twice (files).
bool mixes_client_streams(snd_pcm_t* pcm) noexcept;

// Whether the device turns avail_min into a latency request for a whole
// graph of streams (PipeWire's plugin: the graph's cycle follows the
// smallest request among its running streams). Reads the plugin's name from
// its dump; allocates inside libasound, so only while opening.
bool avail_min_sets_graph_latency(snd_pcm_t* pcm) noexcept;

// Whether preparing the device renews a stream on a sound server, waiting on
// the server for every step (the PulseAudio plugin: stream stopped, flushed,
// disconnected, created anew; four round trips, each one a wake-up of the
// server's thread, which a loaded machine delays by milliseconds), while its
// pause and resume are one message each that nobody waits for. Read from the
// plugin's dump like avail_min_sets_graph_latency.
bool prepare_renews_server_stream(snd_pcm_t* pcm) noexcept;

// Whether frames written and not yet played can be taken back and written
// anew (snd_pcm_rewind) without being played twice: the PipeWire plugin keeps
// what is written in the PCM's own ring and copies one graph cycle's worth
// out of it at each cycle, so every frame past the next cycle's is still
// ours. (The PulseAudio plugin sends each write to the server as it comes:
// a rewind there plays the frames twice, and it reports them rewindable all
// the same.) Read from the plugin's dump like avail_min_sets_graph_latency.
bool takes_back_unplayed(snd_pcm_t* pcm) noexcept;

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
