// biquad.h: the second-order recursive filter (direct form I) shared by the
// filter effects (highpass, lowpass, equalizer, bass, ..., biquad) and by
// other effects that filter: the private record, the argument parser, the
// coefficient designs, the start that normalises and plots, the flow, and
// the per-stream kernel for effects that keep their own records.
#pragma once

#include "effects_i.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The designs, as the effects select them.
enum zfi_filter_kind {
    zfi_filter_lpf = 0,         // two-pole low-pass
    zfi_filter_hpf = 1,         // two-pole high-pass
    zfi_filter_bpf_csg = 2,     // band-pass, constant skirt gain
    zfi_filter_bpf = 3,         // band-pass, constant 0 dB peak
    zfi_filter_notch = 4,       // band-reject
    zfi_filter_apf = 5,         // two-pole all-pass
    zfi_filter_peak = 6,        // peaking equaliser
    zfi_filter_low_shelf = 7,   // bass
    zfi_filter_high_shelf = 8,  // treble
    zfi_filter_lpf_1 = 9,       // single-pole low-pass
    zfi_filter_hpf_1 = 10,      // single-pole high-pass
    zfi_filter_bpf_spk = 11,    // band resonator
    zfi_filter_bpf_spk_n = 12,  // band resonator, alternative numerator gain
    zfi_filter_all_pass_1 = 13, // first-order all-pass
    zfi_filter_all_pass_2 = 14, // second-order all-pass of fixed width
    zfi_filter_deemph = 15,     // fixed high shelf
    zfi_filter_riaa = 16,       // RIAA playback equalisation
};

// How a width is given: the index of its letter in "hkboqs".
enum zfi_width_type {
    zfi_width_bw_Hz = 0,
    zfi_width_bw_kHz = 1, // becomes Hz (times 1000) while parsing
    zfi_width_bw_old = 2, // Hz, without frequency warping
    zfi_width_bw_oct = 3,
    zfi_width_Q = 4,
    zfi_width_slope = 5,
};
inline constexpr char zfi_width_letters[] = "hkboqs";

// The labels of the width types in plot titles.
char const *zfi_biquad_width_label(int width_type) noexcept;

// The private record of every biquad effect; an effect with more state puts
// this record first in its own.
struct zfi_biquad_t {
    double gain;                   // dB
    double frequency;              // Hz: centre, corner or shelf
    double width;                  // in the unit of width_type
    int width_type;                // zfi_width_type
    int filter_kind;               // zfi_filter_kind
    double b0, b1, b2, a0, a1, a2; // a0 = 1 once started
    zef_sample_t in1, in2;         // the last two inputs
    double out1, out2;             // the last two outputs, unrounded
};
static_assert(std::is_trivially_copyable_v<zfi_biquad_t>);

// Parses "frequency", "width[letter]" and "gain" found at the given
// positions among the arguments after the effect's name (a position at or
// past the count is absent). The width letter defaults to the first
// allowed one. Any failure returns zfi_usage(effp).
int zfi_biquad_getopts(zef_effect_t *effp, int argc, char **argv, int min_args, int max_args,
                       int fc_pos, int width_pos, int gain_pos, char const *allowed_width_types,
                       zfi_filter_kind filter_kind) noexcept;

// The outcome of a design.
enum zfi_biquad_design_result {
    zfi_biquad_designed = 0,
    zfi_biquad_no_effect,     // a gain of 0 dB on an equaliser or a shelf
    zfi_biquad_above_nyquist, // frequency above half the rate
    zfi_biquad_bad_rate,      // deemph or riaa at a rate they do not know
};

// Sets b0..a2 (a0 not yet divided out) from the parameters at rate Fs, and
// the peak factor: the largest gain the filter applies, by which a headroom
// multiplier is divided. deemph's fixed parameters are stored in p.
zfi_biquad_design_result zfi_biquad_design(zfi_biquad_t &p, double Fs,
                                           double &peak_factor) noexcept;

// Divides the coefficients by a0, clears the history and, when the effects'
// plot setting asks for it, prints the response script on standard output
// and returns ZEF_EOF (the chain then does not run). A zero a0, or
// coefficients that are not finite numbers once divided by it, fail. The
// private area must begin with a zfi_biquad_t.
int zfi_biquad_start(zef_effect_t *effp) noexcept;

// Filters min(*isamp, *osamp) samples, counting clips on the effect.
int zfi_biquad_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                    size_t *osamp) noexcept;

// The kernel: filters n samples of one stream with normalised coefficients
// (a0 = 1), keeping the history in p; each output is rounded half away from
// zero and clipped to the sample range. Returns the number of clips.
// in and out may be the same array.
uint64_t zfi_biquad_run(zfi_biquad_t &p, zef_sample_t const *in, zef_sample_t *out,
                        size_t n) noexcept;

// Prints the response script of normalised coefficients (octave, gnuplot or
// data) on standard output; nothing for zef_plot_off.
void zfi_biquad_plot(zfi_biquad_t const &p, zef_plot_t type, char const *name, double Fs) noexcept;
