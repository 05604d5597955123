#include "dsp/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <numeric>
#include <utility>

namespace sfxd::dsp {

struct ResamplerTable {
    size_t taps;
    size_t left;
    double cutoff;
    // (kPhases + 3) x taps; row q holds phase (q - 1) / kPhases. Rows start on
    // a cache line (taps is a multiple of 16 floats), so no vector load of a
    // row straddles two lines.
    std::vector<float> storage;
    float* rows = nullptr;
};

namespace {

constexpr size_t kHalfTaps = 32;  // taps each side at ratios up to 1
constexpr size_t kPhases = 64;    // table rows per input sample
// The window's side lobes decay slowly (about 6 dB an octave), so the stop
// band is only as deep as its first lobes, just past the transition: a
// pitched-up tone that lands a few kHz above the output's Nyquist meets them
// and folds back. beta 12.5 puts them near -122 dB (tones from 26 kHz out
// come back 124 dB down or more at every grid point; beta 10.5 let up to
// -106 dB through). Its transition is wider at the same taps, which the
// cutoff, raised from 0.90, pays for: 19 kHz out stays within 0.007 dB at
// any ratio, and 24.5 kHz out is stopped no worse than before.
constexpr double kBandwidth = 0.91;  // cutoff, as a fraction of the lower Nyquist
constexpr double kBeta = 12.5;       // Kaiser window: about -122 dB side lobes
// Beyond this ratio the filter stops growing (its cutoff still follows the
// ratio): bounds the table, the history and the work per output frame of
// absurd rates. Further up, the input between two windows is skipped.
constexpr double kMaxStretch = Resampler::kMaxStretch;

// Above this many times the filter's stretch, phases are not interpolated.
constexpr double kNearestPhaseRatio = 4.0;

// Cutoffs come from a fixed grid, Resampler::kGridSteps per octave of the
// ratio: a voice takes the grid cutoff at or below the one its ratio needs
// (so it never aliases; its top end is at most 2.1 % lower), and voices of
// nearby ratios share a table, so a random pitch per play designs nothing
// once its grid point has been used.
constexpr int kGridSteps = Resampler::kGridSteps;

// Tables no voice holds stay cached up to this many bytes: the grid points
// that pitches 0.5-3.0 of 44.1 or 48 kHz sounds use take under 2 MiB.
constexpr size_t kCacheBytes = 16u << 20;

// The Kaiser window's Bessel function as a polynomial in t = 1 - r^2:
// I0(beta sqrt(t)) = sum (beta^2 t / 4)^k / (k!)^2. Its terms are below 1e-21
// of the sum past k = 32 for this beta. Also valid a little below t = 0 (the
// window's smooth continuation past its ends), where the last samples of the
// window below lie.
struct KaiserSeries {
    static constexpr int kTerms = 33;
    double coefficient[kTerms];
    double inverse_i0_beta;
    KaiserSeries() {
        const double q = kBeta * kBeta / 4.0;
        double term = 1.0;
        double sum = 0.0;
        for (int k = 0; k < kTerms; ++k) {
            if (k > 0) term *= q / (static_cast<double>(k) * k);
            coefficient[k] = term;
            sum += term;
        }
        inverse_i0_beta = 1.0 / sum;
    }
    double window(double r) const {
        const double t = 1.0 - r * r;
        double sum = coefficient[kTerms - 1];
        for (int k = kTerms - 2; k >= 0; --k) sum = sum * t + coefficient[k];
        return sum * inverse_i0_beta;
    }
};

const KaiserSeries& kaiser() {
    static const KaiserSeries series;
    return series;
}

// A smooth even function sampled at (i - 1) / steps for i >= 0, read at any
// z >= 0 below its reach by cubic (Lagrange) interpolation.
class Tabulated {
public:
    template <typename F>
    Tabulated(double reach, size_t steps, F f) : steps_(static_cast<double>(steps)) {
        values_.resize(static_cast<size_t>(std::ceil(reach * steps_)) + 4);
        for (size_t i = 0; i < values_.size(); ++i) values_[i] = f((static_cast<double>(i) - 1.0) / steps_);
    }
    double at(double z) const {
        const double u = z * steps_;
        const size_t k = static_cast<size_t>(u);  // u >= 0: truncation is the floor, and no libm call
        const double mu = u - static_cast<double>(k);
        constexpr double kSixth = 1.0 / 6.0;
        const double a = mu * (mu - 1.0);
        const double b = (mu + 1.0) * (mu - 2.0);
        const double w0 = -a * (mu - 2.0) * kSixth;
        const double w1 = b * (mu - 1.0) * 0.5;
        const double w2 = -b * mu * 0.5;
        const double w3 = a * (mu + 1.0) * kSixth;
        return w0 * values_[k] + w1 * values_[k + 1] + w2 * values_[k + 2] + w3 * values_[k + 3];
    }

private:
    double steps_;
    std::vector<double> values_;
};

// The filter is h(x) = (1 / g) s(x / g) w(x / H) at x input samples from the
// output instant, for a grid stretch g (cutoff kBandwidth / g) and a window
// of half width H: s(y) = kBandwidth sinc(kBandwidth y), the Kaiser window
// w(r) = I0(beta sqrt(1 - r^2)) / I0(beta). The window is read from fine
// samples made once (about 0.05 ms, 4 KiB), the sine follows by rotation
// along each row: a grid point's table costs a few nanoseconds per
// coefficient, where evaluating the Bessel series and the sine for each took
// tens, and is as good (the resampler bench reads the same to 0.2 dB).
const Tabulated& kaiser_window() {
    static const Tabulated samples{1.0, 512, [](double r) { return kaiser().window(r); }};
    return samples;
}

double grid_stretch(int index) { return std::exp2(static_cast<double>(index) / kGridSteps); }

// The grid point at or above `stretch` (>= 1): its cutoff is at or below the
// one the stretch needs.
int grid_at_or_above(double stretch) {
    int k = static_cast<int>(std::ceil(kGridSteps * std::log2(std::max(stretch, 1.0))));
    while (grid_stretch(k) < stretch) ++k;
    while (k > 0 && grid_stretch(k - 1) >= stretch) --k;
    return k;
}

// The grid point at or below `stretch` (>= 1): a width within the cap.
int grid_at_or_below(double stretch) {
    int k = static_cast<int>(std::floor(kGridSteps * std::log2(std::max(stretch, 1.0))));
    while (k > 0 && grid_stretch(k) > stretch) --k;
    while (grid_stretch(k + 1) <= stretch) ++k;
    return k;
}

struct TableKey {
    int cut;    // grid index of the cutoff's stretch
    int width;  // grid index of the filter's width, at most `cut`
    bool operator==(const TableKey&) const = default;
};

std::shared_ptr<const ResamplerTable> build_table(TableKey key) {
    const double stretch = grid_stretch(key.cut);
    const double half = std::ceil(static_cast<double>(kHalfTaps) * grid_stretch(key.width) - 1e-9);
    const size_t half_taps = static_cast<size_t>(half);
    const size_t taps = (2 * half_taps + 15) / 16 * 16;  // whole vectors of 16
    auto table = std::make_shared<ResamplerTable>();
    table->taps = taps;
    table->left = half_taps - 1;
    table->cutoff = kBandwidth / stretch;
    constexpr size_t kLineFloats = 64 / sizeof(float);
    table->storage.assign((kPhases + 3) * taps + kLineFloats, 0.0f);
    const auto address = reinterpret_cast<uintptr_t>(table->storage.data());
    table->rows = table->storage.data() + (kLineFloats - address / sizeof(float) % kLineFloats) % kLineFloats;
    const Tabulated& window = kaiser_window();
    const double inverse_stretch = 1.0 / stretch;
    const double inverse_half = 1.0 / half;
    // The taps at and after each row's instant; those before it are the
    // mirror image, another row's (phase 1 - phase) taps after its instant.
    // Along a row x grows by 1, so sin(a x) follows by rotation from the
    // row's first tap (two libm calls a row, not one a tap).
    const double a = std::numbers::pi * kBandwidth * inverse_stretch;
    const double step_sin = std::sin(a);
    const double step_cos = std::cos(a);
    for (size_t q = 0; q < kPhases + 3; ++q) {
        const double phase = (static_cast<double>(q) - 1.0) / kPhases;
        float* row = table->rows + q * taps;
        // The first tap at or after the instant.
        const size_t first = table->left + (phase > 0.0 ? 1 : 0);
        double x = static_cast<double>(first) - static_cast<double>(table->left) - phase;
        double sin_ax = std::sin(a * x);
        double cos_ax = std::cos(a * x);
        for (size_t j = first; j < taps && x < half; ++j) {
            const double sinc = x == 0.0 ? kBandwidth : kBandwidth * sin_ax / (a * x);
            row[j] = static_cast<float>(sinc * window.at(x * inverse_half) * inverse_stretch);
            const double next_sin = sin_ax * step_cos + cos_ax * step_sin;
            cos_ax = cos_ax * step_cos - sin_ax * step_sin;
            sin_ax = next_sin;
            x += 1.0;
        }
    }
    for (size_t q = 0; q < kPhases + 3; ++q) {
        const double phase = (static_cast<double>(q) - 1.0) / kPhases;
        float* row = table->rows + q * taps;
        const float* mirror = table->rows + (kPhases + 2 - q) * taps;
        for (size_t j = 0; j < taps; ++j) {
            const double x = static_cast<double>(j) - static_cast<double>(table->left) - phase;
            if (x >= 0.0) break;
            // -x = j' - left - (1 - phase), j' = 2 left + 1 - j
            if (-x < half) row[j] = mirror[2 * table->left + 1 - j];
        }
    }
    return table;
}

size_t table_bytes(const ResamplerTable& table) { return table.storage.capacity() * sizeof(float) + sizeof table; }

// The tables made so far, shared by every voice of their grid point. Main
// thread only, but locked so that two mixers' callers could never race.
struct TableCache {
    struct Entry {
        TableKey key;
        std::shared_ptr<const ResamplerTable> table;
        uint64_t used;  // when last handed out
    };
    std::mutex lock;
    std::vector<Entry> entries;
    size_t bytes = 0;
    uint64_t clock = 0;
};

TableCache& cache() {
    static TableCache tables;
    return tables;
}

std::shared_ptr<const ResamplerTable> shared_table(TableKey key) {
    TableCache& c = cache();
    std::lock_guard guard(c.lock);
    ++c.clock;
    for (TableCache::Entry& entry : c.entries) {
        if (entry.key == key) {
            entry.used = c.clock;
            return entry.table;
        }
    }
    auto made = build_table(key);
    c.bytes += table_bytes(*made);
    c.entries.push_back({key, made, c.clock});
    // Over the budget, the least recently used tables that no voice holds go
    // (a held one is freed with its last voice).
    while (c.bytes > kCacheBytes) {
        auto oldest = c.entries.end();
        for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
            if (it->table.use_count() == 1 && (oldest == c.entries.end() || it->used < oldest->used)) oldest = it;
        }
        if (oldest == c.entries.end()) break;
        c.bytes -= table_bytes(*oldest->table);
        c.entries.erase(oldest);
    }
    return made;
}

using v8sf = float __attribute__((vector_size(32)));

// `n` is a multiple of 8. Vectors stay local: none crosses a call.
[[gnu::always_inline]] inline float dot(const float* a, const float* b, size_t n) {
    v8sf acc = {0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < n; i += 8) {
        v8sf x;
        v8sf y;
        std::memcpy(&x, a + i, sizeof x);
        std::memcpy(&y, b + i, sizeof y);
        acc += x * y;
    }
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

using v4sf = float __attribute__((vector_size(16)));

// The sums of a, b, c, d to out[0..3], folded pairwise (the same order
// whatever the frames' grouping, so the output is bit for bit the same).
[[gnu::always_inline]] inline void sum4(const v8sf& a, const v8sf& b, const v8sf& c, const v8sf& d, float* out,
                                        size_t count) {
    const v8sf ab = __builtin_shufflevector(a, b, 0, 8, 1, 9, 4, 12, 5, 13) +
                    __builtin_shufflevector(a, b, 2, 10, 3, 11, 6, 14, 7, 15);  // a b a b | a b a b
    const v8sf cd = __builtin_shufflevector(c, d, 0, 8, 1, 9, 4, 12, 5, 13) +
                    __builtin_shufflevector(c, d, 2, 10, 3, 11, 6, 14, 7, 15);
    const v8sf abcd = __builtin_shufflevector(ab, cd, 0, 1, 8, 9, 4, 5, 12, 13) +
                      __builtin_shufflevector(ab, cd, 2, 3, 10, 11, 6, 7, 14, 15);  // a b c d | a b c d
    const v4sf sums = __builtin_shufflevector(abcd, abcd, 0, 1, 2, 3) + __builtin_shufflevector(abcd, abcd, 4, 5, 6, 7);
    std::memcpy(out, &sums, count * sizeof(float));
}

using v16sf = float __attribute__((vector_size(64)));

template <size_t Lanes>
struct Vector;
template <>
struct Vector<8> {
    using type = v8sf;
    [[gnu::always_inline]] static void fold(const v8sf& v, v8sf& out) { out = v; }
};
template <>
struct Vector<16> {
    using type = v16sf;
    [[gnu::always_inline]] static void fold(const v16sf& v, v8sf& out) {
        out = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7) +
              __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
    }
};

// One output frame's place in the table: four rows around its phase and their
// cubic (Lagrange) weights, and the first history frame of its window.
struct Instant {
    const float* row[4];
    float w[4];
    size_t first;
};

// Two output frames at once, each the dot product of its history window with
// coefficients interpolated between its four rows, for one or two channels:
// four independent chains of sums, so one frame's adds overlap the other's,
// and each block of Lanes coefficients goes straight into the dot products,
// never through memory. `n` is a multiple of Lanes; writes Channels values a
// frame to out[0..] and out[Channels..].
template <size_t Channels, size_t Lanes>
[[gnu::always_inline]] inline void dot_pair(const Instant& a, const Instant& b, const float* history, size_t stride,
                                            size_t n, float* out) {
    using V = typename Vector<Lanes>::type;
    const V zero = {};
    V a0 = zero;
    V a1 = zero;
    V b0 = zero;
    V b1 = zero;
    const float* ha = history + a.first;
    const float* hb = history + b.first;
    // Each frame's four rows lie `n` floats apart: one pointer a frame.
    const float* ra = a.row[0];
    const float* rb = b.row[0];
    for (size_t i = 0; i < n; i += Lanes) {
        V p, q, r, s, x;
        std::memcpy(&p, ra + i, sizeof p);
        std::memcpy(&q, ra + n + i, sizeof q);
        std::memcpy(&r, ra + 2 * n + i, sizeof r);
        std::memcpy(&s, ra + 3 * n + i, sizeof s);
        const V ka = a.w[0] * p + a.w[1] * q + a.w[2] * r + a.w[3] * s;
        std::memcpy(&p, rb + i, sizeof p);
        std::memcpy(&q, rb + n + i, sizeof q);
        std::memcpy(&r, rb + 2 * n + i, sizeof r);
        std::memcpy(&s, rb + 3 * n + i, sizeof s);
        const V kb = b.w[0] * p + b.w[1] * q + b.w[2] * r + b.w[3] * s;
        std::memcpy(&x, ha + i, sizeof x);
        a0 += ka * x;
        std::memcpy(&x, hb + i, sizeof x);
        b0 += kb * x;
        if constexpr (Channels == 2) {
            std::memcpy(&x, ha + stride + i, sizeof x);
            a1 += ka * x;
            std::memcpy(&x, hb + stride + i, sizeof x);
            b1 += kb * x;
        }
    }
    v8sf fa0, fa1, fb0, fb1;
    Vector<Lanes>::fold(a0, fa0);
    Vector<Lanes>::fold(a1, fa1);
    Vector<Lanes>::fold(b0, fb0);
    Vector<Lanes>::fold(b1, fb1);
    // Frame a's channels, then frame b's, as the output lays them out.
    if constexpr (Channels == 2) {
        sum4(fa0, fa1, fb0, fb1, out, 4);
    } else {
        sum4(fa0, fb0, fa1, fb1, out, 2);
    }
}

}  // namespace

Result<Resampler> Resampler::create(uint16_t channels, uint32_t in_rate, uint32_t out_rate, Kernel kernel,
                                    double widest) {
    if (channels == 0 || in_rate == 0 || out_rate == 0) return fail("resampler needs channels and non-zero rates");
    Resampler r;
    const uint32_t divisor = std::gcd(in_rate, out_rate);
    r.channels_ = channels;
    r.num_ = in_rate / divisor;
    r.den_ = out_rate / divisor;
    r.step_whole_ = r.num_ / r.den_;
    r.step_frac_ = r.num_ % r.den_;
    const double ratio = static_cast<double>(in_rate) / out_rate;
    const int cut = grid_at_or_above(ratio);
    const TableKey key{cut, std::min(cut, grid_at_or_below(std::clamp(widest, 1.0, kMaxStretch)))};
    const double stretch = grid_stretch(key.width);
    r.table_ = shared_table(key);
    r.taps_ = r.table_->taps;
    r.left_ = r.table_->left;
    r.right_ = r.taps_ - r.left_ - 1;
    // Room for the filter twice over and a little more: compaction moves at most
    // one filter's worth and then has at least that much room again, so its cost
    // per input frame stays under one copy. Bounded by the widest filter, not by
    // the ratio: input beyond what the next window needs is never stored.
    r.capacity_ = 2 * r.taps_ + 512;
    r.history_.assign(r.capacity_ * channels, 0.0f);
    r.coefs_.assign(r.taps_, 0.0f);
    r.phase_scale_ = static_cast<double>(kPhases) / r.den_;
    r.produce_ = pick_produce(kernel);
    // Far past the widest filter an output frame spans thousands of input
    // frames: the nearest of the table's phases (off by 1/128 of an input
    // frame at most) is as good as an interpolated one, at a third of the work.
    r.nearest_ = ratio > kNearestPhaseRatio * stretch;
    // Silence before the start, so the first output instant is input frame 0.
    r.filled_ = r.left_;
    r.index_ = r.left_;
    return r;
}

double Resampler::cutoff() const { return table_->cutoff; }

size_t Resampler::cached_table_bytes() {
    TableCache& c = cache();
    std::lock_guard guard(c.lock);
    return c.bytes;
}

uint64_t Resampler::expected_output(uint64_t input_frames) const {
    const uint64_t whole = input_frames / num_;
    const uint64_t rest = input_frames % num_;
    return whole * den_ + (rest * den_ + num_ - 1) / num_;
}

size_t Resampler::input_for_output(size_t out_frames) const {
    return static_cast<size_t>((static_cast<uint64_t>(out_frames) * num_ + den_ - 1) / den_) + 1;
}

uint64_t Resampler::unused_input() const {
    const size_t start = index_ - left_;  // the next window's first frame
    return start > filled_ ? start - filled_ : 0;
}

void Resampler::skip_input(uint64_t frames) noexcept {
    // Everything held lies before the next window: none of it is needed.
    frames = std::min(frames, unused_input());
    if (frames == 0 && index_ - left_ < filled_) return;
    index_ -= filled_ + static_cast<size_t>(frames);
    filled_ = 0;
}

void Resampler::skip_output(size_t frames) noexcept {
    // The instants of `frames` steps at once: whole steps plus the carries of
    // the fractions, as step_frames() would add them one by one.
    const uint64_t fraction = frac_ + static_cast<uint64_t>(frames) * step_frac_;
    index_ += static_cast<size_t>(static_cast<uint64_t>(frames) * step_whole_ + fraction / den_);
    frac_ = static_cast<uint32_t>(fraction % den_);
}

size_t Resampler::input_wanted() const {
    const size_t end = index_ + right_ + 1;  // one past the next window's last frame
    return end > filled_ ? end - filled_ : 0;
}

void Resampler::compact() noexcept {
    // Only called with the next window's start inside what is held.
    const size_t drop = std::min(index_ - left_, filled_);
    if (drop == 0) return;
    for (size_t c = 0; c < channels_; ++c) {
        float* h = history_.data() + c * capacity_;
        std::memmove(h, h + drop, (filled_ - drop) * sizeof(float));
    }
    filled_ -= drop;
    index_ -= drop;
}

// The next output instant: `ratio` input frames on, as a whole step and a
// fraction over den_.
[[gnu::always_inline]] inline void Resampler::next_instant() noexcept {
    index_ += step_whole_;
    frac_ += step_frac_;
    if (frac_ >= den_) {
        frac_ -= den_;
        ++index_;
    }
}

// Where output frame `index`, `frac` reads the table: the four rows around its
// phase and their cubic (Lagrange) weights.
[[gnu::always_inline]] inline void locate(const float* rows, size_t taps, double phase_scale, size_t first,
                                          uint32_t frac, Instant& at) {
    const double position = static_cast<double>(frac) * phase_scale;
    const size_t q = static_cast<size_t>(position);
    const float mu = static_cast<float>(position - static_cast<double>(q));
    constexpr float kSixth = 1.0f / 6.0f;
    const float a = mu * (mu - 1.0f);
    const float b = (mu + 1.0f) * (mu - 2.0f);
    at.w[0] = -a * (mu - 2.0f) * kSixth;
    at.w[1] = b * (mu - 1.0f) * 0.5f;
    at.w[2] = -b * mu * 0.5f;
    at.w[3] = a * (mu + 1.0f) * kSixth;
    at.row[0] = rows + q * taps;  // phase (q - 1) / kPhases
    at.row[1] = at.row[0] + taps;
    at.row[2] = at.row[1] + taps;
    at.row[3] = at.row[2] + taps;
    at.first = first;
}

// Output frames, one per step. Mono and stereo (the usual voices) go two
// frames a turn through dot_pair() with vectors of Lanes floats; a frame
// alone (the last of the room or of the input held) takes the same path
// paired with itself, so how the work is cut never changes a bit of the
// output. Wider voices and the nearest-phase case interpolate each frame's
// coefficients once into scratch, then one dot product per channel. Compiled
// for the baseline, for AVX2 with FMA and for AVX-512.
template <size_t Lanes>
[[gnu::always_inline]] inline size_t Resampler::produce_frames(Resampler& r, float* out, size_t room) noexcept {
    const size_t channels = r.channels_;
    const size_t taps = r.taps_;
    const float* rows = r.table_->rows;
    const float* history = r.history_.data();
    size_t produced = 0;
    if (channels <= 2 && !r.nearest_) {
        Instant a;
        Instant b;
        float pair[4];
        while (produced < room && r.index_ + r.right_ < r.filled_) {
            locate(rows, taps, r.phase_scale_, r.index_ - r.left_, r.frac_, a);
            r.next_instant();
            const bool both = produced + 1 < room && r.index_ + r.right_ < r.filled_;
            if (both) {
                locate(rows, taps, r.phase_scale_, r.index_ - r.left_, r.frac_, b);
                r.next_instant();
            }
            float* frame = out + produced * channels;
            // A lone frame is written to the pair's scratch, then copied.
            float* to = both ? frame : pair;
            if (channels == 1) {
                dot_pair<1, Lanes>(a, both ? b : a, history, r.capacity_, taps, to);
            } else {
                dot_pair<2, Lanes>(a, both ? b : a, history, r.capacity_, taps, to);
            }
            if (!both) std::memcpy(frame, pair, channels * sizeof(float));
            produced += both ? 2 : 1;
        }
        return produced;
    }
    float* coefs = r.coefs_.data();
    while (produced < room && r.index_ + r.right_ < r.filled_) {
        const size_t first = r.index_ - r.left_;
        const float* weights = coefs;
        if (r.nearest_) {
            const double position = static_cast<double>(r.frac_) * r.phase_scale_;
            weights = rows + (static_cast<size_t>(position + 0.5) + 1) * taps;  // row q + 1: phase q / kPhases
        } else {
            Instant at;
            locate(rows, taps, r.phase_scale_, first, r.frac_, at);
            for (size_t j = 0; j < taps; ++j) {
                coefs[j] =
                    at.w[0] * at.row[0][j] + at.w[1] * at.row[1][j] + at.w[2] * at.row[2][j] + at.w[3] * at.row[3][j];
            }
        }
        for (size_t c = 0; c < channels; ++c) {
            out[produced * channels + c] = dot(weights, history + c * r.capacity_ + first, taps);
        }
        ++produced;
        r.next_instant();
    }
    return produced;
}

size_t Resampler::produce_portable(Resampler& r, float* out, size_t room) noexcept {
    return produce_frames<8>(r, out, room);
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) size_t Resampler::produce_wide(Resampler& r, float* out, size_t room) noexcept {
    return produce_frames<8>(r, out, room);
}

__attribute__((target("avx512f,avx2,fma"))) size_t Resampler::produce_widest(Resampler& r, float* out,
                                                                             size_t room) noexcept {
    return produce_frames<16>(r, out, room);
}
#endif

Resampler::Produce Resampler::pick_produce(Kernel kernel) {
    // Chosen once per voice on the main thread (no ifunc: resolvers run before
    // a sanitizer's runtime is up).
    if (kernel == Kernel::portable) return produce_portable;
#if defined(__x86_64__)
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (kernel == Kernel::best && avx2 && __builtin_cpu_supports("avx512f")) return produce_widest;
    if (avx2) return produce_wide;
#endif
    return produce_portable;
}

void Resampler::process(const float* in, size_t& in_frames, float* out, size_t& out_frames) noexcept {
    run(produce_, in, in_frames, out, out_frames);
}

void Resampler::advance(const float* in, size_t& in_frames, size_t& out_frames) noexcept {
    run(step_frames, in, in_frames, nullptr, out_frames);
}

// The instants of process() without their output: the same input taken, the
// same state left behind, no coefficients and no dot products.
size_t Resampler::step_frames(Resampler& r, float*, size_t room) noexcept {
    size_t produced = 0;
    while (produced < room && r.index_ + r.right_ < r.filled_) {
        ++produced;
        r.next_instant();
    }
    return produced;
}

// Interleaved input frames into the planar history, one channel every
// capacity_ floats from `to`. A mono block is one copy; a stereo one is split
// four frames at a time in one pass over the input, where a strided pass per
// channel read it twice, a float at a time.
void Resampler::deinterleave(const float* from, size_t frames, float* to) const noexcept {
    if (channels_ == 1) {
        std::memcpy(to, from, frames * sizeof(float));
        return;
    }
    if (channels_ == 2) {
        float* left = to;
        float* right = to + capacity_;
        size_t f = 0;
        for (; f + 4 <= frames; f += 4) {
            v4sf x;
            v4sf y;
            std::memcpy(&x, from + 2 * f, sizeof x);
            std::memcpy(&y, from + 2 * f + 4, sizeof y);
            const v4sf l = __builtin_shufflevector(x, y, 0, 2, 4, 6);
            const v4sf r = __builtin_shufflevector(x, y, 1, 3, 5, 7);
            std::memcpy(left + f, &l, sizeof l);
            std::memcpy(right + f, &r, sizeof r);
        }
        for (; f < frames; ++f) {
            left[f] = from[2 * f];
            right[f] = from[2 * f + 1];
        }
        return;
    }
    for (size_t c = 0; c < channels_; ++c) {
        float* h = to + c * capacity_;
        const float* src = from + c;
        for (size_t f = 0; f < frames; ++f) h[f] = src[f * channels_];
    }
}

void Resampler::run(Produce produce, const float* in, size_t& in_frames, float* out, size_t& out_frames) noexcept {
    const size_t channels = channels_;
    size_t consumed = 0;
    size_t produced = 0;
    for (;;) {
        produced += produce(*this, out == nullptr ? nullptr : out + produced * channels, out_frames - produced);
        if (produced == out_frames || consumed == in_frames) break;
        // Above the widest filter the instants are further apart than a window:
        // input between two windows is passed over, not stored.
        if (const uint64_t gap = unused_input(); gap > 0 || index_ - left_ == filled_) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(gap, in_frames - consumed));
            skip_input(n);
            consumed += n;
            if (consumed == in_frames) break;
        }
        if (filled_ == capacity_) compact();
        const size_t n = std::min(in_frames - consumed, capacity_ - filled_);
        deinterleave(in + consumed * channels, n, history_.data() + filled_);
        filled_ += n;
        consumed += n;
    }
    in_frames = consumed;
    out_frames = produced;
}

}  // namespace sfxd::dsp
