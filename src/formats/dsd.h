// dsd.h: what the DSD file handlers (dsf, dff, wsd) share: 1-bit samples as
// full-scale values, and bytes expanded to 8 samples by table.
#pragma once

#include "zfi.h"

#include <array>
#include <cstdint>

namespace zfi {

constexpr zef_sample_t dsd_one = 0x7FFFFFFF;
constexpr zef_sample_t dsd_zero = -0x7FFFFFFF;

// The 8 samples of each byte value, first sample from the least (lsb_first)
// or the most significant bit.
struct dsd_byte_table {
    std::array<std::array<zef_sample_t, 8>, 256> samples;
};

constexpr dsd_byte_table dsd_make_table(bool lsb_first)
{
    dsd_byte_table t{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned i = 0; i < 8; ++i) {
            unsigned const bit = lsb_first ? (b >> i) & 1 : (b >> (7 - i)) & 1;
            t.samples[b][i] = bit ? dsd_one : dsd_zero;
        }
    return t;
}

inline constexpr dsd_byte_table dsd_lsb_first = dsd_make_table(true);
inline constexpr dsd_byte_table dsd_msb_first = dsd_make_table(false);

} // namespace zfi
