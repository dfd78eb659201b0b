// Reads arbitrary bytes as a WAV (or, built as fuzz_au, AU) file from memory. The first byte shapes the
// caller's request (channels, encoding, ignored length), the rest is the
// file; every sample is read in blocks of a size the byte also picks, up to
// a bound, with a seek part-way, then the stream is closed.
//
// Seeds in corpus/wav and corpus/au: a 0 byte followed by a short sine
// written by ffmpeg in each PCM, u-law, A-law, float, IMA, MS ADPCM, GSM,
// extensible and RF64 form (AU: each AU encoding and G.726 at 32 kbit/s),
// plus hand-made RIFX, LIST/cue, G.723, little-endian and DEC AU files.
#include "zfi.h"

#include <cstdint>
#include <vector>

#ifndef FUZZ_TYPE
#define FUZZ_TYPE "wav"
#endif

namespace {

int fuzz_format(uint8_t const *data, size_t size, char const *type)
{
    static bool const quiet = [] {
        zef_get_globals()->message_handler = nullptr;
        return true;
    }();
    (void)quiet;
    if (size < 2)
        return 0;
    uint8_t const shape = data[0];
    // bits 0-1: channels 0..3 (0 = as the file says); bit 2: ignore the
    // header's length; bit 3: ask for signed 16-bit; bits 4-5: block size;
    // bit 6: seek part-way; bit 7: ask for a 4-bit block codec instead (MS
    // ADPCM with bit 3, else IMA ADPCM), which the file need not hold.
    zef_signalinfo_t signal{};
    signal.channels = shape & 3u;
    if (shape & 4u)
        signal.length = ZEF_IGNORE_LENGTH;
    zef_encodinginfo_t encoding{};
    zef_init_encodinginfo(&encoding);
    if (shape & 0x80u) {
        encoding.encoding = (shape & 8u) ? ZEF_ENCODING_MS_ADPCM : ZEF_ENCODING_IMA_ADPCM;
        encoding.bits_per_sample = 4;
    } else if (shape & 8u) {
        encoding.encoding = ZEF_ENCODING_SIGNED;
        encoding.bits_per_sample = 16;
    }
    size_t const block = size_t{1} << (4 + 3 * ((shape >> 4) & 3u));
    std::vector<uint8_t> file(data + 1, data + size);
    zef_format_t *ft = zef_open_mem_read(file.data(), file.size(), &signal, &encoding, type);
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
    zef_close(ft);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
    return fuzz_format(data, size, FUZZ_TYPE);
}
