// MS ADPCM, IMA ADPCM and the streaming nibble codec.
#include "adpcm.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// Channel c carries a sine of 300 + 70 * c Hz at a rate of 8000, so each channel differs; even the
// 20th, at 1630 Hz, stays below half the rate. amp must not exceed 32767 or the cast would not
// fit.
std::vector<int16_t> test_signal(size_t frames, unsigned chans, double amp = 20000)
{
    std::vector<int16_t> v(frames * chans);
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < chans; ++c)
            v[i * chans + c] = static_cast<int16_t>(
                amp * std::sin(2 * M_PI * (300.0 + 70 * c) * static_cast<double>(i) / 8000));
    return v;
}

// Ratio of signal energy to error energy in decibels: an error a tenth as large as the signal
// gives 20 dB. got must hold at least as many samples as ref.
double snr_db(std::vector<int16_t> const &ref, std::vector<int16_t> const &got)
{
    double s = 0, e = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        s += double(ref[i]) * ref[i];
        e += (double(ref[i]) - got[i]) * (double(ref[i]) - got[i]);
    }
    // The floor of 1 avoids a division by zero when both signals are equal.
    return 10 * std::log10(s / std::max(e, 1.0));
}

// One row of arguments and the frame count expected for them. Rows with data_len 0 ask for the
// capacity of a single block.
struct size_case {
    size_t data_len, chans, block_align, per_block, frames;
};

TEST(AdpcmBlocks, FrameCountsOfBlocks)
{
    // An MS block has a 7-byte header per channel that already holds 2 frames, then two codes a
    // byte: (256 - 7) * 2 + 2 = 500 in mono. For 777 bytes, 9 are left after three blocks: 2
    // frames from the header and 4 from the codes.
    size_case const ms[] = {
        {0, 1, 256, 0, 500},      // one block's capacity
        {0, 2, 2048, 0, 2036},    // stereo, 2 KiB blocks
        {768, 1, 256, 500, 1500}, // whole blocks
        {774, 1, 256, 500, 1500}, // partial block shorter than its header
        {777, 1, 256, 500, 1506}, // partial block with 2 code bytes
        {1000, 0, 256, 500, 0},   // no channels: nothing, no division
        {1000, 1, 0, 500, 0},     // no block size: nothing, no division
    };
    for (auto const &c : ms)
        EXPECT_EQ(zfi_ms_adpcm_samples_in(c.data_len, c.chans, c.block_align, c.per_block),
                  c.frames)
            << c.data_len << " " << c.chans;
    // An IMA block has a 4-byte header per channel holding 1 frame, then codes in groups of 4
    // bytes, 8 frames each: (256 - 4) * 2 + 1 = 505 in mono. For 777 bytes, the 9 left over hold a
    // header and one whole group, so 9 frames; the odd byte adds nothing.
    size_case const ima[] = {
        {0, 1, 256, 0, 505},      {0, 2, 2048, 0, 2041},    {768, 1, 256, 505, 1515},
        {770, 1, 256, 505, 1515}, {777, 1, 256, 505, 1524}, {1000, 0, 256, 505, 0},
        {1000, 1, 0, 505, 0},
    };
    for (auto const &c : ima)
        EXPECT_EQ(zfi_ima_samples_in(c.data_len, c.chans, c.block_align, c.per_block), c.frames)
            << c.data_len << " " << c.chans;
    EXPECT_EQ(zfi_ms_adpcm_bytes_per_block(1, 500), 256u);
    // Two stereo frames fit in the headers alone, 7 bytes per channel.
    EXPECT_EQ(zfi_ms_adpcm_bytes_per_block(2, 2), 14u);
    EXPECT_EQ(zfi_ima_bytes_per_block(2, 2041), 2048u);
    EXPECT_EQ(zfi_ima_bytes_per_block(1, 505), 256u);
}

// The parameter is the number of channels.
class MsAdpcm : public testing::TestWithParam<unsigned> {};

TEST_P(MsAdpcm, BlocksRoundTripWithHighSnrForAnyChannelCount)
{
    unsigned const chans = GetParam();
    int const block_align = static_cast<int>(256 * chans);
    int const n = static_cast<int>(zfi_ms_adpcm_samples_in(0, chans, size_t(block_align), 0));
    // Size and capacity must be each other's inverse, or the encoder would be given a frame count
    // that does not fill the block.
    ASSERT_EQ(zfi_ms_adpcm_bytes_per_block(chans, size_t(n)), size_t(block_align));
    std::vector<int16_t> const in = test_signal(size_t(n) * 4, chans);
    std::vector<int16_t> out(in.size());
    // One step per channel, kept across the four blocks as in a continuous encoding.
    std::vector<int> st(chans, 0);
    std::vector<uint8_t> block(static_cast<size_t>(block_align));
    for (int b = 0; b < 4; ++b) {
        size_t const off = size_t(b) * size_t(n) * chans;
        zfi_ms_adpcm_block_mash_i(chans, in.data() + off, n, st.data(), block.data(), block_align);
        // A null result means the decoder had nothing to warn about.
        EXPECT_EQ(zfi_ms_adpcm_block_expand_i(chans, 7, &zfi_ms_adpcm_i_coef[0][0], block.data(),
                                              out.data() + off, n),
                  nullptr);
    }
    EXPECT_GT(snr_db(in, out), 25.0);
    // The first two frames of every block are stored exactly.
    for (unsigned c = 0; c < 2 * chans; ++c)
        EXPECT_EQ(out[c], in[c]);
}

INSTANTIATE_TEST_SUITE_P(Channels, MsAdpcm, testing::Values(1u, 2u, 6u, 20u),
                         test_support::param_name{});

TEST(MsAdpcmDecode, PredictorOutOfRangeUsesPairZeroWithWarning)
{
    // Both decodes use the same bytes except the first, so any difference in output comes from the
    // predictor index.
    std::vector<uint8_t> block(256, 0x17);
    block[0] = 0; // pair 0
    std::vector<int16_t> a(500), b(500);
    EXPECT_EQ(
        zfi_ms_adpcm_block_expand_i(1, 7, &zfi_ms_adpcm_i_coef[0][0], block.data(), a.data(), 500),
        nullptr);
    // Valid indices are 0 to 6, so 7 is the first one out of range.
    block[0] = 7;
    EXPECT_STREQ(
        zfi_ms_adpcm_block_expand_i(1, 7, &zfi_ms_adpcm_i_coef[0][0], block.data(), b.data(), 500),
        "MSADPCM bpred >= nCoef, arbitrarily using 0\n");
    EXPECT_EQ(a, b);
}

TEST(MsAdpcmDecode, CraftedBlocksStayBoundedWithoutOverflow)
{
    // Extreme coefficients, steps and codes (UBSan would flag any overflow).
    int16_t const coef[4] = {-32768, -32768, 32767, 32767};
    // A fixed seed makes a failing trial repeatable.
    std::mt19937 rng(11);
    std::vector<uint8_t> block(4096);
    // Room for a full stereo block: 14 header bytes hold 2 frames, and each further byte holds one
    // code for each channel, so 4084 frames of 2 samples.
    std::vector<int16_t> out(2 * (2 + (4096 - 14)));
    for (int trial = 0; trial < 50; ++trial) {
        for (auto &x : block)
            x = static_cast<uint8_t>(rng());
        // Bits 0 and 1 of the trial number pick a pair for each channel, which goes through all
        // four combinations and stays within the 2 pairs given.
        block[0] = static_cast<uint8_t>(trial & 1);
        block[1] = static_cast<uint8_t>(trial >> 1 & 1);
        block[2] = block[4] = 0xFF; // steps 0x7FFF / -1
        block[3] = static_cast<uint8_t>(trial % 3 == 0 ? 0x7F : 0x80);
        zfi_ms_adpcm_block_expand_i(2, 2, coef, block.data(), out.data(),
                                    int(zfi_ms_adpcm_samples_in(0, 2, 4096, 0)));
    }
    SUCCEED();
}

TEST(ImaAdpcm, BlocksRoundTripAndInterleavedEqualsPerChannel)
{
    unsigned const chans = 2;
    int const n = 505;
    // 505 stereo frames take 8 header bytes and 504 code bytes, 512 in all.
    size_t const block_align = zfi_ima_bytes_per_block(chans, n);
    std::vector<int16_t> const in = test_signal(size_t(n), chans);
    std::vector<uint8_t> block(block_align);
    int st[2] = {0, 0};
    zfi_ima_block_mash_i(chans, in.data(), n, st, block.data(), 9);
    std::vector<int16_t> out(in.size());
    zfi_ima_block_expand_i(chans, block.data(), out.data(), n);
    EXPECT_GT(snr_db(in, out), 20.0);
    std::vector<int16_t> left(n), right(n);
    int16_t *planes[2] = {left.data(), right.data()};
    // Decodes the same block into one buffer per channel; the result must match the interleaved
    // one sample for sample.
    zfi_ima_block_expand_m(chans, block.data(), planes, n);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(left[size_t(i)], out[2 * size_t(i)]);
        ASSERT_EQ(right[size_t(i)], out[2 * size_t(i) + 1]);
    }
    // The search helps: radius 9 is at least as good as none on a fresh state.
    int st0[2] = {0, 0};
    std::vector<uint8_t> block0(block_align);
    // Encoding changes the state it is given, so this run has its own, again starting from 0;
    // otherwise the two radii would not be compared on equal terms.
    zfi_ima_block_mash_i(chans, in.data(), n, st0, block0.data(), 0);
    std::vector<int16_t> out0(in.size());
    zfi_ima_block_expand_i(chans, block0.data(), out0.data(), n);
    EXPECT_GE(snr_db(in, out), snr_db(in, out0));
}

TEST(ImaAdpcm, SearchPicksTheInitialIndexWithTheSmallestError)
{
    // Each candidate's error is measured by coding the block from that index
    // with no search and decoding it; the search walks outwards from the
    // carried index, alternating sides, and re-centres on every strictly
    // better candidate.
    int const n = 505, radius = 9;
    std::mt19937 rng(21);
    std::vector<int16_t> in(n);
    // Amplitude cycles through 3000 to 12000 and frequency through five multiples, so 40 trials
    // meet each of the 20 combinations twice, with noise of up to 1000 either way.
    for (int trial = 0; trial < 40; ++trial) {
        for (int i = 0; i < n; ++i)
            in[size_t(i)] =
                static_cast<int16_t>((trial % 4 + 1) * 3000 * std::sin(0.05 * i * (1 + trial % 5)) +
                                     static_cast<int>(rng() % 2001) - 1000);
        // The index is copied into st, so measuring one candidate does not disturb the next.
        auto const error = [&](int index) {
            int st = index;
            std::vector<uint8_t> block(256);
            zfi_ima_block_mash_i(1, in.data(), n, &st, block.data(), 0);
            std::vector<int16_t> out(n);
            zfi_ima_block_expand_i(1, block.data(), out.data(), n);
            double d2 = 0;
            for (int i = 0; i < n; ++i)
                d2 += double(in[size_t(i)] - out[size_t(i)]) * (in[size_t(i)] - out[size_t(i)]);
            // Cut down to an integer, which decides ties: errors of 100.2 and 100.9 both count as
            // 100, and neither is strictly better.
            return static_cast<int>(std::sqrt(d2 / n));
        };
        // Step indices run from 0 to 88.
        int const carried = static_cast<int>(rng() % 89);
        // low and high bound what has been tried; low0 and high0 bound what may be tried. A
        // carried index of 3 gives a window of 0 to 12, cut off at 0.
        int s0 = carried, d0 = error(s0), low = s0, high = s0;
        int low0 = std::max(s0 - radius, 0), high0 = std::min(s0 + radius, 88);
        // From 40 the order is 39, 41, 38, 42. When one side is used up, its turn yields -1 and
        // only flips w.
        for (bool w = false; low > low0 || high < high0; w = !w) {
            int const k = !w && low > low0 ? --low : w && high < high0 ? ++high : -1;
            if (k >= 0 && error(k) < d0) {
                d0 = error(k), s0 = k;
                // Only the window moves; low and high stay, so no index is tried twice. If 38 wins
                // in the example above, the window becomes 29 to 47.
                low0 = std::max(k - radius, 0), high0 = std::min(k + radius, 88);
            }
        }
        int st = carried;
        std::vector<uint8_t> block(256);
        zfi_ima_block_mash_i(1, in.data(), n, &st, block.data(), radius);
        // Byte 2 of a mono block holds the index that the encoder chose to start from.
        ASSERT_EQ(block[2], s0) << "trial " << trial;
    }
}

TEST(ImaAdpcm, SilenceKeepsIndexZeroAndSquareWaveSaturatesAt88)
{
    int const n = 505;
    std::vector<int16_t> silence(n, 0);
    std::vector<uint8_t> block(256);
    // The state goes on from the silent blocks to the square wave, which therefore starts from
    // index 0.
    int st = 0;
    for (int b = 0; b < 3; ++b) {
        zfi_ima_block_mash_i(1, silence.data(), n, &st, block.data(), 9);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(block[2], 0);
    }
    std::vector<int16_t> square(n);
    // Swings over the full 16-bit range every 4 samples, more than small steps can follow, so the
    // index is driven up.
    for (int i = 0; i < n; ++i)
        square[size_t(i)] = (i / 4) % 2 ? 32767 : -32768;
    int max_index = 0;
    for (int b = 0; b < 5; ++b) {
        zfi_ima_block_mash_i(1, square.data(), n, &st, block.data(), 9);
        EXPECT_LE(st, 88);
        // The bound is checked after each block, but the top need be reached only once, hence the
        // running maximum.
        max_index = std::max(max_index, st);
    }
    EXPECT_EQ(max_index, 88);
}

// The message handler is a plain function pointer, so the text is gathered in a static member. It
// must be cleared before each use.
struct captured {
    static inline std::string text;
    static void handler(unsigned, char const *, char const *fmt, va_list ap)
    {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        text += buf;
        // Separates messages, and is where the newline in the expected text comes from.
        text += '\n';
    }
};

// A block whose codes drive the value past either limit decodes to the
// limits themselves: -32768 below (not -32767), +32767 above. At step index
// 88 (step 32767) a code of magnitude 7 moves the value by 61436.
TEST(ImaAdpcm, DecodingClampsAtBothLimitsOfSixteenBits)
{
    std::vector<uint8_t> block(256, 0x77); // +7, +7, ...
    int16_t const start = -30000;
    // The header stores the first sample low byte first: -30000 is 0x8AD0, so 0xD0 and then 0x8A.
    block[0] = static_cast<uint8_t>(start & 0xFF);
    block[1] = static_cast<uint8_t>((start >> 8) & 0xFF);
    block[2] = 88;
    block[3] = 0;
    // Eight bytes of two codes each; the top bit of a code is its sign, so 0xF is -7. The first
    // one already goes below the limit: -30000 - 61436 = -91436.
    for (size_t i = 4; i < 12; ++i)
        block[i] = 0xFF; // 16 codes of -7
    std::vector<int16_t> out(505);
    zfi_ima_block_expand_i(1, block.data(), out.data(), 505);
    EXPECT_EQ(out[0], start);
    for (size_t i = 1; i <= 16; ++i)
        EXPECT_EQ(out[i], -32768) << "sample " << i;
    // The first +7 starts from the clamped value and gives 28668. The next would reach 90104 and
    // is held at 32767.
    EXPECT_EQ(out[17], -32768 + 61436);
    for (size_t i = 18; i < out.size(); ++i)
        EXPECT_EQ(out[i], 32767) << "sample " << i;
}

TEST(ImaAdpcm, BadInitialIndexDecodesWithZeroAfterWarning)
{
    std::vector<uint8_t> block(256, 0x35);
    block[0] = block[1] = 0;
    block[2] = 0;
    std::vector<int16_t> a(505), b(505);
    zfi_ima_block_expand_i(1, block.data(), a.data(), 505);
    // One past the last valid index, 88.
    block[2] = 89;
    auto *g = zef_get_globals();
    // The handler is global to the process, so it is put back after the call for the sake of other
    // tests.
    auto const saved = g->message_handler;
    captured::text.clear();
    g->message_handler = captured::handler;
    zfi_ima_block_expand_i(1, block.data(), b.data(), 505);
    g->message_handler = saved;
    EXPECT_EQ(captured::text, "IMA_ADPCM block ch0 initial-state (89) out of range\n");
    // The bad index decodes exactly as index 0 did.
    EXPECT_EQ(a, b);
}

TEST(StreamingAdpcm, OkiStepsAreMultiplesOfSixteenAndRoundTrip)
{
    zfi_adpcm_codec enc, dec;
    zfi_adpcm_init(&enc, ZFI_ADPCM_OKI, 0);
    zfi_adpcm_init(&dec, ZFI_ADPCM_OKI, 0);
    std::vector<int16_t> const in = test_signal(8000, 1, 12000);
    std::vector<int16_t> out;
    for (int16_t s : in) {
        int const code = zfi_adpcm_encode(s, &enc);
        ASSERT_GE(code, 0);
        ASSERT_LT(code, 16);
        int const v = zfi_adpcm_decode(code, &dec);
        // The low four bits of a decoded value are zero, except where it is clamped to 32767,
        // which is no multiple of 16.
        ASSERT_TRUE(v % 16 == 0 || v == 32767) << v;
        out.push_back(static_cast<int16_t>(v));
    }
    // Both sides update their prediction from the same codes, so they must end equal; a difference
    // would mean drift.
    EXPECT_EQ(enc.predicted, dec.predicted);
    EXPECT_GT(snr_db(in, out), 15.0);
    EXPECT_EQ(dec.state_errors, 0u);
}

TEST(StreamingAdpcm, EveryCodingTypeRoundTripsAndStaysInItsIndexRange)
{
    // type, code bits
    int const types[][2] = {{ZFI_ADPCM_IMA, 4},
                            {ZFI_ADPCM_OKI, 4},
                            {ZFI_ADPCM_CL4, 4},
                            {ZFI_ADPCM_CL3, 3},
                            {ZFI_ADPCM_CL2, 2}};
    for (auto const &t : types) {
        zfi_adpcm_codec enc, dec;
        zfi_adpcm_init(&enc, t[0], 0);
        zfi_adpcm_init(&dec, t[0], 0);
        std::vector<int16_t> const in = test_signal(4000, 1, 8000);
        for (int16_t s : in) {
            int const code = zfi_adpcm_encode(s, &enc);
            // Codes must fit the width of their type: below 16 for 4 bits, 8 for 3 bits and 4 for
            // 2 bits.
            ASSERT_LT(code, 1 << t[1]) << "type " << t[0];
            // Checked after every sample, so a drift is caught at the sample where it begins.
            ASSERT_EQ(zfi_adpcm_decode(code, &dec), enc.predicted);
            ASSERT_GE(dec.index, 0);
            // The upper bound is read from the codec, as it depends on the coding type.
            ASSERT_LE(dec.index, dec.top_index);
        }
    }
}

TEST(StreamingAdpcm, OvershootBeyondGraceCountsStateErrors)
{
    zfi_adpcm_codec c;
    // Starts only 767 below the upper limit. Code 7 is the largest upward move and also enlarges
    // the step, so the value soon sticks at 32767 and the overshoot grows until it is counted as
    // an error.
    zfi_adpcm_init(&c, ZFI_ADPCM_IMA, 32000);
    for (int i = 0; i < 40; ++i)
        zfi_adpcm_decode(7, &c); // keep climbing
    EXPECT_EQ(c.predicted, 32767);
    EXPECT_GT(c.state_errors, 0u);
}

} // namespace
