#pragma once
// Opening output streams over ALSA: a stream on one device with the ranked
// default configuration and its fallbacks, and the default device with the
// walk over ALSA's device name hints when "default" cannot be opened.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "output/alsa_stream.hpp"
#include "output/output_stream.hpp"

namespace sfxd::output {

inline constexpr const char* kDefaultDeviceName = "default";

// The hints worth trying, in ALSA's order: those with a NAME, except "null"
// (its poll descriptor never waits, so a worker on it would spin).
std::vector<std::string> fallback_candidates(std::span<const std::optional<std::string>> hint_names);

// Reads the device's configurations, builds a stream with the best one at
// its default rate, and when that fails walks the ranked fallback tries,
// each with a fresh mixer. Fails with the library text of the first failure
// that decides (see the failure texts in alsa_errors.hpp).
Result<std::unique_ptr<AlsaOutputStream>> open_stream_on_device(const std::string& device,
                                                                const StreamErrorCallback& on_error,
                                                                const BufferRequest& request = {});

// "default", else the first hint that opens and builds; the failure always
// names the default device's own error.
Result<std::unique_ptr<AlsaOutputStream>> open_default_alsa_stream(const StreamErrorCallback& on_error,
                                                                   const BufferRequest& request = {});

}  // namespace sfxd::output
