// fft.cpp: power-of-two FFTs with the conventions of Ooura's package (see
// dsp.h), the process-wide table cache and the trigonometric transforms.
#include "dsp.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <vector>

int zfi_fft_len = -1;
int *zfi_fft_br = nullptr;
double *zfi_fft_sc = nullptr;

namespace {

constexpr double pi = 3.14159265358979323846;

// Level h holds cos(pi k / h) at w[2h + k] and sin(pi k / h) at w[3h + k].
void fft_make_tables(int hmax, int *ip, double *w)
{
    int h = ip[0] > 0 ? ip[0] * 2 : 1;
    for (; h <= hmax; h *= 2)
        for (int k = 0; k < h; ++k) {
            // Exact values at the quarter points keep symmetric results exact.
            double const x = pi * k / h;
            w[2 * h + k] = 4 * k == h * 2 ? 0 : std::cos(x);
            w[3 * h + k] = k == 0 ? 0 : 2 * k == h ? 1 : std::sin(x);
        }
    if (ip[0] < hmax)
        ip[0] = hmax;
}

// Complex transforms up to this many points run on split arrays.
constexpr int split_max = 8192;

// The butterflies run on split real and imaginary arrays, so that the
// compiler can vectorise them across k; built for AVX2 too where the
// processor has it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define FFT_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define FFT_CLONES
#endif

// Four doubles in a vector, for the butterflies of the first twiddled
// level and the real transform's pairing of bins k and m - k.
// The helpers are internal and inlined: the warning that AVX vectors passed
// by value change the calling convention does not apply (it is given at the
// end of the file, so it is turned off for the rest of it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
typedef double fft_v4d __attribute__((vector_size(32)));
typedef long long fft_v4l __attribute__((vector_size(32)));

__attribute__((always_inline)) inline fft_v4d fft_load4(double const *p)
{
    fft_v4d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
__attribute__((always_inline)) inline void fft_store4(double *p, fft_v4d v)
{
    std::memcpy(p, &v, sizeof v);
}
__attribute__((always_inline)) inline fft_v4d fft_rev4(fft_v4d v)
{
#if defined(__clang__)
    return __builtin_shufflevector(v, v, 3, 2, 1, 0);
#else
    return __builtin_shuffle(v, fft_v4l{3, 2, 1, 0});
#endif
}
// Lanes A, B, C, D of x then y (0-3 from x, 4-7 from y).
template <int A, int B, int C, int D>
__attribute__((always_inline)) inline fft_v4d fft_shuffle(fft_v4d x, fft_v4d y)
{
#if defined(__clang__)
    return __builtin_shufflevector(x, y, A, B, C, D);
#else
    return __builtin_shuffle(x, y, fft_v4l{A, B, C, D});
#endif
}
// Stores re, im as four interleaved points at p.
__attribute__((always_inline)) inline void fft_store_il(double *p, fft_v4d re, fft_v4d im)
{
#if defined(__clang__)
    fft_store4(p, __builtin_shufflevector(re, im, 0, 4, 1, 5));
    fft_store4(p + 4, __builtin_shufflevector(re, im, 2, 6, 3, 7));
#else
    fft_store4(p, __builtin_shuffle(re, im, fft_v4l{0, 4, 1, 5}));
    fft_store4(p + 4, __builtin_shuffle(re, im, fft_v4l{2, 6, 3, 7}));
#endif
}
// Loads four interleaved points at p into re, im.
__attribute__((always_inline)) inline void fft_load_il(double const *p, fft_v4d &re, fft_v4d &im)
{
    fft_v4d const x = fft_load4(p), y = fft_load4(p + 4);
#if defined(__clang__)
    re = __builtin_shufflevector(x, y, 0, 2, 4, 6);
    im = __builtin_shufflevector(x, y, 1, 3, 5, 7);
#else
    re = __builtin_shuffle(x, y, fft_v4l{0, 2, 4, 6});
    im = __builtin_shuffle(x, y, fft_v4l{1, 3, 5, 7});
#endif
}

// The radix-4 butterflies of levels h and 2h (twiddles W_2h^k and W_4h^k)
// on one group of 4h points: quarter q's point k has its real part at
// rq[S k] and its imaginary part at iq[S k] (S 1: split arrays; 2:
// interleaved points, iq = rq + 1). The results go back in place, or, with
// ToInterleaved, as interleaved points to out (quarter q from out + 2qh).
// The quarters never overlap: restrict lets the loop vectorise.
template <int S, bool ToInterleaved>
__attribute__((always_inline)) inline void
fft_radix4_loop(double *__restrict r0, double *__restrict r1, double *__restrict r2,
                double *__restrict r3, double *__restrict i0, double *__restrict i1,
                double *__restrict i2, double *__restrict i3, double *__restrict out, int h,
                double const *__restrict c1, double const *__restrict s1,
                double const *__restrict c2, double const *__restrict s2, double sign)
{
    for (int k = 0; k < h; ++k) {
        double const w1r = c1[k], w1i = sign * s1[k];
        double const w2r = c2[k], w2i = sign * s2[k];
        double const a0r = r0[S * k], a0i = i0[S * k];
        double const a1r = r1[S * k], a1i = i1[S * k];
        double const a2r = r2[S * k], a2i = i2[S * k];
        double const a3r = r3[S * k], a3i = i3[S * k];
        double const t1r = w1r * a1r - w1i * a1i, t1i = w1r * a1i + w1i * a1r;
        double const t3r = w1r * a3r - w1i * a3i, t3i = w1r * a3i + w1i * a3r;
        double const y0r = a0r + t1r, y0i = a0i + t1i;
        double const y1r = a0r - t1r, y1i = a0i - t1i;
        double const y2r = a2r + t3r, y2i = a2i + t3i;
        double const y3r = a2r - t3r, y3i = a2i - t3i;
        double const ur = w2r * y2r - w2i * y2i, ui = w2r * y2i + w2i * y2r;
        double const qr = w2r * y3r - w2i * y3i, qi = w2r * y3i + w2i * y3r;
        double const vr = -sign * qi, vi = sign * qr; // times W_4h^h = sign * i
        if constexpr (ToInterleaved) {
            double *o0 = out, *o1 = out + 2 * h, *o2 = out + 4 * h, *o3 = out + 6 * h;
            o0[2 * k] = y0r + ur, o0[2 * k + 1] = y0i + ui;
            o2[2 * k] = y0r - ur, o2[2 * k + 1] = y0i - ui;
            o1[2 * k] = y1r + vr, o1[2 * k + 1] = y1i + vi;
            o3[2 * k] = y1r - vr, o3[2 * k + 1] = y1i - vi;
        } else {
            r0[S * k] = y0r + ur, i0[S * k] = y0i + ui;
            r2[S * k] = y0r - ur, i2[S * k] = y0i - ui;
            r1[S * k] = y1r + vr, i1[S * k] = y1i + vi;
            r3[S * k] = y1r - vr, i3[S * k] = y1i - vi;
        }
    }
}

// The radix-2 butterflies of level h (twiddles W_2h^k) on pairs h apart, in
// the same layouts.
template <int S, bool ToInterleaved>
__attribute__((always_inline)) inline void
fft_radix2_loop(double *__restrict r0, double *__restrict r1, double *__restrict i0,
                double *__restrict i1, double *__restrict out, int h, double const *__restrict c,
                double const *__restrict s, double sign)
{
    for (int k = 0; k < h; ++k) {
        double const wr = c[k], wi = sign * s[k];
        double const tr = wr * r1[S * k] - wi * i1[S * k], ti = wr * i1[S * k] + wi * r1[S * k];
        if constexpr (ToInterleaved) {
            double *o0 = out, *o1 = out + 2 * h;
            o1[2 * k] = r0[S * k] - tr, o1[2 * k + 1] = i0[S * k] - ti;
            o0[2 * k] = r0[S * k] + tr, o0[2 * k + 1] = i0[S * k] + ti;
        } else {
            r1[S * k] = r0[S * k] - tr, i1[S * k] = i0[S * k] - ti;
            r0[S * k] += tr, i0[S * k] += ti;
        }
    }
}

// The split-array forms, built for AVX2 too.
FFT_CLONES void fft_radix4_group(double *re, double *im, int h, double const *w, double sign)
{
    fft_radix4_loop<1, false>(re, re + h, re + 2 * h, re + 3 * h, im, im + h, im + 2 * h,
                              im + 3 * h, nullptr, h, w + 2 * h, w + 3 * h, w + 4 * h, w + 6 * h,
                              sign);
}
FFT_CLONES void fft_radix4_last_il(double *re, double *im, double *out, int h, double const *w,
                                   double sign)
{
    fft_radix4_loop<1, true>(re, re + h, re + 2 * h, re + 3 * h, im, im + h, im + 2 * h, im + 3 * h,
                             out, h, w + 2 * h, w + 3 * h, w + 4 * h, w + 6 * h, sign);
}
FFT_CLONES void fft_radix2_level(double *re, double *im, int h, double const *w, double sign)
{
    fft_radix2_loop<1, false>(re, re + h, im, im + h, nullptr, h, w + 2 * h, w + 3 * h, sign);
}
FFT_CLONES void fft_radix2_last_il(double *re, double *im, double *out, int h, double const *w,
                                   double sign)
{
    fft_radix2_loop<1, true>(re, re + h, im, im + h, out, h, w + 2 * h, w + 3 * h, sign);
}

// The level pair h = 4 over all groups of 16 points, in vectors: the
// twiddles are the same for every group.
FFT_CLONES void fft_radix4_h4(double *__restrict re, double *__restrict im, int m, double const *w,
                              double sign)
{
    fft_v4d const w1r = fft_load4(w + 8), w1i = sign * fft_load4(w + 12);
    fft_v4d const w2r = fft_load4(w + 16), w2i = sign * fft_load4(w + 24);
    for (int g = 0; g < m; g += 16) {
        double *r = re + g, *i = im + g;
        fft_v4d const a0r = fft_load4(r), a0i = fft_load4(i);
        fft_v4d const a1r = fft_load4(r + 4), a1i = fft_load4(i + 4);
        fft_v4d const a2r = fft_load4(r + 8), a2i = fft_load4(i + 8);
        fft_v4d const a3r = fft_load4(r + 12), a3i = fft_load4(i + 12);
        fft_v4d const t1r = w1r * a1r - w1i * a1i, t1i = w1r * a1i + w1i * a1r;
        fft_v4d const t3r = w1r * a3r - w1i * a3i, t3i = w1r * a3i + w1i * a3r;
        fft_v4d const y0r = a0r + t1r, y0i = a0i + t1i;
        fft_v4d const y1r = a0r - t1r, y1i = a0i - t1i;
        fft_v4d const y2r = a2r + t3r, y2i = a2i + t3i;
        fft_v4d const y3r = a2r - t3r, y3i = a2i - t3i;
        fft_v4d const ur = w2r * y2r - w2i * y2i, ui = w2r * y2i + w2i * y2r;
        fft_v4d const qr = w2r * y3r - w2i * y3i, qi = w2r * y3i + w2i * y3r;
        fft_v4d const vr = -sign * qi, vi = sign * qr; // times W_16^4 = sign * i
        fft_store4(r, y0r + ur), fft_store4(i, y0i + ui);
        fft_store4(r + 8, y0r - ur), fft_store4(i + 8, y0i - ui);
        fft_store4(r + 4, y1r + vr), fft_store4(i + 4, y1i + vi);
        fft_store4(r + 12, y1r - vr), fft_store4(i + 12, y1i - vi);
    }
}

// The next index in bit-reversed counting, top being the highest bit.
__attribute__((always_inline)) inline int fft_bitrev_next(int j, int top)
{
    int bit = top;
    for (; j & bit; bit >>= 1)
        j ^= bit;
    return j | bit;
}

// The first two levels on four points (taken in bit-reversed order), with
// no multiplications: y0, y1, y2, y3 in the order of the output positions.
struct fft_point {
    double r, i;
};
__attribute__((always_inline)) inline void fft_radix4_first(fft_point x0, fft_point x1,
                                                            fft_point x2, fft_point x3, double sign,
                                                            fft_point y[4])
{
    double const r0 = x0.r + x1.r, i0 = x0.i + x1.i;
    double const r1 = x0.r - x1.r, i1 = x0.i - x1.i;
    double const r2 = x2.r + x3.r, i2 = x2.i + x3.i;
    double const r3 = x2.r - x3.r, i3 = x2.i - x3.i;
    double const t3r = -sign * i3, t3i = sign * r3; // the odd pair's second point times sign * i
    y[0] = {r0 + r2, i0 + i2};
    y[2] = {r0 - r2, i0 - i2};
    y[1] = {r1 + t3r, i1 + t3i};
    y[3] = {r1 - t3r, i1 - t3i};
}

// Complex FFT of m interleaved points at a, X_k = sum x_j e^(sign 2 pi i j k / m),
// leaving the result split in re, im (scratch of 2m doubles), or, where out
// is given, interleaved in out (which may be a).
FFT_CLONES void fft_complex_split(double const *a, int m, double const *w, double *re, double *im,
                                  double sign, double *out = nullptr)
{
    if (m < 2)
        return;
    if (m == 2) {
        double const r0 = a[0], i0 = a[1], r1 = a[2], i1 = a[3];
        re[0] = r0 + r1, im[0] = i0 + i1;
        re[1] = r0 - r1, im[1] = i0 - i1;
    } else {
        // The bit-reversed copy and the first two levels in one pass: the
        // four points of group g come from j, j + m/2, j + m/4 and j + 3m/4,
        // j being g bit-reversed.
        int const q = m / 4;
        double const *a1 = a + 2 * (m / 2), *a2 = a + 2 * q, *a3 = a + 2 * (3 * q);
        if (q >= 2) {
            // Groups g and g + m/2 read the neighbouring points j and j + 1
            // (j even): both in one vector of two points, the results
            // transposed into the split arrays.
            fft_v4d const rot = {-sign, sign, -sign, sign};
            for (int g = 0, j = 0; g < m / 2; g += 4) {
                fft_v4d const x0 = fft_load4(a + 2 * j), x1 = fft_load4(a1 + 2 * j);
                fft_v4d const x2 = fft_load4(a2 + 2 * j), x3 = fft_load4(a3 + 2 * j);
                fft_v4d const r0 = x0 + x1, r1 = x0 - x1, r2 = x2 + x3, r3 = x2 - x3;
                fft_v4d const t3 = fft_shuffle<1, 0, 3, 2>(r3, r3) * rot; // times sign * i
                fft_v4d const y0 = r0 + r2, y2 = r0 - r2, y1 = r1 + t3, y3 = r1 - t3;
                // Lanes: re and im of group g, then of group g + m/2.
                fft_v4d const u0 = fft_shuffle<0, 4, 2, 6>(y0, y1),
                              u1 = fft_shuffle<1, 5, 3, 7>(y0, y1);
                fft_v4d const u2 = fft_shuffle<0, 4, 2, 6>(y2, y3),
                              u3 = fft_shuffle<1, 5, 3, 7>(y2, y3);
                fft_store4(re + g, fft_shuffle<0, 1, 4, 5>(u0, u2));
                fft_store4(im + g, fft_shuffle<0, 1, 4, 5>(u1, u3));
                fft_store4(re + g + m / 2, fft_shuffle<2, 3, 6, 7>(u0, u2));
                fft_store4(im + g + m / 2, fft_shuffle<2, 3, 6, 7>(u1, u3));
                j = fft_bitrev_next(j, q >> 1);
            }
        } else
            for (int g = 0, j = 0; g < m; g += 4) {
                fft_point y[4];
                fft_radix4_first({a[2 * j], a[2 * j + 1]}, {a1[2 * j], a1[2 * j + 1]},
                                 {a2[2 * j], a2[2 * j + 1]}, {a3[2 * j], a3[2 * j + 1]}, sign, y);
                for (int p = 0; p < 4; ++p)
                    re[g + p] = y[p].r, im[g + p] = y[p].i;
                j = fft_bitrev_next(j, q >> 1);
            }
        int h = 4;
        // Levels h and 2h together: span 4h, twiddles W_2h^k and W_4h^k.
        for (; 4 * h <= m; h *= 4) {
            if (out && 4 * h == m) {
                fft_radix4_last_il(re, im, out, h, w, sign);
                return;
            }
            if (h == 4) {
                fft_radix4_h4(re, im, m, w, sign);
                continue;
            }
            for (int g = 0; g < m; g += 4 * h)
                fft_radix4_group(re + g, im + g, h, w, sign);
        }
        if (h < m) { // one level left: h = m/2
            if (out) {
                fft_radix2_last_il(re, im, out, h, w, sign);
                return;
            }
            fft_radix2_level(re, im, h, w, sign);
        }
    }
    if (out)
        for (int i = 0; i < m; ++i)
            out[2 * i] = re[i], out[2 * i + 1] = im[i];
}

void fft_complex(double *a, int m, double const *w, double *scratch, double sign)
{
    double *re = scratch, *im = scratch + m + 16;
    fft_complex_split(a, m, w, re, im, sign, a);
}

void fft_bitrev(double *a, int m)
{
    for (int i = 0, j = 0; i < m; ++i) {
        if (i < j) {
            std::swap(a[2 * i], a[2 * j]);
            std::swap(a[2 * i + 1], a[2 * j + 1]);
        }
        j = fft_bitrev_next(j, m >> 1);
    }
}

// In-place complex FFT of m interleaved points (for long transforms, where the
// split form's power-of-two strides thrash the cache), X_k = sum x_j e^(sign 2 pi i j k / m).
template <int sign> void fft_complex_il(double *a, int m, double const *w)
{
    if (m < 2)
        return;
    fft_bitrev(a, m);
    int h = 1;
    if (m >= 4) { // the first two levels as radix-4 butterflies without multiplications
        for (int g = 0; g < m; g += 4) {
            double *x = a + 2 * g;
            fft_point y[4];
            fft_radix4_first({x[0], x[1]}, {x[2], x[3]}, {x[4], x[5]}, {x[6], x[7]}, sign, y);
            for (int p = 0; p < 4; ++p)
                x[2 * p] = y[p].r, x[2 * p + 1] = y[p].i;
        }
        h = 4;
    }
    // Two levels at a time where the count allows: span 4h, twiddles W_2h^k and W_4h^k.
    int levels = 0;
    while ((1 << levels) < m)
        ++levels;
    if (levels & 1) { // an odd count leaves one radix-2 level, done first
        for (int g = 0; g < m; g += 2 * h) {
            double *x0 = a + 2 * g, *x1 = a + 2 * (g + h);
            fft_radix2_loop<2, false>(x0, x1, x0 + 1, x1 + 1, nullptr, h, w + 2 * h, w + 3 * h,
                                      sign);
        }
        h *= 2;
    }
    for (; h < m; h *= 4)
        for (int g = 0; g < m; g += 4 * h) {
            double *x0 = a + 2 * g, *x1 = x0 + 2 * h, *x2 = x1 + 2 * h, *x3 = x2 + 2 * h;
            fft_radix4_loop<2, false>(x0, x1, x2, x3, x0 + 1, x1 + 1, x2 + 1, x3 + 1, nullptr, h,
                                      w + 2 * h, w + 3 * h, w + 4 * h, w + 6 * h, sign);
        }
}

} // namespace

void zfi_cdft(int n, int isgn, double *a, int *ip, double *w)
{
    if (n < 4)
        return;
    if (ip[0] < n / 2)
        fft_make_tables(n / 2, ip, w);
    if (n / 2 > split_max)
        isgn >= 0 ? fft_complex_il<1>(a, n / 2, w) : fft_complex_il<-1>(a, n / 2, w);
    else
        fft_complex(a, n / 2, w, w + 4 * ip[0], isgn >= 0 ? 1 : -1);
}

namespace {

// One bin pair (k, j = m - k) of the real transform's pairing, or four pairs
// at once in vectors (bins k to k + 3 and their partners j + 3 down to j):
// the same arithmetic for both, through these loads and stores.
template <class V> struct fft_lanes;
template <> struct fft_lanes<double> {
    static double load(double const *p) { return *p; }
    static double load_rev(double const *p) { return *p; }
    static void load_il(double const *p, double &re, double &im) { re = p[0], im = p[1]; }
    static void load_il_rev(double const *p, double &re, double &im) { re = p[0], im = p[1]; }
    static void store_il(double *p, double re, double im) { p[0] = re, p[1] = im; }
    static void store_il_rev(double *p, double re, double im) { p[0] = re, p[1] = im; }
};
template <> struct fft_lanes<fft_v4d> {
    __attribute__((always_inline)) static fft_v4d load(double const *p) { return fft_load4(p); }
    __attribute__((always_inline)) static fft_v4d load_rev(double const *p)
    {
        return fft_rev4(fft_load4(p));
    }
    __attribute__((always_inline)) static void load_il(double const *p, fft_v4d &re, fft_v4d &im)
    {
        fft_load_il(p, re, im);
    }
    __attribute__((always_inline)) static void load_il_rev(double const *p, fft_v4d &re,
                                                           fft_v4d &im)
    {
        fft_load_il(p, re, im);
        re = fft_rev4(re), im = fft_rev4(im);
    }
    __attribute__((always_inline)) static void store_il(double *p, fft_v4d re, fft_v4d im)
    {
        fft_store_il(p, re, im);
    }
    __attribute__((always_inline)) static void store_il_rev(double *p, fft_v4d re, fft_v4d im)
    {
        fft_store_il(p, fft_rev4(re), fft_rev4(im));
    }
};

// Forward: bins k and j of the real transform from the complex transform Z
// of the points taken in pairs (real parts at zr[st i], imaginary at zi[st i]).
template <class V>
__attribute__((always_inline)) inline void fft_rdft_forward_pair(double const *zr, double const *zi,
                                                                 int st, double *a, double const *c,
                                                                 double const *s, int k, int j)
{
    using L = fft_lanes<V>;
    V const zr_ = L::load(zr + st * k), zi_ = L::load(zi + st * k);
    V const yr = L::load_rev(zr + st * j), yi = L::load_rev(zi + st * j);
    // E = (Z_k + conj Z_j) / 2, O = (Z_k - conj Z_j) / 2i
    V const er = 0.5 * (zr_ + yr), ei = 0.5 * (zi_ - yi);
    V const or_ = 0.5 * (zi_ + yi), oi = -0.5 * (zr_ - yr);
    V const ck = L::load(c + k), sk = L::load(s + k);
    V const tr = ck * or_ - sk * oi, ti = ck * oi + sk * or_;
    L::store_il(a + 2 * k, er + tr, ei + ti);
    L::store_il_rev(a + 2 * j, er - tr, -(ei - ti));
}

// Inverse: the complex points Z_k and Z_j to transform, from bins k and j.
template <class V>
__attribute__((always_inline)) inline void fft_rdft_inverse_pair(double *a, double const *c,
                                                                 double const *s, int k, int j)
{
    using L = fft_lanes<V>;
    V ar, ai, br, bi;
    L::load_il(a + 2 * k, ar, ai);
    L::load_il_rev(a + 2 * j, br, bi);
    bi = -bi; // conj A_j
    V const er = 0.5 * (ar + br), ei = 0.5 * (ai + bi);
    V const dr = 0.5 * (ar - br), di = 0.5 * (ai - bi);
    // O = D conj(W^k)
    V const ck = L::load(c + k), sk = L::load(s + k);
    V const or_ = dr * ck + di * sk, oi = di * ck - dr * sk;
    // Z_k = E + i O; Z_j = conj E + i conj O
    L::store_il(a + 2 * k, er - oi, ei + or_);
    L::store_il_rev(a + 2 * j, er + oi, -ei + or_);
}

// The whole real transform in one function, so that its loops get the AVX2
// build too. src, where given, is the forward transform's input (a receives the
// result); dst, where given, receives the inverse's result (a is then
// overwritten as scratch).
FFT_CLONES void fft_rdft(int n, int isgn, double *a, int *ip, double *w,
                         double const *src = nullptr, double *dst = nullptr)
{
    if (src && (n <= 2 || n / 2 > split_max)) {
        std::copy(src, src + n, a);
        src = nullptr;
    }
    if (n < 2)
        return;
    if (n == 2) {
        double const scale = isgn >= 0 ? 1 : 0.5;
        double const x = (a[0] - a[1]) * scale;
        a[0] = (a[0] + a[1]) * scale;
        a[1] = x;
        if (dst)
            dst[0] = a[0], dst[1] = a[1];
        return;
    }
    if (ip[0] < n / 2)
        fft_make_tables(n / 2, ip, w);
    int const m = n / 2;
    int const h = n / 2; // W^k = e^(2 pi i k / n) at level n/2
    double const *c = w + 2 * h, *s = w + 3 * h;
    double *const zre = w + 4 * ip[0], *const zim = zre + m + 16; // scratch after the tables
    if (isgn >= 0) {
        // The transform's result: split in the scratch, or in place for long ones.
        double const *zr = zre, *zi = zim;
        int st = 1;
        if (m > split_max)
            fft_complex_il<1>(a, m, w), zr = a, zi = a + 1, st = 2;
        else
            fft_complex_split(src ? src : a, m, w, zre, zim, 1);
        double const e0 = zr[0], o0 = zi[0];
        a[0] = e0 + o0;
        a[1] = e0 - o0;
        int k = 1;
        if (st == 1) // four pairs at a time from the split result
            for (; k + 3 < m / 2; k += 4)
                fft_rdft_forward_pair<fft_v4d>(zr, zi, 1, a, c, s, k, m - k - 3);
        for (; k <= m / 2; ++k)
            fft_rdft_forward_pair<double>(zr, zi, st, a, c, s, k, m - k);
    } else {
        double const r0 = a[0], rm = a[1];
        a[0] = 0.5 * (r0 + rm);
        a[1] = 0.5 * (r0 - rm);
        int k = 1;
        // Four pairs at a time (long transforms, in place, keep the plain loop:
        // their interleaved butterflies ran at half speed after it).
        for (; m <= split_max && k + 3 < m / 2; k += 4)
            fft_rdft_inverse_pair<fft_v4d>(a, c, s, k, m - k - 3);
        for (; k <= m / 2; ++k)
            fft_rdft_inverse_pair<double>(a, c, s, k, m - k);
        if (m > split_max) {
            fft_complex_il<-1>(a, m, w);
            if (dst)
                std::copy(a, a + n, dst);
        } else
            fft_complex_split(a, m, w, zre, zim, -1, dst ? dst : a);
    }
}

} // namespace

void zfi_rdft(int n, int isgn, double *a, int *ip, double *w) { fft_rdft(n, isgn, a, ip, w); }

// The trigonometric transforms are direct sums: nothing in the system uses
// them and they are kept only for the library's interface.
void zfi_ddct(int n, int isgn, double *a, int *, double *)
{
    std::vector<double> x(a, a + n);
    for (int k = 0; k < n; ++k) {
        long double sum = isgn < 0 ? 0 : x[0] / 2.0L;
        for (int j = isgn < 0 ? 0 : 1; j < n; ++j)
            sum += x[j] *
                   (isgn < 0 ? std::cos(pi * (j + 0.5) * k / n) : std::cos(pi * j * (k + 0.5) / n));
        a[k] = static_cast<double>(sum);
    }
}

void zfi_ddst(int n, int isgn, double *a, int *, double *)
{
    std::vector<double> x(a, a + n);
    for (int k = 0; k < n; ++k) {
        long double sum = 0;
        if (isgn < 0) {
            int const kk = k == 0 ? n : k;
            for (int j = 0; j < n; ++j)
                sum += x[j] * std::sin(pi * (j + 0.5) * kk / n);
        } else {
            sum = x[0] / 2.0L * (k % 2 ? -1 : 1);
            for (int j = 1; j < n; ++j)
                sum += x[j] * std::sin(pi * j * (k + 0.5) / n);
        }
        a[k] = static_cast<double>(sum);
    }
}

void zfi_dfct(int n, double *a, double *, int *, double *)
{
    std::vector<double> x(a, a + n + 1);
    for (int k = 0; k <= n; ++k) {
        long double sum = (x[0] + x[n] * (k % 2 ? -1 : 1)) / 2.0L;
        for (int j = 1; j < n; ++j)
            sum += x[j] * std::cos(pi * j * k / n);
        a[k] = static_cast<double>(sum);
    }
}

void zfi_dfst(int n, double *a, double *, int *, double *)
{
    std::vector<double> x(a, a + n);
    a[0] = 0;
    for (int k = 1; k < n; ++k) {
        long double sum = 0;
        for (int j = 1; j < n; ++j)
            sum += x[j] * std::sin(pi * j * k / n);
        a[k] = static_cast<double>(sum);
    }
}

// ---- The cache ------------------------------------------------------------

void init_fft_cache(void)
{
    assert(zfi_fft_br == nullptr && zfi_fft_sc == nullptr && zfi_fft_len == -1);
    zfi_fft_len = 0;
}

void clear_fft_cache(void)
{
    assert(zfi_fft_len >= 0);
    zfi_free(zfi_fft_br);
    zfi_free(zfi_fft_sc);
    zfi_fft_br = nullptr;
    zfi_fft_sc = nullptr;
    zfi_fft_len = -1;
}

namespace {

void fft_cache_grow(int len)
{
    assert(len >= 2 && (len & (len - 1)) == 0);
    assert(zfi_fft_len >= 0);
    if (len <= zfi_fft_len)
        return;
    bool const was_empty = zfi_fft_len == 0;
    zfi_fft_len = len;
    int const lg = static_cast<int>(std::floor(std::log2(len / 2 + 0.5)));
    size_t const br_size = 2 + (size_t(1) << (lg / 2));
    zfi_fft_br = static_cast<int *>(zfi_realloc(zfi_fft_br, br_size * sizeof(int)));
    zfi_fft_sc =
        static_cast<double *>(zfi_realloc(zfi_fft_sc, (3 * size_t(len) + 16) * sizeof(double)));
    if (was_empty)
        zfi_fft_br[0] = 0, zfi_fft_br[1] = 0;
}

} // namespace

void zfi_safe_rdft(int len, int isgn, double *data)
{
    fft_cache_grow(len);
    zfi_rdft(len, isgn, data, zfi_fft_br, zfi_fft_sc);
}

void zfi_safe_rdft_from(int len, double const *src, double *dst)
{
    fft_cache_grow(len);
    fft_rdft(len, 1, dst, zfi_fft_br, zfi_fft_sc, src);
}

void zfi_safe_rdft_inverse_to(int len, double *data, double *dst)
{
    fft_cache_grow(len);
    fft_rdft(len, -1, data, zfi_fft_br, zfi_fft_sc, nullptr, dst);
}

void zfi_safe_cdft(int len, int isgn, double *data)
{
    fft_cache_grow(len);
    zfi_cdft(len, isgn, data, zfi_fft_br, zfi_fft_sc);
}
