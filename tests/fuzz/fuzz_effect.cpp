// Any effect of the registry on arbitrary arguments and signals, through the
// library's own calls: zef_effect_options (getopts), zef_add_effect (start)
// between a source and a sink, zef_flow_effects (flow and drain) and
// zef_delete_effects_chain (stop and kill). An effect added to the build is
// fuzzed by the next run; input, output and nameless engines are left out.
//
// The input:
//   - the effect: a first line naming a registered effect ("rate\n...")
//     picks it, so that a kept input goes on meaning the same effect as the
//     registry grows; otherwise byte 0, modulo the number of effects, picks
//     one in registry order and is consumed;
//   - byte S, the input signal: bits 0-2 channels 1..8, bits 3-4 the rate
//     (8000, 44100, 2822400 or 100 Hz), bit 5 its length known, bit 6 other
//     output channels proposed, bit 7 another output rate proposed;
//   - byte O, the chain: bits 0-2 the proposed output channels 1..8, bits
//     3-5 the proposed output rate (8000, 44100, 48000, 22050, 96000,
//     11025, 2822400 or 100 Hz), bit 6 a small chain buffer (1024 samples,
//     else the default), bit 7 a headroom multiplier with the signal;
//   - the rest, the arguments, split at newlines and NULs (at most 64).
// The input signal is 300 frames of 32-bit words made of the same bytes
// (fewer when the effect announces a large rate ratio, none beyond 256
// times either way); the sink stops the run after a bounded amount of
// output, so that endless repeats and huge pads end too.
#include "zfi.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void fuzz_effect_printer(unsigned, char const *, char const *fmt, va_list ap)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, ap);
}

std::vector<zef_sample_t> g_in;
size_t g_in_pos, g_out;

int fuzz_source_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    size_t n = std::min({*osamp, g_in.size() - g_in_pos, size_t{97}});
    n -= n % effp->out_signal.channels;
    std::copy_n(g_in.data() + g_in_pos, n, obuf);
    g_in_pos += n;
    *osamp = n;
    return n ? ZEF_SUCCESS : ZEF_EOF;
}

int fuzz_sink_flow(zef_effect_t *effp, zef_sample_t const *, zef_sample_t *, size_t *isamp,
                   size_t *osamp) noexcept
{
    if (effp->in_signal.channels && *isamp % effp->in_signal.channels)
        __builtin_trap(); // a chain must hand on whole frames
    g_out += *isamp;
    *osamp = 0;
    return ZEF_SUCCESS;
}

int fuzz_enough(bool, void *) { return g_out > 50000 ? ZEF_EOF : ZEF_SUCCESS; }

zef_effect_handler_t const fuzz_source = {
    .name = "source", .flags = ZEF_EFF_MULTICHANNEL | ZEF_EFF_LENGTH, .drain = fuzz_source_drain};
zef_effect_handler_t const fuzz_sink = {
    .name = "sink", .flags = ZEF_EFF_MULTICHANNEL, .flow = fuzz_sink_flow};

// The registry's effects a user can name, in registry order.
std::vector<zef_effect_handler_t const *> const &fuzzed_effects()
{
    static std::vector<zef_effect_handler_t const *> const effects = [] {
        std::vector<zef_effect_handler_t const *> v;
        for (zef_effect_fn_t const *fn = zef_get_effect_fns(); *fn; ++fn) {
            zef_effect_handler_t const *h = (*fn)();
            if (h->name && *h->name && !(h->flags & ZEF_EFF_INTERNAL))
                v.push_back(h);
        }
        return v;
    }();
    return effects;
}

// The effect the input names on its first line, or the one byte 0 picks.
zef_effect_handler_t const *pick_effect(uint8_t const *&data, size_t &size)
{
    auto const &effects = fuzzed_effects();
    if (auto const *nl = static_cast<uint8_t const *>(std::memchr(data, '\n', size))) {
        std::string const name(data, nl);
        for (auto const *h : effects)
            if (name == h->name) {
                size -= static_cast<size_t>(nl + 1 - data);
                data = nl + 1;
                return h;
            }
    }
    zef_effect_handler_t const *h = effects[data[0] % effects.size()];
    ++data, --size;
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
    static size_t const default_bufsiz = [] {
        zef_init();
        zef_get_globals()->message_handler = fuzz_effect_printer;
        return zef_get_globals()->bufsiz;
    }();
    if (size < 3 || size > 4096 || fuzzed_effects().empty())
        return 0;
    zef_effect_handler_t const *handler = pick_effect(data, size);
    if (size < 2)
        return 0;
    uint8_t const s = data[0], o = data[1];
    data += 2, size -= 2;

    static double const in_rates[] = {8000, 44100, 2822400, 100};
    static double const out_rates[] = {8000, 44100, 48000, 22050, 96000, 11025, 2822400, 100};
    unsigned const channels = 1 + (s & 7u);
    double const rate = in_rates[(s >> 3) & 3u];
    bool const known = s & 0x20u;
    unsigned const out_channels = (s & 0x40u) ? 1 + (o & 7u) : channels;
    double const out_rate = (s & 0x80u) ? out_rates[(o >> 3) & 7u] : rate;
    zef_get_globals()->bufsiz = (o & 0x40u) ? 1024 : default_bufsiz;
    double mult = 1;

    std::vector<std::string> words(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n' || data[i] == 0)
            words.emplace_back();
        else
            words.back() += static_cast<char>(data[i]);
    }
    if (words.back().empty())
        words.pop_back();
    if (words.size() > 64)
        return 0;
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    zef_effect_t *e = zef_create_effect(handler);
    if (zef_effect_options(e, static_cast<int>(argv.size()) - 1, argv.data()) != ZEF_SUCCESS) {
        zfi_free(e->priv);
        zfi_free(e);
        return 0;
    }
    // The output rate getopts announced (or the one proposed, for an effect
    // that changes the rate): a large ratio gets fewer input frames, so that
    // a run converts at most about 2^18 samples. Ratios beyond 256 either
    // way are left out: upsampling stages work in bursts of millions of
    // samples, and the steepest filters take seconds to design.
    double const announced = e->out_signal.rate > 0                 ? e->out_signal.rate
                             : (handler->flags & ZEF_EFF_RATE) != 0 ? out_rate
                                                                    : rate;
    if (announced / rate > 256 || rate / announced > 256) {
        e->handler.kill(e);
        zfi_free(e->priv);
        zfi_free(e);
        return 0;
    }
    double const ratio = std::max(1.0, announced / rate) * channels;
    size_t const frames = ratio * 300 > 262144 ? std::max(size_t{1}, size_t(262144 / ratio)) : 300;

    g_in.assign(frames * channels, 0);
    for (size_t i = 0; size && i < g_in.size(); ++i) {
        uint32_t word = 0;
        for (size_t k = 0; k < 4; ++k)
            word = word << 8 | data[(4 * i + k) % size];
        g_in[i] = static_cast<zef_sample_t>(word);
    }
    g_in_pos = g_out = 0;

    zef_signalinfo_t sig = {rate, channels, 32, known ? g_in.size() : ZEF_UNKNOWN_LEN,
                            (o & 0x80u) ? &mult : nullptr};
    zef_signalinfo_t const out = {out_rate, out_channels, 16, 0, nullptr};
    zef_effects_chain_t *chain = zef_create_effects_chain(nullptr, nullptr);
    zef_effect_t *src = zef_create_effect(&fuzz_source);
    src->out_signal = sig;
    zef_add_effect(chain, src, &sig, &sig);
    zfi_free(src);
    size_t const before = chain->length;
    if (zef_add_effect(chain, e, &sig, &out) == ZEF_SUCCESS && chain->length > before) {
        zef_effect_t *sink = zef_create_effect(&fuzz_sink);
        zef_add_effect(chain, sink, &sig, &sig);
        zfi_free(sink);
        zef_flow_effects(chain, fuzz_enough, nullptr);
    }
    zfi_free(e);
    zef_delete_effects_chain(chain);
    return 0;
}
