// reverb: the channel layouts (mono made stereo by the stereo depth, stereo
// cross-mixed, more channels one by one with the warning), wet-only output,
// the dry path before the wet one arrives, where the wet path starts
// (pre-delay plus the shortest comb, scaled with the rate and the room), the
// tail's energy growing with the reverberance, no tail after the input,
// headroom, rates too low for the filters, argument errors with their texts.
#include "chain_runner.h"
#include "support/case_name.h"

#include <cmath>
#include <string>
#include <vector>

using namespace chain_runner;

namespace {

using samples = std::vector<zef_sample_t>;

class Reverb : public Fixture {};

samples impulse(size_t n, unsigned channels = 1, unsigned at_channel = 0,
                zef_sample_t value = 1 << 30)
{
    samples v(n * channels, 0);
    v[at_channel] = value;
    return v;
}

// One channel of interleaved samples.
std::vector<double> channel(samples const &s, unsigned channels, unsigned c)
{
    std::vector<double> v;
    for (size_t i = c; i < s.size(); i += channels)
        v.push_back(s[i]);
    return v;
}

size_t first_nonzero(std::vector<double> const &v, size_t from = 0)
{
    for (size_t i = from; i < v.size(); ++i)
        if (v[i] != 0)
            return i;
    return v.size();
}

double energy(std::vector<double> const &v, size_t from, size_t to)
{
    double e = 0;
    for (size_t i = from; i < to && i < v.size(); ++i)
        e += v[i] * v[i];
    return e;
}

// The shortest comb of the first bank: ⌊1116 × scale × r + 0.5⌋.
size_t shortest_comb(double room, double rate)
{
    return static_cast<size_t>(std::floor(1116 * (room / 100 * 0.9 + 0.1) * rate / 44100 + 0.5));
}

TEST_F(Reverb, MonoBecomesStereoWithDepth)
{
    result const r = run({{"reverb", {"-w"}}}, impulse(6000), setup{.rate = 44100});
    EXPECT_EQ(r.signal.channels, 2u);
    ASSERT_EQ(r.out.size(), 12000u);
    EXPECT_EQ(r.signal.length, 12000u); // the declared length follows the channels
    std::vector<double> const l = channel(r.out, 2, 0), rt = channel(r.out, 2, 1);
    // The two sides' combs differ in length by the spread: different tails
    // that start at different times.
    EXPECT_EQ(first_nonzero(l), 1116u);
    EXPECT_EQ(first_nonzero(rt), 1128u);
    EXPECT_NE(l, rt);

    result const mono =
        run({{"reverb", {"-w", "50", "50", "100", "0"}}}, impulse(6000), setup{.rate = 44100});
    EXPECT_EQ(mono.signal.channels, 1u);
    // Without depth the one side is the left side of the stereo run.
    EXPECT_EQ(channel(mono.out, 1, 0), l);
}

TEST_F(Reverb, DryPathBeforeTheWetArrives)
{
    // Until the shortest comb returns its first value the output is the
    // input as a float, back to a sample: rounded to a multiple of 128.
    samples in(2000);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<zef_sample_t>((i * 2654435761u) % 2000000000u) - 1000000000;
    result const r = run({{"reverb", {"50", "50", "100", "0"}}}, in, setup{.rate = 44100});
    ASSERT_EQ(r.out.size(), in.size());
    for (size_t i = 0; i < 1116; ++i)
        ASSERT_EQ(r.out[i], (in[i] + 64) & ~127) << i;
    EXPECT_NE(r.out[1116], (in[1116] + 64) & ~127);
}

struct delay_case {
    double rate;
    double room;
    double pre_delay_ms;
};

class ReverbWetStart : public Reverb, public testing::WithParamInterface<delay_case> {};

TEST_P(ReverbWetStart, AtThePreDelayPlusTheShortestComb)
{
    auto const [rate, room, pre] = GetParam();
    size_t const pre_samples = static_cast<size_t>(std::floor(pre / 1000 * rate + 0.5));
    size_t const start = pre_samples + shortest_comb(room, rate);
    result const r =
        run({{"reverb", {"-w", "50", "50", std::to_string(room), "0", std::to_string(pre)}}},
            impulse(start + 100), setup{.rate = rate});
    std::vector<double> const v = channel(r.out, 1, 0);
    EXPECT_EQ(first_nonzero(v), start);
}

INSTANTIATE_TEST_SUITE_P(Delays, ReverbWetStart,
                         testing::Values(delay_case{44100, 100, 0}, delay_case{44100, 100, 500},
                                         delay_case{88200, 100, 0}, delay_case{22050, 100, 10},
                                         delay_case{44100, 0, 0}, delay_case{44100, 40, 20},
                                         delay_case{8000, 100, 7}),
                         test_support::param_name{});

TEST_F(Reverb, DoubleRateDoublesTheResponse)
{
    // At 88.2 kHz every filter is twice as long: the wet impulse response
    // first appears twice as late.
    result const a =
        run({{"reverb", {"-w", "50", "50", "100", "0"}}}, impulse(4000), setup{.rate = 44100});
    result const b =
        run({{"reverb", {"-w", "50", "50", "100", "0"}}}, impulse(8000), setup{.rate = 88200});
    std::vector<double> const va = channel(a.out, 1, 0), vb = channel(b.out, 1, 0);
    size_t const fa = first_nonzero(va), fb = first_nonzero(vb);
    EXPECT_EQ(fb, 2 * fa);
    // The comb echo is the same value: (impulse at the comb's output) times
    // the gain, at twice the time.
    EXPECT_EQ(va[fa], vb[fb]);
}

TEST_F(Reverb, TailEnergyGrowsWithReverberance)
{
    double previous = 0;
    for (char const *rev : {"0", "30", "60", "90", "100"}) {
        result const r =
            run({{"reverb", {"-w", rev, "50", "100", "0"}}}, impulse(44100), setup{.rate = 44100});
        std::vector<double> const v = channel(r.out, 1, 0);
        double const late = energy(v, 22050, 44100);
        EXPECT_GT(late, previous) << rev;
        previous = late;
    }
}

TEST_F(Reverb, NoTailAfterTheInput)
{
    result const r = run({{"reverb", {}}}, impulse(3000), setup{.rate = 44100});
    EXPECT_EQ(r.out.size(), 6000u);
}

TEST_F(Reverb, StereoIsCrossMixed)
{
    result const r =
        run({{"reverb", {"-w"}}}, impulse(4000, 2, 0), setup{.rate = 44100, .channels = 2});
    ASSERT_EQ(r.out.size(), 8000u);
    std::vector<double> const l = channel(r.out, 2, 0), rt = channel(r.out, 2, 1);
    // The left input reaches both sides, through its reverberator's two
    // banks, halved.
    EXPECT_EQ(first_nonzero(l), 1116u);
    EXPECT_EQ(first_nonzero(rt), 1128u);
    // Without depth the channels stay apart.
    result const apart = run({{"reverb", {"-w", "50", "50", "100", "0"}}}, impulse(4000, 2, 0),
                             setup{.rate = 44100, .channels = 2});
    std::vector<double> const l0 = channel(apart.out, 2, 0), r0 = channel(apart.out, 2, 1);
    EXPECT_EQ(first_nonzero(l0), 1116u);
    EXPECT_EQ(first_nonzero(r0), r0.size());
}

TEST_F(Reverb, ManyChannelsOneByOneWithAWarning)
{
    result const r =
        run({{"reverb", {"-w"}}}, impulse(3000, 5, 3), setup{.rate = 44100, .channels = 5});
    EXPECT_EQ(messages_at(2), "reverb: stereo-depth not applicable with >2 channels\n");
    EXPECT_EQ(r.signal.channels, 5u);
    ASSERT_EQ(r.out.size(), 15000u);
    result const mono =
        run({{"reverb", {"-w", "50", "50", "100", "0"}}}, impulse(3000), setup{.rate = 44100});
    for (unsigned c = 0; c < 5; ++c) {
        std::vector<double> const v = channel(r.out, 5, c);
        if (c == 3)
            EXPECT_EQ(v, channel(mono.out, 1, 0));
        else
            EXPECT_EQ(first_nonzero(v), v.size()) << c;
    }
    g_messages.clear();
    run({{"reverb", {"-w", "50", "50", "100", "0"}}}, impulse(300, 3), setup{.channels = 3});
    EXPECT_EQ(messages_at(2), "");
}

TEST_F(Reverb, ResultDoesNotDependOnTheBlockSize)
{
    samples in(9000);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<zef_sample_t>((i * 2654435761u) % 200000000u) - 100000000;
    result const a = run({{"reverb", {"70", "30", "80", "60", "15", "3"}}}, in,
                         setup{.rate = 44100, .channels = 2});
    result const b = run({{"reverb", {"70", "30", "80", "60", "15", "3"}}}, in,
                         setup{.rate = 44100, .channels = 2, .block = 6});
    EXPECT_EQ(a.out, b.out);
}

TEST_F(Reverb, HeadroomForTheWetPath)
{
    for (auto const &[args, want] : std::vector<std::pair<std::vector<std::string>, double>>{
             {{}, 1.0 / 3},
             {{"-w"}, 0.5},
             {{"50", "50", "100", "100", "0", "6"}, 1 / (1 + 2 * std::pow(10.0, 0.3))},
             {{"50", "50", "100", "100", "0", "-6"}, 1.0 / 3}}) {
        double mult = 1;
        run({{"reverb", args}}, impulse(100), setup{.mult = &mult});
        EXPECT_DOUBLE_EQ(mult, want);
    }
}

TEST_F(Reverb, FullScaleCountsAClip)
{
    samples const in = {ZEF_SAMPLE_MAX, 0, 0};
    result const r = run({{"reverb", {"50", "50", "100", "0"}}}, in);
    EXPECT_EQ(r.out[0], ZEF_SAMPLE_MAX);
    EXPECT_EQ(r.clips, 1u);
}

TEST_F(Reverb, RateTooLowForTheFilters)
{
    result const r = run({{"reverb", {}}}, impulse(100), setup{.rate = 90});
    EXPECT_FALSE(r.added);
    EXPECT_EQ(messages_at(1), "reverb: sample rate too low for the filters\n");
    g_messages.clear();
    EXPECT_TRUE(run({{"reverb", {}}}, impulse(100), setup{.rate = 110}).added);
}

struct failure_case {
    std::vector<std::string> args;
    char const *text; // empty: only the usage
};

class ReverbFailures : public Reverb, public testing::WithParamInterface<failure_case> {};

TEST_P(ReverbFailures, ReportAndUsage)
{
    EXPECT_EQ(getopts_status("reverb", GetParam().args), ZEF_EOF);
    std::string const usage =
        "reverb: usage: [-w|--wet-only] [reverberance (50%) [HF-damping (50%) [room-scale "
        "(100%) [stereo-depth (100%) [pre-delay (0ms) [wet-gain (0dB)]]]]]]\n";
    std::string const text = GetParam().text;
    EXPECT_EQ(messages_at(1), (text.empty() ? "" : "reverb: " + text + "\n") + usage);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReverbFailures,
    testing::Values(failure_case{{"101"}, "parameter `reverberance' must be between 0 and 100"},
                    failure_case{{"50", "-1"}, "parameter `hf_damping' must be between 0 and 100"},
                    failure_case{{"50", "50", "200"},
                                 "parameter `room_scale' must be between 0 and 100"},
                    failure_case{{"50", "50", "50", "100.5"},
                                 "parameter `stereo_depth' must be between 0 and 100"},
                    failure_case{{"50", "50", "50", "50", "501"},
                                 "parameter `pre_delay_ms' must be between 0 and 500"},
                    failure_case{{"50", "50", "50", "50", "5", "11"},
                                 "parameter `wet_gain_dB' must be between -10 and 10"},
                    failure_case{{"50x"}, "parameter `reverberance' must be between 0 and 100"},
                    failure_case{{"x"}, ""},
                    failure_case{{"50", "50", "50", "50", "5", "1", "1"}, ""},
                    failure_case{{"50", "-w"}, ""}),
    [](testing::TestParamInfo<failure_case> const &tp) {
        return "case" + std::to_string(tp.index);
    });

TEST_F(Reverb, AcceptedForms)
{
    for (auto const &args :
         std::vector<std::vector<std::string>>{{},
                                               {"-w"},
                                               {"--wet-only", "0"},
                                               {"100", "100", "100", "100", "500", "10"},
                                               {"0", "0", "0", "0", "0", "-10"}})
        EXPECT_EQ(getopts_status("reverb", args), ZEF_SUCCESS);
}

} // namespace
