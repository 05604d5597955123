#pragma once
// The texts of the output layer's failures, byte for byte as users see them.
// Pure functions, any thread; the append_ form allocates nothing (the
// worker's lines), the others return strings (the main thread's failures).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fixed_text.hpp"

namespace sfxd::output {

// Description of an error number from a fixed table (not the C library's):
// the Linux texts for 1-40, 42, 43 and 88-115, "Unknown errno" for any other.
// The sign is ignored, so ALSA's negative codes can be passed as they are.
std::string_view errno_description(int error);

inline constexpr std::string_view kDeviceNotAvailable =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view kStreamTypeNotSupported = "The requested stream type is not supported by the device.";
inline constexpr std::string_view kBuildInvalidArgument =
    "The requested device does not support this capability (invalid argument)";
inline constexpr std::string_view kQueryInvalidArgument =
    "Invalid argument passed to the backend. For example, this happens when trying to read capture capabilities "
    "when the device does not support it.";
inline constexpr std::string_view kBackendSpecificPrefix = "A backend-specific error has occurred: ";
inline constexpr std::string_view kNoPollDescriptors = "poll descriptor count for stream was 0";
inline constexpr std::string_view kNullBuffer = "initialization resulted in a null buffer";
inline constexpr std::string_view kPollErr = "`alsa::poll()` returned POLLERR";
inline constexpr std::string_view kPollSpurious = "`alsa::poll()` spuriously returned";

// A failed ALSA (or system) call: the function's name (a literal) and the
// error number. It holds no string, so Result<T, AlsaFailure> allocates
// nothing: the worker configures a reopened device with one.
struct AlsaFailure {
    const char* function = "";
    int error = 0;  // positive errno
};

// "ALSA function '{}' failed with error '{} ({})'"
void append_alsa_function_error(FixedText& text, const AlsaFailure& failure);
std::string alsa_function_error(const AlsaFailure& failure);

// "A backend-specific error has occurred: " followed by `description`.
std::string backend_specific(std::string_view description);

// Where opening a stream on a device failed; the error-number conditions of
// each step refer to the attempt to open the device's PCM for playback.
enum class OpenStep { ReadConfigs, BuildStream, ReadConfigsAgain };

// The text of `failure` at `step`: the fixed texts for ENOENT, EBUSY and
// EINVAL of snd_pcm_open where the step has one, else the backend-specific
// text of the failed call.
std::string open_failure_text(OpenStep step, const AlsaFailure& failure);

}  // namespace sfxd::output
