// soundtool.cpp: SoundTool files ("sndt"): a 124-byte little-endian header
// ("SOUND" 1A, the number of samples twice, the rate and a 96-byte comment),
// then unsigned 8-bit mono samples.
#include "zfi.h"

#include <algorithm>
#include <memory>

namespace {

constexpr char const sndt_magic[6] = {'S', 'O', 'U', 'N', 'D', 0x1A};
constexpr size_t sndt_text_size = 96;

int sndt_startread(zef_format_t *ft) noexcept
{
    char magic[6], text[sndt_text_size + 1];
    uint32_t count;
    uint16_t rate;
    if (zfi_readchars(ft, magic, 6) || zfi_skipbytes(ft, 10) || zfi_readdw(ft, &count) ||
        zfi_readw(ft, &rate) || zfi_skipbytes(ft, 6) || zfi_readchars(ft, text, sndt_text_size))
        return ZEF_EOF;
    if (std::memcmp(magic, sndt_magic, 6))
        return zfi::fail(ft, ZEF_EHDR, "soundtool: can't find SoundTool identifier");
    text[sndt_text_size] = '\0';
    zef_append_comments(&ft->oob.comments, text);
    return zfi_check_read_params(ft, 1, rate, ZEF_ENCODING_UNSIGNED, 8, count, true);
}

// Writes the header; the format layer calls it again at close (after
// seeking to the start) when the number of samples written differs.
int sndt_startwrite(zef_format_t *ft) noexcept
{
    uint64_t const n = ft->olength ? ft->olength : ft->signal.length;
    auto const count = static_cast<uint32_t>(n);
    auto const rate = static_cast<unsigned>(std::min(ft->signal.rate + 0.5, 65535.0));
    std::unique_ptr<char, decltype(&free)> comments(zfi_cat_comments(ft->oob.comments), &free);
    char text[sndt_text_size] = {};
    std::strncpy(text, comments.get(), sndt_text_size - 1);
    if (zfi_writebuf(ft, sndt_magic, 6) != 6 || zfi_writew(ft, 0) || zfi_writedw(ft, count) ||
        zfi_writedw(ft, 0) || zfi_writedw(ft, count) || zfi_writew(ft, rate) || zfi_writew(ft, 0) ||
        zfi_writew(ft, 10) || zfi_writew(ft, 4) ||
        zfi_writebuf(ft, text, sndt_text_size) != sndt_text_size)
        return ZEF_EOF;
    return ZEF_SUCCESS;
}

char const *const sndt_names[] = {"sndt", nullptr};
unsigned const sndt_write_formats[] = {ZEF_ENCODING_UNSIGNED, 8, 0, 0};

zef_format_handler_t const sndt_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "8-bit linear audio as used by Kestrand's `SoundTool' of 1991/2",
    .names = sndt_names,
    .flags = ZEF_FILE_REWRITE_HEADER | ZEF_FILE_FIXED_ENDIAN | ZEF_FILE_MONO,
    .startread = sndt_startread,
    .read = zfi_rawread,
    .startwrite = sndt_startwrite,
    .write = zfi_rawwrite,
    .seek = zfi_rawseek,
    .write_formats = sndt_write_formats,
};

} // namespace

zef_format_handler_t const *zfi_sndt_format_fn(void) { return &sndt_handler; }
