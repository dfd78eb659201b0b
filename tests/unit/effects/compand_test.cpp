// compand: the transfer function against the closed form of its straight
// pieces and of the quadratics through the knee points, -inf and input-only
// points, collinear points merged; the envelope's attack and decay against
// the exponential closed form, from the initial volume, shared over the
// louder channel or per channel; the gain; the delay held back and drained
// in whole frames; argument and start failures with their texts.
#include "chain_runner.h"
#include "compandt.h"
#include "support/case_name.h"

#include <cmath>
#include <string>
#include <vector>

using namespace chain_runner;

namespace {

using samples = std::vector<zef_sample_t>;

class Compand : public Fixture {};

// A transfer function parsed under a compand instance.
struct transfer {
    zef_effect_t *e;
    zfi_compandt_t t = {};
    bool ok;
    transfer(char const *points, char const *gain)
        : e(zef_create_effect(zef_find_effect("compand")))
    {
        ok = zfi_compandt_parse(e, t, points, gain);
    }
    ~transfer()
    {
        zfi_compandt_kill(t);
        zfi_free(e->priv);
        zfi_free(e);
    }
    // Output level in dB for an input level in dB.
    double out_dB(double in_dB) const
    {
        return in_dB + 20 * std::log10(zfi_compandt(t, std::pow(10.0, in_dB / 20)));
    }
};

struct pt {
    double x, y;
};

// The corner at P between the straight pieces L-P and P-N, rounded with
// radius r: the quadratic through S (r back towards L), the centroid of S, P
// and E, and E (r, at most half of P-N, towards N). In dB (both axes in the
// same unit, so the curve is the same as in natural-log units).
double knee_dB(pt L, pt P, pt N, double r, double x)
{
    double const l1 = std::hypot(P.x - L.x, P.y - L.y), l2 = std::hypot(N.x - P.x, N.y - P.y);
    double const r1 = std::min(r, l1), r2 = std::min(r, l2 / 2);
    pt const S{P.x - r1 * (P.x - L.x) / l1, P.y - r1 * (P.y - L.y) / l1};
    pt const E{P.x + r2 * (N.x - P.x) / l2, P.y + r2 * (N.y - P.y) / l2};
    pt const G{(S.x + P.x + E.x) / 3, (S.y + P.y + E.y) / 3};
    // Solve y - S.y = a d^2 + b d through G and E.
    double const d1 = G.x - S.x, d2 = E.x - S.x, e1 = G.y - S.y, e2 = E.y - S.y;
    double const det = d1 * d1 * d2 - d2 * d2 * d1;
    double const a = (e1 * d2 - e2 * d1) / det, b = (d1 * d1 * e2 - d2 * d2 * e1) / det;
    double const d = x - S.x;
    EXPECT_GE(x, S.x);
    EXPECT_LE(x, E.x);
    return S.y + a * d * d + b * d;
}

TEST_F(Compand, StraightPiecesFollowThePoints)
{
    // -70 alone, then -60 -> -20, 0 -> 0 added; gain -5; knee 6 dB. As
    // gains (out - in): (-70, 0), (-60, 40), (0, 0), all less 5.
    transfer const f("6:-70,-60,-20", "-5");
    ASSERT_TRUE(f.ok);
    // Below the lead-in's end the gain is the first point's.
    for (double in : {-150.0, -120.0, -90.0, -77.0})
        EXPECT_NEAR(f.out_dB(in), in - 5, 1e-9) << in;
    // Between the first and second corners: gain 0 + 4 (in + 70) - 5.
    for (double in : {-68.0, -65.0, -62.0})
        EXPECT_NEAR(f.out_dB(in), in + 4 * (in + 70) - 5, 1e-9) << in;
    // From the second corner to 0 dB: gain 40 - 40 (in + 60) / 60 - 5.
    for (double in : {-54.0, -40.0, -20.0, -6.0, 0.0})
        EXPECT_NEAR(f.out_dB(in), in + 40 - 40 * (in + 60) / 60 - 5, 1e-9) << in;
}

TEST_F(Compand, KneesAreTheQuadraticsThroughTheirThreePoints)
{
    transfer const f("6:-70,-60,-20", "-5");
    ASSERT_TRUE(f.ok);
    pt const lead{-82, -5}, p1{-70, -5}, p2{-60, 35}, end{0, -5};
    // The second corner's straight piece starts where the first curve ends.
    double const l = std::hypot(10.0, 40.0);
    pt const e1{p1.x + 6 * 10 / l, p1.y + 6 * 40 / l};
    for (double in = -76; in <= e1.x; in += 0.25)
        EXPECT_NEAR(f.out_dB(in) - in, knee_dB(lead, p1, p2, 6, in), 1e-9) << in;
    double const s2 = p2.x - 6 * 10 / l;
    double const e2 = p2.x + 6 * 60 / std::hypot(60.0, 40.0);
    for (double in = s2; in <= e2; in += 0.25)
        EXPECT_NEAR(f.out_dB(in) - in, knee_dB(e1, p2, end, 6, in), 1e-9) << in;
    // Continuous where the pieces meet.
    for (double x : {-76.0, e1.x, s2, e2})
        EXPECT_NEAR(f.out_dB(x - 1e-7), f.out_dB(x + 1e-7), 1e-5) << x;
}

TEST_F(Compand, ShortPiecesShrinkTheKnee)
{
    // Points 2 dB apart with a 10 dB knee: the curve may use only half of
    // the piece after each corner.
    transfer const f("10:-40,-40,-38,-30", nullptr);
    ASSERT_TRUE(f.ok);
    pt const lead{-60, 0}, p1{-40, 0}, p2{-38, 8}, end{0, 0};
    double const l = std::hypot(2.0, 8.0);
    pt const e1{p1.x + l / 2 * 2 / l, p1.y + l / 2 * 8 / l}; // the middle of p1-p2
    for (double in = -50; in <= e1.x; in += 0.125)
        EXPECT_NEAR(f.out_dB(in) - in, knee_dB(lead, p1, p2, 10, in), 1e-9) << in;
    double const e2 = p2.x + 10 * 38 / std::hypot(38.0, 8.0);
    for (double in = e1.x; in <= e2; in += 0.125)
        EXPECT_NEAR(f.out_dB(in) - in, knee_dB(e1, p2, end, 10, in), 1e-9) << in;
}

TEST_F(Compand, MinusInfAndCollinearPoints)
{
    {
        // Collinear points vanish: a unity line is unity everywhere, gain
        // included, whatever the knee.
        transfer const f("20:-80,-80,-40,-40", "-3");
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.t.count, 2u);
        for (double in : {-120.0, -80.0, -60.0, -30.0, 0.0})
            EXPECT_NEAR(f.out_dB(in), in - 3, 1e-9) << in;
    }
    {
        // -inf is the level of one step of a 32-bit sample; the piece from
        // it to -90 -> -30 is a straight 1:... expansion line.
        transfer const f("-inf,-inf,-90,-30", nullptr);
        ASSERT_TRUE(f.ok);
        double const inf_dB = -20 * std::log10(2147483648.0);
        double const slope = (-30 - inf_dB) / (-90 - inf_dB);
        for (double in : {-170.0, -140.0, -100.0})
            EXPECT_NEAR(f.out_dB(in), inf_dB + slope * (in - inf_dB), 1e-9) << in;
        EXPECT_NEAR(f.out_dB(-40), -30 + 30 * 50.0 / 90, 1e-9);
    }
    {
        // A single point at 0 dB: a constant gain.
        transfer const f("0,-10", nullptr);
        ASSERT_TRUE(f.ok);
        for (double in : {-100.0, -10.0, 0.0})
            EXPECT_NEAR(f.out_dB(in), in - 10, 1e-9) << in;
    }
}

// ---- Failures -------------------------------------------------------------

struct failure_case {
    std::vector<std::string> args;
    char const *text; // the failure message
};

class CompandFailures : public Compand, public testing::WithParamInterface<failure_case> {};

TEST_P(CompandFailures, GetoptsReportsWhy)
{
    EXPECT_EQ(getopts_status("compand", GetParam().args), ZEF_EOF);
    EXPECT_EQ(messages_at(1), std::string("compand: ") + GetParam().text + "\n");
}

std::string const usage = std::string("usage: ") + zfi_compand_usage;

INSTANTIATE_TEST_SUITE_P(
    Texts, CompandFailures,
    testing::Values(
        failure_case{{"0.3"}, usage.c_str()},
        failure_case{{"0.3,1", "-70", "0", "0", "0", "0"}, usage.c_str()},
        failure_case{{"0.3", "-70"}, "there must be an even number of attack/decay parameters"},
        failure_case{{"0.3,1,2", "-70"}, "there must be an even number of attack/decay parameters"},
        failure_case{{"0.3,x", "-70"}, "syntax error trying to read attack/decay time"},
        failure_case{{"0.3,", "-70"}, "syntax error trying to read attack/decay time"},
        failure_case{{"-0.3,1", "-70"}, "attack & decay times can't be less than 0 seconds"},
        failure_case{{"0.3,1", "-70,10"},
                     "transfer function values are relative to maximum volume so can't exceed "
                     "0dB"},
        failure_case{{"0.3,1", "3"},
                     "transfer function values are relative to maximum volume so can't exceed "
                     "0dB"},
        failure_case{{"0.3,1", "-70,-60,-80,-50"},
                     "transfer function input values must be strictly increasing"},
        failure_case{{"0.3,1", "-60,-50,-60,-40"},
                     "transfer function input values must be strictly increasing"},
        failure_case{{"0.3,1", "-inf,-inf,-inf,-30"},
                     "transfer function input values must be strictly increasing"},
        failure_case{{"0.3,1", "-70,abc"}, "syntax error trying to read transfer function value"},
        failure_case{{"0.3,1", "-70,"}, "syntax error trying to read transfer function value"},
        failure_case{{"0.3,1", "6:"}, "syntax error trying to read transfer function value"},
        failure_case{{"0.3,1", "-70,-60", "x"},
                     "syntax error trying to read post-processing gain value"},
        failure_case{{"0.3,1", "-70,-60", "0", "3"},
                     "initial volume is relative to maximum volume so can't exceed 0dB"},
        failure_case{{"0.3,1", "-70,-60", "0", "-3dB"},
                     "syntax error trying to read initial volume"},
        failure_case{{"0.3,1", "-70,-60", "0", "0", "1s"},
                     "syntax error trying to read delay value"},
        failure_case{{"0.3,1", "-70,-60", "0", "0", "-1"}, "delay can't be less than 0 seconds"}),
    [](testing::TestParamInfo<failure_case> const &tp) {
        return "case" + std::to_string(tp.index);
    });

TEST_F(Compand, AcceptedForms)
{
    for (auto const &args : std::vector<std::vector<std::string>>{
             {"0.3,1", "6:-70,-60,-20", "-5", "-90", "0.2"},
             {"0,0", "-70"},
             {"0.1,0.2,0.3,0.4", "6 : -70,-60,-20"},
             {"0.1, 0.2", "-inf,-inf,-60,-20", "-5", "-inf"},
         })
        EXPECT_EQ(getopts_status("compand", args), ZEF_SUCCESS) << args[1];
}

TEST_F(Compand, PairsMustBeOneOrOnePerChannel)
{
    for (unsigned channels : {1u, 3u}) {
        g_messages.clear();
        samples const in(6 * channels, 1000);
        result const r =
            run({{"compand", {"0.1,0.2,0.1,0.2", "-60,-40"}}}, in, setup{.channels = channels});
        EXPECT_FALSE(r.added);
        EXPECT_EQ(messages_at(1),
                  "compand: number of attack/decay pairs must be 1 or the channel count\n");
    }
}

// ---- The envelope ---------------------------------------------------------

// With the points -100 -> -100, 0 -> -50, the gain above -100 dB is
// 10^(-2.5) / sqrt(volume): the output shows the envelope exactly.
double const curve_c = std::pow(10.0, -2.5);
double envelope_gain(double v) { return curve_c / std::sqrt(v); }

// The envelope after a step to level L from v0, n samples in (the sample at
// n updates it before its gain applies): L + (v0 - L) e^(-(n+1)/(Fs t)).
double step(double v0, double L, double n, double Fs, double t)
{
    return L + (v0 - L) * std::exp(-(n + 1) / (Fs * t));
}

TEST_F(Compand, AttackAndDecayAreExponential)
{
    double const Fs = 8000, attack = 0.01, decay = 0.1, v0 = std::pow(10.0, -40.0 / 20);
    size_t const up = 800, down = 4000;
    samples in(up + down);
    double const L1 = 0.5, L2 = 0.05;
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<zef_sample_t>((i < up ? L1 : L2) * 2147483648.0);
    result const r =
        run({{"compand", {"0.01,0.1", "-100,-100,0,-50", "0", "-40"}}}, in, setup{.rate = Fs});
    ASSERT_EQ(r.out.size(), in.size());
    double v = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        v = i < up ? step(v0, L1, double(i), Fs, attack)
                   : step(step(v0, L1, double(up - 1), Fs, attack), L2, double(i - up), Fs, decay);
        double const want = in[i] * envelope_gain(v);
        ASSERT_NEAR(r.out[i], want, 1.0 + 1e-9 * std::fabs(want)) << i;
    }
}

TEST_F(Compand, SharedEnvelopeFollowsTheLouderChannel)
{
    double const Fs = 8000, t = 0.005;
    size_t const frames = 400;
    samples in;
    for (size_t i = 0; i < frames; ++i) {
        bool const left_loud = i < frames / 2;
        in.push_back(left_loud ? 1 << 30 : 1 << 26);    // 0.5 then 1/32
        in.push_back(left_loud ? -(1 << 27) : 1 << 29); // 1/16 then 0.25
    }
    result const r = run({{"compand", {"0.005,0.005", "-100,-100,0,-50", "0", "0"}}}, in,
                         setup{.rate = Fs, .channels = 2});
    ASSERT_EQ(r.out.size(), in.size());
    double v = 1;
    double const rate = 1 - std::exp(-1 / (Fs * t));
    for (size_t i = 0; i < frames; ++i) {
        double const level =
            std::max(std::fabs(in[2 * i]), std::fabs(in[2 * i + 1])) / 2147483648.0;
        v += (level - v) * rate;
        for (size_t c = 0; c < 2; ++c)
            ASSERT_NEAR(r.out[2 * i + c], in[2 * i + c] * envelope_gain(v), 1.0) << i;
    }
}

TEST_F(Compand, PairPerChannel)
{
    double const Fs = 8000;
    double const times[2] = {0.002, 0.02};
    samples in;
    for (size_t i = 0; i < 300; ++i)
        in.push_back(1 << 29), in.push_back(1 << 28);
    result const r = run({{"compand", {"0.002,0.3,0.02,0.3", "-100,-100,0,-50", "0", "-60"}}}, in,
                         setup{.rate = Fs, .channels = 2});
    ASSERT_EQ(r.out.size(), in.size());
    for (size_t c = 0; c < 2; ++c) {
        double const L = in[c] / 2147483648.0;
        for (size_t i = 0; i < 300; ++i) {
            double const v = step(0.001, L, double(i), Fs, times[c]);
            ASSERT_NEAR(r.out[2 * i + c], in[2 * i + c] * envelope_gain(v), 1.0) << c << " " << i;
        }
    }
}

TEST_F(Compand, TimesOfOneSampleOrLessFollowAtOnce)
{
    EXPECT_EQ(zfi_compand_rate(0, 8000), 1);
    EXPECT_EQ(zfi_compand_rate(1 / 8000.0, 8000), 1);
    EXPECT_DOUBLE_EQ(zfi_compand_rate(0.5, 8000), 1 - std::exp(-1 / 4000.0));
}

// ---- Gain and delay -------------------------------------------------------

samples ramp(size_t n, zef_sample_t step_size, zef_sample_t offset = 0)
{
    samples v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = offset + static_cast<zef_sample_t>(i) * step_size * (i % 2 ? -1 : 1);
    return v;
}

TEST_F(Compand, GainScalesAFlatCurve)
{
    samples const in = ramp(1000, 1 << 20, 12345);
    result const r = run({{"compand", {"0.1,0.2", "-90,-90", "-6"}}}, in);
    double const g = std::exp(-6 * (M_LN10 / 20));
    ASSERT_EQ(r.out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(r.out[i], std::lround(in[i] * g)) << i;
}

TEST_F(Compand, DelayHoldsBackWholeFramesAndDrainsThem)
{
    // 13.5 frames of delay at 8 kHz: the buffer holds 13 frames (27 samples
    // would put every delayed sample in the other channel).
    for (size_t block : {size_t(8192), size_t(10)}) {
        samples in;
        for (int i = 0; i < 500; ++i)
            in.push_back(1000 * i + 1), in.push_back(-1000 * i - 7);
        result const r = run({{"compand", {"0,0", "-90,-90", "-6", "0", "0.0016875"}}}, in,
                             setup{.rate = 8000, .channels = 2, .block = block});
        double const g = std::exp(-6 * (M_LN10 / 20));
        ASSERT_EQ(r.out.size(), in.size()) << block;
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(r.out[i], std::lround(in[i] * g)) << i;
    }
}

TEST_F(Compand, DelayLongerThanTheInput)
{
    samples const in = ramp(40, 1 << 24, 5);
    result const r = run({{"compand", {"0,0", "-90,-90", "0", "0", "1"}}}, in);
    EXPECT_EQ(r.out, in);
}

TEST_F(Compand, DelayLooksAhead)
{
    // A loud burst after silence: with a delay of d samples, each sample is
    // multiplied by the gain of the envelope d samples later (the last d by
    // the final gain), so the gain is turned down before the burst arrives.
    size_t const d = 80, n = 400;
    samples in(n, 0);
    for (size_t i = 200; i < n; ++i)
        in[i] = 1 << 30;
    in[150] = 1 << 20; // before the burst, turned down ahead of it
    result const r = run({{"compand", {"0.001,0.5", "-100,-100,0,-50", "0", "0", "0.01"}}}, in);
    ASSERT_EQ(r.out.size(), in.size());
    double const rate = zfi_compand_rate(0.001, 8000), fall = zfi_compand_rate(0.5, 8000);
    double v = 1;
    std::vector<double> vol(n);
    for (size_t i = 0; i < n; ++i) {
        double const level = in[i] / 2147483648.0;
        v += (level - v) * (level > v ? rate : fall);
        vol[i] = v;
    }
    for (size_t j = 0; j < n; ++j)
        ASSERT_NEAR(r.out[j], in[j] * envelope_gain(vol[std::min(j + d, n - 1)]), 1.0) << j;
}

} // namespace
