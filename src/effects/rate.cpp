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
#include <cstring>
#include <memory>
#include <type_traits>

namespace {

using zfi::rate::shared_filters;
using zfi::rate::stage;

constexpr double db_per_bit = 6.020599913279624; // 20 log10(2)
constexpr double rate_max_factor = 4096;         // either way; the filters grow with it

enum { RATE_ROLLOFF_NONE, RATE_ROLLOFF_SMALL, RATE_ROLLOFF_MEDIUM };

struct rate_converter {
    double factor = 1;
    uint64_t samples_in = 0, samples_out = 0;
    bool draining = false;
    uint64_t drain_target = 0; // the output's length once the input has ended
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

// What the options ask for, before the derivation turns it into settings.
struct rate_request {
    int quality = -1;            // 0..7 ("qlmghevu"), -1: not given
    double rej = 0;              // -R: stop-band rejection in dB, 0: not given
    double bw_3dB_pc = 0;        // -b or -s: 3 dB point in % of the lower Nyquist, 0: not given
    bool allow_aliasing = false; // -a
    bool anti_given = false;     // -A
};

// A rejection beyond these gives an accuracy the stage designer cannot meet
// (15 to 33 bits).
constexpr double rej_min = 15 * db_per_bit, rej_max = 33 * db_per_bit;

// Scans the options into p and r; false (after the failure message) on a
// bad one. g is left at the first argument after them.
bool rate_scan_options(zef_effect_t *effp, rate_priv &p, rate_request &r, zfi_getopt_t &g)
{
    static char const quality_letters[] = "qlmghevu";
    for (int c; (c = zfi_getopt(&g)) != -1;) {
        bool ok = true;
        switch (c) {
        case 'i':
            ok = zfi::option_number(effp, g.arg, "p->coef_interp", -1, 2, p.coef_interp);
            break;
        case 'c':
            ok = zfi::option_number(effp, g.arg, "p->max_coefs_size", 100, INT_MAX,
                                    p.max_coefs_size);
            break;
        case 'p':
            ok = zfi::option_number(effp, g.arg, "p->phase", 0, 100, p.phase);
            break;
        case 'b':
            ok = zfi::option_number(effp, g.arg, "bw_3dB_pc", 74, 99.7, r.bw_3dB_pc);
            break;
        case 'B':
            ok = zfi::option_number(effp, g.arg, "p->bw_0dB_pc", 53, 99.5, p.bw_0dB_pc);
            break;
        case 'A':
            ok =
                zfi::option_number(effp, g.arg, "p->anti_aliasing_pc", 85, 100, p.anti_aliasing_pc);
            r.anti_given = true;
            break;
        case 'Q':
            ok = zfi::option_number(effp, g.arg, "quality", 0, 7, r.quality);
            break;
        case 'R':
            ok = zfi::option_number(effp, g.arg, "rej", rej_min, rej_max, r.rej);
            break;
        case 'd':
            ok = zfi::option_number(effp, g.arg, "p->bit_depth", 15, 33, p.bit_depth);
            break;
        case 'M':
            p.phase = 0;
            break;
        case 'I':
            p.phase = 25;
            break;
        case 'L':
            p.phase = 50;
            break;
        case 's':
            r.bw_3dB_pc = 99;
            break;
        case 'a':
            r.allow_aliasing = true;
            break;
        case 'f':
            p.rolloff = RATE_ROLLOFF_NONE;
            break;
        case 't':
            p.hi_prec_clock = true;
            break;
        case 'n':
            p.no_small_int_opt = true;
            break;
        default:
            if (char const *q = c > 0 ? std::strchr(quality_letters, c) : nullptr) {
                r.quality = static_cast<int>(q - quality_letters);
                break;
            }
            zfi::fail(effp, "unknown option `-%c'", g.opt);
            ok = false;
        }
        if (!ok)
            return false;
    }
    return true;
}

// Turns the quality, rejection and bandwidths asked for into the accuracy,
// pass band and aliasing allowance of the filters.
int rate_derive(zef_effect_t *effp, rate_priv &p, rate_request r) noexcept
{
    if ((r.quality == 0 || r.quality == 1) &&
        (r.bw_3dB_pc || p.bw_0dB_pc || p.phase != 50 || r.allow_aliasing || r.rej || p.bit_depth ||
         r.anti_given))
        return zfi::fail(effp, "override options not allowed with this quality level");
    if (r.quality < 0 && !r.rej && !p.bit_depth)
        r.quality = 4, r.rej = 20 * db_per_bit, p.bit_depth = 20;
    if (r.rej)
        p.bit_depth = r.rej / db_per_bit;
    else if (r.quality < 0)
        r.rej = p.bit_depth * db_per_bit;
    else if (r.quality == 0)
        p.bit_depth = 0, r.rej = 0, p.rolloff = RATE_ROLLOFF_MEDIUM;
    else if (r.quality <= 2)
        p.bit_depth = 16, r.rej = 16 * db_per_bit, p.rolloff = RATE_ROLLOFF_MEDIUM;
    else
        p.bit_depth = 4 * r.quality + 4, r.rej = p.bit_depth * db_per_bit;

    // The 3 dB point lies this fraction of the transition band above the
    // 0 dB point, for filters of this rejection.
    double const k = (1.6e-06 * r.rej - 0.00075) * r.rej + 0.646;
    r.allow_aliasing |= r.anti_given;
    if (!r.bw_3dB_pc) {
        if (!p.bw_0dB_pc)
            p.bw_0dB_pc = r.quality == 1 ? 67.625 : 100 - 5 / k;
        else if (r.allow_aliasing && p.bw_0dB_pc < 74)
            return zfi::fail(effp, "minimum allowed bandwidth with aliasing is %g%%", 74.);
        r.bw_3dB_pc = 100 - k * (100 - p.bw_0dB_pc);
        p.from_0dB_pt = true;
    } else {
        if (p.bw_0dB_pc)
            return zfi::fail(effp, "conflicting bandwidth options");
        if (r.allow_aliasing && r.bw_3dB_pc < 85)
            return zfi::fail(effp, "minimum allowed 3dB bandwidth with aliasing is %g%%", 85.);
        p.bw_0dB_pc = 100 - (100 - r.bw_3dB_pc) / k;
    }
    if (!r.anti_given)
        p.anti_aliasing_pc = r.allow_aliasing ? r.bw_3dB_pc : 100;
    return ZEF_SUCCESS;
}

int rate_create(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<rate_priv>(effp);
    shared_filters *const shared = p.shared; // kept if options are given again
    p = rate_priv{};
    p.shared = shared;
    p.coef_interp = -1;
    p.rolloff = RATE_ROLLOFF_SMALL;
    p.phase = 50;
    p.max_coefs_size = 400;

    rate_request r;
    zfi_getopt_t g;
    zfi_getopt_init(argc, argv, "+i:c:b:B:A:p:Q:R:d:MILafnostqlmghevu", nullptr, 0, 1, &g);
    if (!rate_scan_options(effp, p, r, g))
        return zfi_usage(effp);
    if (rate_derive(effp, p, r) != ZEF_SUCCESS)
        return ZEF_EOF;

    int const rest = argc - g.ind;
    if (rest > 1)
        return zfi_usage(effp);
    if (rest == 1) {
        char *end = nullptr;
        double const rate = zfi_parse_frequency(argv[g.ind], &end);
        if (!(rate > 0) || !end || *end)
            return zfi_usage(effp);
        p.out_rate = rate;
        effp->out_signal.rate = rate;
    }
    if (!p.shared)
        p.shared = new shared_filters{};
    return ZEF_SUCCESS;
}

// ---- Converter set-up -----------------------------------------------------
// Ratios are input rate / output rate throughout: a stage that up-samples by
// L and down-samples by M changes the rate by L / M and is said to have the
// ratio M / L. Frequencies are in units of the lower Nyquist frequency of
// the stage's own input and output, unless said otherwise.

// The stages of one conversion, decided before any of them is built.
struct rate_plan {
    double factor; // input rate / output rate of the whole conversion
    double bits;   // accuracy in bits; 0: the cubic interpolator, no filter design
    // Stop-band attenuation the conversion as a whole must reach (dB): one
    // bit beyond the accuracy.
    double att;
    // Transition band below the lower Nyquist frequency: from the 0 dB point
    // up to it, as a fraction of it.
    double tbw0;
    // Stop-band edge of the DFT filters: 1 keeps the whole band free of
    // aliasing; above it (up to 1.15) aliases fold back only above
    // anti_aliasing_pc percent of the band.
    double Fs_a;
    // Filter class of the arbitrary stage, its offset within a group of six
    // rows of the polyphase filter table: with medium roll-off 0 (up-sampling
    // with a pass band of at most 67.625%) or 1; otherwise from the accuracy,
    // 2 + (bits - 17) / 4 rounded up (2 up to 17 bits, one more per 4 bits).
    int mode;
    bool upsample; // the output rate is above the input rate
    int shift;     // half-band decimators at the front, each halving the rate
    // Pre stage (DFT): up-samples by preL, down-samples by preM. preM 0: it
    // only up-samples, and its filter is the conversion's anti-aliasing
    // filter (cut-off at the output's Nyquist frequency).
    int preL, preM;
    // Arbitrary stage: ratio arbM / arbL. rational: the ratio is exact with
    // arbL exact phases (arbL at most the phase budget); otherwise arbL is 1
    // and arbM is approached by interpolated phases.
    double arbM;
    int arbL;
    bool rational;
    int postL, postM;                // post stage (DFT): up-sampling, down-sampling
    bool has_pre, has_arb, has_post; // those whose ratio is not 1
    int num_stages;                  // the decimators and those three
    // Attenuation of the arbitrary stage: one bit more than att where other
    // stages share the error budget.
    double attArb;
    // Attenuation of each of the other stages: attArb plus 20 log10 of their
    // number, so that their errors added together stay within it (att where
    // there is a single stage).
    double att2;
    // Narrowing of the pre stage's transition band where a post stage
    // follows and the bandwidth was given by its 3 dB point: the post stage's
    // own transition then overlaps the pre stage's pass band (1: none).
    double tbw_tighten;
};

// Splits factor into decimators, pre, arbitrary and post stages (shift,
// pre*, arb*, post*, rational, mode of the plan).
void rate_plan_ratios(rate_priv const &p, rate_plan &plan)
{
    double arbM = plan.factor;
    int mode = plan.mode, shift = 0, preL = 1, preM = 1, arbL = 1, postL = 1, postM = 1;
    bool upsample = false, rational = false;
    int const iOpt = !p.no_small_int_opt;
    for (;;) {
        // The most exact phases the arbitrary stage may have.
        int const maxL = p.coef_interp > 0 ? 1
                         : mode            ? 2048
                                : static_cast<int>(std::ceil(p.max_coefs_size * 1000. / 336));
        upsample = arbM < 1;
        for (int i = static_cast<int>(arbM * .5); i >>= 1; arbM *= .5, ++shift) {
        }
        preM = upsample || (arbM > 1.5 && arbM < 2);
        postM = 1 + (arbM > 1 && preM);
        arbM /= postM;
        preL = 1 + (!preM && arbM < 2) + (upsample && mode);
        arbM *= preL;

        // Is the arbitrary ratio's fraction t / i for some i up to maxL, as
        // closely as a 32-bit fraction tells?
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
        // The whole conversion as L / M in lowest terms (by 2).
        int64_t L = int64_t(preL) * arbL, M = static_cast<int64_t>(arbM * postM);
        if (!(L & 1) && !(M & 1))
            L >>= 1, M >>= 1;
        // Up-sampling by more than 4 (5 excepted) moves into a post stage
        // that up-samples by 4, 8, 16...; the rest is planned again.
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
        // A small exact ratio is done by the pre stage alone.
        if (rational && (std::max(L, M) <= 2 + 2 * iOpt || L * M < 6 * iOpt)) {
            preL = static_cast<int>(L), preM = static_cast<int>(M);
            arbM = arbL = postM = 1;
        }
        // An inexact ratio needs a class above 0: plan again with 1.
        if (!mode && !rational) {
            mode = 1;
            continue;
        }
        break;
    }
    plan.mode = mode, plan.upsample = upsample, plan.rational = rational, plan.shift = shift;
    plan.preL = preL, plan.preM = preM, plan.arbM = arbM, plan.arbL = arbL;
    plan.postL = postL, plan.postM = postM;
}

rate_plan rate_make_plan(rate_priv const &p, double factor)
{
    rate_plan plan{};
    plan.factor = factor;
    plan.bits = p.bit_depth;
    plan.att = (plan.bits + 1) * db_per_bit;
    plan.tbw0 = 1 - p.bw_0dB_pc / 100;
    plan.Fs_a = 2 - p.anti_aliasing_pc / 100;
    plan.mode = p.rolloff == RATE_ROLLOFF_MEDIUM
                    ? (factor > 1 || p.bw_0dB_pc > 67.625)
                    : static_cast<int>(std::ceil(2 + (plan.bits - 17) / 4));
    plan.shift = 0;
    plan.preL = plan.preM = plan.arbL = plan.postL = plan.postM = 1;
    plan.arbM = factor;
    if (plan.bits)
        rate_plan_ratios(p, plan);

    plan.has_pre = plan.preL * plan.preM != 1;
    plan.has_arb = plan.arbL * plan.arbM != 1;
    plan.has_post = plan.postL * plan.postM != 1;
    plan.num_stages = plan.shift + plan.has_pre + plan.has_arb + plan.has_post;
    plan.attArb = plan.att2 = plan.att;
    if (plan.num_stages > 1) {
        int n = plan.num_stages;
        if (plan.has_arb)
            plan.attArb = plan.att + db_per_bit, n = plan.num_stages - 1;
        plan.att2 = plan.attArb + 20 * std::log10(n);
    }

    plan.tbw_tighten = 1;
    if (plan.has_pre && plan.has_post && !p.from_0dB_pt) {
        double const att2 = plan.att2, tbw0 = plan.tbw0;
        double const kk = (1.6e-06 * att2 - 0.00075) * att2 + 0.646;
        double x = ((0.00021429 - 5.2083e-07 * att2) * att2 - 0.015863) * att2 + 3.95;
        x = att2 *
            std::pow((tbw0 - kk * tbw0) / (plan.postM / (plan.postL * factor) - 1 + tbw0), x);
        if (x > .035) {
            plan.tbw_tighten = ((0.0043074 - 0.00039121 * x) * x - 0.040009) * x + 1.0014;
            zfi::debug("rate", "x=%g tbw_tighten=%g", x, plan.tbw_tighten);
        }
    }
    return plan;
}

void rate_build_half_bands(rate_plan const &plan, stage *stages)
{
    int h = 0;
    while (h < 5 && zfi::rate::half_firs[h].att < plan.att2)
        ++h;
    auto const &f = zfi::rate::half_firs[h];
    for (int si = 0; si < plan.shift; ++si) {
        stage &s = stages[si];
        s.fn = f.fn;
        s.pre_post = 4 * f.num_coefs;
        s.pre = s.preload = 2 * f.num_coefs;
        s.out_in_ratio = .5;
    }
}

void rate_build_cubic(rate_plan const &plan, stage &s)
{
    s.fn = zfi::rate::cubic_stage_fn;
    s.step = static_cast<uint64_t>(plan.arbM * 4294967296.0 + .5);
    s.pre = s.preload = 1;
    s.pre_post = std::max(3, static_cast<int>(s.step >> 32));
    s.out_in_ratio = 4294967296.0 / static_cast<double>(s.step);
}

// The polyphase stage's filter: pass-band edge Fp and stop-band edge Fs,
// relative to the band Fn.
struct rate_poly_edges {
    double Fp, Fs, Fn;
};

// mult: the stage's output rate over its input rate, at most 1.
rate_poly_edges rate_poly_filter(rate_priv const &p, rate_plan const &plan, double mult)
{
    int const mode = plan.mode, preM = plan.preM;
    bool const upsample = plan.upsample;
    double const tbw0 = plan.tbw0;
    double Fn, dv, mf = 0, Fp = 0, Fs;
    bool fp_set = false;
    if (preM) {
        if (!upsample)
            Fn = plan.arbM / plan.arbL, dv = Fn;
        else
            Fn = 1, dv = .5;
        if (!mode)
            Fp = 1 - tbw0, Fs = 1, fp_set = true;
        else
            Fs = 1.5, mf = .5;
    } else
        Fn = 1, dv = .5, Fs = 2 - mult, mf = mult;
    if (!fp_set) {
        if (mode && p.rolloff == RATE_ROLLOFF_MEDIUM)
            Fp = preM ? .05 * mult + .1 : .5 * mult - .125;
        else
            Fp = (1 - tbw0) * mf;
    }
    if (p.rolloff == RATE_ROLLOFF_SMALL)
        Fp = Fs - (.973 + .00813 * plan.bits) * (Fs - .148 * dv - .852 * Fp);
    return {Fp, Fs, Fn};
}

// The polyphase stage: the number of phases and taps and the coefficient
// interpolation that keep its table within budget, the table (designed by
// the first instance) and the stage's clock.
void rate_build_poly(zef_effect_t *effp, rate_priv const &p, rate_plan const &plan, stage &s)
{
    double arbM = plan.arbM;
    int arbL = plan.arbL;
    bool rational = plan.rational;
    int const mode = plan.mode, preM = plan.preM;
    double const mult = plan.upsample ? 1 : arbL / arbM;
    int const row = 6 * (plan.upsample + !!preM) + mode - !plan.upsample;
    auto const &f = zfi::rate::poly_firs[row];
    rate_poly_edges const e = rate_poly_filter(p, plan, mult);
    int num_coefs = static_cast<int>(f.interp[0].number);
    bool const fixed_taps = num_coefs != 0;

    // i: the coefficient interpolation order tried, 0 for exact phases; a
    // table over budget moves on to the next.
    int i = std::max(p.coef_interp, int(!rational));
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
            zfi_design_lpf(e.Fp, e.Fs, -e.Fn, plan.attArb, &n0, kk, f.beta);
            num_coefs = n0 / kk + 1;
            num_coefs += (num_coefs & 1) && !preM;
        }
        if ((num_coefs & 1) && rational && (arbL & 1))
            phases <<= 1, arbL <<= 1, arbM *= 2;
        order = i + (i && mode > 4);
        size = size_t(order + 1) * size_t(num_coefs) * size_t(phases) * sizeof(double);
        if (!(p.coef_interp == -1 && i < 2 && f.interp[i + 1].fn &&
              size / 1000 > size_t(p.max_coefs_size)))
            break;
    }
    s.fn = zfi::rate::poly_kernel(f.interp[i].fn, num_coefs);
    s.pre_post = num_coefs - 1;
    s.preload = (num_coefs - 1) / 2;
    s.L = arbL;
    s.n = num_coefs;
    s.shared = p.shared;
    if (!p.shared->poly_fir_coefs) {
        int num_taps = num_coefs * phases - 1;
        double *h = zfi_design_lpf(e.Fp, e.Fs, e.Fn, plan.attArb, &num_taps, phases, f.beta);
        p.shared->poly_fir_coefs = zfi::rate::prepare_poly_coefs(h, num_coefs, phases, order);
        zfi_free(h);
        zfi::debug(effp, "fir_len=%i phases=%i coef_interp=%i size=%s", num_coefs, phases, order,
                   zfi_sigfigs3(static_cast<double>(size)));
    }
    double const at0 = (num_coefs & 1) ? .5 * arbL : 0;
    if (p.hi_prec_clock && mode > 1 && !rational) {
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

void rate_setup(zef_effect_t *effp, rate_priv const &p, rate_converter &c, double factor)
{
    assert(factor > 0);
    assert(!p.bit_depth || (15 <= p.bit_depth && p.bit_depth <= 33));
    assert(0 <= p.phase && p.phase <= 100);
    assert(53 <= p.bw_0dB_pc && p.bw_0dB_pc <= 100);
    assert(85 <= p.anti_aliasing_pc && p.anti_aliasing_pc <= 100);

    rate_plan const plan = rate_make_plan(p, factor);
    c.factor = factor;
    c.num_stages = plan.num_stages;
    c.stages = std::make_unique<stage[]>(size_t(c.num_stages) + 1);
    stage *const stages = c.stages.get();

    int si = plan.shift;
    rate_build_half_bands(plan, stages);
    if (plan.has_pre) {
        double const Fn = plan.preM ? std::max(plan.preL, plan.preM) : plan.arbM / plan.arbL;
        zfi::rate::dft_stage_init(p.shared, 0, 1 - plan.tbw0 * plan.tbw_tighten, plan.Fs_a, Fn,
                                  plan.att2, p.phase, &stages[si++], plan.preL,
                                  std::max(plan.preM, 1));
    }
    if (plan.has_arb && !plan.bits)
        rate_build_cubic(plan, stages[si++]);
    else if (plan.has_arb)
        rate_build_poly(effp, p, plan, stages[si++]);
    if (plan.has_post) {
        double const r = plan.upsample ? plan.postL * factor / plan.postM : 1;
        zfi::rate::dft_stage_init(p.shared, 1, 1 - (1 - r * (1 - plan.tbw0)) * plan.tbw_tighten,
                                  plan.Fs_a, std::max(plan.postL, plan.postM), plan.att2, p.phase,
                                  &stages[si++], plan.postL, plan.postM);
    }
    assert(si == c.num_stages);

    for (int i = 0; i <= c.num_stages; ++i) {
        stage &s = stages[i];
        s.queue.create(sizeof(double));
        if (i == c.num_stages)
            break;
        auto *z = static_cast<double *>(s.queue.reserve(size_t(s.preload)));
        std::fill(z, z + s.preload, 0.0);
        zfi::debug(effp, "%5i|%-5i preload=%i remL=%i", s.pre, s.pre_post - s.pre, s.preload,
                   s.remL);
    }
}

// ---- Operations -----------------------------------------------------------

int rate_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<rate_priv>(effp);
    double const out_rate = p.out_rate ? p.out_rate : effp->out_signal.rate;
    if (out_rate == effp->in_signal.rate)
        return ZEF_EFF_NOOP;
    // The filters' size and the work per sample grow with the ratio, and
    // the stages are planned in integers: rates further apart than this are
    // not served.
    double const factor = effp->in_signal.rate / out_rate;
    if (!(factor >= 1 / rate_max_factor && factor <= rate_max_factor))
        return zfi::fail(
            effp, "can't convert %gHz to %gHz: the rates may differ by a factor of %g at most",
            effp->in_signal.rate, out_rate, rate_max_factor);
    if (effp->in_signal.mult)
        *effp->in_signal.mult *= .705;
    effp->out_signal.rate = out_rate;
    effp->out_signal.channels = effp->in_signal.channels;
    auto conv = std::make_unique<rate_converter>();
    rate_setup(effp, p, *conv, factor);
    p.conv = conv.release();
    return ZEF_SUCCESS;
}

// The input samples that make about n output samples when up-sampling
// (at least one).
size_t rate_input_for(rate_converter const *c, size_t n)
{
    return std::max<size_t>(1, static_cast<size_t>(static_cast<double>(n) * c->factor));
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
    auto *c = zfi::priv<rate_priv>(effp).conv;
    size_t const room = *osamp, offered = *isamp;
    size_t done = 0, taken = 0;
    // Up-sampling takes only the input that fills the room left, so that a
    // step's work and memory stay bounded whatever the ratio; input is taken
    // until the room is filled or none is left.
    for (;;) {
        size_t n = room - done;
        rate_deliver(effp, c, obuf + done, &n);
        done += n;
        if (done == room || taken == offered)
            break;
        size_t take = offered - taken;
        if (c->factor < 1)
            take = std::min(take, rate_input_for(c, room - done));
        c->samples_in += take;
        zfi_load_samples(static_cast<double *>(c->input().reserve(take)), ibuf + taken, take);
        taken += take;
        c->run();
    }
    *isamp = taken;
    *osamp = done;
    return ZEF_SUCCESS;
}

int rate_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    auto *c = zfi::priv<rate_priv>(effp).conv;
    if (c->samples_in && !c->draining) {
        c->draining = true;
        c->drain_target =
            static_cast<uint64_t>(static_cast<double>(c->samples_in) / c->factor + .5);
    }
    if (c->draining) {
        // Silence flushes the filters, a step's worth at a time: each call
        // makes about as much output as it can hand on.
        while (c->samples_out + c->output().occupancy() < c->drain_target &&
               c->output().occupancy() < *osamp) {
            size_t const n =
                c->factor < 1 ? std::min<size_t>(1024, rate_input_for(c, *osamp)) : 1024;
            auto *z = static_cast<double *>(c->input().reserve(n));
            std::fill(z, z + n, 0.0);
            c->run();
        }
        if (c->samples_out + c->output().occupancy() > c->drain_target)
            c->output().trim_to(size_t(c->drain_target - c->samples_out));
    }
    rate_deliver(effp, c, obuf, osamp);
    return ZEF_SUCCESS;
}

int rate_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<rate_priv>(effp);
    delete p.conv;
    p.conv = nullptr;
    if (shared_filters *sh = p.shared) { // the first stop frees the shared filters
        for (auto &f : sh->dft)
            zfi_free(f.coefs);
        zfi_free(sh->poly_fir_coefs);
        *sh = shared_filters{};
    }
    return ZEF_SUCCESS;
}

int rate_kill(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<rate_priv>(effp);
    delete p.shared;
    p.shared = nullptr;
    return ZEF_SUCCESS;
}

char const rate_usage[] = "[-q|-l|-m|-h|-v] [override-options] RATE[k]\n"
                          "                    BAND-\n"
                          "     QUALITY        WIDTH  REJ dB   TYPICAL USE\n"
                          " -q  quick          n/a  ~30 @ Fs/4 playback on ancient hardware\n"
                          " -l  low            80%     100     playback on old hardware\n"
                          " -m  medium         95%     100     audio playback\n"
                          " -h  high (default) 95%     125     16-bit mastering (use with dither)\n"
                          " -v  very high      95%     175     24-bit mastering\n"
                          "              OVERRIDE OPTIONS (only with -m, -h, -v)\n"
                          " -M/-I/-L     Phase response = minimum/intermediate/linear(default)\n"
                          " -s           Steep filter (band-width = 99%)\n"
                          " -a           Allow aliasing above the pass-band\n"
                          " -b 74-99.7   Any band-width %\n"
                          " -p 0-100     Any phase response (0 = minimum, 25 = intermediate,\n"
                          "              50 = linear, 100 = maximum)";

zef_effect_handler_t const rate_handler = {
    .name = "rate",
    .usage = rate_usage,
    .flags = ZEF_EFF_RATE,
    .getopts = rate_create,
    .start = rate_start,
    .flow = rate_flow,
    .drain = rate_drain,
    .stop = rate_stop,
    .kill = rate_kill,
    .priv_size = sizeof(rate_priv),
};

} // namespace

zef_effect_handler_t const *zfi_rate_effect_fn(void) { return &rate_handler; }
