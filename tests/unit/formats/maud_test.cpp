// MAUD: byte fixtures from the layout, round trips with the header written
// again at close, and bad headers. No peer reads MAUD.
#include "support/format_io.h"
#include "support/messages.h"

#include <gtest/gtest.h>

namespace {

using namespace test_support;

// Tests the maud handler on files it writes and on chunk files assembled by hand. A file is a FORM
// header of type MAUD followed by chunks, each a four-letter name, a big-endian size and its data,
// padded to an even length: MHDR describes the samples, ANNO holds text and MDAT the data. mhdr
// builds one header chunk, maud_file joins chunks and adds the MDAT, and read_memory parses the
// result. The round trips check the header on disk field by field before reading the file back.
class Maud : public MessageFixture {};

struct maud_case {
    char const *name;
    zef_encoding_t encoding;
    unsigned bits, chans;
    // The values expected in MHDR: bits per sample in the file, bits after decoding, and the
    // compression code. They differ for A-law and u-law, which keep 8 bits and decode to 16.
    unsigned stored, decompressed, compression;
};
maud_case const maud_cases[] = {
    {"s16_stereo", ZEF_ENCODING_SIGNED, 16, 2, 16, 16, 0},
    {"u8_mono", ZEF_ENCODING_UNSIGNED, 8, 1, 8, 8, 0},
    {"alaw_mono", ZEF_ENCODING_ALAW, 8, 1, 8, 16, 2},
    {"ulaw_stereo", ZEF_ENCODING_ULAW, 8, 2, 8, 16, 3},
};

class MaudRoundTrip : public Maud, public testing::WithParamInterface<maud_case> {};

TEST_P(MaudRoundTrip, HeaderAtCloseAndExactBack)
{
    maud_case const &c = GetParam();
    std::string const path = temp_path(std::string("rt_") + c.name + ".maud");
    samples const in = tone_signal(1001, c.chans);
    ASSERT_TRUE(write_file(
        path, in,
        {.type = "maud", .encoding = c.encoding, .bits = c.bits, .chans = c.chans, .rate = 22050}));
    bytes const b = read_bytes(path);
    size_t const d = in.size() * c.bits / 8;
    // 88 is 12 for FORM, 40 for MHDR, 28 for ANNO and 8 for the MDAT name and size. For u8_mono d
    // is 1001, so one pad byte makes 1090 in total.
    ASSERT_EQ(b.size(), 88 + d + (d & 1));
    EXPECT_EQ(text_at(b, 0, 4), "FORM");
    // The FORM size leaves out its own 8 bytes but includes the pad, unlike the MDAT size below,
    // which is the bare data.
    EXPECT_EQ(be32(b, 4), d + (d & 1) + 80);
    EXPECT_EQ(text_at(b, 8, 8), "MAUDMHDR");
    EXPECT_EQ(be32(b, 16), 32u);
    // Counts samples over all channels, 2002 for the stereo cases.
    EXPECT_EQ(be32(b, 20), in.size());
    EXPECT_EQ(be16(b, 24), c.stored);
    EXPECT_EQ(be16(b, 26), c.decompressed);
    EXPECT_EQ(be32(b, 28), 22050u);
    EXPECT_EQ(be16(b, 32), 1u);
    EXPECT_EQ(be16(b, 34), c.chans - 1);
    EXPECT_EQ(be16(b, 36), c.chans);
    EXPECT_EQ(be16(b, 38), c.compression);
    // The literal is split after \x13 because the f of "file" is a hex digit and would be taken
    // into the escape. 0x13 is the 19 characters of the text; a zero byte pads them to 20.
    EXPECT_EQ(text_at(b, 52, 28), std::string("ANNO\0\0\0\x13"
                                              "file created by ZeF\0",
                                              28));
    EXPECT_EQ(text_at(b, 80, 4), "MDAT");
    EXPECT_EQ(be32(b, 84), d);
    read_result const r = read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.rate, 22050);
    EXPECT_EQ(r.signal.channels, c.chans);
    EXPECT_EQ(r.encoding.encoding, c.encoding);
    ASSERT_EQ(r.data.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(r.data[i], quantize(in[i], c.encoding, c.bits)) << i;
}

INSTANTIATE_TEST_SUITE_P(Encodings, MaudRoundTrip, testing::ValuesIn(maud_cases),
                         [](auto const &i) { return std::string(i.param.name); });

TEST_F(Maud, ThreeBytesArePaddedAndThePadIsNoSample)
{
    std::string const path = temp_path("three.maud");
    // Multiples of 1 << 24 are whole 8-bit steps, so they come back exactly, here from the bytes
    // 0x81, 0x7F and 0x80.
    samples const in = {1 << 24, -(1 << 24), 0};
    ASSERT_TRUE(write_file(
        path, in,
        {.type = "maud", .encoding = ZEF_ENCODING_UNSIGNED, .bits = 8, .announce_length = false}));
    bytes const b = read_bytes(path);
    ASSERT_EQ(b.size(), 92u);
    // The size stays 3 although the file holds 4 data bytes; it is what keeps the reader from
    // returning the pad as a fourth sample.
    EXPECT_EQ(be32(b, 84), 3u);
    EXPECT_EQ(b[91], 0);
    EXPECT_EQ(read_file(path).data, in);
}

TEST_F(Maud, ThreeChannelsAreRefused)
{
    EXPECT_FALSE(
        write_file(temp_path("three_ch.maud"), tone_signal(4, 3),
                   {.type = "maud", .encoding = ZEF_ENCODING_SIGNED, .bits = 16, .chans = 3}));
    EXPECT_TRUE(has_message("MAUD: unsupported number of channels 3")) << all_messages();
}

// A file: FORM MAUD, the given chunks, then MDAT with data.
bytes maud_file(std::vector<bytes> const &chunks, bytes data = {0x80, 0x81, 0x82, 0x83})
{
    // The FORM size stays 0, and the files from here that open show that the reader does not rely
    // on it.
    bytes b = {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'M', 'A', 'U', 'D'};
    for (auto const &c : chunks)
        b.insert(b.end(), c.begin(), c.end());
    bytes m = {'M', 'D', 'A', 'T', 0, 0, 0, 0};
    put_be32(m, 4, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), m.begin(), m.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

bytes mhdr(uint32_t freq, unsigned divider, unsigned chaninfo = 0, unsigned chans = 1,
           unsigned bits = 8, unsigned compression = 0)
{
    // Offsets here count from the chunk, 12 less than in a file where MHDR comes first. The sample
    // count at 8 stays 0; the amount of data comes from MDAT.
    bytes b(40, 0);
    std::memcpy(b.data(), "MHDR", 4);
    put_be32(b, 4, 32);
    put_be16(b, 12, bits);
    put_be16(b, 14, bits);
    put_be32(b, 16, freq);
    put_be16(b, 20, divider);
    put_be16(b, 22, chaninfo);
    put_be16(b, 24, chans);
    put_be16(b, 26, compression);
    return b;
}

TEST_F(Maud, RateIsFrequencyOverDividerAndOddChunksArePadded)
{
    // The size says 5 and a sixth byte follows as padding. A reader that did not skip it would
    // look for the next chunk name one byte early.
    bytes const odd = {'X', 'X', 'X', 'X', 0, 0, 0, 5, 1, 2, 3, 4, 5, 0};
    read_result const r = read_memory(maud_file({odd, mhdr(88200, 2)}), "maud");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.rate, 44100);
    EXPECT_EQ(r.encoding.encoding, ZEF_ENCODING_UNSIGNED);
    // Unsigned 8-bit data has its zero at 0x80, so the bytes 0x80 to 0x83 become 0 to 3 steps of 1
    // << 24.
    EXPECT_EQ(r.data, (samples{0, 1 << 24, 2 << 24, 3 << 24}));
}

struct bad_case {
    char const *name;
    bytes file;
    char const *message;
};

std::vector<bad_case> bad_cases()
{
    // Claims almost 4 GiB of text but holds one byte, so the size has to be checked against the
    // data really there.
    bytes const big_anno = {'A', 'N', 'N', 'O', 0xFF, 0xFF, 0xFF, 0xF0, 'x'};
    bytes not_maud = maud_file({});
    // Changes the last letter of the FORM type, which then reads MAUX.
    not_maud[11] = 'X';
    return {
        {"divider_0", maud_file({mhdr(8000, 0)}), "MAUD: frequency denominator == 0, failed"},
        {"chaninfo", maud_file({mhdr(8000, 1, 2, 3)}),
         "MAUD: unsupported number of channels in file"},
        {"channels", maud_file({mhdr(8000, 1, 1, 1)}),
         "MAUD: unsupported number of channels in file"},
        {"compression", maud_file({mhdr(8000, 1, 0, 1, 16, 2)}),
         "MAUD: unsupported compression type detected"},
        {"mhdr_size",
         [] {
             bytes b = maud_file({mhdr(8000, 1)});
             // Byte 19 is the low byte of the MHDR size, 12 + 7, so the size becomes 31 and not
             // 32.
             b[19] = 31;
             return b;
         }(),
         "MAUD: MHDR chunk has bad size"},
        {"anno_past_file", maud_file({big_anno}), "MAUD: Unexpected EOF in ANNO header"},
        {"no_mdat", bytes{'F', 'O', 'R', 'M', 0, 0, 0, 0, 'M', 'A', 'U', 'D'},
         "MAUD: MDAT chunk not found"},
        {"not_maud", not_maud, "MAUD: `FORM' chunk does not specify `MAUD' as type"},
    };
}

class MaudBad : public Maud, public testing::WithParamInterface<bad_case> {};

TEST_P(MaudBad, RefusedWithItsMessage)
{
    // Each bad header must make the open itself fail, not a later read.
    EXPECT_FALSE(read_memory(GetParam().file, "maud").opened);
    EXPECT_TRUE(has_message(GetParam().message)) << all_messages();
}

INSTANTIATE_TEST_SUITE_P(Headers, MaudBad, testing::ValuesIn(bad_cases()),
                         [](auto const &i) { return std::string(i.param.name); });

} // namespace
