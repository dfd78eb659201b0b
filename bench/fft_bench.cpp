// FFT speed: zef's real transform (forward + inverse, as the resampler's
// DFT stages use it) beside FFTW's r2c/c2r pair when FFTW is installed.
#include "dsp.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#ifdef ZEF_HAVE_FFTW
#include <fftw3.h>
#endif

namespace {

// Times a forward and inverse real transform pair over power-of-two sizes. Each benchmark takes
// its input from noise, whose fixed seed gives both libraries the same values at a given size.
// Every iteration first restores the work buffer from that input, and this copy is part of the
// measured time.
std::vector<double> noise(size_t n)
{
    std::mt19937 gen(1);
    std::uniform_real_distribution<double> d(-1, 1);
    std::vector<double> v(n);
    for (auto &x : v)
        x = d(gen);
    return v;
}

void BM_zef_rdft_pair(benchmark::State &state)
{
    // The benchmark function is entered many times, so the cache is set up only while the length
    // still has its negative starting value.
    if (zfi_fft_len < 0)
        init_fft_cache();
    int const n = static_cast<int>(state.range(0));
    auto const x = noise(size_t(n));
    std::vector<double> a(x);
    for (auto _ : state) {
        // The transforms work in place, so each pass needs a fresh copy to start from the same
        // data.
        std::copy(x.begin(), x.end(), a.begin());
        zfi_safe_rdft(n, 1, a.data());
        zfi_safe_rdft(n, -1, a.data());
        benchmark::DoNotOptimize(a.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_zef_rdft_pair)->RangeMultiplier(2)->Range(1 << 10, 1 << 17);

#ifdef ZEF_HAVE_FFTW
void BM_fftw_r2c_c2r(benchmark::State &state)
{
    int const n = static_cast<int>(state.range(0));
    auto const x = noise(size_t(n));
    double *a = fftw_alloc_real(size_t(n));
    // A real input of n points has n/2 + 1 distinct bins, 513 for 1024.
    fftw_complex *c = fftw_alloc_complex(size_t(n) / 2 + 1);
    // Planning with FFTW_MEASURE overwrites both arrays, so the input is copied in only
    // afterwards.
    fftw_plan fwd = fftw_plan_dft_r2c_1d(n, a, c, FFTW_MEASURE);
    fftw_plan inv = fftw_plan_dft_c2r_1d(n, c, a, FFTW_MEASURE);
    for (auto _ : state) {
        std::copy(x.begin(), x.end(), a);
        fftw_execute(fwd);
        fftw_execute(inv);
        benchmark::DoNotOptimize(a);
    }
    state.SetItemsProcessed(state.iterations() * n);
    fftw_destroy_plan(fwd);
    fftw_destroy_plan(inv);
    fftw_free(a);
    fftw_free(c);
}
BENCHMARK(BM_fftw_r2c_c2r)->RangeMultiplier(2)->Range(1 << 10, 1 << 17);
#endif

} // namespace

BENCHMARK_MAIN();
