// Headerless sample files: "raw" (the encoding and size come from the user),
// the typed raw files s1..s4, u1..u4, f4, f8, al, la, ul, lu (the type names
// the encoding and size; rate and channels default to 8000 Hz mono), and
// "sln", Asterisk's 8000 Hz mono signed 16-bit little-endian samples.
#include "zfi.h"

namespace {

// Encoding and size lists: an encoding, its sizes, 0; the list ends with 0.
// clang-format off
unsigned const raw_write_formats[] = {
    ZEF_ENCODING_SIGNED, 32, 24, 16, 8, 0,
    ZEF_ENCODING_UNSIGNED, 32, 24, 16, 8, 0,
    ZEF_ENCODING_ULAW, 8, 0,
    ZEF_ENCODING_ALAW, 8, 0,
    ZEF_ENCODING_FLOAT, 64, 32, 0,
    0};
// clang-format on

int raw_start(zef_format_t *ft) noexcept { return zfi_rawstartread(ft); }
// Hands over to zfi_rawstartwrite and returns its result unchanged. The typed files below use
// zfi_rawstart instead, because their encoding and size are already known.
int raw_start_write(zef_format_t *ft) noexcept { return zfi_rawstartwrite(ft); }

// No count goes with a name list, so the closing nullptr is what marks its end; the lists below
// keep the same rule.
char const *const raw_names[] = {"raw", nullptr};
// Members left out of a designated initializer are zero or null, so raw has no flags, no stopwrite
// and no write_rates list. The initializers must stay in the order in which the structure declares
// its members.
zef_format_handler_t const raw_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Raw PCM, mu-law, or A-law",
    .names = raw_names,
    .startread = raw_start,
    .read = zfi_rawread,
    .startwrite = raw_start_write,
    .write = zfi_rawwrite,
    .seek = zfi_rawseek,
    .write_formats = raw_write_formats,
};

// sln: reading checks the fixed parameters; writing needs no start, as the
// format layer settles everything from the lists below.
unsigned const sln_write_formats[] = {ZEF_ENCODING_SIGNED, 16, 0, 0};
// Unlike the format lists, this is a flat list of rates, so a single 0 ends it.
zef_rate_t const sln_write_rates[] = {8000, 0};

// Consumes no bytes, as there is no header: the first byte of the file is already sample data.
int sln_startread(zef_format_t *ft) noexcept
{
    // The arguments say one channel, 8000 Hz, signed and 16 bits; the 0 stands where formats with
    // a header pass their sample count.
    return zfi_check_read_params(ft, 1, 8000, ZEF_ENCODING_SIGNED, 16, 0, false);
}

char const *const sln_names[] = {"sln", nullptr};
// The mono flag, write_formats and write_rates state for writing what sln_startread states for
// reading. Change them together, or files written here would no longer match what the reader
// expects.
zef_format_handler_t const sln_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Asterisk PBX headerless format",
    .names = sln_names,
    .flags = ZEF_FILE_FIXED_ENDIAN | ZEF_FILE_MONO,
    .startread = sln_startread,
    .read = zfi_rawread,
    .write = zfi_rawwrite,
    .seek = zfi_rawseek,
    .write_formats = sln_write_formats,
    .write_rates = sln_write_rates,
};

// The typed raw files: one encoding and size each, fixed by the type.
template <zef_encoding_t E, unsigned B> int typed_start(zef_format_t *ft) noexcept
{
    // E and B are template arguments, so each pair yields a plain function that fits the handler's
    // callback pointers without any stored state.
    return zfi_rawstart(ft, true, true, true, E, B);
}

// For signed 24-bit this is {ZEF_ENCODING_SIGNED, 24, 0, 0}: the first 0 ends the sizes, the
// second ends the list. Each instance has static storage, so a handler can keep a pointer to it.
template <zef_encoding_t E, unsigned B> constexpr unsigned typed_write_formats[] = {E, B, 0, 0};

// Names and flags are ordinary parameters because two types may share an encoding and size: al and
// la both use typed_handler<A, 8>.
template <zef_encoding_t E, unsigned B>
constexpr zef_format_handler_t typed_handler(char const *const *names, unsigned flags)
{
    // One typed_start instance serves both reading and writing. No seek is named, so that pointer
    // is null here, unlike in raw_handler and sln_handler.
    return {
        .version_code = ZEF_LIB_VERSION_CODE,
        .description = "Raw audio",
        .names = names,
        .flags = flags,
        .startread = typed_start<E, B>,
        .read = zfi_rawread,
        .startwrite = typed_start<E, B>,
        .write = zfi_rawwrite,
        .write_formats = typed_write_formats<E, B>,
    };
}

// In these lists the digit of the first name counts bytes and that of the second counts bits, so
// s3 and s24 are the same type, as are f8 and f64.
char const *const s1_names[] = {"s1", "s8", "sb", nullptr};
char const *const s2_names[] = {"s2", "s16", "sw", nullptr};
char const *const s3_names[] = {"s3", "s24", nullptr};
char const *const s4_names[] = {"s4", "s32", "sl", nullptr};
char const *const u1_names[] = {"u1", "u8", "ub", "sou", "fssd", nullptr};
char const *const u2_names[] = {"u2", "u16", "uw", nullptr};
char const *const u3_names[] = {"u3", "u24", nullptr};
char const *const u4_names[] = {"u4", "u32", nullptr};
char const *const f4_names[] = {"f4", "f32", nullptr};
char const *const f8_names[] = {"f8", "f64", nullptr};
char const *const al_names[] = {"al", nullptr};
char const *const la_names[] = {"la", nullptr};
char const *const ul_names[] = {"ul", nullptr};
char const *const lu_names[] = {"lu", nullptr};

// These shorthands must be constant expressions, because they are passed as template arguments
// below.
constexpr auto S = ZEF_ENCODING_SIGNED;
constexpr auto U = ZEF_ENCODING_UNSIGNED;
constexpr auto F = ZEF_ENCODING_FLOAT;
constexpr auto A = ZEF_ENCODING_ALAW;
// M is mu-law while U is unsigned: typed_handler<U, 8> makes u1, and typed_handler<M, 8> makes ul.
constexpr auto M = ZEF_ENCODING_ULAW;

// The size argument is in bits. The handlers are built from constants alone, so they are ready
// before any dynamic initialization runs.
zef_format_handler_t const s1_handler = typed_handler<S, 8>(s1_names, 0);
zef_format_handler_t const s2_handler = typed_handler<S, 16>(s2_names, 0);
zef_format_handler_t const s3_handler = typed_handler<S, 24>(s3_names, 0);
zef_format_handler_t const s4_handler = typed_handler<S, 32>(s4_names, 0);
zef_format_handler_t const u1_handler = typed_handler<U, 8>(u1_names, 0);
zef_format_handler_t const u2_handler = typed_handler<U, 16>(u2_names, 0);
zef_format_handler_t const u3_handler = typed_handler<U, 24>(u3_names, 0);
zef_format_handler_t const u4_handler = typed_handler<U, 32>(u4_names, 0);
zef_format_handler_t const f4_handler = typed_handler<F, 32>(f4_names, 0);
zef_format_handler_t const f8_handler = typed_handler<F, 64>(f8_names, 0);
zef_format_handler_t const al_handler = typed_handler<A, 8>(al_names, 0);
// Same encoding and size as al; only the name list and the reversed-bits flag differ. lu relates
// to ul in the same way.
zef_format_handler_t const la_handler = typed_handler<A, 8>(la_names, ZEF_FILE_BITS_REVERSED);
zef_format_handler_t const ul_handler = typed_handler<M, 8>(ul_names, 0);
zef_format_handler_t const lu_handler = typed_handler<M, 8>(lu_names, ZEF_FILE_BITS_REVERSED);

} // namespace

// The handlers have internal linkage, so these functions are how other source files reach them.
// Each returns the address of a static object, which the caller must not free.
zef_format_handler_t const *zfi_raw_format_fn(void) { return &raw_handler; }
zef_format_handler_t const *zfi_sln_format_fn(void) { return &sln_handler; }
zef_format_handler_t const *zfi_s1_format_fn(void) { return &s1_handler; }
zef_format_handler_t const *zfi_s2_format_fn(void) { return &s2_handler; }
zef_format_handler_t const *zfi_s3_format_fn(void) { return &s3_handler; }
zef_format_handler_t const *zfi_s4_format_fn(void) { return &s4_handler; }
zef_format_handler_t const *zfi_u1_format_fn(void) { return &u1_handler; }
zef_format_handler_t const *zfi_u2_format_fn(void) { return &u2_handler; }
zef_format_handler_t const *zfi_u3_format_fn(void) { return &u3_handler; }
zef_format_handler_t const *zfi_u4_format_fn(void) { return &u4_handler; }
zef_format_handler_t const *zfi_f4_format_fn(void) { return &f4_handler; }
zef_format_handler_t const *zfi_f8_format_fn(void) { return &f8_handler; }
zef_format_handler_t const *zfi_al_format_fn(void) { return &al_handler; }
zef_format_handler_t const *zfi_la_format_fn(void) { return &la_handler; }
zef_format_handler_t const *zfi_ul_format_fn(void) { return &ul_handler; }
zef_format_handler_t const *zfi_lu_format_fn(void) { return &lu_handler; }
