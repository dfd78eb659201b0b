// pad.cpp: "pad {length[@position]}", inserts silence: before the input
// frame at each position ("=" anchored by default), at the start for a
// first entry without a position and at the end for later ones. A length
// of "%n" pads up to the next multiple of n output frames.
#include "effects_i.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace {

struct pad_entry {
    char *text;      // owned copy of the argument
    uint64_t start;  // input frame; ZEF_UNKNOWN_LEN: the end of an input of unknown length
    uint64_t length; // frames of silence
    uint64_t align;  // nonzero: an alignment pad not yet resolved
};

struct pad_priv { // one all-channel instance
    uint32_t pad_count;
    pad_entry *pads; // made by create, freed by kill
    uint64_t in_frames;
    uint64_t out_frames;
    uint32_t next_pad;
    uint64_t pad_done; // frames of the current pad already written
};
static_assert(std::is_trivially_copyable_v<pad_priv>);

void pad_free(pad_priv &p)
{
    for (uint32_t i = 0; p.pads && i < p.pad_count; ++i)
        zfi_free(p.pads[i].text);
    zfi_free(p.pads);
    p.pads = nullptr;
    p.pad_count = 0;
}

// Reads the entries: first only their syntax (check true), then in start
// resolved at the real rate against the input length in frames. Returns
// false when an entry is malformed or out of order.
bool pad_parse(pad_priv &p, bool check, double rate, uint64_t in_length)
{
    uint64_t last_seen = 0, earlier = 0;
    for (uint32_t i = 0; i < p.pad_count; ++i) {
        pad_entry &e = p.pads[i];
        char const *text = e.text;
        char const *next;
        e.align = e.length = 0;
        if (*text == '%')
            next = zfi_parsesamples(rate, text + 1, &e.align, 't');
        else
            next = zfi_parsesamples(rate, text, &e.length, 't');
        if (!next)
            return false;
        if (!*next) {
            e.start = i ? in_length : 0;
        } else if (*next == '@') {
            next = zfi_parseposition(rate, next + 1, check ? nullptr : &e.start, last_seen,
                                     in_length, '=');
            if (!next || *next)
                return false;
            if (!check)
                last_seen = e.start;
        } else {
            return false;
        }
        if (check)
            continue;
        if (e.align && e.start != ZEF_UNKNOWN_LEN) {
            e.length = (e.align - (e.start + earlier) % e.align) % e.align;
            e.align = 0;
        }
        earlier += e.length;
        if (i && e.start <= p.pads[i - 1].start)
            return false;
    }
    return true;
}

int pad_create(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<pad_priv>(effp);
    pad_free(p);
    p.pad_count = static_cast<uint32_t>(argc - 1);
    p.pads = static_cast<pad_entry *>(zfi_calloc(p.pad_count ? p.pad_count : 1, sizeof(pad_entry)));
    for (uint32_t i = 0; i < p.pad_count; ++i)
        p.pads[i].text = zfi_strdup(argv[i + 1]);
    if (!pad_parse(p, true, 100000, 0)) {
        pad_free(p);
        return zfi_usage(effp);
    }
    return ZEF_SUCCESS;
}

int pad_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<pad_priv>(effp);
    zef_signalinfo_t const &in = effp->in_signal;
    uint64_t const channels = in.channels ? in.channels : 1;
    uint64_t const in_length =
        in.length != ZEF_UNKNOWN_LEN ? in.length / channels : ZEF_UNKNOWN_LEN;
    if (!pad_parse(p, false, in.rate, in_length))
        return zfi_usage(effp);
    p.in_frames = p.out_frames = p.pad_done = 0;
    p.next_pad = 0;
    effp->out_signal.length = in.length;
    if (in.length != ZEF_UNKNOWN_LEN) {
        for (uint32_t i = 0; i < p.pad_count; ++i)
            effp->out_signal.length += p.pads[i].length * channels;
        if (p.pad_count && p.pads[p.pad_count - 1].start > in_length) {
            return zfi::fail(effp, "pad position after end of audio");
        }
    }
    for (uint32_t i = 0; i < p.pad_count; ++i)
        if (p.pads[i].length || p.pads[i].align)
            return ZEF_SUCCESS;
    return ZEF_EFF_NOOP;
}

int pad_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
             size_t *osamp) noexcept
{
    auto &p = zfi::priv<pad_priv>(effp);
    size_t const channels = effp->out_signal.channels ? effp->out_signal.channels : 1;
    uint64_t const ilen = *isamp / channels, olen = *osamp / channels;
    uint64_t i = 0, o = 0;
    for (;;) {
        if (p.next_pad < p.pad_count && p.in_frames == p.pads[p.next_pad].start) {
            pad_entry const &e = p.pads[p.next_pad];
            uint64_t const n = std::min(e.length - p.pad_done, olen - o);
            std::memset(obuf + o * channels, 0, n * channels * sizeof *obuf);
            o += n;
            p.pad_done += n;
            if (p.pad_done < e.length)
                break; // the output is full; the pad goes on next time
            p.pad_done = 0;
            ++p.next_pad;
            continue;
        }
        uint64_t n = std::min(ilen - i, olen - o);
        if (p.next_pad < p.pad_count && p.pads[p.next_pad].start > p.in_frames)
            n = std::min(n, p.pads[p.next_pad].start - p.in_frames);
        if (!n)
            break;
        std::memcpy(obuf + o * channels, ibuf + i * channels, n * channels * sizeof *obuf);
        i += n;
        o += n;
        p.in_frames += n;
    }
    p.out_frames += o;
    *isamp = static_cast<size_t>(i * channels);
    *osamp = static_cast<size_t>(o * channels);
    return ZEF_SUCCESS;
}

int pad_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    auto &p = zfi::priv<pad_priv>(effp);
    if (p.next_pad < p.pad_count && p.pads[p.next_pad].start != p.in_frames) {
        // The input has ended before the pad's position: an end pad on an
        // input of unknown length now applies, with any alignment taken
        // from where the output actually is.
        pad_entry &e = p.pads[p.next_pad];
        if (e.align) {
            e.length = (e.align - p.out_frames % e.align) % e.align;
            e.align = 0;
        }
        p.in_frames = ZEF_UNKNOWN_LEN;
    }
    size_t none = 0;
    return pad_flow(effp, nullptr, obuf, &none, osamp);
}

int pad_stop(zef_effect_t *effp) noexcept
{
    auto const &p = zfi::priv<pad_priv>(effp);
    if (p.next_pad < p.pad_count)
        zfi::warn(effp, "Input audio too short; pads not applied: %u",
                  unsigned(p.pad_count - p.next_pad));
    return ZEF_SUCCESS;
}

int pad_kill(zef_effect_t *effp) noexcept
{
    pad_free(zfi::priv<pad_priv>(effp));
    return ZEF_SUCCESS;
}

zef_effect_handler_t const pad_handler = {
    .name = "pad",
    .usage = "{length[@position]}",
    .flags = ZEF_EFF_LENGTH | ZEF_EFF_MULTICHANNEL | ZEF_EFF_KEEPS_VALUES,
    .getopts = pad_create,
    .start = pad_start,
    .flow = pad_flow,
    .drain = pad_drain,
    .stop = pad_stop,
    .kill = pad_kill,
    .priv_size = sizeof(pad_priv),
};

} // namespace

zef_effect_handler_t const *zfi_pad_effect_fn(void) { return &pad_handler; }
