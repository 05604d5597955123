// Fuzz target for the whole signal chain of a play: WAV bytes through the
// play's source chain (open_wav, the speed adapter, the repeat adapter when
// looped) and a real mixer (voice, channel map, rate converter) mixing a few
// hundred blocks. Any header is either refused or plays with finite, bounded
// samples; a one-shot ends in the block its length gives, a loop does not end,
// and the voice's buffers stay bounded whatever the header says.
//
// Blocks are of 1 to 32 frames, so that block edges fall everywhere and a run
// at the widest filter (2048 taps per output frame) stays well inside the
// fuzzer's time-out under the sanitizers.
//
// Input: 7 bytes of play parameters, then the file.
//   [0]    pitch: 0.5 + 2.5 x byte / 255 (the daemon's range)
//   [1]    bit 0 loop; bits 1-3 output channels - 1; bits 4-7 gain (0 to 2)
//   [2..5] output rate, little-endian; 0 becomes 48000
//   [6]    seed of the block sizes

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "dsp/mixer.hpp"
#include "dsp/voice.hpp"
#include "sources/memory_reader.hpp"
#include "sources/play_chain.hpp"

namespace {

// A one-shot's length times a rate needs more than 64 bits.
__extension__ typedef unsigned __int128 Wide;

using sfxd::dsp::Voice;

constexpr size_t kParameterBytes = 7;
constexpr size_t kBlocks = 300;
constexpr size_t kMostFrames = 32;
// Source frame, downmix weights and the bounded buffers: 65535 channels to 8.
constexpr size_t kVoiceBytesBound = 4u << 20;

void check(bool condition) {
    if (!condition) std::abort();
}

struct Play {
    float pitch;
    bool loop;
    uint16_t channels;
    float gain;
    uint32_t rate;
    uint8_t seed;
};

Play parameters(const uint8_t* p) {
    Play play{};
    play.pitch = 0.5f + 2.5f * static_cast<float>(p[0]) / 255.0f;
    play.loop = (p[1] & 1u) != 0;
    play.channels = static_cast<uint16_t>(((p[1] >> 1) & 7u) + 1);
    play.gain = static_cast<float>(p[1] >> 4) * (2.0f / 15.0f);
    play.rate = static_cast<uint32_t>(p[2]) | static_cast<uint32_t>(p[3]) << 8 | static_cast<uint32_t>(p[4]) << 16 |
                static_cast<uint32_t>(p[5]) << 24;
    if (play.rate == 0) play.rate = 48000;
    play.seed = p[6];
    return play;
}

// The play's own chain, as the daemon builds it.
std::unique_ptr<sfxd::dsp::Source> chain(std::span<const uint8_t> file, const Play& play) {
    using namespace sfxd::sources;
    auto built = open_play_chain(MemoryReader::copy_of(file), ChainShape{play.pitch, play.loop});
    if (!built) return nullptr;
    return std::move(built->source);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kParameterBytes) return 0;
    const Play play = parameters(data);
    const std::span<const uint8_t> file(data + kParameterBytes, size - kParameterBytes);

    auto probe = chain(file, play);
    if (!probe) return 0;
    const uint32_t rate = probe->sample_rate();
    // A one-shot's length; a loop only says whether it is empty.
    const uint64_t frames = probe->remaining_frames().value_or(1);
    {
        auto voice = Voice::create(std::move(probe), play.channels, play.rate);
        check((voice == nullptr) == (rate == 0));
        if (voice) check(voice->buffer_bytes() <= kVoiceBytesBound);
    }

    // Block sizes, and where a one-shot ends: converted, with its last output
    // instant before the input's end (the k with k x rate / output rate <
    // frames); passed through (same rate), with the first read that comes back
    // short. Blocks are counted up to and with the one it ends in.
    size_t sizes[kBlocks];
    uint32_t state = play.seed;
    for (size_t& block_size : sizes) {
        state = state * 1103515245u + 12345u;
        block_size = 1 + (state >> 16) % kMostFrames;
    }
    size_t last_block = kBlocks;
    if (rate != 0 && !play.loop) {
        const bool direct = rate == play.rate;
        const auto instants = static_cast<uint64_t>((static_cast<Wide>(frames) * play.rate + rate - 1) / rate);
        uint64_t mixed = 0;
        for (size_t b = 0; b < kBlocks; ++b) {
            mixed += sizes[b];
            if (direct ? mixed > frames : mixed >= instants) {
                last_block = b + 1;
                break;
            }
        }
    }

    auto mixer = std::make_shared<sfxd::dsp::Mixer>(play.channels, play.rate);
    auto sink = sfxd::dsp::Sink::create(mixer);
    check(sink.ok());
    sink->set_volume(play.gain);
    sink->append(chain(file, play));
    const bool plays = sink->unfinished() == 1;

    static std::vector<float> out(kMostFrames * 8);
    size_t blocks = 0;
    for (; blocks < kBlocks; ++blocks) {
        const size_t n = sizes[blocks];
        if (mixer->mix(out.data(), n) == 0) break;
        // Float samples are held within +-256 and the converter's gain is small.
        for (size_t i = 0; i < n * play.channels; ++i) check(std::isfinite(out[i]) && std::abs(out[i]) < 4096.0f);
    }
    if (!plays) {
        check(blocks == 0);
    } else if (play.loop) {
        // An empty loop ends in its first block; any other goes on.
        check(blocks == (frames == 0 ? 1 : kBlocks));
    } else {
        check(blocks == last_block);
    }
    return 0;
}
