// rate_stages.cpp: the resampler's stage kernels and fixed filter tables.
// Samples are doubles in full-scale sample units.
#include "rate_stages.h"

#include "dsp.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstring>
#include <utility>

namespace zfi::rate {

namespace {

// ---- Half-band decimators -------------------------------------------------
// The centre tap is 0.5; c[j] applies to the samples at distance 2j + 1.

constexpr double h8_coefs[] = {0.3115465451887802,    -0.08734497241282892, 0.03681452335604365,
                               -0.01518925831569441,  0.005454118437408876, -0.001564400922162005,
                               0.0003181701445034203, -3.48001341225749e-05};
// The nine values add up to about 0.25. With both sides and the centre tap that makes 0.5 + 2 *
// 0.25 = 1, so a constant input passes unchanged. A changed coefficient has to keep that sum.
constexpr double h9_coefs[] = {
    0.3122703613711853,    -0.08922155288172305,   0.03913974805854332,
    -0.01725059723447163,  0.006858970092378141,   -0.002304518467568703,
    0.0006096426006051062, -0.0001132393923815236, 1.119795386287666e-05};
constexpr double h10_coefs[] = {
    0.3128545521327376,    -0.09075671986104322,  0.04109637155154835,   -0.01906629512749895,
    0.008184039342054333,  -0.0030766775017262,   0.0009639607022414314, -0.0002358552746579827,
    4.025184282444155e-05, -3.629779111541012e-06};
constexpr double h11_coefs[] = {
    0.3133358837508807,    -0.09203588680609488,   0.04276515428384758,  -0.02067356614745591,
    0.00942253142371517,   -0.003856330993895144,  0.001363470684892284, -0.0003987400965541919,
    9.058629923971627e-05, -1.428553070915318e-05, 1.183455238783835e-06};
constexpr double h12_coefs[] = {
    0.3137392991811407,    -0.0931182192961332,   0.0442050575271454,   -0.02210391200618091,
    0.01057473015666001,   -0.00462766983973885,  0.001793630226239453, -0.0005961819959665878,
    0.0001631475979359577, -3.45557865639653e-05, 5.06188341942088e-06, -3.877010943315563e-07};
constexpr double h13_coefs[] = {
    0.3140822554324578,    -0.0940458550886253,    0.04545990399121566,   -0.02338339450796002,
    0.01164429409071052,   -0.005380686021429845,  0.002242915773871009,  -0.000822047600000082,
    0.0002572510962395222, -6.607320708956279e-05, 1.309926399120154e-05, -1.790719575255006e-06,
    1.27504961098836e-07};

// Each output reads 2K - 1 samples on either side of its centre, 15 for h8 and 25 for h13, so the
// stage's history and look-ahead must cover that reach. Even distances other than zero have no
// coefficient and are skipped.
template <int K, double const *c> void half_band(stage *s, fifo *out)
{
    double const *x = stage_input(s);
    // Rounds up so that the even positions stay in step: with 5 inputs, outputs are centred on 0,
    // 2 and 4.
    int const num_out = (stage_num_in(s) + 1) / 2;
    auto *y = static_cast<double *>(out->reserve(size_t(num_out)));
    for (int i = 0; i < num_out; ++i) {
        double const *p = x + 2 * i;
        double sum = 0.5 * p[0];
        for (int j = 0; j < K; ++j)
            sum += c[j] * (p[-(2 * j + 1)] + p[2 * j + 1]);
        y[i] = sum;
    }
    // For an odd input count this consumes one sample of the look-ahead, 6 for 5 inputs. The next
    // call then starts on an even position again, and stage_num_in clamps the shortfall to zero.
    s->queue.read(2 * size_t(num_out));
}

void h8(stage *s, fifo *o) { half_band<8, h8_coefs>(s, o); }
void h9(stage *s, fifo *o) { half_band<9, h9_coefs>(s, o); }
void h10(stage *s, fifo *o) { half_band<10, h10_coefs>(s, o); }
void h11(stage *s, fifo *o) { half_band<11, h11_coefs>(s, o); }
void h12(stage *s, fifo *o) { half_band<12, h12_coefs>(s, o); }
void h13(stage *s, fifo *o) { half_band<13, h13_coefs>(s, o); }

// ---- Polyphase ------------------------------------------------------------

// The polyphase loops are built for AVX2 too, chosen at load time where the
// processor has it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) &&                             \
    !defined(__SANITIZE_ADDRESS__)
#define RATE_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define RATE_CLONES
#endif

// Four partial sums in one vector: lanes accumulate the taps j = l mod 4,
// so the compiler needs no reassociation to use vector registers.
typedef double rate_v4d __attribute__((vector_size(32)));

// N = 0 takes the tap count from n_var at run time; any other N fixes it at compile time. Forced
// inlining lets the body be compiled for the instruction set of whichever clone calls it.
template <int N>
__attribute__((always_inline)) inline double dot(double const *x, double const *c, int n_var)
{
    int const n = N ? N : n_var;
    rate_v4d acc = {0, 0, 0, 0};
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        rate_v4d a, b;
        // memcpy loads the vectors without requiring x or c to be aligned to 32 bytes.
        std::memcpy(&a, x + j, sizeof a);
        std::memcpy(&b, c + j, sizeof b);
        acc += a * b;
    }
    double s0 = acc[0];
    // Leftover taps go into lane 0: with n = 11, two vectors cover taps 0 to 7 and this loop adds
    // 8, 9 and 10. The order of the final additions affects rounding, so dot2 has to keep the same
    // one.
    for (; j < n; ++j)
        s0 += x[j] * c[j];
    return (s0 + acc[2]) + (acc[1] + acc[3]);
}

// Two sums of N taps (a multiple of 4) at once, each added up in the order
// dot uses, sharing the last additions' vector operations.
template <int N>
__attribute__((always_inline)) inline void dot2(double const *x0, double const *c0,
                                                double const *x1, double const *c1, double *y)
{
    static_assert(N % 4 == 0);
    typedef double v2d __attribute__((vector_size(16)));
    rate_v4d acc0 = {0, 0, 0, 0}, acc1 = {0, 0, 0, 0};
    for (int j = 0; j < N; j += 4) {
        rate_v4d a0, b0, a1, b1;
        std::memcpy(&a0, x0 + j, sizeof a0);
        std::memcpy(&b0, c0 + j, sizeof b0);
        std::memcpy(&a1, x1 + j, sizeof a1);
        std::memcpy(&b1, c1 + j, sizeof b1);
        acc0 += a0 * b0;
        acc1 += a1 * b1;
    }
    v2d const s0 = v2d{acc0[0], acc0[1]} + v2d{acc0[2], acc0[3]}; // (0+2, 1+3)
    v2d const s1 = v2d{acc1[0], acc1[1]} + v2d{acc1[2], acc1[3]};
    v2d const r = v2d{s0[0], s1[0]} + v2d{s0[1], s1[1]};
    std::memcpy(y, &r, sizeof r);
}

// Upper bound on the outputs that num_in inputs can give; callers reserve this many and trim the
// excess. With a ratio of 1.5 and 5 inputs it is 7 + 1 = 8. out_in_ratio must agree with the clock
// step, or the kernel would write past its reservation before the assert is reached.
int reserve_count(stage const *s, int num_in)
{
    return static_cast<int>(num_in * s->out_in_ratio) + 1;
}

// Exact phases: the clock counts phase units (integer part of the 32.32 clock).
template <int N> RATE_CLONES void poly0(stage *s, fifo *out)
{
    double const *x = stage_input(s);
    int const num_in = stage_num_in(s), n = N ? N : s->n, L = s->L;
    int const max_num_out = reserve_count(s, num_in);
    auto *y = static_cast<double *>(out->reserve(size_t(max_num_out)));
    double const *coefs = s->shared->poly_fir_coefs;
    int64_t const at0 = static_cast<int64_t>(s->at >> 32),
                  step = static_cast<int64_t>(s->step >> 32);
    // The clock as input position q and phase p, stepped without dividing.
    int64_t q = at0 / L, p = at0 % L;
    // The step is split the same way as the clock. With L = 3 and a step of 2, (q, p) runs (0,0),
    // (0,2), (1,1), (2,0). Both p and step_p are below L, so a single subtraction is enough to
    // wrap the phase.
    int64_t const step_q = step / L, step_p = step % L;
    int i = 0;
    if constexpr (N % 4 == 0 && N > 0)
        for (;;) { // two outputs at a time while both are due
            int64_t q1 = q + step_q, p1 = p + step_p;
            if (p1 >= L)
                p1 -= L, ++q1;
            // The clock never runs backwards, so if the second output of a pair is due, the first
            // is too. Leaving here keeps q and p untouched, and the loop below produces the last
            // single output if there is one.
            if (q1 >= num_in)
                break;
            dot2<N>(x + q, coefs + p * n, x + q1, coefs + p1 * n, y + i);
            i += 2;
            q = q1 + step_q, p = p1 + step_p;
            if (p >= L)
                p -= L, ++q;
        }
    for (; q < num_in; ++i) {
        y[i] = dot<N>(x + q, coefs + p * n, n);
        q += step_q, p += step_p;
        if (p >= L)
            p -= L, ++q;
    }
    assert(max_num_out - i >= 0);
    out->trim_by(size_t(max_num_out - i));
    // Whole input positions leave through the queue and only the phase stays in the clock, so the
    // next call starts from position 0. A q beyond num_in takes the extra samples from the
    // look-ahead.
    s->queue.read(size_t(q));
    s->at = uint64_t(p) << 32 | (s->at & 0xffffffffu);
}

// Interpolated phases: each tap's coefficient is a polynomial of the given
// order in the fraction between stored phases.
template <int ORDER, int N>
inline double poly_interp_one(double const *x, double const *c, int n_var, double f)
{
    int const n = N ? N : n_var;
    // All taps share the same f, so the taps are summed once per power of f and the polynomial is
    // evaluated once at the end. Index 0 holds the highest power, as prepare_poly_coefs stores it.
    double sum[ORDER + 1] = {};
    for (int j = 0; j < n; ++j)
        for (int k = 0; k <= ORDER; ++k)
            sum[k] += x[j] * c[j * (ORDER + 1) + k];
    double r = sum[0];
    for (int k = 1; k <= ORDER; ++k)
        r = r * f + sum[k];
    return r;
}

template <int ORDER, int N> RATE_CLONES void poly_interp(stage *s, fifo *out)
{
    double const *x = stage_input(s);
    int const num_in = stage_num_in(s), n = N ? N : s->n, bits = s->phase_bits;
    int const max_num_out = reserve_count(s, num_in);
    auto *y = static_cast<double *>(out->reserve(size_t(max_num_out)));
    double const *coefs = s->shared->poly_fir_coefs;
    size_t const phase_size = size_t(n) * (ORDER + 1);
    int i = 0;
    if (s->use_hi_prec_clock) {
        long double at = s->at_hp;
        double const scale = std::ldexp(1.0, bits);
        for (; static_cast<int64_t>(at) < num_in; ++i, at += s->step_hp) {
            int64_t const integer = static_cast<int64_t>(at);
            // Scaling by 2^bits puts the phase number in the integer part and leaves the
            // interpolation fraction behind it.
            double const t = static_cast<double>(at - integer) * scale;
            int const phase = static_cast<int>(t);
            y[i] = poly_interp_one<ORDER, N>(x + integer, coefs + size_t(phase) * phase_size, n,
                                             t - phase);
        }
        int64_t const integer = static_cast<int64_t>(at);
        s->queue.read(size_t(integer));
        // Only the fraction is carried over, because the queue has already moved on by the integer
        // part. This also keeps the clock small, so its precision does not fall as the stream gets
        // longer.
        s->at_hp = at - integer;
    } else {
        uint64_t at = s->at;
        for (; static_cast<int64_t>(at >> 32) < num_in; ++i, at += s->step) {
            uint64_t const frac = at & 0xffffffffu;
            // The top bits of the fraction choose the stored phase and the rest become f in [0,
            // 1). With bits = 8 and frac = 0x80400000, phase is 128 and f is 0.25. The 64-bit type
            // keeps the shift by 32 valid when bits is 0.
            uint64_t const phase = frac >> (32 - bits);
            double const f =
                static_cast<double>((frac << bits) & 0xffffffffu) * (1.0 / 4294967296.0);
            y[i] = poly_interp_one<ORDER, N>(x + (at >> 32), coefs + phase * phase_size, n, f);
        }
        s->queue.read(size_t(at >> 32));
        s->at = at & 0xffffffffu;
    }
    assert(max_num_out - i >= 0);
    out->trim_by(size_t(max_num_out - i));
}

void vpoly0(stage *s, fifo *o) { poly0<0>(s, o); }
void vpoly1(stage *s, fifo *o) { poly_interp<1, 0>(s, o); }
void vpoly2(stage *s, fifo *o) { poly_interp<2, 0>(s, o); }
void vpoly3(stage *s, fifo *o) { poly_interp<3, 0>(s, o); }
void U100_0(stage *s, fifo *o) { poly0<42>(s, o); }
void u100_0(stage *s, fifo *o) { poly0<11>(s, o); }
void u100_1(stage *s, fifo *o) { poly_interp<1, 11>(s, o); }
void u100_2(stage *s, fifo *o) { poly_interp<2, 11>(s, o); }

// Specialisations of the variable kernels for the tap counts the designs
// give, so that their loops are unrolled like the fixed-length kernels.
constexpr int fixed_min = 8, fixed_max = 48;

// Entry i is the kernel for i + fixed_min taps. Order 0 needs poly0, whose clock counts phases,
// while the other orders use poly_interp and its fractional clock.
template <int ORDER, int... Ns>
constexpr std::array<stage_fn, sizeof...(Ns)> fixed_table(std::integer_sequence<int, Ns...>)
{
    if constexpr (ORDER == 0)
        return {poly0<Ns + fixed_min>...};
    else
        return {poly_interp<ORDER, Ns + fixed_min>...};
}

using fixed_range = std::make_integer_sequence<int, fixed_max - fixed_min + 1>;

bool is_power_of_2(int x) { return x > 0 && !(x & (x - 1)); }

} // namespace

// The specialised kernels ignore s->n, so n must be the tap count that the stage and its
// coefficient table use. The tables cover 8 to 48 taps; outside that range the variable kernel
// stays in use.
stage_fn poly_kernel(stage_fn fn, int n)
{
    static auto const t0 = fixed_table<0>(fixed_range{});
    static auto const t1 = fixed_table<1>(fixed_range{});
    static auto const t2 = fixed_table<2>(fixed_range{});
    static auto const t3 = fixed_table<3>(fixed_range{});
    if (n < fixed_min || n > fixed_max)
        return fn;
    size_t const i = size_t(n - fixed_min);
    // Kernels that already have a fixed length, such as U100_0 and u100_1, match none of these and
    // come back unchanged.
    return fn == vpoly0   ? t0[i]
           : fn == vpoly1 ? t1[i]
           : fn == vpoly2 ? t2[i]
           : fn == vpoly3 ? t3[i]
                          : fn;
}

// Sorted by rising length and att. The count in an entry must equal the K of its kernel, since it
// is what tells a user of the table how far the kernel reaches.
half_band_fir const half_firs[6] = {
    {8, h8, 136.51},   {9, h9, 152.32},   {10, h10, 168.07},
    {11, h11, 183.78}, {12, h12, 199.44}, {13, h13, 212.75},
};

// The column is not the interpolation order: some rows go from vpoly0 straight to vpoly2 and
// vpoly3, so the order has to follow from the column and row together. The U100_0 row has exact
// phases only, and its other two entries are null.
poly_fir const poly_firs[19] = {
    {-1, {{0, vpoly0}, {7.2f, vpoly1}, {5.0f, vpoly2}}},
    {-1, {{0, vpoly0}, {9.4f, vpoly1}, {6.7f, vpoly2}}},
    {-1, {{0, vpoly0}, {12.4f, vpoly1}, {7.8f, vpoly2}}},
    {-1, {{0, vpoly0}, {13.6f, vpoly1}, {9.3f, vpoly2}}},
    {-1, {{0, vpoly0}, {10.5f, vpoly2}, {8.4f, vpoly3}}},
    {-1, {{0, vpoly0}, {11.85f, vpoly2}, {9.0f, vpoly3}}},
    {-1, {{0, vpoly0}, {8.0f, vpoly1}, {5.3f, vpoly2}}},
    {-1, {{0, vpoly0}, {8.6f, vpoly1}, {5.7f, vpoly2}}},
    {-1, {{0, vpoly0}, {10.6f, vpoly1}, {6.75f, vpoly2}}},
    {-1, {{0, vpoly0}, {12.6f, vpoly1}, {8.6f, vpoly2}}},
    {-1, {{0, vpoly0}, {9.6f, vpoly2}, {7.6f, vpoly3}}},
    {-1, {{0, vpoly0}, {11.4f, vpoly2}, {8.65f, vpoly3}}},
    {10.62f, {{42, U100_0}, {0, nullptr}, {0, nullptr}}},
    {11.28f, {{11, u100_0}, {8, u100_1}, {6, u100_2}}},
    {-1, {{0, vpoly0}, {9, vpoly1}, {6, vpoly2}}},
    {-1, {{0, vpoly0}, {11, vpoly1}, {7, vpoly2}}},
    {-1, {{0, vpoly0}, {13, vpoly1}, {8, vpoly2}}},
    {-1, {{0, vpoly0}, {10, vpoly2}, {8, vpoly3}}},
    {-1, {{0, vpoly0}, {12, vpoly2}, {9, vpoly3}}},
};

// The table is laid out by phase, then tap, then power of the fraction, highest first, which is
// the order the kernels walk through it. The caller owns the result.
double *prepare_poly_coefs(double const *h, int num_coefs, int num_phases, int order)
{
    int const len = num_coefs * num_phases - 1;
    size_t const per_tap = size_t(order) + 1;
    auto *table = static_cast<double *>(
        zfi_malloc(sizeof(double) * per_tap * size_t(num_coefs) * size_t(num_phases)));
    for (int j = 0; j < num_phases; ++j)
        for (int t = 0; t < num_coefs; ++t) {
            // f(m) is this tap's coefficient m phases further on, running into the neighbouring
            // tap at the ends. With 2 taps and 3 phases the filter has 5 values: phase 0 uses h[2]
            // and an out-of-range 0, phase 1 uses h[1] and h[4], phase 2 uses h[0] and h[3].
            auto const f = [&](int m) {
                int const i = t * num_phases + num_phases - 1 - j - m;
                return i >= 0 && i < len ? h[i] : 0.0;
            };
            double *c = table + (size_t(j) * size_t(num_coefs) + size_t(t)) * per_tap;
            double const f0 = f(0);
            if (order == 0)
                c[0] = f0;
            else if (order == 1)
                c[0] = f(1) - f0, c[1] = f0;
            else if (order == 2) {
                // Parabola through the phases at 0, 1 and 2. For values 0, 1, 4 it gives a = 1 and
                // b = 0, that is f squared.
                double const a = (f(2) + f0) / 2 - f(1), b = f(1) - a - f0;
                c[0] = a, c[1] = b, c[2] = f0;
            } else {
                // Cubic through the phases at -1, 0, 1 and 2. For values -1, 0, 1, 8 it gives d =
                // 1 and a = b = 0, that is f cubed.
                double const a = (f(1) + f(-1)) / 2 - f0;
                double const d = (f(2) - f(1) + f(-1) - f0 - 4 * a) / 6;
                double const b = f(1) - f0 - d - a;
                c[0] = d, c[1] = a, c[2] = b, c[3] = f0;
            }
        }
    return table;
}

// ---- DFT stage ------------------------------------------------------------

void dft_stage_init(shared_filters *shared, unsigned instance, double Fp, double Fs, double Fn,
                    double att, double phase, stage *s, int L, int M)
{
    // The first caller for an instance designs the filter; later ones reuse it and their design
    // parameters have no effect. num_taps must therefore start at zero, and all users of a shared
    // set must ask for the same filter.
    dft_filter &f = shared->dft[instance];
    if (!f.num_taps) {
        int num_taps = 0;
        int const k = phase == 50 && L > 1 && is_power_of_2(L) && Fn == L ? -2 * L : -4;
        double *h = zfi_design_lpf(Fp, Fs, Fn, att, &num_taps, k, -1);
        if (phase != 50)
            zfi_fir_to_phase(&h, &num_taps, &f.post_peak, phase);
        else
            f.post_peak = num_taps / 2;
        f.dft_length = zfi_set_dft_length(num_taps);
        f.coefs = static_cast<double *>(zfi_calloc(size_t(f.dft_length), sizeof(double)));
        // Places the last tap at index 0 and the others at the end of the block: 5 taps in a
        // length of 16 land on 12 to 15 and 0. The usable outputs then start at index 0 of each
        // block. The mask needs a power-of-two length. The scale covers the transform pair and the
        // zeros stuffed in for L, so dft_stage_fn applies none.
        for (int i = 0; i < num_taps; ++i)
            f.coefs[(i + f.dft_length - num_taps + 1) & (f.dft_length - 1)] =
                h[i] / f.dft_length * 2 * L;
        zfi_free(h);
        zfi_safe_rdft(f.dft_length, 1, f.coefs);
        f.num_taps = num_taps;
        zfi_message(4, "rate", "fir_len=%i dft_length=%i Fp=%g Fs=%g Fn=%g att=%g %i/%i", num_taps,
                    f.dft_length, Fp, Fs, Fn, att, L, M);
    }
    s->fn = dft_stage_fn;
    // Splits the filter's delay into whole zero inputs and a starting offset. With post_peak = 50
    // and L = 3, 16 zeros are preloaded and remL is 2, so the first real input falls at 2 + 16 * 3
    // = 50.
    s->preload = f.post_peak / L;
    s->remL = f.post_peak % L;
    s->L = L;
    // A negative M holds the number of halvings done by dropping bins: 2 becomes -1 and 4 becomes
    // -2. out_in_ratio below therefore uses the argument M and not s->M.
    s->M = (M == 2 || M == 4) && Fs == 1 ? -M / 2 : M;
    s->dft_filter_num = instance;
    s->out_in_ratio = double(L) / M;
    s->shared = shared;
    s->work.assign(size_t(f.dft_length), 0.0);
}

RATE_CLONES void dft_stage_fn(stage *s, fifo *out)
{
    dft_filter const &f = s->shared->dft[s->dft_filter_num];
    int const N = f.dft_length, O = f.num_taps - 1, L = s->L;
    double *w = s->work.data();
    for (;;) {
        int const num_in = stage_num_in(s);
        // A block needs N up-sampled positions, with the first input at remL. The sum is done in
        // 64 bits because num_in * L could overflow an int.
        if (int64_t(s->remL) + int64_t(num_in) * L < N)
            break;
        double const *x = stage_input(s);
        // consumed counts the inputs that fall before position N - O; the remaining ones are kept
        // as overlap for the next block. With N = 16, O = 4, L = 3 and remL = 1, the inputs at 1,
        // 4, 7 and 10 are used up, and the next one, at 13, becomes the new remL of 1.
        int const span = L + N - O - s->remL - 1;
        int const consumed = span / L, r = span % L;

        // One transform of N/L points replaces one of N. Inputs must sit exactly on multiples of
        // L; as O is also a multiple of L, remL is still 0 after the block and needs no update.
        if (L > 1 && is_power_of_2(L) && s->remL == 0 && O % L == 0) {
            // The spectrum of the zero-stuffed block repeats that of the
            // N/L samples: Y_k = X_(k mod N/L).
            int const n = N / L;
            zfi_safe_rdft_from(n, x, w);
            // Bins in blocks of n/2: even blocks repeat X_0 .. X_(n/2-1), odd
            // blocks hold X_(n/2) and then the conjugates X_(n/2-1)* .. X_1*.
            int const half = n / 2;
            for (int b = 1; b < L; ++b) {
                double *d = w + size_t(b) * size_t(n);
                if (b & 1) {
                    // In the packed layout w[1] holds the real half-length bin. With n = 8 and L =
                    // 2, block 1 becomes X_4, X_3*, X_2*, X_1*.
                    d[0] = w[1], d[1] = 0;
                    for (int t = 1; t < half; ++t)
                        d[2 * t] = w[2 * (half - t)], d[2 * t + 1] = -w[2 * (half - t) + 1];
                } else {
                    d[0] = w[0], d[1] = 0;
                    std::copy(w + 2, w + n, d + 2);
                }
            }
            // The half-length bin of the long transform is X_0 again. This has to come last,
            // because the odd blocks read the original w[1].
            w[1] = w[0];
        } else if (L > 1) {
            std::fill(w, w + N, 0.0);
            for (int i = 0, j = s->remL; j < N; ++i, j += L)
                w[j] = x[i];
            s->remL = L - r - 1;
            zfi_safe_rdft(N, 1, w);
        } else
            zfi_safe_rdft_from(N, x, w);

        // Multiply by the filter's response (DC and half-length values real).
        int const bins = s->M < 0 ? N >> -s->M : N;
        double const *c = f.coefs;
        w[0] *= c[0];
        w[1] *= c[1];
        for (int i = 2; i < bins; i += 2) {
            double const re = w[i] * c[i] - w[i + 1] * c[i + 1];
            double const im = w[i] * c[i + 1] + w[i + 1] * c[i];
            w[i] = re, w[i + 1] = im;
        }

        if (s->M == 1) { // the transform's result straight into the output queue
            auto *y = static_cast<double *>(out->reserve(size_t(N)));
            zfi_safe_rdft_inverse_to(N, w, y);
            // The last O outputs are spoilt by circular wrap-around, so just the first N - O stay
            // in the queue.
            out->trim_by(size_t(O));
        } else if (s->M > 1) {
            zfi_safe_rdft(N, -1, w);
            // Keeps every M-th usable output and carries the offset into the next block. With keep
            // = 10, M = 3 and remM = 1 it takes 1, 4 and 7, and remM becomes 0.
            int const M = s->M, keep = N - O;
            int m = s->remM;
            int const count = m < keep ? (keep - m + M - 1) / M : 0;
            auto *y = static_cast<double *>(out->reserve(size_t(count)));
            for (int i = 0; i < count; ++i, m += M)
                y[i] = w[m];
            s->remM = m - keep;
        } else { // decimation by 2^f: drop the upper bins
            int const fbits = -s->M;
            if (bins < N) {
                // The first dropped bin becomes the half-length bin of the shorter transform. That
                // bin has to be real, so only the real part is computed and it goes into w[1].
                double const re = w[bins] * c[bins] - w[bins + 1] * c[bins + 1];
                w[1] = re;
            }
            // This is (N - O) / 2^f rounded up: N = 1024, O = 100 and one halving give 1024 - 562
            // = 462 outputs out of 512.
            int const keep = N - ((((1 << fbits) - 1) * N + O) >> fbits);
            auto *y = static_cast<double *>(out->reserve(size_t(bins)));
            zfi_safe_rdft_inverse_to(bins, w, y);
            out->trim_by(size_t(bins - keep));
        }
        // Done last, since x points into the queue's storage until the block has been transformed.
        s->queue.read(size_t(consumed));
    }
}

// ---- Cubic ----------------------------------------------------------------

void cubic_stage_fn(stage *s, fifo *out)
{
    double const *x = stage_input(s);
    int const num_in = stage_num_in(s);
    int const max_num_out = reserve_count(s, num_in);
    auto *y = static_cast<double *>(out->reserve(size_t(max_num_out)));
    uint64_t at = s->at;
    int i = 0;
    for (; static_cast<int64_t>(at >> 32) < num_in; ++i, at += s->step) {
        // Reads p[-1] to p[2], so the stage needs at least one sample of history and two of
        // look-ahead.
        double const *p = x + (at >> 32);
        double const t = static_cast<double>(at & 0xffffffffu) * (1.0 / 4294967296.0);
        // Cubic through the four samples, exact at p[0] for t = 0 and at p[1] for t = 1. For
        // samples -1, 0, 1, 8 it gives a = 0 and b = 1, so t = 0.5 yields 0.125.
        double const a = 0.5 * (p[1] + p[-1]) - p[0];
        double const b = (p[-1] + (p[2] - p[1]) - p[0] - 4 * a) * (1.0 / 6.0);
        y[i] = p[0] + t * (t * (a + t * b) + (p[1] - p[0] - b - a));
    }
    assert(max_num_out - i >= 0);
    out->trim_by(size_t(max_num_out - i));
    // The integer part of the clock is consumed from the queue and the fraction alone is kept, so
    // output spacing stays even across calls.
    s->queue.read(size_t(at >> 32));
    s->at = at & 0xffffffffu;
}

} // namespace zfi::rate
