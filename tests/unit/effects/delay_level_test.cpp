// echo, echos, delay, tremolo, dcshift, overdrive, contrast and earwax
// against their closed forms: echo taps on an impulse in the 24-bit domain
// with their drains, echos' chained sections, delay's per-channel shift and
// padding, tremolo as a sine gain, dcshift with and without its limiter,
// overdrive's DC step, contrast's transfer function, earwax's 64 taps;
// argument errors with their texts.
#include "chain_runner.h"

#include <cmath>
#include <string>
#include <vector>

using namespace chain_runner;

namespace {

using samples = std::vector<zef_sample_t>;

class DelayLevel : public Fixture {};

// `n` counts frames: the one nonzero sample lands in the first channel of the first frame, and the
// other channels stay silent. For n = 40 and 2 channels the vector holds 80 samples.
samples impulse(size_t n, zef_sample_t value, unsigned channels = 1)
{
    samples v(n * channels, 0);
    v[0] = value;
    return v;
}

// The 24-bit return of echo, echos and chorus.
zef_sample_t out24(double d)
{
    // Truncation comes before the range test, so 8388607.9 becomes 8388607 and passes unclipped.
    // The bounds then keep the product by 256 within 32 bits: the largest is 0x7FFFFF00, the
    // smallest -2147483648.
    d = std::trunc(d);
    if (d > 0x7FFFFF)
        return 0x7FFFFF00;
    if (d < -0x800000)
        return ZEF_SAMPLE_MIN;
    return static_cast<zef_sample_t>(static_cast<int32_t>(d) * 256);
}

TEST_F(DelayLevel, EchoTapsOnAnImpulseAndItsDrain)
{
    // At 1000 Hz, delays of 2 and 3 ms are taps 2 and 3 samples late.
    zef_sample_t const s = 1 << 28;
    result r =
        run({{"echo", {"0.5", "0.9", "2", "0.5", "3", "0.25"}}}, impulse(5, s), {.rate = 1000});
    ASSERT_EQ(r.out.size(), 5u + 3u); // the longest delay drains
    double const x = s / 256.0;
    // Gains are held as floats and widened, so 0.9 enters as its nearest single-precision value.
    // With x = 2^28 / 256 = 1048576 the first output is about 471859.2, truncated to 471859 and
    // scaled back by 256.
    float const gi = 0.5f, go = 0.9f, d1 = 0.5f, d2 = 0.25f;
    EXPECT_EQ(r.out[0], out24(x * double(gi) * double(go)));
    EXPECT_EQ(r.out[1], 0);
    // A tap is scaled by its own decay and gain-out, with no gain-in. It equals the first output
    // here just because gain-in and the first decay are both 0.5.
    EXPECT_EQ(r.out[2], out24(x * double(d1) * double(go)));
    EXPECT_EQ(r.out[3], out24(x * double(d2) * double(go)));
    for (size_t i = 4; i < r.out.size(); ++i)
        EXPECT_EQ(r.out[i], 0) << i;
}

TEST_F(DelayLevel, EchoDrainsItsLongestDelay)
{
    result r = run({{"echo", {"0.8", "0.9", "1000", "0.3"}}}, samples(10, 0), {.rate = 44100});
    EXPECT_EQ(r.out.size(), 10u + 44100u);
    // echos drains the sum of its delays where echo drains the longest one: 100 ms and 200 ms at
    // 8000 Hz are 800 + 1600 = 2400 samples.
    r = run({{"echos", {"0.8", "0.9", "100", "0.3", "200", "0.2"}}}, samples(10, 0),
            {.rate = 8000});
    EXPECT_EQ(r.out.size(), 10u + 2400u);
}

TEST_F(DelayLevel, EchoClipsIn24Bits)
{
    // A delay of 1 ms at 1000 Hz is one sample. Full scale alone truncates to 0x7FFFFF without
    // clipping, and the drained third sample is an echo alone, so the middle sum accounts for the
    // single clip.
    result r =
        run({{"echo", {"1", "1", "1", "1"}}}, {ZEF_SAMPLE_MAX, ZEF_SAMPLE_MAX}, {.rate = 1000});
    ASSERT_EQ(r.out.size(), 3u);
    EXPECT_EQ(r.out[0], 0x7FFFFF00);
    EXPECT_EQ(r.out[1], 0x7FFFFF00); // 2 × full scale, clipped
    EXPECT_EQ(r.clips, 1u);
}

TEST_F(DelayLevel, EchosFeedsEachSectionFromTheOneBefore)
{
    // Sections of 2 and 3 samples: section 1 stores section 0's new value
    // plus the input, so its tap at 3 samples carries 2x.
    zef_sample_t const s = 1 << 28;
    result r = run({{"echos", {"1", "1", "2", "0.5", "3", "0.25"}}}, impulse(6, s), {.rate = 1000});
    ASSERT_EQ(r.out.size(), 6u + 5u);
    double const x = s / 256.0;
    EXPECT_EQ(r.out[0], out24(x));
    EXPECT_EQ(r.out[2], out24(x * 0.5));
    EXPECT_EQ(r.out[3], out24(2 * x * 0.25));
    // Sample 5 = 2 + 3 matters most: it would hold an echo of the echo if section 1 took section
    // 0's delayed output rather than the value just stored.
    for (size_t i : {1u, 4u, 5u, 6u, 7u, 8u, 9u, 10u})
        EXPECT_EQ(r.out[i], 0) << i;
}

// One rejected argument list. `rate` is part of the case because a delay is judged in samples:
// 0.01 ms at 44100 Hz is 0.441 samples, less than one. `text` leaves out the newline, which the
// test adds.
struct arg_error {
    char const *name;
    std::vector<std::string> args;
    double rate;
    char const *text;
};

class EchoErrors : public DelayLevel, public ::testing::WithParamInterface<arg_error> {};

TEST_P(EchoErrors, FailAtStartWithTheirText)
{
    arg_error const &c = GetParam();
    result r = run({{c.name, c.args}}, samples(4, 0), {.rate = c.rate});
    EXPECT_FALSE(r.added);
    EXPECT_EQ(texts_at(1), std::string(c.text) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EchoErrors,
    ::testing::Values(
        arg_error{"echo", {"-0.1", "1", "10", "0.5"}, 8000, "echo: gain-in must be positive!"},
        arg_error{"echo", {"1.1", "1", "10", "0.5"}, 8000, "echo: gain-in must be less than 1.0!"},
        arg_error{"echo", {"0.5", "-1", "10", "0.5"}, 8000, "echo: gain-in must be positive!"},
        arg_error{"echo", {"0.5", "1", "0.01", "0.5"}, 44100, "echo: delay must be positive!"},
        arg_error{"echo",
                  {"0.5", "1", "60000", "0.5"},
                  44100,
                  "echo: delay must be less than 58.0499 seconds!"},
        arg_error{"echo", {"0.5", "1", "10", "-0.5"}, 8000, "echo: decay must be positive!"},
        arg_error{"echo", {"0.5", "1", "10", "1.5"}, 8000, "echo: decay must be less than 1.0!"},
        arg_error{"echos", {"0.5", "1", "0.01", "0.5"}, 44100, "echos: delay must be positive!"},
        arg_error{"echos", {"0.5", "1", "10", "1.5"}, 8000, "echos: decay must be less than 1.0!"}),
    [](::testing::TestParamInfo<arg_error> const &param) {
        return "Case" + std::to_string(param.index);
    });

TEST_F(DelayLevel, EchoGetoptsCountsItsDelays)
{
    std::vector<std::string> args = {"0.5", "0.5"};
    for (int i = 0; i < 8; ++i)
        args.insert(args.end(), {"10", "0.1"});
    EXPECT_EQ(getopts_status("echo", args), ZEF_EOF);
    EXPECT_EQ(texts_at(1), "echo: to many delays, use less than 7 delays\n");
    g_messages.clear();
    EXPECT_EQ(getopts_status("echos", args), ZEF_EOF);
    EXPECT_EQ(texts_at(1), "echos: to many delays, use less than 7 delays\n");
    EXPECT_NE(getopts_status("echo", {"0.5", "0.5", "10"}), ZEF_SUCCESS);
}

TEST_F(DelayLevel, EchoWarnsOfSaturation)
{
    // Silence is enough, since the warning follows from the gains and not from the samples: an
    // input at full scale plus its echo at 0.5 could reach 1.5 times full scale.
    run({{"echo", {"1", "1", "1", "0.5"}}}, samples(2, 0), {.rate = 1000});
    EXPECT_EQ(texts_at(2), "echo: warning >>> gain-out can cause saturation of output <<<\n");
}

TEST_F(DelayLevel, DelayShiftsEachChannelAndPads)
{
    // Stereo at 1000 Hz: left not delayed then padded by 500, right 500 late.
    samples in;
    for (int i = 0; i < 1000; ++i)
        in.insert(in.end(), {i + 1, -(i + 1)});
    result r = run({{"delay", {"0", "0.5"}}}, in, {.rate = 1000, .channels = 2});
    ASSERT_EQ(r.out.size(), 2u * 1500u);
    for (size_t i = 0; i < 1500; ++i) {
        EXPECT_EQ(r.out[2 * i], i < 1000 ? zef_sample_t(i + 1) : 0) << i;
        // The first right sample, -1, comes out at frame 500 and the last, -1000, at frame 1499.
        // The subtraction is unsigned, so it must stay behind the test for i < 500.
        EXPECT_EQ(r.out[2 * i + 1], i < 500 ? 0 : -zef_sample_t(i - 500 + 1)) << i;
    }
    EXPECT_EQ(r.signal.length, 3000u);
}

TEST_F(DelayLevel, DelayLongerThanTheInput)
{
    // The `s` suffix counts samples, not seconds: five zeros come first at 1000 Hz, although the
    // input holds just three samples.
    result r = run({{"delay", {"5s"}}}, {7, 8, 9}, {.rate = 1000});
    EXPECT_EQ(r.out, (samples{0, 0, 0, 0, 0, 7, 8, 9}));
}

TEST_F(DelayLevel, DelayWithoutEffectIsLeftOut)
{
    result r = run({{"delay", {"0", "0"}}}, {1, 2, 3, 4}, {.rate = 1000, .channels = 2});
    EXPECT_EQ(r.length, 2u);
    EXPECT_EQ(r.out, (samples{1, 2, 3, 4}));
    EXPECT_NE(getopts_status("delay", {"x"}), ZEF_SUCCESS);
    g_messages.clear();
    r = run({{"delay", {"0", "1s"}}}, {1, 2}, {.rate = 1000});
    EXPECT_FALSE(r.added);
    EXPECT_EQ(texts_at(1), "too few input channels\n");
}

TEST_F(DelayLevel, TremoloIsASineGain)
{
    // synth's sine fmod at an offset of 100 - depth/2 percent swings the
    // gain between 1 and 1 - depth: at 1 Hz sampled at 8 Hz it repeats
    // every 8 samples and reaches both ends.
    samples in(16, 1 << 30);
    result r = run({{"tremolo", {"1", "40"}}}, in, {.rate = 8});
    ASSERT_EQ(r.out.size(), 16u);
    double lo = 1, hi = 0;
    for (size_t i = 0; i < 16; ++i) {
        double const g = r.out[i] / double(1 << 30);
        lo = std::min(lo, g);
        hi = std::max(hi, g);
        EXPECT_NEAR(r.out[i], r.out[(i + 8) % 16], 2) << i; // periodic at 1 Hz
    }
    EXPECT_NEAR(hi, 1.0, 1e-6);
    EXPECT_NEAR(lo, 0.6, 1e-6); // a depth of 40 %
    EXPECT_NE(getopts_status("tremolo", {"-1"}), ZEF_SUCCESS);
    EXPECT_NE(getopts_status("tremolo", {"5", "0"}), ZEF_SUCCESS);
    EXPECT_NE(getopts_status("tremolo", {"5", "101"}), ZEF_SUCCESS);
    EXPECT_NE(getopts_status("tremolo", {"5x"}), ZEF_SUCCESS);
    EXPECT_EQ(getopts_status("tremolo", {"5", "100"}), ZEF_SUCCESS);
}

TEST_F(DelayLevel, DcshiftAddsAFractionOfFullScale)
{
    // Without the limiter, full scale is 2^31: 0.5 gives 2^30 exactly, and below, -5 + 2147483648
    // = 2147483643 stays in range while the maximum clips.
    result r = run({{"dcshift", {"0.5"}}}, samples(4, 0));
    EXPECT_EQ(r.out, samples(4, 1073741824));
    r = run({{"dcshift", {"1"}}}, {ZEF_SAMPLE_MAX, -5});
    EXPECT_EQ(r.out, (samples{ZEF_SAMPLE_MAX, 2147483643}));
    EXPECT_EQ(r.clips, 1u);
    r = run({{"dcshift", {"0"}}}, {1, 2});
    EXPECT_EQ(r.length, 2u);
    EXPECT_NE(getopts_status("dcshift", {}), ZEF_SUCCESS);
}

TEST_F(DelayLevel, DcshiftLimiterIsMonotonicToFullScale)
{
    // Shift 0.25, limiter gain 0.05: the threshold is 0.8 of full scale.
    samples in;
    // A step of 2^24 gives 256 inputs, and the maximum added after the loop makes 257. The counter
    // is 64 bits wide so that stepping past 2147483647 doesn't overflow.
    for (int64_t v = -2147483648LL; v <= 2147483647LL; v += 16777216)
        in.push_back(zef_sample_t(v));
    in.push_back(ZEF_SAMPLE_MAX);
    result r = run({{"dcshift", {"0.25", "0.05"}}}, in);
    ASSERT_EQ(r.out.size(), in.size());
    double const threshold = 0.8 * 2147483647.0;
    size_t limited = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        if (i) {
            // The plain sum already saturates from about 0.75 of full scale, below the limiter's
            // threshold, so the limited outputs must stay at full scale for the order to hold.
            EXPECT_GE(r.out[i], r.out[i - 1]) << i;
        }
        // The threshold is 0.8 × 128 = 102.4 steps of 2^24, so steps 103 to 127 and the maximum
        // are limited: 26 of 257 values, reported as 10 percent by integer division. The other
        // inputs follow the plain shift, here scaled by 2147483647 and truncated.
        if (in[i] > threshold)
            ++limited;
        else
            EXPECT_EQ(r.out[i], zef_sample_t(std::min(2147483647.0,
                                                      std::trunc(in[i] + 0.25 * 2147483647.0))));
    }
    EXPECT_EQ(r.out.back(), ZEF_SAMPLE_MAX);
    char text[96];
    std::snprintf(text, sizeof text, "DCSHIFT limited %zu values (%d percent).\n", limited,
                  int(limited * 100 / in.size()));
    EXPECT_NE(texts_at(2).find(text), std::string::npos) << texts_at(2);
}

TEST_F(DelayLevel, OverdriveColourStepDecays)
{
    result r = run({{"overdrive", {}}}, samples(50, 0));
    ASSERT_EQ(r.out.size(), 50u);
    // Silence still produces output. An offset of 0.1 goes through the cubic x - x³/3, giving
    // 0.0996667, and the factor 0.995 below makes this step fade. The first sample is 0.75 ×
    // 0.0996667, about 0.07475 of full scale.
    double const d = 0.1 - 0.001 / 3;
    double y = d;
    for (size_t i = 0; i < 50; ++i) {
        EXPECT_EQ(r.out[i], zef_sample_t(std::round(0.75 * y * 2147483648.0))) << i;
        y *= 0.995;
    }
    r = run({{"overdrive", {"0", "50"}}}, {1, 2});
    EXPECT_EQ(r.length, 2u);
    EXPECT_NE(getopts_status("overdrive", {"x"}), ZEF_SUCCESS);
    EXPECT_NE(getopts_status("overdrive", {"1", "2", "3"}), ZEF_SUCCESS);
    g_messages.clear();
    EXPECT_NE(getopts_status("overdrive", {"101"}), ZEF_SUCCESS);
    EXPECT_EQ(texts_at(1), "parameter `gain' must be between 0 and 100\nusage: [gain [colour]]\n");
}

TEST_F(DelayLevel, ContrastTransferFunction)
{
    samples in;
    for (int64_t v = -2147483648LL; v <= 2147483647LL; v += 33554432)
        in.push_back(zef_sample_t(v));
    in.push_back(ZEF_SAMPLE_MAX);
    for (char const *amount : {"0", "75", "100"}) {
        result r = run({{"contrast", {amount}}}, in);
        double const c = std::atof(amount) / 750;
        ASSERT_EQ(r.out.size(), in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            // Full scale becomes about 1.5708, a quarter turn, where sin(4x) is near 0 and the
            // outer sine near 1, so the ends stay at full scale for each amount.
            double const x = in[i] * 7.314590396335798e-10;
            EXPECT_EQ(r.out[i], zef_sample_t(std::sin(x + c * std::sin(4 * x)) * 2147483647.0));
            EXPECT_EQ(r.out[i] > 0, in[i] > 0) << i;
            EXPECT_EQ(r.out[i] < 0, in[i] < 0) << i;
        }
    }
}

TEST_F(DelayLevel, EarwaxImpulseGivesItsTaps)
{
    static int const filt[64] = {4,  -6,  4,  -11, -1,  -5, 3,  3,   -2,  5,   -5, 0,  9,
                                 1,  6,   3,  -4,  -1,  -5, -3, -2,  -5,  -7,  1,  6,  -7,
                                 30, -29, 12, -3,  -11, 4,  -3, 7,   -20, 23,  2,  0,  1,
                                 -6, -14, -5, 15,  -18, 6,  7,  15,  -10, -14, 22, -7, -2,
                                 -4, 9,   6,  -12, 6,   -6, 0,  -11, 0,   -5,  4,  0};
    // An impulse of 64 in the left channel cancels the taps' scale of 1/64, so the integers in the
    // table come out directly. The 64 interleaved taps cover 32 frames, and the remaining 8 frames
    // are silent.
    result r = run({{"earwax", {}}}, impulse(40, 64, 2), {.rate = 44100, .channels = 2});
    ASSERT_EQ(r.out.size(), 80u);
    for (size_t i = 0; i < 64; ++i)
        EXPECT_EQ(r.out[i], filt[i]) << i;
    for (size_t i = 64; i < 80; ++i)
        EXPECT_EQ(r.out[i], 0) << i;
    for (auto const &[rate, channels] : {std::pair{48000.0, 2u}, std::pair{44100.0, 1u}}) {
        g_messages.clear();
        r = run({{"earwax", {}}}, samples(4, 0), {.rate = rate, .channels = channels});
        EXPECT_FALSE(r.added);
        EXPECT_EQ(texts_at(1), "works only with stereo audio sampled at 44100Hz (i.e. CDDA)\n");
    }
}

} // namespace

namespace {

class Chorus : public Fixture {};

TEST_F(Chorus, SineDelaysSweepFromZeroToDepthAndDrain)
{
    // A sine chorus reads 0 .. depth samples back; with a decay of 1 and no
    // dry signal, an impulse reappears only within depth samples of itself.
    std::vector<zef_sample_t> in(2000, 0);
    in[0] = 1 << 28;
    result r = run({{"chorus", {"0", "1", "25", "1", "0.5", "2", "-s"}}}, in, {.rate = 8000});
    // The drain covers the delay plus the depth: 25 + 2 = 27 ms is 216 samples at 8000 Hz. The
    // depth of 2 ms alone is 16 samples.
    size_t const size = 8000 * 27 / 1000, depth = 16;
    ASSERT_EQ(r.out.size(), in.size() + size);
    // Samples 0 to 16 are left unchecked, since the sweep's phase decides where the impulse shows
    // up among them.
    for (size_t i = depth + 1; i < r.out.size(); ++i)
        EXPECT_EQ(r.out[i], 0) << i;
}

TEST_F(Chorus, RangeTexts)
{
    result r =
        run({{"chorus", {"0.5", "0.5", "10", "0.5", "1", "2", "-t"}}}, {0, 0}, {.rate = 8000});
    EXPECT_FALSE(r.added);
    EXPECT_EQ(texts_at(1), "chorus: delay must be more than 20.0 msec!\n");
    g_messages.clear();
    r = run({{"chorus", {"0.5", "0.5", "30", "1.5", "1", "2", "-t"}}}, {0, 0}, {.rate = 8000});
    EXPECT_EQ(texts_at(1), "chorus: decay must be less that 1.0!\n");
    g_messages.clear();
    r = run({{"chorus", {"0.5", "0.5", "30", "0.5", "1", "-2", "-t"}}}, {0, 0}, {.rate = 8000});
    EXPECT_EQ(texts_at(1), "chorus: delay must be more positive!\n");
    EXPECT_NE(getopts_status("chorus", {"0.5", "0.5", "30", "0.5", "1", "2", "-x"}), ZEF_SUCCESS);
}

} // namespace
