// htk.cpp: HTK sampled-waveform files ("htk"): a 12-byte big-endian header
// (number of samples, sample period in 100 ns units, bytes per sample and
// the parameter kind, 0 for a waveform), then 16-bit samples.
#include "zfi.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr char const htk_source[] = "htk";

char const *const htk_kinds[] = {
    "Sampled waveform",       "Linear prediction filter", "Linear prediction",
    "LPC cepstral",           "LPC cepstra plus delta",   "LPC reflection coef in",
    "Mel-frequency cepstral", "Log mel-filter bank",      "Linear mel-filter bank",
    "User defined sample",    "Vector quantised data",    "Unknown",
};

int htk_startread(zef_format_t *ft) noexcept
{
    uint32_t count, period;
    uint16_t bytes, kind;
    if (zfi_readdw(ft, &count) || zfi_readdw(ft, &period) || zfi_readw(ft, &bytes) ||
        zfi_readw(ft, &kind))
        return ZEF_EOF;
    if (kind != 0)
        return zfi::fail(ft, ZEF_EFMT, "unsupported HTK type `%s' (0%o)",
                         htk_kinds[std::min(kind & 0x3Fu, 11u)], unsigned{kind});
    if (period == 0) // would be an infinite rate
        return zfi::fail(ft, ZEF_EHDR, "htk: sample period of 0 in header");
    return zfi_check_read_params(ft, 1, 1e7 / period, ZEF_ENCODING_SIGNED, bytes * 8u, count, true);
}

// Writes the header; the format layer calls it again at close (after
// seeking to the start) when the number of samples written differs.
int htk_startwrite(zef_format_t *ft) noexcept
{
    uint64_t const n = ft->olength ? ft->olength : ft->signal.length;
    uint32_t count = static_cast<uint32_t>(n);
    if (n > UINT32_MAX) {
        zfi::warn(htk_source, "length greater than 32 bits - cannot fit actual length in header");
        count = UINT32_MAX;
    }
    double const period = 1e7 / ft->signal.rate;
    if (ft->olength == 0 && period != std::floor(period))
        zfi::warn(htk_source, "rounding sample period %f (x 100ns) to nearest integer", period);
    if (zfi_writedw(ft, count) || zfi_writedw(ft, static_cast<uint32_t>(period + 0.5)) ||
        zfi_writew(ft, ft->encoding.bits_per_sample / 8) || zfi_writew(ft, 0))
        return ZEF_EOF;
    return ZEF_SUCCESS;
}

char const *const htk_names[] = {"htk", nullptr};
unsigned const htk_write_formats[] = {ZEF_ENCODING_SIGNED, 16, 0, 0};

zef_format_handler_t const htk_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "PCM format used for Hidden Markov Model speech processing",
    .names = htk_names,
    .flags = ZEF_FILE_REWRITE_HEADER | ZEF_FILE_FIXED_ENDIAN | ZEF_FILE_BIG_ENDIAN | ZEF_FILE_MONO,
    .startread = htk_startread,
    .read = zfi_rawread,
    .startwrite = htk_startwrite,
    .write = zfi_rawwrite,
    .seek = zfi_rawseek,
    .write_formats = htk_write_formats,
};

} // namespace

zef_format_handler_t const *zfi_htk_format_fn(void) { return &htk_handler; }
