// What effects use to read their arguments: time and sample expressions,
// positions, notes and frequencies, numeric parameters, usage texts, wave
// tables and files named in arguments.
#include "dsp.h"
#include "effects_i.h"
#include "support/messages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace test_support;

// Tests on this fixture compare the text reported through g_messages, whose entries here begin
// with "1 " and the effect's name. Those that check several cases clear it in between, since
// messages accumulate.
class EffArgs : public test_support::CapturingFixture<test_support::capture_as_given> {};

constexpr uint64_t invalid = 0xdeadbeefdeadbeefu; // marks an expected failure

// ---- Sample expressions -----------------------------------------------------

struct samples_case {
    double rate;
    char const *text;
    // How a number without a suffix is read: 's' as a sample count, 't' as a time. A suffix in the
    // text overrides it.
    int unit;
    uint64_t expected; // or `invalid`
    // Parsing stops at the first character that does not fit and returns its address, so "5x" is
    // valid with 1 character consumed. Judging the rest is the caller's job.
    size_t consumed;   // characters read when valid
};

// Times become samples at the given rate: "1:30.5" is 90.5 s, or 3991050 samples at 44100. Empty
// fields count as zero, so "1::2" is 3602 s. An exponent is accepted only in a sample count, which
// is why "1e3" passes with unit 's' and fails with 't'. Terms are applied from left to right:
// "1:-5" is one minute less five seconds, 55 s.
samples_case const samples_cases[] = {
    {44100, "1.5", 't', 66150, 3},
    {44100, "0:01", 't', 44100, 4},
    {44100, "1:00:00", 't', 158760000, 7},
    {44100, "1:30.5", 't', 3991050, 6},
    {44100, "100s", 't', 100, 4},
    {44100, "100", 's', 100, 3},
    {44100, "100", 't', 4410000, 3},
    {44100, "10t", 's', 441000, 3},
    {44100, "2.5", 's', 110250, 3}, // a point makes it a time
    {44100, "2.5s", 't', invalid, 0},
    {44100, "1e3", 's', 1000, 3},
    {44100, "1.5e3s", 't', 1500, 6},
    {44100, "1e3", 't', invalid, 0},
    {44100, "1e3t", 's', invalid, 0},
    {44100, "1:e", 't', invalid, 0},
    {44100, "1e+5", 's', invalid, 0},
    {44100, "", 't', invalid, 0},
    {44100, "   ", 't', invalid, 0},
    {44100, "5+", 't', invalid, 0},
    {44100, "+5", 't', invalid, 0},
    {44100, "10-20", 't', 0, 5},
    {44100, "10-20+5", 't', 220500, 7}, // clamped at 0, then added
    {44100, "4410s+1", 't', 48510, 7},
    {44100, " 5 + 1s", 't', 220500, 2}, // spaces only before a term
    {44100, " 5+ 1s", 't', 220501, 6},
    {44100, "5x", 't', 220500, 1},
    {44100, "5 ", 't', 220500, 1},
    {44100, "1:", 't', 2646000, 2},
    {44100, "1::2", 't', 158848200, 4},
    {44100, "1:-5", 't', 2425500, 4},
    {44100, "1:2:3:4", 't', invalid, 0},
    {44100, ".5", 't', 22050, 2},
    {44100, "1:.5", 't', 2668050, 4},
    {44100, "5.", 't', invalid, 0},
    {44100, ":5", 't', invalid, 0},
    {44100, "1.2.3", 't', invalid, 0},
    {44100, "t", 't', invalid, 0},
    {44100, "s", 't', invalid, 0},
    {44100, "ets", 't', invalid, 0},
    {44100, "2.5t", 't', 110250, 4},
    {8000, "0.00006", 't', 0, 7}, // trunc(0.48 + 0.5)
    {8000, "0.0001", 't', 1, 6},
    {8000, "2.5s", 's', invalid, 0},
    {8000, "2.5", 's', 20000, 3},
    {0, "1:00:00.5", 't', 0, 9}, // rate 0: a syntax check
    // Counts near and beyond 64 bits.
    {44100, "9223372036854775808s", 't', 9223372036854775808u, 20},
    {44100, "18446744073709549568s", 't', 18446744073709549568u, 21},
    {44100, "18446744073709551615s", 't', invalid, 0},
    {44100, "1e19s", 't', 10000000000000000000u, 5},
    {44100, "1e20s", 't', invalid, 0},
    {44100, "1e400s", 't', invalid, 0},
    {44100, "1e19s+1e19s", 't', invalid, 0},
    {44100, "1e19s-1e19s", 't', 0, 11},
    {44100, "99999999999999:00:00", 't', invalid, 0},
    {44100, "1000000000000000", 't', invalid, 0},
};

// The largest accepted count is 18446744073709549568, which is 2^64 - 2048, the greatest double
// below 2^64. 18446744073709551615 rounds up to 2^64 as a double and is refused, and so is a sum
// that passes the limit, such as 1e19 + 1e19.
TEST(ParseSamples, Table)
{
    for (auto const &c : samples_cases) {
        SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.rate) + " unit " +
                     char(c.unit));
        // A nonzero start value proves that the function writes the result itself, including the 0
        // it leaves on failure.
        uint64_t samples = 12345;
        char const *end = zfi_parsesamples(c.rate, c.text, &samples, c.unit);
        if (c.expected == invalid) {
            EXPECT_EQ(end, nullptr);
            EXPECT_EQ(samples, 0u);
        } else {
            ASSERT_NE(end, nullptr);
            EXPECT_EQ(samples, c.expected);
            EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
        }
    }
}

TEST(ParseSamples, HugeFieldsAreInvalid)
{
    // A 1 followed by 400 zeros exceeds the range of a double, so it is refused as seconds, as
    // samples and as a field after a colon. After "0." the same digits merely make a long fraction
    // near 0.1.
    std::string const digits = "1" + std::string(400, '0');
    for (std::string const &text : {digits, digits + "s", "1:" + digits, "0." + digits + "1"}) {
        SCOPED_TRACE(text);
        uint64_t samples;
        char const *end = zfi_parsesamples(44100, text.c_str(), &samples, 't');
        if (text.starts_with("0."))
            EXPECT_NE(end, nullptr); // a long fraction is fine
        else
            EXPECT_EQ(end, nullptr);
    }
}

// ---- Positions -----------------------------------------------------------

struct position_case {
    char const *text;
    // The position that a leading '+' counts from.
    uint64_t latest;
    // The position that a leading '-' counts back from; it may be `unknown`.
    uint64_t end;
    // Used when the text has no leading anchor character: '=' counts from the start, '+' from
    // latest and '-' back from end.
    int anchor;
    uint64_t expected;
    size_t consumed;
};

constexpr uint64_t unknown = ZEF_UNKNOWN_LEN;

// The first '=', '+' or '-' picks the anchor, and a sign after it belongs to the offset. At 1000
// samples a second "+-2" from 10000 gives 8000, while "-+2" from an end of 10000 goes past it to
// 12000. With an unknown end only a bare "0" counted from it works, since any other offset would
// need a number to start from. "-00" and "-0s" do not qualify.
position_case const position_cases[] = {
    {"=1:00", 0, 0, '+', 60000, 5},
    {"+5", 1000, 0, '=', 6000, 2},
    {"-5", 0, 100000, '=', 95000, 2},
    {"-5s", 0, 100000, '=', 99995, 3},
    {"-5", 0, 3000, '=', 0, 2}, // never below 0
    {"+-2", 10000, 0, '=', 8000, 3},
    {"-+2", 0, 10000, '=', 12000, 3},
    {"5", 1000, 10000, '=', 5000, 1},
    {"5", 1000, 10000, '+', 6000, 1},
    {"5", 1000, 10000, '-', 5000, 1},
    {"=1+2s", 1000, 10000, '-', 1002, 5},
    {"-1-2s", 1000, 10000, '=', 8998, 5},
    {"=", 0, 0, '=', invalid, 0},
    {"+", 0, 0, '=', invalid, 0},
    {"=x", 0, 0, '=', invalid, 0},
    // An unknown end can be named only as itself.
    {"-0", 0, unknown, '=', unknown, 2},
    {"-0x", 0, unknown, '=', unknown, 2},
    {"--0", 0, unknown, '=', unknown, 3},
    {"0", 0, unknown, '-', unknown, 1},
    {"-1", 0, unknown, '=', invalid, 0},
    {"-00", 0, unknown, '=', invalid, 0},
    {"-0.5", 0, unknown, '=', invalid, 0},
    {"-0+1", 0, unknown, '=', invalid, 0},
    {"-0s", 0, unknown, '=', invalid, 0},
    // Beyond 64 bits.
    {"+1s", UINT64_MAX, 0, '=', invalid, 0},
    {"+0s", UINT64_MAX - 1, 0, '=', UINT64_MAX - 1, 3},
    {"-+1s", 0, UINT64_MAX - 1, '=', UINT64_MAX, 4},
    {"-+2s", 0, UINT64_MAX - 1, '=', invalid, 0},
};

TEST(ParsePosition, Table)
{
    for (auto const &c : position_cases) {
        SCOPED_TRACE(std::string(c.text) + " default " + char(c.anchor));
        uint64_t samples = 12345;
        // The rate of 1000 makes a second exactly 1000 samples, so the expected values can be read
        // off the text.
        char const *end = zfi_parseposition(1000, c.text, &samples, c.latest, c.end, c.anchor);
        if (c.expected == invalid) {
            // On failure only the null return is checked; what samples then holds is not part of
            // this test.
            EXPECT_EQ(end, nullptr);
        } else {
            ASSERT_NE(end, nullptr);
            EXPECT_EQ(samples, c.expected);
            EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
        }
    }
}

TEST(ParsePosition, WithoutSamplesOnlyTheSyntaxIsChecked)
{
    struct {
        char const *text;
        bool valid;
        size_t consumed;
    } const cases[] = {
        {"-0", true, 2},   {"-1", true, 2}, {"-1:30x", true, 5}, {"=5e3", false, 0},
        {"+-2s", true, 4}, {"=", false, 0}, {"5s-", false, 0},   {"99999999999999:00", true, 17},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(c.text);
        // With a null result pointer no position is computed, so "-1" passes although the end is
        // unknown, and "99999999999999:00" passes although its value would be too large at this
        // rate. Malformed text such as "5s-" still fails.
        char const *end = zfi_parseposition(44100, c.text, nullptr, 0, unknown, '=');
        if (!c.valid) {
            EXPECT_EQ(end, nullptr);
        } else {
            ASSERT_NE(end, nullptr);
            EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
        }
    }
}

// ---- Notes and frequencies --------------------------------------------------

TEST(ParseNote, Table)
{
    struct {
        char const *text;
        // Semitones above A4, or INT_MAX if the text is no note. Without an octave digit the note
        // is in octave 4, and octaves turn over at C: "C" is -9 and "C#5" is -9 + 1 + 12 = 4.
        int note;
        // At most one octave digit is read, so "E55" is E5 with a 5 left over. Where no note is
        // found, the end pointer is set back to the start of the text.
        size_t consumed;
    } const cases[] = {
        {"A4", 0, 2},      {"A", 0, 1},       {"C", -9, 1},     {"C#5", 4, 3},
        {"Bb3", -11, 3},   {"G9", 58, 2},     {"Ab0", -49, 3},  {"Cb", -10, 2},
        {"D#x", -6, 2},    {"E55", 7, 2},     {"F", -4, 1},     {"B", 2, 1},
        {"H", INT_MAX, 0}, {"a", INT_MAX, 0}, {"", INT_MAX, 0}, {"#A", INT_MAX, 0},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(c.text);
        char *end = nullptr;
        EXPECT_EQ(zfi_parse_note(c.text, &end), c.note);
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
    }
}

TEST(ParseFrequency, Table)
{
    // C4 lies 9 semitones below A4, a factor of 2^(-9/12) from 440 Hz.
    double const c4 = 440 * std::exp2(-9.0 / 12);
    struct {
        char const *text;
        // The key note in semitones from A4, which turns on just intonation; INT_MAX means no key
        // and equal temperament.
        int key;
        // "%" gives semitones from A4: without a key, "%12" is 880. With key 0, E5 is 440 * 3 / 2
        // = 660, and half a semitone is the geometric mean of its neighbours, 440 * sqrt(16 / 15).
        // A result too large for a double is refused, even when only the k suffix makes it so, as
        // in "1e308k". "%-1e5" underflows to 0 and is accepted.
        double hz; // -1: rejected
        size_t consumed;
    } const cases[] = {
        {"1k", INT_MAX, 1000, 2},
        {"2.5k", INT_MAX, 2500, 4},
        {".5k", INT_MAX, 500, 3},
        {"440Hz", INT_MAX, 440, 3},
        {"0", INT_MAX, 0, 1},
        {"1e3", INT_MAX, 1000, 3},
        {"-3", INT_MAX, -1, 0},
        {"%0", INT_MAX, 440, 2},
        {"%12", INT_MAX, 880, 3},
        {"%-12", INT_MAX, 220, 4},
        {"%0.5", INT_MAX, 440 * std::exp2(1.0 / 24), 4},
        {"A", INT_MAX, 440, 1},
        {"E5", INT_MAX, 440 * std::exp2(7.0 / 12), 2},
        {"C4", INT_MAX, c4, 2},
        // Just intonation from a key: the key itself equally tempered.
        {"E5", 0, 660, 2},
        {"A3", 0, 220, 2},
        {"%-1", 0, 412.5, 3},
        {"%0.5", 0, 440 * std::sqrt(16.0 / 15), 4},
        {"C4", -9, c4, 2},
        {"E4", -9, c4 * 5 / 4, 2},
        {"G4", -9, c4 * 3 / 2, 2},
        {"Bb4", -9, c4 * 16 / 9, 3},
        {"C5", -9, c4 * 2, 2},
        {"C3", -9, c4 / 2, 2},
        // Rejected: no number, and never NaN or infinity.
        {"x", INT_MAX, -1, 0},
        {"", INT_MAX, -1, 0},
        {"k", INT_MAX, -1, 0},
        {"%", INT_MAX, -1, 0},
        {"%x", INT_MAX, -1, 0},
        {"inf", INT_MAX, -1, 0},
        {"nan", INT_MAX, -1, 0},
        {"%inf", INT_MAX, -1, 0},
        {"%nan", 0, -1, 0},
        {"1e999", INT_MAX, -1, 0},
        {"1e308k", INT_MAX, -1, 0},
        {"%1e6", INT_MAX, -1, 0},
        {"%1e6", 0, -1, 0},
        {"%1e400", 0, -1, 0},
        {"%-1e400", INT_MAX, -1, 0},
        {"%-1e5", 0, 0, 5},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " key " + std::to_string(c.key));
        char *end = nullptr;
        double const hz = zfi_parse_frequency_k(c.text, &end, c.key);
        // The tolerance is relative above 1 Hz and absolute below it, so it also works for results
        // of 0 and -1.
        EXPECT_NEAR(hz, c.hz, 1e-9 * std::max(1.0, c.hz));
        // The end pointer is compared only for accepted text, so the zero counts in the rejected
        // rows are placeholders.
        if (c.hz >= 0) {
            EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
        }
    }
    // With a key of A, E5 is exactly a fifth above A4.
    EXPECT_EQ(zfi_parse_frequency_k("E5", nullptr, 0), 660.0);
    // The form without a key uses equal temperament, where 12 semitones double 440 exactly. Both
    // of these calls also show that the end pointer may be null.
    EXPECT_EQ(zfi_parse_frequency("%12", nullptr), 880.0);
}

// ---- The numeric-parameter rule -------------------------------------------

struct number_case {
    std::vector<char const *> args;
    // True also when nothing was taken because the argument is not a number; false only when an
    // error was reported.
    bool ok;
    double value;    // after the call (default 5)
    size_t consumed; // arguments taken
};

TEST_F(EffArgs, PositionalNumbers)
{
    std::string const message = "1 vol: parameter `gain' must be between 0 and 10";
    // There are three outcomes. A number in range is stored and taken; text that does not start as
    // a number is left for the caller without complaint; a number that is out of range or has
    // trailing characters is an error. "0x5" falls in the last group, because reading stops after
    // the 0.
    number_case const cases[] = {
        {{}, true, 5, 0},
        {{"3"}, true, 3, 1},
        {{"3", "x"}, true, 3, 1},
        {{"10"}, true, 10, 1},
        {{"0"}, true, 0, 1},
        {{"+2.5"}, true, 2.5, 1},
        {{" 2"}, true, 2, 1},
        {{"1e0"}, true, 1, 1},
        {{"abc"}, true, 5, 0}, // not a number: left for the caller
        {{"-"}, true, 5, 0},
        {{"."}, true, 5, 0},
        {{"nan"}, true, 5, 0},
        {{"inf"}, true, 5, 0},
        {{"3x"}, false, 5, 0},
        {{"3 "}, false, 5, 0},
        {{"11"}, false, 5, 0},
        {{"-1"}, false, 5, 0},
        {{"10.000001"}, false, 5, 0},
        {{"1e999"}, false, 5, 0},
        {{"0x5"}, false, 5, 0},
    };
    zef_effect_t effect{};
    effect.handler.name = "vol";
    for (auto const &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        g_messages.clear();
        std::vector<char *> argv;
        for (char const *a : c.args)
            argv.push_back(const_cast<char *>(a));
        // The span is passed by reference and moves forward as arguments are taken. argv itself
        // stays as it was, which lets the checks below compare against it. It points at string
        // literals through a cast, so the callee must not write to the text.
        std::span<char *> args(argv);
        double value = 5;
        EXPECT_EQ(zfi::take_number(&effect, args, "gain", 0, 10, value), c.ok);
        // After an error or an untaken argument the variable keeps its previous 5, which is how
        // callers' defaults survive.
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(args.size(), argv.size() - c.consumed);
        EXPECT_EQ(args.data(), argv.data() + c.consumed);
        // Trailing text and range errors share one message, so the same string serves the failing
        // rows.
        EXPECT_EQ(g_messages, c.ok ? std::vector<std::string>{} : std::vector{message});
    }
}

TEST_F(EffArgs, UnboundedRangeStillRejectsInfinity)
{
    char arg[] = "1e999";
    char *argv[] = {arg};
    std::span<char *> args(argv);
    double value = 0;
    // "1e999" overflows to infinity. That would satisfy a plain comparison against infinite
    // limits, so it has to be refused separately. This overload takes the effect's name directly
    // instead of an effect.
    EXPECT_FALSE(zfi::take_number("gain", args, "fixed_gain", -HUGE_VAL, HUGE_VAL, value));
    EXPECT_EQ(g_messages, std::vector<std::string>{
                              "1 gain: parameter `fixed_gain' must be between -inf and inf"});
    char big[] = "-1e300";
    // The failed call left the span in place, so swapping the pointer in argv is enough to present
    // a new argument.
    argv[0] = big;
    EXPECT_TRUE(zfi::take_number("gain", args, "fixed_gain", -HUGE_VAL, HUGE_VAL, value));
    EXPECT_EQ(value, -1e300);
    EXPECT_TRUE(args.empty());
}

TEST_F(EffArgs, OptionArguments)
{
    // An option's argument is mandatory, unlike a positional one: text that is no number, an empty
    // string and a null pointer are errors here. Both limits are inclusive, as 1 and 24 show.
    struct {
        char const *arg;
        bool ok;
        double value;
    } const cases[] = {
        {"4", true, 4},      {"1", true, 1},    {"24", true, 24},  {"abc", false, 7},
        {nullptr, false, 7}, {"", false, 7},    {"nan", false, 7}, {"inf", false, 7},
        {"25", false, 7},    {"0.5", false, 7}, {"4k", false, 7},  {"1e999", false, 7},
    };
    zef_effect_t effect{};
    effect.handler.name = "dither";
    for (auto const &c : cases) {
        SCOPED_TRACE(c.arg ? c.arg : "(none)");
        g_messages.clear();
        double value = 7;
        EXPECT_EQ(zfi::option_number(&effect, c.arg, "p->prec", 1, 24, value), c.ok);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(g_messages, c.ok ? std::vector<std::string>{}
                                   : std::vector<std::string>{
                                         "1 dither: parameter `p->prec' must be between 1 and 24"});
    }
}

TEST_F(EffArgs, IntegersStoreTheTruncatedValue)
{
    zef_effect_t effect{};
    effect.handler.name = "upsample";
    // The range applies to the number as written, before truncation. 3.9 is stored as 3, but 256.5
    // is refused with a maximum of 256 even though it would truncate to 256.
    char a[] = "3.9", b[] = "256.5", c[] = "-0.5";
    char *argv[] = {a, b, c};
    std::span<char *> args(argv);
    int factor = 2;
    EXPECT_TRUE(zfi::take_number(&effect, args, "factor", 1, 256, factor));
    EXPECT_EQ(factor, 3);
    EXPECT_FALSE(zfi::take_number(&effect, args, "factor", 1, 256, factor));
    EXPECT_EQ(factor, 3);
    // The refused "256.5" is still at the front of the span, so the test steps over it by hand to
    // reach "-0.5".
    args = args.subspan(1);
    unsigned u = 9;
    // Truncates to 0, which an unsigned holds.
    EXPECT_TRUE(zfi::take_number(&effect, args, "u", -1, 1, u));
    EXPECT_EQ(u, 0u);

    int16_t small = 1;
    // 40000 lies within the stated limits but not within an int16_t, whose maximum is 32767. The
    // call fails and leaves the variable alone instead of wrapping.
    EXPECT_FALSE(zfi::option_number(&effect, "40000", "small", 0, 1e6, small));
    EXPECT_EQ(small, 1);
    unsigned taps = 0;
    // Likewise -1 is in range but has no unsigned value. -0.5 passed above only because it
    // truncates to 0 first.
    EXPECT_FALSE(zfi::option_number(&effect, "-1", "p->taps", -5, 5, taps));
    EXPECT_TRUE(zfi::option_number(&effect, "31.9", "p->taps", 3, 32767, taps));
    EXPECT_EQ(taps, 31u);
    // The type failures reuse the range message, so the user sees the stated limits even when the
    // variable's type was the reason.
    EXPECT_EQ(g_messages, (std::vector<std::string>{
                              "1 upsample: parameter `factor' must be between 1 and 256",
                              "1 upsample: parameter `small' must be between 0 and 1e+06",
                              "1 upsample: parameter `p->taps' must be between -5 and 5"}));
}

TEST(ReadDouble, Forms)
{
    // The longest prefix that forms a decimal number is read. "1e" yields 1 with the e left over,
    // and "0x10" yields 0, since hexadecimal is not recognised. Overflow succeeds with an infinite
    // value, which leaves the decision to callers such as zfi::take_number, and underflow gives 0.
    struct {
        char const *text;
        bool ok;
        double value;
        size_t consumed;
    } const cases[] = {
        {"1.5", true, 1.5, 3},  {"-2", true, -2, 2},          {"+.25x", true, 0.25, 4},
        {"  7", true, 7, 3},    {"1e-3", true, 0.001, 4},     {"1e", true, 1, 1},
        {"0x10", true, 0, 1},   {"1e999", true, HUGE_VAL, 5}, {"-1e999", true, -HUGE_VAL, 6},
        {"1e-999", true, 0, 6}, {"0.0001e-320", true, 0, 11}, {"inf", false, 0, 0},
        {"nan", false, 0, 0},   {"-", false, 0, 0},           {".", false, 0, 0},
        {"", false, 0, 0},      {"e5", false, 0, 0},          {"--1", false, 0, 0},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(c.text);
        char const *end = nullptr;
        double value = 99;
        EXPECT_EQ(zfi::read_double(c.text, end, value), c.ok);
        // On failure the end pointer is set to the start of the text, so the count of 0 is checked
        // for failing rows as well.
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}

// ---- Usage --------------------------------------------------------------

TEST_F(EffArgs, UsageReportsUnderTheEffectsName)
{
    zef_effect_t effect{};
    effect.handler.name = "clamp";
    effect.handler.usage = "[limit (0.001-1)]";
    // The return value is ZEF_EOF with or without a usage text, so the result signals failure in
    // both cases.
    EXPECT_EQ(zfi_usage(&effect), ZEF_EOF);
    effect.handler.name = "earwax";
    // A null usage text stands for an effect without parameters and gets its own message.
    effect.handler.usage = nullptr;
    EXPECT_EQ(zfi_usage(&effect), ZEF_EOF);
    EXPECT_EQ(g_messages, (std::vector<std::string>{"1 clamp: usage: [limit (0.001-1)]",
                                                    "1 earwax: this effect takes no parameters"}));
}

TEST(UsageLines, JoinedOnceAndKept)
{
    char const *const lines[] = {"first", "", "third"};
    // The slot must start null: that is what makes the first call build the text and store it
    // there.
    char *slot = nullptr;
    char *text = zfi_usage_lines(&slot, lines, 3);
    EXPECT_STREQ(text, "first\n\nthird");
    EXPECT_EQ(slot, text);
    char const *const other[] = {"other"};
    // Once the slot is filled, the lines passed are ignored and the stored pointer is returned.
    // Different texts therefore need separate slots, as with `one` below.
    EXPECT_EQ(zfi_usage_lines(&slot, other, 1), text);
    char *one = nullptr;
    EXPECT_STREQ(zfi_usage_lines(&one, other, 1), "other");
    // The joined text lives in memory owned through the slot, so one zfi_free for each slot
    // releases it; text is only another pointer to the first.
    zfi_free(slot);
    zfi_free(one);
}

// ---- Wave tables ----------------------------------------------------------

TEST(WaveTable, EnumerationNamesTheShapes)
{
    // The list ends with an entry whose text is null, which is what lets a search run without a
    // length.
    zfi_enum_item const *items = zfi_get_wave_enum();
    EXPECT_STREQ(items[0].text, "SINE");
    EXPECT_EQ(items[0].value, unsigned(ZFI_WAVE_SINE));
    EXPECT_STREQ(items[1].text, "TRIANGLE");
    EXPECT_EQ(items[1].value, unsigned(ZFI_WAVE_TRIANGLE));
    EXPECT_EQ(items[2].text, nullptr);
    // The search ignores case and accepts an abbreviation, so "tri" finds "TRIANGLE".
    zfi_enum_item const *tri = zfi_find_enum_text("tri", items, 0);
    ASSERT_NE(tri, nullptr);
    EXPECT_EQ(tri->value, unsigned(ZFI_WAVE_TRIANGLE));
}

TEST(WaveTable, ShapesAndPhases)
{
    double const pi = std::acos(-1.0);
    struct {
        zfi_wave_t wave;
        // The phase is in radians and moves the starting point forward: pi / 2 starts a sine at
        // its peak. Negative phases and those beyond one period wrap, so 5 * pi acts like pi and
        // starts half a period on. Both shapes start midway between min and max and rise at phase
        // 0.
        double min, max, phase;
        std::vector<double> expected;
    } const cases[] = {
        {ZFI_WAVE_TRIANGLE, 0, 1, 0, {0.5, 1, 0.5, 0}},
        {ZFI_WAVE_SINE, 0, 1, 0, {0.5, 1, 0.5, 0}},
        {ZFI_WAVE_SINE, 0, 1, pi / 2, {1, 0.5, 0, 0.5}},     // a quarter period on
        {ZFI_WAVE_SINE, 0, 1, -pi / 2, {0, 0.5, 1, 0.5}},    // a quarter back
        {ZFI_WAVE_SINE, 0, 1, -2 * pi, {0.5, 1, 0.5, 0}},    // a whole period back
        {ZFI_WAVE_SINE, 0, 1, 2 * pi, {0.5, 1, 0.5, 0}},     // a whole period
        {ZFI_WAVE_TRIANGLE, 0, 1, 5 * pi, {0.5, 0, 0.5, 1}}, // two and a half
        {ZFI_WAVE_TRIANGLE, -100, 100, 0, {0, 50, 100, 50, 0, -50, -100, -50}},
        {ZFI_WAVE_SINE,
         -1,
         1,
         0,
         {0, std::sqrt(0.75), std::sqrt(0.75), 0, -std::sqrt(0.75), -std::sqrt(0.75)}},
    };
    for (auto const &c : cases) {
        // The table holds exactly one period whatever its size. With six points the steps are 60
        // degrees, hence sqrt(0.75), the sine of 60 and 120 degrees.
        std::vector<double> table(c.expected.size());
        zfi_generate_wave_table(c.wave, ZFI_DATA_DOUBLE, table.data(), table.size(), c.min, c.max,
                                c.phase);
        for (size_t i = 0; i < table.size(); ++i)
            EXPECT_NEAR(table[i], c.expected[i], 1e-12)
                << "wave " << c.wave << " phase " << c.phase << " index " << i;
    }
}

TEST(WaveTable, IntegersRoundHalfAwayFromZero)
{
    // A triangle of 4 points spans d = 0.5, 1, 0.5, 0 exactly.
    int32_t ints[4];
    // The first point is -2 + 0.5 * 3 = -0.5, which becomes -1; rounding to even or truncating
    // would give 0.
    zfi_generate_wave_table(ZFI_WAVE_TRIANGLE, ZFI_DATA_INT, ints, 4, -2, 1,
                            0); // -0.5, 1, -0.5, -2
    EXPECT_EQ(std::vector<int32_t>(ints, ints + 4), (std::vector<int32_t>{-1, 1, -1, -2}));
    int16_t shorts[4];
    // The positive counterpart: -1 + 0.5 * 3 = 0.5 becomes 1.
    zfi_generate_wave_table(ZFI_WAVE_TRIANGLE, ZFI_DATA_SHORT, shorts, 4, -1, 2,
                            0); // 0.5, 2, 0.5, -1
    EXPECT_EQ(std::vector<int16_t>(shorts, shorts + 4), (std::vector<int16_t>{1, 2, 1, -1}));
    float floats[4];
    zfi_generate_wave_table(ZFI_WAVE_TRIANGLE, ZFI_DATA_FLOAT, floats, 4, 0, 0.1, 0);
    EXPECT_EQ(floats[0], 0.05f);
    EXPECT_EQ(floats[1], 0.1f);
    // Out-of-range values saturate instead of overflowing.
    zfi_generate_wave_table(ZFI_WAVE_SINE, ZFI_DATA_INT, ints, 4, -3e9, 3e9, 0);
    EXPECT_EQ(ints[1], INT32_MAX);
    EXPECT_EQ(ints[3], INT32_MIN);
    // These three calls have no expected values. They only require that a huge phase, a NaN phase
    // and an empty table with a null pointer return normally.
    zfi_generate_wave_table(ZFI_WAVE_SINE, ZFI_DATA_SHORT, shorts, 4, 0, 1e6, 1e300);
    zfi_generate_wave_table(ZFI_WAVE_SINE, ZFI_DATA_SHORT, shorts, 4, 0, 1, NAN);
    zfi_generate_wave_table(ZFI_WAVE_SINE, ZFI_DATA_SHORT, nullptr, 0, 0, 1, 0);
}

// ---- Files named in arguments ---------------------------------------------

TEST_F(EffArgs, OpenInputFile)
{
    zef_effect_t effect{};
    effect.handler.name = "noiseprof";
    char const *test_tmp = std::getenv("ZEF_TEST_TMP");
    // The process id in the name keeps test runs going on at the same time from overwriting one
    // another's file.
    std::string path =
        std::string(test_tmp ? test_tmp : "/tmp") + "/effargs_input_" + std::to_string(getpid());
    FILE *out = std::fopen(path.c_str(), "wb");
    if (!out) { // the test folder may not exist
        path = "/tmp/effargs_input_" + std::to_string(getpid());
        out = std::fopen(path.c_str(), "wb");
    }
    ASSERT_NE(out, nullptr);
    std::string const missing = path + ".missing";
    std::fputs("a\r\nb", out);
    std::fclose(out);

    FILE *in = zfi_open_input_file(&effect, path.c_str(), false);
    ASSERT_NE(in, nullptr);
    char buf[8] = {};
    // Four bytes must come back, so the carriage return is preserved. The zeroed buffer is larger
    // than the file, which leaves the terminator the string comparison needs.
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, in), 4u);
    EXPECT_STREQ(buf, "a\r\nb");
    std::fclose(in);
    std::remove(path.c_str());

    EXPECT_EQ(zfi_open_input_file(&effect, missing.c_str(), true), nullptr);
    // The reason is built with strerror rather than spelled out, because its wording depends on
    // the system.
    EXPECT_EQ(g_messages, std::vector<std::string>{"1 noiseprof: couldn't open file " + missing +
                                                   ": " + std::strerror(ENOENT)});

    // Standard input can be claimed once.
    zef_globals_t *globals = zef_get_globals();
    // The claim on standard input is recorded globally as the name of the effect holding it. It is
    // saved and cleared here so that an earlier claim cannot affect the outcome, then restored at
    // the end.
    char const *saved = globals->stdin_user;
    globals->stdin_user = nullptr;
    g_messages.clear();
    EXPECT_EQ(zfi_open_input_file(&effect, "-", false), stdin);
    EXPECT_STREQ(globals->stdin_user, "noiseprof");
    effect.handler.name = "noisered";
    // A null file name means standard input just as "-" does, so both are refused while
    // "noiseprof" holds it, and the message names the holder.
    EXPECT_EQ(zfi_open_input_file(&effect, nullptr, false), nullptr);
    EXPECT_EQ(zfi_open_input_file(&effect, "-", false), nullptr);
    EXPECT_EQ(g_messages,
              (std::vector<std::string>{"1 noisered: stdin already in use by `noiseprof'",
                                        "1 noisered: stdin already in use by `noiseprof'"}));
    globals->stdin_user = saved;
}

// ---- Library set-up -------------------------------------------------------

TEST(EffectsInit, SetsUpAndClearsTheFftCacheRepeatably)
{
    // The cache is shared with other tests in the process, so its state is noted first and
    // restored at the end.
    bool const was_ready = zfi_fft_len >= 0;
    EXPECT_EQ(zfi_effects_quit(), ZEF_SUCCESS);
    // Quitting twice in a row must succeed and leave the length at -1, the mark that the Dsp
    // fixture looks for.
    EXPECT_EQ(zfi_effects_quit(), ZEF_SUCCESS);
    EXPECT_EQ(zfi_fft_len, -1);
    EXPECT_EQ(zfi_effects_init(), ZEF_SUCCESS);
    EXPECT_EQ(zfi_effects_init(), ZEF_SUCCESS);
    // A length of 0 means ready but with no tables built yet, unlike -1 for not set up.
    EXPECT_EQ(zfi_fft_len, 0);
    // If the cache was ready on entry it is left initialised, though empty; otherwise it is taken
    // down again.
    if (!was_ready)
        zfi_effects_quit();
}

} // namespace
