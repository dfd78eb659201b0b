// chain_copy: copies one audio file to another through an effects chain of
// libzef's own `input` and `output` effects, as a program using the library
// would build one.
//
//   chain_copy IN OUT [RATE CHANNELS]
//
// The file types come from the names' extensions; headerless types (.s16,
// .u8, .f32, ...) need RATE and CHANNELS. Exit status: 0 done, 1 usage, 2 a
// file could not be opened or an effect not started, 3 the copy failed.
#include "zef.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

char const usage_text[] = "usage: chain_copy IN OUT [RATE CHANNELS]\n";

struct stream_closer {
    void operator()(zef_format_t *ft) const { zef_close(ft); }
};
using stream_ptr = std::unique_ptr<zef_format_t, stream_closer>;

struct chain_deleter {
    void operator()(zef_effects_chain_t *chain) const { zef_delete_effects_chain(chain); }
};
using chain_ptr = std::unique_ptr<zef_effects_chain_t, chain_deleter>;

bool parse_number(char const *text, double lo, double hi, double &value)
{
    char *end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    return end != text && !*end && !errno && value >= lo && value <= hi;
}

// Creates the named library effect, hands it the stream through its argument
// array and adds it to the chain. The effect record is ours to free whatever
// the outcome.
bool add_stream_effect(zef_effects_chain_t *chain, char const *name, zef_format_t *ft,
                       zef_signalinfo_t *signal, zef_signalinfo_t const *out_signal)
{
    zef_effect_handler_t const *handler = zef_find_effect(name);
    if (!handler)
        return false;
    zef_effect_t *effect = zef_create_effect(handler);
    char *args[] = {reinterpret_cast<char *>(ft)};
    bool ok = zef_effect_options(effect, 1, args) == ZEF_SUCCESS;
    if (ok)
        ok = zef_add_effect(chain, effect, signal, out_signal) == ZEF_SUCCESS;
    else
        std::free(effect->priv); // never added: its private area is still ours
    std::free(effect);
    return ok;
}

int copy(char const *in_path, char const *out_path, double rate, unsigned channels)
{
    zef_signalinfo_t in_signal{};
    in_signal.rate = rate;
    in_signal.channels = channels;
    stream_ptr in(zef_open_read(in_path, &in_signal, nullptr, nullptr));
    if (!in) {
        std::fprintf(stderr, "chain_copy: can't read `%s'\n", in_path);
        return 2;
    }
    stream_ptr out(zef_open_write(out_path, &in->signal, nullptr, nullptr, &in->oob, nullptr));
    if (!out) {
        std::fprintf(stderr, "chain_copy: can't write `%s'\n", out_path);
        return 2;
    }

    chain_ptr chain(zef_create_effects_chain(&in->encoding, &out->encoding));
    zef_signalinfo_t signal = in->signal;
    if (!add_stream_effect(chain.get(), "input", in.get(), &signal, &in->signal) ||
        !add_stream_effect(chain.get(), "output", out.get(), &signal, &out->signal)) {
        std::fprintf(stderr, "chain_copy: can't build the effects chain\n");
        return 2;
    }
    int const flowed = zef_flow_effects(chain.get(), nullptr, nullptr);
    chain.reset();
    if (flowed != ZEF_SUCCESS || in->error_code) {
        std::fprintf(stderr, "chain_copy: copying `%s' to `%s' failed\n", in_path, out_path);
        return 3;
    }
    if (out->clips)
        std::fprintf(stderr, "chain_copy: `%s': %llu samples clipped\n", out_path,
                     static_cast<unsigned long long>(out->clips));
    if (zef_close(out.release()) != ZEF_SUCCESS) {
        std::fprintf(stderr, "chain_copy: error finishing `%s'\n", out_path);
        return 3;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 5) {
        std::fputs(usage_text, stderr);
        return 1;
    }
    double rate = 0, channels = 0;
    if (argc == 5 &&
        (!parse_number(argv[3], 1, 1e9, rate) || !parse_number(argv[4], 1, 4096, channels) ||
         channels != static_cast<unsigned>(channels))) {
        std::fputs(usage_text, stderr);
        return 1;
    }
    zef_init();
    int const status = copy(argv[1], argv[2], rate, static_cast<unsigned>(channels));
    zef_quit();
    return status;
}
