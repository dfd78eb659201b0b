// zef_core.cpp: the library-wide records (globals, effects globals, version,
// encodings), messages and their default printer, error texts, precision,
// start-up and shut-down.
#include "zfi.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Declared ahead of its body because the initialiser of s_globals takes its address, while the
// body in turn reads s_globals.verbosity.
void core_default_printer(unsigned level, char const *source, char const *fmt, va_list ap);

// One mutable record for the whole process. zef_get_globals() hands out its address, so a change
// of verbosity or message_handler applies from the next message on.
zef_globals_t s_globals = {
    .verbosity = 2,
    .message_handler = core_default_printer,
    .repeatable = false,
    .bufsiz = 8192,
    .input_bufsiz = 0,
    .random_state = 0,
    .stdin_user = nullptr,
    .stdout_user = nullptr,
    .message_source = nullptr,
    .temp_dir = nullptr,
    .use_magic = false,
    .use_threads = false,
    .log2_min_dft_size = 10,
};

// global_info points at s_globals itself, not a copy, so both routes see the same settings.
zef_effects_globals_t s_effects_globals = {
    .plot = zef_plot_off,
    .global_info = &s_globals,
};

// The library's own printer: "<source base name>: <message>" on stderr.
void core_default_printer(unsigned level, char const *source, char const *fmt, va_list ap)
{
    // The level filter sits here and not in zfi_vmessage, so a replacement handler receives
    // messages of every level and must filter for itself. With the initial verbosity of 2,
    // failures (1) and warnings (2) are printed and reports (3) are not.
    if (s_globals.verbosity < level)
        return;
    char base[128];
    // Drops directory and extension: "src/flac.c" is shown as "flac". A null source gives an empty
    // name, and the line then starts with ": ".
    zef_basename(base, sizeof base, source ? source : "");
    std::fprintf(stderr, "%s: ", base);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
}

// Rows are positional, so inserting or moving one changes what every later index means. The
// explicit bound rejects surplus rows at compile time, but a missing row would go unnoticed and
// leave null texts at the end.
zef_encodings_info_t const s_encodings[ZEF_ENCODINGS] = {
    {0, "n/a", "Unknown or not applicable"},
    {0, "Signed PCM", "Signed Integer PCM"},
    {0, "Unsigned PCM", "Unsigned Integer PCM"},
    {0, "F.P. PCM", "Floating Point PCM"},
    {0, "F.P. PCM", "Floating Point (text) PCM"},
    {0, "FLAC", "FLAC"},
    {0, "HCOM", "HCOM"},
    {0, "WavPack", "WavPack"},
    {0, "F.P. WavPack", "Floating Point WavPack"},
    {ZEF_LOSSY_1, "u-law", "u-law"},
    {ZEF_LOSSY_1, "A-law", "A-law"},
    {ZEF_LOSSY_1, "G.721 ADPCM", "G.721 ADPCM"},
    {ZEF_LOSSY_1, "G.723 ADPCM", "G.723 ADPCM"},
    {ZEF_LOSSY_1, "CL ADPCM (8)", "CL ADPCM (from 8-bit)"},
    {ZEF_LOSSY_1, "CL ADPCM (16)", "CL ADPCM (from 16-bit)"},
    {ZEF_LOSSY_1, "MS ADPCM", "MS ADPCM"},
    {ZEF_LOSSY_1, "IMA ADPCM", "IMA ADPCM"},
    {ZEF_LOSSY_1, "OKI ADPCM", "OKI ADPCM"},
    {ZEF_LOSSY_1, "DPCM", "DPCM"},
    {0, "DWVW", "DWVW"},
    {0, "DWVWN", "DWVWN"},
    {ZEF_LOSSY_2, "GSM", "GSM"},
    {ZEF_LOSSY_2, "MPEG audio", "MPEG audio (layer I, II or III)"},
    {ZEF_LOSSY_2, "Vorbis", "Vorbis"},
    {ZEF_LOSSY_2, "AMR-WB", "AMR-WB"},
    {ZEF_LOSSY_2, "AMR-NB", "AMR-NB"},
    {ZEF_LOSSY_2, "CVSD", "CVSD"},
    {ZEF_LOSSY_2, "LPC10", "LPC10"},
    {ZEF_LOSSY_2, "Opus", "Opus"},
    {0, "DSD", "Direct Stream Digital"},
};

// Indexed by code - ZEF_EHDR in zef_strerror, so the order must follow the codes, from ZEF_EHDR at
// 0 up to ZEF_EINVAL as the last.
char const *const s_zef_errors[] = {
    "Invalid Audio Header",    // ZEF_EHDR
    "Unsupported data format", // ZEF_EFMT
    "Can't allocate memory",   // ZEF_ENOMEM
    "Operation not permitted", // ZEF_EPERM
    "Operation not supported", // ZEF_ENOTSUP
    "Invalid argument",        // ZEF_EINVAL
};

bool s_format_initialised = false;

} // namespace

// ---- Globals ------------------------------------------------------------------

zef_globals_t *zef_get_globals(void) { return &s_globals; }
zef_effects_globals_t *zef_get_effects_globals(void) { return &s_effects_globals; }
zef_encodings_info_t const *zef_get_encodings_info(void) { return s_encodings; }

// ---- Messages -----------------------------------------------------------------

void zfi_vmessage(unsigned level, char const *source, char const *fmt, va_list ap)
{
    // A null handler silences the library. The handler may consume ap, which is why callers only
    // pass it to va_end afterwards and never read it again.
    if (s_globals.message_handler)
        s_globals.message_handler(level, source, fmt, ap);
}

void zfi_message(unsigned level, char const *source, char const *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    zfi_vmessage(level, source, fmt, ap);
    va_end(ap);
}

void zfi::message(unsigned level, char const *source, char const *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    zfi_vmessage(level, source, fmt, ap);
    va_end(ap);
}

// Returning ZEF_EOF lets a caller report and give up in one statement, as in "return
// zfi::fail(...)".
int zfi::fail(char const *source, char const *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    zfi_vmessage(1, source, fmt, ap);
    va_end(ap);
    return ZEF_EOF;
}

int zfi::fail(zef_effect_t const *effp, char const *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    zfi_vmessage(1, effp->handler.name, fmt, ap);
    va_end(ap);
    return ZEF_EOF;
}

// Defines two overloads per level, one taking a source name and one taking the name from the
// effect's handler. Each needs its own va_start, since a variadic function can't pass its "..." on
// to another.
#define CORE_SOURCE_LEVEL(fn, level)                                                               \
    void zfi::fn(char const *source, char const *fmt, ...)                                         \
    {                                                                                              \
        va_list ap;                                                                                \
        va_start(ap, fmt);                                                                         \
        zfi_vmessage(level, source, fmt, ap);                                                      \
        va_end(ap);                                                                                \
    }                                                                                              \
    void zfi::fn(zef_effect_t const *effp, char const *fmt, ...)                                   \
    {                                                                                              \
        va_list ap;                                                                                \
        va_start(ap, fmt);                                                                         \
        zfi_vmessage(level, effp->handler.name, fmt, ap);                                          \
        va_end(ap);                                                                                \
    }
CORE_SOURCE_LEVEL(warn, 2)
CORE_SOURCE_LEVEL(report, 3)
CORE_SOURCE_LEVEL(debug, 4)
CORE_SOURCE_LEVEL(debug_more, 5)
CORE_SOURCE_LEVEL(debug_most, 6)
#undef CORE_SOURCE_LEVEL

namespace {
void record_failure(zef_format_t *ft, int code, char const *fmt, va_list ap)
{
    // Format into a local buffer first: the arguments may point into
    // ft->error_text itself.
    char text[sizeof ft->error_text];
    // Text that is too long is cut to fit and still terminated. A negative result means formatting
    // failed and the buffer can't be relied on, so the stored text becomes empty.
    int const n = std::vsnprintf(text, sizeof text, fmt, ap);
    if (n < 0)
        text[0] = '\0';
    ft->error_code = code;
    std::memcpy(ft->error_text, text, sizeof text);
    ft->error_text[sizeof ft->error_text - 1] = '\0';
}
} // namespace

// Unlike the overloads above, this one prints nothing: code and text are stored in ft for whoever
// handles the failure.
int zfi::fail(zef_format_t *ft, int code, char const *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record_failure(ft, code, fmt, ap);
    va_end(ap);
    return ZEF_EOF;
}

// Stores the same record as zfi::fail on a format but returns nothing, so the caller must return
// its own failure value. The code comes from the argument; errno is not read here.
void zfi_fail_errno(zef_format_t *ft, int code, char const *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record_failure(ft, code, fmt, ap);
    va_end(ap);
}

char const *zef_strerror(int code)
{
    // Codes below ZEF_EHDR are taken as errno values, which lets callers pass either kind. The C
    // library may reuse the text it returns here on a later call.
    if (code < ZEF_EHDR)
        return std::strerror(code);
    if (code <= ZEF_EINVAL)
        return s_zef_errors[code - ZEF_EHDR];
    return "Unknown error";
}

// Copies the last path component without its final extension and returns the length written,
// excluding the terminator. "/a/b.tar.gz" gives "b.tar" and 5; with a size of 4 it is cut to "b.t"
// and 3. A name such as ".profile" gives an empty text, as its only dot comes first.
size_t zef_basename(char *dest, size_t size, char const *filename)
{
    if (!dest || !size)
        return 0;
    if (!filename)
        filename = "";
    char const *base = std::strrchr(filename, '/');
    base = base ? base + 1 : filename;
    char const *dot = std::strrchr(base, '.');
    size_t len = dot ? static_cast<size_t>(dot - base) : std::strlen(base);
    // size - 1 can't wrap around, because a zero size has already returned.
    if (len > size - 1)
        len = size - 1;
    std::memcpy(dest, base, len);
    dest[len] = '\0';
    return len;
}

// ---- Encodings ----------------------------------------------------------------

void zef_init_encodinginfo(zef_encodinginfo_t *e)
{
    e->reverse_bytes = ZEF_OPTION_DEFAULT;
    e->reverse_nibbles = ZEF_OPTION_DEFAULT;
    e->reverse_bits = ZEF_OPTION_DEFAULT;
    // Infinity keeps the initial value distinct from every finite compression setting, 0 included.
    e->compression = std::numeric_limits<double>::infinity();
}

// Gives the significant bits of a sample for an encoding stored at the given width, or 0 when the
// pair is not accepted.
unsigned zef_precision(zef_encoding_t encoding, unsigned bits_per_sample)
{
    unsigned const b = bits_per_sample;
    switch (encoding) {
    case ZEF_ENCODING_SIGNED:
        // Any width up to 32 passes here, 12 or 20 for example, whereas the next group accepts
        // whole-byte widths only.
        return b <= 32 ? b : 0;
    case ZEF_ENCODING_UNSIGNED:
    case ZEF_ENCODING_FLAC:
    case ZEF_ENCODING_WAVPACK:
        return b == 8 || b == 16 || b == 24 || b == 32 ? b : 0;
    case ZEF_ENCODING_HCOM:
        return b == 8 ? 8 : 0;
    case ZEF_ENCODING_FLOAT:
    case ZEF_ENCODING_WAVPACK_FLOAT:
        // One more than the significand of each IEEE type, which is 24 bits for single and 53 for
        // double, as the sign adds a bit.
        return b == 32 ? 25 : b == 64 ? 54 : 0;
    case ZEF_ENCODING_FLOAT_TEXT:
        return b == 0 ? 54 : 0;
    case ZEF_ENCODING_ULAW:
        return b == 8 ? 14 : 0;
    case ZEF_ENCODING_ALAW:
        return b == 8 ? 13 : 0;
    case ZEF_ENCODING_G721:
    case ZEF_ENCODING_OKI_ADPCM:
        return b == 4 ? 12 : 0;
    case ZEF_ENCODING_G723:
        // The two widths differ in precision: 3 bits give 8 and 5 bits give 14, while 4 bits are
        // refused.
        return b == 3 ? 8 : b == 5 ? 14 : 0;
    case ZEF_ENCODING_CL_ADPCM8:
        return b ? 8 : 0;
    case ZEF_ENCODING_CL_ADPCM16:
    case ZEF_ENCODING_IMA_ADPCM:
        return b == 4 ? 13 : 0;
    case ZEF_ENCODING_MS_ADPCM:
        return b == 4 ? 14 : 0;
    case ZEF_ENCODING_DPCM:
    case ZEF_ENCODING_DWVW:
    case ZEF_ENCODING_DSD:
        return b;
    case ZEF_ENCODING_DWVWN:
    case ZEF_ENCODING_GSM:
    case ZEF_ENCODING_VORBIS:
    case ZEF_ENCODING_AMR_WB:
    case ZEF_ENCODING_AMR_NB:
    case ZEF_ENCODING_LPC10:
    case ZEF_ENCODING_OPUS:
        // These are accepted only with a width of 0, that is, with no fixed number of bits per
        // sample.
        return b == 0 ? 16 : 0;
    case ZEF_ENCODING_CVSD:
        return b == 1 ? 16 : 0;
    case ZEF_ENCODING_MPEG:
    case ZEF_ENCODING_UNKNOWN:
    case ZEF_ENCODINGS:
        return 0;
    }
    // Reached only by a value that matches no case, such as an integer cast to the enumeration.
    return 0;
}

// ---- Version ------------------------------------------------------------------

char const *zef_version(void)
{
    // Static, so the returned pointer stays valid; each call writes the same text, "14.4.2".
    static char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d", 14, 4, 2);
    return text;
}

zef_version_info_t const *zef_version_info(void)
{
    static char arch[30];
    static zef_version_info_t info = {
        .size = 36,
        .flags = ZEF_BUILD_POPEN | ZEF_BUILD_MEMSTREAMS,
        .version_code = ZEF_LIB_VERSION_CODE,
        .version = nullptr,
        .version_suffix = nullptr,
        .time = __DATE__ " " __TIME__,
        .issue = nullptr,
#if defined(__clang__)
        .compiler = "clang " __clang_version__,
#elif defined(__GNUC__)
        .compiler = "gcc " __VERSION__,
#else
        .compiler = "unknown compiler",
#endif
        .arch = nullptr,
    };
    // A null version marks the record as not yet completed, so the run-time texts are filled in on
    // the first call only.
    if (!info.version) {
        info.version = zef_version();
        // With an empty last part the text is "1248 48 44 L ", trailing space included, well
        // within the 30 bytes.
        std::snprintf(arch, sizeof arch, "%u%u%u%u %u%u %u%u %c %s", 1u, 2u, 4u, 8u, 4u, 8u, 4u, 4u,
                      'L', (info.flags & ZEF_BUILD_THREADS) ? "OMP" : "");
        info.arch = arch;
    }
    return &info;
}

// ---- Start-up and shut-down -----------------------------------------------------

int zef_init(void)
{
    // Installed first, so that a failing operator new during the effects start-up already ends in
    // the "out of memory" report and exit status 2.
    zfi_install_new_handler();
    zfi_effects_init();
    return ZEF_SUCCESS;
}

int zef_quit(void)
{
    zef_format_quit();
    zfi_effects_quit();
    return ZEF_SUCCESS;
}

int zef_format_init(void)
{
    // A repeated call is answered with ZEF_EOF, so that result means "already done" here.
    if (s_format_initialised)
        return ZEF_EOF;
    s_format_initialised = true;
    return ZEF_SUCCESS;
}

void zef_format_quit(void) {}
