// synth.h: what effects built on synth share with it. tremolo is synth's
// record under another name and usage, with a getopts of its own that hands
// synth's getopts a channel's wave description ("sine fmod SPEED OFFSET PHASE").
#pragma once

#include "zfi.h"

// synth's getopts: argv[0] is the effect's name, the rest as synth's usage.
int zfi_synth_getopts(zef_effect_t *effp, int argc, char **argv) noexcept;

// synth's record (name "synth"); its getopts is zfi_synth_getopts.
zef_effect_handler_t const *zfi_synth_effect_fn(void);
