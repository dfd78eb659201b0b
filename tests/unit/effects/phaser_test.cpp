// phaser: the output against a model of the swept feedback line built on
// the same modulation table, a delay of 0 (a line of one place), argument
// ranges and the clipping warnings.
#include "chain_runner.h"
#include "effects_i.h"

#include <cmath>
#include <string>
#include <vector>

using namespace chain_runner;

namespace {

using samples = std::vector<zef_sample_t>;

// The audio tests compare a chain run with model() for exact equality, so a changed rounding or a
// swapped read and write makes them fail.
class Phaser : public Fixture {};

samples model(samples const &in, double rate, double gi, double go, double delay_ms, double decay,
              double speed, zfi_wave_t wave)
{
    size_t const len = std::max<size_t>(1, size_t(delay_ms * 0.001 * rate + 0.5));
    size_t const mlen = size_t(rate / speed + 0.5);
    std::vector<int32_t> table(mlen);
    zfi_generate_wave_table(wave, ZFI_DATA_INT, table.data(), mlen, 1.0, double(len), M_PI / 2);
    std::vector<double> line(len, 0);
    size_t pos = 0, mpos = 0;
    samples out;
    uint64_t clips = 0;
    for (zef_sample_t s : in) {
        // An offset of len reads the value stored one sample ago and an offset of 1 the oldest
        // one, so the read has to come before pos moves on and the new value overwrites a place.
        double const r = line[(pos + size_t(table[mpos])) % len];
        mpos = (mpos + 1) % mlen;
        pos = (pos + 1) % len;
        double const v = s * gi + r * decay;
        line[pos] = v;
        out.push_back(zfi::round_clip(v * go, clips));
    }
    return out;
}

TEST_F(Phaser, MatchesTheSweptFeedbackLine)
{
    samples in(4000);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = zef_sample_t(5e8 * std::sin(double(i) * 0.3) + double(i % 7) * 1e7);
    // A speed of 2 at 8000 Hz gives a table of 4000 entries, so the 4000 samples cover one whole
    // sweep; 3 ms make a line of 24 places.
    result r = run({{"phaser", {"0.6", "0.66", "3", "0.6", "2", "-t"}}}, in, {.rate = 8000});
    EXPECT_EQ(r.out, model(in, 8000, 0.6, 0.66, 3, 0.6, 2, ZFI_WAVE_TRIANGLE));
    // With no arguments the effect must act like 0.4 0.74 3 0.4 0.5 with the sine table.
    r = run({{"phaser", {}}}, in, {.rate = 8000});
    EXPECT_EQ(r.out, model(in, 8000, 0.4, 0.74, 3, 0.4, 0.5, ZFI_WAVE_SINE));
}

TEST_F(Phaser, ADelayOfZeroUsesALineOfOne)
{
    // Indices modulo 1 are all 0, so each output is half the input plus half the previous output:
    // 500000, -750000, 1125000, 562500, 281250.
    samples const in = {1000000, -2000000, 3000000, 0, 0};
    result r = run({{"phaser", {"0.5", "1", "0", "0.5", "1"}}}, in, {.rate = 1000});
    EXPECT_EQ(r.out, model(in, 1000, 0.5, 1, 0, 0.5, 1, ZFI_WAVE_SINE));
}

TEST_F(Phaser, ArgumentsAndWarnings)
{
    EXPECT_NE(getopts_status("phaser", {"1.5"}), ZEF_SUCCESS);
    EXPECT_EQ(texts_at(1), "parameter `in_gain' must be between 0 and 1\n"
                           "usage: gain-in gain-out delay decay speed [ -s | -t ]\n");
    EXPECT_NE(getopts_status("phaser", {"0.4", "0.74", "3", "0.4", "0.5", "-x"}), ZEF_SUCCESS);
    EXPECT_NE(getopts_status("phaser", {"0.4", "0.74", "3", "0.4", "0.5", "-s", "1"}), ZEF_SUCCESS);
    g_messages.clear();
    EXPECT_EQ(getopts_status("phaser", {"0.9", "1", "3", "0.5", "0.5"}), ZEF_SUCCESS);
    EXPECT_EQ(texts_at(2),
              "warning: gain-in might cause clipping\nwarning: gain-out might cause clipping\n");
}

} // namespace
