// spectrogram through the chain engine, its pictures decoded with libpng:
// the geometry for mono and stereo, raw mode and a title, 8-bit palettes of
// the right lengths, the colour of a full-scale tone's row and of silence,
// the slow transform for other heights, the input passed through unchanged,
// a picture skipped when nothing was analysed, and the option messages.
#if ZEF_HAVE_PNG

#include "chain_runner.h"
#include "support/case_name.h"
#include "support/tmpdir.h"

#include <png.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace chain_runner;

// A decoded image as libpng stored it. A default-constructed one has ok false, which is how
// read_png reports a picture that is absent or unreadable, so tests check ok before they index
// rows or palette. The bytes in rows are palette indices, not colours.
struct picture {
    bool ok = false;
    unsigned width = 0, height = 0;
    int bit_depth = 0, colour_type = 0;
    std::vector<png_color> palette;
    std::vector<std::vector<png_byte>> rows; // from the top

    // The palette index at x, with y counted from the bottom row.
    int at(unsigned x, unsigned y) const { return rows[height - 1 - y][x]; }
};

// Decodes the whole file in one go and copies out what the tests look at, so the result outlives
// libpng's structures. A file that can't be opened and a decoding error both give ok == false.
picture read_png(std::string const &path)
{
    picture pic;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return pic;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here, so this has to be set before the first reading
    // call. The branch returns a fresh picture, because what pic holds after the jump can't be
    // relied on.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return picture{};
    }
    png_init_io(png, f);
    // The identity transform leaves pixels as stored; an expansion to RGB would lose the indices
    // that the tests compare.
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    pic.width = png_get_image_width(png, info);
    pic.height = png_get_image_height(png, info);
    pic.bit_depth = png_get_bit_depth(png, info);
    pic.colour_type = png_get_color_type(png, info);
    png_colorp plte;
    int count = 0;
    // plte points into memory owned by info, hence the copy before the structures are destroyed.
    if (png_get_PLTE(png, info, &plte, &count))
        pic.palette.assign(plte, plte + count);
    png_bytepp rows = png_get_rows(png, info);
    // Takes one byte a pixel, which holds for 8-bit palette images; DefaultGeometryForMono checks
    // that depth and colour type. The rows belong to info too, so they are copied before the
    // destroy call.
    for (unsigned y = 0; y < pic.height; ++y)
        pic.rows.emplace_back(rows[y], rows[y] + pic.width);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    pic.ok = true;
    return pic;
}

// A sine of amplitude amp (of full scale) on every channel; 0 Hz: silence.
std::vector<zef_sample_t> tone(double freq, double rate, double seconds, unsigned channels,
                               double amp = 1)
{
    // Counts frames, not samples: 2 s at 8000 Hz in stereo is 16000 frames and 32000 interleaved
    // values, with both channels alike. A fraction of a frame is dropped.
    size_t const n = size_t(rate * seconds);
    std::vector<zef_sample_t> v;
    for (size_t i = 0; i < n; ++i)
        for (unsigned c = 0; c < channels; ++c)
            v.push_back(zef_sample_t(
                std::lround(amp * 2147483647.0 * std::sin(2 * M_PI * freq * double(i) / rate))));
    return v;
}

// Keeps the output path and the usual way to a picture: run the effect, check that the audio is
// untouched, decode the file. The parameterised palette and drawing tests derive from it to reuse
// draw.
class Spectrogram : public Fixture {
  protected:
    std::string const path = test_support::temp_path("spectrogram.png");
    // Takes args by value so that it can append the output option. The checks are EXPECTs because
    // ASSERT can't be used in a function that returns a value; after a failed run the caller gets
    // a picture with ok false and stops at its own ASSERT.
    picture draw(std::vector<std::string> args, std::vector<zef_sample_t> const &in, double rate,
                 unsigned channels)
    {
        // Without this a picture left by an earlier run could be decoded in place of one that was
        // never written.
        std::remove(path.c_str());
        args.push_back("-o");
        args.push_back(path);
        setup s;
        s.rate = rate;
        s.channels = channels;
        result const r = run({{"spectrogram", args}}, in, s);
        EXPECT_TRUE(r.added) << messages_at(1);
        EXPECT_TRUE(r.out == in); // passed through unchanged
        return read_png(path);
    }
};

// 10 s of mono at 44.1 kHz: 800 columns asked for at 80 pixels/s, 79.89
// given (steps of 276 samples, two a column), so 799 columns of 513 rows.
TEST_F(Spectrogram, DefaultGeometryForMono)
{
    // The frame around the plot adds 144 columns and 78 rows, so the whole is 943 by 591. Four
    // fixed palette entries come before the 251 of the colour ramp, which therefore starts at
    // index 4.
    picture const pic = draw({}, tone(1000, 44100, 10, 1, 0.5), 44100, 1);
    ASSERT_TRUE(pic.ok);
    EXPECT_EQ(pic.width, 799u + 144);
    EXPECT_EQ(pic.height, 513u + 78);
    EXPECT_EQ(pic.bit_depth, 8);
    EXPECT_EQ(pic.colour_type, PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(pic.palette.size(), 251u + 4);
    EXPECT_EQ(messages_at(3), "spectrogram: actual pixels/s = 79.8913\n");
}

TEST_F(Spectrogram, StereoWithA512PointTransform)
{
    // A 512-point transform has 512 / 2 + 1 = 257 rows a channel. Two strips and one row between
    // them make 515, or 2 * 258 - 1, and the frame brings that to 593. A title adds 20 rows more.
    picture const pic = draw({"-x", "200"}, tone(1000, 8000, 2, 2), 8000, 2);
    ASSERT_TRUE(pic.ok);
    EXPECT_EQ(pic.height, 2u * 258 - 1 + 78);
    EXPECT_EQ(pic.width, 200u + 144);
    picture const titled =
        draw({"-x", "200", "-t", "Two channels"}, tone(1000, 8000, 2, 2), 8000, 2);
    EXPECT_EQ(titled.height, 593u + 20);
}

TEST_F(Spectrogram, RawIsTheStripsAlone)
{
    // Raw mode drops the frame, so the width is exactly the 100 columns and the height is 129 + 1
    // + 129 = 259.
    picture const pic = draw({"-r", "-x", "100", "-y", "129"}, tone(1000, 8000, 1, 2), 8000, 2);
    ASSERT_TRUE(pic.ok);
    EXPECT_EQ(pic.width, 100u);
    EXPECT_EQ(pic.height, 2u * 130 - 1);
}

// A full-scale tone on a bin's centre reaches the top of the colour range
// in its row; silence is the bottom entry; the strip's other rows lie
// between.
TEST_F(Spectrogram, ColoursOfAToneAndOfSilence)
{
    // A bin is 7.8125 Hz wide here, so the tone at 100 bins is 781.25 Hz and falls exactly on row
    // 100, counted from 0 at the bottom. Off the centre its energy would be shared with a
    // neighbouring row.
    double const rate = 8000, bin = rate / 1024; // dft_size 1024 for mono
    std::vector<zef_sample_t> in = tone(bin * 100, rate, 4, 1);
    std::fill(in.begin() + 16000, in.end(), 0); // the last 2 s silent
    // 400 columns over 4 s is about 100 a second: column 100 lies near 1 s, inside the tone, and
    // the column 20 from the right edge near 3.8 s, well inside the silence. The step is rounded
    // to whole samples, so the width is given some room below.
    picture const pic = draw({"-x", "400", "-r"}, in, rate, 1);
    ASSERT_TRUE(pic.ok);
    ASSERT_EQ(pic.height, 513u);
    ASSERT_GE(pic.width, 390u);
    // The last of the 255 entries, index 254. The tone may miss it by one level, while row 300,
    // far from the tone, has to be more than 100 levels lower.
    int const top = 251 + 3;
    EXPECT_GE(pic.at(100, 100), top - 1);
    EXPECT_GE(pic.at(100, 100), pic.at(100, 99));
    EXPECT_GE(pic.at(100, 100), pic.at(100, 101));
    EXPECT_LT(pic.at(100, 300), top - 100);
    EXPECT_EQ(pic.at(pic.width - 20, 100), 4); // silence
    EXPECT_EQ(pic.at(pic.width - 20, 400), 4);
    // The default palette: black at the bottom, white at the top.
    EXPECT_EQ(pic.palette[4].red + pic.palette[4].green + pic.palette[4].blue, 0);
    EXPECT_EQ(pic.palette[top].red, 255);
    EXPECT_EQ(pic.palette[top].green, 255);
    EXPECT_EQ(pic.palette[top].blue, 255);
}

// One set of options with the palette it should give: the number of entries, then the colours at
// index 0 (background), index 4 (bottom of the ramp) and the last index (top of the ramp).
struct palette_case {
    std::vector<std::string> args;
    size_t entries;
    png_color background, first, last;
};

class SpectrogramPalettes : public Spectrogram,
                            public ::testing::WithParamInterface<palette_case> {};

TEST_P(SpectrogramPalettes, HaveTheirLengthsAndEnds)
{
    palette_case const &c = GetParam();
    std::vector<std::string> args = c.args;
    // Keeps the picture small: 1 s of sound over 100 columns.
    args.insert(args.end(), {"-x", "100"});
    picture const pic = draw(args, tone(500, 8000, 1, 1), 8000, 1);
    ASSERT_TRUE(pic.ok);
    ASSERT_EQ(pic.palette.size(), c.entries);
    // png_color is a plain C struct without operator==, so the components are compared one by one.
    auto same = [](png_color a, png_color b) {
        return a.red == b.red && a.green == b.green && a.blue == b.blue;
    };
    EXPECT_TRUE(same(pic.palette[0], c.background));
    EXPECT_TRUE(same(pic.palette[4], c.first));
    EXPECT_TRUE(same(pic.palette[c.entries - 1], c.last));
}

// The entry count is the -q value plus 6: 100 gives 106 and 20 gives 26, and the default 255
// matches the upper limit of 249. -l turns the ramp round, from white to black, and lightens the
// background; -h and -p change neither the length nor the two ends.
INSTANTIATE_TEST_SUITE_P(
    All, SpectrogramPalettes,
    ::testing::Values(
        palette_case{{}, 255, {0, 0, 0}, {0, 0, 0}, {255, 255, 255}},
        palette_case{{"-m"}, 255, {0, 0, 0}, {0, 0, 0}, {255, 255, 255}},
        palette_case{{"-m", "-l"}, 255, {0xDF, 0xDF, 0xDF}, {255, 255, 255}, {0, 0, 0}},
        palette_case{{"-l"}, 255, {0xDD, 0xD8, 0xD0}, {255, 255, 255}, {0, 0, 0}},
        palette_case{{"-q", "100"}, 106, {0, 0, 0}, {0, 0, 0}, {255, 255, 255}},
        palette_case{{"-A"}, 173, {0, 0, 0}, {0, 0, 0}, {0xF2, 0xFF, 0xEB}},
        palette_case{{"-A", "-q", "20"}, 26, {0, 0, 0}, {0, 0, 0}, {0xF2, 0xFF, 0xEB}},
        palette_case{{"-h"}, 255, {0, 0, 0}, {0, 0, 0}, {255, 255, 255}},
        palette_case{{"-p", "2"}, 255, {0, 0, 0}, {0, 0, 0}, {255, 255, 255}}),
    test_support::param_name{});

// The alternative palette's ramp is smooth: no step between neighbours of
// more than a few levels in any component.
TEST_F(Spectrogram, AlternativePaletteIsSmooth)
{
    picture const pic = draw({"-A", "-x", "100"}, tone(500, 8000, 1, 1), 8000, 1);
    ASSERT_EQ(pic.palette.size(), 173u);
    EXPECT_EQ(pic.palette[5].blue, 3);
    EXPECT_EQ(pic.palette[6].green, 1);
    EXPECT_EQ(pic.palette[6].blue, 5);
    // Starts at 5 so that the first comparison is with entry 4, the bottom of the ramp; the fixed
    // entries before it aren't part of the ramp. The bytes are promoted to int before subtracting,
    // so a falling component gives a negative difference that abs can handle.
    for (size_t i = 5; i < 173; ++i) {
        EXPECT_LE(std::abs(pic.palette[i].red - pic.palette[i - 1].red), 8) << i;
        EXPECT_LE(std::abs(pic.palette[i].green - pic.palette[i - 1].green), 8) << i;
        EXPECT_LE(std::abs(pic.palette[i].blue - pic.palette[i - 1].blue), 8) << i;
    }
}

// -y 300 gives a 598-point transform computed from the table: the same
// tone's row as the fast transform's neighbour size would put it.
TEST_F(Spectrogram, OtherHeightsUseTheSlowTransform)
{
    // 300 rows need 2 * (300 - 1) = 598 points, which makes a bin about 13.4 Hz and puts the tone,
    // at 60 bins, near 803 Hz.
    double const rate = 8000, bin = rate / 598;
    picture const pic = draw({"-r", "-x", "100", "-y", "300"}, tone(bin * 60, rate, 1, 1), rate, 1);
    ASSERT_TRUE(pic.ok);
    ASSERT_EQ(pic.height, 300u);
    // Searches the middle column for its brightest row. The comparison is strict, so of equal rows
    // the lowest one wins.
    int best = 0;
    unsigned best_row = 0;
    for (unsigned y = 0; y < 300; ++y)
        if (pic.at(50, y) > best)
            best = pic.at(50, y), best_row = y;
    EXPECT_EQ(best_row, 60u);
    EXPECT_GE(best, 252);
}

// -X above the sample rate still advances a sample a column.
TEST_F(Spectrogram, PixelsPerSecondAboveTheRate)
{
    // 0.2 s at 1000 Hz is 200 samples, and one sample a column gives about 200 columns, where 5000
    // pixels/s taken literally would ask for 1000.
    picture const pic = draw({"-X", "5000", "-r", "-y", "65"}, tone(100, 1000, 0.2, 1), 1000, 1);
    ASSERT_TRUE(pic.ok);
    EXPECT_GE(pic.width, 190u);
    EXPECT_LE(pic.width, 210u);
}

TEST_F(Spectrogram, NothingAnalysedWritesNoPicture)
{
    // Needed for the last check: with an old file in place, a successful read would say nothing
    // about this run.
    std::remove(path.c_str());
    setup s;
    s.rate = 8000;
    result const r = run({{"spectrogram", {"-o", path}}}, {}, s);
    EXPECT_TRUE(r.added);
    EXPECT_EQ(messages_at(2), "spectrogram: no audio was analysed: `" + path + "' not written\n");
    EXPECT_FALSE(read_png(path).ok);
}

// 100 columns for 1 s are full after 8000 of the 32000 samples. By default the rest still passes
// through and the picture is 100 + 144 = 244 wide; with -T the output ends early, but not before
// the second that is drawn.
TEST_F(Spectrogram, TruncatesAtTheWidthAndEndsWithT)
{
    std::vector<zef_sample_t> const in = tone(500, 8000, 4, 1);
    setup s;
    s.rate = 8000;
    result const passing = run({{"spectrogram", {"-x", "100", "-d", "1", "-o", path}}}, in, s);
    EXPECT_EQ(passing.out, in);
    EXPECT_EQ(messages_at(3), "spectrogram: PNG truncated at 1 seconds\n");
    EXPECT_EQ(read_png(path).width, 244u);
    result const ending = run({{"spectrogram", {"-T", "-x", "100", "-d", "1", "-o", path}}}, in, s);
    EXPECT_LT(ending.out.size(), in.size());
    EXPECT_GE(ending.out.size(), 8000u);
}

// One set of options with the size of the whole picture, frame included.
struct drawing_case {
    std::vector<std::string> args;
    unsigned width, height;
};

class SpectrogramDrawings : public Spectrogram,
                            public ::testing::WithParamInterface<drawing_case> {};

// Every option of the usage draws a picture of the expected size; 2 s of a
// tone at 8000 Hz.
TEST_P(SpectrogramDrawings, HaveTheirSizes)
{
    drawing_case const &c = GetParam();
    picture const pic = draw(c.args, tone(700, 8000, 2, 1, 0.5), 8000, 1);
    ASSERT_TRUE(pic.ok) << messages_at(1);
    EXPECT_EQ(pic.width, c.width);
    EXPECT_EQ(pic.height, c.height);
    EXPECT_EQ(messages_at(1), "");
}

// Widths are the used columns plus 144, heights the rows plus 78. -S 1 at 50 pixels/s leaves 1 s,
// so 50 + 144 = 194; -S -0.5 counts from the end and leaves 25 + 144 = 169. -Y 300 limits the rows
// of the strip, not the picture: it gives 257 rows, so 335. A title makes 591 into 611, and the
// comment adds no height.
INSTANTIATE_TEST_SUITE_P(
    All, SpectrogramDrawings,
    ::testing::Values(drawing_case{{"-x", "200"}, 344, 591},
                      drawing_case{{"-X", "50"}, 244, 591},             // 100 columns for 2 s
                      drawing_case{{"-d", "4", "-x", "200"}, 244, 591}, // 4 s over 200: 100 used
                      drawing_case{{"-S", "1", "-X", "50"}, 194, 591},  // the second second only
                      drawing_case{{"-S", "-0.5", "-X", "50"}, 169, 591},
                      drawing_case{{"-y", "129", "-x", "100"}, 244, 207},
                      drawing_case{{"-Y", "300", "-x", "100"}, 244, 335},
                      drawing_case{{"-z", "60", "-Z", "-10", "-x", "100"}, 244, 591},
                      drawing_case{{"-w", "Hamming", "-x", "100"}, 244, 591},
                      drawing_case{{"-w", "Bartlett", "-x", "100"}, 244, 591},
                      drawing_case{{"-w", "Rectangular", "-x", "100"}, 244, 591},
                      drawing_case{{"-w", "Kaiser", "-W", "5", "-x", "100"}, 244, 591},
                      drawing_case{{"-w", "Dolph", "-W", "-5", "-x", "100"}, 244, 591},
                      drawing_case{{"-s", "-x", "100"}, 244, 591},
                      drawing_case{{"-a", "-x", "100"}, 244, 591},
                      drawing_case{{"-c", "A comment", "-t", "A title", "-x", "100"}, 244, 611},
                      drawing_case{{"-l", "-h", "-p", "6", "-x", "100"}, 244, 591},
                      drawing_case{{"-m", "-h", "-p", "3", "-x", "100"}, 244, 591}),
    test_support::param_name{});

// Options that must be refused, with the exact text reported; "(usage)" stands for the usage
// message and whatever follows it.
struct option_case {
    std::vector<std::string> args;
    std::string fails;
};

class SpectrogramOptions : public Fixture, public ::testing::WithParamInterface<option_case> {};

// Parses the options without running any audio. The long usage text is cut down to a marker, so a
// case still shows whether it was printed and which message came before it.
TEST_P(SpectrogramOptions, AreRefusedWithTheirMessages)
{
    EXPECT_EQ(getopts_status("spectrogram", GetParam().args), ZEF_EOF);
    std::string fails = messages_at(1);
    size_t const usage_at = fails.find("spectrogram: usage: [options]\n");
    if (usage_at != std::string::npos)
        fails = fails.substr(0, usage_at) + "(usage)";
    EXPECT_EQ(fails, GetParam().fails);
}

// Any two of -x, -X and -d determine the third, so giving all three is refused. A repeated -q is
// checked against the value already set, which is why 120 after 100 is told the limit is 100.
// Trailing characters, as in 1x, are refused with the range message.
INSTANTIATE_TEST_SUITE_P(
    All, SpectrogramOptions,
    ::testing::Values(
        option_case{{"-x", "800", "-X", "100", "-d", "5"},
                    "spectrogram: only two of -x, -X, -d may be given\n"},
        option_case{{"-y", "100", "-Y", "300"}, "spectrogram: only one of -y, -Y may be given\n"},
        option_case{
            {"-q", "300"},
            "spectrogram: parameter `p->spectrum_points' must be between 0 and 249\n(usage)"},
        option_case{
            {"-q", "100", "-q", "120"},
            "spectrogram: parameter `p->spectrum_points' must be between 0 and 100\n(usage)"},
        option_case{{"-x", "50"},
                    "spectrogram: parameter `p->x_size0' must be between 100 and 200000\n(usage)"},
        option_case{
            {"-X", "1x"},
            "spectrogram: parameter `p->pixels_per_sec' must be between 1 and 5000\n(usage)"},
        option_case{{"-z", "10"},
                    "spectrogram: parameter `p->dB_range' must be between 20 and 180\n(usage)"},
        option_case{{"-p", "7"},
                    "spectrogram: parameter `p->perm' must be between 1 and 6\n(usage)"},
        option_case{
            {"-W", "11"},
            "spectrogram: parameter `p->window_adjust' must be between -10 and 10\n(usage)"},
        option_case{{"-d", "x"}, "(usage)"}, option_case{{"-S", "=q"}, "(usage)"},
        option_case{{"-k"}, "spectrogram: invalid option `-k'\n(usage)"},
        option_case{{"extra"}, "(usage)"}),
    test_support::param_name{});

TEST_F(Spectrogram, StandardOutputTakenAlready)
{
    // The globals are shared by the whole process, so the old value is put back after the call;
    // otherwise later tests would find stdout taken. The EXPECT in between doesn't return on
    // failure, so the restoring line is still reached.
    zef_globals_t *g = zef_get_globals();
    char const *saved = g->stdout_user;
    g->stdout_user = "output file";
    EXPECT_EQ(getopts_status("spectrogram", {"-o", "-"}), ZEF_EOF);
    g->stdout_user = saved;
    EXPECT_EQ(messages_at(1), "spectrogram: stdout already in use by `output file'\n");
}

// A negative start is counted from the end of the audio, which can't be placed when the length is
// unknown, so the effect is refused when it is added to the chain.
TEST_F(Spectrogram, StartPositionNeedsAKnownLength)
{
    setup s = unknown_length(setup{});
    result const r = run({{"spectrogram", {"-S", "-1", "-o", path}}}, tone(100, 8000, 1, 1), s);
    EXPECT_FALSE(r.added);
    EXPECT_EQ(messages_at(1), "spectrogram: -S option: audio length is unknown\n");
}

// An output path that is open as an input is refused before anything runs.
TEST_F(Spectrogram, RefusesToOverwriteAnOpenInput)
{
    std::string const in_path = test_support::temp_path("open_input.png");
    FILE *f = std::fopen(in_path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs("audio", f);
    std::fclose(f);
    // Held open for reading until the run is over, since that is the state being tested.
    f = std::fopen(in_path.c_str(), "rb");
    setup s;
    result const r = run({{"spectrogram", {"-o", in_path}}}, tone(100, 8000, 1, 1), s);
    std::fclose(f);
    EXPECT_FALSE(r.added);
    EXPECT_EQ(messages_at(1),
              "spectrogram: can't write `" + in_path + "': it is one of the inputs\n");
    // The five bytes of "audio" are still there, so the refusal came before the file was opened
    // for writing and truncated.
    EXPECT_EQ(test_support::read_bytes(in_path).size(), 5u);
}

} // namespace

#endif
