#include "dsp/voice_lists.hpp"

namespace sfxd::dsp {

namespace {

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

}  // namespace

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

}  // namespace sfxd::dsp
