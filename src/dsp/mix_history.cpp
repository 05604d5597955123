#include "dsp/mix_history.hpp"

#include <algorithm>

namespace sfxd::dsp {

MixHistory::MixHistory(size_t frames, size_t channels)
    : capacity_(frames), channels_(channels), sums_(frames * channels, 0.0f), states_(frames), trace_(frames) {}

void MixHistory::append(const float* sums, size_t count) noexcept {
    count = std::min(count, capacity_);
    if (count == 0) return;
    const size_t at = end_;
    end_ = (end_ + count) % capacity_;
    valid_ = std::min(valid_ + count, capacity_);
    if (sums != nullptr) {
        replace(sums, count);
        return;
    }
    for (size_t left = count, frame = at; left > 0;) {
        const size_t run = std::min(left, capacity_ - frame);
        std::fill_n(sums_.data() + frame * channels_, run * channels_, 0.0f);
        left -= run;
        frame = 0;
    }
}

void MixHistory::replace(const float* sums, size_t count) noexcept {
    count = std::min(count, valid_);
    for (size_t left = count, frame = first_of_last(count); left > 0;) {
        const size_t run = std::min(left, capacity_ - frame);
        std::copy(sums, sums + run * channels_, sums_.data() + frame * channels_);
        sums += run * channels_;
        left -= run;
        frame = 0;
    }
}

void MixHistory::keep_trace(size_t count) noexcept {
    count = std::min(count, valid_);
    const MasterStage::FrameState* states = trace_.data();
    for (size_t left = count, frame = first_of_last(count); left > 0;) {
        const size_t run = std::min(left, capacity_ - frame);
        std::copy(states, states + run, states_.data() + frame);
        states += run;
        left -= run;
        frame = 0;
    }
}

MasterStage::FrameState MixHistory::read_back(float* out, size_t count) const noexcept {
    count = std::min(count, valid_);
    if (count == 0) return {};
    const size_t first = first_of_last(count);
    for (size_t left = count, frame = first; left > 0;) {
        const size_t run = std::min(left, capacity_ - frame);
        const float* from = sums_.data() + frame * channels_;
        out = std::copy(from, from + run * channels_, out);
        left -= run;
        frame = 0;
    }
    return states_[first];
}

}  // namespace sfxd::dsp
