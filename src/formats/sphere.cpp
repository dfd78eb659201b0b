// sphere.cpp: NIST SPHERE files ("sph"): a text header of "name -type value"
// lines whose size the second line states, then the samples.
#include "zfi.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <string>

namespace {

constexpr bool machine_big = std::endian::native == std::endian::big;
constexpr unsigned sph_header_size = 1024;

// The header's fields as read so far.
struct sph_header {
    unsigned channels = 1;
    unsigned rate = 16000;
    unsigned bytes = 0;
    unsigned long long frames = 0;
    zef_encoding_t encoding = ZEF_ENCODING_SIGNED;
};

// One "name -type value" line; ZEF_EOF for a value we cannot read.
int sph_take_line(zef_format_t *ft, char const *line, sph_header &h)
{
    char value[128] = "";
    std::sscanf(line, "%*s %*s %127s", value);
    auto starts = [line](char const *name) { return !std::strncmp(line, name, std::strlen(name)); };
    if (starts("sample_n_bytes"))
        std::sscanf(value, "%u", &h.bytes);
    else if (starts("channel_count"))
        std::sscanf(value, "%u", &h.channels);
    else if (starts("sample_count "))
        std::sscanf(value, "%llu", &h.frames);
    else if (starts("sample_rate "))
        std::sscanf(value, "%u", &h.rate);
    else if (starts("sample_coding")) {
        if (!zfi_strcasecmp(value, "ulaw") || !zfi_strcasecmp(value, "mu-law"))
            h.encoding = ZEF_ENCODING_ULAW;
        else if (!zfi_strcasecmp(value, "pcm"))
            h.encoding = ZEF_ENCODING_SIGNED;
        else
            return zfi::fail(ft, ZEF_EFMT, "sph: unsupported coding `%s'", value);
    } else if (starts("sample_byte_format")) {
        if (!std::strcmp(value, "01"))
            ft->encoding.reverse_bytes = machine_big ? ZEF_OPTION_YES : ZEF_OPTION_NO;
        else if (!std::strcmp(value, "10"))
            ft->encoding.reverse_bytes = machine_big ? ZEF_OPTION_NO : ZEF_OPTION_YES;
        else if (std::strcmp(value, "1"))
            return zfi::fail(ft, ZEF_EFMT, "sph: unsupported coding `%s'", value);
    }
    return ZEF_SUCCESS;
}

int sph_startread(zef_format_t *ft) noexcept
{
    char line[1025];
    if (zfi_reads(ft, line, 8) || std::strncmp(line, "NIST_1A", 7))
        return zfi::fail(ft, ZEF_EHDR, "Sphere header does not begin with magic word `NIST_1A'");
    unsigned long size = 0;
    if (zfi_reads(ft, line, 8) || std::sscanf(line, "%lu", &size) != 1 || size < 16)
        return zfi::fail(ft, ZEF_EHDR, "Error reading Sphere header");
    uint64_t const file_length = zfi_filelength(ft);
    if (file_length && size > file_length)
        return zfi::fail(ft, ZEF_EHDR, "Error reading Sphere header");

    sph_header h;
    // What the first two lines took is counted, so the lines that follow
    // may use exactly the rest of the declared header.
    uint64_t left = size > ft->tell_off ? size - ft->tell_off : 0;
    for (;;) {
        size_t const limit = static_cast<size_t>(std::min<uint64_t>(left, sizeof line - 1));
        if (left == 0 || zfi_reads(ft, line, limit))
            return zfi::fail(ft, ZEF_EHDR, "Error reading Sphere header");
        size_t const len = std::strlen(line);
        if (len + 1 > left) // longer than the header: its line feed lies beyond
            return zfi::fail(ft, ZEF_EHDR, "Error reading Sphere header");
        left -= len + 1;
        if (!std::strncmp(line, "end_head", 8))
            break;
        if (sph_take_line(ft, line, h))
            return ZEF_EOF;
    }
    if (h.bytes == 0)
        h.bytes = h.encoding == ZEF_ENCODING_ULAW ? 1 : 2;
    // The rest of the header is read, not sought past, so that a header
    // longer than the file fails here.
    for (char pad[512]; left;) {
        size_t const n = static_cast<size_t>(std::min<uint64_t>(left, sizeof pad));
        if (zfi_readbuf(ft, pad, n) != n)
            return zfi::fail(ft, ZEF_EHDR, "Error reading Sphere header");
        left -= n;
    }

    if (ft->seekable) {
        char magic[4];
        size_t const got = zfi_readbuf(ft, magic, 4);
        if (got && zfi_seeki(ft, -static_cast<int64_t>(got), SEEK_CUR))
            return ZEF_EOF;
        if (got == 4 && !std::memcmp(magic, "ajkg", 4))
            return zfi::fail(ft, ZEF_EFMT, "File uses shorten compression, cannot handle this.");
    }
    unsigned const bits = h.bytes <= 4 ? h.bytes * 8 : 0; // no wider integers
    unsigned long long samples = 0;
    if (__builtin_mul_overflow(h.frames, static_cast<unsigned long long>(h.channels), &samples))
        samples = 0;
    return zfi_check_read_params(ft, h.channels, h.rate, h.encoding, bits, samples, true);
}

// Writes the header; the format layer calls it again at close (after
// seeking to the start) when the number of samples written differs.
int sph_startwrite(zef_format_t *ft) noexcept
{
    uint64_t const n = ft->olength ? ft->olength : ft->signal.length;
    unsigned const channels = ft->signal.channels ? ft->signal.channels : 1;
    unsigned const bits = ft->encoding.bits_per_sample;
    std::string text = "NIST_1A\n   1024\n";
    char line[128];
    if (n / channels) {
        std::snprintf(line, sizeof line, "sample_count -i %" PRIu64 "\n", n / channels);
        text += line;
    }
    std::snprintf(line, sizeof line, "sample_n_bytes -i %u\nchannel_count -i %u\n", bits / 8,
                  channels);
    text += line;
    bool const big = (ft->encoding.reverse_bytes == ZEF_OPTION_YES) != machine_big;
    // The order's text is labelled with the sample's size, as libsndfile
    // requires ("-s3 01" for 24-bit data); for 16 bits that is its length.
    if (bits == 8)
        text += "sample_byte_format -s1 1\n";
    else {
        std::snprintf(line, sizeof line, "sample_byte_format -s%u %s\n", bits / 8,
                      big ? "10" : "01");
        text += line;
    }
    std::snprintf(line, sizeof line, "sample_rate -i %u\n",
                  static_cast<unsigned>(ft->signal.rate + 0.5));
    text += line;
    text += ft->encoding.encoding == ZEF_ENCODING_ULAW ? "sample_coding -s4 ulaw\n"
                                                       : "sample_coding -s3 pcm\n";
    text += "end_head\n";
    text.resize(sph_header_size, '\0');
    return zfi_writebuf(ft, text.data(), text.size()) == text.size() ? ZEF_SUCCESS : ZEF_EOF;
}

char const *const sph_names[] = {"sph", "nist", nullptr};
// clang-format off
unsigned const sph_write_formats[] = {
    ZEF_ENCODING_SIGNED, 8, 16, 24, 32, 0,
    ZEF_ENCODING_ULAW, 8, 0,
    0};
// clang-format on

zef_format_handler_t const sph_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "SPeech HEader Resources; defined by NIST",
    .names = sph_names,
    .flags = ZEF_FILE_REWRITE_HEADER,
    .startread = sph_startread,
    .read = zfi_rawread,
    .startwrite = sph_startwrite,
    .write = zfi_rawwrite,
    .seek = zfi_rawseek,
    .write_formats = sph_write_formats,
};

} // namespace

zef_format_handler_t const *zfi_sph_format_fn(void) { return &sph_handler; }
