// zef-fmt.cpp: the native intermediate format, 32-bit signed samples exactly
// as they travel inside the program, with the rate as a double, the channel
// count, the length and the comments. Written in the writer's byte order; a
// reader of the other order sees the magic reversed and swaps.
//
//   0 ".ZeF"  4 header size h (28 + padded comments)  8 samples (64-bit)
//   16 rate (double)  24 channels  28 comment length n  32 comments, zero
//   padding to a multiple of 8; samples from h + 4.
#include "zfi.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

namespace {

char const *const source = "zef-fmt";

constexpr uint32_t zef_fixed_header = 28;
// Comment bytes kept; a longer comment is read through and cut.
constexpr size_t zef_max_comments = 1 << 20;

struct zef_priv {
    bool header_written; // a later header write is the one at close
};
static_assert(std::is_trivially_copyable_v<zef_priv>);

uint32_t zef_magic_value()
{
    uint32_t v;
    std::memcpy(&v, ".ZeF", 4);
    return v;
}

// Reads n comment bytes in pieces, so a length beyond the file fails at its
// end rather than in a large allocation; keeps at most zef_max_comments.
int zef_read_comments(zef_format_t *ft, uint64_t n, std::string &text)
{
    char chunk[4096];
    while (n) {
        size_t const k = static_cast<size_t>(std::min<uint64_t>(n, sizeof chunk));
        if (zfi_readchars(ft, chunk, k))
            return ZEF_EOF;
        if (text.size() < zef_max_comments)
            text.append(chunk, std::min(k, zef_max_comments - text.size()));
        n -= k;
    }
    return ZEF_SUCCESS;
}

int zef_startread(zef_format_t *ft) noexcept
{
    uint32_t magic;
    if (zfi_readdw(ft, &magic))
        return ZEF_EOF;
    char bytes[4];
    std::memcpy(bytes, &magic, 4);
    if (!std::memcmp(bytes, "FeZ.", 4)) {
        ft->encoding.reverse_bytes =
            ft->encoding.reverse_bytes == ZEF_OPTION_YES ? ZEF_OPTION_NO : ZEF_OPTION_YES;
        zfi::report(source, "file is opposite endian");
    } else if (std::memcmp(bytes, ".ZeF", 4)) {
        return zfi::fail(ft, ZEF_EHDR, "can't find zef file format identifier");
    }

    uint32_t header_size, channels, comment_len;
    uint64_t samples;
    double rate;
    if (zfi_readdw(ft, &header_size) || zfi_readqw(ft, &samples) || zfi_readdf(ft, &rate) ||
        zfi_readdw(ft, &channels) || zfi_readdw(ft, &comment_len))
        return ZEF_EOF;
    // Sizes in 64 bits: 28 + n must not wrap; a header longer than the file
    // (when its size is known) is as wrong as one too short for its text.
    uint64_t const file_length = zfi_filelength(ft);
    if (header_size % 8 != 4 || uint64_t{zef_fixed_header} + comment_len > header_size ||
        (file_length && uint64_t{header_size} + 4 > file_length) || channels > 65535 ||
        !(std::isfinite(rate) && rate > 0))
        return zfi::fail(ft, ZEF_EHDR, "invalid zef file format header");

    if (comment_len) {
        std::string text;
        if (zef_read_comments(ft, comment_len, text))
            return ZEF_EOF;
        text.resize(std::strlen(text.c_str()));
        zef_append_comments(&ft->oob.comments, text.c_str());
    }
    uint64_t const rest = uint64_t{header_size} - zef_fixed_header - comment_len;
    if (rest && zfi_seeki(ft, static_cast<int64_t>(rest), SEEK_CUR))
        return ZEF_EOF;
    return zfi_check_read_params(ft, channels, rate, ZEF_ENCODING_SIGNED, 32, samples, true);
}

// Writes the header at open and, after the format layer has gone back to the
// start, again at close with the number of samples written.
int zef_startwrite(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<zef_priv>(ft);
    std::unique_ptr<char, decltype(&free)> text(zfi_cat_comments(ft->oob.comments), &free);
    size_t const n = std::strlen(text.get());
    uint64_t const padded = (uint64_t{n} + 7) / 8 * 8;
    if (uint64_t{zef_fixed_header} + padded > UINT32_MAX)
        return zfi::fail(ft, ZEF_EINVAL, "comments too long for a zef header");
    uint64_t const samples = p.header_written ? ft->olength : ft->signal.length;
    if (zfi_writedw(ft, zef_magic_value()) ||
        zfi_writedw(ft, static_cast<unsigned>(zef_fixed_header + padded)) ||
        zfi_writeqw(ft, samples) || zfi_writedf(ft, ft->signal.rate) ||
        zfi_writedw(ft, ft->signal.channels) || zfi_writedw(ft, static_cast<unsigned>(n)) ||
        zfi_writebuf(ft, text.get(), n) != n || zfi_padbytes(ft, padded - n))
        return ZEF_EOF;
    p.header_written = true;
    return ZEF_SUCCESS;
}

char const *const zef_names[] = {"zef", nullptr};
unsigned const zef_write_formats[] = {ZEF_ENCODING_SIGNED, 32, 0, 0};

zef_format_handler_t const zef_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "ZeF native intermediate format",
    .names = zef_names,
    .flags = ZEF_FILE_REWRITE_HEADER,
    .startread = zef_startread,
    .read = zfi_rawread,
    .startwrite = zef_startwrite,
    .write = zfi_rawwrite,
    .seek = zfi_rawseek,
    .write_formats = zef_write_formats,
    .priv_size = sizeof(zef_priv),
};

} // namespace

zef_format_handler_t const *zfi_zef_format_fn(void) { return &zef_handler; }
