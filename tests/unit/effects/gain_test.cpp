// gain and norm: rounding of the single pass, the two-pass forms (norm,
// reclaim, equalise, balance) against closed forms, also on signals longer
// than the chain's buffer; the headroom protocol with remix between a
// guarding and a reclaiming gain; the soft limiter at full scale; option
// errors with their exact messages.
#include "chain_runner.h"
#include "support/case_name.h"

#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>

#include <sys/resource.h>

using namespace chain_runner;

namespace {

std::string const gain_usage =
    "gain: usage: [-e|-b|-B|-r] [-n] [-l|-h] [gain-dB]\n"
    "-e\t Equalise channels: peak to that with max peak;\n"
    "-B\t Balance channels: rms to that with max rms; no clip protection\n"
    "-b\t Balance channels: rms to that with max rms; clip protection\n"
    "\t   Note -Bn = -bn\n"
    "-r\t Reclaim headroom (as much as possible without clipping); see -h\n"
    "-n\t Norm file to 0dBfs(output precision); gain-dB, if present, usually <0\n"
    "-l\t Use simple limiter\n"
    "-h\t Apply attenuation for headroom for subsequent effects; gain-dB, if\n"
    "\t   present, is subject to reclaim by a subsequent gain -r\n"
    "gain-dB\t Apply gain in dB\n";

class Gain : public Fixture {};

using samples = std::vector<zef_sample_t>;

// Rounds half away from zero (the effects' rule) without clipping.
zef_sample_t nearest(double d) { return static_cast<zef_sample_t>(std::round(d)); }

TEST_F(Gain, SinglePassRoundsToNearest)
{
    // 1e9 * 10^(-6/20) = 501187233.63: vol truncates, gain rounds.
    result r = run({{"gain", {"-6"}}}, {1000000000, -1000000000, 0});
    EXPECT_EQ(r.out, (samples{501187234, -501187234, 0}));
    EXPECT_EQ(r.signal.precision, 32u);

    r = run({{"gain", {"6"}}}, {2000000000, -2000000000, 1000});
    EXPECT_EQ(r.out, (samples{2147483647, -2147483648, 1995}));
    EXPECT_EQ(r.clips, 2u);
    EXPECT_EQ(messages_at(2), "gain: gain clipped 2 samples; decrease volume?\n");
}

TEST_F(Gain, WholeGainKeepsThePrecision)
{
    setup s;
    s.precision = 16;
    EXPECT_EQ(run({{"gain", {}}}, {1}, s).signal.precision, 16u);
    EXPECT_EQ(run({{"gain", {"0"}}}, {1}, s).signal.precision, 16u);
    EXPECT_EQ(run({{"gain", {"-h"}}}, {1}, s).signal.precision, 16u);
    EXPECT_EQ(run({{"gain", {"-1"}}}, {1}, s).signal.precision, 32u);
    EXPECT_EQ(run({{"gain", {"-n"}}}, {1}, s).signal.precision, 32u);
}

// The guarding gain publishes its gain; remix's mix of weight 2 halves it,
// so the guard applies exactly 0.5 (3 -> 1.5 -> 2, rounding away from zero);
// the reclaiming gain restores a factor of 2.
TEST_F(Gain, HeadroomProtocolAroundRemix)
{
    result r = run({{"gain", {"-h"}}, {"remix", {"-m", "1", "1v2"}}}, {3, -3, 5, 1000});
    EXPECT_EQ(r.out, (samples{2, 4, -2, -4, 3, 6, 500, 1000}));

    setup s;
    s.channels = 2;
    r = run({{"gain", {"-h"}}, {"remix", {"-m", "1,2"}}, {"gain", {"-r"}}}, {1000, 3000, -500, 10},
            s);
    EXPECT_EQ(r.out, (samples{4000, -490}));
    EXPECT_EQ(messages_at(3), "");
}

TEST_F(Gain, ReclaimStopsShortOfClipping)
{
    setup s;
    s.channels = 2;
    result r = run({{"gain", {"-h"}}, {"remix", {"-m", "1,2"}}, {"gain", {"-r"}}},
                   {2000000000, 2000000000, -1000, 0}, s);
    // 2^31-1 / 2e9 of the 2 wanted: 20 log10(2 / 1.0737) = 5.40 dB short.
    EXPECT_EQ(r.out, (samples{2147483647, -537}));
    EXPECT_EQ(r.clips, 0u);
    EXPECT_EQ(messages_at(3), "gain: 5.4dB not reclaimed\n");
}

TEST_F(Gain, CannotReclaimWithoutHeadroom)
{
    std::vector<std::vector<effect_words>> const chains = {
        {{"gain", {"-r"}}},
        {{"gain", {"-h"}}, {"gain", {"-r"}}},
        {{"gain", {"-h", "-3"}}, {"gain", {"-h"}}, {"gain", {"-r"}}},
    };
    for (auto const &chain : chains) {
        g_messages.clear();
        result r = run(chain, {1});
        EXPECT_FALSE(r.added);
        EXPECT_EQ(messages_at(1), "gain: can't reclaim headroom\n");
    }
    // A guard of its own gain: -h -6 publishes 0.501, which -r reclaims.
    result r = run({{"gain", {"-h", "-6"}}, {"gain", {"-r"}}}, {1000000000});
    EXPECT_TRUE(r.added);
    EXPECT_EQ(r.out, (samples{1000000001})); // 501187234 / 10^(-6/20)
}

TEST_F(Gain, NormaliseToFullScale)
{
    // The largest gain that does not clip: min(2^31-1 / 2^30, 2^31 / 2^30).
    samples const in = {1073741824, -1073741824, 536870912, -3};
    result r = run({{"gain", {"-n"}}}, in);
    double const m = 2147483647.0 / 1073741824;
    EXPECT_EQ(r.out, (samples{2147483647, -2147483647, 1073741824, nearest(-3 * m)}));
    EXPECT_EQ(r.clips, 0u);

    // A negative peak of -2^31 already is full scale.
    r = run({{"norm", {}}}, {-2147483648, 1000});
    EXPECT_EQ(r.out, (samples{-2147483648, 1000}));

    // To a level: 2^31-1 / 1000 * 10^(-3/20).
    r = run({{"gain", {"-n", "-3"}}}, {1000, -500, 1});
    EXPECT_EQ(r.out, (samples{1520301995, -760150997, 1520302}));
    r = run({{"norm", {"-3"}}}, {1000, -500, 1});
    EXPECT_EQ(r.out, (samples{1520301995, -760150997, 1520302}));

    // -1 dB of a known peak.
    r = run({{"norm", {"-1"}}}, {-65536, 4});
    EXPECT_EQ(r.out[0], nearest(-65536 * (2147483648.0 / 65536) * std::pow(10.0, -0.05)));
}

TEST_F(Gain, NormaliseSilenceAndNothing)
{
    result r = run({{"gain", {"-n"}}}, samples(5, 0));
    EXPECT_EQ(r.out, samples(5, 0));
    r = run({{"norm", {}}}, {});
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.flow_status, ZEF_SUCCESS);
    EXPECT_EQ(messages_at(1) + messages_at(2), "");
}

// The first pass keeps the whole signal, however much longer than the
// chain's buffer, and the second pass gives it back in whole frames.
TEST_F(Gain, TwoPassOverManyBuffers)
{
    samples in;
    for (int i = 0; i < 3 * 20011; ++i)
        in.push_back(
            static_cast<zef_sample_t>(std::lround(40000000 * std::sin(i * 0.001)) + i % 7));
    zef_sample_t const peak = *std::max_element(in.begin(), in.end());
    zef_sample_t const trough = *std::min_element(in.begin(), in.end());
    double const m = std::min(2147483647.0 / peak, -2147483648.0 / trough);
    setup s;
    s.channels = 3;
    s.bufsiz = 1001;
    s.block = 500;
    result r = run({{"gain", {"-n"}}}, in, s);
    ASSERT_EQ(r.out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(r.out[i], nearest(in[i] * m)) << i;
}

// A store that cannot be completed ends the effect with the system's reason;
// the part that did fit is not replayed as if it were the whole signal.
TEST_F(Gain, FailedStoreIsReported)
{
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto const old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 64; // bytes a file may hold
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    setup s;
    s.channels = 2;
    result r = run({{"gain", {"-n"}}}, samples(200, 1000), s);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(messages_at(1), "gain: error writing temporary file: File too large\n");

    g_messages.clear();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::signal(SIGXFSZ, SIG_IGN);
    r = run({{"gain", {"-B"}}}, samples(200, 1000), s); // per-channel stores
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(messages_at(1), "gain: error writing temporary file: File too large\n");
}

struct channel_case {
    char const *name;
    std::vector<std::string> args;
    samples in; // stereo
    samples out;
    uint64_t clips;
};

// Per-channel statistics: L peaks at 1000 and R at 500 in the first rows;
// in the balance rows R's rms is 1/sqrt(2) of L's.
std::vector<channel_case> const channel_cases = {
    {"equalise peaks",
     {"-e"},
     {1000, 500, -1000, -100, 200, 3},
     {1000, 1000, -1000, -200, 200, 6},
     0},
    {"equalise and normalise each channel",
     {"-e", "-n"},
     {1000, 500, -1000, -100, 200, 3},
     {2147483647, 2147483647, -2147483647, -429496729, 429496729, 12884902},
     0},
    {"balance rms, no clip protection",
     {"-B"},
     {2000000000, 2000000000, -2000000000, 0},
     {2000000000, 2147483647, -2000000000, 0},
     1},
    {"balance rms with clip protection",
     {"-b"},
     {2000000000, 2000000000, -2000000000, 0},
     {1518500249, 2147483647, -1518500249, 0},
     0},
    {"balance then normalise",
     {"-Bn"},
     {2000000000, 2000000000, -2000000000, 0},
     {1518500249, 2147483647, -1518500249, 0},
     0},
    {"balance within full scale is not scaled back",
     {"-b"},
     {20000, 20000, -20000, 0},
     {20000, 28284, -20000, 0},
     0},
};

class GainChannels : public Gain, public ::testing::WithParamInterface<channel_case> {};

TEST_P(GainChannels, ClosedForms)
{
    channel_case const &c = GetParam();
    setup s;
    s.channels = 2;
    result r = run({{"gain", c.args}}, c.in, s);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.clips, c.clips);
}

INSTANTIATE_TEST_SUITE_P(Cases, GainChannels, ::testing::ValuesIn(channel_cases),
                         [](auto const &p) { return test_support::case_name(p.param.name); });

// A gain of 0 dB after normalising applies 0 (a factor computed as 0 must
// not be taken for "not computed yet").
TEST_F(Gain, ZeroFactorEndsTheSecondPass)
{
    result r = run({{"gain", {"-n", "-10000"}}}, {1000, -1000});
    EXPECT_EQ(r.out, (samples{0, 0}));
}

// The soft limiter maps full scale onto full scale and never clips:
// y = f / (1 + c |f|) with c = (1 - 1/g) / (2^31 - 1).
TEST_F(Gain, SoftLimiter)
{
    result r =
        run({{"gain", {"-l", "6"}}}, {2147483647, -2147483648, 1000000000, -1000000000, 1, 0});
    EXPECT_EQ(r.out, (samples{2147483647, -2147483648, 1363391520, -1363391520, 2, 0}));
    EXPECT_EQ(r.clips, 0u);
}

TEST_F(Gain, OptionErrors)
{
    struct row {
        std::vector<std::string> args;
        std::string messages;
    };
    std::string const range = "gain: parameter `fixed_gain' must be between -inf and inf\n";
    std::vector<row> const rows = {
        {{"-x"}, "gain: invalid option `-x'\n" + gain_usage},
        {{"-nx"}, "gain: invalid option `-x'\n" + gain_usage},
        {{"-inf"}, "gain: invalid option `-i'\n" + gain_usage},
        {{"-e", "-B"}, "gain: only one of -e, -B, -b, -r may be given\n"},
        {{"-bre"}, "gain: only one of -e, -B, -b, -r may be given\n"},
        {{"-n", "-r"}, "gain: only one of -n, -r may be given\n"},
        {{"-lh"}, "gain: only one of -l, -h may be given\n"},
        {{"-e", "-B", "-lh", "x"}, "gain: only one of -e, -B, -b, -r may be given\n"},
        {{"3dB"}, range + gain_usage},
        {{"1e999"}, range + gain_usage},
        {{"x"}, gain_usage},
        {{"3", "4"}, gain_usage},
        {{"-n", "-3", "x"}, gain_usage},
    };
    for (auto const &rw : rows) {
        g_messages.clear();
        EXPECT_EQ(getopts_status("gain", rw.args), ZEF_EOF) << rw.args[0];
        EXPECT_EQ(messages_at(1), rw.messages) << rw.args[0];
    }
    for (auto const &args : std::vector<std::vector<std::string>>{{"-6"},
                                                                  {"-.5"},
                                                                  {"+3"},
                                                                  {"-nh", "-1"},
                                                                  {"-n", "-h", "-e"},
                                                                  {"-Bn"},
                                                                  {"-rh"},
                                                                  {"-l"}}) {
        g_messages.clear();
        EXPECT_EQ(getopts_status("gain", args), ZEF_SUCCESS) << args[0] << messages_at(1);
    }
}

TEST_F(Gain, NormTakesOneLevel)
{
    for (auto const &args : std::vector<std::vector<std::string>>{{"-3", "x"}, {"x"}, {"3dB"}}) {
        g_messages.clear();
        EXPECT_EQ(getopts_status("norm", args), ZEF_EOF) << args[0];
        std::string const m = messages_at(1);
        EXPECT_EQ(m.substr(m.size() - std::strlen("norm: usage: [level]\n")),
                  "norm: usage: [level]\n");
    }
    EXPECT_EQ(zef_find_effect("norm")->flags, zef_find_effect("gain")->flags);
    EXPECT_EQ(zef_find_effect("norm")->drain, zef_find_effect("gain")->drain);
}

} // namespace
