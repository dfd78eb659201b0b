// The biquad filter effects: argument forms (widths as h, k, b, o, q, s,
// defaults, usage errors with their text), responses of every design
// against the closed forms they promise, impulse responses against the
// poles and residues of the coefficients, rounding and clipping of the
// output, history kept across blocks, channels filtered apart, the start's
// refusals (Nyquist, rates, a zero a0), 0 dB designs leaving the chain, the
// headroom divided by the peak factor, and the three plot scripts.
#include "biquad.h"
#include "chain_runner.h"
#include "support/case_name.h"
#include "support/stream_capture.h"

#include <cmath>
#include <complex>
#include <string>
#include <vector>

using namespace chain_runner;

namespace {

using samples = std::vector<zef_sample_t>;
using cplx = std::complex<long double>;

// Shared base of the biquad tests. The plot mode is a library-wide global, so a test that changes
// it would alter the start of effects in tests that run after it in the same process.
class Biquad : public Fixture {
  protected:
    // Runs even when a fatal assertion ended the test early, so the plot mode cannot leak into the
    // next test. The global is put back before the base fixture does its own clean-up.
    void TearDown() override
    {
        zef_get_effects_globals()->plot = zef_plot_off;
        Fixture::TearDown();
    }
};

// The private record after getopts, or the status when it failed.
struct parsed {
    // What options() returned: ZEF_SUCCESS, or ZEF_EOF for the argument lists the tests expect to
    // be refused.
    int status;
    // A copy by value, so it can still be read after the effect and its private record have been
    // freed.
    zfi_biquad_t p;
};
// Runs the argument parsing of one effect with no chain around it. The record is copied out first,
// then kill runs if getopts succeeded, then the memory goes. Nothing is started, so the
// coefficients of a named design are not worked out here; designed() does that.
parsed parse(char const *name, std::vector<std::string> args)
{
    zef_effect_t *e = zef_create_effect(zef_find_effect(name));
    parsed r{options(e, std::move(args)), {}};
    // Must come before kill and the frees below. It is done on failure too, when the record may be
    // half filled; the tests then look at the status alone.
    r.p = *static_cast<zfi_biquad_t *>(e->priv);
    // kill is paired with a successful getopts; after a failed one just the memory is released.
    if (r.status == ZEF_SUCCESS)
        e->handler.kill(e);
    // The private record goes first, because the pointer to it lives in the effect.
    zfi_free(e->priv);
    zfi_free(e);
    return r;
}

// The normalised coefficients a design gives at a rate.
zfi_biquad_t designed(char const *name, std::vector<std::string> args, double rate)
{
    // EXPECT is used in this helper because it returns a value, and the fatal ASSERT forms work
    // just in functions returning void. After a failure it goes on and returns whatever the record
    // holds.
    parsed r = parse(name, std::move(args));
    EXPECT_EQ(r.status, ZEF_SUCCESS) << name;
    double peak = 0;
    // The design step writes its coefficients into the record and hands the peak factor back
    // through the last argument, which is dropped here.
    EXPECT_EQ(zfi_biquad_design(r.p, rate, peak), zfi_biquad_designed) << name;
    zfi_biquad_t &p = r.p;
    // The order matters: a0 divides the five others and may become 1 only after them. With b0 = 1
    // and a0 = 4, b0 becomes 0.25; setting a0 first would leave it at 1.
    p.b0 /= p.a0, p.b1 /= p.a0, p.b2 /= p.a0, p.a1 /= p.a0, p.a2 /= p.a0, p.a0 = 1;
    return p;
}

// The transfer function at f, with both polynomials in w = 1/z evaluated by Horner's scheme. The
// denominator starts from a literal 1, so a0 is ignored and the record must already be normalised.
cplx response(zfi_biquad_t const &p, double f, double rate)
{
    using ld = long double;
    // A point on the unit circle: f = 0 gives w = 1, and half the rate gives w = -1, so there the
    // sums reduce to b0 + b1 + b2 and b0 - b1 + b2.
    cplx const w = std::polar(1.0L, -2.0L * M_PIl * ld(f) / ld(rate)); // 1/z
    return (ld(p.b0) + w * (ld(p.b1) + w * ld(p.b2))) / (1.0L + w * (ld(p.a1) + w * ld(p.a2)));
}

// Not usable at a null, where the logarithm runs off towards minus infinity; MeetsTheDesign
// compares the plain magnitude at those points.
double response_db(zfi_biquad_t const &p, double f, double rate)
{
    return double(20 * std::log10(std::abs(response(p, f, rate))));
}

// ---- Arguments ------------------------------------------------------------

struct parse_case {
    char const *name;
    std::vector<std::string> args;
    int kind; // -1: getopts fails with the usage text
    // This and the fields below are the values expected in the record after getopts. Cases with
    // kind -1 leave them out, so they are zero and are not compared.
    double frequency;
    double width;
    int width_type;
    double gain;
};

// The index goes last because gtest demands distinct names within a suite, and two argument lists
// could look alike once characters such as spaces, signs and dots are dealt with.
std::string parse_case_name(testing::TestParamInfo<parse_case> const &info)
{
    std::string n = info.param.name;
    for (auto const &a : info.param.args)
        n += "_" + a;
    return test_support::case_name(n + "_" + std::to_string(info.index));
}

// One instance for each row of the table below, covering accepted forms and refused ones with the
// same test body.
class BiquadArguments : public Biquad, public testing::WithParamInterface<parse_case> {};

// The width a second-order low-pass or high-pass gets when none is given. The test compares widths
// for exact equality, so this has to be the same double the parser stores, not a rounded 0.7071.
double const q_default = std::sqrt(0.5);

// The same text means different things to different effects. A bare width is a Q for lowpass and
// equalizer but hertz for bandpass, so "2" gives Q 2 in one and "100" gives 100 Hz in the other.
// The letter k scales to hertz ("0.5k" is 500), the suffix s is accepted for bass but refused for
// highpass, and a note name such as A4 stands for its frequency, 440. The one-pole forms refuse a
// width.
INSTANTIATE_TEST_SUITE_P(
    Forms, BiquadArguments,
    testing::Values(
        parse_case{"lowpass", {"1000"}, zfi_filter_lpf, 1000, q_default, zfi_width_Q, 0},
        parse_case{"lowpass", {"-2", "1k", "2"}, zfi_filter_lpf, 1000, 2, zfi_width_Q, 0},
        parse_case{"lowpass", {"-1", "300"}, zfi_filter_lpf_1, 300, 0, zfi_width_bw_Hz, 0},
        parse_case{"lowpass", {"-1", "300", "2q"}, -1}, parse_case{"lowpass", {}, -1},
        parse_case{"lowpass", {"1000", "1q", "3"}, -1},
        parse_case{"highpass", {"100"}, zfi_filter_hpf, 100, q_default, zfi_width_Q, 0},
        parse_case{"highpass", {"100", "1o"}, zfi_filter_hpf, 100, 1, zfi_width_bw_oct, 0},
        parse_case{"highpass", {"100", "50h"}, zfi_filter_hpf, 100, 50, zfi_width_bw_Hz, 0},
        parse_case{"highpass", {"100", "0.5k"}, zfi_filter_hpf, 100, 500, zfi_width_bw_Hz, 0},
        parse_case{"highpass", {"-1", "200"}, zfi_filter_hpf_1, 200, 0, zfi_width_bw_Hz, 0},
        parse_case{"highpass", {"100", "1s"}, -1}, parse_case{"highpass", {"100", "1b"}, -1},
        parse_case{"highpass", {"A4"}, zfi_filter_hpf, 440, q_default, zfi_width_Q, 0},
        parse_case{"bandpass", {"1000", "100"}, zfi_filter_bpf, 1000, 100, zfi_width_bw_Hz, 0},
        parse_case{"bandpass", {"-c", "1k", "2q"}, zfi_filter_bpf_csg, 1000, 2, zfi_width_Q, 0},
        parse_case{"bandpass", {"1000", "1k"}, zfi_filter_bpf, 1000, 1000, zfi_width_bw_Hz, 0},
        parse_case{"bandpass", {"1000", "300b"}, zfi_filter_bpf, 1000, 300, zfi_width_bw_old, 0},
        parse_case{"bandpass", {"1000"}, -1},
        parse_case{"bandreject", {"50", "2q"}, zfi_filter_notch, 50, 2, zfi_width_Q, 0},
        parse_case{"bandreject", {"50"}, -1},
        parse_case{"allpass", {"1000", "1q"}, zfi_filter_apf, 1000, 1, zfi_width_Q, 0},
        parse_case{"allpass", {"-1", "1000"}, zfi_filter_all_pass_1, 1000, 0, zfi_width_bw_Hz, 0},
        parse_case{"allpass", {"-2", "1000"}, zfi_filter_all_pass_2, 1000, 0, zfi_width_bw_Hz, 0},
        parse_case{"allpass", {"1000"}, -1}, parse_case{"allpass", {"-2", "1000", "1q"}, -1},
        parse_case{"bass", {"+6"}, zfi_filter_low_shelf, 100, 0.5, zfi_width_slope, 6},
        parse_case{"bass", {"-3", "200"}, zfi_filter_low_shelf, 200, 0.5, zfi_width_slope, -3},
        parse_case{"bass", {"6", "200", "1s"}, zfi_filter_low_shelf, 200, 1, zfi_width_slope, 6},
        parse_case{"bass", {"6", "200", "1.5s"}, -1},
        parse_case{"bass", {"6", "200", "2q"}, zfi_filter_low_shelf, 200, 2, zfi_width_Q, 6},
        parse_case{"bass", {"6dB"}, -1},
        parse_case{"treble", {"-6"}, zfi_filter_high_shelf, 3000, 0.5, zfi_width_slope, -6},
        parse_case{
            "treble", {"2", "5k", "1o"}, zfi_filter_high_shelf, 5000, 1, zfi_width_bw_oct, 2},
        parse_case{"equalizer", {"1000", "1q", "-6"}, zfi_filter_peak, 1000, 1, zfi_width_Q, -6},
        parse_case{"equalizer", {"1000", "2", "-6"}, zfi_filter_peak, 1000, 2, zfi_width_Q, -6},
        parse_case{"equalizer", {"1000", "1q"}, -1},
        parse_case{"equalizer", {"1000", "1q", "-6 "}, -1},
        parse_case{"band", {"1000"}, zfi_filter_bpf_spk, 1000, 0, zfi_width_bw_Hz, 0},
        parse_case{"band", {"-n", "1000", "2q"}, zfi_filter_bpf_spk_n, 1000, 2, zfi_width_Q, 0},
        parse_case{"deemph", {}, zfi_filter_deemph, 0, 0, zfi_width_slope, 0},
        parse_case{"deemph", {"1"}, -1},
        parse_case{"riaa", {}, zfi_filter_riaa, 0, 0, zfi_width_bw_Hz, 0},
        // Widths: one letter at most, positive, nothing else after.
        parse_case{"equalizer", {"1000", "1q ", "3"}, zfi_filter_peak, 1000, 1, zfi_width_Q, 3},
        parse_case{"equalizer", {"1000", "1 q", "3"}, -1},
        parse_case{"equalizer", {"1000", "1qq", "3"}, -1},
        parse_case{"equalizer", {"1000", "1q x", "3"}, -1},
        parse_case{"equalizer", {"1000", "0q", "3"}, -1},
        parse_case{"equalizer", {"1000", "-1q", "3"}, -1},
        parse_case{"equalizer", {"1000", "q", "3"}, -1},
        // Frequencies: positive, the whole argument.
        parse_case{"lowpass", {"0"}, -1}, parse_case{"lowpass", {"-5"}, -1},
        parse_case{"lowpass", {"100Hz"}, -1}, parse_case{"lowpass", {"x"}, -1}),
    parse_case_name);

// A refused list must yield ZEF_EOF and exactly one usage message at level 1; an accepted one must
// fill the record exactly and stay silent at that level.
TEST_P(BiquadArguments, ParsesOrGivesUsage)
{
    parse_case const &c = GetParam();
    parsed const r = parse(c.name, c.args);
    if (c.kind < 0) {
        EXPECT_EQ(r.status, ZEF_EOF);
        // The expected text is built from the handler's own usage string. A handler with a null
        // usage pointer is expected to say that it takes no parameters.
        std::string const usage = zef_find_effect(c.name)->usage
                                      ? std::string("usage: ") + zef_find_effect(c.name)->usage
                                      : "this effect takes no parameters";
        EXPECT_EQ(messages_at(1), std::string(c.name) + ": " + usage + "\n");
        return;
    }
    // Fatal, since the fields of a record whose parsing failed mean nothing. The captured message
    // is printed to show why the arguments were refused.
    ASSERT_EQ(r.status, ZEF_SUCCESS) << messages_at(1);
    EXPECT_EQ(r.p.filter_kind, c.kind);
    // Exact equality is intended for the numbers: "1k" has to become 1000 and "0.5k" 500 with no
    // rounding left over.
    EXPECT_EQ(r.p.frequency, c.frequency);
    EXPECT_EQ(r.p.width, c.width);
    EXPECT_EQ(r.p.width_type, c.width_type);
    EXPECT_EQ(r.p.gain, c.gain);
    EXPECT_EQ(messages_at(1), "");
}

// The biquad effect takes its six coefficients straight from the arguments, in the order b0 b1 b2
// a0 a1 a2.
TEST_F(Biquad, RawCoefficients)
{
    // A leading minus, an exponent and a missing leading zero must be read as numbers, not as
    // options or errors.
    parsed r = parse("biquad", {"0.5", "-1e-3", "2", "4", "0.25", "-.5"});
    ASSERT_EQ(r.status, ZEF_SUCCESS);
    EXPECT_EQ(r.p.b0, 0.5);
    EXPECT_EQ(r.p.b1, -1e-3);
    EXPECT_EQ(r.p.b2, 2);
    // Still 4: getopts stores the coefficients as given and does not divide them by a0.
    EXPECT_EQ(r.p.a0, 4);
    EXPECT_EQ(r.p.a1, 0.25);
    EXPECT_EQ(r.p.a2, -0.5);

    // One argument too few, one too many, a trailing letter after a number, and 1e999, which is
    // beyond the range of a double.
    for (std::vector<std::string> bad : {std::vector<std::string>{"1", "0", "0", "1", "0"},
                                         {"1", "0", "0", "1", "0", "0", "0"},
                                         {"1", "0", "0", "1x", "0", "0"},
                                         {"1", "0", "0", "1", "0", "1e999"}}) {
        g_messages.clear();
        EXPECT_EQ(parse("biquad", bad).status, ZEF_EOF);
        EXPECT_EQ(messages_at(1), "biquad: usage: b0 b1 b2 a0 a1 a2\n");
    }

    // A zero a0 would divide every coefficient by zero.
    g_messages.clear();
    // The six arguments are well formed, so the message names the coefficient and does not give
    // the usage text.
    EXPECT_EQ(parse("biquad", {"1", "0", "0", "0", "0.5", "0"}).status, ZEF_EOF);
    EXPECT_EQ(messages_at(1), "biquad: the a0 coefficient must be a non-zero number\n");

    // Without arguments every coefficient is zero: start refuses it.
    g_messages.clear();
    // The empty list passes getopts, so this case needs a real run to reach start, which must give
    // the same message as getopts does above.
    result const run_r = run({{"biquad", {}}}, {1, 2, 3});
    EXPECT_FALSE(run_r.added);
    EXPECT_EQ(messages_at(1), "biquad: the a0 coefficient must be a non-zero number\n");
}

// ---- Responses ------------------------------------------------------------

struct response_case {
    char const *name;
    std::vector<std::string> args;
    double rate;
    std::vector<std::pair<double, double>> points; // Hz, dB (-inf: a null)
    // Applies to the finite points. Nulls are held to a fixed magnitude of 1e-9 whatever this
    // says.
    double tolerance_db;
};

// Borrows parse_case_name by wrapping the name and arguments in a parse_case. The zeros are
// filler, as the naming reads none of those fields.
std::string response_case_name(testing::TestParamInfo<response_case> const &info)
{
    return parse_case_name(
        {parse_case{info.param.name, info.param.args, 0, 0, 0, 0, 0}, info.index});
}

// One instance per design and rate; each row can check several points of the same curve.
class BiquadResponse : public Biquad, public testing::WithParamInterface<response_case> {};

// A marker more than a value: MeetsTheDesign recognises it with isinf and switches to the
// magnitude test.
double const null_db = -INFINITY;
// Half power, about -3.0103 dB. The exact value is needed because the corner is checked to 1e-9
// dB, where a plain -3 would fail.
double const db3 = 10 * std::log10(0.5);

// Analogue curves the fixed designs approximate: prod(1 + s t) over the
// time constants of the numerator and the denominator.
double analogue_db(std::vector<double> num, std::vector<double> den, double f)
{
    // The point on the imaginary axis for f hertz. At f = 0 it is zero, so each factor is 1 and
    // the curve starts at 0 dB.
    std::complex<double> const s(0, 2 * M_PI * f);
    std::complex<double> h = 1;
    for (double t : num)
        h *= 1.0 + s * t;
    for (double t : den)
        h /= 1.0 + s * t;
    return 20 * std::log10(std::abs(h));
}
// The second term moves the reference to 1 kHz, where the raw curve lies at about -19.91 dB. At 20
// Hz the raw value is about -0.64 dB, which gives about +19.27 dB.
double riaa_db(double f)
{
    return analogue_db({318e-6}, {3180e-6, 75e-6}, f) -
           analogue_db({318e-6}, {3180e-6, 75e-6}, 1000);
}
// Referred to 0 Hz, so nothing is subtracted. The curve falls towards 20 log10(15/50), about
// -10.46 dB, at high frequencies.
double deemph_db(double f) { return analogue_db({15e-6}, {50e-6}, f); }

// The 1 kHz point is 0 by the way riaa_db is referred; the others take their values from the
// analogue curve.
std::vector<std::pair<double, double>> riaa_points()
{
    return {{1000, 0}, {20, riaa_db(20)}, {100, riaa_db(100)}, {10000, riaa_db(10000)}};
}
// Stops at 16 kHz, which is below half of both rates the table uses this with, 44100 and 48000.
std::vector<std::pair<double, double>> deemph_points()
{
    return {{100, deemph_db(100)},
            {3000, deemph_db(3000)},
            {10000, deemph_db(10000)},
            {16000, deemph_db(16000)}};
}

// The points at 22050, 24000 and 4000 Hz are half the rate of their row, the upper end of the
// digital response. A width in hertz turns into a Q as centre over width: highpass 300 with "100h"
// has Q 3, so 20 log10(3), about 9.54 dB, at 300 Hz. Closed forms are held to 1e-9 dB; riaa and
// deemph approximate an analogue curve, so they get wider limits, and those of riaa tighten from
// 0.5 to 0.1 dB as the rate rises.
INSTANTIATE_TEST_SUITE_P(
    Designs, BiquadResponse,
    testing::Values(
        // The Butterworth corner is 3 dB down; the resonance of a Q is Q.
        response_case{"lowpass", {"1000"}, 44100, {{0, 0}, {1000, db3}, {22050, null_db}}, 1e-9},
        response_case{"lowpass", {"5k", "4q"}, 48000, {{5000, 20 * std::log10(4.0)}}, 1e-9},
        response_case{"highpass", {"100"}, 44100, {{0, null_db}, {100, db3}, {22050, 0}}, 1e-9},
        response_case{"highpass", {"300", "100h"}, 8000, {{300, 20 * std::log10(3.0)}}, 1e-9},
        // One pole: unity at the passing end.
        response_case{"lowpass", {"-1", "300"}, 8000, {{0, 0}}, 1e-9},
        response_case{"highpass", {"-1", "300"}, 8000, {{0, null_db}, {4000, 0}}, 1e-9},
        // Band-pass peaks: 0 dB, or Q with a constant skirt gain.
        response_case{
            "bandpass", {"1000", "100"}, 44100, {{1000, 0}, {0, null_db}, {22050, null_db}}, 1e-9},
        response_case{
            "bandpass", {"-c", "1000", "3q"}, 44100, {{1000, 20 * std::log10(3.0)}}, 1e-9},
        response_case{"bandpass", {"2000", "1o"}, 48000, {{2000, 0}}, 1e-9},
        response_case{"bandpass", {"2000", "300b"}, 48000, {{2000, 0}}, 1e-9},
        response_case{
            "bandreject", {"1000", "1q"}, 44100, {{1000, null_db}, {0, 0}, {22050, 0}}, 1e-9},
        // All-passes are flat.
        response_case{
            "allpass", {"1000", "0.5q"}, 44100, {{0, 0}, {700, 0}, {1000, 0}, {9e3, 0}}, 1e-9},
        response_case{"allpass", {"-1", "1000"}, 44100, {{0, 0}, {700, 0}, {1e4, 0}}, 1e-9},
        response_case{"allpass", {"-2", "1000"}, 44100, {{0, 0}, {700, 0}, {1e4, 0}}, 1e-9},
        // Shelves: the gain at their end, half of it at the shelf frequency.
        response_case{"bass", {"+6"}, 44100, {{0, 6}, {100, 3}, {22050, 0}}, 1e-9},
        response_case{"bass", {"-10", "300", "1s"}, 48000, {{0, -10}, {300, -5}}, 1e-9},
        response_case{"bass", {"4", "300", "2o"}, 48000, {{0, 4}, {300, 2}}, 1e-9},
        response_case{"treble", {"-6"}, 44100, {{0, 0}, {3000, -3}, {22050, -6}}, 1e-9},
        response_case{"treble", {"5", "5k", "0.7q"}, 48000, {{24000, 5}, {5000, 2.5}}, 1e-9},
        // The peaking equaliser's gain at its centre, none at the ends.
        response_case{
            "equalizer", {"1000", "1q", "-6"}, 44100, {{1000, -6}, {0, 0}, {22050, 0}}, 1e-9},
        response_case{"equalizer", {"300", "2o", "10"}, 44100, {{300, 10}}, 1e-9},
        response_case{"equalizer", {"5k", "500h", "-3"}, 48000, {{5000, -3}}, 1e-9},
        // The resonator's peak lies at its centre, close to 0 dB.
        response_case{"band", {"1000"}, 44100, {{1000, 0}}, 0.05},
        response_case{"band", {"3000", "100h"}, 44100, {{3000, 0}}, 0.01},
        // riaa and deemph against the analogue curves they are matched to.
        response_case{"riaa", {}, 44100, riaa_points(), 0.5},
        response_case{"riaa", {}, 48000, riaa_points(), 0.3},
        response_case{"riaa", {}, 88200, riaa_points(), 0.1},
        response_case{"riaa", {}, 96000, riaa_points(), 0.1},
        response_case{"deemph", {}, 44100, deemph_points(), 0.1},
        response_case{"deemph", {}, 48000, deemph_points(), 0.1}),
    response_case_name);

// Checks the designed coefficients themselves, without passing samples through the filter: first
// the listed points, then the stability.
TEST_P(BiquadResponse, MeetsTheDesign)
{
    response_case const &c = GetParam();
    zfi_biquad_t const p = designed(c.name, c.args, c.rate);
    for (auto [f, want] : c.points) {
        if (std::isinf(want))
            EXPECT_LT(std::abs(response(p, f, c.rate)), 1e-9) << f << " Hz";
        else
            EXPECT_NEAR(response_db(p, f, c.rate), want, c.tolerance_db) << f << " Hz";
    }
    // Stable: both poles inside the unit circle.
    long double const a1 = p.a1, a2 = p.a2;
    // The poles are the roots of z^2 + a1 z + a2. The root is taken in complex numbers because a
    // resonant filter has a negative discriminant. A one-pole design has a2 = 0, which gives the
    // roots 0 and -a1, so the same check serves it.
    cplx const d = std::sqrt(cplx(a1 * a1 - 4 * a2));
    EXPECT_LT(std::abs((-a1 + d) / 2.0L), 1.0L);
    EXPECT_LT(std::abs((-a1 - d) / 2.0L), 1.0L);
}

// riaa is scaled to 0 dB at 1 kHz; its peak factor is its gain at 0 Hz.
TEST_F(Biquad, RiaaPeakFactorIsItsLowFrequencyGain)
{
    // The four rates that riaa has designs for.
    for (double rate : {44100.0, 48000.0, 88200.0, 96000.0}) {
        // Parsed anew for each rate, so the design does not start from a record that already holds
        // the coefficients of another rate.
        parsed r = parse("riaa", {});
        double peak = 0;
        ASSERT_EQ(zfi_biquad_design(r.p, rate, peak), zfi_biquad_designed);
        // response() is given the record as the design left it, not normalised, so this agreement
        // also relies on the design leaving a0 at 1.
        EXPECT_NEAR(peak, std::abs(response(r.p, 0, rate)), 1e-12) << rate;
        // The analogue curve explains the figure: it is 0 dB at 0 Hz and about -19.91 dB at 1 kHz,
        // so lifting 1 kHz to 0 dB puts the low end at about +19.91 dB.
        EXPECT_NEAR(20 * std::log10(peak), 19.9, 0.2) << rate; // about +20 dB
    }
}

// ---- Impulse responses ----------------------------------------------------

// h[n] from the poles and residues of the normalised coefficients: an
// evaluation that shares nothing with the filter's recursion.
std::vector<long double> impulse_response(zfi_biquad_t const &p, size_t n)
{
    // Zero-filled, which the case without poles relies on for the samples after the second.
    std::vector<long double> h(n);
    long double const b0 = p.b0, b1 = p.b1, b2 = p.b2, a1 = p.a1, a2 = p.a2;
    if (a2 == 0) { // (b0 + b1 w) / (1 + a1 w), w = 1/z
        // No feedback at all: the response is just the two numerator terms. Both are written
        // without a check, so n must be at least 2.
        if (a1 == 0) {
            h[0] = b0, h[1] = b1;
            return h;
        }
        // Splits the fraction into q + r / (1 + a1 w), so the rest is a plain geometric series.
        // With b0 = 1, b1 = 1 and a1 = -0.5, q is -2, r is 3 and the pole 0.5, which gives 1, 1.5,
        // 0.75 and so on; q counts at sample 0 alone.
        long double const q = b1 / a1, r = b0 - q, pole = -a1;
        long double pn = 1;
        for (size_t i = 0; i < n; ++i, pn *= pole)
            h[i] = (i == 0 ? q : 0) + r * pn;
        return h;
    }
    // B(w) = q A(w) + R(w) with A(w) = (1 - p1 w)(1 - p2 w).
    long double const q = b2 / a2, r0 = b0 - q, r1 = b1 - q * a1;
    // Positive for two real poles, negative for a conjugate pair.
    long double const disc = a1 * a1 - 4 * a2;
    // Close to zero the two poles merge, and the divisors 1 - p2/p1 and 1 - p1/p2 used further
    // down would vanish, so this case needs its own formula.
    if (std::fabs(disc) < 1e-13L) { // a double pole p: R(w) / (1 - p w)^2
        long double const pole = -a1 / 2;
        long double pn = 1; // p^n
        for (size_t i = 0; i < n; ++i) {
            // 1 / (1 - p w)^2 expands to the sum of (n + 1) p^n w^n. The r1 term is that series
            // one sample later, n p^(n-1), written as n p^n / p; it contributes nothing at sample
            // 0.
            h[i] = (i == 0 ? q : 0) + r0 * (i + 1) * pn + (i ? r1 * i * pn / pole : 0);
            pn *= pole;
        }
        return h;
    }
    // Taken in complex numbers so that real and conjugate poles share the code below.
    cplx const d = std::sqrt(cplx(disc));
    cplx const p1 = (-a1 + d) / 2.0L, p2 = (-a1 - d) / 2.0L;
    // Each residue is R evaluated at w = 1/p for its pole, divided by the other factor there. With
    // poles 0.5 and 0.25 and R = 1 they are 2 and -1, so h starts 1, 0.75.
    cplx const c1 = (r0 + r1 / p1) / (1.0L - p2 / p1), c2 = (r0 + r1 / p2) / (1.0L - p1 / p2);
    cplx pn1 = 1, pn2 = 1;
    // For a conjugate pair the two terms are conjugates as well, so their imaginary parts cancel
    // and taking the real part drops nothing but rounding error.
    for (size_t i = 0; i < n; ++i, pn1 *= p1, pn2 *= p2)
        h[i] = (i == 0 ? q : 0) + (c1 * pn1 + c2 * pn2).real();
    return h;
}

// Takes response_case for its name, arguments and rate. It is a separate class so that its rows
// run through FollowsThePoles and not through MeetsTheDesign.
class BiquadImpulse : public Biquad, public testing::WithParamInterface<response_case> {};

// The points and the tolerance are left out of these rows; they are empty or zero and
// FollowsThePoles does not read them. The rows include one-pole and two-pole designs, so that
// impulse_response is used in more than one of its branches.
INSTANTIATE_TEST_SUITE_P(Designs, BiquadImpulse,
                         testing::Values(response_case{"lowpass", {"1000"}, 44100},
                                         response_case{"lowpass", {"-1", "1000"}, 44100},
                                         response_case{"highpass", {"-1", "200"}, 48000},
                                         response_case{"highpass", {"20", "0.6q"}, 44100},
                                         response_case{"bandpass", {"1000", "100h"}, 44100},
                                         response_case{"bandpass", {"-c", "5000", "2o"}, 44100},
                                         response_case{"bandreject", {"1000", "2q"}, 8000},
                                         response_case{"allpass", {"1000", "0.7q"}, 44100},
                                         response_case{"allpass", {"-1", "500"}, 44100},
                                         response_case{"allpass", {"-2", "500"}, 44100},
                                         response_case{"equalizer", {"1000", "1q", "-6"}, 44100},
                                         response_case{"bass", {"6"}, 44100},
                                         response_case{"treble", {"-6"}, 44100},
                                         response_case{"band", {"1000"}, 44100},
                                         response_case{"band", {"-n", "1000", "50h"}, 44100},
                                         response_case{"riaa", {}, 44100},
                                         response_case{"deemph", {}, 48000}),
                         response_case_name);

// Compares the running filter with the closed form, so an error in the recursion or its history
// shows up even when the coefficients are right.
TEST_P(BiquadImpulse, FollowsThePoles)
{
    response_case const &c = GetParam();
    zfi_biquad_t const p = designed(c.name, c.args, c.rate);
    size_t const n = 3000;
    // An eighth of full scale: large enough for the rounding to integers to be small beside the
    // response, with room for a gain of up to 8 before anything clips.
    long double const height = 1 << 28;
    samples in(n, 0);
    // A single impulse, so the output has to be the impulse response times the height, rounded to
    // integers.
    in[0] = zef_sample_t(height);
    setup s;
    s.rate = c.rate;
    // 3000 samples make three blocks of 777 and a last one of 669, so the response crosses three
    // block boundaries.
    s.block = 777; // the history carries across blocks
    result const r = run({{c.name, c.args}}, in, s);
    ASSERT_EQ(r.out.size(), n);
    std::vector<long double> const h = impulse_response(p, n);
    // Half a unit is what rounding to the nearest integer may cost; the second part allows a
    // millionth of the expected value for the arithmetic. The first sample outside the limit ends
    // the test, as the ones after it would mostly repeat the failure.
    for (size_t i = 0; i < n; ++i)
        ASSERT_LE(std::fabs(r.out[i] - height * h[i]), 0.5L + 1e-6L * height * std::fabs(h[i]))
            << "sample " << i;
}

// ---- Flow -----------------------------------------------------------------

TEST_F(Biquad, RoundsHalvesAwayFromZeroAndClips)
{
    // The coefficients halve the input, so odd samples land on exact halves: 1 gives 0.5 and then
    // 1, -3 gives -1.5 and then -2, 5 gives 2.5 and then 3. Rounding halves to even would give 0
    // and 2 for the first and the last of these.
    result r = run({{"biquad", {"0.5", "0", "0", "1", "0", "0"}}}, {1, 3, -1, -3, 5, 0});
    EXPECT_EQ(r.out, (samples{1, 2, -1, -2, 3, 0}));
    EXPECT_EQ(r.clips, 0u);

    // 1.5 times full scale, positive and negative.
    r = run({{"biquad", {"1.5", "0", "0", "1", "0", "0"}}},
            {2147483647, -2147483647 - 1, 1431655765, -1431655766, 1000});
    // The third and fourth inputs sit just past the edge: 1431655765 times 1.5 is 2147483647.5,
    // which rounds to one above the maximum, and -1431655766 times 1.5 is -2147483649, one below
    // the minimum. With the two full-scale samples that makes four clips; 1000 passes as 1500.
    EXPECT_EQ(r.out, (samples{2147483647, -2147483647 - 1, 2147483647, -2147483647 - 1, 1500}));
    EXPECT_EQ(r.clips, 4u);
    EXPECT_EQ(messages_at(2), "biquad: biquad clipped 4 samples; decrease volume?\n");

    // A peak above full scale clips on the effect that made it.
    std::vector<zef_sample_t> sine(8000);
    // The amplitude 2e9 is about 93 % of full scale, so a gain above roughly 1.07 already clips,
    // while 6 dB nearly doubles the signal.
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = zef_sample_t(std::lround(2e9 * std::sin(2 * M_PI * 1000 * double(i) / 8000)));
    // Drops the warning of the run before, so that the comparison below sees that of the equalizer
    // alone.
    g_messages.clear();
    r = run({{"equalizer", {"1000", "1q", "6"}}}, sine);
    // The exact number is not pinned, just a lower limit; the message must then report the same
    // number as the result.
    EXPECT_GT(r.clips, 1000u);
    EXPECT_EQ(messages_at(2), "equalizer: equalizer clipped " + std::to_string(r.clips) +
                                  " samples; decrease volume?\n");
}

// Puts a signal in one channel and silence in the other, so history shared between them would show
// in both.
TEST_F(Biquad, ChannelsAreFilteredApart)
{
    samples mono(5000), stereo;
    // Repeatable noise without a random generator: the product modulo 200000001 lies in 0 to
    // 200000000, and the shift centres it on zero, within 1e8 either way.
    for (size_t i = 0; i < mono.size(); ++i)
        mono[i] = zef_sample_t((i * 2654435761u) % 200000001u) - 100000000;
    for (zef_sample_t v : mono)
        stereo.insert(stereo.end(), {v, 0});
    result const one = run({{"highpass", {"300"}}}, mono);
    setup s;
    s.channels = 2;
    // In samples, so 1001 frames of two. Block ends thus fall between frames, and the 5000 frames
    // take several blocks.
    s.block = 1001 * 2;
    result const two = run({{"highpass", {"300"}}}, stereo, s);
    ASSERT_EQ(two.out.size(), stereo.size());
    for (size_t i = 0; i < mono.size(); ++i) {
        // Exact equality holds because the left channel must go through the same arithmetic as the
        // mono run, whatever the block size.
        ASSERT_EQ(two.out[2 * i], one.out[i]) << i;
        // Silence in must stay exact silence; a single value leaking over from the left channel
        // would break it.
        ASSERT_EQ(two.out[2 * i + 1], 0) << i;
    }
}

// At the edges of the ranges the designs stay stable or degenerate to
// what they must: a low-pass at exactly half the rate passes everything, a
// high-pass there passes nothing.
TEST_F(Biquad, EdgesOfTheRanges)
{
    // Noise made as in the test above but within 2e8 either way, about a tenth of full scale,
    // which leaves room for gain before clipping.
    samples in(4000);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = zef_sample_t((i * 2654435761u) % 400000001u) - 200000000;
    setup s;
    s.rate = 44100;
    // Compared sample for sample, so the pass-through has to be exact after rounding and not
    // merely close.
    EXPECT_EQ(run({{"lowpass", {"22050"}}}, in, s).out, in);
    EXPECT_EQ(run({{"highpass", {"22050"}}}, in, s).out, samples(in.size(), 0));

    // Extreme frequencies, widths and gains: close to 0 Hz, at or just under half the rate, and
    // very large or small Q. The frequency limit includes half the rate itself, so 22050 is
    // accepted here.
    std::vector<effect_words> const edges = {
        {"lowpass", {"0.01"}},
        {"highpass", {"0.01"}},
        {"lowpass", {"22049", "100q"}},
        {"lowpass", {"1000", "0.001q"}},
        {"bandpass", {"1", "0.1h"}},
        {"bandpass", {"22000", "1o"}},
        {"bandreject", {"20000", "1000q"}},
        {"allpass", {"22050", "1q"}},
        {"bass", {"-20", "1", "1s"}},
        {"treble", {"-20", "22050", "0.01s"}},
        {"equalizer", {"10", "100q", "-20"}},
        {"band", {"22050", "1h"}},
        {"lowpass", {"-1", "22050"}},
        {"highpass", {"-1", "0.001"}},
    };
    for (auto const &e : edges) {
        result const r = run({e}, in, s);
        // Fatal, because the clip count and peak of an effect that was not added would say nothing
        // about the filter.
        ASSERT_TRUE(r.added) << e.name << " " << e.args[0];
        EXPECT_EQ(r.clips, 0u) << e.name << " " << e.args[0];
        double peak = 0;
        for (zef_sample_t v : r.out)
            peak = std::max(peak, std::fabs(double(v)));
        // Five times the largest input sample. The limit is loose on purpose: it allows some
        // resonance, while a diverging filter would be expected to pass it or clip within 4000
        // samples.
        EXPECT_LT(peak, 1e9) << e.name << " " << e.args[0];
    }
}

// ---- Start ----------------------------------------------------------------

TEST_F(Biquad, ZeroGainLeavesTheChain)
{
    // A gain of 0 dB is a no-op whatever the frequency and width are, so the last case gives both
    // explicitly.
    for (effect_words const &e : std::vector<effect_words>{{"equalizer", {"1000", "1q", "0"}},
                                                           {"bass", {"0"}},
                                                           {"treble", {"0", "3000", "2q"}}}) {
        g_messages.clear();
        result const r = run({e}, {1, 2, 3});
        EXPECT_TRUE(r.added) << e.name;
        EXPECT_EQ(r.length, 2u) << e.name; // source and sink only
        EXPECT_EQ(r.out, (samples{1, 2, 3}));
        EXPECT_EQ(messages_at(3), e.name + ": has no effect in this configuration\n");
    }
}

// Each case has arguments that getopts accepts but that cannot work at the rate of the run, so the
// refusal has to come from start.
TEST_F(Biquad, StartRefusals)
{
    struct refusal {
        // The rate and the arguments are kept side by side because it is their combination that is
        // refused.
        effect_words effect;
        double rate;
        std::string message;
    };
    std::string const nyquist = "frequency must be less than half the sample-rate (Nyquist rate)";
    // The limits are tried from just above: 4001 Hz at a rate of 8000, where half the rate is
    // 4000. deemph is tried on both sides of its two rates, and riaa below its lowest one.
    for (refusal const &c : std::vector<refusal>{
             {{"lowpass", {"4001"}}, 8000, "lowpass: " + nyquist},
             {{"highpass", {"-1", "30k"}}, 44100, "highpass: " + nyquist},
             {{"equalizer", {"5000", "1q", "3"}}, 8000, "equalizer: " + nyquist},
             {{"bass", {"3", "5000"}}, 8000, "bass: " + nyquist},
             {{"band", {"4001"}}, 8000, "band: " + nyquist},
             {{"deemph", {}}, 22050, "deemph: sample rate must be 44100 (audio-CD) or 48000 (DAT)"},
             {{"deemph", {}}, 96000, "deemph: sample rate must be 44100 (audio-CD) or 48000 (DAT)"},
             {{"riaa", {}}, 32000, "riaa: Sample rate must be 44.1k, 48k, 88.2k, or 96k"},
             // Ten octaves around 22 kHz overflow the octave formula.
             {{"bandpass", {"22000", "10o"}},
              44100,
              "bandpass: the filter's coefficients are not finite numbers"},
         }) {
        g_messages.clear();
        setup s;
        s.rate = c.rate;
        result const r = run({c.effect}, {1, 2, 3}, s);
        EXPECT_FALSE(r.added) << c.message;
        EXPECT_EQ(messages_at(1), c.message + "\n");
    }
    setup s;
    s.rate = 8000;
    // The counterpart of the 4001 Hz refusal: the check is "greater than half", so the boundary
    // itself passes, although the message says "less than".
    EXPECT_TRUE(run({{"lowpass", {"4000"}}}, {1}, s).added); // exactly half the rate
}

// The chain passes a headroom multiplier along, and an effect that can raise the level has to
// divide it by its peak factor so that what comes before leaves enough room.
TEST_F(Biquad, HeadroomDividedByThePeakFactor)
{
    struct headroom {
        effect_words effect;
        double rate;
        // The expected divisor; 1 means that the effect must leave the multiplier as it was.
        double factor;
    };
    // The two scalings of the band effect, designed with the same centre and width so that the
    // ratio of their b0 is the peak factor of the -n form.
    zfi_biquad_t band = designed("band", {"1000", "100h"}, 44100);
    zfi_biquad_t band_n = designed("band", {"-n", "1000", "100h"}, 44100);
    parsed riaa = parse("riaa", {});
    double riaa_peak = 0;
    // Uses the same rate as the riaa row below, as the factor depends on the coefficients for that
    // rate.
    zfi_biquad_design(riaa.p, 44100, riaa_peak);
    // A boost of 6 dB has the factor 10^0.3, about 1.995, so 0.5 becomes about 0.2506. The -6 dB
    // row has the factor 1: a cut does not hand back extra headroom.
    for (headroom const &c : std::vector<headroom>{
             {{"equalizer", {"1000", "1q", "6"}}, 44100, std::pow(10.0, 6.0 / 20)},
             {{"equalizer", {"1000", "1q", "-6"}}, 44100, 1},
             {{"bass", {"12"}}, 44100, std::pow(10.0, 12.0 / 20)},
             {{"lowpass", {"1000"}}, 44100, 1},
             {{"deemph", {}}, 44100, 1},
             {{"band", {"1000", "100h"}}, 44100, 1},
             {{"band", {"-n", "1000", "100h"}}, 44100, band_n.b0 / band.b0},
             {{"riaa", {}}, 44100, riaa_peak},
             {{"biquad", {"2", "0", "0", "1", "0", "0"}}, 44100, 1}, // raw: left alone
         }) {
        // Starts at 0.5 and not 1, so that an effect which overwrote the multiplier instead of
        // dividing it would be noticed.
        double mult = 0.5;
        setup s;
        s.rate = c.rate;
        // The run changes the local variable through this pointer, so each case gets its own fresh
        // multiplier.
        s.mult = &mult;
        result const r = run({c.effect}, {1}, s);
        EXPECT_TRUE(r.added);
        EXPECT_NEAR(mult, 0.5 / c.factor, 1e-15) << c.effect.name;
    }
    // Makes sure the -n row tests something: with equal b0 its factor would be 1, and an effect
    // that ignored the headroom would pass.
    EXPECT_NE(band_n.b0, band.b0);
}

// ---- Plot scripts ---------------------------------------------------------

TEST_F(Biquad, PlotScripts)
{
    // Runs one effect in a plot mode and returns what it printed. The mode is set before the run
    // because start reads it, and set back before returning.
    auto plot = [](zef_plot_t type, effect_words const &e, double rate, unsigned channels = 1) {
        zef_get_effects_globals()->plot = type;
        // Has to exist before the run, as the script goes to standard output.
        test_support::stream_capture out(stdout);
        setup s;
        s.rate = rate;
        s.channels = channels;
        // One frame of silence is enough, since the script is written at start and does not depend
        // on the samples.
        result const r = run({e}, samples(channels, 0), s);
        EXPECT_FALSE(r.added); // start ends the run after the script
        zef_get_effects_globals()->plot = zef_plot_off;
        return out.text();
    };

    // The expected numbers come from the same design code, so this test checks the format and the
    // normalising; the values themselves are checked by the response tests.
    zfi_biquad_t const lp = designed("lowpass", {"1000"}, 8000);
    char coefs[200];
    // Sixteen decimals in the exponent form are 17 significant digits, enough to give back the
    // same double when read.
    std::snprintf(coefs, sizeof coefs, "%24.16e\n%24.16e\n%24.16e\n", lp.b0, lp.b1, lp.b2);
    char acoefs[200];
    // The script shows normalised coefficients, so a0 is printed as 1.
    std::snprintf(acoefs, sizeof acoefs, "%24.16e\n%24.16e\n%24.16e\n", 1.0, lp.a1, lp.a2);
    // Once for two channels: the first instance's start stops the chain.
    EXPECT_EQ(plot(zef_plot_data, {"lowpass", {"1000"}}, 8000, 2),
              std::string("# ZeF effect: lowpass gain=0 frequency=1000 Q=0.707107 (rate=8000)\n"
                          "# IIR filter\n# rate: 8000\n# name: b\n# type: matrix\n# rows: 3\n"
                          "# columns: 1\n") +
                  coefs + "# name: a\n# type: matrix\n# rows: 3\n# columns: 1\n" + acoefs);
    // The chain stops without an error message, which sets a plot apart from a refusal.
    EXPECT_EQ(messages_at(1), "");

    // A width of "1k" is 1000 Hz, so the title must name it as a band-width in hertz and not as a
    // Q.
    zfi_biquad_t const eq = designed("equalizer", {"1000", "1k", "-3"}, 44100);
    char line[300];
    std::snprintf(line, sizeof line,
                  "[h,w]=freqz([%.15e %.15e %.15e],[1 %.15e %.15e],sweepF,Fs);\n", eq.b0, eq.b1,
                  eq.b2, eq.a1, eq.a2);
    EXPECT_EQ(plot(zef_plot_octave, {"equalizer", {"1000", "1k", "-3"}}, 44100),
              std::string("% GNU Octave file (may also work with MATLAB(R) )\n"
                          "Fs=44100;minF=10;maxF=Fs/2;\n"
                          "sweepF=logspace(log10(minF),log10(maxF),200);\n") +
                  line +
                  "semilogx(w,20*log10(h))\n"
                  "title('ZeF effect: equalizer gain=-3 frequency=1000 band-width(Hz)=1000 "
                  "(rate=44100)')\n"
                  "xlabel('Frequency (Hz)')\n"
                  "ylabel('Amplitude Response (dB)')\n"
                  "axis([minF maxF -35 25])\n"
                  "grid on\n"
                  "disp('Hit return to continue')\n"
                  "pause\n");

    zfi_biquad_t const bs = designed("bass", {"6"}, 48000);
    // Here a0 is not written out; the formula in the script has a literal 1 in its place.
    std::snprintf(line, sizeof line, "b0=%.15e; b1=%.15e; b2=%.15e; a1=%.15e; a2=%.15e\n", bs.b0,
                  bs.b1, bs.b2, bs.a1, bs.a2);
    // H(f) is the magnitude of the response without complex numbers. The squared size of b0 + b1 w
    // + b2 w^2 on the unit circle is b0^2 + b1^2 + b2^2 + 2 (b0 b1 + b1 b2) cos(f o) + 2 b0 b2
    // cos(2 f o), and the denominator has the same form with 1, a1 and a2.
    EXPECT_EQ(plot(zef_plot_gnuplot, {"bass", {"6"}}, 48000),
              std::string("# gnuplot file\n"
                          "set title 'ZeF effect: bass gain=6 frequency=100 slope=0.5 "
                          "(rate=48000)'\n"
                          "set xlabel 'Frequency (Hz)'\n"
                          "set ylabel 'Amplitude Response (dB)'\n"
                          "Fs=48000\n") +
                  line +
                  "o=2*pi/Fs\n"
                  "H(f)=sqrt((b0*b0+b1*b1+b2*b2+2.*(b0*b1+b1*b2)*cos(f*o)+2.*(b0*b2)*cos(2.*f*o))"
                  "/(1.+a1*a1+a2*a2+2.*(a1+a1*a2)*cos(f*o)+2.*a2*cos(2.*f*o)))\n"
                  "set logscale x\n"
                  "set samples 250\n"
                  "set grid xtics ytics\n"
                  "set key off\n"
                  "plot [f=10:Fs/2] [-35:25] 20*log10(H(f))\n"
                  "pause -1 'Hit return to continue'\n");

    // deemph plots its fixed parameters.
    std::string const de = plot(zef_plot_data, {"deemph", {}}, 44100);
    // After getopts the frequency, width and gain of deemph are still zero, as the argument table
    // shows, so the values in this title must have been filled in at start. Just the first line is
    // compared; the rest of the format is covered above.
    EXPECT_EQ(de.substr(0, de.find('\n')),
              "# ZeF effect: deemph gain=-9.477 frequency=5283 slope=0.4845 (rate=44100)");
}

} // namespace
