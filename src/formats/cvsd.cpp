// cvsd.cpp: CVSD files: headerless filtered (cvsd), filtered behind the
// 120-byte DVMS header (dvms), and headerless unfiltered (cvu).
#include "cvsd.h"
#include "zfi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// Connects three file types to the CVSD codec functions, which do the coding and keep their state
// in the format's private area. The cvsd and dvms handlers share one state type and the same read,
// write and stopread wrappers; cvu has its own state and codec calls. What dvms adds is its
// header: checked and used to pick the bit rate before decoding, written once before encoding, and
// written again at the end when the byte count is final.
zfi_cvsd_state &cvsd_state(zef_format_t *ft) { return zfi::priv<zfi_cvsd_state>(ft); }

// Serves as both startread and startwrite of the headerless type, so it must not assume a
// direction.
int cvsd_start(zef_format_t *ft) noexcept { return zfi_cvsd_start(ft, cvsd_state(ft)); }

size_t cvsd_read(zef_format_t *ft, zef_sample_t *buf, size_t len) noexcept
{
    return zfi_cvsd_read(ft, cvsd_state(ft), buf, len);
}

int cvsd_stopread(zef_format_t *ft) noexcept
{
    zfi_cvsd_stopread(cvsd_state(ft));
    return ZEF_SUCCESS;
}

size_t cvsd_write(zef_format_t *ft, zef_sample_t const *buf, size_t len) noexcept
{
    return zfi_cvsd_write(ft, cvsd_state(ft), buf, len);
}

int cvsd_stopwrite(zef_format_t *ft) noexcept { return zfi_cvsd_stopwrite(ft, cvsd_state(ft)); }

// ---- DVMS: a little-endian header before the filtered bit stream ----------

constexpr size_t dvms_header_size = 120;

// Bytes 0x34 0x12 give 0x1234. Assembling the value byte by byte keeps it independent of the
// host's byte order and of alignment.
unsigned get16(uint8_t const *b) { return unsigned(b[0]) | unsigned(b[1]) << 8; }
uint32_t get32(uint8_t const *b) { return uint32_t(get16(b)) | uint32_t(get16(b + 2)) << 16; }
void put16(uint8_t *b, unsigned v) { b[0] = uint8_t(v), b[1] = uint8_t(v >> 8); }
void put32(uint8_t *b, uint32_t v) { put16(b, v & 0xFFFF), put16(b + 2, v >> 16); }

// The sum of bytes 0 to 116 (byte 117 is left out), modulo 65536.
unsigned dvms_checksum(uint8_t const *h)
{
    // 117 bytes of at most 255 add up to no more than 29835, so the sum cannot overflow and fits
    // the 16-bit field.
    unsigned sum = 0;
    for (size_t i = 0; i < 117; ++i)
        sum += h[i];
    return sum & 0xFFFF;
}

// Reads and checks the header, picks the bit rate, then starts the codec at the first byte behind
// the header. The length correction at the end turns header bits into 8000 Hz samples: with a
// bit_rate of 16000, 120 * 8 * 8000 / 16000 = 480 samples are taken off. The subtraction is capped
// at the length itself, since an unsigned value would wrap below zero.
int dvms_startread(zef_format_t *ft) noexcept
{
    uint8_t h[dvms_header_size];
    if (zfi_readbuf(ft, h, sizeof h) != sizeof h)
        return zfi::fail(ft, ZEF_EHDR, "unable to read DVMS header");
    // The stored sum sits in the last two bytes, outside the range that is summed.
    unsigned const sum = dvms_checksum(h), stored = get16(h + 118);
    if (sum != stored) {
        zfi::report("cvsd", "DVMS header checksum error, read %u, calculated %u", stored, sum);
        return zfi::fail(ft, ZEF_EHDR, "unable to read DVMS header");
    }
    time_t const t = time_t(get32(h + 18));
    // Stays an empty string if gmtime_r cannot convert the time.
    char when[64] = "";
    if (tm tmv; gmtime_r(&t, &tmv))
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tmv);
    zfi::debug("cvsd", "DVMS header of source file \"%s\":", ft->filename);
    // The precision stops the print after 14 bytes, so a name filling its field needs no
    // terminator.
    zfi::debug("cvsd", "  filename  \"%.14s\"", reinterpret_cast<char const *>(h));
    zfi::debug("cvsd", "  id        0x%x", get16(h + 14));
    zfi::debug("cvsd", "  state     0x%x", get16(h + 16));
    zfi::debug("cvsd", "  time      %s", when);
    zfi::debug("cvsd", "  usender   %u", get16(h + 22));
    zfi::debug("cvsd", "  ureceiver %u", get16(h + 24));
    zfi::debug("cvsd", "  length    %u", unsigned(get32(h + 26)));
    zfi::debug("cvsd", "  srate     %u", get16(h + 30));
    zfi::debug("cvsd", "  days      %u", get16(h + 32));
    zfi::debug("cvsd", "  custom1   %u", get16(h + 34));
    zfi::debug("cvsd", "  custom2   %u", get16(h + 36));
    zfi::debug("cvsd", "  info      \"%.16s\"", reinterpret_cast<char const *>(h + 38));
    // The field counts hundreds of bits per second and is snapped to one of two rates: 160 gives
    // 16000, 300 gives 32000 with a reported deviation of 6.25%.
    unsigned const field = get16(h + 30);
    unsigned const rate = field < 240 ? 16000 : 32000;
    zfi::debug("cvsd", "DVMS rate %ubit/s using %gbit/s deviation %g%%", field * 100, double(rate),
               (double(rate) - field * 100.0) * 100 / rate);
    // Has to be set before zfi_cvsd_start, which is handed nothing but ft and the codec state.
    ft->signal.rate = rate;
    if (zfi_cvsd_start(ft, cvsd_state(ft)))
        return ZEF_EOF;
    // The raw start counted the header's bits too.
    if (ft->signal.length)
        ft->signal.length -= std::min<uint64_t>(ft->signal.length, dvms_header_size * 8 * 8000 /
                                                                       cvsd_state(ft).bit_rate);
    return ZEF_SUCCESS;
}

// Builds the whole header in h, which must hold 120 bytes, from the current codec state. Both the
// first header and the final one come from here, so they differ just in what has changed in
// between, such as bytes_written.
void dvms_make_header(zef_format_t *ft, uint8_t *h)
{
    zfi_cvsd_state const &p = cvsd_state(ft);
    // Unset fields must be zero because the checksum covers them too, and the strings below rely
    // on it for their terminators.
    std::memset(h, 0, dvms_header_size);
    // At most 13 characters, so the last byte of the 14-byte name field stays zero.
    if (ft->filename)
        std::strncpy(reinterpret_cast<char *>(h), ft->filename, 13);
    // In repeatable mode the time is zero, so that it does not make two otherwise equal outputs
    // differ.
    put32(h + 18, zef_get_globals()->repeatable ? 0 : uint32_t(std::time(nullptr)));
    put32(h + 26, uint32_t(p.bytes_written));
    // 16000 is stored as 160, which dvms_startread maps back to 16000.
    put16(h + 30, p.bit_rate / 100);
    if (char *text = zfi_cat_comments(ft->oob.comments)) {
        std::strncpy(reinterpret_cast<char *>(h + 38), text, 15);
        std::free(text);
    }
    // Comes last, as the sum must cover the final values of the fields.
    put16(h + 118, dvms_checksum(h));
}

int dvms_startwrite(zef_format_t *ft) noexcept
{
    // The codec starts first because the header needs its bit_rate.
    if (zfi_cvsd_start(ft, cvsd_state(ft)))
        return ZEF_EOF;
    uint8_t h[dvms_header_size];
    dvms_make_header(ft, h);
    int const rc = zfi_seeki(ft, 0, SEEK_SET);
    if (rc < 0 || zfi_writebuf(ft, h, sizeof h) != sizeof h)
        return zfi::fail(ft, errno, "cannot write DVMS header");
    if (!ft->seekable)
        zfi::warn("cvsd", "Length in output .DVMS header will wrong since can't seek to fix it");
    return ZEF_SUCCESS;
}

int dvms_stopwrite(zef_format_t *ft) noexcept
{
    // Finishing the codec before the header is rebuilt lets bytes_written include whatever it
    // still puts out.
    if (zfi_cvsd_stopwrite(ft, cvsd_state(ft)))
        return ZEF_EOF;
    // The stream is complete by now, but its header cannot be updated, so the stop reports
    // failure. dvms_startwrite has merely warned about this.
    if (!ft->seekable) {
        zfi::warn("cvsd", "File not seekable");
        return ZEF_EOF;
    }
    if (zfi_seeki(ft, 0, SEEK_SET))
        return zfi::fail(ft, errno, "Can't rewind output file to rewrite DVMS header.");
    // The new header has the same 120 bytes as the first, so it replaces that one without touching
    // the bit stream.
    uint8_t h[dvms_header_size];
    dvms_make_header(ft, h);
    if (zfi_writebuf(ft, h, sizeof h) != sizeof h)
        return zfi::fail(ft, errno, "cannot write DVMS header");
    return ZEF_SUCCESS;
}

// ---- cvu: the unfiltered codec ---------------------------------------------

zfi_cvu_state &cvu_state(zef_format_t *ft) { return zfi::priv<zfi_cvu_state>(ft); }

int cvu_start(zef_format_t *ft) noexcept { return zfi_cvu_start(ft, cvu_state(ft)); }

size_t cvu_read(zef_format_t *ft, zef_sample_t *buf, size_t len) noexcept
{
    return zfi_cvu_read(ft, cvu_state(ft), buf, len);
}

size_t cvu_write(zef_format_t *ft, zef_sample_t const *buf, size_t len) noexcept
{
    return zfi_cvu_write(ft, cvu_state(ft), buf, len);
}

constexpr unsigned cvsd_write_formats[] = {ZEF_ENCODING_CVSD, 1, 0, 0};

constexpr char const *cvsd_names[] = {"cvsd", "cvs", nullptr};
constexpr zef_format_handler_t cvsd_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Headerless MIL Std 188 113 Continuously Variable Slope Delta modulation",
    .names = cvsd_names,
    .flags = ZEF_FILE_MONO,
    .startread = cvsd_start,
    .read = cvsd_read,
    .stopread = cvsd_stopread,
    .startwrite = cvsd_start,
    .write = cvsd_write,
    .stopwrite = cvsd_stopwrite,
    .seek = zfi_rawseek,
    .write_formats = cvsd_write_formats,
    .priv_size = sizeof(zfi_cvsd_state),
};

constexpr char const *dvms_names[] = {"dvms", "vms", nullptr};
// Unlike the headerless types it sets no seek function.
constexpr zef_format_handler_t dvms_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "MIL Std 188 113 Continuously Variable Slope Delta modulation with header",
    .names = dvms_names,
    .flags = ZEF_FILE_MONO,
    .startread = dvms_startread,
    .read = cvsd_read,
    .stopread = cvsd_stopread,
    .startwrite = dvms_startwrite,
    .write = cvsd_write,
    .stopwrite = dvms_stopwrite,
    .write_formats = cvsd_write_formats,
    .priv_size = sizeof(zfi_cvsd_state),
};

constexpr char const *cvu_names[] = {"cvu", nullptr};
// Needs no stop functions of its own, in contrast to the two filtered types.
constexpr zef_format_handler_t cvu_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Headerless Continuously Variable Slope Delta modulation (unfiltered)",
    .names = cvu_names,
    .flags = ZEF_FILE_MONO,
    .startread = cvu_start,
    .read = cvu_read,
    .startwrite = cvu_start,
    .write = cvu_write,
    .seek = zfi_rawseek,
    .write_formats = cvsd_write_formats,
    .priv_size = sizeof(zfi_cvu_state),
};

} // namespace

zef_format_handler_t const *zfi_cvsd_format_fn(void) { return &cvsd_handler; }
zef_format_handler_t const *zfi_dvms_format_fn(void) { return &dvms_handler; }
zef_format_handler_t const *zfi_cvu_format_fn(void) { return &cvu_handler; }
