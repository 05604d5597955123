/*
 * Turns a device name, or the default device, into a running output stream by trying one candidate
 * after another. Trying configurations on one device is nested inside trying devices, so each
 * hinted device gets the full set of configuration tries. Both loops return the first success, and
 * once they run out they return the failure kept from before the loop.
 */
#include "output/alsa_open.hpp"

#include "dsp/sample_convert.hpp"
#include "output/alsa_device.hpp"
#include "output/alsa_errors.hpp"
#include "output/stream_config.hpp"

namespace sfxd::output {

std::vector<std::string> fallback_candidates(std::span<const std::optional<std::string>> hint_names) {
    std::vector<std::string> names;
    for (const auto& name : hint_names) {
        // The empty check must come first, as it guards the dereference: hints {none, "null",
        // "hw:0"} leave {"hw:0"}.
        if (!name || *name == "null") continue;
        names.push_back(*name);
    }
    return names;
}

namespace {

Result<std::unique_ptr<AlsaOutputStream>> build_with(const std::string& device, const StreamConfig& config,
                                                     const StreamErrorCallback& on_error,
                                                     const BufferRequest& request) {
    // Opening a lane can change the mixer's limit and history before a later step fails, so a
    // mixer is not reused between tries.
    auto mixer = std::make_shared<dsp::Mixer>(config.channels, config.rate);
    // The headroom created here reaches the lanes opened later, which take it from the first
    // lane's mixer.
    mixer->set_output_limit(dsp::full_scale_limit(config.format), std::make_shared<dsp::LaneHeadroom>());
    return AlsaOutputStream::build(device, config, std::move(mixer), on_error, request);
}

}  // namespace

Result<std::unique_ptr<AlsaOutputStream>> open_stream_on_device(const std::string& device,
                                                                const StreamErrorCallback& on_error,
                                                                const BufferRequest& request) {
    auto read = read_output_configs(device);
    if (!read) return fail(open_failure_text(OpenStep::ReadConfigs, read.error()));
    const std::vector<ConfigRange>& ranges = read.value();
    const std::optional<StreamConfig> best = choose_default_config(ranges);
    if (!best) return fail(std::string(kStreamTypeNotSupported));

    auto first = build_with(device, *best, on_error, request);
    if (first) return first;

    auto again = read_output_configs(device);
    // This read's error replaces the one from the first build.
    if (!again) return fail(open_failure_text(OpenStep::ReadConfigsAgain, again.error()));
    for (const StreamConfig& config : fallback_configs(again.value())) {
        auto stream = build_with(device, config, on_error, request);
        if (stream) return stream;
    }
    return first;
}

Result<std::unique_ptr<AlsaOutputStream>> open_default_alsa_stream(const StreamErrorCallback& on_error,
                                                                   const BufferRequest& request) {
    auto opened = open_stream_on_device(kDefaultDeviceName, on_error, request);
    if (opened) return opened;

    auto hints = pcm_hint_names();
    if (!hints) return opened;
    for (const std::string& name : fallback_candidates(hints.value())) {
        if (!opens_for_playback_or_capture(name)) continue;
        // Read only to skip devices without configurations; open_stream_on_device reads them again
        // for itself.
        auto configs = read_output_configs(name);
        if (!configs || configs.value().empty()) continue;
        auto stream = open_stream_on_device(name, on_error, request);
        if (stream) return stream;
    }
    return opened;
}

}  // namespace sfxd::output
