// tremolo.cpp: "tremolo speed_Hz [depth_percent]", amplitude modulation by
// a sine: synth's "sine fmod" with the speed as frequency, an offset of
// 100 - depth/2 percent and a phase of 25 percent.
#include "effects_i.h"
#include "synth.h"

#include <cstdio>

namespace {

// One number and nothing else, as "%lf %c" finds exactly one conversion.
bool exactly_number(char const *text, double &value)
{
    char const *end = nullptr;
    if (!zfi::read_double(text, end, value))
        return false;
    while (*end == ' ' || (*end >= '\t' && *end <= '\r'))
        ++end;
    return !*end;
}

int tremolo_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    double speed = 0, depth = 40;
    if (argc < 2 || argc > 3 || !exactly_number(argv[1], speed) || speed < 0)
        return zfi_usage(effp);
    if (argc == 3 && (!exactly_number(argv[2], depth) || depth <= 0 || depth > 100))
        return zfi_usage(effp);
    char offset[32];
    std::snprintf(offset, sizeof offset, "%g", 100 - depth / 2);
    char name[] = "tremolo", sine[] = "sine", fmod[] = "fmod", phase[] = "25";
    char *args[] = {name, sine, fmod, argv[1], offset, phase, nullptr};
    return zfi_synth_getopts(effp, 6, args);
}

zef_effect_handler_t make_tremolo()
{
    zef_effect_handler_t h = *zfi_synth_effect_fn();
    h.name = "tremolo";
    h.usage = "speed_Hz [depth_percent]";
    h.getopts = tremolo_getopts;
    return h;
}

} // namespace

zef_effect_handler_t const *zfi_tremolo_effect_fn(void)
{
    static zef_effect_handler_t const handler = make_tremolo();
    return &handler;
}
