// level.cpp: four sample-by-sample level effects. dcshift adds a constant
// (with an optional peak limiter for the samples the shift would push past
// full scale), overdrive soft-clips with an asymmetric colour and blocks the
// DC it makes, contrast is a sine waveshaper, and earwax cross-feeds stereo
// CD audio through a fixed 64-tap filter for headphones.
#include "effects_i.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>
#include <type_traits>

namespace {

// ---- dcshift --------------------------------------------------------------

struct dcshift_priv {
    double shift; // fraction of full scale
    int use_limiter;
    // Samples beyond this on the side of the shift go straight to full scale.
    double limiter_threshold; // sample units
    // Enters only the threshold; the sample loop doesn't use it.
    double limitergain;
    uint64_t limited;
    // Counted only when the limiter is on.
    uint64_t total_processed;
};
static_assert(std::is_trivially_copyable_v<dcshift_priv>);

// A number as "%lf" reads it: leading space skipped, trailing text ignored.
bool scan_double(char const *text, double &value)
{
    // read_double reports where the number ended; that is dropped, which is what lets trailing
    // text through.
    char const *end = nullptr;
    return zfi::read_double(text, end, value);
}

int zef_dcshift_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<dcshift_priv>(effp);
    p.shift = 1.0;
    p.use_limiter = 0;
    if (argc < 2 || !scan_double(argv[1], p.shift))
        return zfi_usage(effp);
    if (argc > 2) {
        if (!scan_double(argv[2], p.limitergain))
            return zfi_usage(effp);
        p.use_limiter = 1;
        // For a shift of 0.3 and a limiter gain of 0.05 the threshold is 1 - 0.25 = 0.75 of full
        // scale. The sign of the shift doesn't matter here, as the loop picks the side.
        p.limiter_threshold = (1 - (std::fabs(p.shift) - p.limitergain)) * 2147483647.0;
    }
    return ZEF_SUCCESS;
}

int zef_dcshift_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<dcshift_priv>(effp);
    // Adding zero changes nothing, so the effect reports that it has no work to do.
    if (p.shift == 0)
        return ZEF_EFF_NOOP;
    p.limited = p.total_processed = 0;
    return ZEF_SUCCESS;
}

int zef_dcshift_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf,
                     size_t *isamp, size_t *osamp) noexcept
{
    auto &p = zfi::priv<dcshift_priv>(effp);
    size_t const n = std::min(*isamp, *osamp);
    uint64_t clips = 0;
    if (!p.use_limiter) {
        // Without the limiter the sum is rounded to the nearest sample, and whatever falls outside
        // the range is clipped and counted.
        double const add = p.shift * 2147483648.0;
        for (size_t i = 0; i < n; ++i)
            obuf[i] = ZEF_ROUND_CLIP_COUNT(add + ibuf[i], clips);
    } else {
        // The base of the percentage in zef_dcshift_stop, so it counts all samples of the block,
        // limited or not.
        p.total_processed += n;
        double const add = p.shift * 2147483647.0;
        for (size_t i = 0; i < n; ++i) {
            double const s = ibuf[i];
            // A sample beyond the threshold on the shift's side would leave
            // full scale by more than the limiter gain; it is held at full
            // scale (so the mapping stays monotonic and a full-scale input
            // stays full scale) and counted as limited rather than clipped.
            if (s > p.limiter_threshold && p.shift > 0) {
                ++p.limited;
                obuf[i] = ZEF_SAMPLE_MAX;
            } else if (s < -p.limiter_threshold && p.shift < 0) {
                ++p.limited;
                obuf[i] = ZEF_SAMPLE_MIN;
            } else {
                // Samples just under the threshold can still overshoot and count as clips: with a
                // shift of 0.3 and a threshold of 0.75, those between 0.7 and 0.75 do. The range
                // test must precede the cast, which truncates towards zero instead of rounding.
                double const v = s + add;
                if (v > 2147483647.0)
                    obuf[i] = ZEF_SAMPLE_MAX, ++clips;
                else if (v < -2147483648.0)
                    obuf[i] = ZEF_SAMPLE_MIN, ++clips;
                else
                    obuf[i] = static_cast<zef_sample_t>(v);
            }
        }
    }
    effp->clips += clips;
    *isamp = *osamp = n;
    return ZEF_SUCCESS;
}

int zef_dcshift_stop(zef_effect_t *effp) noexcept
{
    auto const &p = zfi::priv<dcshift_priv>(effp);
    // A nonzero limited implies a nonzero total_processed, as both grow in the same branch of the
    // flow, so the division holds. The percentage is cut to an integer: 5 of 1000 samples print as
    // 0 percent.
    if (p.limited)
        zfi::warn(effp, "DCSHIFT limited %llu values (%d percent).", (unsigned long long)p.limited,
                  int(p.limited * 100 / p.total_processed));
    return ZEF_SUCCESS;
}

zef_effect_handler_t const zef_dcshift_effect = {
    .name = "dcshift",
    .usage = "shift [ limitergain ]\n"
             "\tThe peak limiter has a gain much less than 1.0 (ie 0.05 or 0.02) which\n"
             "\tis only used on peaks to prevent clipping. (default is no limiter)",
    .flags = ZEF_EFF_MULTICHANNEL | ZEF_EFF_GAIN,
    .getopts = zef_dcshift_getopts,
    .start = zef_dcshift_start,
    .flow = zef_dcshift_flow,
    .stop = zef_dcshift_stop,
    .priv_size = sizeof(dcshift_priv),
};

// ---- overdrive ------------------------------------------------------------

struct overdrive_priv {
    // last_in and last_out are the memory of the DC blocker; last_in holds the previous shaped
    // value, not the previous input sample.
    double gain, colour, last_in, last_out;
};
static_assert(std::is_trivially_copyable_v<overdrive_priv>);

// A positional number that must be a number when present.
bool take_strict(zef_effect_t *effp, std::span<char *> &args, char const *name, double &value)
{
    char const *end = nullptr;
    double d = 0;
    // Only tests that the argument starts as a number; take_number then does the consuming and
    // applies the range of 0 to 100. With no argument left the caller's default is the starting
    // value.
    if (!args.empty() && !zfi::read_double(args[0], end, d))
        return false;
    return zfi::take_number(effp, args, name, 0, 100, value);
}

int overdrive_create(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<overdrive_priv>(effp);
    p.gain = p.colour = 20;
    std::span<char *> args(argv + 1, static_cast<size_t>(argc - 1));
    if (!take_strict(effp, args, "gain", p.gain) || !take_strict(effp, args, "colour", p.colour) ||
        !args.empty())
        return zfi_usage(effp);
    // The factor is ln(10) / 20 in two parts, so this is 10^(gain / 20): the default of 20 dB
    // gives 10.
    p.gain = std::exp(p.gain * 2.302585092994046 * 0.05);
    // Becomes an offset between 0 and 0.5; the default of 20 gives 0.1.
    p.colour /= 200;
    return ZEF_SUCCESS;
}

int overdrive_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<overdrive_priv>(effp);
    p.last_in = p.last_out = 0;
    // A gain of 0 dB gives exactly 1, since exp(0) is exact. The effect is then left out whatever
    // the colour, and the dry and shaped mix of the flow doesn't apply either.
    if (p.gain == 1)
        return ZEF_EFF_NOOP;
    return ZEF_SUCCESS;
}

int overdrive_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                   size_t *osamp) noexcept
{
    auto &p = zfi::priv<overdrive_priv>(effp);
    size_t const n = std::min(*isamp, *osamp);
    uint64_t unused = 0;
    for (size_t i = 0; i < n; ++i) {
        double const x = ibuf[i] * (1.0 / 2147483648.0);
        // The colour moves the working point off centre, which makes the curve asymmetric. With
        // gain 10 and colour 0.1, inputs of 0.05 and -0.05 give 0.6 and -0.4, which the cubic d -
        // d^3/3 turns into 0.528 and -0.379. At 1 the cubic reaches 2/3, the value held beyond it,
        // so the curve has no step there.
        double d = p.colour + p.gain * x;
        if (d < -1)
            d = -0.6666666666666666;
        else if (d > 1)
            d = 0.6666666666666666;
        else
            d -= d * d * d * 0.3333333333333333;
        // A first-order DC blocker: a constant d contributes nothing new, and what is left in y
        // shrinks by 0.5 percent per sample. This removes the offset that the colour adds.
        double const y = d - p.last_in + 0.995 * p.last_out;
        p.last_in = d;
        p.last_out = y;
        // Half of the dry input plus three quarters of the shaped signal. The sum can pass full
        // scale, so it has to be clipped even though the count is dropped.
        obuf[i] = zfi::round_clip((0.5 * x + 0.75 * y) * 2147483648.0, unused); // not counted
    }
    *isamp = *osamp = n;
    return ZEF_SUCCESS;
}

// The multichannel flag is left out because one pair of last_in and last_out can serve only one
// channel; interleaved samples would run into each other in the DC blocker.
zef_effect_handler_t const overdrive_handler = {
    .name = "overdrive",
    .usage = "[gain [colour]]",
    .flags = ZEF_EFF_GAIN,
    .getopts = overdrive_create,
    .start = overdrive_start,
    .flow = overdrive_flow,
    .priv_size = sizeof(overdrive_priv),
};

// ---- contrast -------------------------------------------------------------

struct contrast_priv {
    // Weight of the inner sine after scaling, from 0 to about 0.133.
    double contrast;
};
static_assert(std::is_trivially_copyable_v<contrast_priv>);

int contrast_create(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<contrast_priv>(effp);
    p.contrast = 75;
    std::span<char *> args(argv + 1, static_cast<size_t>(argc - 1));
    if (!take_strict(effp, args, "contrast", p.contrast) || !args.empty())
        return zfi_usage(effp);
    // The default of 75 becomes 0.1. A setting of 0 still leaves the outer sine, so the effect is
    // not neutral even then.
    p.contrast /= 750;
    return ZEF_SUCCESS;
}

int contrast_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                  size_t *osamp) noexcept
{
    auto const &p = zfi::priv<contrast_priv>(effp);
    size_t const n = std::min(*isamp, *osamp);
    for (size_t i = 0; i < n; ++i) {
        // The constant is pi/2 divided by 2^31, so full scale lands on a quarter period. There the
        // inner sine is zero and the outer one is 1, and full scale maps onto full scale. At the
        // default setting, an input of 0.25 comes out at about 0.47 and 0.5 at about 0.71. A sine
        // can't exceed 1, so the product always fits a sample and needs no clipping.
        double const x = ibuf[i] * 7.314590396335798e-10;
        obuf[i] =
            static_cast<zef_sample_t>(std::sin(x + p.contrast * std::sin(4 * x)) * 2147483647.0);
    }
    *isamp = *osamp = n;
    return ZEF_SUCCESS;
}

zef_effect_handler_t const contrast_handler = {
    .name = "contrast",
    .usage = "[enhancement (75)]",
    .flags = 0,
    .getopts = contrast_create,
    .flow = contrast_flow,
    .priv_size = sizeof(contrast_priv),
};

// ---- earwax ---------------------------------------------------------------

constexpr int32_t earwax_filt[64] = {
    4,  -6, 4,  -11, -1,  -5,  3,  3,  -2,  5, -5, 0,   9,   1,  6, 3,   -4, -1, -5,  -3, -2, -5,
    -7, 1,  6,  -7,  30,  -29, 12, -3, -11, 4, -3, 7,   -20, 23, 2, 0,   1,  -6, -14, -5, 15, -18,
    6,  7,  15, -10, -14, 22,  -7, -2, -4,  9, 6,  -12, 6,   -6, 0, -11, 0,  -5, 4,   0};

struct earwax_priv {
    // Holds both channels interleaved, so the 64 taps span 32 stereo frames: even positions belong
    // to the channel of the current sample, odd ones to the other. That is where the cross-feed
    // comes from.
    int32_t tap_history[64]; // element 0 the newest, each already / 64
};
static_assert(std::is_trivially_copyable_v<earwax_priv>);

int earwax_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<earwax_priv>(effp);
    // The tap values are fixed, and the alternation of channels in the history assumes exactly
    // two.
    if (effp->in_signal.rate != 44100 || effp->in_signal.channels != 2)
        return zfi::fail(effp, "works only with stereo audio sampled at 44100Hz (i.e. CDDA)");
    std::memset(p.tap_history, 0, sizeof p.tap_history);
    // Asks an upstream gain -h for about 4.4 dB of headroom. The pointer leads to that effect's
    // fixed_gain, which gain_flow reads anew at every call, so a cut made here at start takes
    // effect.
    if (effp->in_signal.mult)
        *effp->in_signal.mult *= 0.6025595860743577;
    return ZEF_SUCCESS;
}

int earwax_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                size_t *osamp) noexcept
{
    auto &p = zfi::priv<earwax_priv>(effp);
    size_t const n = std::min(*isamp, *osamp);
    uint64_t clips = 0;
    for (size_t i = 0; i < n; ++i) {
        // The ranges overlap by 62 entries, hence memmove; the oldest entry drops off the end.
        std::memmove(p.tap_history + 1, p.tap_history, 63 * sizeof(int32_t));
        // Dividing by 64 first keeps each product within 32 bits: the history stays within 2^25
        // and the largest tap is 30, so a product is at most about 1.007e9. The sum of 64 of them
        // can exceed 32 bits, so it is kept in 64 bits and clipped only at the end.
        p.tap_history[0] = ibuf[i] / 64;
        int64_t sum = 0;
        for (int j = 0; j < 64; ++j)
            sum += int64_t(earwax_filt[j] * p.tap_history[j]);
        obuf[i] = ZEF_ROUND_CLIP_COUNT(static_cast<double>(sum), clips);
    }
    effp->clips += clips;
    *isamp = *osamp = n;
    return ZEF_SUCCESS;
}

// The multichannel flag matters here: a single instance has to see left and right interleaved for
// the taps to mix them. Without a drain, as many samples come out as go in.
zef_effect_handler_t const earwax_handler = {
    .name = "earwax",
    .flags = ZEF_EFF_MULTICHANNEL,
    .start = earwax_start,
    .flow = earwax_flow,
    .priv_size = sizeof(earwax_priv),
};

} // namespace

zef_effect_handler_t const *zfi_dcshift_effect_fn(void) { return &zef_dcshift_effect; }
zef_effect_handler_t const *zfi_overdrive_effect_fn(void) { return &overdrive_handler; }
zef_effect_handler_t const *zfi_contrast_effect_fn(void) { return &contrast_handler; }
zef_effect_handler_t const *zfi_earwax_effect_fn(void) { return &earwax_handler; }
