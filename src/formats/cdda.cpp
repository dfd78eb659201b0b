// cdda.cpp: CD audio tracks ("cdda"): no header; big-endian signed 16-bit
// stereo at 44100 Hz, written in whole sectors of 588 frames.
#include "zfi.h"

#include <vector>

namespace {

constexpr unsigned cdda_sector_frames = 588;

int cdda_startread(zef_format_t *ft) noexcept
{
    return zfi_check_read_params(ft, 2, 44100, ZEF_ENCODING_SIGNED, 16, 0, true);
}

// Zeros up to the end of the last sector.
int cdda_stopwrite(zef_format_t *ft) noexcept
{
    uint64_t const sector = uint64_t{ft->signal.channels} * cdda_sector_frames;
    if (uint64_t const r = ft->olength % sector) {
        std::vector<zef_sample_t> const zeros(static_cast<size_t>(sector - r));
        zfi_rawwrite(ft, zeros.data(), zeros.size());
    }
    return ZEF_SUCCESS;
}

char const *const cdda_names[] = {"cdda", "cdr", nullptr};
unsigned const cdda_write_formats[] = {ZEF_ENCODING_SIGNED, 16, 0, 0};
zef_rate_t const cdda_write_rates[] = {44100, 0};

zef_format_handler_t const cdda_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Red Book Compact Disc Digital Audio",
    .names = cdda_names,
    .flags = ZEF_FILE_FIXED_ENDIAN | ZEF_FILE_BIG_ENDIAN | ZEF_FILE_STEREO,
    .startread = cdda_startread,
    .read = zfi_rawread,
    .write = zfi_rawwrite,
    .stopwrite = cdda_stopwrite,
    .seek = zfi_rawseek,
    .write_formats = cdda_write_formats,
    .write_rates = cdda_write_rates,
};

} // namespace

zef_format_handler_t const *zfi_cdda_format_fn(void) { return &cdda_handler; }
