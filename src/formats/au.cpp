// au.cpp: Sun/NeXT audio files (".snd", and the byte-swapped DEC variants):
// u-law, A-law, signed PCM, float and, for reading, G.721/G.723 ADPCM.
#include "g72x.h"
#include "zfi.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Reads and writes files made of six 32-bit header words, an annotation and the samples. On
// reading, the magic decides the byte order, au_codes turns the header's code into an encoding, a
// size and perhaps a decoder, and the annotation becomes comments. Most encodings then pass
// through zfi_rawread, while ADPCM goes through au_g72x_read, which keeps its bit buffer and
// decoder state in au_priv between calls. On writing, au_startwrite builds the same header and
// finds the code in the same table.
constexpr uint32_t au_unknown_size = 0xFFFFFFFF;
constexpr uint32_t au_fixed_header = 24;
// Annotation bytes kept as comments; the rest of a longer header is skipped.
constexpr size_t au_max_info = 1 << 20;
constexpr uint32_t au_max_channels = 65535;

constexpr uint32_t AU_ULAW_8 = 1;
constexpr uint32_t AU_LINEAR_8 = 2;
constexpr uint32_t AU_LINEAR_16 = 3;
constexpr uint32_t AU_LINEAR_24 = 4;
constexpr uint32_t AU_LINEAR_32 = 5;
constexpr uint32_t AU_FLOAT = 6;
constexpr uint32_t AU_DOUBLE = 7;
constexpr uint32_t AU_G721 = 23;
constexpr uint32_t AU_G723_3 = 25;
constexpr uint32_t AU_G723_5 = 26;
constexpr uint32_t AU_ALAW_8 = 27;

// Indexed by the header's code to name an unsupported encoding. au_startread limits the index to
// 28, so the last entry serves for all higher codes, and a change in the number of entries must be
// carried over there.
char const *const au_encoding_names[] = {
    "Unspecified",
    "8-bit mu-law",
    "8-bit signed linear",
    "16-bit signed linear",
    "24-bit signed linear",
    "32-bit signed linear",
    "Floating-point",
    "Double precision float",
    "Fragmented sampled data",
    "Unknown",
    "DSP program",
    "8-bit fixed-point",
    "16-bit fixed-point",
    "24-bit fixed-point",
    "32-bit fixed-point",
    "Unknown",
    "Non-audio data",
    "Mu-law squelch",
    "16-bit linear with emphasis",
    "16-bit linear with compression",
    "16-bit linear with emphasis and compression",
    "Music Kit DSP commands",
    "Music Kit DSP samples",
    "4-bit G.721 ADPCM",
    "G.722 ADPCM",
    "3-bit G.723 ADPCM",
    "5-bit G.723 ADPCM",
    "8-bit a-law",
    "Unknown",
};

struct au_magic {
    char bytes[4];
    bool big_endian;
    char const *description;
};
// Compared as four raw bytes, because two of them contain a null byte that would end a string.
au_magic const au_magics[] = {
    {{'.', 's', 'n', 'd'}, true, "big-endian `.snd'"},
    {{'d', 'n', 's', '.'}, false, "little-endian `.snd'"},
    {{'\0', 'd', 's', '.'}, false, "little-endian `\\0ds.' (for DEC)"},
    {{'.', 's', 'd', '\0'}, true, "big-endian `\\0ds.'"},
};

using g72x_decoder = int (*)(int, int, zfi_g72x_state *);

struct au_priv { // zeroed and freed as bytes
    zfi_g72x_state state;
    g72x_decoder decoder;
    unsigned code_bits;
    // Holds bits that are read but not yet decoded, with the next code in the lowest bits; in_bits
    // tells how many are valid. Both rely on starting at zero and must last between calls, since a
    // code can straddle two bytes.
    uint32_t in_buffer;
    unsigned in_bits;
};
// No constructor or destructor runs for this struct, so a member such as std::string must not be
// added; this check stops the build if one is.
static_assert(std::is_trivially_copyable_v<au_priv>);

constexpr bool machine_big_endian = std::endian::native == std::endian::big;

// The encodings read: the header's code, the encoding and size it stands
// for, and for G.72x ADPCM the decoder of its codes. Those without a decoder
// are also written.
struct au_code_info {
    uint32_t code;
    zef_encoding_t encoding;
    unsigned bits;
    g72x_decoder decoder;
};
// clang-format off
au_code_info const au_codes[] = {
    {AU_ULAW_8,    ZEF_ENCODING_ULAW,   8,  nullptr},
    {AU_ALAW_8,    ZEF_ENCODING_ALAW,   8,  nullptr},
    {AU_LINEAR_8,  ZEF_ENCODING_SIGNED, 8,  nullptr},
    {AU_LINEAR_16, ZEF_ENCODING_SIGNED, 16, nullptr},
    {AU_LINEAR_24, ZEF_ENCODING_SIGNED, 24, nullptr},
    {AU_LINEAR_32, ZEF_ENCODING_SIGNED, 32, nullptr},
    {AU_FLOAT,     ZEF_ENCODING_FLOAT,  32, nullptr},
    {AU_DOUBLE,    ZEF_ENCODING_FLOAT,  64, nullptr},
    {AU_G721,      ZEF_ENCODING_G721,   4,  zfi_g721_decoder},
    {AU_G723_3,    ZEF_ENCODING_G723,   3,  zfi_g723_24_decoder},
    {AU_G723_5,    ZEF_ENCODING_G723,   5,  zfi_g723_40_decoder},
};
// clang-format on

au_code_info const *au_find_code(uint32_t code)
{
    for (auto const &c : au_codes)
        if (c.code == code)
            return &c;
    return nullptr;
}

// Decodes up to len samples and returns how many it made, fewer when the input ends. Each code
// updates p.state, so codes must be decoded in file order. Results outside 16 bits are clamped and
// counted as clips.
size_t au_g72x_read(zef_format_t *ft, zef_sample_t *buf, size_t len) noexcept
{
    auto &p = zfi::priv<au_priv>(ft);
    uint32_t const mask = (1u << p.code_bits) - 1;
    size_t done = 0;
    for (; done < len; ++done) {
        // New bytes go in above the bits left over. With 3-bit codes, the byte 0xD1 (11010001)
        // yields 1, then 2, and leaves the two bits 11; the next byte is then shifted up by 2. One
        // byte is enough, as no code is wider than 5 bits.
        if (p.in_bits < p.code_bits) {
            uint8_t byte;
            if (zfi_read_b_buf(ft, &byte, 1) != 1)
                break;
            p.in_buffer |= uint32_t{byte} << p.in_bits;
            p.in_bits += 8;
        }
        int const code = static_cast<int>(p.in_buffer & mask);
        p.in_buffer >>= p.code_bits;
        p.in_bits -= p.code_bits;
        int v = p.decoder(code, ZFI_G72X_LINEAR, &p.state);
        if (v > 32767 || v < -32768) {
            v = std::clamp(v, -32768, 32767);
            ++ft->clips;
        }
        buf[done] = zfi::from_s16(static_cast<int16_t>(v));
    }
    return done;
}

// Reads the annotation after the fixed header: bytes come in pieces, so a
// header size beyond the file fails at its end without a large allocation,
// and only au_max_info bytes are kept.
int au_read_info(zef_format_t *ft, uint32_t size, std::string &info)
{
    char chunk[4096];
    uint64_t left = size;
    while (left) {
        size_t const n = static_cast<size_t>(std::min<uint64_t>(left, sizeof chunk));
        if (zfi_readchars(ft, chunk, n))
            return ZEF_EOF;
        if (info.size() < au_max_info)
            info.append(chunk, std::min(n, au_max_info - info.size()));
        left -= n;
    }
    return ZEF_SUCCESS;
}

int au_startread(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<au_priv>(ft);
    char magic[4];
    if (zfi_readchars(ft, magic, 4))
        return ZEF_EOF;
    au_magic const *found = nullptr;
    for (auto const &m : au_magics)
        if (!std::memcmp(magic, m.bytes, 4))
            found = &m;
    if (!found)
        return zfi::fail(ft, ZEF_EHDR, "au: can't find Sun/NeXT/DEC identifier");
    zfi::report("au", "found %s identifier", found->description);
    // The magic alone tells the byte order, so this is settled before any of the header's integers
    // are read.
    ft->encoding.reverse_bytes =
        found->big_endian != machine_big_endian ? ZEF_OPTION_YES : ZEF_OPTION_NO;

    uint32_t hdr_size, data_size, code, rate, channels;
    if (zfi_readdw(ft, &hdr_size) || zfi_readdw(ft, &data_size) || zfi_readdw(ft, &code) ||
        zfi_readdw(ft, &rate) || zfi_readdw(ft, &channels))
        return ZEF_EOF;
    if (hdr_size < au_fixed_header)
        return zfi::fail(ft, ZEF_EHDR, "header size %u is too small", hdr_size);
    // Sizes 24 to 27 still cover the fixed fields and leave only a short annotation or none, so
    // they bring a warning and not a failure.
    if (hdr_size < 28)
        zfi::warn("au", "header size %u is too small", hdr_size);
    // Every channel costs buffers and effect instances downstream.
    if (channels > au_max_channels)
        return zfi::fail(ft, ZEF_EHDR, "channel count %u is too large", channels);

    au_code_info const *info = au_find_code(code);
    if (!info)
        return zfi::fail(ft, ZEF_EFMT, "unsupported encoding `%s' (%#x)",
                         au_encoding_names[std::min<uint32_t>(code, 28)], code);
    unsigned const bits = info->bits;
    p.decoder = info->decoder;
    // ADPCM decoding depends on all the codes before it, and codes don't line up with bytes, so
    // raw seeking is turned off for this stream and reading goes through the decoder.
    if (p.decoder) {
        zfi_g72x_init_state(&p.state);
        p.code_bits = bits;
        ft->handler.seek = nullptr;
        ft->handler.read = au_g72x_read;
    }

    if (hdr_size > au_fixed_header) {
        std::string text;
        if (au_read_info(ft, hdr_size - au_fixed_header, text))
            return ZEF_EOF;
        // Drops the null padding after the annotation, or whatever follows its first null byte.
        text.resize(std::strlen(text.c_str()));
        zef_append_comments(&ft->oob.comments, text.c_str());
    }

    // An unknown size is passed on as 0 samples. Otherwise the count is worked out in bits,
    // because ADPCM codes aren't whole bytes: 300 bytes of 3-bit codes hold 800 samples. The
    // 64-bit type keeps the product from overflowing.
    uint64_t const samples = data_size == au_unknown_size ? 0 : uint64_t{data_size} * 8 / bits;
    return zfi_check_read_params(ft, channels, rate, info->encoding, bits, samples, true);
}

// Finds the header code for an encoding and size, passing over the ADPCM rows. The result 0 means
// no match, so each pair in au_write_formats needs a row without a decoder in au_codes.
uint32_t au_encoding_code(zef_encoding_t encoding, unsigned bits)
{
    for (auto const &c : au_codes)
        if (c.encoding == encoding && c.bits == bits && !c.decoder)
            return c.code;
    return 0;
}

// Writes the header; the format layer calls it again at close (after
// seeking to the start) when the number of samples written differs.
int au_startwrite(zef_format_t *ft) noexcept
{
    // The rate is a 32-bit field.
    if (!(ft->signal.rate >= 0.5 && ft->signal.rate + 0.5 < 4294967296.0))
        return zfi::fail(ft, ZEF_EINVAL, "Rate(%.15g) does not fit an AU header", ft->signal.rate);
    std::unique_ptr<char, decltype(&free)> text(zfi_cat_comments(ft->oob.comments), &free);
    size_t const text_len = std::strlen(text.get());
    // Rounds up to a multiple of 4 with at least one null after the text: 3 characters take 4
    // bytes, 4 or 5 take 8, and no text takes 4. The header size written for 5 characters is thus
    // 24 + 8 = 32.
    size_t const info_len = std::max<size_t>((text_len + 1 + 3) & ~size_t{3}, 4);
    if (info_len > UINT32_MAX - au_fixed_header)
        return zfi::fail(ft, ZEF_EINVAL, "comments too long for an AU header");
    // Swapping on a little-endian machine, or not swapping on a big-endian one, means big-endian
    // output. The magic has to say so, since a reader takes the byte order from it.
    bool const big = (ft->encoding.reverse_bytes == ZEF_OPTION_YES) != machine_big_endian;
    char const *magic = big ? ".snd" : "\0ds.";

    // At the first call olength is still 0 and the expected length is used; at the rewrite the
    // count really written takes over.
    uint64_t const n = ft->olength ? ft->olength : ft->signal.length;
    uint64_t const bytes = n * (ft->encoding.bits_per_sample / 8);
    // An unknown length, or one beyond 32 bits, is written as the marker for an unknown size.
    // Testing n as well catches counts so large that the multiplication above could wrap to a
    // small value.
    uint32_t const data_size = n == 0 || bytes > UINT32_MAX || n > UINT32_MAX
                                   ? au_unknown_size
                                   : static_cast<uint32_t>(bytes);
    auto const rate = static_cast<uint32_t>(ft->signal.rate + 0.5);

    if (zfi_writebuf(ft, magic, 4) != 4 ||
        zfi_writedw(ft, static_cast<unsigned>(au_fixed_header + info_len)) ||
        zfi_writedw(ft, data_size) ||
        zfi_writedw(ft, au_encoding_code(ft->encoding.encoding, ft->encoding.bits_per_sample)) ||
        zfi_writedw(ft, rate) || zfi_writedw(ft, ft->signal.channels) ||
        zfi_writebuf(ft, text.get(), text_len) != text_len || zfi_padbytes(ft, info_len - text_len))
        return ZEF_EOF;
    return ZEF_SUCCESS;
}

char const *const au_names[] = {"au", "snd", nullptr};
// Encoding and size lists: an encoding, its sizes, 0; the list ends with 0.
// clang-format off
unsigned const au_write_formats[] = {
    ZEF_ENCODING_ULAW, 8, 0,
    ZEF_ENCODING_ALAW, 8, 0,
    ZEF_ENCODING_SIGNED, 8, 16, 24, 32, 0,
    ZEF_ENCODING_FLOAT, 32, 64, 0,
    0};
// clang-format on

zef_format_handler_t const au_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "PCM file format used widely on Sun systems",
    .names = au_names,
    .flags = ZEF_FILE_FIXED_ENDIAN | ZEF_FILE_BIG_ENDIAN | ZEF_FILE_REWRITE_HEADER,
    .startread = au_startread,
    .read = zfi_rawread,
    .startwrite = au_startwrite,
    .write = zfi_rawwrite,
    .seek = zfi_rawseek,
    .write_formats = au_write_formats,
    .priv_size = sizeof(au_priv),
};

} // namespace

// Returns a pointer to a constant with static storage, which the caller must not free.
zef_format_handler_t const *zfi_au_format_fn(void) { return &au_handler; }
