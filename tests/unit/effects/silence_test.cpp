// silence through the chain engine against a numpy model of its 20 ms
// RMS state machine (tests/fixtures/effect_models.py), to the sample: bursts
// of made-up noise between quiet stretches, mono and stereo, start and stop
// sides, periods, -l, the restart form and durations of 0; then the
// messages of bad arguments and of a rate too low for the window.
#include "chain_runner.h"
#include "support/case_name.h"
#include "support/tmpdir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace chain_runner;

// Bursts of loud noise (about 30 % of full scale) between stretches of
// faint noise (about 0.05 %): frame counts of each stretch, quiet first.
std::vector<zef_sample_t> bursts(std::vector<size_t> const &stretches, unsigned channels,
                                 uint32_t seed)
{
    std::vector<zef_sample_t> v;
    bool loud = false;
    for (size_t n : stretches) {
        for (size_t f = 0; f < n; ++f)
            for (unsigned c = 0; c < channels; ++c) {
                seed = seed * 1664525u + 1013904223u;
                double const r = static_cast<int32_t>(seed) / 2147483648.0;
                // In stereo the second channel stays faint in the middle of
                // the bursts' second half, so "every channel" and "any
                // channel" differ.
                bool const faint_here = c == 1 && f > n / 2 && f < n / 2 + n / 8;
                double const amp = loud && !faint_here ? 0.3 : 0.0005;
                v.push_back(static_cast<zef_sample_t>(r * amp * 2147483647.0));
            }
        loud = !loud;
    }
    return v;
}

void write_samples(std::string const &path, std::vector<zef_sample_t> const &v)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<char const *>(v.data()), std::streamsize(v.size() * 4));
}

std::vector<zef_sample_t> read_samples(std::string const &path)
{
    std::vector<uint8_t> const bytes = test_support::read_bytes(path);
    std::vector<zef_sample_t> v(bytes.size() / 4);
    if (!v.empty())
        std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

std::vector<zef_sample_t> model(std::vector<zef_sample_t> const &in, unsigned channels, double rate,
                                std::vector<std::string> const &args)
{
    std::string const src = test_support::temp_path("silence_in.s32");
    std::string const dst = test_support::temp_path("silence_model.s32");
    write_samples(src, in);
    std::remove(dst.c_str());
    std::string cmd = std::string("/usr/bin/python3 ") + ZEF_TEST_SOURCE_DIR +
                      "/tests/fixtures/effect_models.py silence " + src + " " + dst + " " +
                      std::to_string(channels) + " " + std::to_string(rate) + " 32";
    for (auto const &a : args)
        cmd += " '" + a + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read_samples(dst);
}

struct model_case {
    std::vector<std::string> args;
    unsigned channels;
    std::vector<size_t> stretches; // frames at 8000 Hz, quiet first
};

std::ostream &operator<<(std::ostream &os, model_case const &c)
{
    os << "silence";
    for (auto const &a : c.args)
        os << ' ' << a;
    return os << " (" << c.channels << " ch)";
}

class SilenceModel : public Fixture, public ::testing::WithParamInterface<model_case> {};

TEST_P(SilenceModel, MatchesTheRmsStateMachineToTheSample)
{
    model_case const &c = GetParam();
    std::vector<zef_sample_t> const in = bursts(c.stretches, c.channels, 12345);
    std::vector<zef_sample_t> const want = model(in, c.channels, 8000, c.args);
    for (size_t block : {size_t(8192), size_t(c.channels * 37)}) {
        setup s;
        s.rate = 8000;
        s.channels = c.channels;
        s.block = block;
        s.bufsiz = block == 8192 ? 0 : 512;
        result const r = run({{"silence", c.args}}, in, s);
        SCOPED_TRACE("block " + std::to_string(block));
        ASSERT_TRUE(r.added) << messages_at(1);
        EXPECT_EQ(r.signal.length, ZEF_UNKNOWN_LEN);
        ASSERT_EQ(r.out.size(), want.size());
        EXPECT_TRUE(r.out == want);
        EXPECT_EQ(messages_at(1) + messages_at(2), "");
    }
}

std::vector<size_t> const three_bursts = {3000, 2000, 4000, 800, 300, 1200, 5000};

INSTANTIATE_TEST_SUITE_P(
    All, SilenceModel,
    ::testing::Values(model_case{{"1", "0.1", "1%"}, 1, three_bursts},
                      model_case{{"1", "0.1", "1%"}, 2, three_bursts},
                      model_case{{"1", "0.3", "-40d"}, 1, three_bursts},
                      model_case{{"2", "0.1", "1%"}, 1, three_bursts},
                      model_case{{"1", "0.1", "1%", "1", "0.2", "1%"}, 1, three_bursts},
                      model_case{{"1", "0.1", "1%", "1", "0.2", "1%"}, 2, three_bursts},
                      model_case{{"1", "0.1", "1%", "2", "0.05", "1%"}, 1, three_bursts},
                      model_case{{"1", "0.1", "1%", "-1", "0.05", "1%"}, 1, three_bursts},
                      model_case{{"1", "0.1", "1%", "-1", "0.05", "1%"}, 2, three_bursts},
                      model_case{{"-l", "1", "0.1", "1%", "3", "0.05", "1%"}, 1, three_bursts},
                      model_case{{"-l", "1", "0.1", "1%", "-1", "0.05", "1%"}, 2, three_bursts},
                      model_case{{"0", "1", "0.05", "-50d"}, 1, three_bursts},
                      // Durations of 0 trigger at once.
                      model_case{{"1", "0", "1%"}, 1, three_bursts},
                      model_case{{"1", "0", "1%", "1", "0", "1%"}, 2, three_bursts},
                      // Input ending in silence shorter than the stop duration keeps it.
                      model_case{{"1", "0.1", "1%", "1", "2.0", "1%"}, 1, {1000, 3000, 1500}},
                      // A bare number is a count of samples.
                      model_case{{"1", "400", "1%", "1", "2", "1%"}, 1, three_bursts}),
    test_support::param_name{});

class Silence : public Fixture {};

// With -l the silence before sound resumes is written once, not again.
TEST_F(Silence, LeaveSilenceWritesSilentStretchesOnce)
{
    std::vector<zef_sample_t> const in = bursts({100, 2000, 600, 2000, 100}, 1, 7);
    result const r =
        run({{"silence", {"-l", "1", "0.01", "1%", "5", "0.5", "1%"}}}, in, setup{.rate = 8000});
    // Nothing stops (no silence of 0.5 s), so everything from a few frames
    // into the first burst on comes out, once.
    ASSERT_LE(r.out.size(), in.size() - 100);
    ASSERT_GT(r.out.size(), in.size() - 130);
    EXPECT_TRUE(std::equal(r.out.rbegin(), r.out.rend(), in.rbegin()));
}

struct failure_case {
    std::vector<std::string> args;
    std::string fails;
};

class SilenceFailures : public Fixture, public ::testing::WithParamInterface<failure_case> {};

std::string const usage = "silence: usage: [ -l ] above_periods [ duration threshold[d|%] ] "
                          "[ below_periods duration threshold[d|%] ]\n";

TEST_P(SilenceFailures, AreReportedExactly)
{
    EXPECT_EQ(getopts_status("silence", GetParam().args), ZEF_EOF);
    EXPECT_EQ(messages_at(1), GetParam().fails);
}

INSTANTIATE_TEST_SUITE_P(
    All, SilenceFailures,
    ::testing::Values(
        failure_case{{}, usage}, failure_case{{"-l"}, usage}, failure_case{{"x"}, usage},
        failure_case{{"-1"}, "silence: Periods must not be negative\n"},
        failure_case{{"1", "0.1"}, usage}, failure_case{{"1", "0.1", "x"}, usage},
        failure_case{{"1", "zz", "1%"}, usage}, failure_case{{"0", "0.1", "1%"}, usage},
        failure_case{{"1", "0.1", "1%", "1", "0.1"}, usage},
        failure_case{{"1", "0.1", "1x"}, "silence: Invalid unit specified\n" + usage},
        failure_case{{"1", "0.1", "1%", "1", "0.1", "1x"}, "silence: Invalid unit specified\n"},
        failure_case{{"1", "0.1", "101%"},
                     "silence: silence threshold should be between 0.0 and 100.0 %\n"},
        failure_case{{"1", "0.1", "0d"}, "silence: silence threshold should be less than 0.0 dB\n"},
        failure_case{{"1", "0.1", "1%", "1", "1", "3d"},
                     "silence: silence threshold should be less than 0.0 dB\n"}),
    test_support::param_name{});

// Below 50 Hz the 20 ms window would hold no sample.
TEST_F(Silence, RefusesARateTooLowForTheWindow)
{
    result const r =
        run({{"silence", {"1", "0.1", "1%"}}}, std::vector<zef_sample_t>(100), setup{.rate = 40});
    EXPECT_FALSE(r.added);
    EXPECT_EQ(messages_at(1),
              "silence: sample rate 40 Hz is too low: the 20 ms window holds no sample\n");
}

} // namespace
