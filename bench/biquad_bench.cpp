// The biquad kernel on one stream of noise, for designs that take the paired
// recursion (highpass 100 Hz, peaking equaliser) and one that keeps the
// direct recursion (highpass 10 Hz): samples per second. The whole-program
// comparisons with ffmpeg are in biquad_stats_bench.sh.
#include "biquad.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

zfi_biquad_t design(zfi_filter_kind kind, double frequency, double width, double gain)
{
    zfi_biquad_t p{};
    p.filter_kind = kind;
    p.frequency = frequency;
    p.width = width;
    p.width_type = zfi_width_Q;
    p.gain = gain;
    double peak;
    zfi_biquad_design(p, 44100, peak);
    p.b0 /= p.a0, p.b1 /= p.a0, p.b2 /= p.a0, p.a1 /= p.a0, p.a2 /= p.a0, p.a0 = 1;
    return p;
}

void run_kernel(benchmark::State &state, zfi_biquad_t p)
{
    std::vector<zef_sample_t> in(4096), out(in.size());
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0, 1.7e8);
    for (auto &v : in)
        v = static_cast<zef_sample_t>(std::lround(noise(rng)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(zfi_biquad_run(p, in.data(), out.data(), in.size()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_highpass_100(benchmark::State &state)
{
    run_kernel(state, design(zfi_filter_hpf, 100, std::sqrt(0.5), 0));
}
void BM_equalizer_1000(benchmark::State &state)
{
    run_kernel(state, design(zfi_filter_peak, 1000, 1, -6));
}
void BM_highpass_10_direct(benchmark::State &state)
{
    run_kernel(state, design(zfi_filter_hpf, 10, std::sqrt(0.5), 0));
}
BENCHMARK(BM_highpass_100);
BENCHMARK(BM_equalizer_1000);
BENCHMARK(BM_highpass_10_direct);

} // namespace

BENCHMARK_MAIN();
