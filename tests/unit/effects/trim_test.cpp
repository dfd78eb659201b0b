// trim and pad through the chain engine: exact sample positions for every
// position form (bare, "=", "-", several segments, past the end, empty
// stretches), declared output lengths, known, wrong and unknown input
// lengths, the start the front end seeks to, and the messages, each case
// run with several block and buffer sizes.
#include "chain_runner.h"
#include "support/case_name.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace chain_runner;

// Stands both for an input length the chain is not told and for an output length the effect cannot
// declare. It is a marker, not a count, so the code below takes care not to multiply it by the
// channel number.
constexpr uint64_t unknown = ZEF_UNKNOWN_LEN;

// Frame f of channel c holds f * 16 + c + 1: never 0, so silence shows.
std::vector<zef_sample_t> ramp(size_t frames, unsigned channels)
{
    // Samples are interleaved, so frame 2 of a stereo ramp is the pair 33, 34. The step of 16
    // keeps every sample distinct for up to 16 channels, which lets a shifted frame or swapped
    // channel show as a wrong value.
    std::vector<zef_sample_t> v;
    for (size_t f = 0; f < frames; ++f)
        for (unsigned c = 0; c < channels; ++c)
            v.push_back(zef_sample_t(f * 16 + c + 1));
    return v;
}

// A piece of expected output: input frames [from, to), or (silence) that
// many zero frames.
struct piece {
    // For silence only the difference counts; from is then 0 and to is the number of frames.
    uint64_t from, to;
    bool silence = false;
};
// Starting at 0 makes the loop in expected() run exactly as many times as there are frames to
// fill.
piece zeros(uint64_t frames) { return {0, frames, true}; }

// Joins the pieces in order, working the values out again from the frame number instead of copying
// them from the input. The formula has to stay the same as in ramp(), or every case with kept
// audio fails. A piece with from equal to to adds nothing.
std::vector<zef_sample_t> expected(std::vector<piece> const &pieces, unsigned channels)
{
    std::vector<zef_sample_t> v;
    for (piece const &p : pieces)
        for (uint64_t f = p.from; f < p.to; ++f)
            for (unsigned c = 0; c < channels; ++c)
                v.push_back(p.silence ? 0 : zef_sample_t(f * 16 + c + 1));
    return v;
}

// Known leaves the length in the setup alone, Unknown passes the marker, and Declared passes a
// figure of the case's own, which may differ from the frames really delivered.
enum length_kind { Known, Unknown, Declared };

// The tables fill this by position, so a new or moved field means changing every entry.
struct timeline_case {
    char const *effect;
    std::vector<std::string> args;
    unsigned channels;
    size_t frames;          // input frames (rate 100 Hz)
    length_kind kind;       // the input length the chain is told
    uint64_t declared;      // frames, for Declared
    // When false, the declared length is not compared, and the tables put 0 in out_length.
    bool in_chain;          // false: the effect left itself out
    std::vector<piece> out; // expected output
    // This is what the effect promises before it sees the audio, so it can differ from the size of
    // out. With trim 5 8 on 1000 frames of unknown length, the stretch 500 to 1300 declares 800
    // frames, but only 500 arrive.
    uint64_t out_length;    // declared output frames, or unknown
    std::string warnings;   // level-2 messages
};

// Leaves out the length kind, so cases that differ only in that, such as trim 0 =10 with a known
// and an unknown length, print the same text.
std::ostream &operator<<(std::ostream &os, timeline_case const &c)
{
    os << c.effect;
    for (auto const &a : c.args)
        os << ' ' << a;
    return os << " (" << c.channels << " ch, " << c.frames << " frames)";
}

class TrimPadTimeline : public Fixture, public ::testing::WithParamInterface<timeline_case> {};

// Runs one case four times with different sizes and expects the same samples, declared length and
// messages each time, since none of these may depend on how the audio is cut into blocks.
TEST_P(TrimPadTimeline, GivesExactFrames)
{
    timeline_case const &c = GetParam();
    std::vector<zef_sample_t> const in = ramp(c.frames, c.channels);
    std::vector<zef_sample_t> const want = expected(c.out, c.channels);
    // The sizes scaled by channels are whole frames, 7 and 1. As 7 does not divide 100, a cut at
    // frame 100 falls inside a 7-frame block, while with one-frame blocks every cut falls on a
    // block edge. The 60 in the last run is a multiple of 1, 2 and 3, the channel counts in the
    // tables.
    struct sizes {
        size_t block, bufsiz;
    } const runs[] = {{8192, 0}, {7 * c.channels, 0}, {c.channels, 0}, {8192, 60}};
    for (sizes const &z : runs) {
        setup s;
        s.rate = 100;
        s.channels = c.channels;
        s.block = z.block;
        s.bufsiz = z.bufsiz;
        // Lengths in the setup are in samples, so declared frames are multiplied by the channels;
        // the marker goes through unscaled.
        if (c.kind != Known) {
            s.length_set = true;
            s.length = c.kind == Unknown ? unknown : c.declared * c.channels;
        }
        // The messages are compared as whole texts, so those of the previous run must be gone
        // first.
        g_messages.clear();
        result const r = run({{c.effect, c.args}}, in, s);
        SCOPED_TRACE("block " + std::to_string(z.block) + ", bufsiz " + std::to_string(z.bufsiz));
        // If the effect could not be added there is no output worth comparing, so the case stops
        // here and prints the error messages as the reason.
        ASSERT_TRUE(r.added) << messages_at(1);
        // The source and the sink make 2; the effect is the third when it stays in.
        EXPECT_EQ(r.length, c.in_chain ? 3u : 2u);
        EXPECT_EQ(r.out, want);
        uint64_t const len = c.out_length == unknown ? unknown : c.out_length * c.channels;
        if (c.in_chain) {
            EXPECT_EQ(r.signal.length, len);
        }
        EXPECT_EQ(messages_at(2), c.warnings);
        EXPECT_EQ(messages_at(1), "");
    }
}

// A std::string and not a literal, so that the tables can join a literal to it with +.
std::string const not_reached_1 = "trim: Last 1 position(s) not reached.\n";

// Positions take turns as start and stop. At 100 Hz, trim 1 2 starts at 100 and stops at 100 + 200
// = 300, while =2 stops at 200. A trailing s counts frames instead of seconds, whatever the
// channels: 10s 5s keeps frames 10 to 15. With 1 1 1 on 150 frames the positions are 100, 200 and
// 300, so 50 frames come out and two positions are not reached.
INSTANTIATE_TEST_SUITE_P(
    Trim, TrimPadTimeline,
    ::testing::Values(
        // A bare position counts from the one before it, "=" from the start.
        timeline_case{"trim", {"1", "2"}, 1, 1000, Known, 0, true, {{100, 300}}, 200, ""},
        timeline_case{"trim", {"1", "=2"}, 1, 1000, Known, 0, true, {{100, 200}}, 100, ""},
        timeline_case{"trim", {"10s", "5s"}, 2, 100, Known, 0, true, {{10, 15}}, 5, ""},
        timeline_case{"trim", {"=0.5", "+0:01"}, 1, 300, Known, 0, true, {{50, 150}}, 100, ""},
        // "-" counts from the end, and needs to know where that is, except "-0".
        timeline_case{"trim", {"0", "-1"}, 1, 1000, Known, 0, true, {{0, 900}}, 900, ""},
        timeline_case{"trim", {"-2"}, 2, 1000, Known, 0, true, {{800, 1000}}, 200, ""},
        timeline_case{"trim", {"2", "-0"}, 1, 1000, Unknown, 0, true, {{200, 1000}}, unknown, ""},
        timeline_case{"trim", {"0", "-0"}, 1, 50, Unknown, 0, false, {{0, 50}}, 0, ""},
        // Three positions: a stretch, then everything from the third on.
        timeline_case{
            "trim", {"1", "1", "5"}, 1, 1000, Known, 0, true, {{100, 200}, {700, 1000}}, 400, ""},
        timeline_case{"trim",
                      {"1", "=2", "=5"},
                      3,
                      1000,
                      Unknown,
                      0,
                      true,
                      {{100, 200}, {500, 1000}},
                      unknown,
                      ""},
        timeline_case{"trim",
                      {"0.1", "0.1", "0.1", "0.1"},
                      1,
                      100,
                      Known,
                      0,
                      true,
                      {{10, 20}, {30, 40}},
                      20,
                      ""},
        // Nothing to trim, nothing kept, empty stretches.
        timeline_case{"trim", {"0"}, 2, 30, Known, 0, false, {{0, 30}}, 0, ""},
        timeline_case{"trim", {}, 1, 30, Known, 0, true, {}, 0, ""},
        timeline_case{"trim", {"5s", "=5s"}, 1, 30, Known, 0, true, {}, 0, ""},
        timeline_case{"trim", {"5s", "0s", "=20s"}, 1, 30, Known, 0, true, {{20, 30}}, 10, ""},
        // An input that ends exactly on the last position is complete.
        timeline_case{"trim", {"0", "=10"}, 1, 1000, Known, 0, true, {{0, 1000}}, 1000, ""},
        timeline_case{"trim", {"0", "=10"}, 1, 1000, Unknown, 0, true, {{0, 1000}}, 1000, ""},
        // Positions past the end.
        timeline_case{"trim",
                      {"12"},
                      1,
                      1000,
                      Known,
                      0,
                      true,
                      {},
                      0,
                      "trim: Start position is after expected end of audio.\n" + not_reached_1},
        timeline_case{"trim",
                      {"5", "8"},
                      1,
                      1000,
                      Known,
                      0,
                      true,
                      {{500, 1000}},
                      500,
                      "trim: End position is after expected end of audio.\n" + not_reached_1},
        timeline_case{
            "trim", {"5", "8"}, 1, 1000, Unknown, 0, true, {{500, 1000}}, 800, not_reached_1},
        timeline_case{"trim",
                      {"6"},
                      1,
                      500,
                      Declared,
                      1000,
                      true,
                      {},
                      400,
                      "trim: Last 1 position(s) not reached (audio shorter than expected).\n"},
        timeline_case{"trim",
                      {"1", "1", "1"},
                      1,
                      150,
                      Known,
                      0,
                      true,
                      {{100, 150}},
                      50,
                      "trim: End position is after expected end of audio.\n"
                      "trim: Last 2 position(s) not reached.\n"}),
    test_support::param_name{});

// Alignment counts output frames, earlier pads included: 10001 frames need 5999 zeros to reach
// 16000, but 3s in front of 13 frames already makes 16, so %8s adds none. A pad at the end follows
// the real end if the length is unknown, but stays at the declared end otherwise: with 9 frames
// declared and 6 delivered, both 1s@8s and the last 1s are dropped, though the declared output is
// still 9 + 3 = 12.
INSTANTIATE_TEST_SUITE_P(
    Pad, TrimPadTimeline,
    ::testing::Values(
        // A first entry without a position pads the start, later ones the end.
        timeline_case{"pad", {"1"}, 1, 20, Known, 0, true, {zeros(100), {0, 20}}, 120, ""},
        timeline_case{"pad", {"0", "0.2"}, 2, 20, Known, 0, true, {{0, 20}, zeros(20)}, 40, ""},
        timeline_case{
            "pad", {"0", "0.2"}, 2, 20, Unknown, 0, true, {{0, 20}, zeros(20)}, unknown, ""},
        timeline_case{
            "pad", {"3s", "2s"}, 1, 5, Known, 0, true, {zeros(3), {0, 5}, zeros(2)}, 10, ""},
        // "@" inserts before the input frame at that position.
        timeline_case{
            "pad", {"0.1@0.05"}, 1, 20, Known, 0, true, {{0, 5}, zeros(10), {5, 20}}, 30, ""},
        timeline_case{"pad",
                      {"2s@1s", "3s@=4s", "1s"},
                      2,
                      6,
                      Known,
                      0,
                      true,
                      {{0, 1}, zeros(2), {1, 4}, zeros(3), {4, 6}, zeros(1)},
                      12,
                      ""},
        timeline_case{"pad", {"2s@-1s"}, 1, 6, Known, 0, true, {{0, 5}, zeros(2), {5, 6}}, 8, ""},
        timeline_case{"pad", {"4s@6s"}, 1, 6, Known, 0, true, {{0, 6}, zeros(4)}, 10, ""},
        // Alignment: up to the next multiple of the output frames.
        timeline_case{
            "pad", {"0", "%8000s"}, 1, 10001, Known, 0, true, {{0, 10001}, zeros(5999)}, 16000, ""},
        timeline_case{"pad",
                      {"0", "%8000s"},
                      2,
                      10001,
                      Unknown,
                      0,
                      true,
                      {{0, 10001}, zeros(5999)},
                      unknown,
                      ""},
        timeline_case{
            "pad", {"3s", "%8s"}, 1, 13, Unknown, 0, true, {zeros(3), {0, 13}}, unknown, ""},
        timeline_case{"pad", {"%4s@2s"}, 1, 8, Known, 0, true, {{0, 2}, zeros(2), {2, 8}}, 10, ""},
        timeline_case{"pad", {"%8000s"}, 1, 30, Known, 0, false, {{0, 30}}, 0, ""},
        timeline_case{"pad", {"0"}, 1, 30, Known, 0, false, {{0, 30}}, 0, ""},
        // Past the end of an input whose length was not known: skipped.
        timeline_case{"pad",
                      {"1s@8s"},
                      1,
                      6,
                      Unknown,
                      0,
                      true,
                      {{0, 6}},
                      unknown,
                      "pad: Input audio too short; pads not applied: 1\n"},
        timeline_case{"pad",
                      {"1s@2s", "1s@8s", "1s"},
                      1,
                      6,
                      Declared,
                      9,
                      true,
                      {{0, 2}, zeros(1), {2, 6}},
                      12,
                      "pad: Input audio too short; pads not applied: 2\n"}),
    test_support::param_name{});

// ---- TrimPadFailures ----------------------------------------------------------------

struct failure_case {
    char const *effect;
    std::vector<std::string> args;
    // Decides which step must fail. When false, the arguments have to parse, and the error comes
    // only when the effect is added and meets the rate and length.
    bool in_getopts; // else in start
    length_kind kind;
    std::string fails; // level-1 messages
};

class TrimPadFailures : public Fixture, public ::testing::WithParamInterface<failure_case> {};

// Builds the effect by hand so that parsing and adding can be checked apart. Each case expects the
// complete error text, so an extra message fails as well as a missing one.
TEST_P(TrimPadFailures, AreReportedExactly)
{
    failure_case const &c = GetParam();
    zef_effect_t *e = zef_create_effect(zef_find_effect(c.effect));
    int const parsed = options(e, c.args);
    if (c.in_getopts) {
        EXPECT_EQ(parsed, ZEF_EOF);
        // The effect never reached a chain on this path, so its private data is released here,
        // before the struct that points to it.
        zfi_free(e->priv);
    } else {
        ASSERT_EQ(parsed, ZEF_SUCCESS);
        zef_effects_chain_t *chain = zef_create_effects_chain(nullptr, nullptr);
        // One channel at 100 Hz with 600 samples, so the audio ends at 6 seconds. That is why pad
        // 1@7, at frame 700, lies past the end.
        zef_signalinfo_t sig = {100, 1, 32, c.kind == Unknown ? unknown : 600, nullptr};
        zef_signalinfo_t const out = sig;
        EXPECT_EQ(zef_add_effect(chain, e, &sig, &out), ZEF_EOF);
        // An effect that fails to start must not stay behind in the chain.
        EXPECT_EQ(chain->length, 0u);
        zef_delete_effects_chain(chain);
    }
    zfi_free(e);
    EXPECT_EQ(messages_at(1), c.fails);
}

std::string const trim_usage = "trim: usage: {position}\n";
std::string const pad_usage = "pad: usage: {length[@position]}\n";

// Position numbers in the messages count from 1. The order is checked on resolved frames, not on
// the text: 1 2 =2.5 becomes 100, 300, 250, so it is position 2 that lies behind its follower.
INSTANTIATE_TEST_SUITE_P(
    Trim, TrimPadFailures,
    ::testing::Values(
        failure_case{"trim", {"1x"}, true, Known, "trim: Error parsing position 1\n" + trim_usage},
        failure_case{"trim",
                     {"1", "2", "1e3"},
                     true,
                     Known,
                     "trim: Error parsing position 3\n" + trim_usage},
        failure_case{
            "trim", {"1", ""}, true, Known, "trim: Error parsing position 2\n" + trim_usage},
        failure_case{"trim",
                     {"5", "=2"},
                     false,
                     Known,
                     "trim: Position 1 is behind the following position.\n"},
        failure_case{"trim",
                     {"1", "2", "=2.5"},
                     false,
                     Known,
                     "trim: Position 2 is behind the following position.\n"},
        failure_case{"trim",
                     {"0", "-1"},
                     false,
                     Unknown,
                     "trim: Position 2 is relative to end of audio, but audio length is "
                     "unknown\n"}),
    test_support::param_name{});

// Pad positions must strictly rise, so a repeated 1@1 is refused just like 1@2 before 1@1. These
// order errors appear only at start, yet give the same usage text as a parse error.
INSTANTIATE_TEST_SUITE_P(
    Pad, TrimPadFailures,
    ::testing::Values(failure_case{"pad", {"1x"}, true, Known, pad_usage},
                      failure_case{"pad", {"1@2@3"}, true, Known, pad_usage},
                      failure_case{"pad", {"1", "1@"}, true, Known, pad_usage},
                      failure_case{"pad", {"1@1", "1@1"}, false, Known, pad_usage},
                      failure_case{"pad", {"1@2", "1@1"}, false, Known, pad_usage},
                      failure_case{
                          "pad", {"1@7"}, false, Known, "pad: pad position after end of audio\n"},
                      failure_case{"pad", {"1@-1"}, false, Unknown, pad_usage}),
    test_support::param_name{});

// ---- The start the front end seeks to -----------------------------------------

class TrimStart : public Fixture {};

// Seeking the input to the first position and clearing it gives what reading
// and discarding gives.
TEST_F(TrimStart, SeekingMatchesDiscarding)
{
    // start_frames is 0 when there is nothing to seek to. A start exactly at the end, =10 or frame
    // 1000, is still reported, but 10.01 is frame 1001 and gives 0.
    struct {
        std::vector<std::string> args;
        uint64_t start_frames;
    } const cases[] = {{{"1", "2"}, 100}, {{"=3", "-1"}, 300}, {{"12s"}, 12}, {{}, 0},
                       {{"=10"}, 1000},   {{"10.01"}, 0}}; // no seek past the end
    unsigned const channels = 2;
    std::vector<zef_sample_t> const in = ramp(1000, channels);
    for (auto const &c : cases) {
        setup s;
        s.rate = 100;
        s.channels = channels;
        g_messages.clear();
        // The reference result: trim gets the whole input and drops the leading frames itself.
        // Output and warnings are saved now because the second pass reuses the same global
        // records.
        std::vector<zef_sample_t> const discarded = run({{"trim", c.args}}, in, s).out;
        std::string const warnings = messages_at(2);
        g_messages.clear();

        // The chain is put together by hand because the start has to be read and cleared after
        // trim has started but before any audio flows.
        zef_effects_chain_t *chain = zef_create_effects_chain(nullptr, nullptr);
        // The length is in samples, 2000 for 1000 stereo frames. It must be known here, since the
        // case with -1 counts from the end.
        zef_signalinfo_t sig = {100, channels, 32, in.size(), nullptr};
        zef_effect_t *e = zef_create_effect(&source_handler);
        ASSERT_EQ(zef_add_effect(chain, e, &sig, &sig), ZEF_SUCCESS);
        zfi_free(e);
        e = zef_create_effect(zef_find_effect("trim"));
        ASSERT_EQ(options(e, c.args), ZEF_SUCCESS);
        ASSERT_EQ(zef_add_effect(chain, e, &sig, &sig), ZEF_SUCCESS);
        zfi_free(e);
        e = zef_create_effect(&sink_handler);
        ASSERT_EQ(zef_add_effect(chain, e, &sig, &sig), ZEF_SUCCESS);
        zfi_free(e);

        // Index 1 because the source was added first; adding the effects in another order would
        // pick the wrong one.
        zef_effect_t *trim = chain->effects[1];
        uint64_t const start = zef_trim_get_start(trim);
        // The start comes back in samples, so 100 frames of stereo are 200. It can therefore be
        // used directly as an offset into the interleaved input below.
        EXPECT_EQ(start, c.start_frames * channels);
        // Without clearing, trim would drop the leading part a second time: for trim 1 2 the
        // source already begins at frame 100, and another 100 frames would be lost.
        if (start) // as the front end does after a successful seek
            zef_trim_clear_start(trim);
        g_source.assign(in.begin() + long(start), in.end()); // as if seeked
        // The source and sink keep their state in globals that the reference run has used, so the
        // read position and the collected output are reset before the flow.
        g_source_pos = 0;
        g_source_block = 8192;
        g_sink.clear();
        zef_flow_effects(chain, nullptr, nullptr);
        zef_delete_effects_chain(chain);
        EXPECT_EQ(g_sink, discarded) << c.start_frames;
        EXPECT_EQ(messages_at(2), warnings);
    }
}

// Debug messages name each resolved position and the dropped end.
TEST_F(TrimStart, DebugNamesPositions)
{
    // Set before the run, since the messages wanted here are at level 6.
    zef_get_globals()->verbosity = 6;
    // With an unknown length, -0 has no frame number to resolve to, and shows in the messages as
    // the largest 64-bit value.
    setup s = unknown_length({});
    s.rate = 100;
    run({{"trim", {"1", "=3", "-0"}}}, ramp(500, 1), s);
    // The order matters: all three positions are named first, and only then is the closing -0
    // removed, as it asks for nothing beyond running to the end.
    EXPECT_EQ(messages_at(6), "trim: position 1 at 100\n"
                              "trim: position 2 at 300\n"
                              "trim: position 3 at 18446744073709551615\n"
                              "trim: removing `-0' position\n");
}

} // namespace
