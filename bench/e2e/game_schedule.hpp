#pragma once
// The game loop both sides of the game-loop bench play: 60 frames a second,
// 3-10 effects a frame, each one of four effect sounds at a random gain (and,
// for sfxd, a random pitch in 0.5-3.0), and a music loop that changes every
// 4 s between two. Made from a seed, so the daemon's run and the in-process
// SDL2_mixer run play the same effects at the same frames. Header-only, so
// that the SDL2_mixer program needs nothing else of the bench.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace sfxd::bench {

constexpr int kGameFps = 60;
constexpr int kGameEffectSounds = 4;
constexpr int kGameMusicSeconds = 4;

struct GameEffect {
    int sound;    // 0 .. kGameEffectSounds - 1
    float pitch;  // 0.5 .. 3.0
    float gain;   // 0.1 .. 1.0
};

struct GameFrame {
    std::vector<GameEffect> effects;
    int music = -1;  // the music loop (0 or 1) to switch to at this frame, or -1
};

inline std::vector<GameFrame> game_schedule(int seconds, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> count(3, 10);
    std::uniform_int_distribution<int> sound(0, kGameEffectSounds - 1);
    std::uniform_real_distribution<float> pitch(0.5f, 3.0f);
    std::uniform_real_distribution<float> gain(0.1f, 1.0f);
    std::vector<GameFrame> frames(static_cast<size_t>(seconds) * kGameFps);
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i % (kGameFps * kGameMusicSeconds) == 0)
            frames[i].music = static_cast<int>(i / (kGameFps * kGameMusicSeconds)) % 2;
        const int n = count(random);
        for (int e = 0; e < n; ++e) frames[i].effects.push_back({sound(random), pitch(random), gain(random)});
    }
    return frames;
}

inline std::string game_effect_name(int sound) { return "effect" + std::to_string(sound); }
inline std::string game_music_name(int music) { return "music" + std::to_string(music); }

}  // namespace sfxd::bench
