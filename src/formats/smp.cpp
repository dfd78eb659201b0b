// smp.cpp: Turtle Beach SampleVision files: a 112-byte text header, the
// sample count, 16-bit little-endian mono samples, then a trailer with eight
// loops, eight markers, the MIDI note and the rate.
#include "zfi.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Eighteen characters with the trailing blank, which puts the version at offset 18.
constexpr char smp_magic[] = "SOUND SAMPLE DATA ";
constexpr char smp_version[] = "2.1 ";
// 18 bytes of magic, 4 of version, 60 of comments and 30 of name make 112.
constexpr size_t smp_header_size = 112;
constexpr unsigned smp_markers = 8;

// Per-file state. The remaining field counts down while reading and up while writing, where
// smp_stopwrite stores it as the sample count.
struct smp_priv {
    uint64_t remaining; // samples to read, or written
    // Offset of the first sample, set by smp_startread and used as the base for smp_seek; normally
    // 112 + 4 = 116.
    uint64_t data_start;
};

// The length of a blank-padded field without its trailing blanks (and the
// zero byte our own comments field ends with).
int trimmed(char const *s, int n)
{
    // Testing n first keeps s[-1] from being read when the whole field is blank; the result is
    // then 0. "KICK  " with n = 6 gives 4.
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0'))
        --n;
    return n;
}

// The rate is in the trailer, so this reads the header and count, jumps over the samples to read
// the trailer, and then returns to the first sample for smp_read.
int smp_startread(zef_format_t *ft) noexcept
{
    smp_priv &p = zfi::priv<smp_priv>(ft);
    if (!ft->seekable)
        return zfi::fail(ft, ZEF_EOF, "SMP input file must be a file, not a pipe");
    char h[smp_header_size];
    if (zfi_readbuf(ft, h, sizeof h) != sizeof h)
        return zfi::fail(ft, ZEF_EHDR, "unexpected EOF in SMP header");
    // Compares 17 bytes, which leaves the blank after "DATA" unchecked.
    if (std::memcmp(h, smp_magic, 17) != 0)
        return zfi::fail(ft, ZEF_EHDR, "SMP header does not begin with magic word %s", smp_magic);
    if (std::memcmp(h + 18, smp_version, 4) != 0)
        return zfi::fail(ft, ZEF_EHDR, "SMP header is not version %s", smp_version);
    // Comments fill bytes 22 to 81 and the name bytes 82 to 111.
    char const *comments = h + 22, *name = h + 82;
    char text[128];
    // The fields need not end in a zero byte, so the precision bounds each copy. The longest
    // result is 30 + 2 + 60 characters plus the terminator, 93 bytes, which fits in text.
    std::snprintf(text, sizeof text, "%.*s: %.*s", trimmed(name, 30), name, trimmed(comments, 60),
                  comments);
    zef_append_comments(&ft->oob.comments, text);

    uint32_t n;
    if (zfi_readdw(ft, &n))
        return ZEF_EOF;
    p.remaining = n;
    p.data_start = zfi_tell(ft);
    // Widened before doubling: 3,000,000,000 samples are 6,000,000,000 bytes, too many for 32
    // bits.
    if (zfi_seeki(ft, int64_t(n) * 2, SEEK_CUR))
        return zfi::fail(ft, errno, "SMP unable to seek to trailer");

    uint16_t reserved;
    if (zfi_readw(ft, &reserved))
        return zfi::fail(ft, ZEF_EHDR, "unexpected EOF in SMP trailer");
    // Each loop record takes 4 + 4 + 1 + 2 = 11 bytes, in the order smp_stopwrite writes them.
    for (zef_loopinfo_t &l : ft->oob.loops) {
        uint32_t start, end;
        uint8_t type;
        uint16_t count;
        if (zfi_readdw(ft, &start) || zfi_readdw(ft, &end) || zfi_readb(ft, &type) ||
            zfi_readw(ft, &count))
            return zfi::fail(ft, ZEF_EHDR, "unexpected EOF in SMP trailer");
        l.start = start;
        l.length = uint64_t(end) - start; // as the file has it, wrapping if end < start
        l.type = type;
        l.count = count;
    }
    // The markers are not kept, but their 14 bytes each must be consumed to reach the note and
    // rate behind them.
    for (unsigned i = 0; i < smp_markers; ++i) {
        char marker[10];
        uint32_t position;
        if (zfi_readbuf(ft, marker, sizeof marker) != sizeof marker || zfi_readdw(ft, &position))
            return zfi::fail(ft, ZEF_EHDR, "unexpected EOF in SMP trailer");
    }
    uint8_t note;
    uint32_t rate, smpte, cycle;
    if (zfi_readb(ft, &note) || zfi_readdw(ft, &rate) || zfi_readdw(ft, &smpte) ||
        zfi_readdw(ft, &cycle))
        return zfi::fail(ft, ZEF_EHDR, "unexpected EOF in SMP trailer");
    // Without this, smp_read would start after the trailer instead of at the first sample.
    if (zfi_seeki(ft, int64_t(p.data_start), SEEK_SET))
        return zfi::fail(ft, errno, "SMP unable to seek back to start of sample data");

    ft->signal.rate = rate;
    ft->signal.channels = 1;
    ft->signal.length = n;
    ft->encoding.encoding = ZEF_ENCODING_SIGNED;
    ft->encoding.bits_per_sample = 16;

    zfi::report("smp", "SampleVision trailer:");
    unsigned nloops = 0;
    for (unsigned i = 0; i < ZEF_MAX_NLOOPS; ++i) {
        zef_loopinfo_t const &l = ft->oob.loops[i];
        zfi::report("smp", "Loop %u: start: %6d", i, int(l.start));
        // Adding the length back restores the file's end even if the subtraction wrapped: start
        // 100 and end 40 give 40 again.
        zfi::report("smp", " end:   %6d", int(l.start + l.length));
        zfi::report("smp", " count: %6d", int(l.count));
        if (l.type == 0)
            zfi::report("smp", "type:  off");
        else if (l.type == 1)
            zfi::report("smp", "type:  forward");
        else if (l.type == 2)
            zfi::report("smp", "type:  forward/backward");
        // Any nonzero type counts as a loop, including values above 2, for which no type line is
        // reported.
        nloops += l.type != 0;
    }
    zfi::report("smp", "MIDI Note number: %d", int(note));
    ft->oob.instr.nloops = nloops;
    // The file has a single note, so it also serves as both ends of the range.
    ft->oob.instr.midi_note = ft->oob.instr.midi_low = ft->oob.instr.midi_high = int8_t(note);
    ft->oob.instr.loop_mode = nloops ? 32 : 0;
    return ZEF_SUCCESS;
}

// Stops when remaining reaches zero, so that trailer bytes are never returned as samples. A failed
// read ends the loop early, and the count returned covers only the samples stored.
size_t smp_read(zef_format_t *ft, zef_sample_t *buf, size_t len) noexcept
{
    smp_priv &p = zfi::priv<smp_priv>(ft);
    size_t done = 0;
    for (; done < len && p.remaining; ++done, --p.remaining) {
        uint16_t v;
        if (zfi_readw(ft, &v))
            break;
        buf[done] = zfi::from_s16(int16_t(v));
    }
    return done;
}

int smp_seek(zef_format_t *ft, uint64_t offset) noexcept
{
    smp_priv &p = zfi::priv<smp_priv>(ft);
    uint64_t const bytes = offset * 2; // mono: a frame is a sample
    // The remaining count changes only after a successful seek, so it keeps matching the file
    // position. In a file of 1000 samples, offset 200 seeks 400 bytes past data_start and leaves
    // 800.
    ft->error_code = zfi_seeki(ft, int64_t(p.data_start + bytes), SEEK_SET);
    if (ft->error_code == ZEF_SUCCESS)
        p.remaining = ft->signal.length - bytes / 2;
    return ft->error_code;
}

int smp_startwrite(zef_format_t *ft) noexcept
{
    smp_priv &p = zfi::priv<smp_priv>(ft);
    if (!ft->seekable)
        return zfi::fail(ft, ZEF_EOF, "Output .smp file must be a file, not a pipe");
    char h[smp_header_size];
    // Blanks pad whatever the copies below leave unfilled.
    std::memset(h, ' ', sizeof h);
    std::memcpy(h, "SOUND SAMPLE DATA 2.1 ", 22);
    std::memcpy(h + 22, "Converted using Zef.", 20);
    // Last byte of the comments field, 22 + 60 - 1; trimmed drops it on reading.
    h[81] = 0;
    if (char *text = zfi_cat_comments(ft->oob.comments)) {
        // At most 30 bytes, the width of the name field, are copied without a terminator. The text
        // belongs to this function, which frees it.
        std::memcpy(h + 82, text, std::min<size_t>(std::strlen(text), 30));
        std::free(text);
    }
    if (zfi_writebuf(ft, h, sizeof h) != sizeof h)
        return zfi::fail(ft, errno, "SMP: Can't write header completely");
    // Placeholder for the sample count, which is not known yet; smp_stopwrite overwrites it.
    if (zfi_writedw(ft, 0))
        return ZEF_EOF;
    p.remaining = 0;
    return ZEF_SUCCESS;
}

size_t smp_write(zef_format_t *ft, zef_sample_t const *buf, size_t len) noexcept
{
    smp_priv &p = zfi::priv<smp_priv>(ft);
    for (size_t i = 0; i < len; ++i) {
        // On failure, i is the number of samples written by this call, and remaining has grown by
        // the same amount.
        if (zfi_writesw(ft, zfi::to_s16(buf[i], ft->clips)))
            return i;
        ++p.remaining;
    }
    return len;
}

// Saturates instead of wrapping: 5,000,000,000 becomes 4,294,967,295.
uint32_t fit32(uint64_t v) { return v > 0xFFFFFFFF ? 0xFFFFFFFF : uint32_t(v); }

// Appends the trailer right after the last sample, then goes back to fill in the count. The fields
// must keep the order and widths that smp_startread expects.
int smp_stopwrite(zef_format_t *ft) noexcept
{
    smp_priv &p = zfi::priv<smp_priv>(ft);
    if (zfi_writew(ft, 0))
        return ZEF_EOF;
    for (zef_loopinfo_t const &l : ft->oob.loops) {
        bool const on = l.type != 0;
        uint64_t const end = l.start + l.length;
        // An unused loop is written with start 0xFFFFFFFF and end 0. For a used one, an end below
        // its start means the 64-bit sum wrapped, and it is stored as 0xFFFFFFFF.
        if (zfi_writedw(ft, on ? fit32(l.start) : 0xFFFFFFFF) ||
            zfi_writedw(ft, on ? (end < l.start ? 0xFFFFFFFF : fit32(end)) : 0) ||
            zfi_writeb(ft, on ? l.type : 0) || zfi_writew(ft, on ? (l.count & 0xFFFF) : 0))
            return ZEF_EOF;
    }
    for (unsigned i = 0; i < smp_markers; ++i) {
        // An empty marker is ten blanks and position 0xFFFFFFFF.
        if (zfi_writebuf(ft, "          ", 10) != 10)
            return zfi::fail(ft, ZEF_EHDR, "EOF in SMP");
        if (zfi_writedw(ft, 0xFFFFFFFF))
            return ZEF_EOF;
    }
    // The note is always written as 60, and the conversion to unsigned drops any fraction of the
    // rate.
    if (zfi_writeb(ft, 60) || zfi_writedw(ft, unsigned(ft->signal.rate)) || zfi_writedw(ft, 0) ||
        zfi_writedw(ft, 0xFFFFFFFF))
        return ZEF_EOF;
    // The count lies directly after the 112-byte header. This seek comes last because everything
    // before it is written in sequence.
    if (zfi_seeki(ft, int64_t(smp_header_size), SEEK_SET))
        return zfi::fail(ft, errno, "SMP unable to seek back to save size");
    return zfi_writedw(ft, fit32(p.remaining));
}

constexpr char const *smp_names[] = {"smp", nullptr};
constexpr unsigned smp_write_formats[] = {ZEF_ENCODING_SIGNED, 16, 0, 0};
// No header-rewrite flag is set, since stopwrite corrects the count itself. The priv_size must
// cover smp_priv, which the callbacks get through zfi::priv.
constexpr zef_format_handler_t smp_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Turtle Beach SampleVision",
    .names = smp_names,
    .flags = ZEF_FILE_FIXED_ENDIAN | ZEF_FILE_MONO,
    .startread = smp_startread,
    .read = smp_read,
    .startwrite = smp_startwrite,
    .write = smp_write,
    .stopwrite = smp_stopwrite,
    .seek = smp_seek,
    .write_formats = smp_write_formats,
    .priv_size = sizeof(smp_priv),
};

} // namespace

zef_format_handler_t const *zfi_smp_format_fn(void) { return &smp_handler; }
