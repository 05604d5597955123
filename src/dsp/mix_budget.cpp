#include "dsp/mix_budget.hpp"

#include <algorithm>
#include <limits>

#include "common/monotonic_clock.hpp"

namespace sfxd::dsp {

namespace {

// Below this many voices unheard in a block, their time is not measured: it
// is within the clock's noise, and matters only when there are many.
constexpr size_t kUnheardMeasured = 64;

// After a block that ran out of time, voices that add nothing are spared for
// this many blocks (0.37 s at 44.1 kHz) before a block tries them all again:
// loops of silence at a high gain then cost one render a block, not the
// whole budget.
constexpr size_t kSpareBlocks = 64;

// The process's one monotonic clock (a vDSO read: fine on the worker).
uint64_t monotonic_ns(void*) noexcept { return MonotonicClock::now_ns(); }

// kMixBudget of the duration of `frames` frames at `rate`.
uint64_t block_budget_ns(size_t frames, uint32_t rate) noexcept {
    if (rate == 0) return UINT64_MAX;  // no time to keep
    return static_cast<uint64_t>(static_cast<double>(frames) * 1e9 * Mixer::kMixBudget / rate);
}

}  // namespace

BudgetedMix::BudgetedMix(uint16_t channels, uint32_t rate, HandOffList& finished) noexcept
    : channels_(channels), rate_(rate), finished_(finished), clock_(monotonic_ns) {}

void BudgetedMix::set_clock(Mixer::MixClock clock, void* context) noexcept {
    clock_ = clock != nullptr ? clock : monotonic_ns;
    clock_context_ = context;
}

void BudgetedMix::adopt(VoiceNode* incoming) noexcept {
    if (incoming == nullptr) return;
    // The list arrives newest first.
    VoiceNode* ordered = nullptr;
    while (incoming != nullptr) {
        VoiceNode* next = incoming->next;
        incoming->next = ordered;
        ordered = incoming;
        incoming = next;
        ++active_count_;
    }
    VoiceNode** tail = &active_;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = ordered;
    out_of_order_ = true;  // placed by loudness before they are first mixed
}

void BudgetedMix::start_into(VoiceNode* incoming, float* out, size_t frames) noexcept {
    VoiceNode** link = &active_;
    while (*link != nullptr) link = &(*link)->next;
    adopt(incoming);  // from *link on
    while (VoiceNode* node = *link) {
        bool ended = false;
        for (size_t done = 0; done < frames && !ended;) {
            const size_t block = std::min(frames - done, Voice::kBlockFrames);
            ended = node->voice->render(out + done * channels_, block, false, controls_of(*node)).ended;
            done += block;
        }
        if (ended) {
            retire(link);
        } else {
            link = &node->next;
        }
    }
}

void BudgetedMix::retire(VoiceNode** link) noexcept {
    VoiceNode* node = *link;
    *link = node->next;
    --active_count_;
    node->sink->unfinished.fetch_sub(1, std::memory_order_acq_rel);
    finished_.push(node);
}

VoiceNode* BudgetedMix::take_all() noexcept {
    active_count_ = 0;
    VoiceNode* all = active_;
    active_ = nullptr;
    return all;
}

bool BudgetedMix::mix(float* out, size_t frames) noexcept {
    if (active_ == nullptr || frames == 0) return false;

    const size_t channels = channels_;
    for (size_t done = 0; done < frames;) {
        const size_t block = std::min(frames - done, Voice::kBlockFrames);
        float* target = out + done * channels;
        const uint64_t budget_ns = block_budget_ns(block, rate_);
        const uint64_t start = clock_(clock_context_);
        // The list is kept loudest first (by what each voice contributes), so
        // that whenever time runs out it is the quietest voices that go
        // unheard. It is sorted again only when a voice came or the last
        // block found the order broken: nothing to do while it holds.
        if (out_of_order_) {
            active_ = sort_loudest_first(active_);
            out_of_order_ = false;
        }
        float quietest = std::numeric_limits<float>::infinity();
        bool over = false;
        size_t silent_seen = 0;  // voices that add nothing, while overloaded
        uint64_t over_at = 0;
        size_t unheard = 0;
        size_t remaining = active_count_;  // voices not yet mixed in this block
        // The loudest voice measured (that adds something) is heard whatever
        // the clock says: voices not measured yet rank by volume and may come
        // before it, and were they many it would otherwise be lost until they
        // all were heard.
        bool measured_heard = false;
        bool covered = false;  // the first voice heard writes the block, the others add
        VoiceNode** link = &active_;
        while (VoiceNode* node = *link) {
            const Voice::Controls controls = controls_of(*node);
            const bool measured = node->voice->level() >= 0.0f;
            const bool adds = contribution(*node, controls.volume) > 0.0f;
            // While the mix is overloaded, voices that add nothing (measured
            // silent, or muted) are not worth the budget: they move on
            // unheard, but for one a block in turn, which is heard and so
            // measured again, in case it sounds by now.
            bool spared = false;
            if (spare_blocks_ > 0 && measured && !adds) spared = silent_seen++ != silent_probe_;
            // The first voice is always heard (unless spared: it adds
            // nothing); past the budget (which keeps time for the voices
            // still to go), the rest only move on.
            if (!over && !spared && link != &active_) {
                const uint64_t now = clock_(clock_context_);
                if (now - start + remaining * unheard_ns_ > budget_ns) {
                    over = true;
                    over_at = now;
                }
            }
            const bool loudest_measured = measured && adds && !measured_heard;
            const bool heard = !spared && (!over || loudest_measured);
            if (heard && measured && adds) measured_heard = true;
            if (!heard && over) ++unheard;
            const Voice::Rendered rendered =
                heard ? node->voice->render(target, block, !covered, controls) : node->voice->advance(block, controls);
            if (!covered && heard && rendered.frames > 0) {
                std::fill(target + rendered.frames * channels, target + block * channels, 0.0f);
                covered = true;
            }
            --remaining;
            // As measured in this block, so that the next one is in order.
            const float loudness = contribution(*node, controls.volume);
            if (loudness > quietest * kOrderSlack) out_of_order_ = true;
            quietest = std::min(quietest, loudness);
            if (rendered.ended) {
                retire(link);
            } else {
                link = &node->next;
            }
        }
        // Overloaded for the next kSpareBlocks blocks when this one ran out
        // of time, then tried again at full effort.
        if (over) {
            spare_blocks_ = kSpareBlocks;
        } else if (spare_blocks_ > 0) {
            --spare_blocks_;
        }
        silent_probe_ = silent_seen > 0 ? (silent_probe_ + 1) % silent_seen : 0;
        if (unheard >= kUnheardMeasured) {
            // Taken at once when it rises (the budget must hold from the next
            // block on), but at most fourfold per block, and a quarter of the
            // way when it falls: one block where the worker was preempted
            // does not leave the next ones with nothing heard.
            const uint64_t per_voice = (clock_(clock_context_) - over_at) / unheard;
            if (per_voice >= unheard_ns_) {
                unheard_ns_ = unheard_ns_ == 0 ? per_voice : std::min(per_voice, 4 * unheard_ns_);
            } else {
                unheard_ns_ -= (unheard_ns_ - per_voice) / 4;
            }
        }
        if (!covered) std::fill(target, target + block * channels, 0.0f);
        done += block;
    }
    return true;
}

bool BudgetedMix::advance(size_t frames) noexcept {
    if (active_ == nullptr || frames == 0) return false;
    for (size_t done = 0; done < frames && active_ != nullptr;) {
        const size_t block = std::min(frames - done, Voice::kBlockFrames);
        VoiceNode** link = &active_;
        while (VoiceNode* node = *link) {
            if (node->voice->advance(block, controls_of(*node)).ended) {
                retire(link);
            } else {
                link = &node->next;
            }
        }
        done += block;
    }
    return true;
}

}  // namespace sfxd::dsp
