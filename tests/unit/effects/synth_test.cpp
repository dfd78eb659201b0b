// synth through the chain engine: the periodic shapes against their
// formulas, the four sweeps against their phase formulas and the frequency
// they reach, the noises from the shared generator (the same twice from one
// seed, their levels, and their spectral slopes measured by numpy), pluck
// and its rates, keys, channels taking the wave descriptions in turn, the
// combines with the input, the headroom offered, and the error texts.
#include "chain_runner.h"
#include "support/case_name.h"
#include "support/tmpdir.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace chain_runner;

// The largest sample. Shapes run from -1 to 1 and are scaled by this, so the lowest expected value
// is -2147483647.
constexpr double full = 2147483647.0;

// Runs synth on a silent input of frames frames and channels channels.
result synth(std::vector<std::string> args, size_t frames, double rate = 8000,
             unsigned channels = 1, double *mult = nullptr)
{
    setup s;
    s.rate = rate;
    s.channels = channels;
    s.mult = mult;
    return run({{"synth", std::move(args)}}, std::vector<zef_sample_t>(frames * channels), s);
}

// Uses floor, so a negative x also lands in 0..1: -0.25 gives 0.75.
double frac(double x) { return x - std::floor(x); }

// The last three fields repeat in numbers what args say in words: an offset of "-20" and a phase
// of "10" are percentages, here -0.2 and 0.1. A row whose two halves disagree fails.
struct wave_case {
    std::vector<std::string> args; // after the length "1"
    double (*shape)(double x);     // x: cycle position 0..1
    double freq;
    double offset, phase; // fractions
};

// GoogleTest prints a parameter through this operator, so a failure shows the arguments instead of
// raw bytes.
std::ostream &operator<<(std::ostream &os, wave_case const &c)
{
    for (auto const &a : c.args)
        os << a << ' ';
    return os;
}

class SynthWaves : public Fixture, public ::testing::WithParamInterface<wave_case> {};

TEST_P(SynthWaves, FollowTheirFormulas)
{
    wave_case const &c = GetParam();
    std::vector<std::string> args = {"1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The input is 1000 frames longer than the one second asked for, so the size check shows that
    // the length, and not the end of the input, stops the output.
    result const r = synth(args, 9000);
    ASSERT_EQ(r.out.size(), 8000u); // the length ends it
    EXPECT_EQ(r.signal.length, 8000u);
    for (size_t t = 0; t < 8000; ++t) {
        double const x = frac(double(t) * c.freq / 8000 + c.phase);
        // The offset also shrinks the wave so that it still fits the range: 0.5 gives 0..1, and
        // -0.2 gives -1..0.6.
        double const y = c.offset + c.shape(x) * (1 - std::fabs(c.offset));
        ASSERT_NEAR(r.out[t], std::round(y * full), 2) << "sample " << t;
    }
}

double sine(double x) { return std::sin(2 * M_PI * x); }
double square25(double x) { return x < 0.25 ? 1 : -1; }
double square50(double x) { return x < 0.5 ? 1 : -1; }
double sawtooth(double x) { return 2 * x - 1; }
double triangle(double x) { return x < 0.5 ? 4 * x - 1 : 1 - 4 * (x - 0.5); }
// The peak sits at 20 % of the cycle: a rise over the first fifth, a fall over the other four.
double triangle20(double x) { return x < 0.2 ? 2 * x / 0.2 - 1 : 1 - 2 * (x - 0.2) / 0.8; }
// Rises until 0.1, stays at 1 until 0.5, falls until 0.6 and stays at -1 for the rest of the
// cycle.
double trapezium(double x) // defaults 10, 50, 60 %
{
    return x < 0.1 ? 2 * x / 0.1 - 1 : x < 0.5 ? 1 : x < 0.6 ? 1 - 2 * (x - 0.5) / 0.1 : -1;
}
// Grows exponentially from b = 10^-5 to 1 at mid-cycle and falls back the same way, then is mapped
// to -1..1. At x = 0 it is 2b - 1, just above -1; at 0.5 it is 2b * (1 / b) - 1 = 1.
double exp_pulse(double x) // defaults p1 = p2 = 50 %: -100 dB
{
    double const b = std::pow(10.0, -5.0), range = std::log(1 / b);
    return 2 * b * std::exp(x < 0.5 ? x * range / 0.5 : range * (1 - x) / 0.5) - 1;
}

INSTANTIATE_TEST_SUITE_P(
    All, SynthWaves,
    ::testing::Values(wave_case{{"sine", "440"}, sine, 440, 0, 0},
                      wave_case{{"sine", "440", "0", "25"}, sine, 440, 0, 0.25},
                      wave_case{{"sine", "100", "50"}, sine, 100, 0.5, 0},
                      wave_case{{"sine", "1k", "-20", "10"}, sine, 1000, -0.2, 0.1},
                      wave_case{{"square", "440", "0", "0", "25"}, square25, 440, 0, 0},
                      wave_case{{"square", "300"}, square50, 300, 0, 0},
                      wave_case{{"sawtooth", "250"}, sawtooth, 250, 0, 0},
                      wave_case{{"triangle", "125"}, triangle, 125, 0, 0},
                      wave_case{{"triangle", "125", "0", "0", "20"}, triangle20, 125, 0, 0},
                      wave_case{{"trapezium", "80"}, trapezium, 80, 0, 0},
                      wave_case{{"trapetz", "80"}, trapezium, 80, 0, 0},
                      wave_case{{"exp", "50"}, exp_pulse, 50, 0, 0}),
    test_support::param_name{});

// The frequency a signal runs at around sample t, from the zero crossings
// of the 400 samples centred on it.
double local_frequency(std::vector<zef_sample_t> const &v, size_t t, double rate)
{
    // t has to lie at least 200 samples from either end of v: the subtraction is unsigned and the
    // reads are unchecked.
    size_t const from = t - 200, to = t + 200;
    size_t first = 0, last = 0, crossings = 0;
    for (size_t i = from; i + 1 < to; ++i)
        if ((v[i] < 0) != (v[i + 1] < 0)) {
            // Only the distance between the first and the last crossing is used, so the partial
            // cycles at the window's edges don't bias the result.
            if (!crossings)
                first = i;
            last = i;
            ++crossings;
        }
    // Crossings lie half a cycle apart, so c of them span (c - 1) / 2 cycles. At 8000 Hz ten
    // crossings over 360 samples give 4.5 * 8000 / 360 = 100 Hz. Fewer than two give 0, which also
    // avoids dividing by zero.
    return crossings > 1 ? double(crossings - 1) / 2.0 * rate / double(last - first) : 0;
}

// phase is the integral of freq over time. The two are checked separately, phase on every sample
// and freq by counting crossings, so both have to describe the same sweep.
struct sweep_case {
    std::string sweep;
    double (*phase)(double t, double f1, double f2, double n, double rate); // cycles
    double (*freq)(double p, double f1, double f2);                         // p = t / n
};

class SynthSweeps : public Fixture, public ::testing::WithParamInterface<sweep_case> {};

TEST_P(SynthSweeps, FollowTheirPhaseAndReachTheirFrequencies)
{
    sweep_case const &c = GetParam();
    double const f1 = 100, f2 = 1000, n = 16000, rate = 8000;
    result const r = synth({"2", "sine", c.sweep}, 16000, rate);
    ASSERT_EQ(r.out.size(), 16000u);
    // An error of d cycles moves a sample by up to 2 * pi * d of full scale, so 3000 allows the
    // phase to be off by about 2e-7 cycles anywhere in the two seconds.
    for (size_t t = 0; t < 16000; ++t)
        ASSERT_NEAR(
            r.out[t],
            std::round(std::sin(2 * M_PI * frac(c.phase(double(t), f1, f2, n, rate))) * full), 3000)
            << "sample " << t;
    // Points at 1/8, 1/2 and 7/8 of the sweep, far enough from the ends for the 400-sample window.
    // The tolerance is wide because the frequency moves within that window and few crossings fall
    // into it at the low end.
    for (size_t t : {2000u, 8000u, 14000u}) {
        double const want = c.freq(double(t) / n, f1, f2);
        EXPECT_NEAR(local_frequency(r.out, t, rate), want, want * 0.03 + 15) << "at " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, SynthSweeps,
    ::testing::Values(sweep_case{"100:1000",
                                 [](double x, double a, double b, double n, double rate) {
                                     // The integral of a + (b - a) * x / n over x / rate; the 2
                                     // comes from integrating x.
                                     return x * (a + (b - a) / n / 2 * x) / rate;
                                 },
                                 [](double p, double a, double b) { return a + (b - a) * p; }},
                      sweep_case{"100+1000",
                                 [](double x, double a, double b, double n, double rate) {
                                     // m * m is (b - a) * x^2 / (3 * n^2). Times x and
                                     // differentiated, the 3 cancels and the frequency is a + (b -
                                     // a) * (x / n)^2.
                                     double const m = std::sqrt(b - a) / n / std::sqrt(3.0) * x;
                                     return x * (a + m * m) / rate;
                                 },
                                 [](double p, double a, double b) { return a + (b - a) * p * p; }},
                      sweep_case{
                          "100/1000",
                          [](double x, double a, double b, double n, double rate) {
                              // m is the growth per second, here ln(10) / 2 = 1.151. The integral
                              // is taken without its constant, so the sweep starts at a / m =
                              // 86.86 cycles and not at phase 0; subtracting the constant would
                              // make the first samples fail.
                              double const m = std::log(b / a) / n * rate;
                              return a / m * std::exp(m * x / rate);
                          },
                          [](double p, double a, double b) { return a * std::pow(b / a, p); }}),
    test_support::param_name{});

class Synth : public Fixture {};

// The "-" sweep restarts its cycle count at each cycle: no closed phase,
// but it runs at the exponential frequency.
TEST_F(Synth, CycleSweepRunsExponentially)
{
    result const r = synth({"2", "sine", "100-1000"}, 16000);
    ASSERT_EQ(r.out.size(), 16000u);
    for (size_t t : {2000u, 8000u, 14000u}) {
        // The frequency grows tenfold over the 16000 samples, passing 316 Hz in the middle.
        double const want = 100 * std::pow(10.0, double(t) / 16000.0);
        EXPECT_NEAR(local_frequency(r.out, t, 8000), want, want * 0.03 + 15) << "at " << t;
    }
}

TEST_F(Synth, GivesAFullScaleSineOnNullInput)
{
    double mult = 1;
    // The input carries a multiplier of the test's own, so the last check can tell the pointer
    // synth offers from the one that came in.
    result const r = synth({"3", "sine", "440"}, 8000 * 3, 8000, 2, &mult);
    ASSERT_EQ(r.out.size(), 8000u * 3 * 2);
    zef_sample_t peak = 0;
    for (zef_sample_t v : r.out)
        peak = std::max(peak, v);
    // 440 / 8000 is 11 / 200, so the phases step through all multiples of 1/200 of a cycle and hit
    // the crest at exactly a quarter.
    EXPECT_GE(peak, 2147483000);
    EXPECT_EQ(r.out[2 * 1000], r.out[2 * 1000 + 1]); // every channel
    // A headroom multiplier of its own is offered (the chain's effects
    // are gone by now: only the pointer can be looked at).
    EXPECT_NE(r.signal.mult, nullptr);
    EXPECT_NE(r.signal.mult, &mult);
}

TEST_F(Synth, NoHeadroomWithMinusN)
{
    // No multiplier is passed in, so any that came out would be synth's own.
    result const r = synth({"-n", "1", "sine"}, 8000);
    EXPECT_EQ(r.signal.mult, nullptr);
    EXPECT_EQ(r.out.size(), 8000u);
}

TEST_F(Synth, ChannelsTakeTheSpecificationsInTurn)
{
    // Two descriptions for four channels: 0 and 2 get the square, 1 and 3 the sawtooth. At an
    // eighth of the cycle the square is at 1 and the sawtooth at 2 * 0.125 - 1 = -0.75.
    result const r = synth({"1", "square", "100", "sawtooth", "100"}, 8000, 8000, 4);
    ASSERT_EQ(r.out.size(), 32000u);
    size_t const t = 10; // x = 0.125
    EXPECT_EQ(r.out[4 * t + 0], 2147483647);
    EXPECT_EQ(r.out[4 * t + 2], 2147483647);
    EXPECT_EQ(r.out[4 * t + 1], std::lround(-0.75 * full));
    EXPECT_EQ(r.out[4 * t + 3], std::lround(-0.75 * full));
}

TEST_F(Synth, SpecificationsSetTheChannelCountOfAnInputWithout)
{
    unsigned channels = 0;
    EXPECT_EQ(getopts_status("synth", {"sine", "square", "pinknoise"}, nullptr), ZEF_SUCCESS);
    // Built by hand and never put in a chain, because the channel count set while the options are
    // read is what has to be seen.
    zef_effect_t *e = zef_create_effect(zef_find_effect("synth"));
    ASSERT_EQ(options(e, {"sine", "square", "pinknoise"}), ZEF_SUCCESS);
    channels = e->in_signal.channels;
    // The count is copied out before this. kill runs while the private data still exists, and priv
    // is freed before e, which holds the pointer to it.
    e->handler.kill(e);
    zfi_free(e->priv);
    zfi_free(e);
    EXPECT_EQ(channels, 3u);
}

TEST_F(Synth, CombinesWithTheInput)
{
    // A constant half-scale input makes the three formulas easy to tell apart. At the crest, y =
    // 1, mix gives 0.75 of full scale and the other two 0.5; at y = -1, amod gives 0 and fmod
    // -0.5.
    std::vector<zef_sample_t> in(800, 1 << 30);
    setup s;
    s.rate = 8000;
    result const mix = run({{"synth", {"sine", "mix", "100"}}}, in, s);
    result const amod = run({{"synth", {"sine", "amod", "100"}}}, in, s);
    result const fmod = run({{"synth", {"sine", "fmod", "100"}}}, in, s);
    ASSERT_EQ(mix.out.size(), 800u); // the input's length
    for (size_t t = 0; t < 800; ++t) {
        double const y = std::sin(2 * M_PI * frac(double(t) * 100 / 8000));
        double const x = 1 << 30;
        ASSERT_NEAR(mix.out[t], std::round((x + y * full) / 2), 1) << t;
        ASSERT_NEAR(amod.out[t], std::round(x * (y + 1) / 2), 1) << t;
        ASSERT_NEAR(fmod.out[t], std::round(x * y), 1) << t;
    }
}

TEST_F(Synth, JustIntonationFromAKey)
{
    // -j A: a fifth above A4 is 660 Hz exactly.
    result const r = synth({"-j", "A", "1", "sine", "%7"}, 8000);
    ASSERT_EQ(r.out.size(), 8000u);
    // The equal-tempered fifth, 440 * 2^(7/12) = 659.26 Hz, would fall about three quarters of a
    // cycle behind within this second, far outside the tolerance.
    for (size_t t = 0; t < 8000; t += 7)
        ASSERT_NEAR(r.out[t], std::round(std::sin(2 * M_PI * frac(double(t) * 660 / 8000)) * full),
                    4)
            << t;
}

// ---- Noises ------------------------------------------------------------------

std::string noise_measure(std::vector<zef_sample_t> const &v, double rate, double lo, double hi)
{
    std::string const path = test_support::temp_path("noise.s32");
    {
        // The inner block closes the stream, so the samples are all written out before the script
        // reads the file. They go out as raw 4-byte values in the machine's byte order.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<char const *>(v.data()), std::streamsize(v.size() * 4));
    }
    std::string const cmd = std::string("/usr/bin/python3 ") + ZEF_TEST_SOURCE_DIR +
                            "/tests/fixtures/effect_models.py noise-slope " + path + " " +
                            std::to_string(rate) + " " + std::to_string(lo) + " " +
                            std::to_string(hi);
    // If the command can't be started or prints nothing, the result is an empty string. The caller
    // then fails to read its three numbers and reports that, instead of comparing leftovers.
    FILE *pipe = popen(cmd.c_str(), "r");
    char line[256] = "";
    if (pipe) {
        if (!std::fgets(line, sizeof line, pipe))
            line[0] = 0;
        pclose(pipe);
    }
    return line;
}

// The slopes are those of power falling as 1/f, 10 * log10(1/2) = -3.01 dB per octave, and as
// 1/f^2, -6.02. An rms of 1/sqrt(3) belongs to uniform noise over the full range, and 1/sqrt(6) to
// a triangular distribution over the same range.
struct noise_case {
    char const *type;
    double slope, slope_tolerance; // dB per octave
    double rms;                    // of full scale, 0: not checked
    double lo, hi;                 // Hz, at 48 kHz
};

class SynthNoises : public Fixture, public ::testing::WithParamInterface<noise_case> {};

TEST_P(SynthNoises, RepeatFromASeedAndHaveTheirSlopes)
{
    noise_case const &c = GetParam();
    // The runs draw from one global state, so it has to be set again before each of them;
    // otherwise the second would carry on where the first stopped.
    zef_get_globals()->random_state = 1234;
    result const a = synth({"10", c.type}, 480000, 48000);
    zef_get_globals()->random_state = 1234;
    result const b = synth({"10", c.type}, 480000, 48000);
    ASSERT_EQ(a.out.size(), 480000u);
    EXPECT_TRUE(a.out == b.out);
    zef_get_globals()->random_state = 99;
    result const other = synth({"1", c.type}, 48000, 48000);
    // The other run is only a tenth as long, so it is compared with the start of a. The range
    // passed first has to be the shorter one.
    EXPECT_FALSE(std::equal(other.out.begin(), other.out.end(), a.out.begin()));

    double slope = 0, mean = 1, sd = 0;
    std::string const line = noise_measure(a.out, 48000, c.lo, c.hi);
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf %lf %lf", &slope, &mean, &sd), 3) << line;
    EXPECT_NEAR(slope, c.slope, c.slope_tolerance);
    // Rows with an rms of 0 are judged by their slope alone.
    if (c.rms) {
        EXPECT_NEAR(mean, 0, 0.01);
        EXPECT_NEAR(sd, c.rms, c.rms * 0.02);
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, SynthNoises,
    ::testing::Values(noise_case{"whitenoise", 0, 0.3, 1 / std::sqrt(3.0), 100, 20000},
                      noise_case{"noise", 0, 0.3, 1 / std::sqrt(3.0), 100, 20000},
                      noise_case{"tpdfnoise", 0, 0.3, 1 / std::sqrt(6.0), 100, 20000},
                      noise_case{"pinknoise", -3.01, 0.5, 0, 50, 10000},
                      noise_case{"brownnoise", -6.02, 0.8, 0, 200, 4000}),
    test_support::param_name{});

// ---- Pluck ---------------------------------------------------------------------

TEST_F(Synth, PluckRepeatsWithPhaseZeroAndDecays)
{
    // The two ends of the range of rates that pluck accepts.
    for (double rate : {44100.0, 48000.0}) {
        result const a = synth({"2", "pluck", "220"}, size_t(2 * rate), rate);
        // Changing the shared state between the runs must make no difference: at phase zero pluck
        // does not draw on it.
        zef_get_globals()->random_state = 777;
        result const b = synth({"2", "pluck", "220"}, size_t(2 * rate), rate);
        ASSERT_EQ(a.out.size(), size_t(2 * rate));
        EXPECT_TRUE(a.out == b.out);
        // Sum of squares over n samples from the given one; the caller keeps from + n within the
        // output.
        auto energy = [&](size_t from, size_t n) {
            double e = 0;
            for (size_t i = from; i < from + n; ++i)
                e += double(a.out[i]) * a.out[i];
            return e;
        };
        // A tenth of a second. The late window runs from 1.8 s to 1.9 s and so ends inside the two
        // seconds.
        size_t const w = size_t(rate / 10);
        EXPECT_GT(energy(0, w), 10 * energy(size_t(1.8 * rate), w));
        EXPECT_GT(energy(0, w), 0);
        // A coarse lower bound for the 220 Hz asked for: a plucked tone's overtones can add
        // crossings, so the estimate is not a precise pitch.
        EXPECT_EQ(local_frequency(a.out, size_t(rate / 2), rate) > 150, true);
    }
    // A nonzero phase takes the shared generator's numbers.
    zef_get_globals()->random_state = 1;
    result const c = synth({"1", "pluck", "220", "0", "10"}, 44100, 44100);
    zef_get_globals()->random_state = 2;
    result const d = synth({"1", "pluck", "220", "0", "10"}, 44100, 44100);
    EXPECT_FALSE(c.out == d.out);
}

// ---- Errors ----------------------------------------------------------------------

struct error_case {
    // Errors that show in the arguments alone need no rate. The one that depends on the sample
    // rate needs a chain, and there the effect must not be added.
    std::vector<std::string> args;
    double rate; // 0: getopts only
    std::string fails;
};

class SynthErrors : public Fixture, public ::testing::WithParamInterface<error_case> {};

TEST_P(SynthErrors, AreReportedExactly)
{
    error_case const &c = GetParam();
    if (!c.rate) {
        EXPECT_EQ(getopts_status("synth", c.args), ZEF_EOF);
    } else {
        result const r = synth(c.args, 100, c.rate);
        EXPECT_FALSE(r.added);
    }
    EXPECT_EQ(messages_at(1), c.fails);
}

std::string const usage =
    "synth: usage: [-j KEY] [-n] [length [offset [phase [p1 [p2 [p3]]]]]]] {type [combine] "
    "[[%]freq[k][:|+|/|-[%]freq2[k]] [offset [phase [p1 [p2 [p3]]]]]]}\n";

// Exponential sweeps work with the ratio of their frequencies, so neither may be 0. A sweep needs
// a length to spread over. After the frequency come at most five numbers, so the sixth word, "x",
// is read as a type. In {"1", "200"} the 200 is taken as an offset in percent and is out of range,
// like the 101 after a frequency.
INSTANTIATE_TEST_SUITE_P(
    All, SynthErrors,
    ::testing::Values(
        error_case{{"1", "sine", "0/1000"}, 0, "synth: invalid frequency for exponential sweep\n"},
        error_case{{"1", "sine", "100-0"}, 0, "synth: invalid frequency for exponential sweep\n"},
        error_case{{"1", "whitenoise", "100:200"}, 0, "synth: can't sweep this type\n"},
        error_case{{"1", "pluck", "100:200"}, 0, "synth: can't sweep this type\n"},
        error_case{{"sine", "100:200"}, 0, "synth: duration must be given when using freq2\n"},
        error_case{{"1", "pluck", "20"}, 0, "synth: invalid freq\n"},
        error_case{{"1", "pluck", "5000"}, 0, "synth: invalid freq\n"},
        error_case{{"1", "x"}, 0, "synth: no type given\n"},
        error_case{{"1", "sine", "100", "0", "0", "0", "0", "0", "x"}, 0, "synth: no type given\n"},
        error_case{{"1", "sine", "x"}, 0, "synth: invalid freq\n"},
        error_case{{"1", "sine", "%x"}, 0, "synth: invalid freq\n"},
        error_case{{"1", "sine", "100x"}, 0, "synth: frequency: invalid trailing character\n"},
        error_case{{"1", "sine", "100:200x"}, 0, "synth: frequency: invalid trailing character\n"},
        error_case{{"1", "sine", "100:x"}, 0, "synth: invalid freq2\n"},
        error_case{{"1", "sine", "100", "101"}, 0, "synth: parameter error\n"},
        error_case{{"1", "sine", "100", "0", "5x"}, 0, "synth: parameter error\n"},
        error_case{{"1", "200"}, 0, "synth: parameter error\n"},
        error_case{{"1x", "sine"}, 0, usage}, error_case{{"-j", "H", "sine"}, 0, usage},
        error_case{{"1", "pluck"},
                   22050,
                   "synth: sample rate for pluck must be 44100-48000; use `rate' to resample\n"}),
    test_support::param_name{});

} // namespace
