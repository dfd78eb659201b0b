// dsp.cpp: windows, Kaiser filter design, phase conversion, DFT length
// choice, power spectra, splines, sample buffers and plot scripts.
#include "dsp.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr double pi = 3.14159265358979323846;

// Each row holds cubic coefficients in the attenuation, highest power first. Row i belongs to a
// transition width of 0.0005 * 2^i, as the log2 in zfi_kaiser_beta sets out.
double const kaiser_rows[10][4] = {
    {-6.784957e-10, 1.02856e-05, 0.1087556, -0.8978365},
    {-6.897885e-10, 1.027433e-05, 0.10876, -0.8974658},
    {-1.000683e-09, 1.030092e-05, 0.1087677, -0.8977898},
    {-3.654474e-10, 1.040631e-05, 0.1087085, -0.8917766},
    {8.106988e-09, 6.983091e-06, 0.1091387, -0.9022048},
    {9.519571e-09, 7.272678e-06, 0.1090068, -0.8890768},
    {-5.626821e-09, 1.342186e-05, 0.1083999, -0.8565452},
    {-9.965946e-08, 5.073548e-05, 0.1040967, -0.6822778},
    {1.604808e-07, -5.856462e-05, 0.1185998, -1.24824},
    {-1.511964e-07, 6.363034e-05, 0.1064627, -0.8076665},
};

double kaiser_row(int row, double att)
{
    // The clamp lets the caller ask for row i + 1 past the end. Beyond the table both neighbours
    // become the same row, and the interpolation between them then changes nothing.
    double const *p = kaiser_rows[std::clamp(row, 0, 9)];
    return ((p[0] * att + p[1]) * att + p[2]) * att + p[3];
}

} // namespace

// ---- Power spectra and DFT length -----------------------------------------

void zfi_power_spectrum(int n, double const *in, double *out)
{
    // The transform works in place, so it gets a copy and the input stays as it was.
    std::vector<double> work(in, in + n);
    zfi_safe_rdft(n, 1, work.data());
    // The transform packs two real bins at the front: work[0] is bin 0 and work[1] is bin n/2. The
    // rest are real and imaginary pairs. For n = 8, out[1] to out[3] come from pairs and out[4]
    // from work[1], so out needs n/2 + 1 places.
    out[0] = work[0] * work[0];
    for (int i = 2; i < n; i += 2)
        out[i >> 1] = work[i] * work[i] + work[i + 1] * work[i + 1];
    out[n >> 1] = work[1] * work[1];
}

void zfi_power_spectrum_f(int n, float const *in, float *out)
{
    std::vector<double> work(in, in + n), power(size_t(n) / 2 + 1);
    zfi_power_spectrum(n, work.data(), power.data());
    for (size_t i = 0; i < power.size(); ++i)
        out[i] = static_cast<float>(power[i]);
}

int zfi_set_dft_length(int num_taps)
{
    double const x = std::log2(static_cast<double>(std::max(num_taps, 1)));
    int const m = static_cast<int>(zef_get_globals()->log2_min_dft_size);
    // The result is a power of two. With 1000 taps, x is 9.97, so a is 12 (or the configured
    // minimum if larger) and b is 17, giving 4096 for a minimum up to 12. With 200000 taps, x is
    // 17.61, a is 20 and b is 19, so b holds the length to 524288.
    int const a = std::max(m, static_cast<int>(x + 2.77));
    int const b = std::max(17, static_cast<int>(x + 1.77));
    return 1 << std::min(a, b);
}

// ---- Windows --------------------------------------------------------------

void zfi_apply_hann(double *h, int n)
{
    // Dividing by n - 1 rather than n makes the window symmetric, with both end points at zero: n
    // = 5 gives 0, 0.5, 1, 0.5, 0.
    int const m = n - 1;
    for (int i = 0; i < n; ++i)
        h[i] *= 0.5 - 0.5 * std::cos(2 * pi * i / m);
}

void zfi_apply_hann_f(float *h, int n)
{
    int const m = n - 1;
    for (int i = 0; i < n; ++i)
        h[i] = static_cast<float>(h[i] * (0.5 - 0.5 * std::cos(2 * pi * i / m)));
}

void zfi_apply_hamming(double *h, int n)
{
    int const m = n - 1;
    // Unlike the Hann window this does not reach zero: the ends keep 0.53836 - 0.46164 = 0.07672,
    // and the centre of an odd length is 1.
    for (int i = 0; i < n; ++i)
        h[i] *= 0.53836 - 0.46164 * std::cos(2 * pi * i / m);
}

void zfi_apply_bartlett(double *h, int n)
{
    int const m = n - 1;
    // A triangle that falls to zero at both ends: for n = 5 the weights are 0, 0.5, 1, 0.5, 0.
    for (int i = 0; i < n; ++i)
        h[i] *= 2.0 / m * (m / 2.0 - std::fabs(i - m / 2.0));
}

void zfi_apply_blackman(double *h, int n, double alpha)
{
    int const m = n - 1;
    for (int i = 0; i < n; ++i) {
        double const x = 2 * pi * i / m;
        // The three terms cancel at the ends and add up to 1 at the centre whatever alpha is. An
        // alpha of 0 leaves the Hann window.
        h[i] *= (1 - alpha) * 0.5 - 0.5 * std::cos(x) + alpha * 0.5 * std::cos(2 * x);
    }
}

void zfi_apply_blackman_nutall(double *h, int n)
{
    int const m = n - 1;
    for (int i = 0; i < n; ++i) {
        double const x = 2 * pi * i / m;
        // The coefficients add up to 1 at the centre, and at the ends, where the signs alternate,
        // leave 0.0003628.
        h[i] *= 0.3635819 - 0.4891775 * std::cos(x) + 0.1365995 * std::cos(2 * x) -
                0.0106411 * std::cos(3 * x);
    }
}

// Sums the power series, whose k-th term is ((x/2)^k / k!)^2, until a term is too small to change
// the sum, so no tolerance is needed. For x = 2 it adds 1 + 1 + 0.25 + 0.0278 and so on, towards
// 2.2796. The stopping test compares for equality, which a NaN can never satisfy.
double zfi_bessel_I_0(double x)
{
    long double term = 1, sum = 1, last_sum;
    long double const half = static_cast<long double>(x) / 2;
    int k = 1;
    do {
        long double const y = half / k++;
        last_sum = sum;
        term *= y * y;
        sum += term;
    } while (sum != last_sum);
    return static_cast<double>(sum);
}

void zfi_apply_kaiser(double *h, int n, double beta)
{
    if (n <= 0)
        return;
    if (n == 1) { // x = 2i/N - 1 has no meaning for one point: the window is 1
        return;
    }
    double const i0_beta = zfi_bessel_I_0(beta);
    int const m = n - 1;
    for (int i = 0; i < n; ++i) {
        double const x = 2.0 * i / m - 1;
        // The max keeps rounding from pushing the square root's argument below zero: the resulting
        // NaN would keep zfi_bessel_I_0 looping for ever.
        h[i] *= zfi_bessel_I_0(beta * std::sqrt(std::max(0.0, 1 - x * x))) / i0_beta;
    }
}

// Multiplies h by a Dolph-Chebyshev window whose side lobes lie att dB down. One weight is worked
// out for each mirrored pair, and everything is scaled to make the middle weight 1.
void zfi_apply_dolph(double *h, int n, double att)
{
    if (n <= 0)
        return;
    int const N = n - 1;
    if (N == 0)
        return;
    double const b = std::cosh(std::acosh(std::pow(10, att / 20)) / N);
    double const c = 1 - 1 / (b * b);
    double norm = 0;
    // Runs from the middle outwards because the first pass sets norm, which the later passes
    // divide by. For odd n the middle point is its own mirror and is multiplied twice, harmlessly,
    // as its weight is exactly 1.
    for (int i = N / 2; i >= 0; --i) {
        double s = 0;
        if (!i)
            s = 1;
        else {
            double t = 1;
            for (int j = 1; j <= i; ++j) {
                t *= static_cast<double>(n - i - j) * c / j;
                double const s1 = s + t;
                t *= static_cast<double>(i - j) / j;
                // The terms have become too small to change the sum, so the rest can be skipped.
                if (s1 == s)
                    break;
                s = s1;
            }
        }
        s /= (N - i);
        if (i == N / 2)
            norm = s;
        s /= norm;
        h[i] *= s;
        h[N - i] *= s;
    }
}

// ---- Kaiser design --------------------------------------------------------

double zfi_kaiser_beta(double att, double tr_bw)
{
    if (att >= 60) {
        // Each doubling of the width moves one row down the table, and the fraction mixes two
        // neighbours. For tr_bw = 0.0015, r is 1.585: row 1 counts for 0.415 and row 2 for 0.585.
        double const r = std::log2(tr_bw / 0.0005);
        int const i = static_cast<int>(r);
        double const b0 = kaiser_row(i, att), b1 = kaiser_row(i + 1, att);
        return b0 + (b1 - b0) * (r - i);
    }
    if (att > 50)
        return 0.1102 * (att - 8.7);
    if (att > 20.96)
        return 0.58417 * std::pow(att - 20.96, 0.4) + 0.07886 * (att - 20.96);
    // A beta of 0 makes the Kaiser window flat, which is enough for attenuations this low.
    return 0;
}

void zfi_kaiser_params(double att, double Fc, double tr_bw, double *beta, int *num_taps)
{
    // A negative beta and a zero tap count are requests to work the value out; others are kept.
    // The width is first rescaled to what it would be with the cutoff at 0.5, the form
    // zfi_kaiser_beta is given.
    if (*beta < 0)
        *beta = zfi_kaiser_beta(att, tr_bw * 0.5 / Fc);
    if (!*num_taps) {
        double const b = *beta;
        // D is the filter length times the transition width, so halving the width about doubles
        // the taps. For att = 50 and tr_bw = 0.01, D is 2.929, and 292.9 + 1 rounds up to 294
        // taps. From 60 dB on it follows from beta instead, so beta must be settled first.
        double const D =
            att < 60 ? (att - 7.95) / 14.357078426905355
                     : ((-0.00001577737 * b + 0.0007528358) * b + 0.6248022) * b + 0.06186902;
        *num_taps = static_cast<int>(std::ceil(D / tr_bw + 1));
    }
}

// Builds a sinc low-pass under a Kaiser window, one half computed and the other mirrored, so the
// taps are exactly symmetric. The caller owns the returned array.
double *zfi_make_lpf(int num_taps, double Fc, double beta, double rho, double scale, bool dc_norm)
{
    assert(Fc >= 0 && Fc <= 1);
    zfi::debug("dsp", "make_lpf(n=%i Fc=%.7g \xce\xb2=%g \xcf\x81=%g dc-norm=%i scale=%g)",
               num_taps, Fc, beta, rho, dc_norm, scale);
    auto *h = static_cast<double *>(zfi_malloc(sizeof(double) * size_t(std::max(num_taps, 1))));
    int const m = num_taps - 1;
    // A positive rho stretches the window slightly past the outer taps, so these do not sit on its
    // very edge. With m = 10 and rho = 0.5 the last tap is at y = 5 / 5.5 = 0.909.
    double const mult = scale / zfi_bessel_I_0(beta), mult1 = 1 / (0.5 * m + rho);
    long double sum = 0;
    for (int i = 0; i <= m / 2; ++i) {
        double const z = i - 0.5 * m, x = z * pi, y = z * mult1;
        // At the centre sin(Fc * x) / x would be 0 / 0; its limit there is Fc.
        h[i] = x != 0 ? std::sin(Fc * x) / x : Fc;
        h[i] *= zfi_bessel_I_0(beta * std::sqrt(std::max(0.0, 1 - y * y))) * mult;
        sum += h[i];
        // With an odd count the middle tap is its own mirror and must enter the sum once.
        if (m - i != i) {
            h[m - i] = h[i];
            sum += h[i];
        }
    }
    // Rescales by the actual sum, so that the taps add up to scale despite the window and the
    // cut-off tails.
    if (dc_norm)
        for (int i = 0; i < num_taps; ++i)
            h[i] *= scale / static_cast<double>(sum);
    return h;
}

// A positive k asks for a filter to be split into k phases, a negative one for a tap count of the
// form q * -k + 1. A negative Fn designs nothing: its size still scales the frequencies, *num_taps
// is filled in and NULL is returned.
double *zfi_design_lpf(double Fp, double Fs, double Fn, double att, int *num_taps, int k,
                       double beta)
{
    int const phases = std::max(k, 1);
    int const modulo = std::max(-k, 1);
    double const rho = phases == 1 ? 0.5 : att < 120 ? 0.63 : 0.75;
    Fp /= std::fabs(Fn), Fs /= std::fabs(Fn);
    // Half the distance between the band edges, since the cutoff sits in the middle. With Fp =
    // 0.8, Fs = 1, Fn = 1 and k = 4, tr_bw becomes 0.1 / 4 = 0.025, Fs 0.25 and Fc 0.225.
    double tr_bw = 0.5 * (Fs - Fp);
    tr_bw /= phases;
    Fs /= phases;
    // Limiting the half width to half of Fs keeps the lower edge, Fc - tr_bw, from going below
    // zero, which the assert relies on.
    tr_bw = std::min(tr_bw, 0.5 * Fs);
    double const Fc = Fs - tr_bw;
    assert(Fc - tr_bw >= 0);
    int n = *num_taps;
    zfi_kaiser_params(att, Fc, tr_bw, &beta, &n);
    // A count given by the caller stands; a computed one is rounded without getting shorter. For 4
    // phases 101 becomes 103, one less than a multiple of 4. For k = -4, 102 becomes 105, one more
    // than a multiple of 4.
    if (!*num_taps)
        *num_taps =
            phases > 1 ? n / phases * phases + phases - 1 : (n + modulo - 2) / modulo * modulo + 1;
    // The scale equals the number of phases because the taps are shared out among them: each phase
    // then sums to about 1.
    return Fn < 0 ? nullptr : zfi_make_lpf(*num_taps, Fc, beta, rho, phases, false);
}

// ---- Phase conversion -----------------------------------------------------

namespace {

double dsp_safe_log(double x)
{
    assert(x >= 0);
    if (x != 0)
        return std::log(x);
    zfi::debug("dsp", "log(0)");
    return -26;
}

// The spectrum of the filter in work (work_len points, transformed in
// place) as log magnitudes with zero phase, and in pi_wraps, bin by bin, the
// phase the filter has wrapped through up to there, in whole steps of pi
// (radians).
void dsp_log_spectrum(std::vector<double> &work, int work_len, std::vector<double> &pi_wraps)
{
    zfi_safe_rdft(work_len, 1, work.data());
    // Moves the last bin out of its packed place in work[1] to a pair of its own, so the loop can
    // treat all bins alike. This is why work needs two places more than work_len.
    work[size_t(work_len)] = work[1], work[size_t(work_len) + 1] = work[1] = 0;

    double cum_1 = 0, cum_2 = 0, prev_angle_1 = 0, prev_angle_2 = 0;
    for (int i = 0; i <= work_len; i += 2) {
        double angle = std::atan2(work[size_t(i) + 1], work[size_t(i)]);
        // Unwrapping takes two stages. The first undoes jumps of atan2 by 2 pi: going from 3 to -3
        // is a step of -6, beyond 0.7 * 2 pi, so 6.283 is added and the angle reads 3.283. The
        // second looks for jumps of about pi in that corrected angle.
        double detect = 2 * pi;
        double delta = angle - prev_angle_2;
        double adjust = detect * ((delta < -detect * .7) - (delta > detect * .7));
        prev_angle_2 = angle;
        cum_2 += adjust;
        angle += cum_2;
        detect = pi;
        delta = angle - prev_angle_1;
        adjust = detect * ((delta < -detect * .7) - (delta > detect * .7));
        prev_angle_1 = angle;
        // Jumps in either direction count upwards, so pi_wraps never decreases and its last entry
        // is the total.
        cum_1 += std::fabs(adjust);
        pi_wraps[size_t(i) >> 1] = cum_1;
        work[size_t(i)] = dsp_safe_log(std::sqrt(work[size_t(i)] * work[size_t(i)] +
                                                 work[size_t(i) + 1] * work[size_t(i) + 1]));
        work[size_t(i) + 1] = 0;
    }
    // Packs the last bin back into work[1], where the inverse transform looks for it.
    work[1] = work[size_t(work_len)];
}

// From the log spectrum, the impulse response whose phase lies phase1 of the
// way from minimum (0) to linear (1): the folded cepstrum gives the minimum
// phase, mixed with the linear phase the wraps add up to.
void dsp_mixed_phase_impulse(std::vector<double> &work, int work_len,
                             std::vector<double> const &pi_wraps, double phase1)
{
    zfi_safe_rdft(work_len, -1, work.data());
    // The transform pair does not scale by itself: a forward and an inverse run multiply the data
    // by work_len / 2, which this takes out.
    for (int i = 0; i < work_len; ++i)
        work[size_t(i)] *= 2.0 / work_len;

    // Doubling the first half and clearing the second keeps the log magnitudes, while the forward
    // transform now yields the matching minimum phase in the imaginary places. Points 0 and
    // work_len / 2 belong to both halves and stay as they are.
    for (int i = 1; i < work_len / 2; ++i) { // fold the cepstrum
        work[size_t(i)] *= 2;
        work[size_t(i + work_len / 2)] = 0;
    }
    zfi_safe_rdft(work_len, 1, work.data());

    double const total_wraps = pi_wraps[size_t(work_len) >> 1];
    // With phase1 = 0 the wraps cancel and the minimum phase is left; with 1 it is the straight
    // ramp up to total_wraps, less the wraps so far. Values between mix the two.
    for (int i = 2; i < work_len; i += 2) // interpolate between linear and minimum phase
        work[size_t(i) + 1] = phase1 * i / work_len * total_wraps +
                              (1 - phase1) * (work[size_t(i) + 1] + pi_wraps[size_t(i) >> 1]) -
                              pi_wraps[size_t(i) >> 1];

    // The two packed end bins are purely real, so they get a magnitude but no phase.
    work[0] = std::exp(work[0]), work[1] = std::exp(work[1]);
    for (int i = 2; i < work_len; i += 2) {
        double const x = std::exp(work[size_t(i)]);
        work[size_t(i)] = x * std::cos(work[size_t(i) + 1]);
        work[size_t(i) + 1] = x * std::sin(work[size_t(i) + 1]);
    }
    zfi_safe_rdft(work_len, -1, work.data());
    for (int i = 0; i < work_len; ++i)
        work[size_t(i)] *= 2.0 / work_len;
}

struct dsp_impulse_peak {
    int peak;        // where the running sum peaks: the impulse's energy centre
    double peak_sum; // the running sum there
    int imax;        // the largest value
};

// Up to the point last; the peak moves back to the start of its lobe.
dsp_impulse_peak dsp_find_peak(std::vector<double> const &work, int work_len, int last)
{
    int peak = 0, imax = 0;
    double peak_sum = 0, sum = 0;
    for (int i = 0; i <= last && i < work_len; ++i) {
        sum += work[size_t(i)];
        if (std::fabs(sum) > std::fabs(peak_sum))
            peak_sum = sum, peak = i;
        if (std::fabs(work[size_t(i)]) > std::fabs(work[size_t(imax)]))
            imax = i;
    }
    // The running sum peaks at the end of a lobe, not at its top, so this steps back while the
    // neighbour is larger and of the same sign. For 1, 3, 2, -1 the sums are 1, 4, 6, 5: the peak
    // moves from index 2 to index 1. peak_sum keeps its value of 6.
    while (peak > 0 && std::fabs(work[size_t(peak - 1)]) > std::fabs(work[size_t(peak)]) &&
           work[size_t(peak - 1)] * work[size_t(peak)] > 0)
        --peak;
    return {peak, peak_sum, imax};
}

} // namespace

// Turns a linear phase filter into one of another phase: 0 is minimum, 50 linear, 100 maximum. The
// array may be reallocated and its length changed, so callers must go on with the new *h and *len.
// *post_len receives the number of taps after the peak.
void zfi_fir_to_phase(double **h, int *len, int *post_len, double phase)
{
    // Phases above 50 are the time reverse of those below: 75 is computed as 25, phase1 = 0.5, and
    // read out backwards at the end.
    double const phase1 = (phase > 50 ? 100 - phase : phase) / 50;
    // The generous zero padding keeps the cepstrum from wrapping round onto itself. A length of
    // 100 gives 32 * 64 = 2048.
    int work_len = 32;
    for (int i = *len; i > 1; i >>= 1)
        work_len <<= 1;
    // work_len = 32 * 2^floor(log2(len))
    std::vector<double> work(size_t(work_len) + 2, 0.0);
    std::vector<double> pi_wraps(size_t(work_len) / 2 + 1);
    std::copy(*h, *h + *len, work.begin());

    dsp_log_spectrum(work, work_len, pi_wraps);
    dsp_mixed_phase_impulse(work, work_len, pi_wraps, phase1);
    double const total_wraps = pi_wraps[size_t(work_len) >> 1];
    auto const [peak, peak_sum, imax] =
        dsp_find_peak(work, work_len, static_cast<int>(total_wraps / pi + 0.5));

    int begin;
    if (phase1 == 0)
        begin = 0;
    else if (phase1 == 1)
        begin = peak - *len / 2;
    else {
        // In between, the energy is spread unevenly about the peak, so b taps are kept before it
        // and e after it, both multiples of 4. With 100 taps and phase1 = 0.5, b is 64 and e is
        // 92, making 157 taps.
        int const b = static_cast<int>((.997 - (2 - phase1) * .22) * *len + .5) & ~3;
        int const e = (static_cast<int>((.997 - phase1 * .22) * *len + .5) + 3) & ~3;
        begin = peak - b;
        *len = b + 1 + e;
        *h = static_cast<double *>(zfi_realloc(*h, size_t(*len) * sizeof(double)));
    }
    // begin can be negative, as the impulse may reach back past index 0 and wrap to the end of
    // work. The remainder of a negative number is negative in C++, hence the second addition and
    // remainder.
    auto const at = [&](int i) { return work[size_t(((i % work_len) + work_len) % work_len)]; };
    // Reading backwards for phases above 50 also swaps the sides of the peak: the taps that lay
    // before it become the ones *post_len counts.
    for (int i = 0; i < *len; ++i)
        (*h)[i] = phase > 50 ? at(begin + *len - 1 - i) : at(begin + i);
    *post_len = phase > 50 ? peak - begin : begin + *len - (peak + 1);

    zfi::debug("dsp", "nPI=%g peak-sum@%i=%g (val@%i=%g); len=%i post=%i (%g%%)", total_wraps / pi,
               peak, peak_sum, imax, work[size_t(imax)], *len, *post_len,
               100 - 100. * *post_len / (*len - 1));
}

// ---- Plot scripts ---------------------------------------------------------

void zfi_plot_fir(double *h, int num_points, zef_rate_t rate, zef_plot_t type, char const *title,
                  double y1, double y2)
{
    // Also the number of frequency points: the curve runs from 0 to half the rate.
    int const N = zfi_set_dft_length(num_points);
    if (type == zef_plot_octave) {
        std::printf("%% GNU Octave file (may also work with MATLAB(R) )\nb=[");
        for (int i = 0; i < num_points; ++i)
            std::printf("%24.16e\n", h[i]);
        std::printf("];\n"
                    "[h,w]=freqz(b,1,%i);\n"
                    "plot(%g*w/pi,20*log10(h))\n"
                    "title('%s')\n"
                    "xlabel('Frequency (Hz)')\n"
                    "ylabel('Amplitude Response (dB)')\n"
                    "grid on\n"
                    "axis([0 %g %g %g])\n"
                    "disp('Hit return to continue')\n"
                    "pause\n",
                    N, rate * .5, title, rate * .5, y1, y2);
    } else if (type == zef_plot_gnuplot) {
        // Octave works out the response itself, but gnuplot needs finished points, so the padded
        // filter is transformed here. Ten times the log of the power equals the 20 log10 of the
        // amplitude that the Octave script plots.
        std::vector<double> work(size_t(N), 0.0), power(size_t(N) / 2 + 1);
        std::copy(h, h + std::min(num_points, N), work.begin());
        zfi_power_spectrum(N, work.data(), power.data());
        std::printf("# gnuplot file\n"
                    "set title '%s'\n"
                    "set xlabel 'Frequency (Hz)'\n"
                    "set ylabel 'Amplitude Response (dB)'\n"
                    "set grid xtics ytics\n"
                    "set key off\n"
                    "plot '-' with lines\n",
                    title);
        for (int i = 0; i <= N / 2; ++i)
            std::printf("%g %g\n", rate * i / N, 10 * std::log10(power[size_t(i)]));
        // The "e" line ends the inline data that plot '-' reads.
        std::printf("e\npause -1 'Hit return to continue'\n");
    } else if (type == zef_plot_data) {
        std::printf("# %s\n"
                    "# FIR filter\n"
                    "# rate: %g\n"
                    "# name: b\n"
                    "# type: matrix\n"
                    "# rows: %i\n"
                    "# columns: 1\n",
                    title, rate, num_points);
        for (int i = 0; i < num_points; ++i)
            std::printf("%24.16e\n", h[i]);
    }
}

// ---- Splines --------------------------------------------------------------

void zfi_prepare_spline3(double const *x, double const *y, int n, double start_1d, double end_1d,
                         double *y_2d)
{
    // Solves the tridiagonal system for the second derivatives at the knots, in one forward and
    // one backward sweep. The x values must differ from one to the next, since their distances are
    // divisors.
    assert(n >= 2);
    std::vector<double> u(static_cast<size_t>(n));
    // An infinite slope asks for a natural end, with a second derivative of zero; a finite one
    // fixes the slope there.
    if (start_1d > DBL_MAX)
        y_2d[0] = u[0] = 0;
    else {
        y_2d[0] = -.5;
        u[0] = (3 / (x[1] - x[0])) * ((y[1] - y[0]) / (x[1] - x[0]) - start_1d);
    }
    // The forward sweep leaves the elimination factors in y_2d and the right-hand sides in u. Both
    // build on the entry before, so the order matters.
    for (int i = 1; i < n - 1; ++i) {
        double const sig = (x[i] - x[i - 1]) / (x[i + 1] - x[i - 1]);
        double const p = sig * y_2d[i - 1] + 2;
        y_2d[i] = (sig - 1) / p;
        u[size_t(i)] =
            (y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1]);
        u[size_t(i)] = (6 * u[size_t(i)] / (x[i + 1] - x[i - 1]) - sig * u[size_t(i) - 1]) / p;
    }
    double qn, un;
    if (end_1d > DBL_MAX)
        qn = un = 0;
    else {
        qn = .5;
        un = 3 / (x[n - 1] - x[n - 2]) * (end_1d - (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]));
    }
    y_2d[n - 1] = (un - qn * u[size_t(n) - 2]) / (qn * y_2d[n - 2] + 1);
    // Back substitution turns the factors into second derivatives, from the last knot down, each
    // needing the finished one above it.
    for (int k = n - 2; k >= 0; --k)
        y_2d[k] = y_2d[k] * y_2d[k + 1] + u[size_t(k)];
}

double zfi_spline3(double const *x, double const *y, double const *y_2d, int n, double x0)
{
    int lo = 0, hi = n - 1;
    // Halves the range until lo and hi are neighbours. An x0 outside the knots ends in the first
    // or last interval, whose cubic is then extended.
    while (hi - lo > 1) {
        int const mid = (lo + hi) >> 1;
        if (x0 < x[mid])
            hi = mid;
        else
            lo = mid;
    }
    double const d = x[hi] - x[lo];
    assert(d != 0);
    // The weights a and b add up to 1. At a knot one is 1 and the other 0, the cubic terms vanish,
    // and the result is the knot's own y.
    double const a = (x[hi] - x0) / d, b = (x0 - x[lo]) / d;
    return a * y[lo] + b * y[hi] +
           ((a * a * a - a) * y_2d[lo] + (b * b * b - b) * y_2d[hi]) * d * d / 6;
}

// ---- Samples <-> doubles --------------------------------------------------

namespace {

// Rounds in the current rounding mode for |d| < 2^51; others come out of
// range, which is all that matters for them.
inline double dsp_round(double d)
{
    constexpr double magic = 6755399441055744.0; // 1.5 * 2^52
    // Near the magic number doubles are 1 apart, so the addition itself rounds, and the
    // subtraction brings the integer back: 2.5 gives 2 in the default mode. The half in 1.5 leaves
    // room for negative d. Simplifying the expression algebraically would return d unrounded.
    return (d + magic) - magic;
}

inline zef_sample_t dsp_save_one(double d, uint64_t &clips)
{
    // Rounding comes before the range test, so 2147483647.4 is stored as the maximum without
    // counting as a clip, while 2147483647.6 counts. Values of 4e9 and more clip anyway and skip
    // the rounding.
    double const r = std::fabs(d) < 4e9 ? dsp_round(d) : d;
    if (r > 2147483647.0)
        return ++clips, ZEF_SAMPLE_MAX;
    if (!(r >= -2147483648.0)) // NaN too
        return ++clips, ZEF_SAMPLE_MIN;
    return static_cast<zef_sample_t>(r);
}

} // namespace

// Built for AVX2 too where the processor has it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) &&                             \
    !defined(__SANITIZE_ADDRESS__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
void zfi_save_samples(zef_sample_t *dest, double const *src, size_t n, uint64_t *clips)
{
    // Eight at a time in vectors: rounded by the magic number, checked
    // against the range all together, converted where none clips.
    typedef double v4d __attribute__((vector_size(32)));
    // Comparing vectors of doubles gives integer lanes of the same width, all ones for true, hence
    // the 64-bit type for the mask.
    typedef int64_t v4l __attribute__((vector_size(32)));
    typedef int32_t v4i __attribute__((vector_size(16)));
    constexpr double magic = 6755399441055744.0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        v4d x0, x1;
        // Copying through memcpy asks for no alignment of src or dest.
        std::memcpy(&x0, src + i, sizeof x0);
        std::memcpy(&x1, src + i + 4, sizeof x1);
        v4d const r0 = (x0 + magic) - magic, r1 = (x1 + magic) - magic;
        // Lanes outside the range or NaN: all bits set.
        v4l const bad = ~((r0 <= 2147483647.0) & (r0 >= -2147483648.0)) |
                        ~((r1 <= 2147483647.0) & (r1 >= -2147483648.0));
        // One bad lane sends all eight through dsp_save_one, starting again from src, so that
        // clips counts single samples and not groups. The count is added to, never reset here.
        if (!(bad[0] | bad[1] | bad[2] | bad[3])) {
            // The conversion is defined for these lanes because the test has shown them all to fit
            // 32 bits.
            v4i const y0 = __builtin_convertvector(r0, v4i), y1 = __builtin_convertvector(r1, v4i);
            std::memcpy(dest + i, &y0, sizeof y0);
            std::memcpy(dest + i + 4, &y1, sizeof y1);
        } else
            for (size_t j = i; j < i + 8; ++j)
                dest[j] = dsp_save_one(src[j], *clips);
    }
    // The last n % 8 samples: for n = 19, two groups leave three.
    for (; i < n; ++i)
        dest[i] = dsp_save_one(src[i], *clips);
}

void zfi_load_samples(double *dest, zef_sample_t const *src, size_t n)
{
    // A double holds a 32-bit integer exactly and nothing is scaled, so zfi_save_samples gives
    // back the same samples.
    for (size_t i = 0; i < n; ++i)
        dest[i] = src[i];
}
