// spectrogram_font.h: the spectrogram's bitmap font: 96 glyphs of 5 x 12
// pixels (0x20..0x7E, then one for every other character), a byte a row from
// the top with pixel columns 0..4 in bits 7..3, deflated with zlib.
#pragma once

#include <cstddef>

constexpr size_t zfi_spectrogram_font_size = 96 * 12; // inflated bytes
constexpr int zfi_spectrogram_glyph_rows = 12;
extern unsigned char const zfi_spectrogram_font_z[];
extern size_t const zfi_spectrogram_font_z_size;
