// trim, pad, repeat, reverse, dither and sdm on arbitrary arguments and
// signals: the first byte picks the effect, the second the signal (rate,
// channels, whether its length is known), the rest are arguments split at
// newlines (and NULs). Whatever getopts accepts is started and run over a
// short input; the sink stops the run after a bounded amount of output, so
// endless repeats and huge pads end too.
#include "effects_i.h"

#include <algorithm>
#include <cstdarg>
#include <string>
#include <vector>

namespace {

void fuzz_timeline_printer(unsigned, char const *, char const *fmt, va_list ap)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, ap);
}

std::vector<zef_sample_t> g_in;
size_t g_in_pos, g_out;

int fuzz_source_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    size_t n = std::min({*osamp, g_in.size() - g_in_pos, size_t(97)});
    n -= n % effp->out_signal.channels;
    std::copy_n(g_in.data() + g_in_pos, n, obuf);
    g_in_pos += n;
    *osamp = n;
    return n ? ZEF_SUCCESS : ZEF_EOF;
}

int fuzz_sink_flow(zef_effect_t *, zef_sample_t const *, zef_sample_t *, size_t *isamp,
                   size_t *osamp) noexcept
{
    g_out += *isamp;
    *osamp = 0;
    return ZEF_SUCCESS;
}

int fuzz_enough(bool, void *) { return g_out > 50000 ? ZEF_EOF : ZEF_SUCCESS; }

zef_effect_handler_t const fuzz_source = {
    .name = "source", .flags = ZEF_EFF_MULTICHANNEL | ZEF_EFF_LENGTH, .drain = fuzz_source_drain};
zef_effect_handler_t const fuzz_sink = {
    .name = "sink", .flags = ZEF_EFF_MULTICHANNEL, .flow = fuzz_sink_flow};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
    if (size < 2 || size > 2048)
        return 0;
    static bool const ready = zef_init() == ZEF_SUCCESS;
    (void)ready;
    zef_globals_t *g = zef_get_globals();
    g->message_handler = fuzz_timeline_printer;
    g->bufsiz = 1024;

    static char const *const names[] = {"trim", "pad", "repeat", "reverse", "dither", "sdm"};
    static double const rates[] = {8000, 44100, 2822400, 100};
    char const *name = names[data[0] % 6];
    unsigned const channels = 1 + data[1] % 3;
    double const rate = rates[(data[1] >> 2) % 4];
    bool const known = data[1] & 0x10;

    std::vector<std::string> words(1, name);
    words.emplace_back();
    for (size_t i = 2; i < size; ++i) {
        char const ch = static_cast<char>(data[i]);
        if (ch == '\n' || ch == '\0')
            words.emplace_back();
        else
            words.back() += ch;
    }
    if (words.back().empty())
        words.pop_back();
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    g_in.assign(300 * channels, 0);
    for (size_t i = 0; i < g_in.size(); ++i)
        g_in[i] = static_cast<zef_sample_t>(uint32_t(data[i % size]) * 0x01010101u);
    g_in_pos = g_out = 0;

    zef_effect_t *e = zef_create_effect(zef_find_effect(name));
    if (e->handler.getopts(e, int(argv.size() - 1), argv.data()) != ZEF_SUCCESS) {
        zfi_free(e->priv);
        zfi_free(e);
        return 0;
    }
    zef_signalinfo_t sig = {rate, channels, 32, known ? g_in.size() : ZEF_UNKNOWN_LEN, nullptr};
    zef_signalinfo_t out = {rate, channels, 16, 0, nullptr};
    zef_effects_chain_t *chain = zef_create_effects_chain(nullptr, nullptr);
    zef_effect_t *src = zef_create_effect(&fuzz_source);
    zef_add_effect(chain, src, &sig, &sig);
    zfi_free(src);
    bool const started = zef_add_effect(chain, e, &sig, &out) == ZEF_SUCCESS;
    zfi_free(e);
    if (started) {
        zef_effect_t *sink = zef_create_effect(&fuzz_sink);
        zef_add_effect(chain, sink, &sig, &sig);
        zfi_free(sink);
        zef_flow_effects(chain, fuzz_enough, nullptr);
    }
    zef_delete_effects_chain(chain);
    return 0;
}
