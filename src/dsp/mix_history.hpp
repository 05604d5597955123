#pragma once
// What a mixer summed over its last frames, before the master stage, and the
// stage's state before each of them: a ring the worker keeps so that frames a
// device has not played yet can be mixed again with sounds attached since
// (Mixer::remix). The sum is linear, so the voices already playing need not
// be rendered again: their frames come back from here bit for bit.
//
// Threads: sized on the main thread before the worker starts; everything
// else on the worker only. Allocation: only in the constructor. Ownership:
// owns its storage.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "dsp/master_stage.hpp"

namespace sfxd::dsp {

class MixHistory {
public:
    // Keeps the last `frames` frames of `channels` channels (0: nothing).
    MixHistory(size_t frames, size_t channels);

    size_t capacity() const noexcept { return capacity_; }
    // Frames that can be taken back now (at most capacity()).
    size_t frames() const noexcept { return valid_; }
    // The frames kept no longer follow what the device holds.
    void forget() noexcept { valid_ = 0; }

    // Scratch for the stage's trace of one fill of up to capacity() frames.
    MasterStage::FrameState* trace() noexcept { return trace_.data(); }

    // `count` (<= capacity()) frames mixed after the ones kept, their sums
    // before the stage (null: silence, nothing was mixed).
    void append(const float* sums, size_t count) noexcept;
    // The last `count` (<= frames()) frames mixed again: their new sums.
    void replace(const float* sums, size_t count) noexcept;
    // The stage's trace() of the last `count` frames appended or replaced.
    void keep_trace(size_t count) noexcept;
    // The last `count` (<= frames()) frames' sums into `out`, and the stage's
    // state before the first of them.
    MasterStage::FrameState read_back(float* out, size_t count) const noexcept;

private:
    size_t first_of_last(size_t count) const noexcept { return (end_ + capacity_ - count) % capacity_; }
    // Calls step(ring frame, frames in the run, frames before the run) for
    // the last `count` frames, in order, in at most two runs (the ring wraps).
    template <typename Step>
    void for_each_run(size_t count, Step step) const noexcept {
        for (size_t done = 0, frame = first_of_last(count); done < count; frame = 0) {
            const size_t run = std::min(count - done, capacity_ - frame);
            step(frame, run, done);
            done += run;
        }
    }

    size_t capacity_;
    size_t channels_;
    std::vector<float> sums_;
    std::vector<MasterStage::FrameState> states_;
    std::vector<MasterStage::FrameState> trace_;
    size_t end_ = 0;    // ring index after the newest frame
    size_t valid_ = 0;  // frames kept that follow the device
};

}  // namespace sfxd::dsp
