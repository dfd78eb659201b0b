// The raw codec's sample writers and readers per raw type: one second of
// 48 kHz stereo (96000 samples) written to and read from a memory buffer
// through the format layer, in blocks of 8192 samples as the front end
// moves them. Throughput is in samples per second.
#include "zef.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Registers a write and a read benchmark for each entry of types, before main starts. Both share
// the samples from signal_samples. write_type encodes them into a fixed buffer on each iteration,
// while read_type encodes them once outside the timed loop and then decodes that memory image
// repeatedly.
constexpr size_t total = 96000;
constexpr size_t block = 8192;

std::vector<zef_sample_t> const &signal_samples()
{
    // Built on the first call and shared afterwards, so generating the samples is not repeated for
    // each type.
    static std::vector<zef_sample_t> const s = [] {
        std::vector<zef_sample_t> v(total);
        uint32_t x = 1;
        for (auto &e : v) {
            // Unsigned arithmetic wraps modulo 2^32, which gives the same sequence on every run.
            x = x * 1664525 + 1013904223;
            e = static_cast<zef_sample_t>(x) / 2; // half scale: no clipping
        }
        return v;
    }();
    return s;
}

zef_signalinfo_t bench_signal()
{
    zef_signalinfo_t sig{};
    sig.rate = 48000;
    sig.channels = 2;
    sig.precision = 32;
    return sig;
}

void write_type(benchmark::State &state, char const *type)
{
    auto const &in = signal_samples();
    // Allows 8 bytes a sample plus 4096 spare, 772096 bytes in all.
    std::vector<char> file(total * 8 + 4096);
    zef_signalinfo_t const sig = bench_signal();
    for (auto _ : state) {
        zef_format_t *ft =
            zef_open_mem_write(file.data(), file.size(), &sig, nullptr, type, nullptr);
        if (!ft) {
            state.SkipWithError("open failed");
            return;
        }
        // Eleven full blocks are followed by a last one of 5888 samples.
        for (size_t done = 0; done < total; done += block)
            zef_write(ft, in.data() + done, std::min(block, total - done));
        zef_close(ft);
        benchmark::DoNotOptimize(file.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * total));
}

void read_type(benchmark::State &state, char const *type)
{
    auto const &in = signal_samples();
    char *buf = nullptr;
    size_t size = 0;
    zef_signalinfo_t const sig = bench_signal();
    // The library allocates the buffer and sets buf and size through these pointers. The stream is
    // closed before either is used, and buf is released with free at the end.
    zef_format_t *w = zef_open_memstream_write(&buf, &size, &sig, nullptr, type, nullptr);
    if (!w) {
        state.SkipWithError("open failed");
        return;
    }
    zef_write(w, in.data(), in.size());
    zef_close(w);
    std::vector<zef_sample_t> out(block);
    for (auto _ : state) {
        // The data carry no header, so the reader is given the same signal and type the writer
        // had.
        zef_format_t *ft = zef_open_mem_read(buf, size, &sig, nullptr, type);
        if (!ft) {
            state.SkipWithError("open failed");
            break;
        }
        while (zef_read(ft, out.data(), block) > 0)
            benchmark::DoNotOptimize(out.data());
        zef_close(ft);
    }
    free(buf);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * total));
}

char const *const types[] = {"s1", "u1", "s2", "u2", "s3", "s4", "f4", "f8", "ul", "al", "la"};

int register_all()
{
    zef_get_globals()->message_handler = nullptr;
    for (char const *t : types) {
        benchmark::RegisterBenchmark((std::string("write/") + t).c_str(), write_type, t);
        benchmark::RegisterBenchmark((std::string("read/") + t).c_str(), read_type, t);
    }
    return 0;
}
// This initialiser exists for its side effect: it runs during static initialisation, so the
// benchmarks are known by the time main looks for them.
int const registered = register_all();

} // namespace

BENCHMARK_MAIN();
