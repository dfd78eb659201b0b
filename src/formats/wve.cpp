// wve.cpp: Psion 3 sound files ("wve"): a 32-byte big-endian header (magic,
// the number of samples, fixed bytes), then 8000 Hz mono A-law.
#include "zfi.h"

namespace {

constexpr char const wve_magic[18] = {'A', 'L', 'a', 'w', 'S', 'o', 'u',  'n',  'd',
                                      'F', 'i', 'l', 'e', '*', '*', 0x00, 0x0F, 0x10};
constexpr char const wve_tail[10] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0};

int wve_startread(zef_format_t *ft) noexcept
{
    char magic[18];
    uint32_t count;
    if (zfi_readchars(ft, magic, 18) || zfi_readdw(ft, &count) || zfi_skipbytes(ft, 10))
        return ZEF_EOF;
    if (std::memcmp(magic, wve_magic, 18))
        return zfi::fail(ft, ZEF_EHDR, "wve: can't find Psion identifier");
    return zfi_check_read_params(ft, 1, 8000, ZEF_ENCODING_ALAW, 8, count, true);
}

// Writes the header; the format layer calls it again at close (after
// seeking to the start) when the number of samples written differs.
int wve_startwrite(zef_format_t *ft) noexcept
{
    uint64_t const n = ft->olength ? ft->olength : ft->signal.length;
    uint32_t const count = n > UINT32_MAX ? 0 : static_cast<uint32_t>(n);
    if (zfi_writebuf(ft, wve_magic, 18) != 18 || zfi_writedw(ft, count) ||
        zfi_writebuf(ft, wve_tail, 10) != 10)
        return ZEF_EOF;
    return ZEF_SUCCESS;
}

char const *const wve_names[] = {"wve", nullptr};
unsigned const wve_write_formats[] = {ZEF_ENCODING_ALAW, 8, 0, 0};
zef_rate_t const wve_write_rates[] = {8000, 0};

zef_format_handler_t const wve_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Psion 3 audio format",
    .names = wve_names,
    .flags = ZEF_FILE_REWRITE_HEADER | ZEF_FILE_FIXED_ENDIAN | ZEF_FILE_BIG_ENDIAN | ZEF_FILE_MONO,
    .startread = wve_startread,
    .read = zfi_rawread,
    .startwrite = wve_startwrite,
    .write = zfi_rawwrite,
    .seek = zfi_rawseek,
    .write_formats = wve_write_formats,
    .write_rates = wve_write_rates,
};

} // namespace

zef_format_handler_t const *zfi_wve_format_fn(void) { return &wve_handler; }
