// dat: the text we write, values at and beyond full scale, unreadable
// numbers, blank lines, and bad header values.
#include "support/format_io.h"
#include "support/messages.h"

#include <gtest/gtest.h>

namespace {

using namespace test_support;

class Dat : public MessageFixture {};

// The bytes end with the text; no terminating zero is added for the reader to meet.
bytes text(std::string const &s) { return bytes(s.begin(), s.end()); }

TEST_F(Dat, ReadsRateChannelsAndValues)
{
    // The first column is the time and gives no sample. The text also holds an empty line, a line
    // of blanks, a comment between data lines and a last line with no newline, none of which may
    // disturb the values.
    read_result const r =
        read_memory(text("; Sample Rate 8000\n; Channels 2\n\n0 0.5 -0.5\n  \n0.000125 1.0 1.5\n"
                         "; a comment\n0.00025 -1.0 0"),
                    "dat");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.rate, 8000);
    EXPECT_EQ(r.signal.channels, 2u);
    // 0.5 is 2^30. 1.0 would be 2^31, one more than a sample holds, so it becomes the largest
    // value without counting as a clip, while -1.0 fits exactly. The smallest value is written as
    // a subtraction because 2147483648 does not fit an int.
    EXPECT_EQ(r.data,
              (samples{1073741824, -1073741824, 2147483647, 2147483647, -2147483647 - 1, 0}));
    EXPECT_EQ(r.clips, 1u); // 1.5 only
    EXPECT_EQ(r.error_code, 0);
}

TEST_F(Dat, UnreadableNumberKeepsTheSamplesBeforeIt)
{
    // The header is good, so the file opens and the error comes only while reading. The good 0.75
    // after the bad line is not returned.
    read_result const r =
        read_memory(text("; Sample Rate 8000\n; Channels 1\n0 0.25\n0 0.5\n0 x\n0 0.75\n"), "dat");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.data, (samples{536870912, 1073741824}));
    EXPECT_EQ(r.error_text, "Unable to read sample.");
}

TEST_F(Dat, WritesTimesAndValues)
{
    std::string const path = temp_path("out.dat");
    ASSERT_TRUE(write_file(path, {1073741824, -1073741824, 0, 2147483647},
                           {.type = "dat", .chans = 2, .rate = 8000}));
    // The second frame is at 1/8000 = 0.000125 s. 2147483647 / 2^31 falls just short of 1 and
    // shows as 0.99999999953.
    EXPECT_EQ(text_at(read_bytes(path), 0, read_bytes(path).size()),
              "; Sample Rate 8000\r\n; Channels 2\r\n"
              "               0              0.5            -0.5 \r\n"
              "        0.000125                0   0.99999999953 \r\n");
    // 5 samples on 2 channels: 2 frames written, 4 returned.
    zef_signalinfo_t sig{.rate = 44100.7, .channels = 2, .precision = 32};
    zef_format_t *ft = zef_open_write(path.c_str(), &sig, nullptr, "dat", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    zef_sample_t const five[5] = {};
    // A line needs a value for each channel, so the fifth sample has no partner and is not counted
    // as written.
    EXPECT_EQ(zef_write(ft, five, 5), 4u);
    zef_close(ft);
    // 44100.7 is cut to 44100, not rounded up. The carriage return in the compared text shows that
    // no decimals follow.
    EXPECT_EQ(text_at(read_bytes(path), 0, 20), "; Sample Rate 44100\r");
}

struct bad_case {
    char const *name;
    char const *file;
    char const *message;
};
// Each text has a data line after its header, so the refusal is due to the header and not to
// missing data.
bad_case const bad_cases[] = {
    {"negative_rate", "; Sample Rate -8000\n0 0\n", "dat: invalid sample rate -8000"},
    {"zero_rate", "; Sample Rate 0\n0 0\n", "dat: invalid sample rate 0"},
    {"zero_channels", "; Sample Rate 8000\n; Channels 0\n0 0\n",
     "dat: invalid number of channels 0"},
    {"negative_channels", "; Sample Rate 8000\n; Channels -2\n0 0\n",
     "dat: invalid number of channels -2"},
    {"no_rate", "; Channels 1\n0 0\n", "sampling rate was not specified"},
};

class DatBad : public Dat, public testing::WithParamInterface<bad_case> {};

TEST_P(DatBad, RefusedWithItsMessage)
{
    EXPECT_FALSE(read_memory(text(GetParam().file), "dat").opened);
    EXPECT_TRUE(has_message(GetParam().message)) << all_messages();
}

INSTANTIATE_TEST_SUITE_P(Headers, DatBad, testing::ValuesIn(bad_cases),
                         [](auto const &i) { return std::string(i.param.name); });

} // namespace
