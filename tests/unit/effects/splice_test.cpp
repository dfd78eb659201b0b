// splice: the cross-fade lengths and curves on a closed form, the search
// finding a matching offset, identical faded regions coming out unchanged,
// a window filled by the very last input sample, the too-short warning.
#include "chain_runner.h"

#include <cmath>
#include <string>
#include <vector>

using namespace chain_runner;

namespace {

using samples = std::vector<zef_sample_t>;

class Splice : public Fixture {};

samples ramp(size_t n)
{
    samples v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = zef_sample_t(i * 1000);
    return v;
}

struct fade_case {
    char const *option;
    int type; // 0 half sine, 1 quarter sine, 2 triangular
};

class SpliceFades : public Splice, public ::testing::WithParamInterface<fade_case> {};

TEST_P(SpliceFades, WithoutLeewayTheOverlapIsCrossFaded)
{
    // At 1000 Hz, position 100 samples, excess 0.008 s: overlap 2 × 8 = 16
    // (16 + 4 rounded down to a multiple of 8), no search.
    samples const in = ramp(300);
    result r = run({{"splice", {GetParam().option, "100s,0.008,0"}}}, in, {.rate = 1000});
    size_t const N = 16, start = 100 - N;
    ASSERT_EQ(r.out.size(), in.size() - N);
    for (size_t i = 0; i < start; ++i)
        EXPECT_EQ(r.out[i], in[i]) << i;
    for (size_t k = 0; k < N; ++k) {
        double const t = double(k) / double(N);
        double f_in = t, f_out = 1 - t;
        if (GetParam().type == 0)
            f_in = 0.5 - 0.5 * std::cos(M_PI * t), f_out = 1 - f_in;
        else if (GetParam().type == 1)
            f_in = std::sin(M_PI / 2 * t), f_out = std::cos(M_PI / 2 * t);
        double const v = f_out * in[start + k] + f_in * in[start + N + k];
        EXPECT_EQ(r.out[start + k], zef_sample_t(std::lround(v))) << k;
    }
    for (size_t i = start + N; i < r.out.size(); ++i)
        EXPECT_EQ(r.out[i], in[i + N]) << i;
}

INSTANTIATE_TEST_SUITE_P(Curves, SpliceFades,
                         ::testing::Values(fade_case{"-h", 0}, fade_case{"-q", 1},
                                           fade_case{"-t", 2}),
                         [](::testing::TestParamInfo<fade_case> const &param) {
                             return std::string(param.param.option + 1);
                         });

TEST_F(Splice, IdenticalRegionsComeOutUnchangedAndTheSearchFindsThem)
{
    // A period of 16: with a leeway the best offset lines the parts up, so
    // the join of a periodic signal is the signal itself, less whole periods.
    samples in(400);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = zef_sample_t(1e8 * std::sin(2 * M_PI * double(i) / 16));
    for (char const *fade : {"-h", "-t"}) {
        result r = run({{"splice", {fade, "200s,0.008,0.008"}}}, in, {.rate = 1000});
        ASSERT_GT(r.out.size(), 200u);
        size_t const removed = in.size() - r.out.size();
        EXPECT_EQ(removed % 16, 0u) << fade;
        for (size_t i = 0; i < r.out.size(); ++i)
            EXPECT_NEAR(r.out[i], in[i], 1) << fade << " " << i;
    }
}

TEST_F(Splice, AWindowEndingWithTheInputIsSpliced)
{
    // Window of 2 × 16 wide samples from 84: the input ends at 116 exactly.
    samples const in = ramp(116);
    result r = run({{"splice", {"100s,0.008,0"}}}, in, {.rate = 1000});
    EXPECT_EQ(r.out.size(), in.size() - 16);
    EXPECT_EQ(texts_at(2), "");
    g_messages.clear();
    r = run({{"splice", {"100s,0.008,0"}}}, ramp(110), {.rate = 1000});
    EXPECT_EQ(texts_at(2), "Input audio too short; splices not made: 1\n");
}

TEST_F(Splice, PositionsShorterThanTheOverlapFailAtStart)
{
    result r = run({{"splice", {"=0"}}}, ramp(100), {.rate = 1000});
    EXPECT_FALSE(r.added);
    EXPECT_NE(getopts_status("splice", {"1,x"}), ZEF_SUCCESS);
    EXPECT_EQ(getopts_status("splice", {"-t"}), ZEF_SUCCESS);
}

} // namespace
