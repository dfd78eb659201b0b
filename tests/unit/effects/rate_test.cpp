// The resampler through the chain engine: exact output lengths, alignment
// with the input (no added delay), pass-band flatness and rejection of
// images and aliases measured with tone fits, the stage plans, shared
// filters across channels, option errors with their exact messages.
#include "chain_runner.h"
#include "rate_stages.h"
#include "support/case_name.h"
#include "zfi.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

// options() builds the effect straight from this handler, without a chain or a lookup by name.
zef_effect_handler_t const *zfi_rate_effect_fn(void);

namespace {

constexpr double pi = 3.14159265358979323846;

using chain_runner::g_messages;
using chain_runner::message;
using chain_runner::texts_at;

// Two ways into the effect: options() stops after the arguments are parsed, while run() sends
// samples through a whole chain and checks that it started and flowed without error. In both, the
// first argument is the effect's name.
class Rate : public chain_runner::Fixture {
  protected:
    // Options only: the status of getopts, and the rate it announced.
    static int options(std::vector<std::string> args, double *rate = nullptr)
    {
        zef_effect_t *e = zef_create_effect(zfi_rate_effect_fn());
        // The pointers refer to the strings in args, which is a by-value copy that lives until the
        // function returns, so they stay valid during the call.
        std::vector<char *> argv; // zef_effect_options puts the name first
        // Comparing addresses skips the first element by position, so an option that happens to
        // have the same text as the name would still be passed.
        for (auto &a : args)
            if (&a != &args[0])
                argv.push_back(a.data());
        int const status = zef_effect_options(e, int(argv.size()), argv.data());
        // The rate has to be read here, before the effect is freed below.
        if (rate)
            *rate = e->out_signal.rate;
        // After a failed parse the handler's kill is not called; only the two allocations below
        // are released.
        if (status == ZEF_SUCCESS)
            e->handler.kill(e);
        // priv is reached through e, so it goes first.
        zfi_free(e->priv);
        zfi_free(e);
        return status;
    }

    // Runs interleaved samples through rate; returns the output. The
    // source hands over `block` samples at a time.
    static std::vector<zef_sample_t> run(std::vector<zef_sample_t> const &in, unsigned channels,
                                         double in_rate, double out_rate,
                                         std::vector<std::string> args, uint64_t *clips = nullptr,
                                         size_t block = 8192, bool *noop = nullptr)
    {
        chain_runner::setup s;
        s.rate = in_rate;
        s.out_rate = out_rate;
        s.channels = channels;
        s.block = block;
        // args must hold at least the name, since erasing from an empty vector is undefined.
        args.erase(args.begin()); // the effect's name
        chain_runner::result const r = chain_runner::run({{"rate", args}}, in, s);
        // These checks don't stop the helper: a failed run is reported here and the output still
        // goes back to the caller, whose length check then usually fails too.
        EXPECT_TRUE(r.added);
        EXPECT_EQ(r.flow_status, ZEF_SUCCESS);
        // A chain of two means that rate took itself out, which run() still counts as added.
        if (noop)
            *noop = r.length == 2; // source and sink alone
        if (clips)
            *clips = r.clips;
        return r.out;
    }
};

// Makes n frames, not n samples. Channel c starts c radians later in phase than channel 0, so
// channels differ and a mix-up between them can't go unnoticed. Keep amp at 1 or below, because a
// larger one would exceed the 32-bit sample range in the cast.
std::vector<zef_sample_t> tone(size_t n, double freq, double rate, double amp, double phase,
                               unsigned channels = 1)
{
    std::vector<zef_sample_t> v(n * channels);
    for (size_t i = 0; i < n; ++i)
        for (unsigned c = 0; c < channels; ++c)
            v[i * channels + c] = static_cast<zef_sample_t>(std::lrint(
                amp * 2147483647.0 * std::sin(2 * pi * freq * double(i) / rate + phase + c)));
    return v;
}

// Angles are computed from the absolute sample index, so the phase refers to sample 0 even when
// the fitted window starts later. That is what lets a test compare it directly with the phase
// given to tone().
struct fit {
    double amplitude;   // relative to full scale
    double phase;       // of the sine at sample 0
    double residual_db; // rms of what the tone leaves, relative to the tone's rms
};

// Least-squares fit of a sine of known frequency to y[from, to).
fit fit_tone(std::vector<zef_sample_t> const &y, double freq, double rate, size_t from, size_t to,
             unsigned channels = 1, unsigned channel = 0)
{
    // Sums for the two normal equations of v = a sin w + b cos w: the products of the basis
    // functions with each other, and of the samples with each basis function.
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (size_t i = from; i < to; ++i) {
        double const w = 2 * pi * freq * double(i) / rate, s = std::sin(w), c = std::cos(w);
        double const v = y[i * channels + channel] / 2147483647.0;
        ss += s * s, cc += c * c, sc += s * c, ys += v * s, yc += v * c;
    }
    // The determinant comes close to 0 when sine and cosine can't be told apart over the window,
    // for example at a frequency of 0 or of half the rate, so such tones can't be fitted.
    double const det = ss * cc - sc * sc;
    double const a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det; // a sin + b cos
    double res = 0;
    // A second pass is needed because the residual depends on a and b, which are known only after
    // the first pass has seen the whole window.
    for (size_t i = from; i < to; ++i) {
        double const w = 2 * pi * freq * double(i) / rate;
        double const e =
            y[i * channels + channel] / 2147483647.0 - a * std::sin(w) - b * std::cos(w);
        res += e * e;
    }
    // a sin w + b cos w equals hypot(a, b) sin(w + atan2(b, a)), which gives the amplitude here
    // and the phase in the result.
    double const amp = std::hypot(a, b);
    double const rms = std::sqrt(res / double(to - from));
    // A sine's rms is its amplitude divided by the square root of 2. The tiny addend keeps the
    // logarithm finite when the fit leaves nothing at all.
    return {amp, std::atan2(b, a), 20 * std::log10(rms / (amp / std::sqrt(2.0)) + 1e-300)};
}

// The reference is a constant at full scale, so a full-scale sine measures about -3 dB. Silence
// gives -3000 dB instead of minus infinity, which still compares as below a limit.
double rms_db(std::vector<zef_sample_t> const &y, size_t from, size_t to)
{
    double s = 0;
    for (size_t i = from; i < to; ++i)
        s += double(y[i]) * y[i];
    return 10 * std::log10(s / double(to - from) / (2147483647.0 * 2147483647.0) + 1e-300);
}

// ---- Length, alignment, pass band, rejection ---------------------------------

struct tone_case {
    double in_rate, out_rate;
    char const *quality;
    double freq;         // in the pass band
    double max_residual; // dB
    bool linear_phase;
};

// Each case sends one tone through a conversion and fits the same frequency to the output at the
// new rate; whatever the fit leaves over is noise, images or aliases.
class RateTone : public Rate, public ::testing::WithParamInterface<tone_case> {};

TEST_P(RateTone, ExactLengthNoDelayFlatAndClean)
{
    auto const &c = GetParam();
    size_t const n = 24000;
    double const amp = 0.5, phase = 0.3;
    std::vector<std::string> args = {"rate"};
    // An empty quality string stands for no option, which tests the default quality; passing it on
    // as an argument would make it the rate.
    if (*c.quality)
        args.push_back(c.quality);
    auto const out = run(tone(n, c.freq, c.in_rate, amp, phase), 1, c.in_rate, c.out_rate, args);
    // The length is rounded to the nearest sample: 24000 samples from 44100 to 48000 Hz give
    // 26122.45, so 26122 are expected. The check is an ASSERT because the window below is derived
    // from this length.
    size_t const want = static_cast<size_t>(double(n) * c.out_rate / c.in_rate + .5);
    ASSERT_EQ(out.size(), want);
    // Only the middle half is fitted, as the tone starts and stops abruptly and the filters smear
    // those edges over nearby samples.
    auto const f = fit_tone(out, c.freq, c.out_rate, want / 4, want * 3 / 4);
    // The gain is compared with the input's amplitude, so a tone of 0.5 has to come out within
    // 0.01 dB of 0.5.
    EXPECT_NEAR(20 * std::log10(f.amplitude / amp), 0, 0.01);
    EXPECT_LT(f.residual_db, c.max_residual);
    if (getenv("RATE_TEST_VERBOSE"))
        printf("%g->%g %s %g Hz: gain %.6f dB, residual %.1f dB, phase error %.3g\n", c.in_rate,
               c.out_rate, c.quality, c.freq, 20 * std::log10(f.amplitude / amp), f.residual_db,
               f.phase - phase);
    // A delay of one output sample would shift a 1500 Hz tone at 8000 Hz by 1.18 radians, far
    // beyond the tolerance, so this also proves that the filters' delay is removed. Cases marked
    // false may shift the phase and are checked for level and residue only.
    if (c.linear_phase) { // the output's sine starts where the input's does
        EXPECT_NEAR(f.phase, phase, 1e-5);
    }
}

// Rejections: -q about 30 dB at Fs/4; -l and -m 96 dB; -h 120 dB; -v 168 dB.
INSTANTIATE_TEST_SUITE_P(
    Conversions, RateTone,
    ::testing::Values(tone_case{44100, 48000, "", 20000, -118,
                                true}, // image folds back at 23.9 kHz
                      tone_case{48000, 44100, "", 9000, -118, true},
                      tone_case{96000, 44100, "", 9000, -118, true},
                      tone_case{8000, 44100, "", 3600, -118, true},
                      tone_case{44100, 8000, "", 1500, -118, true},
                      tone_case{22050, 44100, "", 10000, -118, true},
                      tone_case{48000, 24000, "", 9000, -118, true},
                      tone_case{44100, 48000, "-v", 20000, -160, true},
                      tone_case{48000, 44100, "-v", 9000, -160, true},
                      tone_case{8000, 44100, "-v", 3600, -160, true},
                      tone_case{96000, 44100, "-v", 9000, -160, true},
                      tone_case{44100, 48000, "-m", 5000, -94, true},
                      tone_case{44100, 48000, "-l", 5000, -94, true},
                      tone_case{48000, 44100, "-l", 5000, -94, true},
                      tone_case{8000, 8001, "-m", 2000, -94, true},
                      tone_case{44100, 47999, "", 9000, -118, true},    // interpolated phases
                      tone_case{44100, 47999, "-t", 9000, -118, true},  // extended-precision clock
                      tone_case{48000, 44100, "-s", 21500, -118, true}, // steep: 99% band
                      tone_case{96000, 44100, "-u", 9000, -170, true},
                      tone_case{44100, 48000, "-M", 9000, -118, false},
                      tone_case{48000, 44100, "-I", 9000, -118, false},
                      tone_case{44100, 48000, "-q", 1000, -60, false}),
    test_support::param_name{});

struct reject_case {
    double in_rate, out_rate;
    char const *quality;
    double freq;      // beyond the output band
    double max_level; // dB full scale
};

// Here the tone must vanish, so there is nothing to fit, and the level of everything that comes
// out is measured instead.
class RateReject : public Rate, public ::testing::WithParamInterface<reject_case> {};

TEST_P(RateReject, ToneBeyondTheNewBandIsRemoved)
{
    auto const &c = GetParam();
    size_t const n = 24000;
    std::vector<std::string> args = {"rate"};
    if (*c.quality)
        args.push_back(c.quality);
    // A sine of amplitude 0.9 has an rms of about -3.9 dB, so a limit of -121 dB asks for roughly
    // 117 dB of attenuation.
    auto const out = run(tone(n, c.freq, c.in_rate, 0.9, 0), 1, c.in_rate, c.out_rate, args);
    // The abrupt start and end of the tone contain frequencies inside the new band, which rightly
    // pass; the outer quarters are left out for that reason.
    double const level = rms_db(out, out.size() / 4, out.size() * 3 / 4);
    EXPECT_LT(level, c.max_level);
    if (getenv("RATE_TEST_VERBOSE"))
        printf("%g->%g %s %g Hz: %.1f dB\n", c.in_rate, c.out_rate, c.quality, c.freq, level);
}

INSTANTIATE_TEST_SUITE_P(Conversions, RateReject,
                         ::testing::Values(reject_case{48000, 44100, "", 23000, -121},
                                           reject_case{96000, 44100, "", 30000, -121},
                                           reject_case{96000, 44100, "-v", 30000, -169},
                                           reject_case{44100, 8000, "", 6000, -121},
                                           reject_case{48000, 24000, "", 13000, -121},
                                           reject_case{48000, 44100, "-m", 23000, -97},
                                           reject_case{48000, 44100, "-l", 22050, -97}),
                         test_support::param_name{});

TEST_F(Rate, DcPassesAtUnitGainAndShortInputsKeepTheirLength)
{
    // Lengths are rounded to the nearest here too: 7 samples become 7.62 and so 8, while 1 and 2
    // keep their count and 0 has to end without any output.
    for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(7), size_t(1000)}) {
        std::vector<zef_sample_t> in(n, 1 << 28);
        auto const out = run(in, 1, 44100, 48000, {"rate"});
        ASSERT_EQ(out.size(), static_cast<size_t>(double(n) * 48000 / 44100 + .5)) << n;
    }
    std::vector<zef_sample_t> in(20000, 1 << 28);
    auto const out = run(in, 1, 48000, 44100, {"rate"});
    // The output has 18375 samples, so this range stays clear of the filter's run-in and run-out
    // at both ends. The tolerance is about 268 sample units around 268435456.
    for (size_t i = 5000; i < 15000; ++i)
        ASSERT_NEAR(out[i], 1 << 28, (1 << 28) * 1e-6) << i; // within the ripple
}

TEST_F(Rate, ChannelsShareTheFiltersAndStayApart)
{
    // Two channels with different phases; each must come out like the mono run.
    size_t const n = 12000;
    // The left channel starts at a phase of 0.2 and the right one at 1.2.
    auto const stereo = tone(n, 5000, 44100, 0.5, 0.2, 2);
    std::vector<zef_sample_t> left(n), right(n);
    for (size_t i = 0; i < n; ++i)
        left[i] = stereo[2 * i], right[i] = stereo[2 * i + 1];
    // A block of 3000 samples is 1500 stereo frames, while the mono runs get 8192 frames at a
    // time, so the comparison covers different block boundaries as well.
    auto const out = run(stereo, 2, 44100, 48000, {"rate"}, nullptr, 3000);
    auto const l = run(left, 1, 44100, 48000, {"rate"});
    auto const r = run(right, 1, 44100, 48000, {"rate"});
    ASSERT_EQ(out.size(), 2 * l.size());
    // Exact equality holds only if both channels do the same arithmetic as a mono run and none of
    // them alters filter data that the other uses.
    for (size_t i = 0; i < l.size(); ++i) {
        ASSERT_EQ(out[2 * i], l[i]) << i;
        ASSERT_EQ(out[2 * i + 1], r[i]) << i;
    }
}

TEST_F(Rate, BlockSizesDoNotChangeTheOutput)
{
    auto const in = tone(10000, 3000, 8000, 0.5, 0);
    auto const a = run(in, 1, 8000, 44100, {"rate"}, nullptr, 8192);
    // With 17 samples per block the stages are often called with too little input to go on, and
    // must keep their state between calls so that no sample is lost or repeated.
    auto const b = run(in, 1, 8000, 44100, {"rate"}, nullptr, 17);
    ASSERT_EQ(a.size(), b.size());
    // Stops at the first difference and prints its index, which is more use than two whole
    // vectors.
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(a[i], b[i]) << i;
    EXPECT_EQ(a, b);
}

TEST_F(Rate, OvershootBeyondFullScaleIsClippedAndCounted)
{
    std::vector<zef_sample_t> in(8000);
    // A full-scale square wave that changes sign every 20 samples. Removing its upper harmonics
    // makes the output overshoot at the edges, beyond what a sample can hold.
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = (i / 20) % 2 ? ZEF_SAMPLE_MAX : ZEF_SAMPLE_MIN;
    uint64_t clips = 0;
    auto const out = run(in, 1, 44100, 48000, {"rate"}, &clips);
    EXPECT_GT(clips, 0u);
    // Each clipped sample must sit exactly on one of the two limits and be counted once. The
    // equality also relies on no other sample of this signal landing on a limit by itself.
    EXPECT_EQ(std::count(out.begin(), out.end(), ZEF_SAMPLE_MAX) +
                  std::count(out.begin(), out.end(), ZEF_SAMPLE_MIN),
              long(clips));
}

TEST_F(Rate, EqualRatesLeaveTheEffectOut)
{
    bool noop = false;
    // The output is compared with this tone bit for bit, which a pass through filters would not
    // survive.
    auto const in = tone(1000, 1000, 44100, 0.5, 0);
    auto const out = run(in, 1, 44100, 44100, {"rate"}, nullptr, 8192, &noop);
    EXPECT_TRUE(noop);
    EXPECT_EQ(out, in);
    EXPECT_TRUE(std::any_of(g_messages.begin(), g_messages.end(), [](message const &m) {
        return m.text == "has no effect in this configuration";
    }));
}

// Ratios up to 4096 either way keep their exact length, also when the chain
// hands the output on in small steps (the drain and the flow make only what
// fits); beyond that the rates are refused at start.
TEST_F(Rate, LargeRatiosKeepTheirLengthAndBeyondThemAreRefused)
{
    std::vector<zef_sample_t> const in(12, 1 << 20);
    // The small block is far below the 4096 outputs that one input sample produces going up, so a
    // single input has to be handed on over many calls. Going down, 4096 inputs have to be
    // gathered for each output.
    for (size_t block : {size_t(8192), size_t(17)}) {
        auto const up = run(in, 1, 10, 40960, {"rate"}, nullptr, block);
        EXPECT_EQ(up.size(), 12u * 4096) << block;
        auto const down = run(std::vector<zef_sample_t>(4096 * 3, 1 << 20), 1, 40960, 10, {"rate"},
                              nullptr, block);
        EXPECT_EQ(down.size(), 3u) << block;
    }
    struct refused {
        double in_rate, out_rate;
        char const *text;
    };
    for (refused const &c :
         {refused{1, 48000,
                  "can't convert 1Hz to 48000Hz: the rates may differ by a factor of "
                  "4096 at most"},
          refused{8000, 1e15,
                  "can't convert 8000Hz to 1e+15Hz: the rates may differ by a "
                  "factor of 4096 at most"},
          refused{1e300, 8000,
                  "can't convert 1e+300Hz to 8000Hz: the rates may differ by a "
                  "factor of 4096 at most"}}) {
        // Without this, a message left by the previous case could satisfy the search below.
        g_messages.clear();
        // The chain is set up by hand because the fixture's run() expects the effect to be added,
        // and here it must not be.
        chain_runner::setup s;
        s.rate = c.in_rate;
        s.out_rate = c.out_rate;
        s.channels = 1;
        chain_runner::result const r = chain_runner::run({{"rate", {}}}, in, s);
        EXPECT_FALSE(r.added) << c.text;
        EXPECT_TRUE(std::any_of(g_messages.begin(), g_messages.end(), [&](message const &m) {
            return m.text == c.text;
        })) << c.text;
    }
}

// ---- Stage plans (from the design's debug lines) -----------------------------

struct plan_case {
    double in_rate, out_rate;
    char const *quality;
    std::vector<std::string> lines; // substrings of the debug lines, in order
};

class RatePlan : public Rate, public ::testing::WithParamInterface<plan_case> {};

TEST_P(RatePlan, StagesAsDesigned)
{
    auto const &c = GetParam();
    // The design is read from messages of level 4, so the verbosity has to be raised before the
    // chain starts.
    zef_get_globals()->verbosity = 4;
    std::vector<std::string> args = {"rate"};
    if (*c.quality)
        args.push_back(c.quality);
    // The samples that come out don't matter here; the run is needed only because the stages are
    // planned when the effect starts.
    run(tone(100, 1000, c.in_rate, 0.1, 0), 1, c.in_rate, c.out_rate, args);
    std::string const debug = texts_at(4);
    size_t pos = 0;
    // Each search begins behind the previous match, so listing "preload=" twice demands two
    // separate occurrences rather than finding the same one again.
    for (auto const &l : c.lines) {
        size_t const at = debug.find(l, pos);
        ASSERT_NE(at, std::string::npos) << "missing '" << l << "' in\n" << debug;
        pos = at + l.size();
    }
    // The ordered search ignores surplus text, so an extra stage would slip through without this
    // count.
    size_t const stages =
        size_t(std::count_if(g_messages.begin(), g_messages.end(), [](message const &m) {
            return m.text.find("preload=") != std::string::npos;
        }));
    EXPECT_EQ(stages, std::count_if(c.lines.begin(), c.lines.end(),
                                    [](std::string const &l) {
                                        return l.find("preload=") != std::string::npos;
                                    }))
        << debug;
}

// The phase counts follow from the reduced ratio. 44100 to 48000 Hz is 160/147; the 2/1 stage
// takes out a factor of 2 and leaves 80/147, hence 80 phases. 48000 to 44100 Hz is 147/160, which
// leaves 147/320 and so 147 phases. 8000 to 8001 Hz would need thousands of phases, so its plan
// interpolates coefficients instead.
INSTANTIATE_TEST_SUITE_P(
    Plans, RatePlan,
    ::testing::Values(
        plan_case{22050, 44100, "", {" 2/1", "preload="}},
        plan_case{48000, 24000, "", {" 1/2", "preload="}},
        plan_case{44100, 48000, "", {" 2/1", "phases=80 coef_interp=0", "preload=", "preload="}},
        plan_case{44100, 48000, "-m", {" 2/1", "fir_len=11 phases=80 ", "preload=", "preload="}},
        plan_case{48000, 44100, "", {" 2/1", "phases=147 coef_interp=0", "preload=", "preload="}},
        plan_case{96000, 44100, "", {" 1/1", "phases=147 coef_interp=0", "preload=", "preload="}},
        plan_case{44100,
                  8000,
                  "",
                  {" 1/1", "phases=160 coef_interp=0", "preload=", "preload=", "preload="}},
        plan_case{8000,
                  44100,
                  "",
                  {" 2/1", "phases=441 coef_interp=0", " 4/1", "preload=", "preload=", "preload="}},
        plan_case{8000, 8001, "-m", {" 2/1", "coef_interp=1", "preload=", "preload="}}),
    test_support::param_name{});

// ---- Options ---------------------------------------------------------------

TEST_F(Rate, RateArgumentAndItsErrors)
{
    double rate = 0;
    EXPECT_EQ(options({"rate", "48k"}, &rate), ZEF_SUCCESS);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(options({"rate", "-v", "-s", "-I", "22050"}, &rate), ZEF_SUCCESS);
    EXPECT_EQ(rate, 22050);
    // The rate may be left out; parsing succeeds and the chain then supplies the output rate, as
    // most tests here do.
    EXPECT_EQ(options({"rate"}), ZEF_SUCCESS);
    for (char const *bad : {"0", "48x", "abc"}) {
        g_messages.clear();
        EXPECT_EQ(options({"rate", bad}), ZEF_EOF) << bad;
        // Searching backwards from position 0 can match only at the start, so the usage must be
        // the first failure text.
        EXPECT_EQ(texts_at(1).rfind("usage: [-q|-l|-m|-h|-v] [override-options] RATE[k]\n", 0), 0u)
            << bad << ": " << texts_at(1);
    }
    EXPECT_EQ(options({"rate", "44100", "48000"}), ZEF_EOF);
}

TEST_F(Rate, OptionErrorsWithTheirMessages)
{
    struct Case {
        std::vector<std::string> args;
        std::string first; // the first failure message
        bool usage;        // followed by the usage
    };
    // The bounds of -R are those of -d in decibels, at 6.0206 dB per bit: 15 bits make 90.309 and
    // 33 bits 198.68. Cases with usage set to false are options that are valid one by one but
    // clash with each other or with the quality level.
    std::vector<Case> const cases = {
        {{"-q", "-b", "90"}, "override options not allowed with this quality level", false},
        {{"-l", "-M"}, "override options not allowed with this quality level", false},
        {{"-q", "-d", "20"}, "override options not allowed with this quality level", false},
        {{"-b", "90", "-B", "90"}, "conflicting bandwidth options", false},
        {{"-a", "-b", "80"}, "minimum allowed 3dB bandwidth with aliasing is 85%", false},
        {{"-a", "-B", "70"}, "minimum allowed bandwidth with aliasing is 74%", false},
        {{"-x"}, "unknown option `-x'", true},
        {{"-o"}, "unknown option `-o'", true},
        {{"-1"}, "unknown option `-1'", true},
        {{"-b", "50"}, "parameter `bw_3dB_pc' must be between 74 and 99.7", true},
        {{"-b", "x"}, "parameter `bw_3dB_pc' must be between 74 and 99.7", true},
        {{"-p", "101"}, "parameter `p->phase' must be between 0 and 100", true},
        {{"-B", "99.6"}, "parameter `p->bw_0dB_pc' must be between 53 and 99.5", true},
        {{"-A", "84"}, "parameter `p->anti_aliasing_pc' must be between 85 and 100", true},
        {{"-d", "34"}, "parameter `p->bit_depth' must be between 15 and 33", true},
        {{"-Q", "8"}, "parameter `quality' must be between 0 and 7", true},
        {{"-i", "3"}, "parameter `p->coef_interp' must be between -1 and 2", true},
        {{"-c", "99"}, "parameter `p->max_coefs_size' must be between 100 and 2.14748e+09", true},
        // rejections beyond 15..33 bits are refused, not asserted against
        {{"-R", "90.2"}, "parameter `rej' must be between 90.309 and 198.68", true},
        {{"-R", "199"}, "parameter `rej' must be between 90.309 and 198.68", true},
        // numbers are decimal, as for every effect
        {{"-p", "0x20"}, "parameter `p->phase' must be between 0 and 100", true},
        {{"-c", "0x100"},
         "parameter `p->max_coefs_size' must be between 100 and 2.14748e+09",
         true},
        {{"-i", "0x1"}, "parameter `p->coef_interp' must be between -1 and 2", true},
        {{"-p", "inf"}, "parameter `p->phase' must be between 0 and 100", true},
        {{"-d", ""}, "parameter `p->bit_depth' must be between 15 and 33", true},
    };
    for (auto const &c : cases) {
        g_messages.clear();
        std::vector<std::string> args = {"rate"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // A valid rate closes the argument list, so the failure has to come from the options
        // before it.
        args.push_back("48k");
        EXPECT_EQ(options(args), ZEF_EOF) << c.first;
        std::string const fails = texts_at(1);
        // Compares the text up to the first line break, or all of it if there is none, so the
        // message must match as a whole and not only at its start.
        EXPECT_EQ(fails.substr(0, fails.find('\n')), c.first);
        // The leading line break makes sure that the usage counts only when it follows another
        // message.
        EXPECT_EQ(fails.find("\nusage: ") != std::string::npos, c.usage) << fails;
    }
}

TEST_F(Rate, AcceptedExtremesRun)
{
    // The limits of every numeric option start and convert.
    std::vector<std::vector<std::string>> const cases = {
        {"rate", "-R", "90.31"},
        {"rate", "-R", "198.67"},
        {"rate", "-d", "15"},
        {"rate", "-d", "33"},
        {"rate", "-b", "74"},
        {"rate", "-b", "99.7"},
        {"rate", "-B", "53"},
        {"rate", "-a", "-A", "85"},
        {"rate", "-p", "100"},
        {"rate", "-t", "-i", "2", "-c", "100"},
        {"rate", "-Q", "7", "-f", "-n"},
        {"rate", "-u"},
        {"rate", "-g"},
        {"rate", "-e"},
    };
    for (auto const &args : cases) {
        // 44100 to 47999 Hz has no small common ratio, so the options for interpolation and
        // coefficient size have something to act on. The 3000 samples become 3265.24 and so 3265.
        auto const out = run(tone(3000, 1000, 44100, 0.5, 0), 1, 44100, 47999, args);
        EXPECT_EQ(out.size(), static_cast<size_t>(3000.0 * 47999 / 44100 + .5)) << args[1];
    }
}

// ---- Stage kernels ------------------------------------------------------------

using zfi::rate::stage;

// Appends n equal values to the queue by writing straight into the space that reserve() returns,
// which adds them to the occupancy at once.
void fill(zfi::fifo &q, size_t n, double value)
{
    auto *p = static_cast<double *>(q.reserve(n));
    std::fill(p, p + n, value);
}

TEST(RateStage, HalfBandHalvesAndKeepsUnitGain)
{
    auto const &f = zfi::rate::half_firs[0];
    stage s;
    s.queue.create(sizeof(double));
    s.fn = f.fn;
    // These fields tell the kernel how much of the queue is history and look-ahead; only what lies
    // beyond pre_post counts as new input.
    s.pre = s.preload = 2 * f.num_coefs;
    s.pre_post = 4 * f.num_coefs;
    fill(s.queue, size_t(s.pre_post) + 5, 1.0); // 5 samples beyond the look-ahead
    zfi::fifo out;
    out.create(sizeof(double));
    s.fn(&s, &out);
    // Five new samples at two per output give three outputs, rounded up. They use up six samples,
    // so the queue ends one short of pre_post and the next call starts at the right place.
    ASSERT_EQ(out.occupancy(), 3u);
    EXPECT_EQ(s.queue.occupancy(), size_t(s.pre_post) + 5 - 6);
    auto const *y = static_cast<double const *>(out.read_ptr());
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(y[i], 1, 1e-6); // 0.5 + 2 * sum of the odd taps
}

TEST(RateStage, ExactPhasesStepAndKeepTheirRemainder)
{
    // One tap per phase whose coefficient is the phase number: the output
    // of a constant 1 input is the phase the clock selected.
    std::vector<double> coefs(80);
    for (int p = 0; p < 80; ++p)
        coefs[size_t(p)] = p;
    zfi::rate::shared_filters shared{};
    shared.poly_fir_coefs = coefs.data();
    auto const run = [&](std::vector<int> const &chunks) {
        stage s;
        s.queue.create(sizeof(double));
        // This kernel is called directly with a hand-made stage, so the fields it reads have to be
        // set here and not by the planner.
        s.fn = zfi::rate::poly_firs[0].interp[0].fn; // the variable exact-phase kernel
        s.shared = &shared;
        s.n = 1;
        s.L = 80;
        // The whole part of the step sits in the upper 32 bits. It counts in units of 1/80 input
        // sample, so each output moves on by 147/80 = 1.8375 inputs.
        s.step = uint64_t(147) << 32;
        s.out_in_ratio = 80.0 / 147;
        zfi::fifo out;
        out.create(sizeof(double));
        // The same stage serves all chunks, so the clock position left by one call is where the
        // next one starts.
        for (int c : chunks) {
            fill(s.queue, size_t(c), 1.0);
            s.fn(&s, &out);
        }
        auto const *y = static_cast<double const *>(out.read_ptr());
        // Copies the values out, because the queue and its memory end with the lambda.
        return std::vector<double>(y, y + out.occupancy());
    };
    auto const whole = run({1470});
    ASSERT_EQ(whole.size(), 800u); // one output per 147/80 inputs
    // Output i lies at 147 i / 80 inputs, and the phase is the remainder: 0, then 67, then 294 %
    // 80 = 54.
    for (size_t i = 0; i < whole.size(); ++i)
        ASSERT_EQ(whole[i], double(i * 147 % 80)) << i;
    // The chunks add up to 1470 as well. If the remainder were dropped between calls, the phases
    // would start again at 0 after the first chunk.
    EXPECT_EQ(run({1, 100, 7, 500, 862}), whole);
}

TEST(RateStage, FixedPointClockSelectsPhaseAndFraction)
{
    // 256 phases, one tap, order 1: coefficient = 1000 x + phase.
    std::vector<double> coefs(512);
    for (int p = 0; p < 256; ++p)
        coefs[size_t(2 * p)] = 1000, coefs[size_t(2 * p + 1)] = p;
    // The slope comes before the constant in each pair, the order in which the kernel evaluates
    // them. Mixing them up would give 64128 instead of 628 for the second output.
    zfi::rate::shared_filters shared{};
    shared.poly_fir_coefs = coefs.data();
    stage s;
    s.queue.create(sizeof(double));
    s.fn = zfi::rate::poly_firs[0].interp[1].fn; // order 1, variable taps
    s.shared = &shared;
    s.n = 1;
    s.phase_bits = 8;
    // The lower 32 bits are the fraction of an input sample. Its top 8 bits select the phase and
    // the 24 bits below give x.
    s.at = uint64_t(1) << 31;                           // half-way: phase 128 with x = 0
    s.step = (uint64_t(1) << 32) + (uint64_t(1) << 23); // 1 + 1/512
    s.out_in_ratio = 1;
    fill(s.queue, 2, 1.0);
    zfi::fifo out;
    out.create(sizeof(double));
    s.fn(&s, &out);
    ASSERT_EQ(out.occupancy(), 2u);
    auto const *y = static_cast<double const *>(out.read_ptr());
    EXPECT_EQ(y[0], 128);
    EXPECT_EQ(y[1], 128 + 1000 * 0.5); // fraction 2^31 + 2^23: phase 128, x = 1/2
    EXPECT_EQ(s.queue.occupancy(), 0u);
    // The clock has passed two whole inputs, which were taken from the queue and so leave the
    // upper half at 0. Only the two fractions of 2^23 remain on top of the start.
    EXPECT_EQ(s.at, (uint64_t(1) << 31) + 2 * (uint64_t(1) << 23));
}

} // namespace
