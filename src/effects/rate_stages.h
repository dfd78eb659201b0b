// rate_stages.h: the resampler's building blocks: the stage record, the
// stage kernels (half-band decimators, DFT filter with integer up- and
// down-sampling, polyphase filters with exact or interpolated phases, cubic
// interpolation), the fixed filter tables and the polyphase table builder.
#pragma once

#include "fifo.h"

#include <cstdint>
#include <vector>

namespace zfi::rate {

struct dft_filter {
    int num_taps; // 0 until designed
    int dft_length;
    int post_peak;
    double *coefs; // frequency response in the packed real-transform layout
};

// Designed by the first channel instance, reused by the others.
struct shared_filters {
    dft_filter dft[2]; // 0: pre stage, 1: post stage
    double *poly_fir_coefs;
};

struct stage;
using stage_fn = void (*)(stage *, fifo *out);

struct stage {
    stage_fn fn = nullptr;
    fifo queue;       // this stage's input
    int pre = 0;      // history read before the current position
    int pre_post = 0; // history plus look-ahead beyond what is consumed
    int preload = 0;  // zeros queued at set-up
    double out_in_ratio = 1;
    shared_filters *shared = nullptr;
    unsigned dft_filter_num = 0;
    uint64_t at = 0, step = 0; // 32.32 fixed point
    long double at_hp = 0, step_hp = 0;
    bool use_hi_prec_clock = false;
    int L = 1;    // up-sampling (DFT) or exact phases (polyphase order 0)
    int remL = 0; // DFT: position of the first input in the up-sampled block
    int remM = 0; // DFT: offset of the next output kept when decimating
    int M = 1;    // DFT: down-sampling; -1, -2: by 2, 4 in the frequency domain
    int n = 0;    // polyphase taps per phase
    int phase_bits = 0;
    std::vector<double> work; // DFT block
};

// Inputs available to a kernel beyond its look-ahead.
inline int stage_num_in(stage const *s)
{
    int const n = static_cast<int>(s->queue.occupancy()) - s->pre_post;
    return n > 0 ? n : 0;
}
inline double const *stage_input(stage const *s)
{
    return static_cast<double const *>(s->queue.read_ptr()) + s->pre;
}

struct half_band_fir {
    int num_coefs;
    stage_fn fn;
    double att;
};
extern half_band_fir const half_firs[6];

struct poly_entry {
    float number; // entry 0: tap count (0 = variable); others: phase-bit base
    stage_fn fn;
};
struct poly_fir {
    float beta; // -1: automatic
    poly_entry interp[3];
};
extern poly_fir const poly_firs[19];

// The same kernel unrolled for n taps where one is built, else fn itself.
stage_fn poly_kernel(stage_fn fn, int n);

void dft_stage_init(shared_filters *shared, unsigned instance, double Fp, double Fs, double Fn,
                    double att, double phase, stage *s, int L, int M);
void dft_stage_fn(stage *s, fifo *out);
void cubic_stage_fn(stage *s, fifo *out);

// The coefficient table of a polyphase stage from a symmetric filter of
// num_coefs * num_phases - 1 taps; order 0 to 3 (zfi_malloc'd).
double *prepare_poly_coefs(double const *h, int num_coefs, int num_phases, int order);

} // namespace zfi::rate
