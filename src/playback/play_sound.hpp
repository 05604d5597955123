#pragma once
// Turns one play command into a sounding voice on the current output.

#include "common/result.hpp"
#include "library/sound_library.hpp"
#include "playback/current_output.hpp"
#include "playback/voices.hpp"
#include "protocol/command.hpp"

namespace sfxd::playback {

inline constexpr float kDefaultPitch = 1.0f;
inline constexpr float kMinPitch = 0.5f;
inline constexpr float kMaxPitch = 3.0f;
inline constexpr float kDefaultGain = 0.25f;
inline constexpr float kMinGain = 0.0f;
inline constexpr float kMaxGain = 2.0f;

// Default when absent, then clamped; an infinity lands on the nearest bound.
float resolve_pitch(const protocol::DaemonCommand& command);
float resolve_gain(const protocol::DaemonCommand& command);

// Fails with "unknown sound: {}", "failed to decode wav for {}: {}" or
// "failed to create audio sink: {}" (also when memory runs out on the way:
// std::bad_alloc and std::length_error end here as ENOMEM's text); nothing
// changes on failure.
Result<void> play_sound(const protocol::DaemonCommand& command, const library::SoundLibrary& library,
                        const playback::OutputState& output, Voices& voices);

}  // namespace sfxd::playback
