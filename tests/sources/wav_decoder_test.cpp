/*
 * Drives open_wav with WAV files built byte by byte and, where sox is installed, with files that
 * sox writes. Writer emits little-endian fields, fmt_chunk and chunk wrap them into chunks, and
 * riff joins those into a file whose size fields may be made to lie. The table tests open each
 * file through a MemoryReader and either compare the samples exactly or expect one fixed error
 * text. Other tests cut a file at each length, vary the read block and check MemoryReader itself.
 * The sox tests compare with sox's own decoding, then measure the tone, so agreement on a wrong
 * signal also fails.
 */
#include "sources/wav_decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace sfxd::sources {
namespace {

using Bytes = std::vector<uint8_t>;

// A tiny little-endian writer for hand-made RIFF files.
struct Writer {
    Bytes bytes;
    // Keeps the low 16 bits and drops the rest, so a negative int converted to uint32_t comes out
    // in two's complement: -0x4000 becomes the bytes 00 C0. u24 and u32 rely on this to write
    // their low half first.
    Writer& u16(uint32_t v) {
        bytes.push_back(static_cast<uint8_t>(v));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
        return *this;
    }
    Writer& u24(uint32_t v) {
        u16(v);
        bytes.push_back(static_cast<uint8_t>(v >> 16));
        return *this;
    }
    Writer& u32(uint32_t v) { return u16(v).u16(v >> 16); }
    Writer& f32(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return u32(bits);
    }
    // Writes no terminator, so a chunk id must be given as exactly four characters, as in "fmt "
    // with its trailing space.
    Writer& text(const char* s) {
        bytes.insert(bytes.end(), s, s + std::strlen(s));
        return *this;
    }
    Writer& raw(const Bytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
};

constexpr uint16_t kPcm = 1;
constexpr uint16_t kFloat = 3;
constexpr uint16_t kExtensible = 0xFFFE;

// The defaults describe a plain 16-bit mono file, and a case names just the fields it changes.
// Designated initializers must follow the declaration order, so reordering the fields here breaks
// the cases.
struct Fmt {
    uint16_t tag = kPcm;
    uint16_t channels = 1;
    uint32_t rate = 8000;
    uint16_t bits = 16;
    std::optional<uint16_t> block_align = std::nullopt;  // channels x bytes when absent
    // Extensible part, written when tag is kExtensible.
    uint16_t valid_bits = 0;  // = bits when 0
    uint16_t sub_tag = kPcm;
    bool broken_guid = false;
    std::optional<uint32_t> size = std::nullopt;  // the chunk size written, when it should lie
};

// Builds the 16 common bytes and, for kExtensible, 24 more. The byte rate is computed from the
// alignment, so overriding block_align changes both. f.size alters the size field alone; the body
// keeps its real length.
Bytes fmt_chunk(const Fmt& f) {
    Writer body;
    // bits / 8 rounds down, so 12 bits would give mono an alignment of 1 unless the case passes
    // its own. Stereo at 24 bits gives 2 * 3 = 6.
    const uint16_t align = f.block_align.value_or(static_cast<uint16_t>(f.channels * (f.bits / 8)));
    body.u16(f.tag).u16(f.channels).u32(f.rate).u32(f.rate * align).u16(align).u16(f.bits);
    if (f.tag == kExtensible) {
        body.u16(22).u16(f.valid_bits ? f.valid_bits : f.bits).u32(0);
        // The format tag sits in the first two bytes of the sub-format GUID; the remaining 14 are
        // the same for PCM and float.
        body.u16(f.sub_tag).u16(0).u16(0).u16(0x0010).u16(0x0080).u32(0x3800AA00).u16(0x719B);
        // Spoils just the last GUID byte, so the sub-tag stays valid and the decoder has to
        // compare the tail to notice.
        if (f.broken_guid) body.bytes.back() ^= 0xFF;
    }
    Writer chunk;
    chunk.text("fmt ").u32(f.size.value_or(static_cast<uint32_t>(body.bytes.size()))).raw(body.bytes);
    return chunk.bytes;
}

// A chunk with its pad byte when the body is odd; `size` overrides the size field.
Bytes chunk(const char* id, const Bytes& body, std::optional<uint32_t> size = std::nullopt) {
    Writer w;
    w.text(id).u32(size.value_or(static_cast<uint32_t>(body.size()))).raw(body);
    // The pad byte is left out of the size field: a 3-byte body writes size 3 and takes 12 bytes
    // in the file, header included.
    if (body.size() % 2 == 1) w.bytes.push_back(0);
    return w.bytes;
}

// The RIFF size counts "WAVE" and the chunks but not its own 8-byte header: a mono fmt chunk of 24
// bytes and a data chunk of 12 give 40 in a 48-byte file.
Bytes riff(const std::vector<Bytes>& chunks, std::optional<uint32_t> riff_size = std::nullopt) {
    Bytes body;
    for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
    Writer w;
    w.text("RIFF").u32(riff_size.value_or(static_cast<uint32_t>(body.size() + 4))).text("WAVE").raw(body);
    return w.bytes;
}

Bytes s16(std::initializer_list<int> values) {
    Writer w;
    for (int v : values) w.u16(static_cast<uint32_t>(v));
    return w.bytes;
}

// Takes block in frames, which must be above 0, and returns interleaved samples. A short read ends
// the loop, so a length that is a multiple of block costs one more read that returns 0.
std::vector<float> read_all(dsp::Source& source, size_t block) {
    std::vector<float> samples;
    std::vector<float> buffer(block * source.channels());
    for (;;) {
        const size_t got = source.read(buffer.data(), block);
        samples.insert(samples.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(got * source.channels()));
        if (got < block) return samples;
    }
}

// ---------------------------------------------------------------------------
// Headers and samples that must decode.

struct ValidCase {
    const char* name;
    Bytes file;
    uint16_t channels;
    uint32_t rate;
    std::vector<float> samples;
};

// Integer samples are expected divided by half their range: 8-bit 0x40 is (64 - 128) / 128 = -0.5,
// and 16-bit 1 is 2^-15. Valid bits sit at the top of a wider container, so 0x12345600 in 32 bits
// equals 0x123456 / 2^23. A data size past the end is cut to whole frames: 10 bytes of 4-byte
// frames play 2 and drop 2 bytes. Data size 0 means empty, except under a RIFF size of 0, where
// the data runs to the end.
std::vector<ValidCase> valid_cases() {
    const Bytes mono16 = fmt_chunk({});
    // Also serves as the second fmt chunk in one case: if it took effect there, the file would
    // report 2 channels instead of 1.
    const Bytes stereo16 = fmt_chunk({.channels = 2});
    const Bytes two_frames = s16({0x4000, -0x4000});
    // One case a row, with its channels, rate and samples at its end.
    // clang-format off
    return {
        {"unsigned 8-bit", riff({fmt_chunk({.bits = 8}), chunk("data", {0x00, 0x80, 0xFF, 0x40})}), 1, 8000,
         {-1.0f, 0.0f, 127.0f / 128, -0.5f}},
        {"signed 16-bit", riff({mono16, chunk("data", s16({-32768, 32767, 1, -1, 0x4000}))}), 1, 8000,
         {-1.0f, 32767.0f / 32768, 0x1p-15f, -0x1p-15f, 0.5f}},
        {"signed 24-bit",
         riff({fmt_chunk({.rate = 48000, .bits = 24}),
               chunk("data", Writer().u24(0x800000).u24(0x7FFFFF).u24(0xFFFFFF).u24(1).u24(0x400000).bytes)}),
         1, 48000, {-1.0f, 1.0f - 0x1p-23f, -0x1p-23f, 0x1p-23f, 0.5f}},
        {"signed 32-bit",
         riff({fmt_chunk({.bits = 32}),
               chunk("data", Writer().u32(0x80000000).u32(0x40000000).u32(0xFFFFFFFF).u32(0x7FFFFFFF).bytes)}),
         1, 8000, {-1.0f, 0.5f, -0x1p-31f, 1.0f /* 2^31-1 rounds to the nearest float */}},
        {"32-bit float, non-finite samples silenced",
         riff({fmt_chunk({.tag = kFloat, .bits = 32}),
               chunk("data", Writer()
                                 .f32(0.5f)
                                 .f32(-0.25f)
                                 .f32(1.5f)
                                 .f32(std::numeric_limits<float>::quiet_NaN())
                                 .f32(-std::numeric_limits<float>::infinity())
                                 .bytes)}),
         1, 8000, {0.5f, -0.25f, 1.5f, 0.0f, 0.0f}},
        {"32-bit float, samples beyond 256 held there",
         riff({fmt_chunk({.tag = kFloat, .bits = 32}),
               chunk("data", Writer().f32(255.5f).f32(3e38f).f32(-257.0f).f32(-1e30f).bytes)}),
         1, 8000, {255.5f, 256.0f, -256.0f, -256.0f}},
        {"float fmt chunk of 18 bytes (cbSize 0)",
         riff({chunk("fmt ", Writer().u16(kFloat).u16(1).u32(8000).u32(32000).u16(4).u16(32).u16(0).bytes),
               chunk("data", Writer().f32(0.125f).bytes)}),
         1, 8000, {0.125f}},
        {"extensible PCM 16-bit stereo keeps the interleaving",
         riff({fmt_chunk({.tag = kExtensible, .channels = 2, .rate = 44100}),
               chunk("data", s16({0x4000, -0x2000, 0x1000, -0x0800}))}),
         2, 44100, {0.5f, -0.25f, 0.125f, -0.0625f}},
        {"extensible PCM 8-bit is unsigned", riff({fmt_chunk({.tag = kExtensible, .bits = 8}), chunk("data", {0x00, 0xC0})}),
         1, 8000, {-1.0f, 0.5f}},
        {"extensible PCM 24-bit",
         riff({fmt_chunk({.tag = kExtensible, .bits = 24}), chunk("data", Writer().u24(0xC00000).bytes)}), 1, 8000,
         {-0.5f}},
        {"extensible 24 valid bits in a 32-bit container",
         riff({fmt_chunk({.tag = kExtensible, .bits = 32, .valid_bits = 24}),
               chunk("data", Writer().u32(0x12345600).bytes)}),
         1, 8000, {static_cast<float>(0x123456) * 0x1p-23f}},
        {"extensible float",
         riff({fmt_chunk({.tag = kExtensible, .bits = 32, .sub_tag = kFloat}), chunk("data", Writer().f32(-0.75f).bytes)}),
         1, 8000, {-0.75f}},
        {"six channels",
         riff({fmt_chunk({.tag = kExtensible, .channels = 6}),
               chunk("data", s16({0x0800, 0x1000, 0x2000, 0x4000, -0x4000, -0x8000}))}),
         6, 8000, {0.0625f, 0.125f, 0.25f, 0.5f, -0.5f, -1.0f}},
        {"odd LIST before fmt, fact between, cue after data",
         riff({chunk("LIST", {'I', 'N', 'F'}), mono16, chunk("fact", Writer().u32(2).bytes), chunk("data", two_frames),
               chunk("cue ", {1, 2, 3, 4})}),
         1, 8000, {0.5f, -0.5f}},
        {"odd unknown chunk between fmt and data", riff({mono16, chunk("junk", {1, 2, 3, 4, 5}), chunk("data", two_frames)}),
         1, 8000, {0.5f, -0.5f}},
        {"a second fmt is skipped", riff({mono16, stereo16, chunk("data", two_frames)}), 1, 8000, {0.5f, -0.5f}},
        {"wrong byte rate is ignored",
         riff({chunk("fmt ", Writer().u16(kPcm).u16(1).u32(8000).u32(12345).u16(2).u16(16).bytes),
               chunk("data", two_frames)}),
         1, 8000, {0.5f, -0.5f}},
        {"RIFF size 0", riff({mono16, chunk("data", two_frames)}, 0), 1, 8000, {0.5f, -0.5f}},
        {"RIFF size 0xFFFFFFFF", riff({mono16, chunk("data", two_frames)}, 0xFFFFFFFF), 1, 8000, {0.5f, -0.5f}},
        {"RIFF size shorter than the chunks", riff({mono16, chunk("data", two_frames)}, 4), 1, 8000, {0.5f, -0.5f}},
        {"data longer than the file plays whole frames",
         riff({stereo16, chunk("data", s16({0x4000, 0x2000, 0x1000, 0x0800, 0x0400}), 1000)}), 2, 8000,
         {0.5f, 0.25f, 0.125f, 0.0625f}},
        {"data size 0xFFFFFFFF", riff({mono16, chunk("data", two_frames, 0xFFFFFFFF)}), 1, 8000, {0.5f, -0.5f}},
        {"data size 0 is empty", riff({mono16, chunk("data", {}), chunk("LIST", {1, 2, 3, 4})}), 1, 8000, {}},
        {"data size 0 under RIFF size 0 runs to the end", riff({mono16, chunk("data", two_frames, 0)}, 0), 1, 8000,
         {0.5f, -0.5f}},
        {"odd data chunk at the end without its pad byte",
         [] {
             Bytes file = riff({fmt_chunk({.bits = 8}), chunk("data", {0x80, 0xC0, 0x40})});
             // Removes the pad byte that chunk() added. The sizes were written before this, so the
             // RIFF size still counts it.
             file.pop_back();
             return file;
         }(),
         1, 8000, {0.0f, 0.5f, -0.5f}},
        {"data shorter than one frame", riff({stereo16, chunk("data", {1, 2}, 8)}), 2, 8000, {}},
    };
    // clang-format on
}

TEST(WavDecoder, DecodesValidHeadersToExactSamples) {
    for (const ValidCase& c : valid_cases()) {
        SCOPED_TRACE(c.name);
        auto opened = open_wav(MemoryReader(c.file));
        ASSERT_TRUE(opened.ok()) << opened.error();
        // The source belongs to opened, so this reference is good only while opened lives.
        dsp::Source& source = **opened;
        EXPECT_EQ(source.channels(), c.channels);
        EXPECT_EQ(source.sample_rate(), c.rate);
        EXPECT_EQ(source.remaining_frames(), c.samples.size() / c.channels);
        EXPECT_EQ(read_all(source, 64), c.samples);
        EXPECT_EQ(source.remaining_frames(), 0u);
        float spare[8];
        EXPECT_EQ(source.read(spare, 1), 0u) << "an ended source stays ended";
    }
}

// ---------------------------------------------------------------------------
// Headers that must be refused, all with the same text.

struct BrokenCase {
    const char* name;
    Bytes file;
};

// Some cases pass block_align by hand so that the header stays consistent apart from the field
// under test: for 12-bit mono the computed alignment would be 1, and that alone could be what is
// refused. A LIST or fmt chunk that claims 4000 bytes is refused, unlike a data chunk, which may
// overrun the file.
std::vector<BrokenCase> broken_cases() {
    const Bytes data = chunk("data", s16({1, 2}));
    const Bytes mono16 = fmt_chunk({});
    Bytes riff_only = riff({});
    Bytes truncated_fmt = riff({mono16, data});
    // 12 bytes of RIFF header, 8 of chunk header and 10 of the 16-byte fmt body.
    truncated_fmt.resize(12 + 8 + 10);
    Bytes truncated_chunk_header = riff({mono16});
    truncated_chunk_header.insert(truncated_chunk_header.end(), {'d', 'a', 't', 'a'});
    Bytes wave_only(riff_only.begin(), riff_only.begin() + 11);
    Bytes rifx = riff({mono16, data});
    rifx[3] = 'X';
    // 44 bytes are enough for a plain WAV header, so the refusal has to come from the content and
    // not the length.
    Bytes not_riff(44, 0);
    std::memcpy(not_riff.data(), "OggS", 4);
    Bytes not_wave = riff({mono16, data});
    not_wave[11] = 'X';
    return {
        {"empty file", {}},
        {"shorter than the RIFF header", wave_only},
        {"RIFX (big-endian)", rifx},
        {"RIFF but not WAVE", not_wave},
        {"not RIFF at all", not_riff},
        {"no chunks", riff_only},
        {"no data chunk", riff({mono16, chunk("LIST", {1, 2})})},
        {"no fmt chunk", riff({data})},
        {"data before fmt", riff({data, mono16})},
        {"fmt body of 14 bytes",
         riff({chunk("fmt ", Writer().u16(kPcm).u16(1).u32(8000).u32(16000).u16(2).bytes), data})},
        {"fmt cut short by the end of the file", truncated_fmt},
        {"chunk header cut short", truncated_chunk_header},
        {"unknown chunk claiming more than the file before data", riff({mono16, chunk("LIST", {1, 2}, 4000), data})},
        {"fmt chunk claiming more than the file", riff({fmt_chunk({.size = 4000}), data})},
        {"ADPCM format tag", riff({fmt_chunk({.tag = 2, .bits = 4, .block_align = 256}), data})},
        {"mu-law format tag", riff({fmt_chunk({.tag = 7, .bits = 8}), data})},
        {"format tag 0", riff({fmt_chunk({.tag = 0}), data})},
        {"zero channels", riff({fmt_chunk({.channels = 0, .block_align = 2}), data})},
        {"sample rate 0", riff({fmt_chunk({.rate = 0}), data})},
        {"block alignment too large", riff({fmt_chunk({.block_align = 4}), data})},
        {"block alignment too small", riff({fmt_chunk({.channels = 2, .block_align = 2}), data})},
        {"block alignment 0", riff({fmt_chunk({.block_align = 0}), data})},
        {"PCM 12-bit", riff({fmt_chunk({.bits = 12, .block_align = 2}), data})},
        {"PCM 0-bit", riff({fmt_chunk({.bits = 0, .block_align = 0}), data})},
        {"PCM 64-bit", riff({fmt_chunk({.bits = 64}), data})},
        {"float 64-bit", riff({fmt_chunk({.tag = kFloat, .bits = 64}), data})},
        {"float 16-bit", riff({fmt_chunk({.tag = kFloat, .bits = 16}), data})},
        {"float 24-bit", riff({fmt_chunk({.tag = kFloat, .bits = 24}), data})},
        {"extensible fmt too short for its GUID",
         riff({chunk("fmt ", Writer().u16(kExtensible).u16(1).u32(8000).u32(16000).u16(2).u16(16).u16(0).bytes), data})},
        {"extensible with an ADPCM sub-format", riff({fmt_chunk({.tag = kExtensible, .sub_tag = 2}), data})},
        {"extensible with an extensible sub-format",
         riff({fmt_chunk({.tag = kExtensible, .sub_tag = kExtensible}), data})},
        {"extensible with a foreign GUID", riff({fmt_chunk({.tag = kExtensible, .broken_guid = true}), data})},
        {"extensible 20 valid bits", riff({fmt_chunk({.tag = kExtensible, .bits = 24, .valid_bits = 20}), data})},
        {"extensible 12 valid bits", riff({fmt_chunk({.tag = kExtensible, .bits = 16, .valid_bits = 12}), data})},
        {"extensible valid bits wider than the container",
         riff({fmt_chunk({.tag = kExtensible, .bits = 24, .valid_bits = 32}), data})},
        {"extensible float with 24 valid bits",
         riff({fmt_chunk({.tag = kExtensible, .bits = 32, .valid_bits = 24, .sub_tag = kFloat}), data})},
        {"extensible container of 20 bits",
         riff({fmt_chunk({.tag = kExtensible, .bits = 20, .block_align = 3, .valid_bits = 16}), data})},
    };
}

TEST(WavDecoder, RefusesBrokenHeadersWithOneText) {
    for (const BrokenCase& c : broken_cases()) {
        SCOPED_TRACE(c.name);
        auto opened = open_wav(MemoryReader(c.file));
        ASSERT_FALSE(opened.ok());
        // The text is spelled out here, so rewording the message fails this test.
        EXPECT_EQ(opened.error(), "Unrecognized format");
    }
}

// Every prefix of a valid file is either refused or decodes to a prefix of its
// samples: never a read past the end.
TEST(WavDecoder, EveryPrefixOfAFileIsRefusedOrAPrefixOfItsSamples) {
    // The file has 68 bytes: the data body starts at 56 and a stereo 24-bit frame takes 6, so a
    // prefix of 62 bytes holds just the frame 0.5, -0.5.
    const Bytes file = riff({chunk("LIST", {1, 2, 3}), fmt_chunk({.channels = 2, .bits = 24}),
                             chunk("data", Writer().u24(0x400000).u24(0xC00000).u24(0x200000).u24(0xE00000).bytes)});
    const std::vector<float> all = {0.5f, -0.5f, 0.25f, -0.25f};
    for (size_t length = 0; length <= file.size(); ++length) {
        SCOPED_TRACE(length);
        // Each prefix gets its own buffer, so an overread cannot quietly pick up the rest of the
        // full file.
        auto opened = open_wav(MemoryReader(Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(length))));
        if (!opened.ok()) {
            EXPECT_EQ(opened.error(), "Unrecognized format");
            continue;
        }
        const std::vector<float> got = read_all(**opened, 3);
        // Must come before std::equal, which reads got.size() elements from all.
        ASSERT_LE(got.size(), all.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));
    }
}

TEST(WavDecoder, ReadsInAnyBlockSizeGiveTheSameSamples) {
    Writer data;
    // Both channels stay within 16 bits, running from -15000 to 14100 on the left and from 0 to
    // -9300 on the right. No frame has two equal samples, so swapped channels would show.
    for (int i = 0; i < 301; ++i) data.u16(static_cast<uint32_t>(i * 97 - 15000)).u16(static_cast<uint32_t>(-i * 31));
    const Bytes file = riff({fmt_chunk({.channels = 2}), chunk("data", data.bytes)});
    auto whole = open_wav(MemoryReader(file));
    ASSERT_TRUE(whole.ok());
    const std::vector<float> expected = read_all(**whole, 1000);
    ASSERT_EQ(expected.size(), 602u);
    // 301 is 7 * 43, so blocks of 1, 7 and 301 end on a full read, while 2, 64 and 300 end on a
    // short one.
    for (size_t block : {1u, 2u, 7u, 64u, 300u, 301u}) {
        SCOPED_TRACE(block);
        auto opened = open_wav(MemoryReader(file));
        ASSERT_TRUE(opened.ok());
        uint64_t left = 301;
        std::vector<float> got;
        std::vector<float> buffer(block * 2);
        size_t n;
        // Runs until a read returns 0, so short reads also have their count checked against
        // remaining_frames.
        while ((n = (*opened)->read(buffer.data(), block)) > 0) {
            left -= n;
            EXPECT_EQ((*opened)->remaining_frames(), left);
            got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n * 2));
        }
        EXPECT_EQ(got, expected);
    }
}

TEST(MemoryReader, ReadsTakesAndSeeksWithinItsBuffer) {
    MemoryReader reader = MemoryReader::copy_of(std::string_view("abcdef"));
    EXPECT_EQ(reader.position(), 0u);
    EXPECT_EQ(reader.size(), 6u);
    char two[2];
    EXPECT_EQ(reader.read(two, 2), 2u);
    EXPECT_EQ(std::string(two, 2), "ab");
    // Only 4 bytes are left of the 10 asked for; take returns those and moves to the end.
    const auto view = reader.take(10);
    EXPECT_EQ(std::string(view.begin(), view.end()), "cdef");
    EXPECT_EQ(reader.remaining(), 0u);
    EXPECT_EQ(reader.read(two, 2), 0u);
    // A seek past the end fails and leaves the position alone, while seeking to the size itself is
    // allowed.
    EXPECT_FALSE(reader.seek(7));
    EXPECT_EQ(reader.position(), 6u);
    EXPECT_TRUE(reader.seek(6));
    EXPECT_TRUE(reader.seek(1));
    EXPECT_EQ(reader.take(1)[0], 'b');
}

// ---------------------------------------------------------------------------
// Files written by sox, compared with sox's own decoding of the same file.

bool have_sox() { return std::system("command -v sox >/dev/null 2>&1") == 0; }

// Stream buffer iterators copy raw bytes without skipping whitespace. A file that cannot be opened
// gives an empty result, which the size checks in the sox test catch.
Bytes file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct SoxCase {
    const char* name;
    const char* options;  // sox output options, before the file name
    bool to_stdout;       // written through a pipe: sox cannot fix the sizes up
    uint16_t channels;
    uint32_t rate;
    uint16_t header_tag;  // the format tag sox is expected to write
    // Up to 24 bits both decodings are exact. sox writes floats from 32-bit
    // integers rounded to a multiple of 2^-24, where this decoder keeps the
    // float's own precision.
    float tolerance = 0.0f;
};

class SoxFiles : public ::testing::TestWithParam<SoxCase> {};

// The dominant frequency of one channel, from its zero crossings.
double crossing_frequency(const std::vector<float>& samples, size_t channels, size_t channel, uint32_t rate) {
    size_t crossings = 0;
    size_t first = 0, last = 0;
    // Starts in the second frame, since each sample is compared with the one before it in the same
    // channel.
    for (size_t i = channels + channel; i < samples.size(); i += channels) {
        if ((samples[i - channels] < 0) != (samples[i] < 0)) {
            if (crossings == 0) first = i / channels;
            last = i / channels;
            ++crossings;
        }
    }
    // Fewer than two crossings leave last equal to first, which would divide by zero below.
    if (crossings < 2) return 0;
    // Crossings lie half a period apart, so n of them span (n - 1) / 2 periods. At 44100 Hz, 88
    // crossings of a 440 Hz tone span about 4360 frames, and 43.5 * 44100 / 4360 is about 440.
    return static_cast<double>(crossings - 1) / 2.0 * rate / static_cast<double>(last - first);
}

TEST_P(SoxFiles, DecodeLikeSoxDoes) {
    if (!have_sox()) {
        GTEST_SKIP() << "sox is not installed";
    }
    const SoxCase& c = GetParam();
    test::TempDir dir("sfxd-wav");
    const std::filesystem::path wav = dir.file("in.wav");
    const std::filesystem::path reference = dir.file("reference.f32");
    // 440 Hz on the first channel, 660 Hz on the others, at half amplitude.
    std::string synth = " synth 0.1 sine 440";
    for (int i = 1; i < c.channels; ++i) synth += " sine 660";
    synth += " vol 0.5";
    // The pipe goes through cat because a plain redirect to a file would still let sox seek back.
    // The shell then reports cat's status, so a sox that wrote nothing is noticed by the size
    // check after reading.
    const std::string write = "sox -q -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " " +
                              c.options +
                              (c.to_stdout ? " -t wav - " + synth + " 2>/dev/null | cat > '" + wav.string() + "'"
                                           : " '" + wav.string() + "' " + synth + " 2>/dev/null");
    ASSERT_EQ(std::system(write.c_str()), 0) << write;
    // -D turns dither off, so no noise is added to the reference.
    const std::string decode = "sox -q -D '" + wav.string() + "' -t f32 '" + reference.string() + "'";
    ASSERT_EQ(std::system(decode.c_str()), 0) << decode;

    const Bytes file = file_bytes(wav);
    ASSERT_GE(file.size(), 22u);
    EXPECT_EQ(file[20] | file[21] << 8, c.header_tag) << "sox wrote another header than this case is for";
    if (c.to_stdout) {
        // Through a pipe sox cannot go back to fix the sizes up and leaves a
        // huge placeholder data size: what is there must play.
        ASSERT_GE(file.size(), 44u);
        // With a 16-byte fmt body the data id is at 12 + 8 + 16 = 36 and its size at 40, so a
        // piped case has to be one for which sox writes that plain layout.
        ASSERT_EQ(std::string(file.begin() + 36, file.begin() + 40), "data");
        // The top byte is cast before its shift, as a promoted int could overflow when shifted by
        // 24.
        const uint32_t data_size =
            static_cast<uint32_t>(file[40] | file[41] << 8 | file[42] << 16) | static_cast<uint32_t>(file[43]) << 24;
        EXPECT_GT(data_size, file.size()) << "sox fixed the size up; the placeholder is no longer covered";
    }
    const Bytes raw = file_bytes(reference);
    std::vector<float> expected(raw.size() / 4);
    std::memcpy(expected.data(), raw.data(), expected.size() * 4);

    auto opened = open_wav(MemoryReader(file));
    ASSERT_TRUE(opened.ok()) << opened.error();
    dsp::Source& source = **opened;
    EXPECT_EQ(source.channels(), c.channels);
    EXPECT_EQ(source.sample_rate(), c.rate);
    // The tone lasts 0.1 s. In the piped case this count must come from the bytes present, since
    // the size field is a placeholder.
    EXPECT_EQ(source.remaining_frames(), c.rate / 10);
    // 333 divides none of the frame counts (800, 2205, 4410 and 4800), so the last read is a short
    // one.
    const std::vector<float> got = read_all(source, 333);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], expected[i], c.tolerance) << "sample " << i;
    }

    // And the signal is what was asked for.
    float peak = 0;
    // Looks at the first channel only. Agreement with sox would also hold for a silent file, which
    // the peak rules out.
    for (size_t i = 0; i < got.size(); i += c.channels) peak = std::max(peak, std::fabs(got[i]));
    EXPECT_NEAR(peak, 0.5, 0.02);
    EXPECT_NEAR(crossing_frequency(got, c.channels, 0, c.rate), 440.0, 10.0);
    if (c.channels > 1) {
        EXPECT_NEAR(crossing_frequency(got, c.channels, 1, c.rate), 660.0, 10.0);
    }
}

// The name becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores. The wavpcm type is there to get the plain PCM tag at 24 and 32 bits, where the
// cases without it expect the extensible one, so both headers are covered. Only the 32-bit integer
// cases carry a tolerance.
INSTANTIATE_TEST_SUITE_P(
    Formats, SoxFiles,
    ::testing::Values(SoxCase{"u8_mono_22050", "-b 8 -e unsigned-integer", false, 1, 22050, kPcm},
                      SoxCase{"s16_mono_44100", "-b 16 -e signed-integer", false, 1, 44100, kPcm},
                      SoxCase{"s16_stereo_48000", "-b 16 -e signed-integer", false, 2, 48000, kPcm},
                      SoxCase{"s24_mono_extensible", "-b 24 -e signed-integer", false, 1, 48000, kExtensible},
                      SoxCase{"s24_mono_wavpcm", "-t wavpcm -b 24 -e signed-integer", false, 1, 48000, kPcm},
                      SoxCase{"s32_stereo_extensible", "-b 32 -e signed-integer", false, 2, 44100, kExtensible,
                              0x1p-24f},
                      SoxCase{"s32_mono_wavpcm", "-t wavpcm -b 32 -e signed-integer", false, 1, 22050, kPcm, 0x1p-24f},
                      SoxCase{"f32_mono", "-b 32 -e floating-point", false, 1, 44100, kFloat},
                      SoxCase{"f32_stereo", "-b 32 -e floating-point", false, 2, 48000, kFloat},
                      SoxCase{"f32_three_channels", "-b 32 -e floating-point", false, 3, 48000, kFloat},
                      SoxCase{"s16_three_channels_extensible", "-b 16 -e signed-integer", false, 3, 22050, kExtensible},
                      SoxCase{"u8_stereo", "-b 8 -e unsigned-integer", false, 2, 8000, kPcm},
                      SoxCase{"s16_through_a_pipe", "-b 16 -e signed-integer", true, 1, 44100, kPcm}),
    [](const ::testing::TestParamInfo<SoxCase>& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace sfxd::sources
