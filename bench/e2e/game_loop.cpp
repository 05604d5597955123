// The game-loop bench: a 60 fps game's sound traffic (3-10 effects a frame at
// a random gain, a music loop changed every 4 s) played by sfxd through its
// stdin, with a random pitch per effect and with pitch 1.0, and by
// SDL2_mixer in the game's own process (no pitch: it has none). The figure is
// each player's CPU over the run, as % of one core: sfxd's process (its
// command loop and its output worker), the SDL2_mixer program's (the game
// loop itself costs next to nothing), and the sound server's beside each.
//
// usage: sfxd_bench_game_loop --sfxd BIN --work DIR [--sdl-peer BIN]
//          [--server-pid PID] [--seconds 60] [--seed 1] [--chunk 2048]
// Runs against whatever ALSA's "default" and the SDL driver reach (the
// script that starts it sets up a private server). Prints a Markdown table.

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "game_schedule.hpp"
#include "process.hpp"
#include "wav_files.hpp"

namespace {

using namespace sfxd::bench;

struct Options {
    std::string sfxd;
    std::string sdl_peer;
    std::string work;
    pid_t server_pid = -1;
    int seconds = 60;
    uint32_t seed = 1;
    int chunk = 2048;
};

// 44.1 kHz stereo: a tone of `ms` with 5 ms fades (effects), or a seamless
// loop of two seconds (music).
std::vector<int16_t> effect_tone(double frequency, int ms, double amplitude) {
    const int frames = 44100 * ms / 1000;
    const int fade = 44100 * 5 / 1000;
    std::vector<int16_t> out(static_cast<size_t>(frames) * 2);
    for (int f = 0; f < frames; ++f) {
        const double edge = std::min(1.0, std::min(f, frames - 1 - f) / static_cast<double>(fade));
        const double v = amplitude * edge * std::sin(2.0 * std::numbers::pi * frequency * f / 44100.0);
        out[2 * f] = out[2 * f + 1] = static_cast<int16_t>(std::lround(v * 32767.0));
    }
    return out;
}

bool write_sounds(const std::string& dir) {
    std::filesystem::create_directories(dir);
    const int lengths[kGameEffectSounds] = {60, 120, 200, 300};
    const double tones[kGameEffectSounds] = {880.0, 660.0, 1320.0, 440.0};
    for (int i = 0; i < kGameEffectSounds; ++i) {
        if (!write_wav(dir + "/" + game_effect_name(i) + ".wav", effect_tone(tones[i], lengths[i], 0.3))) return false;
    }
    // About 2 s of 220.5 Hz and of 329 Hz, whole periods, so the loops have no seam.
    return write_wav(dir + "/" + game_music_name(0) + ".wav", seamless_tone(200, 88200, 0.0, 3000.0)) &&
           write_wav(dir + "/" + game_music_name(1) + ".wav", seamless_tone(134, 88200, 0.0, 3000.0));
}

struct Cpu {
    int64_t player_ns = 0;
    int64_t server_ns = 0;
};

Cpu cpu_now(pid_t player, pid_t server) {
    Cpu c;
    c.player_ns = process_cpu(player).sched_ns;
    if (server > 0) c.server_ns = process_cpu(server).sched_ns;
    return c;
}

struct Result {
    std::string method;
    double player_percent = 0;
    double server_percent = 0;
    int64_t rss_kb = 0;
    std::string notes;
    std::string failure;
};

double percent(int64_t ns, int64_t wall_ns) { return 100.0 * static_cast<double>(ns) / static_cast<double>(wall_ns); }

// The schedule as sfxd's command lines, one write per frame.
std::vector<std::string> sfxd_frames(const std::vector<GameFrame>& frames, bool pitched) {
    std::vector<std::string> out;
    int playing = -1;
    for (const GameFrame& frame : frames) {
        std::string lines;
        auto add = [&lines](const std::string& line) { lines += (lines.empty() ? "" : "\n") + line; };
        if (frame.music >= 0) {
            // The new loop first, then the old one stopped, as a game
            // crossing from one track to the next.
            add("{\"sound\":\"" + game_music_name(frame.music) + "\",\"loop\":true,\"gain\":0.5}");
            if (playing >= 0 && playing != frame.music) add("{\"stop\":\"" + game_music_name(playing) + "\"}");
            playing = frame.music;
        }
        for (const GameEffect& e : frame.effects) {
            char line[128];
            if (pitched) {
                std::snprintf(line, sizeof line, "{\"sound\":\"%s\",\"pitch\":%.4f,\"gain\":%.3f}",
                              game_effect_name(e.sound).c_str(), e.pitch, e.gain);
            } else {
                std::snprintf(line, sizeof line, "{\"sound\":\"%s\",\"gain\":%.3f}", game_effect_name(e.sound).c_str(),
                              e.gain);
            }
            add(line);
        }
        out.push_back(lines);
    }
    return out;
}

Result run_sfxd(const Options& o, const std::string& dir, bool pitched) {
    Result r;
    r.method = pitched ? "sfxd, random pitch 0.5-3.0 per effect" : "sfxd, pitch 1.0";
    const std::vector<std::string> frames = sfxd_frames(game_schedule(o.seconds, o.seed), pitched);
    auto child = spawn_child({o.sfxd, "--sound-dir", dir}, {.pipe_stdin = true, .collect_stderr = true});
    if (!child || !child->wait_for_line(Output::stderr_pipe, "ready:", std::chrono::milliseconds(15'000))) {
        r.failure = "no ready line";
        return r;
    }
    sleep_for_ms(1000);  // start-up's work is not the game's
    const Cpu before = cpu_now(child->pid(), o.server_pid);
    const int64_t start = monotonic_ns();
    for (size_t i = 0; i < frames.size(); ++i) {
        sleep_until_ns(start + static_cast<int64_t>(i) * 1'000'000'000 / kGameFps);
        if (!child->write(frames[i] + "\n")) {
            r.failure = "stdin closed";
            return r;
        }
    }
    sleep_until_ns(start + static_cast<int64_t>(frames.size()) * 1'000'000'000 / kGameFps);
    const int64_t wall = monotonic_ns() - start;
    const Cpu after = cpu_now(child->pid(), o.server_pid);
    r.rss_kb = process_memory(child->pid()).rss_kb;
    r.player_percent = percent(after.player_ns - before.player_ns, wall);
    r.server_percent = percent(after.server_ns - before.server_ns, wall);
    int errors = 0;
    for (const TimedLine& line : child->timed_lines(Output::stderr_pipe))
        errors += line.text.rfind("playback-error", 0) == 0;
    r.notes = "playback errors: " + std::to_string(errors);
    finish(*child, 5000);
    return r;
}

Result run_sdl(const Options& o, const std::string& dir) {
    Result r;
    r.method = "SDL2_mixer in-process, chunk " + std::to_string(o.chunk) + " (no pitch)";
    auto child =
        spawn_child({o.sdl_peer, dir, std::to_string(o.seconds), std::to_string(o.seed), std::to_string(o.chunk)},
                    {.pipe_stdin = true, .collect_stderr = true});
    const auto ready =
        child ? child->wait_for_line(Output::stderr_pipe, "ready:", std::chrono::milliseconds(15'000)) : std::nullopt;
    if (!ready) {
        r.failure = "no ready line";
        return r;
    }
    r.notes = ready->text.substr(7);
    sleep_for_ms(1000);
    const Cpu before = cpu_now(child->pid(), o.server_pid);
    const int64_t start = monotonic_ns();
    child->write("go\n");
    const auto done =
        child->wait_for_line(Output::stderr_pipe, "done", std::chrono::milliseconds((o.seconds + 30) * 1000));
    const int64_t wall = monotonic_ns() - start;
    const Cpu after = cpu_now(child->pid(), o.server_pid);
    if (!done) {
        r.failure = "no done line";
        return r;
    }
    r.rss_kb = process_memory(child->pid()).rss_kb;
    r.player_percent = percent(after.player_ns - before.player_ns, wall);
    r.server_percent = percent(after.server_ns - before.server_ns, wall);
    r.notes += "; " + done->text.substr(6);
    finish(*child, 5000);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--sfxd") o.sfxd = value;
        else if (key == "--sdl-peer") o.sdl_peer = value;
        else if (key == "--work") o.work = value;
        else if (key == "--server-pid") o.server_pid = std::atoi(value.c_str());
        else if (key == "--seconds") o.seconds = std::atoi(value.c_str());
        else if (key == "--seed") o.seed = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "--chunk") o.chunk = std::atoi(value.c_str());
        else {
            std::fprintf(stderr, "game_loop: unknown option %s\n", key.c_str());
            return 2;
        }
    }
    if (o.sfxd.empty() || o.work.empty() || o.seconds <= 0) {
        std::fprintf(
            stderr,
            "usage: %s --sfxd BIN --work DIR [--sdl-peer BIN] [--server-pid PID] [--seconds N] [--seed N] [--chunk N]\n",
            argv[0]);
        return 2;
    }
    const std::string dir = o.work + "/game-sounds";
    if (!write_sounds(dir)) {
        std::fprintf(stderr, "game_loop: cannot write the sounds into %s\n", dir.c_str());
        return 1;
    }
    std::vector<Result> results;
    results.push_back(run_sfxd(o, dir, true));
    results.push_back(run_sfxd(o, dir, false));
    if (!o.sdl_peer.empty()) results.push_back(run_sdl(o, dir));

    std::printf("Game loop: %d s at %d frames/s, 3-10 effects a frame (seed %u), music changed every %d s.\n\n",
                o.seconds, kGameFps, o.seed, kGameMusicSeconds);
    std::printf(
        "| Player | CPU %% of a core | sound server CPU %% | resident MB | notes |\n|---|---:|---:|---:|---|\n");
    for (const Result& r : results) {
        if (!r.failure.empty()) {
            std::printf("| %s | — | — | — | failed: %s |\n", r.method.c_str(), r.failure.c_str());
            continue;
        }
        std::printf("| %s | %.2f | %.2f | %.1f | %s |\n", r.method.c_str(), r.player_percent, r.server_percent,
                    static_cast<double>(r.rss_kb) / 1024.0, r.notes.c_str());
    }
    return 0;
}
