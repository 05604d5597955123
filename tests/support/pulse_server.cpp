/*
 * Runs a throwaway PulseAudio daemon inside the base class's temp folder and drives it with pactl
 * and parec. Starting it creates the folders, writes the configuration files and then launches the
 * process, in that order, because the launch environment points at those files. Server and clients
 * meet at one socket path, and client_env() is handed to every pactl and parec run, so none of
 * them reaches the machine's own server. Stopping, killing and polling for readiness come from
 * SoundServer. A recording is parec writing raw frames to a file, which Recording later turns into
 * a WAV.
 */
#include "support/pulse_server.hpp"

#include "support/alsa_config.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace sfxd::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Counts non-empty lines; a last line without a newline counts too. For "a\n\nb" the start moves
// 0, 2, 3, 5: "a" and "b" are counted, the empty line at 2 is not, and 5 lies past the end and
// stops the loop. Empty text gives 0.
std::size_t count_lines(std::string_view text) {
    std::size_t lines = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) ++lines;
        start = end + 1;
    }
    return lines;
}

}  // namespace

// ---------------------------------------------------------------- server

PulseServer::PulseServer(Options options) : SoundServer("pulseaudio", "sfxd-pulse"), options_(std::move(options)) {}

sfxd::Result<PulseServer> PulseServer::start() { return start(Options{}); }

// On any failure the local server is destroyed on return, which stops a process that did start, so
// the caller has nothing to tidy up.
sfxd::Result<PulseServer> PulseServer::start(Options options) {
    PulseServer server(std::move(options));
    // This reference and `o` below point into `server`, so they are good only until the return
    // moves it out.
    const fs::path& dir = server.dir();
    if (auto made = server.make_folders({"run", "home", "state", "config"}, server.socket_path()); !made) {
        return sfxd::fail(made.take_error());
    }
    const Options& o = server.options_;
    // No autospawn: a test that kills the server must not get a new one behind its back.
    bool written = write_text(dir / "client.conf", "autospawn = no\n");
    // Our own daemon.conf so that the machine's (or a user's) settings do not leak in.
    std::ostringstream daemon_conf;
    // The last three values are also given to the null sink in launch(); keep both in step so that
    // the server's defaults and its sink have one format.
    daemon_conf << "daemonize = no\n"
                   "fail = yes\n"
                   "allow-module-loading = yes\n"
                   "allow-exit = yes\n"
                   "use-pid-file = no\n"
                   "system-instance = no\n"
                   "exit-idle-time = -1\n"
                   "flat-volumes = no\n"
                   "enable-shm = yes\n"
                   "resample-method = speex-float-1\n"
                   "avoid-resampling = no\n"
                   "enable-remixing = yes\n"
                   "log-target = stderr\n"
                   "log-level = warning\n"
                << "default-sample-format = " << o.sample_format << "\n"
                << "default-sample-rate = " << o.rate << "\n"
                << "default-sample-channels = " << o.channels << "\n";
    // Both writes share one flag, so a failure of either ends the start before a process exists.
    written = written && write_text(dir / "daemon.conf", daemon_conf.str());
    if (!written) return sfxd::fail("cannot write the server's configuration in " + dir.string());
    // Written even when route_alsa_default is off; that option only decides whether client_env()
    // names the file.
    AlsaConfig::pulse_default().write_to(server.alsa_config_path());

    if (auto launched = server.launch(); !launched) return sfxd::fail(launched.take_error());
    return server;
}

// The length check, the module's argument, the clients' PULSE_SERVER, the readiness check and the
// clean-up in restart() all take the path from here, so they cannot drift apart.
fs::path PulseServer::socket_path() const { return dir() / "run" / "pulse" / "native"; }

fs::path PulseServer::alsa_config_path() const { return dir() / "asound.conf"; }

std::vector<std::pair<std::string, std::string>> PulseServer::client_env() const {
    std::vector<std::pair<std::string, std::string>> env = {
        {"PULSE_SERVER", "unix:" + socket_path().string()},
        {"PULSE_CLIENTCONFIG", (dir() / "client.conf").string()},
        {"XDG_RUNTIME_DIR", (dir() / "run").string()},
        {"HOME", (dir() / "home").string()},
        {"PULSE_RUNTIME_PATH", (dir() / "run" / "pulse").string()},
    };
    if (options_.route_alsa_default) env.emplace_back("ALSA_CONFIG_PATH", alsa_config_path().string());
    return env;
}

// Used by start() and restart() alike. It relies on the folders and configuration files start()
// made, and writes none itself.
sfxd::Result<void> PulseServer::launch() {
    const fs::path& d = dir();
    EnvOverrides env;
    env.set("HOME", (d / "home").string())
        .set("XDG_RUNTIME_DIR", (d / "run").string())
        .set("XDG_CONFIG_HOME", (d / "config").string())
        .set("PULSE_RUNTIME_PATH", (d / "run" / "pulse").string())
        .set("PULSE_STATE_PATH", (d / "state").string())
        .set("PULSE_CONFIG", (d / "daemon.conf").string())
        .set("PULSE_CLIENTCONFIG", (d / "client.conf").string())
        // Keep it off any session bus or display of the machine: it must not
        // register as the user's sound server there.
        .unset("DBUS_SESSION_BUS_ADDRESS")
        .unset("DISPLAY")
        .unset("WAYLAND_DISPLAY")
        .unset("PULSE_SERVER")
        .unset("PULSE_SCRIPT");

    const Options& o = options_;
    std::ostringstream sink;
    // This becomes a single -L argument that PulseAudio splits at spaces, so the sink name has to
    // be one word. With the default options it reads "module-null-sink sink_name=sfxd_test
    // rate=44100 channels=2 format=s16le ..." and ends in norewinds=1.
    sink << "module-null-sink sink_name=" << o.sink_name << " rate=" << o.rate << " channels=" << o.channels
         << " format=" << o.sample_format << " sink_properties=device.description=" << o.sink_name
         << (o.rewinds ? "" : " norewinds=1");
    // Modules load in the order given: the sink comes before the protocol, so it is there by the
    // time a client can connect.
    std::vector<std::string> args = {
        "-n",  // no start-up script: only the modules named here
        "--daemonize=no",
        "--system=false",  // as root it would otherwise only warn, but say it
        "--exit-idle-time=-1",
        "--use-pid-file=false",
        "--log-target=stderr",
        "-L",
        sink.str(),
        "-L",
        "module-native-protocol-unix auth-anonymous=1 socket=" + socket_path().string(),
    };
    // Ready when a client gets an answer; the socket file appears a moment before that.
    return launch_process(
        "pulseaudio", std::move(args), env, o.start_timeout,
        [&] {
            // The cheap file check comes first, so pactl is not spawned on each 5 ms poll while
            // there is no socket. The error code overload keeps a failed lookup from throwing.
            std::error_code ec;
            return fs::exists(socket_path(), ec) &&
                   run_process("pactl", {"info"}, {}, client_env(), std::chrono::seconds(5)).exit.exited_with(0);
        },
        "pulseaudio did not answer");
}

sfxd::Result<void> PulseServer::restart() {
    // kill() also reaps the old process, so launch() can replace it. Folder, configuration and
    // socket path stay, and environments already handed to clients remain valid.
    kill();
    // A stale socket of a killed server would be taken for a live one.
    std::error_code ec;
    fs::remove(socket_path(), ec);
    return launch();
}

sfxd::Result<std::string> PulseServer::pactl(std::vector<std::string> args) const {
    // The text for the error message is put together first, because `args` is moved into the run
    // below.
    std::string command = "pactl";
    for (const auto& arg : args) command += " " + arg;
    RunResult run = run_process("pactl", std::move(args), {}, client_env(), std::chrono::seconds(10));
    if (!run.exit.exited_with(0)) return sfxd::fail(command + ": " + run.exit.describe() + ": " + run.stderr_text);
    return run.stdout_text;
}

sfxd::Result<void> PulseServer::set_default_sink(std::string_view name) const {
    auto done = pactl({"set-default-sink", std::string(name)});
    if (!done) return sfxd::fail(done.take_error());
    return {};
}

sfxd::Result<std::uint32_t> PulseServer::load_null_sink(std::string_view name) const {
    // Unlike the launch arguments, norewinds is spelled out both ways here; either way the new
    // sink follows the same option as the first one.
    auto index = pactl({"load-module", "module-null-sink", "sink_name=" + std::string(name),
                        "rate=" + std::to_string(options_.rate), "channels=" + std::to_string(options_.channels),
                        "format=" + options_.sample_format, options_.rewinds ? "norewinds=0" : "norewinds=1"});
    if (!index) return sfxd::fail(index.take_error());
    // pactl prints the new module's index and a newline; stoul stops at the newline, so "17\n"
    // gives 17. An answer that does not begin with a number throws and becomes a failure that
    // quotes it.
    try {
        return static_cast<std::uint32_t>(std::stoul(*index));
    } catch (...) {
        return sfxd::fail("unexpected answer of load-module: " + *index);
    }
}

sfxd::Result<std::size_t> PulseServer::sink_input_count() const {
    // The short form prints one line per stream, so an idle server gives empty text and a count of
    // 0, which is not a failure.
    auto list = pactl({"list", "short", "sink-inputs"});
    if (!list) return sfxd::fail(list.take_error());
    return count_lines(*list);
}

sfxd::Result<std::set<std::string>> PulseServer::playback_clients() const {
    auto list = pactl({"list", "short", "sink-inputs"});
    if (!list) return sfxd::fail(list.take_error());
    std::set<std::string> clients;
    // Each line: index, sink, client, driver, sample format (tab-separated).
    std::istringstream lines(*list);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index, sink, client;
        // A line with fewer than three fields is skipped. From "3\t0\t12\t..." the client "12" is
        // kept, and the set holds it once however many streams it has.
        if (std::getline(fields, index, '\t') && std::getline(fields, sink, '\t') &&
            std::getline(fields, client, '\t')) {
            clients.insert(client);
        }
    }
    return clients;
}

AlsaConfig PulseServer::broken_default_with_fallback(std::string_view fallback_name,
                                                     std::string_view description) const {
    return AlsaConfig::broken_default_with_pulse_fallback(fallback_name, description);
}

sfxd::Result<Recording> PulseServer::start_recording(const fs::path& wav_path) const {
    // The suffix is appended, not swapped in: out.wav gives out.wav.raw beside it, and
    // Recording::stop() removes that file once the WAV is written.
    fs::path raw_path = wav_path;
    raw_path += ".raw";
    SpawnOptions spawn;
    spawn.program = "parec";
    spawn.stdin_io = Stdio::dev_null();
    spawn.stdout_io = Stdio::file(raw_path.string());
    const Options& o = options_;
    // Format and channel count must match what Recording assumes, since it works out frames from
    // the raw file's size as float32 times channels. Rate and channels are the sink's own, so
    // nothing is resampled or remixed on the way.
    DaemonProcess recorder = DaemonProcess::start(
        {"--device=" + monitor_source(), "--format=float32le", "--rate=" + std::to_string(o.rate),
         "--channels=" + std::to_string(o.channels), "--latency-msec=5", "--raw", "--client-name=sfxd-test-recorder"},
        client_env(), std::move(spawn));
    // From here the Recording owns parec, so each early return below also ends the recorder.
    Recording recording(std::move(recorder), raw_path, wav_path, o.rate, o.channels);

    const auto begin = Clock::now();
    const auto deadline = begin + std::chrono::seconds(5);
    // Set in the past so that the 500 ms spacing does not hold back the first nudge; only the 100
    // ms grace period does.
    auto primed = begin - std::chrono::seconds(1);
    while (!recording.wait_for_frames(1, std::chrono::milliseconds(10))) {
        // Checked on each pass, so a parec that could not connect is reported with its own message
        // instead of as a timeout.
        if (!recording.recorder_.running()) return sfxd::fail("parec ended: " + recording.recorder_.stderr_text());
        const auto now = Clock::now();
        if (now >= deadline) return sfxd::fail("the monitor delivered no samples within 5 s");
        // The sink is left alone for 100 ms, then nudged at most every 500 ms. After a nudge that
        // finishes at 130 ms the next comes no earlier than 630 ms, which leaves the resumed sink
        // time to deliver.
        if (now - begin < std::chrono::milliseconds(100) || now - primed < std::chrono::milliseconds(500)) continue;
        // Only once the recorder is connected does the resumed sink pick its latency.
        auto outputs = pactl({"list", "short", "source-outputs"});
        // With no recorder connected yet, `primed` stays as it is, so the next pass asks again
        // after about 10 ms instead of 500.
        if (!outputs || count_lines(*outputs) == 0) continue;
        (void)pactl({"suspend-sink", o.sink_name, "1"});
        (void)pactl({"suspend-sink", o.sink_name, "0"});
        primed = Clock::now();
    }
    // Called only once a frame has arrived, so the wait above does not count towards the time
    // stop() measures.
    recording.mark_started();
    return recording;
}

}  // namespace sfxd::test
