// The end-to-end bench: plays one click through sfxd and through the tools
// people use today, in the same run, against the same private sound server,
// records the server's output, and writes the comparison. It measures on a
// private PulseAudio and on a private PipeWire, one after the other, each
// given by the pid of its server.
//
// usage: sfxd_bench_driver --work DIR --sfxd PATH --recorder PATH --peers DIR
//          [--server-pid PID] [--pipewire-pid PID --pipewire-env FILE --pw-recorder PATH
//           --pw-linker PATH --pipewire-version TEXT] [--pipewire-missing TEXT]
//          --report FILE.md --plot FILE.png
//          [--plays N] [--seed N] [--idle-seconds S] [--methods a,b,...] [--no-scale] [--no-busy]
//          [--no-startup] [--no-regimes] [--command TEXT] [--revision TEXT]
//   --server-pid     the PulseAudio server (the environment reaches it)
//   --pipewire-env   KEY=VALUE lines set before the PipeWire runs: its
//                    ALSA "default", its socket, PATH to pw-play
//   --pw-recorder    the native capture of the PipeWire sink's monitor
//   --no-regimes     leave out the dense and game regimes and the neighbour check

#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "process.hpp"
#include "recording.hpp"
#include "report.hpp"
#include "wav_files.hpp"

namespace sfxd::bench {
namespace {

constexpr const char* kSampleName = "sfxd-bench-click";
// -24 dBFS: the click peaks at -6 dBFS in the file, and sfxd plays it at its
// default gain of 0.25, so at -18 dBFS; the onset is then placed on the
// click's first frame by its shape.
constexpr int kClickThreshold = 2048;
constexpr int64_t kQuietBeforeOnset = kRate / 100;  // 10 ms below the threshold before an onset
constexpr int kToneCount = 1024;
constexpr double kToneAmplitude = 3277.0;   // -20 dBFS in the file
constexpr const char* kToneGain = "0.003";  // about 10 LSB per voice at the sink
// A dropout is 1 ms of exact digital silence: the tones never rest at zero
// that long, while a starved stream is filled with zeros by the server.
constexpr int kDropoutLevel = 0;
// The busy start's quiet tone: -50 dBFS at the sink, far below the onset
// threshold and within the onset's shape tolerance, yet never digital silence.
constexpr double kBusyToneAmplitude = 100.0;
constexpr int kBusyLongSeconds = 40;  // paplay's tone outlasts one method's busy plays
constexpr int64_t kDropoutFrames = kRate / 1000;
// The effects of the dense and game regimes: quiet tones (-55 dBFS each at
// the sink, so that a dozen overlapping stay far below the onset threshold)
// of 50, 100, ... 500 ms with 5 ms fades. Dense starts the 300 ms one 5 ms
// before each click; the game's arrive at 20 a second.
constexpr int kEffectCount = 10;
constexpr double kEffectAmplitude = 60.0;
constexpr int kDenseEffect = 5;
constexpr int64_t kDenseLeadNs = 5'000'000;
constexpr double kGameEffectsPerSecond = 20.0;
// The neighbour check: a steady tone at -20 dBFS on both channels from
// another program, and the daemon's click on the left channel only.
constexpr double kNeighbourToneAmplitude = 3277.0;
constexpr int kNeighbourToneSeconds = 30;
constexpr int kNeighbourClicks = 30;

struct Options {
    std::string work;
    std::string sfxd;
    std::string recorder;
    std::string peers;
    pid_t server_pid = -1;  // PulseAudio; -1: not measured
    pid_t pipewire_pid = -1;
    std::string pipewire_env;
    std::string pw_recorder;
    std::string pw_linker;
    std::string pipewire_version;
    std::string pipewire_missing;
    std::string report;
    std::string plot;
    int plays = 30;
    unsigned seed = 0;
    bool seed_given = false;
    double idle_seconds = 10.0;
    std::set<std::string> methods;
    bool scale = true;
    bool busy = true;
    bool startup = true;
    bool regimes = true;
    std::string command = "scripts/bench";
    std::string revision;
};

void log(const char* fmt, auto... args) {
    std::fprintf(stderr, "bench: ");
    std::fprintf(stderr, fmt, args...);
    std::fprintf(stderr, "\n");
}

void log(const char* text) { std::fprintf(stderr, "bench: %s\n", text); }

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--work") o.work = value();
        else if (arg == "--sfxd") o.sfxd = value();
        else if (arg == "--recorder") o.recorder = value();
        else if (arg == "--peers") o.peers = value();
        else if (arg == "--server-pid") o.server_pid = static_cast<pid_t>(std::atoi(value().c_str()));
        else if (arg == "--pipewire-pid") o.pipewire_pid = static_cast<pid_t>(std::atoi(value().c_str()));
        else if (arg == "--pipewire-env") o.pipewire_env = value();
        else if (arg == "--pw-recorder") o.pw_recorder = value();
        else if (arg == "--pw-linker") o.pw_linker = value();
        else if (arg == "--pipewire-version") o.pipewire_version = value();
        else if (arg == "--pipewire-missing") o.pipewire_missing = value();
        else if (arg == "--report") o.report = value();
        else if (arg == "--plot") o.plot = value();
        else if (arg == "--plays") o.plays = std::atoi(value().c_str());
        else if (arg == "--seed") {
            o.seed = static_cast<unsigned>(std::stoul(value()));
            o.seed_given = true;
        } else if (arg == "--idle-seconds") o.idle_seconds = std::atof(value().c_str());
        else if (arg == "--no-scale") o.scale = false;
        else if (arg == "--no-busy") o.busy = false;
        else if (arg == "--no-startup") o.startup = false;
        else if (arg == "--no-regimes") o.regimes = false;
        else if (arg == "--command") o.command = value();
        else if (arg == "--revision") o.revision = value();
        else if (arg == "--methods") {
            std::stringstream list(value());
            std::string item;
            while (std::getline(list, item, ',')) o.methods.insert(item);
        } else {
            log("unknown argument: %s", arg.c_str());
            return std::nullopt;
        }
    }
    if (o.work.empty() || o.sfxd.empty() || o.recorder.empty() || o.peers.empty() ||
        (o.server_pid <= 0 && o.pipewire_pid <= 0) ||
        (o.pipewire_pid > 0 && (o.pw_recorder.empty() || o.pw_linker.empty())) || o.report.empty() || o.plot.empty()) {
        log("missing a required argument (see the usage in the source)");
        return std::nullopt;
    }
    return o;
}

std::string fmt_ms(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

bool file_exists(const std::string& path) {
    return access(path.c_str(), X_OK | R_OK) == 0 || access(path.c_str(), R_OK) == 0;
}

std::string first_line_of(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            const size_t colon = line.find(':');
            std::string v = colon == std::string::npos ? line : line.substr(colon + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            return v;
        }
    }
    return "";
}

std::string command_output(const std::string& shell_command) {
    std::string out;
    if (FILE* p = popen(shell_command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The server's "Buffer Latency" of the playback stream that a process owns:
// how deep that client keeps the server's queue filled, in ms.
std::optional<double> server_buffer_ms(pid_t pid) {
    const std::string listing = command_output("pactl list sink-inputs 2>/dev/null");
    std::istringstream lines(listing);
    std::string line;
    std::optional<double> buffer;
    std::optional<double> found;
    const std::string owner = "application.process.id = \"" + std::to_string(pid) + "\"";
    while (std::getline(lines, line)) {
        if (line.rfind("Sink Input #", 0) == 0) buffer.reset();
        const size_t at = line.find("Buffer Latency: ");
        if (at != std::string::npos) buffer = std::atof(line.c_str() + at + 16) / 1000.0;
        if (line.find(owner) != std::string::npos && buffer) found = buffer;
    }
    return found;
}

// CPU of the process under test and of the sound server at one moment.
struct Snapshot {
    int64_t at_ns = 0;
    ProcessCpu client;
    ProcessCpu server;
};

// One way of playing the click.
struct MethodPlan {
    size_t result;  // index into Results::methods
    bool long_lived = false;
    std::vector<std::string> argv;  // long-lived: the program; otherwise the command per play
    std::string line;               // long-lived: the line that plays the click
    std::string loop_line;          // long-lived: the line that starts the quiet loop; empty: paplay beside it
    // The dense and game regimes' effects: the line that plays effect k at a
    // pitch (long-lived), or the command that plays it (one process per
    // play); empty: the method has no way to play them.
    std::function<std::string(int effect, double pitch)> effect_line;
    std::function<std::vector<std::string>(int effect)> effect_argv;
};

// One moment of a pass: the click (effect < 0) or an effect.
struct Event {
    int64_t at_ns = 0;  // after the pass's start
    int effect = -1;
    double pitch = 1.0;
};

// The latency pass plays while the recorder runs; the cost pass plays again
// with nothing else connected to the server, so that the server's CPU time is
// the method's alone (the 2 ms recorder keeps the server busy and makes its
// CPU time too noisy to attribute a millisecond per play).
// The busy pass plays while the recorder runs and a quiet tone plays.
// Dense and game play over the busy pass's loop, with effects.
enum class Pass { Latency, Busy, Dense, Game, Cost };

bool over_loop(Pass pass) { return pass == Pass::Busy || pass == Pass::Dense || pass == Pass::Game; }

enum class Server { Pulse, PipeWire };

constexpr const char* kPipeWireRecorderNode = "sfxd-bench-recorder";

class Bench {
public:
    Bench(Options options, Server server, std::string work) : o_(std::move(options)), server_(server), rng_(o_.seed) {
        o_.work = std::move(work);
        server_pid_ = server == Server::Pulse ? o_.server_pid : o_.pipewire_pid;
    }

    // Measures on this server; false when the run cannot go on at all.
    bool run();
    Results& results() { return results_; }

private:
    Snapshot snapshot(pid_t client) const {
        Snapshot s;
        s.at_ns = monotonic_ns();
        if (client > 0) s.client = process_cpu(client);
        s.server = process_cpu(server_pid_);
        return s;
    }
    double gap_ms(Pass pass) {
        return pass != Pass::Cost ? std::uniform_real_distribution<double>(kGapMinMs, kGapMaxMs)(rng_)
                                  : std::uniform_real_distribution<double>(kCostGapMinMs, kCostGapMaxMs)(rng_);
    }
    bool wanted(const std::string& key) const { return o_.methods.empty() || o_.methods.count(key) > 0; }
    static const char* pass_name(Pass pass) {
        switch (pass) {
            case Pass::Latency: return "latency";
            case Pass::Busy: return "busy";
            case Pass::Dense: return "dense";
            case Pass::Game: return "game";
            case Pass::Cost: return "cost";
        }
        return "?";
    }
    std::vector<Event> timeline(Pass pass);
    std::string effect_path(int k) const;
    std::optional<LoopCost> measure_loop_cost(pid_t pid, double seconds);
    void measure_continuous_stream();
    void run_neighbour_check();
    std::optional<ChildProcess> start_background_tone();

    bool prepare_files();
    bool start_recorder();
    void stop_recorder();
    void measure_server_alone();
    void remove_server_baseline();
    void run_long_lived(MethodResult& m, const MethodPlan& plan, Pass pass);
    void run_spawned(MethodResult& m, const MethodPlan& plan, Pass pass);
    void run_scale();
    void run_startup();
    void run_idle_regimes();
    IdleRegime measure_idle(const std::string& label, double settle_ms);
    void analyse();
    bool pulse() const { return server_ == Server::Pulse; }
    // The per-play tool that plays the busy start's tone beside a method.
    const char* tone_player() const { return pulse() ? "paplay" : "pw-play"; }

    static constexpr double kGapMinMs = 150;
    static constexpr double kGapMaxMs = 350;
    static constexpr double kCostGapMinMs = 100;
    static constexpr double kCostGapMaxMs = 200;

    Options o_;
    Server server_;
    pid_t server_pid_ = -1;
    std::mt19937 rng_;
    Results results_;
    std::string click_;
    std::string main_dir_;
    std::string scale_dir_;
    std::string busy_long_;  // the quiet tone paplay plays beside a method
    std::string neighbour_tone_;
    std::optional<ChildProcess> recorder_;
    double server_alone_rate_ = 0;  // server CPU ns per ns with no client
    double server_alone_stat_rate_ = 0;
};

bool Bench::prepare_files() {
    click_ = o_.work + "/click.wav";
    // 50 ms of 1 kHz at -6 dBFS with no fade-in: it crosses the onset threshold
    // (-18 dBFS) at its third frame.
    if (!run_command({"sox", "-D", "-n", "-r", "44100", "-c", "2", "-b", "16", click_, "synth", "0.05", "sine", "1000",
                      "vol", "0.5"})) {
        log("sox failed to write the click");
        return false;
    }
    main_dir_ = o_.work + "/sounds";
    scale_dir_ = o_.work + "/scale-sounds";
    mkdir(main_dir_.c_str(), 0755);
    mkdir(scale_dir_.c_str(), 0755);
    if (!run_command({"cp", click_, main_dir_ + "/click.wav"}) ||
        !run_command({"cp", click_, scale_dir_ + "/click.wav"})) {
        return false;
    }
    // The busy start's quiet loop (0.2 s, seamless) for the programs that loop
    // a sound themselves, and a long copy for paplay to play beside the rest.
    const std::vector<int16_t> busy_tone = seamless_tone(100, kRate / 5, 0.0, kBusyToneAmplitude);
    if (!write_wav(main_dir_ + "/busy_tone.wav", busy_tone)) return false;
    std::vector<int16_t> long_tone;
    while (long_tone.size() < static_cast<size_t>(kBusyLongSeconds) * kRate * 2) {
        long_tone.insert(long_tone.end(), busy_tone.begin(), busy_tone.end());
    }
    busy_long_ = o_.work + "/busy_long.wav";
    if (!write_wav(busy_long_, long_tone)) return false;
    // The regimes' effects, each a tone of its own pitch.
    for (int k = 0; k < kEffectCount; ++k) {
        const int frames = kRate * 50 * (k + 1) / 1000;
        const int fade = kRate * 5 / 1000;
        const double hz = 150.0 + 23.0 * k;
        std::vector<int16_t> effect(static_cast<size_t>(frames) * 2);
        for (int f = 0; f < frames; ++f) {
            const double ramp =
                std::min({1.0, static_cast<double>(f) / fade, static_cast<double>(frames - 1 - f) / fade});
            const auto v =
                static_cast<int16_t>(std::lround(kEffectAmplitude * ramp * std::sin(2 * M_PI * hz * f / kRate)));
            effect[static_cast<size_t>(f) * 2] = effect[static_cast<size_t>(f) * 2 + 1] = v;
        }
        if (!write_wav(effect_path(k), effect)) return false;
    }
    // The neighbour check's click on the left channel only, and its steady tone.
    std::vector<int16_t> left = read_wav_first_channel(click_);
    std::vector<int16_t> click_left(left.size() * 2, 0);
    for (size_t i = 0; i < left.size(); ++i) click_left[i * 2] = left[i];
    if (left.empty() || !write_wav(main_dir_ + "/click_left.wav", click_left)) return false;
    const std::vector<int16_t> steady = seamless_tone(100, kRate, 0.0, kNeighbourToneAmplitude);
    std::vector<int16_t> neighbour;
    while (neighbour.size() < static_cast<size_t>(kNeighbourToneSeconds) * kRate * 2) {
        neighbour.insert(neighbour.end(), steady.begin(), steady.end());
    }
    neighbour_tone_ = o_.work + "/neighbour_tone.wav";
    if (!write_wav(neighbour_tone_, neighbour)) return false;
    // Tones of different periods and phases, so that many voices add up to a
    // low, noise-like level that never rests at zero: a run of zeros in the
    // recording is then a dropout.
    std::mt19937 tone_rng(1234);
    std::uniform_real_distribution<double> phase(0.0, 1.0);
    for (int i = 0; i < kToneCount; ++i) {
        const int period = 100 + (i * 37) % 101;  // 441 Hz down to 219 Hz
        char name[64];
        std::snprintf(name, sizeof name, "/tone_%04d.wav", i);
        if (!write_wav(scale_dir_ + name, seamless_tone(period, kRate / 5, phase(tone_rng), kToneAmplitude)))
            return false;
    }
    return true;
}

std::string Bench::effect_path(int k) const { return main_dir_ + "/fx_" + std::to_string(k) + ".wav"; }

std::vector<Event> Bench::timeline(Pass pass) {
    std::vector<Event> events;
    std::uniform_real_distribution<double> pitch(0.8, 1.25);
    int64_t t = 0;
    for (int i = 0; i < o_.plays; ++i) {
        t += static_cast<int64_t>(gap_ms(pass) * 1e6);
        if (pass == Pass::Dense) events.push_back({t - kDenseLeadNs, kDenseEffect, pitch(rng_)});
        events.push_back({t, -1, 1.0});
    }
    if (pass == Pass::Game) {
        // Poisson arrivals until the last click has played out.
        std::exponential_distribution<double> wait(kGameEffectsPerSecond);
        std::uniform_int_distribution<int> which(0, kEffectCount - 1);
        for (double at = wait(rng_); at * 1e9 < static_cast<double>(t + 400'000'000); at += wait(rng_)) {
            events.push_back({static_cast<int64_t>(at * 1e9), which(rng_), pitch(rng_)});
        }
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at_ns < b.at_ns; });
    return events;
}

std::optional<LoopCost> Bench::measure_loop_cost(pid_t pid, double seconds) {
    const Snapshot a = snapshot(pid);
    sleep_for_ms(seconds * 1000);
    const Snapshot b = snapshot(pid);
    if (!a.client.ok || !b.client.ok) return std::nullopt;
    LoopCost cost;
    cost.seconds = static_cast<double>(b.at_ns - a.at_ns) / 1e9;
    cost.cpu_pct =
        100.0 * static_cast<double>(b.client.sched_ns - a.client.sched_ns) / static_cast<double>(b.at_ns - a.at_ns);
    cost.wakeups_per_s = static_cast<double>(b.client.wakeups - a.client.wakeups) / cost.seconds;
    return cost;
}

// A plain continuous stream for scale: aplay of a long quiet file.
void Bench::measure_continuous_stream() {
    auto child = spawn_child({"aplay", "-q", busy_long_}, {});
    if (!child) return;
    sleep_for_ms(1000);
    results_.continuous_aplay = measure_loop_cost(child->pid(), 3);
    kill(child->pid(), SIGTERM);
    finish(*child, 2000);
}

bool Bench::start_recorder() {
    // PipeWire: a native capture of the sink's monitor that logs every graph
    // cycle and asks for the graph's default quantum (1024 frames), so that
    // it never lowers the graph below what a method asks for.
    const std::vector<std::string> argv =
        pulse() ? std::vector<std::string>{o_.recorder, "bench.monitor", o_.work + "/recording.raw",
                                           o_.work + "/timing.txt", "88"}
                : std::vector<std::string>{o_.pw_recorder, kPipeWireRecorderNode, o_.work + "/recording.raw",
                                           o_.work + "/timing.txt"};
    auto child = spawn_child(argv, {.pipe_stdin = false, .collect_stdout = true, .collect_stderr = true});
    if (!child || !child->wait_for_line(Output::stdout_pipe, "recording", std::chrono::milliseconds(10'000))) {
        log("the recorder did not start");
        return false;
    }
    if (!pulse()) {
        // Until the linker has linked both channels the recorder takes nothing from the sink.
        const std::string count = std::string("pw-link -l 2>/dev/null | grep -c '|-> ") + kPipeWireRecorderNode + ":'";
        bool linked = false;
        for (int i = 0; i < 250 && !linked; ++i) {
            linked = std::atoi(command_output(count).c_str()) >= 2;
            if (!linked) sleep_for_ms(20);
        }
        if (!linked) {
            log("the recorder's ports were not linked to the sink's monitor");
            return false;
        }
    }
    recorder_ = std::move(child);
    sleep_for_ms(1000);
    return true;
}

void Bench::stop_recorder() {
    if (!recorder_) return;
    kill(recorder_->pid(), SIGTERM);
    if (auto summary =
            recorder_->wait_for_line(Output::stderr_pipe, "recorder: frames=", std::chrono::milliseconds(5000)))
        results_.info.recorder_summary = summary->text;
    finish(*recorder_, 5000);
    recorder_.reset();
}

// The server with no client at all, in 1 s windows: what is taken off every
// server figure, and how much it wanders.
void Bench::measure_server_alone() {
    sleep_for_ms(1000);
    const Snapshot a = snapshot(-1);
    Snapshot previous = a;
    std::vector<double> seconds;
    for (int i = 0; i < 3; ++i) {
        sleep_until_ns(a.at_ns + static_cast<int64_t>(i + 1) * 1'000'000'000LL);
        const Snapshot next = snapshot(-1);
        seconds.push_back(static_cast<double>(next.server.sched_ns - previous.server.sched_ns) * 1e9 /
                          static_cast<double>(next.at_ns - previous.at_ns));
        previous = next;
    }
    const auto window = static_cast<double>(previous.at_ns - a.at_ns);
    server_alone_rate_ = static_cast<double>(previous.server.sched_ns - a.server.sched_ns) / window;
    server_alone_stat_rate_ = static_cast<double>(previous.server.stat_ns - a.server.stat_ns) / window;
    double mean = 0;
    for (double v : seconds) mean += v;
    mean /= static_cast<double>(seconds.size());
    double var = 0;
    for (double v : seconds) var += (v - mean) * (v - mean);
    RunInfo& info = results_.info;
    info.baseline_window_ns = previous.at_ns - a.at_ns;
    info.baseline_server_ns = previous.server.sched_ns - a.server.sched_ns;
    info.baseline_sd_ns_per_s = std::sqrt(var / static_cast<double>(seconds.size() - 1));
    log("server with no client: %.3f %% of a core", 100.0 * server_alone_rate_);
}

void Bench::remove_server_baseline() {
    auto share = [](double rate, int64_t ns) { return static_cast<int64_t>(rate * static_cast<double>(ns)); };
    for (MethodResult& m : results_.methods) {
        m.server_cpu_ns -= share(server_alone_rate_, m.phase_ns);
        m.server_stat_ns -= share(server_alone_stat_rate_, m.phase_ns);
        if (m.idle_window_ns) m.idle_server_ns -= share(server_alone_rate_, *m.idle_window_ns);
    }
}

std::optional<ChildProcess> Bench::start_background_tone() {
    auto tone = spawn_child({tone_player(), busy_long_}, {});
    if (tone) sleep_for_ms(500);  // its stream runs before the first play
    return tone;
}

void Bench::run_long_lived(MethodResult& m, const MethodPlan& plan, Pass pass) {
    const char* pass_name = this->pass_name(pass);
    log("%s (%s): starting", m.label.c_str(), pass_name);
    std::optional<ChildProcess> background;
    if (over_loop(pass) && plan.loop_line.empty()) {
        background = start_background_tone();
        if (!background) {
            m.busy_failure = std::string(tone_player()) + " did not start";
            return;
        }
    }
    auto child = spawn_child(plan.argv, {.pipe_stdin = true, .collect_stdout = true, .collect_stderr = true});
    if (!child) {
        m.failure = "could not start";
        return;
    }
    const std::string ready_prefix = "ready:";
    const auto ready = child->wait_for_line(Output::stderr_pipe, ready_prefix, std::chrono::milliseconds(15'000));
    if (!ready) {
        const auto lines = child->timed_lines(Output::stderr_pipe);
        m.failure = "no \"" + ready_prefix + "\" line" + (lines.empty() ? std::string() : ": " + lines.back().text);
        finish(*child, 2000);
        return;
    }
    if (pass == Pass::Latency && ready->text.find("driver=") != std::string::npos) {
        m.note = ready->text.substr(ready->text.find("driver="));
    }
    sleep_for_ms(pass == Pass::Cost ? 1000 : 500);
    if (over_loop(pass) && !plan.loop_line.empty()) {
        child->write(plan.loop_line + "\n");
        sleep_for_ms(500);
        // What one loop of its own costs the program.
        if (pass == Pass::Busy) m.loop_cost = measure_loop_cost(child->pid(), 3);
    }

    // The cost pass measures the idle cost in two halves, before and after the
    // plays, so that a cost that drifts while the program runs is averaged out
    // and the difference of the halves bounds what it does to the plays.
    const double half_idle_ms = o_.idle_seconds * 500;
    const pid_t pid = child->pid();
    // Idle in whole seconds too, to show a cost that comes and goes.
    auto idle_window = [&](Snapshot& from, Snapshot& to) {
        from = snapshot(pid);
        Snapshot previous = from;
        const auto seconds = static_cast<int>(std::lround(half_idle_ms / 1000));
        for (int i = 1; i <= std::max(1, seconds); ++i) {
            sleep_until_ns(from.at_ns + static_cast<int64_t>(std::min<double>(i * 1000.0, half_idle_ms) * 1e6));
            const Snapshot next = snapshot(pid);
            const int64_t used =
                (next.client.sched_ns - previous.client.sched_ns) + (next.server.sched_ns - previous.server.sched_ns);
            m.idle_seconds_pct.push_back(100.0 * static_cast<double>(used) /
                                         static_cast<double>(next.at_ns - previous.at_ns));
            previous = next;
        }
        to = previous;
    };
    Snapshot idle_a0;
    Snapshot idle_a1;
    if (pass == Pass::Cost) idle_window(idle_a0, idle_a1);

    const std::vector<Event> events = timeline(pass);
    const Snapshot a = snapshot(pid);
    std::vector<Play> plays;
    for (const Event& e : events) {
        sleep_until_ns(a.at_ns + e.at_ns);
        if (e.effect >= 0) {
            if (!child->write(plan.effect_line(e.effect, e.pitch) + "\n")) break;
            continue;
        }
        Play play;
        play.sent_ns = monotonic_ns();
        if (!child->write(plan.line + "\n")) {
            m.failure = "stdin closed during the plays";
            break;
        }
        plays.push_back(play);
    }
    sleep_for_ms(pass == Pass::Game ? 600 : 400);  // the last click (and effects) play out
    const Snapshot b = snapshot(pid);

    if (pass == Pass::Dense) {
        m.dense.plays = plays;
    } else if (pass == Pass::Game) {
        m.game.plays = plays;
    } else if (pass == Pass::Busy) {
        m.busy_plays = plays;
        if (const auto buffer = pulse() ? server_buffer_ms(pid) : std::nullopt) {
            m.note += std::string(m.note.empty() ? "" : "; ") + "busy: server buffer " + fmt_ms(*buffer) + " ms";
        }
    } else if (pass == Pass::Latency) {
        m.plays = plays;
        if (const auto buffer = pulse() ? server_buffer_ms(pid) : std::nullopt) {
            m.note += std::string(m.note.empty() ? "" : "; ") + "server buffer " + fmt_ms(*buffer) + " ms";
        }
        // The timing reference prints the server's forecast for each click.
        if (m.reference) {
            size_t k = 0;
            for (const TimedLine& l : child->timed_lines(Output::stdout_pipe)) {
                if (l.text.rfind("click ", 0) != 0 || k >= m.plays.size()) continue;
                const std::string v = l.text.substr(6);
                if (v != "unknown") m.plays[k].predicted_ns = std::stoll(v);
                ++k;
            }
        }
    } else {
        m.cost_plays = static_cast<int>(plays.size());
        m.phase_ns = b.at_ns - a.at_ns;
        m.client_cpu_ns = b.client.sched_ns - a.client.sched_ns;
        m.client_stat_ns = b.client.stat_ns - a.client.stat_ns;
        m.server_cpu_ns = b.server.sched_ns - a.server.sched_ns;
        m.server_stat_ns = b.server.stat_ns - a.server.stat_ns;
        Snapshot idle_b0;
        Snapshot idle_b1;
        idle_window(idle_b0, idle_b1);
        auto total = [](const Snapshot& x, const Snapshot& y) {
            return (y.client.sched_ns - x.client.sched_ns) + (y.server.sched_ns - x.server.sched_ns);
        };
        m.idle_window_ns = (idle_a1.at_ns - idle_a0.at_ns) + (idle_b1.at_ns - idle_b0.at_ns);
        m.idle_client_ns =
            (idle_a1.client.sched_ns - idle_a0.client.sched_ns) + (idle_b1.client.sched_ns - idle_b0.client.sched_ns);
        m.idle_server_ns =
            (idle_a1.server.sched_ns - idle_a0.server.sched_ns) + (idle_b1.server.sched_ns - idle_b0.server.sched_ns);
        const double rate_a =
            static_cast<double>(total(idle_a0, idle_a1)) / static_cast<double>(idle_a1.at_ns - idle_a0.at_ns);
        const double rate_b =
            static_cast<double>(total(idle_b0, idle_b1)) / static_cast<double>(idle_b1.at_ns - idle_b0.at_ns);
        m.idle_rate_spread = std::abs(rate_a - rate_b) / 2;
    }
    for (const TimedLine& l : child->timed_lines(Output::stderr_pipe)) {
        if (l.text.rfind(ready_prefix, 0) == 0 || l.text.rfind("info:", 0) == 0) continue;
        m.unexpected_lines.push_back(std::string(pass_name) + ": " + l.text);
    }
    const harness::ExitResult exit = finish(*child, 5000);
    if (!exit.exited_with(0)) m.unexpected_lines.push_back(std::string(pass_name) + ": " + exit.describe());
    if (background) {
        kill(background->pid(), SIGTERM);
        finish(*background, 2000);
    }
}

void Bench::run_spawned(MethodResult& m, const MethodPlan& plan, Pass pass) {
    const char* pass_name = this->pass_name(pass);
    log("%s (%s): starting", m.label.c_str(), pass_name);
    std::optional<ChildProcess> background;
    if (over_loop(pass)) {
        background = start_background_tone();
        if (!background) {
            m.busy_failure = std::string(tone_player()) + " did not start";
            return;
        }
    }
    std::vector<pid_t> running;
    int failures = 0;
    int64_t children_ns = 0;
    auto collect = [&](bool block) {
        for (auto it = running.begin(); it != running.end();) {
            if (auto usage = reap(*it, block)) {
                children_ns += usage->cpu_ns;
                if (!WIFEXITED(usage->status) || WEXITSTATUS(usage->status) != 0) ++failures;
                it = running.erase(it);
            } else {
                ++it;
            }
        }
    };
    std::vector<pid_t> effects;
    const std::vector<Event> events = timeline(pass);
    const Snapshot a = snapshot(-1);
    std::vector<Play> plays;
    for (const Event& e : events) {
        sleep_until_ns(a.at_ns + e.at_ns);
        if (e.effect >= 0) {
            if (auto effect = spawn_child(plan.effect_argv(e.effect), {})) effects.push_back(effect->detach());
            continue;
        }
        Play play;
        play.sent_ns = monotonic_ns();
        auto child = spawn_child(plan.argv, {});
        if (!child) {
            ++failures;
            continue;
        }
        // Reaped here, with its resource usage, not by the handle.
        running.push_back(child->detach());
        plays.push_back(play);
        collect(false);
    }
    // A player that never ends (one whose stream the server never started)
    // must not stop the bench: 5 s for the last sounds, then it is killed
    // and counts as a failed run.
    const int64_t deadline = monotonic_ns() + 5'000'000'000LL;
    while (!running.empty() && monotonic_ns() < deadline) {
        collect(false);
        sleep_for_ms(5);
    }
    for (const pid_t pid : running) kill(pid, SIGKILL);
    collect(true);
    int stuck_effects = 0;
    for (const pid_t effect : effects) {
        bool ended = false;
        while (!(ended = reap(effect, false).has_value()) && monotonic_ns() < deadline) sleep_for_ms(5);
        if (ended) continue;
        kill(effect, SIGKILL);  // not yet reaped: still this bench's child
        reap(effect, true);
        ++stuck_effects;
    }
    if (stuck_effects > 0) {
        m.unexpected_lines.push_back(std::string(pass_name) + ": " + std::to_string(stuck_effects) +
                                     " effect players did not end and were killed");
    }
    sleep_for_ms(400);
    const Snapshot b = snapshot(-1);
    if (background) {
        kill(background->pid(), SIGTERM);
        finish(*background, 2000);
    }
    if (pass == Pass::Busy) {
        m.busy_plays = plays;
    } else if (pass == Pass::Dense) {
        m.dense.plays = plays;
    } else if (pass == Pass::Game) {
        m.game.plays = plays;
    } else if (pass == Pass::Latency) {
        m.plays = plays;
    } else {
        m.cost_plays = static_cast<int>(plays.size());
        m.phase_ns = b.at_ns - a.at_ns;
        m.client_cpu_ns = children_ns;
        m.client_stat_ns = children_ns;  // wait4 is the only source for children
        m.server_cpu_ns = b.server.sched_ns - a.server.sched_ns;
        m.server_stat_ns = b.server.stat_ns - a.server.stat_ns;
    }
    if (failures > 0)
        m.unexpected_lines.push_back(std::string(pass_name) + ": " + std::to_string(failures) + " runs failed");
}

// Another program's steady tone beside daemon clicks from idle: on
// PipeWire each start and stop of the daemon's stream can switch the graph's
// quantum, and a neighbour can lose a cycle at each switch. The click plays
// on the left channel only, so the right channel holds the tone alone, where
// 1 ms of digital silence is a hole.
void Bench::run_neighbour_check() {
    NeighbourCheck& n = results_.neighbour;
    n.player = tone_player();
    log("neighbour: %s of a steady tone beside %d sfxd clicks from idle", tone_player(), kNeighbourClicks);
    auto daemon = spawn_child({o_.sfxd, "--sound-dir", main_dir_}, {.pipe_stdin = true, .collect_stderr = true});
    if (!daemon || !daemon->wait_for_line(Output::stderr_pipe, "ready:", std::chrono::milliseconds(15'000))) {
        n.failure = "sfxd did not print ready:";
        if (daemon) finish(*daemon, 2000);
        return;
    }
    auto tone = spawn_child({tone_player(), neighbour_tone_}, {});
    if (!tone) {
        n.failure = std::string(tone_player()) + " did not start";
        finish(*daemon, 2000);
        return;
    }
    sleep_for_ms(1500);
    n.alone_begin_ns = monotonic_ns();
    sleep_for_ms(4000);
    n.clicks_begin_ns = monotonic_ns();
    for (int i = 0; i < kNeighbourClicks; ++i) {
        // Long enough apart for the daemon's output to fall asleep in between.
        sleep_for_ms(std::uniform_real_distribution<double>(500, 800)(rng_));
        if (!daemon->write(R"({"sound":"click_left"})"
                           "\n"))
            break;
        ++n.clicks;
    }
    sleep_for_ms(1000);
    n.end_ns = monotonic_ns();
    kill(tone->pid(), SIGTERM);
    finish(*tone, 2000);
    finish(*daemon, 5000);
}

void Bench::run_scale() {
    log("scale: starting sfxd with %d tones", kToneCount);
    auto child = spawn_child({o_.sfxd, "--sound-dir", scale_dir_},
                             {.pipe_stdin = true, .collect_stdout = false, .collect_stderr = true});
    if (!child || !child->wait_for_line(Output::stderr_pipe, "ready:", std::chrono::milliseconds(30'000))) {
        results_.scale_failure = "sfxd did not print ready: with the scale sounds";
        if (child) finish(*child, 2000);
        return;
    }
    sleep_for_ms(300);
    int started = 0;
    for (const int voices : {1, 16, 256, 1024}) {
        for (; started < voices; ++started) {
            char line[128];
            std::snprintf(line, sizeof line, R"({"sound":"tone_%04d","loop":true,"gain":%s})", started, kToneGain);
            child->write(std::string(line) + "\n");
        }
        sleep_for_ms(1000);
        ScaleLevel level;
        level.voices = voices;
        const auto threads_a = thread_cpu(child->pid());
        const Snapshot a = snapshot(child->pid());
        int64_t next = a.at_ns;
        for (int i = 0; i < 6; ++i) {
            next += static_cast<int64_t>(std::uniform_real_distribution<double>(300, 450)(rng_) * 1e6);
            sleep_until_ns(next);
            Play play;
            play.sent_ns = monotonic_ns();
            child->write(R"({"sound":"click"})"
                         "\n");
            level.clicks.push_back(play);
        }
        sleep_until_ns(a.at_ns + 3'000'000'000LL);
        const Snapshot b = snapshot(child->pid());
        const auto threads_b = thread_cpu(child->pid());
        level.window_begin_ns = a.at_ns;
        level.window_end_ns = b.at_ns;
        level.window_ns = b.at_ns - a.at_ns;
        level.process_cpu_ns = b.client.sched_ns - a.client.sched_ns;
        level.server_cpu_ns = b.server.sched_ns - a.server.sched_ns;  // the recorder included
        for (const auto& [tid, entry] : threads_b) {
            const auto before = threads_a.find(tid);
            const int64_t delta = entry.second - (before == threads_a.end() ? 0 : before->second.second);
            if (delta > level.worker_cpu_ns) {
                level.worker_cpu_ns = delta;
                level.worker_name = entry.first;
            }
        }
        results_.scale.push_back(level);
        log("scale: %d voices, sfxd %.1f %% of a core", voices,
            100.0 * static_cast<double>(level.process_cpu_ns) / static_cast<double>(level.window_ns));
    }
    for (const TimedLine& l : child->timed_lines(Output::stderr_pipe)) {
        if (l.text.rfind("ready:", 0) == 0 || l.text.rfind("info:", 0) == 0) continue;
        results_.scale_stderr.push_back(l.text);
        for (ScaleLevel& level : results_.scale) {
            if (l.at_ns >= level.window_begin_ns && l.at_ns < level.window_end_ns) ++level.stderr_lines;
        }
    }
    finish(*child, 10'000);
}

void Bench::run_startup() {
    for (const int files : {10, 1000, 10000}) {
        StartupCase c;
        c.files = files;
        const std::string dir = o_.work + "/startup-" + std::to_string(files);
        mkdir(dir.c_str(), 0755);
        if (!copy_file_n(click_, dir, "s", files)) {
            c.failure = "could not write the sound files";
            results_.startup.push_back(c);
            continue;
        }
        for (int run = 0; run < 3; ++run) {
            const int64_t t0 = monotonic_ns();
            auto child = spawn_child({o_.sfxd, "--sound-dir", dir}, {.pipe_stdin = true, .collect_stderr = true});
            const auto ready =
                child ? child->wait_for_line(Output::stderr_pipe, "ready:", std::chrono::milliseconds(60'000))
                      : std::nullopt;
            if (!ready) {
                c.failure = "no ready: line";
                if (child) finish(*child, 2000);
                break;
            }
            const Memory memory = process_memory(child->pid());
            c.startup_ms.push_back(static_cast<double>(ready->at_ns - t0) / 1e6);
            c.rss_kb.push_back(memory.rss_kb);
            c.hwm_kb.push_back(memory.hwm_kb);
            if (ready->text != "ready:" + std::to_string(files)) c.failure = "printed " + ready->text;
            finish(*child, 10'000);
        }
        log("start-up: %d files, %.1f ms", files, c.startup_ms.empty() ? 0.0 : percentile(c.startup_ms, 50));
        results_.startup.push_back(c);
        run_command({"rm", "-rf", dir});
    }
}

void Bench::analyse() {
    auto recording = load_recording(o_.work + "/recording.raw");
    auto map = TimeMap::load(o_.work + "/timing.txt");
    if (!recording || !map) {
        log("no recording to analyse");
        return;
    }
    results_.info.map_jitter_p50_ms = static_cast<double>(map->jitter_p50_ns()) / 1e6;
    results_.info.map_jitter_p95_ms = static_cast<double>(map->jitter_p95_ns()) / 1e6;
    results_.info.map_drift_ppm = map->drift_ppm();
    results_.info.map_largest_step_ms = static_cast<double>(map->largest_step_ns()) / 1e6;
    results_.info.map_steps_over_5ms = map->steps_over_5ms();
    results_.info.reported_latency_p50_ms = static_cast<double>(map->reported_latency_p50_ns()) / 1e6;
    results_.info.reported_latency_min_ms = static_cast<double>(map->reported_latency_min_ns()) / 1e6;
    results_.info.reported_latency_max_ms = static_cast<double>(map->reported_latency_max_ns()) / 1e6;
    results_.info.recorder_overflows = map->overflows();
    results_.info.map_cycles = map->cycles();
    results_.info.map_missed_cycles = map->missed_cycles();
    results_.info.map_cut_cycles = map->cut_cycles();
    results_.info.map_cut_frames = map->cut_frames();
    for (const auto& [quantum, cycles] : map->quanta()) {
        results_.info.map_quanta +=
            (results_.info.map_quanta.empty() ? "" : ", ") + std::to_string(quantum) + " × " + std::to_string(cycles);
    }
    for (const MethodResult& m : results_.methods) {
        if (m.reference) results_.info.reference_label = m.label;
    }
    const std::vector<int64_t> onsets = find_onsets(*recording, kClickThreshold, kQuietBeforeOnset);
    const std::vector<int16_t> click = read_wav_first_channel(click_);
    log("analysis: %zu onsets in %.1f s of recording", onsets.size(), static_cast<double>(recording->frames()) / kRate);

    // The first onset inside [sent - 20 ms, next sent - 20 ms).
    auto match = [&](std::vector<Play>& plays) {
        for (size_t i = 0; i < plays.size(); ++i) {
            const int64_t from = plays[i].sent_ns - 20'000'000;
            const int64_t to =
                i + 1 < plays.size() ? plays[i + 1].sent_ns - 20'000'000 : plays[i].sent_ns + 500'000'000;
            const int64_t f_from = map->frame_at(from);
            auto it = std::lower_bound(onsets.begin(), onsets.end(), f_from);
            if (it != onsets.end() && map->time_of(*it) < to) {
                const OnsetShape shape = judge_onset(*recording, *it, click, kClickThreshold, kQuietBeforeOnset);
                plays[i].onset_ns = map->time_of(shape.first_frame);
                plays[i].shape = static_cast<int>(shape.kind);
            }
        }
    };
    for (MethodResult& m : results_.methods) {
        match(m.plays);
        match(m.busy_plays);
        match(m.dense.plays);
        match(m.game.plays);
    }
    for (ScaleLevel& level : results_.scale) match(level.clicks);

    // Calibration: the reference stream's clicks against the server's forecast.
    std::vector<double> offsets;
    for (const MethodResult& m : results_.methods) {
        if (!m.reference) continue;
        for (const Play& p : m.plays) {
            if (p.onset_ns && p.predicted_ns)
                offsets.push_back(static_cast<double>(*p.onset_ns - *p.predicted_ns) / 1e6);
        }
    }
    double offset = 0;
    if (!offsets.empty()) {
        offset = percentile(offsets, 50);
        results_.info.offset_ms = offset;
        results_.info.offset_p05_ms = percentile(offsets, 5);
        results_.info.offset_p95_ms = percentile(offsets, 95);
        results_.info.offset_samples = static_cast<int>(offsets.size());
    }
    auto latencies = [&](const std::vector<Play>& plays) {
        std::vector<double> out;
        for (const Play& p : plays) {
            if (p.onset_ns) out.push_back(static_cast<double>(*p.onset_ns - p.sent_ns) / 1e6 - offset);
        }
        return out;
    };
    auto count = [](const std::vector<Play>& plays, OnsetShape::Kind kind) {
        int n = 0;
        for (const Play& p : plays) n += p.onset_ns && p.shape == static_cast<int>(kind) ? 1 : 0;
        return n;
    };
    for (MethodResult& m : results_.methods) {
        m.latency_ms = latencies(m.plays);
        m.rebuilt = count(m.plays, OnsetShape::Kind::Rebuilt);
        m.broken = count(m.plays, OnsetShape::Kind::Broken);
        m.busy_latency_ms = latencies(m.busy_plays);
        m.busy_rebuilt = count(m.busy_plays, OnsetShape::Kind::Rebuilt);
        m.busy_broken = count(m.busy_plays, OnsetShape::Kind::Broken);
        for (RegimeResult* regime : {&m.dense, &m.game}) {
            regime->latency_ms = latencies(regime->plays);
            regime->rebuilt = count(regime->plays, OnsetShape::Kind::Rebuilt);
            regime->broken = count(regime->plays, OnsetShape::Kind::Broken);
        }
    }
    if (NeighbourCheck& n = results_.neighbour; n.end_ns > 0) {
        // The right channel: the tone alone (the click is on the left).
        const int64_t alone = map->frame_at(n.alone_begin_ns);
        const int64_t clicks = map->frame_at(n.clicks_begin_ns);
        const int64_t end = map->frame_at(n.end_ns);
        n.alone = find_dropouts(*recording, alone, clicks, kDropoutLevel, kDropoutFrames, 1);
        n.beside = find_dropouts(*recording, clicks, end, kDropoutLevel, kDropoutFrames, 1);
        n.alone_seconds = static_cast<double>(clicks - alone) / kRate;
        n.clicks_seconds = static_cast<double>(end - clicks) / kRate;
    }
    for (ScaleLevel& level : results_.scale) {
        level.click_latency_ms = latencies(level.clicks);
        level.clicks_rebuilt = count(level.clicks, OnsetShape::Kind::Rebuilt);
        level.clicks_broken = count(level.clicks, OnsetShape::Kind::Broken);
        // Dropouts: the tones never rest at zero; leave out the first 10 ms of the window.
        const int64_t begin = map->frame_at(level.window_begin_ns) + kRate / 100;
        const int64_t end = map->frame_at(level.window_end_ns);
        level.dropouts = find_dropouts(*recording, begin, end, kDropoutLevel, kDropoutFrames);
    }
}

// sfxd idle, one click after its start, once the server had time to suspend
// what it suspends: client + server over the idle seconds, beside the server
// with no client at all in the same configuration.
IdleRegime Bench::measure_idle(const std::string& label, double settle_ms) {
    IdleRegime r;
    r.label = label;
    log("idle (%s): the server alone", label.c_str());
    sleep_for_ms(settle_ms);
    const Snapshot s0 = snapshot(-1);
    sleep_for_ms(3000);
    const Snapshot s1 = snapshot(-1);
    r.server_alone_pct =
        100.0 * static_cast<double>(s1.server.sched_ns - s0.server.sched_ns) / static_cast<double>(s1.at_ns - s0.at_ns);
    auto child = spawn_child({o_.sfxd, "--sound-dir", main_dir_}, {.pipe_stdin = true, .collect_stderr = true});
    if (!child || !child->wait_for_line(Output::stderr_pipe, "ready:", std::chrono::milliseconds(15'000))) {
        r.failure = "sfxd did not print ready:";
        if (child) finish(*child, 2000);
        return r;
    }
    sleep_for_ms(500);
    child->write(R"({"sound":"click"})"
                 "\n");
    log("idle (%s): sfxd, %.0f s after a click", label.c_str(), settle_ms / 1000);
    sleep_for_ms(settle_ms);
    const Snapshot a = snapshot(child->pid());
    sleep_for_ms(o_.idle_seconds * 1000);
    const Snapshot b = snapshot(child->pid());
    const auto window = static_cast<double>(b.at_ns - a.at_ns);
    r.window_s = window / 1e9;
    r.client_pct = 100.0 * static_cast<double>(b.client.sched_ns - a.client.sched_ns) / window;
    r.server_pct = 100.0 * static_cast<double>(b.server.sched_ns - a.server.sched_ns) / window;
    if (pulse()) {
        // Columns: id, name, module, sample format, state (RUNNING, IDLE or SUSPENDED).
        const std::string line = command_output("pactl list sinks short 2>/dev/null | grep -w bench");
        const size_t tab = line.find_last_of("\t ");
        if (tab != std::string::npos) r.sink_state = line.substr(tab + 1);
    } else {
        // "state: "suspended"" (or idle, running) in the node's info.
        r.sink_state =
            command_output("pw-cli info bench 2>/dev/null | sed -n 's/.*state: \"\\([a-z]*\\)\".*/\\1/p' | head -n 1");
    }
    finish(*child, 5000);
    log("idle (%s): sfxd %.3f %%, server %.3f %% (alone %.3f %%)", label.c_str(), r.client_pct, r.server_pct,
        r.server_alone_pct);
    return r;
}

void Bench::run_idle_regimes() {
    if (pulse()) {
        results_.idle.push_back(measure_idle("bare server (no module-suspend-on-idle)", 2000));
        // As desktops ship it: the default configuration loads the module with
        // its default timeout of 5 s.
        const std::string index = command_output("pactl load-module module-suspend-on-idle 2>/dev/null");
        if (index.empty()) {
            IdleRegime r;
            r.label = "with module-suspend-on-idle";
            r.failure = "pactl load-module module-suspend-on-idle failed";
            results_.idle.push_back(r);
            return;
        }
        results_.idle.push_back(measure_idle("with module-suspend-on-idle (timeout 5 s)", 7000));
        run_command({"pactl", "unload-module", index});
    } else {
        results_.idle.push_back(measure_idle("as configured (the graph stops when no node runs)", 2000));
    }
}

bool Bench::run() {
    rng_.seed(o_.seed);
    RunInfo& info = results_.info;
    info.plays = o_.plays;
    info.gap_min_ms = static_cast<int>(kGapMinMs);
    info.gap_max_ms = static_cast<int>(kGapMaxMs);
    info.seed = o_.seed;
    info.idle_seconds = o_.idle_seconds;
    info.command = o_.command;
    info.revision = o_.revision;
    info.cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    info.cpu_model = first_line_of("/proc/cpuinfo", "model name");
    utsname u{};
    if (uname(&u) == 0) info.kernel = std::string(u.sysname) + " " + u.release;
    results_.server = pulse() ? "PulseAudio" : "PipeWire";
    info.server_version =
        pulse() ? command_output("pactl info 2>/dev/null | sed -n 's/^Server Version: //p'") : o_.pipewire_version;
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    info.date = date;
    info.load_start = command_output("cut -d' ' -f1-3 /proc/loadavg");

    mkdir(o_.work.c_str(), 0755);
    if (!prepare_files()) return false;

    // What to run, in this order.
    const std::string peers = o_.peers + "/";
    std::vector<MethodPlan> plans;
    results_.methods.reserve(16);
    auto add = [&](const std::string& key, const std::string& label, bool long_lived, std::vector<std::string> argv,
                   const std::string& line, const std::string& needs, const std::string& loop_line = "") {
        if (!wanted(key)) return;
        MethodResult m;
        m.key = key;
        m.label = label;
        m.long_lived = long_lived;
        m.reference = key == "pulse-stream" || key == "pw-stream";
        if (!needs.empty() && !file_exists(needs)) m.failure = "not built";
        // The timing reference is one stream that always plays: it has no busy regime.
        if (o_.busy && !m.reference) {
            m.busy_how = loop_line.empty() ? std::string(tone_player()) + " beside it" : "its own loop";
        }
        results_.methods.push_back(m);
        plans.push_back({results_.methods.size() - 1, long_lived, std::move(argv), line, loop_line, {}, {}});
    };
    // On PipeWire: no libpulse (no pipewire-pulse here), so no paplay,
    // sample cache or libcanberra; pw-play instead, and a native stream as
    // the timing reference.
    if (pulse()) {
        add("pulse-stream", "libpulse stream, 10 ms target (timing reference)", true,
            {peers + "sfxd_peer_pulse_stream", click_, "10"}, "play", peers + "sfxd_peer_pulse_stream");
    } else {
        add("pw-stream", "native pw_stream, node.latency 1024/44100 (timing reference)", true,
            {peers + "sfxd_peer_pw_stream", click_}, "play", peers + "sfxd_peer_pw_stream");
    }
    std::vector<std::string> effects;
    for (int k = 0; k < kEffectCount; ++k) effects.push_back(effect_path(k));
    auto with_effects = [&](std::vector<std::string> argv) {
        argv.insert(argv.end(), effects.begin(), effects.end());
        return argv;
    };
    add("sfxd", "sfxd", true, {o_.sfxd, "--sound-dir", main_dir_}, R"({"sound":"click"})", o_.sfxd,
        R"({"sound":"busy_tone","loop":true,"gain":1})");
    add("aplay", "`aplay -q click.wav` per play", false, {"aplay", "-q", click_}, "", "");
    if (pulse()) {
        add("paplay", "`paplay click.wav` per play", false, {"paplay", click_}, "", "");
        add("sample-cache", "`pactl play-sample` (sample cache) per play", false, {"pactl", "play-sample", kSampleName},
            "", "");
    } else {
        add("pw-play", "`pw-play click.wav` per play", false, {"pw-play", click_}, "", "");
    }
    add("sdl-default", "SDL2_mixer, long-lived, chunk 2048 (default)", true,
        with_effects({peers + "sfxd_peer_sdl_mixer", click_, "2048", main_dir_ + "/busy_tone.wav"}), "play",
        peers + "sfxd_peer_sdl_mixer", "loop");
    add("sdl-256", "SDL2_mixer, long-lived, chunk 256", true,
        with_effects({peers + "sfxd_peer_sdl_mixer", click_, "256", main_dir_ + "/busy_tone.wav"}), "play",
        peers + "sfxd_peer_sdl_mixer", "loop");
    if (pulse()) {
        add("canberra", "libcanberra context, long-lived (server-side cache)", true,
            with_effects({peers + "sfxd_peer_canberra", click_}), "play", peers + "sfxd_peer_canberra");
    }
    // How each method plays the regimes' effects: sfxd at a random pitch,
    // the others as they are (they have no pitch of their own).
    for (MethodPlan& plan : plans) {
        const std::string& key = results_.methods[plan.result].key;
        if (key == "sfxd") {
            plan.effect_line = [](int k, double pitch) {
                char line[96];
                std::snprintf(line, sizeof line, R"({"sound":"fx_%d","pitch":%.3f,"gain":1})", k, pitch);
                return std::string(line);
            };
        } else if (plan.long_lived) {
            plan.effect_line = [](int k, double) { return "effect " + std::to_string(k); };
        } else if (key == "sample-cache") {
            plan.effect_argv = [](int k) {
                return std::vector<std::string>{"pactl", "play-sample", "sfxd-bench-fx-" + std::to_string(k)};
            };
        } else {
            std::vector<std::string> argv = plan.argv;
            plan.effect_argv = [this, argv](int k) {
                std::vector<std::string> effect = argv;
                effect.back() = effect_path(k);
                return effect;
            };
        }
    }
    for (MethodResult& m : results_.methods) {
        if (m.key == "sample-cache" && !run_command({"pactl", "upload-sample", click_, kSampleName})) {
            m.failure = "pactl upload-sample failed";
        }
        for (int k = 0; k < kEffectCount && m.key == "sample-cache" && m.failure.empty(); ++k) {
            if (!run_command({"pactl", "upload-sample", effect_path(k), "sfxd-bench-fx-" + std::to_string(k)})) {
                m.failure = "pactl upload-sample of the effects failed";
            }
        }
    }
    auto run_pass = [&](Pass pass) {
        for (const MethodPlan& plan : plans) {
            MethodResult& m = results_.methods[plan.result];
            if (!m.failure.empty()) continue;
            if (over_loop(pass) && m.busy_how.empty()) continue;
            if (plan.long_lived) run_long_lived(m, plan, pass);
            else run_spawned(m, plan, pass);
        }
    };

    if (!start_recorder()) return false;
    run_pass(Pass::Latency);
    if (o_.busy) measure_continuous_stream();
    run_pass(Pass::Busy);
    if (o_.busy && o_.regimes) {
        run_pass(Pass::Dense);
        run_pass(Pass::Game);
    }
    for (const MethodResult& m : results_.methods) {
        if (m.key == "sfxd") info.sfxd_failure = m.failure;
    }
    const bool sfxd_works = wanted("sfxd") && info.sfxd_failure.empty() && file_exists(o_.sfxd);
    if (o_.regimes && sfxd_works) run_neighbour_check();
    if (o_.scale && sfxd_works) run_scale();
    else if (o_.scale) results_.scale_failure = "sfxd did not run";
    stop_recorder();

    measure_server_alone();
    run_pass(Pass::Cost);
    remove_server_baseline();
    if (sfxd_works) run_idle_regimes();
    info.load_end = command_output("cut -d' ' -f1-3 /proc/loadavg");
    if (o_.startup && sfxd_works) run_startup();

    analyse();
    return true;
}

// KEY=VALUE lines into the environment that every later child inherits.
bool apply_env_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    return true;
}

int run_all(Options o) {
    if (!o.seed_given) o.seed = static_cast<unsigned>(monotonic_ns() & 0x7fffffff);
    std::vector<Results> runs;
    std::vector<std::string> notes;
    if (o.server_pid > 0) {
        Bench bench(o, Server::Pulse, o.work + "/pulse");
        if (!bench.run()) return 1;
        runs.push_back(std::move(bench.results()));
    }
    if (o.pipewire_pid > 0) {
        if (!o.pipewire_env.empty() && !apply_env_file(o.pipewire_env)) {
            log("cannot read %s", o.pipewire_env.c_str());
            return 1;
        }
        // Start-up reads the sound files and opens the device once; measured on the first server only.
        Options pw = o;
        if (o.server_pid > 0) pw.startup = false;
        // The linker stands in for a session manager; it runs for this server's run only.
        auto linker = spawn_child({o.pw_linker, "bench"}, {.collect_stdout = true, .collect_stderr = true});
        if (!linker || !linker->wait_for_line(Output::stdout_pipe, "linking", std::chrono::milliseconds(10'000))) {
            log("the PipeWire linker did not start");
            notes.push_back("PipeWire: not measured: the bench's linker did not start.");
        } else {
            Bench bench(pw, Server::PipeWire, o.work + "/pipewire");
            if (bench.run()) {
                runs.push_back(std::move(bench.results()));
            } else {
                notes.push_back("PipeWire: the run stopped early (see the bench's log); nothing was measured there.");
            }
        }
        if (linker) {
            kill(linker->pid(), SIGTERM);
            finish(*linker, 3000);
        }
    } else if (!o.pipewire_missing.empty()) {
        notes.push_back("PipeWire: not measured: " + o.pipewire_missing + ".");
    }
    if (runs.empty()) return 1;
    if (!write_plot_files(runs, o.work, o.plot)) log("could not write the plot files");
    size_t slash = o.plot.find_last_of('/');
    const std::string plot_name = slash == std::string::npos ? o.plot : o.plot.substr(slash + 1);
    if (!write_report(runs, notes, o.report, plot_name)) {
        log("could not write %s", o.report.c_str());
        return 1;
    }
    log("wrote %s", o.report.c_str());
    return 0;
}

}  // namespace
}  // namespace sfxd::bench

int main(int argc, char** argv) {
    auto options = sfxd::bench::parse_options(argc, argv);
    if (!options) return 2;
    return sfxd::bench::run_all(std::move(*options));
}
