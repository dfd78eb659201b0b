// stretch: the sizes its debug text shows, the overlap-add against a direct
// model of faded segments taken every ishift samples and laid down every
// oshift, the length it gives, full-scale clipping, and the refusals of
// factors, windows and steps that would trip it or never end.
#include "chain_runner.h"
#include "support/case_name.h"

#include <cmath>
#include <string>
#include <vector>

using namespace chain_runner;

namespace {

class Stretch : public Fixture {};

std::string const usage = "stretch: usage: factor [window fade shift fading]\n"
                          "       (expansion, frame in ms, lin/..., unit<1.0, unit<0.5)\n"
                          "       (defaults: 1.0 20 lin ...)\n";

TEST_F(Stretch, DebugTextShowsTheSizes)
{
    zef_get_globals()->verbosity = 4;
    setup s;
    s.rate = 44100;
    run({{"stretch", {"2"}}}, std::vector<zef_sample_t>(100), s);
    EXPECT_EQ(messages_at(4, "stretch"),
              "stretch: start: (factor=2 segment=20 shift=0.8 overlap=0.2)\nstate=0\nsegment=882\n"
              "index=441\nishift=352\noindex=441\noshift=705\noverlap=176\n");
    // Without this the second comparison would also see the text of the first run.
    g_messages.clear();
    run({{"stretch", {"0.5"}}}, std::vector<zef_sample_t>(100), s);
    EXPECT_EQ(messages_at(4, "stretch"),
              "stretch: start: (factor=0.5 segment=20 shift=1 overlap=0.5)\nstate=0\nsegment=882\n"
              "index=441\nishift=882\noindex=441\noshift=441\noverlap=441\n");
}

// The sizes are in samples and written out by hand, so the model does not depend on the effect's
// own arithmetic. They have to agree with args at this rate.
struct model_case {
    std::vector<std::string> args;
    double rate;
    size_t segment, ishift, oshift, overlap;
};

class StretchModel : public Stretch, public testing::WithParamInterface<model_case> {};

// Segment k holds input samples k * ishift - segment/2 .. (zeros before the
// start and after the end) and is added, faded at both ends, at output
// position k * oshift - segment/2.
TEST_P(StretchModel, IsAnOverlapAddOfFadedSegments)
{
    model_case const &c = GetParam();
    size_t const frames = 20000;
    std::vector<zef_sample_t> in(frames);
    // A fixed generator with 32-bit wraparound gives the same noise on each run. Dividing by 8
    // keeps samples within 2^28, so the up to three segments that overlap (200 long, 80 apart)
    // cannot clip and spoil the comparison.
    uint32_t x = 99;
    for (auto &v : in) {
        x = x * 1664525u + 1013904223u;
        v = zef_sample_t(x) / 8;
    }
    setup s;
    s.rate = c.rate;
    result r = run({{"stretch", c.args}}, in, s);
    size_t const n = c.segment, f = c.overlap;
    // Falls from 1 at index 0 to 0 at f - 1; a fade of one sample is 1, as the formula would
    // divide 0 by 0.
    std::vector<double> coef(f);
    for (size_t i = 0; i < f; ++i)
        coef[i] = f == 1 ? 1 : double(f - 1 - i) / double(f - 1);
    // Reads coef backwards for the rise and forwards for the fall: weight(0) and weight(n - 1) are
    // 0, weight(n - f) is 1. With f = 0 neither branch is taken for i < n, so segments are laid
    // down unfaded.
    auto weight = [&](size_t i) {
        if (i < f)
            return coef[f - 1 - i];
        if (i >= n - f)
            return coef[f + i - n];
        return 1.0;
    };
    // The ratio of the whole steps, not the factor asked for: 64 / 42 is 1.524 where the argument
    // is 1.5. Over 20000 samples that difference counts.
    double const factor = double(c.oshift) / double(c.ishift);
    EXPECT_NEAR(double(r.out.size()), frames * factor, double(n + c.oshift));
    // The loop below stops one segment before the end; this makes sure it compares something.
    ASSERT_GT(r.out.size(), n);
    double worst = 0;
    size_t worst_at = 0;
    for (size_t y = 0; y + n < r.out.size(); ++y) {
        double sum = 0;
        long const g = long(y + n / 2); // position in the accumulator's frame
        // Starts at the first segment that can still reach g. The division may give one too early,
        // which the range check skips: with n = 882, steps of 705 and g = 1000, k = 0 gives i =
        // 1000, outside, and k = 1 gives i = 295. Signed types keep g - n from wrapping.
        for (long k = std::max(0L, (g - long(n)) / long(c.oshift)); k * long(c.oshift) <= g; ++k) {
            long const i = g - k * long(c.oshift);
            if (i < 0 || i >= long(n))
                continue;
            // Segment 0 starts half a segment before the input, so its first half is zeros.
            long const src = k * long(c.ishift) - long(n / 2) + i;
            if (src >= 0 && src < long(frames))
                sum += double(in[size_t(src)]) * weight(size_t(i));
        }
        if (std::fabs(sum - double(r.out[y])) > worst)
            worst = std::fabs(sum - double(r.out[y])), worst_at = y;
    }
    // Rounded to single precision before truncation.
    EXPECT_LE(worst, 512.0) << "at " << worst_at << " of " << r.out.size();
}

INSTANTIATE_TEST_SUITE_P(
    Factors, StretchModel,
    testing::Values(model_case{{"2"}, 44100, 882, 352, 705, 176},
                    model_case{{"0.5"}, 44100, 882, 882, 441, 441},
                    // 80 * (1 - 0.8) is just below 16
                    model_case{{"1.5", "10"}, 8000, 80, 42, 64, 15},
                    model_case{{"0.8", "25", "l", "0.5", "0.1"}, 8000, 200, 100, 80, 20},
                    model_case{{"3", "30", "lin", "1", "0"}, 8000, 240, 80, 240, 0}),
    test_support::param_name{});

TEST_F(Stretch, FullScaleClipsAndCounts)
{
    // A shift of 1 with factor 0.5 lays segments down every half segment, and a fading of 0 leaves
    // them at full weight. Two therefore add up at each position, to twice full scale.
    std::vector<zef_sample_t> in(4000, 2147483647);
    result r = run({{"stretch", {"0.5", "20", "l", "1", "0"}}}, in);
    EXPECT_GT(r.clips, 0u);
    EXPECT_EQ(r.out[100], 2147483647);
}

TEST_F(Stretch, FactorOneLeavesTheChain)
{
    // A chain of 2 is one without the stretch. A window given beside factor 1 makes no difference.
    result r = run({{"stretch", {}}}, {1, 2, 3});
    EXPECT_EQ(r.length, 2u);
    r = run({{"stretch", {"1", "30"}}}, {1, 2, 3});
    EXPECT_EQ(r.length, 2u);
}

struct error_case {
    std::vector<std::string> args;
    std::string messages;
};

class StretchErrors : public Stretch, public testing::WithParamInterface<error_case> {};

TEST_P(StretchErrors, ExactMessages)
{
    EXPECT_EQ(getopts_status("stretch", GetParam().args), ZEF_EOF);
    EXPECT_EQ(messages_at(1), GetParam().messages);
}

// Each row is refused at its last argument. Infinity from 1e999 counts as a bad value, while nan
// counts as a parse error. The shift ratio has to be above 0 and at most 1; 0.6 is too much for
// the fading ratio.
INSTANTIATE_TEST_SUITE_P(
    Arguments, StretchErrors,
    testing::Values(
        error_case{{"x"}, "stretch: error while parsing factor\n" + usage},
        error_case{{"nan"}, "stretch: error while parsing factor\n" + usage},
        error_case{{"0"}, "stretch: factor must be a positive number\n" + usage},
        error_case{{"-2"}, "stretch: factor must be a positive number\n" + usage},
        error_case{{"1e999"}, "stretch: factor must be a positive number\n" + usage},
        error_case{{"2", "x"}, "stretch: error while parsing window size\n" + usage},
        error_case{{"2", "0"}, "stretch: error while parsing window size\n" + usage},
        error_case{{"2", "-5"}, "stretch: error while parsing window size\n" + usage},
        error_case{{"2", "20", "cos"}, "stretch: error while parsing fade type\n" + usage},
        error_case{{"2", "20", "l", "x"}, "stretch: error while parsing shift ratio\n" + usage},
        error_case{{"2", "20", "l", "0"}, "stretch: error with shift ratio value\n" + usage},
        error_case{{"2", "20", "l", "1.5"}, "stretch: error with shift ratio value\n" + usage},
        error_case{{"2", "20", "l", "1", "x"},
                   "stretch: error while parsing fading ratio\n" + usage},
        error_case{{"2", "20", "l", "1", "0.6"},
                   "stretch: error with fading ratio value\n" + usage},
        error_case{{"2", "20", "l", "1", "-0.1"},
                   "stretch: error with fading ratio value\n" + usage}),
    test_support::param_name{});

// Steps of 0 samples would never use up the input or never end the output.
TEST_F(Stretch, StepsOfNothingAreRefused)
{
    // At 8000 Hz the default segment is 160 samples. Factor 1000 leaves an input step of at most
    // 0.16 and 0.001 an output step of at most 0.16, both cut to 0. Windows of 0.1 and 0.01 ms are
    // under one sample long themselves. The steps need the rate, so the refusal is looked for in
    // the chain and not in getopts.
    setup s;
    s.rate = 8000;
    for (auto const &args : std::vector<std::vector<std::string>>{
             {"1000"}, {"0.001"}, {"2", "0.1"}, {"0.5", "0.01"}}) {
        g_messages.clear();
        result r = run({{"stretch", args}}, {1, 2, 3}, s);
        EXPECT_FALSE(r.added) << args[0];
        EXPECT_NE(messages_at(1).find("gives steps of"), std::string::npos) << messages_at(1);
        EXPECT_NE(messages_at(1).find(usage), std::string::npos);
    }
}

} // namespace
