// Records what a capture command writes on its standard output (pw-record of
// the PipeWire sink's monitor, raw s16le stereo at 44.1 kHz) and counts
// frames, so that a sound's position in the recording gives its time on
// CLOCK_MONOTONIC, as the libpulse recorder does for PulseAudio.
//
// After every read it logs one timing point: the frames read BEFORE this read
// and the CLOCK_MONOTONIC time of the read. PipeWire hands the monitor one
// quantum per graph cycle, at the end of the cycle that mixed it; the first
// frame of a read is the one the sink took at that cycle's start, so the
// frames before the read (not after it, as for the 2 ms libpulse fragments)
// give the lowest bound of frame 0's time. Latency column: always 0.
//
// usage: pipe_recorder PCM_OUT TIMING_OUT -- COMMAND [ARGS...]
// It prints "recording" on stdout once data flows and stops at SIGTERM/SIGINT
// (the command gets SIGINT, and what it still writes is kept).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kFrameBytes = 2 * sizeof(int16_t);

struct TimingPoint {
    uint64_t frames_before;
    int64_t read_ns;
};

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
        std::fprintf(stderr, "usage: %s PCM_OUT TIMING_OUT -- COMMAND [ARGS...]\n", argv[0]);
        return 2;
    }
    FILE* pcm = std::fopen(argv[1], "wb");
    FILE* timing_file = std::fopen(argv[2], "w");
    if (pcm == nullptr || timing_file == nullptr) {
        std::fprintf(stderr, "recorder: cannot open the output files\n");
        return 1;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("recorder: pipe");
        return 1;
    }
    const pid_t child = fork();
    if (child < 0) {
        std::perror("recorder: fork");
        return 1;
    }
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execvp(argv[4], argv + 4);
        std::fprintf(stderr, "recorder: cannot run %s: %s\n", argv[4], std::strerror(errno));
        _exit(127);
    }
    close(fds[1]);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    std::vector<TimingPoint> timing;
    timing.reserve(1 << 18);
    std::vector<uint8_t> buffer(1 << 16);
    uint64_t bytes = 0;
    uint64_t reads = 0;
    bool announced = false;
    bool told_child = false;
    for (;;) {
        if (g_stop && !told_child) {
            kill(child, SIGINT);
            told_child = true;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, 100);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t got = read(fds[0], buffer.data(), buffer.size());
        const int64_t now = monotonic_ns();
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        timing.push_back({bytes / kFrameBytes, now});
        std::fwrite(buffer.data(), 1, static_cast<size_t>(got), pcm);
        bytes += static_cast<uint64_t>(got);
        ++reads;
        if (!announced && reads > 20) {
            announced = true;
            std::printf("recording\n");
            std::fflush(stdout);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::fprintf(stderr, "recorder: frames=%llu reads=%llu hole_frames=0 overflows=0 (pipe from %s)\n",
                 static_cast<unsigned long long>(bytes / kFrameBytes), static_cast<unsigned long long>(reads), argv[4]);
    for (const TimingPoint& t : timing) {
        std::fprintf(timing_file, "%llu %lld 0\n", static_cast<unsigned long long>(t.frames_before),
                     static_cast<long long>(t.read_ns));
    }
    std::fprintf(timing_file, "# overflows 0\n");
    std::fclose(timing_file);
    std::fclose(pcm);
    return 0;
}
