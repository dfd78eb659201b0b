// Grandstream ring tones: a fixture built from the layout with its checksum,
// the header and checksum we write, the 65536-byte cap, and bad headers.
// No peer reads them.
#include "support/format_io.h"
#include "support/messages.h"

#include <gtest/gtest.h>

namespace {

using namespace test_support;

// Tests the gsrt handler on fixtures built in memory and on files it writes itself. Both kinds
// have a 512-byte big-endian header that holds the length in 16-bit words and a checksum chosen so
// that the words of the whole file add up to zero modulo 65536; word_sum checks this and gsrt_file
// uses it to build input. The header also carries a date, so SetUp turns on the global repeatable
// flag after the base class is ready, and TearDown clears it again so that it does not leak into
// other tests.
class Gsrt : public MessageFixture {
  protected:
    void SetUp() override
    {
        MessageFixture::SetUp();
        zef_get_globals()->repeatable = true;
    }
    void TearDown() override
    {
        zef_get_globals()->repeatable = false;
        MessageFixture::TearDown();
    }
};

// Adds big-endian 16-bit words and keeps the low 16 bits. A last odd byte would be left out, so
// callers pass files of even size.
uint16_t word_sum(bytes const &b)
{
    unsigned s = 0;
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        s += be16(b, i);
    return static_cast<uint16_t>(s);
}

// A ring tone of the given code and data, with a good length and checksum.
bytes gsrt_file(unsigned code, bytes data, bool fix = true)
{
    bytes b(512, 0);
    put_be32(b, 6, 0x01000000);
    // Bytes 10 to 13 hold the date as year, month and day, here 17 May 2024.
    put_be16(b, 10, 2024);
    b[12] = 5;
    b[13] = 17;
    std::memcpy(b.data() + 16, "ring.bin", 8);
    put_be16(b, 32, code);
    b.insert(b.end(), data.begin(), data.end());
    // The length is counted in words, so odd data gets a zero byte first.
    if (b.size() & 1)
        b.push_back(0);
    if (fix) {
        put_be32(b, 0, static_cast<uint32_t>(b.size() / 2));
        // This must come last: the sum covers the length just stored, and its own field is still
        // zero. Storing the negated sum brings the total to zero; a sum of 0x1234 stores 0xEDCC.
        put_be16(b, 4, static_cast<uint16_t>(-word_sum(b)));
    }
    return b;
}

TEST_F(Gsrt, FixtureReadsWithoutWarning)
{
    read_result const r = read_memory(gsrt_file(8, {0xD5, 0x55, 0x2A, 0xAA}), "gsrt");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.encoding.encoding, ZEF_ENCODING_ALAW);
    EXPECT_EQ(r.signal.rate, 8000);
    EXPECT_EQ(r.signal.length, 4u);
    ASSERT_EQ(r.data.size(), 4u);
    EXPECT_EQ(r.data[0], zfi::from_s16(zfi_alaw2linear16[0xD5]));
    EXPECT_FALSE(has_message("2 gsrt")) << all_messages();
}

TEST_F(Gsrt, HeaderAndChecksumWeWrite)
{
    for (auto [enc, code] : {std::pair{ZEF_ENCODING_ULAW, 0u}, {ZEF_ENCODING_ALAW, 8u}}) {
        std::string const path = temp_path("ours.gsrt");
        // 1001 one-byte samples make the data odd, which forces a pad byte: 512 + 1002 = 1514
        // bytes, or 757 words.
        samples const in = tone_signal(1001, 1);
        ASSERT_TRUE(write_file(path, in, {.type = "gsrt", .encoding = enc, .bits = 8}));
        bytes const b = read_bytes(path);
        ASSERT_EQ(b.size(), 512u + 1002);
        EXPECT_EQ(be32(b, 0), b.size() / 2);
        EXPECT_EQ(word_sum(b), 0);
        EXPECT_EQ(be32(b, 6), 0x01000000u);
        EXPECT_EQ(be16(b, 10), 1970u); // repeatable: the epoch in UTC
        EXPECT_EQ(b[12], 1);
        EXPECT_EQ(b[13], 1);
        // The explicit length of 16 keeps the zero bytes in the expected string, so the unused end
        // of the name field is compared too.
        EXPECT_EQ(text_at(b, 16, 16), std::string("ring.bin\0\0\0\0\0\0\0\0", 16));
        EXPECT_EQ(be16(b, 32), code);
        EXPECT_EQ(b.back(), 0);
        read_result const r = read_file(path);
        ASSERT_TRUE(r.opened) << all_messages();
        ASSERT_EQ(r.data.size(), 1002u); // the pad byte is a sample of the file
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(r.data[i], quantize(in[i], enc, 8)) << i;
        EXPECT_FALSE(has_message("2 gsrt")) << all_messages();
    }
}

TEST_F(Gsrt, OutputIsCutAt65536Bytes)
{
    std::string const path = temp_path("long.gsrt");
    // After the header, 65536 - 512 = 65024 bytes are left for data, so 4976 of these samples
    // cannot be stored. The result of write_file is not checked; the test goes by the file and the
    // message.
    samples const in(70000, 0);
    write_file(path, in, {.type = "gsrt", .encoding = ZEF_ENCODING_ALAW, .bits = 8});
    bytes const b = read_bytes(path);
    EXPECT_EQ(b.size(), 65536u);
    EXPECT_EQ(word_sum(b), 0);
    EXPECT_TRUE(has_message("2 gsrt: audio truncated")) << all_messages();
    EXPECT_EQ(read_file(path).data.size(), 65024u);
}

TEST_F(Gsrt, BadChecksumAndShortLengthWarn)
{
    bytes bad = gsrt_file(0, {1, 2, 3, 4});
    // Turns the second data byte from 2 into 3, which moves the word sum from 0 to 1. The file
    // still opens, as a bad sum is only warned about.
    bad[513] ^= 1;
    read_result r = read_memory(bad, "gsrt");
    EXPECT_TRUE(r.opened) << all_messages();
    EXPECT_TRUE(has_message("2 gsrt: invalid checksum in input file")) << all_messages();
    // Messages pile up within a test, so the first case is cleared away before the second is
    // judged.
    g_messages.clear();
    bytes shorter = gsrt_file(0, {1, 2, 3, 4});
    put_be32(shorter, 0, 100); // below the header's 256 words
    r = read_memory(shorter, "gsrt");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.data.size(), 4u); // the length is unknown: to the end of the file
    EXPECT_TRUE(has_message("length unknown")) << all_messages();
}

TEST_F(Gsrt, UnsupportedCodesAndBadName)
{
    EXPECT_FALSE(read_memory(gsrt_file(9, {1, 2}), "gsrt").opened);
    EXPECT_TRUE(has_message("3 gsrt: unsupported encoding: G722")) << all_messages();
    EXPECT_TRUE(has_message("invalid format for this file type")) << all_messages();
    bytes name = gsrt_file(0, {1, 2});
    // One changed letter case is enough: the name in the header must match exactly.
    name[16] = 'R';
    EXPECT_FALSE(read_memory(name, "gsrt", 100).opened);
    EXPECT_TRUE(has_message("gsrt: invalid file name in header")) << all_messages();
    read_result const gsm = read_memory(gsrt_file(3, {1, 2}), "gsrt");
    EXPECT_TRUE(gsm.opened) << all_messages(); // opens and reads nothing
    EXPECT_TRUE(gsm.data.empty());
}

} // namespace
