// The FFT convolution engine behind fir, firfit, hilbert, loudness and sinc
// (lengths kept, input in pieces, one design for all channels, delay taken
// out), upsample and downsample over pieces, and the noise pair: the
// profile's text, the audio passing noiseprof bit for bit, the windows it
// analyses, noisered's lengths, the surplus it holds back when the room
// offered is smaller than a hop of all channels, and its profile checks.
#include "chain_runner.h"
#include "support/case_name.h"
#include "support/tmpdir.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace chain_runner;

namespace {

using samples = std::vector<zef_sample_t>;

// Feeds seeded noise, ramps and tones through single effects and compares the result with exact
// samples, expected lengths or a second run whose buffers or pieces differ. Equality to the bit
// between two runs is the main tool, so the inputs must be reproducible. The noise reduction tests
// work in two stages: noiseprof first writes a profile into the temporary directory, then noisered
// reads it back by path. The refusal tests write such a file by hand instead. Samples are
// interleaved throughout, so frame counts are multiplied by the channels before they reach run().
samples noise(size_t n, double scale, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<double> d(0, scale * 2147483648.0);
    samples s(n);
    // Clamped while still a double, because converting a value outside the integer's range is
    // undefined. scale is the standard deviation as a fraction of full scale, not the peak.
    for (auto &v : s)
        v = zef_sample_t(std::clamp(d(gen), -2147483648.0, 2147483647.0));
    return s;
}

// A file that cannot be opened reads as an empty string, so comparing two files proves something
// only if one of them is also known to have content.
std::string read_file(std::string const &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class NoiseFir : public Fixture {};

// ---- The engine -----------------------------------------------------------------

struct length_case {
    char const *effect;
    std::vector<std::string> args;
    unsigned channels;
    size_t frames;
    // In frames; the test multiplies it by the channels, so a piece never splits a frame.
    size_t block;
};

class EngineLength : public NoiseFir, public testing::WithParamInterface<length_case> {};

TEST_P(EngineLength, OutputAsLongAsTheInputWhateverThePieces)
{
    auto const &c = GetParam();
    samples const in = noise(c.frames * c.channels, 0.1, 7);
    setup s;
    s.rate = 44100;
    s.channels = c.channels;
    // The first run uses the runner's own block size and is the reference. Its length is checked
    // against the input, so the second run needs only to equal it.
    result const whole = run({{c.effect, c.args}}, in, s);
    ASSERT_TRUE(whole.added);
    EXPECT_EQ(whole.out.size(), in.size());
    s.block = c.block * c.channels;
    result const pieces = run({{c.effect, c.args}}, in, s);
    EXPECT_EQ(pieces.out, whole.out);
}

// The extremes matter most: a single frame shorter than the filter, no input at all, and pieces of
// 7 or 333 frames that do not line up with a power-of-two transform.
INSTANTIATE_TEST_SUITE_P(Effects, EngineLength,
                         testing::Values(length_case{"fir", {"0.25", "0.5", "0.25"}, 1, 1, 1},
                                         length_case{"fir", {"0.25", "0.5", "0.25"}, 2, 10000, 7},
                                         length_case{"sinc", {"1k-3k"}, 2, 5000, 333},
                                         length_case{"sinc", {"-M", "-3k"}, 1, 20000, 4096},
                                         length_case{"hilbert", {}, 3, 3000, 1000},
                                         length_case{"loudness", {"-10"}, 1, 7000, 999},
                                         length_case{"sinc", {"-3k"}, 1, 0, 1}),
                         test_support::param_name{});

TEST_F(NoiseFir, FirTwoTapsAverageWithThePreviousSample)
{
    samples in;
    // Steps through scattered values from -1000 to 999 million, within the sample range. The first
    // two are -1000 and 919 million, so the second output should be -40.5 million.
    for (int i = 0; i < 3000; ++i)
        in.push_back(zef_sample_t((i * 7919 % 2000 - 1000) * 1000000));
    result const r = run({{"fir", {"0.5", "0.5"}}}, in);
    ASSERT_EQ(r.out.size(), in.size());
    for (size_t k = 0; k < in.size(); ++k) {
        // Before the first sample the filter sees silence, so output 0 is half of input 0. The
        // tolerance of 1 covers rounding to a whole sample.
        double const want = 0.5 * (double(in[k]) + (k ? double(in[k - 1]) : 0.0));
        ASSERT_NEAR(double(r.out[k]), want, 1.0) << k;
    }
}

TEST_F(NoiseFir, ChannelsShareOneDesignAndStayApart)
{
    samples const a = noise(6000, 0.1, 1), b = noise(6000, 0.1, 2);
    samples stereo;
    for (size_t i = 0; i < a.size(); ++i)
        stereo.push_back(a[i]), stereo.push_back(b[i]);
    setup s;
    s.rate = 44100;
    // The mono runs come before channels is set to 2, since all three share one setup.
    result const ra = run({{"hilbert", {}}}, a, s);
    result const rb = run({{"hilbert", {}}}, b, s);
    s.channels = 2;
    result const rs = run({{"hilbert", {}}}, stereo, s);
    ASSERT_EQ(rs.out.size(), stereo.size());
    for (size_t i = 0; i < a.size(); ++i) {
        // Exact equality: a channel's result may not depend on what its neighbour holds or on how
        // many there are.
        ASSERT_EQ(rs.out[2 * i], ra.out[i]) << i;
        ASSERT_EQ(rs.out[2 * i + 1], rb.out[i]) << i;
    }
}

TEST_F(NoiseFir, ClippingIsCounted)
{
    samples const in(100, 2000000000);
    // Only the centre tap is set, so with the delay taken out each output is its own input
    // doubled: 4000000000, above the maximum. All 100 samples clip, the first and last included.
    result const r = run({{"fir", {"0", "2", "0"}}}, in);
    EXPECT_EQ(r.clips, 100u);
    EXPECT_EQ(r.out, samples(100, ZEF_SAMPLE_MAX));
}

TEST_F(NoiseFir, SameTapsFromAFileAndTheCommandLine)
{
    std::string const path = test_support::temp_dir() + "/taps.txt";
    {
        // The inner scope closes the file, and so flushes it, before the effect opens it.
        std::ofstream f(path);
        f << "# taps\n0.1 -0.2\n  0.7 # the peak\n0.3\n";
    }
    samples const in = noise(5000, 0.1, 3);
    result const from_file = run({{"fir", {path}}}, in);
    result const from_args = run({{"fir", {"0.1", "-0.2", "0.7", "0.3"}}}, in);
    EXPECT_EQ(from_file.out, from_args.out);
    EXPECT_EQ(from_file.out.size(), in.size());
}

// ---- upsample and downsample ----------------------------------------------------------

TEST_F(NoiseFir, UpsampleOwesItsZerosAcrossCalls)
{
    setup s;
    s.block = 1;
    s.bufsiz = 4; // less room than a cycle of three
    s.out_rate = 24000;
    result const r = run({{"upsample", {"3"}}}, {1, 2}, s);
    // Each sample is followed by two zeros, including the last one, whose zeros are still due when
    // the input has ended.
    EXPECT_EQ(r.out, (samples{1, 0, 0, 2, 0, 0}));
    EXPECT_EQ(r.signal.rate, 24000);
}

TEST_F(NoiseFir, DownsampleCountsOverTheWholeStream)
{
    setup s;
    // Pieces of two do not divide into cycles of three. A count restarted with each piece would
    // keep 1, 3, 5 and 7 rather than 1, 4 and 7.
    s.block = 2;
    s.out_rate = 8000 / 3.0;
    result const r = run({{"downsample", {"3"}}}, {1, 2, 3, 4, 5, 6, 7}, s);
    EXPECT_EQ(r.out, (samples{1, 4, 7}));
}

// ---- noiseprof -------------------------------------------------------------------------

TEST_F(NoiseFir, NoiseprofPassesTheAudioAndWritesALinePerChannel)
{
    std::string const path = test_support::temp_dir() + "/stereo.prof";
    samples const in = noise(2 * 5000, 0.05, 4);
    setup s;
    s.channels = 2;
    result const r = run({{"noiseprof", {path}}}, in, s);
    EXPECT_EQ(r.out, in);
    std::string const text = read_file(path);
    std::istringstream lines(text);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        std::string const head = "Channel " + std::to_string(n) + ": ";
        ASSERT_EQ(line.substr(0, head.size()), head);
        std::string const body = line.substr(head.size());
        size_t commas = 0;
        for (size_t at = 0; (at = body.find(", ", at)) != std::string::npos; at += 2)
            ++commas;
        // 1024 separators mean 1025 values, the bins from zero to half the rate of a 2048-point
        // transform.
        EXPECT_EQ(commas, 1024u);
        float v;
        EXPECT_EQ(std::sscanf(body.c_str(), "%f", &v), 1);
        ++n;
    }
    EXPECT_EQ(n, 2);
    // getline accepts a last line without its newline, so the ending is checked separately.
    EXPECT_EQ(text.back(), '\n');
}

// The mean over windows is unchanged by repeating the input, except for a
// padded partial window, which 4096 frames do not have and 5000 frames do.
TEST_F(NoiseFir, NoiseprofAnalysesThePaddedLastWindow)
{
    samples const block = noise(2048, 0.05, 5);
    samples twice = block;
    twice.insert(twice.end(), block.begin(), block.end());
    samples longer = twice;
    // 4096 + 904 makes the 5000 frames: two full windows and a third with 904 samples of sound and
    // 1144 of padding, which shifts the mean.
    longer.insert(longer.end(), block.begin(), block.begin() + 904);
    std::string const dir = test_support::temp_dir();
    run({{"noiseprof", {dir + "/one.prof"}}}, block);
    run({{"noiseprof", {dir + "/two.prof"}}}, twice);
    run({{"noiseprof", {dir + "/three.prof"}}}, longer);
    // Holds only if no window straddles the seam between the two copies, that is, if windows
    // follow one another without overlap.
    EXPECT_EQ(read_file(dir + "/one.prof"), read_file(dir + "/two.prof"));
    EXPECT_NE(read_file(dir + "/two.prof"), read_file(dir + "/three.prof"));
}

TEST_F(NoiseFir, NoiseprofRefusesATakenStandardOutput)
{
    zef_globals_t *g = zef_get_globals();
    // Pretends another user holds standard output, which noiseprof would take as it was given no
    // path. The global is cleared right after the run so that later tests do not inherit it.
    g->stdout_user = "output";
    result const r = run({{"noiseprof", {}}}, {1, 2});
    g->stdout_user = nullptr;
    EXPECT_FALSE(r.added);
    EXPECT_EQ(messages_at(1), "noiseprof: stdout already in use by `output'\n");
}

// ---- noisered --------------------------------------------------------------------------

std::string profile(unsigned channels, double seed_scale = 0.05)
{
    // The name depends on the channel count alone, so a second call for the same count replaces
    // the earlier profile. seed_scale is the noise level; the seed is fixed at 11. The 8192 frames
    // fill four windows exactly, leaving no padded one.
    std::string const path = test_support::temp_dir() + "/p" + std::to_string(channels) + ".prof";
    setup s;
    s.channels = channels;
    run({{"noiseprof", {path}}}, noise(channels * 8192, seed_scale, 11), s);
    return path;
}

struct noisered_length_case {
    size_t frames, out_frames;
};
class NoiseredLength : public NoiseFir, public testing::WithParamInterface<noisered_length_case> {};

// The last 1024 frames are not delivered: 10000 gives 8976 and 3000 gives 1976. Input of one hop
// or less gives nothing.
TEST_P(NoiseredLength, OutputIsTheInputLessItsLastHop)
{
    std::string const path = profile(1);
    result const r = run({{"noisered", {path}}}, noise(GetParam().frames, 0.05, 12));
    EXPECT_EQ(r.out.size(), GetParam().out_frames);
}

INSTANTIATE_TEST_SUITE_P(Frames, NoiseredLength,
                         testing::Values(noisered_length_case{10000, 8976},
                                         noisered_length_case{1000, 0},
                                         noisered_length_case{2048, 1024},
                                         noisered_length_case{1024, 0},
                                         noisered_length_case{3000, 1976}),
                         test_support::param_name{});

struct surplus_case {
    unsigned channels;
    // In samples over all channels, whereas block is in frames.
    size_t bufsiz;
    size_t block;
};
class NoiseredSurplus : public NoiseFir, public testing::WithParamInterface<surplus_case> {};

// Nine channels make a hop of 9216 samples, more than the default buffer;
// a small buffer is shorter than one channel's hop. The output must be the
// same as with ample room.
TEST_P(NoiseredSurplus, HeldBackAndDeliveredLater)
{
    auto const &c = GetParam();
    std::string const path = profile(c.channels);
    size_t const frames = 7000;
    samples const in = noise(frames * c.channels, 0.05, 13);
    setup roomy;
    roomy.channels = c.channels;
    // 131072 samples hold the largest input, 9 * 7000 = 63000, in one piece, so nothing has to be
    // held back in the reference run.
    roomy.bufsiz = 1 << 17;
    roomy.block = 1 << 17;
    result const want = run({{"noisered", {path, "0.3"}}}, in, roomy);
    // Checked before the comparison, so that two outputs cut short in the same way cannot pass.
    ASSERT_EQ(want.out.size(), (frames - 1024) * c.channels);
    // Copied from the roomy setup, so that only the buffer and the piece size differ.
    setup tight = roomy;
    tight.bufsiz = c.bufsiz;
    tight.block = c.block * c.channels;
    result const got = run({{"noisered", {path, "0.3"}}}, in, tight);
    EXPECT_EQ(got.out, want.out);
}

// Two channels make a hop of 2048 samples against room for 600, and one channel 1024 against 64,
// so a hop takes many calls to deliver. The last case has room enough but gets its input one frame
// at a time.
INSTANTIATE_TEST_SUITE_P(Rooms, NoiseredSurplus,
                         testing::Values(surplus_case{9, 8192, 8192}, surplus_case{2, 600, 100},
                                         surplus_case{1, 64, 10}, surplus_case{3, 8192, 1}),
                         test_support::param_name{});

TEST_F(NoiseFir, NoiseredTakesNoiseAwayAndKeepsATone)
{
    // The profile has the level of the noise below but another seed, so noisered must work from
    // the statistics and not from the same samples.
    std::string const path = profile(1, 0.02);
    size_t const n = 44100;
    samples in = noise(n, 0.02, 14);
    for (size_t i = 0; i < n; ++i)
        in[i] += zef_sample_t(0.25 * 2147483648.0 * std::sin(2 * M_PI * 1000 * double(i) / 8000));
    result const r = run({{"noisered", {path, "0.3"}}}, in);
    ASSERT_EQ(r.out.size(), n - 1024);
    // The 1 kHz tone at 8 kHz repeats every 8 samples: fold both signals on
    // the period and compare what is left of the rest.
    auto split = [](samples const &x, size_t from, size_t to, double &tone, double &rest) {
        std::vector<double> mean(8, 0.0);
        // The average at each of the 8 phases keeps the tone and cancels the noise. From 4096 to
        // 40000 there are 4488 whole periods, so each phase gets the same number of samples;
        // bounds that are not multiples of 8 would spoil the mean.
        for (size_t i = from; i < to; ++i)
            mean[i % 8] += double(x[i]) / double((to - from) / 8);
        tone = rest = 0;
        for (size_t i = from; i < to; ++i) {
            // tone sums the energy of the repeating part and rest that of the deviation from it.
            // Energy ignores a shift in phase, so input and output can be compared without lining
            // them up.
            tone += mean[i % 8] * mean[i % 8];
            rest += (double(x[i]) - mean[i % 8]) * (double(x[i]) - mean[i % 8]);
        }
    };
    double tone_in, rest_in, tone_out, rest_out;
    split(in, 4096, 40000, tone_in, rest_in);
    // The range skips the start of the signal and ends before the output does, at 43076 samples.
    split(r.out, 4096, 40000, tone_out, rest_out);
    EXPECT_LT(std::fabs(10 * std::log10(tone_out / tone_in)), 1.0);
    EXPECT_GT(10 * std::log10(rest_in / rest_out), 15.0);
}

struct profile_fault {
    // "@1025" and "@1000" stand for that many values, filled in when the file is written.
    char const *text;
    unsigned channels;
    char const *message;
};
class NoiseredProfileFaults : public NoiseFir, public testing::WithParamInterface<profile_fault> {};

std::string values(int n)
{
    std::string s;
    // Cycles through -3.5, -2.5, -1.5, 0.5 up to 3.5, separated by a comma and a space as
    // noiseprof writes them.
    for (int i = 0; i < n; ++i)
        s += (i ? ", " : "") + std::to_string(i % 7 - 3) + ".5";
    return s;
}

TEST_P(NoiseredProfileFaults, Refused)
{
    auto const &c = GetParam();
    std::string const path = test_support::temp_dir() + "/fault.prof";
    {
        std::ofstream f(path);
        std::string text = c.text;
        // Replaces until no marker is left. This ends because the inserted numbers contain no "@".
        for (size_t at; (at = text.find("@1025")) != std::string::npos;)
            text.replace(at, 5, values(1025));
        for (size_t at; (at = text.find("@1000")) != std::string::npos;)
            text.replace(at, 5, values(1000));
        f << text;
    }
    setup s;
    s.channels = c.channels;
    result const r = run({{"noisered", {path}}}, samples(4 * c.channels, 0), s);
    EXPECT_FALSE(r.added);
    // The expected texts begin with the effect's name themselves, so it appears twice in the full
    // message.
    EXPECT_EQ(messages_at(1), std::string("noisered: ") + c.message + "\n");
}

// Channel counts are wrong in both directions, once too many and once too few. In the case with
// labels 0 and 2 the count is wrong as well, two against three, but the label out of order is what
// gets reported.
INSTANTIATE_TEST_SUITE_P(
    Texts, NoiseredProfileFaults,
    testing::Values(profile_fault{"Channel 0: @1025\nChannel 1: @1025\n", 1,
                                  "noisered: channel mismatch: 1 in input, 2 in profile."},
                    profile_fault{
                        "Channel 0: @1000\n", 1,
                        "noisered: Not enough data for channel 0 (expected 1025, got 1000)"},
                    profile_fault{"Channel 0: @1025\nChannel 2: @1025\n", 3,
                                  "noisered: Got channel 2, expected channel 1."},
                    profile_fault{"Channel 0: @1025\n", 2,
                                  "noisered: channel mismatch: 2 in input, 1 in profile."}),
    test_support::param_name{});

// A blank line, an indent and extra spaces after the colon are accepted. The output length, 3000 -
// 1024, shows that the effect also ran with the profile.
TEST_F(NoiseFir, NoiseredReadsProfilesWithOtherSpacing)
{
    std::string const path = test_support::temp_dir() + "/spaced.prof";
    {
        std::ofstream f(path);
        f << "\n  Channel 0:   " << values(1025) << "\n";
    }
    result const r = run({{"noisered", {path}}}, noise(3000, 0.01, 15));
    EXPECT_TRUE(r.added);
    EXPECT_EQ(r.out.size(), 1976u);
}

} // namespace
