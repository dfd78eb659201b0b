// The raw codec on bare stream records over memory: element order rules,
// sample conversion and clip counting, the dispatch of rawread/rawwrite,
// seeking, and the G.711 tables against libsndfile's decoder.
#include "test_stream.h"
#include "zfi.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using codec_test::bytes;
using codec_test::test_stream;
using samples = std::vector<zef_sample_t>;

// ---- Element kinds and order rules ----------------------------------------

struct element_case {
    // The kind selects the read and write pair in check_element, and the file bytes are those
    // expected for that kind's fixed value on a little-endian host.
    char const *kind;
    bool reverse;
    bytes file;
};

// Writes the kind's test value, compares the file bytes, reads them back.
void check_element(element_case const &c)
{
    SCOPED_TRACE(std::string(c.kind) + (c.reverse ? " reversed" : ""));
    std::string const k = c.kind;
    test_stream w;
    w.reverse(c.reverse);
    w.open_write();
    // The reader gets the expected bytes and not the writer's output, so a mistake made the same
    // way in both directions cannot cancel out.
    test_stream r;
    r.reverse(c.reverse);
    r.open_read(c.file);
    if (k == "w") {
        uint16_t v = 0x1234;
        EXPECT_EQ(zfi_write_w_buf(&w.ft, &v, 1), 1u);
        uint16_t back = 0;
        EXPECT_EQ(zfi_read_w_buf(&r.ft, &back, 1), 1u);
        EXPECT_EQ(back, 0x1234);
    } else if (k == "3") {
        uint32_t v = 0xFFABCDEF; // the top byte is ignored on writing
        EXPECT_EQ(zfi_write_3_buf(&w.ft, &v, 1), 1u);
        EXPECT_EQ(v, 0xFFABCDEFu) << "kind 3 packs into a separate buffer";
        // Starting from all ones shows that reading three bytes also clears the top byte.
        uint32_t back = 0xFFFFFFFF;
        EXPECT_EQ(zfi_read_3_buf(&r.ft, &back, 1), 1u);
        EXPECT_EQ(back, 0x00ABCDEFu);
    } else if (k == "dw") {
        uint32_t v = 0x12345678;
        EXPECT_EQ(zfi_write_dw_buf(&w.ft, &v, 1), 1u);
        uint32_t back = 0;
        EXPECT_EQ(zfi_read_dw_buf(&r.ft, &back, 1), 1u);
        EXPECT_EQ(back, 0x12345678u);
    } else if (k == "qw") {
        uint64_t v = 0x0102030405060708;
        EXPECT_EQ(zfi_write_qw_buf(&w.ft, &v, 1), 1u);
        uint64_t back = 0;
        EXPECT_EQ(zfi_read_qw_buf(&r.ft, &back, 1), 1u);
        EXPECT_EQ(back, 0x0102030405060708u);
    } else if (k == "f") {
        float v = 1.0f;
        EXPECT_EQ(zfi_write_f_buf(&w.ft, &v, 1), 1u);
        float back = 0;
        EXPECT_EQ(zfi_read_f_buf(&r.ft, &back, 1), 1u);
        EXPECT_EQ(back, 1.0f);
    } else if (k == "df") {
        double v = -2.0;
        EXPECT_EQ(zfi_write_df_buf(&w.ft, &v, 1), 1u);
        double back = 0;
        EXPECT_EQ(zfi_read_df_buf(&r.ft, &back, 1), 1u);
        EXPECT_EQ(back, -2.0);
    }
    EXPECT_EQ(w.written(), c.file);
    // The offset counts bytes and not elements: one element of kind 3 moves it by 3.
    EXPECT_EQ(w.ft.tell_off, c.file.size());
    EXPECT_EQ(r.ft.tell_off, c.file.size());
}

TEST(RawElements, ByteOrderOfEachKind)
{
    static_assert(std::endian::native == std::endian::little, "tables assume little-endian");
    // The floating-point rows follow from the IEEE bit patterns: 1.0f is 0x3F800000 and -2.0 is
    // 0xC000000000000000. A reversed row is the same element with its bytes in the opposite order.
    element_case const cases[] = {
        {"w", false, {0x34, 0x12}},
        {"w", true, {0x12, 0x34}},
        {"3", false, {0xEF, 0xCD, 0xAB}},
        {"3", true, {0xAB, 0xCD, 0xEF}},
        {"dw", false, {0x78, 0x56, 0x34, 0x12}},
        {"dw", true, {0x12, 0x34, 0x56, 0x78}},
        {"qw", false, {8, 7, 6, 5, 4, 3, 2, 1}},
        {"qw", true, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"f", false, {0x00, 0x00, 0x80, 0x3F}},
        {"f", true, {0x3F, 0x80, 0x00, 0x00}},
        {"df", false, {0, 0, 0, 0, 0, 0, 0x00, 0xC0}},
        {"df", true, {0xC0, 0x00, 0, 0, 0, 0, 0, 0}},
    };
    for (auto const &c : cases)
        check_element(c);
}

TEST(RawElements, BitAndNibbleReversalOfBytes)
{
    struct {
        bool nibbles, bits;
        uint8_t memory, file;
    } const cases[] = {
        // clang-format off
        {false, false, 0x12, 0x12},
        {false, true, 0x12, 0x48}, // 0001 0010 -> 0100 1000
        {true, false, 0x12, 0x21},
        {true, true, 0x12, 0x84}, // bits first (0x48), then the halves
        {false, true, 0x01, 0x80},
        {true, true, 0xF0, 0xF0},
        // clang-format on
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "nibbles " << c.nibbles << " bits " << c.bits << " " << int(c.memory));
        test_stream w;
        w.reverse(true, c.nibbles, c.bits); // byte reversal never touches single bytes
        w.open_write();
        uint8_t v = c.memory;
        EXPECT_EQ(zfi_write_b_buf(&w.ft, &v, 1), 1u);
        EXPECT_EQ(w.written(), bytes{c.file});
        // Each reversal undoes itself and the two can be applied in either order, so reading uses
        // the same flags as writing: 0x84 turns into 0x21 by bits, then into 0x12 by halves.
        test_stream r;
        r.reverse(true, c.nibbles, c.bits);
        r.open_read({c.file});
        uint8_t back = 0;
        EXPECT_EQ(zfi_read_b_buf(&r.ft, &back, 1), 1u);
        EXPECT_EQ(back, c.memory);
    }
}

TEST(RawElements, PartialTrailingElementIsReadButNotCounted)
{
    test_stream r(ZEF_ENCODING_SIGNED, 16);
    r.open_read({1, 0, 2, 0, 3, 0, 0x7F});
    zef_sample_t buf[8] = {};
    // Seven bytes hold three 16-bit samples and one odd byte. The odd byte is consumed, so the
    // offset becomes 7 although the count is 3, and the next read finds nothing.
    EXPECT_EQ(zfi_rawread(&r.ft, buf, 8), 3u);
    EXPECT_EQ(r.ft.tell_off, 7u);
    EXPECT_EQ(buf[0], 1 << 16);
    EXPECT_EQ(buf[2], 3 << 16);
    EXPECT_EQ(zfi_rawread(&r.ft, buf, 8), 0u);
}

// ---- Sample writers: values and clips ------------------------------------

struct write_case {
    // Samples are 32-bit and left-justified whatever the file's width. A clip is counted when
    // rounding would carry a sample past the largest value the target can hold.
    zef_encoding_t encoding;
    unsigned bits;
    zef_sample_t sample;
    bytes file;
    uint64_t clips;
};

TEST(RawSamples, WritersRoundAndClip)
{
    auto const S = ZEF_ENCODING_SIGNED, U = ZEF_ENCODING_UNSIGNED, F = ZEF_ENCODING_FLOAT;
    // The integer rows behave as if half a step were added and the low bits dropped. For 16 bits,
    // 0x7FFF7FFF + 0x8000 is 0x7FFFFFFF, which gives 0x7FFF without a clip, while one more
    // overflows and is clipped. For 24 bits, -385 + 128 is -257, which rounds down to -2, or FE FF
    // FF. Unsigned kinds differ only in the flipped top bit. The companded rows round to 14 bits
    // for u-law and 13 for A-law, so their last unclipped samples are 0x7FFDFFFF and 0x7FFBFFFF.
    write_case const cases[] = {
        {S, 8, 0x7F7FFFFF, {0x7F}, 0},
        {S, 8, 0x7F800000, {0x7F}, 1},
        {S, 8, ZEF_SAMPLE_MIN, {0x80}, 0},
        {U, 8, 0, {0x80}, 0},
        {U, 8, ZEF_SAMPLE_MAX, {0xFF}, 1},
        {S, 16, 0x7FFF7FFF, {0xFF, 0x7F}, 0},
        {S, 16, 0x7FFF8000, {0xFF, 0x7F}, 1},
        {S, 16, ZEF_SAMPLE_MIN, {0x00, 0x80}, 0},
        {S, 16, -1, {0x00, 0x00}, 0},     // ties round up
        {S, 16, -32769, {0xFF, 0xFF}, 0}, // just below -0.5 steps
        {S, 16, 0x8000, {0x01, 0x00}, 0},
        {U, 16, ZEF_SAMPLE_MAX, {0xFF, 0xFF}, 1},
        {U, 16, ZEF_SAMPLE_MIN, {0x00, 0x00}, 0},
        {S, 24, 0x12345680, {0x57, 0x34, 0x12}, 0},
        {S, 24, 0x7FFFFF7F, {0xFF, 0xFF, 0x7F}, 0},
        {S, 24, 0x7FFFFF80, {0xFF, 0xFF, 0x7F}, 1},
        {S, 24, -385, {0xFE, 0xFF, 0xFF}, 0},
        {U, 24, 0, {0x00, 0x00, 0x80}, 0},
        {U, 24, ZEF_SAMPLE_MAX, {0xFF, 0xFF, 0xFF}, 1},
        {S, 32, ZEF_SAMPLE_MAX, {0xFF, 0xFF, 0xFF, 0x7F}, 0},
        {U, 32, 0, {0x00, 0x00, 0x00, 0x80}, 0},
        {U, 32, ZEF_SAMPLE_MIN, {0x00, 0x00, 0x00, 0x00}, 0},
        {F, 32, ZEF_SAMPLE_MAX, {0x00, 0x00, 0x80, 0x3F}, 1},       // 1.0
        {F, 32, 0x7FFFFFBF, {0xFF, 0xFF, 0x7F, 0x3F}, 0},           // 1 - 2^-24
        {F, 32, ZEF_SAMPLE_MIN, {0x00, 0x00, 0x80, 0xBF}, 0},       // -1.0
        {F, 32, 0x4000003F, {0x00, 0x00, 0x00, 0x3F}, 0},           // 0.5: low 7 bits cleared
        {F, 32, 0x40000040, {0x01, 0x00, 0x00, 0x3F}, 0},           // rounded up to 0.5 + 2^-24
        {F, 64, ZEF_SAMPLE_MIN, {0, 0, 0, 0, 0, 0, 0xF0, 0xBF}, 0}, // -1.0
        {F, 64, 1, {0, 0, 0, 0, 0, 0, 0x00, 0x3E}, 0},              // 2^-31
        {ZEF_ENCODING_ULAW, 8, 0, {0xFF}, 0},
        {ZEF_ENCODING_ULAW, 8, 0x7FFDFFFF, {0x80}, 0},
        {ZEF_ENCODING_ULAW, 8, ZEF_SAMPLE_MAX, {0x80}, 1},
        {ZEF_ENCODING_ULAW, 8, ZEF_SAMPLE_MIN, {0x00}, 0},
        {ZEF_ENCODING_ALAW, 8, 0, {0xD5}, 0},
        {ZEF_ENCODING_ALAW, 8, ZEF_SAMPLE_MAX, {zfi_13linear2alaw[8191]}, 1},
        {ZEF_ENCODING_ALAW, 8, 0x7FFBFFFF, {zfi_13linear2alaw[8191]}, 0},
        {ZEF_ENCODING_ALAW, 8, ZEF_SAMPLE_MIN, {0x2A}, 0},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(testing::Message() << "encoding " << c.encoding << " bits " << c.bits
                                        << " sample " << std::hex << c.sample);
        // Each case gets its own stream, so the clip count starts afresh and belongs to this one
        // sample.
        test_stream w(c.encoding, c.bits);
        w.open_write();
        EXPECT_EQ(zfi_rawwrite(&w.ft, &c.sample, 1), 1u);
        EXPECT_EQ(w.written(), c.file);
        EXPECT_EQ(w.ft.clips, c.clips);
    }
    // Two A-law rows above take their expected byte from this table entry, so its value is pinned
    // separately; otherwise they would only compare the table with itself.
    EXPECT_EQ(zfi_13linear2alaw[8191], 0xAA);
}

// ---- Sample readers: values and clips ------------------------------------

struct read_case {
    zef_encoding_t encoding;
    unsigned bits;
    bytes file;
    zef_sample_t sample;
    uint64_t clips;
};

// memcpy keeps the host's byte order, which is what a stream without reversal reads.
bytes float_bytes(float f)
{
    bytes b(4);
    std::memcpy(b.data(), &f, 4);
    return b;
}
bytes double_bytes(double d)
{
    bytes b(8);
    std::memcpy(b.data(), &d, 8);
    return b;
}

TEST(RawSamples, ReadersScaleAndClipFloats)
{
    auto const S = ZEF_ENCODING_SIGNED, U = ZEF_ENCODING_UNSIGNED, F = ZEF_ENCODING_FLOAT;
    // Integers are moved to the top of the 32-bit sample, and unsigned ones have the top bit
    // flipped: 0xFF becomes 0x7F, then 0x7F000000. Floats are scaled by 2^31. So 1.0 lands one
    // above ZEF_SAMPLE_MAX and is held there without counting a clip, while 1.5 counts one. In 64
    // bits, -1 - 2^-33 is only a quarter step too low and rounds back to the minimum, but -1 -
    // 2^-31 is a whole step out and is counted.
    read_case const cases[] = {
        {S, 8, {0x80}, ZEF_SAMPLE_MIN, 0},
        {S, 8, {0x7F}, 0x7F000000, 0},
        {U, 8, {0x00}, ZEF_SAMPLE_MIN, 0},
        {U, 8, {0xFF}, 0x7F000000, 0},
        {S, 16, {0x34, 0x12}, 0x12340000, 0},
        {U, 16, {0x00, 0x80}, 0, 0},
        {S, 24, {0x56, 0x34, 0x92}, static_cast<zef_sample_t>(0x92345600), 0},
        {U, 24, {0xFF, 0xFF, 0xFF}, 0x7FFFFF00, 0},
        {S, 32, {1, 2, 3, 4}, 0x04030201, 0},
        {U, 32, {0, 0, 0, 0}, ZEF_SAMPLE_MIN, 0},
        {F, 32, float_bytes(1.0f), ZEF_SAMPLE_MAX, 0},
        {F, 32, float_bytes(1.5f), ZEF_SAMPLE_MAX, 1},
        {F, 32, float_bytes(-1.0f), ZEF_SAMPLE_MIN, 0},
        {F, 32, float_bytes(-1.5f), ZEF_SAMPLE_MIN, 1},
        {F, 32, float_bytes(0.99999994f), 2147483520, 0},
        {F, 32, float_bytes(0x1.8p-31f), 1, 0}, // 1.5 steps: truncated, not rounded
        {F, 32, float_bytes(-0x1.8p-31f), -1, 0},
        {F, 64, double_bytes(1.0), ZEF_SAMPLE_MAX, 0},
        {F, 64, double_bytes(-1.0), ZEF_SAMPLE_MIN, 0},
        {F, 64, double_bytes(-1.0 - 0x1p-31), ZEF_SAMPLE_MIN, 1},
        {F, 64, double_bytes(-1.0 - 0x1p-33), ZEF_SAMPLE_MIN, 0},
        {F, 64, double_bytes(0x1.8p-31), 2, 0}, // 1.5 steps rounds to 2
        {F, 64, double_bytes(2.0), ZEF_SAMPLE_MAX, 1},
        {ZEF_ENCODING_ULAW, 8, {0xFF}, 0, 0},
        {ZEF_ENCODING_ULAW, 8, {0x7F}, 0, 0},
        {ZEF_ENCODING_ULAW, 8, {0x00}, -32124 * 65536, 0},
        {ZEF_ENCODING_ALAW, 8, {0xAA}, 32256 * 65536, 0},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(testing::Message() << "encoding " << c.encoding << " bits " << c.bits
                                        << " expected " << std::hex << c.sample);
        test_stream r(c.encoding, c.bits);
        r.open_read(c.file);
        // The preset value makes a reader that stores nothing fail, even in the rows that expect
        // 0.
        zef_sample_t s = 12345;
        EXPECT_EQ(zfi_rawread(&r.ft, &s, 1), 1u);
        EXPECT_EQ(s, c.sample);
        EXPECT_EQ(r.ft.clips, c.clips);
    }
}

TEST(RawSamples, OneOutOfRangeFloatInABlockClipsOnlyItself)
{
    for (unsigned bits : {32u, 64u}) {
        bytes file;
        // The one bad value, 2.0, has good neighbours on both sides, and those must keep their
        // exact values: 0.5 is 2^30 and -0.25 is -2^29. The closing -1.0 and 1.0 are the ends of
        // the range and must not add to the clip count.
        for (double d : {0.5, 2.0, -0.25, -1.0, 1.0})
            for (auto b : bits == 32 ? float_bytes(static_cast<float>(d)) : double_bytes(d))
                file.push_back(b);
        test_stream r(ZEF_ENCODING_FLOAT, bits);
        r.open_read(file);
        samples s(5);
        EXPECT_EQ(zfi_rawread(&r.ft, s.data(), 5), 5u);
        EXPECT_EQ(s,
                  (samples{1 << 30, ZEF_SAMPLE_MAX, -(1 << 29), ZEF_SAMPLE_MIN, ZEF_SAMPLE_MAX}));
        EXPECT_EQ(r.ft.clips, 1u) << bits;
    }
}

// ---- Exact round trips of every representable value -----------------------

struct kind {
    zef_encoding_t encoding;
    unsigned bits;
    unsigned step_log2; // the samples the kind holds exactly are multiples of 2^step
};

TEST(RawSamples, LosslessKindsRoundTripExactly)
{
    // For integers the step is 32 minus the width. A 32-bit float has a 24-bit significand, so
    // multiples of 2^7 up to 2^31 are exact; a 64-bit float has 53 bits and holds every sample.
    kind const kinds[] = {
        {ZEF_ENCODING_SIGNED, 8, 24},  {ZEF_ENCODING_UNSIGNED, 8, 24},
        {ZEF_ENCODING_SIGNED, 16, 16}, {ZEF_ENCODING_UNSIGNED, 16, 16},
        {ZEF_ENCODING_SIGNED, 24, 8},  {ZEF_ENCODING_UNSIGNED, 24, 8},
        {ZEF_ENCODING_SIGNED, 32, 0},  {ZEF_ENCODING_UNSIGNED, 32, 0},
        {ZEF_ENCODING_FLOAT, 32, 7},   {ZEF_ENCODING_FLOAT, 64, 0},
    };
    // Every value of the 8- and 16-bit kinds; for the wider ones the extremes
    // and a pseudo-random spread, each cut to the kind's step.
    uint32_t x = 12345;
    for (auto const &k : kinds) {
        SCOPED_TRACE(testing::Message() << "encoding " << k.encoding << " bits " << k.bits);
        std::vector<zef_sample_t> in;
        uint32_t const step = 1u << k.step_log2;
        if (k.step_log2 >= 16) {
            // The counter is 64 bits wide because a 32-bit one would wrap to 0 before reaching
            // 2^32 and the loop would not end. A step of 2^16 gives 65536 values and a step of
            // 2^24 gives 256.
            for (uint64_t v = 0; v < (1ull << 32); v += step)
                in.push_back(static_cast<zef_sample_t>(static_cast<uint32_t>(v)));
        } else {
            in = {ZEF_SAMPLE_MIN, 0, -static_cast<zef_sample_t>(step)};
            for (int i = 0; i < 50000; ++i) {
                x = x * 1664525 + 1013904223;
                // Clearing the bits below the step leaves a sample the kind can hold exactly, so
                // no rounding takes place. With a step of 1 the mask keeps everything.
                in.push_back(static_cast<zef_sample_t>(x & ~(step - 1)));
            }
        }
        // The plain maximum would round up and clip in the narrower kinds. Cut to the step it
        // becomes 0x7FFF0000 for 16 bits and 0x7FFFFF80 for 32-bit floats, which both write
        // without a clip.
        in.push_back(static_cast<zef_sample_t>(ZEF_SAMPLE_MAX & ~(step - 1)));
        for (bool swapped : {false, true}) {
            test_stream w(k.encoding, k.bits);
            w.reverse(swapped);
            w.open_write();
            ASSERT_EQ(zfi_rawwrite(&w.ft, in.data(), in.size()), in.size());
            bytes const file = w.written();
            EXPECT_EQ(file.size(), in.size() * k.bits / 8);
            EXPECT_EQ(w.ft.clips, 0u);
            test_stream r(k.encoding, k.bits);
            r.reverse(swapped);
            r.open_read(file);
            // Room for one sample more than the file holds lets the count reveal a reader that
            // returns too many. The spare element is dropped before the comparison.
            std::vector<zef_sample_t> out(in.size() + 1);
            ASSERT_EQ(zfi_rawread(&r.ft, out.data(), out.size()), in.size());
            out.pop_back();
            EXPECT_EQ(out, in);
            EXPECT_EQ(r.ft.clips, 0u);
        }
    }
}

TEST(RawSamples, CompandedCodesRoundTrip)
{
    // Every code read and written again gives itself back, except u-law's
    // negative zero, which is written as positive zero.
    for (auto e : {ZEF_ENCODING_ULAW, ZEF_ENCODING_ALAW}) {
        bytes codes(256);
        for (unsigned i = 0; i < 256; ++i)
            codes[i] = static_cast<uint8_t>(i);
        test_stream r(e, 8);
        r.open_read(codes);
        std::vector<zef_sample_t> s(256);
        ASSERT_EQ(zfi_rawread(&r.ft, s.data(), 256), 256u);
        test_stream w(e, 8);
        w.open_write();
        ASSERT_EQ(zfi_rawwrite(&w.ft, s.data(), 256), 256u);
        bytes expected = codes;
        // Codes 0x7F and 0xFF both read as sample 0, and 0 is written as 0xFF, so the sign of this
        // one code is lost.
        if (e == ZEF_ENCODING_ULAW)
            expected[0x7F] = 0xFF;
        EXPECT_EQ(w.written(), expected) << "encoding " << e;
    }
}

// ---- G.711 tables ------------------------------------------------------------

// libsndfile's decoding of every code, as left-justified 32-bit values.
std::vector<int> sndfile_decode_all(int format)
{
    char path[] = "/tmp/zef_g711_XXXXXX";
    int const fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // Each byte is written at the offset equal to its value, so element i of the result is the
    // decoding of code i.
    for (unsigned i = 0; i < 256; ++i) {
        auto const b = static_cast<uint8_t>(i);
        EXPECT_EQ(write(fd, &b, 1), 1);
    }
    close(fd);
    SF_INFO info{};
    // A raw file has no header, so libsndfile has to be told the rate, the channel count and the
    // format before it opens the file.
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_RAW | format;
    SNDFILE *sf = sf_open(path, SFM_READ, &info);
    EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
    std::vector<int> v(256);
    EXPECT_EQ(sf_read_int(sf, v.data(), 256), 256);
    sf_close(sf);
    unlink(path);
    return v;
}

TEST(G711, ExpansionMatchesLibsndfile)
{
    auto const ulaw = sndfile_decode_all(SF_FORMAT_ULAW);
    auto const alaw = sndfile_decode_all(SF_FORMAT_ALAW);
    for (unsigned i = 0; i < 256; ++i) {
        // The tables hold 16-bit values while libsndfile returns the full 32-bit scale.
        // Multiplying by 65536 aligns them and also works for the negative entries.
        EXPECT_EQ(zfi_ulaw2linear16[i] * 65536, ulaw[i]) << "u-law code " << i;
        EXPECT_EQ(zfi_alaw2linear16[i] * 65536, alaw[i]) << "A-law code " << i;
    }
}

// libsndfile's encoding of 16-bit values.
bytes sndfile_encode(int format, std::vector<short> const &values)
{
    char path[] = "/tmp/zef_g711_XXXXXX";
    int const fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // mkstemp serves only to create a file with a unique name; libsndfile opens it again by its
    // path.
    close(fd);
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_RAW | format;
    SNDFILE *sf = sf_open(path, SFM_WRITE, &info);
    EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
    auto const n = static_cast<sf_count_t>(values.size());
    EXPECT_EQ(sf_write_short(sf, values.data(), n), n);
    // Closing writes out what libsndfile still buffers, so it must come before the file is read
    // back.
    sf_close(sf);
    // Both G.711 encodings take one byte per sample, so the file is as long as the list of values.
    bytes out(values.size());
    FILE *f = std::fopen(path, "rb");
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
    std::fclose(f);
    unlink(path);
    return out;
}

// The compression tables against libsndfile's encoders. u-law agrees
// everywhere. A-law agrees for non-negative values; for negative ones G.711 takes the
// one's complement where libsndfile negates, which differs only on ties at
// segment steps, so ours is never further from the value.
TEST(G711, CompressionMatchesLibsndfile)
{
    // The tables are indexed by the signed input plus half the table size. u-law entry 0 stands
    // for -8192, or -32768 at 16 bits, and entry 16383 for 8191, or 32764. A-law works the same
    // way with 13 bits: entry 0 is -4096 * 8 and entry 8191 is 4095 * 8.
    std::vector<short> ulaw_values(16384), alaw_values(8192);
    for (size_t i = 0; i < 16384; ++i)
        ulaw_values[i] = static_cast<short>((static_cast<int>(i) - 8192) * 4);
    for (size_t i = 0; i < 8192; ++i)
        alaw_values[i] = static_cast<short>((static_cast<int>(i) - 4096) * 8);
    bytes const ulaw = sndfile_encode(SF_FORMAT_ULAW, ulaw_values);
    bytes const alaw = sndfile_encode(SF_FORMAT_ALAW, alaw_values);
    for (size_t i = 0; i < 16384; ++i)
        ASSERT_EQ(zfi_14linear2ulaw[i], ulaw[i]) << "u-law entry " << i;
    int ties = 0;
    for (size_t i = 0; i < 8192; ++i) {
        // Index 4096 is the value 0, so from there on a difference fails at once. Below it,
        // entries that agree are finished here and only differing ones go on to the distance
        // check.
        if (i >= 4096 || zfi_13linear2alaw[i] == alaw[i]) {
            ASSERT_EQ(zfi_13linear2alaw[i], alaw[i]) << "A-law entry " << i;
            continue;
        }
        int const v = alaw_values[i];
        // Both codes are expanded again and measured against the input, so a differing code passes
        // only if it lies at least as close as libsndfile's.
        EXPECT_LE(std::abs(zfi_alaw2linear16[zfi_13linear2alaw[i]] - v),
                  std::abs(zfi_alaw2linear16[alaw[i]] - v))
            << "A-law entry " << i;
        ++ties;
    }
    // The limit keeps the allowance for ties from hiding a table that is wrong more widely: fewer
    // than 200 of the 4096 negative entries may differ.
    EXPECT_LT(ties, 200);
}

// ---- Dispatch and seeking ---------------------------------

TEST(RawCodec, UnsupportedSizesAndEncodingsRecordWhy)
{
    // The size is judged before the encoding: 12 and 0 bits are refused as sizes, while 64 bits is
    // a known size that signed samples cannot use.
    struct {
        zef_encoding_t encoding;
        unsigned bits;
        char const *text;
    } const cases[] = {
        {ZEF_ENCODING_SIGNED, 12, "this handler does not support this data size"},
        {ZEF_ENCODING_SIGNED, 0, "this handler does not support this data size"},
        {ZEF_ENCODING_FLOAT, 16, "this encoding is not supported for this data size"},
        {ZEF_ENCODING_SIGNED, 64, "this encoding is not supported for this data size"},
        {ZEF_ENCODING_ULAW, 16, "this encoding is not supported for this data size"},
        {ZEF_ENCODING_GSM, 8, "this encoding is not supported for this data size"},
    };
    for (auto const &c : cases) {
        test_stream r(c.encoding, c.bits);
        r.open_read(bytes(16, 0));
        zef_sample_t buf[4];
        EXPECT_EQ(zfi_rawread(&r.ft, buf, 4), 0u);
        EXPECT_EQ(r.ft.error_code, ZEF_EFMT);
        EXPECT_STREQ(r.ft.error_text, c.text);
        // A refused read takes nothing from the stream, and the refused write below likewise
        // leaves no bytes behind.
        EXPECT_EQ(r.ft.tell_off, 0u);
        test_stream w(c.encoding, c.bits);
        w.open_write();
        EXPECT_EQ(zfi_rawwrite(&w.ft, buf, 4), 0u);
        EXPECT_STREQ(w.ft.error_text, c.text);
        EXPECT_TRUE(w.written().empty());
    }
    // A count of 0 does not look at the encoding at all.
    test_stream r(ZEF_ENCODING_SIGNED, 12);
    r.open_read({1, 2});
    // With a count of 0 the buffer is not touched either, so a null pointer is accepted.
    EXPECT_EQ(zfi_rawread(&r.ft, nullptr, 0), 0u);
    EXPECT_EQ(r.ft.error_code, 0);
}

TEST(RawCodec, ShortWriteIsRecorded)
{
    test_stream w(ZEF_ENCODING_SIGNED, 16);
    w.ft.mode = 'w';
    // Four 16-bit samples need 8 bytes but only 5 fit. That is two whole samples and half of a
    // third, and only the whole ones are counted.
    char fixed[5];
    w.ft.fp = fmemopen(fixed, sizeof fixed, "wb");
    ASSERT_NE(w.ft.fp, nullptr);
    // Without buffering the shortage shows inside the write call; a buffered stream could accept
    // all 8 bytes and fail only when flushed. The mode has to be set before the first output to
    // the stream.
    std::setvbuf(w.ft.fp, nullptr, _IONBF, 0);
    zef_sample_t const s[4] = {1 << 16, 2 << 16, 3 << 16, 4 << 16};
    EXPECT_EQ(zfi_rawwrite(&w.ft, s, 4), 2u);
    EXPECT_STREQ(w.ft.error_text, "error writing output file");
    EXPECT_FALSE(std::ferror(w.ft.fp)) << "the error indicator is cleared";
}

TEST(RawCodec, SeekRoundsDownToAFrame)
{
    // The offset counts samples over all channels. It is rounded down to a multiple of the channel
    // count, turned into bytes and added to data_start. With 2 channels of 16 bits and data at 4,
    // offset 5 becomes 4, and 4 * 2 + 4 is 12. With one channel nothing is rounded: 3 samples of
    // 24 bits are 9 bytes.
    struct {
        unsigned channels, bits;
        uint64_t data_start, offset;
        int result;
        long position;
    } const cases[] = {
        {3, 8, 0, 7, ZEF_SUCCESS, 6},
        {3, 8, 10, 7, ZEF_SUCCESS, 16},
        {2, 16, 4, 5, ZEF_SUCCESS, 12},
        {1, 24, 0, 3, ZEF_SUCCESS, 9},
    };
    for (auto const &c : cases) {
        test_stream r(ZEF_ENCODING_SIGNED, c.bits);
        r.ft.mode = 'r';
        r.ft.fp = std::tmpfile();
        ASSERT_NE(r.ft.fp, nullptr);
        // The 64 bytes reach past every expected position, the furthest being 16, so no case seeks
        // beyond the end.
        bytes const data(64, 0x11);
        std::fwrite(data.data(), 1, data.size(), r.ft.fp);
        std::rewind(r.ft.fp);
        r.ft.seekable = true;
        r.ft.signal.channels = c.channels;
        r.ft.data_start = c.data_start;
        EXPECT_EQ(zfi_rawseek(&r.ft, c.offset), c.result);
        EXPECT_EQ(std::ftell(r.ft.fp), c.position);
    }
}

} // namespace
