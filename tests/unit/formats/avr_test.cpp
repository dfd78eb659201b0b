// AVR: our files read by libsndfile and ffmpeg and theirs by us, the header
// fields, the 24-bit rate field, and bad headers and outputs.
#include "support/ffmpeg.h"
#include "support/format_io.h"
#include "support/messages.h"

#include <gtest/gtest.h>

namespace {

using namespace test_support;

class Avr : public MessageFixture {};

// The name becomes both the test's suffix and part of its file name, so it has to be unique in the
// table and hold only letters, digits and underscores.
struct avr_case {
    char const *name;
    zef_encoding_t encoding;
    unsigned bits, chans;
};
// Both signs meet both widths, and mono and stereo each come twice, so the header's channel, size
// and sign words all take both of their values.
avr_case const avr_cases[] = {
    {"s16_stereo", ZEF_ENCODING_SIGNED, 16, 2},
    {"s8_mono", ZEF_ENCODING_SIGNED, 8, 1},
    {"u8_stereo", ZEF_ENCODING_UNSIGNED, 8, 2},
    {"u16_mono", ZEF_ENCODING_UNSIGNED, 16, 1},
};

class AvrRoundTrip : public Avr, public testing::WithParamInterface<avr_case> {};

TEST_P(AvrRoundTrip, HeaderAndPeersAgree)
{
    avr_case const &c = GetParam();
    std::string const path = temp_path(std::string("rt_") + c.name + ".avr");
    // 1001 frames make 2002 samples in stereo, so a length field counting samples instead of
    // frames would show.
    samples const in = tone_signal(1001, c.chans);
    ASSERT_TRUE(write_file(
        path, in,
        {.type = "avr", .encoding = c.encoding, .bits = c.bits, .chans = c.chans, .rate = 22050}));
    bytes const b = read_bytes(path);
    // A 128-byte header, then the packed samples: s16_stereo gives 128 + 2002 * 2 = 4132 bytes.
    // This is an ASSERT because the field checks below index into b.
    ASSERT_EQ(b.size(), 128 + in.size() * c.bits / 8);
    EXPECT_EQ(text_at(b, 0, 4), "2BIT");
    EXPECT_EQ(be16(b, 12), c.chans == 2 ? 0xFFFF : 0);
    EXPECT_EQ(be16(b, 14), c.bits);
    EXPECT_EQ(be16(b, 16), c.encoding == ZEF_ENCODING_SIGNED ? 0xFFFF : 0);
    EXPECT_EQ(be16(b, 18), 0xFFFF);
    EXPECT_EQ(be16(b, 20), 0xFFFF);
    // 22050 fits in 24 bits, so the top byte of this field is zero and all 32 bits equal the rate.
    EXPECT_EQ(be32(b, 22), 22050u);
    // The length is in frames, 1001 for mono and stereo alike.
    EXPECT_EQ(be32(b, 26), 1001u);
    EXPECT_EQ(be32(b, 30), 0u);
    EXPECT_EQ(be32(b, 34), 1001u);
    read_result const r = read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.rate, 22050);
    EXPECT_EQ(r.signal.channels, c.chans);
    ASSERT_EQ(r.data.size(), in.size());
    // The reader returns 32-bit samples, so the expected value is the input reduced to the file's
    // width, not the input itself.
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(r.data[i], quantize(in[i], c.encoding, c.bits)) << i;
    // Only u16_mono is left out; u8_stereo gets in by its width.
    if (c.encoding == ZEF_ENCODING_SIGNED || c.bits == 8) { // libsndfile has no unsigned 16-bit
        samples const sf = sndfile_read_int(path);
        ASSERT_EQ(sf.size(), in.size());
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(sf[i], r.data[i]) << i;
    }
    if (c.encoding == ZEF_ENCODING_SIGNED) { // ffmpeg's AVR reader
        samples const ff = ffmpeg_decode(path);
        ASSERT_EQ(ff.size(), in.size());
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(ff[i], r.data[i]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Encodings, AvrRoundTrip, testing::ValuesIn(avr_cases),
                         [](auto const &i) { return std::string(i.param.name); });

TEST_F(Avr, LibsndfilesFilesReadToTheirSamples)
{
    // libsndfile's own reading of its file is the expected result, so no sample values need
    // working out here. The subformat number keeps the three file names apart.
    for (int sub : {SF_FORMAT_PCM_16, SF_FORMAT_PCM_S8, SF_FORMAT_PCM_U8}) {
        std::string const path = temp_path("theirs_" + std::to_string(sub) + ".avr");
        sndfile_write(path, SF_FORMAT_AVR | sub, tone_signal(777, 2), 2);
        samples const theirs = sndfile_read_int(path);
        read_result const r = read_file(path);
        ASSERT_TRUE(r.opened) << all_messages();
        EXPECT_EQ(r.data, theirs) << sub;
    }
}

// A 128-byte header and four data bytes, 1, 2, 0 and 0. The length field at 26 stays zero, and the
// rate test still expects four samples back.
bytes avr_file(unsigned mono, unsigned bits, unsigned sign, uint32_t rate)
{
    bytes b(128 + 4, 0);
    std::memcpy(b.data(), "2BIT", 4);
    put_be16(b, 12, mono);
    put_be16(b, 14, bits);
    put_be16(b, 16, sign);
    put_be32(b, 22, rate);
    b[128] = 0x01;
    b[129] = 0x02;
    return b;
}

TEST_F(Avr, RateIsTheLow24BitsAndAnyNonzeroWordCounts)
{
    // 0xFF00AC44 without its top byte is 0x00AC44, or 44100. The channel word 1 and sign word 7
    // differ from the 0xFFFF our writer puts there, yet must mean stereo and signed.
    read_result const r = read_memory(avr_file(1, 8, 7, 0xFF00AC44), "avr");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.rate, 44100);
    EXPECT_EQ(r.signal.channels, 2u);
    EXPECT_EQ(r.encoding.encoding, ZEF_ENCODING_SIGNED);
    ASSERT_EQ(r.data.size(), 4u);
    // The second data byte, 0x02, is the second channel of the first frame.
    EXPECT_EQ(r.data[1], zfi::from_s8(2));
}

TEST_F(Avr, BadHeadersAndOutputs)
{
    bytes magic = avr_file(0, 8, 0, 8000);
    magic[3] = 'X';
    EXPECT_FALSE(read_memory(magic, "avr").opened);
    EXPECT_TRUE(has_message("AVR: unknown header")) << all_messages();
    // The signature is whole again here, so the 12-bit size is the only thing wrong.
    EXPECT_FALSE(read_memory(avr_file(0, 12, 0, 8000), "avr").opened);
    EXPECT_TRUE(has_message("AVR: unsupported sample resolution")) << all_messages();
    g_messages.clear();
    // The channel word only tells mono from stereo, so three channels cannot be expressed and the
    // writer has to refuse them.
    EXPECT_FALSE(
        write_file(temp_path("three.avr"), tone_signal(10, 3),
                   {.type = "avr", .encoding = ZEF_ENCODING_SIGNED, .bits = 16, .chans = 3}));
    EXPECT_TRUE(has_message("AVR: number of channels not supported")) << all_messages();
}

} // namespace
