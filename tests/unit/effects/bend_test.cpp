// bend: the pitch of a sine measured by short-time FFT before, along and
// after a bend (raised-cosine glide, accumulated changes), the delay of
// N - step samples, bends with nothing to do leaving the chain, the warning
// for input that ends too soon, frames too long for the buffers, and the
// argument errors with their exact texts.
#include "chain_runner.h"
#include "support/case_name.h"

#include <cmath>
#include <string>
#include <vector>

using namespace chain_runner;

namespace {

class Bend : public Fixture {};

std::string const usage =
    "bend: usage: [-f frame-rate(25)] [-o over-sample(16)] {start,cents,end}\n";

std::vector<zef_sample_t> sine(size_t frames, double freq, double rate)
{
    std::vector<zef_sample_t> v(frames);
    for (size_t i = 0; i < frames; ++i)
        v[i] = zef_sample_t(
            std::lround(0.4 * 2147483647.0 * std::sin(2 * M_PI * freq * double(i) / rate)));
    return v;
}

// The interpolated peak frequency of 4096 samples from `from`, zero-padded
// to 32768 points.
double peak_at(std::vector<zef_sample_t> const &v, size_t from, double rate)
{
    size_t const n = 4096, pad = 32768;
    std::vector<double> const w = hann(n);
    std::vector<std::complex<double>> a(pad);
    for (size_t i = 0; i < n; ++i)
        a[i] = double(v[from + i]) * w[i];
    fft(a);
    size_t k = 1;
    for (size_t i = 1; i < pad / 2; ++i)
        if (std::abs(a[i]) > std::abs(a[k]))
            k = i;
    double const l = std::log(std::abs(a[k - 1])), c = std::log(std::abs(a[k])),
                 r = std::log(std::abs(a[k + 1]));
    return (double(k) + 0.5 * (l - r) / (l - 2 * c + r)) * rate / double(pad);
}

// The frequency a bend from t0 to t1 (seconds) of `cents` gives at t.
double glide(double t, double t0, double t1, double cents)
{
    if (t <= t0)
        return 440;
    if (t >= t1)
        return 440 * std::exp2(cents / 1200);
    return 440 * std::exp2((1 - std::cos(M_PI * (t - t0) / (t1 - t0))) * cents / 2400);
}

struct glide_case {
    std::vector<std::string> args;
    double t0, t1, cents;
};

class BendGlide : public Bend, public testing::WithParamInterface<glide_case> {};

// The output lags by N - step = 2048 - 128 samples at 44.1 kHz; a window
// centred on output sample m shows the input around m - 1920.
TEST_P(BendGlide, FollowsTheRaisedCosine)
{
    glide_case const &c = GetParam();
    double const rate = 44100;
    setup s;
    s.rate = rate;
    result r = run({{"bend", c.args}}, sine(size_t(4.5 * rate), 440, rate), s);
    ASSERT_EQ(r.out.size(), size_t(4.5 * rate));
    for (double t = 0.25; t < 4.2; t += 0.125) {
        auto const from = size_t(t * rate) + 1920 - 2048;
        double const want = glide(t, c.t0, c.t1, c.cents);
        // Inside the glide the 93 ms window sees a slope.
        double const slack = t > c.t0 - 0.05 && t < c.t1 + 0.05 ? 2.5 : 0.5;
        EXPECT_NEAR(peak_at(r.out, from, rate), want, slack) << "at " << t << " s";
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, BendGlide,
                         testing::Values(
                             // the end is read relative to the start
                             glide_case{{"1,100,2"}, 1, 3, 100},
                             glide_case{{"1,100,=2"}, 1, 2, 100},
                             glide_case{{"0.5,-200,1"}, 0.5, 1.5, -200}),
                         test_support::param_name{});

TEST_F(Bend, ChangesAccumulate)
{
    double const rate = 44100;
    setup s;
    s.rate = rate;
    result r = run({{"bend", {"0.5,100,0.5", "0.5,100,0.5", "0.5,-300,0.5"}}},
                   sine(size_t(4 * rate), 440, rate), s);
    auto at = [&](double t) { return peak_at(r.out, size_t(t * rate) + 1920 - 2048, rate); };
    EXPECT_NEAR(at(0.3), 440, 0.5);
    EXPECT_NEAR(at(1.25), 440 * std::exp2(1 / 12.0), 0.5);
    EXPECT_NEAR(at(2.25), 440 * std::exp2(2 / 12.0), 0.5);
    EXPECT_NEAR(at(3.5), 440 * std::exp2(-1 / 12.0), 0.5);
}

// Before the first bend the output is the input delayed by up to N - step
// (at 8 kHz N = 256, step 16: 240 samples), and as long; the vocoder's
// phases start afresh, so the waveform is not the input's. Its windowed
// overlap-add has a gain of 3/2 (+3.5 dB) on a steady sine.
TEST_F(Bend, OutputLagsByTheLatency)
{
    std::vector<zef_sample_t> in = sine(12000, 200, 8000);
    std::fill_n(in.begin(), 4000, 0);
    setup s;
    s.rate = 8000;
    result r = run({{"bend", {"1.4,100,0.1"}}}, in, s);
    ASSERT_EQ(r.out.size(), in.size());
    size_t first = 0;
    while (first < r.out.size() && r.out[first] == 0)
        ++first;
    EXPECT_GE(first, 4000u);
    EXPECT_LE(first, 4000u + 240);
    double in_power = 0, out_power = 0;
    for (size_t i = 5000; i < 10000; ++i) {
        in_power += double(in[i]) * double(in[i]);
        out_power += double(r.out[i + 240]) * double(r.out[i + 240]);
    }
    EXPECT_NEAR(std::sqrt(out_power / in_power), 1.5, 0.03);
}

TEST_F(Bend, NothingToDoLeavesTheChain)
{
    for (auto const &args : std::vector<std::vector<std::string>>{
             {}, {"1,100,0"}, {"-f", "30", "1,100,+0", "2,50,0"}}) {
        g_messages.clear();
        result r = run({{"bend", args}}, {1, 2, 3});
        EXPECT_EQ(r.length, 2u);
        EXPECT_EQ(messages_at(3), "bend: has no effect in this configuration\n");
    }
}

TEST_F(Bend, ShortInputWarns)
{
    setup s;
    s.rate = 8000;
    result r = run({{"bend", {"0.5,100,1.5"}}}, std::vector<zef_sample_t>(8000), s);
    EXPECT_EQ(messages_at(2), "bend: Input audio too short; bends not applied: 1\n");
    g_messages.clear();
    s.channels = 2;
    run({{"bend", {"0.1,100,0.1", "0.5,100,1.5", "2,5,1"}}}, std::vector<zef_sample_t>(16000), s);
    // one warning per channel
    EXPECT_EQ(messages_at(2), "bend: Input audio too short; bends not applied: 2\n"
                              "bend: Input audio too short; bends not applied: 2\n");
}

TEST_F(Bend, FramesBeyondTheBuffersAreRefused)
{
    setup s;
    s.rate = 192000; // 19200 samples a frame: N would be 16384
    result r = run({{"bend", {"-f", "10", "0,100,1"}}}, {1, 2}, s);
    EXPECT_FALSE(r.added);
    EXPECT_EQ(messages_at(1), "bend: frame rate too low for this sample rate\n");
    g_messages.clear();
    s.rate = 96000; // 9600 samples a frame: N = 8192 still fits
    r = run({{"bend", {"-f", "10", "0,100,1"}}}, {1, 2}, s);
    EXPECT_TRUE(r.added);
}

TEST_F(Bend, PositionsAreCheckedWithTheRate)
{
    result r = run({{"bend", {"2,100,=1"}}}, {1, 2});
    EXPECT_FALSE(r.added);
    EXPECT_EQ(messages_at(1), "bend: Bend 1 has negative width\n" + usage);
    g_messages.clear();
    r = run({{"bend", {"1,100,1", "=0.5,100,1"}}}, {1, 2});
    EXPECT_FALSE(r.added);
    EXPECT_EQ(messages_at(1), "bend: Bend 2 overlaps with previous one\n" + usage);
}

struct error_case {
    std::vector<std::string> args;
    std::string messages;
};

class BendErrors : public Bend, public testing::WithParamInterface<error_case> {};

TEST_P(BendErrors, ExactMessages)
{
    EXPECT_EQ(getopts_status("bend", GetParam().args), ZEF_EOF);
    EXPECT_EQ(messages_at(1), GetParam().messages);
}

std::string const frame_range = "bend: parameter `p->frame_rate' must be between 10 and 80\n";
std::string const ovsamp_range = "bend: parameter `p->ovsamp' must be between 4 and 32\n";

INSTANTIATE_TEST_SUITE_P(
    Arguments, BendErrors,
    testing::Values(error_case{{"0,0,1"}, usage}, error_case{{"1,100"}, usage},
                    error_case{{"1,100,2,3"}, usage}, error_case{{"x,100,2"}, usage},
                    error_case{{"1,x,2"}, usage}, error_case{{"1;100;2"}, usage},
                    error_case{{"1,100,2", "0,0,1"}, usage},
                    error_case{{"-f", "9", "1,100,2"}, frame_range + usage},
                    error_case{{"-f", "81"}, frame_range + usage},
                    error_case{{"-f", "25x"}, frame_range + usage},
                    error_case{{"-f"}, frame_range + usage},
                    error_case{{"-o", "33"}, ovsamp_range + usage},
                    error_case{{"-o", "3"}, ovsamp_range + usage},
                    error_case{{"-x", "1,100,2"}, "bend: unknown option `-x'\n" + usage}),
    test_support::param_name{});

} // namespace
