// tempo, pitch and speed: output lengths exact to the factor for every
// profile and the quick search, the frame sizes the milliseconds give, the
// linear profile against a direct model of its fixed cross-fades, the pitch
// of a sine kept by tempo, the rates pitch and speed declare, the drain of
// inputs shorter than one window, the low-rate refusal and the argument
// errors with their exact texts.
#include "chain_runner.h"
#include "support/case_name.h"

#include <cmath>
#include <string>
#include <vector>

using namespace chain_runner;

namespace {

class Tempo : public Fixture {};

// Channel c is shifted by c radians, so the channels differ and a mix-up between them would show.
// Samples are interleaved, and the default amplitude of one half leaves headroom.
std::vector<zef_sample_t> sine(size_t frames, double freq, double rate, unsigned channels = 1,
                               double amp = 0.5)
{
    std::vector<zef_sample_t> v(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c)
            v[i * channels + c] = zef_sample_t(
                std::lround(amp * 2147483647.0 * std::sin(2 * M_PI * freq * double(i) / rate + c)));
    return v;
}

// The frequency of the largest peak of x (interpolated on the log spectrum).
double peak_frequency(std::vector<double> const &x, double rate)
{
    std::vector<double> const p = power_spectrum(x, hann(x.size()));
    // The search leaves out the first and the last bin, so the neighbours k - 1 and k + 1 used
    // below exist.
    size_t k = 1;
    for (size_t i = 1; i + 1 < p.size(); ++i)
        if (p[i] > p[k])
            k = i;
    double const l = std::log(p[k - 1]), c = std::log(p[k]), r = std::log(p[k + 1]);
    // The top of the parabola through the three log values, as an offset in bins from k. With
    // 65536 samples at 44100 Hz a bin is 0.673 Hz wide and 440 Hz falls on 653.87, so k is 654 and
    // the offset about -0.13.
    return (double(k) + 0.5 * (l - r) / (l - 2 * c + r)) * rate / double(x.size());
}

// from and n count frames, not samples. Nothing is checked here: v has to hold at least from + n
// frames.
std::vector<double> channel(std::vector<zef_sample_t> const &v, unsigned channels, unsigned c,
                            size_t from, size_t n)
{
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = v[(from + i) * channels + c];
    return x;
}

struct length_case {
    std::vector<std::string> args;
    double rate;
    unsigned channels;
    size_t frames;
};

class TempoLength : public Tempo, public testing::WithParamInterface<length_case> {};

// Output frames = floor(frames / factor + 0.5), declared and delivered.
TEST_P(TempoLength, IsTheInputOverTheFactor)
{
    length_case const &c = GetParam();
    std::vector<zef_sample_t> const in = sine(c.frames, 440, c.rate, c.channels);
    setup s;
    s.rate = c.rate;
    s.channels = c.channels;
    result r = run({{"tempo", c.args}}, in, s);
    // The factor is the first argument that isn't an option, so a row has to put its options
    // before it and may add milliseconds after it.
    double f = 0;
    for (auto const &a : c.args)
        if (a[0] != '-') {
            f = std::stod(a);
            break;
        }
    // Rounding is done on frames and the channels are multiplied in afterwards, which keeps frames
    // whole: 12345 / 0.7 gives 17636 frames, or 35272 samples in stereo. One frame at factor 4
    // gives floor(0.75) = 0, so that row expects no output at all.
    auto const want = size_t(std::floor(double(c.frames) / f + 0.5)) * c.channels;
    EXPECT_EQ(r.out.size(), want);
    EXPECT_EQ(r.signal.length, want);
}

INSTANTIATE_TEST_SUITE_P(ProfilesAndSearches, TempoLength,
                         testing::Values(length_case{{"2"}, 44100, 1, 441000},
                                         length_case{{"-q", "2"}, 44100, 1, 441000},
                                         length_case{{"-m", "2"}, 44100, 1, 441000},
                                         length_case{{"-s", "2"}, 44100, 1, 441000},
                                         length_case{{"-l", "2"}, 44100, 1, 441000},
                                         length_case{{"-q", "-s", "0.7"}, 8000, 2, 12345},
                                         length_case{{"1.25"}, 8000, 2, 80000},
                                         length_case{{"0.3"}, 8000, 1, 7777},
                                         length_case{{"-q", "3.3", "30", "10", "5"}, 8000, 3, 9999},
                                         // shorter than one processing window: all made up in drain
                                         length_case{{"0.5"}, 8000, 1, 10},
                                         length_case{{"4"}, 8000, 2, 1},
                                         length_case{{"-l", "1.5"}, 16000, 1, 100}),
                         test_support::param_name{});

TEST_F(Tempo, FrameSizesFromMilliseconds)
{
    // The milliseconds are reported at level 3 and the frames at level 4, so both need 4. At 44100
    // Hz 82 ms are 3616 frames and 14.6769 ms are 647. The overlap, 529.2, has 4.5 added and is
    // cut down to a multiple of 8: 528.
    zef_get_globals()->verbosity = 4;
    setup s;
    s.rate = 44100;
    run({{"tempo", {"1.5"}}}, sine(5000, 440, 44100), s);
    EXPECT_EQ(texts_at(3), "quick_search=0 factor=1.5 segment=82 search=14.6769 overlap=12.0006\n");
    EXPECT_EQ(messages_at(4, "tempo"), "tempo: segment=3616 search=647 overlap=528\n");
}

TEST_F(Tempo, ProfileDefaults)
{
    zef_get_globals()->verbosity = 3;
    // With -m the segment is 82 / factor, with a sixth of it searched and a seventh overlapped:
    // 41, 6.83 and 5.86 for factor 2. Factor 50 would give 1.64 and is held at 10. With -l the
    // search is 0 even beside -m. An overlap of 30 in a segment of 50 is cut to half the segment,
    // 25.
    struct {
        std::vector<std::string> args;
        char const *report;
    } const cases[] = {
        {{"-m", "2"}, "quick_search=0 factor=2 segment=41 search=6.83333 overlap=5.85714\n"},
        {{"-s", "2"}, "quick_search=0 factor=2 segment=27.8438 search=13.0111 overlap=11.1375\n"},
        {{"-l", "2"}, "quick_search=0 factor=2 segment=10 search=0 overlap=5\n"},
        {{"-l", "-m", "3"}, "quick_search=0 factor=3 segment=27.3333 search=0 overlap=3.90476\n"},
        {{"-q", "0.5"}, "quick_search=1 factor=0.5 segment=82 search=14.6769 overlap=12.0006\n"},
        {{"2", "50", "3", "30"}, "quick_search=0 factor=2 segment=50 search=3 overlap=25\n"},
        {{"-m", "50"}, "quick_search=0 factor=50 segment=10 search=1.66667 overlap=1.42857\n"},
    };
    for (auto const &c : cases) {
        // Each row is compared with the whole text, so nothing may be left over from the row
        // before.
        g_messages.clear();
        EXPECT_EQ(getopts_status("tempo", c.args), ZEF_SUCCESS);
        EXPECT_EQ(texts_at(3), c.report) << c.args[0];
    }
}

// With -l the search is 0 and segment k starts at round(factor * (segment -
// overlap) * k) of the input: a fixed cross-fade of input blocks.
TEST_F(Tempo, LinearProfileIsAFixedCrossFade)
{
    double const rate = 8000, factor = 1.7;
    size_t const frames = 6000;
    unsigned const ch = 2;
    std::vector<zef_sample_t> in(frames * ch);
    // Repeatable noise, with 32-bit wraparound intended. The division by 4 keeps it within a
    // quarter of full scale, well clear of clipping.
    uint32_t x = 12345;
    for (auto &v : in) {
        x = x * 1103515245u + 12345u;
        v = zef_sample_t(x) / 4;
    }
    setup s;
    s.rate = rate;
    s.channels = ch;
    result r = run({{"tempo", {"-l", std::to_string(factor), "20"}}}, in, s);
    // segment 160 frames; overlap: 10 ms * 8 + 4.5 = 84.5 -> 80, then 2 * 80
    // > 160 is false, so 80.
    size_t const seg = 160, ov = 80;
    // Frames past the end read as silence, as the last segments reach beyond the input. Full scale
    // is 1.0 here.
    auto in_at = [&](size_t f, unsigned c) {
        return f < frames ? double(in[f * ch + c]) / 2147483648.0 : 0.0;
    };
    std::vector<double> model;
    std::vector<double> tail(ov * ch);
    // Each pass adds seg - ov = 80 frames, until the model is at least as long as the output. The
    // input position is computed afresh from k, here 136 * k, so rounding errors don't add up.
    for (size_t k = 0; model.size() < r.out.size(); ++k) {
        auto const at = size_t(factor * double(seg - ov) * double(k) + 0.5);
        for (size_t i = 0; i < ov; ++i)
            for (unsigned c = 0; c < ch; ++c) {
                // The new block fades in from 0 to 79/80 while the kept tail of the last one fades
                // out. The first block has no tail and is taken as it is.
                double const w = double(i) / double(ov);
                model.push_back(k == 0 ? in_at(at + i, c)
                                       : (1 - w) * tail[i * ch + c] + w * in_at(at + i, c));
            }
        // The part between the two overlaps. It is empty for these sizes, since 160 - 80 equals
        // ov, but is needed if the segment gets longer.
        for (size_t i = ov; i < seg - ov; ++i)
            for (unsigned c = 0; c < ch; ++c)
                model.push_back(in_at(at + i, c));
        // Kept for the next pass and not output yet, so it has to come after the cross-fade that
        // uses the old tail.
        for (size_t i = 0; i < ov; ++i)
            for (unsigned c = 0; c < ch; ++c)
                tail[i * ch + c] = in_at(at + seg - ov + i, c);
    }
    // 6000 / 1.7 = 3529.4, so 3529 frames or 7058 samples. The model may be longer, hence the size
    // is checked on its own.
    ASSERT_EQ(r.out.size(), size_t(std::floor(frames / factor + 0.5)) * ch);
    size_t worst = 0;
    double worst_d = 0;
    for (size_t i = 0; i < r.out.size(); ++i) {
        double const d = std::fabs(double(r.out[i]) - model[i] * 2147483648.0);
        if (d > worst_d)
            worst_d = d, worst = i;
    }
    // Single-precision arithmetic: a few units of 2^-24 of full scale.
    EXPECT_LE(worst_d, 512.0) << "at " << worst;
}

TEST_F(Tempo, KeepsThePitchOfASine)
{
    setup s;
    s.rate = 44100;
    for (auto const &args : std::vector<std::vector<std::string>>{
             {"1.25"}, {"-q", "1.25"}, {"-m", "0.8"}, {"-s", "1.25"}}) {
        result r = run({{"tempo", args}}, sine(441000, 440, 44100), s);
        // The measurement below reads frames 20000 to 85535, so the output has to be long enough
        // before it is touched.
        ASSERT_GE(r.out.size(), 100000u);
        double const f = peak_frequency(channel(r.out, 1, 0, 20000, 65536), 44100);
        // The tolerance is one bin, 0.67 Hz. Plain resampling by 1.25 would put the tone at 550
        // Hz.
        EXPECT_NEAR(f, 440, 44100.0 / 65536) << args[0];
    }
}

TEST_F(Tempo, QuickSearchKeepsStereoAligned)
{
    setup s;
    s.rate = 44100;
    s.channels = 2;
    std::vector<zef_sample_t> in = sine(200000, 440, 44100, 2);
    // Overwrites the phase-shifted second channel. With equal channels, a segment position that
    // differed between them by even one frame would make the outputs differ.
    for (size_t i = 0; i < 200000; ++i)
        in[2 * i + 1] = in[2 * i]; // both channels alike
    result r = run({{"tempo", {"-q", "1.3"}}}, in, s);
    for (size_t i = 0; i < r.out.size(); i += 2)
        ASSERT_EQ(r.out[i], r.out[i + 1]) << i;
}

TEST_F(Tempo, FactorOneLeavesTheChain)
{
    // Each of these amounts to a factor of 1, whether written as a ratio or as 0 cents. The
    // options beside it must not keep the effect in the chain.
    for (auto const &w : std::vector<effect_words>{{"tempo", {"1"}},
                                                   {"tempo", {"-q", "-m", "1"}},
                                                   {"speed", {"1"}},
                                                   {"speed", {"0c"}},
                                                   {"pitch", {"0"}},
                                                   {"pitch", {"-q", "0"}}}) {
        // The message is searched for and not compared whole, so one left from an earlier row
        // could satisfy the check.
        g_messages.clear();
        result r = run({w}, {1, 2, 3, 4});
        EXPECT_EQ(r.length, 2u) << w.name;
        EXPECT_EQ(r.out, (std::vector<zef_sample_t>{1, 2, 3, 4})) << w.name;
        EXPECT_NE(messages_at(3).find(w.name + ": has no effect in this configuration\n"),
                  std::string::npos);
    }
}

TEST_F(Tempo, PitchDeclaresTheRateOfTheInverseFactor)
{
    zef_get_globals()->verbosity = 3;
    setup s;
    s.rate = 44100;
    result r = run({{"pitch", {"100"}}}, sine(44100, 440, 44100), s);
    EXPECT_NE(messages_at(3).find("pitch: quick_search=0 factor=0.943874 segment=82"),
              std::string::npos);
    // 2^(-100/1200) is 0.94387431, but the comparison allows only the last few bits to differ, so
    // the factor in use has to be the one rounded to six digits, as reported.
    EXPECT_DOUBLE_EQ(r.signal.rate, 44100 / 0.943874);
    // Time-stretched by 1 / 0.943874: the rate change after it restores the
    // duration.
    EXPECT_EQ(r.out.size(), size_t(std::floor(44100 / 0.943874 + 0.5)));
    EXPECT_EQ(r.signal.length, size_t(44100 / 44100.0 * (44100 / 0.943874) + 0.5));

    g_messages.clear();
    // Down an octave is a factor of 2, and the segment given in milliseconds replaces the default.
    run({{"pitch", {"-q", "-1200", "40"}}}, {0, 0}, s);
    EXPECT_NE(messages_at(3).find("pitch: quick_search=1 factor=2 segment=40"), std::string::npos);
}

TEST_F(Tempo, SpeedDeclaresTheRateOnly)
{
    std::vector<zef_sample_t> const in = {5, -7, 9, 11, 2147483647, -2147483647 - 1};
    // 1200 cents are an octave, the same as a factor of 2. A trailing space is accepted, with or
    // without the c.
    for (auto const &args : std::vector<std::string>{"2", "1200c", "2 ", "1200c "}) {
        setup s;
        s.rate = 8000;
        s.channels = 2;
        result r = run({{"speed", {args}}}, in, s);
        EXPECT_EQ(r.out, in) << args;
        EXPECT_DOUBLE_EQ(r.signal.rate, 16000) << args;
        // Counts samples over both channels: three stereo frames.
        EXPECT_EQ(r.signal.length, 6u) << args;
    }
    setup s;
    result r = run({{"speed", {"-100c"}}}, in, s);
    // Cents are not rounded here as they are for pitch: the full 2^(-100/1200) applies to the
    // default rate of 8000.
    EXPECT_DOUBLE_EQ(r.signal.rate, 8000 * std::exp2(-100 / 1200.0));
}

TEST_F(Tempo, FullScaleClipsAndCounts)
{
    std::vector<zef_sample_t> in(4000, 2147483647);
    result r = run({{"tempo", {"-l", "1.5"}}}, in);
    EXPECT_GT(r.clips, 0u);
    // Only the first half has to stay at full scale; towards the end the segments run into the
    // silence after the input.
    for (size_t i = 0; i < r.out.size() / 2; ++i)
        ASSERT_EQ(r.out[i], 2147483647) << i;
}

TEST_F(Tempo, RatesTooLowForTheSegmentAreRefused)
{
    setup s;
    // Factor 2 at 100 Hz makes the segment 8 frames, and the overlap does not go below 8, so two
    // overlaps can't fit. The same happens at 1000 Hz with a 10 ms segment. At 2000 Hz the segment
    // is 164 frames and the effect runs.
    s.rate = 100;
    result r = run({{"tempo", {"2"}}}, {1, 2, 3}, s);
    EXPECT_FALSE(r.added);
    EXPECT_EQ(messages_at(1),
              "tempo: segment of 8 frames too short for two overlaps of 8 frames at 100 Hz\n");
    g_messages.clear();
    s.rate = 1000;
    r = run({{"tempo", {"-m", "100"}}}, {1, 2, 3}, s);
    EXPECT_FALSE(r.added);
    EXPECT_EQ(messages_at(1),
              "tempo: segment of 10 frames too short for two overlaps of 8 frames at 1000 Hz\n");
    g_messages.clear();
    s.rate = 2000;
    r = run({{"tempo", {"2"}}}, std::vector<zef_sample_t>(500, 7), s);
    EXPECT_TRUE(r.added);
    EXPECT_EQ(r.out.size(), 250u);
}

std::string const tempo_usage =
    "tempo: usage: [-q] [-m | -s | -l] factor [segment-ms [search-ms [overlap-ms]]]\n";
std::string const pitch_usage =
    "pitch: usage: [-q] shift-in-cents [segment-ms [search-ms [overlap-ms]]]\n";
std::string const speed_usage = "speed: usage: factor[c]\n";

// Three effects share these checks, so each row also names its effect.
struct error_case {
    char const *name;
    std::vector<std::string> args;
    std::string messages;
};

class TempoErrors : public Tempo, public testing::WithParamInterface<error_case> {};

TEST_P(TempoErrors, ExactMessages)
{
    error_case const &c = GetParam();
    EXPECT_EQ(getopts_status(c.name, c.args), ZEF_EOF);
    EXPECT_EQ(messages_at(1), c.messages);
}

// The usage text is not included; rows append it, because a range error is followed by the
// effect's usage.
std::string const range(char const *effect, char const *name, char const *lo, char const *hi)
{
    return std::string(effect) + ": parameter `" + name + "' must be between " + lo + " and " + hi +
           "\n";
}

// Pitch checks the factor it derives and not the cents: 5000 cents give 2^(-5000/1200) = 0.056,
// below 0.1, so the message speaks of the factor. For tempo "2x" ends in a range error while "x"
// gives the usage alone. Options count only before the factor, so {"2", "-q"} is refused.
INSTANTIATE_TEST_SUITE_P(
    Arguments, TempoErrors,
    testing::Values(
        error_case{"tempo", {}, tempo_usage}, error_case{"tempo", {"-q"}, tempo_usage},
        error_case{"tempo", {"-x", "2"}, "tempo: unknown option `-x'\n" + tempo_usage},
        error_case{"tempo", {"0.05"}, range("tempo", "factor", "0.1", "100") + tempo_usage},
        error_case{"tempo", {"101"}, range("tempo", "factor", "0.1", "100") + tempo_usage},
        error_case{"tempo", {"2", "5"}, range("tempo", "segment_ms", "10", "120") + tempo_usage},
        error_case{
            "tempo", {"2", "20", "31"}, range("tempo", "search_ms", "0", "30") + tempo_usage},
        error_case{
            "tempo", {"2", "20", "5", "-1"}, range("tempo", "overlap_ms", "0", "30") + tempo_usage},
        error_case{"tempo", {"2x"}, range("tempo", "factor", "0.1", "100") + tempo_usage},
        error_case{"tempo", {"x"}, tempo_usage},
        error_case{"tempo", {"2", "20", "5", "5", "5"}, tempo_usage},
        error_case{"tempo", {"2", "-q"}, tempo_usage}, error_case{"pitch", {}, pitch_usage},
        error_case{"pitch", {"-q"}, pitch_usage}, error_case{"pitch", {"100c"}, pitch_usage},
        error_case{"pitch", {"-m", "100"}, pitch_usage},
        error_case{"pitch", {"5000"}, range("pitch", "factor", "0.1", "100") + pitch_usage},
        error_case{"pitch", {"100", "5"}, range("pitch", "segment_ms", "10", "120") + pitch_usage},
        error_case{"speed", {}, speed_usage}, error_case{"speed", {"2", "3"}, speed_usage},
        error_case{"speed", {"0"}, speed_usage}, error_case{"speed", {"-2"}, speed_usage},
        error_case{"speed", {"2x"}, speed_usage}, error_case{"speed", {"2cc"}, speed_usage},
        error_case{"speed", {"c"}, speed_usage}, error_case{"speed", {"1e999c"}, speed_usage}),
    test_support::param_name{});

} // namespace
