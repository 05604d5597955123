/*
 * Turns the raw results of benchmark runs into a Markdown report and into a data file and script
 * for gnuplot. The report writer first saves the hand-written tail of the old report, then passes
 * one output stream through the section writers in a fixed order, since later prose points back to
 * tables above. Sections share no state: they rebuild small summaries from the same const results,
 * so a figure printed in two places comes from one calculation. A summary's measured flag has to
 * be checked before its figures mean anything. Ratios and goals are taken against the method whose
 * key is "sfxd".
 */
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

namespace sfxd::bench {

// Interpolates linearly between the two nearest ranks, with p from 0 to 100. The vector is taken
// by value because it gets sorted, and callers' latencies stay in play order. Example: {10, 20,
// 40} at p = 95 gives pos = 0.95 × 2 = 1.9, so lo = 1, hi = 2 and the result is 20 + 20 × 0.9 =
// 38.
double percentile(std::vector<double> values, double p) {
    // Besides giving a defined answer, this keeps size() - 1 below from wrapping around. A
    // returned 0 looks like a real latency, so callers test for an empty series first.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double pos = p / 100.0 * static_cast<double>(values.size() - 1);
    const auto lo = static_cast<size_t>(std::floor(pos));
    // At p = 100, or with a single value, lo is already the last index; the clamp keeps hi inside
    // the vector, and the interpolation then adds nothing.
    const size_t hi = std::min(lo + 1, values.size() - 1);
    return values[lo] + (values[hi] - values[lo]) * (pos - static_cast<double>(lo));
}

namespace {

// The format must hold exactly one conversion for a double, since nothing checks it against the
// argument. The text is limited to 63 characters; snprintf cuts longer output and still ends it
// with a zero byte.
std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// The results hold CPU times and windows as integer nanoseconds, the tables show milliseconds:
// 1,500,000 becomes 1.5.
double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// " (3 by end, 1 broken)" for the clicks not recorded whole.
std::string shapes(int rebuilt, int broken) {
    std::string text;
    if (rebuilt > 0) text += std::to_string(rebuilt) + " by end";
    if (broken > 0) text += (text.empty() ? "" : ", ") + std::to_string(broken) + " broken";
    // With both counts at zero the text is empty, so a cell reads just "40/40". The leading space
    // and the brackets are part of the result, and write_regimes cuts them off by position; a
    // change of this shape has to be made there too.
    return text.empty() ? text : " (" + text + ")";
}

// What one method costs and how fast it is, derived from its raw figures.
struct Summary {
    // False when the method failed or none of its clicks was heard. The figures below then keep
    // their defaults, where a zero means no data rather than a fast or cheap method.
    bool measured = false;
    double p50 = 0, p95 = 0, max = 0;
    // Number of latencies found and number of plays issued. Both are filled in even when the
    // method does not count as measured.
    size_t heard = 0, sent = 0;
    double cpu_per_play_ms = 0;   // above the method's own idle cost
    double cpu_incl_idle_ms = 0;  // everything during the play phase
    double client_per_play_ms = 0;
    double server_per_play_ms = 0;
    double cpu_noise_ms = 0;         // one standard deviation of the server's own fluctuation, per play
    // Empty when no idle window was measured, which the table prints as "0 (no process)". It is
    // set together with idle_client_pct, so testing one is enough for both.
    std::optional<double> idle_pct;  // process + server, % of one core
    std::optional<double> idle_client_pct;
    double idle_noise_pct = 0;
};

// Derives the printed figures of one method. Latencies come from the latency pass, CPU figures
// from the cost pass with its own number of plays. sd_ns_per_s is the server's fluctuation with no
// client; it supplies the error bar unless the method has an idle window of its own, whose spread
// then replaces it.
Summary summarise(const MethodResult& m, double sd_ns_per_s) {
    Summary s;
    s.sent = m.plays.size();
    s.heard = m.latency_ms.size();
    s.measured = m.failure.empty() && s.heard > 0;
    // Leaves before max_element below is dereferenced, which needs at least one latency.
    if (!s.measured) return s;
    s.p50 = percentile(m.latency_ms, 50);
    s.p95 = percentile(m.latency_ms, 95);
    s.max = *std::max_element(m.latency_ms.begin(), m.latency_ms.end());
    // The lower limit of 1 keeps a method without cost plays from dividing by zero.
    const auto plays = static_cast<double>(std::max(1, m.cost_plays));
    s.client_per_play_ms = ms(m.client_cpu_ns) / plays;
    s.server_per_play_ms = ms(m.server_cpu_ns) / plays;
    s.cpu_incl_idle_ms = s.client_per_play_ms + s.server_per_play_ms;
    s.cpu_per_play_ms = s.cpu_incl_idle_ms;
    // Independent one-second fluctuations add up with the square root of their number, not in
    // proportion to it. Example: 1,000,000 ns per second over a 4 s phase gives 1,000,000 × √4 =
    // 2,000,000 ns, or 2 ms, and spread over 10 plays 0.2 ms.
    s.cpu_noise_ms = sd_ns_per_s * std::sqrt(static_cast<double>(m.phase_ns) / 1e9) / 1e6 / plays;
    // A method with an idle window has its own idle cost measured, so the error bar is replaced
    // and that cost is taken off each play. A window of zero is treated like a missing one,
    // because it divides the rates below.
    if (m.idle_window_ns && *m.idle_window_ns > 0) {
        s.idle_noise_pct = 100.0 * m.idle_rate_spread;
        // idle_rate_spread is a fraction of one core, so times the phase it is an amount of CPU
        // time. A spread of 0.002 over a 10 s phase is 20 ms, or 0.4 ms for each of 50 plays. It
        // grows in proportion to the phase, unlike the square-root estimate it replaces.
        s.cpu_noise_ms = m.idle_rate_spread * ms(m.phase_ns) / plays;
        const double window = static_cast<double>(*m.idle_window_ns);
        const double idle_rate = static_cast<double>(m.idle_client_ns + m.idle_server_ns) / window;
        s.idle_pct = 100.0 * idle_rate;
        s.idle_client_pct = 100.0 * static_cast<double>(m.idle_client_ns) / window;
        // The idle rate is a fraction of a core, so times the phase it is the CPU time the method
        // would have used anyway. Example: 60 ms of CPU in a 6 s window is a rate of 0.01; over a
        // 10 s phase that is 100 ms, so 2 ms come off each of 50 plays. The result can fall to
        // zero or below when the idle cost was higher around the plays than during them.
        s.cpu_per_play_ms = s.cpu_incl_idle_ms - idle_rate * ms(m.phase_ns) / plays;
    }
    return s;
}

// Gives value as a multiple of base, so 12 against 3 reads "4.0×". The test is written as a
// negated greater-than so that a NaN, which compares false with everything, also ends up as a
// dash.
std::string ratio(double value, double base) {
    // A figure at or below zero is noise around nothing; its ratio says nothing.
    if (!(base > 1e-9) || !(value > 1e-9)) return "—";
    return fmt("%.1f×", value / base);
}

// Looks a method up by its key and returns the first match, or null when this run has no such
// method, so callers test the pointer. It points into r.methods and stays valid as long as that
// vector is left alone.
const MethodResult* find(const Results& r, const std::string& key) {
    for (const MethodResult& m : r.methods) {
        if (m.key == key) return &m;
    }
    return nullptr;
}

// Explains the method of measurement for a PulseAudio run. Measured values are filled in from
// RunInfo, but rates, levels, thresholds and waiting times in the prose are plain text: when the
// bench changes one of them, the sentence here has to be changed by hand.
void write_setup(std::ostream& out, const Results& r) {
    const RunInfo& i = r.info;
    out << "## How it is measured\n\n";
    out << "- A private PulseAudio server with a null sink (44.1 kHz, stereo, s16le) in a fresh runtime and home "
           "directory; ALSA's \"default\" PCM is the PulseAudio plugin, so sfxd and `aplay` reach the same sink as "
           "the native clients.\n";
    out << "- The click: 50 ms of 1 kHz at −6 dBFS, starting at full level with no fade-in (a sharp onset), written by sox. Each "
           "method plays it "
        << i.plays << " times with random gaps of " << i.gap_min_ms << "–" << i.gap_max_ms << " ms (seed " << i.seed
        << ").\n";
    out << "- Recording: a libpulse record stream on the sink's monitor with a fragment of 88 frames (2 ms) and "
           "`PA_STREAM_ADJUST_LATENCY`. Frames are counted from the start, and every read logs the frame count and "
           "its CLOCK_MONOTONIC time. A frame cannot be read before the sink renders it, so the lowest value of "
           "read time − frames read / 44100 fixes the time of frame 0; any frame's "
           "time follows from its position. Reads came "
        << fmt("%.3f", i.map_jitter_p50_ms) << " ms (median) and " << fmt("%.3f", i.map_jitter_p95_ms)
        << " ms (p95) after that bound. The sink's frames ran " << fmt("%+.0f", i.map_drift_ppm)
        << " ppm off 44.1 kHz against CLOCK_MONOTONIC, so the bound is taken "
           "per quarter second and interpolated in between; recorder overflows: "
        << i.recorder_overflows
        << ". (The latency the server reports for the record stream is logged but not "
           "used: on this monitor it read "
        << fmt("%.1f", i.reported_latency_p50_ms)
        << " ms median but ranged "
           "from "
        << fmt("%.1f", i.reported_latency_min_ms) << " to " << fmt("%.1f", i.reported_latency_max_ms)
        << " ms, which the steady 2 ms reads contradict.)\n";
    out << "- Onset: the first frame above −24 dBFS after at least 10 ms below it, matched to the play whose "
           "command preceded it, then placed on the click's first frame by the click's shape at the recorded "
           "level (sfxd plays at its default gain of 0.25, so its click arrives at −18 dBFS and crosses the "
           "threshold a few frames in). When the recorded frames match the click's start, that start is taken. "
           "When the recording begins inside the click but holds its whole end (\"by end\" in the table), the "
           "start is placed by the end: that happens when the server mixes a new sound into audio it has already "
           "rendered (a rewind; the server's sample cache and every new stream do this), because the monitor had "
           "handed on that audio before the rewind; the sink itself plays the click whole. \"broken\": neither "
           "fits (a stream that ran dry during the click); the first loud frame is taken.\n";
    out << "- Latency: from the write of the command line (long-lived programs) or the `fork` of the process "
           "(one process per play) to the click's first frame reaching the sink's output.\n";
    out << "- Calibration: a libpulse playback stream with a 10 ms target length, fed silence, writes the click and "
           "prints the time at which the server's own timing says the click's first frame reaches the sink "
           "(time of the write + the stream's latency, interpolated). The median difference between the recorded "
           "onset and that forecast is the constant offset of the recording path (the sink renders ahead of "
           "playing, a read follows a render); it is subtracted from every latency, so each latency ends when "
           "the server's clock says the click's first frame is played by the sink. ";
    // The offset is empty when calibration found no clicks. Its percentiles and sample count mean
    // something only beside it, so they are printed in this branch alone.
    if (i.offset_ms) {
        out << "Offset: " << fmt("%.2f", *i.offset_ms) << " ms (p5 " << fmt("%.2f", i.offset_p05_ms) << ", p95 "
            << fmt("%.2f", i.offset_p95_ms) << ", " << i.offset_samples << " clicks).\n";
    } else {
        out << "No calibration clicks were detected: latencies are uncorrected.\n";
    }
    out << "- Two passes. The latency pass plays every method while the recorder runs. The cost pass plays every "
           "method again ("
        << i.plays
        << " plays, gaps of 100–200 ms) with the recorder gone, so that nothing "
           "else talks to the server: with the 2 ms recorder attached the server's own CPU time wanders by several "
           "% of a core on this shared machine, far more than one play costs.\n";
    // The server's own load is a quotient of two nanosecond counts, times 100 for percent of one
    // core: 30 ms of CPU over 10 s is 0.3 %. The window is raised to at least 1 ns so that a run
    // without a baseline prints a number instead of dividing by zero.
    out << "- CPU time: the sum over a process's threads of the scheduler's run time (`/proc/<pid>/task/*/schedstat`, "
           "ns), cross-checked against utime + stime of `/proc/<pid>/stat` (10 ms ticks); for one process per play, "
           "the children's user + system time from `wait4`. The server's share is net of what it spends with no "
           "client at all ("
        << fmt("%.3f", 100.0 * static_cast<double>(i.baseline_server_ns) /
                           static_cast<double>(std::max<int64_t>(1, i.baseline_window_ns)))
        << " % of a core over " << fmt("%.0f", ms(i.baseline_window_ns) / 1000) << " s).\n";
    out << "- CPU per play: client + server CPU time of the cost pass from just before the first play to 0.4 s "
           "after the last, divided by the plays, minus the method's own idle cost over the same time (a program "
           "that burns CPU while idle is charged for it in the idle column, not twice). \"incl. idle\" is the "
           "same without that subtraction. Idle CPU (long-lived programs): client + server over "
        << fmt("%.0f", i.idle_seconds)
        << " s, half just before the plays and half just after them, as % of one "
           "core; a program that runs only per play costs nothing while idle.\n";
    // The standard deviation is held in nanoseconds of CPU per second. A full core is 1e9 of
    // those, so dividing by 1e7 gives percent: 5,000,000 prints as 0.500.
    out << "- Error bars: for a long-lived program, ± is half the difference between the idle cost before and after "
           "the plays (for idle CPU), and what that difference makes of the cost per play once the idle cost is "
           "taken off; where the program's idle cost is large, its cost per play is only a rough figure. For one "
           "process per play, ± is what the server's own wander with no client (one standard deviation over 1 s "
           "windows: "
        << fmt("%.3f", i.baseline_sd_ns_per_s / 1e7) << " % of a core) makes of it.\n";
    out << "- The machine was shared while the bench ran (load average " << i.load_start << " at the start, "
        << i.load_end << " at the end, " << i.cpus << " CPUs); CPU times per wake-up vary with that load.\n\n";
}

// What differs on PipeWire; everything not named here is measured as on PulseAudio.
void write_pipewire_setup(std::ostream& out, const Results& r) {
    // Only the differences are described, so the text leans on write_setup's explanation and has
    // to come after it when a report covers both servers.
    const RunInfo& i = r.info;
    out << "### On PipeWire\n\n";
    out << "- A private, headless PipeWire " << i.server_version
        << " (Debian's packages unpacked, never installed) "
           "with a null sink as the graph's driver at 44.1 kHz stereo, default quantum 1024 frames (23.2 ms), "
           "minimum 32, maximum 2048; no D-Bus, no device, no session manager. In a session manager's place the "
           "bench's linker links every new stream's ports to the sink (one `pw-cli` fed with `create-link`, 5 ms "
           "after a node's last port appears). ALSA's \"default\" is pipewire-alsa's plugin, so sfxd and `aplay` "
           "reach the sink through it; `pw-play` is the native per-play tool; SDL2_mixer is asked for its "
           "pipewire backend first, its ALSA backend second (the notes say which it took).\n";
    // The cycle counts are printed as recorded, while the cut audio is held in frames and turned
    // into milliseconds through kRate. At 44,100 frames a second, 4,410 cut frames would read as
    // 100 ms.
    out << "- Recording: a native capture stream (libpipewire's `pw_stream`, s16le stereo at 44.1 kHz, its "
           "process callback on the data thread) of the sink's monitor ports; it asks for `node.latency` "
           "1024/44100, the graph's default quantum, so that it never lowers the graph below what a method asks "
           "for. For every graph cycle it is given it logs the frames recorded before the buffer and the driver's "
           "clock (`clock.nsec`, position and quantum from `spa_io_position`). The monitor hands on in cycle k "
           "what the sink took in cycle k−1, so a buffer's first frame was taken by the sink at the previous "
           "cycle's `clock.nsec`, and any frame's time follows from its place in its buffer: no arrival times, "
           "no fitting. Cycles logged: "
        << i.map_cycles << " (" << i.map_quanta
        << " frames per cycle); cycles "
           "the capture was not given: "
        << i.map_missed_cycles << "; buffers it dropped: " << i.recorder_overflows
        << ". Where the quantum falls (1024 to 256 frames when a stream asks for 256), the monitor hands on only "
           "the first 256 frames of the last long cycle and the rest of it is never recorded: "
        << i.map_cut_cycles << " such cycles, " << fmt("%.0f", static_cast<double>(i.map_cut_frames) * 1000.0 / kRate)
        << " ms in all; every buffer is placed by its own cycle, so nothing after such a cut moves, and a quantum "
           "falls when a stream starts, before its first sound. (The `pw-record` pipe this replaces wrote its standard output in 8 KiB chunks, 2,048 frames, and "
           "stamping each chunk with its arrival time put the figures 20–43 ms late.)\n";
    out << "- Calibration: a native playback stream (`pw_stream`, also at `node.latency` 1024/44100), fed "
           "silence, writes the click at frame 0 of a cycle's buffer and prints that cycle's `clock.nsec`: the "
           "time at which the sink takes the click's first frame. The median difference between the recorded "
           "onset and that time is subtracted from every latency, as on PulseAudio. ";
    if (i.offset_ms) {
        out << "Offset: " << fmt("%.2f", *i.offset_ms) << " ms (p5 " << fmt("%.2f", i.offset_p05_ms) << ", p95 "
            << fmt("%.2f", i.offset_p95_ms) << ", " << i.offset_samples << " clicks).\n";
    } else {
        out << "No calibration clicks were detected: latencies are uncorrected.\n";
    }
    out << "- A latency on PipeWire ends when the sink takes the click's first frame into the graph. While "
           "the capture holds the graph at 1024 frames, a stream that starts waits for the next cycle boundary "
           "(0–23.2 ms at 44.1 kHz): the reference stream's own figure is that floor.\n";
    out << "- The busy start's tone beside a per-play method comes from `pw-play` of the long copy; no "
           "`paplay`, sample cache or libcanberra on this server (no pipewire-pulse here).\n";
    out << "- The server's CPU is the `pipewire` process's; the graph's work in each client's data thread is "
           "the client's. Server with no client: "
        << fmt("%.3f", 100.0 * static_cast<double>(i.baseline_server_ns) /
                           static_cast<double>(std::max<int64_t>(1, i.baseline_window_ns)))
        << " % of a core. Load average " << i.load_start << " at the start, " << i.load_end << " at the end.\n\n";
}

// sfxd idle on each server and configuration.
void write_idle(std::ostream& out, const std::vector<Results>& runs) {
    bool any = false;
    // One run with idle figures is enough for the section. Without any, the heading and its long
    // explanation are left out rather than standing above an empty table.
    for (const Results& r : runs) any = any || !r.idle.empty();
    if (!any) return;
    out << "## Idle CPU as desktops ship the servers\n\n";
    out << "sfxd started, one click played, then left alone: after a settling time (2 s; 7 s where "
           "module-suspend-on-idle is loaded, whose default timeout is 5 s) its CPU and the server's whole CPU "
           "are measured over the idle seconds. The bare PulseAudio is the one the tables above measure on (a "
           "null sink and the native protocol, nothing else); desktops load module-suspend-on-idle by default, "
           "which suspends a sink that nothing plays to. PipeWire stops a graph that no running node needs by "
           "itself. \"server alone\": the same server and configuration with no client, just before.\n\n";
    out << "| Server | configuration | sfxd % of a core | server % | sfxd + server % | server alone % | sink at the end |\n";
    out << "|---|---|---:|---:|---:|---:|---|\n";
    for (const Results& r : runs) {
        for (const IdleRegime& g : r.idle) {
            out << "| " << r.server << " | " << g.label << " | ";
            // The reason takes the first figure column and empty cells fill the rest, so that the
            // row keeps the header's seven columns. A column added above needs one more cell here.
            if (!g.failure.empty()) {
                out << "not measured: " << g.failure << " | | | | |\n";
                continue;
            }
            // The sum is formed from the unrounded figures, so its last digit can differ from the
            // sum of the two printed ones: 0.0004 and 0.0004 print as 0.000 each and 0.001
            // together.
            out << fmt("%.3f", g.client_pct) << " | " << fmt("%.3f", g.server_pct) << " | "
                << fmt("%.3f", g.client_pct + g.server_pct) << " | " << fmt("%.3f", g.server_alone_pct) << " | "
                << (g.sink_state.empty() ? "—" : g.sink_state) << " |\n";
        }
    }
    out << "\n";
}

// Writes two tables over the same methods. The first lists every method, with a reason in place of
// figures where there are none, and compares it with sfxd; the second splits the CPU cost into
// client and server share and lists only measured methods.
void write_table(std::ostream& out, const Results& r) {
    const MethodResult* sfxd = find(r, "sfxd");
    // Stays unmeasured when sfxd is missing from the run or failed. The ratio columns test that
    // flag, so the other methods still get their absolute figures, with dashes for the ratios.
    Summary base;
    if (sfxd != nullptr) base = summarise(*sfxd, r.info.baseline_sd_ns_per_s);
    out << "### Latency and CPU per play\n\n";
    out << "Ratios are the method's figure divided by sfxd's: above 1 means sfxd is better (lower).\n\n";
    out << "| Method | p50 ms | p95 ms | max ms | heard | CPU/play ms | incl. idle | idle CPU % | "
           "p50 ×sfxd | p95 ×sfxd | CPU ×sfxd | idle ×sfxd |\n";
    out << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const MethodResult& m : r.methods) {
        const Summary s = summarise(m, r.info.baseline_sd_ns_per_s);
        out << "| " << m.label << " | ";
        // An empty failure text here means that the method ran but none of its clicks was found in
        // the recording. The pipes after the reason pad the row to the twelve columns of the
        // header and have to follow it.
        if (!s.measured) {
            out << "not measured: " << (m.failure.empty() ? "no click detected" : m.failure)
                << " | | | | | | | | | | |\n";
            continue;
        }
        // The heard cell joins latencies found, plays sent and the clicks placed by other means,
        // for example "38/40 (2 by end)". The idle cell depends on whether an idle window exists,
        // not on its value, so a running program that used next to no CPU shows "0.00 ± 0.00"
        // instead of "0 (no process)".
        out << fmt("%.2f", s.p50) << " | " << fmt("%.2f", s.p95) << " | " << fmt("%.2f", s.max) << " | " << s.heard
            << "/" << s.sent << shapes(m.rebuilt, m.broken) << " | " << fmt("%.2f", s.cpu_per_play_ms) << " ± "
            << fmt("%.2f", s.cpu_noise_ms) << " | " << fmt("%.2f", s.cpu_incl_idle_ms) << " | "
            << (s.idle_pct ? fmt("%.2f", *s.idle_pct) + " ± " + fmt("%.2f", s.idle_noise_pct)
                           : std::string("0 (no process)"))
            << " | ";
        if (base.measured && m.key != "sfxd") {
            // The idle ratio needs an idle figure on both sides; a program that runs per play has
            // none and gets a dash. The other three go through ratio, which gives a dash when
            // either side is zero or negative, as the cost after subtracting idle can be.
            out << ratio(s.p50, base.p50) << " | " << ratio(s.p95, base.p95) << " | "
                << ratio(s.cpu_per_play_ms, base.cpu_per_play_ms) << " | "
                << (s.idle_pct && base.idle_pct ? ratio(*s.idle_pct, *base.idle_pct) : std::string("—")) << " |\n";
        } else {
            // Reached by sfxd's own row, which is 1 by definition, and by the other rows when
            // there is no measured sfxd to divide by.
            out << (m.key == "sfxd" ? "1 | 1 | 1 | 1 |\n" : "— | — | — | — |\n");
        }
    }
    out << "\n";
    out << "CPU per play split into the program's own share and the server's (ms, incl. idle), with the "
           "`/proc/<pid>/stat` cross-check; \"server buffer\" is the buffer latency the server reports for the "
           "program's stream during the latency pass:\n\n";
    out << "| Method | client | server | client (stat) | server (stat) | idle: client % | idle per second % (min–max) | notes |\n";
    out << "|---|---:|---:|---:|---:|---:|---:|---|\n";
    for (const MethodResult& m : r.methods) {
        const Summary s = summarise(m, r.info.baseline_sd_ns_per_s);
        // The first table already gives the reason for a method without figures, so it is left out
        // here.
        if (!s.measured) continue;
        // The same divisor as in summarise. The two stat columns are a cross-check of the client
        // and server columns and compare with them only when divided by the same number of plays.
        const auto plays = static_cast<double>(std::max(1, m.cost_plays));
        std::string notes = m.note;
        // Lines the program printed unexpectedly are added behind the method's own note, separated
        // by semicolons, so they show up in the report beside the figures they may have affected.
        for (const std::string& line : m.unexpected_lines) notes += (notes.empty() ? "" : "; ") + line;
        if (notes.size() > 200) notes = notes.substr(0, 200) + "…";
        out << "| " << m.label << " | " << fmt("%.2f", s.client_per_play_ms) << " | "
            << fmt("%.2f", s.server_per_play_ms) << " | " << fmt("%.2f", ms(m.client_stat_ns) / plays) << " | "
            << fmt("%.2f", ms(m.server_stat_ns) / plays) << " | "
            << (s.idle_client_pct ? fmt("%.2f", *s.idle_client_pct) : std::string("—")) << " | ";
        // min_element and max_element return the end iterator for an empty range, which must not
        // be dereferenced, so a method without single idle seconds gets a dash.
        if (m.idle_seconds_pct.empty()) {
            out << "—";
        } else {
            out << fmt("%.2f", *std::min_element(m.idle_seconds_pct.begin(), m.idle_seconds_pct.end())) << "–"
                << fmt("%.2f", *std::max_element(m.idle_seconds_pct.begin(), m.idle_seconds_pct.end()));
        }
        out << " | " << notes << " |\n";
    }
    out << "\n";
}

// The latency part of Summary for the plays made over a running tone. CPU figures are not part of
// it.
struct BusySummary {
    bool measured = false;
    double p50 = 0, p95 = 0, max = 0;
};

// A method counts only when neither its whole run nor its busy run failed and at least one busy
// click was heard. A failure of the method as a whole therefore rules out its busy figures too.
BusySummary summarise_busy(const MethodResult& m) {
    BusySummary s;
    s.measured = m.failure.empty() && m.busy_failure.empty() && !m.busy_latency_ms.empty();
    if (!s.measured) return s;
    s.p50 = percentile(m.busy_latency_ms, 50);
    s.p95 = percentile(m.busy_latency_ms, 95);
    s.max = *std::max_element(m.busy_latency_ms.begin(), m.busy_latency_ms.end());
    return s;
}

void write_busy_table(std::ostream& out, const Results& r) {
    bool any = false;
    // A non-empty busy_how, the text on where the tone came from, marks a method that took part in
    // the busy run. The same test decides below whether the method gets a row.
    for (const MethodResult& m : r.methods) any = any || !m.busy_how.empty();
    if (!any) return;
    const MethodResult* sfxd = find(r, "sfxd");
    BusySummary base;
    if (sfxd != nullptr) base = summarise_busy(*sfxd);
    out << "### Busy start: a click while the same program plays a quiet loop\n\n";
    out << "The same plays again, each while a quiet tone (441 Hz at −50 dBFS at the sink) plays: looped by the "
           "program itself where it can loop a sound (sfxd, SDL2_mixer), else from a `"
        << (r.server == "PipeWire" ? "pw-play" : "paplay")
        << "` of a long copy started beside it (a program that starts a stream or a server-side sample per play mixes in the same "
           "way whatever else plays). A long-lived program queues each new sound behind what it has already "
           "handed to the server, so this is the regime of a game with music or an ambience loop. Idle p50 is "
           "the table above's, for comparison.\n\n";
    out << "| Method | busy p50 ms | busy p95 ms | max ms | heard | idle p50 ms | p50 ×sfxd | p95 ×sfxd | tone from |\n";
    out << "|---|---:|---:|---:|---:|---:|---:|---:|---|\n";
    for (const MethodResult& m : r.methods) {
        if (m.busy_how.empty()) continue;
        const BusySummary s = summarise_busy(m);
        out << "| " << m.label << " | ";
        if (!s.measured) {
            // The wider failure wins: if the method as a whole failed, that explains the missing
            // busy figures better than what happened in the busy run. With no failure text at all,
            // the clicks were played but not found.
            const std::string why = !m.failure.empty()        ? m.failure
                                    : !m.busy_failure.empty() ? m.busy_failure
                                                              : "no click detected";
            out << "not measured: " << why << " | | | | | | | " << m.busy_how << " |\n";
            continue;
        }
        // The idle median is computed here straight from the latencies. The empty test matters
        // because percentile would give 0 for an empty series, which would read as an instant
        // start.
        out << fmt("%.2f", s.p50) << " | " << fmt("%.2f", s.p95) << " | " << fmt("%.2f", s.max) << " | "
            << m.busy_latency_ms.size() << "/" << m.busy_plays.size() << shapes(m.busy_rebuilt, m.busy_broken) << " | "
            << (m.latency_ms.empty() ? std::string("—") : fmt("%.2f", percentile(m.latency_ms, 50))) << " | ";
        // The same rule as in the first table, against sfxd's busy figures: ratios need a measured
        // sfxd, and sfxd's own row is 1.
        if (base.measured && m.key != "sfxd") {
            out << ratio(s.p50, base.p50) << " | " << ratio(s.p95, base.p95);
        } else {
            out << (m.key == "sfxd" ? "1 | 1" : "— | —");
        }
        out << " | " << m.busy_how << " |\n";
    }
    out << "\n";
}

// p50 / p95 of one regime's latencies, or why there are none.
struct RegimeFigure {
    bool measured = false;
    double p50 = 0, p95 = 0;
    size_t heard = 0, sent = 0;
    int rebuilt = 0, broken = 0;
};

// Packs one series with its counts. The counts are kept even when nothing was heard, which lets
// write_regimes tell a regime that was played without result from one that was not played.
RegimeFigure regime_figure(const std::vector<double>& latency, size_t sent, int rebuilt, int broken) {
    RegimeFigure f;
    f.sent = sent;
    f.heard = latency.size();
    f.rebuilt = rebuilt;
    f.broken = broken;
    f.measured = !latency.empty();
    if (f.measured) {
        f.p50 = percentile(latency, 50);
        f.p95 = percentile(latency, 95);
    }
    return f;
}

enum class Regime { Idle, Busy, Dense, Game };
// The order here sets the order of the columns in write_regimes, whose header is a fixed text and
// has to match, the order of the figures in the goals and the order of the boxes within each
// server's part of the plot.
constexpr Regime kRegimes[] = {Regime::Idle, Regime::Busy, Regime::Dense, Regime::Game};

// Picks the latencies and counts that belong to one regime, so that callers can loop over kRegimes
// instead of naming fields. For a failed method it returns an empty figure with sent at 0, which
// the table shows as a dash.
RegimeFigure regime_of(const MethodResult& m, Regime regime) {
    if (!m.failure.empty()) return {};
    switch (regime) {
        case Regime::Idle: return regime_figure(m.latency_ms, m.plays.size(), m.rebuilt, m.broken);
        case Regime::Busy: return regime_figure(m.busy_latency_ms, m.busy_plays.size(), m.busy_rebuilt, m.busy_broken);
        case Regime::Dense:
            return regime_figure(m.dense.latency_ms, m.dense.plays.size(), m.dense.rebuilt, m.dense.broken);
        case Regime::Game: return regime_figure(m.game.latency_ms, m.game.plays.size(), m.game.rebuilt, m.game.broken);
    }
    // Every enumerator returns above. This line gives the function a defined result for a value
    // outside them.
    return {};
}

// Short names for running text and plot labels. The regime table does not use them; its header
// spells the names out itself.
const char* regime_name(Regime regime) {
    switch (regime) {
        case Regime::Idle: return "idle";
        case Regime::Busy: return "busy";
        case Regime::Dense: return "dense";
        case Regime::Game: return "game";
    }
    return "?";
}

void write_regimes(std::ostream& out, const Results& r) {
    bool any = false;
    // Only dense or game plays bring up this section. Idle and busy figures alone already have
    // their tables above, so a run with just those two would repeat itself.
    for (const MethodResult& m : r.methods) any = any || !m.dense.plays.empty() || !m.game.plays.empty();
    if (!any) return;
    out << "### Every regime: p50 / p95 ms (heard)\n\n";
    out << "- idle: nothing else of the program plays (the first table);\n"
           "- busy: one quiet loop plays (the program's own where it loops a sound, else `"
        << (r.server == "PipeWire" ? "pw-play" : "paplay")
        << "` beside it; the table above);\n"
           "- dense: that loop, and one more effect (a quiet 300 ms tone) started 5 ms before each click, the "
           "way it comes out of the same program (one process per play: one more process);\n"
           "- game: that loop while effects of 50–500 ms (quiet tones, 10 lengths) arrive as a Poisson process "
           "at 20 a second, several overlapping at any time; sfxd plays each at a random pitch of 0.8–1.25 "
           "(the others have no pitch of their own).\n\n"
           "The effects stay at −55 dBFS each at the sink, far below the click's onset threshold.\n\n";
    out << "| Method | idle | busy | dense | game |\n|---|---:|---:|---:|---:|\n";
    for (const MethodResult& m : r.methods) {
        out << "| " << m.label;
        for (const Regime regime : kRegimes) {
            const RegimeFigure f = regime_of(m, regime);
            out << " | ";
            if (!f.measured) {
                // Plays without a single click heard are a result and are stated, for example
                // "none heard of 40". A dash means that there were no plays to count, or that the
                // method failed as a whole.
                out << (f.sent == 0 ? "—" : "none heard of " + std::to_string(f.sent));
                continue;
            }
            std::string shape = shapes(f.rebuilt, f.broken);  // " (3 by end)"
            // Moves the text of shapes inside the brackets that already hold the heard count. Two
            // characters go at the front and one at the end: " (3 by end)" has 11, so substr(2, 8)
            // leaves "3 by end" and the cell ends in "(38/41, 3 by end)".
            if (!shape.empty()) shape = ", " + shape.substr(2, shape.size() - 3);
            out << fmt("%.2f", f.p50) << " / " << fmt("%.2f", f.p95) << " (" << f.heard << "/" << f.sent << shape
                << ")";
        }
        out << " |\n";
    }
    out << "\n";
}

void write_loop_cost(std::ostream& out, const Results& r) {
    // The continuous stream is stored with the run and not with a method, so it can bring up the
    // section even when no method has a loop cost.
    bool any = r.continuous_aplay.has_value();
    for (const MethodResult& m : r.methods) any = any || m.loop_cost.has_value();
    if (!any) return;
    out << "### Cost while one loop plays\n\n";
    out << "The program's own CPU (% of one core, all threads, from `/proc/<pid>/task/*/schedstat`) and wake-ups "
           "per second (its threads' voluntary context switches) over 3 s while its busy loop plays, before the "
           "busy plays; `aplay` of a long file is a plain continuous stream for scale.\n\n";
    out << "| Program | CPU % of a core | wake-ups per second |\n|---|---:|---:|\n";
    for (const MethodResult& m : r.methods) {
        // Programs without a measured loop cost are skipped, with no row and no reason. Their
        // tone, if they had one, came from another program, and the CPU time of that is not
        // theirs.
        if (!m.loop_cost) continue;
        out << "| " << m.label << " | " << fmt("%.2f", m.loop_cost->cpu_pct) << " | "
            << fmt("%.0f", m.loop_cost->wakeups_per_s) << " |\n";
    }
    if (r.continuous_aplay) {
        out << "| `aplay` of a continuous stream | " << fmt("%.2f", r.continuous_aplay->cpu_pct) << " | "
            << fmt("%.0f", r.continuous_aplay->wakeups_per_s) << " |\n";
    }
    out << "\n";
}

void write_neighbour(std::ostream& out, const Results& r) {
    const NeighbourCheck& n = r.neighbour;
    // An empty player means that the check did not take place, and the section is left out. A
    // check that was tried and failed keeps its heading and gives the reason.
    if (n.player.empty()) return;
    out << "### Another program beside sfxd\n\n";
    if (!n.failure.empty()) {
        out << "Not measured: " << n.failure << ".\n\n";
        return;
    }
    out << "`" << n.player
        << "` plays a steady tone (441 Hz, −20 dBFS) on both channels while sfxd, idle in "
           "between, plays "
        << n.clicks
        << " clicks 0.5–0.8 s apart on the left channel only; holes are runs of "
           "at least 1 ms of digital silence on the right channel, where the tone plays alone. First "
        << fmt("%.1f", n.alone_seconds) << " s of the tone alone (what the check hears without sfxd), then "
        << fmt("%.1f", n.clicks_seconds) << " s with the clicks.\n\n";
    out << "| | seconds | holes ≥ 1 ms | longest ms | silent ms in all |\n|---|---:|---:|---:|---:|\n";
    // Both rows use the same conversion, so the tone alone and the tone beside the clicks compare
    // directly. Hole lengths are counted in frames and divided by kRate; at 44,100 frames a
    // second, 441 frames are 10.0 ms.
    auto row = [&](const char* label, double seconds, const Dropouts& d) {
        out << "| " << label << " | " << fmt("%.1f", seconds) << " | " << d.count << " | "
            << fmt("%.1f", static_cast<double>(d.longest) * 1000.0 / kRate) << " | "
            << fmt("%.1f", static_cast<double>(d.frames) * 1000.0 / kRate) << " |\n";
    };
    row("tone alone", n.alone_seconds, n.alone);
    row("beside the daemon's clicks", n.clicks_seconds, n.beside);
    out << "\n";
}

// Judges sfxd's figures against fixed bounds and against the other methods, one bullet per goal.
// Without a measured sfxd it states the reason and stops. Several later goals appear only when the
// data they need was measured, so a missing bullet means not assessed rather than missed.
void write_goals(std::ostream& out, const Results& r) {
    out << "### Goals\n\n";
    const MethodResult* sfxd = find(r, "sfxd");
    if (sfxd == nullptr || !summarise(*sfxd, r.info.baseline_sd_ns_per_s).measured) {
        out << "Not assessed: sfxd was not measured in this run"
            << (r.info.sfxd_failure.empty() ? "" : " (" + r.info.sfxd_failure + ")") << ".\n\n";
        return;
    }
    const Summary s = summarise(*sfxd, r.info.baseline_sd_ns_per_s);
    auto mark = [](bool ok) { return ok ? "**met**" : "**not met**"; };
    // The list names methods of both servers; find returns null for those that are not part of
    // this run, and they are passed over. The server-side cache "canberra" is left out on purpose
    // of the goal's wording and has its own, looser goal further down.
    const char* peers[] = {"aplay", "paplay", "sample-cache", "pw-play", "sdl-default", "sdl-256"};
    bool below_all = true;
    std::string worst;
    for (const char* key : peers) {
        const MethodResult* m = find(r, key);
        if (m == nullptr) continue;
        const Summary p = summarise(*m, r.info.baseline_sd_ns_per_s);
        if (!p.measured) continue;
        // Both percentiles must be strictly lower, so a tie counts against sfxd. With sfxd at 3 /
        // 5 ms, a peer at 4 / 5 ms ends up in the list of those it is not below.
        if (!(s.p50 < p.p50 && s.p95 < p.p95)) {
            below_all = false;
            worst += std::string(worst.empty() ? "" : ", ") + m->label + " (" + fmt("%.2f", p.p50) + " / " +
                     fmt("%.2f", p.p95) + " ms)";
        }
    }
    out << "- p50 and p95 latency below every method but the long-lived server-side cache: " << mark(below_all)
        << " — sfxd " << fmt("%.2f", s.p50) << " / " << fmt("%.2f", s.p95) << " ms"
        << (worst.empty() ? "" : "; not below " + worst) << ".\n";
    {
        // Every regime, against the bounds.
        const bool pipewire = r.server == "PipeWire";
        std::string figures;
        bool within = true;
        bool all = true;
        for (const Regime regime : kRegimes) {
            const RegimeFigure f = regime_of(*sfxd, regime);
            if (!f.measured) {
                // A regime without figures cannot prove the bound, so it is tracked apart from a
                // missed bound: the goal is then not met, and the text says that a regime was not
                // measured.
                all = false;
                continue;
            }
            figures += std::string(figures.empty() ? "" : "; ") + regime_name(regime) + " " + fmt("%.2f", f.p50) +
                       " / " + fmt("%.2f", f.p95);
            // On PipeWire the idle start has its own bound (the next cycle boundary), and the game's too.
            if (pipewire && (regime == Regime::Idle || regime == Regime::Game)) continue;
            // One regime over either limit fails the goal for good, since within is never set back
            // to true. Both limits are inclusive, and they are repeated as text in the bullet
            // below, so a new bound has to be entered in both places.
            within = within && f.p50 <= 4 && f.p95 <= 6;
        }
        out << "- p50 ≤ 4 ms and p95 ≤ 6 ms in " << (pipewire ? "the busy and dense regimes" : "every regime") << ": "
            << mark(within && all) << " — sfxd " << figures << " ms" << (all ? "" : " (a regime was not measured)")
            << ".\n";
        // On PipeWire the wait for the next graph cycle belongs to any stream that starts, so idle
        // latency is judged against what a plain native stream reaches in the same run. With the
        // native stream at 12 / 22 ms, sfxd may take up to 14 / 24 ms.
        if (const MethodResult* ref = find(r, "pw-stream"); pipewire && ref != nullptr) {
            const RegimeFigure floor = regime_of(*ref, Regime::Idle);
            const RegimeFigure idle = regime_of(*sfxd, Regime::Idle);
            if (floor.measured && idle.measured) {
                out << "- Idle within 2 ms of a native stream's floor at the quantum the graph runs at: "
                    << mark(idle.p50 <= floor.p50 + 2 && idle.p95 <= floor.p95 + 2) << " — sfxd "
                    << fmt("%.2f", idle.p50) << " / " << fmt("%.2f", idle.p95) << " ms, the native stream "
                    << fmt("%.2f", floor.p50) << " / " << fmt("%.2f", floor.p95) << " ms.\n";
            }
        }
        // The verdict rests on the holes heard beside the clicks alone. The count for the tone by
        // itself is printed next to it as a control: holes that occur there too cannot come from
        // sfxd's clicks.
        if (const NeighbourCheck& n = r.neighbour; !n.player.empty() && n.failure.empty()) {
            out << "- No hole of 1 ms or more in a neighbouring program's tone (`" << n.player << "`) beside "
                << n.clicks << " clicks from idle: " << mark(n.beside.count == 0) << " — " << n.beside.count
                << " holes (longest " << fmt("%.1f", static_cast<double>(n.beside.longest) * 1000.0 / kRate) << " ms); "
                << n.alone.count << " with the tone alone.\n";
        }
    }
    if (const BusySummary b = summarise_busy(*sfxd); b.measured) {
        bool below_peers = true;
        std::string slower;
        for (const MethodResult& m : r.methods) {
            // Methods flagged as reference serve as yardsticks and not as competitors, so they are
            // left out of the comparison, here and in the two similar loops below.
            if (m.key == "sfxd" || m.reference) continue;
            const BusySummary p = summarise_busy(m);
            // Passes over peers without busy figures and those that sfxd beats at both
            // percentiles. What remains is at least as fast as sfxd at one of them, which is
            // enough to miss the goal and be named.
            if (!p.measured || (b.p50 < p.p50 && b.p95 < p.p95)) continue;
            below_peers = false;
            slower += std::string(slower.empty() ? "" : ", ") + m.label + " (" + fmt("%.2f", p.p50) + " / " +
                      fmt("%.2f", p.p95) + " ms)";
        }
        if (r.server == "PipeWire") {
            // No fixed bound here: the graph's quantum sets the floor; the best reachable, beside the peers.
            std::string peers_text;
            for (const MethodResult& m : r.methods) {
                if (m.key == "sfxd" || m.reference) continue;
                const BusySummary p = summarise_busy(m);
                if (!p.measured) continue;
                peers_text += std::string(peers_text.empty() ? "" : ", ") + m.label + " " + fmt("%.2f", p.p50) + " / " +
                              fmt("%.2f", p.p95) + " ms";
            }
            out << "- Busy start (a click while a quiet loop plays), the best reachable on PipeWire, reported beside "
                   "its peers: sfxd "
                << fmt("%.2f", b.p50) << " / " << fmt("%.2f", b.p95) << " ms (p50 / p95)"
                << (peers_text.empty() ? "" : "; " + peers_text)
                << "; below every peer's busy figure: " << mark(below_peers) << ".\n";
        } else {
            // The first verdict needs the fixed bounds and the peer comparison together. The two
            // parts are then given separately, so that a reader can see which of them failed.
            out << "- Busy start (a click while a quiet loop plays) at p50 ≤ 4 ms and p95 ≤ 6 ms on PulseAudio, below "
                   "every peer's busy figure in the same run: "
                << mark(b.p50 <= 4 && b.p95 <= 6 && below_peers) << " — sfxd " << fmt("%.2f", b.p50) << " / "
                << fmt("%.2f", b.p95) << " ms; p50 ≤ 4 and p95 ≤ 6: " << mark(b.p50 <= 4 && b.p95 <= 6)
                << "; below every peer's busy figure: " << mark(below_peers)
                << (slower.empty() ? "" : " (not below " + slower + ")") << ".\n";
        }
    }
    // The cache is expected to be faster, so the goal is a factor and not a win. With the cache at
    // 1.5 / 2.0 ms, sfxd may take up to 4.5 / 6.0 ms, both limits included.
    if (const MethodResult* c = find(r, "canberra");
        c != nullptr && summarise(*c, r.info.baseline_sd_ns_per_s).measured) {
        const Summary p = summarise(*c, r.info.baseline_sd_ns_per_s);
        const bool within = s.p50 <= 3 * p.p50 && s.p95 <= 3 * p.p95;
        out << "- Within 3× of the long-lived server-side cache (libcanberra, " << fmt("%.2f", p.p50) << " / "
            << fmt("%.2f", p.p95) << " ms): " << mark(within) << " — " << fmt("%.1f", s.p50 / p.p50) << "× at p50, "
            << fmt("%.1f", s.p95 / p.p95) << "× at p95.\n";
    }
    // Met when sfxd is lower even at the far ends of both error bars, not met
    // when it is higher even so, and open when the bars overlap.
    enum class Verdict { Met, NotMet, Open };
    // Example with sfxd at 2.0 ± 0.3: against 3.0 ± 0.5 it is met, as 2.3 < 2.5; against 2.5 ± 0.5
    // it is open, as the ranges overlap; against 1.0 ± 0.2 it is not met, as 1.7 ≥ 1.2. Equal
    // figures without any noise count as not met, because sfxd has to be lower.
    auto compare = [](double ours, double our_noise, double theirs, double their_noise) {
        if (ours + our_noise < theirs - their_noise) return Verdict::Met;
        if (ours - our_noise >= theirs + their_noise) return Verdict::NotMet;
        return Verdict::Open;
    };
    auto verdict_text = [](Verdict v) {
        return v == Verdict::Met      ? "**met**"
               : v == Verdict::NotMet ? "**not met**"
                                      : "**open** (within the error bars)";
    };
    Verdict cpu = Verdict::Met;
    std::string cpu_worse;
    for (const MethodResult& m : r.methods) {
        if (m.key == "sfxd" || m.reference) continue;
        const Summary p = summarise(m, r.info.baseline_sd_ns_per_s);
        if (!p.measured) continue;
        const Verdict v = compare(s.cpu_per_play_ms, s.cpu_noise_ms, p.cpu_per_play_ms, p.cpu_noise_ms);
        if (v == Verdict::Met) continue;
        // Keeps the worst verdict over all peers, whatever their order: not met replaces anything,
        // open replaces only met, and a later open cannot soften an earlier not met.
        if (v == Verdict::NotMet || cpu == Verdict::Met) cpu = v;
        // Peers with an open verdict are listed together with those that are clearly cheaper,
        // which is why the sentence below says "not clearly below".
        cpu_worse += std::string(cpu_worse.empty() ? "" : ", ") + m.label + " (" + fmt("%.2f", p.cpu_per_play_ms) +
                     " ± " + fmt("%.2f", p.cpu_noise_ms) + " ms)";
    }
    out << "- CPU per play below every peer: " << verdict_text(cpu) << " — sfxd " << fmt("%.2f", s.cpu_per_play_ms)
        << " ± " << fmt("%.2f", s.cpu_noise_ms) << " ms (" << fmt("%.2f", s.cpu_incl_idle_ms) << " ms incl. idle)"
        << (cpu_worse.empty() ? "" : "; not clearly below " + cpu_worse) << ".\n";
    // Both programs need an idle window for this goal; if either has none, the bullet is left out.
    if (const MethodResult* d = find(r, "sdl-default");
        d != nullptr && summarise(*d, r.info.baseline_sd_ns_per_s).measured && s.idle_pct) {
        const Summary p = summarise(*d, r.info.baseline_sd_ns_per_s);
        if (p.idle_pct) {
            out << "- Idle CPU (process + server) below SDL2_mixer's default: "
                << verdict_text(compare(*s.idle_pct, s.idle_noise_pct, *p.idle_pct, p.idle_noise_pct)) << " — sfxd "
                << fmt("%.2f", *s.idle_pct) << " ± " << fmt("%.2f", s.idle_noise_pct) << " %, SDL2_mixer "
                << fmt("%.2f", *p.idle_pct) << " ± " << fmt("%.2f", p.idle_noise_pct) << " % of a core.\n";
        }
    }
    for (const ScaleLevel& level : r.scale) {
        // The goal is defined for this one load, so other levels are ignored here and show up in
        // the scale table. Clean means both signs are absent: no silent run in the recording and
        // no stream error line from the daemon.
        if (level.voices != 256) continue;
        const bool clean = level.dropouts.count == 0 && level.stderr_lines == 0;
        out << "- No underrun while 256 voices play: " << mark(clean) << " — " << level.dropouts.count
            << " dropouts in the recording, " << level.stderr_lines << " stream error lines.\n";
    }
    out << "\n";
}

// Measured facts about sfxd that bear on the goals, from this run alone.
void write_findings(std::ostream& out, const Results& r) {
    const MethodResult* sfxd = find(r, "sfxd");
    // Nothing is printed without a measured sfxd, since write_goals, which runs just before, has
    // already given the reason.
    if (sfxd == nullptr) return;
    const Summary s = summarise(*sfxd, r.info.baseline_sd_ns_per_s);
    if (!s.measured) return;
    out << "### What this run shows about sfxd\n\n";
    const size_t at = sfxd->note.find("server buffer ");
    if (at != std::string::npos) {
        const size_t end = sfxd->note.find(" ms", at);
        // The 14 is the length of "server buffer " and the 3 that of " ms", so the unit is kept.
        // In "server buffer 11.6 ms, shared" the unit starts at 18, and 18 + 3 - 14 = 7 characters
        // give "11.6 ms". Without a unit the rest of the note is taken. The search text, both
        // numbers and the wording of the note have to change together.
        const std::string depth =
            sfxd->note.substr(at + 14, end == std::string::npos ? std::string::npos : end + 3 - (at + 14));
        const BusySummary b = summarise_busy(*sfxd);
        out << "- Queue depth: the server reports a buffer latency of " << depth
            << " for sfxd's stream (`pactl list sink-inputs`): audio the daemon has handed over and the sink has "
               "not yet played. A click played while something else plays starts behind it"
            << (b.measured ? " (busy start p50 " + fmt("%.2f", b.p50) + " ms, p95 " + fmt("%.2f", b.p95) + " ms)"
                           : std::string())
            << "; one played from silence does not, since the worker drops the silence it queued before its sleep "
               "(p50 "
            << fmt("%.2f", s.p50) << " ms, p95 " << fmt("%.2f", s.p95) << " ms).\n";
    }
    // The comparison stream belongs to one kind of server only by its presence in the results: the
    // server's name is not tested, the bullet simply needs a measured method with this key.
    if (const MethodResult* ref = find(r, "pulse-stream");
        ref != nullptr && summarise(*ref, r.info.baseline_sd_ns_per_s).measured) {
        const Summary p = summarise(*ref, r.info.baseline_sd_ns_per_s);
        out << "- For scale: a plain libpulse stream with a 10 ms target reaches " << fmt("%.2f", p.p50) << " / "
            << fmt("%.2f", p.p95)
            << " ms; the server-side cache (libcanberra) mixes a sound into audio it has "
               "already rendered (a rewind) instead of queueing it behind a stream's buffer.\n";
    }
    // The first two figures add up to the cost including idle. The last one has the idle cost
    // taken off and is the figure that the CPU goal above was judged on.
    out << "- Cost per play, split: the daemon " << fmt("%.2f", s.client_per_play_ms) << " ms and the server "
        << fmt("%.2f", s.server_per_play_ms)
        << " ms (both incl. idle, gaps of 100–200 ms); idle cost over the "
           "same time taken off: "
        << fmt("%.2f", s.cpu_per_play_ms) << " ± " << fmt("%.2f", s.cpu_noise_ms) << " ms.\n";
    // The second test protects the dereferenced results of minmax_element, which point past the
    // end for an empty series.
    if (s.idle_pct && !sfxd->idle_seconds_pct.empty()) {
        const auto [lo, hi] = std::minmax_element(sfxd->idle_seconds_pct.begin(), sfxd->idle_seconds_pct.end());
        out << "- Idle: " << fmt("%.2f", *s.idle_pct) << " % of a core for daemon + server, of which the daemon "
            << fmt("%.2f", s.idle_client_pct.value_or(0)) << " %; single idle seconds ranged from " << fmt("%.2f", *lo)
            << " to " << fmt("%.2f", *hi) << " %";
        if (const MethodResult* ref = find(r, "pulse-stream"); ref != nullptr && !ref->idle_seconds_pct.empty()) {
            const Summary p = summarise(*ref, r.info.baseline_sd_ns_per_s);
            const auto [rlo, rhi] = std::minmax_element(ref->idle_seconds_pct.begin(), ref->idle_seconds_pct.end());
            out << " (a libpulse stream kept running on silence: " << fmt("%.2f", p.idle_pct.value_or(0))
                << " %, single seconds " << fmt("%.2f", *rlo) << " to " << fmt("%.2f", *rhi) << " %)";
        }
        out << ".\n";
    }
    for (const ScaleLevel& level : r.scale) {
        // Levels without dropouts are already visible in the scale table, so only the others are
        // worth a line here.
        if (level.dropouts.count == 0) continue;
        out << "- Dropouts with " << level.voices << " looped voices: " << level.dropouts.count << " (longest "
            << fmt("%.1f", static_cast<double>(level.dropouts.longest) * 1000.0 / kRate) << " ms), while the daemon "
            << "used "
            << fmt("%.1f", 100.0 * static_cast<double>(level.process_cpu_ns) / static_cast<double>(level.window_ns))
            << " % of a core (busiest thread " << level.worker_name << ").\n";
    }
    if (!r.scale.empty()) {
        // Uses the last level in the stored order, without searching for the one with the most
        // voices, so the levels need to be stored in rising order for this to describe the
        // heaviest load.
        const ScaleLevel& top = r.scale.back();
        // CPU time over window is the fraction of a core; times 1e6 it is microseconds of CPU per
        // second, then shared among the voices. Example: 300 ms in a 3 s window is 0.1, or 100,000
        // µs per second, and with 256 voices about 390.63 µs each. The limit of 1 covers a level
        // without voices.
        const double per_voice_us =
            static_cast<double>(top.worker_cpu_ns) / static_cast<double>(top.window_ns) * 1e6 / std::max(1, top.voices);
        out << "- Mixing cost: with " << top.voices << " voices the busiest thread used "
            << fmt("%.1f", 100.0 * static_cast<double>(top.worker_cpu_ns) / static_cast<double>(top.window_ns))
            << " % of a core, about " << fmt("%.2f", per_voice_us) << " µs of CPU per voice per second of audio.\n";
    }
    out << "\n";
}

// Writes one server's part under the scale heading that write_report has already printed. If the
// test failed as a whole, the reason takes the place of the explanation and the table.
void write_scale(std::ostream& out, const Results& r) {
    out << "### " << r.server << "\n\n";
    if (!r.scale_failure.empty()) {
        out << "Not measured: " << r.scale_failure << ".\n\n";
        return;
    }
    out << "One daemon loads 1,024 different tones (219–441 Hz, each a whole number of periods so that it loops "
           "without a seam, random phases) and a click; `{\"sound\":\"tone_NNNN\",\"loop\":true,\"gain\":0.003}` "
           "starts one looped voice per name (a loop replaces only the loop of the same name, so N names give N "
           "voices). At each level the bench waits 1 s, then measures for 3 s while it plays 6 clicks on top. The "
           "tones add up to a low noise-like signal (about 10 LSB per voice) that never rests at zero, so a run of at "
           "least 1 ms of exact digital silence in the recording is a dropout: the server fills a starved stream "
           "with zeros.\n\n";
    out << "| Looped voices | sfxd CPU % of a core | busiest thread % | server CPU % | dropouts (longest ms) | "
           "click p50 ms | click max ms | clicks heard | stderr lines |\n";
    out << "|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const ScaleLevel& level : r.scale) {
        // All three CPU figures of a row are divided by this one window, so they are percentages
        // of one core over the same time and can be compared with each other.
        const double window = static_cast<double>(level.window_ns);
        out << "| " << level.voices << " | " << fmt("%.1f", 100.0 * static_cast<double>(level.process_cpu_ns) / window)
            << " | " << fmt("%.1f", 100.0 * static_cast<double>(level.worker_cpu_ns) / window) << " ("
            << level.worker_name << ") | " << fmt("%.1f", 100.0 * static_cast<double>(level.server_cpu_ns) / window)
            << " | " << level.dropouts.count << " ("
            << fmt("%.1f", static_cast<double>(level.dropouts.longest) * 1000.0 / kRate) << ") | ";
        // Without a latency there is no median, and the maximum must not be dereferenced; the row
        // still shows how many clicks were played, for example "0/6".
        if (level.click_latency_ms.empty()) {
            out << "— | — | 0/" << level.clicks.size();
        } else {
            out << fmt("%.2f", percentile(level.click_latency_ms, 50)) << " | "
                << fmt("%.2f", *std::max_element(level.click_latency_ms.begin(), level.click_latency_ms.end())) << " | "
                << level.click_latency_ms.size() << "/" << level.clicks.size()
                << shapes(level.clicks_rebuilt, level.clicks_broken);
        }
        out << " | " << level.stderr_lines << " |\n";
    }
    out << "\n";
    if (!r.scale_stderr.empty()) {
        out << "The daemon's other lines on standard error during the scale test (" << r.scale_stderr.size()
            << "; first few):\n\n```\n";
        // Only the first five lines are quoted, to keep a noisy daemon from filling the report.
        // The heading gives the full number, so a reader can tell that some are left out.
        for (size_t i = 0; i < r.scale_stderr.size() && i < 5; ++i) out << r.scale_stderr[i] << "\n";
        out << "```\n\n";
    }
}

void write_startup(std::ostream& out, const Results& r) {
    out << "## Start-up time and memory\n\n";
    if (r.startup.empty()) {
        out << "Not measured (sfxd did not run).\n\n";
        return;
    }
    out << "Measured on " << r.server
        << " only: start-up reads the sound files and opens the device once. "
           "Sound directories of copies of the click (8.9 kB each). Start-up is from `fork` to the \"ready:\" line; "
           "resident memory is read from `/proc/<pid>/status` right after it. Median of 3 runs (max in brackets).\n\n";
    out << "| Sound files | start-up ms | RSS MB | peak RSS MB |\n|---:|---:|---:|---:|\n";
    for (const StartupCase& c : r.startup) {
        out << "| " << c.files << " | ";
        // A case without a single start time has only its failure to show. A case with some times
        // is printed as usual, and any failure text is added behind its row.
        if (c.startup_ms.empty()) {
            out << "not measured: " << c.failure << " | | |\n";
            continue;
        }
        // percentile works on doubles, so the memory figures are copied into double vectors first.
        // They are in kilobytes, and the division by 1024 below gives megabytes: 10,240 prints as
        // 10.0.
        std::vector<double> rss(c.rss_kb.begin(), c.rss_kb.end());
        std::vector<double> hwm(c.hwm_kb.begin(), c.hwm_kb.end());
        out << fmt("%.1f", percentile(c.startup_ms, 50)) << " ("
            << fmt("%.1f", *std::max_element(c.startup_ms.begin(), c.startup_ms.end())) << ") | "
            << fmt("%.1f", percentile(rss, 50) / 1024) << " | " << fmt("%.1f", percentile(hwm, 50) / 1024) << " |"
            << (c.failure.empty() ? "" : " " + c.failure) << "\n";
    }
    out << "\n";
}

// The line from which the report is written by hand (lab notes, trials):
// a new run keeps everything from it on.
constexpr std::string_view kHandWrittenMarker = "<!-- Written by hand from here on; scripts/bench keeps it. -->";

// Fetches what a person added to the previous report so that a new run can put it back. A missing
// file, as on the first run, and a file without the marker both give an empty string, and
// write_report then adds nothing.
std::string hand_written_part(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const size_t at = all.find(kHandWrittenMarker);
    // The marker itself is part of the returned text. It is thereby written into the new report as
    // well, and the next run can find it again.
    return at == std::string::npos ? std::string() : all.substr(at);
}

}  // namespace

// Writes the whole report in one pass and returns false when there are no runs or the file cannot
// be written. plot_name goes into the image link as it is, so it has to be valid relative to the
// place of the report.
bool write_report(const std::vector<Results>& runs, const std::vector<std::string>& notes, const std::string& path,
                  const std::string& plot_name) {
    // This has to come before the ofstream below, because opening that one empties the file and
    // the hand-written text would be gone.
    const std::string kept = hand_written_part(path);
    std::ofstream out(path);
    // The header takes its machine data from the first run, so at least one is needed from here
    // on.
    if (!out || runs.empty()) return false;
    // Command, date, revision and machine are taken from the first run and stand for all of them,
    // while each server's version is read from its own run.
    const RunInfo& i = runs.front().info;
    out << "# Performance against other ways of playing a sound effect\n\n";
    out << "Written by `" << i.command << "` on " << i.date << (i.revision.empty() ? "" : " for sfxd at " + i.revision)
        << ". Machine: " << i.cpu_model << ", " << i.cpus << " CPUs, " << i.kernel << ". Servers:";
    for (size_t k = 0; k < runs.size(); ++k) {
        out << (k ? "," : "") << " " << runs[k].server << " " << runs[k].info.server_version;
    }
    out << ". Every figure below comes from this one run: on each server, all methods against that server, one "
           "server after the other.\n\n";
    for (const std::string& note : notes) out << "- " << note << "\n";
    if (!notes.empty()) out << "\n";
    // The PulseAudio explanation comes first whatever the order of the runs, because the PipeWire
    // one describes only what differs from it. The server's name selects the text and has to match
    // exactly.
    for (const Results& r : runs) {
        if (r.server == "PulseAudio") write_setup(out, r);
    }
    for (const Results& r : runs) {
        if (r.server == "PipeWire") write_pipewire_setup(out, r);
    }
    // The order within a server is part of the text: the busy section refers to the idle table
    // above it, the regime list to both earlier tables, and the findings follow the goals they
    // explain.
    for (const Results& r : runs) {
        out << "## " << r.server << "\n\n";
        write_table(out, r);
        write_busy_table(out, r);
        write_regimes(out, r);
        write_loop_cost(out, r);
        write_neighbour(out, r);
        write_goals(out, r);
        write_findings(out, r);
    }
    write_idle(out, runs);
    out << "![Latency per method, idle and busy start, on each server](" << plot_name << ")\n\n";
    out << "## Scale: concurrent looped voices in sfxd\n\n";
    for (const Results& r : runs) write_scale(out, r);
    for (const Results& r : runs) {
        // Start-up is measured on one server, so runs without such data are skipped and do not
        // each print a "not measured" section.
        if (!r.startup.empty()) write_startup(out, r);
    }
    for (const Results& r : runs) {
        if (!r.info.recorder_summary.empty()) out << r.server << " recorder: `" << r.info.recorder_summary << "`.\n";
    }
    // The kept text goes last because everything from the marker to the end of the file counts as
    // hand-written; a generated section placed after it would be carried along as such by the next
    // run.
    if (!kept.empty()) out << "\n" << kept;
    // A stream that fails once stays failed, so this one test stands for the writes before it.
    return static_cast<bool>(out);
}

// Writes the latencies to latency.dat and a gnuplot script to latency.gp, both in dir, which has
// to exist already. Block k of the data file belongs to labels[k], and the axis texts, colours and
// plot commands all rely on that pairing. At least one run is needed, since the title takes its
// number of plays from the first.
bool write_plot_files(const std::vector<Results>& runs, const std::string& dir, const std::string& plot_path) {
    std::ofstream data(dir + "/latency.dat");
    std::vector<std::string> labels;
    // Per server: the idle starts, then the busy starts, each box labelled "server: method".
    for (const Results& r : runs) {
        // Both prefixes have three characters including the space. The colour code below cuts
        // exactly three off, so a longer one has to be changed there as well.
        const std::string prefix = r.server == "PipeWire" ? "PW " : "PA ";
        for (const Regime regime : kRegimes) {
            for (const MethodResult& m : r.methods) {
                const std::vector<double>& values = regime == Regime::Idle    ? m.latency_ms
                                                    : regime == Regime::Busy  ? m.busy_latency_ms
                                                    : regime == Regime::Dense ? m.dense.latency_ms
                                                                              : m.game.latency_ms;
                // An empty series gets neither a block nor a label, which keeps block numbers and
                // labels in step and leaves no gap on the axis.
                if (values.empty()) continue;
                // Gnuplot separates the blocks it addresses with "index" by two blank lines. The
                // previous value has already ended its line, so these two line ends make exactly
                // that, and the first block gets none in front of it.
                if (!labels.empty()) data << "\n\n";
                const std::string suffix = regime == Regime::Idle ? "" : std::string(" ") + regime_name(regime);
                data << "# " << prefix << m.key << suffix << "\n";
                // The plot has a logarithmic axis starting at 0.1, which cannot show zero or less.
                // Corrected latencies can get there, because the calibration offset has been taken
                // off: -0.05 is drawn at 0.1.
                for (double v : values) data << std::max(v, 0.1) << "\n";
                labels.push_back(prefix + m.key + suffix);
            }
        }
    }
    const Results& r = runs.front();
    // Stops before the script is written if the data file failed, since the script would plot from
    // it.
    if (!data) return false;
    std::ofstream gp(dir + "/latency.gp");
    // The terminal is set only if it does not exist yet, so whoever runs the script can define
    // plot_terminal beforehand and get another output format. The upper end of the x range is
    // built as text: 12 labels followed by ".6" give 12.6, which leaves the same margin of 0.6
    // beyond the last box at 12 as the 0.4 leaves before the first at 1.
    gp << "if (!exists(\"plot_terminal\")) plot_terminal = \"pngcairo\"\n"
       << "set terminal @plot_terminal size 2800,800\n"
       << "set output '" << plot_path << "'\n"
       << "set title 'Command to sound at the sink: " << r.info.plays
       << " clicks per method and regime; PA = PulseAudio, PW = PipeWire; idle, busy (a quiet loop), dense, game; below 0.1 ms drawn at 0.1'\n"
       << "set xtics rotate by -30\n"
       << "set ylabel 'latency (ms, log scale)'\n"
       << "set logscale y\n"
       << "set yrange [0.1:*]\n"
       << "set grid ytics mytics\n"
       << "set xrange [0.4:" << labels.size() << ".6]\n"
       << "set style fill transparent solid 0.3 border -1\n"
       << "set style boxplot nooutliers\n"
       << "set boxwidth 0.45\n"
       << "set key off\n"
       << "set xtics (";
    // Labels are counted from 0 here but placed from 1, the same shift as in the plot command,
    // where block i is drawn at i + 1.
    for (size_t i = 0; i < labels.size(); ++i) gp << (i ? ", " : "") << "'" << labels[i] << "' " << i + 1;
    gp << ")\n";
    // sfxd in a strong red, the others in calmer colours.
    const char* palette[] = {"#7b3294", "#1b7837", "#2166ac", "#e08214", "#8c510a", "#35978f", "#4d4d4d", "#b8a200"};
    // Gnuplot arrays start at index 1, so the colour of label i is stored at i + 1 and read the
    // same way in the plot command.
    gp << "array colour[" << labels.size() << "]\n";
    // A method's busy box takes the colour of its idle one.
    std::map<std::string, std::string> colours;
    size_t other = 0;
    for (size_t i = 0; i < labels.size(); ++i) {
        // "PA sfxd busy" -> "sfxd": a method keeps its colour on both servers.
        const std::string rest = labels[i].substr(3);
        const std::string key = rest.substr(0, rest.find(' '));
        // A colour is handed out the first time a method appears, so all its later boxes find it
        // in the map. The counter moves only for new methods other than sfxd; the 8 is the length
        // of the palette, and a ninth such method starts again with the first colour.
        if (colours.count(key) == 0) colours[key] = key == "sfxd" ? "#d7191c" : palette[other++ % 8];
        const std::string& c = colours[key];
        gp << "colour[" << i + 1 << "] = '" << c << "'\n";
    }
    // Draws each block twice: a box without outliers, and over it every single click, so nothing
    // is hidden by the summary. The points are spread sideways by at most 0.125 to either side,
    // which keeps them within the box, 0.225 wide on each side of its centre.
    gp << "plot for [i=0:" << labels.size() - 1 << "] '" << dir
       << "/latency.dat' index i using (i+1):1 with boxplot lc rgb colour[i+1], \\\n"
       << "     for [i=0:" << labels.size() - 1 << "] '" << dir
       << "/latency.dat' index i using (i+1+(rand(0)-0.5)*0.25):1 with points pt 7 ps 0.6 lc rgb colour[i+1]\n";
    return static_cast<bool>(gp);
}

}  // namespace sfxd::bench
