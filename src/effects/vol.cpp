// vol.cpp: multiplies by a gain given as an amplitude ratio, a power ratio
// or in dB, with an optional peak limiter that bends the samples above a
// threshold onto a line of small slope reaching full scale at full-scale
// input.
#include "effects_i.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <span>
#include <type_traits>

namespace {

struct vol_priv { // zeroed and freed as bytes
    double gain;
    bool use_limiter;
    double limiter_threshold; // sample magnitude above which the limiter acts
    double limiter_gain;      // slope of the limited region, 0 < value < 1
    uint64_t limited;         // samples that went through the limiter
    uint64_t total_processed; // samples processed while the limiter was on
    bool exact_in_double;     // gain * sample needs no rounding in a double
};
static_assert(std::is_trivially_copyable_v<vol_priv>);

enum vol_type { vol_amplitude = 0, vol_db = 1, vol_power = 2 };

zfi_enum_item const vol_types[] = {
    {"amplitude", vol_amplitude},
    {"dB", vol_db},
    {"power", vol_power},
    {nullptr, 0},
};

char const *skip_space(char const *s)
{
    while (std::isspace(static_cast<unsigned char>(*s)))
        ++s;
    return s;
}

// A gain whose significand fits in 22 bits times any 32-bit sample is exact
// in a double, so the product needs no wider type to truncate right.
bool vol_exact_in_double(double gain)
{
    if (gain == 0)
        return true;
    int exp;
    double const m = std::frexp(std::fabs(gain), &exp); // 0.5 <= m < 1
    double const scaled = std::ldexp(m, 22);
    return scaled == std::floor(scaled);
}

int vol_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<vol_priv>(effp);
    p.gain = 1;
    if (argc < 2)
        return zfi_usage(effp);

    // "GAIN", "GAIN TYPE" in one argument, or GAIN followed by TYPE.
    double value;
    char const *end;
    if (!zfi::read_double(argv[1], end, value) || !std::isfinite(value))
        return zfi_usage(effp);
    char type_word[11] = "";
    char const *s = skip_space(end);
    size_t len = 0;
    while (s[len] && !std::isspace(static_cast<unsigned char>(s[len])) && len < 10)
        ++len;
    std::memcpy(type_word, s, len);
    type_word[len] = '\0';
    if (*skip_space(s + len))
        return zfi_usage(effp); // a third item
    char const *type_text = nullptr, *limiter_text = nullptr;
    if (len) {
        type_text = type_word;
        limiter_text = argc > 2 ? argv[2] : nullptr;
    } else if (argc > 2) {
        type_text = argv[2];
        limiter_text = argc > 3 ? argv[3] : nullptr;
    }

    vol_type type = vol_amplitude;
    if (type_text) {
        zfi_enum_item const *item = zfi_find_enum_text(type_text, vol_types, 0);
        if (!item)
            return zfi_usage(effp);
        type = static_cast<vol_type>(item->value);
    }
    switch (type) {
    case vol_db:
        p.gain = std::pow(10.0, value / 20);
        break;
    case vol_power:
        p.gain = value > 0 ? std::sqrt(value) : -std::sqrt(-value);
        break;
    case vol_amplitude:
        p.gain = value;
        break;
    }
    if (!std::isfinite(p.gain))
        return zfi_usage(effp);

    if (limiter_text) {
        double lg;
        char const *lend;
        if (std::fabs(p.gain) < 1 || !zfi::read_double(limiter_text, lend, lg) ||
            *skip_space(lend) || !(lg > 0 && lg < 1))
            return zfi_usage(effp);
        p.use_limiter = true;
        p.limiter_gain = lg;
        p.limiter_threshold = (1 - lg) * 2147483647.0 / (std::fabs(p.gain) - lg);
    }
    p.exact_in_double = vol_exact_in_double(p.gain);
    zfi::debug(effp, "mult=%g limit=%g", p.gain, p.use_limiter ? p.limiter_gain : 0.0);
    return ZEF_SUCCESS;
}

int vol_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<vol_priv>(effp);
    if (p.gain == 1)
        return ZEF_EFF_NOOP;
    p.limited = 0;
    p.total_processed = 0;
    return ZEF_SUCCESS;
}

// Clipping and truncation toward zero.
template <class T> inline zef_sample_t vol_clip(T y, uint64_t &clips)
{
    if (y > T(2147483647))
        return ++clips, ZEF_SAMPLE_MAX;
    if (y < T(-2147483648.0))
        return ++clips, ZEF_SAMPLE_MIN;
    return static_cast<zef_sample_t>(y);
}

int vol_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
             size_t *osamp) noexcept
{
    auto &p = zfi::priv<vol_priv>(effp);
    size_t const n = std::min(*isamp, *osamp);
    double const gain = p.gain;
    uint64_t clips = 0;
    if (p.use_limiter) {
        double const thr = p.limiter_threshold, lg = p.limiter_gain;
        // The limited region follows the gain's sign, so that the curve stays
        // continuous at the threshold when the phase is inverted too.
        double const sign = gain < 0 ? -1 : 1;
        p.total_processed += n;
        for (size_t i = 0; i < n; ++i) {
            double const x = ibuf[i];
            if (x > thr || x < -thr) {
                double y = x > thr ? 2147483647.0 - lg * (2147483647.0 - x)
                                   : -(2147483647.0 - lg * (x + 2147483647.0));
                y = std::clamp(sign * y, -2147483648.0, 2147483647.0);
                obuf[i] = static_cast<zef_sample_t>(y);
                ++p.limited;
            } else
                obuf[i] = vol_clip(static_cast<long double>(gain) * ibuf[i], clips);
        }
    } else if (p.exact_in_double) {
        for (size_t i = 0; i < n; ++i)
            obuf[i] = vol_clip(gain * ibuf[i], clips);
    } else {
        long double const g = gain;
        for (size_t i = 0; i < n; ++i)
            obuf[i] = vol_clip(g * ibuf[i], clips);
    }
    effp->clips += clips;
    *isamp = *osamp = n;
    return ZEF_SUCCESS;
}

int vol_stop(zef_effect_t *effp) noexcept
{
    auto const &p = zfi::priv<vol_priv>(effp);
    if (p.limited)
        zfi::warn(effp, "limited %llu values (%d percent).",
                  static_cast<unsigned long long>(p.limited),
                  static_cast<int>(p.limited * 100 / p.total_processed));
    return ZEF_SUCCESS;
}

char const vol_usage[] = "GAIN [TYPE [LIMITERGAIN]]\n"
                         "\t(default TYPE=amplitude: 1 is constant, < 0 change phase;\n"
                         "\tTYPE=power 1 is constant; TYPE=dB: 0 is constant, +6 doubles ampl.)\n"
                         "\tThe peak limiter has a gain much less than 1 (e.g. 0.05 or 0.02) and\n"
                         "\tis only used on peaks (to prevent clipping); default is no limiter.";

zef_effect_handler_t const vol_handler = {
    .name = "vol",
    .usage = vol_usage,
    .flags = ZEF_EFF_MULTICHANNEL | ZEF_EFF_GAIN,
    .getopts = vol_getopts,
    .start = vol_start,
    .flow = vol_flow,
    .stop = vol_stop,
    .priv_size = sizeof(vol_priv),
};

} // namespace

zef_effect_handler_t const *zfi_vol_effect_fn(void) { return &vol_handler; }
