// voc.cpp: Creative Voice files, read block by block (8-bit unsigned, 16-bit
// signed, u-law, A-law and Creative ADPCM data, silence, extended stereo
// blocks) and written as 8-bit unsigned or 16-bit signed. Little-endian.
//
// A file is a 26-byte header and blocks: a type byte, a 24-bit length and
// the content; type 0 ends the file and has no length.
#include "adpcm.h"
#include "zfi.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace {

char const *const source = "voc";

constexpr char voc_magic[] = "Creative Voice File\x1a";
constexpr uint32_t voc_max_block = 0xFFFFFF;

enum : uint8_t {
    VOC_TERM = 0,
    VOC_DATA = 1,
    VOC_CONT = 2,
    VOC_SILENCE = 3,
    VOC_MARKER = 4,
    VOC_TEXT = 5,
    VOC_LOOP = 6,
    VOC_LOOPEND = 7,
    VOC_EXTENDED = 8,
    VOC_DATA_16 = 9,
};

enum : uint16_t {
    VOC_FMT_U8 = 0,
    VOC_FMT_CRLADPCM4 = 1,
    VOC_FMT_CRLADPCM3 = 2,
    VOC_FMT_CRLADPCM2 = 3,
    VOC_FMT_S16 = 4,
    VOC_FMT_ALAW = 6,
    VOC_FMT_MU255 = 7,
};

struct voc_priv { // zeroed and freed as bytes
    // Reading.
    int64_t block_remaining; // bytes left in a sound block, samples in a silence block
    int code1;               // rate code of the type 1 blocks, -1 until one is seen
    int time_constant;       // of the extended (type 8) blocks, -1 until one is seen
    int64_t rate9;           // rate in Hz of the type 9 blocks, -1 until one is seen
    double rate;             // the data's sample rate, 0 until known
    bool silent;
    bool ended;      // the terminator or the end of the file was reached
    bool extended;   // an extended block gave the rate of the next type 1 block
    bool have_form;  // the first sound block's form is known
    uint16_t format; // VOC data format code
    int size;        // bits per code or sample: 2, 3, 4, 8 or 16
    unsigned channels;
    uint16_t first_format; // the form of the first sound block
    unsigned first_bits, first_channels;
    bool adpcm_ready;
    zfi_adpcm_codec adpcm;
    uint64_t total_size; // samples delivered

    // Writing.
    uint64_t block_seek;   // file offset of the block being written
    uint64_t block_bytes;  // data bytes in it so far
    unsigned block_header; // bytes of the block after its length field before the data
    bool block_open;
};
static_assert(std::is_trivially_copyable_v<voc_priv>);

// ---- Reading -------------------------------------------------------------------

// Bits per code or sample of a data format; 0 for formats we cannot decode
// (Creative ADPCM from 16-bit, 0x200, among them: no decoder is known to
// match it, and reading nothing would pass for an empty success).
int voc_format_size(uint16_t format)
{
    switch (format) {
    case VOC_FMT_U8:
    case VOC_FMT_ALAW:
    case VOC_FMT_MU255:
        return 8;
    case VOC_FMT_CRLADPCM4:
        return 4;
    case VOC_FMT_CRLADPCM3:
        return 3;
    case VOC_FMT_CRLADPCM2:
        return 2;
    case VOC_FMT_S16:
        return 16;
    default:
        return 0;
    }
}

bool voc_unknown_format(zef_format_t *ft, voc_priv &p)
{
    p.size = voc_format_size(p.format);
    if (p.size)
        return false;
    zfi::fail(ft, ZEF_EFMT, "Unknown VOC format %d", p.format);
    return true;
}

bool voc_codes_differ(zef_format_t *ft, long earlier, int now)
{
    zfi::fail(ft, ZEF_EFMT, "sample rate codes differ: %ld != %d", earlier, now);
    return true;
}

// A block of `type` must hold `fixed` bytes of fields.
bool voc_too_short(zef_format_t *ft, unsigned type, uint32_t length, uint32_t fixed)
{
    if (length >= fixed)
        return false;
    zfi::fail(ft, ZEF_EHDR, "VOC block of type %u is too short (%u bytes)", type, length);
    return true;
}

// Ends the data when a later sound block changes the form of the first.
bool voc_form_changed(zef_format_t *ft, voc_priv &p, unsigned bits, unsigned channels)
{
    if (!p.have_form) {
        p.have_form = true;
        p.first_format = p.format;
        p.first_bits = bits;
        p.first_channels = channels;
        return false;
    }
    if (p.format == p.first_format && bits == p.first_bits && channels == p.first_channels)
        return false;
    zfi::warn(source,
              "`%s': VOC sound block of another form (format %u, %u bits, %u channels); "
              "ignoring the rest",
              ft->filename, p.format, bits, channels);
    return true;
}

enum class voc_block { ready, none, failed };

// Moves to the next block with data (sound or silence).
voc_block voc_get_block(zef_format_t *ft, voc_priv &p)
{
    p.silent = false;
    while (p.block_remaining == 0) {
        uint8_t type;
        uint32_t length;
        // Once the end is reached, later reads stay there rather than read
        // past it; a file that ends after its last block without a
        // terminator ends there too, with no failure.
        if (p.ended || zfi_eof(ft))
            return p.ended = true, voc_block::none;
        if (zfi_readb(ft, &type)) {
            if (!zfi_error(ft))
                ft->error_code = 0;
            return p.ended = true, voc_block::none;
        }
        if (type == VOC_TERM || zfi_eof(ft))
            return p.ended = true, voc_block::none;
        if (zfi_read3(ft, &length))
            return voc_block::none;
        switch (type) {
        case VOC_DATA: {
            uint8_t code, format;
            if (voc_too_short(ft, type, length, 2) || zfi_readb(ft, &code))
                return voc_block::failed;
            if (!p.extended) {
                if (code == 0)
                    return zfi::fail(ft, ZEF_EFMT, "Sample rate is zero?"), voc_block::failed;
                if (p.code1 != -1 && code != p.code1 && voc_codes_differ(ft, p.code1, code))
                    return voc_block::failed;
                p.code1 = code;
                p.rate = 1000000.0 / (256 - code);
                p.channels = 1;
            }
            if (zfi_readb(ft, &format))
                return voc_block::failed;
            p.format = format;
            p.extended = false;
            if (voc_unknown_format(ft, p))
                return voc_block::failed;
            if (voc_form_changed(ft, p, 0, p.channels))
                return voc_block::none;
            p.block_remaining = length - 2;
            return voc_block::ready;
        }
        case VOC_CONT:
            p.block_remaining = length;
            return voc_block::ready;
        case VOC_SILENCE: {
            uint16_t period;
            uint8_t code;
            if (voc_too_short(ft, type, length, 3) || zfi_readw(ft, &period) ||
                zfi_readb(ft, &code) || zfi_seeki(ft, length - 3, SEEK_CUR))
                return voc_block::failed;
            if (code == 0)
                return zfi::fail(ft, ZEF_EFMT, "Silence sample rate is zero"), voc_block::failed;
            // The period counts samples at the block's own rate; rescale it
            // to the rate of the data, whatever block type gave that.
            double const silence_rate = 1000000.0 / (256 - code);
            double samples = period;
            if (p.rate == 0) {
                p.code1 = code;
                p.rate = silence_rate;
            } else if (silence_rate != p.rate) {
                samples = period * p.rate / silence_rate + 0.5;
            }
            p.silent = true;
            p.block_remaining = static_cast<int64_t>(samples);
            if (!p.block_remaining)
                continue;
            return voc_block::ready;
        }
        case VOC_MARKER:
        case VOC_TEXT:
            zfi::warn(source, "VOC TEXT");
            if (zfi_seeki(ft, length, SEEK_CUR))
                return voc_block::none;
            break;
        case VOC_LOOP:
        case VOC_LOOPEND:
            zfi::debug(source, "skipping repeat loop");
            if (zfi_seeki(ft, length, SEEK_CUR))
                return voc_block::none;
            break;
        case VOC_EXTENDED: {
            uint16_t tc;
            uint8_t pack, mode;
            if (voc_too_short(ft, type, length, 4) || zfi_readw(ft, &tc))
                return voc_block::failed;
            if (tc == 0)
                return zfi::fail(ft, ZEF_EFMT, "Sample rate is zero?"), voc_block::failed;
            if (p.time_constant != -1 && tc != p.time_constant &&
                voc_codes_differ(ft, p.time_constant, tc))
                return voc_block::failed;
            p.time_constant = tc;
            if (zfi_readb(ft, &pack) || zfi_readb(ft, &mode) || zfi_seeki(ft, length - 4, SEEK_CUR))
                return voc_block::failed;
            p.channels = mode ? 2 : 1;
            p.rate = 256000000.0 / (65536 - tc) / p.channels;
            p.extended = true;
            break;
        }
        case VOC_DATA_16: {
            uint32_t rate;
            uint8_t bits, channels;
            uint16_t format;
            if (voc_too_short(ft, type, length, 12) || zfi_readdw(ft, &rate))
                return voc_block::failed;
            if (rate == 0)
                return zfi::fail(ft, ZEF_EFMT, "Sample rate is zero?"), voc_block::failed;
            if (p.rate9 != -1 && rate != p.rate9 && voc_codes_differ(ft, p.rate9, int(rate)))
                return voc_block::failed;
            if (zfi_readb(ft, &bits) || zfi_readb(ft, &channels) || zfi_readw(ft, &format) ||
                zfi_seeki(ft, 4, SEEK_CUR))
                return voc_block::failed;
            p.rate9 = rate;
            p.rate = rate;
            p.format = format;
            p.channels = channels;
            if (voc_unknown_format(ft, p))
                return voc_block::failed;
            if (voc_form_changed(ft, p, bits, channels))
                return voc_block::none;
            p.block_remaining = length - 12;
            return voc_block::ready;
        }
        default:
            zfi::debug(source, "skipping unknown block code %d", type);
            if (zfi_seeki(ft, length, SEEK_CUR))
                return voc_block::none;
        }
    }
    return voc_block::ready;
}

int voc_startread(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<voc_priv>(ft);
    char header[20];
    if (zfi_readbuf(ft, header, 20) != 20)
        return zfi::fail(ft, ZEF_EHDR, "unexpected EOF in VOC header");
    if (std::memcmp(header, voc_magic, 19))
        return zfi::fail(ft, ZEF_EHDR, "VOC file header incorrect");
    uint16_t header_size;
    if (zfi_readw(ft, &header_size))
        return ZEF_EOF;
    if (header_size > 22 && zfi_seeki(ft, header_size - 22, SEEK_CUR))
        return ZEF_EOF;
    p.code1 = -1;
    p.time_constant = -1;
    p.rate9 = -1;
    if (voc_get_block(ft, p) == voc_block::failed)
        return ZEF_EOF;
    if (p.rate == 0)
        return zfi::fail(ft, ZEF_EOF, "Input .voc file had no sound!");

    // A file may begin with silence: then the data is taken as 8-bit
    // unsigned until a sound block says otherwise.
    if (!p.size)
        p.size = 8;
    zef_encoding_t const encoding = p.format == VOC_FMT_S16     ? ZEF_ENCODING_SIGNED
                                    : p.format == VOC_FMT_ALAW  ? ZEF_ENCODING_ALAW
                                    : p.format == VOC_FMT_MU255 ? ZEF_ENCODING_ULAW
                                    : p.size <= 4               ? ZEF_ENCODING_CL_ADPCM8
                                                                : ZEF_ENCODING_UNSIGNED;
    return zfi_check_read_params(ft, p.channels, p.rate, encoding, static_cast<unsigned>(p.size), 0,
                                 false);
}

// One data byte of Creative ADPCM: two, three or four codes.
size_t voc_adpcm_byte(voc_priv &p, uint8_t b, zef_sample_t *out)
{
    int codes[4];
    size_t n = 0;
    switch (p.format) {
    case VOC_FMT_CRLADPCM4:
        codes[0] = b >> 4, codes[1] = b, n = 2;
        break;
    case VOC_FMT_CRLADPCM3:
        codes[0] = b >> 5, codes[1] = b >> 2, codes[2] = b << 1, n = 3;
        break;
    case VOC_FMT_CRLADPCM2:
        codes[0] = b >> 6, codes[1] = b >> 4, codes[2] = b >> 2, codes[3] = b, n = 4;
        break;
    default:
        return 0;
    }
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<zef_sample_t>(
            static_cast<uint32_t>(zfi_adpcm_decode(codes[i], &p.adpcm)) << 16);
    return n;
}

size_t voc_read(zef_format_t *ft, zef_sample_t *buf, size_t len) noexcept
{
    auto &p = zfi::priv<voc_priv>(ft);
    if (p.block_remaining == 0 && voc_get_block(ft, p) != voc_block::ready)
        return 0;
    if (p.silent) {
        size_t const n = static_cast<size_t>(std::min<uint64_t>(len, p.block_remaining));
        std::fill_n(buf, n, 0);
        p.block_remaining -= static_cast<int64_t>(n);
        p.total_size += n;
        return n;
    }
    size_t const per_byte = static_cast<size_t>(std::max(9 / p.size, 1));
    size_t done = 0;
    auto short_file = [&] {
        zfi::warn(source, "VOC input: short file");
        p.block_remaining = 0;
    };
    while (done + per_byte <= len) {
        if (p.block_remaining == 0 && (voc_get_block(ft, p) != voc_block::ready || p.silent))
            break;
        uint8_t b;
        if (p.size <= 4) {
            if (!p.adpcm_ready) {
                // The block's first byte is a reference sample.
                if (zfi_readb(ft, &b)) {
                    short_file();
                    break;
                }
                --p.block_remaining;
                zef_sample_t const s = zfi::from_u8(b);
                buf[done++] = s;
                zfi_adpcm_init(&p.adpcm, 6 - p.size, zfi::to_s16(s, ft->clips));
                p.adpcm_ready = true;
                continue;
            }
            if (zfi_readb(ft, &b)) {
                short_file();
                break;
            }
            --p.block_remaining;
            done += voc_adpcm_byte(p, b, buf + done);
        } else if (p.size == 8) {
            if (zfi_readb(ft, &b)) {
                short_file();
                break;
            }
            --p.block_remaining;
            buf[done++] = p.format == VOC_FMT_MU255  ? zfi::from_s16(zfi_ulaw2linear16[b])
                          : p.format == VOC_FMT_ALAW ? zfi::from_s16(zfi_alaw2linear16[b])
                                                     : zfi::from_u8(b);
        } else {
            uint16_t w;
            if (p.block_remaining < 2) { // half a value ends the block
                if (zfi_readb(ft, &b)) {
                    short_file();
                    break;
                }
                p.block_remaining = 0;
                continue;
            }
            if (zfi_readw(ft, &w)) {
                short_file();
                break;
            }
            p.block_remaining -= 2;
            buf[done++] = zfi::from_s16(static_cast<int16_t>(w));
        }
    }
    p.total_size += done;
    return done;
}

int voc_stopread(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<voc_priv>(ft);
    if (p.adpcm.state_errors)
        zfi::warn(source, "%s: ADPCM state errors: %u", ft->filename, p.adpcm.state_errors);
    return ZEF_SUCCESS;
}

// ---- Writing -------------------------------------------------------------------

int voc_startwrite(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<voc_priv>(ft);
    if (!ft->seekable)
        return zfi::fail(ft, ZEF_EOF, "Output .voc file must be a file, not a pipe");
    if (ft->signal.channels > 2)
        return zfi::fail(ft, ZEF_EFMT, "VOC files hold 1 or 2 channels, not %u",
                         ft->signal.channels);
    p = {};
    if (zfi_writebuf(ft, voc_magic, 20) != 20 || zfi_writew(ft, 26) || zfi_writew(ft, 0x010A) ||
        zfi_writew(ft, 0x1129))
        return ZEF_EOF;
    return ZEF_SUCCESS;
}

// The rate code of a type 1 block, or -1 when the rate has none.
int voc_rate_code(double rate)
{
    double const code = std::floor(256 - 1000000 / rate + 0.5);
    return code >= 0 && code <= 255 ? static_cast<int>(code) : -1;
}

// Starts the first block: type 1 (after a type 8 for stereo) for 8-bit data
// whose rate has a code, type 9 otherwise.
int voc_start_block(zef_format_t *ft, voc_priv &p)
{
    bool const eight = ft->encoding.bits_per_sample == 8;
    int const code = voc_rate_code(ft->signal.rate);
    if (eight && code >= 0) {
        if (ft->signal.channels == 2) {
            double const tc = std::floor(65536 - 256000000 / (2 * ft->signal.rate) + 0.5);
            if (zfi_writeb(ft, VOC_EXTENDED) || zfi_write3(ft, 4) ||
                zfi_writew(ft, static_cast<unsigned>(std::clamp(tc, 0.0, 65535.0))) ||
                zfi_writeb(ft, 0) || zfi_writeb(ft, 1))
                return ZEF_EOF;
        }
        p.block_seek = zfi_tell(ft);
        p.block_header = 2;
        if (zfi_writeb(ft, VOC_DATA) || zfi_write3(ft, 0) ||
            zfi_writeb(ft, static_cast<unsigned>(code)) || zfi_writeb(ft, VOC_FMT_U8))
            return ZEF_EOF;
    } else {
        p.block_seek = zfi_tell(ft);
        p.block_header = 12;
        if (zfi_writeb(ft, VOC_DATA_16) || zfi_write3(ft, 0) ||
            zfi_writedw(ft, static_cast<unsigned>(std::lround(ft->signal.rate))) ||
            zfi_writeb(ft, eight ? 8 : 16) || zfi_writeb(ft, ft->signal.channels) ||
            zfi_writew(ft, eight ? VOC_FMT_U8 : VOC_FMT_S16) || zfi_writedw(ft, 0))
            return ZEF_EOF;
    }
    p.block_open = true;
    p.block_bytes = 0;
    return ZEF_SUCCESS;
}

// Writes the open block's length; the position is left at the end.
int voc_close_block(zef_format_t *ft, voc_priv &p)
{
    uint64_t const end = zfi_tell(ft);
    if (zfi_seeki(ft, static_cast<int64_t>(p.block_seek + 1), SEEK_SET) ||
        zfi_write3(ft, static_cast<unsigned>(p.block_bytes + p.block_header)) ||
        zfi_seeki(ft, static_cast<int64_t>(end), SEEK_SET))
        return ZEF_EOF;
    p.block_open = false;
    return ZEF_SUCCESS;
}

size_t voc_write(zef_format_t *ft, zef_sample_t const *buf, size_t len) noexcept
{
    auto &p = zfi::priv<voc_priv>(ft);
    if (!len)
        return 0;
    if (!p.block_open && voc_start_block(ft, p))
        return 0;
    unsigned const bytes = ft->encoding.bits_per_sample / 8;
    uint64_t const frame_bytes = uint64_t{bytes} * ft->signal.channels;
    size_t done = 0;
    while (done < len) {
        // A block's length has 24 bits: go on in continuation blocks.
        uint64_t const room =
            (voc_max_block - p.block_header - p.block_bytes) / frame_bytes * frame_bytes / bytes;
        if (room == 0) {
            if (voc_close_block(ft, p))
                break;
            p.block_seek = zfi_tell(ft);
            if (zfi_writeb(ft, VOC_CONT) || zfi_write3(ft, 0))
                break;
            p.block_open = true;
            p.block_header = 0;
            p.block_bytes = 0;
            continue;
        }
        size_t const n = static_cast<size_t>(std::min<uint64_t>(len - done, room));
        size_t const written = bytes == 1 ? zfi_write_u8_samples(ft, buf + done, n)
                                          : zfi_write_s16_samples(ft, buf + done, n);
        p.block_bytes += uint64_t{written} * bytes;
        done += written;
        if (written != n)
            break;
    }
    return done;
}

int voc_stopwrite(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<voc_priv>(ft);
    if (zfi_writeb(ft, VOC_TERM))
        return ZEF_EOF;
    // The terminator follows the data; the length goes back into the block.
    return p.block_open ? voc_close_block(ft, p) : ZEF_SUCCESS;
}

char const *const voc_names[] = {"voc", nullptr};
unsigned const voc_write_formats[] = {ZEF_ENCODING_SIGNED, 16, 0, ZEF_ENCODING_UNSIGNED, 8, 0, 0};

zef_format_handler_t const voc_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Creative Technology Sound Blaster format",
    .names = voc_names,
    .flags = ZEF_FILE_FIXED_ENDIAN | ZEF_FILE_MONO | ZEF_FILE_STEREO,
    .startread = voc_startread,
    .read = voc_read,
    .stopread = voc_stopread,
    .startwrite = voc_startwrite,
    .write = voc_write,
    .stopwrite = voc_stopwrite,
    .write_formats = voc_write_formats,
    .priv_size = sizeof(voc_priv),
};

} // namespace

zef_format_handler_t const *zfi_voc_format_fn(void) { return &voc_handler; }
