// IRCAM (sf): our files read by libsndfile and ffmpeg and theirs by us to the
// same samples, the magics and their byte orders, the comment block, and
// malformed headers.
#include "support/ffmpeg.h"
#include "support/format_io.h"
#include "support/messages.h"

#include <gtest/gtest.h>

namespace {

using namespace test_support;

// Tests the sf handler by comparing samples with libsndfile and ffmpeg in both directions, and by
// feeding it headers built by hand. The layout behind the offsets is a 1024-byte header with the
// magic, a float rate, the channel count and an encoding code in the first 16 bytes, then a chain
// of blocks, each a 16-bit tag and a 16-bit size followed by its data, ended by a zero tag. The
// magic also tells the byte order. Tables drive the round trips, the files from libsndfile and the
// refused headers; the remaining tests cover one topic each.
class Ircam : public MessageFixture {};

struct sf_enc_case {
    char const *name;
    zef_encoding_t encoding;
    unsigned bits, chans;
    // Asks the writer for the byte order opposite to its default; it also picks the magic the test
    // expects.
    bool opposite;
    bool sndfile = true; // libsndfile's IRCAM has no 8-bit, 24-bit or double data
};

// Rows that give a sixth value turn the libsndfile comparison off; the others keep the default of
// true.
sf_enc_case const sf_enc_cases[] = {
    {"s16_stereo", ZEF_ENCODING_SIGNED, 16, 2, false},
    {"s16_stereo_big", ZEF_ENCODING_SIGNED, 16, 2, true},
    {"s24_mono", ZEF_ENCODING_SIGNED, 24, 1, false, false},
    {"s32_mono_big", ZEF_ENCODING_SIGNED, 32, 1, true},
    {"s8_mono", ZEF_ENCODING_SIGNED, 8, 1, false, false},
    {"ulaw", ZEF_ENCODING_ULAW, 8, 1, false},
    {"alaw", ZEF_ENCODING_ALAW, 8, 2, false},
    {"f32", ZEF_ENCODING_FLOAT, 32, 2, false},
    {"f64_big", ZEF_ENCODING_FLOAT, 64, 1, true, false},
};

class IrcamRoundTrip : public Ircam, public testing::WithParamInterface<sf_enc_case> {};

// Checks the header and our own reading first, for each encoding, and only then the peers, so
// encodings that libsndfile cannot read are still tested for an exact round trip.
TEST_P(IrcamRoundTrip, ExactBackAndPeersAgree)
{
    sf_enc_case const &c = GetParam();
    std::string const path = temp_path(std::string("rt_") + c.name + ".sf");
    samples const in = tone_signal(1003, c.chans);
    write_options o{.type = "sf",
                    .encoding = c.encoding,
                    .bits = c.bits,
                    .chans = c.chans,
                    .opposite_endian = c.opposite};
    ASSERT_TRUE(write_file(path, in, o)) << all_messages();
    bytes const b = read_bytes(path);
    // The third byte gives the order: 1 for little-endian, 2 for big-endian. The flag serves as
    // the index, false taking the first row.
    uint8_t const want[2][4] = {{0x64, 0xA3, 0x01, 0x00}, {0x64, 0xA3, 0x02, 0x00}};
    EXPECT_EQ(std::memcmp(b.data(), want[c.opposite], 4), 0); // the order actually written
    read_result const r = read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.channels, c.chans);
    EXPECT_EQ(r.signal.rate, 8000);
    ASSERT_EQ(r.data.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(r.data[i], quantize(in[i], c.encoding, c.bits)) << i;
    // A plain round trip must give no message at level 1 or 2.
    EXPECT_FALSE(has_message("1 ") || has_message("2 ")) << all_messages();

    if (!c.sndfile)
        return;
    if (c.encoding == ZEF_ENCODING_FLOAT) {
        std::vector<double> const theirs = sndfile_read_double(path);
        ASSERT_EQ(theirs.size(), in.size());
        // Dividing by 2 to the 31 maps our integers to the -1 to 1 range of libsndfile. The
        // division is exact in a double, so equality can be asked for without a tolerance.
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(theirs[i], r.data[i] / 2147483648.0) << i;
    } else {
        samples const theirs = sndfile_read_int(path);
        ASSERT_EQ(theirs.size(), in.size());
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(theirs[i], r.data[i]) << i;
        // ffmpeg is consulted for 16-bit data only; the other integer encodings stop at
        // libsndfile.
        if (c.bits == 16) {
            samples const ff = ffmpeg_decode(path);
            ASSERT_EQ(ff.size(), in.size());
            for (size_t i = 0; i < in.size(); ++i)
                ASSERT_EQ(ff[i], r.data[i]) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Encodings, IrcamRoundTrip, testing::ValuesIn(sf_enc_cases),
                         [](auto const &i) { return std::string(i.param.name); });

struct sf_case {
    char const *name;
    int format, chans;
};
// Rows without an endian flag leave the byte order to libsndfile, so the reader has to find it
// from the magic.
sf_case const theirs_cases[] = {
    {"s16_le", SF_FORMAT_IRCAM | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, 2},
    {"s16_be", SF_FORMAT_IRCAM | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, 1},
    {"s32", SF_FORMAT_IRCAM | SF_FORMAT_PCM_32, 2},
    {"ulaw", SF_FORMAT_IRCAM | SF_FORMAT_ULAW, 1},
    {"alaw_be", SF_FORMAT_IRCAM | SF_FORMAT_ALAW | SF_ENDIAN_BIG, 2},
};

class IrcamFromSndfile : public Ircam, public testing::WithParamInterface<sf_case> {};

TEST_P(IrcamFromSndfile, SameSamplesAsLibsndfile)
{
    sf_case const &c = GetParam();
    std::string const path = temp_path(std::string("sf_") + c.name + ".sf");
    sndfile_write(path, c.format, tone_signal(2345, unsigned(c.chans)), c.chans);
    // libsndfile's reading of its own file is the reference, so its losses in u-law or A-law
    // coding do not count against our reader.
    samples const theirs = sndfile_read_int(path);
    read_result const r = read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(int(r.signal.channels), c.chans);
    ASSERT_EQ(r.data.size(), theirs.size());
    for (size_t i = 0; i < theirs.size(); ++i)
        ASSERT_EQ(r.data[i], theirs[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Subtypes, IrcamFromSndfile, testing::ValuesIn(theirs_cases),
                         [](auto const &i) { return std::string(i.param.name); });

TEST_F(Ircam, FfmpegsFileReadsToItsSamples)
{
    std::string const path = temp_path("ffmpeg.sf");
    // The bar separates two expressions, one per channel; 0.3 s at 8000 Hz gives 2400 samples in
    // each.
    std::string const cmd = "ffmpeg -nostdin -v error -y -f lavfi -i "
                            "'aevalsrc=0.6*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=8000:d=0.3' "
                            "-c:a pcm_s16le -f ircam '" +
                            path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    samples const theirs = ffmpeg_decode(path);
    read_result const r = read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.channels, 2u);
    ASSERT_EQ(r.data.size(), theirs.size());
    for (size_t i = 0; i < theirs.size(); ++i)
        ASSERT_EQ(r.data[i], theirs[i]) << i;
}

// A header: magic, rate, channels, code, then the given block bytes.
bytes sf_file(std::vector<uint8_t> magic, float rate, uint32_t chans, uint32_t code, bool big,
              bytes blocks, size_t data = 8)
{
    bytes b(1024 + data, 0);
    std::memcpy(b.data(), magic.data(), 4);
    uint32_t r;
    // Copies the bits of the float into an integer so that put can store the rate in either byte
    // order like the other fields.
    std::memcpy(&r, &rate, 4);
    // The order follows the big flag and not the magic, so the caller must pass a pair that
    // agrees.
    auto put = [&](size_t at, uint32_t v) { big ? put_be32(b, at, v) : put_le32(b, at, v); };
    put(4, r);
    put(8, chans);
    put(12, code);
    // The blocks start at 16 and may take up to 1008 bytes before they reach the sample data at
    // 1024.
    std::copy(blocks.begin(), blocks.end(), b.begin() + 16);
    // The data is a ramp that starts at 0, since 1024 is a multiple of 256. A reader that starts
    // at the wrong offset or swaps bytes gets other values.
    for (size_t i = 1024; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i);
    return b;
}

TEST_F(Ircam, SunMagicIsReadBigEndianWithItsComment)
{
    // Tag 2 marks a comment, and its size of 4 counts the text with its padding but not the tag
    // and size. The zeros that follow in the header end the chain.
    bytes const blocks = {0, 2, 0, 4, 'h', 'i', 0, 0};
    bytes const f = sf_file({0x64, 0xA3, 0x02, 0x00}, 22050, 1, 2, true, blocks);
    read_result const r = read_memory(f, "sf");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.rate, 22050);
    ASSERT_EQ(r.data.size(), 4u);
    EXPECT_EQ(r.data[0], zfi::from_s16(0x0001)); // the bytes 00 01, big-endian
    ASSERT_EQ(r.comments.size(), 1u);
    EXPECT_EQ(r.comments[0], "hi");
    EXPECT_TRUE(has_message("found big-endian Sun (native) identifier")) << all_messages();
}

TEST_F(Ircam, CommentBlockSizes)
{
    std::string const path = temp_path("comments.sf");
    // The text takes one zero byte and is rounded up to a multiple of 4: 5 + 1 = 6 gives 8, and an
    // empty text gives 4. 1000 characters would need 1004, but the block stays at 1000 and ends at
    // 20 + 1000 = 1020, which leaves four bytes for the ending block; one character gives way to
    // the zero byte, so 999 come back.
    for (auto [len, block, kept] : {std::tuple{1000u, 1000u, 999u}, {0u, 4u, 0u}, {5u, 8u, 5u}}) {
        std::string const text(len, 'c');
        zef_comments_t comments = nullptr;
        if (len)
            zef_append_comment(&comments, text.c_str());
        write_options o{
            .type = "sf", .encoding = ZEF_ENCODING_SIGNED, .bits = 16, .comments = comments};
        ASSERT_TRUE(write_file(path, tone_signal(10, 1), o));
        // The options carry this same handle, so it is released only after write_file has
        // returned.
        zef_delete_comments(&comments);
        bytes const b = read_bytes(path);
        ASSERT_EQ(b.size(), 1024u + 20);
        EXPECT_EQ(le16(b, 16), 2);
        EXPECT_EQ(le16(b, 18), block) << len;
        read_result const r = read_file(path);
        ASSERT_TRUE(r.opened) << all_messages();
        // An empty text must come back as no comment at all, not as one empty comment.
        ASSERT_EQ(r.comments.size(), kept ? 1u : 0u);
        if (kept) {
            EXPECT_EQ(r.comments[0].size(), kept);
        }
        EXPECT_EQ(r.data.size(), 10u);
    }
}

struct bad_case {
    char const *name;
    bytes file;
    char const *message;
};

std::vector<bad_case> bad_cases()
{
    uint8_t const vax[] = {0x64, 0xA3, 0x01, 0x00};
    std::vector<uint8_t> const m(vax, vax + 4);
    bytes crossing(1020, 0); // a block from 1016 on runs past 1024
    put_le16(crossing, 1000, 7);
    put_le16(crossing, 1002, 20);
    bytes crossing_tag(1006, 0);
    put_le16(crossing_tag, 1002, 9); // the last block leaves two bytes: no room for a tag
    put_le16(crossing_tag, 1004, 0);
    // NaN compares false with any number, so a plain test for a rate of zero or less would let it
    // through.
    bytes nan_rate = sf_file(m, std::nanf(""), 1, 2, false, {});
    return {
        {"no_magic", sf_file({1, 2, 3, 4}, 8000, 1, 2, false, {}),
         "sf: can't find IRCAM identifier"},
        {"code", sf_file(m, 8000, 1, 0x99, false, {}), "sf: unsupported encoding 0x99)"},
        {"block_past_header", sf_file(m, 8000, 1, 2, false, {7, 0, 0xF0, 0x03}),
         "sf: header block runs past the header"},
        {"blocks_to_the_end",
         sf_file(m, 8000, 1, 2, false,
                 [] {
                     bytes b(1008, 0);
                     // Puts 251 empty blocks end to end, so the reader must walk the whole chain
                     // without meeting a zero tag.
                     for (size_t at = 0; at + 4 <= 1006; at += 4)
                         b[at] = 1; // tag 1, size 0 ... never a zero tag
                     // The last block has its tag at file offset 1020 and its size at 1022, so its
                     // two data bytes would lie just past 1024.
                     put_le16(b, 1004, 1);
                     put_le16(b, 1006, 2);
                     return b;
                 }()),
         "sf: header block runs past the header"},
        {"negative_rate", sf_file(m, -8000, 1, 2, false, {}), "sf: invalid sample rate -8000"},
        {"nan_rate", nan_rate, "sf: invalid sample rate nan"},
        {"zero_channels", sf_file(m, 8000, 0, 2, false, {}), "sf: invalid number of channels 0"},
        {"truncated", bytes(m.begin(), m.end()), "premature EOF"},
    };
}

class IrcamBad : public Ircam, public testing::WithParamInterface<bad_case> {};

TEST_P(IrcamBad, RefusedWithItsMessage)
{
    EXPECT_FALSE(read_memory(GetParam().file, "sf").opened);
    EXPECT_TRUE(has_message(GetParam().message)) << all_messages();
}

INSTANTIATE_TEST_SUITE_P(Headers, IrcamBad, testing::ValuesIn(bad_cases()),
                         [](auto const &i) { return std::string(i.param.name); });

} // namespace
