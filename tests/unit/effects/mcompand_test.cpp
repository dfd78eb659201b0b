// mcompand: the crossovers' fourth-order coefficients (Butterworth halves
// squared, logged), two bands of unity transfer functions giving the input's
// spectrum back (the halves sum to an all-pass), a band's compander acting on
// its band only, and the argument and start failures with their texts.
#include "chain_runner.h"
#include "compandt.h"

#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

using namespace chain_runner;

namespace {

using samples = std::vector<zef_sample_t>;

// Runs the effect through the chain runner and checks it two ways: sound is sent through run() and
// the output measured by spectrum, by energy or against another effect, while bad arguments go to
// getopts_status() or run() and the collected messages are compared. The crossover test never sees
// the filter directly. It reads the coefficients back from the log and evaluates them itself, so
// the verbosity must be raised before run() and the messages read after it. "-90,-90" serves
// throughout as a transfer function that changes nothing.
class Mcompand : public Fixture {};

// A linear congruential generator modulo 2^32, so the same seed gives the same samples on every
// run. The shift by 3 divides full scale by 8, which is the 18 dB of headroom.
samples noise(size_t n, unsigned seed = 1)
{
    samples v(n);
    uint32_t s = seed;
    for (auto &x : v) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<zef_sample_t>(s) >> 3; // -18 dBFS peak
    }
    return v;
}

// The logged "name=[c0 c1 c2 c3 c4];" coefficients.
std::vector<double> logged(char const *name)
{
    std::string const prefix = std::string(name) + "=[";
    for (auto const &m : g_messages) {
        // rfind at position 0 matches only at the start of the text, so "a" finds "a=[" and not a
        // longer name ending in it. The first match wins; with none the result is empty, which the
        // size assertions catch.
        if (m.text.rfind(prefix, 0) != 0)
            continue;
        std::vector<double> c(5);
        std::sscanf(m.text.c_str() + prefix.size(), "%lf %lf %lf %lf %lf", &c[0], &c[1], &c[2],
                    &c[3], &c[4]);
        return c;
    }
    return {};
}

// Evaluates the transfer function on the unit circle, w in radians per sample. The result stays
// complex, since the bands can only be summed correctly with their phases.
std::complex<double> response(std::vector<double> const &b, std::vector<double> const &a, double w)
{
    std::complex<double> nb = 0, na = 0;
    for (size_t k = 0; k < 5; ++k) {
        nb += b[k] * std::polar(1.0, -w * double(k));
        na += a[k] * std::polar(1.0, -w * double(k));
    }
    return nb / na;
}

TEST_F(Mcompand, CrossoversAreSquaredButterworthHalves)
{
    // The coefficients are logged only at a raised verbosity; without this logged() would find
    // nothing.
    zef_get_globals()->verbosity = 4;
    double const Fs = 44100, f = 1000;
    run({{"mcompand", {"0.005,0.1 -90,-90", "1000", "0.005,0.1 -90,-90"}}}, noise(100),
        setup{.rate = Fs});
    std::vector<double> const lb = logged("lb"), hb = logged("hb"), a = logged("a");
    ASSERT_EQ(lb.size(), 5u);
    ASSERT_EQ(hb.size(), 5u);
    ASSERT_EQ(a.size(), 5u);
    // Second-order Butterworth sections by the bilinear transform: al is sin(w)/(2Q) with Q =
    // 1/sqrt(2), and dividing by 1 + al makes the leading denominator coefficient 1.
    double const w = 2 * M_PI * f / Fs, c = std::cos(w), al = std::sin(w) / std::sqrt(2.0);
    double const l[3] = {(1 - c) / 2 / (1 + al), (1 - c) / (1 + al), (1 - c) / 2 / (1 + al)};
    double const h[3] = {(1 + c) / 2 / (1 + al), -(1 + c) / (1 + al), (1 + c) / 2 / (1 + al)};
    double const d[3] = {1, -2 * c / (1 + al), (1 - al) / (1 + al)};
    // Squares a quadratic by multiplying out its terms: {1, 2, 1} becomes {1, 4, 6, 4, 1}. Two
    // equal sections in series have this as their combined polynomial.
    auto sq = [](double const p[3]) {
        return std::vector<double>{p[0] * p[0], 2 * p[0] * p[1], p[1] * p[1] + 2 * p[0] * p[2],
                                   2 * p[1] * p[2], p[2] * p[2]};
    };
    for (size_t k = 0; k < 5; ++k) {
        // At 1 kHz 1 - c is only about 0.01, so subtracting loses relative precision; the absolute
        // 1e-15 allows for that on these very small coefficients.
        EXPECT_NEAR(lb[k], sq(l)[k], 1e-15 + 1e-14 * std::fabs(sq(l)[k])) << k;
        EXPECT_NEAR(hb[k], sq(h)[k], 1e-14 * std::fabs(sq(h)[k])) << k;
        EXPECT_NEAR(a[k], sq(d)[k], 1e-14 * std::fabs(sq(d)[k])) << k;
    }
    // -6 dB each at the crossover, fourth-order slopes, a flat sum.
    EXPECT_NEAR(std::abs(response(lb, a, w)), 0.5, 1e-10); // 16 digits logged
    EXPECT_NEAR(std::abs(response(hb, a, w)), 0.5, 1e-10);
    // The responses are added before the magnitude is taken. Both halves are in phase at each
    // frequency, so 0.5 + 0.5 gives 1 at the crossover and the sum stays at 1 elsewhere.
    for (double fr : {20.0, 200.0, 1000.0, 5000.0, 20000.0})
        EXPECT_NEAR(
            std::abs(response(lb, a, 2 * M_PI * fr / Fs) + response(hb, a, 2 * M_PI * fr / Fs)), 1,
            1e-10)
            << fr;
    double const at10k = std::abs(response(lb, a, 2 * M_PI * 10000 / Fs));
    // Evaluated at 4 kHz, two octaves above the crossover: at 24 dB per octave about -48 dB is
    // expected, which leaves some margin to the limit.
    double const at20k = std::abs(response(lb, a, 2 * M_PI * 4000 / Fs));
    EXPECT_LT(20 * std::log10(at10k), -45);
    EXPECT_LT(20 * std::log10(at20k), -40);
}

TEST_F(Mcompand, UnityBandsGiveTheSpectrumBack)
{
    // Unity companders on both sides of 1 kHz: the bands sum to an
    // all-pass, so an impulse comes out with a flat magnitude spectrum.
    size_t const n = 1 << 14;
    samples in(n, 0);
    // Half of full scale, so the filters' ringing has room, yet large enough that rounding to
    // whole samples stays far below the 1e-5 tolerance.
    in[0] = 1 << 30;
    result const r = run({{"mcompand", {"0.005,0.1 -90,-90", "1000", "0.005,0.1 -90,-90"}}}, in,
                         setup{.rate = 44100});
    ASSERT_EQ(r.out.size(), in.size());
    std::vector<std::complex<double>> y(r.out.begin(), r.out.end());
    fft(y);
    // The input is real, so the bins above n / 2 mirror those below and need no check.
    for (size_t k = 0; k <= n / 2; ++k)
        ASSERT_NEAR(std::abs(y[k]) / (1 << 30), 1, 1e-5) << k;
    // Not a copy: the all-pass turns the phase.
    EXPECT_NE(r.out, in);
}

TEST_F(Mcompand, EachBandCompandsItsOwnPart)
{
    // The lower band is turned down 20 dB, the upper left alone: a low tone
    // drops by 20 dB, a high tone stays.
    size_t const n = 44100;
    // Both tones lie far from 1 kHz. At 100 Hz the upper band is about 80 dB down, so its
    // unreduced leak is still some 60 dB below the lowered tone and cannot upset the 0.05 dB
    // tolerance.
    for (auto [freq, want_dB] : {std::pair{100.0, -20.0}, std::pair{8000.0, 0.0}}) {
        samples in(n);
        for (size_t i = 0; i < n; ++i)
            in[i] = static_cast<zef_sample_t>(0.25 * 2147483647 *
                                              std::sin(2 * M_PI * freq * double(i) / 44100));
        result const r = run({{"mcompand", {"0.005,0.1 -90,-90 -20", "1000", "0.005,0.1 -90,-90"}}},
                             in, setup{.rate = 44100});
        double ein = 0, eout = 0;
        // Only the second half is measured, after the filters and the companders' attack have
        // settled.
        for (size_t i = n / 2; i < n; ++i)
            ein += double(in[i]) * in[i], eout += double(r.out[i]) * r.out[i];
        EXPECT_NEAR(10 * std::log10(eout / ein), want_dB, 0.05) << freq;
    }
}

// The quoted argument is split into the words that compand takes separately, and a single band has
// no crossover filter, so the outputs must agree to the bit.
TEST_F(Mcompand, OneBandIsCompand)
{
    samples const in = noise(5000);
    result const a = run({{"mcompand", {"0.01,0.2 6:-70,-60,-20 -5 -90"}}}, in);
    result const b = run({{"compand", {"0.01,0.2", "6:-70,-60,-20", "-5", "-90"}}}, in);
    EXPECT_EQ(a.out, b.out);
}

struct failure_case {
    std::vector<std::string> args;
    std::string text; // the failure messages, a line each
};

// Fixture already is a test class, so only the parameter interface is added; TestWithParam would
// bring in a second testing::Test base.
class McompandFailures : public Mcompand, public testing::WithParamInterface<failure_case> {};

std::string const usage = "mcompand: usage: quoted_compand_args [crossover_frequency[k] "
                          "quoted_compand_args [...]]\n\nquoted_compand_args are as for the "
                          "compand effect:\n\n  attack1,decay1[,attack2,decay2...]\n        "
                          "         in-dB1,out-dB1[,in-dB2,out-dB2...]\n                [ gain "
                          "[ initial-volume [ delay ] ] ]\n";

TEST_P(McompandFailures, GetoptsReportsWhy)
{
    EXPECT_EQ(getopts_status("mcompand", GetParam().args), ZEF_EOF);
    EXPECT_EQ(messages_at(1), GetParam().text);
}

// Bands and frequencies alternate, starting and ending with a band, so zero, two or four arguments
// give the usage text. Within a band, two to five words are accepted. A delay is refused in a
// later band as well as in the first.
INSTANTIATE_TEST_SUITE_P(
    Texts, McompandFailures,
    testing::Values(
        failure_case{{}, usage}, failure_case{{"0.1,0.2 -60,-40", "1000"}, usage},
        failure_case{{"0.1,0.2 -60,-40", "1000", "0.1,0.2 -60,-40", "2000"}, usage},
        failure_case{{"0.1,0.2"},
                     "mcompand: Wrong number of parameters for the compander effect within "
                     "mcompand; usage:\nmcompand: " +
                         std::string(zfi_compand_usage) + "\n"},
        failure_case{{"0.1,0.2 -60,-40 0 0 0 0"},
                     "mcompand: Wrong number of parameters for the compander effect within "
                     "mcompand; usage:\nmcompand: " +
                         std::string(zfi_compand_usage) + "\n"},
        failure_case{{"0.1 -60,-40"},
                     "mcompand: compander: Odd number of attack & decay rate parameters\n"},
        failure_case{{"0.1,0.2 -60,-40,-70,-30"},
                     "mcompand: transfer function input values must be strictly increasing\n"},
        failure_case{{"0.1,0.2 -60,-40 0 0 0.01"},
                     "mcompand: Using a compander delay within mcompand is currently not "
                     "supported\n"},
        failure_case{{"0.1,0.2 -60,-40", "1000", "0.1,0.2 -60,-40 0 0 0.2"},
                     "mcompand: Using a compander delay within mcompand is currently not "
                     "supported\n"},
        failure_case{{"0.1,0.2 -60,-40", "1kHz", "0.1,0.2 -60,-40"},
                     "mcompand: bad frequency in args to mcompand\n"},
        failure_case{{"0.1,0.2 -60,-40", "0", "0.1,0.2 -60,-40"},
                     "mcompand: bad frequency in args to mcompand\n"},
        failure_case{{"0.1,0.2 -60,-40", "2000", "0.1,0.2 -60,-40", "1000", "0.1,0.2 -60,-40"},
                     "mcompand: mcompand crossover frequencies must be in ascending order.\n"}),
    [](testing::TestParamInfo<failure_case> const &tp) {
        // Named by index because the arguments hold spaces and commas, which test names may not
        // contain.
        return "case" + std::to_string(tp.index);
    });

// Marks the edges of the refusals above: tabs and repeated spaces separate words, a delay of 0
// passes, "1k" is a frequency though "1kHz" is not, and two equal crossovers count as ascending.
TEST_F(Mcompand, AcceptedForms)
{
    for (auto const &args : std::vector<std::vector<std::string>>{
             {"0.1,0.2 -60,-40"},
             {"0.1,0.2\t-60,-40  -3  -20 0", "1k", "0.1,0.2 -60,-40", "1k", "0.1,0.2 -60,-40"},
             {"0.005,0.1 -47,-40,-34,-34,-17,-33,0,0", "1600",
              "0.000625,0.0125 -47,-40,-34,-34,-15,-33,0,0"}})
        EXPECT_EQ(getopts_status("mcompand", args), ZEF_SUCCESS) << args[0];
}

// The rate is known only when the effect starts, so the failure shows as an effect not added to
// the chain: 30000 is above 22050.
TEST_F(Mcompand, CrossoverAboveHalfTheRate)
{
    result const r = run({{"mcompand", {"0.1,0.2 -60,-40", "30000", "0.1,0.2 -60,-40"}}},
                         noise(100), setup{.rate = 44100});
    EXPECT_FALSE(r.added);
    EXPECT_EQ(messages_at(1),
              "mcompand: frequency must not exceed half the sample-rate (Nyquist rate)\n");
}

// Two pairs for three channels fit neither one shared pair nor one for each channel. The 99
// samples are 33 whole frames.
TEST_F(Mcompand, PairsMustBeOneOrOnePerChannel)
{
    result const r =
        run({{"mcompand", {"0.1,0.2,0.1,0.2 -60,-40"}}}, noise(99), setup{.channels = 3});
    EXPECT_FALSE(r.added);
    EXPECT_EQ(messages_at(1),
              "mcompand: number of attack/decay pairs must be 1 or the channel count\n");
}

} // namespace
