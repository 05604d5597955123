// The command path in-process: play and stop commands through the real loop
// (stdin reader, decoder of the line, bookkeeping, play), and the memory one
// playing voice costs.
//
// Pitch on the command path: a play at a random pitch must cost what a play at
// a fixed one does (no filter made per play).
//   BM_PitchBurst:     100,000 plays of a 50 ms click written at once, at pitch
//                      1.0, one fixed pitch, or a random pitch in 0.5-3.0.
//   BM_PitchSyncPoint: 100 plays and a sync point in one write, timed until
//                      the sync point's line arrives, into a daemon that
//                      already runs (wall time; the first write of a fresh
//                      daemon apart).
//   BM_PitchPlayCpu:   one play's own work on the main thread.
//   BM_PitchedBurstMemory: resident memory and live heap while 30,000 pitched
//                      plays sound (none is pulled, so all are alive at
//                      once) and after they have ended and the next
//                      commands came, and 5 s after the burst, against
//                      before them.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon.hpp"
#include "dsp/mixer.hpp"
#include "library/sound_library.hpp"
#include "playback/current_output.hpp"
#include "playback/play_sound.hpp"
#include "playback/voices.hpp"
#include "protocol/status_line.hpp"
#include "sources/memory_reader.hpp"
#include "sources/repeat.hpp"
#include "sources/speed.hpp"
#include "sources/wav_decoder.hpp"

// Live heap bytes, so that a voice's footprint can be read off.
static std::atomic<long long> g_live_bytes{0};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    void* pointer = std::malloc(size ? size : 1);
    if (!pointer) throw std::bad_alloc();
    g_live_bytes.fetch_add(static_cast<long long>(::malloc_usable_size(pointer)), std::memory_order_relaxed);
    return pointer;
}
void operator delete(void* pointer) noexcept {
    if (!pointer) return;
    g_live_bytes.fetch_sub(static_cast<long long>(::malloc_usable_size(pointer)), std::memory_order_relaxed);
    std::free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }
#pragma GCC diagnostic pop

namespace {

using namespace sfxd;

// A host whose stream has a mixer and no device: nothing is ever pulled.
class SilentStream final : public output::OutputStream {
public:
    SilentStream() : mixer_(std::make_shared<dsp::Mixer>(2, 48000)) {}
    const std::shared_ptr<dsp::Mixer>& mixer() const override { return mixer_; }

private:
    std::shared_ptr<dsp::Mixer> mixer_;
};

class SilentHost final : public output::AudioHost {
public:
    std::optional<std::string> default_output_name() override { return "default"; }
    Result<std::unique_ptr<output::OutputStream>> open_default_stream(output::StreamErrorCallback) override {
        auto stream = std::make_unique<SilentStream>();
        std::lock_guard guard(lock_);
        last_mixer_ = stream->mixer();
        return std::unique_ptr<output::OutputStream>(std::move(stream));
    }
    // The mixer of the stream opened last (for a bench that pulls it itself).
    std::shared_ptr<dsp::Mixer> last_mixer() {
        std::lock_guard guard(lock_);
        return last_mixer_;
    }

private:
    std::mutex lock_;
    std::shared_ptr<dsp::Mixer> last_mixer_;
};

// A mono 16-bit 44.1 kHz WAV of `frames` frames.
std::string wav_bytes(uint32_t frames) {
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    const std::string data(frames * 2, '\x10');
    return "RIFF" + u32(36 + frames * 2) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) + u32(44100) + u32(88200) +
           u16(2) + u16(16) + "data" + u32(frames * 2) + data;
}

// The sounds the benchmarks play, removed when the program ends.
struct SoundDir {
    SoundDir() : path(std::filesystem::temp_directory_path() / ("sfxd-bench-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path);
        std::ofstream(path / "click.wav", std::ios::binary) << wav_bytes(2205);  // 50 ms
        std::ofstream(path / "tone.wav", std::ios::binary) << wav_bytes(44100);  // 1 s
    }
    ~SoundDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

const std::filesystem::path& sound_dir() {
    static const SoundDir dir;
    return dir.path;
}

// Sends the daemon's status lines to /dev/null while it lives.
class QuietStatus {
public:
    QuietStatus() : null_fd_(::open("/dev/null", O_WRONLY)) { protocol::set_status_fd_for_tests(null_fd_); }
    ~QuietStatus() {
        protocol::set_status_fd_for_tests(2);
        ::close(null_fd_);
    }
    QuietStatus(const QuietStatus&) = delete;
    QuietStatus& operator=(const QuietStatus&) = delete;

private:
    int null_fd_;
};

// Serves `lines` through the daemon's whole loop and returns when input ended.
void serve(const std::string& lines) {
    int input[2];
    if (::pipe(input) != 0) std::abort();
    ::fcntl(input[1], F_SETPIPE_SZ, 1 << 20);
    std::thread writer([&] {
        for (size_t done = 0; done < lines.size();) {
            const ssize_t n = ::write(input[1], lines.data() + done, lines.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(input[1]);
    });
    SilentHost host;
    const std::vector<std::string> args = {"--sound-dir", sound_dir().string()};
    if (!daemon::run(args, host, input[0])) std::abort();
    writer.join();
    ::close(input[0]);
}

void BM_PlayCommands(benchmark::State& state) {
    const int per_run = 1000;
    std::string lines;
    for (int i = 0; i < per_run; ++i) lines += "{\"sound\":\"click\",\"gain\":0.5,\"pitch\":1.25}\n";
    const QuietStatus quiet;
    for (auto _ : state) serve(lines);
    state.SetItemsProcessed(state.iterations() * per_run);
    state.SetLabel("items/s = play commands/s, start-up and end included");
}
BENCHMARK(BM_PlayCommands)->Unit(benchmark::kMillisecond);

void BM_StopCommands(benchmark::State& state) {
    const int per_run = 20000;
    std::string lines = "{\"sound\":\"tone\",\"loop\":true}\n";
    for (int i = 0; i < per_run; ++i) lines += i % 2 ? "{\"stop\":\"tone\"}\n" : "{\"stop\":\"other\"}\n";
    const QuietStatus quiet;
    for (auto _ : state) serve(lines);
    state.SetItemsProcessed(state.iterations() * per_run);
}
BENCHMARK(BM_StopCommands)->Unit(benchmark::kMillisecond);

// One play command's own work (bookkeeping, then the play) with `range(0)`
// one-shots already sounding. Without live voices the mixer is pulled (not
// timed) after each play, so every sound ends before the next command; with
// them nothing is pulled, none ends, and each iteration adds one more.
// A library of one 64-frame sound, "blip", and an output no one pulls.
struct BlipPlayer {
    BlipPlayer() {
        const std::string bytes = wav_bytes(64);
        library.insert("blip", library::SoundBytes(bytes.begin(), bytes.end()));
        auto opened = playback::open_default_output(host);
        if (!opened) std::abort();
        output.emplace(std::move(opened).value());
    }
    library::SoundLibrary library;
    SilentHost host;
    std::optional<playback::OutputState> output;
    playback::Voices voices;
};

void BM_PlayAmongLiveVoices(benchmark::State& state) {
    const auto live = static_cast<int>(state.range(0));
    BlipPlayer player;
    library::SoundLibrary& library = player.library;
    playback::OutputState* output = &*player.output;
    playback::Voices& voices = player.voices;
    protocol::DaemonCommand command;
    command.sound = "blip";
    for (int i = 0; i < live; ++i) {
        if (!playback::play_sound(command, library, *output, voices)) std::abort();
    }
    for (auto _ : state) {
        voices.prune_finished_voices();
        voices.release_retired_outputs();
        playback::reclaim_finished_sounds(*output);
        if (!playback::play_sound(command, library, *output, voices)) std::abort();
        if (live == 0) {
            state.PauseTiming();
            float mixed[512 * 2];
            output->stream->mixer()->mix(mixed, 512);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["live_at_end"] = static_cast<double>(voices.one_shot_count());
}
BENCHMARK(BM_PlayAmongLiveVoices)->Arg(0)->Arg(100000)->ArgName("live")->Iterations(5000)->Unit(benchmark::kMicrosecond);

// Heap bytes one playing voice costs, all told (voice, converter, sink,
// bookkeeping): a play shares the library's bytes, so the file (1 s mono
// 16-bit at 44.1 kHz, played on a 48 kHz stream) costs it nothing. range(1)
// is the pitch in percent; 100 still converts 44.1 to 48 kHz.
void BM_VoiceMemory(benchmark::State& state) {
    const bool looped = state.range(0) != 0;
    const float pitch = static_cast<float>(state.range(1)) / 100.0f;
    constexpr int kVoices = 200;
    const std::string bytes = wav_bytes(44100);
    library::SoundLibrary library;
    // One loop per name, so every looped voice needs a name of its own.
    for (int i = 0; i < kVoices; ++i) {
        library.insert("tone" + std::to_string(i), library::SoundBytes(bytes.begin(), bytes.end()));
    }
    SilentHost host;
    auto output = playback::open_default_output(host);
    if (!output) std::abort();
    std::vector<protocol::DaemonCommand> commands(kVoices);
    for (int i = 0; i < kVoices; ++i) {
        commands[i].sound = "tone" + std::to_string(i);
        commands[i].loop = looped;
        commands[i].pitch = pitch;
    }
    long long per_voice = 0;
    for (auto _ : state) {
        playback::Voices voices;
        const long long before = g_live_bytes.load();
        for (int i = 0; i < kVoices; ++i) {
            if (!playback::play_sound(commands[i], library, *output, voices)) std::abort();
        }
        per_voice = (g_live_bytes.load() - before) / kVoices;
    }
    state.counters["bytes_per_voice"] = static_cast<double>(per_voice);
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_VoiceMemory)
    ->Args({0, 100})
    ->Args({0, 137})
    ->Args({1, 100})
    ->Args({1, 137})
    ->ArgNames({"looped", "pitch_percent"})
    ->Iterations(1);

// A loop of a long file at an extreme rate skips most of its input: one skip
// over the first pass of a 200 MB file (8-bit mono at 100 MHz), as the worker
// asks for it. range(0) = 1: the play path's chain, which replays the shared
// bytes and seeks; 0: the same input behind a wrapper that cannot rewind, so
// the repeat stores the pass as it decodes it (what every loop did before).
class NoRewind final : public dsp::Source {
public:
    explicit NoRewind(std::unique_ptr<dsp::Source> inner) : inner_(std::move(inner)) {}
    uint16_t channels() const override { return inner_->channels(); }
    uint32_t sample_rate() const override { return inner_->sample_rate(); }
    std::optional<uint64_t> remaining_frames() const override { return inner_->remaining_frames(); }
    size_t read(float* out, size_t frames) override { return inner_->read(out, frames); }
    uint64_t skip(uint64_t frames) override { return inner_->skip(frames); }

private:
    std::unique_ptr<dsp::Source> inner_;
};

void BM_LoopSkipOverALongFile(benchmark::State& state) {
    const bool replays = state.range(0) != 0;
    constexpr uint32_t kRate = 100'000'000;
    constexpr size_t kBytes = 200u << 20;
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    const std::string header = "RIFF" + u32(kBytes - 8) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) + u32(kRate) +
                               u32(kRate) + u16(1) + u16(8) + "data" + u32(kBytes - 44);
    auto bytes = std::make_shared<library::SoundBytes>(kBytes, uint8_t{0x80});
    std::copy(header.begin(), header.end(), bytes->begin());
    const library::SharedSoundBytes shared = bytes;
    const uint64_t pass = (kBytes - 44) - 1;
    for (auto _ : state) {
        state.PauseTiming();
        auto opened = sources::open_wav(sources::MemoryReader(shared));
        if (!opened) std::abort();
        std::unique_ptr<dsp::Source> input = std::make_unique<sources::SpeedAdapter>(std::move(opened).value(), 3.0f);
        if (!replays) input = std::make_unique<NoRewind>(std::move(input));
        sources::RepeatAdapter loop(std::move(input));
        state.ResumeTiming();
        benchmark::DoNotOptimize(loop.skip(pass));
    }
    state.SetLabel(replays ? "replayed (seek)" : "stored (decodes the pass)");
}
BENCHMARK(BM_LoopSkipOverALongFile)->Arg(1)->Arg(0)->ArgName("replays")->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// How the benchmarks below pick each play's pitch.
enum PitchMode : int64_t { kUnity = 0, kFixed = 1, kRandom = 2 };

const char* pitch_label(int64_t mode) {
    return mode == kUnity ? "pitch 1.0" : mode == kFixed ? "pitch 1.25" : "random pitch 0.5-3.0";
}

// `count` play lines of `sound` with gain 0.5 and the mode's pitch; the same
// lines every time (a seeded generator).
std::string play_lines(const std::string& sound, int count, int64_t mode, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> pitch(0.5, 3.0);
    std::string lines;
    for (int i = 0; i < count; ++i) {
        lines += "{\"sound\":\"" + sound + "\",\"gain\":0.5";
        if (mode == kFixed) lines += ",\"pitch\":1.25";
        if (mode == kRandom) lines += ",\"pitch\":" + std::to_string(pitch(random));
        lines += "}\n";
    }
    return lines;
}

// Pulls a mixer in periods until it has nothing left to play (or `most` frames).
void drain(dsp::Mixer& mixer, size_t most) {
    float mixed[512 * 2];
    for (size_t done = 0; done < most; done += 512) {
        if (!mixer.mix(mixed, 512)) break;
    }
}

int64_t resident_kb() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0;
    int64_t resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_PitchBurst(benchmark::State& state) {
    const int64_t mode = state.range(0);
    const int plays = 100000;
    const std::string lines = play_lines("click", plays, mode, 7);
    const QuietStatus quiet;
    for (auto _ : state) serve(lines);
    state.SetItemsProcessed(state.iterations() * plays);
    state.SetLabel(std::string(pitch_label(mode)) + "; items/s = plays/s, start-up and end included");
}
BENCHMARK(BM_PitchBurst)
    ->ArgName("pitch_mode")
    ->DenseRange(kUnity, kRandom)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// A daemon on its own thread, fed through a pipe; its status lines come back
// through another, where a sync point's line is awaited.
class RunningDaemon {
public:
    RunningDaemon() {
        if (::pipe(input_) != 0 || ::pipe(status_) != 0) std::abort();
        protocol::set_status_fd_for_tests(status_[1]);
        thread_ = std::thread([this] {
            const std::vector<std::string> args = {"--sound-dir", sound_dir().string()};
            if (!daemon::run(args, host_, input_[0])) std::abort();
        });
        sync();  // up and reading
    }
    ~RunningDaemon() {
        ::close(input_[1]);
        thread_.join();
        protocol::set_status_fd_for_tests(2);
        ::close(input_[0]);
        ::close(status_[0]);
        ::close(status_[1]);
    }
    RunningDaemon(const RunningDaemon&) = delete;
    RunningDaemon& operator=(const RunningDaemon&) = delete;

    // Writes `lines` and a sync point in one write and waits for its answer.
    void send_and_sync(const std::string& lines) {
        const std::string marker = "/sync/" + std::to_string(++syncs_);
        const std::string all = lines + "{\"sound\":\"" + marker + "\"}\n";
        for (size_t done = 0; done < all.size();) {
            const ssize_t n = ::write(input_[1], all.data() + done, all.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
        const std::string awaited = marker + "\n";
        while (pending_.find(awaited) == std::string::npos) {
            char chunk[4096];
            const ssize_t n = ::read(status_[0], chunk, sizeof chunk);
            if (n <= 0) std::abort();
            pending_.append(chunk, static_cast<size_t>(n));
        }
        pending_.clear();
    }
    void sync() { send_and_sync(""); }
    std::shared_ptr<dsp::Mixer> mixer() { return host_.last_mixer(); }

private:
    int input_[2] = {-1, -1};
    int status_[2] = {-1, -1};
    SilentHost host_;
    std::thread thread_;
    int syncs_ = 0;
    std::string pending_;
};

void BM_PitchSyncPoint(benchmark::State& state) {
    const int64_t mode = state.range(0);
    RunningDaemon daemon;
    uint32_t seed = 1;
    std::vector<double> answers_ms;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string lines = play_lines("click", 100, mode, seed++);
        state.ResumeTiming();
        const auto sent = std::chrono::steady_clock::now();
        daemon.send_and_sync(lines);
        answers_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
        state.PauseTiming();
        // Let the clicks end (150 ms at pitch 0.5 at most), so that every
        // iteration starts with none sounding; the next line prunes them.
        if (auto mixer = daemon.mixer()) drain(*mixer, 48000);
        state.ResumeTiming();
    }
    // The first write meets every grid point's first use at once (cold); the
    // median and the worst are over all of them.
    state.counters["first_ms"] = answers_ms.front();
    std::sort(answers_ms.begin(), answers_ms.end());
    state.counters["median_ms"] = answers_ms[answers_ms.size() / 2];
    state.counters["max_ms"] = answers_ms.back();
    state.SetLabel(std::string(pitch_label(mode)) + "; time = 100 plays and a sync point");
}
BENCHMARK(BM_PitchSyncPoint)
    ->ArgName("pitch_mode")
    ->DenseRange(kUnity, kRandom)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

void BM_PitchPlayCpu(benchmark::State& state) {
    const int64_t mode = state.range(0);
    BlipPlayer player;
    library::SoundLibrary& library = player.library;
    playback::OutputState* output = &*player.output;
    playback::Voices& voices = player.voices;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> pitch(0.5f, 3.0f);
    for (auto _ : state) {
        protocol::DaemonCommand command;
        command.sound = "blip";
        if (mode == kFixed) command.pitch = 1.25f;
        if (mode == kRandom) command.pitch = pitch(random);
        voices.prune_finished_voices();
        voices.release_retired_outputs();
        playback::reclaim_finished_sounds(*output);
        if (!playback::play_sound(command, library, *output, voices)) std::abort();
        state.PauseTiming();
        drain(*output->stream->mixer(), 48000);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(pitch_label(mode));
}
BENCHMARK(BM_PitchPlayCpu)
    ->ArgName("pitch_mode")
    ->DenseRange(kUnity, kRandom)
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond);

void BM_PitchedBurstMemory(benchmark::State& state) {
    for (auto _ : state) {
        RunningDaemon daemon;
        const int64_t rss_before = resident_kb();
        const long long heap_before = g_live_bytes.load();
        daemon.send_and_sync(play_lines("click", 30000, kRandom, 11));
        const auto answered = std::chrono::steady_clock::now();
        const int64_t rss_peak = resident_kb();
        const long long heap_peak = g_live_bytes.load();
        if (auto mixer = daemon.mixer()) drain(*mixer, 48000);
        // The next command frees the ended voices; once the loop waits for
        // input again it hands the freed heap back (the daemon's trim).
        daemon.sync();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        daemon.sync();
        state.counters["rss_before_mb"] = static_cast<double>(rss_before) / 1024.0;
        state.counters["rss_with_30k_mb"] = static_cast<double>(rss_peak) / 1024.0;
        state.counters["rss_after_mb"] = static_cast<double>(resident_kb()) / 1024.0;
        state.counters["heap_with_30k_mb"] = static_cast<double>(heap_peak - heap_before) / 1048576.0;
        state.counters["heap_after_mb"] = static_cast<double>(g_live_bytes.load() - heap_before) / 1048576.0;
        // And 5 s after the burst was answered, with one more command since.
        std::this_thread::sleep_until(answered + std::chrono::seconds(5));
        daemon.sync();
        state.counters["rss_after_5s_mb"] = static_cast<double>(resident_kb()) / 1024.0;
    }
}
BENCHMARK(BM_PitchedBurstMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
