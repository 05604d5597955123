#include "output/alsa_device.hpp"

#include <cstdlib>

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
    return SND_PCM_FORMAT_UNKNOWN;
}

Result<PcmHandle, AlsaFailure> open_pcm(const std::string& name, snd_pcm_stream_t stream) {
    snd_pcm_t* pcm = nullptr;
    if (const int err = snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK); err < 0) {
        return AlsaFailure{"snd_pcm_open", -err};
    }
    return PcmHandle(pcm);
}

bool opens_for_playback_or_capture(const std::string& name) {
    return open_pcm(name, SND_PCM_STREAM_PLAYBACK).ok() || open_pcm(name, SND_PCM_STREAM_CAPTURE).ok();
}

namespace {

struct HwParamsDeleter {
    void operator()(snd_pcm_hw_params_t* params) const noexcept { snd_pcm_hw_params_free(params); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsDeleter>;

Result<HwParams, AlsaFailure> new_hw_params() {
    snd_pcm_hw_params_t* params = nullptr;
    if (const int err = snd_pcm_hw_params_malloc(&params); err < 0) return AlsaFailure{"snd_pcm_hw_params_malloc", -err};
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
        if (min_channels == 0) min_channels = 1;
        if (max_channels > kMaxChannels) max_channels = kMaxChannels;

        for (unsigned channels = min_channels; channels <= max_channels; ++channels) {
            snd_pcm_hw_params_copy(params, any);
            if (snd_pcm_hw_params_set_format(pcm, params, alsa_format) < 0) continue;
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
    for (void** hint = hints; *hint != nullptr; ++hint) {
        char* name = snd_device_name_get_hint(*hint, "NAME");
        if (name == nullptr) {
            names.emplace_back(std::nullopt);
            continue;
        }
        names.emplace_back(std::string(name));
        std::free(name);
    }
    return names;
}

}  // namespace sfxd::output
