#include "daemon/daemon.hpp"

#include <malloc.h>
#include <poll.h>

#include <chrono>
#include <thread>

#include "daemon/args.hpp"
#include "library/sound_library.hpp"
#include "playback/current_output.hpp"
#include "playback/play_sound.hpp"
#include "playback/voices.hpp"
#include "protocol/parse_command.hpp"
#include "protocol/status_line.hpp"
#include "protocol/stdin_lines.hpp"

namespace sfxd::daemon {

using protocol::StatusLine;
using protocol::write_status_line;

namespace {

// Runs one parsed command: bookkeeping first, then the stop or the play.
void serve_command(const protocol::DaemonCommand& command, const library::SoundLibrary& library,
                   output::AudioHost& host, playback::OutputState& output, playback::Voices& voices) {
    const protocol::CommandKind kind = protocol::classify_command(command);
    voices.prune_finished_voices();
    if (command.stop) voices.stop_loop(*command.stop);
    voices.release_retired_outputs();
    // Sounds released just now end in the worker's next block; what earlier
    // commands released is back by now and is freed here.
    playback::reclaim_finished_sounds(output);

    switch (kind) {
        case protocol::CommandKind::Stop: return;  // a `sound` beside `stop` is not played
        case protocol::CommandKind::Neither: write_status_line(StatusLine::MissingSoundOrStop); return;
        case protocol::CommandKind::Play: break;
    }
    playback::check_default_output(host, output, [&](std::unique_ptr<output::OutputStream> old_stream) {
        voices.on_output_switched(std::move(old_stream));
    });
    if (auto played = playback::play_sound(command, library, output, voices); !played) {
        write_status_line(StatusLine::PlaybackError, played.error());
    }
}

// glibc keeps freed heap blocks resident for reuse, so a burst of sounds would
// leave its peak behind long after it ended. Once a lot has been freed since
// the last trim, and the daemon is about to wait for input (no whole line
// buffered, nothing in the pipe), the free pages go back to the system: at most
// once per burst, never per command of one.
class MemoryTrim {
public:
    static constexpr uint64_t kAfterSounds = 256;
    static constexpr uint64_t kAfterBytes = 8u << 20;

    void before_next_line(const protocol::StdinReader& reader, int stdin_fd) {
        const dsp::ReclaimTally now = dsp::reclaimed_so_far();
        if (now.sounds - last_.sounds < kAfterSounds && now.bytes - last_.bytes < kAfterBytes) return;
        if (reader.has_buffered_line() || input_waiting(stdin_fd)) return;
        last_ = now;
        ::malloc_trim(0);
    }

private:
    static bool input_waiting(int fd) {
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, 0) > 0;
    }

    dsp::ReclaimTally last_ = dsp::reclaimed_so_far();
};

// End of input: every sound fades out (the stop fade) and the audio the
// device has queued behind the fades plays before the streams close, so that
// an exit does not click. Costs nothing when nothing sounds. A device that no
// longer mixes (a hung sound server) is waited for kFadeLimit at most, before
// the streams' own close deadline.
constexpr std::chrono::milliseconds kFadeLimit{100};

void fade_out_before_exit(playback::Voices& voices, const playback::OutputState& output) {
    if (!voices.stop_all_voices()) return;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point limit = Clock::now() + kFadeLimit;
    while (voices.any_sounding()) {
        if (Clock::now() >= limit) return;  // not mixing: nothing more will play
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!output.stream) return;
    // The fades are mixed; they are heard once the device has played its
    // queue. The workers say so by going to sleep; on a device that cannot
    // pause they never do, and twice the queue's duration is waited instead.
    const Clock::time_point played = Clock::now() + 2 * output.stream->queued_audio();
    while (!output.stream->asleep() && Clock::now() < played) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

Result<void> run(std::span<const std::string> args, output::AudioHost& host, int stdin_fd) {
    auto sound_dir = parse_args(args);
    if (!sound_dir) return fail(sound_dir.take_error());

    auto loaded = library::load_sound_library(*sound_dir);
    if (!loaded) return fail(loaded.take_error());
    const library::SoundLibrary library = std::move(loaded.value());

    auto opened = playback::open_default_output(host);
    if (!opened) return fail(opened.take_error());
    playback::OutputState output = std::move(opened.value());

    write_status_line(StatusLine::AudioOutputOn, output.device_name ? *output.device_name : "<unknown device>");
    write_status_line(StatusLine::Ready, std::to_string(library.size()));

    // Declared after the output so that they are released before it, and the
    // reader last so that it is released first.
    playback::Voices voices;
    protocol::StdinReader reader(stdin_fd);
    MemoryTrim trim;

    for (;;) {
        trim.before_next_line(reader, stdin_fd);
        const protocol::ReadLine line = reader.read_command_line();
        if (line.kind == protocol::ReadLine::Kind::EndOfInput) {
            fade_out_before_exit(voices, output);
            break;
        }
        if (line.kind == protocol::ReadLine::Kind::Failure) return fail("failed to read stdin: " + line.failure);
        if (line.line.empty()) continue;

        auto command = protocol::parse_command(line.line);
        if (!command) {
            write_status_line(StatusLine::InvalidCommand, command.error());
            continue;
        }
        serve_command(*command, library, host, output, voices);
    }
    return {};
}

}  // namespace sfxd::daemon
