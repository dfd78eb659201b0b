// upsample.cpp: "upsample [factor]" writes factor - 1 zero samples after
// every input sample and "downsample [factor]" keeps every factor-th
// sample, each changing the rate by the factor without any filtering.
#include "effects_i.h"

#include <span>
#include <type_traits>

namespace {

// Both effects share one state and one option parser and differ in their start and flow functions.
// The parser stores the factor, start derives the output rate from it and clears pos, and flow
// carries pos from call to call, so the pattern of samples does not depend on how the input is cut
// into buffers.
struct updown_priv {
    unsigned factor;
    unsigned pos; // upsample: place in the cycle; downsample: samples still to skip
};
static_assert(std::is_trivially_copyable_v<updown_priv>);

int updown_create(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<updown_priv>(effp);
    p.factor = 2;
    std::span<char *> args(argv + 1, size_t(argc - 1));
    // The first letter of the handler's name picks the upper limit, so renaming either effect can
    // change its range.
    double const hi = effp->handler.name[0] == 'u' ? 256 : 16384;
    if (!zfi::take_number(effp, args, "factor", 1, hi, p.factor) || !args.empty())
        return zfi_usage(effp);
    return ZEF_SUCCESS;
}

int upsample_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<updown_priv>(effp);
    effp->out_signal.rate = effp->in_signal.rate * p.factor;
    p.pos = 0;
    // A factor of 1 has to be dropped here: upsample_flow sets pos to 1 after each copied sample
    // and would still write a zero.
    return p.factor == 1 ? int(ZEF_EFF_NOOP) : int(ZEF_SUCCESS);
}

int downsample_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<updown_priv>(effp);
    effp->out_signal.rate = effp->in_signal.rate / p.factor;
    p.pos = 0;
    return p.factor == 1 ? int(ZEF_EFF_NOOP) : int(ZEF_SUCCESS);
}

int upsample_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                  size_t *osamp) noexcept
{
    auto &p = zfi::priv<updown_priv>(effp);
    size_t i = 0, o = 0;
    for (; o < *osamp; ++o) {
        // Zeros still owed go out before new input is taken, even when *isamp is 0. With factor 3,
        // pos runs 0, 1, 2 and back to 0.
        if (p.pos) {
            obuf[o] = 0;
            p.pos = (p.pos + 1) % p.factor;
        } else if (i < *isamp) {
            obuf[o] = ibuf[i++];
            p.pos = 1;
        } else
            break;
    }
    *isamp = i;
    *osamp = o;
    return ZEF_SUCCESS;
}

int downsample_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                    size_t *osamp) noexcept
{
    auto &p = zfi::priv<updown_priv>(effp);
    size_t const n = *isamp;
    size_t i = std::min<size_t>(p.pos, n), o = 0;
    p.pos -= unsigned(i);
    while (o < *osamp && i < n) {
        obuf[o++] = ibuf[i];
        size_t const left = n - i; // this sample and those after it
        // The unfinished part of the step is carried over. With factor 4 and 10 samples, 0, 4 and
        // 8 are kept; at 8, left is 2, so pos becomes 2 and the next call skips two samples to
        // reach 12.
        if (left < p.factor) {
            p.pos = unsigned(p.factor - left);
            i = n;
            break;
        }
        i += p.factor;
    }
    *isamp = i;
    *osamp = o;
    return ZEF_SUCCESS;
}

zef_effect_handler_t const upsample_handler = {
    .name = "upsample",
    .usage = "[factor (2)]",
    .flags = ZEF_EFF_RATE | ZEF_EFF_KEEPS_VALUES,
    .getopts = updown_create,
    .start = upsample_start,
    .flow = upsample_flow,
    .priv_size = sizeof(updown_priv),
};

zef_effect_handler_t const downsample_handler = {
    .name = "downsample",
    .usage = "[factor (2)]",
    .flags = ZEF_EFF_RATE | ZEF_EFF_KEEPS_VALUES,
    .getopts = updown_create,
    .start = downsample_start,
    .flow = downsample_flow,
    .priv_size = sizeof(updown_priv),
};

} // namespace

zef_effect_handler_t const *zfi_upsample_effect_fn(void) { return &upsample_handler; }
zef_effect_handler_t const *zfi_downsample_effect_fn(void) { return &downsample_handler; }
