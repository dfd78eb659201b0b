// Times, the level meter, the headroom text and text made safe for a
// terminal. The program's source is compiled in here.
#include "meter.cpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(StrTime, FieldsAndRing)
{
    struct {
        double seconds;
        char const *text;
    } const cases[] = {
        {0, "00:00:00.00"},
        {3725.5, "01:02:05.50"},
        {59.999, "00:00:60.00"},
        {60, "00:01:00.00"},
        {0.005, "00:00:00.01"},
        {359999.99, "99:59:59.99"},
        {360000, "100:00:00.00"},
        // Out of range: saturated or marked, never a wrapped integer.
        {359999999999.99, "99999999:59:59.99"},
        {4611686018427387904.0, "99999999:59:59.99"},
        {HUGE_VAL, "99999999:59:59.99"},
        {NAN, "--:--:--.--"},
        {-HUGE_VAL, "00:00:00.00"},
        {-1.5, "00:00:00.00"},
    };
    for (auto const &c : cases)
        EXPECT_STREQ(zfe::str_time(c.seconds), c.text) << c.seconds;
    // Sixteen results stay valid at once; the seventeenth reuses the first.
    char const *first = zfe::str_time(1);
    for (int i = 0; i < 15; ++i)
        zfe::str_time(2);
    EXPECT_STREQ(first, "00:00:01.00");
    zfe::str_time(3);
    EXPECT_STREQ(first, "00:00:03.00");
}

TEST(Meter, LevelsFromPeaks)
{
    // Each 2 dB is one step from -27 dB up; full scale is the top mark.
    struct {
        double peak;
        int level;
    } const cases[] = {
        {0, 0},
        {1, 13},
        {0.5, 10},                     // -6.02 dB: floor(20.97) = 20
        {std::pow(10, -1.0 / 20), 13}, // -1 dB: v 26
        {std::pow(10, -1.5 / 20), 12}, // v 25
        {std::pow(10, -27.5 / 20), 0}, // v -1 gives 0
        {std::pow(10, -26.5 / 20), 0}, // v 0
        {std::pow(10, -24.5 / 20), 1}, // v 2
        {1e-12, 0},
    };
    for (auto const &c : cases)
        EXPECT_EQ(zfe::meter_level(c.peak), c.level) << c.peak;
    EXPECT_STREQ(zfe::meter_text(13, false), "!=====");
    EXPECT_STREQ(zfe::meter_text(13, true), "=====!");
    EXPECT_STREQ(zfe::meter_text(7, false), "-===");
    EXPECT_STREQ(zfe::meter_text(7, true), "===-");
    EXPECT_STREQ(zfe::meter_text(0, true), "");
}

TEST(Meter, HeadroomText)
{
    EXPECT_EQ(zfe::headroom_text(4.57), "Hd:4.5");
    EXPECT_EQ(zfe::headroom_text(0), "Hd:0.0");
    EXPECT_EQ(zfe::headroom_text(5.99), "Hd:5.9");
    EXPECT_EQ(zfe::headroom_text(6), "      ");
    EXPECT_EQ(zfe::headroom_text(HUGE_VAL), "      ");
}

TEST(Printable, ControlsEscapedUtf8Kept)
{
    struct {
        char const *in, *out;
    } const cases[] = {
        {"plain text", "plain text"},
        {"red\x1b[31m", "red\\x1b[31m"},
        {"a\tb\nc\rd\x7f", "a\\x09b\\x0ac\\x0dd\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5"},
        {"csi \xc2\x9b"
         "2J",
         "csi \\xc2\\x9b2J"}, // U+009B, the C1 introducer
        {"latin1 \x9b"
         "2J \xe9",
         "latin1 \\x9b2J \\xe9"}, // bytes that are not UTF-8
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"back\\slash", "back\\slash"},
    };
    for (auto const &c : cases)
        EXPECT_EQ(zfe::escape_controls(c.in), c.out) << c.in;
}

} // namespace
