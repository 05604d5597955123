#include "sources/play_chain.hpp"

#include <cassert>
#include <utility>

#include "sources/repeat.hpp"
#include "sources/speed.hpp"
#include "sources/wav_decoder.hpp"

namespace sfxd::sources {

Result<PlayChain> open_play_chain(MemoryReader reader, const ChainShape& shape) {
    auto decoded = open_wav(std::move(reader));
    if (!decoded) return fail(decoded.take_error());
    return build_play_chain(std::move(decoded).value(), shape);
}

PlayChain build_play_chain(std::unique_ptr<dsp::Source> decoded, const ChainShape& shape) {
    assert(decoded);
    std::unique_ptr<dsp::Source> speed = std::make_unique<SpeedAdapter>(std::move(decoded), shape.pitch);
    if (!shape.loop) return PlayChain{std::move(speed), 0};
    // Under the speed adapter, which passes rewind() through: a loop over the
    // decoder replays the shared bytes and stores nothing.
    auto repeat = std::make_unique<RepeatAdapter>(std::move(speed));
    const size_t footprint = repeat->store_bytes();
    return PlayChain{std::move(repeat), footprint};
}

}  // namespace sfxd::sources
