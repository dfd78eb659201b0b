// zfi.h: libzef's internal toolkit, for format handlers, codecs, effects and
// the library core. C++ only; the public interface is zef.h.
#pragma once

#include "zef.h"
#include "zfi_frontend.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// ---- Messages -------------------------------------------------------------

// Issue a message at a given level (1..6) from a given source.
void zfi_message(unsigned level, char const *source, char const *fmt, ...) ZEF_PRINTF(3, 4);
void zfi_vmessage(unsigned level, char const *source, char const *fmt, va_list ap);

// Records why a stream operation failed; prints nothing. Older code only:
// new code returns zfi::fail(ft, code, ...).
void zfi_fail_errno(zef_format_t *ft, int code, char const *fmt, ...) ZEF_PRINTF(3, 4);

// ---- One way to fail, messages from a named source, private areas ---------

#include <cassert>
#include <type_traits>

namespace zfi {

// A message at level 1 (failure) to 6 (most detailed debug) under a source:
// a module's name ("wav", "formats") or an effect's name.
void message(unsigned level, char const *source, char const *fmt, ...) ZEF_PRINTF(3, 4);
// fail prints at failure level and returns ZEF_EOF, so that an operation can
// end with `return zfi::fail(...)`.
int fail(char const *source, char const *fmt, ...) ZEF_PRINTF(2, 3);
void warn(char const *source, char const *fmt, ...) ZEF_PRINTF(2, 3);
void report(char const *source, char const *fmt, ...) ZEF_PRINTF(2, 3);
void debug(char const *source, char const *fmt, ...) ZEF_PRINTF(2, 3);
void debug_more(char const *source, char const *fmt, ...) ZEF_PRINTF(2, 3);
void debug_most(char const *source, char const *fmt, ...) ZEF_PRINTF(2, 3);

// The same under an effect's name.
int fail(zef_effect_t const *effp, char const *fmt, ...) ZEF_PRINTF(2, 3);
void warn(zef_effect_t const *effp, char const *fmt, ...) ZEF_PRINTF(2, 3);
void report(zef_effect_t const *effp, char const *fmt, ...) ZEF_PRINTF(2, 3);
void debug(zef_effect_t const *effp, char const *fmt, ...) ZEF_PRINTF(2, 3);
void debug_more(zef_effect_t const *effp, char const *fmt, ...) ZEF_PRINTF(2, 3);
void debug_most(zef_effect_t const *effp, char const *fmt, ...) ZEF_PRINTF(2, 3);

// A stream operation that fails records why (a system error number or
// ZEF_EHDR..ZEF_EINVAL, and a text of at most 255 characters) and prints
// nothing; the format layer reports it. Returns ZEF_EOF.
int fail(zef_format_t *ft, int code, char const *fmt, ...) ZEF_PRINTF(3, 4);

// The private area of a stream or an effect instance, typed. The library
// allocates priv_size zeroed bytes and copies and frees them as bytes, so
// the type must be trivially copyable and no larger than the area.
template <class T> T &priv(zef_format_t *ft)
{
    static_assert(std::is_trivially_copyable_v<T>, "private areas are copied as bytes");
    assert(ft->priv && ft->handler.priv_size >= sizeof(T));
    return *static_cast<T *>(ft->priv);
}
template <class T> T &priv(zef_effect_t *effp)
{
    static_assert(std::is_trivially_copyable_v<T>, "private areas are copied as bytes");
    assert(effp->priv && effp->handler.priv_size >= sizeof(T));
    return *static_cast<T *>(effp->priv);
}
template <class T> T const &priv(zef_effect_t const *effp)
{
    return priv<T>(const_cast<zef_effect_t *>(effp));
}

} // namespace zfi

// ---- Memory (never fails: "out of memory" and exit status 2) ------------

void *zfi_malloc(size_t size);
void *zfi_calloc(size_t count, size_t size);
void *zfi_realloc(void *block, size_t size);
char *zfi_strdup(char const *text);
#define zfi_free free
// Makes exhausted memory in operator new end the process the same way.
void zfi_install_new_handler(void);

// ---- Text utilities -------------------------------------------------------

int zfi_strcasecmp(char const *a, char const *b);
int zfi_strncasecmp(char const *a, char const *b, size_t n);
bool zfi_strends(char const *text, char const *ending);
char const *zfi_find_file_extension(char const *path);

#define ZFI_ENUM_ITEM(prefix, item)                                                                \
    {                                                                                              \
#item, prefix##item                                                                        \
    }
zfi_enum_item const *zfi_find_enum_text(char const *text, zfi_enum_item const *table, int flags);
zfi_enum_item const *zfi_find_enum_value(unsigned value, zfi_enum_item const *table);
// The value of an option's enumerated argument (an unambiguous prefix will
// do); INT_MAX after "-c: `text' is not one of: a, b, c." when none fits.
int zfi_enum_option(int c, char const *text, zfi_enum_item const *items);

char const *zfi_sigfigs3(double number);
char const *zfi_sigfigs3p(double percentage);

char *zfi_cat_comments(zef_comments_t comments);

FILE *zfi_tmpfile(void);

typedef struct zfi_dlfunction_info {
    char const *name;
    void (*static_func)(void);
    void (*stub_func)(void);
} zfi_dlfunction_info;
typedef void *zfi_dlhandle;
int zfi_open_dllibrary(int show_error_on_failure, char const *library_description,
                       char const *const library_names[], zfi_dlfunction_info const func_infos[],
                       void (*selected_funcs[])(void), zfi_dlhandle *dl);
void zfi_close_dllibrary(zfi_dlhandle dl);

// ---- Sample conversion ----------------------------------------------------
// Reading: file value to sample. Writing: sample to file value, rounding to
// nearest with ties toward +inf; only the positive end can overflow.

namespace zfi {

constexpr zef_sample_t from_s8(int8_t b) { return static_cast<zef_sample_t>(uint32_t(b) << 24); }
constexpr zef_sample_t from_u8(uint8_t u)
{
    return static_cast<zef_sample_t>(uint32_t(u ^ 0x80u) << 24);
}
constexpr zef_sample_t from_s16(int16_t w) { return static_cast<zef_sample_t>(uint32_t(w) << 16); }
constexpr zef_sample_t from_u16(uint16_t u)
{
    return static_cast<zef_sample_t>(uint32_t(u ^ 0x8000u) << 16);
}
// v holds a 24-bit value in its low bits (upper bits ignored)
constexpr zef_sample_t from_s24(uint32_t v) { return static_cast<zef_sample_t>(v << 8); }
constexpr zef_sample_t from_u24(uint32_t u)
{
    return static_cast<zef_sample_t>((u ^ 0x800000u) << 8);
}
constexpr zef_sample_t from_s32(int32_t v) { return v; }
constexpr zef_sample_t from_u32(uint32_t u) { return static_cast<zef_sample_t>(u ^ 0x80000000u); }

inline zef_sample_t from_f32(float f, uint64_t &clips)
{
    long double const x = static_cast<long double>(f) * 2147483648.0L;
    if (x < -2147483648.0L)
        return ++clips, ZEF_SAMPLE_MIN;
    if (x > 2147483648.0L)
        return ++clips, ZEF_SAMPLE_MAX;
    if (x == 2147483648.0L)
        return ZEF_SAMPLE_MAX;
    if (!(x == x)) // NaN
        return ++clips, 0;
    return static_cast<zef_sample_t>(x);
}

inline zef_sample_t from_f64(double d, uint64_t &clips)
{
    double const x = d * 2147483648.0;
    if (x < 0) {
        if (x <= -2147483648.5)
            return ++clips, ZEF_SAMPLE_MIN;
        return static_cast<zef_sample_t>(x - 0.5);
    }
    if (x >= 2147483647.5) {
        clips += x > 2147483648.0;
        return ZEF_SAMPLE_MAX;
    }
    if (!(x >= 0)) // NaN
        return ++clips, 0;
    return static_cast<zef_sample_t>(x + 0.5);
}

inline int8_t to_s8(zef_sample_t s, uint64_t &clips)
{
    if (s > 0x7F7FFFFF)
        return ++clips, 127;
    return static_cast<int8_t>((s + (1 << 23)) >> 24);
}
inline uint8_t to_u8(zef_sample_t s, uint64_t &clips)
{
    return static_cast<uint8_t>(to_s8(s, clips) ^ 0x80);
}
inline int16_t to_s16(zef_sample_t s, uint64_t &clips)
{
    if (s > 0x7FFF7FFF)
        return ++clips, 32767;
    return static_cast<int16_t>((s + (1 << 15)) >> 16);
}
inline uint16_t to_u16(zef_sample_t s, uint64_t &clips)
{
    return static_cast<uint16_t>(static_cast<uint16_t>(to_s16(s, clips)) ^ 0x8000u);
}
// 24-bit results in the low 24 bits (signed: sign-extended int32)
inline int32_t to_s24(zef_sample_t s, uint64_t &clips)
{
    if (s > 0x7FFFFF7F)
        return ++clips, 8388607;
    return (s + 128) >> 8;
}
inline uint32_t to_u24(zef_sample_t s, uint64_t &clips)
{
    return (static_cast<uint32_t>(to_s24(s, clips)) ^ 0x800000u) & 0xFFFFFFu;
}
constexpr int32_t to_s32(zef_sample_t s) { return s; }
constexpr uint32_t to_u32(zef_sample_t s) { return static_cast<uint32_t>(s) ^ 0x80000000u; }
inline float to_f32(zef_sample_t s, uint64_t &clips)
{
    if (s > 0x7FFFFFBF)
        return ++clips, 1.0f;
    return static_cast<float>(static_cast<double>((s + 64) & ~127) * (1.0 / 2147483648.0));
}
constexpr double to_f64(zef_sample_t s) { return s * (1.0 / 2147483648.0); }

// The round-and-clip rule effects use to turn a double in sample units back
// into a sample. NaN becomes 0 and counts as a clip.
inline zef_sample_t round_clip(double d, uint64_t &clips)
{
    if (d < 0) {
        if (d <= -2147483648.5)
            return ++clips, ZEF_SAMPLE_MIN;
        return static_cast<zef_sample_t>(d - 0.5);
    }
    if (d >= 2147483647.5)
        return ++clips, ZEF_SAMPLE_MAX;
    if (!(d >= 0))
        return ++clips, 0;
    return static_cast<zef_sample_t>(d + 0.5);
}

} // namespace zfi

#define ZEF_ROUND_CLIP_COUNT(d, clips) zfi::round_clip((d), (clips))

// ---- Header field I/O -----------------------------------------------------
// Values in the stream's byte order (and bit and nibble order for bytes).
// The int calls return ZEF_SUCCESS or ZEF_EOF, the size_t ones the bytes
// moved; a failure is recorded in the stream (zfi::fail) and nothing printed.

size_t zfi_readbuf(zef_format_t *ft, void *buf, size_t len);
size_t zfi_writebuf(zef_format_t *ft, void const *buf, size_t len);
int zfi_readchars(zef_format_t *ft, char *buf, size_t len);
int zfi_skipbytes(zef_format_t *ft, size_t n);
int zfi_padbytes(zef_format_t *ft, size_t n);

int zfi_readb(zef_format_t *ft, uint8_t *b);
int zfi_readw(zef_format_t *ft, uint16_t *w);
int zfi_read3(zef_format_t *ft, uint32_t *v);
int zfi_readdw(zef_format_t *ft, uint32_t *dw);
int zfi_readqw(zef_format_t *ft, uint64_t *qw);
int zfi_readf(zef_format_t *ft, float *f);
int zfi_readdf(zef_format_t *ft, double *d);
int zfi_writeb(zef_format_t *ft, unsigned b);
int zfi_writesb(zef_format_t *ft, signed b);
int zfi_writew(zef_format_t *ft, unsigned w);
int zfi_writesw(zef_format_t *ft, signed w);
int zfi_write3(zef_format_t *ft, unsigned v);
int zfi_writedw(zef_format_t *ft, unsigned dw);
int zfi_writeqw(zef_format_t *ft, uint64_t qw);
int zfi_writef(zef_format_t *ft, double f);
int zfi_writedf(zef_format_t *ft, double d);

// A line (up to a newline or NUL, neither kept) of at most max_len
// characters; buf holds max_len + 1.
int zfi_reads(zef_format_t *ft, char *buf, size_t max_len);
int zfi_writes(zef_format_t *ft, char const *text);

uint64_t zfi_tell(zef_format_t *ft);
// Returns 0 or the error code recorded: a system error number, ZEF_EPERM
// for other than a forward move on a stream that cannot seek, ZEF_EOF when
// such a move runs past the end.
int zfi_seeki(zef_format_t *ft, int64_t offset, int whence);
// Seeks to the byte of sample to_sample's frame in data starting at
// byte_offset; ZEF_EOF, with nothing recorded, when that frame does not
// start on a byte.
int zfi_offset_seek(zef_format_t *ft, uint64_t byte_offset, uint64_t to_sample);
void zfi_rewind(zef_format_t *ft);
// The size of a regular file behind the stream, else 0.
uint64_t zfi_filelength(zef_format_t *ft);
int zfi_flush(zef_format_t *ft);
namespace zfi {
// Flushes what is buffered for the stream; when that or an earlier buffered
// write failed, records the system's text (as a failed write does) and
// returns ZEF_EOF. Writers call it after their last write at close.
int flush_writes(zef_format_t *ft);
} // namespace zfi
int zfi_eof(zef_format_t *ft);
int zfi_error(zef_format_t *ft);
void zfi_clearerr(zef_format_t *ft);
void zfi_unreadb(zef_format_t *ft, unsigned b);

// ---- Raw codec ------------------------------------------------------------

extern int16_t const zfi_ulaw2linear16[256];
extern int16_t const zfi_alaw2linear16[256];
extern uint8_t const zfi_14linear2ulaw[16384];
extern uint8_t const zfi_13linear2alaw[8192];

inline uint8_t zfi_reverse_bits(uint8_t b)
{
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Element arrays in the stream's byte, nibble and bit order. Writers change
// the caller's array in place (except kind 3).
size_t zfi_read_b_buf(zef_format_t *ft, uint8_t *buf, size_t len);
size_t zfi_read_w_buf(zef_format_t *ft, uint16_t *buf, size_t len);
size_t zfi_read_3_buf(zef_format_t *ft, uint32_t *buf, size_t len);
size_t zfi_read_dw_buf(zef_format_t *ft, uint32_t *buf, size_t len);
size_t zfi_read_qw_buf(zef_format_t *ft, uint64_t *buf, size_t len);
size_t zfi_read_f_buf(zef_format_t *ft, float *buf, size_t len);
size_t zfi_read_df_buf(zef_format_t *ft, double *buf, size_t len);
size_t zfi_write_b_buf(zef_format_t *ft, uint8_t *buf, size_t len);
size_t zfi_write_w_buf(zef_format_t *ft, uint16_t *buf, size_t len);
size_t zfi_write_3_buf(zef_format_t *ft, uint32_t *buf, size_t len);
size_t zfi_write_dw_buf(zef_format_t *ft, uint32_t *buf, size_t len);
size_t zfi_write_qw_buf(zef_format_t *ft, uint64_t *buf, size_t len);
size_t zfi_write_f_buf(zef_format_t *ft, float *buf, size_t len);
size_t zfi_write_df_buf(zef_format_t *ft, double *buf, size_t len);

// Sample readers and writers: whole buffers with the conversion rules above.
#define ZFI_RAW_SAMPLE_IO(name)                                                                    \
    size_t zfi_read_##name##_samples(zef_format_t *ft, zef_sample_t *buf, size_t len);             \
    size_t zfi_write_##name##_samples(zef_format_t *ft, zef_sample_t const *buf, size_t len);
ZFI_RAW_SAMPLE_IO(s8)
ZFI_RAW_SAMPLE_IO(u8)
ZFI_RAW_SAMPLE_IO(ulaw)
ZFI_RAW_SAMPLE_IO(alaw)
ZFI_RAW_SAMPLE_IO(s16)
ZFI_RAW_SAMPLE_IO(u16)
ZFI_RAW_SAMPLE_IO(s24)
ZFI_RAW_SAMPLE_IO(u24)
ZFI_RAW_SAMPLE_IO(s32)
ZFI_RAW_SAMPLE_IO(u32)
ZFI_RAW_SAMPLE_IO(f32)
ZFI_RAW_SAMPLE_IO(f64)
#undef ZFI_RAW_SAMPLE_IO

int zfi_rawstart(zef_format_t *ft, bool default_rate, bool default_channels, bool compute_length,
                 zef_encoding_t encoding, unsigned bits_per_sample);
size_t zfi_rawread(zef_format_t *ft, zef_sample_t *buf, size_t len);
size_t zfi_rawwrite(zef_format_t *ft, zef_sample_t const *buf, size_t len);
int zfi_rawseek(zef_format_t *ft, uint64_t offset);

// The raw handler's start operations: no rate or channel defaults, nothing
// imposed; reading takes the length from the file size.
int zfi_rawstartread(zef_format_t *ft);
int zfi_rawstartwrite(zef_format_t *ft);

// ---- Format layer internals -----------------------------------------------

// What a reading handler found in its header, checked against what the
// caller gave (the caller's values win, with a warning; the header's sample
// size always does) and against the file's length. Returns ZEF_SUCCESS, or
// ZEF_EOF with the reason recorded.
int zfi_check_read_params(zef_format_t *ft, unsigned channels, zef_rate_t rate,
                          zef_encoding_t encoding, unsigned bits_per_sample, uint64_t num_samples,
                          bool check_length);
// A device's defaults for what is not given: 48 kHz, 2 channels, 16-bit
// signed.
void zfi_set_signal_defaults(zef_format_t *ft);

// Opens an input by name: "|program" (through the shell), http/https/ftp URLs
// (through the downloader, with an argument vector) or a file.
FILE *xfopen(char const *name, char const *mode, zfi_io_type *io_type);
// Closes what xfopen opened; returns nonzero on failure (for pipes, a child
// that failed).
int xfclose(FILE *fp, zfi_io_type io_type);

// Copies a URL for messages with any user:password@ credentials masked.
char *zfi_mask_url(char const *name);

// Tests: handlers that zef_find_format consults after the registry (absent
// to drop them again).
void zfi_set_extra_format_fns(zef_format_tab_t const *fns);

// ---- Effects engine internals ---------------------------------------------

int zfi_effect_set_imin(zef_effect_t *effp, size_t imin);
int zfi_flow_copy(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                  size_t *osamp);
zef_effect_handler_t const *zfi_input_effect_fn(void);
zef_effect_handler_t const *zfi_output_effect_fn(void);

int zfi_effects_init(void);
int zfi_effects_quit(void);
