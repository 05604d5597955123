#pragma once
// The source chain of one play: the WAV decoder over the sound's shared bytes,
// the speed adapter for its pitch, and for a loop the endless repeat on top,
// with the bytes the chain holds beyond the voice the mixer builds over it.
//
// Main thread only. The chain owns its reader (a reference to the shared
// bytes, never a copy) and, once appended, belongs to the mixer. Allocation:
// the decoder and the adapters, and for a loop over an input that cannot
// rewind its decoded store (see RepeatAdapter); std::bad_alloc and
// std::length_error pass through, and nothing is left built.

#include <cstddef>
#include <memory>

#include "common/result.hpp"
#include "dsp/source.hpp"
#include "sources/memory_reader.hpp"

namespace sfxd::sources {

struct ChainShape {
    float pitch = 1.0f;  // the speed factor, already resolved
    bool loop = false;
};

struct PlayChain {
    std::unique_ptr<dsp::Source> source;
    // What the chain holds that neither the voice nor the shared bytes account
    // for: a loop's decoded store, 0 when it replays its input's own bytes.
    size_t footprint_bytes = 0;
};

// Decodes the reader's header and builds the chain over it. Fails with the
// decoder's refusal, before anything else is built.
Result<PlayChain> open_play_chain(MemoryReader reader, const ChainShape& shape);

// The same chain over an input already decoded (never null).
PlayChain build_play_chain(std::unique_ptr<dsp::Source> decoded, const ChainShape& shape);

}  // namespace sfxd::sources
