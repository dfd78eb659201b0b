// Channel-mixing and level effects: the first byte picks remix, channels,
// oops, vol, gain or norm, the next two the input and proposed output
// channel counts; the rest is split at newlines into the effect's arguments.
// Arguments the effect accepts are then run over a short signal made of the
// same bytes, with a headroom multiplier in place, and the chain is deleted.
#include "zfi.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <cassert>
#include <cstdarg>
#include <string>
#include <vector>

namespace {

// Formatting runs even though the text is thrown away, so each message's arguments are read
// against its format; anything past 1023 characters is cut.
void fuzz_levels_printer(unsigned, char const *, char const *fmt, va_list ap)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, ap);
}

// Shared with the source's drain callback, so both the signal and the read position are reset for
// each input.
std::vector<zef_sample_t> g_in;
size_t g_pos;

// Hands out what fits in the caller's buffer, cut to whole frames. Once nothing is left, n is 0
// and ZEF_EOF ends the run.
int fuzz_levels_source(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    size_t n = std::min(*osamp, g_in.size() - g_pos);
    // With 3 channels and room for 1000 samples, 999 are given.
    n -= n % effp->out_signal.channels;
    std::copy_n(g_in.begin() + static_cast<long>(g_pos), n, obuf);
    g_pos += n;
    *osamp = n;
    return n ? ZEF_SUCCESS : ZEF_EOF;
}

// Leaves *isamp as it came, which consumes everything, and produces nothing.
int fuzz_levels_sink(zef_effect_t *effp, zef_sample_t const *, zef_sample_t *, size_t *isamp,
                     size_t *osamp) noexcept
{
    assert(*isamp % effp->in_signal.channels == 0);
    *osamp = 0;
    return ZEF_SUCCESS;
}

zef_effect_handler_t const source_handler = {
    .name = "source", .flags = ZEF_EFF_MULTICHANNEL, .drain = fuzz_levels_source};
zef_effect_handler_t const sink_handler = {
    .name = "sink", .flags = ZEF_EFF_MULTICHANNEL, .flow = fuzz_levels_sink};

char const *const names[] = {"remix", "channels", "oops", "vol", "gain", "norm"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
    static bool ready = [] {
        zef_init();
        zef_get_globals()->message_handler = fuzz_levels_printer;
        return true;
    }();
    (void)ready;
    if (size < 3 || size > 4096)
        return 0;
    char const *name = names[data[0] % 6];
    // Both counts fall in 1..8, so the modulo by channels never divides by zero.
    unsigned const in_channels = 1 + data[1] % 8, out_channels = 1 + data[2] % 8;

    std::vector<std::string> words(1);
    for (size_t i = 3; i < size; ++i) {
        if (data[i] == '\n' || data[i] == 0)
            words.emplace_back();
        else
            words.back() += static_cast<char>(data[i]);
    }
    if (words.size() > 64)
        return 0;
    // The pointers lead into words, which must not change from here on. A single empty word means
    // no arguments at all, not one empty argument.
    std::vector<char *> argv;
    for (auto &w : words)
        if (!w.empty() || words.size() > 1)
            argv.push_back(w.data());
    argv.push_back(nullptr);

    zef_effect_t *e = zef_create_effect(zef_find_effect(name));
    // A refused effect never joins a chain, so its private data and the effect are released here.
    if (zef_effect_options(e, static_cast<int>(argv.size()) - 1, argv.data()) != ZEF_SUCCESS) {
        zfi_free(e->priv);
        zfi_free(e);
        return 0;
    }

    g_in.clear();
    g_pos = 0;
    // Big-endian windows of 4 bytes that overlap by 2, starting at the selector bytes: 10 input
    // bytes give 4 samples. The cap is 64 frames.
    for (size_t i = 0; i + 4 <= size && g_in.size() < 64 * in_channels; i += 2)
        g_in.push_back(static_cast<zef_sample_t>(uint32_t(data[i]) << 24 |
                                                 uint32_t(data[i + 1]) << 16 |
                                                 uint32_t(data[i + 2]) << 8 | data[i + 3]));
    // Drops a trailing partial frame: 4 samples at 3 channels become 3.
    g_in.resize(g_in.size() - g_in.size() % in_channels);

    double mult = 1;
    zef_signalinfo_t sig = {8000, in_channels, 32, g_in.size(), &mult};
    zef_signalinfo_t out = {8000, out_channels, 32, 0, nullptr};
    zef_effects_chain_t *chain = zef_create_effects_chain(nullptr, nullptr);
    zef_effect_t *s = zef_create_effect(&source_handler);
    s->out_signal = sig;
    zef_add_effect(chain, s, &sig, &sig);
    zfi_free(s);
    size_t const before = chain->length;
    // Success alone does not show that the effect joined the chain, so its length must also have
    // grown before a sink is added and the chain run.
    if (zef_add_effect(chain, e, &sig, &out) == ZEF_SUCCESS && chain->length > before) {
        zef_effect_t *k = zef_create_effect(&sink_handler);
        zef_add_effect(chain, k, &sig, &sig);
        zfi_free(k);
        zef_flow_effects(chain, nullptr, nullptr);
    }
    zfi_free(e);
    zef_delete_effects_chain(chain);
    return 0;
}
