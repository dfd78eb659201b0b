// stretch.cpp: "stretch factor [window fade shift fading]" changes the
// duration by the plainest overlap-add: fixed-length segments advance
// through the input by one step and through the output by another, and are
// summed with linear cross-fades. A factor above 1 lengthens the audio.
#include "effects_i.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>

namespace {

struct stretch_buffers {
    std::unique_ptr<zef_sample_t[]> ibuf; // the input segment
    std::unique_ptr<double[]> obuf;       // the output accumulator
    std::unique_ptr<double[]> fade_coefs; // a falling linear ramp
};

struct stretch_priv { // zeroed and freed as bytes
    double factor;    // output duration / input duration
    double window;    // segment length in ms
    double shift;     // output step as a fraction of the segment
    double fading;    // cross-fade length as a fraction of the segment
    int state;        // 0 filling the input segment, 1 writing output
    size_t segment;   // samples
    size_t index;     // fill level of ibuf
    size_t ishift;
    size_t oindex; // read position in obuf
    size_t oshift;
    size_t overlap;
    stretch_buffers *bufs;
};
static_assert(std::is_trivially_copyable_v<stretch_priv>);

// Each argument is read as the leading number of its text; what follows
// the number is ignored.
bool stretch_read(char const *text, double &value)
{
    char const *end;
    return zfi::read_double(text, end, value);
}

int stretch_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<stretch_priv>(effp);
    p.factor = 1;
    p.window = 20;
    if (argc > 1 && !stretch_read(argv[1], p.factor)) {
        zfi::fail(effp, "error while parsing factor");
        return zfi_usage(effp);
    }
    // A factor that is not positive, or no number, would give no steps.
    if (!(p.factor > 0) || !std::isfinite(p.factor)) {
        zfi::fail(effp, "factor must be a positive number");
        return zfi_usage(effp);
    }
    if (argc > 2 &&
        (!stretch_read(argv[2], p.window) || !(p.window > 0) || !std::isfinite(p.window))) {
        zfi::fail(effp, "error while parsing window size");
        return zfi_usage(effp);
    }
    if (argc > 3 && argv[3][0] != 'l' && argv[3][0] != 'L') {
        zfi::fail(effp, "error while parsing fade type");
        return zfi_usage(effp);
    }
    p.shift = p.factor <= 1 ? 1 : 0.8;
    if (argc > 4) {
        if (!stretch_read(argv[4], p.shift)) {
            zfi::fail(effp, "error while parsing shift ratio");
            return zfi_usage(effp);
        }
        if (!(p.shift > 0 && p.shift <= 1)) {
            zfi::fail(effp, "error with shift ratio value");
            return zfi_usage(effp);
        }
    }
    p.fading = p.factor < 1 ? 1 - p.shift * p.factor : 1 - p.shift;
    if (p.fading > 0.5)
        p.fading = 0.5;
    if (argc > 5 && !stretch_read(argv[5], p.fading)) {
        zfi::fail(effp, "error while parsing fading ratio");
        return zfi_usage(effp);
    }
    if (!(p.fading >= 0 && p.fading <= 0.5)) {
        zfi::fail(effp, "error with fading ratio value");
        return zfi_usage(effp);
    }
    return ZEF_SUCCESS;
}

int stretch_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<stretch_priv>(effp);
    if (p.factor == 1)
        return ZEF_EFF_NOOP;
    p.bufs = nullptr; // a copy of the prototype's area owns nothing
    p.state = 0;
    double const segment = std::trunc(effp->in_signal.rate * 0.001 * p.window);
    double const g = std::trunc(segment * p.shift);
    double ishift, oshift;
    if (p.factor < 1) {
        ishift = g;
        oshift = std::trunc(p.factor * g);
    } else {
        oshift = g;
        ishift = std::trunc(g / p.factor);
    }
    // Both steps must move, or the input is never used up or the output
    // never ends.
    if (!(ishift >= 1 && oshift >= 1) || segment > 1e9) {
        zfi::fail(effp,
                  "factor %g with a window of %g ms at %g Hz gives steps of %g and %g samples",
                  p.factor, p.window, effp->in_signal.rate, ishift, oshift);
        return zfi_usage(effp);
    }
    p.segment = size_t(segment);
    p.ishift = size_t(ishift);
    p.oshift = size_t(oshift);
    p.index = p.oindex = p.segment / 2;
    p.overlap = size_t(segment * p.fading);

    auto b = std::make_unique<stretch_buffers>();
    b->ibuf = std::make_unique<zef_sample_t[]>(p.segment);
    b->obuf = std::make_unique<double[]>(p.segment);
    b->fade_coefs = std::make_unique<double[]>(std::max<size_t>(p.overlap, 1));
    if (p.overlap > 1) {
        b->fade_coefs[0] = 1;
        for (size_t i = 1; i < p.overlap - 1; ++i)
            b->fade_coefs[i] = double(p.overlap - i - 1) / double(p.overlap - 1);
        b->fade_coefs[p.overlap - 1] = 0;
    } else
        b->fade_coefs[0] = 1;
    zfi::debug(effp,
               "start: (factor=%g segment=%g shift=%g overlap=%g)\nstate=%d\nsegment=%zu\n"
               "index=%zu\nishift=%zu\noindex=%zu\noshift=%zu\noverlap=%zu",
               p.factor, p.window, p.shift, p.fading, p.state, p.segment, p.index, p.ishift,
               p.oindex, p.oshift, p.overlap);
    effp->out_signal.length = ZEF_UNKNOWN_LEN;
    p.bufs = b.release();
    return ZEF_SUCCESS;
}

// Adds the input segment to the accumulator, faded in and out.
void stretch_combine(stretch_priv &p)
{
    size_t const n = p.segment, f = p.overlap;
    zef_sample_t const *in = p.bufs->ibuf.get();
    double *out = p.bufs->obuf.get();
    double const *c = p.bufs->fade_coefs.get();
    for (size_t i = 0; i < f; ++i)
        out[i] += in[i] * c[f - 1 - i];
    for (size_t i = f; i < n - f; ++i)
        out[i] += in[i];
    for (size_t i = n - f; i < n; ++i)
        out[i] += in[i] * c[f + i - n];
}

// Single precision first, then clipped; otherwise truncated toward zero.
zef_sample_t stretch_to_sample(double d, uint64_t &clips)
{
    double const x = static_cast<float>(d);
    if (x > 2147483647.0)
        return ++clips, ZEF_SAMPLE_MAX;
    if (x < -2147483648.0)
        return ++clips, ZEF_SAMPLE_MIN;
    return static_cast<zef_sample_t>(x);
}

int stretch_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                 size_t *osamp) noexcept
{
    auto &p = zfi::priv<stretch_priv>(effp);
    zef_sample_t *seg = p.bufs->ibuf.get();
    double *acc = p.bufs->obuf.get();
    size_t in = 0, out = 0;
    while (in < *isamp && out < *osamp) {
        if (p.state == 0) {
            size_t const n = std::min(p.segment - p.index, *isamp - in);
            std::copy_n(ibuf + in, n, seg + p.index);
            in += n;
            p.index += n;
            if (p.index < p.segment)
                break;
            stretch_combine(p);
            std::copy(seg + p.ishift, seg + p.segment, seg);
            p.index -= p.ishift;
            p.state = 1;
        } else {
            while (p.oindex < p.oshift && out < *osamp)
                obuf[out++] = stretch_to_sample(acc[p.oindex++], effp->clips);
            if (p.oindex >= p.oshift && out < *osamp) {
                p.oindex -= p.oshift;
                std::copy(acc + p.oshift, acc + p.segment, acc);
                std::fill(acc + p.segment - p.oshift, acc + p.segment, 0.0);
                p.state = 0;
            }
        }
    }
    *isamp = in;
    *osamp = out;
    return ZEF_SUCCESS;
}

int stretch_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    auto &p = zfi::priv<stretch_priv>(effp);
    if (p.state == 0) {
        std::fill(p.bufs->ibuf.get() + p.index, p.bufs->ibuf.get() + p.segment, 0);
        stretch_combine(p);
        p.state = 1;
    }
    size_t out = 0;
    double const *acc = p.bufs->obuf.get();
    while (out < *osamp && p.oindex < p.index)
        obuf[out++] = stretch_to_sample(acc[p.oindex++], effp->clips);
    *osamp = out;
    return p.oindex >= p.index ? ZEF_EOF : ZEF_SUCCESS;
}

int stretch_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<stretch_priv>(effp);
    delete p.bufs;
    p.bufs = nullptr;
    return ZEF_SUCCESS;
}

zef_effect_handler_t const stretch_handler = {
    .name = "stretch",
    .usage = "factor [window fade shift fading]\n"
             "       (expansion, frame in ms, lin/..., unit<1.0, unit<0.5)\n"
             "       (defaults: 1.0 20 lin ...)",
    .flags = ZEF_EFF_LENGTH,
    .getopts = stretch_getopts,
    .start = stretch_start,
    .flow = stretch_flow,
    .drain = stretch_drain,
    .stop = stretch_stop,
    .priv_size = sizeof(stretch_priv),
};

} // namespace

zef_effect_handler_t const *zfi_stretch_effect_fn(void) { return &stretch_handler; }
