// fade through the chain engine: every curve against its closed form sample
// by sample (fade-in and fade-out), the stop position dropping what follows,
// padding with silence and its single warning, the effect leaving itself
// out, and the failures (a fade-out longer than the stop position among
// them).
#include "chain_runner.h"
#include "support/case_name.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace chain_runner;

constexpr zef_sample_t level = 1 << 30;

double curve(char type, double p)
{
    p = std::clamp(p, 0.0, 1.0);
    switch (type) {
    case 't':
        return p;
    case 'q':
        return std::sin(M_PI / 2 * p);
    case 'h':
        return (1 - std::cos(M_PI * p)) / 2;
    case 'p':
        return 1 - (1 - p) * (1 - p);
    default:
        return std::pow(0.1, 5 * (1 - p));
    }
}

struct curve_case {
    char type; // '\0': none given (logarithmic)
    unsigned channels;
};

class FadeCurves : public Fixture, public ::testing::WithParamInterface<curve_case> {};

// At 1000 Hz, "fade T 0.3 1.5 0.4" on 2 s of a constant: a fade-in over
// 300 frames, a fade-out over frames 1100..1500, nothing after.
TEST_P(FadeCurves, FollowTheirClosedForms)
{
    curve_case const c = GetParam();
    std::vector<std::string> args = {"0.3", "1.5", "0.4"};
    if (c.type)
        args.insert(args.begin(), std::string(1, c.type));
    char const type = c.type ? c.type : 'l';
    std::vector<zef_sample_t> in(2000 * c.channels, level);
    for (size_t i = 1; i < in.size(); i += 2)
        in[i] = -level; // a negative channel truncates toward zero too
    setup s;
    s.rate = 1000;
    s.channels = c.channels;
    s.block = 333 * c.channels;
    result const r = run({{"fade", args}}, in, s);
    ASSERT_EQ(r.out.size(), 1500u * c.channels);
    EXPECT_EQ(r.signal.length, 1500u * c.channels);
    for (size_t f = 0; f < 1500; ++f) {
        double gain = 1;
        if (f < 300)
            gain = curve(type, double(f) / 300.0);
        else if (f >= 1100)
            gain = curve(type, (1500.0 - double(f)) / 400.0);
        for (unsigned ch = 0; ch < c.channels; ++ch) {
            zef_sample_t const x = in[f * c.channels + ch];
            ASSERT_EQ(r.out[f * c.channels + ch], zef_sample_t(x * gain))
                << "frame " << f << " channel " << ch;
        }
    }
    EXPECT_EQ(messages_at(2), "");
}

INSTANTIATE_TEST_SUITE_P(All, FadeCurves,
                         ::testing::Values(curve_case{'t', 1}, curve_case{'q', 2},
                                           curve_case{'h', 1}, curve_case{'l', 2},
                                           curve_case{'p', 1}, curve_case{'\0', 2}),
                         test_support::param_name{});

class Fade : public Fixture {};

// "fade 1 10 2" on 8 s: the fade-out runs over padded silence, exactly 10 s
// come out and the warning is given once.
TEST_F(Fade, PadsToTheStopPositionAndWarnsOnce)
{
    std::vector<zef_sample_t> in(800 * 2, level);
    setup s;
    s.rate = 100;
    s.channels = 2;
    s.bufsiz = 64; // several drains
    result const r = run({{"fade", {"1", "10", "2"}}}, in, s);
    ASSERT_EQ(r.out.size(), 1000u * 2);
    EXPECT_EQ(r.signal.length, 1000u * 2);
    for (size_t f = 0; f < 1000; ++f) {
        double const gain = f < 100 ? curve('l', double(f) / 100.0) : f >= 800 ? 0 : 1;
        ASSERT_EQ(r.out[2 * f], zef_sample_t(level * gain)) << f;
    }
    EXPECT_EQ(messages_at(2), "fade: End time past end of audio. Padding with silence\n");
}

TEST_F(Fade, FadeOutBeginsBeforeTheEndOfShortInput)
{
    // 8 s of input, a fade-out from 7 s to 9 s: frames 700..799 faded, then
    // silence to 9 s.
    std::vector<zef_sample_t> in(800, level);
    setup s;
    s.rate = 100;
    result const r = run({{"fade", {"t", "0", "9", "2"}}}, in, s);
    ASSERT_EQ(r.out.size(), 900u);
    for (size_t f = 0; f < 900; ++f) {
        double const gain = f < 700 ? 1 : f < 800 ? (900.0 - double(f)) / 200.0 : 0;
        ASSERT_EQ(r.out[f], zef_sample_t(level * gain)) << f;
    }
}

TEST_F(Fade, StopPositionZeroMeansTheEnd)
{
    std::vector<zef_sample_t> in(500, level);
    setup s;
    s.rate = 100;
    result const r = run({{"fade", {"t", "1", "0"}}}, in, s);
    ASSERT_EQ(r.out.size(), 500u);
    EXPECT_EQ(r.out[0], 0);
    EXPECT_EQ(r.out[250], level);
    EXPECT_EQ(r.out[450], zef_sample_t(level * 0.5));
    EXPECT_EQ(messages_at(2), "");
}

TEST_F(Fade, LeavesItselfOutWithNothingToDo)
{
    std::vector<zef_sample_t> in(300, level);
    setup s;
    s.rate = 100;
    for (auto const &args : {std::vector<std::string>{"0"}, std::vector<std::string>{"0", "0"}}) {
        result const r = run({{"fade", args}}, in, s);
        EXPECT_EQ(r.length, 2u);
        EXPECT_EQ(r.out, in);
    }
}

struct failure_case {
    std::vector<std::string> args;
    bool unknown_length;
    bool in_getopts;
    std::string fails;
};

class FadeFailures : public Fixture, public ::testing::WithParamInterface<failure_case> {};

TEST_P(FadeFailures, AreReportedExactly)
{
    failure_case const &c = GetParam();
    if (c.in_getopts) {
        EXPECT_EQ(getopts_status("fade", c.args), ZEF_EOF);
    } else {
        setup s;
        s.rate = 100;
        if (c.unknown_length)
            s = unknown_length(s);
        result const r = run({{"fade", c.args}}, std::vector<zef_sample_t>(600, level), s);
        EXPECT_FALSE(r.added);
    }
    EXPECT_EQ(messages_at(1), c.fails);
}

std::string const usage =
    "fade: usage: [ type ] fade-in-length [ stop-position [ fade-out-length ] ]\n"
    "       Time is in hh:mm:ss.frac format.\n"
    "       Fade type one of q, h, t, l or p.\n";

INSTANTIATE_TEST_SUITE_P(
    All, FadeFailures,
    ::testing::Values(
        // A fade-out longer than the stop position.
        failure_case{{"5", "3"}, false, false, "fade: fade-out overlaps fade-in\n"},
        failure_case{{"0", "3", "5"}, false, false, "fade: fade-out overlaps fade-in\n"},
        failure_case{{"5", "6"}, false, false, "fade: fade-out overlaps fade-in\n"},
        failure_case{{"0", "0"},
                     true,
                     false,
                     "fade: cannot fade out: audio length is neither known nor given\n"},
        failure_case{{"1", "-1"}, true, false, "fade: audio length is unknown\n"},
        failure_case{{}, false, true, usage}, failure_case{{"x"}, false, true, usage},
        failure_case{{"t"}, false, true, usage},
        failure_case{{"1", "2", "3", "4", "5"}, false, true, usage},
        failure_case{{"1", "2", "y"}, false, true, usage},
        failure_case{{"1", "=z"}, false, true, usage}),
    test_support::param_name{});

TEST_F(Fade, IgnoresAFourthValueWithoutAType)
{
    EXPECT_EQ(getopts_status("fade", {"1", "2", "1", "junk"}), ZEF_SUCCESS);
}

} // namespace
