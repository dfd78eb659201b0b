// avr.cpp: Audio Visual Research files ("avr"): a 128-byte big-endian
// header ("2BIT", mono or stereo, 8 or 16 bits, signed or not, the rate and
// the length in frames), then the samples.
#include "zfi.h"

#include <algorithm>

namespace {

// Parses and writes a 128-byte header and leaves the samples themselves to the raw reader and
// writer. Reading takes channels, rate, sample size and signedness from the header. Writing first
// puts out a header without a length, then avr_write counts the samples it passes on, and
// avr_stopwrite goes back to fill in the length. That return to the header is why avr_startwrite
// insists on a seekable file.
struct avr_priv {
    uint64_t written; // samples, all channels
};

int avr_startread(zef_format_t *ft) noexcept
{
    // The fifth byte is room for the terminator that strcmp relies on.
    char magic[5];
    if (zfi_reads(ft, magic, 4) || std::strcmp(magic, "2BIT"))
        return zfi::fail(ft, ZEF_EHDR, "AVR: unknown header");
    char name[8];
    uint16_t mono, bits, sign, loop, midi, reserved[3];
    uint32_t rate, length, loop_start, loop_end;
    char extension[20], user[64];
    if (zfi_readchars(ft, name, 8) || zfi_readw(ft, &mono) || zfi_readw(ft, &bits))
        return ZEF_EOF;
    if (bits != 8 && bits != 16)
        return zfi::fail(ft, ZEF_EFMT, "AVR: unsupported sample resolution");
    if (zfi_readw(ft, &sign) || zfi_readw(ft, &loop) || zfi_readw(ft, &midi) ||
        zfi_readdw(ft, &rate) || zfi_readdw(ft, &length) || zfi_readdw(ft, &loop_start) ||
        zfi_readdw(ft, &loop_end) || zfi_readw(ft, &reserved[0]) || zfi_readw(ft, &reserved[1]) ||
        zfi_readw(ft, &reserved[2]) || zfi_readchars(ft, extension, 20) ||
        zfi_readchars(ft, user, 64))
        return ZEF_EOF;
    // Any nonzero word means stereo, so the 0xFFFF that avr_startwrite stores reads back as two
    // channels.
    ft->signal.channels = mono ? 2 : 1;
    // Keeps the low 24 bits of the field: 0xFF00AC44 gives 0xAC44, which is 44100.
    ft->signal.rate = rate & 0xFFFFFF;
    ft->data_start = zfi_tell(ft);
    // The length is not trusted: reading runs to the end of the file.
    return zfi_rawstart(ft, false, false, false, sign ? ZEF_ENCODING_SIGNED : ZEF_ENCODING_UNSIGNED,
                        bits);
}

int avr_startwrite(zef_format_t *ft) noexcept
{
    if (!ft->seekable)
        return zfi::fail(ft, ZEF_EOF, "AVR: file is not seekable");
    zfi_rawstart(ft, false, false, false, ZEF_ENCODING_UNKNOWN, 0);
    zfi::priv<avr_priv>(ft).written = 0;
    unsigned const channels = ft->signal.channels, bits = ft->encoding.bits_per_sample;
    zef_encoding_t const e = ft->encoding.encoding;
    if (channels != 1 && channels != 2)
        return zfi::fail(ft, ZEF_EFMT, "AVR: number of channels not supported");
    if (bits != 8 && bits != 16)
        return zfi::fail(ft, ZEF_EFMT, "AVR: unsupported sample resolution");
    if (e != ZEF_ENCODING_SIGNED && e != ZEF_ENCODING_UNSIGNED)
        return zfi::fail(ft, ZEF_EFMT, "AVR: unsupported encoding");
    // The 26 bytes up to the end of the rate and the 102 bytes of padding make 128. The length at
    // offset 26 and the loop end at 34 lie in that padding until avr_stopwrite overwrites them.
    if (zfi_writebuf(ft, "2BIT", 4) != 4 || zfi_padbytes(ft, 8) ||
        zfi_writew(ft, channels == 2 ? 0xFFFF : 0) || zfi_writew(ft, bits) ||
        zfi_writew(ft, e == ZEF_ENCODING_SIGNED ? 0xFFFF : 0) || zfi_writew(ft, 0xFFFF) ||
        zfi_writew(ft, 0xFFFF) || zfi_writedw(ft, static_cast<unsigned>(ft->signal.rate + 0.5)) ||
        zfi_padbytes(ft, 3 * 4 + 3 * 2 + 20 + 64))
        return ZEF_EOF;
    return ZEF_SUCCESS;
}

size_t avr_write(zef_format_t *ft, zef_sample_t const *buf, size_t len) noexcept
{
    zfi::priv<avr_priv>(ft).written += len;
    return zfi_rawwrite(ft, buf, len);
}

// The length and the loop's end, in frames.
int avr_stopwrite(zef_format_t *ft) noexcept
{
    // 1000 stereo samples are 500 frames. The division relies on avr_startwrite having refused
    // channel counts other than 1 and 2.
    uint64_t const frames = zfi::priv<avr_priv>(ft).written / ft->signal.channels;
    // Saturates at what the 32-bit field can hold; a plain cast would wrap to a small length.
    auto const f = static_cast<uint32_t>(std::min<uint64_t>(frames, UINT32_MAX));
    if (!zfi_seeki(ft, 26, SEEK_SET))
        zfi_writedw(ft, f);
    // The loop end follows the length and the loop start, 4 bytes each: 26 + 8 = 34.
    if (!zfi_seeki(ft, 34, SEEK_SET))
        zfi_writedw(ft, f);
    return ZEF_SUCCESS;
}

char const *const avr_names[] = {"avr", nullptr};
// clang-format off
unsigned const avr_write_formats[] = {
    ZEF_ENCODING_SIGNED, 16, 8, 0,
    ZEF_ENCODING_UNSIGNED, 16, 8, 0,
    0};
// clang-format on

zef_format_handler_t const avr_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Audio Visual Research format; used on the Mac",
    .names = avr_names,
    .flags = ZEF_FILE_FIXED_ENDIAN | ZEF_FILE_BIG_ENDIAN | ZEF_FILE_MONO | ZEF_FILE_STEREO,
    .startread = avr_startread,
    .read = zfi_rawread,
    .startwrite = avr_startwrite,
    .write = avr_write,
    .stopwrite = avr_stopwrite,
    .write_formats = avr_write_formats,
    .priv_size = sizeof(avr_priv),
};

} // namespace

zef_format_handler_t const *zfi_avr_format_fn(void) { return &avr_handler; }
