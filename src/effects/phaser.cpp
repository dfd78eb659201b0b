// phaser.cpp: "phaser gain-in gain-out delay decay speed [ -s | -t ]", a
// feedback delay line read at a position swept by a sine or triangle. One
// instance per channel.
#include "effects_i.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <type_traits>

namespace {

// Mixes each input sample with an earlier, decayed result whose age sweeps periodically. Option
// parsing leaves only settings in the private state; start turns them into two buffers sized from
// the input rate, and flow steps through both as rings, one place per sample. The ring positions
// are kept in the state, so the sweep carries on from one flow call to the next.
struct phaser_priv {
    double in_gain, out_gain, delay_ms, decay, mod_speed;
    zfi_wave_t modulation;
    double *delay_buf;
    size_t delay_buf_len, delay_pos;
    int32_t *mod_buf;
    size_t mod_buf_len, mod_pos;
};
static_assert(std::is_trivially_copyable_v<phaser_priv>);

int phaser_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<phaser_priv>(effp);
    p.in_gain = 0.4;
    p.out_gain = 0.74;
    p.delay_ms = 3;
    p.decay = 0.4;
    p.mod_speed = 0.5;
    p.modulation = ZFI_WAVE_SINE;
    std::span<char *> args(argv + 1, static_cast<size_t>(argc - 1));
    if (!zfi::take_number(effp, args, "in_gain", 0, 1, p.in_gain) ||
        !zfi::take_number(effp, args, "out_gain", 0, 1000000000, p.out_gain) ||
        !zfi::take_number(effp, args, "delay_ms", 0, 5, p.delay_ms) ||
        !zfi::take_number(effp, args, "decay", 0, 0.99, p.decay) ||
        !zfi::take_number(effp, args, "mod_speed", 0.1, 2, p.mod_speed))
        return zfi_usage(effp);
    if (!args.empty()) {
        if (!std::strcmp(args[0], "-s"))
            p.modulation = ZFI_WAVE_SINE;
        else if (!std::strcmp(args[0], "-t"))
            p.modulation = ZFI_WAVE_TRIANGLE;
        else
            return zfi_usage(effp);
        args = args.subspan(1);
    }
    if (p.in_gain > 1 - p.decay * p.decay)
        zfi::warn(effp, "warning: gain-in might cause clipping");
    // With a steady full-scale input the feedback sums to in_gain * (1 + decay + decay^2 + ...) =
    // in_gain / (1 - decay). The defaults give 0.4 / 0.6 = 0.67, below 1 / 0.74 = 1.35, so they
    // pass without a warning. The 0.99 limit on decay keeps the divisor above zero.
    if (p.in_gain / (1 - p.decay) > 1 / p.out_gain)
        zfi::warn(effp, "warning: gain-out might cause clipping");
    if (!args.empty())
        return zfi_usage(effp);
    return ZEF_SUCCESS;
}

int phaser_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<phaser_priv>(effp);
    double const rate = effp->in_signal.rate;
    // A delay of 0 still needs one place in the line to be read modulo.
    p.delay_buf_len = std::max<size_t>(1, size_t(p.delay_ms * 0.001 * rate + 0.5));
    // Zeroed, because flow reads places it has not written yet.
    p.delay_buf = static_cast<double *>(zfi_calloc(p.delay_buf_len, sizeof(double)));
    // One entry per sample of a full sweep: 88200 at 44100 Hz and a speed of 0.5.
    p.mod_buf_len = std::max<size_t>(1, size_t(rate / p.mod_speed + 0.5));
    p.mod_buf = static_cast<int32_t *>(zfi_malloc(p.mod_buf_len * sizeof(int32_t)));
    zfi_generate_wave_table(p.modulation, ZFI_DATA_INT, p.mod_buf, p.mod_buf_len, 1.0,
                            double(p.delay_buf_len), M_PI / 2);
    p.delay_pos = p.mod_pos = 0;
    effp->out_signal.length = ZEF_UNKNOWN_LEN;
    return ZEF_SUCCESS;
}

int phaser_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                size_t *osamp) noexcept
{
    auto &p = zfi::priv<phaser_priv>(effp);
    size_t const n = std::min(*isamp, *osamp);
    uint64_t clips = 0;
    for (size_t i = 0; i < n; ++i) {
        // delay_pos is still the place written last, so an offset m reads the result from
        // delay_buf_len + 1 - m samples ago. With 132 places, 1 reaches back 132 samples and 132
        // reaches back one.
        double const r =
            p.delay_buf[(p.delay_pos + size_t(p.mod_buf[p.mod_pos])) % p.delay_buf_len];
        p.mod_pos = (p.mod_pos + 1) % p.mod_buf_len;
        p.delay_pos = (p.delay_pos + 1) % p.delay_buf_len;
        double const v = ibuf[i] * p.in_gain + r * p.decay;
        // Stored before the output gain and the clipping, so neither enters the feedback.
        p.delay_buf[p.delay_pos] = v;
        obuf[i] = ZEF_ROUND_CLIP_COUNT(v * p.out_gain, clips);
    }
    effp->clips += clips;
    *isamp = *osamp = n;
    return ZEF_SUCCESS;
}

// Start overwrites both pointers, so each start needs its own stop or the earlier buffers leak.
int phaser_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<phaser_priv>(effp);
    zfi_free(p.delay_buf);
    zfi_free(p.mod_buf);
    p.delay_buf = nullptr;
    p.mod_buf = nullptr;
    return ZEF_SUCCESS;
}

zef_effect_handler_t const phaser_handler = {
    .name = "phaser",
    .usage = "gain-in gain-out delay decay speed [ -s | -t ]",
    .flags = ZEF_EFF_LENGTH | ZEF_EFF_GAIN,
    .getopts = phaser_getopts,
    .start = phaser_start,
    .flow = phaser_flow,
    .stop = phaser_stop,
    .priv_size = sizeof(phaser_priv),
};

} // namespace

zef_effect_handler_t const *zfi_phaser_effect_fn(void) { return &phaser_handler; }
