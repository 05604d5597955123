/*
 * Wraps libasound's PCM calls so that each failure comes back as the name of the failed call and a
 * positive error number. For a stream, open_pcm() comes first and hands over an owning handle,
 * then configure_pcm() installs hardware and software parameters on it and reports what was
 * granted. The plugin questions in between look only at the PCM's type or at its dump and change
 * no setting. read_output_configs() opens a PCM of its own for as long as it probes, while
 * pcm_hint_names() opens none. No state is kept here between calls.
 */
#include "output/alsa_device.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace sfxd::output {

snd_pcm_format_t to_alsa_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::S8: return SND_PCM_FORMAT_S8;
        case SampleFormat::U8: return SND_PCM_FORMAT_U8;
        case SampleFormat::S16: return SND_PCM_FORMAT_S16_LE;
        case SampleFormat::U16: return SND_PCM_FORMAT_U16_LE;
        case SampleFormat::S32: return SND_PCM_FORMAT_S32_LE;
        case SampleFormat::U32: return SND_PCM_FORMAT_U32_LE;
        case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT_LE;
        case SampleFormat::F64: return SND_PCM_FORMAT_FLOAT64_LE;
    }
    // Reached only by a value outside the enumeration, since each case above returns. Without a
    // default label the compiler can warn when a new sample format lacks a case.
    return SND_PCM_FORMAT_UNKNOWN;
}

Result<PcmHandle, AlsaFailure> open_pcm(const std::string& name, snd_pcm_stream_t stream) {
    snd_pcm_t* pcm = nullptr;
    // Non-blocking, so a device in use fails with an error instead of holding up the caller until
    // it is free. ALSA returns negative codes, and the sign is flipped because AlsaFailure holds a
    // positive errno.
    if (const int err = snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK); err < 0) {
        return AlsaFailure{"snd_pcm_open", -err};
    }
    return PcmHandle(pcm);
}

Result<PcmGrant, AlsaFailure> configure_pcm(snd_pcm_t* pcm, const StreamConfig& config, const BufferRequest& request,
                                            snd_pcm_uframes_t buffer_frames, snd_pcm_sw_params_t* sw) noexcept {
    snd_pcm_hw_params_t* hw = nullptr;
    // Stack memory, gone when the function returns, so no exit below has anything to free.
    snd_pcm_hw_params_alloca(&hw);
    // Starts from every configuration the device has; each set call below narrows that space, so a
    // later choice is limited by the earlier ones. Nothing reaches the device until
    // snd_pcm_hw_params().
    if (const int err = snd_pcm_hw_params_any(pcm, hw); err < 0) return AlsaFailure{"snd_pcm_hw_params_any", -err};
    if (const int err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED); err < 0) {
        return AlsaFailure{"snd_pcm_hw_params_set_access", -err};
    }
    if (const int err = snd_pcm_hw_params_set_format(pcm, hw, to_alsa_format(config.format)); err < 0) {
        return AlsaFailure{"snd_pcm_hw_params_set_format", -err};
    }
    if (const int err = snd_pcm_hw_params_set_channels(pcm, hw, config.channels); err < 0) {
        return AlsaFailure{"snd_pcm_hw_params_set_channels", -err};
    }
    // The last argument 0 asks for exactly this rate: a device that can't run at it fails here
    // rather than playing at a neighbouring one.
    if (const int err = snd_pcm_hw_params_set_rate(pcm, hw, config.rate, 0); err < 0) {
        return AlsaFailure{"snd_pcm_hw_params_set_rate", -err};
    }
    // Near sizes: the device grants what it can, and the stream takes it.
    PcmGrant grant;
    // A request of 0 frames is raised to 1, as the request may come with any value.
    snd_pcm_uframes_t period = std::max<uint32_t>(request.period_frames, 1);
    int dir = 0;
    if (const int err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir); err < 0) {
        return AlsaFailure{"snd_pcm_hw_params_set_period_size_near", -err};
    }
    // Built on the period just granted, not the one requested, so the buffer stays a whole number
    // of periods. With 4 periods, a granted 256 asks for 1024 frames and a granted 512 for 2048.
    // At least 2 periods are asked for, so that one can be refilled while another plays. A
    // non-zero buffer_frames replaces this calculation.
    snd_pcm_uframes_t buffer = buffer_frames != 0 ? buffer_frames : period * std::max<uint32_t>(request.periods, 2);
    if (const int err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer); err < 0) {
        return AlsaFailure{"snd_pcm_hw_params_set_buffer_size_near", -err};
    }
    if (const int err = snd_pcm_hw_params(pcm, hw); err < 0) return AlsaFailure{"snd_pcm_hw_params", -err};
    // The near calls only narrowed the choice; installing the parameters settled it. Both sizes
    // are therefore read back, and these are the values the grant carries.
    if (const int err = snd_pcm_hw_params_get_period_size(hw, &period, &dir); err < 0) {
        return AlsaFailure{"snd_pcm_hw_params_get_period_size", -err};
    }
    if (const int err = snd_pcm_hw_params_get_buffer_size(hw, &buffer); err < 0) {
        return AlsaFailure{"snd_pcm_hw_params_get_buffer_size", -err};
    }
    // The grant still holds its defaults here, period and poll_count 0 included, and the software
    // parameters are untouched. A caller must check the buffer before using anything else in it.
    if (buffer == 0) return grant;  // the caller names this failure
    grant.can_pause = snd_pcm_hw_params_can_pause(hw) == 1;
    // The period ends up between 1 and the buffer size. The check for an empty buffer has to come
    // first, because std::clamp needs a lower bound no greater than the upper one.
    grant.period = std::clamp<snd_pcm_uframes_t>(period, 1, buffer);
    grant.buffer = buffer;

    // Fills the caller's structure with the PCM's present settings, so the fields not set below
    // keep their values. This has to follow the hardware setup, on which those settings depend.
    if (const int err = snd_pcm_sw_params_current(pcm, sw); err < 0) {
        return AlsaFailure{"snd_pcm_sw_params_current", -err};
    }
    // The device starts with the first frame written.
    if (const int err = snd_pcm_sw_params_set_start_threshold(pcm, sw, 1); err < 0) {
        return AlsaFailure{"snd_pcm_sw_params_set_start_threshold", -err};
    }
    // Wake when a period is free: the worker keeps the whole buffer queued.
    if (const int err = snd_pcm_sw_params_set_avail_min(pcm, sw, grant.period); err < 0) {
        return AlsaFailure{"snd_pcm_sw_params_set_avail_min", -err};
    }
    if (const int err = snd_pcm_sw_params(pcm, sw); err < 0) return AlsaFailure{"snd_pcm_sw_params", -err};

    // A count of 0 is passed on as a success with poll_count 0; only a negative count is a
    // failure.
    const int count = snd_pcm_poll_descriptors_count(pcm);
    if (count < 0) return AlsaFailure{"snd_pcm_poll_descriptors_count", -count};
    grant.poll_count = static_cast<unsigned>(count);
    return grant;
}

bool mixes_client_streams(snd_pcm_t* pcm) noexcept {
    const snd_pcm_type_t type = snd_pcm_type(pcm);
    return type == SND_PCM_TYPE_IOPLUG || type == SND_PCM_TYPE_DMIX;
}

namespace {

// Whether the device is an I/O plugin whose dump names `plugin` (the I/O
// plugin's dump starts with the plugin's own name).
bool io_plugin_named(snd_pcm_t* pcm, std::string_view plugin) noexcept {
    // Other PCM types are turned away before any dump is made. Every failure further down also
    // answers false, so a caller can't tell "another plugin" from "could not read the dump".
    if (snd_pcm_type(pcm) != SND_PCM_TYPE_IOPLUG) return false;
    snd_output_t* out = nullptr;
    if (snd_output_buffer_open(&out) < 0) return false;
    bool found = false;
    if (snd_pcm_dump(pcm, out) >= 0) {
        char* text = nullptr;
        // The text belongs to the output buffer and is released with it, so the search must finish
        // before snd_output_close(). The returned size bounds the view, so no terminating zero is
        // relied on.
        const size_t size = snd_output_buffer_string(out, &text);
        found = text != nullptr && std::string_view(text, size).find(plugin) != std::string_view::npos;
    }
    snd_output_close(out);
    return found;
}

}  // namespace

// Nothing is remembered: this and the next two questions each dump the PCM again when asked.
bool avail_min_sets_graph_latency(snd_pcm_t* pcm) noexcept { return io_plugin_named(pcm, "PipeWire"); }

bool prepare_renews_server_stream(snd_pcm_t* pcm) noexcept { return io_plugin_named(pcm, "PulseAudio"); }

bool takes_back_unplayed(snd_pcm_t* pcm) noexcept { return io_plugin_named(pcm, "PipeWire"); }

bool opens_for_playback_or_capture(const std::string& name) {
    // Capture is tried only when playback fails. Whichever handle was obtained is closed before
    // returning, and the error is dropped, so a device that is merely busy counts as not opening.
    return open_pcm(name, SND_PCM_STREAM_PLAYBACK).ok() || open_pcm(name, SND_PCM_STREAM_CAPTURE).ok();
}

namespace {

struct HwParamsDeleter {
    void operator()(snd_pcm_hw_params_t* params) const noexcept { snd_pcm_hw_params_free(params); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsDeleter>;

// Heap memory with an owner, unlike the stack structure in configure_pcm(): read_output_configs()
// returns from many places, and each one frees it.
Result<HwParams, AlsaFailure> new_hw_params() {
    snd_pcm_hw_params_t* params = nullptr;
    if (const int err = snd_pcm_hw_params_malloc(&params); err < 0)
        return AlsaFailure{"snd_pcm_hw_params_malloc", -err};
    return HwParams(params);
}

}  // namespace

Result<std::vector<ConfigRange>, AlsaFailure> read_output_configs(const std::string& name) {
    auto opened = open_pcm(name, SND_PCM_STREAM_PLAYBACK);
    if (!opened) return opened.error();
    snd_pcm_t* pcm = opened.value().get();

    auto all = new_hw_params();
    if (!all) return all.error();
    auto narrowed = new_hw_params();
    if (!narrowed) return narrowed.error();
    // `any` stays the device's full configuration space and is never narrowed. `params` is the
    // scratch copy, refilled from it before each trial, because a set call can't be undone.
    snd_pcm_hw_params_t* any = all.value().get();
    snd_pcm_hw_params_t* params = narrowed.value().get();

    if (const int err = snd_pcm_hw_params_any(pcm, any); err < 0) return AlsaFailure{"snd_pcm_hw_params_any", -err};

    std::vector<ConfigRange> ranges;
    for (const SampleFormat format : dsp::kAllSampleFormats) {
        const snd_pcm_format_t alsa_format = to_alsa_format(format);
        if (snd_pcm_hw_params_test_format(pcm, any, alsa_format) < 0) continue;

        snd_pcm_hw_params_copy(params, any);
        if (snd_pcm_hw_params_set_format(pcm, params, alsa_format) < 0) continue;
        unsigned min_channels = 0;
        unsigned max_channels = 0;
        if (const int err = snd_pcm_hw_params_get_channels_min(params, &min_channels); err < 0) {
            return AlsaFailure{"snd_pcm_hw_params_get_channels_min", -err};
        }
        if (const int err = snd_pcm_hw_params_get_channels_max(params, &max_channels); err < 0) {
            return AlsaFailure{"snd_pcm_hw_params_get_channels_max", -err};
        }
        // Channel counts are tried from at least 1 up to kMaxChannels. A device reporting 0 to
        // 10000 is tried from 1 to 32; one whose minimum is above 32 adds nothing for this format.
        if (min_channels == 0) min_channels = 1;
        if (max_channels > kMaxChannels) max_channels = kMaxChannels;

        for (unsigned channels = min_channels; channels <= max_channels; ++channels) {
            snd_pcm_hw_params_copy(params, any);
            if (snd_pcm_hw_params_set_format(pcm, params, alsa_format) < 0) continue;
            // The range may have gaps: a device taking 2, 4 or 8 channels reports 2 to 8, and 3,
            // 5, 6 and 7 are skipped here. A refused combination is skipped, but a limit that
            // can't be read ends the whole query with an error.
            if (snd_pcm_hw_params_set_channels(pcm, params, channels) < 0) continue;
            unsigned min_rate = 0;
            unsigned max_rate = 0;
            int dir = 0;
            if (const int err = snd_pcm_hw_params_get_rate_min(params, &min_rate, &dir); err < 0) {
                return AlsaFailure{"snd_pcm_hw_params_get_rate_min", -err};
            }
            if (const int err = snd_pcm_hw_params_get_rate_max(params, &max_rate, &dir); err < 0) {
                return AlsaFailure{"snd_pcm_hw_params_get_rate_max", -err};
            }
            if (max_rate == 0 || min_rate > max_rate) continue;
            ranges.push_back({static_cast<uint16_t>(channels), format, min_rate, max_rate});
        }
    }
    // May be empty, which is still a success: the device opened but no combination was usable.
    return ranges;
}

Result<std::vector<std::optional<std::string>>, AlsaFailure> pcm_hint_names() {
    void** hints = nullptr;
    if (const int err = snd_device_name_hint(-1, "pcm", &hints); err < 0) {
        return AlsaFailure{"snd_device_name_hint", -err};
    }
    // Released whatever the walk's outcome.
    struct HintsReleaser {
        void** hints;
        ~HintsReleaser() { snd_device_name_free_hint(hints); }
    } releaser{hints};

    std::vector<std::optional<std::string>> names;
    // The hint array ends with a null pointer, so an empty list yields an empty vector.
    for (void** hint = hints; *hint != nullptr; ++hint) {
        char* name = snd_device_name_get_hint(*hint, "NAME");
        if (name == nullptr) {
            // Keeps a place for the nameless hint, so the result has one entry per hint, in the
            // same order.
            names.emplace_back(std::nullopt);
            continue;
        }
        names.emplace_back(std::string(name));
        // ALSA hands over this string in malloc'ed memory, apart from the hint array, so it is
        // freed here once copied.
        std::free(name);
    }
    return names;
}

}  // namespace sfxd::output
