// aiff.cpp: AIFF and uncompressed AIFF-C files (also 32/64-bit float and the
// little-endian "sowt" form). One reader for both; the AIFF writer stores
// comments, loop markers and instrument data, the AIFF-C writer plain or
// float data. Integers are big-endian; the rate is an 80-bit extended float.
#include "zfi.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// Reads and writes chunked FORM files of type AIFF and AIFC. On reading, aiff_startread checks the
// FORM header, aiff_read_chunks dispatches the chunks to readers that fill one shared aiff_header,
// and only then is the sound data positioned and the stream given its parameters and loops; the
// samples themselves pass through zfi_rawread. On writing, aiff_start puts out a header with a
// placeholder length, and aiff_stop goes back to the start and writes it again with the real one.
// The output must therefore be seekable, and the header must come out equally long both times.
char const *const source = "aiff";

// A MARK chunk can announce up to 65535 markers; those past this limit are skipped as plain bytes.
constexpr size_t aiff_max_markers = 32;
// Limits the name shown in the debug line only, since aiff_marker doesn't keep names.
constexpr size_t aiff_max_marker_name = 39;
// Text kept from one ANNO, AUTH, NAME or "(c) " chunk; the rest is read
// through, so a size beyond the file costs no allocation.
constexpr size_t aiff_max_text = 1 << 16;
// The largest value of the 16-bit length field in a COMT comment. The reader holds the joined
// texts to it, and the writer stays one below it to leave room for padding.
constexpr size_t aiff_max_comment = 65535;
// Seconds from 1904 (the Macintosh epoch) to 1970.
constexpr uint32_t aiff_epoch_offset = 2082844800u;

// ---- 80-bit extended numbers -------------------------------------------------

double aiff_from_extended(uint8_t const b[10])
{
    // Two bytes hold the sign and a 15-bit exponent biased by 16383, the other eight a significand
    // whose integer bit is stored explicitly. The bytes 40 0E AC 44 and six zeros give exponent
    // 16398 and hi 0xAC440000; hi is scaled by 2^(16398 - 16383 - 31) = 2^-16, which yields 44100.
    // The low half weighs 2^32 less, hence 63 in place of 31.
    unsigned const exponent = (b[0] & 0x7Fu) << 8 | b[1];
    uint32_t hi = 0, lo = 0;
    for (int i = 0; i < 4; ++i) {
        hi = hi << 8 | b[2 + i];
        lo = lo << 8 | b[6 + i];
    }
    // An exponent of all ones gives infinity whatever the significand holds, and the sign is
    // applied last, so it also reaches zero and infinity.
    double value;
    if (exponent == 0 && hi == 0 && lo == 0)
        value = 0;
    else if (exponent == 0x7FFF)
        value = HUGE_VAL;
    else
        value = std::ldexp(hi, static_cast<int>(exponent) - 16383 - 31) +
                std::ldexp(lo, static_cast<int>(exponent) - 16383 - 63);
    return b[0] & 0x80 ? -value : value;
}

// The inverse of aiff_from_extended. For 44100, frexp gives e = 16, so the biased exponent is
// 16398 (0x400E) and the significand starts with AC44. Infinity and NaN both end as exponent
// 0x7FFF with a zero significand.
void aiff_to_extended(double x, uint8_t b[10])
{
    std::memset(b, 0, 10);
    unsigned sign = 0;
    // signbit also catches a negative zero, which a comparison with 0 would miss. From here on x
    // is the magnitude.
    if (std::signbit(x)) {
        sign = 0x8000;
        x = -x;
    }
    unsigned exponent = 0;
    uint64_t mantissa = 0;
    if (x == 0) {
        exponent = 0;
    } else if (!std::isfinite(x)) {
        exponent = 0x7FFF;
    } else {
        int e;
        double const f = std::frexp(x, &e); // x = f * 2^e, 0.5 <= f < 1
        // frexp's fraction lies in [0.5, 1) but the format's significand in [1, 2), so the stored
        // exponent is one less than e.
        int const biased = e - 1 + 16383;
        if (biased > 0x7FFE) {
            exponent = 0x7FFF;
        } else if (biased <= 0) { // below the normal range: shifted significand
            exponent = 0;
            mantissa = static_cast<uint64_t>(std::ldexp(f, 64 + biased - 1));
        } else {
            exponent = static_cast<unsigned>(biased);
            // As f is below 1 the product fits 64 bits, and as f is at least 0.5 the top bit is
            // set, which is the explicit integer bit a normal number needs.
            mantissa = static_cast<uint64_t>(std::ldexp(f, 64));
        }
    }
    exponent |= sign;
    b[0] = static_cast<uint8_t>(exponent >> 8);
    b[1] = static_cast<uint8_t>(exponent);
    for (int i = 0; i < 8; ++i)
        b[2 + i] = static_cast<uint8_t>(mantissa >> (56 - 8 * i));
    zfi::debug(source, "converted %g to %o %o %o %o %o %o %o %o %o %o", x, b[0], b[1], b[2], b[3],
               b[4], b[5], b[6], b[7], b[8], b[9]);
}

// ---- Reading -------------------------------------------------------------------

struct aiff_marker {
    uint16_t id;
    uint32_t position;
};

// begin and end are marker ids, not sample positions; aiff_set_loops looks them up. Mode 0 stands
// for no loop.
struct aiff_loop {
    uint16_t mode, begin, end;
};

// What the chunks before the sound data said.
struct aiff_header {
    // While this stays false, aiff_startread takes the sample parameters from the stream's own
    // settings instead of from here.
    bool comm = false;
    uint16_t channels = 0, bits = 0;
    double rate = 0;
    zef_encoding_t encoding = ZEF_ENCODING_SIGNED;
    // Set for "sowt": the samples are little-endian, while the chunk fields stay big-endian.
    bool swapped = false;

    bool ssnd = false;
    // The position right after the SSND fields, before the offset is applied. It stays 0 on a
    // pipe, where the input already stands there.
    uint64_t data_position = 0;
    // data_size leaves out the eight bytes of the offset and block size fields but still includes
    // the bytes that the offset skips.
    uint32_t data_size = 0, offset = 0, block_size = 0;

    // True once MARK gives a nonzero count, even if no complete marker follows, so markers can be
    // empty all the same.
    bool markers_found = false;
    std::vector<aiff_marker> markers;
    bool inst = false;
    int8_t base_note = 0, low_note = 0, high_note = 0;
    aiff_loop sustain{}, release{};
};

bool aiff_at_end(zef_format_t *ft) { return zfi_eof(ft) != 0; }

// Moves forward n bytes; false at the end of input.
bool aiff_skip(zef_format_t *ft, uint64_t n)
{
    return n == 0 || zfi_seeki(ft, static_cast<int64_t>(n), SEEK_CUR) == 0;
}

// Fills the format fields of h. The frame count is read only to move past it, as the stream's
// length is worked out from the SSND size. An 18-byte chunk is plain AIFF and ends there; a longer
// one carries a compression type, which can change the encoding or the byte order.
int aiff_read_comm(zef_format_t *ft, aiff_header &h)
{
    uint32_t size, frames;
    uint16_t channels, bits;
    uint8_t rate[10];
    if (zfi_readdw(ft, &size))
        return ZEF_EOF;
    // 18 bytes of fields, then (AIFF-C) a 4-byte compression type.
    if (size < 18 || (size > 18 && size < 22))
        return zfi::fail(ft, ZEF_EHDR, "AIFF `COMM' chunk size %u is invalid", size);
    if (zfi_readw(ft, &channels) || zfi_readdw(ft, &frames) || zfi_readw(ft, &bits))
        return ZEF_EOF;
    h.comm = true;
    h.channels = channels;
    h.bits = bits;
    if (zfi_readchars(ft, reinterpret_cast<char *>(rate), 10)) {
        zfi_fail_errno(ft, ZEF_EOF, "EOF while reading IEEE extended number");
        h.rate = -1;
    } else {
        h.rate = aiff_from_extended(rate);
    }
    if (size == 18)
        return ZEF_SUCCESS;
    char type[5] = {};
    if (zfi_readchars(ft, type, 4))
        return ZEF_EOF;
    if (!std::strcmp(type, "sowt")) {
        h.swapped = true;
    } else if (!std::strcmp(type, "fl32") || !std::strcmp(type, "FL32")) {
        if (bits != 32)
            return zfi::fail(ft, ZEF_EHDR,
                             "Sample size of %u is not consistent with `fl32' compression type",
                             bits);
        h.encoding = ZEF_ENCODING_FLOAT;
    } else if (!std::strcmp(type, "fl64") || !std::strcmp(type, "FL64")) {
        if (bits != 64)
            return zfi::fail(ft, ZEF_EHDR,
                             "Sample size of %u is not consistent with `fl64' compression type",
                             bits);
        h.encoding = ZEF_ENCODING_FLOAT;
    } else if (std::strcmp(type, "NONE") && std::strcmp(type, "twos")) {
        return zfi::fail(ft, ZEF_EHDR, "Unsupported AIFC compression type `%s'", type);
    }
    // The size check above leaves at least 22 here, so the subtraction can't wrap. What remains is
    // the compression name, plus a pad byte when the size is odd: a size of 37 skips 15 + 1 bytes.
    aiff_skip(ft, uint64_t{size} - 22 + (size & 1));
    return ZEF_SUCCESS;
}

// Returns ZEF_SUCCESS with stop set when the sound data follows on a pipe.
int aiff_read_ssnd(zef_format_t *ft, aiff_header &h, bool &stop)
{
    uint32_t size;
    if (zfi_readdw(ft, &size))
        return ZEF_EOF;
    if (size < 8)
        return zfi::fail(ft, ZEF_EHDR, "AIFF `SSND' chunk size %u is invalid", size);
    if (zfi_readdw(ft, &h.offset) || zfi_readdw(ft, &h.block_size))
        return ZEF_EOF;
    // The eight bytes are the two fields just read, and the check above keeps the subtraction from
    // wrapping. The test that follows guarantees offset <= data_size, on which the sample count in
    // aiff_startread relies.
    h.data_size = size - 8;
    if (h.offset > h.data_size)
        return zfi::fail(ft, ZEF_EHDR, "AIFF `SSND' offset %u is past its %u bytes of data",
                         h.offset, h.data_size);
    h.ssnd = true;
    // A pipe can't come back to the sound data, so the scan stops on its first byte and
    // aiff_stopread deals with what follows. A seekable file notes the position and moves past the
    // data, so that MARK and INST are found even after it.
    if (!ft->seekable) {
        stop = true;
        return ZEF_SUCCESS;
    }
    h.data_position = zfi_tell(ft);
    aiff_skip(ft, uint64_t{h.data_size} + (h.data_size & 1));
    return ZEF_SUCCESS;
}

// Counts size down with every field read, so a marker count that promises more than the chunk
// holds ends the loop instead of running into the next chunk. A marker that breaks off before its
// name isn't kept.
int aiff_read_mark(zef_format_t *ft, aiff_header &h)
{
    uint32_t size;
    if (zfi_readdw(ft, &size))
        return ZEF_EOF;
    uint16_t count = 0;
    if (size >= 2) {
        if (zfi_readw(ft, &count))
            return ZEF_EOF;
        size -= 2;
    }
    h.markers.clear();
    h.markers_found = count != 0;
    size_t const kept = std::min<size_t>(count, aiff_max_markers);
    for (size_t i = 0; i < kept && size; ++i) {
        if (size < 6)
            break;
        aiff_marker m;
        uint8_t name_len;
        if (zfi_readw(ft, &m.id) || zfi_readdw(ft, &m.position))
            return ZEF_EOF;
        size -= 6;
        if (!size || zfi_readb(ft, &name_len))
            break;
        size -= 1;
        uint32_t const len = std::min<uint32_t>(name_len, size);
        // The length comes from one byte, so it is 255 at most and leaves room for the terminator
        // set below.
        char name[256];
        if (zfi_readchars(ft, name, len))
            return ZEF_EOF;
        size -= len;
        name[std::min<size_t>(len, aiff_max_marker_name)] = 0;
        if (len % 2 == 0 && size) { // count byte plus text is odd: a pad byte follows
            uint8_t pad;
            if (zfi_readb(ft, &pad))
                return ZEF_EOF;
            size -= 1;
        }
        zfi::debug(source, "MARK %u at %u: \"%s\"", m.id, m.position, name);
        h.markers.push_back(m);
    }
    aiff_skip(ft, size); // some writers store a wrong MARK size
    return ZEF_SUCCESS;
}

int aiff_read_inst(zef_format_t *ft, aiff_header &h)
{
    uint32_t size;
    uint8_t b[20];
    if (zfi_readdw(ft, &size) || zfi_readchars(ft, reinterpret_cast<char *>(b), 20))
        return ZEF_EOF;
    // Joins two bytes as a big-endian number. The sustain loop fills bytes 8 to 13 and the release
    // loop 14 to 19, each as mode, begin and end; bytes 1 and 4 to 7 aren't used.
    auto word = [&](size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); };
    h.inst = true;
    h.base_note = static_cast<int8_t>(b[0]);
    h.low_note = static_cast<int8_t>(b[2]);
    h.high_note = static_cast<int8_t>(b[3]);
    h.sustain = {word(8), word(10), word(12)};
    h.release = {word(14), word(16), word(18)};
    if (size > 20)
        aiff_skip(ft, uint64_t{size} - 20 + (size & 1));
    return ZEF_SUCCESS;
}

// ANNO, AUTH, NAME and "(c) ": plain text of the chunk's size.
int aiff_read_text(zef_format_t *ft, char const *what, std::string &text)
{
    uint32_t size;
    if (zfi_readdw(ft, &size))
        return ZEF_EOF;
    char chunk[4096];
    // left includes the pad byte of an odd size, while text_part leaves it out: with size 5, left
    // and n are 6 and 5 bytes are kept. If the pad falls alone into the last piece, text_part is
    // 0. Reading goes on after the text is full, so that the input ends up at the next chunk.
    for (uint64_t left = uint64_t{size} + (size & 1); left;) {
        size_t const n = static_cast<size_t>(std::min<uint64_t>(left, sizeof chunk));
        if (zfi_readchars(ft, chunk, n))
            return zfi::fail(ft, ZEF_EOF, "AIFF: Unexpected EOF in %s header", what);
        size_t const text_part = static_cast<size_t>(std::min<uint64_t>(n, left - (size & 1)));
        if (text.size() < aiff_max_text)
            text.append(chunk, std::min(text_part, aiff_max_text - text.size()));
        left -= n;
    }
    // Ends the text at its first null byte, since it is handed on as a C string.
    text.resize(std::strlen(text.c_str()));
    zfi::debug(source, "%-10s   \"%s\"", what, text.c_str());
    return ZEF_SUCCESS;
}

// COMT: a count, then per comment a time stamp, a marker id, a length and
// the text; the texts are joined without separator, 65535 bytes at most.
int aiff_read_comt(zef_format_t *ft, std::string &text)
{
    char const *const what = "Comment:";
    uint32_t size;
    uint16_t count;
    if (zfi_readdw(ft, &size) || zfi_readw(ft, &count))
        return ZEF_EOF;
    // Adds up what the comments take so that leftover chunk bytes can be skipped; it starts at 2
    // for the count field. One comment of 5 bytes adds 8 + 5 + 1 pad = 14, which makes 16.
    uint64_t consumed = 2;
    for (unsigned i = 0; i < count; ++i) {
        uint32_t stamp;
        uint16_t marker, len;
        if (zfi_readdw(ft, &stamp) || zfi_readw(ft, &marker) || zfi_readw(ft, &len))
            return zfi::fail(ft, ZEF_EOF, "AIFF: Unexpected EOF in %s header", what);
        // Tested before the string grows, so the file's lengths can't push it past the limit.
        if (text.size() + len > aiff_max_comment)
            return zfi::fail(ft, ZEF_EOF, "AIFF: Comment too long in %s header", what);
        size_t const at = text.size();
        text.resize(at + len);
        if (zfi_readchars(ft, text.data() + at, len))
            return zfi::fail(ft, ZEF_EOF, "AIFF: Unexpected EOF in %s header", what);
        uint8_t pad;
        if (len & 1 && zfi_readb(ft, &pad))
            return zfi::fail(ft, ZEF_EOF, "AIFF: Unexpected EOF in %s header", what);
        consumed += 8 + len + (len & 1);
    }
    text.resize(std::strlen(text.c_str()));
    if (count)
        zfi::debug(source, "%-10s   \"%s\"", what, text.c_str());
    if (size > consumed)
        aiff_skip(ft, size - consumed);
    return ZEF_SUCCESS;
}

// Turns the markers and the instrument into the stream's loops and notes.
void aiff_set_loops(zef_format_t *ft, aiff_header const &h)
{
    // A loop names its ends by marker id, so markers and instrument are of use only together. If
    // either is missing, the stream's loops and notes are left untouched.
    if (h.markers_found && !h.inst) {
        zfi::debug(source, "Ignoring MARK chunk since no INSTR found.");
        return;
    }
    if (!h.inst)
        return;
    if (!h.markers_found) {
        zfi::debug(source, "Ignoring INSTR chunk since no MARK found.");
        return;
    }
    // Looks up a marker by id. Among duplicates the last one wins, an unknown id falls back to the
    // first marker, and with no markers the position is 0.
    auto position = [&](uint16_t id) -> uint64_t {
        size_t found = 0;
        for (size_t i = 0; i < h.markers.size(); ++i)
            if (h.markers[i].id == id)
                found = i;
        return h.markers.empty() ? 0 : h.markers[found].position;
    };
    zef_instrinfo_t &instr = ft->oob.instr;
    instr.nloops = 0;
    // An inactive loop takes no slot, so a lone release loop is stored as loop 0. Markers at 100
    // and 500 give start 100 and length 400; an end at or before the start gives length 0 instead
    // of wrapping. If both loops are active, loop_mode keeps the value from the release loop.
    for (aiff_loop const &l : {h.sustain, h.release}) {
        if (!l.mode)
            continue;
        zef_loopinfo_t &loop = ft->oob.loops[instr.nloops++];
        uint64_t const begin = position(l.begin), end = position(l.end);
        loop.start = begin;
        loop.length = end > begin ? end - begin : 0;
        loop.count = 1;
        loop.type = static_cast<uint8_t>(l.mode);
        instr.loop_mode = static_cast<uint8_t>(64 + l.mode);
    }
    instr.midi_note = h.base_note;
    instr.midi_low = h.low_note;
    instr.midi_high = h.high_note;

    if (instr.nloops) {
        zfi::report(source, "AIFF Loop markers:");
        for (unsigned i = 0; i < instr.nloops; ++i) {
            zef_loopinfo_t const &l = ft->oob.loops[i];
            if (!l.count)
                continue;
            char const *type = l.type == 1 ? "forward" : l.type == 2 ? "forward/backward" : "off";
            zfi::report(source, "Loop %d: start: %6lu end:   %6lu count: %6d type:  %s", i,
                        static_cast<unsigned long>(l.start),
                        static_cast<unsigned long>(l.start + l.length), l.count, type);
        }
    }
    zfi::report(source, "Unity MIDI Note: %d", instr.midi_note);
    zfi::report(source, "Low   MIDI Note: %d", instr.midi_low);
    zfi::report(source, "High  MIDI Note: %d", instr.midi_high);
}

// Reads the chunks up to the sound data (on a pipe) or all of them.
int aiff_read_chunks(zef_format_t *ft, aiff_header &h)
{
    for (;;) {
        // The fifth byte stays zero, which ends the id for strcmp and for the messages.
        char id[5] = {};
        // Too few bytes for another id is how the scan of a seekable file normally ends; it counts
        // as success only if SSND was met.
        if (zfi_readbuf(ft, id, 4) != 4) {
            if (!h.ssnd)
                return zfi::fail(ft, ZEF_EHDR, "Missing SSND chunk in AIFF file");
            return ZEF_SUCCESS;
        }
        int r = ZEF_SUCCESS;
        bool stop = false;
        std::string text;
        if (!std::strcmp(id, "COMM")) {
            r = aiff_read_comm(ft, h);
        } else if (!std::strcmp(id, "SSND")) {
            r = aiff_read_ssnd(ft, h, stop);
        } else if (!std::strcmp(id, "MARK")) {
            r = aiff_read_mark(ft, h);
        } else if (!std::strcmp(id, "INST")) {
            r = aiff_read_inst(ft, h);
        } else if (!std::strcmp(id, "APPL")) {
            uint32_t size;
            if (zfi_readdw(ft, &size) == 0)
                aiff_skip(ft, uint64_t{size} + (size & 1));
        } else if (!std::strcmp(id, "ALCH")) {
            // Here another 32-bit word comes before the size, so two have to be read before
            // skipping.
            uint32_t dropped, size;
            if (zfi_readdw(ft, &dropped) == 0 && zfi_readdw(ft, &size) == 0)
                aiff_skip(ft, size);
        } else if (!std::strcmp(id, "ANNO")) {
            r = aiff_read_text(ft, "Annotation:", text);
            if (r == ZEF_SUCCESS)
                zef_append_comments(&ft->oob.comments, text.c_str());
        } else if (!std::strcmp(id, "COMT")) {
            r = aiff_read_comt(ft, text);
            if (r == ZEF_SUCCESS)
                zef_append_comments(&ft->oob.comments, text.c_str());
        } else if (!std::strcmp(id, "AUTH")) {
            r = aiff_read_text(ft, "Author:", text);
        } else if (!std::strcmp(id, "NAME")) {
            r = aiff_read_text(ft, "Name:", text);
        } else if (!std::strcmp(id, "(c) ")) {
            r = aiff_read_text(ft, "Copyright:", text);
        } else {
            if (aiff_at_end(ft))
                return ZEF_SUCCESS;
            zfi::debug(source, "AIFFstartread: ignoring `%s' chunk", id);
            uint32_t size;
            // The break leaves the chunk loop, not just this branch, so the SSND check after the
            // loop decides the result.
            if (zfi_readdw(ft, &size))
                break;
            aiff_skip(ft, uint64_t{size} + (size & 1));
        }
        if (r != ZEF_SUCCESS)
            return r;
        if (stop || aiff_at_end(ft))
            break;
    }
    if (!h.ssnd)
        return zfi::fail(ft, ZEF_EHDR, "Missing SSND chunk in AIFF file");
    return ZEF_SUCCESS;
}

int aiff_startread(zef_format_t *ft) noexcept
{
    char magic[5] = {};
    // Read only to reach the type that follows; the scan goes by the chunks and the end of the
    // input, not by this size.
    uint32_t form_size;
    if (zfi_readchars(ft, magic, 4) || std::strcmp(magic, "FORM"))
        return zfi::fail(ft, ZEF_EHDR, "AIFF header does not begin with magic word `FORM'");
    if (zfi_readdw(ft, &form_size) || zfi_readchars(ft, magic, 4) ||
        (std::strcmp(magic, "AIFF") && std::strcmp(magic, "AIFC")))
        return zfi::fail(ft, ZEF_EHDR,
                         "AIFF `FORM' chunk does not specify `AIFF' or `AIFC' as type");

    aiff_header h;
    if (aiff_read_chunks(ft, h))
        return ZEF_EOF;
    // After the scan a seekable file stands beyond the last chunk and has to return to the data,
    // while a pipe is already there. From here both are in the same place, and skipping the offset
    // is a forward move that works for either.
    if (ft->seekable) {
        if (!h.data_position)
            return zfi::fail(ft, ZEF_EOF, "AIFF: no sound data on input file");
        if (zfi_seeki(ft, static_cast<int64_t>(h.data_position), SEEK_SET))
            return ZEF_EOF;
    }
    if (h.block_size)
        zfi::warn(source,
                  "AIFF header has invalid blocksize.  Ignoring but expect a premature EOF");
    if (!aiff_skip(ft, h.offset))
        return zfi::fail(ft, ft->error_code, "unexpected EOF while skipping AIFF offset");

    zef_encoding_t encoding = h.encoding;
    unsigned bits = 0, channels = 0;
    double rate = 0;
    if (h.comm) {
        channels = h.channels;
        rate = h.rate;
        // Sizes are rounded up to whole bytes, so a 12-bit file is read as 16-bit samples. 64 bits
        // are accepted only for float data.
        if (h.bits <= 8)
            bits = 8;
        else if (h.bits <= 16)
            bits = 16;
        else if (h.bits <= 24)
            bits = 24;
        else if (h.bits <= 32)
            bits = 32;
        else if (h.bits == 64 && encoding == ZEF_ENCODING_FLOAT)
            bits = 64;
        else
            return zfi::fail(ft, ZEF_EFMT, "unsupported sample size in AIFF header: %d", h.bits);
    } else {
        // With no COMM chunk the file doesn't describe its samples, so all four settings must be
        // given. Refusing a zero sample size here also keeps the division by bytes below from
        // dividing by zero.
        if (!ft->signal.channels || !ft->signal.rate || !ft->encoding.encoding ||
            !ft->encoding.bits_per_sample) {
            zfi::report(source, "You must specify # channels, sample rate, signed/unsigned,");
            zfi::report(source, "and 8/16 on the command line.");
            return zfi::fail(ft, ZEF_EFMT, "Bogus AIFF file: no COMM section.");
        }
        // The user's parameters describe the data.
        channels = ft->signal.channels;
        rate = ft->signal.rate;
        encoding = ft->encoding.encoding;
        bits = ft->encoding.bits_per_sample;
    }
    unsigned const bytes = (bits + 7) / 8;
    // Counts samples over all channels, not frames: 176400 bytes at 16 bits are 88200 samples,
    // which is 44100 stereo frames.
    uint64_t const samples = (uint64_t{h.data_size} - h.offset) / bytes;
    // This flips the setting instead of fixing it: the handler declares the format big-endian, so
    // little-endian samples need the opposite of whatever is in force.
    if (h.swapped)
        ft->encoding.reverse_bytes =
            ft->encoding.reverse_bytes == ZEF_OPTION_YES ? ZEF_OPTION_NO : ZEF_OPTION_YES;
    aiff_set_loops(ft, h);
    return zfi_check_read_params(ft, channels, rate, encoding, bits, samples, false);
}

// On a pipe the chunks after the sound data are read and dropped.
int aiff_stopread(zef_format_t *ft) noexcept
{
    // For a seekable file, aiff_startread has already gone through the chunks after the sound
    // data.
    if (ft->seekable)
        return ZEF_SUCCESS;
    while (!aiff_at_end(ft)) {
        char id[5] = {};
        uint32_t size;
        if (zfi_readbuf(ft, id, 4) != 4 || zfi_readdw(ft, &size))
            break;
        zfi::warn(source, "Ignoring AIFF tail chunk: `%s', %u bytes long", id, size);
        // The loops were set in aiff_startread, before the samples were read, so markers and
        // instrument data that arrive now can't reach the stream.
        if (!std::strcmp(id, "MARK") || !std::strcmp(id, "INST"))
            zfi::warn(source, "       You're stripping MIDI/loop info!");
        if (!aiff_skip(ft, size))
            break;
    }
    return ZEF_SUCCESS;
}

// ---- Writing -------------------------------------------------------------------

// A 32-bit size field: too large a value is written as 0xFFFFFFFF, once
// warned about.
struct aiff_size32 {
    char const *warning;
    bool warned = false;
    uint32_t operator()(uint64_t v)
    {
        if (v <= UINT32_MAX)
            return static_cast<uint32_t>(v);
        if (!warned)
            zfi::warn(source, "%s", warning);
        warned = true;
        return UINT32_MAX;
    }
};

// Returns true on failure, as does aiff_write_rate, so that writes can be chained with || and the
// first failure stops the rest.
bool aiff_write_id(zef_format_t *ft, char const *id) { return zfi_writebuf(ft, id, 4) != 4; }

bool aiff_write_rate(zef_format_t *ft, double rate)
{
    uint8_t b[10];
    aiff_to_extended(rate, b);
    return zfi_writebuf(ft, b, 10) != 10;
}

// Runs once from aiff_start and again from aiff_stop, the second time over the first header. The
// length depends on the comments and the number of loops but not on frames, so neither may change
// in between, or the new header would no longer end where the samples begin.
int aiff_write_header(zef_format_t *ft, uint64_t frames) noexcept
{
    unsigned const bits = ft->encoding.bits_per_sample;
    if (ft->encoding.encoding != ZEF_ENCODING_SIGNED ||
        (bits != 8 && bits != 16 && bits != 24 && bits != 32))
        return zfi::fail(ft, ZEF_EFMT, "unsupported output encoding/size for AIFF header");
    // The INST chunk has places for two loops, sustain and release; further ones aren't written.
    unsigned const nloops = std::min(ft->oob.instr.nloops, 2u);
    uint64_t const data = frames * (bits / 8) * ft->signal.channels;

    std::string text;
    bool const comments = zef_num_comments(ft->oob.comments) != 0;
    if (comments) {
        std::unique_ptr<char, decltype(&free)> all(zfi_cat_comments(ft->oob.comments), &free);
        text = all.get();
        // The length field is 16 bits and counts the padded text.
        if (text.size() > aiff_max_comment - 1) {
            zfi::warn(source, "comment text cut to %zu bytes for the AIFF `COMT' chunk",
                      aiff_max_comment - 1);
            text.resize(aiff_max_comment - 1);
        }
    }
    // Rounds up to an even length, 5 to 6 for example. The longest text left by the cut is 65534
    // bytes, already even, so the result fits the 16-bit field.
    size_t const padded = (text.size() + 1) & ~size_t{1};
    // The FORM size covers all that follows it: 4 bytes of type, 26 of COMM and 16 of SSND fields
    // make 46. Loops add 10 + 16 * nloops for MARK and 28 for INST. Comments add 8 bytes of chunk
    // header, 2 of count and 8 of fields besides the padded text. Any change to the writes below
    // has to be matched here.
    uint64_t header = 46;
    if (nloops)
        header += 16 * nloops + 38;
    if (comments)
        header += padded + 18;

    // One object serves the FORM size, the frame count and the SSND size, so together they give a
    // single warning.
    aiff_size32 size32{"file size too big for accurate AIFF header"};
    if (aiff_write_id(ft, "FORM") || zfi_writedw(ft, size32(header + data)) ||
        aiff_write_id(ft, "AIFF"))
        return ZEF_EOF;
    if (comments) {
        // In repeatable mode the stamp is fixed, so the clock doesn't make two otherwise equal
        // files differ.
        uint32_t const now =
            zef_get_globals()->repeatable ? 0 : static_cast<uint32_t>(std::time(nullptr));
        if (aiff_write_id(ft, "COMT") || zfi_writedw(ft, static_cast<unsigned>(padded + 10)) ||
            zfi_writew(ft, 1) || zfi_writedw(ft, now + aiff_epoch_offset) || zfi_writew(ft, 0) ||
            zfi_writew(ft, static_cast<unsigned>(padded)) ||
            zfi_writebuf(ft, text.data(), text.size()) != text.size() ||
            (text.size() & 1 && zfi_writeb(ft, ' ')))
            return ZEF_EOF;
    }
    if (aiff_write_id(ft, "COMM") || zfi_writedw(ft, 18) || zfi_writew(ft, ft->signal.channels) ||
        zfi_writedw(ft, size32(frames)) || zfi_writew(ft, bits) ||
        aiff_write_rate(ft, ft->signal.rate))
        return ZEF_EOF;
    if (nloops) {
        // Two markers a loop: its start and its end.
        if (aiff_write_id(ft, "MARK") || zfi_writedw(ft, 2 + 16 * nloops) ||
            zfi_writew(ft, 2 * nloops))
            return ZEF_EOF;
        aiff_size32 position{"loop position too big for an AIFF marker"};
        for (unsigned i = 0; i < nloops; ++i) {
            zef_loopinfo_t const &l = ft->oob.loops[i];
            // Loop i starts at marker i + 1 and ends at marker i + 3: ids 1 and 3 for the first
            // loop, 2 and 4 for the second. INST below refers to the same ids. The zero word after
            // each position is an empty name, a zero count byte and its pad, so a marker takes 8
            // bytes and a loop 16.
            if (zfi_writew(ft, i + 1) || zfi_writedw(ft, position(l.start)) || zfi_writew(ft, 0) ||
                zfi_writew(ft, i + 3) || zfi_writedw(ft, position(l.start + l.length)) ||
                zfi_writew(ft, 0))
                return ZEF_EOF;
        }
        zef_instrinfo_t const &in = ft->oob.instr;
        // Loop 0 becomes the sustain loop. Detune and gain are written as 0, and the velocity
        // range as 1 to 127.
        if (aiff_write_id(ft, "INST") || zfi_writedw(ft, 20) || zfi_writesb(ft, in.midi_note) ||
            zfi_writeb(ft, 0) || zfi_writesb(ft, in.midi_low) || zfi_writesb(ft, in.midi_high) ||
            zfi_writeb(ft, 1) || zfi_writeb(ft, 127) || zfi_writew(ft, 0) ||
            zfi_writew(ft, ft->oob.loops[0].type) || zfi_writew(ft, 1) || zfi_writew(ft, 3))
            return ZEF_EOF;
        // The release loop. With a single loop it is three zero words, and aiff_set_loops passes
        // over a loop of mode 0 on reading.
        if (nloops == 2
                ? zfi_writew(ft, ft->oob.loops[1].type) || zfi_writew(ft, 2) || zfi_writew(ft, 4)
                : zfi_writew(ft, 0) || zfi_writew(ft, 0) || zfi_writew(ft, 0))
            return ZEF_EOF;
    }
    if (aiff_write_id(ft, "SSND") || zfi_writedw(ft, size32(8 + data)) || zfi_writedw(ft, 0) ||
        zfi_writedw(ft, 0))
        return ZEF_EOF;
    return ZEF_SUCCESS;
}

struct aifc_type {
    char const *id;
    char const *name;
};

// Also called both at the start and at close. It writes no comments, markers or instrument data,
// so its length follows from the encoding alone.
int aifc_write_header(zef_format_t *ft, uint64_t frames) noexcept
{
    unsigned const bits = ft->encoding.bits_per_sample;
    aifc_type type{};
    if (ft->encoding.encoding == ZEF_ENCODING_SIGNED &&
        (bits == 8 || bits == 16 || bits == 24 || bits == 32))
        type = {"NONE", "not compressed"};
    else if (ft->encoding.encoding == ZEF_ENCODING_FLOAT && bits == 32)
        type = {"fl32", "32-bit floating point"};
    else if (ft->encoding.encoding == ZEF_ENCODING_FLOAT && bits == 64)
        type = {"fl64", "64-bit floating point"};
    else
        return zfi::fail(ft, ZEF_EFMT, "unsupported output encoding/size for AIFC header");
    size_t const name_len = std::strlen(type.name);
    // 22 bytes of fields, then the name with its count byte, padded to an even length. "not
    // compressed" has 14 characters, 15 with the count, so a pad byte makes the size 38; the float
    // names have 21 and need no pad, giving 44.
    size_t const comm_size = 22 + 1 + name_len + ((1 + name_len) & 1);
    // Counts what follows the FORM size: 12 bytes of FVER, 8 of COMM id and size, the COMM body,
    // and 20 for the AIFC type and the SSND fields. For "NONE" that is 78.
    uint64_t const header = 12 + 8 + comm_size + 20;
    uint64_t const data = frames * (bits / 8) * ft->signal.channels;
    aiff_size32 size32{"file size too big for accurate AIFC header"};
    if (aiff_write_id(ft, "FORM") || zfi_writedw(ft, size32(header + data)) ||
        aiff_write_id(ft, "AIFC") || aiff_write_id(ft, "FVER") || zfi_writedw(ft, 4) ||
        zfi_writedw(ft, 0xA2805140u) || aiff_write_id(ft, "COMM") ||
        zfi_writedw(ft, static_cast<unsigned>(comm_size)) || zfi_writew(ft, ft->signal.channels) ||
        zfi_writedw(ft, size32(frames)) || zfi_writew(ft, bits) ||
        aiff_write_rate(ft, ft->signal.rate) || aiff_write_id(ft, type.id) ||
        zfi_writeb(ft, static_cast<unsigned>(name_len)) ||
        zfi_writebuf(ft, type.name, name_len) != name_len ||
        (((1 + name_len) & 1) && zfi_writeb(ft, 0)) || aiff_write_id(ft, "SSND") ||
        zfi_writedw(ft, size32(8 + data)) || zfi_writedw(ft, 0) || zfi_writedw(ft, 0))
        return ZEF_EOF;
    return ZEF_SUCCESS;
}

using aiff_header_writer = int (*)(zef_format_t *, uint64_t);

int aiff_start(zef_format_t *ft, aiff_header_writer write_header)
{
    if (zfi_rawstart(ft, false, false, false, ZEF_ENCODING_UNKNOWN, 0))
        return ZEF_EOF;
    // The header field has 16 bits, which sets the upper limit. Zero must be refused as well,
    // because aiff_stop divides by the channel count.
    if (ft->signal.channels == 0 || ft->signal.channels > 65535)
        return zfi::fail(ft, ZEF_EFMT, "AIFF can't hold %u channels", ft->signal.channels);
    // For 16-bit stereo this is 4, and the placeholder becomes 0x7F000000 / 4 = 532676608 frames.
    // A frame size of 0 gives 0 frames instead of a division by zero.
    uint64_t const frame_bytes =
        uint64_t{(ft->encoding.bits_per_sample + 7) / 8} * ft->signal.channels;
    // A placeholder that keeps every size within 32 bits until close.
    return write_header(ft, frame_bytes ? 0x7F000000u / frame_bytes : 0);
}

// The pad byte must go out while the output still stands at the end of the samples, before the
// seek to the start. Five 8-bit mono samples need one, six don't. On a pipe this ends in an error,
// and the placeholder header stays in the output.
int aiff_stop(zef_format_t *ft, aiff_header_writer write_header, char const *rewind_text)
{
    // Chunks are padded to an even length (odd counts of 8- or 24-bit values).
    if (ft->olength * (ft->encoding.bits_per_sample / 8) % 2 && zfi_writeb(ft, 0))
        return ZEF_EOF;
    if (!ft->seekable)
        return zfi::fail(ft, ZEF_EOF, "Non-seekable file.");
    if (zfi_seeki(ft, 0, SEEK_SET))
        return zfi::fail(ft, ft->error_code, "%s", rewind_text);
    // olength counts samples over all channels, while the header wants frames.
    return write_header(ft, ft->olength / ft->signal.channels);
}

int aiff_startwrite(zef_format_t *ft) noexcept { return aiff_start(ft, aiff_write_header); }
int aiff_stopwrite(zef_format_t *ft) noexcept
{
    return aiff_stop(ft, aiff_write_header, "can't rewind output file to rewrite AIFF header");
}
int aifc_startwrite(zef_format_t *ft) noexcept { return aiff_start(ft, aifc_write_header); }
int aifc_stopwrite(zef_format_t *ft) noexcept
{
    return aiff_stop(ft, aifc_write_header, "can't rewind output file to rewrite AIFC header");
}

char const *const aiff_names[] = {"aiff", "aif", nullptr};
// Each group is an encoding, its sizes and a 0, and a further 0 ends the list. The entries have to
// agree with what the header writer accepts, or aiff_start fails on them.
unsigned const aiff_write_formats[] = {ZEF_ENCODING_SIGNED, 32, 24, 16, 8, 0, 0};
char const *const aifc_names[] = {"aifc", "aiffc", nullptr};
unsigned const aifc_write_formats[] = {ZEF_ENCODING_SIGNED, 32, 24, 16, 8, 0,
                                       ZEF_ENCODING_FLOAT,  32, 64, 0,  0};

// Builds both handlers around the same read functions, so either one opens AIFF and AIFF-C files
// alike; they differ only in names, description and writing.
constexpr zef_format_handler_t aiff_family(char const *description, char const *const *names,
                                           zef_format_handler_startwrite startwrite,
                                           zef_format_handler_stopwrite stopwrite,
                                           unsigned const *write_formats)
{
    return {
        .version_code = ZEF_LIB_VERSION_CODE,
        .description = description,
        .names = names,
        .flags = ZEF_FILE_FIXED_ENDIAN | ZEF_FILE_BIG_ENDIAN,
        .startread = aiff_startread,
        .read = zfi_rawread,
        .stopread = aiff_stopread,
        .startwrite = startwrite,
        .write = zfi_rawwrite,
        .stopwrite = stopwrite,
        .seek = zfi_rawseek,
        .write_formats = write_formats,
    };
}

zef_format_handler_t const aiff_handler =
    aiff_family("AIFF files used on Apple IIc/IIgs and SGI", aiff_names, aiff_startwrite,
                aiff_stopwrite, aiff_write_formats);
zef_format_handler_t const aifc_handler =
    aiff_family("AIFF-C (not compressed), defined in DAVIC 1.4 Part 9 Annex B", aifc_names,
                aifc_startwrite, aifc_stopwrite, aifc_write_formats);

} // namespace

// Both functions return a pointer to a constant with static storage, which the caller must not
// free.
zef_format_handler_t const *zfi_aiff_format_fn(void) { return &aiff_handler; }
zef_format_handler_t const *zfi_aifc_format_fn(void) { return &aifc_handler; }
