// header_io.cpp: value-by-value reads and writes of file headers in the
// stream's byte order, skipping and padding, text lines, position and
// seeking. Failures are recorded in the stream (zfi::fail); nothing here
// prints.
#include "zfi.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>
#include <type_traits>

namespace {

// Only an explicit ZEF_OPTION_YES swaps; ZEF_OPTION_DEFAULT counts as no swap here, so values then
// keep the host's byte order.
bool io_swap(zef_format_t const *ft) { return ft->encoding.reverse_bytes == ZEF_OPTION_YES; }

// Each step undoes itself when repeated and the two can run in either order, so zfi_readb and
// zfi_writeb share this one function. Multi-byte values and block transfers do not pass through
// it.
uint8_t io_byte_transform(zef_format_t const *ft, uint8_t b)
{
    if (ft->encoding.reverse_bits == ZEF_OPTION_YES)
        b = zfi_reverse_bits(b);
    // The shifts work on int, so the cast must drop what moves above bit 7: 0x12 gives 0x120 |
    // 0x01 = 0x121, stored as 0x21.
    if (ft->encoding.reverse_nibbles == ZEF_OPTION_YES)
        b = static_cast<uint8_t>((b << 4) | (b >> 4));
    return b;
}

uint16_t io_bswap(uint16_t v) { return __builtin_bswap16(v); }
uint32_t io_bswap(uint32_t v) { return __builtin_bswap32(v); }
uint64_t io_bswap(uint64_t v) { return __builtin_bswap64(v); }

// Exactly len bytes, or ZEF_EOF with "premature EOF" recorded when the end
// came without an I/O error (zfi_readbuf records the error case).
int io_read_exact(zef_format_t *ft, void *buf, size_t len)
{
    if (zfi_readbuf(ft, buf, len) == len)
        return ZEF_SUCCESS;
    if (!ft->fp || !std::ferror(ft->fp))
        return zfi::fail(ft, errno, "premature EOF");
    return ZEF_EOF;
}

int io_write_exact(zef_format_t *ft, void const *buf, size_t len)
{
    // A short count has already been recorded by zfi_writebuf; it only needs turning into a result
    // code here.
    return zfi_writebuf(ft, buf, len) == len ? ZEF_SUCCESS : ZEF_EOF;
}

// An unsigned integer of 2, 4 or 8 bytes in the stream's byte order.
template <class T> int io_read_uint(zef_format_t *ft, T *out)
{
    // Reading into a local leaves *out untouched when the stream ends early.
    T v;
    if (io_read_exact(ft, &v, sizeof v))
        return ZEF_EOF;
    *out = io_swap(ft) ? io_bswap(v) : v;
    return ZEF_SUCCESS;
}

// A float or double stored as the unsigned integer of its size.
template <class F> int io_read_float(zef_format_t *ft, F *out)
{
    // The swap has to happen on an integer: bytes in the wrong order held as a floating-point
    // value could be a NaN whose bits change on copying.
    std::conditional_t<sizeof(F) == 4, uint32_t, uint64_t> bits;
    if (io_read_uint(ft, &bits))
        return ZEF_EOF;
    std::memcpy(out, &bits, sizeof *out);
    return ZEF_SUCCESS;
}

template <class T> int io_write_uint(zef_format_t *ft, T v)
{
    if (io_swap(ft))
        v = io_bswap(v);
    return io_write_exact(ft, &v, sizeof v);
}

// Records a system error with its text; returns ZEF_EOF.
int io_fail_os(zef_format_t *ft, int err) { return zfi::fail(ft, err, "%s", std::strerror(err)); }

} // namespace

// ---- Block transfers ------------------------------------------------------------

size_t zfi_readbuf(zef_format_t *ft, void *buf, size_t len)
{
    if (!ft->fp) {
        zfi::fail(ft, EBADF, "zfi_readbuf");
        return 0;
    }
    size_t const n = std::fread(buf, 1, len, ft->fp);
    ft->tell_off += n;
    // A short count without an I/O error is a plain end of file. It is not recorded here, because
    // only the caller knows whether the end was expected.
    if (n != len && std::ferror(ft->fp))
        zfi::fail(ft, errno, "zfi_readbuf");
    return n;
}

size_t zfi_writebuf(zef_format_t *ft, void const *buf, size_t len)
{
    if (!ft->fp) {
        zfi::fail(ft, EBADF, "error writing output file");
        return 0;
    }
    size_t const n = std::fwrite(buf, 1, len, ft->fp);
    ft->tell_off += n;
    if (n != len) {
        zfi::fail(ft, errno, "error writing output file");
        // The failure now lives in the stream's record and the short count; the FILE's own flag,
        // which zfi_error and zfi::flush_writes test, starts afresh.
        std::clearerr(ft->fp);
    }
    return n;
}

int zfi_readchars(zef_format_t *ft, char *buf, size_t len) { return io_read_exact(ft, buf, len); }

int zfi_skipbytes(zef_format_t *ft, size_t n)
{
    // Skipping reads and discards, so it also works on pipes and keeps tell_off right. On failure
    // the bytes before the end stay consumed.
    uint8_t b;
    for (; n; --n)
        if (zfi_readb(ft, &b))
            return ZEF_EOF;
    return ZEF_SUCCESS;
}

int zfi_padbytes(zef_format_t *ft, size_t n)
{
    for (; n; --n)
        if (zfi_writeb(ft, 0))
            return ZEF_EOF;
    return ZEF_SUCCESS;
}

// ---- Single values ----------------------------------------------------------------

int zfi_readb(zef_format_t *ft, uint8_t *b)
{
    uint8_t v;
    if (io_read_exact(ft, &v, 1))
        return ZEF_EOF;
    *b = io_byte_transform(ft, v);
    return ZEF_SUCCESS;
}

int zfi_readw(zef_format_t *ft, uint16_t *w) { return io_read_uint(ft, w); }

int zfi_read3(zef_format_t *ft, uint32_t *v)
{
    uint8_t b[3];
    if (io_read_exact(ft, b, 3))
        return ZEF_EOF;
    // The value is built by shifts, so the host's order plays no part: bytes 01 02 03 give
    // 0x010203 when swapping and 0x030201 otherwise. The top byte is zero; there is no sign
    // extension.
    if (io_swap(ft))
        *v = uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
    else
        *v = uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
    return ZEF_SUCCESS;
}

int zfi_readdw(zef_format_t *ft, uint32_t *dw) { return io_read_uint(ft, dw); }
int zfi_readqw(zef_format_t *ft, uint64_t *qw) { return io_read_uint(ft, qw); }

int zfi_readf(zef_format_t *ft, float *f) { return io_read_float(ft, f); }
int zfi_readdf(zef_format_t *ft, double *d) { return io_read_float(ft, d); }

int zfi_writeb(zef_format_t *ft, unsigned b)
{
    uint8_t const v = io_byte_transform(ft, static_cast<uint8_t>(b));
    return io_write_exact(ft, &v, 1);
}

// Conversion to unsigned wraps and zfi_writeb keeps the low 8 bits, so -1 is written as 0xFF.
int zfi_writesb(zef_format_t *ft, signed b) { return zfi_writeb(ft, static_cast<unsigned>(b)); }
int zfi_writew(zef_format_t *ft, unsigned w) { return io_write_uint(ft, static_cast<uint16_t>(w)); }
int zfi_writesw(zef_format_t *ft, signed w) { return zfi_writew(ft, static_cast<unsigned>(w)); }

int zfi_write3(zef_format_t *ft, unsigned v)
{
    uint8_t const lo = static_cast<uint8_t>(v), mid = static_cast<uint8_t>(v >> 8),
                  hi = static_cast<uint8_t>(v >> 16);
    // Bits above the lowest 24 are dropped. 0x010203 is laid out as 03 02 01; swapping exchanges
    // only the outer bytes, giving 01 02 03.
    uint8_t b[3] = {lo, mid, hi};
    if (io_swap(ft))
        b[0] = hi, b[2] = lo;
    return io_write_exact(ft, b, 3);
}

int zfi_writedw(zef_format_t *ft, unsigned dw) { return io_write_uint(ft, uint32_t{dw}); }
int zfi_writeqw(zef_format_t *ft, uint64_t qw) { return io_write_uint(ft, qw); }

int zfi_writef(zef_format_t *ft, double f)
{
    // Narrowing to float comes first, so the value written may be rounded.
    float const v = static_cast<float>(f);
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return io_write_uint(ft, bits);
}

int zfi_writedf(zef_format_t *ft, double d)
{
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return io_write_uint(ft, bits);
}

// ---- Text -----------------------------------------------------------------------

int zfi_reads(zef_format_t *ft, char *buf, size_t max_len)
{
    // buf needs room for max_len + 1 bytes. Longer lines come in pieces: with max_len 4, "abcdef"
    // yields "abcd" and the next call goes on at "ef". After a line of exactly 4 characters the
    // newline is still unread, so the next call returns an empty string.
    size_t n = 0;
    while (n < max_len) {
        char c;
        // A last line without a terminator also returns ZEF_EOF, with its text in buf, so callers
        // should look at buf before dropping it.
        if (zfi_readbuf(ft, &c, 1) != 1) {
            buf[n] = '\0';
            return ZEF_EOF;
        }
        if (c == '\n' || c == '\0')
            break;
        buf[n++] = c;
    }
    buf[n] = '\0';
    return ZEF_SUCCESS;
}

int zfi_writes(zef_format_t *ft, char const *text)
{
    return io_write_exact(ft, text, std::strlen(text));
}

// ---- Position and state -------------------------------------------------------------

uint64_t zfi_tell(zef_format_t *ft)
{
    if (ft->seekable && ft->fp) {
        // The FILE's position is preferred; the running count serves pipes and a failed ftello.
        off_t const pos = ftello(ft->fp);
        if (pos >= 0)
            return static_cast<uint64_t>(pos);
    }
    return ft->tell_off;
}

int zfi_seeki(zef_format_t *ft, int64_t offset, int whence)
{
    if (ft->seekable) {
        if (fseeko(ft->fp, static_cast<off_t>(offset), whence) == -1) {
            io_fail_os(ft, errno);
        } else {
            off_t const pos = ftello(ft->fp);
            // Bring the count back in line, since the seek bypassed the counting in zfi_readbuf
            // and zfi_writebuf.
            if (pos >= 0)
                ft->tell_off = static_cast<uint64_t>(pos);
            ft->error_code = ZEF_SUCCESS;
        }
        return ft->error_code;
    }
    if (whence != SEEK_CUR) {
        zfi::fail(ft, ZEF_EPERM, "file not seekable");
        return ft->error_code;
    }
    // A pipe can only move forward, by reading.
    int64_t left = offset;
    // A negative offset skips the loop and fails below. With offset 10 and 4 bytes remaining, left
    // ends at 6: the call fails, but those 4 bytes are consumed and counted.
    while (left > 0 && !std::feof(ft->fp)) {
        if (std::getc(ft->fp) == EOF)
            break;
        ++ft->tell_off;
        --left;
    }
    if (left != 0)
        zfi::fail(ft, ZEF_EOF, "offset past EOF");
    else
        ft->error_code = ZEF_SUCCESS;
    return ft->error_code;
}

int zfi_offset_seek(zef_format_t *ft, uint64_t byte_offset, uint64_t to_sample)
{
    uint64_t const channels = ft->signal.channels ? ft->signal.channels : 1;
    // Round down to a whole frame so channels stay aligned: sample 7 of a stereo stream becomes 6.
    // At 16 bits that is 96 bits, or 12 bytes past byte_offset.
    uint64_t const frame_start = to_sample - to_sample % channels;
    uint64_t const bps = ft->encoding.bits_per_sample;
    // Testing by division avoids the wrap itself; a sample size of 0 must not reach the division.
    bool const overflow = bps && frame_start > UINT64_MAX / bps;
    uint64_t const bits = overflow ? 0 : frame_start * bps;
    // Samples that do not start on a byte boundary cannot be sought to: 3 samples of 12 bits are
    // 36 bits. This returns without recording an error.
    if (!overflow && bits % 8)
        return ZEF_EOF;
    if (!ft->seekable)
        return zfi::fail(ft, ZEF_EPERM, "file not seekable");
    uint64_t const bytes = bits / 8;
    // Subtracting on the right keeps the sum from wrapping; bytes is at most UINT64_MAX / 8, so
    // the difference cannot go below zero.
    if (overflow || byte_offset > static_cast<uint64_t>(INT64_MAX) - bytes)
        return io_fail_os(ft, EOVERFLOW);
    uint64_t const pos = byte_offset + bytes;
    if (fseeko(ft->fp, static_cast<off_t>(pos), SEEK_SET) == -1)
        return io_fail_os(ft, errno);
    ft->error_code = ZEF_SUCCESS;
    return ZEF_SUCCESS;
}

void zfi_rewind(zef_format_t *ft)
{
    std::rewind(ft->fp);
    ft->tell_off = 0;
}

uint64_t zfi_filelength(zef_format_t *ft)
{
    if (!ft->fp)
        return 0;
    int const fd = fileno(ft->fp);
    struct stat st;
    // 0 stands for "no known length" as well as for an empty file. Pipes and devices are turned
    // away because their st_size does not tell how much data they hold.
    if (fd < 0 || fstat(fd, &st) || !S_ISREG(st.st_mode) || st.st_size < 0)
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

int zfi_flush(zef_format_t *ft) { return std::fflush(ft->fp); }

int zfi::flush_writes(zef_format_t *ft)
{
    if (!ft->fp)
        return ZEF_SUCCESS;
    // Cleared so that an old errno is not reported; if the FILE's error flag is set but the flush
    // leaves errno at 0, EIO is used.
    errno = 0;
    if (std::fflush(ft->fp) == 0 && !std::ferror(ft->fp))
        return ZEF_SUCCESS;
    int const err = errno ? errno : EIO;
    return zfi::fail(ft, err, "%s", std::strerror(err));
}
int zfi_eof(zef_format_t *ft) { return std::feof(ft->fp); }
int zfi_error(zef_format_t *ft) { return std::ferror(ft->fp); }

void zfi_clearerr(zef_format_t *ft)
{
    std::clearerr(ft->fp);
    ft->error_code = 0;
}

// The pushed-back byte will be read (and counted) again, so it is taken off
// the count: on a pipe the count is the position.
void zfi_unreadb(zef_format_t *ft, unsigned b)
{
    // The mask keeps byte 0xFF at 255, distinct from EOF, which ungetc would refuse. The tell_off
    // test stops the unsigned count from wrapping below zero.
    if (std::ungetc(static_cast<int>(b & 0xFF), ft->fp) != EOF && ft->tell_off)
        --ft->tell_off;
}
