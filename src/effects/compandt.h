// compandt.h: the transfer function of the companders (compand, mcompand):
// points in dB joined by straight lines in the log domain, with rounded
// corners (a soft knee) of a given width, and an output gain.
#pragma once

#include "effects_i.h"

#include <cstddef>
#include <type_traits>

// One piece of the function in natural-log units, starting at x: the gain
// (log of output over input) is y + (u - x) * (a * (u - x) + b) for an input
// level u in [x, next x). Straight pieces have a = 0.
struct zfi_compandt_segment {
    double x, y;
    double a, b;
};

struct zfi_compandt_t {
    zfi_compandt_segment *segments; // count entries; the last one (x = 0) ends the list
    size_t count;
    double in_min_lin;  // at or below this input level ...
    double out_min_lin; // ... the gain is this
    double outgain_dB;
    double curve_dB; // knee width
};
static_assert(std::is_trivially_copyable_v<zfi_compandt_t>);

// compand's usage text, which mcompand prints too.
extern char const zfi_compand_usage[];

// Parses "[knee-dB:]in-dB1[,out-dB1]{,in-dB2,out-dB2}" and the output gain
// (gain may be null); failures are reported under the effect's name and give
// false, with nothing allocated.
bool zfi_compandt_parse(zef_effect_t const *effp, zfi_compandt_t &t, char const *points,
                        char const *gain) noexcept;

// Logs the segments; with the octave or gnuplot plot setting prints the
// curve on standard output and returns false (the effect then does not run).
bool zfi_compandt_show(zef_effect_t const *effp, zfi_compandt_t const &t, zef_plot_t plot) noexcept;

void zfi_compandt_kill(zfi_compandt_t &t) noexcept;

// The gain for a linear input level v (0 .. 1).
inline double zfi_compandt(zfi_compandt_t const &t, double v) noexcept;

// The same, searching from the piece found last time (at), as an envelope
// moves little from one sample to the next. Any at gives the same result.
inline double zfi_compandt(zfi_compandt_t const &t, double v, size_t &at) noexcept;

// ---- inline ---------------------------------------------------------------

#include <cmath>

inline double zfi_compandt(zfi_compandt_t const &t, double v, size_t &at) noexcept
{
    if (!(v > t.in_min_lin))
        return t.out_min_lin;
    double const u = std::log(v);
    zfi_compandt_segment const *const seg = t.segments;
    size_t const last = t.count - 2; // the last piece before the end
    size_t i = at < 1 ? 1 : at > last ? last : at;
    // The first piece from 1 on whose successor does not start below u.
    while (i > 1 && seg[i].x >= u)
        --i;
    while (i < last && seg[i + 1].x < u)
        ++i;
    at = i;
    double const d = u - seg[i].x;
    return std::exp(seg[i].y + d * (seg[i].a * d + seg[i].b));
}

inline double zfi_compandt(zfi_compandt_t const &t, double v) noexcept
{
    if (!(v > t.in_min_lin))
        return t.out_min_lin;
    double const u = std::log(v);
    zfi_compandt_segment const *s = t.segments + 1;
    zfi_compandt_segment const *const last = t.segments + t.count - 2;
    while (s < last && s[1].x < u)
        ++s;
    double const d = u - s->x;
    return std::exp(s->y + d * (s->a * d + s->b));
}

// ---- The compander's envelope ----------------------------------------------

// Rounds half away from zero; values beyond the sample range, and NaN, clip
// and count. Without a branch on the sign, which audio changes at random.
inline zef_sample_t zfi_compand_round(double y, uint64_t &clips) noexcept
{
    double const r = y + std::copysign(0.5, y);
    if (r < 2147483648.0 && r > -2147483649.0)
        return static_cast<zef_sample_t>(r);
    ++clips;
    return y > 0 ? ZEF_SAMPLE_MAX : y < 0 ? ZEF_SAMPLE_MIN : 0;
}

// The rate at which an envelope follows a level that rises (attack) or falls
// (decay): 1 - e^(-1 / (Fs * t)), or 1 (at once) for times up to one sample.
inline double zfi_compand_rate(double seconds, double Fs) noexcept
{
    return seconds > 1 / Fs ? 1 - std::exp(-1 / (Fs * seconds)) : 1;
}

// One envelope step: the volume moves towards the level.
inline void zfi_compand_follow(double &volume, double level, double attack, double decay) noexcept
{
    double const delta = level - volume;
    volume += delta * (delta > 0 ? attack : decay);
    // Long silence would leave the envelope in denormal numbers, far below
    // any input floor.
    if (volume < 1e-300)
        volume = 0;
}

// Envelopes and gains over frames of interleaved samples without a delay:
// one envelope over the loudest channel when shared, else one per channel.
// out may be in. Returns the clips.
uint64_t zfi_compand_frames(zfi_compandt_t const &t, double const *attack, double const *decay,
                            double *volume, bool shared, unsigned channels, zef_sample_t const *in,
                            zef_sample_t *out, size_t frames) noexcept;
