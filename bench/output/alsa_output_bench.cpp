// The ALSA output layer on a private PulseAudio server (null sink): the time
// from appending a sound to a sink until its first frame reaches the sink's
// monitor, the idle cost of a stream with nothing attached, the cost and
// error-line rate of a stream whose server has been killed, and the cost of
// one whose server is stopped.
//
// The bench starts its own server (pulseaudio on PATH) in a fresh temp folder
// and points this process's ALSA "default" at it before the first ALSA call.
// Latency: a capture stream on "default" (the sink's monitor, 5 ms period)
// counts frames; every read bounds the time of frame 0 from below (a frame
// cannot be read before the sink rendered it), the lowest bound fixes the
// recording's clock, and a click's onset frame gives its time. That is when
// the null sink rendered the click, which it does up to one of its blocks
// (about 5 ms here) before it counts as played: figures are early by that.
//
//   build/bench/alsa_output_bench --benchmark_counters_tabular=true

#include <alsa/asoundlib.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dsp/mixer.hpp"
#include "dsp/source.hpp"
#include "output/alsa_open.hpp"
#include "output/alsa_stream.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using sfxd::dsp::Mixer;
using sfxd::dsp::Sink;
using sfxd::output::AlsaOutputStream;
using sfxd::output::BufferRequest;

double seconds_now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

double process_cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = close + 2; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += text[i];
        }
    }
    // utime and stime are fields 14 and 15 of the line, 11 and 12 after the name.
    if (fields.size() < 13) return 0.0;
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// A private server with one null sink, reached by this process's ALSA "default".
class BenchServer {
public:
    static BenchServer& get() {
        static BenchServer server;
        return server;
    }
    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void kill_now() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    bool restart() {
        kill_now();
        return launch();
    }
    ~BenchServer() {
        kill_now();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

private:
    BenchServer() {
        std::string pattern = (fs::temp_directory_path() / "sfxd-alsa-bench.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;
        dir_ = pattern;
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "run");
        fs::permissions(dir_ / "run", fs::perms::owner_all);
        std::ofstream(dir_ / "client.conf") << "autospawn = no\n";
        std::ofstream(dir_ / "asound.conf") << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
        setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        setenv("HOME", (dir_ / "home").c_str(), 1);
        setenv("PULSE_CLIENTCONFIG", (dir_ / "client.conf").c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + (dir_ / "native").string()).c_str(), 1);
        setenv("ALSA_CONFIG_PATH", (dir_ / "asound.conf").c_str(), 1);
        launch();
    }

    bool launch() {
        const std::string sink = "module-null-sink sink_name=bench rate=44100 channels=2 format=s16le norewinds=1";
        const std::string proto = "module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string();
        pid_ = fork();
        if (pid_ == 0) {
            const int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false",
                   "--system=false", "-L", sink.c_str(), "-L", proto.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 100; ++i) {
            if (std::system("pactl info >/dev/null 2>&1") == 0) return true;
            std::this_thread::sleep_for(50ms);
        }
        kill_now();
        return false;
    }

    fs::path dir_;
    pid_t pid_ = -1;
};

// A short tone that starts at full level: its first frame is the onset.
class Click final : public sfxd::dsp::Source {
public:
    explicit Click(size_t frames = 882) : left_(frames) {}
    uint16_t channels() const override { return 2; }
    uint32_t sample_rate() const override { return 44100; }
    size_t read(float* out, size_t frames) override {
        const size_t n = std::min(frames, left_);
        for (size_t i = 0; i < n; ++i, ++position_) {
            const auto v = static_cast<float>(
                0.5 * std::cos(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(position_) / 44100.0));
            out[2 * i] = v;
            out[2 * i + 1] = v;
        }
        left_ -= n;
        return n;
    }

private:
    size_t left_;  // 882: 20 ms
    size_t position_ = 0;
};

// Records the monitor through ALSA and finds click onsets in it.
class MonitorClock {
public:
    bool start() {
        if (snd_pcm_open(&pcm_, "default", SND_PCM_STREAM_CAPTURE, 0) < 0) return false;
        if (snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 44100, 0, 5000) < 0) {
            return false;
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }
    ~MonitorClock() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (pcm_ != nullptr) snd_pcm_close(pcm_);
    }
    // Frame numbers of onsets found so far (silence of 10 ms before each).
    std::vector<uint64_t> onsets() const {
        const std::lock_guard lock(mutex_);
        return onsets_;
    }
    // Time of a frame: the lowest bound over the reads around it.
    double frame_time(uint64_t frame) const {
        const std::lock_guard lock(mutex_);
        double best = 1e300;
        for (const auto& [frames, t] : reads_) {
            if (frames + 44100 < frame || frames > frame + 44100) continue;
            best = std::min(best, t - (static_cast<double>(frames) - static_cast<double>(frame)) / 44100.0);
        }
        return best;
    }

private:
    void run() {
        std::vector<int16_t> buffer(2 * 1024);
        uint64_t total = 0;
        uint64_t quiet = 0;
        while (!stop_) {
            const snd_pcm_sframes_t n = snd_pcm_readi(pcm_, buffer.data(), 220);
            const double t = seconds_now();
            if (n < 0) {
                snd_pcm_recover(pcm_, static_cast<int>(n), 1);
                continue;
            }
            const std::lock_guard lock(mutex_);
            for (snd_pcm_sframes_t i = 0; i < n; ++i) {
                const bool loud = std::abs(buffer[2 * i]) > 3000;
                if (loud && quiet >= 441) onsets_.push_back(total + static_cast<uint64_t>(i));
                quiet = loud ? 0 : quiet + 1;
            }
            total += static_cast<uint64_t>(n);
            reads_.emplace_back(total, t);
        }
    }

    snd_pcm_t* pcm_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<uint64_t> onsets_;
    std::vector<std::pair<uint64_t, double>> reads_;
};

BufferRequest request_from(const benchmark::State& state) {
    BufferRequest request;
    request.period_frames = static_cast<uint32_t>(state.range(0));
    request.periods = static_cast<uint32_t>(state.range(1));
    return request;
}

void report_sizes(benchmark::State& state, const AlsaOutputStream& stream) {
    state.counters["period"] = stream.period_frames();
    state.counters["buffer"] = stream.buffer_frames();
}

// Sink append -> first frame of the click in the monitor, 30 clicks.
void BM_AppendToSound(benchmark::State& state) {
    if (!BenchServer::get().ok()) return state.SkipWithError("no PulseAudio server");
    auto opened = sfxd::output::open_default_alsa_stream({}, request_from(state));
    if (!opened) return state.SkipWithError(opened.error().c_str());
    std::unique_ptr<AlsaOutputStream> stream = std::move(opened.value());
    MonitorClock monitor;
    if (!monitor.start()) return state.SkipWithError("no capture of the monitor");
    std::this_thread::sleep_for(1s);  // past the stream's start and the sink's first blocks

    std::mt19937 random(7);
    std::vector<double> latencies;
    for (auto _ : state) {
        for (int click = 0; click < 30; ++click) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 200));
            const size_t seen = monitor.onsets().size();
            auto sink = Sink::create(stream->mixer());
            const double appended = seconds_now();
            sink->append(std::make_unique<Click>());
            const auto deadline = Clock::now() + 2s;
            while (monitor.onsets().size() == seen && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
            const auto onsets = monitor.onsets();
            if (onsets.size() == seen) continue;
            std::this_thread::sleep_for(30ms);  // reads after the onset tighten its bound
            latencies.push_back(1000.0 * (monitor.frame_time(onsets[seen]) - appended));
        }
        state.SetIterationTime(1.0);
    }
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) {
        return latencies.empty() ? -1.0 : latencies[static_cast<size_t>(q * static_cast<double>(latencies.size() - 1))];
    };
    state.counters["clicks"] = static_cast<double>(latencies.size());
    state.counters["p50_ms"] = at(0.5);
    state.counters["p95_ms"] = at(0.95);
    state.counters["max_ms"] = at(1.0);
    state.counters["underruns"] = static_cast<double>(stream->underruns());
    report_sizes(state, *stream);
}

// CPU of this process and of the server with one stream and nothing attached.
void BM_IdleStream(benchmark::State& state) {
    if (!BenchServer::get().ok()) return state.SkipWithError("no PulseAudio server");
    auto opened = sfxd::output::open_default_alsa_stream({}, request_from(state));
    if (!opened) return state.SkipWithError(opened.error().c_str());
    std::unique_ptr<AlsaOutputStream> stream = std::move(opened.value());
    std::this_thread::sleep_for(1s);
    const pid_t server = BenchServer::get().pid();
    double own = 0;
    double theirs = 0;
    uint64_t wakeups = 0;
    constexpr double seconds = 10.0;
    for (auto _ : state) {
        const double own0 = own_cpu_seconds();
        const double theirs0 = process_cpu_seconds(server);
        const uint64_t wakeups0 = stream->wakeups();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        own = own_cpu_seconds() - own0;
        theirs = process_cpu_seconds(server) - theirs0;
        wakeups = stream->wakeups() - wakeups0;
        state.SetIterationTime(seconds);
    }
    state.counters["client_cpu_pct"] = 100.0 * own / seconds;
    state.counters["server_cpu_pct"] = 100.0 * theirs / seconds;
    state.counters["wakeups_per_s"] = static_cast<double>(wakeups) / seconds;
    state.counters["underruns"] = static_cast<double>(stream->underruns());
    report_sizes(state, *stream);
}

// The server killed under a playing stream: CPU and error lines over 5 s,
// then how long closing the stream takes. The server is started again after.
void BM_DeviceGone(benchmark::State& state) {
    if (!BenchServer::get().ok()) return state.SkipWithError("no PulseAudio server");
    std::atomic<uint64_t> lines{0};
    auto opened = sfxd::output::open_default_alsa_stream([&](std::string_view) { ++lines; }, request_from(state));
    if (!opened) return state.SkipWithError(opened.error().c_str());
    std::unique_ptr<AlsaOutputStream> stream = std::move(opened.value());
    std::this_thread::sleep_for(500ms);
    constexpr double seconds = 5.0;
    double cpu = 0;
    double close_ms = 0;
    for (auto _ : state) {
        BenchServer::get().kill_now();
        const double cpu0 = own_cpu_seconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        cpu = own_cpu_seconds() - cpu0;
        const auto closing = Clock::now();
        stream.reset();
        close_ms = std::chrono::duration<double, std::milli>(Clock::now() - closing).count();
        state.SetIterationTime(seconds);
    }
    state.counters["cpu_pct"] = 100.0 * cpu / seconds;
    state.counters["lines"] = static_cast<double>(lines.load());
    state.counters["lines_per_s"] = static_cast<double>(lines.load()) / seconds;
    state.counters["close_ms"] = close_ms;
    BenchServer::get().restart();
}

// The server stopped (SIGSTOP: the connection stays, nothing is taken) for
// 3 s under a stream that plays an endless tone, while this process attaches
// arg(0) clicks a second: the CPU of this process meanwhile (the worker's
// bounded wait and the voices it moves on by the clock, and the appends) and
// the sounds still attached as the stop ends (those played within its last
// moments, when the voices keep the clock's time; every one of them when not).
void BM_ServerStopped(benchmark::State& state) {
    if (!BenchServer::get().ok()) return state.SkipWithError("no PulseAudio server");
    auto opened = sfxd::output::open_default_alsa_stream({}, {});
    if (!opened) return state.SkipWithError(opened.error().c_str());
    std::unique_ptr<AlsaOutputStream> stream = std::move(opened.value());
    auto tone = Sink::create(stream->mixer());
    if (!tone) return state.SkipWithError("no sink");
    tone->set_volume(0.1f);
    tone->append(std::make_unique<Click>(SIZE_MAX));
    std::this_thread::sleep_for(500ms);
    const auto per_second = static_cast<size_t>(state.range(0));
    constexpr double seconds = 3.0;
    double cpu = 0;
    size_t attached = 0;
    std::vector<Sink> sinks;
    sinks.reserve(per_second * 3 + 1);
    for (auto _ : state) {
        const double cpu0 = own_cpu_seconds();
        ::kill(BenchServer::get().pid(), SIGSTOP);
        const auto stopped = Clock::now();
        for (auto at = stopped; at < stopped + 3s; at += 10ms) {
            std::this_thread::sleep_until(at);
            for (size_t i = 0; i < per_second / 100; ++i) {
                auto sink = Sink::create(stream->mixer());
                if (!sink) continue;
                sink->append(std::make_unique<Click>());
                sinks.push_back(std::move(sink.value()));
            }
        }
        std::this_thread::sleep_until(stopped + 3s);
        cpu = own_cpu_seconds() - cpu0;
        attached = stream->mixer()->attached_sounds();
        ::kill(BenchServer::get().pid(), SIGCONT);
        state.SetIterationTime(seconds);
    }
    state.counters["cpu_pct"] = 100.0 * cpu / seconds;
    state.counters["attached_at_the_end"] = static_cast<double>(attached);
    state.counters["clicks_played"] = static_cast<double>(sinks.size());
}

// Args: period frames, periods.
void sizes(benchmark::internal::Benchmark* b) {
    b->Args({128, 4})->Args({256, 3})->Args({256, 4})->Args({512, 3})->Args({512, 4});
    b->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
}

BENCHMARK(BM_AppendToSound)->Apply(sizes);
BENCHMARK(BM_IdleStream)->Apply(sizes);
BENCHMARK(BM_DeviceGone)->Args({256, 4})->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ServerStopped)->Arg(0)->Arg(1000)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
