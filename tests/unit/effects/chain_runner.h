// chain_runner.h: a small chain for the effects' tests: a memory source
// with a chosen rate, precision and (known, wrong or unknown) length, the
// effects under test by name with their arguments, a memory sink that may
// stop the run after a number of samples; messages captured with their level
// and source. Also a small FFT and windows for spectra measured in tests.
#pragma once

#include "support/messages.h"
#include "zfi.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace chain_runner {

using test_support::records::capture;
using test_support::records::g_messages;
using test_support::records::message;

// Messages at one level (from one source, if given) as "source: text" lines.
inline std::string messages_at(unsigned level, char const *source = nullptr)
{
    std::string s;
    for (auto const &m : g_messages)
        if (m.level == level && (!source || m.source == source))
            s += m.source + ": " + m.text + "\n";
    return s;
}

// The texts alone of the messages at one level, a line each.
inline std::string texts_at(unsigned level)
{
    std::string s;
    for (auto const &m : g_messages)
        if (m.level == level)
            s += m.text + "\n";
    return s;
}

inline std::vector<zef_sample_t> g_source;
inline size_t g_source_pos;
inline size_t g_source_block;
inline std::vector<zef_sample_t> g_sink;
inline size_t g_sink_limit; // stop the run once the sink holds this many (0: never)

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

inline int stop_at_limit(bool, void *)
{
    return g_sink_limit && g_sink.size() >= g_sink_limit ? ZEF_EOF : ZEF_SUCCESS;
}

inline zef_effect_handler_t const source_handler = {.name = "source",
                                                    .flags = ZEF_EFF_MULTICHANNEL |
                                                             ZEF_EFF_PRECISION | ZEF_EFF_LENGTH,
                                                    .drain = source_drain};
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

struct setup {
    double rate = 8000;
    unsigned channels = 1;
    unsigned precision = 32;
    uint64_t length = 0;         // declared input length (0: the real one; ZEF_UNKNOWN_LEN)
    bool length_set = false;     // length above is meant as given
    unsigned out_precision = 32; // proposed by the output
    double *mult = nullptr;      // the source's headroom multiplier
    unsigned out_channels = 0;   // proposed output channels (0: as the input)
    double out_rate = 0;         // proposed output rate (0: as the input)
    size_t block = 8192;         // samples the source hands over at a time
    size_t bufsiz = 0;           // the chain's buffer size (0: the default)
    size_t limit = 0;            // stop the run once the sink holds this many samples
};

inline setup unknown_length(setup s)
{
    s.length = ZEF_UNKNOWN_LEN;
    s.length_set = true;
    return s;
}

struct result {
    std::vector<zef_sample_t> out;
    uint64_t clips = 0;           // over the effects under test
    zef_signalinfo_t signal = {}; // after the last effect under test
    size_t length = 0;            // effects in the chain, source and sink included
    bool added = true;            // every effect under test started
    int flow_status = ZEF_EOF;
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
    g_sink_limit = s.limit;
    uint64_t const length = s.length_set ? s.length : in.size();
    zef_signalinfo_t sig = {s.rate, s.channels, s.precision, length, s.mult};
    zef_signalinfo_t out = {s.out_rate ? s.out_rate : s.rate,
                            s.out_channels ? s.out_channels : s.channels, s.out_precision, 0,
                            nullptr};
    zef_effects_chain_t *chain = zef_create_effects_chain(nullptr, nullptr);

    zef_effect_t *e = zef_create_effect(&source_handler);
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
        r.flow_status = zef_flow_effects(chain, s.limit ? stop_at_limit : nullptr, nullptr);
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
        zef_globals_t *g = zef_get_globals();
        saved_ = g->message_handler;
        saved_verbosity_ = g->verbosity;
        saved_random_ = g->random_state;
        g->message_handler = capture;
        g_messages.clear();
    }
    void TearDown() override
    {
        zef_globals_t *g = zef_get_globals();
        g->message_handler = saved_;
        g->verbosity = saved_verbosity_;
        g->random_state = saved_random_;
    }
    zef_message_handler_t saved_ = nullptr;
    unsigned saved_verbosity_ = 2;
    int32_t saved_random_ = 0;
};

// ---- Spectra --------------------------------------------------------------

// In-place radix-2 FFT; the size must be a power of two.
inline void fft(std::vector<std::complex<double>> &a)
{
    size_t const n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        double const ang = -2 * M_PI / double(len);
        for (size_t i = 0; i < n; i += len) {
            for (size_t k = 0; k < len / 2; ++k) {
                std::complex<double> const w = std::polar(1.0, ang * double(k));
                std::complex<double> const u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// Power spectrum (bins 0 .. n/2) of x windowed by w, both of length n.
inline std::vector<double> power_spectrum(std::vector<double> const &x,
                                          std::vector<double> const &w)
{
    std::vector<std::complex<double>> a(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        a[i] = x[i] * w[i];
    fft(a);
    std::vector<double> p(x.size() / 2 + 1);
    for (size_t k = 0; k < p.size(); ++k)
        p[k] = std::norm(a[k]);
    return p;
}

inline std::vector<double> hann(size_t n)
{
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i)
        w[i] = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n));
    return w;
}

inline std::vector<double> kaiser(size_t n, double beta)
{
    std::vector<double> w(n);
    double const norm = std::cyl_bessel_i(0.0, beta);
    for (size_t i = 0; i < n; ++i) {
        double const t = 2.0 * double(i) / double(n - 1) - 1;
        w[i] = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1 - t * t))) / norm;
    }
    return w;
}

// Welch estimate: the mean power spectrum of Hann-windowed segments of
// length seg overlapping by half, in units of the signal squared per bin.
inline std::vector<double> welch(std::vector<double> const &x, size_t seg)
{
    std::vector<double> const w = hann(seg);
    double wsum = 0;
    for (double v : w)
        wsum += v * v;
    std::vector<double> acc(seg / 2 + 1);
    size_t count = 0;
    for (size_t at = 0; at + seg <= x.size(); at += seg / 2, ++count) {
        std::vector<double> const part(x.begin() + long(at), x.begin() + long(at + seg));
        std::vector<double> const p = power_spectrum(part, w);
        for (size_t k = 0; k < acc.size(); ++k)
            acc[k] += p[k];
    }
    for (double &v : acc)
        v /= double(count) * wsum;
    return acc;
}

} // namespace chain_runner
