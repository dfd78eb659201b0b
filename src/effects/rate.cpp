// rate.cpp: "rate [-q|-l|-m|-h|-v] [override-options] RATE[k]", the
// resampler. A conversion is a chain of stages joined by sample queues:
// half-band decimators, a DFT "pre" filter with integer up/down-sampling,
// an arbitrary-ratio polyphase (or, at the lowest quality, cubic) stage and
// a DFT "post" filter. Every filter's delay is compensated, so the output
// has exactly round(length * out / in) samples aligned with the input.
#include "dsp.h"
#include "effects_i.h"
#include "rate_stages.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <type_traits>

namespace {

using zfi::rate::shared_filters;
using zfi::rate::stage;

constexpr double db_per_bit = 6.020599913279624; // 20 log10(2)

enum { RATE_ROLLOFF_NONE, RATE_ROLLOFF_SMALL, RATE_ROLLOFF_MEDIUM };

struct rate_converter {
    double factor = 1;
    uint64_t samples_in = 0, samples_out = 0;
    int num_stages = 0;
    std::unique_ptr<stage[]> stages; // num_stages + 1: the last holds the output queue

    zfi::fifo &input() { return stages[0].queue; }
    zfi::fifo &output() { return stages[size_t(num_stages)].queue; }
    void run()
    {
        for (int i = 0; i < num_stages; ++i)
            stages[size_t(i)].fn(&stages[size_t(i)], &stages[size_t(i) + 1].queue);
    }
};

struct rate_priv { // copied into each channel's instance
    double out_rate;
    int rolloff;
    int coef_interp;
    int max_coefs_size;
    double bit_depth;
    double phase;
    double bw_0dB_pc;
    double anti_aliasing_pc;
    bool hi_prec_clock;
    bool no_small_int_opt;
    bool from_0dB_pt;
    shared_filters *shared; // one for all instances, made by create
    rate_converter *conv;   // this instance's stages
};
static_assert(std::is_trivially_copyable_v<rate_priv>);

// ---- Options --------------------------------------------------------------

bool rate_option_number(zef_effect_t *effp, char const *arg, char const *name, double lo,
                        double hi, double &value)
{
    char *end = nullptr;
    double const d = arg ? std::strtod(arg, &end) : 0;
    if (!arg || end == arg || *end || !(d >= lo && d <= hi)) {
        zfi_fail("parameter `%s' must be between %g and %g", name, lo, hi);
        return false;
    }
    value = d;
    return true;
}

int rate_create(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto *p = static_cast<rate_priv *>(effp->priv);
    double rej = 0, bw_3dB_pc = 0, d;
    int quality = -1;
    bool allow_aliasing = false, anti_given = false;
    shared_filters *const shared = p->shared; // kept if options are given again
    *p = rate_priv{};
    p->shared = shared;
    p->coef_interp = -1;
    p->rolloff = RATE_ROLLOFF_SMALL;
    p->phase = 50;
    p->max_coefs_size = 400;

    // A rejection beyond these gives an accuracy the stage designer cannot
    // meet (15 to 33 bits).
    double const rej_min = 15 * db_per_bit, rej_max = 33 * db_per_bit;
    static char const quality_letters[] = "qlmghevu";

    zfi_getopt_t g;
    zfi_getopt_init(argc, argv, "+i:c:b:B:A:p:Q:R:d:MILafnostqlmghevu", nullptr, 0, 1, &g);
    for (int c; (c = zfi_getopt(&g)) != -1;) {
        switch (c) {
        case 'i':
            if (!rate_option_number(effp, g.arg, "p->coef_interp", -1, 2, d))
                return zfi_usage(effp);
            p->coef_interp = static_cast<int>(d);
            break;
        case 'c':
            if (!rate_option_number(effp, g.arg, "p->max_coefs_size", 100, INT_MAX, d))
                return zfi_usage(effp);
            p->max_coefs_size = static_cast<int>(d);
            break;
        case 'p':
            if (!rate_option_number(effp, g.arg, "p->phase", 0, 100, p->phase))
                return zfi_usage(effp);
            break;
        case 'b':
            if (!rate_option_number(effp, g.arg, "bw_3dB_pc", 74, 99.7, bw_3dB_pc))
                return zfi_usage(effp);
            break;
        case 'B':
            if (!rate_option_number(effp, g.arg, "p->bw_0dB_pc", 53, 99.5, p->bw_0dB_pc))
                return zfi_usage(effp);
            break;
        case 'A':
            if (!rate_option_number(effp, g.arg, "p->anti_aliasing_pc", 85, 100,
                                    p->anti_aliasing_pc))
                return zfi_usage(effp);
            anti_given = true;
            break;
        case 'Q':
            if (!rate_option_number(effp, g.arg, "quality", 0, 7, d))
                return zfi_usage(effp);
            quality = static_cast<int>(d);
            break;
        case 'R':
            if (!rate_option_number(effp, g.arg, "rej", rej_min, rej_max, rej))
                return zfi_usage(effp);
            break;
        case 'd':
            if (!rate_option_number(effp, g.arg, "p->bit_depth", 15, 33, p->bit_depth))
                return zfi_usage(effp);
            break;
        case 'M': p->phase = 0; break;
        case 'I': p->phase = 25; break;
        case 'L': p->phase = 50; break;
        case 's': bw_3dB_pc = 99; break;
        case 'a': allow_aliasing = true; break;
        case 'f': p->rolloff = RATE_ROLLOFF_NONE; break;
        case 't': p->hi_prec_clock = true; break;
        case 'n': p->no_small_int_opt = true; break;
        default:
            if (char const *q = c > 0 ? std::strchr(quality_letters, c) : nullptr) {
                quality = static_cast<int>(q - quality_letters);
                break;
            }
            zfi_fail("unknown option `-%c'", g.opt);
            return zfi_usage(effp);
        }
    }

    if ((quality == 0 || quality == 1) &&
        (bw_3dB_pc || p->bw_0dB_pc || p->phase != 50 || allow_aliasing || rej || p->bit_depth ||
         anti_given)) {
        zfi_fail("override options not allowed with this quality level");
        return ZEF_EOF;
    }
    if (quality < 0 && !rej && !p->bit_depth)
        quality = 4, rej = 20 * db_per_bit, p->bit_depth = 20;
    if (rej)
        p->bit_depth = rej / db_per_bit;
    else if (quality < 0)
        rej = p->bit_depth * db_per_bit;
    else if (quality == 0)
        p->bit_depth = 0, rej = 0, p->rolloff = RATE_ROLLOFF_MEDIUM;
    else if (quality <= 2)
        p->bit_depth = 16, rej = 16 * db_per_bit, p->rolloff = RATE_ROLLOFF_MEDIUM;
    else
        p->bit_depth = 4 * quality + 4, rej = p->bit_depth * db_per_bit;

    double const k = (1.6e-06 * rej - 0.00075) * rej + 0.646;
    allow_aliasing |= anti_given;
    if (!bw_3dB_pc) {
        if (!p->bw_0dB_pc)
            p->bw_0dB_pc = quality == 1 ? 67.625 : 100 - 5 / k;
        else if (allow_aliasing && p->bw_0dB_pc < 74) {
            zfi_fail("minimum allowed bandwidth with aliasing is %g%%", 74.);
            return ZEF_EOF;
        }
        bw_3dB_pc = 100 - k * (100 - p->bw_0dB_pc);
        p->from_0dB_pt = true;
    } else {
        if (p->bw_0dB_pc) {
            zfi_fail("conflicting bandwidth options");
            return ZEF_EOF;
        }
        if (allow_aliasing && bw_3dB_pc < 85) {
            zfi_fail("minimum allowed 3dB bandwidth with aliasing is %g%%", 85.);
            return ZEF_EOF;
        }
        p->bw_0dB_pc = 100 - (100 - bw_3dB_pc) / k;
    }
    if (!anti_given)
        p->anti_aliasing_pc = allow_aliasing ? bw_3dB_pc : 100;

    int const rest = argc - g.ind;
    if (rest > 1)
        return zfi_usage(effp);
    if (rest == 1) {
        char *end = nullptr;
        double const rate = zfi_parse_frequency(argv[g.ind], &end);
        if (!(rate > 0) || !end || *end)
            return zfi_usage(effp);
        p->out_rate = rate;
        effp->out_signal.rate = rate;
    }
    if (!p->shared)
        p->shared = new shared_filters{};
    return ZEF_SUCCESS;
}

// ---- Converter set-up -----------------------------------------------------

void rate_setup(zef_effect_t *effp, rate_priv const *p, rate_converter *c, double factor)
{
    double const bits = p->bit_depth, phase = p->phase;
    double const bw_0dB_pc = p->bw_0dB_pc, anti_aliasing_pc = p->anti_aliasing_pc;
    assert(factor > 0);
    assert(!bits || (15 <= bits && bits <= 33));
    assert(0 <= phase && phase <= 100);
    assert(53 <= bw_0dB_pc && bw_0dB_pc <= 100);
    assert(85 <= anti_aliasing_pc && anti_aliasing_pc <= 100);

    double const att = (bits + 1) * db_per_bit;
    double const tbw0 = 1 - bw_0dB_pc / 100, Fs_a = 2 - anti_aliasing_pc / 100;
    double arbM = factor, tbw_tighten = 1, attArb = att, att2 = att;
    int const rolloff = p->rolloff;
    int mode = rolloff == RATE_ROLLOFF_MEDIUM ? (factor > 1 || bw_0dB_pc > 67.625)
                                              : static_cast<int>(std::ceil(2 + (bits - 17) / 4));
    int shift = 0, preL = 1, preM = 1, arbL = 1, postL = 1, postM = 1;
    bool upsample = false, rational = false;
    int const iOpt = !p->no_small_int_opt;
    c->factor = factor;

    if (bits)
        for (;;) {
            int const maxL = p->coef_interp > 0 ? 1
                             : mode            ? 2048
                                               : static_cast<int>(std::ceil(p->max_coefs_size * 1000. / 336));
            upsample = arbM < 1;
            for (int i = static_cast<int>(arbM * .5); i >>= 1; arbM *= .5, ++shift) {
            }
            preM = upsample || (arbM > 1.5 && arbM < 2);
            postM = 1 + (arbM > 1 && preM);
            arbM /= postM;
            preL = 1 + (!preM && arbM < 2) + (upsample && mode);
            arbM *= preL;

            double const frac = arbM - std::trunc(arbM);
            rational = frac == 0;
            if (!rational) {
                double const scaled = frac * 4294967296.0;
                auto const u = static_cast<uint32_t>(static_cast<uint64_t>(scaled + .5));
                double const epsilon = std::fabs(u / scaled - 1);
                for (int i = 1; i <= maxL && !rational; ++i) {
                    double const d = frac * i;
                    int const t = static_cast<int>(d + .5);
                    if (std::fabs(t / d - 1) <= epsilon) {
                        rational = true;
                        if (t == i) {
                            arbM = std::ceil(arbM);
                            if (arbM > 2)
                                ++shift, arbM /= 2;
                        } else {
                            arbM = i * std::trunc(arbM) + t;
                            arbL = i;
                        }
                    }
                }
            }
            int64_t L = int64_t(preL) * arbL, M = static_cast<int64_t>(arbM * postM);
            if (!(L & 1) && !(M & 1))
                L >>= 1, M >>= 1;
            double const d = double(preL) * arbL / arbM;
            if (iOpt && postL == 1 && d > 4 && d != 5) {
                postL = 4;
                for (int i = static_cast<int>(d / 16); i >>= 1; postL <<= 1) {
                }
                arbM = arbM * postL / arbL / preL;
                arbL = 1;
                if (!mode)
                    mode = 1;
                continue;
            }
            if (rational && (std::max(L, M) <= 2 + 2 * iOpt || L * M < 6 * iOpt)) {
                preL = static_cast<int>(L), preM = static_cast<int>(M);
                arbM = arbL = postM = 1;
            }
            if (!mode && !rational) {
                mode = 1;
                continue;
            }
            break;
        }

    bool const has_pre = preL * preM != 1, has_arb = arbL * arbM != 1,
               has_post = postL * postM != 1;
    c->num_stages = shift + has_pre + has_arb + has_post;
    c->stages = std::make_unique<stage[]>(size_t(c->num_stages) + 1);
    if (c->num_stages > 1) {
        int n = c->num_stages;
        if (has_arb)
            attArb = att + db_per_bit, n = c->num_stages - 1;
        att2 = attArb + 20 * std::log10(n);
    }

    int si = 0;
    if (shift) {
        int h = 0;
        while (h < 5 && zfi::rate::half_firs[h].att < att2)
            ++h;
        auto const &f = zfi::rate::half_firs[h];
        for (; si < shift; ++si) {
            stage &s = c->stages[size_t(si)];
            s.fn = f.fn;
            s.pre_post = 4 * f.num_coefs;
            s.pre = s.preload = 2 * f.num_coefs;
            s.out_in_ratio = .5;
        }
    }

    if (has_pre && has_post && !p->from_0dB_pt) {
        double const kk = (1.6e-06 * att2 - 0.00075) * att2 + 0.646;
        double x = ((0.00021429 - 5.2083e-07 * att2) * att2 - 0.015863) * att2 + 3.95;
        x = att2 * std::pow((tbw0 - kk * tbw0) / (postM / (postL * factor) - 1 + tbw0), x);
        if (x > .035) {
            tbw_tighten = ((0.0043074 - 0.00039121 * x) * x - 0.040009) * x + 1.0014;
            zfi_debug("x=%g tbw_tighten=%g", x, tbw_tighten);
        }
    }

    if (has_pre) {
        double const Fn = preM ? std::max(preL, preM) : arbM / arbL;
        zfi::rate::dft_stage_init(p->shared, 0, 1 - tbw0 * tbw_tighten, Fs_a, Fn, att2, phase,
                                  &c->stages[size_t(si++)], preL, std::max(preM, 1));
    }

    if (has_arb && !bits) {
        stage &s = c->stages[size_t(si++)];
        s.fn = zfi::rate::cubic_stage_fn;
        s.step = static_cast<uint64_t>(arbM * 4294967296.0 + .5);
        s.pre = s.preload = 1;
        s.pre_post = std::max(3, static_cast<int>(s.step >> 32));
        s.out_in_ratio = 4294967296.0 / static_cast<double>(s.step);
    } else if (has_arb) {
        stage &s = c->stages[size_t(si++)];
        double const mult = upsample ? 1 : arbL / arbM;
        int const row = 6 * (upsample + !!preM) + mode - !upsample;
        auto const &f = zfi::rate::poly_firs[row];
        int num_coefs = static_cast<int>(f.interp[0].number);
        bool const fixed_taps = num_coefs != 0;
        double Fn, dv, mf = 0, Fp = 0, Fs;
        bool fp_set = false;
        if (preM) {
            if (!upsample)
                Fn = arbM / arbL, dv = Fn;
            else
                Fn = 1, dv = .5;
            if (!mode)
                Fp = 1 - tbw0, Fs = 1, fp_set = true;
            else
                Fs = 1.5, mf = .5;
        } else
            Fn = 1, dv = .5, Fs = 2 - mult, mf = mult;
        if (!fp_set) {
            if (mode && rolloff == RATE_ROLLOFF_MEDIUM)
                Fp = preM ? .05 * mult + .1 : .5 * mult - .125;
            else
                Fp = (1 - tbw0) * mf;
        }
        if (rolloff == RATE_ROLLOFF_SMALL)
            Fp = Fs - (.973 + .00813 * bits) * (Fs - .148 * dv - .852 * Fp);

        int i = std::max(p->coef_interp, int(!rational));
        int phases = 1, order = 0;
        size_t size = 0;
        for (;; ++i) {
            if (i > 0)
                arbM /= arbL, arbL = 1, rational = false;
            s.phase_bits =
                i > 0 ? static_cast<int>(std::ceil(std::log2(mult) + f.interp[i].number)) : 0;
            phases = rational ? arbL : 1 << s.phase_bits;
            if (!fixed_taps) {
                int n0 = 0;
                int const kk = std::max(phases, 19);
                zfi_design_lpf(Fp, Fs, -Fn, attArb, &n0, kk, f.beta);
                num_coefs = n0 / kk + 1;
                num_coefs += (num_coefs & 1) && !preM;
            }
            if ((num_coefs & 1) && rational && (arbL & 1))
                phases <<= 1, arbL <<= 1, arbM *= 2;
            order = i + (i && mode > 4);
            size = size_t(order + 1) * size_t(num_coefs) * size_t(phases) * sizeof(double);
            if (!(p->coef_interp == -1 && i < 2 && f.interp[i + 1].fn &&
                  size / 1000 > size_t(p->max_coefs_size)))
                break;
        }
        s.fn = zfi::rate::poly_kernel(f.interp[i].fn, num_coefs);
        s.pre_post = num_coefs - 1;
        s.preload = (num_coefs - 1) / 2;
        s.L = arbL;
        s.n = num_coefs;
        s.shared = p->shared;
        if (!p->shared->poly_fir_coefs) {
            int num_taps = num_coefs * phases - 1;
            double *h = zfi_design_lpf(Fp, Fs, Fn, attArb, &num_taps, phases, f.beta);
            p->shared->poly_fir_coefs =
                zfi::rate::prepare_poly_coefs(h, num_coefs, phases, order);
            zfi_free(h);
            zfi_debug("fir_len=%i phases=%i coef_interp=%i size=%s", num_coefs, phases, order,
                      zfi_sigfigs3(static_cast<double>(size)));
        }
        double const at0 = (num_coefs & 1) ? .5 * arbL : 0;
        if (p->hi_prec_clock && mode > 1 && !rational) {
            s.use_hi_prec_clock = true;
            s.at_hp = at0;
            s.step_hp = arbM;
            s.out_in_ratio = arbL / arbM;
        } else {
            s.at = static_cast<uint64_t>(at0 * 4294967296.0 + .5);
            s.step = static_cast<uint64_t>(arbM * 4294967296.0 + .5);
            s.out_in_ratio = 4294967296.0 * arbL / static_cast<double>(s.step);
        }
    }

    if (has_post) {
        double const r = upsample ? postL * factor / postM : 1;
        zfi::rate::dft_stage_init(p->shared, 1, 1 - (1 - r * (1 - tbw0)) * tbw_tighten, Fs_a,
                                  std::max(postL, postM), att2, phase, &c->stages[size_t(si++)],
                                  postL, postM);
    }
    assert(si == c->num_stages);

    for (int i = 0; i <= c->num_stages; ++i) {
        stage &s = c->stages[size_t(i)];
        s.queue.create(sizeof(double));
        if (i == c->num_stages)
            break;
        auto *z = static_cast<double *>(s.queue.reserve(size_t(s.preload)));
        std::fill(z, z + s.preload, 0.0);
        zfi_debug("%5i|%-5i preload=%i remL=%i", s.pre, s.pre_post - s.pre, s.preload, s.remL);
    }
}

// ---- Operations -----------------------------------------------------------

int rate_start(zef_effect_t *effp) noexcept
{
    auto *p = static_cast<rate_priv *>(effp->priv);
    double const out_rate = p->out_rate ? p->out_rate : effp->out_signal.rate;
    if (out_rate == effp->in_signal.rate)
        return ZEF_EFF_NOOP;
    // The stage planner counts in int: beyond a ratio of 2^20 either way
    // its sizes overflow (and each input sample would make a million).
    double const factor = effp->in_signal.rate / out_rate;
    if (!(factor >= 0x1p-20 && factor <= 0x1p20))
        return zfi::fail(effp, "cannot convert %gHz to %gHz: the ratio is beyond 2^20",
                         effp->in_signal.rate, out_rate);
    if (effp->in_signal.mult)
        *effp->in_signal.mult *= .705;
    effp->out_signal.rate = out_rate;
    effp->out_signal.channels = effp->in_signal.channels;
    auto conv = std::make_unique<rate_converter>();
    rate_setup(effp, p, conv.get(), factor);
    p->conv = conv.release();
    return ZEF_SUCCESS;
}

void rate_deliver(zef_effect_t *effp, rate_converter *c, zef_sample_t *obuf, size_t *osamp)
{
    zfi::fifo &out = c->output();
    size_t const n = std::min(*osamp, out.occupancy());
    zfi_save_samples(obuf, static_cast<double const *>(out.read(n)), n, &effp->clips);
    c->samples_out += n;
    *osamp = n;
}

int rate_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
              size_t *osamp) noexcept
{
    auto *c = static_cast<rate_priv *>(effp->priv)->conv;
    size_t const room = *osamp;
    rate_deliver(effp, c, obuf, osamp);
    if (!*isamp || *osamp == room) {
        *isamp = 0;
        return ZEF_SUCCESS;
    }
    c->samples_in += *isamp;
    zfi_load_samples(static_cast<double *>(c->input().reserve(*isamp)), ibuf, *isamp);
    c->run();
    return ZEF_SUCCESS;
}

int rate_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    auto *c = static_cast<rate_priv *>(effp->priv)->conv;
    if (c->samples_in) {
        uint64_t const expected =
            static_cast<uint64_t>(static_cast<double>(c->samples_in) / c->factor + .5);
        while (c->samples_out + c->output().occupancy() < expected) {
            auto *z = static_cast<double *>(c->input().reserve(1024));
            std::fill(z, z + 1024, 0.0);
            c->samples_in += 1024;
            c->run();
        }
        c->output().trim_to(size_t(expected - c->samples_out));
        c->samples_in = 0;
    }
    rate_deliver(effp, c, obuf, osamp);
    return ZEF_SUCCESS;
}

int rate_stop(zef_effect_t *effp) noexcept
{
    auto *p = static_cast<rate_priv *>(effp->priv);
    delete p->conv;
    p->conv = nullptr;
    if (shared_filters *sh = p->shared) { // the first stop frees the shared filters
        for (auto &f : sh->dft)
            zfi_free(f.coefs);
        zfi_free(sh->poly_fir_coefs);
        *sh = shared_filters{};
    }
    return ZEF_SUCCESS;
}

int rate_kill(zef_effect_t *effp) noexcept
{
    auto *p = static_cast<rate_priv *>(effp->priv);
    delete p->shared;
    p->shared = nullptr;
    return ZEF_SUCCESS;
}

char const *const rate_usage_lines[] = {
    "[-q|-l|-m|-h|-v] [override-options] RATE[k]",
    "                    BAND-",
    "     QUALITY        WIDTH  REJ dB   TYPICAL USE",
    " -q  quick          n/a  ~30 @ Fs/4 playback on ancient hardware",
    " -l  low            80%     100     playback on old hardware",
    " -m  medium         95%     100     audio playback",
    " -h  high (default) 95%     125     16-bit mastering (use with dither)",
    " -v  very high      95%     175     24-bit mastering",
    "              OVERRIDE OPTIONS (only with -m, -h, -v)",
    " -M/-I/-L     Phase response = minimum/intermediate/linear(default)",
    " -s           Steep filter (band-width = 99%)",
    " -a           Allow aliasing above the pass-band",
    " -b 74-99.7   Any band-width %",
    " -p 0-100     Any phase response (0 = minimum, 25 = intermediate,",
    "              50 = linear, 100 = maximum)",
};

} // namespace

zef_effect_handler_t const *zfi_rate_effect_fn(void)
{
    static char *usage;
    static zef_effect_handler_t handler = {
        .name = "rate",
        .usage = nullptr,
        .flags = ZEF_EFF_RATE,
        .getopts = rate_create,
        .start = rate_start,
        .flow = rate_flow,
        .drain = rate_drain,
        .stop = rate_stop,
        .kill = rate_kill,
        .priv_size = sizeof(rate_priv),
    };
    handler.usage = zfi_usage_lines(&usage, rate_usage_lines,
                                    sizeof rate_usage_lines / sizeof *rate_usage_lines);
    return &handler;
}
