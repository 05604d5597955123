#include "dsp/mixer.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <utility>

#include "dsp/voice.hpp"

// Threading. Two lock-free lists join the main thread and the output worker:
// `pending` carries new voices to the worker (main pushes, the worker takes the
// whole list with one exchange), `finished` carries ended voices back (the
// worker pushes, the main thread takes the whole list and frees it). Each list
// has a single consumer that only ever exchanges the head, so a plain CAS push
// has no ABA hazard. Everything a voice needs is allocated before it is pushed
// and freed after it comes back, both on the main thread; the worker keeps the
// active voices in a list of its own and touches nothing else but atomics.
//
// A sink's controls are atomics the worker reads once per block. Its state is
// shared by the sink and by each of its voices until that voice is reclaimed;
// only the main thread changes that ownership count, under the mixer's lock,
// which the worker never takes.

namespace sfxd::dsp {

struct SinkState {
    std::atomic<float> volume{1.0f};
    // stop() bumps the epoch; a voice stops when it differs from the epoch at
    // its append, so sounds appended after a stop still play.
    std::atomic<uint32_t> stop_epoch{0};
    std::atomic<size_t> unfinished{0};
    // Main thread only, under the mixer's lock from here on.
    size_t owners = 1;  // the sink, its unreclaimed voices, and the ended list while on it
    uint64_t id = 0;
    bool reports_end = false;  // the sink asked for it and has not been released
    bool recorded = false;     // on the mixer's ended list
    SinkState* next_ended = nullptr;
};

static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<size_t>::is_always_lock_free);

namespace {

struct VoiceNode {
    std::unique_ptr<Voice> voice;
    SinkState* sink;
    uint32_t epoch;
    size_t footprint_bytes = 0;
    VoiceNode* next = nullptr;
    float loudness = 0.0f;  // the worker's: what the voice contributed when last ordered
};

// What a voice adds to the mix: its sink's volume times its measured level.
// A voice not heard yet ranks by its volume alone (as if at full scale), so
// that a new sound is heard first and measured.
float contribution(const VoiceNode& node, float volume) noexcept {
    const float level = node.voice->level();
    return level < 0.0f ? volume : volume * level;
}

// The list counts as loudest first while no voice contributes more than this
// factor (3 dB) over the quietest before it: levels that waver a little do
// not sort it again at every block.
constexpr float kOrderSlack = 1.41f;

// Below this many voices unheard in a block, their time is not measured: it
// is within the clock's noise, and matters only when there are many.
constexpr size_t kUnheardMeasured = 64;

// After a block that ran out of time, voices that add nothing are spared for
// this many blocks (0.37 s at 44.1 kHz) before a block tries them all again:
// loops of silence at a high gain then cost one render a block, not the
// whole budget.
constexpr size_t kSpareBlocks = 64;

// The sink's controls as the worker reads them for one block of the voice.
Voice::Controls controls_of(const VoiceNode& node) noexcept {
    return {node.sink->volume.load(std::memory_order_relaxed),
            node.sink->stop_epoch.load(std::memory_order_relaxed) != node.epoch};
}

// Main thread only (relaxed atomics so that a test's own threads may read them).
std::atomic<uint64_t> g_reclaimed_sounds{0};
std::atomic<uint64_t> g_reclaimed_bytes{0};
std::atomic<uint64_t> g_next_sink_id{1};

void push(std::atomic<VoiceNode*>& list, VoiceNode* node) noexcept {
    VoiceNode* head = list.load(std::memory_order_relaxed);
    do {
        node->next = head;
    // Sequentially consistent so that an append and the worker's going idle
    // are seen in one order (see Mixer::enter_idle).
    } while (!list.compare_exchange_weak(head, node, std::memory_order_seq_cst, std::memory_order_relaxed));
}

void drop_owner(SinkState* sink) {
    if (--sink->owners == 0) delete sink;
}

// Frees a chain of nodes and their voices (sources, resamplers) on the main thread.
// `on_freed` sees each node's sink state before the node lets go of it.
template <typename OnFreed>
size_t free_chain(VoiceNode* node, OnFreed&& on_freed) {
    size_t count = 0;
    size_t bytes = 0;
    while (node != nullptr) {
        VoiceNode* next = node->next;
        on_freed(node->sink);
        bytes += node->footprint_bytes;
        drop_owner(node->sink);
        delete node;
        node = next;
        ++count;
    }
    g_reclaimed_sounds.fetch_add(count, std::memory_order_relaxed);
    g_reclaimed_bytes.fetch_add(bytes, std::memory_order_relaxed);
    return count;
}

size_t free_chain(VoiceNode* node) {
    return free_chain(node, [](SinkState*) {});
}

// A vDSO call: no system call, fine on the worker.
uint64_t monotonic_ns(void*) noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

// kMixBudget of the duration of `frames` frames at `rate`.
uint64_t block_budget_ns(size_t frames, uint32_t rate) noexcept {
    if (rate == 0) return UINT64_MAX;  // no time to keep
    return static_cast<uint64_t>(static_cast<double>(frames) * 1e9 * Mixer::kMixBudget / rate);
}

// Stable merge of two lists, loudest first; ties keep `a` (the earlier) first.
VoiceNode* merge_loudest(VoiceNode* a, VoiceNode* b) noexcept {
    VoiceNode* result = nullptr;
    VoiceNode** tail = &result;
    while (a != nullptr && b != nullptr) {
        VoiceNode*& taken = b->loudness > a->loudness ? b : a;
        *tail = taken;
        tail = &taken->next;
        taken = taken->next;
    }
    *tail = a != nullptr ? a : b;
    return result;
}

// Orders the worker's list loudest first: a bottom-up merge sort on the list
// itself, so it needs no scratch (nothing to size or allocate) and is stable
// (equal voices keep their order from block to block). O(n log n).
VoiceNode* sort_loudest_first(VoiceNode* list) noexcept {
    VoiceNode* bins[64] = {};  // bin i: a sorted run of 2^i nodes
    while (list != nullptr) {
        VoiceNode* run = list;
        list = list->next;
        run->next = nullptr;
        run->loudness = contribution(*run, run->sink->volume.load(std::memory_order_relaxed));
        size_t i = 0;
        for (; i < 63 && bins[i] != nullptr; ++i) {
            run = merge_loudest(bins[i], run);
            bins[i] = nullptr;
        }
        bins[i] = merge_loudest(bins[i], run);
    }
    VoiceNode* sorted = nullptr;
    for (VoiceNode* bin : bins) sorted = merge_loudest(bin, sorted);
    return sorted;
}

}  // namespace

struct Mixer::Impl {
    Impl(uint16_t channels, uint32_t rate) : stage(channels, rate) {}

    std::atomic<VoiceNode*> pending{nullptr};
    // The worker's sleep while nothing plays, and the pipe that ends it.
    std::atomic<bool> idle{false};
    std::atomic<int> wakeup_fd{-1};
    std::atomic<VoiceNode*> finished{nullptr};
    VoiceNode* active = nullptr;  // the worker's own

    // The per-block time budget (worker side, but for the clock set before it starts).
    Mixer::MixClock clock = monotonic_ns;
    void* clock_context = nullptr;
    bool out_of_order = false;  // the list is not loudest first: sort at the next block
    size_t active_count = 0;    // voices on `active`
    // What one unheard voice costs, measured in blocks where many were: the
    // budget keeps this much for each voice still to go, so that the block
    // as a whole, unheard voices included, stays within it.
    uint64_t unheard_ns = 0;
    // Blocks left in which voices that add nothing are spared (the mix ran
    // out of time lately), and which of them is heard in this one.
    size_t spare_blocks = 0;
    size_t silent_probe = 0;
    MasterStage stage;          // the worker's, configured before it starts

    std::mutex lock;      // main-thread side only
    size_t attached = 0;  // voices appended and not yet reclaimed
    // Sinks recorded for take_ended_sinks, oldest first, linked through their
    // states; the list holds one owner of each.
    SinkState* ended_head = nullptr;
    SinkState** ended_tail = &ended_head;

    // Worker side: moves the voices appended since the last block behind
    // the active ones, in append order.
    void adopt_pending() noexcept {
        VoiceNode* incoming = pending.exchange(nullptr, std::memory_order_acquire);
        if (incoming == nullptr) return;
        // The list arrives newest first.
        VoiceNode* ordered = nullptr;
        while (incoming != nullptr) {
            VoiceNode* next = incoming->next;
            incoming->next = ordered;
            ordered = incoming;
            incoming = next;
            ++active_count;
        }
        VoiceNode** tail = &active;
        while (*tail != nullptr) tail = &(*tail)->next;
        *tail = ordered;
        out_of_order = true;  // placed by loudness before they are first mixed
    }

    // Worker side: unlinks the ended voice at `*link` and hands it back to
    // the main thread.
    void retire(VoiceNode** link) noexcept {
        VoiceNode* node = *link;
        *link = node->next;
        --active_count;
        node->sink->unfinished.fetch_sub(1, std::memory_order_acq_rel);
        push(finished, node);
    }

    // Under `lock`.
    void record_if_ended(SinkState* sink) {
        if (!sink->reports_end || sink->recorded) return;
        if (sink->unfinished.load(std::memory_order_acquire) != 0) return;
        sink->recorded = true;
        ++sink->owners;
        sink->next_ended = nullptr;
        *ended_tail = sink;
        ended_tail = &sink->next_ended;
    }

    // Under `lock`: frees whatever the worker has handed back, and records the
    // sinks whose last sound was among it.
    void reclaim() {
        attached -= free_chain(finished.exchange(nullptr, std::memory_order_acquire),
                               [this](SinkState* sink) { record_if_ended(sink); });
    }

    // Under `lock`: the oldest recorded sink's id, or 0 when none is left.
    uint64_t take_ended() {
        SinkState* sink = ended_head;
        if (sink == nullptr) return 0;
        ended_head = sink->next_ended;
        if (ended_head == nullptr) ended_tail = &ended_head;
        sink->recorded = false;
        const uint64_t id = sink->id;
        drop_owner(sink);
        return id;
    }
};

Mixer::Mixer(uint16_t channels, uint32_t sample_rate)
    : channels_(channels), sample_rate_(sample_rate), impl_(std::make_unique<Impl>(channels, sample_rate)) {}

Mixer::~Mixer() {
    // Every sink is gone (each held the mixer) and the worker no longer mixes.
    free_chain(impl_->pending.exchange(nullptr, std::memory_order_acquire));
    free_chain(std::exchange(impl_->active, nullptr));
    free_chain(impl_->finished.exchange(nullptr, std::memory_order_acquire));
    while (impl_->take_ended() != 0) {
    }
}

void Mixer::reclaim_finished() {
    std::lock_guard guard(impl_->lock);
    impl_->reclaim();
}

size_t Mixer::take_ended_sinks(std::span<uint64_t> ids) {
    std::lock_guard guard(impl_->lock);
    impl_->reclaim();
    size_t taken = 0;
    while (taken < ids.size()) {
        const uint64_t id = impl_->take_ended();
        if (id == 0) break;
        ids[taken++] = id;
    }
    return taken;
}

ReclaimTally reclaimed_so_far() {
    return {g_reclaimed_sounds.load(std::memory_order_relaxed), g_reclaimed_bytes.load(std::memory_order_relaxed)};
}

size_t Mixer::attached_sounds() const {
    std::lock_guard guard(impl_->lock);
    impl_->reclaim();
    return impl_->attached;
}

bool Mixer::enter_idle() noexcept {
    Impl& m = *impl_;
    // With these and the append's push and load all sequentially consistent,
    // either that append sees `idle` and wakes the worker, or this load sees
    // its sound.
    m.idle.store(true, std::memory_order_seq_cst);
    if (m.pending.load(std::memory_order_seq_cst) == nullptr) {
        m.stage.sleep();
        return true;
    }
    m.idle.store(false, std::memory_order_relaxed);
    return false;
}

void Mixer::leave_idle() noexcept { impl_->idle.store(false, std::memory_order_relaxed); }

bool Mixer::worker_asleep() const noexcept { return impl_->idle.load(std::memory_order_relaxed); }

void Mixer::set_mix_clock(MixClock clock, void* context) noexcept {
    impl_->clock = clock != nullptr ? clock : monotonic_ns;
    impl_->clock_context = context;
}

void Mixer::set_output_limit(float ceiling, std::shared_ptr<LaneHeadroom> headroom) noexcept {
    impl_->stage.set_ceiling(ceiling);
    impl_->stage.share_headroom(std::move(headroom));
}

const std::shared_ptr<LaneHeadroom>& Mixer::headroom() const noexcept { return impl_->stage.headroom(); }

void Mixer::set_wakeup_fd(int fd) noexcept { impl_->wakeup_fd.store(fd, std::memory_order_relaxed); }

size_t Mixer::mix(float* out, size_t frames) noexcept {
    Impl& m = *impl_;
    m.adopt_pending();
    if (m.active == nullptr || frames == 0) {
        m.stage.rest(frames);
        return 0;
    }

    const size_t channels = channels_;
    for (size_t done = 0; done < frames;) {
        const size_t block = std::min(frames - done, Voice::kBlockFrames);
        float* target = out + done * channels;
        const uint64_t budget_ns = block_budget_ns(block, sample_rate_);
        const uint64_t start = m.clock(m.clock_context);
        // The list is kept loudest first (by what each voice contributes), so
        // that whenever time runs out it is the quietest voices that go
        // unheard. It is sorted again only when a voice came or the last
        // block found the order broken: nothing to do while it holds.
        if (m.out_of_order) {
            m.active = sort_loudest_first(m.active);
            m.out_of_order = false;
        }
        float quietest = std::numeric_limits<float>::infinity();
        bool over = false;
        size_t silent_seen = 0;  // voices that add nothing, while overloaded
        uint64_t over_at = 0;
        size_t unheard = 0;
        size_t remaining = m.active_count;  // voices not yet mixed in this block
        // The loudest voice measured (that adds something) is heard whatever
        // the clock says: voices not measured yet rank by volume and may come
        // before it, and were they many it would otherwise be lost until they
        // all were heard.
        bool measured_heard = false;
        bool covered = false;  // the first voice heard writes the block, the others add
        VoiceNode** link = &m.active;
        while (VoiceNode* node = *link) {
            const Voice::Controls controls = controls_of(*node);
            const bool measured = node->voice->level() >= 0.0f;
            const bool adds = contribution(*node, controls.volume) > 0.0f;
            // While the mix is overloaded, voices that add nothing (measured
            // silent, or muted) are not worth the budget: they move on
            // unheard, but for one a block in turn, which is heard and so
            // measured again, in case it sounds by now.
            bool spared = false;
            if (m.spare_blocks > 0 && measured && !adds) spared = silent_seen++ != m.silent_probe;
            // The first voice is always heard (unless spared: it adds
            // nothing); past the budget (which keeps time for the voices
            // still to go), the rest only move on.
            if (!over && !spared && link != &m.active) {
                const uint64_t now = m.clock(m.clock_context);
                if (now - start + remaining * m.unheard_ns > budget_ns) {
                    over = true;
                    over_at = now;
                }
            }
            const bool loudest_measured = measured && adds && !measured_heard;
            const bool heard = !spared && (!over || loudest_measured);
            if (heard && measured && adds) measured_heard = true;
            if (!heard && over) ++unheard;
            const Voice::Rendered rendered = heard ? node->voice->render(target, block, !covered, controls)
                                                   : node->voice->advance(block, controls);
            if (!covered && heard && rendered.frames > 0) {
                std::fill(target + rendered.frames * channels, target + block * channels, 0.0f);
                covered = true;
            }
            --remaining;
            // As measured in this block, so that the next one is in order.
            const float loudness = contribution(*node, controls.volume);
            if (loudness > quietest * kOrderSlack) m.out_of_order = true;
            quietest = std::min(quietest, loudness);
            if (rendered.ended) {
                m.retire(link);
            } else {
                link = &node->next;
            }
        }
        // Overloaded for the next kSpareBlocks blocks when this one ran out
        // of time, then tried again at full effort.
        if (over) {
            m.spare_blocks = kSpareBlocks;
        } else if (m.spare_blocks > 0) {
            --m.spare_blocks;
        }
        m.silent_probe = silent_seen > 0 ? (m.silent_probe + 1) % silent_seen : 0;
        if (unheard >= kUnheardMeasured) {
            // Taken at once when it rises (the budget must hold from the next
            // block on), but at most fourfold per block, and a quarter of the
            // way when it falls: one block where the worker was preempted
            // does not leave the next ones with nothing heard.
            const uint64_t per_voice = (m.clock(m.clock_context) - over_at) / unheard;
            if (per_voice >= m.unheard_ns) {
                m.unheard_ns = m.unheard_ns == 0 ? per_voice : std::min(per_voice, 4 * m.unheard_ns);
            } else {
                m.unheard_ns -= (m.unheard_ns - per_voice) / 4;
            }
        }
        if (!covered) std::fill(target, target + block * channels, 0.0f);
        done += block;
    }
    // The whole fill is summed: the stage sees all of it at once, and the
    // conversion to the device format gets nothing at or over full scale.
    m.stage.process(out, frames);
    return frames;
}

size_t Mixer::advance(size_t frames) noexcept {
    Impl& m = *impl_;
    m.adopt_pending();
    if (m.active == nullptr || frames == 0) return 0;
    for (size_t done = 0; done < frames && m.active != nullptr;) {
        const size_t block = std::min(frames - done, Voice::kBlockFrames);
        VoiceNode** link = &m.active;
        while (VoiceNode* node = *link) {
            if (node->voice->advance(block, controls_of(*node)).ended) {
                m.retire(link);
            } else {
                link = &node->next;
            }
        }
        done += block;
    }
    return frames;
}

Result<Sink> Sink::create(const MixerHandle& handle) {
    std::shared_ptr<Mixer> mixer = handle.lock();
    if (!mixer) return fail("NoDevice");
    {
        std::lock_guard guard(mixer->impl_->lock);
        mixer->impl_->reclaim();
    }
    auto* state = new SinkState;
    state->id = g_next_sink_id.fetch_add(1, std::memory_order_relaxed);
    return Sink(std::move(mixer), state);
}

Sink::Sink(std::shared_ptr<Mixer> mixer, SinkState* state) : mixer_(std::move(mixer)), state_(state) {}

Sink::Sink(Sink&& other) noexcept
    : mixer_(std::move(other.mixer_)), state_(std::exchange(other.state_, nullptr)) {}

Sink& Sink::operator=(Sink&& other) noexcept {
    if (this != &other) {
        release();
        mixer_ = std::move(other.mixer_);
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

Sink::~Sink() { release(); }

void Sink::release() noexcept {
    if (state_ == nullptr) return;
    // The sink's sounds stop at the worker's next block; their memory, and the
    // state once the last of them is back, is reclaimed by a later main-thread call.
    state_->stop_epoch.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard guard(mixer_->impl_->lock);
        mixer_->impl_->reclaim();
        state_->reports_end = false;
        drop_owner(std::exchange(state_, nullptr));
    }
    mixer_.reset();  // may end the mixer: after the lock is let go
}

void Sink::set_volume(float volume) {
    if (state_ != nullptr) state_->volume.store(volume, std::memory_order_relaxed);
}

float Sink::volume() const { return state_ != nullptr ? state_->volume.load(std::memory_order_relaxed) : 0.0f; }

void Sink::append(std::unique_ptr<Source> source, size_t footprint_bytes) {
    if (state_ == nullptr || !source) return;
    Mixer::Impl& m = *mixer_->impl_;
    // Built here, on the main thread: buffers, channel map and resampler.
    std::unique_ptr<Voice> voice = Voice::create(std::move(source), mixer_->channels(), mixer_->sample_rate());
    std::lock_guard guard(m.lock);
    m.reclaim();
    if (!voice) {  // cannot play at all: ended at once, freed right here
        m.record_if_ended(state_);
        return;
    }
    auto* node = new VoiceNode{std::move(voice), state_, state_->stop_epoch.load(std::memory_order_relaxed),
                               footprint_bytes};
    ++state_->owners;
    state_->unfinished.fetch_add(1, std::memory_order_acq_rel);
    ++m.attached;
    push(m.pending, node);
    if (m.idle.load(std::memory_order_seq_cst)) {
        // The worker sleeps: wake it (never blocks; -1 once the stream unhooked).
        WakePipe::signal(m.wakeup_fd.load(std::memory_order_relaxed), WakePipe::kAttach);
    }
}

void Sink::stop() {
    if (state_ == nullptr) return;
    state_->stop_epoch.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard guard(mixer_->impl_->lock);
    mixer_->impl_->reclaim();
}

void Sink::report_end() {
    if (state_ == nullptr) return;
    std::lock_guard guard(mixer_->impl_->lock);
    mixer_->impl_->reclaim();
    state_->reports_end = true;
    mixer_->impl_->record_if_ended(state_);
}

uint64_t Sink::id() const { return state_ != nullptr ? state_->id : 0; }

size_t Sink::unfinished() const {
    return state_ != nullptr ? state_->unfinished.load(std::memory_order_acquire) : 0;
}

}  // namespace sfxd::dsp
