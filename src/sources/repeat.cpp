#include "sources/repeat.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

namespace sfxd::sources {

RepeatAdapter::RepeatAdapter(std::unique_ptr<dsp::Source> input)
    : input_(std::move(input)), channels_(0), sample_rate_(0) {
    assert(input_);
    channels_ = input_->channels();
    sample_rate_ = input_->sample_rate();

    const std::optional<uint64_t> announced = input_->remaining_frames();
    if (announced && *announced > 0 && input_->rewind()) {
        // Replayed from the input itself; rewind() may have changed the count.
        const std::optional<uint64_t> whole = input_->remaining_frames();
        replays_ = true;
        pass_frames_ = whole.value_or(0);
        return;
    }
    if (announced && *announced > 0) {
        // resize(), not reserve(): the pages are touched here rather than on
        // the worker, which then never writes to memory it has not got yet.
        capacity_frames_ = static_cast<size_t>(*announced);
        store_.resize(capacity_frames_ * channels_);
        decode_more(std::min(kFirstBlockFrames, capacity_frames_));
        if (stored_frames_ == capacity_frames_) input_ended_ = true;
        return;
    }

    // Length unknown (or announced as none, which is cheap to confirm): decode
    // it all now, growing the store as needed.
    while (!input_ended_) {
        const size_t block = std::max(kFirstBlockFrames, capacity_frames_);
        capacity_frames_ += block;
        store_.resize(capacity_frames_ * channels_);
        decode_more(block);
    }
    capacity_frames_ = stored_frames_;
    store_.resize(capacity_frames_ * channels_);
    store_.shrink_to_fit();
}

void RepeatAdapter::decode_more(size_t frames) {
    const size_t got = input_->read(store_.data() + stored_frames_ * channels_, frames);
    stored_frames_ += got;
    if (got < frames) input_ended_ = true;
}

void RepeatAdapter::wrap_replay() noexcept {
    pass_position_ = 0;
    if (!input_->rewind()) pass_frames_ = 0;  // cannot go on: ends
}

size_t RepeatAdapter::read_replayed(float* out, size_t frames) {
    size_t written = 0;
    while (written < frames && pass_frames_ > 0) {
        const size_t ask = static_cast<size_t>(std::min<uint64_t>(frames - written, pass_frames_ - pass_position_));
        const size_t got = std::min(input_->read(out + written * channels_, ask), ask);
        written += got;
        pass_position_ += got;
        // An input shorter than it said: its pass is what it gave.
        if (got < ask) pass_frames_ = pass_position_;
        if (pass_position_ >= pass_frames_ && pass_frames_ > 0) wrap_replay();
    }
    return written;
}

uint64_t RepeatAdapter::skip_replayed(uint64_t frames) {
    uint64_t left = frames;
    while (left > 0 && pass_frames_ > 0) {
        // Whole passes from the seam on change nothing: no input is touched.
        if (pass_position_ == 0) left %= pass_frames_;
        if (left == 0) break;
        const uint64_t ask = std::min(left, pass_frames_ - pass_position_);
        const uint64_t got = std::min(input_->skip(ask), ask);
        left -= got;
        pass_position_ += got;
        if (got < ask) pass_frames_ = pass_position_;
        if (pass_position_ >= pass_frames_ && pass_frames_ > 0) wrap_replay();
    }
    return frames - left;
}

size_t RepeatAdapter::read(float* out, size_t frames) {
    if (replays_) return read_replayed(out, frames);
    if (input_ended_ && stored_frames_ == 0) return 0;

    size_t written = 0;
    while (written < frames) {
        if (cursor_frames_ == stored_frames_) {
            if (!input_ended_) {
                const size_t room = capacity_frames_ - stored_frames_;
                if (room == 0) {
                    input_ended_ = true;
                } else {
                    decode_more(std::min(frames - written, room));
                    if (stored_frames_ == capacity_frames_) input_ended_ = true;
                }
            }
            // The seam: a finished pass continues from the start at once.
            if (cursor_frames_ == stored_frames_) {
                if (stored_frames_ == 0) break;
                cursor_frames_ = 0;
            }
        }
        const size_t n = std::min(frames - written, stored_frames_ - cursor_frames_);
        std::memcpy(out + written * channels_, store_.data() + cursor_frames_ * channels_,
                    n * channels_ * sizeof(float));
        cursor_frames_ += n;
        written += n;
    }
    return written;
}

uint64_t RepeatAdapter::skip(uint64_t frames) {
    if (replays_) return skip_replayed(frames);
    if (input_ended_ && stored_frames_ == 0) return 0;
    uint64_t left = frames;
    while (left > 0 && !input_ended_) {
        if (cursor_frames_ < stored_frames_) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, stored_frames_ - cursor_frames_));
            cursor_frames_ += n;
            left -= n;
            continue;
        }
        const size_t room = capacity_frames_ - stored_frames_;
        if (room > 0) decode_more(static_cast<size_t>(std::min<uint64_t>(left, room)));
        if (room == 0 || stored_frames_ == capacity_frames_) input_ended_ = true;
    }
    if (left > 0) {
        if (stored_frames_ == 0) return frames - left;
        // The whole pass is stored: wrap the cursor, however far the skip goes.
        cursor_frames_ = static_cast<size_t>((cursor_frames_ + left % stored_frames_) % stored_frames_);
    }
    return frames;
}

std::optional<uint64_t> RepeatAdapter::remaining_frames() const {
    if (replays_) {
        if (pass_frames_ == 0) return 0;
        return std::nullopt;
    }
    if (input_ended_ && stored_frames_ == 0) return 0;
    return std::nullopt;
}

}  // namespace sfxd::sources
