#pragma once
// The WAV-only decoder: RIFF/WAVE bytes in memory to a streaming source.
//
// Accepted: format tag PCM (1), IEEE float (3), or WAVE_FORMAT_EXTENSIBLE
// (0xFFFE) whose sub-format GUID is PCM or IEEE float; unsigned 8-bit, signed
// 16-, 24- and 32-bit integer or 32-bit float samples; one or more channels; a
// sample rate above 0; a block alignment of exactly channels x bytes per sample.
// An extensible header's valid bits must be 8, 16, 24 or 32 and fit in the
// container (a 24-bit sample in a 32-bit container decodes exactly as the
// container width, since the sample is left-justified with zero padding below);
// for float they must be 32. Everything else is refused.
//
// Chunks are walked from the start to the first "data" chunk, each padded to an
// even size; chunks other than "fmt " are skipped, a "fmt " must come before
// "data", and a second "fmt " is skipped. Leniency towards streaming writers,
// which cannot go back to fix up sizes: the RIFF size is never used (the walk is
// bounded by the buffer instead), a data chunk that claims more bytes than the
// buffer holds plays what is there, in whole frames, and a data size of 0 under
// a RIFF size of 0 or 0xFFFFFFFF means "up to the end of the buffer".
//
// Nothing is decoded ahead: read() converts straight from the file's bytes, and
// skip() and rewind() are seeks that convert nothing. Float samples that are not finite
// become 0, and those beyond +-256 are held at it. Every rate from 1 to 2^32 - 1 Hz and
// every channel count from 1 to 65535 is accepted; nothing is sized from them.

#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "dsp/source.hpp"
#include "sources/memory_reader.hpp"

namespace sfxd::sources {

// The text of every refusal.
inline constexpr std::string_view kUnrecognizedFormat = "Unrecognized format";

// Reads the header of the reader's bytes. On success the source owns the reader
// (and so shares its bytes, without copying them).
Result<std::unique_ptr<dsp::Source>> open_wav(MemoryReader reader);

}  // namespace sfxd::sources
