/* zef.h: the public interface of libzef.
 *
 * Plain C records and calls: audio streams (open, read, write, seek, close),
 * effects and effects chains. Every sample inside the library is a 32-bit
 * signed integer at full scale 2^31, interleaved by channel.
 */
#ifndef ZEF_H
#define ZEF_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZEF_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define ZEF_PRINTF(f, a)
#endif

/* ---- Version ---------------------------------------------------------- */

#define ZEF_LIB_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))
#define ZEF_LIB_VERSION_CODE ZEF_LIB_VERSION(14, 4, 2)

enum {
    ZEF_BUILD_POPEN = 1,      /* "|program" and URL inputs */
    ZEF_BUILD_MAGIC = 2,      /* content-based type detection by a library */
    ZEF_BUILD_THREADS = 4,    /* multi-threaded processing */
    ZEF_BUILD_MEMSTREAMS = 8, /* memory-buffer streams */
};

typedef struct zef_version_info_t {
    size_t size;    /* 36 */
    unsigned flags; /* ZEF_BUILD_* bits */
    unsigned version_code;
    char const *version;
    char const *version_suffix;
    char const *time;
    char const *issue;
    char const *compiler;
    char const *arch;
} zef_version_info_t;

/* ---- Results, errors -------------------------------------------------- */

enum { ZEF_SUCCESS = 0, ZEF_EOF = -1 };

enum {
    ZEF_EHDR = 2000,    /* Invalid Audio Header */
    ZEF_EFMT = 2001,    /* Unsupported data format */
    ZEF_ENOMEM = 2002,  /* Can't allocate memory */
    ZEF_EPERM = 2003,   /* Operation not permitted */
    ZEF_ENOTSUP = 2004, /* Operation not supported */
    ZEF_EINVAL = 2005,  /* Invalid argument */
};

/* ---- Samples ---------------------------------------------------------- */

typedef int32_t zef_sample_t;
typedef double zef_rate_t;

#define ZEF_SAMPLE_MAX ((zef_sample_t)2147483647)
#define ZEF_SAMPLE_MIN ((zef_sample_t)(-2147483647 - 1))
#define ZEF_SAMPLE_PRECISION 32u

/* Length conventions: counts are over all channels; 0 = not specified. */
#define ZEF_UNKNOWN_LEN (~(uint64_t)0)
#define ZEF_IGNORE_LENGTH (~(uint64_t)0 - 1)

typedef enum zef_option_t {
    ZEF_OPTION_NO = 0,
    ZEF_OPTION_YES = 1,
    ZEF_OPTION_DEFAULT = 2,
} zef_option_t;

typedef struct zef_signalinfo_t {
    zef_rate_t rate;    /* Hz; 0 = not specified */
    unsigned channels;  /* 0 = not specified */
    unsigned precision; /* bits; 0 = not specified */
    uint64_t length;    /* samples over all channels; 0 = not specified */
    double *mult;       /* headroom multiplier along the chain, or NULL */
} zef_signalinfo_t;

typedef enum zef_encoding_t {
    ZEF_ENCODING_UNKNOWN,
    ZEF_ENCODING_SIGNED,
    ZEF_ENCODING_UNSIGNED,
    ZEF_ENCODING_FLOAT,
    ZEF_ENCODING_FLOAT_TEXT,
    ZEF_ENCODING_FLAC,
    ZEF_ENCODING_HCOM,
    ZEF_ENCODING_WAVPACK,
    ZEF_ENCODING_WAVPACK_FLOAT,
    ZEF_ENCODING_ULAW,
    ZEF_ENCODING_ALAW,
    ZEF_ENCODING_G721,
    ZEF_ENCODING_G723,
    ZEF_ENCODING_CL_ADPCM8,
    ZEF_ENCODING_CL_ADPCM16,
    ZEF_ENCODING_MS_ADPCM,
    ZEF_ENCODING_IMA_ADPCM,
    ZEF_ENCODING_OKI_ADPCM,
    ZEF_ENCODING_DPCM,
    ZEF_ENCODING_DWVW,
    ZEF_ENCODING_DWVWN,
    ZEF_ENCODING_GSM,
    ZEF_ENCODING_MPEG,
    ZEF_ENCODING_VORBIS,
    ZEF_ENCODING_AMR_WB,
    ZEF_ENCODING_AMR_NB,
    ZEF_ENCODING_CVSD,
    ZEF_ENCODING_LPC10,
    ZEF_ENCODING_OPUS,
    ZEF_ENCODING_DSD,
    ZEF_ENCODINGS
} zef_encoding_t;

enum { ZEF_LOSSY_1 = 1, ZEF_LOSSY_2 = 2 };

typedef struct zef_encodings_info_t {
    unsigned flags; /* ZEF_LOSSY_* bits */
    char const *name;
    char const *description;
} zef_encodings_info_t;

typedef struct zef_encodinginfo_t {
    zef_encoding_t encoding;
    unsigned bits_per_sample;
    double compression; /* +inf = not specified */
    zef_option_t reverse_bytes;
    zef_option_t reverse_nibbles;
    zef_option_t reverse_bits;
    bool opposite_endian;
} zef_encodinginfo_t;

/* Sets *e to "nothing specified": byte, nibble and bit order by default,
 * compression +inf, the rest zero. Returns nothing. */
void zef_init_encodinginfo(zef_encodinginfo_t *e);
/* Returns the bits of precision an encoding of that sample size holds, or 0
 * when the pair is not valid. */
unsigned zef_precision(zef_encoding_t encoding, unsigned bits_per_sample);
/* Returns the library's table of ZEF_ENCODINGS entries, indexed by
 * zef_encoding_t; static, never to be freed. */
zef_encodings_info_t const *zef_get_encodings_info(void);

/* ---- Out-of-band data ------------------------------------------------- */

typedef char **zef_comments_t; /* NULL-terminated; NULL when empty */

#define ZEF_MAX_NLOOPS 8

typedef struct zef_instrinfo_t {
    int8_t midi_note;
    int8_t midi_low;
    int8_t midi_high;
    uint8_t loop_mode; /* 64: sustain/release pair; 32: independent loops */
    unsigned nloops;
} zef_instrinfo_t;

typedef struct zef_loopinfo_t {
    uint64_t start;  /* first frame */
    uint64_t length; /* frames */
    unsigned count;  /* repetitions; 0 = endless */
    uint8_t type;    /* 0 none, 1 forward, 2 forward and backward */
} zef_loopinfo_t;

typedef struct zef_oob_t {
    zef_comments_t comments;
    zef_instrinfo_t instr;
    zef_loopinfo_t loops[ZEF_MAX_NLOOPS];
} zef_oob_t;

/* Returns the number of comments (0 for NULL). */
size_t zef_num_comments(zef_comments_t comments);
/* Appends a copy of text to *comments (which may be NULL: the array is then
 * made); the array and its texts stay the owner's. Returns nothing. */
void zef_append_comment(zef_comments_t *comments, char const *text);
/* Appends a copy of each line of text (split at newlines; an empty last line
 * is dropped), as zef_append_comment. NULL text appends nothing. */
void zef_append_comments(zef_comments_t *comments, char const *text);
/* Returns a deep copy, NULL when there are no comments; the caller owns it
 * and frees it with zef_delete_comments. */
zef_comments_t zef_copy_comments(zef_comments_t comments);
/* Frees the array and its texts and sets *comments to NULL. Returns nothing. */
void zef_delete_comments(zef_comments_t *comments);
/* Returns the value of the first "key=value" comment whose key matches (in
 * any case), or NULL; it points into the comment, which keeps owning it. */
char const *zef_find_comment(zef_comments_t comments, char const *key);

/* ---- Streams and format handlers -------------------------------------- */

typedef struct zef_format_t zef_format_t;

enum {
    ZEF_FILE_OWN_IO = 0x0001,
    ZEF_FILE_DEVICE = 0x0002,
    ZEF_FILE_DUMMY = 0x0004,
    ZEF_FILE_REWRITE_HEADER = 0x0008,
    ZEF_FILE_BITS_REVERSED = 0x0010,
    ZEF_FILE_NIBBLES_SWAPPED = 0x0020,
    ZEF_FILE_FIXED_ENDIAN = 0x0040,
    ZEF_FILE_BIG_ENDIAN = 0x0080,
    ZEF_FILE_MONO = 0x0100,
    ZEF_FILE_STEREO = 0x0200,
    ZEF_FILE_QUAD = 0x0400,
};
#define ZEF_FILE_CHANS (ZEF_FILE_MONO | ZEF_FILE_STEREO | ZEF_FILE_QUAD)

typedef int (*zef_format_handler_startread)(zef_format_t *ft);
typedef size_t (*zef_format_handler_read)(zef_format_t *ft, zef_sample_t *buf, size_t len);
typedef int (*zef_format_handler_stopread)(zef_format_t *ft);
typedef int (*zef_format_handler_startwrite)(zef_format_t *ft);
typedef size_t (*zef_format_handler_write)(zef_format_t *ft, zef_sample_t const *buf, size_t len);
typedef int (*zef_format_handler_stopwrite)(zef_format_t *ft);
typedef int (*zef_format_handler_seek)(zef_format_t *ft, uint64_t offset);

typedef struct zef_format_handler_t {
    unsigned version_code;
    char const *description;
    char const *const *names; /* NULL-terminated; the first is the principal name */
    unsigned flags;
    zef_format_handler_startread startread;
    zef_format_handler_read read;
    zef_format_handler_stopread stopread;
    zef_format_handler_startwrite startwrite;
    zef_format_handler_write write;
    zef_format_handler_stopwrite stopwrite;
    zef_format_handler_seek seek;
    unsigned const *write_formats; /* encoding, sizes..., 0, ..., 0 */
    zef_rate_t const *write_rates; /* 0-terminated; NULL = any */
    size_t priv_size;
    /* Devices with a mixer: changes its playback volume by delta percent on
     * every channel, within 0..100; stores the mixer's setting before and the
     * one asked for, in the device's notation (0 when the mixer could not be
     * read). ft is a stream of this handler, or NULL for the default mixer.
     * Returns whether the volume changed. NULL: no mixer. */
    bool (*adjust_volume)(zef_format_t *ft, int delta, unsigned *before, unsigned *after);
} zef_format_handler_t;

typedef enum zfi_io_type {
    ZFI_IO_FILE = 0,
    ZFI_IO_PIPE = 1,
    ZFI_IO_URL = 2,
} zfi_io_type;

struct zef_format_t {
    char *filename;
    zef_signalinfo_t signal;
    zef_encodinginfo_t encoding;
    char *filetype;
    zef_oob_t oob;
    bool seekable;
    char mode; /* 'r' or 'w' */
    uint64_t olength;
    uint64_t clips;
    int error_code;
    char error_text[256];
    FILE *fp;
    zfi_io_type io_type;
    uint64_t tell_off;
    uint64_t data_start;
    zef_format_handler_t handler;
    void *priv;
};

typedef zef_format_handler_t const *(*zef_format_fn_t)(void);

typedef struct zef_format_tab_t {
    char *name; /* always NULL: the handler record carries the names */
    zef_format_fn_t fn;
} zef_format_tab_t;

/* Returns the registry of format handlers, ended by an entry whose fn is
 * NULL; static, never to be freed. */
zef_format_tab_t const *zef_get_format_fns(void);
/* Returns ZEF_SUCCESS on the first call and ZEF_EOF on later ones (nothing
 * left to load: every handler is built in). */
int zef_format_init(void);
/* Releases what zef_format_init loaded (nothing today). Returns nothing. */
void zef_format_quit(void);

/* Returns the handler one of whose names is name (in any case; a ";" and
 * what follows are ignored), devices excluded when no_dev, or NULL; the
 * registry owns it. */
zef_format_handler_t const *zef_find_format(char const *name, bool no_dev);

/* Opens path ("-" standard input, "|program", a URL or a file) for reading,
 * of the given type or else a detected one; signal and encoding (either may
 * be NULL) give what the file does not. Returns a new stream that the caller
 * owns and ends with zef_close, or NULL after a failure message. */
zef_format_t *zef_open_read(char const *path, zef_signalinfo_t const *signal,
                            zef_encodinginfo_t const *encoding, char const *filetype);
/* As zef_open_read, over buffer_size bytes of the caller's buffer, which
 * stays the caller's and must outlive the stream. */
zef_format_t *zef_open_mem_read(void *buffer, size_t buffer_size, zef_signalinfo_t const *signal,
                                zef_encodinginfo_t const *encoding, char const *filetype);

/* Asked before an existing regular file is replaced: true to go on. */
typedef bool (*zef_overwrite_check_t)(char const *path);

/* Returns the handler that would write path (of type filetype, or else by
 * the path's extension), or NULL when there is none or it cannot write; the
 * registry owns it. With filetype_result non-NULL, failures are reported and
 * *filetype_result is set to the type used: filetype itself or a pointer into
 * path, valid as long as they are. */
zef_format_handler_t const *zef_write_handler(char const *path, char const *filetype,
                                              char const **filetype_result);
/* Returns whether the handler for filetype (or path's extension) writes
 * exactly that encoding and sample size. */
bool zef_format_supports_encoding(char const *path, char const *filetype,
                                  zef_encodinginfo_t const *encoding);
/* Opens path ("-" standard output, or a file) for writing the signal (not
 * NULL), settled to what the handler can write; encoding and oob may be
 * NULL, and oob's comments are copied. A regular file (or a name not yet
 * taken) is written through a temporary file in the same folder that
 * zef_close renames over path, so that path keeps what it held until then;
 * anything else is written directly. Returns a new stream that the caller
 * owns and ends with zef_close (or zef_abandon), or NULL after a failure
 * message (nothing is then left behind, and an existing file is untouched). */
zef_format_t *zef_open_write(char const *path, zef_signalinfo_t const *signal,
                             zef_encodinginfo_t const *encoding, char const *filetype,
                             zef_oob_t const *oob, zef_overwrite_check_t overwrite_ok);
/* As zef_open_write, into buffer_size bytes of the caller's buffer, which
 * stays the caller's and must outlive the stream. */
zef_format_t *zef_open_mem_write(void *buffer, size_t buffer_size, zef_signalinfo_t const *signal,
                                 zef_encodinginfo_t const *encoding, char const *filetype,
                                 zef_oob_t const *oob);
/* As zef_open_write, into a buffer the library grows: *buffer_ptr and
 * *buffer_size_ptr show it (NUL-terminated) and the bytes written while the
 * stream is open; after zef_close the buffer is the caller's, to free with
 * free(). On failure returns NULL with *buffer_ptr NULL and *buffer_size_ptr 0. */
zef_format_t *zef_open_memstream_write(char **buffer_ptr, size_t *buffer_size_ptr,
                                       zef_signalinfo_t const *signal,
                                       zef_encodinginfo_t const *encoding, char const *filetype,
                                       zef_oob_t const *oob);

/* Reads up to len samples (whole frames when the length is known) into the
 * caller's buf. Returns the number read: 0 at the end or on a failure, whose
 * code and text are then in ft->error_code and ft->error_text. */
size_t zef_read(zef_format_t *ft, zef_sample_t *buf, size_t len);
/* Writes len samples from the caller's buf. Returns the number written:
 * fewer than len on a failure, recorded as for zef_read. */
size_t zef_write(zef_format_t *ft, zef_sample_t const *buf, size_t len);
/* Moves the stream to sample offset (whence ZEF_SEEK_SET). Returns
 * ZEF_SUCCESS, or ZEF_EOF when the stream or its handler cannot seek or the
 * seek failed. */
int zef_seek(zef_format_t *ft, uint64_t offset, int whence);
/* Finishes the stream (an output's header rewritten where needed), closes
 * what was opened (an output's temporary file renamed over its name, unless
 * a write had failed) and frees the stream in every case. Returns ZEF_SUCCESS or
 * ZEF_EOF; when closing failed, or an output's handler did, errno holds the
 * system error (0 when there was none). */
int zef_close(zef_format_t *ft);
/* As zef_close, for an output whose writing failed: a regular output file is
 * written through a temporary file in its folder, which is then removed, so
 * that the file of that name stays as it was. Returns as zef_close. */
int zef_abandon(zef_format_t *ft);

#define ZEF_SEEK_SET 0

/* ---- Playlists -------------------------------------------------------- */

typedef int (*zef_playlist_callback_t)(void *data, char const *name);
/* Returns whether name is an M3U or PLS playlist by its ending (a URL's
 * query aside); never for "|program". */
bool zef_is_playlist(char const *name);
/* Calls callback with data and each entry of the playlist name, nested
 * playlists expanded, relative entries taken from the list's directory; the
 * entry text is valid during the call only, and a nonzero return stops the
 * walk. Returns ZEF_SUCCESS, or ZEF_EOF after a failure message. */
int zef_parse_playlist(zef_playlist_callback_t callback, void *data, char const *name);

/* ---- Globals and messages --------------------------------------------- */

typedef void (*zef_message_handler_t)(unsigned level, char const *source, char const *fmt,
                                      va_list ap);

typedef struct zef_globals_t {
    unsigned verbosity;
    zef_message_handler_t message_handler;
    bool repeatable;
    size_t bufsiz;
    size_t input_bufsiz;
    int32_t random_state;
    char const *stdin_user;
    char const *stdout_user;
    char const *message_source;
    char *temp_dir;
    bool use_magic;
    bool use_threads;
    size_t log2_min_dft_size;
} zef_globals_t;

typedef enum zef_plot_t {
    zef_plot_off = 0,
    zef_plot_octave = 1,
    zef_plot_gnuplot = 2,
    zef_plot_data = 3,
} zef_plot_t;

typedef struct zef_effects_globals_t {
    zef_plot_t plot;
    zef_globals_t *global_info;
} zef_effects_globals_t;

/* Returns the library's one settings record, which the caller may change
 * but never frees. */
zef_globals_t *zef_get_globals(void);
/* Returns the library's one effects settings record, as zef_get_globals; a
 * chain copies it when created. */
zef_effects_globals_t *zef_get_effects_globals(void);

/* Readies the library (exhausted memory then ends the process with status
 * 2). Returns ZEF_SUCCESS. */
int zef_init(void);
/* Releases what zef_init and zef_format_init set up. Returns ZEF_SUCCESS. */
int zef_quit(void);

/* Returns the version text, "14.4.2"; static, never to be freed. */
char const *zef_version(void);
/* Returns the build record; static, never to be freed. */
zef_version_info_t const *zef_version_info(void);
/* Returns the text of a system error number or of ZEF_EHDR..ZEF_EINVAL;
 * static (for system errors, the C library's), never to be freed. */
char const *zef_strerror(int code);
/* Writes filename without its directory and extension into dest (size
 * bytes, NUL-terminated, cut if need be). Returns the length written. */
size_t zef_basename(char *dest, size_t size, char const *filename);

/* ---- Effects ---------------------------------------------------------- */

enum {
    ZEF_EFF_CHANNELS = 0x001,
    ZEF_EFF_RATE = 0x002,
    ZEF_EFF_PRECISION = 0x004,
    ZEF_EFF_LENGTH = 0x008,
    ZEF_EFF_MULTICHANNEL = 0x010,
    ZEF_EFF_NOOP = 0x020,
    ZEF_EFF_DEPRECATED = 0x040,
    ZEF_EFF_GAIN = 0x080,
    ZEF_EFF_KEEPS_VALUES = 0x100,
    ZEF_EFF_EXPERIMENTAL = 0x200,
    ZEF_EFF_INTERNAL = 0x400,
};

typedef struct zef_effect_t zef_effect_t;

typedef int (*zef_effect_handler_getopts)(zef_effect_t *effp, int argc, char *argv[]);
typedef int (*zef_effect_handler_start)(zef_effect_t *effp);
typedef int (*zef_effect_handler_flow)(zef_effect_t *effp, zef_sample_t const *ibuf,
                                       zef_sample_t *obuf, size_t *isamp, size_t *osamp);
typedef int (*zef_effect_handler_drain)(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp);
typedef int (*zef_effect_handler_stop)(zef_effect_t *effp);
typedef int (*zef_effect_handler_kill)(zef_effect_t *effp);

typedef struct zef_effect_handler_t {
    char const *name;
    char const *usage;
    unsigned flags;
    zef_effect_handler_getopts getopts;
    zef_effect_handler_start start;
    zef_effect_handler_flow flow;
    zef_effect_handler_drain drain;
    zef_effect_handler_stop stop;
    zef_effect_handler_kill kill;
    size_t priv_size;
} zef_effect_handler_t;

struct zef_effect_t {
    zef_effects_globals_t *global_info;
    zef_signalinfo_t in_signal;
    zef_signalinfo_t out_signal;
    zef_encodinginfo_t const *in_encoding;
    zef_encodinginfo_t const *out_encoding;
    zef_effect_handler_t handler;
    uint64_t clips;
    size_t flows;
    size_t flow;
    void *priv;
    zef_sample_t *out_buf;
    size_t out_start;
    size_t out_end;
    size_t imin;
};

typedef struct zef_effects_chain_t {
    zef_effect_t **effects;
    size_t length;
    zef_effects_globals_t global_info;
    zef_encodinginfo_t const *in_enc;
    zef_encodinginfo_t const *out_enc;
    size_t table_size;
    zef_sample_t *interleave_buf;
} zef_effects_chain_t;

typedef zef_effect_handler_t const *(*zef_effect_fn_t)(void);
typedef int (*zef_flow_effects_callback)(bool all_done, void *client_data);

/* Returns the registry of effects, ended by NULL; static, never to be
 * freed. */
zef_effect_fn_t const *zef_get_effect_fns(void);
/* Returns the effect named name (in any case), or NULL; the registry owns
 * it. */
zef_effect_handler_t const *zef_find_effect(char const *name);
/* Returns a new effect record with a zeroed private area and defaults for
 * absent operations. The caller owns record and area: before zef_add_effect
 * it frees them itself (after the handler's kill once options were taken);
 * after it, only the record (free()). */
zef_effect_t *zef_create_effect(zef_effect_handler_t const *eh);
/* Gives argv (without the effect's name, which is put first) to the
 * effect's getopts. Returns what getopts returns: ZEF_SUCCESS or ZEF_EOF
 * after a message. argv stays the caller's. */
int zef_effect_options(zef_effect_t *effp, int argc, char *const argv[]);
/* Returns a new, empty chain that the caller owns and frees with
 * zef_delete_effects_chain. in_enc and out_enc stay the caller's and must
 * outlive the chain. */
zef_effects_chain_t *zef_create_effects_chain(zef_encodinginfo_t const *in_enc,
                                              zef_encodinginfo_t const *out_enc);
/* Starts the effect (one instance per channel unless it handles them all)
 * and appends it, setting *in to its output signal. Returns ZEF_SUCCESS
 * (also when the effect has nothing to do and is left out) or ZEF_EOF. In
 * every case the record stays the caller's to free(); its private area is
 * the chain's when appended and released (effp->priv NULL) otherwise. */
int zef_add_effect(zef_effects_chain_t *chain, zef_effect_t *effp, zef_signalinfo_t *in,
                   zef_signalinfo_t const *out);
/* Runs the chain until every effect has drained, calling callback
 * (may be NULL) after every step; a callback result other than ZEF_SUCCESS
 * stops the run. Returns ZEF_SUCCESS, or ZEF_EOF when an effect failed or
 * the callback stopped it. */
int zef_flow_effects(zef_effects_chain_t *chain, zef_flow_effects_callback callback,
                     void *client_data);
/* Returns the samples clipped by the effects between the first and the last. */
uint64_t zef_effects_clips(zef_effects_chain_t *chain);
/* Stops every instance of an appended effect. Returns the samples they
 * clipped. */
uint64_t zef_stop_effect(zef_effect_t *effp);
/* Appends an effect taken off a chain with zef_pop_effect_last; the chain
 * owns it again. Returns nothing. */
void zef_push_effect_last(zef_effects_chain_t *chain, zef_effect_t *effp);
/* Takes the last effect off the chain, or returns NULL when it is empty; the
 * caller then owns the instances, to push back or end with zef_delete_effect. */
zef_effect_t *zef_pop_effect_last(zef_effects_chain_t *chain);
/* Stops (reporting clips), kills and frees an effect's instances as a chain
 * held them. Returns nothing. */
void zef_delete_effect(zef_effect_t *effp);
/* Deletes the chain's last effect, if any. Returns nothing. */
void zef_delete_effect_last(zef_effects_chain_t *chain);
/* Deletes every effect of the chain, leaving it empty. Returns nothing. */
void zef_delete_effects(zef_effects_chain_t *chain);
/* Deletes the chain's effects and frees the chain (NULL is allowed).
 * Returns nothing. */
void zef_delete_effects_chain(zef_effects_chain_t *chain);

/* Returns trim's first position in samples (after start), 0 when there is
 * none to seek to. */
uint64_t zef_trim_get_start(zef_effect_t *effp);
/* Makes trim go on as if the input before its first position had been read
 * and dropped (after the input was sought there). Returns nothing. */
void zef_trim_clear_start(zef_effect_t *effp);

/* ---- Stream queries for programs ------------------------------------- */

/* The size in bytes of the regular file behind a stream; 0 when there is
 * none (a pipe, a device, a memory buffer). */
uint64_t zef_file_length(zef_format_t const *ft);

/* Changes the volume of the mixer that the output stream ft plays through by
 * delta percent (the handler's adjust_volume); when ft is NULL or its
 * handler has no mixer, that of the first registered handler with one (the
 * system's sound card). before and after receive the mixer's setting and the
 * one asked for in the device's notation, both 0 when no mixer could be read.
 * Returns whether the volume changed. */
bool zef_adjust_output_volume(zef_format_t *ft, int delta, unsigned *before, unsigned *after);

#ifdef __cplusplus
}
#endif

#endif /* ZEF_H */
