// dither and sdm throughput through the effects chain: ten minutes of audio
// from a memory source (a tone, repeated from a one-second table) to a sink
// that drops it. Counters: samples per second and times faster than real
// time. The trellis modulator, far slower, runs ten seconds.
#include "zfi.h"

#include <benchmark/benchmark.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// Measures one effect at a time by running it between a synthetic source and a discarding sink.
// run_effect fills g_table once per call, then for each iteration rewinds g_pos and g_left, builds
// the three-effect chain, flows it until the source reports its end, and deletes it. source_drain
// and run_effect share their position through these file-level variables rather than per-effect
// data, so only one chain can be in use at a time.
std::vector<zef_sample_t> g_table; // one second, interleaved
// Counted in samples, not frames, and kept below the table size by the modulo in source_drain.
size_t g_pos;
uint64_t g_left; // samples still to deliver

int source_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    size_t n = std::min<uint64_t>(*osamp, g_left);
    // Delivers whole frames only, so the channels stay aligned from one call to the next.
    n -= n % effp->out_signal.channels;
    for (size_t done = 0; done < n;) {
        // Copies at most up to the end of the table, then goes round again. With 88200 samples in
        // the table and g_pos at 88000, a request for 8192 is served as 200 and then 7992.
        size_t const k = std::min(n - done, g_table.size() - g_pos);
        std::copy_n(g_table.data() + g_pos, k, obuf + done);
        g_pos = (g_pos + k) % g_table.size();
        done += k;
    }
    g_left -= n;
    *osamp = n;
    return n ? ZEF_SUCCESS : ZEF_EOF;
}

// Leaves the input count as it came, which reports the whole block as consumed, and sets the
// output count to zero so nothing travels further.
int sink_flow(zef_effect_t *, zef_sample_t const *, zef_sample_t *, size_t *,
              size_t *osamp) noexcept
{
    *osamp = 0;
    return ZEF_SUCCESS;
}

zef_effect_handler_t const source_handler = {
    .name = "source", .flags = ZEF_EFF_MULTICHANNEL | ZEF_EFF_LENGTH, .drain = source_drain};
zef_effect_handler_t const sink_handler = {
    .name = "sink", .flags = ZEF_EFF_MULTICHANNEL, .flow = sink_flow};

void run_effect(benchmark::State &state, char const *name, std::vector<std::string> args,
                double rate, unsigned channels, double seconds)
{
    zef_init();
    size_t const frames = size_t(rate);
    g_table.resize(frames * channels);
    // At a whole-number rate, 997 Hz fits a whole number of cycles into the one-second table, so
    // the repeat has no jump at the seam. Each channel is shifted by one radian from the one
    // before, so channels carry different samples.
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c)
            g_table[i * channels + c] = zef_sample_t(
                std::lround(0.5 * 2147483647.0 * std::sin(2 * M_PI * 997 * double(i) / rate + c)));
    // Counts samples over all channels: 600 s at 44100 Hz in stereo gives 52,920,000.
    uint64_t const total = uint64_t(seconds * rate) * channels;
    for (auto _ : state) {
        // The previous iteration ran the source dry, so without this rewind later iterations would
        // time an empty flow.
        g_pos = 0;
        g_left = total;
        zef_signalinfo_t sig = {rate, channels, 32, total, nullptr};
        zef_signalinfo_t out = {rate, channels, 16, 0, nullptr};
        zef_effects_chain_t *chain = zef_create_effects_chain(nullptr, nullptr);
        zef_effect_t *e = zef_create_effect(&source_handler);
        zef_add_effect(chain, e, &sig, &sig);
        zfi_free(e);
        e = zef_create_effect(zef_find_effect(name));
        // The pointers lead into the strings of args, which is held by value and so outlives each
        // chain built here.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (zef_effect_options(e, int(args.size()), argv.data()) != ZEF_SUCCESS ||
            zef_add_effect(chain, e, &sig, &out) != ZEF_SUCCESS) {
            state.SkipWithError("the effect did not start");
            break;
        }
        zfi_free(e);
        e = zef_create_effect(&sink_handler);
        zef_add_effect(chain, e, &sig, &sig);
        zfi_free(e);
        zef_flow_effects(chain, nullptr, nullptr);
        zef_delete_effects_chain(chain);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(total));
    // The rate flag divides by the measured time: three iterations of 600 s that take 6 s show as
    // 300.
    state.counters["x_realtime"] =
        benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_dither_tpdf_10min_cd(benchmark::State &state)
{
    run_effect(state, "dither", {}, 44100, 2, 600);
}
void BM_dither_shibata_10min_cd(benchmark::State &state)
{
    run_effect(state, "dither", {"-s"}, 44100, 2, 600);
}
void BM_dither_gesemann_10min_cd(benchmark::State &state)
{
    run_effect(state, "dither", {"-f", "gesemann"}, 44100, 2, 600);
}
void BM_sdm_10min_dsd64(benchmark::State &state) { run_effect(state, "sdm", {}, 2822400, 1, 600); }
void BM_sdm8_10min_dsd64(benchmark::State &state)
{
    run_effect(state, "sdm", {"-f", "sdm-8"}, 2822400, 1, 600);
}
void BM_sdm_trellis_10s_dsd64(benchmark::State &state)
{
    run_effect(state, "sdm", {"-t", "8"}, 2822400, 1, 10);
}

} // namespace

// Fixed iteration counts replace the library's own search for a run length, which would repeat
// these long passes.
BENCHMARK(BM_dither_tpdf_10min_cd)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_dither_shibata_10min_cd)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_dither_gesemann_10min_cd)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_sdm_10min_dsd64)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_sdm8_10min_dsd64)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_sdm_trellis_10s_dsd64)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
