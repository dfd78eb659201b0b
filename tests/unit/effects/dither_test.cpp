// dither through the chain engine: the spectrum of the added noise against
// the closed form each noise-shaping filter implies (on silence and under a
// tone), the target precision's values only, clipping at full scale, the
// filter and rate choices with their fallbacks, auto mode switching, the
// headroom it claims, the seeding of each channel, option errors.
#include "chain_runner.h"
#include "support/case_name.h"

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace {

using namespace chain_runner;

constexpr double pi = 3.14159265358979323846;

// Builds `n` samples of a sine at `level` of full scale. Rounding to the nearest integer keeps the
// peak within ±2147483647 for levels up to 1, and level 0 gives exact silence.
std::vector<zef_sample_t> tone(size_t n, double rate, double freq, double level)
{
    std::vector<zef_sample_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = zef_sample_t(
            std::lround(level * 2147483647.0 * std::sin(2 * pi * freq * double(i) / rate)));
    return v;
}

// ---- Noise spectra ------------------------------------------------------------

// The published coefficients the filters are built from (the Shibata
// designs as single-precision numbers).
std::vector<double> const lip44 = {2.033, -2.165, 1.959, -1.59, 0.6149};
std::vector<double> const fwe44 = {2.412,  -3.37, 3.937,  -4.174, 3.353,
                                   -2.205, 1.281, -0.569, 0.0847};
std::vector<double> const mew44 = {1.662,   -1.263,  0.4827,   -0.2913, 0.1268,
                                   -0.1124, 0.03252, -0.01265, -0.03524};
std::vector<double> const iew44 = {2.847,  -4.685, 6.214,  -7.184, 6.639,
                                   -5.032, 3.263,  -1.632, 0.4191};
// The `f` suffix matters: each literal is first rounded to single precision and then widened, so
// `theory` works with the same rounded weights as the filters.
std::vector<double> const shi48 = {2.872073f,   -5.041323f,   6.2442994f,   -5.8483987f,
                                   3.7067542f,  -1.0495119f,  -1.1830237f,  2.1126792f,
                                   -1.9094532f, 0.99913085f,  -0.17090806f, -0.32615602f,
                                   0.39127645f, -0.26876462f, 0.097676106f, -0.023473846f};
std::vector<double> const shi44 = {
    2.6773198f,    -4.8308926f, 6.5701103f,  -7.4572015f,  6.7263274f,  -4.848165f,  2.041209f,
    0.7006359f,    -2.9537566f, 4.0800385f,  -4.1845217f,  3.3311813f,  -2.1179926f, 0.879303f,
    -0.031759147f, -0.4238279f, 0.47882104f, -0.35490814f, 0.17496839f, -0.06090817f};
std::vector<double> const shi38 = {1.6335993f,   -2.2615492f, 2.407703f,    -2.6341717f,
                                   2.1440363f,   -1.8153259f, 1.0816225f,   -0.70302653f,
                                   0.15991993f,  0.04154952f, -0.29416576f, 0.25183168f,
                                   -0.27766478f, 0.15785404f, -0.10165894f, 0.016833892f};
std::vector<double> const shi32 = {
    0.8211855f,   -1.0063692f,  0.62341964f, -1.0447187f,  0.6453251f,   -0.8761513f,  0.52219754f,
    -0.67434263f, 0.44954318f,  -0.525575f,  0.345673f,    -0.39618203f, 0.2679176f,   -0.28936097f,
    0.18837653f,  -0.19097309f, 0.1043136f,  -0.10633845f, 0.04683222f,  -0.039653312f};
std::vector<double> const shi22 = {0.056581054f,  -0.56956905f,  -0.40727735f,  -0.3387029f,
                                   -0.29810554f,  -0.19039162f,  -0.16510022f,  -0.1346816f,
                                   -0.09663377f,  -0.08104913f,  -0.06495306f,  -0.05445909f,
                                   -0.043378707f, -0.036600143f, -0.026256965f, -0.018786207f,
                                   -0.013387726f, -0.009098323f, -0.002658591f, -0.000420833f};
std::vector<double> const shi16 = {-0.37251133f,  -0.81423575f,  -0.55010957f, -0.47405767f,
                                   -0.32624707f,  -0.31617665f,  -0.22863673f, -0.22916608f,
                                   -0.19565617f,  -0.18160105f,  -0.15423152f, -0.14104481f,
                                   -0.11844277f,  -0.09758309f,  -0.0764936f,  -0.06810692f,
                                   -0.041881654f, -0.036922425f, -0.01936404f, -0.014994368f};
std::vector<double> const shi11 = {-0.92642283f,  -0.9869599f,  -0.6311563f,   -0.51966935f,
                                   -0.39738873f,  -0.35679302f, -0.29720727f,  -0.26310477f,
                                   -0.21719356f,  -0.18561815f, -0.15404847f,  -0.12687472f,
                                   -0.10339746f,  -0.08368863f, -0.058756825f, -0.04689367f,
                                   -0.027950937f, -0.02074061f, -0.009366453f, -0.006026016f};
std::vector<double> const shi08 = {-1.2028633f,   -0.941031f,   -0.67878556f,  -0.5765002f,
                                   -0.50004476f,  -0.44349346f, -0.37833768f,  -0.34028724f,
                                   -0.2941309f,   -0.24994957f, -0.21715601f,  -0.18792112f,
                                   -0.15268312f,  -0.12135543f, -0.09961063f,  -0.07527361f,
                                   -0.048787497f, -0.04258632f, -0.028991291f, -0.011869125f};
std::vector<double> const shl48 = {2.3925774f,   -3.4350297f,  3.185371f,    -1.8117272f,
                                   -0.2012477f,  1.4759908f,   -1.7210904f,  0.977467f,
                                   -0.13790138f, -0.38185903f, 0.27421242f,  0.066584215f,
                                   -0.35223302f, 0.37672344f,  -0.23964277f, 0.068674825f};
std::vector<double> const shl44 = {2.0833917f,  -3.041845f,   3.2047899f,    -2.7571926f,
                                   1.497863f,   -0.34275946f, -0.7173375f,   1.0737058f,
                                   -1.0225816f, 0.56649995f,  -0.20968692f,  -0.06537853f,
                                   0.10322438f, -0.06744202f, -0.0049519734f};
std::vector<double> const shh44 = {
    3.025919f,   -6.0268717f, 9.1950035f, -11.824929f, 12.767142f,   -11.917947f, 9.173917f,
    -5.371232f,  1.1393625f,  2.448478f,  -4.971984f,  6.0392003f,   -5.935952f,  4.9032784f,
    -3.5527444f, 2.1909697f,  -1.167239f, 0.49039143f, -0.16519791f, 0.023217859f};
// Recursive designs come as pairs, `_b` for the numerator and `_a` for the denominator of H(z).
// `theory` reads four entries of each by index, so both lists must hold at least four.
std::vector<double> const ges48_b = {2.2374, -0.7339, -0.1251, -0.6033};
std::vector<double> const ges48_a = {0.903, 0.0116, -0.5853, -0.2571};
std::vector<double> const ges44_b = {2.2061, -0.4706, -0.2534, -0.6214};
std::vector<double> const ges44_a = {1.0587, 0.0676, -0.6054, -0.2738};

// Selects the closed form in `theory`: a flat spectrum, one that rises with frequency, or error
// feedback through a filter without or with a recursive part.
enum class kind { plain, sloped, fir, iir };

// The pointers refer to the coefficient vectors above, which outlive the tests. `theory`
// dereferences `b` for `fir` and both for `iir`, so they must be set for those kinds; plain and
// sloped cases leave them null.
struct spectrum_case {
    std::vector<std::string> args;
    double rate;
    kind k;
    std::vector<double> const *b = nullptr; // FIR: the error weights; IIR: b
    std::vector<double> const *a = nullptr; // IIR: a
    bool shapes = false;                    // noise pushed out of 1-4 kHz into the top band
};

// gtest prints a parameter through this operator, so a failing case reads as its command line and
// rate.
std::ostream &operator<<(std::ostream &os, spectrum_case const &c)
{
    os << "dither";
    for (auto const &a : c.args)
        os << ' ' << a;
    return os << " at " << c.rate;
}

// The noise power per sample at angular frequency w, in target steps
// squared. Error feedback puts the quantiser's error e (TPDF dither plus
// rounding: variance 1/4 of a step squared, white) through 1 - z^-1 H(z).
double theory(spectrum_case const &c, double w)
{
    // This is z^-1 on the unit circle, a delay of one sample at frequency w. `std::norm` below is
    // the squared magnitude, so the results are powers and need no squaring.
    std::complex<double> const z1 = std::polar(1.0, -w);
    switch (c.k) {
    case kind::plain:
        return 0.25;
    // The result runs from 1/12 at w = 0 to (1 + 4)/12 = 5/12 at w = π, and averages to 1/4, the
    // same total as plain TPDF.
    case kind::sloped: // rounding (1/12) plus dither u[n] - u[n-1], u of variance 1/12
        return (1 + std::norm(1.0 - z1)) / 12;
    case kind::fir: {
        // `zk` starts at one delay, so the first weight applies to the previous error. With the
        // lipshitz weights at w = 0, h = 0.8519 and the result is 0.25 × 0.1481² ≈ 0.0055, about
        // 17 dB below plain TPDF's 0.25.
        std::complex<double> h = 0, zk = z1;
        for (double c_k : *c.b)
            h += c_k * zk, zk *= z1;
        return 0.25 * std::norm(1.0 - h);
    }
    case kind::iir: {
        // `zk` starts at 1 here because the return expression applies the common one-sample delay
        // through `z1`. This gives H = B / (1 + z^-1 A), so the `_a` weights enter with a plus
        // sign.
        std::complex<double> bz = 0, az = 0, zk = 1;
        for (size_t k = 0; k < 4; ++k, zk *= z1)
            bz += (*c.b)[k] * zk, az += (*c.a)[k] * zk;
        return 0.25 * std::norm(1.0 - z1 * bz / (1.0 + z1 * az));
    }
    }
    return 0;
}

class DitherSpectrum : public Fixture, public ::testing::WithParamInterface<spectrum_case> {};

TEST_P(DitherSpectrum, MatchesTheFilter)
{
    spectrum_case const &c = GetParam();
    // Segments of 512 samples give bins rate/512 wide, 86 Hz at 44100 Hz, and 32768 samples hold
    // 64 such segments end to end for averaging.
    size_t const n = 32768, seg = 512;
    for (double level : {0.0, 0.5}) {
        SCOPED_TRACE(level ? "tone" : "silence");
        // A period of 41.3 samples isn't a whole number, so the tone takes 413 samples to repeat
        // and its rounding errors don't settle into a short pattern.
        std::vector<zef_sample_t> const in = tone(n, c.rate, c.rate / 41.3, level);
        setup s;
        s.rate = c.rate;
        s.out_precision = 16;
        result const r = run({{"dither", c.args}}, in, s);
        ASSERT_TRUE(r.added);
        ASSERT_EQ(r.out.size(), n);
        EXPECT_EQ(r.signal.precision, 16u);
        std::vector<double> noise(n);
        size_t off_grid = 0;
        // Differences are taken in double, since those of two 32-bit samples could overflow, and
        // divided by 65536 to count in 16-bit steps as `theory` does. The remainder test also
        // works for negative samples, whose remainder is nonzero off the grid.
        for (size_t i = 0; i < n; ++i) {
            off_grid += r.out[i] % 65536 != 0;
            noise[i] = (double(r.out[i]) - double(in[i])) / 65536;
        }
        EXPECT_EQ(off_grid, 0u);
        // Filter fallbacks are reported at this level, so an empty text shows that the design
        // asked for was found.
        EXPECT_EQ(messages_at(2), "");

        // Band by band, the measured noise power against the closed form.
        std::vector<double> const p = welch(noise, seg);
        // Each of the 8 bands takes 32 bins. Counting from 1 skips the DC bin, and the last band
        // ends at bin 256, the Nyquist frequency, so `p` must hold at least 257 entries.
        size_t const bands = 8, per = (seg / 2) / bands;
        for (size_t b = 0; b < bands; ++b) {
            double got = 0, want = 0;
            for (size_t k = b * per + 1; k <= (b + 1) * per; ++k) {
                got += p[k];
                want += theory(c, 2 * pi * double(k) / double(seg));
            }
            // Summing before the division keeps the random scatter of single bins small. One dB
            // allows the ratio to lie between about 0.79 and 1.26.
            EXPECT_NEAR(10 * std::log10(got / want), 0, 1.0) << "band " << b;
        }
        if (c.shapes) { // below plain TPDF (0.25) at 1-4 kHz, above it at the top
            // Mean power of the bins in [lo, hi), in dB relative to plain TPDF's 0.25. An empty
            // range would divide by zero, so a case with `shapes` set needs a rate above 32 kHz;
            // the lowest used is 44100 Hz.
            auto band = [&](double lo, double hi) {
                double sum = 0;
                size_t count = 0;
                for (size_t k = 1; k < p.size(); ++k) {
                    double const f = double(k) * c.rate / double(seg);
                    if (f >= lo && f < hi)
                        sum += p[k], ++count;
                }
                return 10 * std::log10(sum / double(count) / 0.25);
            };
            EXPECT_LT(band(1000, 4000), -10);
            EXPECT_GT(band(16000, 20000), 6);
        }
    }
}

// Every design at its rate (the first of the name within 5% of the rate).
INSTANTIATE_TEST_SUITE_P(
    Filters, DitherSpectrum,
    ::testing::Values(
        spectrum_case{{}, 44100, kind::plain}, spectrum_case{{"-S"}, 44100, kind::sloped},
        spectrum_case{{"-f", "lipshitz"}, 44100, kind::fir, &lip44, nullptr, true},
        spectrum_case{{"-f", "f-weight"}, 44100, kind::fir, &fwe44, nullptr, true},
        spectrum_case{{"-f", "modified-e-weighted"}, 48000, kind::fir, &mew44, nullptr, true},
        spectrum_case{{"-f", "improved"}, 46000, kind::fir, &iew44, nullptr, true},
        spectrum_case{{"-f", "gesemann"}, 48000, kind::iir, &ges48_b, &ges48_a, true},
        spectrum_case{{"-f", "gesemann"}, 44100, kind::iir, &ges44_b, &ges44_a, true},
        spectrum_case{{"-f", "gesemann"}, 46305, kind::iir, &ges48_b, &ges48_a, true},
        spectrum_case{{"-s"}, 50400, kind::fir, &shi48, nullptr, true},
        spectrum_case{{"-s"}, 44100, kind::fir, &shi44, nullptr, true},
        spectrum_case{{"-s"}, 37800, kind::fir, &shi38},
        spectrum_case{{"-s"}, 32000, kind::fir, &shi32},
        spectrum_case{{"-f", "SHIBATA"}, 22050, kind::fir, &shi22},
        spectrum_case{{"-s"}, 16000, kind::fir, &shi16},
        spectrum_case{{"-s"}, 11025, kind::fir, &shi11},
        spectrum_case{{"-s"}, 8000, kind::fir, &shi08},
        spectrum_case{{"-f", "low-shibata"}, 48000, kind::fir, &shl48, nullptr, true},
        spectrum_case{{"-f", "low-shibata"}, 44100, kind::fir, &shl44, nullptr, true},
        spectrum_case{{"-f", "high-shibata"}, 44100, kind::fir, &shh44, nullptr, true},
        // No gesemann design is within 5% of 32 kHz: sloped TPDF.
        spectrum_case{{"-S", "-f", "none"}, 32000, kind::sloped}),
    test_support::param_name{});

// ---- Values, clipping, precision ------------------------------------------------

class Dither : public Fixture {};

// Every output is a value of the target precision, for every routine.
TEST_F(Dither, OutputsOnlyTargetValues)
{
    // The options cover both `-p` forms, attached and separate, an abbreviated filter name, and a
    // fractional precision: 23.9 is cut to 23.
    struct {
        std::vector<std::string> args;
        unsigned prec;
    } const cases[] = {{{"-p", "8"}, 8},
                       {{"-p12", "-s"}, 12},
                       {{"-p", "20", "-f", "ges"}, 20},
                       {{"-S", "-p", "2"}, 2},
                       {{"-p", "23.9", "-f", "high-shibata"}, 23}};
    // At full scale the tone also drives the quantiser into its limits, so clipped values are
    // checked for the grid as well.
    std::vector<zef_sample_t> in = tone(20000, 44100, 997, 1.0);
    for (auto const &c : cases) {
        result const r = run({{"dither", c.args}}, in, {.rate = 44100});
        ASSERT_EQ(r.out.size(), in.size());
        EXPECT_EQ(r.signal.precision, c.prec);
        // A 12-bit target gives 2^20 and a 2-bit one 2^30. The formula doesn't extend to 1 bit,
        // where 2^31 is beyond a signed 32-bit sample.
        zef_sample_t const step = zef_sample_t(1) << (32 - c.prec);
        size_t bad = 0;
        for (zef_sample_t v : r.out)
            bad += v % step != 0;
        EXPECT_EQ(bad, 0u) << c.prec;
    }
}

// At full scale the dithered value leaves the range an eighth of the time at
// the bottom (y below -2^15; y = -2^15 itself is not a clip, and an eighth
// of the time y is one step up) and seven eighths at the top.
TEST_F(Dither, ClipsAtFullScale)
{
    size_t const n = 65536;
    // `other` is the neighbouring value one step up at the bottom. At the top it repeats `out`,
    // because the maximum lies 1/65536 of a step below 32768 and 32767 is the largest 16-bit
    // value, so each sample must come out as that.
    struct {
        zef_sample_t in, out, other;
        double clip_share, other_share;
    } const cases[] = {{ZEF_SAMPLE_MIN, ZEF_SAMPLE_MIN, ZEF_SAMPLE_MIN + 65536, 1.0 / 8, 1.0 / 8},
                       {ZEF_SAMPLE_MAX, 32767 * 65536, 32767 * 65536, 7.0 / 8, 1}};
    // The tolerance is five standard deviations of a binomial count plus 1. For a share of 1/8,
    // 8192 ± 424 samples pass; for a share of 1 the deviation is 0 and just the 1 remains.
    auto near = [&](double got, double share) {
        EXPECT_NEAR(got, double(n) * share, 5 * std::sqrt(double(n) * share * (1 - share)) + 1);
    };
    for (auto const &c : cases) {
        result const r =
            run({{"dither", {}}}, std::vector<zef_sample_t>(n, c.in), {.out_precision = 16});
        ASSERT_EQ(r.out.size(), n);
        auto const others = std::count(r.out.begin(), r.out.end(), c.other);
        // The comparison acts as 0 or 1, so the samples aren't counted twice where `other` equals
        // `out`.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), c.out) + (c.other != c.out) * others,
                  long(n));
        near(double(others), c.other_share);
        near(double(r.clips), c.clip_share);
    }
}

// On silence, plain TPDF gives -1, 0 and +1 steps with chances 1/8, 3/4, 1/8.
TEST_F(Dither, PlainTpdfOnSilence)
{
    size_t const n = 65536;
    result const r = run({{"dither", {}}}, std::vector<zef_sample_t>(n, 0), {.out_precision = 16});
    // The chance 1/8 is the tail of a triangle from -1 to 1 beyond half a step: 0.5 × 0.5 × 0.5. A
    // total of n proves that no other value occurs.
    double const counts[] = {double(std::count(r.out.begin(), r.out.end(), -65536)),
                             double(std::count(r.out.begin(), r.out.end(), 0)),
                             double(std::count(r.out.begin(), r.out.end(), 65536))};
    EXPECT_EQ(counts[0] + counts[1] + counts[2], double(n));
    // The expected counts are 8192, 49152 and 8192; the squared deviations are weighed against
    // these.
    double chi2 = 0;
    double const p[] = {1.0 / 8, 3.0 / 4, 1.0 / 8};
    for (int i = 0; i < 3; ++i)
        chi2 += std::pow(counts[i] - double(n) * p[i], 2) / (double(n) * p[i]);
    EXPECT_LT(chi2, 13.8); // 2 degrees of freedom, p = 0.001
}

// ---- Start: target, filter and rate -------------------------------------------

struct start_case {
    std::vector<std::string> args;
    double rate;
    unsigned in_precision, out_precision;
    // Expected chain membership: false for a target that needs no dither, which leaves the chain
    // at length 2.
    bool in_chain;
    unsigned precision; // after the effect
    std::string warnings;
};

class DitherStart : public Fixture, public ::testing::WithParamInterface<start_case> {};

TEST_P(DitherStart, ChoosesTargetAndFilter)
{
    start_case const &c = GetParam();
    setup s;
    s.rate = c.rate;
    // Two channels show that a warning is given once for the effect and not once per channel,
    // since the text must match in full.
    s.channels = 2;
    s.precision = c.in_precision;
    s.out_precision = c.out_precision;
    result const r = run({{"dither", c.args}}, std::vector<zef_sample_t>(64, 1 << 20), s);
    ASSERT_TRUE(r.added);
    EXPECT_EQ(r.length, c.in_chain ? 3u : 2u);
    EXPECT_EQ(r.signal.precision, c.precision);
    EXPECT_EQ(messages_at(2), c.warnings);
    if (!c.in_chain) {
        EXPECT_EQ(messages_at(3), "dither: has no effect in this configuration\n");
    }
}

// Builds the expected warning. `tpdf` names the fallback, which depends on the rate and options:
// sloped at 32000 Hz, plain at 16000 Hz, and sloped there too when `-S` is given.
std::string no_filter(char const *name, char const *rate, char const *tpdf)
{
    return std::string("dither: no `") + name + "' filter is available for rate " + rate +
           "; using " + tpdf + " TPDF\n";
}

// The first rows set the target against the input: 24 to 16 bits is dithered, 16 to 16 isn't, and
// neither is 32 to 25. `-p 12` overrides the output's 24 bits but has no effect on a 12-bit input.
// For the rate limit, 44100 × 1.05 = 46305 still matches and 46306 falls back.
INSTANTIATE_TEST_SUITE_P(
    Filters, DitherStart,
    ::testing::Values(
        start_case{{}, 44100, 24, 16, true, 16, ""}, start_case{{}, 44100, 16, 16, false, 16, ""},
        start_case{{}, 44100, 32, 24, true, 24, ""}, start_case{{}, 44100, 32, 25, false, 32, ""},
        start_case{{"-p", "12"}, 44100, 12, 8, false, 12, ""},
        start_case{{"-p", "12"}, 44100, 16, 24, true, 12, ""},
        // The first entry within 5% of the rate, else a warning (once) and TPDF.
        start_case{{"-f", "lipshitz"}, 46305, 24, 16, true, 16, ""},
        start_case{
            {"-f", "lipshitz"}, 46306, 24, 16, true, 16, no_filter("lipshitz", "46306", "sloped")},
        start_case{
            {"-f", "gesemann"}, 32000, 24, 16, true, 16, no_filter("gesemann", "32000", "sloped")},
        start_case{
            {"-f", "gesemann"}, 16000, 24, 16, true, 16, no_filter("gesemann", "16000", "plain")},
        start_case{{"-S", "-f", "gesemann"},
                   16000,
                   24,
                   16,
                   true,
                   16,
                   no_filter("gesemann", "16000", "sloped")},
        start_case{{"-s"}, 96000, 24, 16, true, 16, no_filter("shibata", "96000", "sloped")},
        start_case{{"-s"}, 37800, 24, 16, true, 16, ""}),
    test_support::param_name{});

// The fallback of a filter without a design for the rate is the TPDF it
// names: the same samples as asking for it.
TEST_F(Dither, FallbackIsSlopedTpdf)
{
    std::vector<zef_sample_t> const in = tone(4096, 32000, 1000, 0.3);
    // Each start advances the random state, so it has to be set again before the second run, or
    // the two outputs would differ for that reason alone.
    zef_get_globals()->random_state = 7;
    result const a =
        run({{"dither", {"-f", "gesemann"}}}, in, {.rate = 32000, .out_precision = 16});
    zef_get_globals()->random_state = 7;
    result const b = run({{"dither", {"-S"}}}, in, {.rate = 32000, .out_precision = 16});
    EXPECT_EQ(a.out, b.out);
}

// ---- Random state ----------------------------------------------------------------

// The same random state gives the same output; each start advances it, and
// each channel has a stream of its own.
TEST_F(Dither, SeedsRepeatablyPerChannel)
{
    std::vector<zef_sample_t> const in(2 * 4096, 0); // stereo silence
    setup s;
    s.channels = 2;
    s.out_precision = 16;
    for (auto const &args : {std::vector<std::string>{}, {"-s"}, {"-f", "gesemann"}}) {
        zef_get_globals()->random_state = 12345;
        result const a = run({{"dither", args}}, in, s);
        int32_t const after = zef_get_globals()->random_state;
        EXPECT_NE(after, 12345);
        zef_get_globals()->random_state = 12345;
        result const b = run({{"dither", args}}, in, s);
        EXPECT_EQ(a.out, b.out);
        result const c = run({{"dither", args}}, in, s); // from the advanced state
        EXPECT_NE(a.out, c.out);
        size_t same = 0;
        for (size_t i = 0; i < a.out.size(); i += 2)
            same += a.out[i] == a.out[i + 1];
        // On silence the chance of agreement for plain TPDF is (1/8)² + (3/4)² + (1/8)² = 0.594.
        // With 4096 pairs that is about 2432, well under the limit of 3072.
        EXPECT_LT(same, a.out.size() / 2 * 3 / 4); // independent: about 5/8 agree by chance
    }
}

// ---- Auto mode ------------------------------------------------------------------

// With -a, dither stops after 32 samples without bits below the target and
// starts again at the first sample that has some.
TEST_F(Dither, AutoSwitchesOffAndOn)
{
    // The on and off messages come at level 4, so the verbosity must admit them before the runs.
    zef_get_globals()->verbosity = 4;
    std::vector<zef_sample_t> in(300, 0);
    // The input is 100 zeros, 50 samples with low bits (1100 to 1149), 50 zeros, then 100 samples
    // at exactly three steps. The last two stretches have no low bits and count as one run from
    // 150 on.
    for (size_t i = 100; i < 150; ++i)
        in[i] = 1000 + zef_sample_t(i); // bits below 16
    for (size_t i = 200; i < 300; ++i)
        in[i] = 3 << 16; // on the target grid
    for (auto const &args : {std::vector<std::string>{"-a"}, {"-a", "-s"}, {"-a", "-f", "ges"}}) {
        g_messages.clear();
        result const r = run({{"dither", args}}, in, {.rate = 44100, .out_precision = 16});
        ASSERT_EQ(r.out.size(), in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            // Samples 0 to 31 are the first 32 without low bits, so dither stops at 31 and that
            // sample already passes unchanged. Likewise 150 to 181 are 32 samples and it stops at
            // 181.
            bool const passes = (i >= 31 && i < 100) || i >= 181;
            if (passes) {
                EXPECT_EQ(r.out[i], in[i]) << i;
            }
            EXPECT_EQ(r.out[i] % 65536, 0) << i;
        }
        EXPECT_EQ(messages_at(4, "dither"), "dither: flow 0: off @ 31\n"
                                            "dither: flow 0: on  @ 100\n"
                                            "dither: flow 0: off @ 181\n");
    }
}

// ---- Headroom ---------------------------------------------------------------------

TEST_F(Dither, ClaimsHeadroomForItsNoise)
{
    struct {
        std::vector<std::string> args;
        double gain_db;
    } const cases[] = {{{}, 0}, {{"-f", "lipshitz"}, 21}, {{"-s"}, 33.3}};
    for (auto const &c : cases) {
        double mult = 1;
        setup s;
        s.rate = 44100;
        s.out_precision = 16;
        s.mult = &mult;
        run({{"dither", c.args}}, std::vector<zef_sample_t>(16, 0), s);
        // `l` is half a 16-bit step, 65536 / 2. Plain TPDF at 0 dB has g = 1 and reserves three
        // half steps; 21 dB makes g about 11.2 and the reserve about 23.4 half steps.
        double const l = 32768, g = std::pow(10, c.gain_db / 20);
        EXPECT_DOUBLE_EQ(mult, (2147483647 - l * (2 * g + 1)) / (2147483647 - l));
    }
}

// ---- Options ------------------------------------------------------------------

std::string const usage =
    "dither: usage: [-S|-s|-f filter] [-a] [-p precision]\n"
    "  (none)   Use TPDF\n"
    "  -S       Use sloped TPDF (without noise shaping)\n"
    "  -s       Shape noise (with shibata filter)\n"
    "  -f name  Set shaping filter to one of: lipshitz, f-weighted,\n"
    "           modified-e-weighted, improved-e-weighted, gesemann,\n"
    "           shibata, low-shibata, high-shibata.\n"
    "  -a       Automatically turn on & off dithering as needed (use with caution!)\n"
    "  -p bits  Override the target sample precision\n";

TEST_F(Dither, RejectsBadOptions)
{
    std::string const range = "dither: parameter `p->prec' must be between 1 and 24\n";
    // `fails` is the whole level 1 text. Bad values and options are followed by the usage, unknown
    // filter names by the list of names alone. `l` fails because it begins both lipshitz and
    // low-shibata, and `shibatas` because it runs past a name.
    struct {
        std::vector<std::string> args;
        std::string fails;
    } const cases[] = {
        {{"-p", "0"}, range + usage},
        {{"-p", "25"}, range + usage},
        {{"-p", "x"}, range + usage},
        {{"-p", "16k"}, range + usage},
        {{"-x"}, "dither: invalid option `-x'\n" + usage},
        {{"-f"}, "dither: invalid option `-f'\n" + usage},
        {{"-s", "16"}, usage},
        {{"-f", "l"},
         "dither: -f: `l' is not one of: none, lipshitz, f-weighted, "
         "modified-e-weighted, improved-e-weighted, gesemann, shibata, "
         "low-shibata, high-shibata.\n"},
        {{"-f", "shibatas"},
         "dither: -f: `shibatas' is not one of: none, lipshitz, f-weighted, "
         "modified-e-weighted, improved-e-weighted, gesemann, shibata, "
         "low-shibata, high-shibata.\n"},
    };
    for (auto const &c : cases) {
        g_messages.clear();
        EXPECT_EQ(getopts_status("dither", c.args), ZEF_EOF);
        EXPECT_EQ(messages_at(1), c.fails);
    }
    // An upper-case abbreviation is accepted, since it fits a single name, and `--` ends the
    // options.
    EXPECT_EQ(getopts_status("dither",
                             {
                                 "-a",
                                 "-S",
                                 "-f",
                                 "IMPROVED",
                                 "-p",
                                 "7",
                                 "--",
                             }),
              ZEF_SUCCESS);
}

// At 1 bit the sigma-delta modulator takes over; it has no design for CD rates.
TEST_F(Dither, OneBitNeedsADsdRate)
{
    result const r =
        run({{"dither", {"-p", "1"}}}, tone(4096, 2822400, 1000, 0.5), {.rate = 2822400});
    ASSERT_TRUE(r.added);
    EXPECT_EQ(r.signal.precision, 1u);
    // One bit has two levels, placed symmetrically at plus and minus the maximum, so
    // ZEF_SAMPLE_MIN must not appear.
    for (zef_sample_t v : r.out)
        ASSERT_TRUE(v == ZEF_SAMPLE_MAX || v == -ZEF_SAMPLE_MAX);
    // At 44100 Hz the same 1-bit target has no fallback to TPDF: the effect isn't added and the
    // error names the rate.
    EXPECT_FALSE(run({{"dither", {"-p", "1"}}}, tone(64, 44100, 1000, 0.5), {.rate = 44100}).added);
    EXPECT_EQ(messages_at(1),
              "sdm: no filter for a rate of 44100 Hz (the lowest served is 2822400 Hz)\n");
}

} // namespace
