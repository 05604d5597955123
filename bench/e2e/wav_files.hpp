#pragma once
// Sound files the bench writes itself: tones for the scale test and copies of
// the click for the start-up test.

#include <cstdint>
#include <string>
#include <vector>

namespace sfxd::bench {

// 16-bit stereo 44.1 kHz PCM WAV.
bool write_wav(const std::string& path, const std::vector<int16_t>& interleaved);

// A tone that loops without a seam: a whole number of periods of period_frames
// frames, at least min_frames long, starting at the given phase (0..1).
std::vector<int16_t> seamless_tone(int period_frames, int min_frames, double phase, double amplitude);

// The first channel of a 16-bit PCM WAV file (empty when it is not one).
std::vector<int16_t> read_wav_first_channel(const std::string& path);

// Writes count copies of the file at source into dir as <prefix><index>.wav.
bool copy_file_n(const std::string& source, const std::string& dir, const std::string& prefix, int count);

}  // namespace sfxd::bench
