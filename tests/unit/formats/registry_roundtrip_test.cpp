// Every writable handler of the registry, in each encoding and size its
// write list offers, written to memory and read back: the samples come back
// exactly where the encoding is lossless and within the codec's error where
// it is not, with the signal and encoding the writer chose, and neither the
// writer nor the reader says anything at warning level or above. A handler
// or encoding added to the build is covered by the next run, by name.
//
// Handlers that cannot be read back from memory (devices, the null file)
// are left out by their flags.
#include "support/case_name.h"
#include "support/messages.h"
#include "zfi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace test_support;

using samples = std::vector<zef_sample_t>;

struct write_case {
    zef_format_handler_t const *handler;
    zef_encoding_t encoding;
    unsigned bits; // 0 where the encoding has no size (GSM)
};

bool readable_from_memory(zef_format_handler_t const *h)
{
    return !(h->flags & (ZEF_FILE_DEVICE | ZEF_FILE_OWN_IO)) && (h->startread || h->read);
}

// The handler's write list: an encoding, its sizes, 0; the list ends with 0.
// An encoding with no sizes is written at size 0.
std::vector<write_case> registry_cases()
{
    std::vector<write_case> v;
    for (zef_format_tab_t const *t = zef_get_format_fns(); t->fn; ++t) {
        zef_format_handler_t const *h = t->fn();
        if (!h->write_formats || !(h->startwrite || h->write) || !readable_from_memory(h))
            continue;
        for (unsigned const *p = h->write_formats; *p;) {
            auto const e = static_cast<zef_encoding_t>(*p++);
            if (!*p)
                v.push_back({h, e, 0});
            for (; *p; ++p)
                v.push_back({h, e, *p});
            ++p;
        }
    }
    return v;
}

// A case and whether the writer is told the length at open (its first
// header is then final) or not (the header is rewritten at close).
using round_trip = std::tuple<write_case, bool>;

std::string case_label(testing::TestParamInfo<round_trip> const &info)
{
    auto const &[c, length_given] = info.param;
    return case_name(std::string(c.handler->names[0]) + "_" +
                     zef_get_encodings_info()[c.encoding].name + "_" + std::to_string(c.bits) +
                     (length_given ? "_length_given" : ""));
}

// ---- The codec's error -----------------------------------------------------------------
//
// Lossless encodings give back every sample of the written precision. The
// G.711 companders keep 4 bits of mantissa above a 14-bit (u-law) or 13-bit
// (A-law) linear step, so each sample is within 1/32 of its size plus half
// the smallest step; the bound below doubles both. The 4-bit ADPCM coders
// (IMA, MS, OKI) follow a tone within a step that adapts to it, about 6 dB
// a bit less the adaptation's lag: 24 to 36 dB here, of which the test asks
// 20. GSM 06.10 codes the waveform through a 13-bit, 8 kHz speech model and
// gives a steady tone back at about 25 dB, of which the test asks 18. A
// wrong channel order, offset or scale falls far below either. DSD keeps
// one bit a sample: each comes back as full scale of its sign. The
// perceptual coders (MPEG audio, Vorbis) keep what is heard, not the
// waveform, and their decoders start late by the coder's delay: over a
// longer signal, the middle half of each channel read back must hold its
// tone, within 1 dB of its level, with at least 95% of the channel's power.
// CVSD's filtered codec (16000 bit/s against 8 kHz audio) smooths the
// decoded steps themselves, not their running sum, and its encoder's
// polyphase filters sum to about zero: a tone comes back as its second
// difference, inverted and at about -9.8 dB for 440 Hz, yet clean (98.5% of
// the power in the tone); the test asks that level within 1 dB and 95%. The
// unfiltered codec (cvu) follows the waveform with one bit a sample at the
// stream's own 8 kHz: the tone comes back at about -4.7 dB with 94.9% of the
// power, of which the test asks -4.7 dB within 1.5 dB and 90%.
// An encoding without an entry here fails until its bound is written down.

struct tolerance {
    enum { exact, companded, snr, sign, tone } kind;
    double value; // the linear step (companded), the least dB (snr), the power share (tone)
    double level_db = 0, level_within_db = 1; // the tone's level read back (tone)
};

bool tolerance_of(zef_encoding_t e, char const *handler, tolerance &t)
{
    if (e == ZEF_ENCODING_DSD) { // lossless, but of one bit
        t = {tolerance::sign, 0};
        return true;
    }
    if (!(zef_get_encodings_info()[e].flags & (ZEF_LOSSY_1 | ZEF_LOSSY_2))) {
        t = {tolerance::exact, 0};
        return true;
    }
    switch (e) {
    case ZEF_ENCODING_ULAW:
        t = {tolerance::companded, std::ldexp(1.0, 32 - 14)};
        return true;
    case ZEF_ENCODING_ALAW:
        t = {tolerance::companded, std::ldexp(1.0, 32 - 13)};
        return true;
    case ZEF_ENCODING_IMA_ADPCM:
        // Psion Record restarts the coder at its smallest step every 800
        // samples: about 19.6 dB here.
        t = {tolerance::snr, std::string(handler) == "prc" ? 18.0 : 20.0};
        return true;
    case ZEF_ENCODING_MS_ADPCM:
    case ZEF_ENCODING_OKI_ADPCM:
        t = {tolerance::snr, 20};
        return true;
    case ZEF_ENCODING_GSM:
        t = {tolerance::snr, 18};
        return true;
    case ZEF_ENCODING_MPEG:
    case ZEF_ENCODING_VORBIS:
    case ZEF_ENCODING_OPUS:
        t = {tolerance::tone, 0.95};
        return true;
    case ZEF_ENCODING_CVSD:
        if (std::string(handler) == "cvu")
            t = {tolerance::tone, 0.90, -4.7, 1.5};
        else
            t = {tolerance::tone, 0.95, -9.8, 1};
        return true;
    default:
        return false;
    }
}

// ---- The signal ----------------------------------------------------------------------

constexpr size_t block_frames = 4000; // whole ADPCM blocks and GSM frames, and a partial one
constexpr size_t tone_frames = 32000; // four seconds at 8 kHz: many codec frames past the delay
constexpr double tone_freq[] = {440, 1000}, tone_level[] = {0.5, 0.33};

// A tone per channel (440 Hz and 1 kHz at the rate, half and a third of full
// scale), cut to the precision the encoding holds. Lossless cases start
// with the extremes and zero, which a wrong scale or sign loses.
samples test_signal(size_t frames, unsigned channels, unsigned precision, bool lossless,
                    double rate)
{
    samples s(frames * channels);
    double const *freq = tone_freq, *level = tone_level;
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c) {
            double const x = level[c % 2] * std::sin(2 * std::numbers::pi * freq[c % 2] *
                                                     static_cast<double>(i) / rate);
            s[i * channels + c] = static_cast<zef_sample_t>(std::lround(x * 2147483647.0));
        }
    if (lossless) {
        zef_sample_t const extremes[] = {ZEF_SAMPLE_MAX, ZEF_SAMPLE_MIN, 0, -1, 1};
        for (size_t i = 0; i < std::size(extremes) * channels; ++i)
            s[i] = extremes[(i / channels + i % channels) % std::size(extremes)];
    }
    if (precision > 1 && precision < 32) { // (1-bit DSD keeps the sign of the tone)
        auto const mask = static_cast<zef_sample_t>(~((uint32_t{1} << (32 - precision)) - 1));
        for (auto &x : s)
            x &= mask;
    }
    return s;
}

double snr_db(samples const &in, samples const &out)
{
    double signal = 0, noise = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        double const x = in[i], e = static_cast<double>(out[i]) - x;
        signal += x * x;
        noise += e * e;
    }
    return noise == 0 ? HUGE_VAL : 10 * std::log10(signal / noise);
}

// The level of channel c's tone over the middle half of out (its share of
// the channel's power in share): a least-squares fit of the sine and cosine
// at the tone's frequency, which the many whole cycles keep orthogonal.
double tone_fit(samples const &out, unsigned channels, unsigned c, double rate, double &share)
{
    size_t const n = out.size() / channels, first = n / 4, last = 3 * n / 4;
    double cs = 0, sn = 0, power = 0;
    for (size_t i = first; i < last; ++i) {
        double const x = out[i * channels + c] / 2147483648.0;
        double const w = 2 * std::numbers::pi * tone_freq[c % 2] * static_cast<double>(i) / rate;
        cs += x * std::cos(w), sn += x * std::sin(w), power += x * x;
    }
    double const len = static_cast<double>(last - first);
    double const a = 2 * cs / len, b = 2 * sn / len, level = std::hypot(a, b);
    share = power > 0 ? level * level / 2 * len / power : 0;
    return level;
}

// Whether any captured message is at warning level or above.
bool any_warning(std::string &lines)
{
    bool found = false;
    for (auto const &m : g_messages)
        if (m[0] == '1' || m[0] == '2')
            found = true, lines += m + "\n";
    return found;
}

class RegistryRoundTrip : public CapturingFixture<>,
                          public testing::WithParamInterface<round_trip> {};

TEST_P(RegistryRoundTrip, WritesAndReadsBack)
{
    write_case const &c = std::get<0>(GetParam());
    bool const length_given = std::get<1>(GetParam());
    char const *name = c.handler->names[0];
    tolerance tol{};
    ASSERT_TRUE(tolerance_of(c.encoding, name, tol))
        << "no error bound for " << zef_get_encodings_info()[c.encoding].name;

    unsigned const flags = c.handler->flags;
    double const rate = c.handler->write_rates ? c.handler->write_rates[0] : 8000;
    zef_signalinfo_t sig{};
    sig.rate = rate;
    sig.channels = !(flags & ZEF_FILE_CHANS) || (flags & ZEF_FILE_STEREO) ? 2 : 1;
    sig.precision = 32;
    zef_encodinginfo_t enc{}; // zef_init_encodinginfo leaves encoding and size alone
    zef_init_encodinginfo(&enc);
    enc.encoding = c.encoding;
    enc.bits_per_sample = c.bits;

    char *buf = nullptr;
    size_t size = 0;
    zef_signalinfo_t asked = sig;
    if (length_given)
        asked.length = (tol.kind == tolerance::tone ? tone_frames : block_frames) * sig.channels;
    zef_format_t *out = zef_open_memstream_write(&buf, &size, &asked, &enc, name, nullptr);
    ASSERT_NE(out, nullptr) << all_messages();
    EXPECT_EQ(out->encoding.encoding, c.encoding);
    EXPECT_EQ(out->encoding.bits_per_sample, c.bits);
    // A writer may settle on fewer channels than asked (GSM is mono), saying
    // so below warning level; what it chose is what is written and read.
    unsigned const channels = out->signal.channels;
    sig.channels = channels;
    unsigned const precision = std::min(out->signal.precision, 32u);
    size_t const frames = tol.kind == tolerance::tone ? tone_frames : block_frames;
    samples const in = test_signal(frames, channels, precision, tol.kind == tolerance::exact, rate);
    EXPECT_EQ(zef_write(out, in.data(), in.size()), in.size());
    EXPECT_EQ(zef_close(out), ZEF_SUCCESS);
    std::vector<uint8_t> file(buf, buf + size);
    std::free(buf);
    std::string warnings;
    EXPECT_FALSE(any_warning(warnings)) << "writing:\n" << warnings;

    // A headerless file (one whose empty stream is empty) is read as a user
    // would, telling the reader what it holds; any other says it itself.
    char *empty = nullptr;
    size_t empty_size = 0;
    zef_format_t *probe = zef_open_memstream_write(&empty, &empty_size, &sig, &enc, name, nullptr);
    ASSERT_NE(probe, nullptr);
    zef_close(probe);
    std::free(empty);
    bool const headerless = empty_size == 0;

    g_messages.clear();
    errno = EBADF; // a stale error number must not make a clean end a failure
    zef_format_t *ft = zef_open_mem_read(file.data(), file.size(), headerless ? &sig : nullptr,
                                         headerless ? &enc : nullptr, name);
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_EQ(ft->signal.rate, rate);
    EXPECT_EQ(ft->signal.channels, channels);
    EXPECT_EQ(ft->encoding.encoding, c.encoding);
    EXPECT_EQ(ft->encoding.bits_per_sample, c.bits);
    samples back;
    zef_sample_t block[333]; // not a multiple of any block or frame size
    for (size_t n; (n = zef_read(ft, block, std::size(block))) > 0;)
        back.insert(back.end(), block, block + n);
    EXPECT_EQ(ft->error_code, 0) << ft->error_text;
    zef_close(ft);
    EXPECT_FALSE(any_warning(warnings)) << "reading:\n" << warnings;

    // Block coders' readers count whole blocks, as their headers give them:
    // the samples written may be followed by less than a block of padding
    // (the largest block written here holds 2041 frames).
    // A CD track is written in whole sectors of 588 frames: the samples
    // written are followed by zeros up to the end of the last one.
    if (std::string(name) == "cdda") {
        size_t const sector = 588 * channels;
        ASSERT_EQ(back.size(), (in.size() + sector - 1) / sector * sector);
        for (size_t i = in.size(); i < back.size(); ++i)
            ASSERT_EQ(back[i], 0) << "padding sample " << i;
        back.resize(in.size());
    }
    if (tol.kind == tolerance::snr) {
        ASSERT_GE(back.size(), in.size());
        ASSERT_LT(back.size() - in.size(), 2048 * channels);
        back.resize(in.size());
    }
    if (tol.kind == tolerance::tone) {
        // The decoder's delay shifts the stream; the length it ends at is
        // the coder's business, within a second either way.
        size_t const slack = static_cast<size_t>(rate) * channels;
        ASSERT_LT(back.size(), in.size() + slack);
        ASSERT_GT(back.size() + slack, in.size());
        for (unsigned ch = 0; ch < channels; ++ch) {
            double share = 0;
            double const level = tone_fit(back, channels, ch, rate, share);
            EXPECT_NEAR(20 * std::log10(level / tone_level[ch % 2]), tol.level_db,
                        tol.level_within_db)
                << "channel " << ch;
            EXPECT_GE(share, tol.value) << "channel " << ch;
        }
        return;
    }
    ASSERT_EQ(back.size(), in.size());
    switch (tol.kind) {
    case tolerance::exact:
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(back[i], in[i]) << "sample " << i;
        break;
    case tolerance::companded:
        for (size_t i = 0; i < in.size(); ++i) {
            double const x = in[i];
            ASSERT_LE(std::abs(back[i] - x), std::abs(x) / 16 + tol.value) << "sample " << i;
        }
        break;
    case tolerance::snr:
        EXPECT_GE(snr_db(in, back), tol.value);
        break;
    case tolerance::sign:
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(back[i], in[i] > 0 ? ZEF_SAMPLE_MAX : -ZEF_SAMPLE_MAX) << "sample " << i;
        break;
    case tolerance::tone:
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Registry, RegistryRoundTrip,
                         testing::Combine(testing::ValuesIn(registry_cases()), testing::Bool()),
                         case_label);

// The walk above covers something: the build always has writable,
// readable handlers (the raw types at least).
TEST(RegistryRoundTripCases, AreNotEmpty) { EXPECT_FALSE(registry_cases().empty()); }

} // namespace
