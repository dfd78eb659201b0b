// Channel mixing: remix's channel mixes against exact mixes (rounding
// halves away from zero, clipping at the last half step), the weights of
// each mode, headroom and precision, syntax errors with their usage text;
// channels up and down; oops.
#include "chain_runner.h"
#include "support/case_name.h"

#include <cctype>
#include <cmath>
#include <tuple>

using namespace chain_runner;

namespace {

// The text includes the effect's name because messages_at() puts it in front of each message,
// unlike texts_at(). It is compared in full, so any change to the usage has to be made here too.
std::string const remix_usage =
    "remix: usage: [-m|-a] [-p] <0|in-chan[v|p|i volume]{,in-chan[v|p|i volume]}>\n";

// One fixture serves remix, channels and oops, which all mix channels; oops even runs the same
// flow function as remix.
class Remix : public Fixture {};

struct mix_case {
    char const *name;
    std::vector<std::string> args;
    unsigned in_channels;
    std::vector<zef_sample_t> in;
    std::vector<zef_sample_t> out;
    unsigned out_channels;
    // In these cases weights of 1 or -1 and silence keep the 24 bits, while fractional weights and
    // gains raise the result to 32.
    unsigned precision; // output precision from a 24-bit input
    uint64_t clips;
};

std::vector<mix_case> const mix_cases = {
    {"silent left, input 1 right", {"0", "1"}, 2, {5, 7, -9, 11}, {0, 5, 0, -9}, 2, 24, 0},
    {"silent with comma", {"0,"}, 1, {5, -5}, {0, 0}, 1, 24, 0},
    {"averages halve, halves away from zero",
     {"1-2", "1-2"},
     2,
     {1, 2, -1, -2, 3, 4},
     {2, 2, -2, -2, 4, 4},
     2,
     32,
     0},
    {"power weights", {"-p", "1-2"}, 2, {1000000000, 0}, {707106781}, 1, 32, 0},
    {"manual sums and clips",
     {"-m", "1,2"},
     2,
     {2000000000, 2000000000, -5, 7},
     {2147483647, 2},
     1,
     24,
     1},
    {"volume given: the others get 1", {"1v0.5,2"}, 2, {1000, 7}, {507}, 1, 32, 0},
    {"automatic fills only unset weights", {"-a", "1v0.5,2"}, 2, {1000, 8}, {504}, 1, 32, 0},
    {"manual with a volume", {"-m", "1,2v0.25"}, 2, {1000, 8}, {1002}, 1, 32, 0},
    {"manual then automatic is automatic", {"-m", "-a", "1,2"}, 2, {1000, 8}, {504}, 1, 32, 0},
    {"power in dB", {"1p-6"}, 1, {1000000000}, {501187234}, 1, 32, 0},
    {"inverted in dB", {"1i"}, 1, {1000, -2147483648}, {-1000, 2147483647}, 1, 24, 1},
    {"inverted with a gain", {"1i6"}, 1, {1000000}, {-1995262}, 1, 32, 0},
    {"volume defaults to 1 before a comma", {"2v,1"}, 2, {10, 20}, {30}, 1, 24, 0},
    {"volume defaults at the end", {"1,2p"}, 2, {10, 20}, {30}, 1, 24, 0},
    {"open range to the last channel", {"3-"}, 4, {1, 2, 30, 40}, {35}, 1, 32, 0},
    {"range from the first channel", {"-2"}, 3, {10, 20, 90}, {15}, 1, 32, 0},
    {"reversed range", {"3-1"}, 3, {3, 6, 9}, {6}, 1, 32, 0},
    {"dash alone takes every channel", {"-"}, 3, {3, 6, 9}, {6}, 1, 32, 0},
    {"empty terms add channel 1", {",,"}, 2, {7, 100}, {7}, 1, 32, 0},
    {"octal channel number", {"010"}, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {8}, 1, 24, 0},
    {"hexadecimal channel number", {"0x2"}, 2, {1, 2}, {2}, 1, 24, 0},
    {"a channel twice", {"1,1,2"}, 2, {30, 3}, {21}, 1, 32, 0},
    {"swap and duplicate", {"2", "1", "2"}, 2, {1, 2, 3, 4}, {2, 1, 2, 4, 3, 4}, 3, 24, 0},
    {"half step below full scale rounds", {"1,2v0.49"}, 2, {2147483647, 1}, {2147483647}, 1, 32, 0},
    {"last half step clips", {"1,2v0.5"}, 2, {2147483647, 1}, {2147483647}, 1, 32, 1},
    {"last negative half step clips", {"1,2v0.5"}, 2, {-2147483648, -1}, {-2147483648}, 1, 32, 1},
};

class RemixMix : public Remix, public ::testing::WithParamInterface<mix_case> {};

TEST_P(RemixMix, ExactSamplesChannelsPrecisionClips)
{
    mix_case const &c = GetParam();
    setup s;
    s.channels = c.in_channels;
    // Fixed at 24 so that a precision of 32 in the result can come only from the mix.
    s.precision = 24;
    result r = run({{"remix", c.args}}, c.in, s);
    // Stops here if the chain did not start, since the remaining fields would say nothing about
    // the mix; the messages show why.
    ASSERT_TRUE(r.added) << messages_at(1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.signal.channels, c.out_channels);
    EXPECT_EQ(r.signal.precision, c.precision);
    EXPECT_EQ(r.clips, c.clips);
    EXPECT_EQ(r.flow_status, ZEF_SUCCESS);
}

// Test names can't hold the spaces and commas of the descriptions, so case_name turns them into
// legal ones.
INSTANTIATE_TEST_SUITE_P(Cases, RemixMix, ::testing::ValuesIn(mix_cases),
                         [](auto const &p) { return test_support::case_name(p.param.name); });

TEST_F(Remix, SyntaxErrorsPrintTheUsage)
{
    // Channel 0 means silence and is valid only on its own, so it fails in a range, beside another
    // channel or with a volume. The order of modes matters: -m followed by -a is accepted in the
    // table above, but -a followed by -m is refused.
    std::vector<std::vector<std::string>> const bad = {
        {"2-0"},     {"0,1"},           {"1,0"},           {"0v1"},         {"-0"},
        {"1x"},      {"1vx"},           {"1v1x"},          {"1v1 "},        {"1-2-3"},
        {"1--"},     {"1 v"},           {"1vinf"},         {"1vnan"},       {"-x"},
        {"1", "2y"}, {"-p", "-m", "1"}, {"-a", "-m", "1"}, {"99999999999"}, {"1-99999999999"},
    };
    for (auto const &args : bad) {
        g_messages.clear();
        EXPECT_EQ(getopts_status("remix", args), ZEF_EOF) << args[0];
        EXPECT_EQ(messages_at(1), remix_usage) << args[0];
    }
}

TEST_F(Remix, NoOutputChannel)
{
    // Mode options alone don't define an output, and this gets a message of its own instead of the
    // usage.
    for (auto const &args :
         std::vector<std::vector<std::string>>{{}, {"-m"}, {"-a"}, {"-p"}, {"-m", "-a", "-p"}}) {
        g_messages.clear();
        EXPECT_EQ(getopts_status("remix", args), ZEF_EOF);
        EXPECT_EQ(messages_at(1), "remix: must specify at least one output channel\n");
    }
}

TEST_F(Remix, OutputChannelCountIsAnnouncedByOptions)
{
    unsigned channels = 0;
    // Each argument after the options makes one output, so "1-2" counts once although it reads two
    // inputs. The count is known without starting a chain.
    EXPECT_EQ(getopts_status("remix", {"-m", "1", "2", "1-2"}, &channels), ZEF_SUCCESS);
    EXPECT_EQ(channels, 3u);
}

TEST_F(Remix, TooFewInputChannelsFailsAtStart)
{
    // Each case is one channel short. "010" is octal and means channel 8, so 7 inputs are too few,
    // and oops needs two although it has no arguments to say so.
    for (auto const &[name, args, channels] :
         std::vector<std::tuple<char const *, std::vector<std::string>, unsigned>>{
             {"remix", {"3"}, 2},
             {"remix", {"1", "1-3"}, 2},
             {"remix", {"010"}, 7},
             {"oops", {}, 1}}) {
        g_messages.clear();
        setup s;
        s.channels = channels;
        result r = run({{name, args}}, std::vector<zef_sample_t>(channels, 1), s);
        EXPECT_FALSE(r.added) << name;
        EXPECT_EQ(messages_at(1), std::string(name) + ": too few input channels\n");
    }
}

// The sum takes absolute weights, and the largest among the outputs counts: "1v0.5" and
// "1v-1,2v-2" give 0.5 and 3, so the multiplier becomes 1/3. A sum of 0.75 leaves it at 1, as
// headroom is reserved but gain is not raised.
TEST_F(Remix, HeadroomMultiplierDividedByTheLargestWeightSum)
{
    struct row {
        std::vector<effect_words> effects;
        double mult;
    };
    std::vector<row> const rows = {
        {{{"remix", {"1-2", "1-2"}}}, 1},   {{{"remix", {"-p", "1-2", "1-2"}}}, 1 / std::sqrt(2.0)},
        {{{"remix", {"-m", "1,2"}}}, 0.5},  {{{"remix", {"1v0.5", "1v-1,2v-2"}}}, 1 / 3.0},
        {{{"remix", {"1v0.25,2v0.5"}}}, 1}, {{{"oops", {}}}, 0.5},
        {{{"channels", {"1"}}}, 1},         {{{"channels", {"5"}}}, 1},
    };
    for (auto const &rw : rows) {
        // Reset for each row, because the chain changes it through the pointer in the setup.
        double mult = 1;
        setup s;
        s.channels = 2;
        s.mult = &mult;
        result r = run(rw.effects, {1, 2}, s);
        ASSERT_TRUE(r.added);
        EXPECT_DOUBLE_EQ(mult, rw.mult) << rw.effects[0].name << " " << rw.effects[0].args[0];
    }
}

TEST_F(Remix, DebugListing)
{
    setup s;
    s.channels = 2;
    run({{"remix", {"1v0.5,2", "0"}}}, {2, 4}, s);
    // The listing counts channels from 0 although the arguments count from 1, so "1v0.5,2" shows
    // as 0 with 0.5 and 1 with 1. The silent output has a heading and no entries.
    EXPECT_EQ(messages_at(4, "remix"), "remix: 0: \nremix: \t0 0.5\nremix: \t1 1\nremix: 1: \n");
}

// Frames split across small source blocks and a small chain buffer still
// come out whole and in order.
TEST_F(Remix, FramesAcrossBlocks)
{
    std::vector<zef_sample_t> in;
    for (int i = 0; i < 3 * 1000; ++i)
        in.push_back(i * 1000 - 7 * (i % 3));
    setup s;
    s.channels = 3;
    // Neither 7 nor 64 is a multiple of 3, so block and buffer limits fall inside frames.
    s.block = 7;
    s.bufsiz = 64;
    result r = run({{"remix", {"-m", "3,1", "2"}}}, in, s);
    ASSERT_EQ(r.out.size(), 2000u);
    for (size_t f = 0; f < 1000; ++f) {
        // Arguments count from 1, so "3,1" adds offsets 2 and 0. Frame 0 gives 1986 + 0, and its
        // second output is 993.
        EXPECT_EQ(r.out[2 * f], in[3 * f + 2] + in[3 * f]) << f;
        EXPECT_EQ(r.out[2 * f + 1], in[3 * f + 1]) << f;
    }
}

TEST_F(Remix, ClipsReportedWhenTheChainIsDeleted)
{
    setup s;
    s.channels = 2;
    // Only the first frame clips, but it does so in both outputs, hence a count of 2: samples are
    // counted, not frames.
    result r = run({{"remix", {"-m", "1,2", "1,2"}}}, {2000000000, 2000000000, 1, 1}, s);
    EXPECT_EQ(r.clips, 2u);
    EXPECT_EQ(messages_at(2), "remix: remix clipped 2 samples; decrease volume?\n");
}

// ---- channels ---------------------------------------------------------------

struct channels_case {
    char const *name;
    std::vector<std::string> args;
    unsigned in_channels;
    unsigned proposed; // output channels the chain proposes
    std::vector<zef_sample_t> in;
    std::vector<zef_sample_t> out;
    unsigned precision; // from a 16-bit input
};

// Going down, input i is averaged into output i modulo the new count: five to two gives (3 + 6 +
// 9) / 3 = 6 and (10 + 20) / 2 = 15. Going up, the inputs repeat in order as plain copies, which
// keeps the 16 bits. A count in the arguments overrides the one the chain proposes.
std::vector<channels_case> const channels_cases = {
    {"mono to three copies", {}, 1, 3, {5, -6}, {5, 5, 5, -6, -6, -6}, 16},
    {"stereo to four repeats in order", {"4"}, 2, 2, {1, 2}, {1, 2, 1, 2}, 16},
    {"stereo to mono averages", {}, 2, 1, {3, 4, -3, -4}, {4, -4}, 32},
    {"five to two", {"2"}, 5, 5, {3, 10, 6, 20, 9}, {6, 15}, 32},
    {"three to two", {}, 3, 2, {4, 1, 9}, {7, 1}, 32},
    {"count with white space after", {"1 "}, 2, 2, {1, 2}, {2}, 32},
};

class ChannelsMix : public Remix, public ::testing::WithParamInterface<channels_case> {};

TEST_P(ChannelsMix, ExactSamples)
{
    channels_case const &c = GetParam();
    setup s;
    s.channels = c.in_channels;
    s.out_channels = c.proposed;
    s.precision = 16;
    result r = run({{"channels", c.args}}, c.in, s);
    ASSERT_TRUE(r.added);
    EXPECT_EQ(r.out, c.out);
    // The number of frames stays the same, so dividing the output size by it gives the expected
    // channel count.
    EXPECT_EQ(r.signal.channels, c.out.size() / (c.in.size() / c.in_channels));
    EXPECT_EQ(r.signal.precision, c.precision);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelsMix, ::testing::ValuesIn(channels_cases),
                         [](auto const &p) { return test_support::case_name(p.param.name); });

TEST_F(Remix, ChannelsEqualCountsLeaveTheChain)
{
    // The count comes from the chain in the first case and from the argument in the second; both
    // have to lead to the same result.
    for (auto const &args : std::vector<std::vector<std::string>>{{}, {"2"}}) {
        g_messages.clear();
        setup s;
        s.channels = 2;
        result r = run({{"channels", args}}, {1, 2}, s);
        EXPECT_EQ(r.length, 2u); // source and sink only
        EXPECT_EQ(r.out, (std::vector<zef_sample_t>{1, 2}));
        EXPECT_EQ(messages_at(3), "channels: has no effect in this configuration\n");
    }
}

TEST_F(Remix, ChannelsBadCountsPrintTheUsage)
{
    for (auto const &args : std::vector<std::vector<std::string>>{
             {"0"}, {"2x"}, {"-1"}, {"1", "2"}, {""}, {"1.5"}, {"99999999999"}}) {
        g_messages.clear();
        EXPECT_EQ(getopts_status("channels", args), ZEF_EOF) << args[0];
        EXPECT_EQ(messages_at(1), "channels: usage: number\n") << args[0];
    }
    unsigned channels = 0;
    EXPECT_EQ(getopts_status("channels", {"6"}, &channels), ZEF_SUCCESS);
    EXPECT_EQ(channels, 6u);
}

// A count whose frames could never fit the chain's buffer fails at start,
// before anything is built for it.
TEST_F(Remix, ChannelsBeyondTheBuffer)
{
    result r = run({{"channels", {"80001788"}}}, {1});
    EXPECT_FALSE(r.added);
    EXPECT_EQ(messages_at(1), "channels: zef_bufsiz not big enough\n");
}

// ---- oops -------------------------------------------------------------------

TEST_F(Remix, OopsGivesTheDifferenceTwiceAtTheInputPrecision)
{
    setup s;
    s.channels = 2;
    s.precision = 16;
    // The second output repeats the first one without a change of sign: 10 - 3 = 7 appears twice.
    // In the last frame the difference is one below the minimum, so it is limited and counted once
    // for each output.
    result r = run({{"oops", {}}}, {10, 3, -5, 7, -2147483648, 1}, s);
    ASSERT_TRUE(r.added);
    EXPECT_EQ(r.out, (std::vector<zef_sample_t>{7, 7, -12, -12, -2147483648, -2147483648}));
    EXPECT_EQ(r.signal.channels, 2u);
    // The weights are 1 and -1, so the 16 bits of the input are kept.
    EXPECT_EQ(r.signal.precision, 16u);
    EXPECT_EQ(r.clips, 2u);
}

TEST_F(Remix, OopsTakesNoParameters)
{
    EXPECT_EQ(getopts_status("oops", {"1"}), ZEF_EOF);
    EXPECT_EQ(messages_at(1), "oops: this effect takes no parameters\n");
}

TEST_F(Remix, RegistryRecords)
{
    EXPECT_EQ(zef_find_effect("remix")->flags, 0x95u);
    EXPECT_EQ(zef_find_effect("channels")->flags, 0x15u);
    EXPECT_EQ(zef_find_effect("oops")->flags, 0x95u);
    // A change to remix's flow therefore changes oops as well.
    EXPECT_EQ(zef_find_effect("oops")->flow, zef_find_effect("remix")->flow);
}

} // namespace
