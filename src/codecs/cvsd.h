// cvsd.h: continuously variable slope delta modulation, one bit a step,
// packed least significant bit first. The filtered codec runs its bit stream
// at 16000 or 32000 bit/s against 8000 Hz mono audio (FIR smoothing when
// decoding, polyphase interpolation when encoding); the unfiltered codec
// codes one bit per sample at the stream's rate.
#pragma once

#include "zfi.h"

#include <cstdint>

struct zfi_cvsd_state {
    unsigned shreg; // the last three bits
    float a;        // step amplitude
    float tc0, tc1; // decay factor and boost
    unsigned phase, phase_inc;
    float vmin, vmax;    // smallest and largest value seen
    unsigned bit_rate;   // 16000 or 32000
    unsigned byte, mask; // the byte being assembled or taken apart
    uint64_t bytes_written;
    float dec[96]; // decoder delay line, kept twice over
    unsigned dec_pos;
    float enc[32]; // encoder delay line, kept twice over
    unsigned enc_pos;
    float r; // the encoder's reconstruction
};

// Sets the bit rate from the stream's rate, makes the stream 8000 Hz mono,
// and its length the samples that its bits give. Reading or writing follows
// the stream's mode.
int zfi_cvsd_start(zef_format_t *ft, zfi_cvsd_state &p);
size_t zfi_cvsd_read(zef_format_t *ft, zfi_cvsd_state &p, zef_sample_t *buf, size_t len);
size_t zfi_cvsd_write(zef_format_t *ft, zfi_cvsd_state &p, zef_sample_t const *buf, size_t len);
void zfi_cvsd_stopread(zfi_cvsd_state const &p);
// Writes a partly filled last byte.
int zfi_cvsd_stopwrite(zef_format_t *ft, zfi_cvsd_state &p);

struct zfi_cvu_state {
    double v, s, m, b;
    unsigned shreg;
    unsigned byte;
    uint64_t bits;
};

int zfi_cvu_start(zef_format_t *ft, zfi_cvu_state &p);
size_t zfi_cvu_read(zef_format_t *ft, zfi_cvu_state &p, zef_sample_t *buf, size_t len);
size_t zfi_cvu_write(zef_format_t *ft, zfi_cvu_state &p, zef_sample_t const *buf, size_t len);
