// dither.cpp: "dither [-S|-s|-f filter] [-a] [-p precision]", reduces the
// sample precision to a target number of bits while adding triangular
// (TPDF) dither noise, plain, sloped (high-passed) or spectrally shaped by
// error feedback through one of a set of published noise-shaping filters.
// At 1 bit the sigma-delta modulator does the work. With -a the effect
// passes samples untouched while their bits below the target are all zero.
#include "effects_i.h"
#include "sdm.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <type_traits>

namespace {

// Shape_none is 0, so a zeroed private area means no shaping.
enum dither_shape {
    Shape_none,
    Shape_lipshitz,
    Shape_fweighted,
    Shape_modified_eweighted,
    Shape_improved_eweighted,
    Shape_gesemann,
    Shape_shibata,
    Shape_low_shibata,
    Shape_high_shibata,
};

// Used both ways: dither_getopts looks a name up, and dither_start turns a value back into text
// for its warning. The null entry ends the table.
zfi_enum_item const dither_shape_names[] = {
    {"none", Shape_none},
    {"lipshitz", Shape_lipshitz},
    {"f-weighted", Shape_fweighted},
    {"modified-e-weighted", Shape_modified_eweighted},
    {"improved-e-weighted", Shape_improved_eweighted},
    {"gesemann", Shape_gesemann},
    {"shibata", Shape_shibata},
    {"low-shibata", Shape_low_shibata},
    {"high-shibata", Shape_high_shibata},
    {nullptr, 0},
};

// ---- Noise-shaping filters ------------------------------------------------

double const lip44[] = {2.033, -2.165, 1.959, -1.59, 0.6149};
double const fwe44[] = {2.412, -3.37, 3.937, -4.174, 3.353, -2.205, 1.281, -0.569, 0.0847};
double const mew44[] = {1.662,   -1.263,  0.4827,   -0.2913, 0.1268,
                        -0.1124, 0.03252, -0.01265, -0.03524};
double const iew44[] = {2.847, -4.685, 6.214, -7.184, 6.639, -5.032, 3.263, -1.632, 0.4191};
// IIR: b coefficients, then a.
double const ges48[] = {2.2374, -0.7339, -0.1251, -0.6033, 0.903, 0.0116, -0.5853, -0.2571};
double const ges44[] = {2.2061, -0.4706, -0.2534, -0.6214, 1.0587, 0.0676, -0.6054, -0.2738};
// The Shibata designs are single-precision values.
double const shi48[] = {2.872073f,   -5.041323f,   6.2442994f,   -5.8483987f,
                        3.7067542f,  -1.0495119f,  -1.1830237f,  2.1126792f,
                        -1.9094532f, 0.99913085f,  -0.17090806f, -0.32615602f,
                        0.39127645f, -0.26876462f, 0.097676106f, -0.023473846f};
double const shi44[] = {2.6773198f,  -4.8308926f, 6.5701103f,   -7.4572015f, 6.7263274f,
                        -4.848165f,  2.041209f,   0.7006359f,   -2.9537566f, 4.0800385f,
                        -4.1845217f, 3.3311813f,  -2.1179926f,  0.879303f,   -0.031759147f,
                        -0.4238279f, 0.47882104f, -0.35490814f, 0.17496839f, -0.06090817f};
double const shi38[] = {1.6335993f,   -2.2615492f, 2.407703f,    -2.6341717f,
                        2.1440363f,   -1.8153259f, 1.0816225f,   -0.70302653f,
                        0.15991993f,  0.04154952f, -0.29416576f, 0.25183168f,
                        -0.27766478f, 0.15785404f, -0.10165894f, 0.016833892f};
double const shi32[] = {0.8211855f,   -1.0063692f,  0.62341964f,  -1.0447187f,  0.6453251f,
                        -0.8761513f,  0.52219754f,  -0.67434263f, 0.44954318f,  -0.525575f,
                        0.345673f,    -0.39618203f, 0.2679176f,   -0.28936097f, 0.18837653f,
                        -0.19097309f, 0.1043136f,   -0.10633845f, 0.04683222f,  -0.039653312f};
double const shi22[] = {0.056581054f,  -0.56956905f,  -0.40727735f,  -0.3387029f,   -0.29810554f,
                        -0.19039162f,  -0.16510022f,  -0.1346816f,   -0.09663377f,  -0.08104913f,
                        -0.06495306f,  -0.05445909f,  -0.043378707f, -0.036600143f, -0.026256965f,
                        -0.018786207f, -0.013387726f, -0.009098323f, -0.002658591f, -0.000420833f};
double const shi16[] = {-0.37251133f, -0.81423575f,  -0.55010957f,  -0.47405767f, -0.32624707f,
                        -0.31617665f, -0.22863673f,  -0.22916608f,  -0.19565617f, -0.18160105f,
                        -0.15423152f, -0.14104481f,  -0.11844277f,  -0.09758309f, -0.0764936f,
                        -0.06810692f, -0.041881654f, -0.036922425f, -0.01936404f, -0.014994368f};
double const shi11[] = {-0.92642283f, -0.9869599f,   -0.6311563f,  -0.51966935f,  -0.39738873f,
                        -0.35679302f, -0.29720727f,  -0.26310477f, -0.21719356f,  -0.18561815f,
                        -0.15404847f, -0.12687472f,  -0.10339746f, -0.08368863f,  -0.058756825f,
                        -0.04689367f, -0.027950937f, -0.02074061f, -0.009366453f, -0.006026016f};
double const shi08[] = {-1.2028633f,  -0.941031f,    -0.67878556f, -0.5765002f,   -0.50004476f,
                        -0.44349346f, -0.37833768f,  -0.34028724f, -0.2941309f,   -0.24994957f,
                        -0.21715601f, -0.18792112f,  -0.15268312f, -0.12135543f,  -0.09961063f,
                        -0.07527361f, -0.048787497f, -0.04258632f, -0.028991291f, -0.011869125f};
double const shl48[] = {2.3925774f,   -3.4350297f,  3.185371f,    -1.8117272f,
                        -0.2012477f,  1.4759908f,   -1.7210904f,  0.977467f,
                        -0.13790138f, -0.38185903f, 0.27421242f,  0.066584215f,
                        -0.35223302f, 0.37672344f,  -0.23964277f, 0.068674825f};
double const shl44[] = {2.0833917f,   -3.041845f,   3.2047899f,  -2.7571926f,  1.497863f,
                        -0.34275946f, -0.7173375f,  1.0737058f,  -1.0225816f,  0.56649995f,
                        -0.20968692f, -0.06537853f, 0.10322438f, -0.06744202f, -0.0049519734f};
double const shh44[] = {3.025919f,   -6.0268717f, 9.1950035f,  -11.824929f,  12.767142f,
                        -11.917947f, 9.173917f,   -5.371232f,  1.1393625f,   2.448478f,
                        -4.971984f,  6.0392003f,  -5.935952f,  4.9032784f,   -3.5527444f,
                        2.1909697f,  -1.167239f,  0.49039143f, -0.16519791f, 0.023217859f};

enum dither_filter_kind { Fir, Iir };

struct dither_filter {
    // The design rate. The 5% margin lets one entry serve two common rates: 46000 takes in 43700
    // to 48300, and so both 44100 and 48000.
    unsigned rate;
    dither_filter_kind kind;
    // Must equal the length of coefs, or half of it for an IIR filter, whose array holds two sets.
    // A new FIR length also needs a case in dither_fir_routine.
    size_t len; // 0 ends the table
    int gain;   // noise gain, tenths of a dB
    double const *coefs;
    dither_shape name;
};

// The first entry of the right name within 5% of the rate wins.
dither_filter const dither_filters[] = {
    {44100, Fir, 5, 210, lip44, Shape_lipshitz},
    {46000, Fir, 9, 276, fwe44, Shape_fweighted},
    {46000, Fir, 9, 160, mew44, Shape_modified_eweighted},
    {46000, Fir, 9, 321, iew44, Shape_improved_eweighted},
    {48000, Iir, 4, 220, ges48, Shape_gesemann},
    {44100, Iir, 4, 230, ges44, Shape_gesemann},
    {48000, Fir, 16, 301, shi48, Shape_shibata},
    {44100, Fir, 20, 333, shi44, Shape_shibata},
    {37800, Fir, 16, 240, shi38, Shape_shibata},
    {32000, Fir, 20, 240, shi32, Shape_shibata},
    {22050, Fir, 20, 240, shi22, Shape_shibata},
    {16000, Fir, 20, 240, shi16, Shape_shibata},
    {11025, Fir, 20, 240, shi11, Shape_shibata},
    {8000, Fir, 20, 240, shi08, Shape_shibata},
    {48000, Fir, 16, 250, shl48, Shape_low_shibata},
    {44100, Fir, 15, 250, shl44, Shape_low_shibata},
    {44100, Fir, 20, 383, shh44, Shape_high_shibata},
    {0, Fir, 0, 0, nullptr, Shape_none},
};

// The longest filter in the table; the error arrays are sized from it, so a longer filter must
// raise it.
constexpr size_t dither_max_len = 20;

struct dither_priv {                    // copied into each channel's instance
    unsigned filter_name;               // dither_shape
    bool auto_on_off;                   // -a
    bool alt_tpdf;                      // -S
    // Storing each value twice gives an unbroken run of len values from any pos, with no wrapping
    // inside the filter loop.
    double errors[2 * dither_max_len];  // each value at i and i + len
    double outputs[2 * dither_max_len]; // the IIR filter's own outputs, likewise
    // Index of the newest stored value, from 0 to len - 1. It counts down, so older values follow
    // at higher indices.
    int pos;
    unsigned prec; // target bits; 0 until known
    bool dither_off;
    uint32_t history; // -a: one bit per recent sample with bits below prec
    uint32_t ranqd1;
    // The last random value of the unshaped routine, which -S subtracts from the next one.
    int32_t r_prev;
    uint64_t num_samples;
    // Points into the constant tables above, so copying the private area is harmless and nothing
    // has to be freed.
    double const *coefs;
    zef_effect_handler_flow flow_fn;
    // Set only for a 1-bit target, and null otherwise; dither_drain goes by that.
    sdm_t *sdm;
};
static_assert(std::is_trivially_copyable_v<dither_priv>);

// ---- Random numbers: a 32-bit linear congruential generator ----------------

constexpr uint32_t ranqd1_next(uint32_t state) { return state * 1664525u + 1013904223u; }

inline int32_t dither_random(dither_priv &p)
{
    p.ranqd1 = ranqd1_next(p.ranqd1);
    return static_cast<int32_t>(p.ranqd1);
}

// Two steps at once: the same sequence.
inline void dither_random2(dither_priv &p, int32_t &r1, int32_t &r2)
{
    r1 = static_cast<int32_t>(ranqd1_next(p.ranqd1));
    // Two steps folded into one: the multiplier is 1664525 squared and the addend 1013904223 *
    // (1664525 + 1), both modulo 2^32. Changing the generator means working out both again.
    p.ranqd1 = p.ranqd1 * 389569705u + 1196435762u;
    r2 = static_cast<int32_t>(p.ranqd1);
}

// ---- Shared steps -----------------------------------------------------------

// -a: true when the sample is to pass unchanged. Turning off also clears the
// error-feedback state of the shaped routines.
inline bool dither_passes(zef_effect_t *effp, dither_priv &p, zef_sample_t x, bool shaped)
{
    uint64_t const n = p.num_samples++;
    if (!p.auto_on_off)
        return false;
    // The bits that the target cannot hold: 0xFFFF for 16 bits. The shift is valid because prec is
    // between 1 and 24.
    uint32_t const low_bits = ~0u >> p.prec;
    // Each sample shifts in one bit, so the history reaches 0 only when 32 samples in a row have
    // no low bits. One sample with low bits makes it non-zero at once, and that sample is already
    // dithered.
    p.history = (p.history << 1) + ((static_cast<uint32_t>(x) & low_bits) != 0);
    if (p.history) {
        if (p.dither_off) {
            p.dither_off = false;
            zfi::debug(effp, "flow %u: on  @ %llu", unsigned(effp->flow), (unsigned long long)n);
        }
        return false;
    }
    if (!p.dither_off) {
        p.dither_off = true;
        zfi::debug(effp, "flow %u: off @ %llu", unsigned(effp->flow), (unsigned long long)n);
        // The stored errors belong to samples before the pause; kept, they would be fed into the
        // first samples after dithering comes back.
        if (shaped) {
            std::fill(std::begin(p.errors), std::end(p.errors), 0.0);
            std::fill(std::begin(p.outputs), std::end(p.outputs), 0.0);
            p.pos = 0;
        }
    }
    return true;
}

// The target grid: a quantised value y (in steps of the target precision)
// as a sample, clipped to the target range.
struct dither_grid {
    // For 16 bits step is 65536, lo is -32768 and hi is 32767. The members are initialised in this
    // order, and inv_step and hi are worked out from earlier ones, so the order must be kept.
    double step, inv_step, lo, hi;
    explicit dither_grid(unsigned prec)
        : step(std::ldexp(1.0, 32 - int(prec))), inv_step(1 / step),
          lo(-std::ldexp(1.0, int(prec) - 1)), hi(-lo - 1)
    {
    }
    zef_sample_t output(double y, uint64_t &clips) const
    {
        if (y < lo)
            return ++clips, ZEF_SAMPLE_MIN;
        // The top value is the highest grid step, 32767 * 65536 at 16 bits, and not
        // ZEF_SAMPLE_MAX, which is off the grid and would set bits below the target.
        if (y > hi)
            return ++clips, static_cast<zef_sample_t>(hi * step);
        return static_cast<zef_sample_t>(y * step);
    }
};

// ---- Processing routines ----------------------------------------------------

int dither_flow_no_shape(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf,
                         size_t *isamp, size_t *osamp) noexcept
{
    auto &p = zfi::priv<dither_priv>(effp);
    size_t const n = std::min(*isamp, *osamp);
    unsigned const prec = p.prec;
    dither_grid const grid(prec);
    for (size_t i = 0; i < n; ++i) {
        zef_sample_t const x = ibuf[i];
        if (dither_passes(effp, p, x, false)) {
            obuf[i] = x;
            continue;
        }
        int32_t const r1 = dither_random(p);
        int64_t t;
        // Sloped dither is the new value less the previous one, which moves the noise towards high
        // frequencies and needs one random number per sample where the plain kind needs two.
        if (p.alt_tpdf)
            t = -int64_t(p.r_prev);
        else
            t = dither_random(p) >> prec;
        p.r_prev = r1 >> prec;
        // Each shifted random value spans one target step, -32768 to 32767 at 16 bits, and the sum
        // of two has the triangular spread. The sum is made in 64 bits because a sample near full
        // scale plus dither would overflow 32.
        double const v = double(int64_t(x) + (r1 >> prec) + t) * grid.inv_step;
        obuf[i] = grid.output(std::round(v), effp->clips);
    }
    *isamp = *osamp = n;
    return ZEF_SUCCESS;
}

// One routine for each filter length N, which must match the length of coefs and be no more than
// dither_max_len.
template <size_t N>
int dither_flow_fir(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                    size_t *osamp) noexcept
{
    auto &p = zfi::priv<dither_priv>(effp);
    size_t const n = std::min(*isamp, *osamp);
    unsigned const prec = p.prec;
    dither_grid const grid(prec);
    double const *c = p.coefs;
    for (size_t i = 0; i < n; ++i) {
        zef_sample_t const x = ibuf[i];
        if (dither_passes(effp, p, x, true)) {
            obuf[i] = x;
            continue;
        }
        // The window starts at the newest error, so c[0] weighs the last sample's error and c[N -
        // 1] the oldest. It has to be read before pos moves and the oldest value is overwritten.
        double const *e = p.errors + p.pos;
        double d = x;
        for (size_t k = 0; k < N; ++k)
            d -= c[k] * e[k];
        // With N = 5 and pos 0 the new error goes to slots 4 and 9. The next window is slots 4 to
        // 8: the new value, then the copies of slots 0 to 3.
        p.pos = p.pos ? p.pos - 1 : int(N) - 1;
        int32_t r1, r2;
        dither_random2(p, r1, r2);
        double const y = std::round((d + double(r1 >> prec) + double(r2 >> prec)) * grid.inv_step);
        // The error is taken from the value before clipping and includes the dither. It thus stays
        // within about 1.5 steps, and clipped samples do not upset the feedback loop.
        p.errors[p.pos] = p.errors[size_t(p.pos) + N] = y * grid.step - d;
        obuf[i] = grid.output(y, effp->clips);
    }
    *isamp = *osamp = n;
    return ZEF_SUCCESS;
}

int dither_flow_iir_4(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf,
                      size_t *isamp, size_t *osamp) noexcept
{
    constexpr size_t N = 4;
    auto &p = zfi::priv<dither_priv>(effp);
    size_t const n = std::min(*isamp, *osamp);
    unsigned const prec = p.prec;
    dither_grid const grid(prec);
    double const *b = p.coefs, *a = p.coefs + N;
    for (size_t i = 0; i < n; ++i) {
        zef_sample_t const x = ibuf[i];
        if (dither_passes(effp, p, x, true)) {
            obuf[i] = x;
            continue;
        }
        // Both histories share pos, so they move together and have to be written in the same pass.
        double const *e = p.errors + p.pos, *w_prev = p.outputs + p.pos;
        double w = 0;
        // w is the shaped error, made from the last four errors and the filter's own last four
        // outputs. The a terms are subtracted, so the table holds them with the sign of the
        // denominator.
        for (size_t k = 0; k < N; ++k)
            w += b[k] * e[k] - a[k] * w_prev[k];
        double const d = x - w;
        p.pos = p.pos ? p.pos - 1 : int(N) - 1;
        int32_t r1, r2;
        dither_random2(p, r1, r2);
        double const y = std::round((d + double(r1 >> prec) + double(r2 >> prec)) * grid.inv_step);
        size_t const at = size_t(p.pos);
        p.errors[at] = p.errors[at + N] = y * grid.step - d;
        p.outputs[at] = p.outputs[at + N] = w;
        obuf[i] = grid.output(y, effp->clips);
    }
    *isamp = *osamp = n;
    return ZEF_SUCCESS;
}

// The modulator does the whole job: -a, -S and the shaping filter have no effect at 1 bit.
int dither_flow_sdm(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                    size_t *osamp) noexcept
{
    return sdm_process(zfi::priv<dither_priv>(effp).sdm, ibuf, obuf, isamp, osamp);
}

zef_effect_handler_flow dither_fir_routine(size_t len)
{
    switch (len) {
    case 5:
        return dither_flow_fir<5>;
    case 9:
        return dither_flow_fir<9>;
    case 15:
        return dither_flow_fir<15>;
    case 16:
        return dither_flow_fir<16>;
    // Also catches lengths without a case: a shorter filter would then be run with 20 taps and
    // read past the end of its coefficients.
    default:
        return dither_flow_fir<20>;
    }
}

// ---- Operations -------------------------------------------------------------

int dither_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<dither_priv>(effp);
    zfi_getopt_t state;
    zfi_getopt_init(argc, argv, "+aSsf:p:", nullptr, 0, 1, &state);
    for (int c; (c = zfi_getopt(&state)) != -1;) {
        switch (c) {
        case 'a':
            p.auto_on_off = true;
            break;
        case 'S':
            p.alt_tpdf = true;
            break;
        case 's':
            // The same as "-f shibata"; when both options are given, the later one wins.
            p.filter_name = Shape_shibata;
            break;
        case 'f': {
            zfi_enum_item const *item = zfi_find_enum_text(state.arg, dither_shape_names, 0);
            if (!item) {
                return zfi::fail(effp, "-%c: `%s' is not one of: %s.", c, state.arg,
                                 zfi::enum_list(dither_shape_names).c_str());
            }
            p.filter_name = item->value;
            break;
        }
        case 'p':
            if (!zfi::option_number(effp, state.arg, "p->prec", 1, 24, p.prec))
                return zfi_usage(effp);
            break;
        default:
            zfi::fail(effp, "invalid option `-%c'", state.opt);
            return zfi_usage(effp);
        }
    }
    if (state.ind != argc)
        return zfi_usage(effp);
    return ZEF_SUCCESS;
}

int dither_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<dither_priv>(effp);
    double const rate = effp->in_signal.rate;
    // The -p value wins over the output's precision.
    if (!p.prec)
        p.prec = effp->out_signal.precision;
    // An unknown target (0) has nothing to reduce to.
    if (!p.prec || p.prec >= effp->in_signal.precision || p.prec > 24)
        return ZEF_EFF_NOOP;
    effp->out_signal.precision = p.prec;
    // With all bits set, -a dithers from the first sample and can let samples through only from
    // the 32nd clean one on.
    p.history = ~0u; // as if the recent past needed dither
    p.dither_off = false;
    p.num_samples = 0;
    p.pos = 0;
    p.r_prev = 0;

    double gain = 1;
    if (p.prec == 1) {
        // Converting a double outside the unsigned range is undefined, so such a rate, or one that
        // is not a number, becomes 0.
        unsigned const r = rate >= 0 && rate < 4294967296.0 ? static_cast<unsigned>(rate) : 0;
        p.sdm = sdm_init(nullptr, r, 0, 0, 0);
        if (!p.sdm)
            return ZEF_EOF;
        p.flow_fn = dither_flow_sdm;
    } else {
        p.flow_fn = dither_flow_no_shape;
        if (p.filter_name != Shape_none) {
            dither_filter const *f = dither_filters;
            // The search stops at the entry with len 0, so f->len tells whether a filter was
            // found. At 44100 the first gesemann entry is 8% off and the second one is taken.
            for (; f->len; ++f)
                if (f->name == p.filter_name && std::fabs(rate - f->rate) / f->rate <= 0.05)
                    break;
            if (f->len) {
                p.coefs = f->coefs;
                p.flow_fn = f->kind == Iir ? dither_flow_iir_4 : dither_fir_routine(f->len);
                // The table holds tenths of a dB, so the amplitude is 10^(gain / 200): 210 means
                // 21 dB, a factor of about 11.2.
                gain = std::pow(10.0, f->gain / 200.0);
            } else {
                // With no filter for the rate the unshaped routine stays in place, sloped from
                // 22050 up and otherwise as -S left it. A lipshitz request at 96000 therefore gets
                // sloped dither.
                if (rate >= 22050)
                    p.alt_tpdf = true;
                if (effp->flow == 0)
                    zfi::warn(effp, "no `%s' filter is available for rate %g; using %s TPDF",
                              zfi_find_enum_value(p.filter_name, dither_shape_names)->text, rate,
                              p.alt_tpdf ? "sloped" : "plain");
            }
        }
    }

    zef_globals_t *g = effp->global_info && effp->global_info->global_info
                           ? effp->global_info->global_info
                           : zef_get_globals();
    // Each start moves the shared state on, so successive runs and instances get new seeds; adding
    // the flow number sets the channels further apart, as equal noise in all of them would be
    // correlated.
    g->random_state = static_cast<int32_t>(ranqd1_next(static_cast<uint32_t>(g->random_state)));
    p.ranqd1 = static_cast<uint32_t>(g->random_state) + static_cast<uint32_t>(effp->flow);

    if (effp->in_signal.mult) {
        // Asks for headroom so that dither and shaped noise do not clip. l is half a target step,
        // 32768 at 16 bits. With gain 1 the factor is (MAX - 3l) / (MAX - l), about 0.99997; a
        // filter with more noise gain lowers it further.
        double const l = std::ldexp(1.0, 31 - int(p.prec));
        *effp->in_signal.mult *= (ZEF_SAMPLE_MAX - l * (2 * gain + 1)) / (ZEF_SAMPLE_MAX - l);
    }
    return ZEF_SUCCESS;
}

int dither_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                size_t *osamp) noexcept
{
    // The routine was chosen by dither_start, which must have succeeded before this is called.
    return zfi::priv<dither_priv>(effp).flow_fn(effp, ibuf, obuf, isamp, osamp);
}

int dither_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    auto &p = zfi::priv<dither_priv>(effp);
    // Only the modulator holds samples back. The other routines write one output for each input,
    // so they have nothing left to give.
    if (p.sdm)
        return sdm_drain(p.sdm, obuf, osamp);
    *osamp = 0;
    return ZEF_SUCCESS;
}

int dither_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<dither_priv>(effp);
    sdm_close(p.sdm);
    // Cleared so that a later drain or stop does not use the closed modulator.
    p.sdm = nullptr;
    return ZEF_SUCCESS;
}

zef_effect_handler_t const dither_handler = {
    .name = "dither",
    .usage = "[-S|-s|-f filter] [-a] [-p precision]\n"
             "  (none)   Use TPDF\n"
             "  -S       Use sloped TPDF (without noise shaping)\n"
             "  -s       Shape noise (with shibata filter)\n"
             "  -f name  Set shaping filter to one of: lipshitz, f-weighted,\n"
             "           modified-e-weighted, improved-e-weighted, gesemann,\n"
             "           shibata, low-shibata, high-shibata.\n"
             "  -a       Automatically turn on & off dithering as needed (use with caution!)\n"
             "  -p bits  Override the target sample precision",
    .flags = ZEF_EFF_PRECISION,
    .getopts = dither_getopts,
    .start = dither_start,
    .flow = dither_flow,
    .drain = dither_drain,
    .stop = dither_stop,
    .priv_size = sizeof(dither_priv),
};

} // namespace

zef_effect_handler_t const *zfi_dither_effect_fn(void) { return &dither_handler; }
