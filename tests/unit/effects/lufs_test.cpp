// lufs: integrated loudness and true peak of the program
// against ffmpeg's ebur128 filter on signals of changing level (mono,
// stereo, 5.1; 8 to 192 kHz), and normalisation measured again.
#if ZEF_HAVE_EBUR128

#include "support/tmpdir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace test_support;

std::string zef() { return std::string(ZEF_TEST_BINARY_DIR) + "/zef"; }

std::string run_capture(std::string const &cmd)
{
    std::string const out = temp_path("capture.txt");
    EXPECT_EQ(std::system((cmd + " > '" + out + "' 2>&1").c_str()), 0) << cmd;
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The number after the first occurrence of a label.
double figure(std::string const &text, std::string const &label)
{
    size_t const at = text.find(label);
    EXPECT_NE(at, std::string::npos) << label << "\n" << text;
    return at == std::string::npos ? HUGE_VAL
                                   : std::strtod(text.c_str() + at + label.size(), nullptr);
}

struct loudness_case {
    char const *name;
    int rate;
    char const *layout; // ffmpeg channel layout
};

loudness_case const cases[] = {
    {"mono_8k", 8000, "mono"},
    {"stereo_44k", 44100, "stereo"},
    {"surround51_48k", 48000, "5.1"},
    {"stereo_192k", 192000, "stereo"},
};

class Lufs : public testing::TestWithParam<loudness_case> {};

// Tones and noise whose level steps every few seconds: a loudness range
// of some LU, and true peaks between the samples.
TEST_P(Lufs, FiguresAsFfmpegsEbur128)
{
    auto const &c = GetParam();
    std::string const wav = temp_path(std::string(c.name) + ".wav");
    std::string const expr = "(0.2+0.15*sin(2*PI*0.1*t))*(sin(2*PI*997*t)+0.5*sin(2*PI*3150*t+1))*"
                             "0.6+0.05*(random(0)-0.5)";
    std::string gen = "ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc='" + expr +
                      "':s=" + std::to_string(c.rate) + ":d=30:c=" + c.layout +
                      "\" -c:a pcm_f32le '" + wav + "'";
    ASSERT_EQ(std::system(gen.c_str()), 0) << gen;
    std::string const ours = run_capture(zef() + " '" + wav + "' -n lufs");
    std::string const theirs =
        run_capture("ffmpeg -nostdin -nostats -threads 1 -filter_threads 1 -i '" + wav +
                    "' -af ebur128=peak=true -f null -");
    std::string const summary = theirs.substr(theirs.rfind("Summary:"));
    // Both print a tenth: 0.1 apart, and as much again for the rounding.
    EXPECT_NEAR(figure(ours, "integrated loudness "), figure(summary, "I:"), 0.15);
    // ffmpeg's true peak oversamples four times at any rate; below 44.1 kHz
    // libebur128 oversamples more and finds the higher peak.
    if (c.rate >= 44100) {
        EXPECT_NEAR(figure(ours, "true peak "), figure(summary, "Peak:"), 0.2);
    }
    // (ffmpeg's loudness range reads 2 LU above libebur128's on this
    // signal; not compared.)
}

INSTANTIATE_TEST_SUITE_P(Signals, Lufs, testing::ValuesIn(cases),
                         [](auto const &tp) { return std::string(tp.param.name); });

TEST(LufsNormalise, OutputMeasuresTheTargetOrStopsAtTheCeiling)
{
    std::string const wav = temp_path("quiet.wav"), out = temp_path("loud.wav");
    ASSERT_EQ(
        std::system(("ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc='0.05*sin(2*PI*440*t)"
                     "*(1+0.5*sin(2*PI*0.3*t))':s=44100:d=20:c=stereo\" -c:a pcm_f32le '" +
                     wav + "'")
                        .c_str()),
        0);
    run_capture(zef() + " '" + wav + "' -e floating-point '" + out + "' lufs -i -16");
    EXPECT_NEAR(figure(run_capture(zef() + " '" + out + "' -n lufs"), "integrated loudness "), -16,
                0.1);
    // -2 LUFS would put this tone's peak (-22.5 at -26.2 LUFS) above -1
    // dBTP: the gain stops there.
    std::string const said =
        run_capture(zef() + " '" + wav + "' -e floating-point '" + out + "' lufs -i -2");
    EXPECT_NE(said.find("the true peak limits the gain"), std::string::npos) << said;
    EXPECT_NEAR(figure(run_capture(zef() + " '" + out + "' -n lufs"), "true peak "), -1, 0.05);
}

} // namespace

#endif // ZEF_HAVE_EBUR128
