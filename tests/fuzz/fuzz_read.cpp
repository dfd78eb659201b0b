// Reads arbitrary bytes as a file of some type: the first byte picks one of
// the registry's readable handlers (so every handler is covered as it is
// added), the second shapes the caller's signal and encoding, the rest is
// the file. Every sample is read in small blocks, up to a bound, then the
// stream is closed. Devices and handlers that do their own I/O are left out.
#include "zfi.h"

#include <cstdint>
#include <vector>

namespace {

std::vector<zef_format_handler_t const *> const &readable_handlers()
{
    static std::vector<zef_format_handler_t const *> const handlers = [] {
        std::vector<zef_format_handler_t const *> v;
        for (zef_format_tab_t const *t = zef_get_format_fns(); t->fn; ++t) {
            zef_format_handler_t const *h = t->fn();
            if ((h->startread || h->read) && !(h->flags & (ZEF_FILE_DEVICE | ZEF_FILE_OWN_IO)))
                v.push_back(h);
        }
        return v;
    }();
    return handlers;
}

// Encodings and sizes a user might give, for the handlers that take them.
struct user_encoding {
    zef_encoding_t encoding;
    unsigned bits;
} const user_encodings[] = {
    {ZEF_ENCODING_SIGNED, 16}, {ZEF_ENCODING_UNSIGNED, 8}, {ZEF_ENCODING_SIGNED, 24},
    {ZEF_ENCODING_FLOAT, 32},  {ZEF_ENCODING_FLOAT, 64},   {ZEF_ENCODING_ULAW, 8},
    {ZEF_ENCODING_ALAW, 8},    {ZEF_ENCODING_SIGNED, 12},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
    static bool const quiet = [] {
        zef_get_globals()->message_handler = nullptr;
        zef_init();
        return true;
    }();
    (void)quiet;
    auto const &handlers = readable_handlers();
    if (size < 3 || handlers.empty())
        return 0;
    zef_format_handler_t const *h = handlers[data[0] % handlers.size()];
    uint8_t const shape = data[1];

    // bits 0-1: channels 0..3 (0 = unspecified); bit 2: rate given;
    // bit 3: encoding given, chosen by bits 4-6; bit 7: reversed bytes.
    zef_signalinfo_t signal{};
    signal.channels = shape & 3u;
    signal.rate = (shape & 4u) ? 8000 : 0;
    zef_encodinginfo_t encoding{};
    zef_init_encodinginfo(&encoding);
    if (shape & 8u) {
        auto const &e = user_encodings[(shape >> 4) & 7u];
        encoding.encoding = e.encoding;
        encoding.bits_per_sample = e.bits;
    }
    if (shape & 0x80u)
        encoding.reverse_bytes = ZEF_OPTION_YES;

    std::vector<uint8_t> file(data + 2, data + size);
    zef_format_t *ft = zef_open_mem_read(file.data(), file.size(), &signal, &encoding, h->names[0]);
    if (!ft)
        return 0;
    zef_sample_t block[97];
    size_t total = 0;
    for (size_t n; total < (size_t{1} << 18) && (n = zef_read(ft, block, 97)) > 0;)
        total += n;
    if (ft->seekable && h->seek && zef_seek(ft, 1, ZEF_SEEK_SET) == ZEF_SUCCESS)
        zef_read(ft, block, 97);
    zef_close(ft);
    return 0;
}
