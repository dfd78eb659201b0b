// sounder.cpp: Sounder files ("sndr"): an 8-byte little-endian header (type
// 0, the rate, 10 and 4), then unsigned 8-bit mono samples.
#include "zfi.h"

#include <algorithm>

namespace {

int sndr_startread(zef_format_t *ft) noexcept
{
    uint16_t type, rate;
    if (zfi_readw(ft, &type) || zfi_readw(ft, &rate) || zfi_skipbytes(ft, 4))
        return ZEF_EOF;
    if (type != 0)
        return zfi::fail(ft, ZEF_EHDR, "invalid Sounder header");
    return zfi_check_read_params(ft, 1, rate, ZEF_ENCODING_UNSIGNED, 8, 0, true);
}

// Written once, at start: the header holds no length.
int sndr_startwrite(zef_format_t *ft) noexcept
{
    auto const rate = static_cast<unsigned>(std::min(ft->signal.rate + 0.5, 65535.0));
    if (zfi_writew(ft, 0) || zfi_writew(ft, rate) || zfi_writew(ft, 10) || zfi_writew(ft, 4))
        return ZEF_EOF;
    return ZEF_SUCCESS;
}

char const *const sndr_names[] = {"sndr", nullptr};
unsigned const sndr_write_formats[] = {ZEF_ENCODING_UNSIGNED, 8, 0, 0};

zef_format_handler_t const sndr_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "8-bit linear audio as used by Brenholt's `Sounder' of 1991",
    .names = sndr_names,
    .flags = ZEF_FILE_FIXED_ENDIAN | ZEF_FILE_MONO,
    .startread = sndr_startread,
    .read = zfi_rawread,
    .startwrite = sndr_startwrite,
    .write = zfi_rawwrite,
    .seek = zfi_rawseek,
    .write_formats = sndr_write_formats,
};

} // namespace

zef_format_handler_t const *zfi_sndr_format_fn(void) { return &sndr_handler; }
