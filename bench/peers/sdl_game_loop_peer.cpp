// SDL2_mixer playing the game-loop bench's schedule in its own process, as a
// game that mixes its effects itself would: the effects on free channels at
// their gain (SDL2_mixer has no pitch), the music loops on a channel of their
// own. It loads DIR/effect0..3.wav and DIR/music0..1.wav, prints "ready: ...",
// waits for a line on stdin, plays SECONDS of frames at 60 per second, prints
// "done" and waits for stdin to end.
//
// usage: sfxd_peer_sdl_game_loop DIR SECONDS SEED [CHUNK_FRAMES]

#include <SDL.h>
#include <SDL_mixer.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e/game_schedule.hpp"
#include "e2e/process.hpp"

int main(int argc, char** argv) {
    using namespace sfxd::bench;
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s DIR SECONDS SEED [CHUNK_FRAMES]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int seconds = std::atoi(argv[2]);
    const auto seed = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const int chunk_frames = argc > 4 ? std::atoi(argv[4]) : 2048;
    if (SDL_Init(SDL_INIT_AUDIO) != 0) {
        std::fprintf(stderr, "error: SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    if (Mix_OpenAudio(MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_FORMAT, MIX_DEFAULT_CHANNELS, chunk_frames) != 0) {
        std::fprintf(stderr, "error: Mix_OpenAudio: %s\n", Mix_GetError());
        SDL_Quit();
        return 1;
    }
    // Channels to spare: at most 10 effects a frame of at most 0.3 s sound at
    // once, but a channel is free again only once the mixer has passed its end.
    Mix_AllocateChannels(1025);
    Mix_ReserveChannels(1);  // channel 0: the music
    Mix_Chunk* effects[kGameEffectSounds] = {};
    Mix_Chunk* music[2] = {};
    bool loaded = true;
    for (int i = 0; i < kGameEffectSounds; ++i)
        loaded = loaded && (effects[i] = Mix_LoadWAV((dir + "/" + game_effect_name(i) + ".wav").c_str()));
    for (int i = 0; i < 2; ++i)
        loaded = loaded && (music[i] = Mix_LoadWAV((dir + "/" + game_music_name(i) + ".wav").c_str()));
    if (!loaded) {
        std::fprintf(stderr, "error: Mix_LoadWAV: %s\n", Mix_GetError());
        return 1;
    }
    std::fprintf(stderr, "ready: driver=%s chunk=%d\n", SDL_GetCurrentAudioDriver(), chunk_frames);
    char line[256];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;

    const std::vector<GameFrame> frames = game_schedule(seconds, seed);
    const int64_t start = monotonic_ns();
    int refused = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        sleep_until_ns(start + static_cast<int64_t>(i) * 1'000'000'000 / kGameFps);
        if (frames[i].music >= 0) Mix_PlayChannel(0, music[frames[i].music], -1);
        for (const GameEffect& e : frames[i].effects) {
            // The gain first, so that no block of the effect is mixed at another.
            const int channel = Mix_GroupAvailable(-1);
            if (channel < 0) {
                ++refused;
                continue;
            }
            Mix_Volume(channel, static_cast<int>(e.gain * MIX_MAX_VOLUME));
            if (Mix_PlayChannel(channel, effects[e.sound], 0) < 0) ++refused;
        }
    }
    std::fprintf(stderr, "done: refused=%d\n", refused);
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    Mix_HaltChannel(-1);
    for (Mix_Chunk* c : effects) Mix_FreeChunk(c);
    for (Mix_Chunk* c : music) Mix_FreeChunk(c);
    Mix_CloseAudio();
    SDL_Quit();
    return 0;
}
