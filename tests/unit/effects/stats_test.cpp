// stats and stat through a chain: the samples pass unchanged; the window
// figures of a signal exactly as long as the warm-up come from the whole
// mean square; runs at the extremes across blocks; the bit depth of
// shifted data; stat's figures where they are undefined (nothing read, one
// sample, silence) and its encoding guess when no sample lies in the inner
// quarters.
#include "chain_runner.h"
#include "support/stream_capture.h"

#include <cmath>
#include <string>
#include <vector>

using namespace chain_runner;

namespace {

using samples = std::vector<zef_sample_t>;

class Stats : public Fixture {};

// The report's line that begins with a label, without the label.
std::string line_of(std::string const &report, std::string const &label)
{
    size_t const at = report.find("\n" + label) != std::string::npos
                          ? report.find("\n" + label) + 1
                          : (report.rfind(label, 0) == 0 ? 0 : std::string::npos);
    if (at == std::string::npos)
        return "(none)";
    size_t const end = report.find('\n', at);
    return report.substr(at + label.size(), end - at - label.size());
}

std::string stats_report(samples const &in, setup const &s, std::vector<std::string> args = {},
                         result *r_out = nullptr)
{
    test_support::stream_capture err(stderr);
    result r = run({{"stats", std::move(args)}}, in, s);
    if (r_out)
        *r_out = r;
    return err.text();
}

TEST_F(Stats, PassesTheSamplesThrough)
{
    samples in;
    for (int i = 0; i < 20000; ++i)
        in.push_back(zef_sample_t(i * 104729 % 2000003 - 1000001));
    setup s;
    s.channels = 2;
    s.block = 999 * 2;
    result r;
    stats_report(in, s, {}, &r);
    EXPECT_EQ(r.out, in);
    test_support::stream_capture err(stderr);
    r = run({{"stat", {}}}, in, s);
    err.text();
    EXPECT_EQ(r.out, in);
}

// -w 0.01 at 8000 Hz warms up over 400 samples: with exactly 400 no window
// value counts, so the peak and trough are the whole signal's mean square.
TEST_F(Stats, WindowOfASignalAsLongAsTheWarmUp)
{
    samples in(400, 1 << 29); // a quarter of full scale: -12.04 dB
    setup s;
    std::string const report = stats_report(in, s, {"-w", "0.01"});
    EXPECT_EQ(line_of(report, "RMS Pk dB "), "    -12.04");
    EXPECT_EQ(line_of(report, "RMS Tr dB "), "    -12.04");

    // One sample more: the window, started at 0, has not reached the level.
    in.push_back(1 << 29);
    std::string const longer = stats_report(in, s, {"-w", "0.01"});
    double const decay = std::exp(-1 / (0.01 * 8000));
    double const ms = (1 - std::pow(decay, 401)) / 16;
    char want[32];
    std::snprintf(want, sizeof want, "%10.2f", 10 * std::log10(ms));
    EXPECT_EQ(line_of(longer, "RMS Pk dB "), want);
}

// A run at the maximum that crosses a block boundary counts as one run.
TEST_F(Stats, RunsAcrossBlocks)
{
    samples in = {0, 100, 100, 100, 100, 0, -100, 0};
    setup s;
    s.block = 3;
    std::string const report = stats_report(in, s);
    // Runs: 4 at the maximum, 1 at the minimum: (16 + 1) / (4 + 1).
    char want[32];
    std::snprintf(want, sizeof want, "%9.2f", 20 * std::log10(17.0 / 5));
    EXPECT_EQ(line_of(report, "Flat factor"), want);
    EXPECT_EQ(line_of(report, "Pk count   "), "        5");
}

TEST_F(Stats, BitDepthOfShiftedData)
{
    // 8-bit values in the top byte, half scale at most: 7 of 8 bits.
    samples in;
    for (int v = -64; v < 64; ++v)
        in.push_back(zef_sample_t(uint32_t(v) << 24));
    std::string const report = stats_report(in, setup{});
    EXPECT_EQ(line_of(report, "Bit-depth      "), " 7/8 ");
}

std::string stat_report(samples const &in, std::vector<std::string> args = {})
{
    test_support::stream_capture err(stderr);
    result const r = run({{"stat", std::move(args)}}, in);
    EXPECT_TRUE(r.added);
    return err.text();
}

// Figures that divide by the count, by the count less one, or by the sum of
// squares print 0 where they are undefined; the rough frequency is never a
// NaN made an integer.
TEST_F(Stats, StatUndefinedFiguresAreZero)
{
    for (samples const &in : {samples{}, samples{5}, samples(10, 0)}) {
        for (auto const &args : {std::vector<std::string>{}, {"-rms"}}) {
            std::string const report = stat_report(in, args);
            EXPECT_EQ(line_of(report, "Mean    delta:     "), "    0.000000") << report;
            EXPECT_EQ(line_of(report, "RMS     delta:     "), "    0.000000") << report;
            EXPECT_EQ(line_of(report, "Rough   frequency: "), "           0") << report;
            EXPECT_EQ(report.find("nan"), std::string::npos) << report;
        }
    }
}

// Every sample in the outer quarters of the range: the ratio to the inner
// ones is infinite, which counts as three or more.
TEST_F(Stats, StatGuessWithoutInnerSamples)
{
    std::string const report =
        stat_report({ZEF_SAMPLE_MIN, ZEF_SAMPLE_MAX, 1 << 30, -(1 << 30) - 1});
    EXPECT_NE(report.find("\nTry: -t raw -e unsigned-integer -b 8 \n"), std::string::npos)
        << report;
}

} // namespace
