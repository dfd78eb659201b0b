// sdm.h: the sigma-delta modulator that turns samples into a 1-bit stream
// (every output +2147483647 or -2147483647), shared by the sdm effect and by
// dither at a precision of 1 bit.
#pragma once

#include "zef.h"

struct sdm_t;

// Chooses the loop filter (by name, or the first design the rate reaches)
// and, with a trellis order, the trellis search. Returns nullptr after a
// failure message (under the source "sdm").
sdm_t *sdm_init(char const *filter_name, unsigned rate, unsigned trellis_order,
                unsigned trellis_num, unsigned trellis_latency);
// Takes min(*ilen, *olen) samples; *ilen = taken, *olen = produced. With a
// trellis the first `latency` samples produce nothing; drain gives them back.
int sdm_process(sdm_t *p, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *ilen, size_t *olen);
int sdm_drain(sdm_t *p, zef_sample_t *obuf, size_t *olen);
// Warns about lost trellis paths, if any, and frees the modulator.
void sdm_close(sdm_t *p);
