// CVSD files: the filtered codec's bit rates and sample counts, its bit
// packing and overflow clipping, the DVMS header (fields, checksum, rate
// field), and the unfiltered codec's tracking and byte packing.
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

class Cvsd : public test_support::MessageFixture {};

// The pitch is relative to 8000 samples a second. A level of up to 1 keeps the product within 32
// bits.
samples tone(size_t n, double freq = 440, double level = 0.5)
{
    samples s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<zef_sample_t>(
            std::lround(level * 2147483647.0 * std::sin(2 * M_PI * freq * double(i) / 8000)));
    return s;
}

// Writes one mono channel in a single call. For cvsd the rate picks the bit rate: 8000 gives 16000
// bit/s and 32000 gives 32000 bit/s, while the audio stays at 8000 samples a second.
bool write_file(std::string const &path, char const *type, samples const &in, zef_rate_t rate)
{
    zef_signalinfo_t sig{};
    sig.rate = rate;
    sig.channels = 1;
    zef_format_t *ft = zef_open_write(path.c_str(), &sig, nullptr, type, nullptr, nullptr);
    if (!ft)
        return false;
    bool const ok = zef_write(ft, in.data(), in.size()) == in.size();
    // zef_close stands on the left of the && so that the file is closed after a short write too.
    return zef_close(ft) == ZEF_SUCCESS && ok;
}

// length is what the header or file size announced at opening; s holds what the reads then gave,
// so the tests can compare the two.
struct read_result {
    bool opened = false;
    zef_rate_t rate = 0;
    uint64_t length = 0, clips = 0;
    samples s;
};

// The odd default block of 61 makes reads stop inside a byte: at 4 samples a byte it is 15 bytes
// and one sample.
read_result read_file(std::string const &path, char const *type, zef_rate_t rate, size_t block = 61)
{
    read_result r;
    zef_signalinfo_t sig{};
    sig.rate = rate;
    zef_format_t *ft = zef_open_read(path.c_str(), &sig, nullptr, type);
    if (!ft)
        return r;
    r.opened = true;
    r.rate = ft->signal.rate;
    r.length = ft->signal.length;
    samples buf(block);
    for (size_t n; (n = zef_read(ft, buf.data(), buf.size())) != 0;)
        r.s.insert(r.s.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    // The count grows during the reads, so it is taken after the last one, while the handle is
    // still open.
    r.clips = ft->clips;
    zef_close(ft);
    return r;
}

// The best match of out against in over a delay of up to 40 samples, as
// signal-to-error power in dB, after fitting out's gain.
double best_snr(samples const &in, samples const &out, size_t &delay)
{
    // With 200 samples or fewer in either signal the sums stay empty and the ratio is 0/0, which
    // compares false. The result is then minus infinity and delay keeps the caller's value.
    double best = -HUGE_VAL;
    for (size_t d = 0; d < 40; ++d) {
        double xy = 0, yy = 0, xx = 0;
        // The first 200 samples, 25 ms at 8000 a second, are left out so that the codec's start
        // does not count against it. Both loops must cover the same range, or xx and err would not
        // belong together.
        for (size_t i = 200; i + d < out.size() && i < in.size(); ++i) {
            double const x = in[i], y = out[i + d];
            xy += x * y, yy += y * y, xx += x * x;
        }
        // This is the least-squares gain, the g for which the sum of (x - g * y) squared is
        // smallest. An output at half the input's level gets g = 2 and loses nothing by it; an
        // all-zero output gets 0, which leaves err equal to xx and the result at 0 dB.
        double const g = yy > 0 ? xy / yy : 0;
        double err = 0;
        for (size_t i = 200; i + d < out.size() && i < in.size(); ++i) {
            double const e = in[i] - g * out[i + d];
            err += e * e;
        }
        // 6 dB means the signal has about four times the power of the error. A perfect match
        // divides by zero and gives plus infinity, which passes any bound.
        double const snr = 10 * std::log10(xx / err);
        // The strict comparison keeps the shortest delay when several are equally good.
        if (snr > best)
            best = snr, delay = d;
    }
    return best;
}

TEST_F(Cvsd, BitRateGivesSamplesPerByteAndTheAnnouncedLength)
{
    std::string const path = temp_path("a.cvsd");
    // 800 bits. At 8000 samples a second, 16000 bit/s is 2 bits a sample and so 400 samples, and
    // 32000 bit/s is 4 bits a sample and so 200.
    write_bytes(path, bytes(100, 0x55));
    // With rate 0 nothing is asked for, and the reader takes 16000 bit/s.
    read_result const r16 = read_file(path, "cvsd", 0);
    ASSERT_TRUE(r16.opened);
    EXPECT_EQ(r16.rate, 8000u);
    EXPECT_EQ(r16.length, 400u); // 16000 bit/s: 4 samples a byte
    EXPECT_EQ(r16.s.size(), 400u);
    read_result const r32 = read_file(path, "cvsd", 32000);
    EXPECT_EQ(r32.rate, 8000u);
    EXPECT_EQ(r32.length, 200u);
    EXPECT_EQ(r32.s.size(), 200u);
}

TEST_F(Cvsd, ThreeSamplesMakeSixBitsInOneByte)
{
    std::string const path = temp_path("three.cvsd");
    // Rate 8000 means 2 bits a sample, so the byte is still short of two bits when the file is
    // closed and must be written then. The unfiltered codec differs: it drops a part byte.
    ASSERT_TRUE(write_file(path, "cvsd", {0, 0, 0}, 8000));
    bytes const b = read_bytes(path);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0] & 0xC0, 0); // the two unused top bits stay clear
}

TEST_F(Cvsd, AllOnesRiseToTheStepLimitTimesTheFilterSum)
{
    // From the third bit on the register holds 111: the step grows towards
    // tc1 / (1 - tc0) = 0.1 and the smoothed value towards 0.1 times the
    // sum of the 47 taps at 16000 bit/s (6.918114), below full scale.
    std::string const path = temp_path("ones.cvsd");
    write_bytes(path, bytes(400, 0xFF));
    read_result const r = read_file(path, "cvsd", 0);
    ASSERT_EQ(r.s.size(), 1600u);
    // Equal neighbours are allowed because the curve flattens out as it nears its limit.
    for (size_t i = 1; i < r.s.size(); ++i)
        ASSERT_GE(r.s[i], r.s[i - 1]) << i;
    EXPECT_GT(r.s[0], 0);
    // The limit is about 0.69 of full scale, near 1485650000, and the tolerance is about 21475
    // steps. 1600 samples leave the filter time to settle that closely.
    EXPECT_NEAR(double(r.s.back()), 0.1 * 6.918114 * 2147483648.0, 2147483648.0 * 1e-5);
    EXPECT_EQ(r.clips, 0u);
}

// The rate goes to both the writer and the reader, so that a headerless file is decoded at the bit
// rate it was made with. least_snr is in dB.
struct rate_case {
    char const *type;
    zef_rate_t rate;
    double least_snr;
};

class CvsdTone : public Cvsd, public testing::WithParamInterface<rate_case> {};

TEST_P(CvsdTone, ToneComesBackWithinItsBound)
{
    rate_case const c = GetParam();
    samples const in = tone(4000);
    std::string const path = temp_path(std::string("tone.") + c.type);
    ASSERT_TRUE(write_file(path, c.type, in, c.rate));
    read_result const r = read_file(path, c.type, c.rate);
    // More samples than went in are allowed, as a file ends on a whole byte.
    ASSERT_GE(r.s.size(), in.size());
    size_t delay = 0;
    EXPECT_GT(best_snr(in, r.s, delay), c.least_snr) << "delay " << delay;
}

INSTANTIATE_TEST_SUITE_P(Codecs, CvsdTone,
                         testing::Values(rate_case{"cvsd", 8000, 6}, rate_case{"cvsd", 32000, 6},
                                         rate_case{"dvms", 8000, 6}, rate_case{"cvu", 8000, 6}),
                         [](auto const &tp) {
                             // cvsd is listed at two rates, so the type alone would give two tests
                             // the same name.
                             return std::string(tp.param.type) + "_" +
                                    std::to_string(unsigned(tp.param.rate));
                         });

unsigned le16(bytes const &b, size_t at) { return unsigned(b[at]) | unsigned(b[at + 1]) << 8; }

TEST_F(Cvsd, DvmsHeaderFieldsAndChecksum)
{
    // This has to be set before the file is written, as the header's time field is filled from it.
    zef_get_globals()->repeatable = true;
    std::string const path = temp_path("h.dvms");
    ASSERT_TRUE(write_file(path, "dvms", tone(1000), 8000));
    bytes b = read_bytes(path);
    // A 120-byte header, then 1000 samples at 4 a byte.
    ASSERT_EQ(b.size(), 120u + 250);
    EXPECT_EQ(le16(b, 18) | le16(b, 20), 0u); // repeatable: no time
    // The data length is in bytes, not samples.
    EXPECT_EQ(le16(b, 26), 250u);
    // 160 stands for 16000 bit/s, the rate the 250 data bytes work out to.
    EXPECT_EQ(le16(b, 30), 160u);
    unsigned sum = 0;
    // 117 bytes of at most 255 add up to no more than 29835, so the mask to 16 bits below does not
    // change the sum.
    for (size_t i = 0; i < 117; ++i)
        sum += b[i];
    EXPECT_EQ(le16(b, 118), sum & 0xFFFF);
    read_result const good = read_file(path, "dvms", 0);
    ASSERT_TRUE(good.opened);
    EXPECT_EQ(good.length, 1000u);
    EXPECT_EQ(good.s.size(), 1000u);

    // Byte 117 is left out of the sum; any of 0 to 116 is not.
    b[117] ^= 0x40;
    write_bytes(path, b);
    EXPECT_TRUE(read_file(path, "dvms", 0).opened);
    // Flipping the lowest bit of a byte that was even adds 1 to the sum, while the stored checksum
    // stays as it was; hence sum + 1 in the message.
    b[50] ^= 0x01;
    write_bytes(path, b);
    g_messages.clear();
    EXPECT_FALSE(read_file(path, "dvms", 0).opened);
    EXPECT_TRUE(has_message("DVMS header checksum error, read " + std::to_string(le16(b, 118)) +
                            ", calculated " + std::to_string((sum + 1) & 0xFFFF)))
        << all_messages();
    EXPECT_TRUE(has_message("unable to read DVMS header")) << all_messages();

    // One byte short of the 120-byte header.
    write_bytes(path, bytes(b.begin(), b.begin() + 119));
    EXPECT_FALSE(read_file(path, "dvms", 0).opened);
    EXPECT_TRUE(has_message("unable to read DVMS header")) << all_messages();
    // The setting is global and would carry over into later tests in this process.
    zef_get_globals()->repeatable = false;
}

TEST_F(Cvsd, DvmsRateFieldChoosesTheBitRate)
{
    // 240 is halfway between 160 and 320, and 239 and 240 test the two sides of it. 164 shows that
    // a value near 160 is taken as 16000 bit/s rather than refused.
    struct {
        unsigned field;
        size_t samples_from_100_bytes;
    } const cases[] = {{320, 200}, {164, 400}, {239, 400}, {240, 200}};
    for (auto const &c : cases) {
        // Only the rate and the checksum are filled in. The data length at 26 stays zero, so the
        // expected lengths can come only from the 100 bytes that follow.
        bytes h(120, 0);
        // 320 is 0x140 and is stored as 0x40, 0x01, which makes the checksum 65.
        h[30] = uint8_t(c.field), h[31] = uint8_t(c.field >> 8);
        unsigned sum = 0;
        for (size_t i = 0; i < 117; ++i)
            sum += h[i];
        h[118] = uint8_t(sum), h[119] = uint8_t(sum >> 8);
        h.insert(h.end(), 100, 0xA5);
        std::string const path = temp_path("r.dvms");
        write_bytes(path, h);
        read_result const r = read_file(path, "dvms", 0);
        ASSERT_TRUE(r.opened) << c.field;
        EXPECT_EQ(r.s.size(), c.samples_from_100_bytes) << c.field;
        EXPECT_EQ(r.length, c.samples_from_100_bytes) << c.field;
    }
}

TEST_F(Cvsd, UnfilteredCodecPacksBitsFromTheTopAndDropsAPartByte)
{
    // A rising input gives 1 bits; each enters the byte at its top as the
    // byte moves right, so the first bit ends in the lowest place.
    samples in(12);
    // Four rising values, then a steep fall. The choice is worked out in size_t, where -2000000000
    // wraps round; the cast brings the negative value back.
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<zef_sample_t>(i < 4 ? 100000000 * (i + 1) : -2000000000);
    std::string const path = temp_path("u.cvu");
    ASSERT_TRUE(write_file(path, "cvu", in, 8000));
    bytes const b = read_bytes(path);
    ASSERT_EQ(b.size(), 1u); // the last 4 bits are not written
    // The first four bits, the ones of the rise, have been moved down to the low half by the four
    // after them.
    EXPECT_EQ(b[0] & 0x0F, 0x0F);
    read_result const r = read_file(path, "cvu", 8000);
    // One bit is one sample here, so the single byte gives eight.
    ASSERT_EQ(r.s.size(), 8u);
    for (size_t i = 1; i < 4; ++i)
        EXPECT_GT(r.s[i], r.s[i - 1]) << i;
}

} // namespace
