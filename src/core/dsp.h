// dsp.h: the numerical toolkit shared by the effects: FFTs over one
// process-wide table cache, power spectra, windows, Kaiser low-pass design,
// phase conversion of linear-phase filters, DFT length choice, cubic
// splines, double <-> sample buffers and filter-response plot scripts.
#pragma once

#include "zfi.h"

#include <cstddef>
#include <cstdint>

// ---- FFT ------------------------------------------------------------------
// Conventions (those of Ooura's general-purpose FFT package, which callers
// rely on):
//   zfi_rdft(n, 1, a): a[2k] = sum_j a_j cos(2 pi j k / n), a[2k+1] =
//     sum_j a_j sin(2 pi j k / n) (note the plus sign) for 0 < k < n/2;
//     a[0] is the DC value and a[1] the real value at k = n/2.
//   zfi_rdft(n, -1, a): the unscaled inverse from that packed layout;
//     multiply by 2/n to undo a forward transform.
//   zfi_cdft(n, 1, a): X_k = sum_j x_j e^(+2 pi i j k / (n/2)) over n/2
//     interleaved complex points; isgn -1 is the conjugate sum, unscaled.
// n is a power of two. ip[0] = 0 before the first call makes the transform
// build its tables into w. This implementation keeps in w, per power-of-two
// level h, the h values cos(pi k / h) followed by the h values sin(pi k / h)
// at offset 2h, followed by scratch, so w needs 3n + 16 doubles for
// transforms up to length n (ip[0] records the largest level built); tables
// built for a length serve every shorter one.
void zfi_cdft(int n, int isgn, double *a, int *ip, double *w);
void zfi_rdft(int n, int isgn, double *a, int *ip, double *w);
// Trigonometric transforms (Ooura's definitions; direct sums, unused by the
// system itself):
//   ddct(n, -1): a[k] = sum_j a_j cos(pi (j + 1/2) k / n)
//   ddct(n, 1):  a[k] = a_0 / 2 + sum_{j>0} a_j cos(pi j (k + 1/2) / n)
//   ddst(n, -1): a[k] = sum_j a_j sin(pi (j + 1/2) k / n), k = 1..n (k = n in a[0])
//   ddst(n, 1):  a[k] = a_0 / 2 (-1)^k + sum_{0<j<n} a_j sin(pi j (k + 1/2) / n)
//   dfct(n):     a[k] = sum_{j=0..n} a_j cos(pi j k / n), ends weighted 1/2, k = 0..n
//   dfst(n):     a[k] = sum_{0<j<n} a_j sin(pi j k / n), 0 < k < n
void zfi_ddct(int n, int isgn, double *a, int *ip, double *w);
void zfi_ddst(int n, int isgn, double *a, int *ip, double *w);
void zfi_dfct(int n, double *a, double *t, int *ip, double *w);
void zfi_dfst(int n, double *a, double *t, int *ip, double *w);

// The process-wide cache: fft_len -1 = not initialised, 0 = empty, else the
// largest length prepared. The arrays only grow.
extern int zfi_fft_len;
extern int *zfi_fft_br;
extern double *zfi_fft_sc;
void init_fft_cache(void);
void clear_fft_cache(void);

// Transforms over the cache; len a power of two >= 2.
void zfi_safe_rdft(int len, int isgn, double *data);
void zfi_safe_cdft(int len, int isgn, double *data);
// Out-of-place forms: the forward real transform of src into dst (src left
// unchanged), and the inverse of data into dst (data overwritten); the
// arrays hold len doubles and do not overlap.
void zfi_safe_rdft_from(int len, double const *src, double *dst);
void zfi_safe_rdft_inverse_to(int len, double *data, double *dst);

// The n/2 + 1 power values of n real samples; the input is left unchanged.
void zfi_power_spectrum(int n, double const *in, double *out);
void zfi_power_spectrum_f(int n, float const *in, float *out);

// The DFT length for fast convolution with a filter of num_taps taps.
int zfi_set_dft_length(int num_taps);

// ---- Windows (multiply h[0..n) in place) ----------------------------------

void zfi_apply_hann(double *h, int n);
void zfi_apply_hann_f(float *h, int n);
void zfi_apply_hamming(double *h, int n);
void zfi_apply_bartlett(double *h, int n);
void zfi_apply_blackman(double *h, int n, double alpha);
void zfi_apply_blackman_nutall(double *h, int n);
void zfi_apply_kaiser(double *h, int n, double beta);
void zfi_apply_dolph(double *h, int n, double att);

// ---- Filter design --------------------------------------------------------

double zfi_bessel_I_0(double x);
// att in dB; tr_bw the transition width as a fraction of Nyquist.
double zfi_kaiser_beta(double att, double tr_bw);
void zfi_kaiser_params(double att, double Fc, double tr_bw, double *beta, int *num_taps);
// Windowed-sinc low-pass; Fc in [0, 1] (1 = Nyquist). Caller frees (zfi_free).
double *zfi_make_lpf(int num_taps, double Fc, double beta, double rho, double scale, bool dc_norm);
// Fp, Fs band edges, Fn Nyquist (negative: only compute *num_taps), att dB,
// k > 1 polyphase phases, k < 0 a tap-count modulus, beta < 0 automatic.
double *zfi_design_lpf(double Fp, double Fs, double Fn, double att, int *num_taps, int k,
                       double beta);
// phase: 0 minimum, 25 intermediate, 50 linear, 100 maximum. Replaces *h
// (allocated with zfi_malloc) and *len; *post_len = taps after the peak.
void zfi_fir_to_phase(double **h, int *len, int *post_len, double phase);
void zfi_plot_fir(double *h, int num_points, zef_rate_t rate, zef_plot_t type, char const *title,
                  double y1, double y2);

// ---- Splines --------------------------------------------------------------

// start_1d/end_1d above the largest finite double: natural ends.
void zfi_prepare_spline3(double const *x, double const *y, int n, double start_1d, double end_1d,
                         double *y_2d);
double zfi_spline3(double const *x, double const *y, double const *y_2d, int n, double x0);

// ---- Samples <-> doubles --------------------------------------------------

// Rounds with the current rounding mode (nearest, ties to even); values
// outside the sample range clip (NaN to the minimum) and count in *clips.
void zfi_save_samples(zef_sample_t *dest, double const *src, size_t n, uint64_t *clips);
void zfi_load_samples(double *dest, zef_sample_t const *src, size_t n);
