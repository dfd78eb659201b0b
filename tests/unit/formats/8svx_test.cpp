// 8SVX: our files read by libsndfile and ffmpeg and theirs by us, the layout
// we write (channels one after another), the channel masks, and bad headers.
#include "support/ffmpeg.h"
#include "support/format_io.h"
#include "support/messages.h"

#include <gtest/gtest.h>

namespace {

using namespace test_support;

// The empty class gives these tests their suite name and takes has_message and all_messages from
// the message fixture.
class Svx : public MessageFixture {};

TEST_F(Svx, OursReadByPeersAndTheLayout)
{
    for (unsigned chans : {1u, 2u}) {
        std::string const path = temp_path("ours" + std::to_string(chans) + ".8svx");
        // An even count: libsndfile reads the pad byte of an odd body as a sample.
        samples const in = tone_signal(1000, chans);
        ASSERT_TRUE(write_file(path, in, {.type = "8svx", .chans = chans}));
        bytes const b = read_bytes(path);
        size_t const c = in.size();
        // The header takes 100 bytes: 12 for FORM and its type, 28 for VHDR, 40 for the text
        // chunk, 12 for the channel mask and 8 for the BODY header. Stereo has 2000 bytes of
        // sound, so the file has 2100.
        ASSERT_EQ(b.size(), 100 + c + (c & 1));
        EXPECT_EQ(text_at(b, 0, 4), "FORM");
        // The FORM size leaves out its own eight bytes, hence 92 where the file size has 100.
        EXPECT_EQ(be32(b, 4), c + (c & 1) + 92);
        EXPECT_EQ(text_at(b, 8, 8), "8SVXVHDR");
        // VHDR counts samples per channel, so this is 1000 for mono and stereo alike.
        EXPECT_EQ(be32(b, 20), 1000u);
        EXPECT_EQ(be16(b, 32), 8000u);
        EXPECT_EQ(text_at(b, 48, 32), "File created by Trevilancorder  ");
        EXPECT_EQ(be32(b, 88), chans == 1 ? 2u : 6u);
        EXPECT_EQ(text_at(b, 92, 4), "BODY");
        EXPECT_EQ(be32(b, 96), c);
        uint64_t clips = 0;
        // Checks the last channel's run. For stereo that is the right channel, whose run starts at
        // byte 1100, against the odd elements of the interleaved input.
        for (size_t i = 0; i < 1000; ++i) // channel runs one after another
            ASSERT_EQ(int8_t(b[100 + (chans - 1) * 1000 + i]),
                      zfi::to_s8(in[i * chans + chans - 1], clips));
        read_result const r = read_file(path);
        ASSERT_TRUE(r.opened) << all_messages();
        EXPECT_EQ(r.signal.channels, chans);
        ASSERT_EQ(r.data.size(), in.size());
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(r.data[i], quantize(in[i], ZEF_ENCODING_SIGNED, 8)) << i;
        // libsndfile reads a stereo body as interleaved and ffmpeg's IFF
        // reader splits each packet, not the body, between the channels:
        // they agree with the channel-after-channel layout on mono only.
        if (chans == 1) {
            EXPECT_EQ(sndfile_read_int(path), r.data);
            EXPECT_EQ(ffmpeg_decode(path), r.data);
        }
    }
}

TEST_F(Svx, LibsndfilesFilesReadToTheirSamples)
{
    for (int chans : {1}) { // libsndfile writes mono 8SVX only
        std::string const path = temp_path("theirs" + std::to_string(chans) + ".8svx");
        sndfile_write(path, SF_FORMAT_SVX | SF_FORMAT_PCM_S8, tone_signal(1234, unsigned(chans)),
                      chans);
        // The reference is libsndfile's own decoding, because the tone has already lost its low
        // bits in the 8-bit file.
        samples const theirs = sndfile_read_int(path);
        read_result const r = read_file(path);
        ASSERT_TRUE(r.opened) << all_messages();
        EXPECT_EQ(int(r.signal.channels), chans);
        EXPECT_EQ(r.data, theirs);
    }
}

TEST_F(Svx, ThreeSamplesAndARateAbove65535)
{
    std::string const path = temp_path("three.8svx");
    ASSERT_TRUE(write_file(path, {1 << 24, 2 << 24, 3 << 24}, {.type = "8svx", .rate = 96000}));
    bytes const b = read_bytes(path);
    // 100 bytes of header, three samples and one pad byte. The BODY length is odd, and the FORM
    // size of 96 counts the pad.
    ASSERT_EQ(b.size(), 104u);
    EXPECT_EQ(be32(b, 4), 96u);
    // 96000 does not fit the 16-bit rate field, so the writer stores the largest value. Plain
    // truncation would give 30464.
    EXPECT_EQ(be16(b, 32), 65535u);
    EXPECT_EQ(b[103], 0);
    EXPECT_FALSE(write_file(path, tone_signal(4, 3), {.type = "8svx", .chans = 3}));
    EXPECT_TRUE(has_message("8SVX: unsupported number of channels 3")) << all_messages();
}

// A file with a CHAN mask (none when mask < 0) and a body.
bytes svx_file(int64_t mask, bytes body, unsigned rate = 8000)
{
    // FORM with its type, then VHDR with its 20-byte body. The FORM size and the frame count at
    // byte 20 stay zero, yet ChannelMasks expects full lengths, so those follow from the BODY
    // size.
    bytes b(12 + 28, 0);
    // The last zero is spelt \000, so the 8 after it begins the type: 4 + 4 + 8 makes the 16 bytes
    // copied.
    std::memcpy(b.data(), "FORM\0\0\0\0008SVXVHDR", 16);
    put_be32(b, 16, 20);
    put_be16(b, 32, rate);
    if (mask >= 0) {
        bytes chan(12, 0);
        std::memcpy(chan.data(), "CHAN", 4);
        put_be32(chan, 4, 4);
        put_be32(chan, 8, static_cast<uint32_t>(mask));
        b.insert(b.end(), chan.begin(), chan.end());
    }
    bytes h(8, 0);
    std::memcpy(h.data(), "BODY", 4);
    put_be32(h, 4, static_cast<uint32_t>(body.size()));
    b.insert(b.end(), h.begin(), h.end());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

TEST_F(Svx, ChannelMasks)
{
    // Bytes k and 1000 + k differ by 88 (7000 modulo 256), so swapped or interleaved channels
    // would fail the comparison.
    bytes body(2000);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>(i * 7);
    read_result r = read_memory(svx_file(6, body), "8svx", 100);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.channels, 2u);
    ASSERT_EQ(r.data.size(), 2000u);
    for (size_t k = 0; k < 1000; ++k) {
        ASSERT_EQ(r.data[2 * k], zfi::from_s8(int8_t(body[k]))) << k;
        ASSERT_EQ(r.data[2 * k + 1], zfi::from_s8(int8_t(body[1000 + k]))) << k;
    }
    // Four mask bits make four channels, and the 2000 samples are then 500 per channel.
    r = read_memory(svx_file(15, body), "8svx");
    EXPECT_EQ(r.signal.channels, 4u);
    EXPECT_EQ(r.data.size(), 2000u);
    r = read_memory(svx_file(-1, body), "8svx");
    EXPECT_EQ(r.signal.channels, 1u);
    EXPECT_EQ(r.data.size(), 2000u);
}

struct bad_case {
    char const *name;
    bytes file;
    char const *message;
};

std::vector<bad_case> bad_cases()
{
    // The ANNO chunk goes between the form type and VHDR and claims 0x7FFFFFFF bytes while holding
    // one.
    bytes anno = svx_file(-1, {1, 2});
    bytes const a = {'A', 'N', 'N', 'O', 0x7F, 0xFF, 0xFF, 0xFF, 'x'};
    anno.insert(anno.begin() + 12, a.begin(), a.end());
    bytes no_body = svx_file(-1, {});
    // Cutting at 40 bytes leaves FORM and VHDR whole and drops the empty BODY header.
    no_body.resize(40);
    bytes compressed = svx_file(-1, {1});
    compressed[35] = 1;
    // Mask 0x30 has two bits set, but none of the four lowest that ChannelMasks uses.
    return {
        {"chan_0", svx_file(0x30, {1, 2}), "Couldn't read all of header"},
        {"no_rate", svx_file(-1, {1, 2}, 0), "Invalid sample rate"},
        {"no_body", no_body, "BODY chunk not found"},
        {"anno_past_file", anno, "Couldn't read all of header"},
        {"compressed", compressed, "Unsupported data compression"},
        {"not_form", bytes{'F', 'O', 'R', 'X', 0, 0, 0, 0, '8', 'S', 'V', 'X'},
         "Header did not begin with magic word `FORM'"},
    };
}

class SvxBad : public Svx, public testing::WithParamInterface<bad_case> {};

TEST_P(SvxBad, RefusedWithItsMessage)
{
    EXPECT_FALSE(read_memory(GetParam().file, "8svx").opened);
    EXPECT_TRUE(has_message(GetParam().message)) << all_messages();
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Headers, SvxBad, testing::ValuesIn(bad_cases()),
                         [](auto const &i) { return std::string(i.param.name); });

} // namespace
