// gain.cpp: gain in dB; with a first pass over the whole signal (kept in a
// temporary file) it normalises, reclaims headroom, or equalises or balances
// channels. It takes part in the chain's headroom protocol: with -h it
// publishes its own gain as the multiplier that later effects reduce to make
// room, and with -r it restores what a guarding gain took away. `norm` is
// gain -n.
#include "effects_i.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>

namespace {

// Scales samples by a linear factor, either straight through or in two passes. In one pass
// gain_flow applies fixed_gain as the samples arrive. In two passes it writes the input to
// tmp_file, gathers peaks and squares and outputs nothing; the first gain_drain then has
// gain_set_multipliers turn those figures into the factor for the replay. Both ways end in
// gain_apply, which also counts the clips. Instance 0 supplies the fixed_gain used for every
// channel, and the balancing modes read the figures of all instances, so each channel must have
// finished its first pass before one is drained.
struct gain_priv {            // zeroed, copied into every channel's instance, freed as bytes
    bool equalise_peaks;      // -e
    bool balance_rms;         // -B
    bool balance_rms_no_clip; // -b
    bool use_limiter;         // -l
    bool reclaim_headroom;    // -r
    bool offer_headroom;      // -h
    bool normalise;           // -n
    bool two_pass;            // the signal is scanned and stored first
    bool multiplier_set;      // the second pass's multiplier is known
    bool tmp_failed;          // the first pass could not be stored
    // With -h its address goes out as out_signal.mult, so the value in instance 0 can still change
    // after start.
    double fixed_gain;        // linear factor of the gain argument
    double multiplier;        // factor of the second pass
    double reclaim;           // 1 / the upstream headroom multiplier
    double sum_squares;       // of sample / 2^31
    double limiter_coef;
    uint64_t sample_count;
    // The extremes start at -1 and 1 rather than 0, so the divisions by them hold for silent or
    // empty input.
    int32_t min_sample;
    int32_t max_sample;
    FILE *tmp_file;
};
static_assert(std::is_trivially_copyable_v<gain_priv>);

// Instance 0 of this effect: the instances lie side by side in the chain.
zef_effect_t *gain_first(zef_effect_t *effp) { return effp - effp->flow; }

int gain_create(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<gain_priv>(effp);
    std::span<char *> args(argv + 1, static_cast<size_t>(argc - 1));
    // A dash followed by a digit or a point is a negative gain, not an option: "-3" and "-.5" end
    // the loop and are left for take_number.
    while (!args.empty() && args[0][0] == '-' &&
           !(std::isdigit(static_cast<unsigned char>(args[0][1])) || args[0][1] == '.')) {
        // Letters may be joined, so "-nl" sets the same flags as "-n -l".
        for (char const *c = args[0] + 1; *c; ++c) {
            switch (*c) {
            case 'e':
                p.equalise_peaks = p.two_pass = true;
                break;
            case 'B':
                p.balance_rms = p.two_pass = true;
                break;
            case 'b':
                p.balance_rms_no_clip = p.two_pass = true;
                break;
            case 'r':
                p.reclaim_headroom = p.two_pass = true;
                break;
            case 'n':
                p.normalise = p.two_pass = true;
                break;
            case 'h':
                p.offer_headroom = true;
                break;
            case 'l':
                p.use_limiter = true;
                break;
            default:
                zfi::fail(effp, "invalid option `-%c'", *c);
                return zfi_usage(effp);
            }
        }
        args = args.subspan(1);
    }
    // The bools add up as 0 or 1, so a sum above 1 means that two of these modes were asked for.
    // -e with -n passes and makes each channel normalise on its own.
    if (p.equalise_peaks + p.balance_rms + p.balance_rms_no_clip + p.reclaim_headroom > 1) {
        return zfi::fail(effp, "only one of -e, -B, -b, -r may be given");
    }
    if (p.normalise && p.reclaim_headroom) {
        return zfi::fail(effp, "only one of -n, -r may be given");
    }
    // limiter_coef is worked out from fixed_gain at start, whereas -h lets later effects change
    // fixed_gain after that; the two can't be combined.
    if (p.use_limiter && p.offer_headroom) {
        return zfi::fail(effp, "only one of -l, -h may be given");
    }
    double db = 0;
    double const inf = std::numeric_limits<double>::infinity();
    if (!zfi::take_number(effp, args, "fixed_gain", -inf, inf, db) || !args.empty())
        return zfi_usage(effp);
    // Decibels of amplitude to a linear factor: 20 dB gives 10, -20 dB gives 0.1, and 0 dB exactly
    // 1.
    p.fixed_gain = std::pow(10.0, db / 20);
    return ZEF_SUCCESS;
}

int gain_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<gain_priv>(effp);
    // What concerns the whole effect rather than one channel is settled once, by instance 0.
    if (effp->flow == 0) {
        if (p.reclaim_headroom) {
            // Written as a negated comparison so that a NaN multiplier is refused too, along with
            // a missing one and one that took nothing away.
            if (!effp->in_signal.mult || !(*effp->in_signal.mult < 1)) {
                return zfi::fail(effp, "can't reclaim headroom");
            }
            // An upstream multiplier of 0.5 gives 2, the factor that would undo it in full.
            p.reclaim = 1 / *effp->in_signal.mult;
        }
        // Later effects scale fixed_gain through this pointer, which therefore has to lead to
        // instance 0, where gain_flow and gain_set_multipliers read it.
        effp->out_signal.mult = p.offer_headroom ? &p.fixed_gain : nullptr;
        // Unless channels are compared with each other, one instance handles all of them
        // interleaved, and they share one peak and one factor.
        if (!p.equalise_peaks && !p.balance_rms && !p.balance_rms_no_clip)
            effp->flows = 1;
    }
    // The first pass starts from fresh figures at every start; multiplier_set in particular must
    // be false, or the drain would skip the computation and play back with a factor of 0.
    p.multiplier = 0;
    p.multiplier_set = false;
    p.tmp_failed = false;
    p.max_sample = 1;
    p.min_sample = -1;
    p.sum_squares = 0;
    p.sample_count = 0;
    p.tmp_file = nullptr;
    if (p.two_pass) {
        p.tmp_file = zfi_tmpfile();
        if (!p.tmp_file) {
            return zfi::fail(effp, "can't create temporary file: %s", std::strerror(errno));
        }
    }
    // The coefficient is chosen so that full scale M times the gain g comes back as M: 1/(gM) + (1
    // - 1/g)/M = 1/M. In the other branch, a whole-number factor creates no bits below the lowest
    // one of the input, so the precision carries over.
    if (p.use_limiter)
        p.limiter_coef = (1 - 1 / p.fixed_gain) / 2147483647.0;
    else if (p.fixed_gain == std::floor(p.fixed_gain) && !p.two_pass)
        effp->out_signal.precision = effp->in_signal.precision;
    return ZEF_SUCCESS;
}

// Applies a factor to n samples in place: rounded and clipped, or through
// the soft limiter, which maps full-scale input onto full scale.
void gain_apply(zef_effect_t *effp, gain_priv const &p, double factor, zef_sample_t const *in,
                zef_sample_t *out, size_t n)
{
    uint64_t clips = 0;
    if (!p.use_limiter && std::isfinite(factor)) {
        // The round-and-clip rule without branches on the sign: the same
        // result, without mispredictions on noisy signals.
        for (size_t i = 0; i < n; ++i) {
            // Adding 0.5 away from zero and then truncating rounds halves outward: 2.5 becomes 3
            // and -2.5 becomes -3. The clamp has to come before the cast, as converting an
            // out-of-range double to an integer is undefined. A product of 2147483647.4 still fits
            // and isn't counted; from 2147483647.5 on it would round to 2^31 and is.
            double const d = in[i] * factor;
            clips += (d >= 2147483647.5) + (d <= -2147483648.5);
            double const r = std::clamp(d + std::copysign(0.5, d), -2147483648.0, 2147483647.0);
            out[i] = static_cast<zef_sample_t>(r);
        }
    } else if (!p.use_limiter) {
        // An infinite factor times a zero sample is NaN, which std::clamp would pass on to the
        // cast, so factors that aren't finite are kept out of the loop above.
        for (size_t i = 0; i < n; ++i)
            out[i] = ZEF_ROUND_CLIP_COUNT(in[i] * factor, clips);
    } else {
        double const c = p.limiter_coef;
        for (size_t i = 0; i < n; ++i) {
            // With a gain of 2, a half-scale sample has f = M and comes out at 2M/3, while a
            // full-scale one has f = 2M and comes out at M. Small samples get almost the whole
            // gain. The coefficient changes sign with f to keep the curve symmetric, and zero is
            // set apart because 1 / f has no finite value there.
            double const f = in[i] * factor;
            double const y = f > 0 ? 1 / (1 / f + c) : f < 0 ? 1 / (1 / f - c) : 0;
            out[i] = ZEF_ROUND_CLIP_COUNT(y, clips);
        }
    }
    effp->clips += clips;
}

int gain_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
              size_t *osamp) noexcept
{
    auto &p = zfi::priv<gain_priv>(effp);
    if (!p.two_pass) {
        size_t const n = std::min(*isamp, *osamp);
        // Read at every call: a later effect's start may have cut it for headroom.
        double const factor = zfi::priv<gain_priv>(gain_first(effp)).fixed_gain;
        gain_apply(effp, p, factor, ibuf, obuf, n);
        *isamp = *osamp = n;
        return ZEF_SUCCESS;
    }
    // The first pass takes the whole input whatever the output room, since it produces nothing.
    size_t const n = *isamp;
    *osamp = 0;
    if (n && std::fwrite(ibuf, sizeof *ibuf, n, p.tmp_file) != n) {
        return zfi::fail(effp, "error writing temporary file: %s", std::strerror(errno));
    }
    bool const rms = p.balance_rms || p.balance_rms_no_clip;
    // Plain -B needs no peaks, so the scan is skipped. gain_set_multipliers still calls gain_peak
    // then, but makes no use of the result.
    bool const peaks = !(p.balance_rms && !p.normalise);
    if (peaks) {
        int32_t lo = p.min_sample, hi = p.max_sample;
        for (size_t i = 0; i < n; ++i) {
            lo = std::min(lo, ibuf[i]);
            hi = std::max(hi, ibuf[i]);
        }
        p.min_sample = lo;
        p.max_sample = hi;
    }
    if (rms) {
        // Samples are scaled to the range -1 to 1 before squaring; the sum of one block is formed
        // locally and then added to the running total.
        double ss = 0;
        for (size_t i = 0; i < n; ++i) {
            double const x = ibuf[i] * (1.0 / 2147483648.0);
            ss += x * x;
        }
        p.sum_squares += ss;
        p.sample_count += n;
    }
    return ZEF_SUCCESS;
}

// The larger of the two peaks as a fraction of full scale, each side divided by its own limit. It
// can't be 0: untouched extremes of -1 and 1 still give about 4.7e-10, so callers may divide by
// it.
double gain_peak(gain_priv const &p)
{
    return std::max(p.max_sample / 2147483647.0, -(p.min_sample / 2147483648.0));
}

// The multipliers of the second pass, computed on an instance's first drain.
// False when what the first pass stored cannot be read back whole.
bool gain_set_multipliers(zef_effect_t *effp)
{
    auto &p = zfi::priv<gain_priv>(effp);
    zef_effect_t *first = gain_first(effp);
    // Each instance has its own copy of fixed_gain, but headroom cuts reach only the one in
    // instance 0.
    double const fixed_gain = zfi::priv<gain_priv>(first).fixed_gain;
    size_t const flows = first->flows;
    auto instance = [&](size_t i) -> gain_priv & { return zfi::priv<gain_priv>(first + i); };
    // True where one channel's factor depends on the others. The first instance drained then
    // settles all of them, and the rest find multiplier_set already true; otherwise an instance
    // looks only at itself.
    bool const all = p.balance_rms || p.balance_rms_no_clip || (p.equalise_peaks && !p.normalise);
    // Rewinding would drop a failed write of the buffered end unnoticed.
    for (size_t i = 0; i < (all ? flows : 1); ++i) {
        gain_priv &q = all ? instance(i) : p;
        if (std::fflush(q.tmp_file) != 0) {
            zfi::fail(effp, "error writing temporary file: %s", std::strerror(errno));
            // Marked as settled and failed together, so that later drains of these instances end
            // at once, without computing or reporting again.
            for (size_t j = 0; j < (all ? flows : 1); ++j) {
                gain_priv &r = all ? instance(j) : p;
                r.multiplier_set = r.tmp_failed = true;
            }
            return false;
        }
    }
    // The rewind also turns the stream from writing to reading, so it must come after the flush
    // check and before the first fread.
    auto settle = [](gain_priv &q, double m) {
        q.multiplier = m;
        q.multiplier_set = true;
        std::rewind(q.tmp_file);
    };

    if (p.balance_rms || p.balance_rms_no_clip) {
        auto rms = [](gain_priv const &q) {
            return q.sample_count ? std::sqrt(q.sum_squares / double(q.sample_count)) : 0.0;
        };
        // r is the highest rms of all channels, the level the others are raised to.
        double r = 0;
        for (size_t i = 0; i < flows; ++i)
            r = std::max(r, rms(instance(i)));
        // g becomes the highest peak the channels would have once balanced, before fixed_gain.
        double g = 0;
        for (size_t i = 0; i < flows; ++i) {
            gain_priv &q = instance(i);
            double const ri = rms(q);
            // A channel with an rms of 0 keeps the factor 1 instead of dividing by zero.
            double const v = ri ? r / ri : 1;
            g = std::max(g, gain_peak(q) * v);
            settle(q, v * fixed_gain);
        }
        // Dividing all channels by the same g keeps them balanced. With rms 0.1 and 0.2 and peaks
        // 0.6 and 0.5, v is 2 and 1 and g is 1.2; -b then ends with factors 1.667 and 0.833 and a
        // top peak of exactly full scale. -n divides even when g is below 1, which raises the
        // level.
        if (p.normalise || (p.balance_rms_no_clip && g > 1))
            for (size_t i = 0; i < flows; ++i)
                instance(i).multiplier /= g;
    } else if (!p.equalise_peaks || p.normalise) {
        // The largest factor that clips neither side: extremes of 2^30 and -2^29 allow about 2 and
        // 4, so m is about 2.
        double m = std::min(2147483647.0 / p.max_sample, -2147483648.0 / p.min_sample);
        if (p.reclaim_headroom) {
            // Reclaiming never goes beyond what was taken away. If 2 was taken and the peaks allow
            // only 1.6, m stays 1.6 and 1.94 dB is reported as lost.
            if (m < p.reclaim)
                zfi::report(effp, "%.3gdB not reclaimed", 20 * std::log10(p.reclaim / m));
            else
                m = p.reclaim;
        }
        settle(p, m * fixed_gain);
    } else {
        double peak = 0;
        for (size_t i = 0; i < flows; ++i)
            peak = std::max(peak, gain_peak(instance(i)));
        // Each channel's peak is brought to the highest one: peaks of 0.25 and 0.8 get factors of
        // 3.2 and 1, times fixed_gain.
        for (size_t i = 0; i < flows; ++i)
            settle(instance(i), fixed_gain / gain_peak(instance(i)) * peak);
    }
    return true;
}

int gain_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    auto &p = zfi::priv<gain_priv>(effp);
    size_t const frame =
        effp->flows == 1 && effp->out_signal.channels ? effp->out_signal.channels : 1;
    // When one instance carries interleaved channels, a block must end on a whole frame; an
    // instance with a single channel can fill all the room.
    size_t const room = *osamp - *osamp % frame;
    *osamp = 0;
    if (!p.two_pass)
        return ZEF_EOF;
    if (!p.multiplier_set && !gain_set_multipliers(effp))
        return ZEF_EOF;
    if (p.tmp_failed)
        return ZEF_EOF;
    size_t const n = std::fread(obuf, sizeof *obuf, room, p.tmp_file);
    int status = ZEF_SUCCESS;
    // A short read without an error is just the end of the file. It returns success, and the next
    // call reads nothing and ends the drain.
    if (n < room && std::ferror(p.tmp_file)) {
        zfi::fail(effp, "error reading temporary file: %s", std::strerror(errno));
        status = ZEF_EOF;
    }
    gain_apply(effp, p, p.multiplier, obuf, obuf, n);
    *osamp = n;
    // After a read error, the samples that did arrive are still delivered, together with the end
    // status.
    return n ? status : ZEF_EOF;
}

int gain_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<gain_priv>(effp);
    if (p.tmp_file)
        std::fclose(p.tmp_file);
    // Cleared so that a second stop doesn't close the file twice.
    p.tmp_file = nullptr;
    return ZEF_SUCCESS;
}

// norm [level]: gain -n [level].
int norm_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    if (argc > 2)
        return zfi_usage(effp);
    static char n_option[] = "-n";
    // "norm -3" becomes "gain -n -3" with argc 3, and a bare "norm" becomes "gain -n" with argc 2;
    // argc + 1 is right in both cases.
    char *args[] = {argv[0], n_option, argc > 1 ? argv[1] : nullptr, nullptr};
    return gain_create(effp, argc + 1, args);
}

char const gain_usage[] =
    "[-e|-b|-B|-r] [-n] [-l|-h] [gain-dB]\n"
    "-e\t Equalise channels: peak to that with max peak;\n"
    "-B\t Balance channels: rms to that with max rms; no clip protection\n"
    "-b\t Balance channels: rms to that with max rms; clip protection\n"
    "\t   Note -Bn = -bn\n"
    "-r\t Reclaim headroom (as much as possible without clipping); see -h\n"
    "-n\t Norm file to 0dBfs(output precision); gain-dB, if present, usually <0\n"
    "-l\t Use simple limiter\n"
    "-h\t Apply attenuation for headroom for subsequent effects; gain-dB, if\n"
    "\t   present, is subject to reclaim by a subsequent gain -r\n"
    "gain-dB\t Apply gain in dB";

zef_effect_handler_t const gain_handler = {
    .name = "gain",
    .usage = gain_usage,
    .flags = ZEF_EFF_GAIN,
    .getopts = gain_create,
    .start = gain_start,
    .flow = gain_flow,
    .drain = gain_drain,
    .stop = gain_stop,
    .priv_size = sizeof(gain_priv),
};

} // namespace

zef_effect_handler_t const *zfi_gain_effect_fn(void) { return &gain_handler; }

zef_effect_handler_t const *zfi_norm_effect_fn(void)
{
    // The copy is made once, on the first call, and keeps gain's callbacks and priv_size, so a
    // change to gain_handler applies to norm as well.
    static zef_effect_handler_t handler = [] {
        zef_effect_handler_t h = *zfi_gain_effect_fn();
        h.name = "norm";
        h.usage = "[level]";
        h.getopts = norm_getopts;
        return h;
    }();
    return &handler;
}
