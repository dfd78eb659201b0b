// maud.cpp: MAUD files ("maud"), the Amiga Toccata card's IFF form: an
// "MHDR" chunk (samples, sizes, clock and divider, channels, compression)
// and the interleaved samples in "MDAT". The header is written again at
// close with the final count, so the output must be seekable.
#include "zfi.h"

#include <algorithm>
#include <vector>

namespace {

// Reads and writes MAUD audio through one handler table. Reading walks the chunks in file order,
// takes rate, channels and encoding from MHDR, and stops at the first sample byte of MDAT, from
// where the library's raw reader carries on. Writing puts out a header with a provisional count,
// adds up the samples the raw writer accepts in the private state, and at stop goes back to the
// start and puts the real count in. That works in place because the header has the same length for
// every count and encoding.
constexpr char const maud_source[] = "maud";
// Small enough that the provisional header's sizes fit their 32-bit fields: at 16 bits, 0x7F000000
// samples make 4261412864 bytes, and adding 80 still stays below UINT32_MAX.
constexpr uint32_t maud_provisional = 0x7F000000;
constexpr uint32_t maud_text_cap = 4096; // of an annotation, shown; the rest is skipped

// Used by the writing side only; reading keeps its results in ft.
struct maud_priv {
    uint64_t written; // samples, all channels
};

// An annotation: shown at debug level, not kept. Its size is bounded by the
// file, and only the first part is read into memory.
int maud_read_anno(zef_format_t *ft)
{
    uint32_t size;
    if (zfi_readdw(ft, &size))
        return ZEF_EOF;
    // Chunks are padded to an even length, so a size of 19 takes 20 bytes. The sum is 64-bit
    // because 0xFFFFFFFF + 1 would wrap to 0.
    uint64_t const padded = uint64_t{size} + (size & 1);
    uint64_t const file = zfi_filelength(ft), here = zfi_tell(ft);
    // A file length of 0 skips this check. The inner min keeps the subtraction from wrapping when
    // the position is beyond the reported length.
    if (file && padded > file - std::min(file, here))
        return zfi::fail(ft, ZEF_EOF, "MAUD: Unexpected EOF in ANNO header");
    // With 5000 bytes, 4096 are read and 904 skipped. The extra element of the vector holds the
    // terminator, so an empty annotation works too.
    size_t const shown = static_cast<size_t>(std::min<uint64_t>(padded, maud_text_cap));
    std::vector<char> text(shown + 1);
    if (zfi_readbuf(ft, text.data(), shown) != shown ||
        (padded > shown && zfi_seeki(ft, static_cast<int64_t>(padded - shown), SEEK_CUR)))
        return zfi::fail(ft, ZEF_EOF, "MAUD: Unexpected EOF in ANNO header");
    text[shown] = '\0';
    zfi::debug(maud_source, "%s", text.data());
    return ZEF_SUCCESS;
}

// Called with the chunk's id already consumed. On success exactly 32 bytes follow the size field,
// which leaves the stream at the next chunk's id.
int maud_read_mhdr(zef_format_t *ft)
{
    uint32_t size, samples, freq, reserved;
    uint16_t bits, decompressed, divider, chaninfo, channels, compression;
    if (zfi_readdw(ft, &size))
        return ZEF_EOF;
    if (size != 32)
        return zfi::fail(ft, ZEF_EHDR, "MAUD: MHDR chunk has bad size");
    // The sample count and the decompressed width are read only to move past them; the length
    // comes from MDAT's size.
    if (zfi_readdw(ft, &samples) || zfi_readw(ft, &bits) || zfi_readw(ft, &decompressed) ||
        zfi_readdw(ft, &freq) || zfi_readw(ft, &divider))
        return ZEF_EOF;
    if (divider == 0)
        return zfi::fail(ft, ZEF_EHDR, "MAUD: frequency denominator == 0, failed");
    ft->signal.rate = freq / divider;
    if (zfi_readw(ft, &chaninfo))
        return ZEF_EOF;
    // Holds 0 for mono and 1 for stereo; the separate channel count read next must agree with it.
    if (chaninfo > 1)
        return zfi::fail(ft, ZEF_EFMT, "MAUD: unsupported number of channels in file");
    ft->signal.channels = chaninfo + 1u;
    if (zfi_readw(ft, &channels))
        return ZEF_EOF;
    if (channels != ft->signal.channels)
        return zfi::fail(ft, ZEF_EFMT, "MAUD: unsupported number of channels in file");
    if (zfi_readw(ft, &compression) || zfi_readdw(ft, &reserved) || zfi_readdw(ft, &reserved) ||
        zfi_readdw(ft, &reserved))
        return ZEF_EOF;
    // Width and compression are judged as a pair, and ft's encoding is set only once the pair is
    // accepted.
    zef_encoding_t e = ZEF_ENCODING_UNKNOWN;
    if (bits == 8 && compression == 0)
        e = ZEF_ENCODING_UNSIGNED;
    else if (bits == 8 && compression == 2)
        e = ZEF_ENCODING_ALAW;
    else if (bits == 8 && compression == 3)
        e = ZEF_ENCODING_ULAW;
    else if (bits == 16 && compression == 0)
        e = ZEF_ENCODING_SIGNED;
    else
        return zfi::fail(ft, ZEF_EFMT, "MAUD: unsupported compression type detected");
    ft->encoding.encoding = e;
    ft->encoding.bits_per_sample = bits;
    return ZEF_SUCCESS;
}

int maud_startread(zef_format_t *ft) noexcept
{
    zfi_rawstart(ft, false, false, false, ZEF_ENCODING_UNKNOWN, 0);
    char id[4];
    uint32_t size;
    if (zfi_readchars(ft, id, 4) || std::memcmp(id, "FORM", 4))
        return zfi::fail(ft, ZEF_EHDR, "MAUD: header does not begin with magic word `FORM'");
    // The FORM size is not used; the variable is reused for the chunk sizes below.
    if (zfi_readdw(ft, &size) || zfi_readchars(ft, id, 4) || std::memcmp(id, "MAUD", 4))
        return zfi::fail(ft, ZEF_EHDR, "MAUD: `FORM' chunk does not specify `MAUD' as type");
    for (;;) {
        if (zfi_readchars(ft, id, 4))
            return zfi::fail(ft, ZEF_EFMT, "MAUD: MDAT chunk not found");
        if (!std::memcmp(id, "MDAT", 4)) {
            if (zfi_readdw(ft, &size))
                return ZEF_EOF;
            ft->data_start = zfi_tell(ft);
            // The chunk's size ends the samples, so that its pad byte is
            // not read as one.
            unsigned const frame = ft->encoding.bits_per_sample / 8 * ft->signal.channels;
            // Counts whole frames only: 10 bytes of 16-bit stereo give 10 / 4 = 2 frames, so 4
            // samples. Testing frame first avoids a division by zero when no width or channel
            // count is set.
            ft->signal.length = ft->signal.length == ZEF_IGNORE_LENGTH || !frame
                                    ? 0
                                    : size / frame * ft->signal.channels;
            return ZEF_SUCCESS;
        }
        if (!std::memcmp(id, "MHDR", 4)) {
            if (maud_read_mhdr(ft))
                return ZEF_EOF;
        } else if (!std::memcmp(id, "ANNO", 4)) {
            if (maud_read_anno(ft))
                return ZEF_EOF;
        } else if (zfi_readdw(ft, &size) || zfi_seeki(ft, int64_t{size} + (size & 1), SEEK_CUR)) {
            return ZEF_EOF;
        }
    }
}

// The header for a count of samples (all channels).
int maud_write_header(zef_format_t *ft, uint64_t samples)
{
    zef_encoding_t const e = ft->encoding.encoding;
    unsigned const bytes = ft->encoding.bits_per_sample / 8;
    // The fixed header is 88 bytes, and FORM's size leaves out its own first 8, hence 80. Three
    // 8-bit samples give d = 3 and form = 3 + 1 + 80 = 84, while MDAT still records 3.
    uint64_t const d = samples * bytes;
    auto const form = static_cast<uint32_t>(std::min<uint64_t>(d + (d & 1) + 80, UINT32_MAX));
    unsigned const stored = e == ZEF_ENCODING_SIGNED ? 16 : 8;
    // A-law and u-law are stored in 8 bits but expand to 16.
    unsigned const decompressed = e == ZEF_ENCODING_UNSIGNED ? 8 : 16;
    unsigned const compression = e == ZEF_ENCODING_ALAW ? 2 : e == ZEF_ENCODING_ULAW ? 3 : 0;
    unsigned const channels = ft->signal.channels;
    // The rate is rounded to a whole number over a divider of 1. The 12 zero bytes are the
    // reserved words that complete MHDR's 32. ANNO's size is 19 but 20 bytes are written, the last
    // being its pad byte.
    if (zfi_writebuf(ft, "FORM", 4) != 4 || zfi_writedw(ft, form) ||
        zfi_writebuf(ft, "MAUDMHDR", 8) != 8 || zfi_writedw(ft, 32) ||
        zfi_writedw(ft, static_cast<uint32_t>(std::min<uint64_t>(samples, UINT32_MAX))) ||
        zfi_writew(ft, stored) || zfi_writew(ft, decompressed) ||
        zfi_writedw(ft, static_cast<unsigned>(ft->signal.rate + 0.5)) || zfi_writew(ft, 1) ||
        zfi_writew(ft, channels - 1) || zfi_writew(ft, channels) || zfi_writew(ft, compression) ||
        zfi_padbytes(ft, 12) || zfi_writebuf(ft, "ANNO", 4) != 4 || zfi_writedw(ft, 19) ||
        zfi_writebuf(ft, "file created by ZeF\0", 20) != 20 || zfi_writebuf(ft, "MDAT", 4) != 4 ||
        zfi_writedw(ft, static_cast<uint32_t>(std::min<uint64_t>(d, UINT32_MAX))))
        return ZEF_EOF;
    return ZEF_SUCCESS;
}

int maud_startwrite(zef_format_t *ft) noexcept
{
    zfi_rawstart(ft, false, false, false, ZEF_ENCODING_UNKNOWN, 0);
    if (!ft->seekable)
        return zfi::fail(ft, ZEF_EOF, "Output .maud file must be a file, not a pipe");
    // The channel field can only express one or two channels.
    if (ft->signal.channels != 1 && ft->signal.channels != 2)
        return zfi::fail(ft, ZEF_EFMT, "MAUD: unsupported number of channels %u",
                         ft->signal.channels);
    zfi::priv<maud_priv>(ft).written = 0;
    return maud_write_header(ft, maud_provisional);
}

size_t maud_write(zef_format_t *ft, zef_sample_t const *buf, size_t len) noexcept
{
    size_t const done = zfi_rawwrite(ft, buf, len);
    // Adds what was accepted, not len, so that after a short write the final header still matches
    // the data.
    zfi::priv<maud_priv>(ft).written += done;
    return done;
}

int maud_stopwrite(zef_format_t *ft) noexcept
{
    uint64_t const n = zfi::priv<maud_priv>(ft).written;
    // The product is taken before the parity test: 3 samples at 8 bits need a pad byte, while
    // 16-bit data is even for every count. This must precede the rewind, while the position is
    // still at the end of the samples.
    if (n * (ft->encoding.bits_per_sample / 8) & 1)
        zfi_writeb(ft, 0);
    if (zfi_seeki(ft, 0, SEEK_SET))
        return zfi::fail(ft, ft->error_code, "can't rewind output file to rewrite MAUD header");
    return maud_write_header(ft, n);
}

char const *const maud_names[] = {"maud", nullptr};
// clang-format off
unsigned const maud_write_formats[] = {
    ZEF_ENCODING_SIGNED, 16, 0,
    ZEF_ENCODING_UNSIGNED, 8, 0,
    ZEF_ENCODING_ULAW, 8, 0,
    ZEF_ENCODING_ALAW, 8, 0,
    0};
// clang-format on

zef_format_handler_t const maud_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Used with the \u2018Toccata\u2019 sound-card on the Amiga",
    .names = maud_names,
    .flags = ZEF_FILE_FIXED_ENDIAN | ZEF_FILE_BIG_ENDIAN | ZEF_FILE_MONO | ZEF_FILE_STEREO,
    .startread = maud_startread,
    .read = zfi_rawread,
    .startwrite = maud_startwrite,
    .write = maud_write,
    .stopwrite = maud_stopwrite,
    .write_formats = maud_write_formats,
    .priv_size = sizeof(maud_priv),
};

} // namespace

zef_format_handler_t const *zfi_maud_format_fn(void) { return &maud_handler; }
