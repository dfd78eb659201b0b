// wav_convert IN OUT ENCODING BITS: copies a file through libzef's format
// layer (read, convert, write; no effects) into the given encoding, for
// bench/wav_bench.sh. ENCODING: signed, float, ima, ms, ulaw, alaw, gsm.
#include "zef.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: wav_convert IN OUT ENCODING BITS\n");
        return 1;
    }
    struct {
        char const *name;
        zef_encoding_t encoding;
    } const names[] = {{"signed", ZEF_ENCODING_SIGNED}, {"float", ZEF_ENCODING_FLOAT},
                       {"ima", ZEF_ENCODING_IMA_ADPCM}, {"ms", ZEF_ENCODING_MS_ADPCM},
                       {"ulaw", ZEF_ENCODING_ULAW},     {"alaw", ZEF_ENCODING_ALAW},
                       {"gsm", ZEF_ENCODING_GSM}};
    zef_encodinginfo_t enc{};
    zef_init_encodinginfo(&enc);
    for (auto const &n : names)
        if (!std::strcmp(argv[3], n.name))
            enc.encoding = n.encoding;
    enc.bits_per_sample = static_cast<unsigned>(std::atoi(argv[4]));
    zef_init();
    zef_format_t *in = zef_open_read(argv[1], nullptr, nullptr, nullptr);
    if (!in)
        return 2;
    zef_signalinfo_t sig = in->signal;
    sig.precision = 32;
    zef_format_t *out = zef_open_write(argv[2], &sig, &enc, nullptr, nullptr, nullptr);
    if (!out)
        return 2;
    std::vector<zef_sample_t> buf(zef_get_globals()->bufsiz * in->signal.channels);
    for (size_t n; (n = zef_read(in, buf.data(), buf.size())) != 0;)
        if (zef_write(out, buf.data(), n) != n)
            return 3;
    int const r = zef_close(out);
    zef_close(in);
    zef_quit();
    return r == ZEF_SUCCESS ? 0 : 3;
}
