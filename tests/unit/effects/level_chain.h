// level_chain.h: a small chain for the channel-mixing and level effects'
// tests: a memory source, the effects under test (by name, with their
// arguments), a memory sink; messages captured with their level and source.
#pragma once

#include "zfi.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace level_chain {

struct message {
    unsigned level;
    std::string source;
    std::string text;
};
inline std::vector<message> g_messages;

inline void capture(unsigned level, char const *source, char const *fmt, va_list ap)
{
    char buf[4096];
    vsnprintf(buf, sizeof buf, fmt, ap);
    g_messages.push_back({level, source ? source : "", buf});
}

// Messages at one level (from one source, if given) as "source: text" lines.
inline std::string messages_at(unsigned level, char const *source = nullptr)
{
    std::string s;
    for (auto const &m : g_messages)
        if (m.level == level && (!source || m.source == source))
            s += m.source + ": " + m.text + "\n";
    return s;
}

inline std::vector<zef_sample_t> g_source;
inline size_t g_source_pos;
inline size_t g_source_block;
inline std::vector<zef_sample_t> g_sink;

inline int source_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    size_t n = std::min({*osamp, g_source.size() - g_source_pos, g_source_block});
    n -= n % effp->out_signal.channels;
    std::copy_n(g_source.begin() + long(g_source_pos), n, obuf);
    g_source_pos += n;
    *osamp = n;
    return n ? ZEF_SUCCESS : ZEF_EOF;
}

inline int sink_flow(zef_effect_t *, zef_sample_t const *ibuf, zef_sample_t *, size_t *isamp,
                     size_t *osamp) noexcept
{
    g_sink.insert(g_sink.end(), ibuf, ibuf + *isamp);
    *osamp = 0;
    return ZEF_SUCCESS;
}

inline zef_effect_handler_t const source_handler = {
    .name = "source", .flags = ZEF_EFF_MULTICHANNEL | ZEF_EFF_PRECISION, .drain = source_drain};
inline zef_effect_handler_t const sink_handler = {
    .name = "sink", .flags = ZEF_EFF_MULTICHANNEL, .flow = sink_flow};

// Passes arguments (without the effect's name) to a new instance.
inline int options(zef_effect_t *e, std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return zef_effect_options(e, int(args.size()), argv.data());
}

// The status of getopts alone; the instance is released as the front end
// would (kill only after success). out_channels, if given, receives the
// channel count the effect announced.
inline int getopts_status(char const *name, std::vector<std::string> args,
                          unsigned *out_channels = nullptr)
{
    zef_effect_t *e = zef_create_effect(zef_find_effect(name));
    int const status = options(e, std::move(args));
    if (out_channels)
        *out_channels = e->out_signal.channels;
    if (status == ZEF_SUCCESS)
        e->handler.kill(e);
    zfi_free(e->priv);
    zfi_free(e);
    return status;
}

struct effect_words {
    std::string name;
    std::vector<std::string> args;
};

struct result {
    std::vector<zef_sample_t> out;
    uint64_t clips = 0;           // over the effects under test
    zef_signalinfo_t signal = {}; // after the last effect under test
    size_t length = 0;            // effects in the chain, source and sink included
    bool added = true;            // every effect under test started
    int flow_status = ZEF_EOF;
};

struct setup {
    unsigned channels = 1;
    unsigned precision = 32;
    double *mult = nullptr;    // the source's headroom multiplier
    unsigned out_channels = 0; // proposed output channels (0: as the input)
    size_t block = 8192;       // samples the source hands over at a time
    size_t bufsiz = 0;         // the chain's buffer size (0: the default)
};

// Runs interleaved samples through the effects; the chain's effects are
// deleted (stop, kill, clip reports) before it returns.
inline result run(std::vector<effect_words> effects, std::vector<zef_sample_t> const &in,
                  setup const &s = {})
{
    result r;
    zef_globals_t *g = zef_get_globals();
    size_t const saved_bufsiz = g->bufsiz;
    if (s.bufsiz)
        g->bufsiz = s.bufsiz;
    g_source = in;
    g_source_pos = 0;
    g_source_block = std::max<size_t>(s.block - s.block % s.channels, s.channels);
    g_sink.clear();
    zef_signalinfo_t sig = {8000, s.channels, s.precision, in.size(), s.mult};
    zef_signalinfo_t out = {8000, s.out_channels ? s.out_channels : s.channels, 32, 0, nullptr};
    zef_effects_chain_t *chain = zef_create_effects_chain(nullptr, nullptr);

    zef_effect_t *e = zef_create_effect(&source_handler);
    e->out_signal = sig;
    EXPECT_EQ(zef_add_effect(chain, e, &sig, &sig), ZEF_SUCCESS);
    zfi_free(e);

    for (auto &w : effects) {
        zef_effect_handler_t const *h = zef_find_effect(w.name.c_str());
        EXPECT_NE(h, nullptr) << w.name;
        if (!h)
            break;
        e = zef_create_effect(h);
        bool const parsed = options(e, w.args) == ZEF_SUCCESS;
        EXPECT_TRUE(parsed) << w.name;
        if (!parsed || zef_add_effect(chain, e, &sig, &out) != ZEF_SUCCESS) {
            if (!parsed)
                zfi_free(e->priv);
            r.added = false;
            zfi_free(e);
            break;
        }
        zfi_free(e);
    }
    r.signal = sig;
    if (r.added) {
        e = zef_create_effect(&sink_handler);
        EXPECT_EQ(zef_add_effect(chain, e, &sig, &sig), ZEF_SUCCESS);
        zfi_free(e);
        r.flow_status = zef_flow_effects(chain, nullptr, nullptr);
        r.clips = zef_effects_clips(chain);
    }
    r.length = chain->length;
    zef_delete_effects_chain(chain);
    g->bufsiz = saved_bufsiz;
    r.out = g_sink;
    return r;
}

class Fixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { zef_init(); }
    void SetUp() override
    {
        saved_ = zef_get_globals()->message_handler;
        saved_verbosity_ = zef_get_globals()->verbosity;
        zef_get_globals()->message_handler = capture;
        g_messages.clear();
    }
    void TearDown() override
    {
        zef_get_globals()->message_handler = saved_;
        zef_get_globals()->verbosity = saved_verbosity_;
    }
    zef_message_handler_t saved_ = nullptr;
    unsigned saved_verbosity_ = 2;
};

} // namespace level_chain
