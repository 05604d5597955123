/*
 * Copies sums and stage states between linear buffers and a ring addressed back from its end, so a
 * fill's trace must be kept before the next append moves that end.
 */
#include "dsp/mix_history.hpp"

#include <algorithm>

namespace sfxd::dsp {

MixHistory::MixHistory(size_t frames, size_t channels)
    : capacity_(frames), channels_(channels), sums_(frames * channels, 0.0f), states_(frames), trace_(frames) {}

void MixHistory::append(const float* sums, size_t count) noexcept {
    count = std::min(count, capacity_);
    // Also keeps a capacity of 0, which clamps count to 0, from reaching the modulo below.
    if (count == 0) return;
    // Moves before the copy so the last count frames are the new ones: with capacity 8, end_ 6 and
    // count 4, end_ becomes 2 and the runs cover 6-7, then 0-1.
    end_ = (end_ + count) % capacity_;
    valid_ = std::min(valid_ + count, capacity_);
    if (sums != nullptr) {
        replace(sums, count);
        return;
    }
    for_each_run(count, [&](size_t frame, size_t run, size_t) {
        std::fill_n(sums_.data() + frame * channels_, run * channels_, 0.0f);
    });
}

void MixHistory::replace(const float* sums, size_t count) noexcept {
    for_each_run(std::min(count, valid_), [&](size_t frame, size_t run, size_t done) {
        const float* from = sums + done * channels_;
        std::copy(from, from + run * channels_, sums_.data() + frame * channels_);
    });
}

void MixHistory::keep_trace(size_t count) noexcept {
    for_each_run(std::min(count, valid_), [&](size_t frame, size_t run, size_t done) {
        // The trace starts at the fill's first frame and does not wrap, so done indexes it.
        std::copy(trace_.data() + done, trace_.data() + done + run, states_.data() + frame);
    });
}

MasterStage::FrameState MixHistory::read_back(float* out, size_t count) const noexcept {
    count = std::min(count, valid_);
    if (count == 0) return {};
    for_each_run(count, [&](size_t frame, size_t run, size_t done) {
        const float* from = sums_.data() + frame * channels_;
        std::copy(from, from + run * channels_, out + done * channels_);
    });
    return states_[first_of_last(count)];
}

}  // namespace sfxd::dsp
