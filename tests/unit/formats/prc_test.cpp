// Psion Record files: the header we write, A-law and IMA ADPCM frames with
// their variable-length counts, the application name check, counts of no
// defined form, and the rate override.
#include "support/messages.h"
#include "support/tmpdir.h"
#include "zfi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace test_support;

using samples = std::vector<zef_sample_t>;
using bytes = std::vector<uint8_t>;

class Prc : public test_support::MessageFixture {};

// The sine peaks at half of full scale, about 1073741823, and is 440 Hz only at the 8000 Hz that
// write_prc sets.
samples tone(size_t n)
{
    samples s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<zef_sample_t>(0.5 * 2147483647.0 *
                                         std::sin(2 * M_PI * 440 * double(i) / 8000));
    return s;
}

bool write_prc(std::string const &path, zef_encoding_t e, unsigned bits, samples const &in)
{
    zef_signalinfo_t sig{};
    sig.rate = 8000;
    sig.channels = 1;
    zef_encodinginfo_t enc{};
    zef_init_encodinginfo(&enc);
    enc.encoding = e;
    enc.bits_per_sample = bits;
    zef_format_t *ft = zef_open_write(path.c_str(), &sig, &enc, "prc", nullptr, nullptr);
    if (!ft)
        return false;
    // A short write is remembered rather than returned at once, so that zef_close below still runs
    // and ends the file.
    bool const ok = zef_write(ft, in.data(), in.size()) == in.size();
    return zef_close(ft) == ZEF_SUCCESS && ok;
}

// A block of 301 samples does not divide a frame of 800, so reads have to stop and resume inside a
// frame. Whatever rate the caller asks for, the opened file must report 8000. A failed open is
// recorded and gives an empty vector, because the ASSERT macros cannot be used in a function that
// returns a value.
samples read_prc(std::string const &path, zef_rate_t rate = 0, uint64_t *length = nullptr,
                 size_t block = 301)
{
    zef_signalinfo_t sig{};
    sig.rate = rate;
    zef_format_t *ft = zef_open_read(path.c_str(), &sig, nullptr, "prc");
    EXPECT_NE(ft, nullptr) << all_messages();
    if (!ft)
        return {};
    EXPECT_EQ(ft->signal.rate, 8000u);
    if (length)
        *length = ft->signal.length;
    samples out, buf(block);
    for (size_t n; (n = zef_read(ft, buf.data(), buf.size())) != 0;)
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    zef_close(ft);
    return out;
}

// The caller must make sure that at + 3 lies inside b. Each byte is widened before its shift,
// since a byte promoted to int could overflow when moved up by 24.
uint32_t le32(bytes const &b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

TEST_F(Prc, ImaFramesOf800And200WithTheirCounts)
{
    samples const in = tone(1000);
    std::string const path = temp_path("a.prc");
    ASSERT_TRUE(write_prc(path, ZEF_ENCODING_IMA_ADPCM, 4, in));
    bytes const b = read_bytes(path);
    ASSERT_EQ(b.size(), 72u + (2 + 2 + 4 + 400) + (2 + 1 + 4 + 100));
    // The length byte 0x2A is 42, that is 4 * 10 + 2 for the ten characters of the name.
    EXPECT_EQ(bytes(b.begin() + 41, b.begin() + 52),
              (bytes{0x2A, 'r', 'e', 'c', 'o', 'r', 'd', '.', 'a', 'p', 'p'}));
    EXPECT_EQ(le32(b, 52), 1000u);
    EXPECT_EQ(le32(b, 56), 0x100001A1u);
    EXPECT_EQ(b[62], 3u);
    // The last four bytes of the 72-byte header give the size of all that follows, counts
    // included: 408 + 107 = 515 here.
    EXPECT_EQ(le32(b, 68), b.size() - 72);
    // 800 is 81 0C, its 404 bytes 51 06; 200 is 21 03, its 104 bytes D0.
    EXPECT_EQ(bytes(b.begin() + 72, b.begin() + 80),
              (bytes{0x81, 0x0C, 0x51, 0x06, 0x20, 0x03, 0, 0}));
    // The first frame takes 2 + 2 + 4 + 400 = 408 bytes. In the second, C8 00 after the two counts
    // is 200 again, as a 16-bit little-endian number.
    size_t const second = 72 + 408;
    EXPECT_EQ(bytes(b.begin() + long(second), b.begin() + long(second) + 7),
              (bytes{0x21, 0x03, 0xD0, 0xC8, 0x00, 0x00, 0x00}));
    uint64_t length = 0;
    samples const back = read_prc(path, 0, &length);
    EXPECT_EQ(length, 1000u);
    ASSERT_EQ(back.size(), 1000u);
    double sig = 0, err = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        // The difference is taken in double because two 32-bit samples of opposite sign could
        // overflow an int.
        double const e = double(back[i]) - in[i];
        sig += double(in[i]) * in[i], err += e * e;
    }
    EXPECT_GT(10 * std::log10(sig / err), 15); // about 17.7 dB: each frame restarts the coder
}

TEST_F(Prc, CountOf100IsOneByteC8)
{
    std::string const path = temp_path("c.prc");
    ASSERT_TRUE(write_prc(path, ZEF_ENCODING_IMA_ADPCM, 4, tone(100)));
    bytes const b = read_bytes(path);
    ASSERT_GE(b.size(), 74u);
    // A one-byte count is twice its value, which leaves bit 0 clear: 100 gives 200, or C8, and the
    // 54 bytes of the block give 108. The two-byte form ends in the bits 01 instead: 800 * 4 + 1 =
    // 3201 = 0x0C81, stored low byte first.
    EXPECT_EQ(b[72], 0xC8);
    EXPECT_EQ(b[73], (4 + 50) << 1);
    EXPECT_EQ(read_prc(path).size(), 100u);
}

TEST_F(Prc, AlawRoundTripsThroughG711AndRateIsOverridden)
{
    samples const in = tone(333);
    std::string const path = temp_path("al.prc");
    ASSERT_TRUE(write_prc(path, ZEF_ENCODING_ALAW, 8, in));
    bytes const b = read_bytes(path);
    ASSERT_EQ(b.size(), 72u + 333);
    EXPECT_EQ(le32(b, 56), 0u);
    EXPECT_EQ(le32(b, 68), 333u);
    samples const back = read_prc(path, 16000);
    EXPECT_TRUE(has_message("PRC only supports 8 kHz; overriding.")) << all_messages();
    ASSERT_EQ(back.size(), in.size());
    // The allowed error grows with the sample, as A-law steps do: a sixteenth of its size, plus 16
    // steps of 16 bits (65536 each) for samples near zero.
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_LE(std::abs(double(back[i]) - in[i]), std::abs(double(in[i])) / 16 + 65536.0 * 16)
            << i;
}

// One byte of a valid file, the one at offset at, is replaced by value; message is what the reader
// must then report. The label becomes the test's name.
struct bad_case {
    char const *label;
    size_t at;
    uint8_t value;
    char const *message;
};

class PrcBad : public Prc, public testing::WithParamInterface<bad_case> {};

TEST_P(PrcBad, FailsWithItsMessage)
{
    bad_case const c = GetParam();
    std::string const path = temp_path("bad.prc");
    ASSERT_TRUE(write_prc(path, ZEF_ENCODING_IMA_ADPCM, 4, tone(50)));
    bytes b = read_bytes(path);
    b[c.at] = c.value;
    write_bytes(path, b);
    // Only messages of the open that follows may count, not those of writing the file.
    g_messages.clear();
    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, "prc");
    EXPECT_EQ(ft, nullptr);
    EXPECT_TRUE(has_message(c.message)) << all_messages();
}

// Offset 43 is the second letter of the name, so "record.app" turns into "rxcord.app". Zero at
// offset 56 changes 0x100001A1 to 0x10000100, which is neither the IMA ADPCM value nor the 0 of
// A-law.
INSTANTIATE_TEST_SUITE_P(
    Prc, PrcBad,
    testing::Values(bad_case{"signature", 12, 0, "Not a Psion Record file"},
                    bad_case{"length_byte", 41, 0x2B,
                             "Invalid length byte for application name string 43"},
                    bad_case{"name", 43, 'x', "Invalid application name string rxcord.app"},
                    bad_case{"encoding", 56, 0, "Unrecognised encoding"}),
    [](auto const &tp) { return std::string(tp.param.label); });

TEST_F(Prc, NameInCapitalsIsAcceptedAndAnUndefinedCountFailsTheRead)
{
    std::string const path = temp_path("caps.prc");
    ASSERT_TRUE(write_prc(path, ZEF_ENCODING_IMA_ADPCM, 4, tone(50)));
    bytes b = read_bytes(path);
    // Offsets 42 to 51 are the ten characters after the length byte; the point is left as it is.
    for (size_t i = 42; i < 52; ++i)
        b[i] = uint8_t(std::toupper(b[i]));
    write_bytes(path, b);
    EXPECT_EQ(read_prc(path).size(), 50u);

    // Offset 72 is the first byte after the header, so the file still opens and only the first
    // read meets the bad count.
    b[72] = 0x07; // low bits 111: no count form
    write_bytes(path, b);
    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, "prc");
    ASSERT_NE(ft, nullptr);
    samples s(100);
    // A read of 0 samples also marks the end of the input, so error_code is what tells the failure
    // apart.
    EXPECT_EQ(zef_read(ft, s.data(), s.size()), 0u);
    EXPECT_NE(ft->error_code, 0);
    EXPECT_STREQ(ft->error_text, "invalid variable-length count 0x07");
    zef_close(ft);
}

} // namespace
