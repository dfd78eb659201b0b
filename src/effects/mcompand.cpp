// mcompand.cpp: "mcompand quoted_compand_args [crossover_frequency[k]
// quoted_compand_args [...]]": the signal is split into bands by
// fourth-order crossovers (each a Butterworth low-pass or high-pass squared,
// so that the two halves sum to an all-pass), each band is companded as by
// compand, and the bands are summed.
#include "biquad.h"
#include "compandt.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// The crossover: fourth-order low-pass and high-pass over one denominator,
// in direct form, with the past inputs and outputs of each per channel.
struct mcompand_split {
    // Index k is the delay in frames: lb[k] and hb[k] weight the input of k frames ago, a[k] the
    // output of k frames ago. The a terms are subtracted in step, so they keep the sign they have
    // in the denominator.
    double lb[5], hb[5], a[5]; // a[0] = 1
    struct history {
        double x[4];            // past inputs, most recent first
        double low[4], high[4]; // past outputs, unrounded
    };
    // One entry per channel, sized and zeroed by mcompand_start for bands with a crossover. The
    // last band leaves it empty, so run must not be called there.
    std::vector<history> h;

    // One step of both recursions for one channel.
    static void step(double const *lb, double const *hb, double a1, double a2, double a3, double a4,
                     history &s, double x, double &yl, double &yh)
    {
        // s still describes the previous frames here: s.x[0] is the input before x and s.low[0]
        // the output before yl. The shift below must therefore come after both sums.
        yl = lb[0] * x + lb[1] * s.x[0] + lb[2] * s.x[1] + lb[3] * s.x[2] + lb[4] * s.x[3] -
             a4 * s.low[3] - a3 * s.low[2] - a2 * s.low[1] - a1 * s.low[0];
        yh = hb[0] * x + hb[1] * s.x[0] + hb[2] * s.x[1] + hb[3] * s.x[2] + hb[4] * s.x[3] -
             a4 * s.high[3] - a3 * s.high[2] - a2 * s.high[1] - a1 * s.high[0];
        // The oldest entry is overwritten first; shifting in the other order would copy the newest
        // value through the whole history. What goes back into the recursion is yl and yh in full
        // precision, not the rounded samples that run stores.
        s.x[3] = s.x[2], s.x[2] = s.x[1], s.x[1] = s.x[0], s.x[0] = x;
        s.low[3] = s.low[2], s.low[2] = s.low[1], s.low[1] = s.low[0], s.low[0] = yl;
        s.high[3] = s.high[2], s.high[2] = s.high[1], s.high[1] = s.high[0], s.high[0] = yh;
    }

    // Splits frames of interleaved samples; outputs rounded and clipped.
    // The recursions of a frame's channels share a loop, so that each waits
    // less on its own previous output.
    void run(zef_sample_t const *in, zef_sample_t *low, zef_sample_t *high, size_t frames,
             unsigned channels, uint64_t &clips)
    {
        double const a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4];
        if (channels == 2) {
            history s0 = h[0], s1 = h[1];
            // i steps over interleaved samples, two per frame, hence the bound of 2 * frames.
            for (size_t i = 0; i < 2 * frames; i += 2) {
                double l0, h0, l1, h1;
                step(lb, hb, a1, a2, a3, a4, s0, in[i], l0, h0);
                step(lb, hb, a1, a2, a3, a4, s1, in[i + 1], l1, h1);
                low[i] = zfi_compand_round(l0, clips);
                high[i] = zfi_compand_round(h0, clips);
                low[i + 1] = zfi_compand_round(l1, clips);
                high[i + 1] = zfi_compand_round(h1, clips);
            }
            // The loop worked on copies. Without this write-back the next block would resume from
            // an outdated history and jump at the seam.
            h[0] = s0, h[1] = s1;
            return;
        }
        for (unsigned c = 0; c < channels; ++c) {
            history s = h[c];
            for (size_t f = 0; f < frames; ++f) {
                // With 3 channels, frame 2 of channel 1 is sample 2 * 3 + 1 = 7.
                size_t const i = f * channels + c;
                double yl, yh;
                step(lb, hb, a1, a2, a3, a4, s, in[i], yl, yh);
                low[i] = zfi_compand_round(yl, clips);
                high[i] = zfi_compand_round(yh, clips);
            }
            h[c] = s;
        }
    }
};

// Bands are kept behind unique_ptr and not copied: a copy would run zfi_compandt_kill a second
// time on a copied transfer. The {} initializer gives the destructor a defined transfer even if
// parsing fails before the points are read.
struct mcompand_band {
    zfi_compandt_t transfer = {};
    std::vector<double> attack, decay; // seconds, then rates from start
    // A linear factor, not dB: 1 stands for 0 dB.
    double initial_volume = 1;
    double crossover = 0; // Hz; 0 for the last band
    // From start:
    std::vector<double> attack_rate, decay_rate, volume;
    mcompand_split split;
    ~mcompand_band() { zfi_compandt_kill(transfer); }
};

struct mcompand_settings { // from getopts; released by kill
    std::vector<std::unique_ptr<mcompand_band>> bands;
    // Work buffers from start, released by stop.
    std::vector<zef_sample_t> low, high, rest;
};

// A raw owning pointer: getopts sets it once parsing has succeeded, kill deletes it.
struct mcompand_priv {
    mcompand_settings *settings;
};
// Private data is declared to the handler as a plain count of bytes, so nothing in it may need a
// destructor. The vectors live behind the pointer for that reason.
static_assert(std::is_trivially_copyable_v<mcompand_priv>);

char const mcompand_usage[] =
    "quoted_compand_args [crossover_frequency[k] quoted_compand_args [...]]\n"
    "\n"
    "quoted_compand_args are as for the compand effect:\n"
    "\n"
    "  attack1,decay1[,attack2,decay2...]\n"
    "                 in-dB1,out-dB1[,in-dB2,out-dB2...]\n"
    "                [ gain [ initial-volume [ delay ] ] ]";

// One band's "attack,decay... points [gain [initial-volume [delay]]]".
bool mcompand_parse_band(zef_effect_t const *effp, char const *text, mcompand_band &band)
{
    // Repeated, leading and trailing blanks yield no empty fields, since a field is stored just
    // when e has moved past s.
    std::vector<std::string> fields;
    for (char const *s = text; *s;) {
        while (*s == ' ' || *s == '\t')
            ++s;
        char const *e = s;
        while (*e && *e != ' ' && *e != '\t')
            ++e;
        if (e > s)
            fields.emplace_back(s, e);
        s = e;
    }
    // Times and points are required; gain, initial volume and delay may follow, in that order.
    if (fields.size() < 2 || fields.size() > 5) {
        zfi::fail(effp, "Wrong number of parameters for the compander effect within mcompand; "
                        "usage:");
        zfi::fail(effp, "%s", zfi_compand_usage);
        return false;
    }
    std::string const &times = fields[0];
    // N pairs are 2N values with 2N - 1 commas between them, so a valid list has an odd count:
    // "0.3,0.8" has 1 comma and passes, "0.1,0.2,0.3" has 2 and is refused.
    size_t const commas = static_cast<size_t>(std::count(times.begin(), times.end(), ','));
    if (commas % 2 == 0)
        return zfi::fail(effp, "compander: Odd number of attack & decay rate parameters"), false;
    char const *s = times.c_str();
    // Values alternate between attack (even i) and decay (odd i). After the last value s points at
    // an empty string, which is not read because the loop makes exactly commas + 1 passes.
    for (size_t i = 0; i <= commas; ++i) {
        char *end;
        double const t = std::strtod(s, &end);
        (i % 2 ? band.decay : band.attack).push_back(t);
        s = std::strchr(s, ',');
        s = s ? s + 1 : "";
    }
    if (!zfi_compandt_parse(effp, band.transfer, fields[1].c_str(),
                            fields.size() > 2 ? fields[2].c_str() : nullptr))
        return false;
    if (fields.size() > 3) {
        // Amplitude dB to a factor: -20 gives 10^(-20 / 20) = 0.1.
        double const v = std::strtod(fields[3].c_str(), nullptr);
        band.initial_volume = std::pow(10.0, v / 20);
    }
    // Held-back audio would have to be lined up across the bands; the delay
    // is known here, so refuse it before anything runs.
    if (fields.size() > 4 && std::strtod(fields[4].c_str(), nullptr) != 0)
        return zfi::fail(effp, "Using a compander delay within mcompand is currently not "
                               "supported"),
               false;
    return true;
}

int mcompand_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<mcompand_priv>(effp);
    int const n = argc - 1;
    // Bands separated by crossovers: an odd count.
    if (n < 1 || n % 2 == 0)
        return zfi_usage(effp);
    // Held by unique_ptr until everything has parsed, so that each early return below frees the
    // bands built so far and leaves p.settings unset.
    auto s = std::make_unique<mcompand_settings>();
    double previous = 0;
    // Band arguments sit at argv[1 + i], the crossover above each at argv[2 + i]. With n = 3 the
    // passes take argv[1] with crossover argv[2], then argv[3] with none.
    for (int i = 0; i < n; i += 2) {
        auto band = std::make_unique<mcompand_band>();
        if (!mcompand_parse_band(effp, argv[1 + i], *band))
            return ZEF_EOF;
        if (i + 1 < n) {
            char *end;
            double const f = zfi_parse_frequency(argv[2 + i], &end);
            // A crossover at 0 Hz would put the filters' poles on the unit
            // circle.
            if (!(f > 0) || *end)
                return zfi::fail(effp, "bad frequency in args to mcompand");
            // mcompand_flow splits the high remainder of one band again for the next, which makes
            // sense just for rising frequencies. Equal neighbours are let through.
            if (f < previous)
                return zfi::fail(effp, "mcompand crossover frequencies must be in ascending "
                                       "order.");
            band->crossover = previous = f;
        }
        s->bands.push_back(std::move(band));
    }
    p.settings = s.release();
    return ZEF_SUCCESS;
}

// (p0 + p1 z + p2 z^2)^2.
void mcompand_square(double const p[3], double out[5])
{
    // out[k] collects the products p[i] * p[j] with i + j = k. For example 1, 2, 1 becomes 1, 4,
    // 6, 4, 1.
    out[0] = p[0] * p[0];
    out[1] = 2 * p[0] * p[1];
    out[2] = p[1] * p[1] + 2 * p[0] * p[2];
    out[3] = 2 * p[1] * p[2];
    out[4] = p[2] * p[2];
}

int mcompand_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<mcompand_priv>(effp);
    mcompand_settings &s = *p.settings;
    double const Fs = effp->in_signal.rate;
    unsigned const channels = effp->in_signal.channels;
    for (auto &bp : s.bands) {
        mcompand_band &band = *bp;
        size_t const pairs = band.attack.size();
        // The channel count becomes known here, which is why getopts cannot make this check.
        if (pairs != 1 && pairs != channels)
            return zfi::fail(effp, "number of attack/decay pairs must be 1 or the channel count");
        if (!zfi_compandt_show(effp, band.transfer, effp->global_info->plot))
            return ZEF_EOF;
        // Empties what an earlier start pushed; otherwise the sizes would no longer match the
        // pairs.
        band.attack_rate.clear(), band.decay_rate.clear(), band.volume.clear();
        for (size_t i = 0; i < pairs; ++i) {
            band.attack_rate.push_back(zfi_compand_rate(band.attack[i], Fs));
            band.decay_rate.push_back(zfi_compand_rate(band.decay[i], Fs));
            band.volume.push_back(band.initial_volume);
        }
        // The last band takes what the crossovers have left over and needs no filter.
        if (!band.crossover)
            continue;
        // The left side is the crossover in radians per sample. At a rate of 44100, a crossover of
        // 24000 gives about 3.42, above pi, and is refused.
        if (2 * M_PI * band.crossover / Fs > M_PI)
            return zfi::fail(effp, "frequency must not exceed half the sample-rate (Nyquist rate)");
        // Second-order Butterworth halves (Q = 1/sqrt 2), each squared.
        zfi_biquad_t lp = {}, hp = {};
        lp.frequency = hp.frequency = band.crossover;
        lp.width = hp.width = M_SQRT1_2;
        lp.width_type = hp.width_type = zfi_width_Q;
        lp.filter_kind = zfi_filter_lpf;
        hp.filter_kind = zfi_filter_hpf;
        double peak;
        zfi_biquad_design(lp, Fs, peak);
        zfi_biquad_design(hp, Fs, peak);
        // Dividing by a0 makes the leading denominator coefficient 1, so step needs no division.
        double const lb[3] = {lp.b0 / lp.a0, lp.b1 / lp.a0, lp.b2 / lp.a0};
        double const hb[3] = {hp.b0 / hp.a0, hp.b1 / hp.a0, hp.b2 / hp.a0};
        // The low-pass denominator serves both filters. This relies on the two designs having
        // equal frequency, Q and rate, so the settings above must stay the same for both.
        double const a[3] = {1, lp.a1 / lp.a0, lp.a2 / lp.a0};
        mcompand_square(lb, band.split.lb);
        mcompand_square(hb, band.split.hb);
        mcompand_square(a, band.split.a);
        for (auto [name, c] :
             {std::pair{"lb", band.split.lb}, {"hb", band.split.hb}, {"a", band.split.a}})
            zfi::debug(effp, "%s=[%.16g %.16g %.16g %.16g %.16g];", name, c[0], c[1], c[2], c[3],
                       c[4]);
        // Zeroed histories make each run begin as if silence had come before it.
        band.split.h.assign(channels, {});
    }
    // Counted in samples, not frames; mcompand_flow limits its blocks to this size.
    size_t const size = zef_get_globals()->bufsiz;
    s.low.assign(size, 0);
    s.high.assign(size, 0);
    s.rest.assign(size, 0);
    return ZEF_SUCCESS;
}

int mcompand_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                  size_t *osamp) noexcept
{
    auto &p = zfi::priv<mcompand_priv>(effp);
    mcompand_settings &s = *p.settings;
    unsigned const channels = effp->in_signal.channels;
    // Checking rest alone is enough, since low and high have the same size and swapping keeps it
    // so. The division cuts to whole frames: 8192 samples of 3 channels give 2730 frames, or 8190
    // samples.
    size_t const frames = std::min({*isamp, *osamp, s.rest.size()}) / channels;
    size_t const len = frames * channels;
    std::copy_n(ibuf, len, s.rest.data());
    // The bands are added into obuf one after another, so it has to start from zero.
    std::fill_n(obuf, len, 0);
    // rest holds what the earlier bands have not taken. With crossovers at 500 and 2000 Hz, the
    // first band compands what lies below 500, the second splits the remainder at 2000 and takes
    // its lower part, and the third gets what is above.
    for (auto const &bp : s.bands) {
        mcompand_band &band = *bp;
        zef_sample_t *part = s.rest.data(); // what this band compands
        if (band.crossover) {
            band.split.run(s.rest.data(), s.low.data(), s.high.data(), frames, channels,
                           effp->clips);
            // Swapping exchanges the buffers without copying samples, and the old rest becomes
            // scratch for the next split. part was taken from rest before the swap, so it has to
            // be pointed at low afterwards.
            std::swap(s.rest, s.high); // the high part goes on to the next band
            part = s.low.data();
        }
        // True when one attack/decay pair serves several channels; the rate and volume arrays then
        // have a single entry and must not be indexed by channel.
        bool const shared = band.attack_rate.size() == 1 && channels > 1;
        // Companding happens in place, part being both input and output.
        effp->clips +=
            zfi_compand_frames(band.transfer, band.attack_rate.data(), band.decay_rate.data(),
                               band.volume.data(), shared, channels, part, part, frames);
        // The addition is done in double so that a sum beyond the sample range reaches
        // zfi_compand_round intact and is clipped and counted there.
        for (size_t i = 0; i < len; ++i)
            obuf[i] = zfi_compand_round(static_cast<double>(obuf[i]) + part[i], effp->clips);
    }
    *isamp = *osamp = len;
    return ZEF_SUCCESS;
}

int mcompand_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<mcompand_priv>(effp);
    // settings is null if getopts failed. The parsed bands stay, so that start can be called
    // again; just the work buffers go.
    if (p.settings) {
        p.settings->low = {};
        p.settings->high = {};
        p.settings->rest = {};
    }
    return ZEF_SUCCESS;
}

int mcompand_kill(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<mcompand_priv>(effp);
    delete p.settings;
    // Cleared so that a repeated kill deletes a null pointer, which does nothing.
    p.settings = nullptr;
    return ZEF_SUCCESS;
}

// There is no drain: with delays refused, flow puts out as many samples as it takes in and holds
// none back.
zef_effect_handler_t const mcompand_handler = {
    .name = "mcompand",
    .usage = mcompand_usage,
    .flags = ZEF_EFF_MULTICHANNEL | ZEF_EFF_GAIN,
    .getopts = mcompand_getopts,
    .start = mcompand_start,
    .flow = mcompand_flow,
    .stop = mcompand_stop,
    .kill = mcompand_kill,
    .priv_size = sizeof(mcompand_priv),
};

} // namespace

zef_effect_handler_t const *zfi_mcompand_effect_fn(void) { return &mcompand_handler; }
