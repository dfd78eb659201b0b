// Maxis XA files: ffmpeg's adpcm_ea_maxis_xa decoder and ours agree sample
// for sample on blocks made here by the layout; filter and shift by hand;
// header checks, repairs and ends.
#include "support/ffmpeg.h"
#include "support/messages.h"
#include "support/tmpdir.h"
#include "zfi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace test_support;

using samples = std::vector<zef_sample_t>;
using bytes = std::vector<uint8_t>;

class Xa : public test_support::MessageFixture {};

// Appends the low n bytes of v, lowest first: 44100 with n = 4 gives 44 AC 00 00.
void put(bytes &b, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// Builds the 24-byte header. Zero for align or avg means "work it out", at two bytes per sample: 2
// channels at 11025 Hz give 4 and 44100. A real zero can therefore not be put in those two fields.
bytes header(uint16_t channels, uint32_t rate, uint16_t bits = 16, char const *id = "XAI",
             uint16_t align = 0, uint32_t avg = 0)
{
    bytes b(id, id + 4); // the terminating zero makes the fourth byte
    put(b, 0, 4);
    put(b, 1, 2);
    put(b, channels, 2);
    put(b, rate, 4);
    put(b, avg ? avg : rate * channels * 2u, 4);
    put(b, align ? align : channels * 2u, 2);
    put(b, bits, 2);
    return b;
}

// Blocks of random codes with filters 0 to 3 and shifts 0 to 12.
bytes blocks(unsigned channels, size_t n, unsigned seed)
{
    // A fixed seed makes the same blocks on each run, so a failure can be repeated.
    std::mt19937 rng(seed);
    bytes b;
    for (size_t k = 0; k < n; ++k) {
        // A block starts with one byte per channel, filter in the high nibble and shift in the low
        // one. Then come 14 bytes per channel, two codes to a byte, so 15 bytes hold 28 samples of
        // one channel.
        for (unsigned j = 0; j < channels; ++j)
            b.push_back(uint8_t((rng() % 4) << 4 | (rng() % 13)));
        for (size_t i = 0; i < 14 * channels; ++i)
            b.push_back(uint8_t(rng()));
    }
    return b;
}

struct read_result {
    zef_format_t *ft = nullptr;
    samples s;
};

// Reads to the end in requests of the given size. A read of 0 can mean the end or a failure, so
// the error code is checked before closing.
samples read_all(std::string const &path, size_t block, unsigned *channels = nullptr)
{
    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, "xa");
    EXPECT_NE(ft, nullptr) << all_messages();
    if (!ft)
        return {};
    if (channels)
        *channels = ft->signal.channels;
    samples out, buf(block);
    for (size_t n; (n = zef_read(ft, buf.data(), buf.size())) != 0;)
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_EQ(ft->error_code, 0) << ft->error_text;
    zef_close(ft);
    return out;
}

TEST_F(Xa, FfmpegAgreesSampleForSampleAtAnyRequestSize)
{
    for (unsigned channels : {1u, 2u}) { // ffmpeg's decoder takes no more
        bytes f = header(uint16_t(channels), 22050);
        bytes const d = blocks(channels, 40, channels);
        f.insert(f.end(), d.begin(), d.end());
        uint32_t const out_size = 40 * 28 * 2 * channels; // ffmpeg decodes this many bytes
        // Replaces the zero that header() leaves at offset 4. For stereo it is 40 * 28 * 2 * 2 =
        // 4480 bytes.
        std::memcpy(f.data() + 4, &out_size, 4);
        std::string const path = temp_path("t" + std::to_string(channels) + ".xa");
        write_bytes(path, f);
        samples const want = ffmpeg_decode(path);
        ASSERT_EQ(want.size(), 40 * 28 * channels);
        // Requests of 1 and 5 end inside a block, 28 is exactly one mono block, and 1000 spans
        // many, so the decoder must carry leftover samples and its history from call to call.
        for (size_t block : {1u, 5u, 28u, 1000u}) {
            unsigned got_channels = 0;
            EXPECT_EQ(read_all(path, block, &got_channels), want)
                << channels << " channels, requests of " << block;
            EXPECT_EQ(got_channels, channels);
        }
    }
}

TEST_F(Xa, FilterAndShiftFromTheChannelHeader)
{
    // Header 0x04: coefficients 0 and 0, shift 12: nibble 7 is
    // 0x70000000 >> 12, (+128) >> 8 = 1792, and nibble 8 gives -2048.
    bytes f = header(1, 8000);
    bytes blk(15, 0);
    blk[0] = 0x04;
    // The high nibble is decoded first, so 7 gives s[0] and 8 gives s[1].
    blk[1] = 0x78;
    f.insert(f.end(), blk.begin(), blk.end());
    std::string const path = temp_path("h.xa");
    write_bytes(path, f);
    samples const s = read_all(path, 100);
    ASSERT_EQ(s.size(), 28u);
    EXPECT_EQ(s[0], zfi::from_s16(1792));
    EXPECT_EQ(s[1], zfi::from_s16(-2048));

    // 0x2C: coefficients 460 and -208, shift 20: a nibble of 7 gives
    // 0x70000000 >> 20 = 1792, (0 + 1792 + 0 + 128) >> 8 = 7; then
    // (7 * 460 + 0 + 0 + 128) >> 8 = 13 for the zero nibble after it.
    blk[0] = 0x2C;
    blk[1] = 0x70;
    // Cuts the file back to its 24-byte header, so the new block is the first again and starts
    // with an empty history.
    f.resize(24);
    f.insert(f.end(), blk.begin(), blk.end());
    write_bytes(path, f);
    samples const t = read_all(path, 3);
    ASSERT_EQ(t.size(), 28u);
    EXPECT_EQ(t[0], zfi::from_s16(7));
    EXPECT_EQ(t[1], zfi::from_s16(13));
}

TEST_F(Xa, RepairsAreReportedAndIdentifiersChecked)
{
    // Only the alignment and the byte rate are wrong. Both follow from the channels and the rate,
    // so the reader can replace them: 2 * 2 = 4 and 11025 * 4 = 44100.
    bytes f = header(2, 11025, 16, "XA\0", 7, 5);
    bytes const d = blocks(2, 1, 9);
    f.insert(f.end(), d.begin(), d.end());
    std::string const path = temp_path("r.xa");
    write_bytes(path, f);
    EXPECT_EQ(read_all(path, 100).size(), 56u); // a stereo block is 30 bytes, 28 frames
    EXPECT_TRUE(has_message("Invalid sample alignment value 7.  Assuming 4.")) << all_messages();
    EXPECT_TRUE(has_message("Invalid dwAvgByteRate value 5.  Assuming 44100.")) << all_messages();

    struct {
        bytes head;
        char const *message;
    } const bad[] = {
        {header(1, 8000, 16, "XB\0"), "XA: Header not found"},
        {header(1, 8000, 8), "8-bit sample resolution not supported."},
        {header(0, 8000), "XA: the header gives no channels"},
    };
    for (auto const &c : bad) {
        write_bytes(path, c.head);
        // Cleared for each case, so that a message left by an earlier one cannot satisfy the check
        // below.
        g_messages.clear();
        EXPECT_EQ(zef_open_read(path.c_str(), nullptr, nullptr, "xa"), nullptr);
        EXPECT_TRUE(has_message(c.message)) << all_messages();
    }
}

TEST_F(Xa, ABlockCutShortIsAPrematureEnd)
{
    bytes f = header(1, 8000);
    bytes const d = blocks(1, 2, 3);
    // Two mono blocks make 30 bytes. Without the last 4 the second has 11 of its 15, so just the
    // 28 samples of the first come out, and the error is set in the same read.
    f.insert(f.end(), d.begin(), d.end() - 4);
    std::string const path = temp_path("cut.xa");
    write_bytes(path, f);
    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, "xa");
    ASSERT_NE(ft, nullptr);
    samples buf(100);
    EXPECT_EQ(zef_read(ft, buf.data(), buf.size()), 28u);
    EXPECT_STREQ(ft->error_text, "Premature EOF on .xa input file");
    zef_close(ft);
}

} // namespace
