// DSD files: DSF, DSDIFF and WSD. The header layouts we write byte by byte,
// exact round trips of the bits in any read size, seeks, ffmpeg reading our
// files to the same PCM as the files we made them from, and bad headers.
#include "support/case_name.h"
#include "support/messages.h"
#include "support/tmpdir.h"
#include "zfi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace test_support;

using samples = std::vector<zef_sample_t>;
using bytes = std::vector<uint8_t>;

// A set bit is one and a clear bit is zero, the same distance from 0 on either side. Round trips
// compare these exact values, and the make_ functions below take anything above 0 as a set bit.
constexpr zef_sample_t one = 0x7FFFFFFF, zero = -0x7FFFFFFF;

class Dsd : public MessageFixture {};

// DSF's reader takes its ID3 tag through libid3tag, which a build may leave
// out, and with it the handler.
bool built(std::string const &type) { return zef_find_format(type.c_str(), false) != nullptr; }
// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which
// must be the test itself. It expands to an if without braces, so it is used as a statement of its
// own.
#define NEEDS(type)                                                                                \
    if (!built(type))                                                                              \
    GTEST_SKIP() << (type) << " is not built"

// Starts at the last byte, the highest, and shifts each earlier one in below it. n may be up to 8,
// the size of the result.
uint64_t le(bytes const &b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = n; i-- > 0;)
        v = v << 8 | b[at + size_t(i)];
    return v;
}
uint64_t be(bytes const &b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | b[at + size_t(i)];
    return v;
}
// Overwrites bytes that already exist: b must reach at least to at + n, since nothing here makes
// it longer. The append functions do that first.
void put_le(bytes &b, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b[at + size_t(i)] = static_cast<uint8_t>(v >> (8 * i));
}
// The first byte gets the highest part: with n = 4 the shifts are 24, 16, 8 and 0.
void put_be(bytes &b, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b[at + size_t(i)] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}
void append(bytes &b, std::string const &s) { b.insert(b.end(), s.begin(), s.end()); }
void append_le(bytes &b, uint64_t v, int n)
{
    // The vector grows first, so that the value goes to the old end, now n bytes before the new
    // one.
    b.resize(b.size() + size_t(n));
    put_le(b, b.size() - size_t(n), v, n);
}
void append_be(bytes &b, uint64_t v, int n)
{
    b.resize(b.size() + size_t(n));
    put_be(b, b.size() - size_t(n), v, n);
}

// Pseudo-random bits as DSD samples.
samples random_bits(size_t frames, unsigned chans, uint32_t seed = 1)
{
    // The seed is fixed, so a run gives the same bits as the last one and a failure can be
    // repeated.
    samples s(frames * chans);
    for (auto &v : s) {
        // The arithmetic wraps at 32 bits. The top bit is used because the low bits of such a
        // generator repeat quickly; its lowest bit merely alternates.
        seed = seed * 1664525 + 1013904223;
        v = (seed >> 31) ? one : zero;
    }
    return s;
}

// With no type given, the file name's extension picks the format. Writing in pieces makes the
// writer carry unfinished bytes and blocks over from one call to the next.
bool write_file(std::string const &path, samples const &in, unsigned chans, char const *type,
                double rate = 2822400, size_t block = 4099)
{
    zef_signalinfo_t sig{};
    sig.rate = rate;
    sig.channels = chans;
    sig.precision = 1;
    zef_encodinginfo_t enc{};
    zef_init_encodinginfo(&enc);
    zef_format_t *ft = zef_open_write(path.c_str(), &sig, &enc, type, nullptr, nullptr);
    if (!ft)
        return false;
    // Rounds down to whole frames: 4099 becomes 4098 for stereo, or 2049 frames, which ends one
    // bit into a byte. block must be at least chans, or it becomes 0 and the loop stops advancing.
    block -= block % chans;
    for (size_t done = 0; done < in.size();) {
        size_t const n = std::min(block, in.size() - done);
        if (zef_write(ft, in.data() + done, n) != n) {
            zef_close(ft);
            return false;
        }
        done += n;
    }
    // An error while closing counts as a failed write.
    return zef_close(ft) == ZEF_SUCCESS;
}

struct read_result {
    bool opened = false;
    zef_signalinfo_t signal{};
    zef_encodinginfo_t encoding{};
    samples data;
    std::vector<std::string> comments;
};

// Signal, encoding and comments are copied out before the handle is closed. block counts samples,
// not frames.
read_result read_file(std::string const &path, size_t block = 4096, char const *type = nullptr)
{
    read_result r;
    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, type);
    if (!ft)
        return r;
    r.opened = true;
    r.signal = ft->signal;
    r.encoding = ft->encoding;
    for (size_t i = 0; i < zef_num_comments(ft->oob.comments); ++i)
        r.comments.push_back(ft->oob.comments[i]);
    samples buf(block);
    for (size_t n; (n = zef_read(ft, buf.data(), buf.size())) != 0;)
        r.data.insert(r.data.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    zef_close(ft);
    return r;
}

bool run(std::string const &cmd) { return std::system(cmd.c_str()) == 0; }

// Returns lines such as channels=2. A failed run is not reported here; it shows as missing text in
// the caller's searches.
std::string probe(std::string const &path)
{
    std::string const out = path + ".probe";
    run("ffprobe -v error -of default=noprint_wrappers=1 -show_entries "
        "stream=codec_name,channels,sample_rate,duration '" +
        path + "' > '" + out + "'");
    bytes const b = read_bytes(out);
    return std::string(b.begin(), b.end());
}

// Decodes to bare 32-bit PCM with no header, so two results can be compared byte by byte.
bytes ffmpeg_pcm(std::string const &path)
{
    std::string const out = path + ".pcm";
    EXPECT_TRUE(run("ffmpeg -nostdin -v error -y -i '" + path + "' -f s32le '" + out + "'"));
    return read_bytes(out);
}

// ---- Files made by hand from the format's layout -----------------------------

// A DSF file holding the given samples (C channels), its blocks as the
// format lays them out.
bytes make_dsf(samples const &s, unsigned chans, uint32_t rate = 2822400, uint32_t block = 4096)
{
    // Each channel has its own run of block bytes, and 8 * block frames fill one block in each
    // channel. The division rounds up: 10 frames take one block and 33000 take two at 4096 bytes.
    // The unused rest stays zero.
    size_t const frames = s.size() / chans;
    size_t const blocks = (frames + 8 * block - 1) / (8 * block);
    bytes data(blocks * block * chans, 0);
    for (size_t f = 0; f < frames; ++f)
        for (unsigned c = 0; c < chans; ++c)
            if (s[f * chans + c] > 0) {
                // The offset skips the earlier groups of blocks, then the blocks of the channels
                // before this one. Frame 32769 of channel 1 in stereo is in byte 4096 of its
                // channel: 1 * 4096 * 2 + 4096 + 0 = 12288, bit 1.
                size_t const byte = f / 8;
                data[(byte / block) * block * chans + c * block + byte % block] |=
                    static_cast<uint8_t>(1u << (f % 8));
            }
    bytes b;
    append(b, "DSD ");
    append_le(b, 28, 8);
    // The whole file: 28 bytes of DSD chunk, 52 of fmt chunk and 12 of data chunk header make the
    // 92 before the data.
    append_le(b, 92 + data.size(), 8);
    // The place of the ID3 tag; zero means there is none. The tag test below puts a real offset
    // here.
    append_le(b, 0, 8);
    append(b, "fmt ");
    append_le(b, 52, 8);
    // Version, format, channel type, channel count, rate and bits. The channel type equals the
    // count only up to four channels, so a file with five or six would need a type one higher.
    for (uint32_t v : {1u, 0u, chans, chans, rate, 1u})
        append_le(b, v, 4);
    // The true number of frames, which lets a reader tell the samples from the padding in the last
    // block.
    append_le(b, frames, 8);
    append_le(b, block, 4);
    append_le(b, 0, 4);
    append(b, "data");
    // The chunk's size includes its own 12-byte header.
    append_le(b, 12 + data.size(), 8);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// A DSDIFF file of our own making (chunks in another order than ours, with
// an unknown chunk and a comment chunk of odd size).
bytes make_dff(samples const &s, unsigned chans, uint32_t rate = 2822400,
               std::string const &compression = "DSD ")
{
    size_t const frames = s.size() / chans;
    // DSDIFF interleaves the channels byte by byte, so each channel is rounded up to a whole byte
    // before multiplying. The earliest frame takes the highest bit: frame 9 of channel 1 in stereo
    // goes to byte 9 / 8 * 2 + 1 = 3, mask 0x40.
    bytes data((frames + 7) / 8 * chans, 0);
    for (size_t f = 0; f < frames; ++f)
        for (unsigned c = 0; c < chans; ++c)
            if (s[f * chans + c] > 0)
                data[f / 8 * chans + c] |= static_cast<uint8_t>(0x80u >> (f % 8));
    // The properties are put together apart, so that their total size is known when the PROP
    // header is written.
    bytes prop;
    append(prop, "SND ");
    append(prop, "CHNL");
    // A two-byte count, then four characters for each channel. Sizes in this format leave out the
    // 12 bytes of identifier and size, unlike DSF's.
    append_be(prop, 2 + 4 * chans, 8);
    append_be(prop, chans, 2);
    // Keeping one digit makes each identifier exactly four characters, as the size above assumes.
    for (unsigned c = 0; c < chans; ++c)
        append(prop, "C00" + std::to_string(c % 10));
    append(prop, "FS  ");
    append_be(prop, 4, 8);
    append_be(prop, rate, 4);
    append(prop, "CMPR");
    append_be(prop, 4 + 1 + 3, 8); // the type, then a counted text
    append(prop, compression);
    prop.push_back(3);
    append(prop, "xyz");
    append(prop, "XTRA"); // a property we do not know
    append_be(prop, 4, 8);
    append(prop, "abcd");
    bytes b;
    append(b, "FRM8");
    // A placeholder; the size is filled in at the end, when the file is complete.
    append_be(b, 0, 8);
    append(b, "DSD ");
    append(b, "FVER");
    append_be(b, 4, 8);
    append_be(b, 0x01040000, 4);
    append(b, "PROP");
    append_be(b, prop.size(), 8);
    b.insert(b.end(), prop.begin(), prop.end());
    append(b, compression == "DSD " ? "DSD " : "DST ");
    append_be(b, data.size(), 8);
    b.insert(b.end(), data.begin(), data.end());
    // The outer size counts what follows its own 12-byte header.
    put_be(b, 4, b.size() - 12, 8);
    return b;
}

bytes make_wsd(samples const &s, unsigned chans, uint32_t rate = 2822400, uint8_t version = 0x11)
{
    // The header takes 2048 bytes, with the text area from 128 on and the data behind it. Bits are
    // laid out as in DSDIFF, byte by byte and highest bit first. No frame count is stored, so the
    // length follows from the file size.
    size_t const frames = s.size() / chans;
    bytes b(2048, 0);
    std::memcpy(b.data(), "1bit", 4);
    b[8] = version;
    bytes data((frames + 7) / 8 * chans, 0);
    for (size_t f = 0; f < frames; ++f)
        for (unsigned c = 0; c < chans; ++c)
            if (s[f * chans + c] > 0)
                data[f / 8 * chans + c] |= static_cast<uint8_t>(0x80u >> (f % 8));
    uint64_t const size = 2048 + data.size();
    // The 64-bit size is stored as two big-endian words with the low one first, so a single
    // eight-byte put_be would swap the halves.
    put_be(b, 12, size & 0xFFFFFFFF, 4);
    put_be(b, 16, size >> 32, 4);
    put_be(b, 20, 128, 4);
    put_be(b, 24, 2048, 4);
    put_be(b, 36, rate, 4);
    b[44] = static_cast<uint8_t>(chans);
    std::memcpy(b.data() + 128, "a text area", 11);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// ---- Layouts we write ------------------------------------------------------------

TEST_F(Dsd, TenMonoFramesToDsfFillOneBlock)
{
    NEEDS("dsf");
    std::string const path = temp_path("ten.dsf");
    samples const in = {one, zero, one, one, zero, zero, zero, one, one, zero};
    ASSERT_TRUE(write_file(path, in, 1, nullptr, 2822400)) << all_messages();
    bytes const b = read_bytes(path);
    ASSERT_EQ(b.size(), 92u + 4096);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "DSD ");
    EXPECT_EQ(le(b, 4, 8), 28u);
    // 92 + 4096, the size of the whole file.
    EXPECT_EQ(le(b, 12, 8), 4188u);
    EXPECT_EQ(le(b, 20, 8), 0u);
    EXPECT_EQ(std::string(b.begin() + 28, b.begin() + 32), "fmt ");
    EXPECT_EQ(le(b, 32, 8), 52u);
    EXPECT_EQ(le(b, 40, 4), 1u);       // version
    EXPECT_EQ(le(b, 44, 4), 0u);       // plain DSD
    EXPECT_EQ(le(b, 48, 4), 1u);       // channel type
    EXPECT_EQ(le(b, 52, 4), 1u);       // channels
    EXPECT_EQ(le(b, 56, 4), 2822400u); // rate
    EXPECT_EQ(le(b, 60, 4), 1u);       // bits
    EXPECT_EQ(le(b, 64, 8), 10u);      // samples per channel
    EXPECT_EQ(le(b, 72, 4), 4096u);    // block size
    EXPECT_EQ(std::string(b.begin() + 80, b.begin() + 84), "data");
    // 12 + 4096: the whole block counts, although only 10 of its bits are samples.
    EXPECT_EQ(le(b, 84, 8), 4108u);
    // The set bits 0, 2, 3 and 7 add up to 1 + 4 + 8 + 128 = 141.
    EXPECT_EQ(b[92], 0x8D); // 1,0,1,1,0,0,0,1 from the least significant bit
    // Frames 8 and 9, one set and one clear, are the lowest two bits of the second byte.
    EXPECT_EQ(b[93], 0x01);
    EXPECT_TRUE(std::all_of(b.begin() + 94, b.end(), [](uint8_t v) { return v == 0; }));
}

TEST_F(Dsd, DsfChannelTypeCountsTheLfeLayouts)
{
    NEEDS("dsf");
    // Five and six channels must give types 6 and 7, while smaller counts are their own type.
    for (unsigned chans : {1u, 2u, 4u, 5u, 6u}) {
        std::string const path = temp_path("type" + std::to_string(chans) + ".dsf");
        ASSERT_TRUE(write_file(path, random_bits(100, chans), chans, nullptr));
        bytes const b = read_bytes(path);
        EXPECT_EQ(le(b, 48, 4), chans > 4 ? chans + 1 : chans);
        // 100 frames need 13 bytes a channel, yet each channel gets a full block.
        EXPECT_EQ(b.size(), 92u + 4096 * chans);
    }
}

TEST_F(Dsd, DsfWriterRefusesMoreThanSixChannels)
{
    NEEDS("dsf");
    std::string const path = temp_path("seven.dsf");
    EXPECT_FALSE(write_file(path, random_bits(16, 7), 7, nullptr));
    EXPECT_TRUE(
        has_message("1 formats: can't open output file `" + path + "': invalid channel count 7"))
        << all_messages();
}

TEST_F(Dsd, ThreeMonoFramesToDsdiffEndInTheIdlePattern)
{
    std::string const path = temp_path("three.dff");
    ASSERT_TRUE(write_file(path, {one, zero, one}, 1, nullptr, 2822400)) << all_messages();
    bytes const b = read_bytes(path);
    // 126 bytes come before the data, and the three frames take one byte.
    ASSERT_EQ(b.size(), 122u + 4 + 1);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "FRM8");
    // 127 - 12, as the outer header is not counted.
    EXPECT_EQ(be(b, 4, 8), 115u);
    EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 20), "DSD FVER");
    EXPECT_EQ(be(b, 20, 8), 4u);
    EXPECT_EQ(be(b, 28, 4), 0x01050000u);
    EXPECT_EQ(std::string(b.begin() + 32, b.begin() + 36), "PROP");
    // The four bytes of SND, then FS with 16 bytes, CHNL with 18 and CMPR with 32, headers
    // included.
    EXPECT_EQ(be(b, 36, 8), 4u + 66);
    EXPECT_EQ(std::string(b.begin() + 44, b.begin() + 52), "SND FS  ");
    EXPECT_EQ(be(b, 52, 8), 4u);
    EXPECT_EQ(be(b, 60, 4), 2822400u);
    EXPECT_EQ(std::string(b.begin() + 64, b.begin() + 68), "CHNL");
    EXPECT_EQ(be(b, 68, 8), 6u);
    EXPECT_EQ(be(b, 76, 2), 1u);
    EXPECT_EQ(std::string(b.begin() + 78, b.begin() + 82), "C000");
    EXPECT_EQ(std::string(b.begin() + 82, b.begin() + 86), "CMPR");
    EXPECT_EQ(be(b, 86, 8), 20u);
    // The length is given because the text ends in a zero byte, which a plain literal would lose.
    // The count 15 covers the 14 characters and that zero.
    EXPECT_EQ(std::string(b.begin() + 94, b.begin() + 114),
              std::string("DSD \x0fnot compressed\0", 20));
    EXPECT_EQ(std::string(b.begin() + 114, b.begin() + 118), "DSD ");
    EXPECT_EQ(be(b, 118, 8), 1u);
    // 0x69 is 01101001; its low five bits are 01001, so the byte is 0xA9.
    EXPECT_EQ(b[126], 0xA0 | 0x09); // 1,0,1 then the low bits of 0x69
}

TEST_F(Dsd, DsdiffNamesItsChannels)
{
    struct {
        unsigned chans;
        std::vector<std::string> ids;
    } const cases[] = {{2, {"SLFT", "SRGT"}}, {3, {"C000", "C001", "C002"}}};
    for (auto const &c : cases) {
        std::string const path = temp_path("names.dff");
        ASSERT_TRUE(write_file(path, random_bits(16, c.chans), c.chans, nullptr));
        bytes const b = read_bytes(path);
        // The identifiers start at byte 78, after the channel count at 76, and are four bytes
        // each: the third is at 86.
        for (size_t i = 0; i < c.ids.size(); ++i)
            EXPECT_EQ(std::string(b.begin() + 78 + long(4 * i), b.begin() + 82 + long(4 * i)),
                      c.ids[i]);
    }
}

// ---- Round trips --------------------------------------------------------------

struct trip_case {
    // Also used as the file's extension, from which the format is found.
    char const *type;
    unsigned chans;
    size_t frames;
    size_t read_block; // samples a read asks for
};

// The DSF lengths fall inside the first block, just past it (33000 against 32768), on the end of
// the second and inside the third (70000). The DSDIFF lengths all end inside a byte. Each read
// size is a whole number of frames, down to a single one.
trip_case const trip_cases[] = {
    {"dsf", 1, 10, 4096},     {"dsf", 2, 70000, 4096}, {"dsf", 6, 33000, 6000},
    {"dsf", 2, 32768 * 2, 2}, {"dsf", 1, 1000, 3},     {"dsf", 3, 999, 7 * 3},
    {"dff", 1, 3, 4096},      {"dff", 2, 70001, 4096}, {"dff", 5, 4003, 5},
    {"dff", 2, 1001, 2},      {"dff", 1, 77, 1},
};

class DsdRoundTrip : public Dsd, public testing::WithParamInterface<trip_case> {};

TEST_P(DsdRoundTrip, BitsComeBackExactlyInAnyReadSize)
{
    trip_case const &c = GetParam();
    NEEDS(c.type);
    // The frame count is the seed, so cases of different length get different bits.
    samples const in = random_bits(c.frames, c.chans, uint32_t(c.frames));
    std::string const path = temp_path("trip_" + std::to_string(c.chans) + "." + c.type);
    ASSERT_TRUE(write_file(path, in, c.chans, nullptr)) << all_messages();
    read_result const r = read_file(path, c.read_block);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.channels, c.chans);
    EXPECT_EQ(r.signal.rate, 2822400);
    EXPECT_EQ(r.signal.precision, 1u);
    EXPECT_EQ(r.encoding.encoding, ZEF_ENCODING_DSD);
    EXPECT_EQ(r.encoding.bits_per_sample, 1u);
    // DSDIFF holds whole bytes: a last partial one comes back whole, with
    // the idle pattern's bits after ours.
    size_t const expected =
        std::string(c.type) == "dsf" ? in.size() : (c.frames + 7) / 8 * 8 * c.chans;
    // DSF stores its frame count and gives back exactly what went in. DSDIFF does not: 70001
    // stereo frames take 8751 bytes a channel and come back as 70008 frames, or 140016 samples.
    EXPECT_EQ(r.signal.length, expected);
    ASSERT_EQ(r.data.size(), expected);
    // Only our own samples are compared; what the filled-up last byte holds is tested with the
    // three-frame file above.
    EXPECT_TRUE(std::equal(in.begin(), in.end(), r.data.begin()));
    // A good file must not bring so much as a warning.
    EXPECT_EQ(all_messages(), "");
}

INSTANTIATE_TEST_SUITE_P(Shapes, DsdRoundTrip, testing::ValuesIn(trip_cases), [](auto const &i) {
    return case_name(std::string(i.param.type) + "_" + std::to_string(i.param.chans) + "ch_" +
                     std::to_string(i.param.frames) + "_by_" + std::to_string(i.param.read_block));
});

// ---- Files made by hand, read by us and by ffmpeg --------------------------------

struct hand_case {
    char const *name;
    char const *ext;
    bytes (*make)(samples const &, unsigned);
    size_t frames;
    unsigned chans;
};

// These wrappers fit the two-argument pointer in hand_case; the make_ functions have further
// parameters, and a function pointer does not carry their defaults.
bytes dsf2(samples const &s, unsigned c) { return make_dsf(s, c); }
bytes dff2(samples const &s, unsigned c) { return make_dff(s, c); }
bytes wsd2(samples const &s, unsigned c) { return make_wsd(s, c); }

// The frame counts are multiples of 8, so no format has to fill up a last byte. 40000 frames run
// into a second DSF block.
hand_case const hand_cases[] = {
    {"dsf_stereo", "dsf", dsf2, 40000, 2}, {"dsf_mono", "dsf", dsf2, 8, 1},
    {"dff_stereo", "dff", dff2, 40000, 2}, {"dff_four", "dff", dff2, 4096, 4},
    {"wsd_stereo", "wsd", wsd2, 40000, 2}, {"wsd_mono", "wsd", wsd2, 800, 1},
};

class DsdHandMade : public Dsd, public testing::WithParamInterface<hand_case> {};

TEST_P(DsdHandMade, ReadToItsBitsAndConvertedForFfmpegUnchanged)
{
    hand_case const &c = GetParam();
    NEEDS(c.ext);
    // Each source is also converted to DSF below, so that handler is needed even for the other
    // formats.
    NEEDS("dsf");
    samples const in = random_bits(c.frames, c.chans, 7);
    std::string const path = temp_path(std::string("hand_") + c.name + "." + c.ext);
    write_bytes(path, c.make(in, c.chans));
    // 1234 frames are 154 bytes and two bits, so the reads end inside a byte.
    read_result const r = read_file(path, 1234 * c.chans);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.channels, c.chans);
    EXPECT_EQ(r.signal.rate, 2822400);
    ASSERT_GE(r.data.size(), in.size());
    EXPECT_TRUE(std::equal(in.begin(), in.end(), r.data.begin()));

    // Converted into each writable container: the bits survive, and ffmpeg
    // decodes our file to the same PCM as the one it came from (where ffmpeg
    // reads the source).
    for (char const *to : {"dsf", "dff"}) {
        std::string const out = temp_path(std::string("conv_") + c.name + "." + to);
        ASSERT_TRUE(write_file(out, r.data, c.chans, nullptr)) << all_messages();
        read_result const back = read_file(out);
        ASSERT_GE(back.data.size(), r.data.size());
        EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), back.data.begin())) << to;
        std::string const info = probe(out);
        EXPECT_NE(info.find("channels=" + std::to_string(c.chans)), std::string::npos) << info;
        EXPECT_NE(info.find(std::string(to) == "dsf" ? "codec_name=dsd_lsbf_planar"
                                                     : "codec_name=dsd_msbf"),
                  std::string::npos)
            << info;
        // ffmpeg gives the rate in bytes a channel: 2822400 / 8.
        EXPECT_NE(info.find("sample_rate=352800"), std::string::npos) << info;
        // PCM is compared only within one container, where ffmpeg uses the same decoder on both
        // files.
        if (std::string(to) == c.ext && std::string(c.ext) != "wsd") {
            bytes const theirs = ffmpeg_pcm(path), ours = ffmpeg_pcm(out);
            // Our file may decode to as much as a tenth less; the comparison then covers the part
            // both have.
            ASSERT_GE(ours.size(), theirs.size() * 9 / 10);
            size_t const n = std::min(ours.size(), theirs.size());
            EXPECT_TRUE(std::equal(theirs.begin(), theirs.begin() + long(n), ours.begin())) << to;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DsdHandMade, testing::ValuesIn(hand_cases),
                         [](auto const &i) { return case_name(i.param.name); });

TEST_F(Dsd, DsfStereoFramesComeFromEachChannelsBlock)
{
    NEEDS("dsf");
    samples in(16, zero);
    in[0] = one; // channel 0, frame 0
    in[3] = one; // channel 1, frame 1
    bytes const b = make_dsf(in, 2);
    // The layout of the hand-made file is checked first, so that a failure of the read below
    // points at the reader.
    EXPECT_EQ(b[92], 0x01);
    EXPECT_EQ(b[92 + 4096], 0x02);
    std::string const path = temp_path("stereo8.dsf");
    write_bytes(path, b);
    read_result const r = read_file(path);
    EXPECT_EQ(r.data, in);
}

TEST_F(Dsd, DsfId3TagBecomesComments)
{
    NEEDS("dsf");
    bytes b = make_dsf(random_bits(100, 2), 2);
    // Taken before the tag is added, this is where the tag will start.
    uint64_t const tag_at = b.size();
    bytes tag = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0};
    // The frame's size, 6, is the text encoding byte and the five letters; the two flag bytes
    // before the encoding are not counted. The second frame has 1 + 3 = 4.
    bytes frame = {'T', 'I', 'T', '2', 0, 0, 0, 6, 0, 0, 0};
    append(frame, "Sweep");
    bytes frame2 = {'T', 'P', 'E', '1', 0, 0, 0, 4, 0, 0, 0};
    append(frame2, "Who");
    tag.insert(tag.end(), frame.begin(), frame.end());
    tag.insert(tag.end(), frame2.begin(), frame2.end());
    // The tag's size leaves out its own ten bytes: 16 + 14 = 30. A syncsafe number keeps seven
    // bits in each byte, so values below 128 look the same either way.
    put_be(tag, 6, tag.size() - 10, 4); // small enough to be its own syncsafe form
    b.insert(b.end(), tag.begin(), tag.end());
    put_le(b, 20, tag_at, 8);
    // The file size in the header has to take in the tag as well.
    put_le(b, 12, b.size(), 8);
    std::string const path = temp_path("tagged.dsf");
    write_bytes(path, b);
    read_result const r = read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.comments, (std::vector<std::string>{"Title=Sweep", "Artist=Who"}));
    // 100 stereo frames: the tag behind the data is not read as sound.
    EXPECT_EQ(r.data.size(), 200u);
}

// ---- Seeking ----------------------------------------------------------------------

struct seek_case {
    char const *type;
    unsigned chans;
};
seek_case const seek_cases[] = {{"dsf", 2}, {"dsf", 5}, {"dff", 2}, {"dff", 3}, {"wsd", 2}};

class DsdSeek : public Dsd, public testing::WithParamInterface<seek_case> {};

TEST_P(DsdSeek, SamplesFromAnyFrameEqualAContinuousRead)
{
    seek_case const &c = GetParam();
    NEEDS(c.type);
    // Three full DSF blocks a channel and 77 bytes of a fourth. Being whole bytes, the data has
    // the same length in all three formats, which the expected counts near the end rely on.
    size_t const frames = 3 * 4096 * 8 + 77 * 8;
    samples const in = random_bits(frames, c.chans, 3);
    std::string const path = temp_path(std::string("seek.") + c.type);
    if (std::string(c.type) == "wsd")
        write_bytes(path, make_wsd(in, c.chans));
    else
        ASSERT_TRUE(write_file(path, in, c.chans, nullptr));
    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << all_messages();
    // The targets lie on and beside byte edges, around a DSF block's end at 32768, inside a byte
    // of the third block and just before the end. One handle serves them all, so a seek must also
    // drop what the previous reads left over; going from 0 to 1 after 50 frames is a seek
    // backwards.
    for (size_t target :
         {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{13}, size_t{32767}, size_t{32768},
          size_t{32769}, size_t{4096 * 8 * 2 + 5}, frames - 9, frames - 1}) {
        // Offsets are in samples over all channels, so the frame number is multiplied.
        ASSERT_EQ(zef_seek(ft, target * c.chans, ZEF_SEEK_SET), ZEF_SUCCESS) << target;
        samples got(50 * c.chans);
        size_t total = 0;
        // Odd request sizes, some smaller than a byte's 8 frames.
        for (size_t ask : {3u, 1u, 9u, 37u})
            total += zef_read(ft, got.data() + total, ask * c.chans);
        size_t const want = std::min<size_t>(50, frames - target) * c.chans;
        ASSERT_EQ(total, want) << target;
        for (size_t i = 0; i < want; ++i)
            ASSERT_EQ(got[i], in[target * c.chans + i]) << "target " << target << " sample " << i;
    }
    zef_close(ft);
}

INSTANTIATE_TEST_SUITE_P(Files, DsdSeek, testing::ValuesIn(seek_cases), [](auto const &i) {
    return case_name(std::string(i.param.type) + "_" + std::to_string(i.param.chans));
});

TEST_F(Dsd, DsdiffSeekToSample32OfStereoIsTheThirdByteGroup)
{
    samples in = random_bits(64, 2, 9);
    std::string const path = temp_path("seek32.dff");
    ASSERT_TRUE(write_file(path, in, 2, nullptr));
    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // Sample 32 is frame 16 in stereo, the start of the third byte of each channel. With two
    // channels interleaved by the byte that is 4 bytes into the data.
    ASSERT_EQ(zef_seek(ft, 32, ZEF_SEEK_SET), ZEF_SUCCESS);
    // This has to come before any read, which would move the file position on.
    EXPECT_EQ(ftello(ft->fp), off_t(ft->data_start + 4));
    samples got(16);
    ASSERT_EQ(zef_read(ft, got.data(), 16), 16u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), in.begin() + 32));
    zef_close(ft);
}

// ---- Bad headers ------------------------------------------------------------------

struct bad_case {
    // The message is the handler's own text; the test adds the part with the file name.
    char const *name;
    char const *ext;
    bytes (*make)();
    char const *message;
};

// 64 stereo frames are 16 data bytes in DSDIFF and WSD, and two blocks of 4096 in DSF. Sizes and
// offsets in the table below depend on this.
bytes good_dsf() { return make_dsf(random_bits(64, 2), 2); }
bytes good_dff() { return make_dff(random_bits(64, 2), 2); }
bytes good_wsd() { return make_wsd(random_bits(64, 2), 2); }

// Offset, value and width are template arguments so that the lambdas in the table capture nothing
// and can become plain function pointers. DSF fields are little-endian, hence put_le.
template <size_t At, uint64_t V, int N> bytes dsf_with()
{
    bytes b = good_dsf();
    put_le(b, At, V, N);
    return b;
}
// The same for WSD, whose fields are big-endian.
template <size_t At, uint64_t V, int N> bytes wsd_with()
{
    bytes b = good_wsd();
    put_be(b, At, V, N);
    return b;
}
// The DSDIFF file with one chunk's identifier, or the value after it, replaced.
bytes dff_patched(std::string const &find, std::string const &replace, int skip = 0)
{
    // Changes the first match of find, which must be in the file. skip counts from the start of
    // the identifier: 4 reaches the chunk's size and 12 its contents. The file keeps its length,
    // so the replacement has to fit.
    bytes b = good_dff();
    auto it = std::search(b.begin(), b.end(), find.begin(), find.end());
    std::copy(replace.begin(), replace.end(), it + skip);
    return b;
}

// Most entries spoil one field of a good file, so that a given check is the one to fail. Some sit
// just past a limit: 32769 samples are one more than a 4096-byte block holds, and 12 + 4096 leaves
// data for one channel of two. A WSD file size of 2048 leaves no room for data.
bad_case const bad_cases[] = {
    {"dsf_signature", "dsf", [] { return dsf_with<0, 0x20445345, 4>(); },
     "DSF signature not found"},
    {"dsf_dsd_size", "dsf", [] { return dsf_with<4, 29, 8>(); }, "invalid DSD chunk size"},
    {"dsf_fmt_id", "dsf", [] { return dsf_with<28, 0x20746d67, 4>(); }, "fmt chunk not found"},
    {"dsf_fmt_size", "dsf", [] { return dsf_with<32, 53, 8>(); }, "invalid fmt chunk size"},
    {"dsf_version", "dsf", [] { return dsf_with<40, 2, 4>(); }, "unknown format version 2"},
    {"dsf_format_id", "dsf", [] { return dsf_with<44, 1, 4>(); }, "unknown format ID 1"},
    {"dsf_no_channels", "dsf", [] { return dsf_with<52, 0, 4>(); }, "invalid channel count 0"},
    {"dsf_seven_channels", "dsf", [] { return dsf_with<52, 7, 4>(); }, "invalid channel count 7"},
    {"dsf_huge_channels", "dsf", [] { return dsf_with<52, 0xFFFFFFFF, 4>(); },
     "invalid channel count 4294967295"},
    {"dsf_eight_bits", "dsf", [] { return dsf_with<60, 8, 4>(); }, "unsupported bit depth 8"},
    {"dsf_block_zero", "dsf", [] { return dsf_with<72, 0, 4>(); }, "invalid block size 0"},
    {"dsf_block_huge", "dsf", [] { return dsf_with<72, 0x7FFFFFFF, 4>(); },
     "invalid block size 2147483647"},
    {"dsf_reserved", "dsf", [] { return dsf_with<76, 1, 4>(); }, "invalid fmt chunk"},
    {"dsf_data_id", "dsf", [] { return dsf_with<80, 0x61746164 + 1, 4>(); },
     "data chunk not found"},
    {"dsf_data_short", "dsf", [] { return dsf_with<84, 12 + 4096, 8>(); },
     "invalid data chunk size"},
    {"dsf_data_part_block", "dsf", [] { return dsf_with<84, 12 + 8192 + 100, 8>(); },
     "invalid data chunk size"},
    {"dsf_samples_beyond_data", "dsf", [] { return dsf_with<64, 4096 * 8 + 1, 8>(); },
     "invalid sample count 32769"},
    {"dsf_truncated", "dsf",
     [] {
         bytes b = good_dsf();
         // Cuts the file inside the fmt chunk, at the sample count.
         b.resize(70);
         return b;
     },
     "premature EOF"},
    {"dff_form", "dff", [] { return dff_patched("FRM8", "FORM"); }, "FRM8 tag not found"},
    {"dff_dsd_tag", "dff",
     [] {
         bytes b = good_dff();
         b[12] = 'X';
         return b;
     },
     "DSD tag not found"},
    {"dff_version", "dff", [] { return dff_patched("FVER", std::string("\x02", 1), 12); },
     "unknown version"},
    {"dff_dst", "dff", [] { return make_dff(random_bits(64, 2), 2, 2822400, "DST "); },
     "unsupported compression"},
    {"dff_no_channels", "dff", [] { return dff_patched("CHNL", std::string("\0\0", 2), 12); },
     "invalid file header"},
    {"dff_no_rate", "dff", [] { return dff_patched("FS  ", std::string("\0\0\0\0", 4), 12); },
     "invalid file header"},
    {"dff_odd_data", "dff",
     [] {
         bytes b = good_dff();
         // The last 16 bytes are the data and the 8 before them its size. 15 bytes cannot be
         // shared evenly between two channels.
         put_be(b, b.size() - 16 - 8, 15, 8);
         return b;
     },
     "invalid data size"},
    {"dff_chunk_size_wraps", "dff", [] { return dff_patched("XTRA", std::string(8, '\xff'), 4); },
     "invalid XTRA chunk"},
    {"dff_truncated", "dff",
     [] {
         bytes b = good_dff();
         // Cuts inside the PROP chunk's size field, which runs from 36 to 43.
         b.resize(40);
         return b;
     },
     "read error"},
    {"wsd_signature", "wsd", [] { return wsd_with<0, 0x31626975, 4>(); }, "signature not found"},
    {"wsd_version", "wsd", [] { return wsd_with<8, 0x12, 1>(); }, "unknown format version 0x12"},
    {"wsd_nonzero", "wsd", [] { return wsd_with<40, 1, 4>(); }, "error reading header"},
    {"wsd_text_offset", "wsd", [] { return wsd_with<20, 64, 4>(); }, "incorrect data offset"},
    {"wsd_file_size", "wsd", [] { return wsd_with<12, 2048, 4>(); }, "invalid file size"},
    {"wsd_emphasis", "wsd", [] { return wsd_with<64, 1, 4>(); }, "invalid emphasis value"},
    {"wsd_no_channels", "wsd", [] { return wsd_with<44, 0, 1>(); }, "invalid file header"},
    {"wsd_no_rate", "wsd", [] { return wsd_with<36, 0, 4>(); }, "invalid file header"},
    {"wsd_odd_data", "wsd", [] { return wsd_with<12, 2048 + 15, 4>(); }, "invalid data size"},
};

class DsdBad : public Dsd, public testing::WithParamInterface<bad_case> {};

TEST_P(DsdBad, RefusedWithAClearMessage)
{
    bad_case const &c = GetParam();
    NEEDS(c.ext);
    std::string const path = temp_path(std::string("bad_") + c.name + "." + c.ext);
    write_bytes(path, c.make());
    EXPECT_EQ(zef_open_read(path.c_str(), nullptr, nullptr, nullptr), nullptr);
    // The whole output is compared, so a second message or a different prefix would fail as well.
    EXPECT_EQ(all_messages(),
              "1 formats: can't open input file `" + path + "': " + c.message + "\n");
    // From memory too (no seeking there).
    bytes b = c.make();
    // Without this the message from the first attempt would satisfy the check below.
    g_messages.clear();
    // Memory has no file name to take a type from, so the extension is passed as the type.
    EXPECT_EQ(zef_open_mem_read(b.data(), b.size(), nullptr, nullptr, c.ext), nullptr);
    EXPECT_TRUE(has_message(c.message)) << all_messages();
}

INSTANTIATE_TEST_SUITE_P(Headers, DsdBad, testing::ValuesIn(bad_cases),
                         [](auto const &i) { return case_name(i.param.name); });

TEST_F(Dsd, EveryTruncationEndsCleanly)
{
    for (auto make : {good_dsf, good_dff, good_wsd}) {
        // NEEDS would skip the whole test here, while DSDIFF and WSD can still be tried without
        // DSF.
        if (make == good_dsf && !built("dsf"))
            continue;
        bytes const full = make();
        // The first 200 lengths are tried one by one, which takes in the DSF header and the whole
        // 150-byte DSDIFF file. Beyond that, steps of 997 keep the 8-kilobyte DSF file quick.
        for (size_t cut = 0; cut < full.size(); cut += cut < 200 ? 1 : 997) {
            // A copy of exactly the cut size, so that reading past the cut leaves the buffer
            // instead of finding the rest of the file. The first round passes an empty one.
            bytes b(full.begin(), full.begin() + long(cut));
            zef_format_t *ft = zef_open_mem_read(b.data(), b.size(), nullptr, nullptr,
                                                 make == good_dsf   ? "dsf"
                                                 : make == good_dff ? "dff"
                                                                    : "wsd");
            // Refusing the file is a good outcome. If it opens, the reads must come to an end and
            // the close must work; no sample values are checked.
            if (!ft)
                continue;
            samples buf(100);
            // Three samples are not a whole number of stereo frames, so the requests also fall
            // across frame edges.
            while (zef_read(ft, buf.data(), 3) != 0) {
            }
            zef_close(ft);
        }
    }
}

} // namespace
