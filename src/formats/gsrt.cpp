// gsrt.cpp: Grandstream ring tones ("gsrt"): a 512-byte big-endian header
// (the file's length in 16-bit words, a checksum that makes all words of the
// file sum to 0, a date, the name "ring.bin" and an encoding code), then
// 8000 Hz mono samples; at most 65536 bytes in all.
#include "zfi.h"

#include <bit>
#include <ctime>
#include <vector>

namespace {

constexpr char const gsrt_source[] = "gsrt";
constexpr bool machine_big = std::endian::native == std::endian::big;
constexpr size_t gsrt_header_size = 512;
constexpr uint64_t gsrt_max_size = 65536;

// Rows whose encoding is ZEF_ENCODING_UNKNOWN need a name, since the report prints it; the others
// leave it null. The table serves both directions: reading looks up by code, writing by encoding
// and bits.
struct gsrt_code {
    unsigned code;
    char const *name; // for the report on codes we cannot read
    zef_encoding_t encoding;
    unsigned bits;
    bool readable;
};
// In this order.
gsrt_code const gsrt_codes[] = {
    {0, nullptr, ZEF_ENCODING_ULAW, 8, true},     {2, "G726", ZEF_ENCODING_UNKNOWN, 0, false},
    {3, nullptr, ZEF_ENCODING_GSM, 0, false},     {4, nullptr, ZEF_ENCODING_G723, 0, false},
    {8, nullptr, ZEF_ENCODING_ALAW, 8, true},     {9, "G722", ZEF_ENCODING_UNKNOWN, 0, false},
    {15, "G728", ZEF_ENCODING_UNKNOWN, 2, false}, {98, "iLBC", ZEF_ENCODING_UNKNOWN, 0, false},
};

// True when the stream's words are big-endian. reverse_bytes set to yes means the stream differs
// from the machine, so on a little-endian machine yes gives big, and on a big-endian machine yes
// gives little.
bool gsrt_big(zef_format_t const *ft)
{
    return (ft->encoding.reverse_bytes == ZEF_OPTION_YES) != machine_big;
}

// The 16-bit sum of whole words in the stream's byte order.
uint16_t gsrt_sum(zef_format_t const *ft, uint8_t const *b, size_t len)
{
    bool const big = gsrt_big(ft);
    // Wrapping is harmless: unsigned arithmetic keeps the low 16 bits right, and only those are
    // returned.
    unsigned sum = 0;
    // Testing i + 1 rather than len - 1 copes with a length of 0 and leaves out an odd last byte.
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += big ? unsigned(b[i]) << 8 | b[i + 1] : unsigned(b[i + 1]) << 8 | b[i];
    return static_cast<uint16_t>(sum);
}

// The sum of the words from the current position on, at most words of them.
uint16_t gsrt_sum_from_here(zef_format_t *ft, uint64_t words)
{
    std::vector<uint8_t> buf(32768);
    unsigned sum = 0;
    while (words) {
        size_t const want = static_cast<size_t>(std::min<uint64_t>(words, buf.size() / 2)) * 2;
        size_t const got = zfi_readbuf(ft, buf.data(), want);
        sum += gsrt_sum(ft, buf.data(), got);
        words -= got / 2;
        // A short read means end of data or an error. Without this exit, a header claiming more
        // words than the file has would loop forever.
        if (got < want)
            break;
    }
    return static_cast<uint16_t>(sum);
}

int gsrt_startread(zef_format_t *ft) noexcept
{
    uint32_t words = 0;
    zfi_readdw(ft, &words); // a short file fails below
    uint64_t samples = 0;
    // The length counts the header's own 256 words, and the readable encodings use one byte per
    // sample: 4256 words give 8512 - 512 = 8000 samples.
    if (words >= gsrt_header_size / 2)
        samples = uint64_t{words} * 2 - gsrt_header_size;
    else if (words)
        zfi::warn(gsrt_source, "`%s': header gives a file shorter than its header; length unknown",
                  ft->filename);
    // The two length words are already consumed, so the rest is words - 2, which must not wrap
    // below zero. A length of 0, as left by an unseekable write, skips the check.
    if (words > 1 && ft->seekable) {
        unsigned const sum = (words >> 16) + (words & 0xFFFF) + gsrt_sum_from_here(ft, words - 2);
        // Summing ran through the audio, so go back to just after the length, where the unchecked
        // path already stands.
        if (zfi_seeki(ft, 4, SEEK_SET))
            return ZEF_EOF;
        if (static_cast<uint16_t>(sum))
            zfi::warn(gsrt_source, "invalid checksum in input file %s", ft->filename);
    }
    char name[16];
    uint16_t code;
    // Skips the checksum and date fields up to offset 16, where the name starts.
    if (zfi_skipbytes(ft, 12) || zfi_readchars(ft, name, 16))
        return ZEF_EOF;
    if (std::memcmp(name, "ring.bin", 8))
        return zfi::fail(ft, ZEF_EHDR, "gsrt: invalid file name in header");
    if (zfi_readw(ft, &code))
        return ZEF_EOF;
    zef_encoding_t encoding = ZEF_ENCODING_UNKNOWN;
    unsigned bits = 0;
    bool readable = false;
    for (auto const &c : gsrt_codes)
        if (c.code == code) {
            if (c.encoding == ZEF_ENCODING_UNKNOWN)
                zfi::report(gsrt_source, "unsupported encoding: %s", c.name);
            encoding = c.encoding;
            bits = c.bits;
            readable = c.readable;
            break;
        }
    // Also reached by codes absent from the table. Dropping the read function keeps raw reading
    // away from data it cannot decode.
    if (!readable)
        ft->handler.read = nullptr;
    // 4 + 12 + 16 + 2 = 34 bytes are consumed by now; the audio starts at 512.
    if (zfi_skipbytes(ft, gsrt_header_size - 34))
        return ZEF_EOF;
    return zfi_check_read_params(ft, 1, 8000, encoding, bits, samples, true);
}

void gsrt_put16(zef_format_t const *ft, uint8_t *at, unsigned v)
{
    bool const big = gsrt_big(ft);
    at[big ? 0 : 1] = static_cast<uint8_t>(v >> 8);
    at[big ? 1 : 0] = static_cast<uint8_t>(v);
}

// The header with length 0 and a checksum that makes its words sum to 0.
int gsrt_startwrite(zef_format_t *ft) noexcept
{
    // 0xFFFF marks that no row has matched yet, so the first match is kept.
    unsigned code = 0xFFFF;
    for (auto const &c : gsrt_codes)
        if (code == 0xFFFF && c.encoding == ft->encoding.encoding &&
            c.bits == ft->encoding.bits_per_sample)
            code = c.code;
    // Repeatable output uses time 0 in UTC, so neither the clock nor the time zone alters the
    // header.
    std::time_t const now = zef_get_globals()->repeatable ? 0 : std::time(nullptr);
    std::tm t{};
    if (zef_get_globals()->repeatable)
        gmtime_r(&now, &t);
    else
        localtime_r(&now, &t);
    uint8_t h[gsrt_header_size] = {};
    gsrt_put16(ft, h + 6, 0x0100); // 0x01000000 as two words
    gsrt_put16(ft, h + 8, 0);
    gsrt_put16(ft, h + 10, static_cast<unsigned>(t.tm_year + 1900) & 0xFFFF);
    h[12] = static_cast<uint8_t>(t.tm_mon + 1);
    h[13] = static_cast<uint8_t>(t.tm_mday);
    h[14] = static_cast<uint8_t>(t.tm_hour);
    h[15] = static_cast<uint8_t>(t.tm_min);
    std::memcpy(h + 16, "ring.bin", 8);
    gsrt_put16(ft, h + 32, code);
    // Must come after every other field is set, while the checksum field itself is still 0. If the
    // other words sum to 0x1234, this stores 0xEDCC.
    gsrt_put16(ft, h + 4, static_cast<uint16_t>(-gsrt_sum(ft, h, sizeof h)));
    return zfi_writebuf(ft, h, sizeof h) == sizeof h ? ZEF_SUCCESS : ZEF_EOF;
}

size_t gsrt_write(zef_format_t *ft, zef_sample_t const *buf, size_t len) noexcept
{
    // The limit includes the header: at offset 512 there is room for 65024 one-byte samples. Past
    // the limit room is 0 rather than a wrapped huge number.
    uint64_t const room = ft->tell_off < gsrt_max_size ? gsrt_max_size - ft->tell_off : 0;
    if (len > room) {
        zfi::warn(gsrt_source, "audio truncated");
        len = static_cast<size_t>(room);
    }
    return zfi_rawwrite(ft, buf, len);
}

// Pads to a whole word, then sets the length and a checksum that makes the
// words of the whole file sum to 0.
int gsrt_stopwrite(zef_format_t *ft) noexcept
{
    // Lengths and sums are in whole words, so an odd byte could not be represented in either.
    if (ft->tell_off & 1)
        zfi_writeb(ft, 0);
    // Taken before the seeks below move the position.
    uint64_t const size = zfi_tell(ft);
    uint16_t old;
    // The old checksum and the audio are read back, so the output must be readable as well as
    // seekable. On failure the header keeps length 0 and closing still succeeds.
    if (!ft->seekable || zfi_seeki(ft, 4, SEEK_SET) || zfi_readw(ft, &old) ||
        zfi_seeki(ft, gsrt_header_size, SEEK_SET)) {
        zfi::warn(gsrt_source,
                  "can't seek in output file `%s'; length in file header will be unspecified",
                  ft->filename);
        return ZEF_SUCCESS;
    }
    auto const words = static_cast<uint32_t>(size / 2);
    unsigned const data = gsrt_sum_from_here(ft, (size - gsrt_header_size) / 2);
    // The header summed to 0 with length 0, so its words other than the checksum sum to -old. With
    // old 0xEDCC, 0x1100 words and a data sum of 0x0100, the new checksum is 0xEDCC - 0x1200 =
    // 0xDBCC.
    auto const sum = static_cast<uint16_t>(-((words & 0xFFFF) + (words >> 16) - old + data));
    // Length and checksum are adjacent at offsets 0 and 4, so one seek serves both writes.
    if (zfi_seeki(ft, 0, SEEK_SET) || zfi_writedw(ft, words) || zfi_writew(ft, sum))
        zfi::warn(gsrt_source,
                  "can't seek in output file `%s'; length in file header will be unspecified",
                  ft->filename);
    return ZEF_SUCCESS;
}

char const *const gsrt_names[] = {"gsrt", nullptr};
// clang-format off
unsigned const gsrt_write_formats[] = {
    ZEF_ENCODING_ALAW, 8, 0,
    ZEF_ENCODING_ULAW, 8, 0,
    0};
// clang-format on
zef_rate_t const gsrt_write_rates[] = {8000, 0};

zef_format_handler_t const gsrt_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Grandstream ring tone",
    .names = gsrt_names,
    .flags = ZEF_FILE_FIXED_ENDIAN | ZEF_FILE_BIG_ENDIAN | ZEF_FILE_MONO,
    .startread = gsrt_startread,
    .read = zfi_rawread,
    .startwrite = gsrt_startwrite,
    .write = gsrt_write,
    .stopwrite = gsrt_stopwrite,
    .seek = zfi_rawseek,
    .write_formats = gsrt_write_formats,
    .write_rates = gsrt_write_rates,
};

} // namespace

zef_format_handler_t const *zfi_gsrt_format_fn(void) { return &gsrt_handler; }
