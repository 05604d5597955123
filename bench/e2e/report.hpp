#pragma once
// What one bench run found, and how it is written: the Markdown report and
// the data and script for the latency plot.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recording.hpp"

namespace sfxd::bench {

struct Play {
    int64_t sent_ns = 0;                  // write of the line, or spawn
    std::optional<int64_t> onset_ns;      // the click's first frame at the sink
    int shape = 0;                        // 0 whole, 1 rebuilt from its end, 2 broken (see judge_onset)
    std::optional<int64_t> predicted_ns;  // reference only: the server's own forecast
};

// The plays of one regime beyond idle and busy (dense, game).
struct RegimeResult {
    std::vector<Play> plays;
    std::vector<double> latency_ms;  // calibrated, detected plays only
    int rebuilt = 0;
    int broken = 0;
};

// A program's own cost while one loop of it plays: % of a core and wake-ups
// (voluntary context switches) per second, over a few seconds.
struct LoopCost {
    double cpu_pct = 0;
    double wakeups_per_s = 0;
    double seconds = 0;
};

struct MethodResult {
    std::string key;
    std::string label;
    bool long_lived = false;
    bool reference = false;  // the timing reference, not one of the compared peers
    std::string failure;     // empty when measured
    std::string note;        // e.g. the audio driver a library chose
    std::vector<Play> plays;
    std::vector<double> latency_ms;  // calibrated, detected plays only
    int rebuilt = 0;                 // detected plays placed by the click's end
    int broken = 0;                  // detected plays whose shape was broken
    // Busy start: the same plays while a quiet tone plays (in the program
    // itself where it can loop a sound, else from paplay beside it).
    std::vector<Play> busy_plays;
    std::vector<double> busy_latency_ms;
    int busy_rebuilt = 0;
    int busy_broken = 0;
    std::string busy_how;  // empty: not measured busy
    std::string busy_failure;
    // Dense: the busy plays with one more effect started 5 ms before each
    // click. Game: the busy loop while effects of 50-500 ms arrive as a
    // Poisson process at 20 a second.
    RegimeResult dense;
    RegimeResult game;
    std::optional<LoopCost> loop_cost;  // the program's own loop (busy pass)
    // CPU over the play phase of the cost pass (first play to the end of the last sound).
    int cost_plays = 0;
    int64_t phase_ns = 0;
    int64_t client_cpu_ns = 0;
    int64_t server_cpu_ns = 0;  // net of the server's cost with no client
    int64_t client_stat_ns = 0;
    int64_t server_stat_ns = 0;
    // Idle CPU, long-lived methods only.
    std::optional<int64_t> idle_window_ns;
    int64_t idle_client_ns = 0;
    int64_t idle_server_ns = 0;
    double idle_rate_spread = 0;
    std::vector<double> idle_seconds_pct;  // client + server in each idle second (server not net)  // half the
                                           // difference of the idle rates before and after the plays
    std::vector<std::string> unexpected_lines;
};

struct ScaleLevel {
    int voices = 0;
    int64_t window_ns = 0;
    int64_t window_begin_ns = 0;
    int64_t window_end_ns = 0;
    int64_t process_cpu_ns = 0;
    int64_t worker_cpu_ns = 0;
    std::string worker_name;
    int64_t server_cpu_ns = 0;  // the recorder's share included
    std::vector<Play> clicks;
    std::vector<double> click_latency_ms;
    int clicks_rebuilt = 0;
    int clicks_broken = 0;
    Dropouts dropouts;
    int stderr_lines = 0;
};

struct StartupCase {
    int files = 0;
    std::vector<double> startup_ms;
    std::vector<int64_t> rss_kb;
    std::vector<int64_t> hwm_kb;
    std::string failure;
};

struct RunInfo {
    std::string date;
    std::string cpu_model;
    int cpus = 0;
    std::string kernel;
    std::string server_version;
    std::string command;
    std::string revision;  // the source revision measured
    int plays = 0;
    int gap_min_ms = 0;
    int gap_max_ms = 0;
    unsigned seed = 0;
    double idle_seconds = 0;
    // The server's CPU with no client, taken off every server figure.
    int64_t baseline_window_ns = 0;
    int64_t baseline_server_ns = 0;
    double baseline_sd_ns_per_s = 0;  // spread of the server's cost over 1 s windows
    std::string load_start;
    std::string load_end;
    // Calibration.
    std::optional<double> offset_ms;
    double offset_p05_ms = 0;
    double offset_p95_ms = 0;
    int offset_samples = 0;
    double map_jitter_p50_ms = 0;
    double map_jitter_p95_ms = 0;
    double map_drift_ppm = 0;
    double map_largest_step_ms = 0;
    int map_steps_over_5ms = 0;
    double reported_latency_p50_ms = 0;
    double reported_latency_min_ms = 0;
    double reported_latency_max_ms = 0;
    int64_t recorder_overflows = 0;
    // PipeWire capture: graph cycles logged, cycles it was not given, quanta.
    size_t map_cycles = 0;
    int64_t map_missed_cycles = 0;
    int64_t map_cut_cycles = 0;
    int64_t map_cut_frames = 0;
    std::string map_quanta;       // "1024×5000, 256×300"
    std::string reference_label;  // the stream whose forecast calibrates
    std::string recorder_summary;
    std::string sfxd_failure;
};

// sfxd's idle CPU in one configuration of a server, one click after its
// start and once the server had time to suspend what it suspends.
struct IdleRegime {
    std::string label;
    std::string failure;  // empty when measured
    double window_s = 0;
    double client_pct = 0;        // % of one core
    double server_pct = 0;        // the server's whole cost, not net of its own
    double server_alone_pct = 0;  // the server with no client, same configuration
    std::string sink_state;       // PulseAudio: the sink's state at the end (RUNNING, IDLE, SUSPENDED)
};

// A steady tone from another program beside daemon clicks from idle: holes
// (>= 1 ms of digital silence) in that tone, on a channel the click leaves
// silent, before the clicks (the tone alone) and while they play.
struct NeighbourCheck {
    std::string player;   // the program that plays the tone
    std::string failure;  // empty when measured
    int clicks = 0;
    int64_t alone_begin_ns = 0, clicks_begin_ns = 0, end_ns = 0;
    double alone_seconds = 0;
    double clicks_seconds = 0;
    Dropouts alone;
    Dropouts beside;
};

// One server's run.
struct Results {
    std::string server;  // "PulseAudio" or "PipeWire"
    RunInfo info;
    std::vector<MethodResult> methods;
    std::vector<ScaleLevel> scale;
    std::string scale_failure;
    std::vector<std::string> scale_stderr;
    std::vector<StartupCase> startup;
    std::vector<IdleRegime> idle;
    std::optional<LoopCost> continuous_aplay;  // `aplay` of a long file: a plain continuous stream
    NeighbourCheck neighbour;
};

double percentile(std::vector<double> values, double p);

// A section per server; notes (e.g. why a server was not measured) go under the title.
bool write_report(const std::vector<Results>& runs, const std::vector<std::string>& notes, const std::string& path,
                  const std::string& plot_name);
// Writes <dir>/latency.dat and <dir>/latency.gp (which renders plot_path): both regimes on every server.
bool write_plot_files(const std::vector<Results>& runs, const std::string& dir, const std::string& plot_path);

}  // namespace sfxd::bench
