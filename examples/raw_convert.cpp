// raw_convert: converts one headerless sample file to another through
// libzef's public interface, as a program using the library would.
//
//   raw_convert IN INTYPE OUT OUTTYPE RATE CHANNELS
//
// INTYPE and OUTTYPE are file types such as s16, u8, f32, ul or al (any type
// the library can read or write). Exit status: 0 done, 1 usage, 2 a file
// could not be opened, 3 reading or writing failed.
#include "zef.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

char const usage_text[] = "usage: raw_convert IN INTYPE OUT OUTTYPE RATE CHANNELS\n";

struct stream_closer {
    void operator()(zef_format_t *ft) const { zef_close(ft); }
};
using stream_ptr = std::unique_ptr<zef_format_t, stream_closer>;

bool parse_rate(char const *text, double &rate)
{
    char *end = nullptr;
    errno = 0;
    rate = std::strtod(text, &end);
    return end != text && !*end && !errno && rate >= 1 && rate <= 1e9;
}

bool parse_channels(char const *text, unsigned &channels)
{
    char *end = nullptr;
    errno = 0;
    unsigned long const n = std::strtoul(text, &end, 10);
    if (end == text || *end || errno || *text == '-' || n < 1 || n > 4096)
        return false;
    channels = static_cast<unsigned>(n);
    return true;
}

int convert(char const *in_path, char const *in_type, char const *out_path, char const *out_type,
            double rate, unsigned channels)
{
    zef_signalinfo_t in_signal{};
    in_signal.rate = rate;
    in_signal.channels = channels;
    // The library prints why an open failed; add which file it was.
    stream_ptr in(zef_open_read(in_path, &in_signal, nullptr, in_type));
    if (!in) {
        std::fprintf(stderr, "raw_convert: can't read `%s' as %s\n", in_path, in_type);
        return 2;
    }
    stream_ptr out(zef_open_write(out_path, &in->signal, nullptr, out_type, nullptr, nullptr));
    if (!out) {
        std::fprintf(stderr, "raw_convert: can't write `%s' as %s\n", out_path, out_type);
        return 2;
    }

    size_t const block = 65536 - 65536 % channels;
    std::vector<zef_sample_t> buf(block);
    for (;;) {
        size_t const got = zef_read(in.get(), buf.data(), block);
        if (!got)
            break;
        if (zef_write(out.get(), buf.data(), got) != got) {
            std::fprintf(stderr, "raw_convert: error writing `%s': %s\n", out_path,
                         out->error_text);
            return 3;
        }
    }
    if (in->error_code) {
        std::fprintf(stderr, "raw_convert: error reading `%s': %s\n", in_path, in->error_text);
        return 3;
    }
    if (out->clips)
        std::fprintf(stderr, "raw_convert: `%s': %llu samples clipped\n", out_path,
                     static_cast<unsigned long long>(out->clips));
    if (zef_close(out.release()) != ZEF_SUCCESS) {
        std::fprintf(stderr, "raw_convert: error finishing `%s'\n", out_path);
        return 3;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 7) {
        std::fputs(usage_text, stderr);
        return 1;
    }
    double rate;
    unsigned channels;
    if (!parse_rate(argv[5], rate)) {
        std::fprintf(stderr, "raw_convert: bad rate `%s'\n%s", argv[5], usage_text);
        return 1;
    }
    if (!parse_channels(argv[6], channels)) {
        std::fprintf(stderr, "raw_convert: bad channel count `%s'\n%s", argv[6], usage_text);
        return 1;
    }
    zef_init();
    int const status = convert(argv[1], argv[2], argv[3], argv[4], rate, channels);
    zef_quit();
    return status;
}
