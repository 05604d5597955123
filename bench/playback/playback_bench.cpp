// The command path in-process: play and stop commands through the real loop
// (stdin reader, decoder of the line, bookkeeping, play), and the memory one
// playing voice costs.

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon.hpp"
#include "library/sound_library.hpp"
#include "dsp/mixer.hpp"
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
        return std::unique_ptr<output::OutputStream>(std::make_unique<SilentStream>());
    }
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
void BM_PlayAmongLiveVoices(benchmark::State& state) {
    const auto live = static_cast<int>(state.range(0));
    library::SoundLibrary library;
    const std::string bytes = wav_bytes(64);
    library.insert("blip", library::SoundBytes(bytes.begin(), bytes.end()));
    SilentHost host;
    auto output = playback::open_default_output(host);
    if (!output) std::abort();
    playback::Voices voices;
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
