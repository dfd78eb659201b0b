// sdm, the sigma-delta modulator: the in-band SNR of a tone measured
// through a band-limiting analysis for the default, trellis and
// higher-order designs, noise pushed above the audio band, 1-bit values,
// sample counts with the trellis delay drained back, the filter choice by
// name and rate class, dither at 1 bit, option and set-up errors.
#include "chain_runner.h"
#include "sdm.h"
#include "support/case_name.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace chain_runner;

// 64 times 44100 Hz, the lowest rate the modulator accepts.
constexpr double dsd64 = 2822400;

// A tone centred on bin k0 of an n-point analysis.
std::vector<zef_sample_t> bin_tone(size_t n, size_t k0, double level)
{
    // The tone makes k0 whole cycles in n samples. The level is a fraction of full scale, so 0.5
    // peaks at about half of 2147483647.
    std::vector<zef_sample_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = zef_sample_t(
            std::lround(level * 2147483647.0 * std::sin(2 * M_PI * double(k0 * i) / double(n))));
    return v;
}

// The low value is -ZEF_SAMPLE_MAX, the exact mirror of the high one, and not the type's minimum.
// An empty vector passes, which the run without input relies on.
bool one_bit(std::vector<zef_sample_t> const &v)
{
    return std::all_of(v.begin(), v.end(),
                       [](zef_sample_t s) { return s == ZEF_SAMPLE_MAX || s == -ZEF_SAMPLE_MAX; });
}

struct snr_case {
    std::vector<std::string> args;
    double min_snr_db; // tone against all else up to 20 kHz
};

// GoogleTest prints a parameter through this operator, so a case reads like a command line, such
// as "sdm -t 8".
std::ostream &operator<<(std::ostream &os, snr_case const &c)
{
    os << "sdm";
    for (auto const &a : c.args)
        os << ' ' << a;
    return os;
}

class SdmSnr : public Fixture, public ::testing::WithParamInterface<snr_case> {};

// A -6 dB tone near 1 kHz at 2.8224 MHz. The analysis is a Kaiser window
// (sidelobes far below the modulator's out-of-band noise) and a DFT: the
// tone's bins against every other bin from 100 Hz to 20 kHz.
TEST_P(SdmSnr, KeepsTheAudioBandClean)
{
    // With 131072 points a bin is about 21.5 Hz wide, which puts bin 48 at about 1034 Hz.
    size_t const n = size_t(1) << 17, k0 = 48;
    std::vector<zef_sample_t> const in = bin_tone(n, k0, 0.5);
    result const r = run({{"sdm", GetParam().args}}, in, {.rate = dsd64});
    ASSERT_TRUE(r.added);
    ASSERT_EQ(r.out.size(), n);
    EXPECT_TRUE(one_bit(r.out));
    EXPECT_EQ(r.signal.precision, 1u);

    std::vector<double> x(n);
    // Brings the two output values to 1 and -1.
    for (size_t i = 0; i < n; ++i)
        x[i] = r.out[i] / 2147483647.0;
    std::vector<double> const p = power_spectrum(x, kaiser(n, 38));
    // 20 kHz falls at bin 928. The window smears the tone over neighbouring bins, so 20 bins on
    // each side of it are counted as tone, not noise.
    size_t const band = size_t(20000 * double(n) / dsd64), guard = 20;
    double tone_power = 0, noise = 0, above = 0;
    // Bin 5 is about 108 Hz, which keeps the lowest bins out of the sums. The loop ends at twice
    // the band, about 40 kHz, to collect the octave above it as well.
    for (size_t k = 5; k < 2 * band; ++k) {
        if (k >= band)
            above += p[k];
        else if (k + guard >= k0 && k <= k0 + guard)
            tone_power += p[k];
        else
            noise += p[k];
    }
    double const snr = 10 * std::log10(tone_power / noise);
    EXPECT_GT(snr, GetParam().min_snr_db);
    // 30 dB is a factor of 1000 in power. This shows that the noise was moved upwards, out of the
    // audio band.
    EXPECT_GT(10 * std::log10(above / noise), 30); // 20-40 kHz holds far more noise
    EXPECT_EQ(messages_at(2), "");
}

// The numbers are floors in dB, not expected values. Runs without -f must pass 95 or 97 dB, the
// named designs at least 112 dB.
INSTANTIATE_TEST_SUITE_P(Designs, SdmSnr,
                         ::testing::Values(snr_case{{}, 97}, snr_case{{"-t", "8"}, 95},
                                           snr_case{{"-t", "16", "-n", "16"}, 95},
                                           snr_case{{"-f", "sdm-6"}, 118},
                                           snr_case{{"-f", "clans-8", "-t", "8"}, 112},
                                           snr_case{{"-f", "sdm-8"}, 130}),
                         test_support::param_name{});

// ---- Sample counts -----------------------------------------------------------------

// Drives one instance by hand: what flow gives at once and what drain gives
// back afterwards, in drains of at most `room` samples.
struct counts {
    size_t from_flow, from_drain;
    std::vector<zef_sample_t> out;
};

// Adds the effect to a chain only to have it set up, then calls its handlers directly: one flow
// with the whole input, then drains until one gives nothing.
counts drive(std::vector<std::string> args, std::vector<zef_sample_t> const &in, size_t room)
{
    // The braces zero the counters; from_drain is only ever added to.
    counts c{};
    zef_effect_t *e = zef_create_effect(zef_find_effect("sdm"));
    // The checks in this function are EXPECT_ ones, because the ASSERT_ macros can't be used in a
    // function that returns a value.
    EXPECT_EQ(options(e, std::move(args)), ZEF_SUCCESS);
    zef_effects_chain_t *chain = zef_create_effects_chain(nullptr, nullptr);
    zef_signalinfo_t sig = {dsd64, 1, 32, in.size(), nullptr};
    zef_signalinfo_t const out = sig;
    EXPECT_EQ(zef_add_effect(chain, e, &sig, &out), ZEF_SUCCESS);
    // The chain works on its own copy, effects[0], so this one can be freed at once. From here on
    // only the copy may be used.
    zfi_free(e);
    zef_effect_t *sdm = chain->effects[0];
    // Large enough for the whole input at once and for the largest drain asked for, 8192 samples.
    std::vector<zef_sample_t> buf(in.size() + 8192);
    // Both are sizes going in and counts coming out: samples offered and taken, room given and
    // filled.
    size_t isamp = in.size(), osamp = buf.size();
    EXPECT_EQ(sdm->handler.flow(sdm, in.data(), buf.data(), &isamp, &osamp), ZEF_SUCCESS);
    // The whole input is taken in one call, even when the trellis delay means that no output comes
    // yet.
    EXPECT_EQ(isamp, in.size());
    c.from_flow = osamp;
    c.out.assign(buf.begin(), buf.begin() + long(osamp));
    // A drain of zero samples marks the end. The bound keeps a drain that never runs dry from
    // hanging the test.
    for (int guard = 0; guard < 1000; ++guard) {
        // The last call overwrote osamp with its count, so the room is set anew each time.
        osamp = room;
        sdm->handler.drain(sdm, buf.data(), &osamp);
        EXPECT_LE(osamp, room);
        if (!osamp)
            break;
        c.from_drain += osamp;
        c.out.insert(c.out.end(), buf.begin(), buf.begin() + long(osamp));
    }
    zef_delete_effects_chain(chain);
    return c;
}

class Sdm : public Fixture {};

TEST_F(Sdm, DrainsWhatTheTrellisHeldBack)
{
    // Flow holds back as many samples as the latency and drain returns them: 1500 in with a
    // latency of 1024 gives 476, then 1024. An input of 10 is held back entirely. In each case the
    // two counts add up to the input. Draining 100 samples 30 at a time takes 30, 30, 30 and 10.
    struct {
        std::vector<std::string> args;
        size_t in, room, from_flow, from_drain;
    } const cases[] = {
        {{}, 100, 8192, 100, 0}, // no trellis, no delay
        {{"-t", "8", "-n", "8", "-l", "1024"}, 1500, 8192, 476, 1024},
        {{"-t", "8"}, 1024, 8192, 0, 1024},            // 1024 by default
        {{"-t", "8"}, 10, 8192, 0, 10},                // shorter than the delay
        {{"-t", "3", "-l", "100"}, 300, 30, 200, 100}, // drained 30 at a time
        {{"-t", "3", "-l", "100"}, 0, 30, 0, 0},
    };
    for (auto const &c : cases) {
        counts const got = drive(c.args, bin_tone(c.in, 3, 0.4), c.room);
        EXPECT_EQ(got.from_flow, c.from_flow) << c.in;
        EXPECT_EQ(got.from_drain, c.from_drain) << c.in;
        EXPECT_TRUE(one_bit(got.out));
    }
}

// ---- Filter choice -------------------------------------------------------------------

std::vector<zef_sample_t> modulate(std::vector<std::string> args, double rate,
                                   std::vector<zef_sample_t> const &in)
{
    result const r = run({{"sdm", std::move(args)}}, in, {.rate = rate});
    // Callers compare two results with each other, and two refused runs could look equal, so being
    // added is checked here.
    EXPECT_TRUE(r.added);
    return r.out;
}

// By name, or by default the first design: the highest rate class the rate
// reaches.
TEST_F(Sdm, ChoosesTheDesignByNameAndRateClass)
{
    std::vector<zef_sample_t> const in = bin_tone(8192, 5, 0.5);
    EXPECT_EQ(modulate({}, dsd64, in), modulate({"-f", "clans-4"}, dsd64, in));
    // Shows that the two designs give different output for this tone, so the equality above means
    // something.
    EXPECT_NE(modulate({}, dsd64, in), modulate({"-f", "sdm-4"}, dsd64, in));
    // These rates lie in one class and give the same output. One hertz more, 11289600, reaches the
    // next class and changes it.
    EXPECT_EQ(modulate({"-f", "sdm-6"}, 5644800, in), modulate({"-f", "sdm-6"}, 11289599, in));
    EXPECT_NE(modulate({"-f", "sdm-6"}, 11289600, in), modulate({"-f", "sdm-6"}, 11289599, in));
    EXPECT_EQ(modulate({}, 2 * dsd64, in), modulate({"-f", "clans-4"}, 2 * dsd64, in));
    // Has to stand before the refused runs below, whose messages are gathered and compared
    // together in the order of the runs.
    EXPECT_EQ(messages_at(1), "");

    // One hertz below the lowest rate served.
    EXPECT_FALSE(run({{"sdm", {"-f", "sdm-6"}}}, in, {.rate = dsd64 - 1}).added);
    EXPECT_FALSE(run({{"sdm", {}}}, in, {.rate = 44100}).added);
    // Names are matched with regard to case.
    EXPECT_FALSE(run({{"sdm", {"-f", "SDM-6"}}}, in, {.rate = dsd64}).added);
    EXPECT_EQ(messages_at(1),
              "sdm: filter `sdm-6' needs a rate of at least 2822400 Hz, not 2822399 Hz\n"
              "sdm: no filter for a rate of 44100 Hz (the lowest served is 2822400 Hz)\n"
              "sdm: invalid filter name `SDM-6'\n");
}

// Each channel has a modulator of its own.
TEST_F(Sdm, ModulatesChannelsApart)
{
    std::vector<zef_sample_t> const mono = bin_tone(4096, 7, 0.6);
    std::vector<zef_sample_t> stereo;
    // Builds frames with the tone on the left and silence on the right. State shared between the
    // channels would make a side differ from its mono run.
    for (zef_sample_t s : mono)
        stereo.insert(stereo.end(), {s, 0});
    // Both ways of working are tried, since the trellis also holds back samples for each channel.
    for (auto const &args : {std::vector<std::string>{}, {"-t", "4", "-l", "200"}}) {
        result const r = run({{"sdm", args}}, stereo, {.rate = dsd64, .channels = 2});
        std::vector<zef_sample_t> left, right;
        for (size_t i = 0; i < r.out.size(); i += 2)
            left.push_back(r.out[i]), right.push_back(r.out[i + 1]);
        EXPECT_EQ(left, modulate(args, dsd64, mono));
        // Silence comes out as a 1-bit pattern too, so the right side is compared with a mono run
        // on zeros and not with zeros.
        EXPECT_EQ(right, modulate(args, dsd64, std::vector<zef_sample_t>(4096, 0)));
    }
}

// dither to 1 bit is the default modulator without trellis.
TEST_F(Sdm, IsWhatDitherUsesAtOneBit)
{
    std::vector<zef_sample_t> const in = bin_tone(8192, 11, 0.5);
    result const r = run({{"dither", {"-p", "1"}}}, in, {.rate = dsd64});
    // Equal sample for sample, so a change to the modulator's defaults changes dither at 1 bit as
    // well.
    EXPECT_EQ(r.out, modulate({}, dsd64, in));
    EXPECT_EQ(r.signal.precision, 1u);
}

// Paths lost in the trellis are counted and reported when it closes.
TEST_F(Sdm, ReportsLostPaths)
{
    // The highest order with the fewest paths and shortest latency the options allow, driven by a
    // loud tone, makes lost paths likely.
    run({{"sdm", {"-t", "32", "-n", "4", "-l", "100"}}}, bin_tone(size_t(1) << 17, 48, 0.9),
        {.rate = dsd64});
    std::string const m = messages_at(2);
    unsigned long long times = 0;
    // Room for the 15 characters that the format below allows, plus the terminator.
    char tail[16] = "";
    EXPECT_EQ(std::sscanf(m.c_str(), "sdm: failed to converge %llu %15s", &times, tail), 2) << m;
    EXPECT_GT(times, 0u);
    // The count isn't known beforehand, so it is read from the message and the full text rebuilt
    // from it. This also catches anything after "times", which sscanf would ignore.
    EXPECT_EQ(m, "sdm: failed to converge " + std::to_string(times) + " times\n");
}

// ---- Errors --------------------------------------------------------------------------

std::string const usage = "sdm: usage: [-f filter] [-t order] [-n num] [-l latency]\n"
                          "  -f       Noise-shaping filter\n"
                          "           Advanced options:\n"
                          "  -t       Override trellis order\n"
                          "  -n       Override number of trellis paths\n"
                          "  -l       Override trellis latency\n";

TEST_F(Sdm, RejectsBadOptions)
{
    // Values just outside each range get the range message and the usage. An option without its
    // value is reported like an unknown one, and a stray argument brings the usage alone.
    struct {
        std::vector<std::string> args;
        std::string fails;
    } const cases[] = {
        {{"-t", "2"}, "sdm: parameter `p->trellis_order' must be between 3 and 32\n" + usage},
        {{"-t", "33"}, "sdm: parameter `p->trellis_order' must be between 3 and 32\n" + usage},
        {{"-n", "3"}, "sdm: parameter `p->trellis_num' must be between 4 and 32\n" + usage},
        {{"-l", "50"}, "sdm: parameter `p->trellis_lat' must be between 100 and 2048\n" + usage},
        {{"-f", "sdm-4", "-l", "2049"},
         "sdm: parameter `p->trellis_lat' must be between 100 and 2048\n" + usage},
        {{"-l"}, "sdm: invalid option `-l'\n" + usage},
        {{"-q"}, "sdm: invalid option `-q'\n" + usage},
        {{"-t", "4", "8"}, usage},
    };
    for (auto const &c : cases) {
        g_messages.clear();
        EXPECT_EQ(getopts_status("sdm", c.args), ZEF_EOF);
        EXPECT_EQ(messages_at(1), c.fails);
    }
    // A value may be joined to its option, -f may be given twice, and the name x in the first one
    // doesn't make parsing fail. The numbers sit on the edges of their ranges.
    EXPECT_EQ(getopts_status("sdm", {"-f", "x", "-f", "clans-6", "-t3", "-n", "32", "-l2048"}),
              ZEF_SUCCESS);
}

// Calls sdm_init directly, without the option parser's range checks in front of it.
TEST_F(Sdm, InitChecksTheTrellisBounds)
{
    // Each case also has later values out of range, which fixes the order of the checks: order,
    // then size, then latency. Only the first failure is reported.
    struct {
        unsigned order, num, latency;
        char const *fails;
    } const cases[] = {
        {33, 33, 4000, "sdm: trellis order too high (max 32)\n"},
        {32, 33, 4000, "sdm: trellis size too high (max 32)\n"},
        {32, 32, 2049, "sdm: trellis latency too high (max 2048)\n"},
    };
    for (auto const &c : cases) {
        g_messages.clear();
        EXPECT_EQ(sdm_init(nullptr, 2822400, c.order, c.num, c.latency), nullptr);
        EXPECT_EQ(messages_at(1), c.fails);
    }
    // All three values at their maximum are still accepted.
    sdm_t *p = sdm_init("sdm-8", 11289600, 32, 32, 2048);
    ASSERT_NE(p, nullptr);
    std::vector<zef_sample_t> const in = bin_tone(3000, 2, 0.5);
    std::vector<zef_sample_t> out(4096);
    size_t ilen = in.size(), olen = out.size();
    sdm_process(p, in.data(), out.data(), &ilen, &olen);
    // 952 samples come out; the other 2048 wait in the trellis for the drain.
    EXPECT_EQ(olen, 3000u - 2048u);
    // sdm_process left its count of 952 here. Without the reset the drain would be offered only
    // that much room.
    olen = out.size();
    sdm_drain(p, out.data(), &olen);
    EXPECT_EQ(olen, 2048u);
    sdm_close(p);
}

} // namespace
