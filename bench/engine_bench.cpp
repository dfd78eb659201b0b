// engine_bench: what the effects chain engine costs per effect. Ten minutes
// of 44.1 kHz stereo from a memory source go through chains of 1 and of 10
// copy effects into a sink that discards them; the difference between the two,
// divided by 9, is the cost of one effect, to be set beside a plain memcpy of
// the same samples in buffers of the same size (BM_memcpy_buffers).
//
// Copy effects come in two kinds: one instance over interleaved channels
// (multi), and one instance per channel (per_channel), for which the engine
// de-interleaves at the first and interleaves after the last.

#include "zef.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr unsigned channels = 2;
constexpr uint64_t total_samples = uint64_t{10} * 60 * 44100 * channels;

struct source_priv {
    uint64_t left;
    zef_sample_t const *pattern; // bufsiz samples
};

int source_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    auto *p = static_cast<source_priv *>(effp->priv);
    size_t const n = static_cast<size_t>(std::min<uint64_t>(*osamp / channels * channels, p->left));
    std::memcpy(obuf, p->pattern, n * sizeof(zef_sample_t));
    p->left -= n;
    *osamp = n;
    return n ? ZEF_SUCCESS : ZEF_EOF;
}

int sink_flow(zef_effect_t *, zef_sample_t const *ibuf, zef_sample_t *, size_t *isamp,
              size_t *osamp) noexcept
{
    benchmark::DoNotOptimize(ibuf[*isamp ? *isamp - 1 : 0]);
    *osamp = 0;
    return ZEF_SUCCESS;
}

zef_effect_handler_t const source_handler = {
    .name = "source",
    .flags = ZEF_EFF_MULTICHANNEL | ZEF_EFF_LENGTH,
    .drain = source_drain,
    .priv_size = sizeof(source_priv),
};
zef_effect_handler_t const sink_handler = {
    .name = "sink", .flags = ZEF_EFF_MULTICHANNEL, .flow = sink_flow};
// No flow given: the engine's own copy.
zef_effect_handler_t const copy_multi_handler = {.name = "copy", .flags = ZEF_EFF_MULTICHANNEL};
zef_effect_handler_t const copy_per_channel_handler = {.name = "copy"};

void add(zef_effects_chain_t *chain, zef_effect_handler_t const &h, zef_signalinfo_t *signal,
         source_priv const *priv = nullptr)
{
    zef_effect_t *effp = zef_create_effect(&h);
    if (priv)
        *static_cast<source_priv *>(effp->priv) = *priv;
    zef_signalinfo_t const out{};
    if (zef_add_effect(chain, effp, signal, &out) != ZEF_SUCCESS)
        std::abort();
    std::free(effp);
}

void run_chain(benchmark::State &state, zef_effect_handler_t const &copy)
{
    zef_get_globals()->verbosity = 0;
    size_t const bufsiz = zef_get_globals()->bufsiz;
    std::vector<zef_sample_t> pattern(bufsiz);
    for (size_t i = 0; i < bufsiz; ++i)
        pattern[i] = static_cast<zef_sample_t>(i * 2654435761u);
    auto const copies = static_cast<int>(state.range(0));
    for (auto _ : state) {
        zef_effects_chain_t *chain = zef_create_effects_chain(nullptr, nullptr);
        zef_signalinfo_t signal{44100, channels, 16, total_samples, nullptr};
        source_priv const src{total_samples, pattern.data()};
        add(chain, source_handler, &signal, &src);
        for (int i = 0; i < copies; ++i)
            add(chain, copy, &signal);
        add(chain, sink_handler, &signal);
        if (zef_flow_effects(chain, nullptr, nullptr) != ZEF_SUCCESS)
            std::abort();
        zef_delete_effects_chain(chain);
    }
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(total_samples) *
                                                         static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

void BM_chain_multi(benchmark::State &state) { run_chain(state, copy_multi_handler); }
void BM_chain_per_channel(benchmark::State &state) { run_chain(state, copy_per_channel_handler); }

// The same samples moved once with memcpy, one engine buffer at a time.
void BM_memcpy_buffers(benchmark::State &state)
{
    size_t const bufsiz = zef_get_globals()->bufsiz;
    std::vector<zef_sample_t> a(bufsiz, 1), b(bufsiz);
    for (auto _ : state) {
        for (uint64_t done = 0; done < total_samples; done += bufsiz) {
            std::memcpy(b.data(), a.data(), bufsiz * sizeof(zef_sample_t));
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(b.data());
    }
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(total_samples) *
                                                         static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_memcpy_buffers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_chain_multi)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_chain_per_channel)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
