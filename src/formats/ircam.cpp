// ircam.cpp: IRCAM sound files ("sf"): a 1024-byte header (a magic that
// names the byte order, the rate as a float, channels, an encoding code and
// tagged blocks, tag 2 holding comments), then the samples.
#include "zfi.h"

#include <bit>
#include <memory>

namespace {

constexpr char const sf_source[] = "sf";
constexpr bool machine_big = std::endian::native == std::endian::big;
constexpr uint64_t sf_header_size = 1024;

struct sf_magic {
    uint8_t bytes[4];
    bool big; // the byte order of the rest of the file
    char const *description;
};
// In the order of testing.
sf_magic const sf_magics[] = {
    {{0x64, 0xA3, 0x01, 0x00}, false, "little-endian VAX (native)"},
    {{0x00, 0x01, 0xA3, 0x64}, true, "big-endian VAX"},
    {{0x64, 0xA3, 0x02, 0x00}, true, "big-endian Sun (native)"},
    {{0x00, 0x02, 0xA3, 0x64}, false, "little-endian Sun"},
    {{0x64, 0xA3, 0x03, 0x00}, false, "little-endian MIPS (DEC)"},
    {{0x00, 0x03, 0xA3, 0x64}, true, "big-endian MIPS (SGI)"},
    {{0x64, 0xA3, 0x04, 0x00}, true, "big-endian NeXT"},
};

struct sf_code {
    uint32_t code;
    zef_encoding_t encoding;
    unsigned bits;
};
sf_code const sf_codes[] = {
    {1, ZEF_ENCODING_SIGNED, 8},     {2, ZEF_ENCODING_SIGNED, 16},
    {3, ZEF_ENCODING_SIGNED, 24},    {0x40004, ZEF_ENCODING_SIGNED, 32},
    {4, ZEF_ENCODING_FLOAT, 32},     {8, ZEF_ENCODING_FLOAT, 64},
    {0x10001, ZEF_ENCODING_ALAW, 8}, {0x20001, ZEF_ENCODING_ULAW, 8},
};

// The tagged blocks after the fixed fields, up to the zero tag or the end of
// the header; a block that runs past the header is refused.
int sf_read_blocks(zef_format_t *ft)
{
    for (;;) {
        uint64_t const at = ft->tell_off;
        if (at == sf_header_size)
            return ZEF_SUCCESS;
        uint16_t tag, size;
        if (at + 4 > sf_header_size)
            return zfi::fail(ft, ZEF_EHDR, "sf: header block runs past the header");
        if (zfi_readw(ft, &tag) || zfi_readw(ft, &size))
            return ZEF_EOF;
        if (at + 4 + size > sf_header_size)
            return zfi::fail(ft, ZEF_EHDR, "sf: header block runs past the header");
        if (tag == 2) {
            char text[sf_header_size + 1];
            if (zfi_readchars(ft, text, size))
                return ZEF_EOF;
            text[size] = '\0';
            zef_append_comments(&ft->oob.comments, text);
        } else if (size && zfi_seeki(ft, size, SEEK_CUR)) {
            return ZEF_EOF;
        }
        if (tag == 0)
            return ZEF_SUCCESS;
    }
}

int sf_startread(zef_format_t *ft) noexcept
{
    uint8_t magic[4];
    if (zfi_readchars(ft, reinterpret_cast<char *>(magic), 4))
        return ZEF_EOF;
    sf_magic const *found = nullptr;
    for (auto const &m : sf_magics)
        if (!found && !std::memcmp(magic, m.bytes, 4))
            found = &m;
    if (!found)
        return zfi::fail(ft, ZEF_EHDR, "sf: can't find IRCAM identifier");
    zfi::report(sf_source, "found %s identifier", found->description);
    ft->encoding.reverse_bytes = found->big != machine_big ? ZEF_OPTION_YES : ZEF_OPTION_NO;

    float rate;
    uint32_t channels, code;
    if (zfi_readf(ft, &rate) || zfi_readdw(ft, &channels) || zfi_readdw(ft, &code))
        return ZEF_EOF;
    if (!(std::isfinite(rate) && rate > 0))
        return zfi::fail(ft, ZEF_EHDR, "sf: invalid sample rate %g", static_cast<double>(rate));
    if (channels < 1)
        return zfi::fail(ft, ZEF_EHDR, "sf: invalid number of channels %u", channels);
    sf_code const *c = nullptr;
    for (auto const &e : sf_codes)
        if (e.code == code)
            c = &e;
    if (!c)
        return zfi::fail(ft, ZEF_EFMT, "sf: unsupported encoding %#x)", code);
    if (sf_read_blocks(ft))
        return ZEF_EOF;
    if (ft->tell_off < sf_header_size &&
        zfi_seeki(ft, static_cast<int64_t>(sf_header_size - ft->tell_off), SEEK_CUR))
        return ZEF_EOF;
    return zfi_check_read_params(ft, channels, rate, c->encoding, c->bits, 0, true);
}

// Written once, at start: the header holds no length.
int sf_startwrite(zef_format_t *ft) noexcept
{
    std::unique_ptr<char, decltype(&free)> text(zfi_cat_comments(ft->oob.comments), &free);
    size_t const len = std::strlen(text.get());
    bool const big = (ft->encoding.reverse_bytes == ZEF_OPTION_YES) != machine_big;
    sf_magic const &m = big ? sf_magics[2] : sf_magics[0];
    uint32_t code = 0;
    for (auto const &e : sf_codes)
        if (e.encoding == ft->encoding.encoding && e.bits == ft->encoding.bits_per_sample)
            code = e.code;
    // The comment block, with its terminating zero, and the zeros after it
    // (the zero tag among them) fill the header to 1024 bytes.
    size_t const content = len > 997 ? 999 : len + 1;
    unsigned const block = len > 997 ? 1000 : static_cast<unsigned>((len / 4 + 1) * 4);
    if (zfi_writebuf(ft, m.bytes, 4) != 4 || zfi_writef(ft, ft->signal.rate) ||
        zfi_writedw(ft, ft->signal.channels) || zfi_writedw(ft, code) || zfi_writew(ft, 2) ||
        zfi_writew(ft, block) || zfi_writebuf(ft, text.get(), content) != content ||
        zfi_padbytes(ft, 1004 - content))
        return ZEF_EOF;
    return ZEF_SUCCESS;
}

char const *const sf_names[] = {"sf", "ircam", nullptr};
// clang-format off
unsigned const sf_write_formats[] = {
    ZEF_ENCODING_ULAW, 8, 0,
    ZEF_ENCODING_ALAW, 8, 0,
    ZEF_ENCODING_SIGNED, 8, 16, 24, 32, 0,
    ZEF_ENCODING_FLOAT, 32, 64, 0,
    0};
// clang-format on

zef_format_handler_t const sf_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Institut de Recherche et Coordination Acoustique/Musique",
    .names = sf_names,
    .flags = ZEF_FILE_FIXED_ENDIAN,
    .startread = sf_startread,
    .read = zfi_rawread,
    .startwrite = sf_startwrite,
    .write = zfi_rawwrite,
    .seek = zfi_rawseek,
    .write_formats = sf_write_formats,
};

} // namespace

zef_format_handler_t const *zfi_sf_format_fn(void) { return &sf_handler; }
