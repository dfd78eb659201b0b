// repeat and reverse through the chain engine: exact output for counts,
// endless repeating stopped by the caller, empty input (which must end at
// once however many replays are asked for), declared lengths, partial
// drains with small buffers and odd channel counts, the temporary file in
// the chosen folder, option errors.
#include "chain_runner.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace chain_runner;

// Values climb 1, 8, 15 and so on, so no sample is zero and no two are alike. A dropped, doubled
// or misplaced sample therefore shows up in an exact comparison.
std::vector<zef_sample_t> ramp(size_t n)
{
    std::vector<zef_sample_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = zef_sample_t(i * 7 + 1);
    return v;
}

// Builds the expected output by appending k whole copies. A k of 0 gives an empty vector.
std::vector<zef_sample_t> times(std::vector<zef_sample_t> const &v, size_t k)
{
    std::vector<zef_sample_t> out;
    for (size_t i = 0; i < k; ++i)
        out.insert(out.end(), v.begin(), v.end());
    return out;
}

class Repeat : public Fixture {};

TEST_F(Repeat, PlaysTheInputCountMoreTimes)
{
    // The argument counts the replays after the first play, so plays is one more: no argument
    // means 1 and gives 2 plays, "0" gives 1. A fraction is cut off ("3.9" plays 4 times) and
    // exponent form is read ("1e1" plays 11 times).
    struct {
        std::vector<std::string> args;
        size_t plays;
    } const cases[] = {{{}, 2}, {{"2"}, 3}, {{"3.9"}, 4}, {{"0"}, 1}, {{"1e1"}, 11}};
    // The second shape has 999 samples in 3 channels with sizes of 16 and 5, neither a multiple of
    // 3, so the sizes don't line up with whole frames.
    struct {
        unsigned channels;
        size_t frames, bufsiz, block;
    } const shapes[] = {{1, 1000, 0, 8192}, {3, 333, 16, 5}, {2, 7, 4, 2}, {1, 1, 0, 8192}};
    for (auto const &c : cases) {
        for (auto const &z : shapes) {
            std::vector<zef_sample_t> const in = ramp(z.frames * z.channels);
            setup s;
            s.channels = z.channels;
            s.bufsiz = z.bufsiz;
            s.block = z.block;
            result const r = run({{"repeat", c.args}}, in, s);
            ASSERT_TRUE(r.added);
            EXPECT_EQ(r.out, times(in, c.plays)) << c.plays << " plays, " << z.channels << " ch";
            // With a count of 0 there is nothing to repeat: the effect still counts as added but
            // takes no place in the chain, which is then 2 long instead of 3.
            EXPECT_EQ(r.length, c.plays > 1 ? 3u : 2u);
            // The declared length counts samples over all channels: 333 frames of 3 channels
            // played 4 times give 3996.
            EXPECT_EQ(r.signal.length, in.size() * c.plays);
            EXPECT_EQ(r.flow_status, ZEF_SUCCESS);
        }
    }
    EXPECT_EQ(messages_at(1) + messages_at(2), "");
}

TEST_F(Repeat, EndlessUntilStopped)
{
    std::vector<zef_sample_t> const in = ramp(2 * 300);
    setup s;
    s.channels = 2;
    s.limit = 20000;
    s.bufsiz = 64;
    result const r = run({{"repeat", {"-"}}}, in, s);
    EXPECT_EQ(r.flow_status, ZEF_EOF); // the caller stopped it
    // The output may run past the limit, so only a lower bound is asked for.
    ASSERT_GE(r.out.size(), s.limit);
    // The input has 600 samples, so output 600 must be in[0] again and output 1234 must be in[34].
    // The limit of 20000 covers more than 33 passes.
    for (size_t i = 0; i < r.out.size(); ++i)
        ASSERT_EQ(r.out[i], in[i % in.size()]) << i;
    EXPECT_EQ(r.signal.length, ZEF_UNKNOWN_LEN);
    // A finite count can't give a length when that of the input is unknown.
    EXPECT_EQ(run({{"repeat", {"5"}}}, in, unknown_length(s)).signal.length, ZEF_UNKNOWN_LEN);
}

// Nothing stored: the replays are over at once, even endless ones.
TEST_F(Repeat, EmptyInputEndsAtOnce)
{
    for (auto const &args : {std::vector<std::string>{"-"}, {"4294967294"}, {}}) {
        setup s;
        s.limit = 1; // would stop an endless run, were there output
        result const r = run({{"repeat", args}}, {}, s);
        EXPECT_TRUE(r.out.empty());
        // Success means the run ended by itself; a run stopped at the limit would report ZEF_EOF.
        EXPECT_EQ(r.flow_status, ZEF_SUCCESS) << args.size();
    }
}

TEST_F(Repeat, RejectsBadCounts)
{
    std::string const usage = "repeat: usage: [count (1)]\n";
    std::string const range = "repeat: parameter `num_repeats' must be between 0 and 4.29497e+09\n";
    // Text that starts with a number but is out of range or has a tail ("2x") gets the range
    // message and then the usage. Text with no usable number, or one argument too many, gets the
    // usage alone.
    struct {
        std::vector<std::string> args;
        std::string fails;
    } const cases[] = {
        {{"-1"}, range + usage}, {{"4294967295"}, range + usage},
        {{"2x"}, range + usage}, {{"two"}, usage},
        {{"1", "2"}, usage},     {{""}, usage},
        {{"--"}, usage},         {{"nan"}, usage},
    };
    for (auto const &c : cases) {
        // Messages pile up from call to call, and each case compares the whole text.
        g_messages.clear();
        EXPECT_EQ(getopts_status("repeat", c.args), ZEF_EOF) << c.args[0];
        EXPECT_EQ(messages_at(1), c.fails) << c.args[0];
    }
    // The largest accepted count; one more is refused above. The message rounds the limit to
    // 4.29497e+09, so it doesn't show this edge.
    EXPECT_EQ(getopts_status("repeat", {"4294967294"}), ZEF_SUCCESS);
    EXPECT_EQ(getopts_status("repeat", {" 7"}), ZEF_SUCCESS);
}

// ---- reverse ----------------------------------------------------------------

class Reverse : public Fixture {};

TEST_F(Reverse, PlaysEachChannelBackwards)
{
    struct {
        unsigned channels;
        size_t frames, bufsiz, block;
    } const shapes[] = {
        {1, 10000, 0, 8192}, {2, 1001, 64, 7}, {3, 5, 6, 3}, {1, 1, 0, 8192}, {2, 0, 0, 8192}};
    for (auto const &z : shapes) {
        std::vector<zef_sample_t> const in = ramp(z.frames * z.channels);
        std::vector<zef_sample_t> want;
        // The test comes before the decrement, so f runs from frames - 1 down to 0 and zero frames
        // skip the loop without wrapping. With 3 channels and 5 frames, samples 12 to 14 are
        // copied first.
        for (size_t f = z.frames; f-- > 0;) // frames backwards, channel order kept
            want.insert(want.end(), in.begin() + long(f * z.channels),
                        in.begin() + long((f + 1) * z.channels));
        setup s;
        s.channels = z.channels;
        s.bufsiz = z.bufsiz;
        s.block = z.block;
        result const r = run({{"reverse", {}}}, in, s);
        ASSERT_TRUE(r.added);
        EXPECT_EQ(r.out, want) << z.channels << " ch, " << z.frames << " frames";
        EXPECT_EQ(r.signal.length, in.size());
        EXPECT_EQ(r.flow_status, ZEF_SUCCESS);
    }
    // Must come before the refused argument below, whose message would otherwise be included.
    EXPECT_EQ(messages_at(1) + messages_at(2), "");
    EXPECT_EQ(getopts_status("reverse", {"1"}), ZEF_EOF);
    EXPECT_EQ(messages_at(1), "reverse: this effect takes no parameters\n");
}

// The whole signal goes to a temporary file in the chosen folder.
TEST_F(Reverse, KeepsTheSignalInTheTemporaryFolder)
{
    zef_globals_t *g = zef_get_globals();
    char *saved = g->temp_dir;
    std::string const missing = std::string(ZEF_TEST_BINARY_DIR) + "/no/such/folder";
    // The global only borrows this pointer, so the string has to outlive both runs.
    g->temp_dir = const_cast<char *>(missing.c_str());
    result const a = run({{"reverse", {}}}, ramp(10), {});
    result const b = run({{"repeat", {}}}, ramp(10), {});
    // Put back before the checks, so that later tests don't inherit the missing folder or a
    // pointer to a destroyed string.
    g->temp_dir = saved;
    // The file is needed when the effect is added, so a bad folder shows up there and not during
    // the run.
    EXPECT_FALSE(a.added);
    EXPECT_FALSE(b.added);
    EXPECT_EQ(messages_at(1), "reverse: can't create temporary file: No such file or directory\n"
                              "repeat: can't create temporary file: No such file or directory\n");
}

} // namespace
