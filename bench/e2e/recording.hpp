#pragma once
// The recorder's output and what the bench reads from it: the time of any
// frame, the onsets of clicks, and dropouts in a continuous signal.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sfxd::bench {

constexpr int kRate = 44100;

struct Recording {
    std::vector<int16_t> samples;  // interleaved stereo
    int64_t frames() const { return static_cast<int64_t>(samples.size() / 2); }
    int peak(int64_t frame) const;  // the larger magnitude of the two channels
};

std::optional<Recording> load_recording(const std::string& pcm_path);

// Maps frame positions to CLOCK_MONOTONIC and back. A frame cannot be read
// before the sink has rendered it, so every read bounds the time of frame 0
// from above: read time - frames read / rate. The map takes the lowest bound
// per quarter second of recording (about 125 reads of 2 ms) and interpolates
// between quarters: a late read does not move it, a dropped fragment only
// shifts what follows, and the sink's clock may run a little off the nominal
// rate (the null sink's does, by a few hundred ppm). What is left is a
// constant: the sink renders a little ahead of playing, and a read follows a
// render by a small delay; the bench calibrates it away.
//
// A PipeWire capture's log ("# pipewire-cycles") is exact instead: each
// buffer's cycle and the driver's clock.nsec are known, and the monitor hands
// on in cycle k what the sink took in cycle k-1, so a buffer's first frame
// was taken at the previous cycle's clock.nsec (from its own clock.nsec less
// its length where the previous cycle was not logged).
class TimeMap {
public:
    static std::optional<TimeMap> load(const std::string& timing_path);
    // PipeWire capture only: cycles logged, cycles between them that the
    // capture was not given, and how many cycles ran at each quantum.
    bool from_cycles() const { return !cycles_.empty(); }
    size_t cycles() const { return cycles_.size(); }
    int64_t missed_cycles() const { return missed_cycles_; }
    // Buffers shorter than the cycle they came from: when the quantum falls
    // (1024 to 256), the monitor hands on only the new quantum's worth of
    // the previous cycle, its first frames; the rest is not recorded.
    int64_t cut_cycles() const { return cut_cycles_; }
    int64_t cut_frames() const { return cut_frames_; }
    const std::vector<std::pair<int64_t, int64_t>>& quanta() const { return quanta_; }
    int64_t time_of(int64_t frame) const;
    int64_t frame_at(int64_t time_ns) const;
    // How much later than the lowest bound the reads came, in ns.
    int64_t jitter_p50_ns() const { return jitter_p50_; }
    int64_t jitter_p95_ns() const { return jitter_p95_; }
    // How fast the sink's frames ran against CLOCK_MONOTONIC, in ppm off 44.1 kHz.
    double drift_ppm() const { return drift_ppm_; }
    // Median and range of the latency the server reported for the stream.
    int64_t reported_latency_p50_ns() const { return reported_p50_; }
    int64_t reported_latency_min_ns() const { return reported_min_; }
    int64_t reported_latency_max_ns() const { return reported_max_; }
    int64_t overflows() const { return overflows_; }
    // How far frame 0's time moved between neighbouring quarter seconds: a
    // step is audio the recorder lost, or a stretch it read late throughout.
    int64_t largest_step_ns() const { return largest_step_ns_; }
    int steps_over_5ms() const { return steps_over_5ms_; }
    size_t points() const { return points_; }

private:
    struct Segment {
        int64_t centre_frame;
        int64_t origin_ns;  // time of frame 0 according to this segment
    };
    struct Cycle {
        int64_t first_frame;  // in the recording
        int64_t frames;
        int64_t sink_ns;  // when the sink took first_frame
    };
    static std::optional<TimeMap> load_cycles(std::istream& in);
    int64_t origin_near(int64_t frame) const;
    std::vector<Segment> segments_;
    std::vector<Cycle> cycles_;
    int64_t missed_cycles_ = 0;
    int64_t cut_cycles_ = 0;
    int64_t cut_frames_ = 0;
    std::vector<std::pair<int64_t, int64_t>> quanta_;  // quantum, cycles
    int64_t jitter_p50_ = 0;
    int64_t jitter_p95_ = 0;
    double drift_ppm_ = 0;
    int64_t reported_p50_ = 0;
    int64_t reported_min_ = 0;
    int64_t reported_max_ = 0;
    int64_t overflows_ = 0;
    int64_t largest_step_ns_ = 0;
    int steps_over_5ms_ = 0;
    size_t points_ = 0;
};

// Frames where the level first exceeds threshold after at least quiet_frames
// below it.
std::vector<int64_t> find_onsets(const Recording& rec, int threshold, int64_t quiet_frames);

// Where a detected onset's sound began, judged against the click (one
// channel) at the level of the recorded peak:
// - whole: the frames around the onset match the click's first frames; the
//   first frame is placed exactly, before the threshold was crossed;
// - rebuilt: the recording starts inside the click but holds its end. That is
//   what the monitor shows when the server mixes a new sound into audio it
//   has already rendered (a rewind): the monitor had passed that audio on
//   before the rewind, so it lacks the click's first frames though the sink
//   plays them. The first frame is placed by the click's end;
// - broken: neither (a stream that ran dry mid-click); the onset is kept.
struct OnsetShape {
    enum class Kind { Whole, Rebuilt, Broken };
    int64_t first_frame = 0;
    Kind kind = Kind::Broken;
};
OnsetShape judge_onset(const Recording& rec, int64_t onset, const std::vector<int16_t>& click, int threshold,
                       int64_t quiet_frames);

// Runs of at least min_frames frames whose level stays at or below max_level,
// inside [begin, end): where a continuous signal dropped out.
struct Dropouts {
    int count = 0;
    int64_t frames = 0;
    int64_t longest = 0;
};
// channel: 0 or 1 for that channel alone, -1 for the louder of both.
Dropouts find_dropouts(const Recording& rec, int64_t begin, int64_t end, int max_level, int64_t min_frames,
                       int channel = -1);

}  // namespace sfxd::bench
