// prc.cpp: Psion Record files (EPOC Series 5, Revo): a header naming the
// application, then 8 kHz mono A-law bytes, or IMA ADPCM in frames of at
// most 800 samples, each behind variable-length counts.
#include "adpcm.h"
#include "zfi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Parses or emits a fixed-layout header and passes the samples to a shared raw A-law or IMA ADPCM
// codec. On reading, the header's encoding word picks the codec, and ADPCM frames are walked one
// at a time, with the rest of a frame carried between calls in frame_left. On writing, a header
// with zero totals goes out first, the sample total grows with each write, and stopping rewinds to
// write the header again. The second header overwrites the first in place, so both must have the
// same length.
constexpr uint8_t prc_signature[41] = {
    0x37, 0x00, 0x00, 0x10, 0x6D, 0x00, 0x00, 0x10, 0x7E, 0x00, 0x00, 0x10, 0xCF, 0xAC,
    0x08, 0x55, 0x14, 0x00, 0x00, 0x00, 0x04, 0x52, 0x00, 0x00, 0x10, 0x34, 0x00, 0x00,
    0x00, 0x89, 0x00, 0x00, 0x10, 0x25, 0x00, 0x00, 0x00, 0x7E, 0x00, 0x00, 0x10};
constexpr char prc_app[] = "record.app";
constexpr uint32_t prc_ima = 0x100001A1;
constexpr size_t prc_frame = 800;

struct prc_priv {
    // Totals stored in the header. When writing, prc_write adds up samples, while bytes is only
    // worked out in prc_stopwrite.
    uint32_t samples, bytes;
    // File offset just past the header: the base for A-law seeks and, when writing, for the byte
    // total.
    uint64_t data_start;
    zfi_adpcm_stream adpcm;
    uint32_t frame_left; // IMA ADPCM reading: samples left in the frame
};

prc_priv &prc(zef_format_t *ft) { return zfi::priv<prc_priv>(ft); }

// A variable-length count: its first byte's low bits 0, 01 or 011 give 1, 2
// or 4 bytes (least significant first) holding the value above those bits.
// Low bits 111 have no meaning: a recorded error.
int read_count(zef_format_t *ft, uint32_t &v)
{
    uint8_t b;
    if (zfi_readbuf(ft, &b, 1) != 1)
        return ZEF_EOF; // the end of the data (an I/O error is recorded)
    // One byte holds 7 bits of value: 0x64 gives 50.
    if (!(b & 1)) {
        v = b >> 1;
        return ZEF_SUCCESS;
    }
    if ((b & 3) == 1) {
        uint8_t hi;
        if (zfi_readb(ft, &hi))
            return ZEF_EOF;
        // Two tag bits leave 14 bits of value: the bytes 0x81 0x0C form 0x0C81, which gives 800.
        v = (uint32_t(b) | uint32_t(hi) << 8) >> 2;
        return ZEF_SUCCESS;
    }
    if ((b & 7) == 3) {
        uint8_t rest[3];
        if (zfi_readbuf(ft, rest, 3) != 3)
            return zfi::fail(ft, ZEF_EHDR, "premature EOF");
        // Three tag bits leave 29 bits of value: the bytes 03 00 08 00 form 0x00080003, which
        // gives 65536.
        v = (uint32_t(b) | uint32_t(rest[0]) << 8 | uint32_t(rest[1]) << 16 |
             uint32_t(rest[2]) << 24) >>
            3;
        return ZEF_SUCCESS;
    }
    return zfi::fail(ft, ZEF_EHDR, "invalid variable-length count 0x%02x", b);
}

// Writes the one- or two-byte form that read_count decodes, whichever is shorter. The value must
// stay below 16384, as two tag bits leave 14 of the 16; prc_write passes at most 800 and 404. For
// example, 404 goes out as the word 0x0651.
int write_count(zef_format_t *ft, unsigned v)
{
    if (v < 128)
        return zfi_writeb(ft, v << 1);
    return zfi_writew(ft, (v << 2) | 1);
}

// Writes the header from the current totals, stopping at the first field that fails.
// prc_startwrite and prc_stopwrite both call it; its 72 bytes do not depend on the encoding or the
// totals, so the second pass cannot run into the sample data.
int prc_write_header(zef_format_t *ft)
{
    prc_priv &p = prc(ft);
    bool const ima = ft->encoding.encoding == ZEF_ENCODING_IMA_ADPCM;
    zfi::debug("prc", "Number of samples: %d", int(p.samples));
    zfi::debug("prc", "Number of bytes: %d", int(p.bytes));
    // 0x2A is the length byte for the ten-character name, 10 * 4 + 2, in the form prc_startread
    // checks. The order of the fields must match the reads there.
    if (zfi_writebuf(ft, prc_signature, sizeof prc_signature) != sizeof prc_signature ||
        zfi_writeb(ft, 0x2A) || zfi_writebuf(ft, prc_app, 10) != 10 || zfi_writedw(ft, p.samples) ||
        zfi_writedw(ft, ima ? prc_ima : 0) || zfi_writew(ft, 0) || zfi_writeb(ft, 3) ||
        zfi_writeb(ft, 0) || zfi_writedw(ft, 0) || zfi_writedw(ft, p.bytes))
        return ZEF_EOF;
    return ZEF_SUCCESS;
}

int prc_startread(zef_format_t *ft) noexcept
{
    prc_priv &p = prc(ft);
    uint8_t sig[sizeof prc_signature];
    if (zfi_readbuf(ft, sig, sizeof sig) != sizeof sig ||
        std::memcmp(sig, prc_signature, sizeof sig) != 0)
        return zfi::fail(ft, ZEF_EHDR, "Not a Psion Record file");
    zfi::debug("prc", "Found Psion Record header");
    uint8_t len_byte;
    if (zfi_readb(ft, &len_byte))
        return ZEF_EOF;
    // The low two bits must be 10 and the upper six hold the length: 0x2A gives 10.
    if ((len_byte & 3) != 2)
        return zfi::fail(ft, ZEF_EHDR, "Invalid length byte for application name string %d",
                         int(len_byte));
    size_t const name_len = len_byte / 4u;
    // A six-bit length is at most 63, so the zero-filled array keeps a terminator whatever is read
    // into it.
    char name[64] = "";
    if (zfi_readbuf(ft, name, name_len) != name_len)
        return zfi::fail(ft, ZEF_EHDR, "premature EOF");
    // The comparison ignores case and covers only name_len characters, so a mere prefix such as
    // "rec" passes it; the length test then refuses that.
    if (zfi_strncasecmp(name, prc_app, std::min(name_len, sizeof prc_app)) != 0 ||
        name_len != sizeof prc_app - 1)
        return zfi::fail(ft, ZEF_EHDR, "Invalid application name string %.63s", name);
    uint32_t encoding, gap;
    uint16_t repeats;
    uint8_t volume, unknown;
    if (zfi_readdw(ft, &p.samples) || zfi_readdw(ft, &encoding))
        return ZEF_EOF;
    zfi::debug("prc", "Number of samples: %d", int(p.samples));
    zfi::debug("prc", "Encoding of samples: %x", unsigned(encoding));
    if (encoding == 0)
        ft->encoding.encoding = ZEF_ENCODING_ALAW;
    else if (encoding == prc_ima)
        ft->encoding.encoding = ZEF_ENCODING_IMA_ADPCM;
    else
        return zfi::fail(ft, ZEF_EHDR, "Unrecognised encoding");
    if (zfi_readw(ft, &repeats) || zfi_readb(ft, &volume) || zfi_readb(ft, &unknown) ||
        zfi_readdw(ft, &gap) || zfi_readdw(ft, &p.bytes))
        return ZEF_EOF;
    zfi::debug("prc", "Repeats: %d", int(repeats));
    zfi::debug("prc", "Volume: %d", int(volume));
    if (volume < 1 || volume > 5)
        zfi::warn("prc", "Volume %d outside range 1..5", int(volume));
    zfi::debug("prc", "Time between repeats (usec): %u", unsigned(gap));
    zfi::debug("prc", "Number of bytes in samples list: %u", unsigned(p.bytes));
    if (ft->signal.rate != 0 && ft->signal.rate != 8000)
        zfi::report("prc", "PRC only supports 8 kHz; overriding.");
    // Rate and channel count are imposed whatever the caller asked for, because none of the header
    // fields read here supplies them.
    ft->signal.rate = 8000;
    if (ft->signal.channels > 1)
        zfi::report("prc", "PRC only supports 1 channel; overriding.");
    ft->signal.channels = 1;
    // Taken once the last header field is consumed, so that it marks the first sample byte or
    // frame count.
    p.data_start = zfi_tell(ft);
    int rc;
    if (ft->encoding.encoding == ZEF_ENCODING_ALAW) {
        ft->encoding.bits_per_sample = 8;
        rc = zfi_rawstart(ft, false, false, false, ZEF_ENCODING_UNKNOWN, 0);
    } else {
        // Zero makes the first prc_read call begin by reading a frame's counts.
        p.frame_left = 0;
        rc = zfi_adpcm_ima_start(ft, &p.adpcm);
    }
    ft->signal.length = p.samples;
    return rc;
}

// For ADPCM, a call returns samples from one frame at most, so a short result may only mean that
// the frame ended. Asked for 1000 samples at the start of an 800-sample frame, it returns no more
// than 800, and the next call goes on to the following frame's counts.
size_t prc_read(zef_format_t *ft, zef_sample_t *buf, size_t len) noexcept
{
    prc_priv &p = prc(ft);
    if (ft->encoding.encoding == ZEF_ENCODING_ALAW)
        return zfi_rawread(ft, buf, len);
    if (p.frame_left == 0) {
        uint32_t samples, bytes, list;
        if (read_count(ft, samples))
            return 0;
        // These two values are read to get past them and for the debug output; only the sample
        // count steers the decoding.
        if (read_count(ft, bytes) || zfi_readdw(ft, &list))
            return 0;
        zfi::debug_more("prc", "frame length %d", int(samples));
        zfi::debug_more("prc", "compressed length %d", int(bytes));
        zfi::debug_more("prc", "list length %d", int(list));
        // Each frame is coded from a fresh state, matching the reset in prc_write; carrying the
        // old state over would decode the new frame wrongly.
        zfi_adpcm_reset(&p.adpcm, ZEF_ENCODING_IMA_ADPCM);
        p.frame_left = samples;
    }
    // The limit keeps the codec from taking the next frame's counts for sample data.
    size_t const got = zfi_adpcm_read(ft, &p.adpcm, buf, std::min<size_t>(len, p.frame_left));
    p.frame_left -= uint32_t(got);
    zfi::debug_more("prc", "samples left in this frame: %d", int(p.frame_left));
    return got;
}

// A-law holds one byte per sample, so an offset counts directly from data_start. ADPCM is refused:
// frame counts lie between the samples, and decoding depends on the state built up since the frame
// began.
int prc_seek(zef_format_t *ft, uint64_t offset) noexcept
{
    if (ft->encoding.encoding != ZEF_ENCODING_ALAW)
        return ZEF_EOF;
    return zfi_offset_seek(ft, prc(ft).data_start, offset);
}

int prc_stopread(zef_format_t *ft) noexcept
{
    if (ft->encoding.encoding == ZEF_ENCODING_IMA_ADPCM)
        return zfi_adpcm_stopread(ft, &prc(ft).adpcm);
    return ZEF_SUCCESS;
}

int prc_startwrite(zef_format_t *ft) noexcept
{
    prc_priv &p = prc(ft);
    int const rc = ft->encoding.encoding == ZEF_ENCODING_IMA_ADPCM
                       ? zfi_adpcm_ima_start(ft, &p.adpcm)
                       : zfi_rawstart(ft, false, false, false, ZEF_ENCODING_UNKNOWN, 0);
    if (rc)
        return rc;
    // The totals must be zero before the first header. If the output cannot be rewound, these
    // zeros are what it keeps.
    p.samples = p.bytes = 0;
    if (prc_write_header(ft))
        return ZEF_EOF;
    p.data_start = zfi_tell(ft);
    return ZEF_SUCCESS;
}

// Cuts ADPCM input into frames of at most 800 samples, and each call starts a new frame: 1000
// samples become frames of 800 and 200, while many small calls make many short frames.
size_t prc_write(zef_format_t *ft, zef_sample_t const *buf, size_t len) noexcept
{
    prc_priv &p = prc(ft);
    if (ft->encoding.encoding != ZEF_ENCODING_IMA_ADPCM) {
        size_t const done = zfi_rawwrite(ft, buf, len);
        p.samples += uint32_t(done);
        return done;
    }
    size_t done = 0;
    while (done < len) {
        size_t const s = std::min(len - done, prc_frame);
        // The byte count covers the four-byte word that follows plus half a byte per sample,
        // rounded up: 800 samples give 404, and 5 give 7.
        if (write_count(ft, unsigned(s)) || write_count(ft, unsigned(4 + s / 2 + (s & 1))) ||
            zfi_writedw(ft, unsigned(s)))
            break;
        zfi::debug_more("prc", "list length %lu", static_cast<unsigned long>(s));
        zfi_adpcm_reset(&p.adpcm, ZEF_ENCODING_IMA_ADPCM);
        size_t const n = zfi_adpcm_write(ft, &p.adpcm, buf + done, s);
        // A frame counts as done only once it is both written and flushed, so a failed one is left
        // out of the result and of the sample total.
        if (n != s || zfi_adpcm_flush(ft, &p.adpcm))
            break;
        done += n;
    }
    p.samples += uint32_t(done);
    return done;
}

int prc_stopwrite(zef_format_t *ft) noexcept
{
    prc_priv &p = prc(ft);
    // Each frame was flushed as it was written, and a flush leaves its bytes
    // in the codec's buffer: empty it, so that stopping only frees it.
    if (ft->encoding.encoding == ZEF_ENCODING_IMA_ADPCM) {
        zfi_adpcm_reset(&p.adpcm, ZEF_ENCODING_IMA_ADPCM);
        if (zfi_adpcm_stopwrite(ft, &p.adpcm))
            return ZEF_EOF;
    }
    // Measured after the codec has stopped, and by file position, so for ADPCM it includes the
    // counts in front of each frame.
    p.bytes = uint32_t(zfi_tell(ft) - p.data_start);
    if (!ft->seekable) {
        zfi::warn("prc", "Header will have invalid file length since file is not seekable");
        return ZEF_SUCCESS;
    }
    if (zfi_seeki(ft, 0, SEEK_SET))
        return zfi::fail(ft, errno, "Can't rewind output file to rewrite Psion header.");
    return prc_write_header(ft);
}

constexpr char const *prc_names[] = {"prc", nullptr};
// Each encoding is followed by its sample sizes and a 0; a last 0 ends the list.
constexpr unsigned prc_write_formats[] = {ZEF_ENCODING_ALAW, 8, 0, ZEF_ENCODING_IMA_ADPCM, 4, 0, 0};
constexpr zef_rate_t prc_rates[] = {8000, 0};
constexpr zef_format_handler_t prc_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Psion Record; used in EPOC devices (Series 5, Revo and similar)",
    .names = prc_names,
    .flags = ZEF_FILE_FIXED_ENDIAN | ZEF_FILE_MONO,
    .startread = prc_startread,
    .read = prc_read,
    .stopread = prc_stopread,
    .startwrite = prc_startwrite,
    .write = prc_write,
    .stopwrite = prc_stopwrite,
    .seek = prc_seek,
    .write_formats = prc_write_formats,
    .write_rates = prc_rates,
    .priv_size = sizeof(prc_priv),
};

} // namespace

zef_format_handler_t const *zfi_prc_format_fn(void) { return &prc_handler; }
