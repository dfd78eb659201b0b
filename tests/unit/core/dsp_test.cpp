// The DSP toolkit against closed forms and direct sums.
#include "dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace {

constexpr double pi = 3.14159265358979323846;

// The transforms work from a global cache, so the fixture makes sure it exists before a test body
// runs.
class Dsp : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // A negative zfi_fft_len marks a cache that is not set up, the state zfi_effects_quit
        // leaves behind. Testing for it lets the tests run in any order without initialising a
        // live cache again.
        if (zfi_fft_len < 0)
            init_fft_cache();
    }
};

// Returns n values in [-1, 1) from a generator seeded by the caller, so a failing size sees the
// same input on the next run.
std::vector<double> noise(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-1, 1);
    std::vector<double> v(n);
    for (auto &x : v)
        x = d(gen);
    return v;
}

TEST_F(Dsp, RealFftMatchesDirectSumWithPositiveSine)
{
    // At n = 2 only the bins k = 0 and k = n/2 exist, so that size exercises the two packed values
    // alone.
    for (int n : {2, 4, 8, 16, 64, 1024}) {
        auto const x = noise(size_t(n), unsigned(n));
        std::vector<double> a = x;
        zfi_safe_rdft(n, 1, a.data());
        double max_err = 0;
        for (int k = 0; k <= n / 2; ++k) {
            long double re = 0, im = 0;
            for (int j = 0; j < n; ++j) {
                // j * k is reduced modulo n as an integer before it becomes an angle, which keeps
                // the angle under one turn and its sine accurate. With n = 8, j = 7, k = 3 the
                // product 21 becomes 5, five eighths of a turn.
                long double const t = 2 * pi * static_cast<long double>(int64_t(j) * k % n) / n;
                re += x[size_t(j)] * std::cos(t);
                im += x[size_t(j)] * std::sin(t);
            }
            // The output is packed into n doubles: a[0] holds bin 0, a[1] holds the real part of
            // bin n/2, and other bins take a[2k] and a[2k+1]. For n = 8, bin 3 sits in a[6] and
            // a[7]. The imaginary parts of bins 0 and n/2 are zero for real input and have no
            // slot.
            double const got_re = k == 0 ? a[0] : k == n / 2 ? a[1] : a[size_t(2 * k)];
            max_err = std::max(max_err, std::fabs(got_re - double(re)));
            if (k > 0 && k < n / 2)
                max_err = std::max(max_err, std::fabs(a[size_t(2 * k + 1)] - double(im)));
        }
        // The bound grows with n because the sums, and the rounding error in them, grow with the
        // number of terms.
        EXPECT_LT(max_err, 1e-12 * n) << "n=" << n;

        // The backward transform is not normalised: forward then backward gives n/2 times the
        // input, so 2/n restores it.
        zfi_safe_rdft(n, -1, a.data());
        for (int j = 0; j < n; ++j)
            ASSERT_NEAR(a[size_t(j)] * 2 / n, x[size_t(j)], 1e-14 * n) << "n=" << n;
    }
}

TEST_F(Dsp, ComplexFftMatchesDirectSumBothSigns)
{
    for (int n : {4, 8, 32, 64, 2048}) {
        // The length argument counts doubles, not points: n doubles hold m = n/2 complex values as
        // alternating real and imaginary parts.
        int const m = n / 2;
        auto const x = noise(size_t(n), 7);
        for (int sign : {1, -1}) {
            std::vector<double> a = x;
            zfi_safe_cdft(n, sign, a.data());
            double max_err = 0;
            for (int k = 0; k < m; ++k) {
                std::complex<long double> sum = 0;
                for (int j = 0; j < m; ++j) {
                    // The sign argument is the sign of the exponent, so the same reference sum
                    // serves both directions.
                    long double const t =
                        sign * 2 * pi * static_cast<long double>(int64_t(j) * k % m) / m;
                    sum += std::complex<long double>(x[size_t(2 * j)], x[size_t(2 * j + 1)]) *
                           std::complex<long double>(std::cos(t), std::sin(t));
                }
                max_err = std::max({max_err, std::fabs(a[size_t(2 * k)] - double(sum.real())),
                                    std::fabs(a[size_t(2 * k + 1)] - double(sum.imag()))});
            }
            EXPECT_LT(max_err, 1e-12 * n) << "n=" << n << " sign=" << sign;
        }
    }
}

TEST_F(Dsp, TablesBuiltForALongTransformServeShorterOnes)
{
    // The lookup tables are kept between calls, and the long transform runs first so that the
    // 256-point one meets tables larger than it needs. A round trip of 256 points scales by 128,
    // hence the division below.
    std::vector<double> big(65536, 0.0), small = noise(256, 3), copy = small;
    zfi_safe_rdft(65536, 1, big.data());
    zfi_safe_rdft(256, 1, small.data());
    zfi_safe_rdft(256, -1, small.data());
    for (size_t i = 0; i < copy.size(); ++i)
        ASSERT_NEAR(small[i] / 128, copy[i], 1e-14);
}

TEST_F(Dsp, PowerSpectrumOfACosineAndInputUnchanged)
{
    int const n = 64;
    std::vector<double> x(n), p(n / 2 + 1);
    // The cosine completes exactly 5 periods in 64 samples, so its energy falls in bin 5 without
    // leaking into neighbours.
    for (int i = 0; i < n; ++i)
        x[size_t(i)] = std::cos(2 * pi * 5 * i / n) + 0.5;
    auto const copy = x;
    zfi_power_spectrum(n, x.data(), p.data());
    EXPECT_EQ(x, copy);
    for (int k = 0; k <= n / 2; ++k) {
        // The output is squared magnitude, not scaled by n. The offset sums to 0.5 * 64 = 32 in
        // bin 0, and the unit cosine gives 64 / 2 = 32 in bin 5, so both hold 32 * 32 = 1024.
        double const want = k == 0 ? 32.0 * 32 : k == 5 ? 32.0 * 32 : 0;
        EXPECT_NEAR(p[size_t(k)], want, 1e-9) << k;
    }
}

TEST_F(Dsp, DftLengthForFastConvolution)
{
    auto *g = zef_get_globals();
    // The minimum length is a global setting, so it is put back at the end. The checks between are
    // EXPECT, which carry on after a failure and so still reach the restoring line.
    size_t const saved = g->log2_min_dft_size;
    g->log2_min_dft_size = 10;
    // The lengths are powers of two. For 1000 and 100000 taps they are more than twice the filter
    // length, while 10 taps gets the configured minimum, 2^10 = 1024.
    EXPECT_EQ(zfi_set_dft_length(1000), 4096);
    EXPECT_EQ(zfi_set_dft_length(100000), 262144);
    EXPECT_EQ(zfi_set_dft_length(10), 1024);
    g->log2_min_dft_size = saved;
}

TEST_F(Dsp, WindowsOfFivePoints)
{
    struct Case {
        // The windows multiply the array in place, so applying them to ones yields the window
        // itself. zfi_apply_blackman takes a further parameter, does not fit this pointer type and
        // is checked after the loop.
        void (*apply)(double *, int);
        std::vector<double> want;
    };
    Case const cases[] = {
        {zfi_apply_hann, {0, 0.5, 1, 0.5, 0}},
        {zfi_apply_bartlett, {0, 0.5, 1, 0.5, 0}},
        {zfi_apply_hamming, {0.07672, 0.53836, 1, 0.53836, 0.07672}},
        {zfi_apply_blackman_nutall, {0.0003628, 0.2269824, 1, 0.2269824, 0.0003628}},
    };
    for (auto const &c : cases) {
        std::vector<double> h(5, 1.0);
        c.apply(h.data(), 5);
        for (size_t i = 0; i < 5; ++i)
            EXPECT_NEAR(h[i], c.want[i], 1e-12) << i;
    }
    std::vector<double> h(5, 1.0);
    // With 0.16 the Blackman terms are 0.42, 0.5 and 0.08. The end point is 0.42 - 0.5 + 0.08 = 0,
    // the quarter point 0.42 - 0.08 = 0.34 and the middle their sum, 1.
    zfi_apply_blackman(h.data(), 5, 0.16);
    EXPECT_NEAR(h[0], 0, 1e-12);
    EXPECT_NEAR(h[1], 0.34, 1e-12);
    EXPECT_NEAR(h[2], 1, 1e-12);
}

TEST_F(Dsp, KaiserWindowAndBessel)
{
    EXPECT_DOUBLE_EQ(zfi_bessel_I_0(0), 1);
    EXPECT_NEAR(zfi_bessel_I_0(1), 1.2660658777520082, 1e-15);
    EXPECT_NEAR(zfi_bessel_I_0(10), 2815.716628466254, 1e-9);
    // Starting from 2 rather than 1 shows that the window scales what is already there: the centre
    // keeps 2 and the ends become 2 / I0(8).
    std::vector<double> h(7, 2.0);
    zfi_apply_kaiser(h.data(), 7, 8);
    EXPECT_NEAR(h[0], 2 / zfi_bessel_I_0(8), 1e-15);
    EXPECT_NEAR(h[3], 2, 1e-15);
    EXPECT_DOUBLE_EQ(h[1], h[5]);
}

TEST_F(Dsp, DolphWindowIsSymmetricAndPeaksAtOne)
{
    // One even and one odd length: 9 has a single centre point, while 8 has two equal middle
    // points, h[3] and h[4], and h[n / 2] is the second of them.
    for (int n : {8, 9}) {
        std::vector<double> h(size_t(n), 1.0);
        zfi_apply_dolph(h.data(), n, 100);
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(h[size_t(i)], h[size_t(n - 1 - i)], 1e-15);
        EXPECT_NEAR(h[size_t(n / 2)], 1, 1e-12);
        // Only the rising half and the centre are listed; the symmetry check above covers the
        // other half.
        std::vector<double> const chebwin9 = {0.02182741, 0.14450563, 0.44346859, 0.82077106, 1};
        if (n == 9) { // scipy.signal.windows.chebwin(9, 100)
            for (size_t i = 0; i < chebwin9.size(); ++i)
                EXPECT_NEAR(h[i], chebwin9[i], 1e-7) << i;
        }
    }
}

TEST_F(Dsp, KaiserBetaByAttenuation)
{
    // The three attenuations select different branches: 55 dB gives 0.1102 * (55 - 8.7) = 5.10226,
    // 40 dB follows the curved middle formula, and at 20 dB no shaping is needed, so beta is 0.
    EXPECT_NEAR(zfi_kaiser_beta(55, 0.1), 5.10226, 1e-9);
    EXPECT_NEAR(zfi_kaiser_beta(40, 0.1), 3.39997, 1e-5);
    EXPECT_EQ(zfi_kaiser_beta(20, 0.1), 0);
    // Evaluates a cubic in the attenuation by Horner's rule, with the coefficients given from the
    // highest power down.
    auto const row = [](double a, double b, double c, double d, double att) {
        return ((a * att + b) * att + c) * att + d;
    };
    double const r1 = row(-6.897885e-10, 1.027433e-05, 0.10876, -0.8974658, 100);
    double const r2 = row(-1.000683e-09, 1.030092e-05, 0.1087677, -0.8977898, 100);
    // For a narrow transition the result is blended from two fitted rows. log2(3) - 1 is about
    // 0.585, so the expected beta lies 58.5 percent of the way from r1 to r2.
    EXPECT_NEAR(zfi_kaiser_beta(100, 0.0015), r1 + (r2 - r1) * (std::log2(3.0) - 1), 1e-12);
}

TEST_F(Dsp, DesignedLowPassMeetsItsBandEdges)
{
    // 120 dB, pass band to 0.45, stop band from 0.55 of Nyquist.
    int n = 0;
    // n goes in as 0 and comes back as the chosen length. With -4 passed for the phases, that
    // length is one more than a multiple of 4. The caller owns the returned array and releases it
    // with zfi_free.
    double *h = zfi_design_lpf(0.45, 0.55, 1, 120, &n, -4, -1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ((n - 1) % 4, 0);
    int const N = 1 << 16;
    // Padding the taps with zeros to 65536 samples the response finely enough to catch ripple
    // peaks between coarser bins.
    std::vector<double> work(size_t(N), 0.0), p(size_t(N) / 2 + 1);
    std::copy(h, h + n, work.begin());
    zfi_free(h);
    zfi_power_spectrum(N, work.data(), p.data());
    double pass_max = -1e9, pass_min = 1e9, stop_max = -1e9;
    for (int k = 0; k <= N / 2; ++k) {
        // Bin k is the fraction 2k / N of Nyquist. The values are powers, hence 10 rather than 20
        // times the logarithm, and the tiny addend keeps the logarithm finite if a bin is exactly
        // 0.
        double const f = 2.0 * k / N, db = 10 * std::log10(p[size_t(k)] + 1e-300);
        if (f <= 0.45)
            pass_max = std::max(pass_max, db), pass_min = std::min(pass_min, db);
        if (f >= 0.55)
            stop_max = std::max(stop_max, db);
    }
    EXPECT_LT(pass_max, 0.001);
    EXPECT_GT(pass_min, -0.001);
    EXPECT_LT(stop_max, -119);

    // A negative third argument asks for the length alone: no filter is returned, yet taps
    // receives the same count as the real design.
    int taps = 0;
    EXPECT_EQ(zfi_design_lpf(0.45, 0.55, -1, 120, &taps, -4, -1), nullptr);
    EXPECT_EQ(taps, n);
    taps = 0; // several phases: a multiple of the phases, less one
    zfi_free(zfi_design_lpf(0.9, 1.1, 1, 100, &taps, 16, -1));
    EXPECT_EQ((taps + 1) % 16, 0);
}

TEST_F(Dsp, LowPassWithDcNormalisation)
{
    // The sum of the taps is the gain at DC. With the last argument true, the filter is scaled so
    // that this sum equals the requested 3.
    double *h = zfi_make_lpf(31, 0.5, 7, 0.5, 3, true);
    long double sum = 0;
    for (int i = 0; i < 31; ++i)
        sum += h[i];
    EXPECT_NEAR(double(sum), 3, 1e-12);
    EXPECT_DOUBLE_EQ(h[0], h[30]);
    zfi_free(h);
}

// Returns squared magnitudes, N / 2 + 1 of them, for h padded with zeros to N samples. h must not
// be longer than N, since it is copied into a buffer of that size.
std::vector<double> magnitude(std::vector<double> const &h, int N)
{
    std::vector<double> work(size_t(N), 0.0), p(size_t(N) / 2 + 1);
    std::copy(h.begin(), h.end(), work.begin());
    zfi_power_spectrum(N, work.data(), p.data());
    return p;
}

TEST_F(Dsp, PhaseConversionKeepsTheMagnitude)
{
    int n0 = 0;
    double *lin = zfi_design_lpf(0.4, 0.6, 1, 100, &n0, -4, -1);
    std::vector<double> const linear(lin, lin + n0);
    zfi_free(lin);
    auto const want = magnitude(linear, 8192);

    // zfi_fir_to_phase takes the address of the array and of its length and may change both. The
    // copy therefore comes from zfi_malloc, and the result is read through the updated pointer and
    // length before zfi_free.
    auto convert = [&](double phase, int &post) {
        auto *h = static_cast<double *>(zfi_malloc(sizeof(double) * size_t(n0)));
        std::copy(linear.begin(), linear.end(), h);
        int len = n0;
        zfi_fir_to_phase(&h, &len, &post, phase);
        std::vector<double> out(h, h + len);
        zfi_free(h);
        return out;
    };
    int post0, post25, post100;
    auto const min_phase = convert(0, post0);
    auto const inter = convert(25, post25);
    auto const max_phase = convert(100, post100);

    EXPECT_EQ(int(min_phase.size()), n0);
    EXPECT_GT(post0, n0 * 9 / 10); // nearly all of the impulse follows its peak
    // An intermediate phase needs a longer filter: about 1.55 times the linear one here, against
    // an unchanged length at phase 0.
    EXPECT_NEAR(double(inter.size()) / n0, 1.55, 0.05);
    ASSERT_EQ(max_phase.size(), min_phase.size());
    for (size_t i = 0; i < min_phase.size(); ++i)
        ASSERT_NEAR(max_phase[i], min_phase[min_phase.size() - 1 - i], 1e-12);
    // post counts the samples after the peak. Reversing the filter turns those before the peak
    // into those after it: with 101 taps and post0 = 95, post100 would be 101 - 1 - 95 = 5.
    EXPECT_EQ(post100, n0 - 1 - post0);

    // The maximum-phase filter is left out because it was just shown to be the minimum-phase one
    // reversed, and reversal does not alter the magnitude.
    for (auto const *h : {&min_phase, &inter}) {
        auto const got = magnitude(*h, 8192);
        for (size_t k = 0; k < want.size(); ++k) {
            double const f = 2.0 * double(k) / 8192;
            // Only the converted response gets an addend against log of 0; the reference level w
            // is compared in the pass band alone, where its power is near 1. Bins between 0.4 and
            // 0.6 are not judged.
            double const w = 10 * std::log10(want[k]), g = 10 * std::log10(got[k] + 1e-30);
            if (f <= 0.4) {
                ASSERT_NEAR(g, w, 0.001) << k;
            } else if (f >= 0.6) {
                ASSERT_LT(g, -95) << k;
            }
        }
    }
}

TEST_F(Dsp, ClampedSplineReproducesACubic)
{
    auto const f = [](double x) { return 2 * x * x * x - x * x + 3 * x - 1; };
    auto const df = [](double x) { return 6 * x * x - 2 * x + 3; };
    std::vector<double> x = {0, 0.5, 1.5, 2, 3.5, 4}, y, y2(x.size());
    for (double v : x)
        y.push_back(f(v));
    // A spline clamped to the cubic's own end slopes, 3 at 0 and 91 at 4, has that cubic as its
    // only solution, so values between the uneven knots must match too and not just those at them.
    zfi_prepare_spline3(x.data(), y.data(), int(x.size()), df(0), df(4), y2.data());
    for (double t = 0; t <= 4; t += 0.125)
        EXPECT_NEAR(zfi_spline3(x.data(), y.data(), y2.data(), int(x.size()), t), f(t), 1e-9) << t;

    // Natural ends: a straight line stays straight.
    std::vector<double> ly = {1, 2, 4, 5, 8, 9};
    for (size_t i = 0; i < x.size(); ++i)
        ly[i] = 2 * x[i] + 1;
    // HUGE_VAL in place of a slope selects a natural end, with zero second derivative. The
    // starting contents of ly are overwritten by the loop above.
    zfi_prepare_spline3(x.data(), ly.data(), int(x.size()), HUGE_VAL, HUGE_VAL, y2.data());
    EXPECT_NEAR(zfi_spline3(x.data(), ly.data(), y2.data(), int(x.size()), 2.7), 6.4, 1e-12);
}

TEST_F(Dsp, SavingSamplesRoundsToEvenAndCountsClips)
{
    // Four of these count as clips: 3e9, -3e9, 2147483647.6, which rounds past the maximum, and
    // NAN, which is stored as the minimum. 2147483647.4 rounds to the maximum itself and does not
    // count.
    std::vector<double> const src = {2.5,          3.5,          3e9,           -3e9,
                                     -2.5,         2147483647.0, -2147483648.0, 2147483647.4,
                                     2147483647.6, NAN,          0.49999,       -7.5};
    std::vector<zef_sample_t> const want = {2,
                                            4,
                                            ZEF_SAMPLE_MAX,
                                            ZEF_SAMPLE_MIN,
                                            -2,
                                            ZEF_SAMPLE_MAX,
                                            ZEF_SAMPLE_MIN,
                                            ZEF_SAMPLE_MAX,
                                            ZEF_SAMPLE_MAX,
                                            ZEF_SAMPLE_MIN,
                                            0,
                                            -8};
    // Every alignment against the blocks of 8.
    for (size_t offset = 0; offset < 8; ++offset) {
        // Leading ones, which cannot clip, shift the data so that each test value meets different
        // positions within a block and in the remainder after the last block.
        std::vector<double> in(offset, 1.0);
        in.insert(in.end(), src.begin(), src.end());
        std::vector<zef_sample_t> out(in.size());
        // The counter starts at 5 to show that clips are added to the caller's total rather than
        // replacing it.
        uint64_t clips = 5;
        zfi_save_samples(out.data(), in.data(), in.size(), &clips);
        EXPECT_EQ(clips, 5u + 4);
        EXPECT_EQ(std::vector<zef_sample_t>(out.begin() + long(offset), out.end()), want);
    }
    std::vector<zef_sample_t> const s = {ZEF_SAMPLE_MIN, -1, 0, 1, ZEF_SAMPLE_MAX};
    std::vector<double> d(s.size());
    // A double holds any 32-bit integer exactly, so loading is compared for equality, without
    // scaling or tolerance.
    zfi_load_samples(d.data(), s.data(), s.size());
    EXPECT_EQ(d, (std::vector<double>{-2147483648.0, -1, 0, 1, 2147483647.0}));
}

TEST_F(Dsp, TrigonometricTransformsAgainstTheirDefinitions)
{
    std::vector<double> a = {1, 2, 3, 4};
    zfi_ddct(4, -1, a.data(), nullptr, nullptr);
    // The first output weights the inputs equally, so it is their plain sum, 1 + 2 + 3 + 4 = 10.
    EXPECT_NEAR(a[0], 10, 1e-12);
    zfi_ddct(4, 1, a.data(), nullptr, nullptr);
    // the inverse pair scales by n/2
    std::vector<double> const want = {2, 4, 6, 8};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(a[i], want[i], 1e-12);
}

TEST_F(Dsp, PlotScripts)
{
    double h[] = {0.25, 0.5, 0.25};
    testing::internal::CaptureStdout();
    // The script goes to standard output, so it is captured and compared as text. The data format
    // prints the taps as a one-column matrix at full precision.
    zfi_plot_fir(h, 3, 8000, zef_plot_data, "half-band", -120, 10);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "# half-band\n# FIR filter\n# rate: 8000\n# name: b\n# type: matrix\n# rows: 3\n"
              "# columns: 1\n  2.5000000000000000e-01\n  5.0000000000000000e-01\n"
              "  2.5000000000000000e-01\n");

    testing::internal::CaptureStdout();
    zfi_plot_fir(h, 3, 8000, zef_plot_off, "x", -120, 10);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    zfi_plot_fir(h, 3, 8000, zef_plot_octave, "lp", -120, 10);
    std::string const octave = testing::internal::GetCapturedStdout();
    // rfind with position 0 can match only at the start, so this tests the prefix. The printed
    // coefficients between prefix and tail are not compared.
    EXPECT_EQ(octave.rfind("% GNU Octave file (may also work with MATLAB(R) )\nb=[", 0), 0u);
    EXPECT_NE(octave.find("];\n[h,w]=freqz(b,1,1024);\nplot(4000*w/pi,20*log10(h))\ntitle('lp')\n"
                          "xlabel('Frequency (Hz)')\nylabel('Amplitude Response (dB)')\ngrid on\n"
                          "axis([0 4000 -120 10])\ndisp('Hit return to continue')\npause\n"),
              std::string::npos)
        << octave;

    // gnuplot: the response of 1/4, 1/2, 1/4 is cos^2(pi f / rate): 0 dB at DC.
    testing::internal::CaptureStdout();
    zfi_plot_fir(h, 3, 8000, zef_plot_gnuplot, "lp", -120, 10);
    std::string const gp = testing::internal::GetCapturedStdout();
    EXPECT_EQ(gp.rfind("# gnuplot file\nset title 'lp'\nset xlabel 'Frequency (Hz)'\n", 0), 0u);
    // The frequency step is 8000 / 1024 = 7.8125 Hz, so the second point starts with that number.
    EXPECT_NE(gp.find("plot '-' with lines\n0 0\n7.8125 "), std::string::npos) << gp.substr(0, 300);
    // A line holding only "e" ends the inline data that plot '-' reads, so it must come before the
    // pause command.
    EXPECT_NE(gp.find("\ne\npause -1 'Hit return to continue'\n"), std::string::npos);
}

} // namespace
