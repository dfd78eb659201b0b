// trim.cpp: "trim {position}", keeps the stretches of the input between
// pairs of positions (and, with an odd count, everything after the last).
// A bare position counts from the one before it, "=" from the start and "-"
// from the end. The front end may replace discarding the first stretch by
// a seek in the input file (zef_trim_get_start, zef_trim_clear_start).
#include "effects_i.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace {

struct trim_position {
    uint64_t frame; // resolved, in input frames from the first
    char *text;     // owned copy of the argument
};

struct trim_priv { // one all-channel instance
    uint32_t position_count;
    trim_position *positions; // made by parse, freed by kill
    uint32_t next_position;
    uint64_t frames_in;
    uint64_t in_length; // frames, or ZEF_UNKNOWN_LEN
    bool passing;
};
static_assert(std::is_trivially_copyable_v<trim_priv>);

void trim_free(trim_priv &p)
{
    for (uint32_t i = 0; p.positions && i < p.position_count; ++i)
        zfi_free(p.positions[i].text);
    zfi_free(p.positions);
    p.positions = nullptr;
    p.position_count = 0;
}

int trim_parse(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<trim_priv>(effp);
    trim_free(p);
    uint32_t const n = static_cast<uint32_t>(argc - 1);
    p.positions = static_cast<trim_position *>(zfi_calloc(n ? n : 1, sizeof(trim_position)));
    p.position_count = n;
    for (uint32_t i = 0; i < n; ++i) {
        char const *text = argv[i + 1];
        p.positions[i].text = zfi_strdup(text);
        char const *end = zfi_parseposition(0, text, nullptr, 0, 0, '+');
        if (!end || *end) {
            zfi::fail(effp, "Error parsing position %u", unsigned(i + 1));
            trim_free(p);
            return zfi_usage(effp);
        }
    }
    return ZEF_SUCCESS;
}

int trim_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<trim_priv>(effp);
    zef_signalinfo_t const &in = effp->in_signal;
    unsigned const channels = in.channels ? in.channels : 1;
    uint64_t const in_length =
        in.length != ZEF_UNKNOWN_LEN ? in.length / channels : ZEF_UNKNOWN_LEN;
    p.in_length = in_length;
    p.passing = false;
    p.next_position = 0;
    p.frames_in = 0;

    uint64_t latest = 0;
    for (uint32_t i = 0; i < p.position_count; ++i) {
        trim_position &pos = p.positions[i];
        if (!zfi_parseposition(in.rate, pos.text, &pos.frame, latest, in_length, '+')) {
            // Else the position, counted at the real rate, left the range of
            // frames (past the largest count, or before the start).
            if (pos.text[0] == '-' && in_length == ZEF_UNKNOWN_LEN)
                return zfi::fail(
                    effp, "Position %u is relative to end of audio, but audio length is unknown",
                    unsigned(i + 1));
            return zfi::fail(effp, "Position %u is out of range", unsigned(i + 1));
        }
        latest = pos.frame;
        zfi::debug_most(effp, "position %u at %llu", unsigned(i + 1),
                        (unsigned long long)pos.frame);
    }
    for (uint32_t i = 0; i + 1 < p.position_count; ++i) {
        if (p.positions[i + 1].frame < p.positions[i].frame) {
            return zfi::fail(effp, "Position %u is behind the following position.",
                             unsigned(i + 1));
        }
    }
    if (in_length != ZEF_UNKNOWN_LEN && p.position_count) {
        if (p.positions[0].frame > in_length)
            zfi::warn(effp, "%s position is after expected end of audio.", "Start");
        else if (p.positions[p.position_count - 1].frame > in_length)
            zfi::warn(effp, "%s position is after expected end of audio.", "End");
    }
    if (in_length == ZEF_UNKNOWN_LEN) {
        // "-0", the end, needs no knowing where that is.
        while (p.position_count && p.positions[p.position_count - 1].frame == ZEF_UNKNOWN_LEN) {
            zfi::debug_most(effp, "removing `-0' position");
            trim_position &last = p.positions[--p.position_count];
            zfi_free(last.text);
            last.text = nullptr;
        }
    }
    if (p.position_count == 1 && p.positions[0].frame == 0)
        return ZEF_EFF_NOOP;

    bool const open_end = p.position_count % 2;
    if (open_end && in_length == ZEF_UNKNOWN_LEN) {
        effp->out_signal.length = ZEF_UNKNOWN_LEN;
    } else {
        uint64_t frames = 0;
        uint32_t i = 0;
        for (; i + 1 < p.position_count; i += 2)
            frames += std::min(p.positions[i + 1].frame, in_length) -
                      std::min(p.positions[i].frame, in_length);
        if (open_end)
            frames += in_length - std::min(p.positions[i].frame, in_length);
        effp->out_signal.length = frames * channels;
    }
    return ZEF_SUCCESS;
}

int trim_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
              size_t *osamp) noexcept
{
    auto &p = zfi::priv<trim_priv>(effp);
    size_t const channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
    uint64_t n = std::min(*isamp, *osamp) / channels;
    size_t in_done = 0, out_done = 0;
    *isamp = *osamp = 0;
    while (n) {
        uint64_t chunk = n;
        if (p.next_position < p.position_count) {
            uint64_t target = p.positions[p.next_position].frame;
            if (p.frames_in == target) {
                p.passing = !p.passing;
                ++p.next_position;
                if (p.next_position < p.position_count)
                    target = p.positions[p.next_position].frame;
            }
            if (p.next_position < p.position_count)
                chunk = std::min(target - p.frames_in, n);
        }
        if (p.next_position == p.position_count && !p.passing)
            break; // every stretch has been copied: no more input is wanted
        size_t const samples = static_cast<size_t>(chunk) * channels;
        if (p.passing) {
            std::memcpy(obuf + out_done, ibuf + in_done, samples * sizeof *obuf);
            out_done += samples;
        }
        in_done += samples;
        n -= chunk;
        p.frames_in += chunk;
    }
    *isamp = in_done;
    *osamp = out_done;
    if (p.next_position == p.position_count && !p.passing)
        return ZEF_EOF;
    return ZEF_SUCCESS;
}

int trim_drain(zef_effect_t *effp, zef_sample_t *, size_t *osamp) noexcept
{
    auto &p = zfi::priv<trim_priv>(effp);
    *osamp = 0;
    uint32_t const left = p.position_count - p.next_position;
    if (left == 1 && p.frames_in == p.positions[p.next_position].frame && p.passing) {
        ++p.next_position; // the input ended exactly on the final position
    } else if (left) {
        bool const short_input = p.in_length != ZEF_UNKNOWN_LEN && p.frames_in != p.in_length;
        zfi::warn(effp, "Last %u position(s) not reached%s.", unsigned(left),
                  short_input ? " (audio shorter than expected)" : "");
    }
    return ZEF_EOF;
}

int trim_kill(zef_effect_t *effp) noexcept
{
    trim_free(zfi::priv<trim_priv>(effp));
    return ZEF_SUCCESS;
}

zef_effect_handler_t const trim_handler = {
    .name = "trim",
    .usage = "{position}",
    .flags = ZEF_EFF_LENGTH | ZEF_EFF_MULTICHANNEL | ZEF_EFF_KEEPS_VALUES,
    .getopts = trim_parse,
    .start = trim_start,
    .flow = trim_flow,
    .drain = trim_drain,
    .kill = trim_kill,
    .priv_size = sizeof(trim_priv),
};

} // namespace

zef_effect_handler_t const *zfi_trim_effect_fn(void) { return &trim_handler; }

// 0 (do not seek) also when the start lies past the known end: a seek there
// would find nothing, and the effect would count frames the input never had.
uint64_t zef_trim_get_start(zef_effect_t *effp)
{
    auto const &p = zfi::priv<trim_priv>(effp);
    if (!p.position_count || (p.in_length != ZEF_UNKNOWN_LEN && p.positions[0].frame > p.in_length))
        return 0;
    return p.positions[0].frame * effp->in_signal.channels;
}

void zef_trim_clear_start(zef_effect_t *effp)
{
    auto &p = zfi::priv<trim_priv>(effp);
    p.frames_in = p.position_count ? p.positions[0].frame : 0;
}
