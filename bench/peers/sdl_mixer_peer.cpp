// A long-lived SDL2_mixer program as a game would use it: the click is loaded
// once, then every line on stdin plays it on a free channel; the line "loop"
// plays LOOP.wav on a free channel for ever instead (the busy start's tone),
// and "effect K" plays the K-th EFFECT.wav once (the dense and game regimes).
//
// usage: sdl_mixer_peer FILE.wav [CHUNK_FRAMES [LOOP.wav [EFFECT.wav...]]]
// (default chunk: 2048, the size SDL_mixer's documentation calls a reasonable
// default)

#include <SDL.h>
#include <SDL_mixer.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE.wav [CHUNK_FRAMES]\n", argv[0]);
        return 2;
    }
    const int chunk_frames = argc > 2 ? std::atoi(argv[2]) : 2048;
    if (SDL_Init(SDL_INIT_AUDIO) != 0) {
        std::fprintf(stderr, "error: SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    if (Mix_OpenAudio(MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_FORMAT, MIX_DEFAULT_CHANNELS, chunk_frames) != 0) {
        std::fprintf(stderr, "error: Mix_OpenAudio: %s\n", Mix_GetError());
        SDL_Quit();
        return 1;
    }
    Mix_Chunk* click = Mix_LoadWAV(argv[1]);
    if (click == nullptr) {
        std::fprintf(stderr, "error: Mix_LoadWAV: %s\n", Mix_GetError());
        Mix_CloseAudio();
        SDL_Quit();
        return 1;
    }
    Mix_Chunk* loop = argc > 3 ? Mix_LoadWAV(argv[3]) : nullptr;
    if (argc > 3 && loop == nullptr) {
        std::fprintf(stderr, "error: Mix_LoadWAV: %s\n", Mix_GetError());
        Mix_FreeChunk(click);
        Mix_CloseAudio();
        SDL_Quit();
        return 1;
    }
    std::vector<Mix_Chunk*> effects;
    for (int i = 4; i < argc; ++i) {
        Mix_Chunk* effect = Mix_LoadWAV(argv[i]);
        if (effect == nullptr) {
            std::fprintf(stderr, "error: Mix_LoadWAV %s: %s\n", argv[i], Mix_GetError());
            continue;
        }
        effects.push_back(effect);
    }
    // Effects overlap in the game regime: more channels than the default 8.
    Mix_AllocateChannels(64);
    std::fprintf(stderr, "ready: driver=%s chunk=%d\n", SDL_GetCurrentAudioDriver(), chunk_frames);

    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        const std::string text(line);
        if (text.rfind("effect ", 0) == 0) {
            const auto k = static_cast<size_t>(std::atoi(line + 7));
            if (k < effects.size() && Mix_PlayChannel(-1, effects[k], 0) < 0) {
                std::fprintf(stderr, "play-error: %s\n", Mix_GetError());
            }
            continue;
        }
        const bool looped = loop != nullptr && text.rfind("loop", 0) == 0;
        if (Mix_PlayChannel(-1, looped ? loop : click, looped ? -1 : 0) < 0) {
            std::fprintf(stderr, "play-error: %s\n", Mix_GetError());
        }
    }
    Mix_HaltChannel(-1);
    Mix_FreeChunk(click);
    if (loop != nullptr) Mix_FreeChunk(loop);
    for (Mix_Chunk* effect : effects) Mix_FreeChunk(effect);
    Mix_CloseAudio();
    SDL_Quit();
    return 0;
}
