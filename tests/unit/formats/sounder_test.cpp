// Sounder (sndr) and SoundTool (sndt): byte fixtures from their layouts,
// round trips, the rate limit, comments and bad headers. No peer reads them.
#include "support/format_io.h"
#include "support/messages.h"

#include <gtest/gtest.h>

namespace {

using namespace test_support;

// Tests two small header formats through the shared helpers: read_memory decodes a byte vector,
// write_file encodes samples to a temporary path, and read_bytes fetches the result for comparison
// with the fixture. In both formats the samples are unsigned bytes, so 0x80 reads as 0. The sndr
// data follows an 8-byte header, the sndt data a 124-byte one built by sndt_file.
class Sounder : public MessageFixture {};

TEST_F(Sounder, FixtureReadsAndWeWriteItBack)
{
    // Bytes 2 and 3 are the rate, 0x1F40 = 8000. Data starts at byte 8, and each value is (byte -
    // 128) << 24, so 0xFF gives 127 << 24.
    bytes const file = {0, 0, 0x40, 0x1F, 10, 0, 4, 0, 0x80, 0xFF, 0x00, 0x81};
    read_result const r = read_memory(file, "sndr");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.rate, 8000);
    EXPECT_EQ(r.signal.channels, 1u);
    EXPECT_EQ(r.data, (samples{0, 127 << 24, -128 << 24, 1 << 24}));
    std::string const path = temp_path("back.sndr");
    ASSERT_TRUE(write_file(path, r.data, {.type = "sndr"}));
    EXPECT_EQ(read_bytes(path), file);
}

// The rate field has 16 bits in both formats, at byte 2 in sndr and byte 20 in sndt; 96000 must
// saturate rather than wrap to 30464.
TEST_F(Sounder, RateAbove65535IsWrittenAs65535)
{
    std::string const path = temp_path("fast.sndr");
    ASSERT_TRUE(write_file(path, {0}, {.type = "sndr", .rate = 96000}));
    EXPECT_EQ(le16(read_bytes(path), 2), 65535u);
    ASSERT_TRUE(write_file(path, {0}, {.type = "sndt", .rate = 96000}));
    EXPECT_EQ(le16(read_bytes(path), 20), 65535u);
}

TEST_F(Sounder, TypeOtherThan0IsRefused)
{
    EXPECT_FALSE(read_memory({1, 0, 0x40, 0x1F, 10, 0, 4, 0, 0x80}, "sndr").opened);
    EXPECT_TRUE(has_message("invalid Sounder header")) << all_messages();
}

bytes sndt_file(uint32_t count, unsigned rate, std::string const &text, bytes data)
{
    bytes b(124, 0);
    std::memcpy(b.data(), "SOUND\x1a", 6);
    put_le32(b, 8, count);
    put_le32(b, 16, count);
    put_le16(b, 20, rate);
    put_le16(b, 24, 10);
    put_le16(b, 26, 4);
    // The text field runs from 28 to 123. Shorter text is ended by the zeros already there; 96
    // bytes or more leave no terminator.
    std::memcpy(b.data() + 28, text.data(), std::min<size_t>(text.size(), 96));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

TEST_F(Sounder, SoundToolFixtureWithCommentAndCountAtClose)
{
    bytes const file = sndt_file(3, 11025, "a tune", {0x80, 0x90, 0x70});
    read_result const r = read_memory(file, "sndt");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.rate, 11025);
    EXPECT_EQ(r.signal.length, 3u);
    ASSERT_EQ(r.comments.size(), 1u);
    EXPECT_EQ(r.comments[0], "a tune");
    EXPECT_EQ(r.data, (samples{0, 16 << 24, -16 << 24}));

    zef_comments_t comments = nullptr;
    zef_append_comment(&comments, "a tune");
    std::string const path = temp_path("back.sndt");
    // With no length announced, the count of 3 at bytes 8 and 16 can only be right if it is filled
    // in after the samples.
    ASSERT_TRUE(write_file(
        path, r.data,
        {.type = "sndt", .rate = 11025, .announce_length = false, .comments = comments}));
    zef_delete_comments(&comments);
    EXPECT_EQ(read_bytes(path), file); // the counts rewritten at close
}

TEST_F(Sounder, SoundToolCommentIsCutTo95AndTheMagicChecked)
{
    zef_comments_t comments = nullptr;
    std::string const long_text(200, 'z');
    zef_append_comment(&comments, long_text.c_str());
    std::string const path = temp_path("long.sndt");
    ASSERT_TRUE(write_file(path, {0, 0}, {.type = "sndt", .comments = comments}));
    zef_delete_comments(&comments);
    bytes const b = read_bytes(path);
    // 124 header bytes and two samples; the 200 characters must not lengthen the header.
    ASSERT_EQ(b.size(), 126u);
    EXPECT_EQ(text_at(b, 28, 96), std::string(95, 'z') + '\0');
    bytes bad = sndt_file(1, 8000, "", {0x80});
    // Changes only the last of the six identifier bytes, so a check of "SOUND" alone would let it
    // pass.
    bad[5] = 0x1B;
    EXPECT_FALSE(read_memory(bad, "sndt").opened);
    EXPECT_TRUE(has_message("soundtool: can't find SoundTool identifier")) << all_messages();
}

} // namespace
