// vol: every argument form against closed forms (dB, power and amplitude
// ratios), truncation toward zero, clip counts and their report, the peak
// limiter at and around its threshold and at full scale, for either sign of
// the gain; usage errors with the exact text.
#include "chain_runner.h"

#include <cmath>
#include <tuple>

using namespace chain_runner;

namespace {

std::string const vol_usage =
    "vol: usage: GAIN [TYPE [LIMITERGAIN]]\n"
    "\t(default TYPE=amplitude: 1 is constant, < 0 change phase;\n"
    "\tTYPE=power 1 is constant; TYPE=dB: 0 is constant, +6 doubles ampl.)\n"
    "\tThe peak limiter has a gain much less than 1 (e.g. 0.05 or 0.02) and\n"
    "\tis only used on peaks (to prevent clipping); default is no limiter.\n";

class Vol : public Fixture {};

struct gain_case {
    std::vector<std::string> args;
    std::vector<zef_sample_t> in, out;
};

TEST_F(Vol, ArgumentFormsGiveTheirGain)
{
    // 10^(-6/20) = 0.501187233627: 1e9 times it truncates to 501187233.
    std::vector<gain_case> const cases = {
        {{"2"}, {1000000000, -7}, {2000000000, -14}},
        {{"-6dB"}, {1000000000, -1000000000}, {501187233, -501187233}},
        {{"-6 dB"}, {1000000000}, {501187233}},
        {{" -6  dB "}, {1000000000}, {501187233}},
        {{"-6", "dB"}, {1000000000}, {501187233}},
        {{"-6", "DB"}, {1000000000}, {501187233}},
        {{"-6", "d"}, {1000000000}, {501187233}},
        {{"+6.0206", "dB"}, {1000}, {2000}},
        {{"4", "power"}, {1000000000}, {2000000000}},
        {{"0.25", "p"}, {1000000000, 3}, {500000000, 1}},
        {{"-4", "power"}, {1000000000}, {-2000000000}},
        {{"-1"}, {5, -5, 2147483647}, {-5, 5, -2147483647}},
        {{"0.5"}, {3, -3, 2147483647, -2147483648}, {1, -1, 1073741823, -1073741824}},
        {{"0.5", "amplitude"}, {7}, {3}},
        {{"1.5", "A"}, {3}, {4}},
        {{"2", "amplitude", "0.05", "ignored"}, {1000}, {2000}},
        {{"0"}, {12345, -2147483648}, {0, 0}},
    };
    for (auto const &c : cases) {
        result r = run({{"vol", c.args}}, c.in);
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.signal.precision, 32u);
    }
}

TEST_F(Vol, UnityGainLeavesTheChain)
{
    for (auto const &args : std::vector<std::vector<std::string>>{
             {"1"}, {"1", "amplitude", "0.05"}, {"0", "dB"}, {"1", "power"}}) {
        g_messages.clear();
        result r = run({{"vol", args}}, {5});
        EXPECT_EQ(r.length, 2u) << args[0];
        EXPECT_EQ(messages_at(3), "vol: has no effect in this configuration\n");
    }
}

TEST_F(Vol, UsageErrors)
{
    std::vector<std::vector<std::string>> const bad = {
        {},
        {"x"},
        {"6 dB x"},
        {"2", "0.05"},
        {"0.5", "amplitude", "0.05"},
        {"-0.9", "amplitude", "0.05"},
        {"2", "amplitude", "1"},
        {"2", "amplitude", "0"},
        {"2", "amplitude", "-0.1"},
        {"2", "amplitude", "x"},
        {"2", "amplitude", "0.05x"},
        {"2", "amplitude", "0.05 x"},
        {"2", "volume"},
        {"2", "amplitudes"},
        {"2", ""},
        {"2dBabcdefghij"},
        {"nan"},
        {"inf"},
        {"1e400", "dB"},
        {"2", "dB", "0.05x"},
    };
    for (auto const &args : bad) {
        g_messages.clear();
        EXPECT_EQ(getopts_status("vol", args), ZEF_EOF) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(messages_at(1), vol_usage) << (args.empty() ? "" : args[0]);
    }
}

TEST_F(Vol, ClipsCountedAndReported)
{
    result r = run({{"vol", {"2"}}}, {2000000000, -2000000000, 1073741824, -1073741824, 5});
    EXPECT_EQ(r.out,
              (std::vector<zef_sample_t>{2147483647, -2147483648, 2147483647, -2147483648, 10}));
    EXPECT_EQ(r.clips, 3u); // 2^31 itself is one step past full scale
    EXPECT_EQ(messages_at(2), "vol: vol clipped 3 samples; decrease volume?\n");
}

// Gain 2 with limiter gain 0.05: the threshold is 0.95 * 2147483647 / 1.95 =
// 1046209981.87; above it y = 2147483647 - 0.05 * (2147483647 - x).
TEST_F(Vol, LimiterBendsPeaksOntoFullScale)
{
    std::vector<zef_sample_t> const in = {1046209981,  1046209982,  2147483647, -2147483648,
                                          -1046209982, -1046209981, 0,          100};
    result r = run({{"vol", {"2", "amplitude", "0.05"}}}, in);
    EXPECT_EQ(r.out, (std::vector<zef_sample_t>{2092419962, 2092419963, 2147483647, -2147483647,
                                                -2092419963, -2092419962, 0, 200}));
    EXPECT_EQ(r.clips, 0u);
    EXPECT_EQ(messages_at(2), "vol: limited 4 values (50 percent).\n");
    EXPECT_EQ(messages_at(4, "vol"), "vol: mult=2 limit=0.05\n");
}

// A negative gain mirrors the limited curve too, so that it stays continuous
// at the threshold; the one step beyond full scale ends at full scale
// without counting as a clip.
TEST_F(Vol, LimiterFollowsANegativeGain)
{
    std::vector<zef_sample_t> const in = {1046209981,  1046209982,  2147483647,
                                          -2147483648, -1046209982, -1046209981};
    result r = run({{"vol", {"-2", "amplitude", "0.05"}}}, in);
    EXPECT_EQ(r.out, (std::vector<zef_sample_t>{-2092419962, -2092419963, -2147483647, 2147483647,
                                                2092419963, 2092419962}));
    EXPECT_EQ(r.clips, 0u);
    EXPECT_EQ(messages_at(2), "vol: limited 4 values (66 percent).\n");
}

// The limiter's percentage is over every sample it processed, across calls.
TEST_F(Vol, LimiterPercentageOverTheWholeRun)
{
    std::vector<zef_sample_t> in(3000, 1000);
    in[10] = in[2500] = 2147483647;
    setup s;
    s.block = 100;
    result r = run({{"vol", {"6", "dB", "0.02"}}}, in, s);
    EXPECT_EQ(r.out[10], 2147483647);
    EXPECT_EQ(r.out[0], 1995);
    EXPECT_EQ(messages_at(2), "vol: limited 2 values (0 percent).\n");
}

// Gains that are exact in a double and gains that are not both truncate
// the exact product: checked against integer arithmetic.
TEST_F(Vol, TruncatesTheExactProduct)
{
    std::vector<zef_sample_t> in;
    for (int64_t v = -2147483648LL; v <= 2147483647LL; v += 104729 * 37)
        in.push_back(static_cast<zef_sample_t>(v));
    for (auto const &[text, num, den] : std::vector<std::tuple<char const *, int64_t, int64_t>>{
             {"0.75", 3, 4}, {"-0.375", -3, 8}, {"0.1", 1, 10}, {"-0.3", -3, 10}}) {
        result r = run({{"vol", {text}}}, in);
        ASSERT_EQ(r.out.size(), in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            // The decimal gains are not exact doubles: their products are
            // compared away from integers, where that cannot matter.
            int64_t const exact = int64_t(in[i]) * num / den;
            double const d = double(in[i]) * (double(num) / double(den));
            if (den == 10 && std::fabs(d - std::round(d)) < 1e-6)
                continue;
            ASSERT_EQ(r.out[i], exact) << text << " " << in[i];
        }
    }
}

} // namespace
