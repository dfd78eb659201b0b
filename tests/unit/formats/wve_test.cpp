// Psion 3 (wve): our files read by libsndfile and ffmpeg and theirs by us,
// the header bytes, the count rewritten at close, and a bad magic.
#include "support/ffmpeg.h"
#include "support/format_io.h"
#include "support/messages.h"

#include <gtest/gtest.h>

namespace {

using namespace test_support;

class Wve : public MessageFixture {};

TEST_F(Wve, HeaderBytesAndPeersReadOurs)
{
    std::string const path = temp_path("ours.wve");
    samples const in = tone_signal(1500, 1);
    // The length is held back, so the 1500 checked in the header below has to come from the
    // rewrite at close.
    ASSERT_TRUE(write_file(path, in, {.type = "wve", .announce_length = false}));
    bytes const b = read_bytes(path);
    // A 32-byte header, then one A-law byte per sample.
    ASSERT_EQ(b.size(), 32u + 1500);
    // The length is given because the text contains a zero byte, at which a plain C string would
    // end after 15 characters.
    EXPECT_EQ(text_at(b, 0, 18), std::string("ALawSoundFile**\0\x0f\x10", 18));
    EXPECT_EQ(be32(b, 18), 1500u);
    EXPECT_EQ(text_at(b, 22, 10), std::string("\0\0\0\1\0\0\0\0\0\0", 10));
    read_result const r = read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.encoding.encoding, ZEF_ENCODING_ALAW);
    ASSERT_EQ(r.data.size(), in.size());
    samples const sf = sndfile_read_int(path);
    samples const ff = ffmpeg_decode(path);
    ASSERT_EQ(sf.size(), in.size());
    ASSERT_EQ(ff.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // Our reading is tied to the quantised input and the two peers are tied to our reading, so
        // the three decoders must agree.
        ASSERT_EQ(r.data[i], quantize(in[i], ZEF_ENCODING_ALAW, 8)) << i;
        ASSERT_EQ(sf[i], r.data[i]) << i;
        ASSERT_EQ(ff[i], r.data[i]) << i;
    }
}

TEST_F(Wve, LibsndfilesFileReadsToItsSamples)
{
    std::string const path = temp_path("theirs.wve");
    sndfile_write(path, SF_FORMAT_WVE | SF_FORMAT_ALAW, tone_signal(999, 1), 1);
    // A-law loses precision, so libsndfile's own decoding is the reference, not the tone.
    samples const theirs = sndfile_read_int(path);
    read_result const r = read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.data, theirs);
}

TEST_F(Wve, BadMagicIsRefused)
{
    bytes b(40, 0);
    // Just the last of the 18 bytes differs, 0x11 for 0x10, and 40 bytes exceed the header, so
    // shortness cannot be the cause of the refusal.
    std::memcpy(b.data(), "ALawSoundFile**\0\x0f\x11", 18);
    EXPECT_FALSE(read_memory(b, "wve").opened);
    EXPECT_TRUE(has_message("wve: can't find Psion identifier")) << all_messages();
}

} // namespace
