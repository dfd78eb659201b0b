// dat.cpp: audio as text ("dat"): comment lines (";") giving the rate and
// channel count, then a line per frame: its time in seconds and a value per
// channel, full scale 1.
#include "zfi.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct dat_state {
    std::string line;   // the first data line, read while looking for the header's end
    bool saved = false; // whether line holds it
    bool failed = false;
};
struct dat_priv {
    dat_state *state;  // reading
    double time, step; // writing
};

// The next line, without its line ending; false at the end of the input.
// A last line without a line feed still counts.
bool dat_getline(zef_format_t *ft, std::string &line)
{
    line.clear();
    char c;
    size_t got;
    while ((got = zfi_readbuf(ft, &c, 1)) == 1 && c != '\n')
        line += c;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return got == 1 || !line.empty();
}

// The first character other than blanks, or '\0' for a blank line.
char dat_first(std::string const &line)
{
    for (char c : line)
        if (!std::isspace(static_cast<unsigned char>(c)))
            return c;
    return '\0';
}

int dat_startread(zef_format_t *ft) noexcept
{
    auto state = std::make_unique<dat_state>();
    long rate = 0;
    int channels = 0;
    bool rate_given = false, channels_given = false;
    while (dat_getline(ft, state->line)) {
        char const first = dat_first(state->line);
        if (first == '\0')
            continue;
        if (first != ';') {
            state->saved = true;
            break;
        }
        char const *text = state->line.c_str();
        if (std::sscanf(text, " ; Sample Rate %ld", &rate) == 1)
            rate_given = true;
        else if (std::sscanf(text, " ; Channels %d", &channels) == 1)
            channels_given = true;
    }
    if (rate_given && rate <= 0)
        return zfi::fail(ft, ZEF_EHDR, "dat: invalid sample rate %ld", rate);
    if (channels_given && (channels < 1 || channels > 65535))
        return zfi::fail(ft, ZEF_EHDR, "dat: invalid number of channels %d", channels);
    if (rate_given)
        ft->signal.rate = static_cast<double>(rate);
    if (channels_given)
        ft->signal.channels = static_cast<unsigned>(channels);
    if (!ft->signal.channels)
        ft->signal.channels = 1;
    ft->encoding.encoding = ZEF_ENCODING_FLOAT_TEXT;
    ft->encoding.bits_per_sample = 0;
    zfi::priv<dat_priv>(ft).state = state.release();
    return ZEF_SUCCESS;
}

// Whole frames; the samples read before a number that cannot be read are
// returned, and reading then ends with the reason recorded.
size_t dat_read(zef_format_t *ft, zef_sample_t *buf, size_t len) noexcept
{
    dat_state &s = *zfi::priv<dat_priv>(ft).state;
    unsigned const n = ft->signal.channels;
    len -= len % n;
    size_t done = 0;
    while (done < len && !s.failed) {
        if (s.saved)
            s.saved = false;
        else if (!dat_getline(ft, s.line))
            break;
        char const first = dat_first(s.line);
        if (first == '\0' || first == ';')
            continue;
        char const *at = s.line.c_str();
        char *end;
        std::strtod(at, &end); // the time
        at = end;
        size_t c = 0;
        for (; c < n; ++c) {
            double const v = std::strtod(at, &end);
            if (end == at)
                break;
            at = end;
            buf[done + c] = zfi::from_f64(v, ft->clips);
        }
        if (c < n) {
            s.failed = true;
            zfi::fail(ft, ZEF_EOF, "Unable to read sample.");
            break;
        }
        done += n;
    }
    return done;
}

int dat_stopread(zef_format_t *ft) noexcept
{
    delete zfi::priv<dat_priv>(ft).state;
    return ZEF_SUCCESS;
}

int dat_startwrite(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<dat_priv>(ft);
    p.time = 0;
    p.step = 1 / ft->signal.rate;
    char text[128];
    std::snprintf(text, sizeof text, "; Sample Rate %ld\r\n; Channels %u\r\n",
                  static_cast<long>(ft->signal.rate), ft->signal.channels);
    return zfi_writes(ft, text);
}

size_t dat_write(zef_format_t *ft, zef_sample_t const *buf, size_t len) noexcept
{
    auto &p = zfi::priv<dat_priv>(ft);
    unsigned const n = ft->signal.channels;
    size_t const frames = len / n;
    std::string text;
    char field[64];
    for (size_t f = 0; f < frames; ++f) {
        std::snprintf(field, sizeof field, " %15.8g ", p.time);
        text += field;
        for (unsigned c = 0; c < n; ++c) {
            std::snprintf(field, sizeof field, " %15.11g", zfi::to_f64(buf[f * n + c]));
            text += field;
        }
        text += " \r\n";
        p.time += p.step;
    }
    if (zfi_writebuf(ft, text.data(), text.size()) != text.size())
        return 0;
    return frames * n;
}

char const *const dat_names[] = {"dat", nullptr};
unsigned const dat_write_formats[] = {ZEF_ENCODING_FLOAT_TEXT, 0, 0};

zef_format_handler_t const dat_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Textual representation of the sampled audio",
    .names = dat_names,
    .startread = dat_startread,
    .read = dat_read,
    .stopread = dat_stopread,
    .startwrite = dat_startwrite,
    .write = dat_write,
    .write_formats = dat_write_formats,
    .priv_size = sizeof(dat_priv),
};

} // namespace

zef_format_handler_t const *zfi_dat_format_fn(void) { return &dat_handler; }
