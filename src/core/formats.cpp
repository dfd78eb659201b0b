// formats.cpp: the format layer's core. Opens streams for reading (files,
// standard input, pipes and URLs, memory buffers) and writing (files,
// standard output, memory buffers), settles their byte order, starts their
// handlers, keeps the sample counts, closes them and reports what went wrong
// on the way. Finding handlers, the pipes, the growing memory output and the
// choice of what an output holds live beside it (formats_layer.h).
#include "formats_layer.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <string>
#include <type_traits>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using zfi::formats_source;

constexpr bool machine_big_endian = std::endian::native == std::endian::big;

// The layer's own bookkeeping lives beside the caller's record: the record
// comes first, so a stream pointer is also a pointer to its box.
struct stream_box {
    zef_format_t ft;
    char *iobuf;      // the buffer given to fp with setvbuf; freed after fp is closed
    bool std_stream;  // fp is standard input or output: never closed, buffer kept
    bool opened;      // something was opened for this stream (messages name its kind)
    bool remove_file; // a regular output file that this open created or truncated
    char *temp_path;  // the temporary file written in place of the output file, or null
};
static_assert(std::is_standard_layout_v<stream_box>);

stream_box *box_of(zef_format_t *ft) { return reinterpret_cast<stream_box *>(ft); }

char const *io_text(stream_box const *box)
{
    static char const *const kinds[] = {"file", "pipe", "file URL"};
    if (!box->opened || box->std_stream)
        return "";
    unsigned const kind = box->ft.io_type;
    return kind < 3 ? kinds[kind] : "";
}

// ---- Stream records ----

stream_box *new_box() { return static_cast<stream_box *>(zfi_calloc(1, sizeof(stream_box))); }

void free_box(stream_box *box)
{
    zef_format_t *ft = &box->ft;
    zfi_free(ft->priv);
    zfi_free(ft->filename);
    zfi_free(ft->filetype);
    zfi_free(box->temp_path);
    zef_delete_comments(&ft->oob.comments);
    zfi_free(box);
}

// Closes fp as it was opened; returns 0 or -1 with errno set. Standard input
// and output are only flushed (output) and keep their buffers.
int close_stream(stream_box *box)
{
    zef_format_t *ft = &box->ft;
    if (!ft->fp)
        return 0;
    int rc = 0;
    if (box->std_stream) {
        if (ft->mode == 'w' && std::fflush(ft->fp))
            rc = -1;
    } else {
        int err = 0;
        if (ft->mode == 'w' && std::fflush(ft->fp)) {
            err = errno;
            rc = -1;
        }
        if (xfclose(ft->fp, ft->io_type) && !rc) {
            err = errno;
            rc = -1;
        }
        zfi_free(box->iobuf);
        box->iobuf = nullptr;
        if (rc)
            errno = err;
    }
    ft->fp = nullptr;
    return rc;
}

// An open that failed: release everything and remove an output file that
// the open created or truncated.
zef_format_t *discard(stream_box *box)
{
    int const err = errno;
    close_stream(box);
    if (box->temp_path)
        ::unlink(box->temp_path);
    else if (box->remove_file && box->ft.filename)
        ::unlink(box->ft.filename);
    free_box(box);
    errno = err;
    return nullptr;
}

// Gives standard input or output (`-') to one user of the format layer;
// fails if another holds it.
bool claim_std_stream(stream_box *box, char const *&user, FILE *stream, char const *name,
                      char const *by)
{
    if (user) {
        zfi::fail(formats_source, "`-' (%s) already in use by `%s'", name, user);
        return false;
    }
    user = by;
    box->ft.fp = stream;
    box->std_stream = true;
    return true;
}

// Standard input or output is open the right way round: a program started
// with it closed may find it taken by a stand-in open only the other way.
bool std_stream_usable(int fd, int wrong_mode)
{
    int const flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != wrong_mode;
}

// Standard input and output keep the buffer for good: the C library still
// refers to it after the stream record is gone.
bool set_buffer(stream_box *box, size_t size)
{
    size = std::max<size_t>(size, 1);
    box->iobuf = static_cast<char *>(zfi_malloc(size));
    if (std::setvbuf(box->ft.fp, box->iobuf, _IOFBF, size)) {
        zfi_free(box->iobuf);
        box->iobuf = nullptr;
        return false;
    }
    return true;
}

bool is_regular(FILE *fp)
{
    struct stat st;
    int const fd = fileno(fp);
    return fd >= 0 && !fstat(fd, &st) && S_ISREG(st.st_mode);
}

// ---- Settling a stream's signal ----

void settle_byte_order(zef_format_t *ft)
{
    unsigned const flags = ft->handler.flags;
    zef_encodinginfo_t &e = ft->encoding;
    bool const fixed = flags & ZEF_FILE_FIXED_ENDIAN;
    bool const file_big = fixed ? (flags & ZEF_FILE_BIG_ENDIAN) != 0 : machine_big_endian;
    bool const differs = file_big != machine_big_endian;
    if (e.opposite_endian)
        e.reverse_bytes = differs ? ZEF_OPTION_NO : ZEF_OPTION_YES;
    else if (e.reverse_bytes == ZEF_OPTION_DEFAULT)
        e.reverse_bytes = differs ? ZEF_OPTION_YES : ZEF_OPTION_NO;
    if (fixed && (e.reverse_bytes == ZEF_OPTION_YES) != differs)
        zfi::report(formats_source, "`%s': overriding file-type byte-order", ft->filename);
    if (!fixed && e.reverse_bytes == ZEF_OPTION_YES)
        zfi::report(formats_source, "`%s': overriding machine byte-order", ft->filename);

    bool const bits = flags & ZEF_FILE_BITS_REVERSED;
    if (e.reverse_bits == ZEF_OPTION_DEFAULT)
        e.reverse_bits = bits ? ZEF_OPTION_YES : ZEF_OPTION_NO;
    else if ((e.reverse_bits == ZEF_OPTION_YES) != bits)
        zfi::report(formats_source, "`%s': overriding file-type bit-order", ft->filename);

    bool const nibbles = flags & ZEF_FILE_NIBBLES_SWAPPED;
    if (e.reverse_nibbles == ZEF_OPTION_DEFAULT)
        e.reverse_nibbles = nibbles ? ZEF_OPTION_YES : ZEF_OPTION_NO;
    else if ((e.reverse_nibbles == ZEF_OPTION_YES) != nibbles)
        zfi::report(formats_source, "`%s': overriding file-type nibble-order", ft->filename);
}

// The stream's signal must give a rate and a usable encoding; if not, why is
// recorded in the stream.
bool signal_usable(zef_format_t *ft)
{
    ft->error_code = 0;
    zef_rate_t const rate = ft->signal.rate;
    if (rate == 0)
        zfi::fail(ft, ZEF_EFMT, "sampling rate was not specified");
    else if (!std::isfinite(rate) || rate < 0)
        zfi::fail(ft, ZEF_EHDR, "invalid sample rate %g", rate);
    else if (ft->signal.channels > 65535)
        zfi::fail(ft, ZEF_EHDR, "too many channels (%u; at most 65535)", ft->signal.channels);
    else if (!ft->signal.precision)
        zfi::fail(ft, ZEF_EFMT, "data encoding or sample size was not specified");
    return !ft->error_code;
}

// The stream starts with the caller's signal and encoding (or none), in the
// byte order settled for its handler.
void take_signal(zef_format_t *ft, zef_signalinfo_t const *signal,
                 zef_encodinginfo_t const *encoding)
{
    if (signal)
        ft->signal = *signal;
    if (encoding)
        ft->encoding = *encoding;
    else
        zef_init_encodinginfo(&ft->encoding);
    settle_byte_order(ft);
}

// ---- Opening for reading ----

// The input behind the stream: standard input, a memory buffer, a file, a
// pipe or a URL, with the layer's buffer.
bool open_input_stream(stream_box *box, char const *path, void *buffer, size_t buffer_size,
                       bool memory, size_t bufsize, char const *shown)
{
    zef_format_t *ft = &box->ft;
    if (!memory && !std::strcmp(path, "-")) {
        if (!claim_std_stream(box, zef_get_globals()->stdin_user, stdin, "stdin", "audio input"))
            return false;
        // A closed standard input says so, rather than looking empty.
        if (!std_stream_usable(STDIN_FILENO, O_WRONLY)) {
            zfi::fail(formats_source, "can't open input %s `%s': %s", io_text(box), shown,
                      zef_strerror(EBADF));
            return false;
        }
    } else {
        if (memory) {
            ft->fp = buffer_size ? fmemopen(buffer, buffer_size, "rb") : nullptr;
            if (!buffer_size)
                errno = EINVAL;
        } else {
            ft->fp = xfopen(path, "rb", &ft->io_type);
        }
        box->opened = true;
        if (!ft->fp) {
            zfi::fail(formats_source, "can't open input %s `%s': %s", io_text(box), shown,
                      zef_strerror(errno));
            return false;
        }
    }
    if (!set_buffer(box, bufsize)) {
        zfi::fail(formats_source, "Can't set read buffer");
        return false;
    }
    ft->seekable = memory || is_regular(ft->fp);
    return true;
}

// The handler for an input of no given type: the type its first bytes show,
// else `zef' for a pipe, else the one its extension names. Sets `type'; null
// (after a message) when there is none.
zef_format_handler_t const *input_handler(stream_box *box, char const *path, size_t bufsize,
                                          char const *shown, std::string &type)
{
    zef_format_t *ft = &box->ft;
    char const *extension = zfi_find_file_extension(path);
    bool gave_back = true;
    char const *detected = zfi::detect_type(ft, extension, bufsize, &gave_back);
    if (!gave_back) {
        zfi::fail(formats_source, "can't open input %s `%s': %s", io_text(box), shown,
                  "can't give back the bytes read for type detection");
        return nullptr;
    }
    zef_format_handler_t const *handler = nullptr;
    if (detected) {
        zfi::report(formats_source, "detected file format type `%s'", detected);
        handler = zef_find_format(detected, false);
        if (!handler)
            zfi::fail(formats_source, "no handler for detected file type `%s'", detected);
        type = detected;
    } else if (box->opened && ft->io_type == ZFI_IO_PIPE) {
        zfi::report(formats_source, "assuming input pipe `%s' has file-type `zef'", shown);
        handler = zef_find_format("zef", true);
        if (!handler)
            zfi::fail(formats_source, "no handler for file extension `%s'", "zef");
        type = "zef";
    } else if (!extension) {
        zfi::fail(formats_source, "can't determine type of %s `%s'", io_text(box), shown);
    } else {
        handler = zef_find_format(extension, true);
        if (!handler)
            zfi::fail(formats_source, "no handler for file extension `%s'", extension);
        type = extension;
    }
    return handler;
}

// Starts the reading handler and checks what it found; false (after a
// message) when the stream is unusable.
bool start_read(stream_box *box, zef_signalinfo_t const *signal)
{
    zef_format_t *ft = &box->ft;
    ft->priv = zfi_calloc(1, ft->handler.priv_size);
    if (ft->handler.startread && ft->handler.startread(ft) != ZEF_SUCCESS) {
        zfi::fail(formats_source, "can't open input %s `%s': %s", io_text(box), ft->filename,
                  ft->error_text);
        return false;
    }
    if (unsigned const p = zef_precision(ft->encoding.encoding, ft->encoding.bits_per_sample))
        ft->signal.precision = p;
    if (!(ft->handler.flags & ZEF_FILE_DUMMY) && ft->signal.channels == 0)
        ft->signal.channels = 1;
    if (!signal_usable(ft)) {
        zfi::fail(formats_source, "bad input format for %s `%s': %s", io_text(box), ft->filename,
                  ft->error_text);
        if (ft->handler.stopread)
            ft->handler.stopread(ft);
        return false;
    }
    if (signal) {
        if (signal->rate != 0 && signal->rate != ft->signal.rate)
            zfi::warn(formats_source, "can't set sample rate %g; using %g", signal->rate,
                      ft->signal.rate);
        if (signal->channels && signal->channels != ft->signal.channels)
            zfi::warn(formats_source, "can't set %u channels; using %u", signal->channels,
                      ft->signal.channels);
    }
    return true;
}

zef_format_t *open_read(char const *path, void *buffer, size_t buffer_size, bool memory,
                        zef_signalinfo_t const *signal, zef_encodinginfo_t const *encoding,
                        char const *filetype)
{
    zef_globals_t const *g = zef_get_globals();
    size_t const bufsize = g->input_bufsiz ? g->input_bufsiz : g->bufsiz;
    stream_box *box = new_box();
    zef_format_t *ft = &box->ft;
    zef_format_handler_t const *handler = nullptr;
    zfi::masked_name const shown(path);

    if (filetype) {
        handler = zef_find_format(filetype, false);
        if (!handler) {
            zfi::fail(formats_source, "no handler for given file type `%s'", filetype);
            return discard(box);
        }
        ft->handler = *handler;
    }
    if ((!handler || !(handler->flags & ZEF_FILE_OWN_IO)) &&
        !open_input_stream(box, path, buffer, buffer_size, memory, bufsize, shown.c_str()))
        return discard(box);

    std::string type = filetype ? filetype : "";
    if (!filetype) {
        handler = input_handler(box, path, bufsize, shown.c_str(), type);
        if (!handler)
            return discard(box);
        ft->handler = *handler;
        if ((handler->flags & ZEF_FILE_OWN_IO) && ft->fp) {
            if (!box->std_stream)
                close_stream(box);
            ft->fp = nullptr;
        }
    }
    if (!ft->handler.startread && !ft->handler.read) {
        zfi::fail(formats_source, "file type `%s' isn't readable", type.c_str());
        return discard(box);
    }

    ft->mode = 'r';
    ft->filetype = zfi_strdup(type.c_str());
    ft->filename = box->opened && ft->io_type == ZFI_IO_URL ? zfi_mask_url(path) : zfi_strdup(path);
    take_signal(ft, signal, encoding);
    if ((ft->handler.flags & ZEF_FILE_DEVICE) && !(ft->handler.flags & ZEF_FILE_DUMMY))
        zfi_set_signal_defaults(ft);
    if (!start_read(box, signal))
        return discard(box);
    return ft;
}

// ---- Opening for writing ----

// Where an output goes: a path (`-' for standard output), the caller's
// fixed buffer, or a buffer that grows.
enum class out_kind { path, fixed_memory, growing_memory };
struct out_target {
    out_kind kind;
    void *buffer;                       // fixed_memory: the caller's buffer
    size_t size;                        // and its size
    char **bufp;                        // growing_memory: where the buffer is shown
    size_t *sizep;                      // and its size
    zef_overwrite_check_t overwrite_ok; // path: asked before replacing a file
};

// A regular file (or a name not yet taken) is written through a temporary
// file in the same folder, renamed over it when the stream closes well: a
// failed run leaves what was there before. The temporary file gets the
// existing file's mode (and owner, where permitted), or what a new file would
// get. Null (nothing created) for anything else, or when the folder does not
// take a new file: the output is then written directly.
FILE *open_temp_beside(stream_box *box, char const *path)
{
    struct stat st;
    bool const exists = !lstat(path, &st);
    if (exists ? !S_ISREG(st.st_mode) : errno != ENOENT)
        return nullptr;
    std::string const name = path;
    size_t const slash = name.rfind('/');
    std::string const dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    std::string const base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (base.empty())
        return nullptr;
    std::string temp = dir + "." + base + ".XXXXXX";
    int const fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    mode_t mode;
    if (exists) {
        mode = st.st_mode & 07777;
        if (fchown(fd, st.st_uid, st.st_gid)) {
            // Kept as ours: the mode still follows the existing file's.
        }
    } else {
        mode_t const mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    FILE *fp = fchmod(fd, mode) ? nullptr : fdopen(fd, "w+b");
    if (!fp) {
        int const err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        errno = err;
        return nullptr;
    }
    box->temp_path = zfi_strdup(temp.c_str());
    return fp;
}

// The output behind the stream, with the layer's buffer.
bool open_output_stream(stream_box *box, char const *path, out_target const &to)
{
    zef_format_t *ft = &box->ft;
    if (to.kind == out_kind::path && !std::strcmp(path, "-")) {
        if (!claim_std_stream(box, zef_get_globals()->stdout_user, stdout, "stdout",
                              "audio output"))
            return false;
        if (!std_stream_usable(STDOUT_FILENO, O_RDONLY)) {
            zfi::fail(formats_source, "can't open output file `%s': %s", path, zef_strerror(EBADF));
            return false;
        }
    } else {
        if (to.kind == out_kind::path) {
            struct stat st;
            if (!stat(path, &st) && S_ISREG(st.st_mode) && to.overwrite_ok &&
                !to.overwrite_ok(path)) {
                zfi::fail(formats_source, "permission to overwrite `%s' denied", path);
                return false;
            }
            ft->fp = open_temp_beside(box, path);
            if (!ft->fp)
                ft->fp = std::fopen(path, "w+be");
        } else if (to.kind == out_kind::fixed_memory) {
            ft->fp = to.size ? fmemopen(to.buffer, to.size, "w+b") : nullptr;
            if (!to.size)
                errno = EINVAL;
        } else {
            ft->fp = zfi::open_growing_memstream(to.bufp, to.sizep);
        }
        box->opened = true;
        if (!ft->fp) {
            zfi::fail(formats_source, "can't open output file `%s': %s", path, zef_strerror(errno));
            return false;
        }
        box->remove_file = to.kind == out_kind::path && is_regular(ft->fp);
    }
    if (!set_buffer(box, zef_get_globals()->bufsiz)) {
        zfi::fail(formats_source, "Can't set write buffer");
        return false;
    }
    ft->seekable = to.kind != out_kind::path || is_regular(ft->fp);
    return true;
}

// Starts the writing handler and checks what it settled; false (after a
// message) when the stream is unusable.
bool start_write(zef_format_t *ft, zef_signalinfo_t const *signal)
{
    ft->priv = zfi_calloc(1, ft->handler.priv_size);
    if (ft->handler.startwrite && ft->handler.startwrite(ft) != ZEF_SUCCESS) {
        zfi::fail(formats_source, "can't open output file `%s': %s", ft->filename, ft->error_text);
        return false;
    }
    if (!signal_usable(ft)) {
        zfi::fail(formats_source, "bad format for output file `%s': %s", ft->filename,
                  ft->error_text);
        if (ft->handler.stopwrite)
            ft->handler.stopwrite(ft);
        return false;
    }
    if (ft->handler.flags & ZEF_FILE_DEVICE) {
        if (signal->rate != 0 && signal->rate != ft->signal.rate)
            zfi::report(formats_source, "can't set sample rate %g; using %g", signal->rate,
                        ft->signal.rate);
        if (signal->channels && signal->channels != ft->signal.channels)
            zfi::report(formats_source, "can't set %u channels; using %u", signal->channels,
                        ft->signal.channels);
    }
    return true;
}

zef_format_t *open_write(char const *path, out_target const &to, zef_signalinfo_t const *signal,
                         zef_encodinginfo_t const *encoding, char const *filetype,
                         zef_oob_t const *oob)
{
    stream_box *box = new_box();
    zef_format_t *ft = &box->ft;
    if (!path || !signal) {
        zfi::fail(formats_source, "must specify file name and signal parameters to write file");
        return discard(box);
    }
    char const *type = nullptr;
    zef_format_handler_t const *handler = zef_write_handler(path, filetype, &type);
    if (!handler)
        return discard(box);
    ft->handler = *handler;
    ft->filetype = zfi_strdup(type);
    ft->filename = zfi_strdup(path);
    if (!(handler->flags & ZEF_FILE_OWN_IO) && !open_output_stream(box, path, to))
        return discard(box);

    ft->mode = 'w';
    take_signal(ft, signal, encoding);
    if (oob) {
        ft->oob = *oob;
        ft->oob.comments = zef_copy_comments(oob->comments);
    }
    zfi::choose_output(ft, signal);
    if ((ft->handler.flags & ZEF_FILE_REWRITE_HEADER) && zfi_strcasecmp(type, "zef") &&
        ft->signal.length == 0 && !ft->seekable)
        zfi::warn(formats_source,
                  "can't seek in output file `%s'; length in file header will be unspecified",
                  ft->filename);
    if (!start_write(ft, signal))
        return discard(box);
    return ft;
}

// ---- Closing ----

// The handler's last word: a header rewritten where the length was not known
// in advance, or its stop operation.
int stop_handler(zef_format_t *ft)
{
    zef_format_handler_t const &h = ft->handler;
    if (ft->mode == 'r')
        return h.stopread ? h.stopread(ft) : ZEF_SUCCESS;
    if (!(h.flags & ZEF_FILE_REWRITE_HEADER))
        return h.stopwrite ? h.stopwrite(ft) : ZEF_SUCCESS;
    if (ft->olength == ft->signal.length || !ft->seekable)
        return ZEF_SUCCESS;
    if (zfi_seeki(ft, 0, SEEK_SET) != 0)
        return ZEF_EOF;
    if (h.stopwrite)
        return h.stopwrite(ft);
    return h.startwrite ? h.startwrite(ft) : ZEF_SUCCESS;
}

// Records why closing the stream failed (err, errno as the close left it);
// a failed input pipe or URL is also reported.
void record_close_failure(zef_format_t *ft, int err, bool child)
{
    if (ft->mode == 'w' || !child) {
        // On output a full disk shows itself here: the last buffer was lost.
        // The caller reports it from the result and errno (the record is gone).
        zfi::fail(ft, err, "%s", zef_strerror(err));
        return;
    }
    char why[64];
    zfi::describe_last_child(why, sizeof why);
    zfi::fail(ft, err, "%s", why);
    zfi::warn(formats_source, "input %s `%s' failed (%s)",
              ft->io_type == ZFI_IO_URL ? "file URL" : "pipe", ft->filename, why);
}

} // namespace

// ---- Public calls ----

zef_format_t *zef_open_read(char const *path, zef_signalinfo_t const *signal,
                            zef_encodinginfo_t const *encoding, char const *filetype)
{
    if (!path) {
        zfi::fail(formats_source, "can't open input %s `%s': %s", "", "", zef_strerror(EINVAL));
        return nullptr;
    }
    return open_read(path, nullptr, 0, false, signal, encoding, filetype);
}

zef_format_t *zef_open_mem_read(void *buffer, size_t buffer_size, zef_signalinfo_t const *signal,
                                zef_encodinginfo_t const *encoding, char const *filetype)
{
    return open_read("", buffer, buffer_size, true, signal, encoding, filetype);
}

zef_format_t *zef_open_write(char const *path, zef_signalinfo_t const *signal,
                             zef_encodinginfo_t const *encoding, char const *filetype,
                             zef_oob_t const *oob, zef_overwrite_check_t overwrite_ok)
{
    out_target const to{.kind = out_kind::path, .overwrite_ok = overwrite_ok};
    return open_write(path, to, signal, encoding, filetype, oob);
}

zef_format_t *zef_open_mem_write(void *buffer, size_t buffer_size, zef_signalinfo_t const *signal,
                                 zef_encodinginfo_t const *encoding, char const *filetype,
                                 zef_oob_t const *oob)
{
    out_target const to{.kind = out_kind::fixed_memory, .buffer = buffer, .size = buffer_size};
    return open_write("", to, signal, encoding, filetype, oob);
}

zef_format_t *zef_open_memstream_write(char **buffer_ptr, size_t *buffer_size_ptr,
                                       zef_signalinfo_t const *signal,
                                       zef_encodinginfo_t const *encoding, char const *filetype,
                                       zef_oob_t const *oob)
{
    out_target const to{
        .kind = out_kind::growing_memory, .bufp = buffer_ptr, .sizep = buffer_size_ptr};
    zef_format_t *ft = open_write("", to, signal, encoding, filetype, oob);
    if (!ft && buffer_ptr && buffer_size_ptr && *buffer_ptr) {
        zfi_free(*buffer_ptr); // the open failed: nothing is handed over
        *buffer_ptr = nullptr;
        *buffer_size_ptr = 0;
    }
    return ft;
}

size_t zef_read(zef_format_t *ft, zef_sample_t *buf, size_t len)
{
    uint64_t const length = ft->signal.length;
    if (length && ft->olength <= length) {
        uint64_t left = length - ft->olength;
        if (ft->signal.channels)
            left -= left % ft->signal.channels; // never end on a partial frame
        len = static_cast<size_t>(std::min<uint64_t>(len, left));
    }
    size_t got = ft->handler.read ? ft->handler.read(ft, buf, len) : 0;
    if (got > len)
        got = 0;
    ft->olength += got;
    return got;
}

size_t zef_write(zef_format_t *ft, zef_sample_t const *buf, size_t len)
{
    size_t const done = ft->handler.write ? ft->handler.write(ft, buf, len) : 0;
    ft->olength += done;
    return done;
}

int zef_seek(zef_format_t *ft, uint64_t offset, int whence)
{
    if (whence != ZEF_SEEK_SET || !ft->seekable || !ft->handler.seek)
        return ZEF_EOF;
    return ft->handler.seek(ft, offset);
}

namespace {

// Closes the stream; an output written through a temporary file replaces
// the output file when keep is set and everything went well, and is
// removed otherwise.
int close_format(zef_format_t *ft, bool keep)
{
    if (!ft)
        return ZEF_EOF;
    stream_box *box = box_of(ft);
    int result = stop_handler(ft);
    bool const child = box->opened && ft->io_type != ZFI_IO_FILE && !box->std_stream;
    // A write that failed earlier leaves the stream's error flag set.
    bool const write_failed = box->temp_path && ft->fp && std::ferror(ft->fp);
    if (close_stream(box)) {
        int const err = errno;
        record_close_failure(ft, err, child);
        result = ZEF_EOF;
        errno = err;
    } else if (result != ZEF_SUCCESS && ft->mode == 'w') {
        // Tell the caller whether the handler's own failure was an I/O error
        // (a system error number) or only, say, a header it could not rewrite
        // on a pipe (errno 0).
        errno = ft->error_code > 0 && ft->error_code < 2000 ? ft->error_code : 0;
    } else if (write_failed) {
        result = ZEF_EOF;
        errno = ft->error_code > 0 && ft->error_code < 2000 ? ft->error_code : EIO;
    }
    if (box->temp_path) {
        int const err = errno;
        if (keep && result == ZEF_SUCCESS && ::rename(box->temp_path, ft->filename) == 0) {
            errno = err;
        } else {
            int const why = keep && result == ZEF_SUCCESS ? errno : err;
            ::unlink(box->temp_path);
            if (keep && result == ZEF_SUCCESS) {
                zfi::fail(ft, why, "%s", zef_strerror(why));
                result = ZEF_EOF;
            }
            errno = why;
        }
    }
    free_box(box);
    return result;
}

} // namespace

int zef_close(zef_format_t *ft) { return close_format(ft, true); }

int zef_abandon(zef_format_t *ft)
{
    int const result = close_format(ft, false);
    return result;
}
