// remix.cpp: channel mixing. Every output channel is a weighted sum of a
// list of input channels. `remix` reads the lists from its arguments,
// `channels` builds them from a target channel count (duplicating to make
// more channels, averaging to make fewer), and `oops` is the fixed mix
// "1,2i" on two outputs (out-of-phase stereo).
#include "effects_i.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

enum remix_mode { REMIX_DEFAULT = 0, REMIX_AUTOMATIC = 1, REMIX_MANUAL = 2 };

constexpr double unset = std::numeric_limits<double>::infinity();

struct mix_term {
    int channel;       // 0-based input channel
    double multiplier; // unset (above the largest finite double) while parsing
};

struct out_channel {
    std::string text; // the output channel's argument (empty for `channels`)
    std::vector<mix_term> inputs;
};

struct remix_state {
    std::vector<out_channel> outputs;
};

struct remix_priv { // zeroed and freed as bytes; one instance runs all channels
    remix_mode mix_mode;
    bool mix_power;
    unsigned out_count;
    unsigned min_in_channels; // highest input channel referenced (1-based)
    remix_state *state;
};
static_assert(std::is_trivially_copyable_v<remix_priv>);

bool remix_is_sep(char c) { return c && std::strchr("-vpi,", c); }

// Reads an integer channel number the way "%i" does (decimal, 0x hex,
// leading-0 octal, optional white space and sign). False when nothing is
// readable, the number is negative or too large for a channel index.
bool remix_read_channel(char const *&s, long &value)
{
    char *end;
    errno = 0;
    long const v = std::strtol(s, &end, 0);
    if (end == s || errno == ERANGE || v < 0 || v > INT_MAX)
        return false;
    s = end;
    value = v;
    return true;
}

// Parses one output channel's mix against n_in input channels.
bool remix_parse_out(remix_priv &p, out_channel &chan, unsigned n_in)
{
    std::vector<mix_term> &terms = chan.inputs;
    terms.clear();
    bool volume_given = false;
    char const *const text = chan.text.c_str();
    char const *s = text;
    while (*s) {
        long first = 1, last = n_in;
        double multiplier = unset;
        char sep;
        if (remix_is_sep(*s))
            sep = *s++;
        else {
            char const *const term = s;
            if (!remix_read_channel(s, first))
                return false;
            sep = *s;
            if (sep && !remix_is_sep(sep))
                return false;
            if (sep)
                ++s;
            if (first == 0) {
                // "0" or "0,": a silent output channel, nothing else allowed
                if (term != text || *s)
                    return false;
                break;
            }
        }
        if (sep == '-') {
            sep = *s;
            if (sep && std::strchr("vpi,", sep))
                ++s; // open range up to the last input channel
            else if (sep) {
                if (!remix_read_channel(s, last) || last == 0)
                    return false;
                sep = *s;
                if (sep && !std::strchr("vpi,", sep))
                    return false;
                if (sep)
                    ++s;
            }
        } else
            last = first;
        if (sep == 'v' || sep == 'p' || sep == 'i') {
            double volume = sep == 'v' ? 1 : 0; // also when no number follows
            if (*s && *s != ',') {
                char const *end;
                if (!zfi::read_double(s, end, volume) || !std::isfinite(volume) ||
                    (*end && *end != ','))
                    return false;
                s = end;
            }
            if (*s == ',')
                ++s;
            volume_given = true;
            if (sep == 'p')
                multiplier = std::pow(10.0, volume / 20);
            else if (sep == 'i')
                multiplier = -std::pow(10.0, volume / 20);
            else
                multiplier = volume;
            // A gain in dB past the range of a double is refused with the
            // others: an infinite multiplier times a silent sample is no number.
            if (!std::isfinite(multiplier))
                return false;
        }
        if (last < first)
            std::swap(first, last);
        if (static_cast<unsigned long>(last) > p.min_in_channels)
            p.min_in_channels = static_cast<unsigned>(last);
        // Channels beyond the input only count towards min_in_channels: the
        // start parse then fails, and the syntax check builds no huge lists.
        if (first >= 1 && static_cast<unsigned long>(last) <= n_in)
            for (long c = first; c <= last; ++c)
                terms.push_back({static_cast<int>(c - 1), multiplier});
    }
    double const n = static_cast<double>(terms.size());
    double const auto_weight = p.mix_power ? 1 / std::sqrt(n) : 1 / n;
    double const weight = p.mix_mode == REMIX_AUTOMATIC ? auto_weight
                          : p.mix_mode == REMIX_MANUAL  ? 1
                          : volume_given                ? 1
                                                        : auto_weight;
    for (mix_term &t : terms)
        if (t.multiplier > std::numeric_limits<double>::max())
            t.multiplier = weight;
    return true;
}

int remix_parse(zef_effect_t *effp, unsigned n_in)
{
    auto &p = zfi::priv<remix_priv>(effp);
    p.min_in_channels = 0;
    for (out_channel &chan : p.state->outputs)
        if (!remix_parse_out(p, chan, n_in))
            return zfi_usage(effp);
    effp->out_signal.channels = p.out_count;
    return ZEF_SUCCESS;
}

void remix_listing(zef_effect_t *effp)
{
    auto &p = zfi::priv<remix_priv>(effp);
    for (size_t i = 0; i < p.state->outputs.size(); ++i) {
        zfi::debug(effp, "%i: ", static_cast<int>(i));
        for (mix_term const &t : p.state->outputs[i].inputs)
            zfi::debug(effp, "\t%i %g", t.channel, t.multiplier);
    }
}

int remix_closedown(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<remix_priv>(effp);
    delete p.state;
    p.state = nullptr;
    return ZEF_SUCCESS;
}

// Stores the output channel mixes and checks their syntax.
int remix_set_outputs(zef_effect_t *effp, char *const *words, size_t count)
{
    auto &p = zfi::priv<remix_priv>(effp);
    auto state = std::make_unique<remix_state>();
    state->outputs.resize(count);
    for (size_t i = 0; i < count; ++i)
        state->outputs[i].text = words[i];
    p.out_count = static_cast<unsigned>(count);
    p.state = state.release();
    if (remix_parse(effp, 1) != ZEF_SUCCESS) {
        remix_closedown(effp); // nothing of a failed parse outlives getopts
        return ZEF_EOF;
    }
    return ZEF_SUCCESS;
}

int remix_create(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<remix_priv>(effp);
    int i = 1;
    auto none_left = [&] { return zfi::fail(effp, "must specify at least one output channel"); };
    if (i >= argc)
        return none_left();
    if (!std::strcmp(argv[i], "-m")) {
        p.mix_mode = REMIX_MANUAL;
        if (++i >= argc)
            return none_left();
    }
    if (!std::strcmp(argv[i], "-a")) {
        p.mix_mode = REMIX_AUTOMATIC;
        if (++i >= argc)
            return none_left();
    }
    if (!std::strcmp(argv[i], "-p")) {
        p.mix_power = true;
        if (++i >= argc)
            return none_left();
    }
    return remix_set_outputs(effp, argv + i, static_cast<size_t>(argc - i));
}

// Headroom and precision of an explicit mix.
int remix_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<remix_priv>(effp);
    unsigned const n_in = effp->in_signal.channels;
    if (remix_parse(effp, n_in) != ZEF_SUCCESS)
        return ZEF_EOF;
    if (n_in == 0 || n_in < p.min_in_channels) {
        return zfi::fail(effp, "too few input channels");
    }
    double max_sum = 0;
    bool whole = true;
    for (out_channel const &chan : p.state->outputs) {
        double sum = 0;
        for (mix_term const &t : chan.inputs) {
            sum += std::fabs(t.multiplier);
            whole = whole && std::floor(t.multiplier) == t.multiplier;
        }
        max_sum = std::max(max_sum, sum);
    }
    if (max_sum > 1 && effp->in_signal.mult)
        *effp->in_signal.mult /= max_sum;
    // Passed on, so that a later gain -r can reclaim what was given up here.
    effp->out_signal.mult = effp->in_signal.mult;
    effp->out_signal.precision = whole ? effp->in_signal.precision : 32;
    remix_listing(effp);
    return ZEF_SUCCESS;
}

// The round-and-clip rule on an extended-precision sum.
inline zef_sample_t remix_round_clip(long double d, uint64_t &clips)
{
    if (d < 0) {
        if (d <= -2147483648.5L)
            return ++clips, ZEF_SAMPLE_MIN;
        return static_cast<zef_sample_t>(d - 0.5L);
    }
    if (d >= 2147483647.5L)
        return ++clips, ZEF_SAMPLE_MAX;
    return static_cast<zef_sample_t>(d + 0.5L);
}

int remix_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
               size_t *osamp) noexcept
{
    remix_priv const *p = &zfi::priv<remix_priv>(effp);
    size_t const in_ch = effp->in_signal.channels, out_ch = p->out_count;
    size_t const frames = std::min(*isamp / in_ch, *osamp / out_ch);
    std::vector<out_channel> const &words = p->state->outputs;
    for (size_t f = 0; f < frames; ++f, ibuf += in_ch) {
        for (out_channel const &chan : words) {
            if (chan.inputs.empty()) {
                *obuf++ = 0;
                continue;
            }
            long double sum = 0;
            for (mix_term const &t : chan.inputs)
                sum += static_cast<long double>(ibuf[t.channel]) * t.multiplier;
            *obuf++ = remix_round_clip(sum, effp->clips);
        }
    }
    *isamp = frames * in_ch;
    *osamp = frames * out_ch;
    return ZEF_SUCCESS;
}

// channels: "[number]"; with no number the chain proposes the count.
int channels_create(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<remix_priv>(effp);
    if (argc == 1)
        return ZEF_SUCCESS;
    if (argc != 2)
        return zfi_usage(effp);
    char const *s = argv[1];
    char *end;
    errno = 0;
    long const n = std::strtol(s, &end, 10);
    if (end == s || errno == ERANGE || n <= 0 || n > INT_MAX)
        return zfi_usage(effp);
    while (*end && std::isspace(static_cast<unsigned char>(*end)))
        ++end;
    if (*end)
        return zfi_usage(effp);
    p.out_count = static_cast<unsigned>(n);
    effp->out_signal.channels = p.out_count;
    return ZEF_SUCCESS;
}

int channels_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<remix_priv>(effp);
    unsigned const n_in = effp->in_signal.channels;
    unsigned const n_out = p.out_count ? p.out_count : effp->out_signal.channels;
    if (n_out == n_in || n_out == 0 || n_in == 0) // nothing asked, nothing to do
        return ZEF_EFF_NOOP;
    if (n_out > zef_get_globals()->bufsiz) { // not one frame would fit a buffer
        return zfi::fail(effp, "zef_bufsiz not big enough");
    }
    auto state = std::make_unique<remix_state>();
    state->outputs.resize(n_out);
    for (unsigned i = 0; i < n_out; ++i) {
        std::vector<mix_term> &terms = state->outputs[i].inputs;
        if (n_out > n_in)
            terms.push_back({static_cast<int>(i % n_in), 1});
        else {
            unsigned const k = (n_in - i + n_out - 1) / n_out;
            for (unsigned c = i; c < n_in; c += n_out)
                terms.push_back({static_cast<int>(c), 1.0 / k});
        }
    }
    delete p.state;
    p.state = state.release();
    p.out_count = n_out;
    effp->out_signal.channels = n_out;
    effp->out_signal.precision = n_out < n_in ? 32 : effp->in_signal.precision;
    remix_listing(effp);
    return ZEF_SUCCESS;
}

int oops_getopts(zef_effect_t *effp, int argc, char **) noexcept
{
    if (argc != 1)
        return zfi_usage(effp);
    static char chan[] = "1,2i";
    char *const words[] = {chan, chan};
    return remix_set_outputs(effp, words, 2);
}

zef_effect_handler_t const remix_handler = {
    .name = "remix",
    .usage = "[-m|-a] [-p] <0|in-chan[v|p|i volume]{,in-chan[v|p|i volume]}>",
    .flags = ZEF_EFF_CHANNELS | ZEF_EFF_PRECISION | ZEF_EFF_MULTICHANNEL | ZEF_EFF_GAIN,
    .getopts = remix_create,
    .start = remix_start,
    .flow = remix_flow,
    .kill = remix_closedown,
    .priv_size = sizeof(remix_priv),
};

} // namespace

zef_effect_handler_t const *zfi_remix_effect_fn(void) { return &remix_handler; }

zef_effect_handler_t const *zfi_channels_effect_fn(void)
{
    static zef_effect_handler_t handler = [] {
        zef_effect_handler_t h = *zfi_remix_effect_fn();
        h.name = "channels";
        h.usage = "number";
        h.getopts = channels_create;
        h.start = channels_start;
        h.flags &= ~static_cast<unsigned>(ZEF_EFF_GAIN);
        return h;
    }();
    return &handler;
}

zef_effect_handler_t const *zfi_oops_effect_fn(void)
{
    static zef_effect_handler_t handler = [] {
        zef_effect_handler_t h = *zfi_remix_effect_fn();
        h.name = "oops";
        h.usage = nullptr;
        h.getopts = oops_getopts;
        return h;
    }();
    return &handler;
}
