// Reads arbitrary bytes from memory as a file of one type, the handler named
// when this source is compiled (ZFI_FUZZ_FORMAT, its principal name): the
// build makes one target fuzz_read_<name> per registered handler, whose
// corpus is corpus/read/<name>/. A handler that cannot read a memory stream
// (a device, the null file) has nothing to fuzz: every input returns at once.
//
// The first two bytes are the caller's request, the rest is the file; every
// sample is read in blocks of a size the request picks, up to a bound, with
// a seek part-way if asked, then the stream is closed. Every message is
// formatted, so that a wrong argument list shows up under the sanitizers.
//
// Byte 0, the shape:
//   bits 0-1  channels 0..3 (0 = as the file says)
//   bit 2     ignore the header's length
//   bit 3     ask for signed 16-bit (with bit 7: MS rather than IMA ADPCM)
//   bits 4-5  block size 16, 128, 1024 or 8192 samples
//   bit 6     seek to half of what was read after the first block, and
//             after the end back to the second sample for one more block
//   bit 7     ask for a 4-bit block codec (IMA, or MS with bit 3) which the
//             file need not hold: the open must refuse what it cannot read
// Byte 1, more of the request:
//   bits 0-3  an encoding and size in place of byte 0's (0 = byte 0's);
//             see user_encodings below
//   bit 4     the rate given (8000 Hz)
//   bit 5     reversed bytes; bit 6 reversed nibbles; bit 7 reversed bits
#include "zfi.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#ifndef ZFI_FUZZ_FORMAT
#error "ZFI_FUZZ_FORMAT names the handler this target reads with"
#endif

namespace {

void fuzz_read_printer(unsigned, char const *, char const *fmt, va_list ap)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, ap);
}

// The handler, when it reads memory streams.
zef_format_handler_t const *reading_handler()
{
    for (zef_format_tab_t const *t = zef_get_format_fns(); t->fn; ++t) {
        zef_format_handler_t const *h = t->fn();
        if (!std::strcmp(h->names[0], ZFI_FUZZ_FORMAT))
            return (h->startread || h->read) && !(h->flags & (ZEF_FILE_DEVICE | ZEF_FILE_OWN_IO))
                       ? h
                       : nullptr;
    }
    return nullptr;
}

// Encodings and sizes a user might give (byte 1, bits 0-3; 0 is none).
struct user_encoding {
    zef_encoding_t encoding;
    unsigned bits;
} const user_encodings[16] = {
    {ZEF_ENCODING_UNKNOWN, 0},   {ZEF_ENCODING_SIGNED, 8},    {ZEF_ENCODING_UNSIGNED, 8},
    {ZEF_ENCODING_SIGNED, 16},   {ZEF_ENCODING_SIGNED, 24},   {ZEF_ENCODING_SIGNED, 32},
    {ZEF_ENCODING_UNSIGNED, 16}, {ZEF_ENCODING_FLOAT, 32},    {ZEF_ENCODING_FLOAT, 64},
    {ZEF_ENCODING_ULAW, 8},      {ZEF_ENCODING_ALAW, 8},      {ZEF_ENCODING_SIGNED, 12},
    {ZEF_ENCODING_IMA_ADPCM, 4}, {ZEF_ENCODING_OKI_ADPCM, 4}, {ZEF_ENCODING_GSM, 0},
    {ZEF_ENCODING_G721, 4},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
    static zef_format_handler_t const *const handler = [] {
        zef_init();
        zef_get_globals()->message_handler = fuzz_read_printer;
        return reading_handler();
    }();
    if (!handler || size < 2)
        return 0;
    uint8_t const shape = data[0], request = data[1];

    zef_signalinfo_t signal{};
    signal.channels = shape & 3u;
    if (shape & 4u)
        signal.length = ZEF_IGNORE_LENGTH;
    if (request & 0x10u)
        signal.rate = 8000;
    zef_encodinginfo_t encoding{};
    zef_init_encodinginfo(&encoding);
    if (shape & 0x80u) {
        encoding.encoding = (shape & 8u) ? ZEF_ENCODING_MS_ADPCM : ZEF_ENCODING_IMA_ADPCM;
        encoding.bits_per_sample = 4;
    } else if (shape & 8u) {
        encoding.encoding = ZEF_ENCODING_SIGNED;
        encoding.bits_per_sample = 16;
    }
    if (auto const &e = user_encodings[request & 15u]; e.encoding != ZEF_ENCODING_UNKNOWN) {
        encoding.encoding = e.encoding;
        encoding.bits_per_sample = e.bits;
    }
    if (request & 0x20u)
        encoding.reverse_bytes = ZEF_OPTION_YES;
    if (request & 0x40u)
        encoding.reverse_nibbles = ZEF_OPTION_YES;
    if (request & 0x80u)
        encoding.reverse_bits = ZEF_OPTION_YES;

    size_t const block = size_t{1} << (4 + 3 * ((shape >> 4) & 3u));
    std::vector<uint8_t> file(data + 2, data + size); // the layer wants a writable buffer
    zef_format_t *ft =
        zef_open_mem_read(file.data(), file.size(), &signal, &encoding, handler->names[0]);
    if (!ft)
        return 0;
    std::vector<zef_sample_t> buf(block);
    size_t total = 0;
    bool sought = false;
    while (total < (size_t{1} << 20)) {
        size_t const n = zef_read(ft, buf.data(), buf.size());
        if (!n)
            break;
        total += n;
        if (!sought && (shape & 0x40u)) {
            sought = true;
            zef_seek(ft, total / 2, ZEF_SEEK_SET);
        }
    }
    if (sought && zef_seek(ft, 1, ZEF_SEEK_SET) == ZEF_SUCCESS) // back again from the end
        zef_read(ft, buf.data(), buf.size());
    zef_close(ft);
    return 0;
}
