// g72x.h: ITU-T G.721 (32 kbit/s) and G.723 (24 and 40 kbit/s) ADPCM
// decoding to 16-bit linear samples, as used by AU files.
#pragma once

#include <cstdint>

struct zfi_g72x_state {
    int32_t yl;    // locked (slow) quantizer scale factor
    int16_t yu;    // unlocked (fast) quantizer scale factor
    int16_t dms;   // short-term average of the code's magnitude function
    int16_t dml;   // long-term average of the same
    int16_t ap;    // speed-control parameter
    int16_t a[2];  // pole predictor coefficients
    int16_t b[6];  // zero predictor coefficients
    int16_t pk[2]; // signs of the last two partial reconstructed signals
    int16_t dq[6]; // last six quantized differences, 11-bit floating form
    int16_t sr[2]; // last two reconstructed signals, 11-bit floating form
    uint8_t td;    // delayed tone detection
};

// Output forms of the decoders; only linear output is used here.
enum { ZFI_G72X_ULAW = 1, ZFI_G72X_ALAW = 2, ZFI_G72X_LINEAR = 3 };

void zfi_g72x_init_state(zfi_g72x_state *state);
// Each decodes one code (masked to its size) and returns the reconstructed
// signal times 4 for ZFI_G72X_LINEAR, -1 for any other output form. The
// result may exceed 16 bits on crafted input; callers bound it.
int zfi_g721_decoder(int code, int out_coding, zfi_g72x_state *state);
int zfi_g723_24_decoder(int code, int out_coding, zfi_g72x_state *state);
int zfi_g723_40_decoder(int code, int out_coding, zfi_g72x_state *state);
