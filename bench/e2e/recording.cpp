/*
 * Turns a raw recording and its timing log into times, click onsets and dropouts. TimeMap::load
 * looks at the log's first line and fills either cycles_, through load_cycles, or segments_, from
 * read times. time_of and frame_at use cycles_ when it has entries and otherwise go through
 * origin_near, so both lists must stay in ascending order. The sound functions need no time map:
 * find_onsets gives the frames that judge_onset then compares with the click, and find_dropouts
 * scans for quiet runs.
 */
#include "recording.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace sfxd::bench {

// The frame must lie in [0, frames()); nothing is checked here. Samples are widened to int before
// abs, so -32768 gives 32768.
int Recording::peak(int64_t frame) const {
    const size_t i = static_cast<size_t>(frame) * 2;
    return std::max(std::abs(static_cast<int>(samples[i])), std::abs(static_cast<int>(samples[i + 1])));
}

std::optional<Recording> load_recording(const std::string& pcm_path) {
    FILE* f = std::fopen(pcm_path.c_str(), "rb");
    if (f == nullptr) return std::nullopt;
    Recording rec;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    // Whole frames only: a 10-byte file holds 2 frames, so 4 samples, and the 2 odd bytes are left
    // out. The resize after the read does the same for a short read.
    rec.samples.resize(static_cast<size_t>(size) / 4 * 2);
    const size_t got = std::fread(rec.samples.data(), sizeof(int16_t), rec.samples.size(), f);
    std::fclose(f);
    rec.samples.resize(got / 2 * 2);
    return rec;
}

namespace {

// 11,025 frames, a quarter of a second.
constexpr int64_t kSegmentFrames = kRate / 4;

}  // namespace

std::optional<TimeMap> TimeMap::load(const std::string& timing_path) {
    std::ifstream in(timing_path);
    if (!in) return std::nullopt;
    if (in.peek() == '#') {
        std::string first;
        std::getline(in, first);
        if (first == "# pipewire-cycles") return load_cycles(in);
        // Another comment line came first, perhaps the overflow count, so go back and let the loop
        // below parse it.
        in.seekg(0);
    }
    struct Point {
        int64_t frame;
        int64_t origin;
    };
    std::vector<Point> points;
    std::vector<int64_t> reported;
    TimeMap map;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("# overflows ", 0) == 0) {
            map.overflows_ = std::stoll(line.substr(12));
            continue;
        }
        std::istringstream fields(line);
        long long frames_end = 0;
        long long read_ns = 0;
        long long latency_ns = 0;
        if (!(fields >> frames_end >> read_ns >> latency_ns)) continue;
        // The server's latency figure for a monitor stream is kept for the
        // report only: it did not track the data actually read.
        reported.push_back(latency_ns);
        // The time frame 0 would have had if this read had come without delay: 44,100 frames read
        // at 5,000,000,000 ns put it at 4,000,000,000 ns.
        points.push_back({frames_end, read_ns - frames_end * 1'000'000'000LL / kRate});
    }
    // Everything below takes a first, last or middle element, so it needs at least one point.
    if (points.empty()) return std::nullopt;
    map.points_ = points.size();
    std::vector<int64_t> deviations;
    size_t i = 0;
    while (i < points.size()) {
        // Rounds down to a quarter-second boundary: frame 12,000 falls in the segment from 11,025
        // to 22,049. The inner loop always takes at least point i, so origins is never empty and i
        // moves on. A quarter with no reads gets no segment.
        const int64_t segment_start = points[i].frame / kSegmentFrames * kSegmentFrames;
        std::vector<int64_t> origins;
        size_t j = i;
        while (j < points.size() && points[j].frame < segment_start + kSegmentFrames)
            origins.push_back(points[j++].origin);
        // Delay can only make an origin later, so the smallest belongs to the promptest read. The
        // others are kept as distances from it for the jitter figures.
        const int64_t lowest = *std::min_element(origins.begin(), origins.end());
        map.segments_.push_back({segment_start + kSegmentFrames / 2, lowest});
        for (int64_t o : origins) deviations.push_back(o - lowest);
        i = j;
    }
    if (map.segments_.size() > 1) {
        const Segment& first = map.segments_.front();
        const Segment& last = map.segments_.back();
        const double nominal_ns = static_cast<double>(last.centre_frame - first.centre_frame) * 1e9 / kRate;
        // A sink that runs fast delivers frames early, so its origin falls, and the minus sign
        // makes that a positive drift. An origin 2 ms lower after 441,000 frames (10 s) gives +200
        // ppm.
        map.drift_ppm_ = -static_cast<double>(last.origin_ns - first.origin_ns) / nominal_ns * 1e6;
        for (size_t k = 1; k < map.segments_.size(); ++k) {
            const int64_t step = std::abs(map.segments_[k].origin_ns - map.segments_[k - 1].origin_ns);
            map.largest_step_ns_ = std::max(map.largest_step_ns_, step);
            if (step > 5'000'000) ++map.steps_over_5ms_;
        }
    }
    std::sort(reported.begin(), reported.end());
    map.reported_p50_ = reported[reported.size() / 2];
    map.reported_min_ = reported.front();
    map.reported_max_ = reported.back();
    std::sort(deviations.begin(), deviations.end());
    map.jitter_p50_ = deviations[deviations.size() / 2];
    map.jitter_p95_ = deviations[deviations.size() * 95 / 100];
    return map;
}

// Reads the rest of a cycle log, whose header line load has already consumed. Each line is
// compared with the one before it to tell whether the two cycles were adjacent.
std::optional<TimeMap> TimeMap::load_cycles(std::istream& in) {
    TimeMap map;
    std::map<int64_t, int64_t> quanta;
    std::string line;
    int64_t previous_position = -1;
    int64_t previous_duration = 0;
    int64_t previous_nsec = 0;
    while (std::getline(in, line)) {
        if (line.rfind("# overflows ", 0) == 0) {
            map.overflows_ = std::stoll(line.substr(12));
            continue;
        }
        std::istringstream fields(line);
        long long frames_before = 0, frames = 0, nsec = 0, position = 0, duration = 0;
        if (!(fields >> frames_before >> frames >> nsec >> position >> duration)) continue;
        // Adjacent when this cycle starts where the last one ended: one at 4096 lasting 1024 is
        // followed by 5120. The initial -1 keeps the first line from counting as a gap.
        const bool follows = previous_position >= 0 && previous_position + previous_duration == position;
        // Adds one for each gap, whatever its length.
        if (previous_position >= 0 && !follows) ++map.missed_cycles_;
        // A 1024-frame cycle followed by a buffer of 256 counts as one cut cycle and 768 lost
        // frames.
        if (follows && frames < previous_duration) {
            ++map.cut_cycles_;
            map.cut_frames_ += previous_duration - frames;
        }
        const int64_t sink_ns = follows ? previous_nsec : nsec - frames * 1'000'000'000LL / kRate;
        // An empty buffer holds no frame to place, but its position is still remembered below, so
        // the next line can follow on from it.
        if (frames > 0) map.cycles_.push_back({frames_before, frames, sink_ns});
        ++quanta[duration];
        previous_position = position;
        previous_duration = duration;
        previous_nsec = nsec;
    }
    if (map.cycles_.empty()) return std::nullopt;
    map.points_ = map.cycles_.size();
    map.quanta_.assign(quanta.begin(), quanta.end());
    return map;
}

// Interpolates linearly between the two segment centres around the frame and holds the end values
// outside them. Halfway between origins of 1000 and 3000 ns it returns 2000. Needs at least one
// segment, which load ensures.
int64_t TimeMap::origin_near(int64_t frame) const {
    auto after = std::upper_bound(segments_.begin(), segments_.end(), frame,
                                  [](int64_t f, const Segment& s) { return f < s.centre_frame; });
    if (after == segments_.begin()) return segments_.front().origin_ns;
    if (after == segments_.end()) return segments_.back().origin_ns;
    const Segment& a = *std::prev(after);
    const Segment& b = *after;
    const double w = static_cast<double>(frame - a.centre_frame) / static_cast<double>(b.centre_frame - a.centre_frame);
    return a.origin_ns + static_cast<int64_t>(w * static_cast<double>(b.origin_ns - a.origin_ns));
}

int64_t TimeMap::time_of(int64_t frame) const {
    if (!cycles_.empty()) {
        auto after = std::upper_bound(cycles_.begin(), cycles_.end(), frame,
                                      [](int64_t f, const Cycle& c) { return f < c.first_frame; });
        // The last cycle that starts at or before the frame. Frames before the first cycle or past
        // the end are extrapolated from the nearest one at the nominal rate.
        const Cycle& c = after == cycles_.begin() ? cycles_.front() : *std::prev(after);
        return c.sink_ns + (frame - c.first_frame) * 1'000'000'000LL / kRate;
    }
    return origin_near(frame) + frame * 1'000'000'000LL / kRate;
}

// The inverse of time_of, except that both truncate: with frame 0 at time 0, frame 1 maps to
// 22,675 ns, which maps back to frame 0.
int64_t TimeMap::frame_at(int64_t time_ns) const {
    if (!cycles_.empty()) {
        auto after = std::upper_bound(cycles_.begin(), cycles_.end(), time_ns,
                                      [](int64_t t, const Cycle& c) { return t < c.sink_ns; });
        const Cycle& c = after == cycles_.begin() ? cycles_.front() : *std::prev(after);
        return c.first_frame + (time_ns - c.sink_ns) * kRate / 1'000'000'000LL;
    }
    // Two passes: the segment depends on the frame.
    int64_t frame = (time_ns - segments_.front().origin_ns) * kRate / 1'000'000'000LL;
    // Each pass looks up the origin at the last estimate. After an hour at 200 ppm the first guess
    // is about 31,750 frames out, the first pass about 6 and the second well under one.
    for (int pass = 0; pass < 2; ++pass) frame = (time_ns - origin_near(frame)) * kRate / 1'000'000'000LL;
    return frame;
}

// Gaps shorter than quiet_frames, such as a click's own zero crossings, do not start a new onset.
// With threshold 100 and quiet_frames 3, the peaks 0 500 0 0 500 0 0 0 500 give onsets 1 and 8. A
// level equal to the threshold is quiet.
std::vector<int64_t> find_onsets(const Recording& rec, int threshold, int64_t quiet_frames) {
    std::vector<int64_t> onsets;
    int64_t quiet = quiet_frames;  // the recording starts in silence
    for (int64_t f = 0; f < rec.frames(); ++f) {
        if (rec.peak(f) > threshold) {
            if (quiet >= quiet_frames) onsets.push_back(f);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return onsets;
}

OnsetShape judge_onset(const Recording& rec, int64_t onset, const std::vector<int16_t>& click, int threshold,
                       int64_t quiet_frames) {
    OnsetShape shape;
    shape.first_frame = onset;
    if (click.empty()) return shape;
    // Starts at 1 so that a silent click does not cause a division by zero below.
    int click_peak = 1;
    for (int16_t v : click) click_peak = std::max(click_peak, std::abs(static_cast<int>(v)));
    const auto length = static_cast<int64_t>(click.size());
    int recorded_peak = 0;
    for (int64_t f = onset; f < std::min(rec.frames(), onset + length); ++f)
        recorded_peak = std::max(recorded_peak, rec.peak(f));
    const double gain = static_cast<double>(recorded_peak) / click_peak;
    // Whether click frame i would cross the threshold at the recorded level: with gain 0.5 and
    // threshold 100, a sample of 180 stays below it and 220 exceeds it.
    auto loud = [&](int64_t i) { return std::abs(click[static_cast<size_t>(i)]) * gain > threshold; };
    // The click's first and last frames above the threshold at this level.
    int64_t first_loud = 0;
    while (first_loud < length && !loud(first_loud)) ++first_loud;
    int64_t last_loud = length - 1;
    while (last_loud > first_loud && !loud(last_loud)) --last_loud;
    if (first_loud >= length) return shape;

    // Detection fires at the click's first loud frame, not its first frame: with first_loud 5, an
    // onset at 1000 means a start at 995.
    const int64_t start = onset - first_loud;
    constexpr int64_t kCompared = 48;
    // A tenth of the peak plus 4 sample steps, so a peak of 8000 allows 804. The constant keeps
    // rounding from failing a very quiet click.
    const double tolerance = 0.1 * recorded_peak + 4;
    bool matches = start >= 0 && start + kCompared <= rec.frames();
    for (int64_t i = 0; matches && i < kCompared && i < length; ++i) {
        const double expected = click[static_cast<size_t>(i)] * gain;
        // Compares the left channel only.
        const double got = rec.samples[static_cast<size_t>(start + i) * 2];
        matches = std::abs(got - expected) <= tolerance;
    }
    if (matches) {
        shape.first_frame = start;
        shape.kind = OnsetShape::Kind::Whole;
        return shape;
    }
    // The recorded click's last loud frame, where quiet_frames of quiet follow.
    int64_t end = onset;
    int64_t quiet = 0;
    for (int64_t f = onset; f < rec.frames() && quiet < quiet_frames; ++f) {
        if (rec.peak(f) > threshold) {
            end = f;
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    const int64_t recorded_span = end - onset;
    const int64_t whole_span = last_loud - first_loud;
    // A span longer than the click's own, with one frame of slack, cannot be just its tail and
    // stays Broken. With loud frames 5 to 200, a recording loud from 1000 to 1150 spans 150 of
    // 195, so the click is placed at 1150 - 200 = 950.
    if (recorded_span <= whole_span + 1) {
        shape.first_frame = end - last_loud;
        shape.kind = OnsetShape::Kind::Rebuilt;
    }
    return shape;
}

Dropouts find_dropouts(const Recording& rec, int64_t begin, int64_t end, int max_level, int64_t min_frames,
                       int channel) {
    Dropouts result;
    begin = std::max<int64_t>(begin, 0);
    end = std::min(end, rec.frames());
    int64_t run = 0;
    // Ends the current quiet run and counts it only if it is long enough: with min_frames 3, runs
    // of 2 and 5 give count 1 and 5 frames.
    auto close_run = [&] {
        if (run >= min_frames) {
            ++result.count;
            result.frames += run;
            result.longest = std::max(result.longest, run);
        }
        run = 0;
    };
    for (int64_t f = begin; f < end; ++f) {
        const int level =
            channel < 0
                ? rec.peak(f)
                : std::abs(static_cast<int>(rec.samples[static_cast<size_t>(f) * 2 + static_cast<size_t>(channel)]));
        if (level <= max_level) {
            ++run;
        } else {
            close_run();
        }
    }
    // Counts a run that is still open when the range ends.
    close_run();
    return result;
}

}  // namespace sfxd::bench
