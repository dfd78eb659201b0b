// G.721 / G.723 decoding checked against spandsp's G.726 codec, which
// follows the recommendation's fixed-point arithmetic.
#include "g72x.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

extern "C" {
#include <spandsp.h>
}

namespace {

// The code size also sets the rate: at 8000 samples a second, 3, 4 and 5 bits per code give the
// 24000, 32000 and 40000 bit/s that spandsp is opened with.
struct g72x_case {
    char const *name;
    int code_size;
    int (*decoder)(int, int, zfi_g72x_state *);
};

g72x_case const g72x_cases[] = {
    {"g723_24", 3, zfi_g723_24_decoder},
    {"g721", 4, zfi_g721_decoder},
    {"g723_40", 5, zfi_g723_40_decoder},
};

class G72x : public testing::TestWithParam<g72x_case> {};

// One state runs through the whole sequence, because each output depends on the codes before it.
// The results stay int, so values wider than 16 bits reach the caller unwrapped.
std::vector<int> decode_all(g72x_case const &c, std::vector<uint8_t> const &codes)
{
    zfi_g72x_state s;
    zfi_g72x_init_state(&s);
    std::vector<int> out;
    for (uint8_t code : codes)
        out.push_back(c.decoder(code, ZFI_G72X_LINEAR, &s));
    return out;
}

// spandsp with one code per byte (no packing).
std::vector<int16_t> spandsp_decode(int code_size, std::vector<uint8_t> const &codes)
{
    g726_state_t *g = g726_init(nullptr, code_size * 8000, G726_ENCODING_LINEAR, G726_PACKING_NONE);
    std::vector<int16_t> out(codes.size());
    int const n = g726_decode(g, out.data(), codes.data(), static_cast<int>(codes.size()));
    out.resize(static_cast<size_t>(n));
    g726_free(g);
    return out;
}

TEST_P(G72x, SilenceDecodesToZero)
{
    std::vector<int> const out = decode_all(GetParam(), std::vector<uint8_t>(2000, 0));
    for (int v : out)
        ASSERT_EQ(v, 0);
}

TEST_P(G72x, MatchesSpandspOnSpeechLikeSignal)
{
    // A chirp with an envelope, coded by spandsp's encoder.
    std::vector<int16_t> pcm(16000);
    // The phase (100 + 900t)t gives a frequency of 100 + 1800t Hz, so the two seconds sweep from
    // 100 to 3700 Hz, below the 4000 Hz limit. The envelope lies between 0.2 and 1, which keeps
    // the peak within 24000.
    for (size_t i = 0; i < pcm.size(); ++i) {
        double const t = static_cast<double>(i) / 8000;
        double const env = 0.2 + 0.8 * std::fabs(std::sin(3 * t));
        pcm[i] = static_cast<int16_t>(24000 * env * std::sin(2 * M_PI * (100 + 900 * t) * t));
    }
    int const bits = GetParam().code_size;
    g726_state_t *enc = g726_init(nullptr, bits * 8000, G726_ENCODING_LINEAR, G726_PACKING_NONE);
    std::vector<uint8_t> codes(pcm.size());
    int const n = g726_encode(enc, codes.data(), pcm.data(), static_cast<int>(pcm.size()));
    g726_free(enc);
    codes.resize(static_cast<size_t>(n));

    std::vector<int> const ours = decode_all(GetParam(), codes);
    std::vector<int16_t> const theirs = spandsp_decode(bits, codes);
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i)
        ASSERT_EQ(ours[i], theirs[i]) << "code " << i;
}

TEST_P(G72x, RandomCodesTrackSpandspAndMayExceedSixteenBits)
{
    // Arbitrary codes drive the reconstruction past 16 bits; spandsp wraps
    // the value, we return it whole (the AU reader clips it). The states
    // must not drift apart.
    std::mt19937 rng(7);
    int const bits = GetParam().code_size;
    std::vector<uint8_t> codes(30000);
    for (auto &c : codes)
        c = static_cast<uint8_t>(rng() & ((1u << bits) - 1));
    std::vector<int> const ours = decode_all(GetParam(), codes);
    std::vector<int16_t> const theirs = spandsp_decode(bits, codes);
    ASSERT_EQ(ours.size(), theirs.size());
    size_t beyond = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        // The cast wraps our value as spandsp does: 40000 becomes -25536. Comparing after every
        // code also exposes a state that has drifted, since later outputs would differ.
        ASSERT_EQ(static_cast<int16_t>(ours[i]), theirs[i]) << "code " << i;
        beyond += ours[i] > 32767 || ours[i] < -32768;
    }
    // Without at least one value out of range, the cast above would never have been put to use.
    EXPECT_GT(beyond, 0u);
}

TEST_P(G72x, UnusedHighBitsOfTheCodeAreIgnored)
{
    std::mt19937 rng(3);
    int const bits = GetParam().code_size;
    zfi_g72x_state a, b;
    zfi_g72x_init_state(&a);
    zfi_g72x_init_state(&b);
    // Each state sees its own form of the same code, for example 0xFF and 7 at 3 bits. A high bit
    // that leaked into the adaptation would show in a later output even if the current one
    // matched.
    for (int i = 0; i < 3000; ++i) {
        int const code = static_cast<int>(rng() & 0xFF);
        ASSERT_EQ(GetParam().decoder(code, ZFI_G72X_LINEAR, &a),
                  GetParam().decoder(code & ((1 << bits) - 1), ZFI_G72X_LINEAR, &b));
    }
}

TEST_P(G72x, OnlyLinearOutputIsOffered)
{
    zfi_g72x_state s;
    zfi_g72x_init_state(&s);
    // Code 5 fits even the 3-bit decoder, so the -1 comes from the output format and not from the
    // code.
    EXPECT_EQ(GetParam().decoder(5, ZFI_G72X_ULAW, &s), -1);
    EXPECT_EQ(GetParam().decoder(5, 0, &s), -1);
}

INSTANTIATE_TEST_SUITE_P(Rates, G72x, testing::ValuesIn(g72x_cases),
                         [](auto const &case_info) { return std::string(case_info.param.name); });

} // namespace
