// 8svx.cpp: Amiga 8SVX files ("8svx"), an IFF form: "VHDR" (the rate),
// "CHAN" (a channel mask) and "BODY", whose signed 8-bit samples hold each
// channel's whole run one after another. Reading gathers the channels from
// a seekable file; writing keeps each channel in a temporary file and
// assembles the file at close, so the output may be a pipe.
#include "zfi.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <vector>

namespace {

// Converts between interleaved samples and a body stored channel after channel. On reading,
// svx_startread walks the chunks up to BODY and records where the data begins, and svx_read then
// steps through the channels' runs side by side. On writing, svx_write appends to one temporary
// file per channel, since the length of a run is unknown until the end; svx_stopwrite takes the
// total from svx_priv to write the header, then joins the files behind it.
constexpr char const svx_source[] = "8svx";
constexpr uint32_t svx_text_cap = 4096; // of an annotation, shown; the rest is skipped
constexpr unsigned svx_max_channels = 4;

struct svx_priv {
    // reading
    uint64_t body;   // bytes, all channels
    uint64_t unread; // bytes, all channels
    uint64_t next;   // the file offset of channel 0's next byte
    // writing
    std::array<FILE *, svx_max_channels> tmp;
    uint64_t written; // samples, all channels
};

// An annotation or name: shown at debug level, not kept. Its size is
// bounded by the file, and only the first part is read into memory.
int svx_read_text(zef_format_t *ft, char const *id)
{
    uint32_t size;
    if (zfi_readdw(ft, &size))
        return zfi::fail(ft, ZEF_EHDR, "Couldn't read all of header");
    // Chunks are padded to an even length, so a size of 5 takes 6 bytes. In 32 bits the largest
    // odd size would wrap to 0.
    uint64_t const padded = uint64_t{size} + (size & 1);
    uint64_t const file = zfi_filelength(ft), here = zfi_tell(ft);
    // Refuses a size beyond the rest of the file without relying on the seek below to notice. A
    // file length of 0 skips the test, and the min keeps the subtraction from wrapping.
    if (file && padded > file - std::min(file, here))
        return zfi::fail(ft, ZEF_EHDR, "Couldn't read all of header");
    size_t const shown = static_cast<size_t>(std::min<uint64_t>(padded, svx_text_cap));
    std::vector<char> text(shown + 1);
    if (zfi_readbuf(ft, text.data(), shown) != shown ||
        (padded > shown && zfi_seeki(ft, static_cast<int64_t>(padded - shown), SEEK_CUR)))
        return zfi::fail(ft, ZEF_EHDR, "Couldn't read all of header");
    text[shown] = '\0';
    zfi::debug(svx_source, "%.4s: %s", id, text.data());
    return ZEF_SUCCESS;
}

int svx_read_vhdr(zef_format_t *ft, unsigned &rate)
{
    uint32_t size;
    uint16_t r;
    uint8_t octaves, compression;
    if (zfi_readdw(ft, &size))
        return ZEF_EOF;
    if (size != 20)
        return zfi::fail(ft, ZEF_EHDR, "VHDR chunk has bad size");
    // The reads must add up to the 20 bytes checked above: 12 skipped, 2 for the rate, 1 and 1,
    // then 4 skipped at the return, which leaves the file at the next chunk.
    if (zfi_skipbytes(ft, 12) || zfi_readw(ft, &r) || zfi_readb(ft, &octaves) ||
        zfi_readb(ft, &compression))
        return ZEF_EOF;
    if (compression)
        return zfi::fail(ft, ZEF_EFMT, "Unsupported data compression");
    rate = r;
    return zfi_skipbytes(ft, 4);
}

int svx_read_chan(zef_format_t *ft, unsigned &channels)
{
    uint32_t size, mask;
    if (zfi_readdw(ft, &size) || size != 4 || zfi_readdw(ft, &mask))
        return zfi::fail(ft, ZEF_EHDR, "Couldn't read all of header");
    // Only how many of the low four bits are set matters, not which: a mask of 6 gives 2 channels.
    // Reading thus accepts 3 channels, which svx_startwrite refuses.
    channels = static_cast<unsigned>(std::popcount(mask & 15));
    if (channels == 0) // no channel at all
        return zfi::fail(ft, ZEF_EHDR, "Couldn't read all of header");
    return ZEF_SUCCESS;
}

int svx_startread(zef_format_t *ft) noexcept
{
    if (!ft->seekable)
        return zfi::fail(ft, ZEF_EINVAL, "8svx input file must be a file, not a pipe");
    // One channel holds unless a CHAN chunk comes before BODY; a rate of 0 means that no usable
    // VHDR has been seen.
    unsigned channels = 1, rate = 0;
    char id[4];
    uint32_t size;
    if (zfi_readchars(ft, id, 4) || std::memcmp(id, "FORM", 4))
        return zfi::fail(ft, ZEF_EHDR, "Header did not begin with magic word `FORM'");
    if (zfi_readdw(ft, &size) || zfi_readchars(ft, id, 4) || std::memcmp(id, "8SVX", 4))
        return zfi::fail(ft, ZEF_EHDR, "'FORM' chunk does not specify `8SVX' as type");
    for (;;) {
        if (zfi_readchars(ft, id, 4))
            return zfi::fail(ft, ZEF_EHDR, rate ? "BODY chunk not found" : "Invalid sample rate");
        if (!std::memcmp(id, "BODY", 4)) {
            if (!rate)
                return zfi::fail(ft, ZEF_EHDR, "Invalid sample rate");
            break;
        }
        int r = ZEF_SUCCESS;
        if (!std::memcmp(id, "VHDR", 4))
            r = svx_read_vhdr(ft, rate);
        else if (!std::memcmp(id, "ANNO", 4) || !std::memcmp(id, "NAME", 4))
            r = svx_read_text(ft, id);
        else if (!std::memcmp(id, "CHAN", 4))
            r = svx_read_chan(ft, channels);
        else if (zfi_readdw(ft, &size) || zfi_seeki(ft, int64_t{size} + (size & 1), SEEK_CUR))
            r = ZEF_EOF;
        if (r)
            return ZEF_EOF;
    }
    if (zfi_readdw(ft, &size))
        return ZEF_EOF;
    auto &p = zfi::priv<svx_priv>(ft);
    p.body = p.unread = size;
    p.next = zfi_tell(ft);
    ft->data_start = p.next;
    ft->signal.rate = rate;
    ft->signal.channels = channels;
    ft->encoding.encoding = ZEF_ENCODING_SIGNED;
    ft->encoding.bits_per_sample = 8;
    // One byte is one sample, so the chunk size is the length in samples. Ignoring the length
    // changes only what is reported: svx_read still stops at the BODY size.
    ft->signal.length = ft->signal.length == ZEF_IGNORE_LENGTH ? 0 : size;
    return ZEF_SUCCESS;
}

// Each call reads every channel's share of the frames asked for in one
// piece: a seek and a read per channel.
size_t svx_read(zef_format_t *ft, zef_sample_t *buf, size_t len) noexcept
{
    auto &p = zfi::priv<svx_priv>(ft);
    unsigned const n = ft->signal.channels;
    uint64_t const per_channel = p.body / n;
    size_t const frames = static_cast<size_t>(std::min<uint64_t>(len / n, p.unread / n));
    if (!frames)
        return 0;
    std::vector<uint8_t> bytes(frames * n);
    // With 1000 body bytes in stereo starting at offset 100, channel 0 is read from 100 and
    // channel 1 from 600; after 64 frames the reads start at 164 and 664.
    for (unsigned c = 0; c < n; ++c)
        if (zfi_seeki(ft, static_cast<int64_t>(p.next + c * per_channel), SEEK_SET) ||
            zfi_readbuf(ft, bytes.data() + c * frames, frames) != frames)
            return 0;
    for (size_t f = 0; f < frames; ++f)
        for (unsigned c = 0; c < n; ++c)
            buf[f * n + c] = zfi::from_s8(static_cast<int8_t>(bytes[c * frames + f]));
    // The position moves only after all channels were read: next by frames, as it follows one
    // channel, but unread by frames times channels.
    p.next += frames;
    p.unread -= uint64_t{frames} * n;
    return frames * n;
}

// A null slot means no file, so slots never opened must be null; clearing each one makes a second
// call do nothing.
void svx_close_tmp(svx_priv &p)
{
    for (FILE *&f : p.tmp)
        if (f) {
            std::fclose(f);
            f = nullptr;
        }
}

int svx_startwrite(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<svx_priv>(ft);
    unsigned const n = ft->signal.channels;
    if (n != 1 && n != 2 && n != 4)
        return zfi::fail(ft, ZEF_EFMT, "8SVX: unsupported number of channels %u", n);
    for (unsigned c = 0; c < n; ++c)
        if (!(p.tmp[c] = zfi_tmpfile())) {
            // Saved first because closing the other files may change errno.
            int const err = errno;
            svx_close_tmp(p);
            return zfi::fail(ft, err, "Can't open channel output file");
        }
    p.written = 0;
    return ZEF_SUCCESS;
}

size_t svx_write(zef_format_t *ft, zef_sample_t const *buf, size_t len) noexcept
{
    auto &p = zfi::priv<svx_priv>(ft);
    unsigned const n = ft->signal.channels;
    size_t const frames = len / n;
    std::vector<uint8_t> bytes(frames);
    for (unsigned c = 0; c < n; ++c) {
        for (size_t f = 0; f < frames; ++f)
            bytes[f] = static_cast<uint8_t>(zfi::to_s8(buf[f * n + c], ft->clips));
        if (std::fwrite(bytes.data(), 1, frames, p.tmp[c]) != frames) {
            zfi::fail(ft, errno, "Can't write channel output file %u", c);
            return 0;
        }
    }
    p.written += uint64_t{frames} * n;
    return frames * n;
}

int svx_write_header(zef_format_t *ft, uint64_t count)
{
    unsigned const n = ft->signal.channels;
    // The cap leaves room for the 92 header bytes and a pad byte, so the FORM size cannot wrap in
    // 32 bits.
    auto const c32 = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX - 100));
    // Rounded to nearest and limited to the 16-bit field: 44099.6 becomes 44100 and 96000 becomes
    // 65535.
    auto const rate = static_cast<unsigned>(std::min(ft->signal.rate + 0.5, 65535.0));
    // These masks have 1, 2 and 4 bits set, the count that svx_read_chan takes back.
    unsigned const mask = n == 1 ? 2 : n == 2 ? 6 : 15;
    // The 92 covers the form besides its samples: 4 for the type, 28 for VHDR, 40 for ANNO, 12 for
    // CHAN and 8 for the BODY heading, so it must change with any chunk. For 1001 mono samples
    // FORM says 1094 and BODY 1001, as the pad byte counts only in the former.
    if (zfi_writebuf(ft, "FORM", 4) != 4 || zfi_writedw(ft, c32 + (c32 & 1) + 92) ||
        zfi_writebuf(ft, "8SVXVHDR", 8) != 8 || zfi_writedw(ft, 20) || zfi_writedw(ft, c32 / n) ||
        zfi_writedw(ft, 0) || zfi_writedw(ft, 0) || zfi_writew(ft, rate) || zfi_writeb(ft, 1) ||
        zfi_writeb(ft, 0) || zfi_writedw(ft, 0x10000) || zfi_writebuf(ft, "ANNO", 4) != 4 ||
        zfi_writedw(ft, 32) || zfi_writebuf(ft, "File created by Trevilancorder  ", 32) != 32 ||
        zfi_writebuf(ft, "CHAN", 4) != 4 || zfi_writedw(ft, 4) || zfi_writedw(ft, mask) ||
        zfi_writebuf(ft, "BODY", 4) != 4 || zfi_writedw(ft, c32))
        return ZEF_EOF;
    return ZEF_SUCCESS;
}

// The whole file: the header, then each channel's temporary file in turn.
int svx_stopwrite(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<svx_priv>(ft);
    unsigned const n = ft->signal.channels;
    int result = svx_write_header(ft, p.written);
    std::vector<uint8_t> piece(65536);
    for (unsigned c = 0; c < n && result == ZEF_SUCCESS; ++c) {
        // The stream was last written to, and C requires a reposition before it is read.
        if (std::fseek(p.tmp[c], 0, SEEK_SET)) {
            result = zfi::fail(ft, errno, "Can't rewind channel output file %u", c);
            break;
        }
        for (size_t got; (got = std::fread(piece.data(), 1, piece.size(), p.tmp[c])) > 0;)
            if (zfi_writebuf(ft, piece.data(), got) != got) {
                result = zfi::fail(ft, ft->error_code, "Can't write channel output file %u", c);
                // This leaves only the copy loop; the changed result then ends the loop over
                // channels.
                break;
            }
    }
    // Reached after a failure too, so the temporary files are closed on either path.
    svx_close_tmp(p);
    // Only mono can have an odd total, since 2 or 4 channels make it even.
    if (result == ZEF_SUCCESS && (p.written & 1))
        result = zfi_writeb(ft, 0);
    return result;
}

char const *const svx_names[] = {"8svx", nullptr};
unsigned const svx_write_formats[] = {ZEF_ENCODING_SIGNED, 8, 0, 0};

// There is no stopread, as reading keeps nothing open of its own.
zef_format_handler_t const svx_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Amiga audio format (a subformat of the Interchange File Format)",
    .names = svx_names,
    .flags = ZEF_FILE_FIXED_ENDIAN | ZEF_FILE_BIG_ENDIAN | ZEF_FILE_MONO | ZEF_FILE_STEREO |
             ZEF_FILE_QUAD,
    .startread = svx_startread,
    .read = svx_read,
    .startwrite = svx_startwrite,
    .write = svx_write,
    .stopwrite = svx_stopwrite,
    .priv_size = sizeof(svx_priv),
};

} // namespace

zef_format_handler_t const *zfi_8svx_format_fn(void) { return &svx_handler; }
