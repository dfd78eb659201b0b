// The format layer: finds handlers by name, extension and first bytes; opens
// streams for reading (files, standard input, "|program" pipes, URLs fetched
// by the downloader, memory buffers) and writing (files, standard output,
// memory buffers); settles byte order; chooses what an output can hold; keeps
// the sample counts; closes streams and reports what went wrong on the way.
#include "zfi.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr bool machine_big_endian = std::endian::native == std::endian::big;
constexpr size_t detect_window_seekable = 4096;
constexpr size_t detect_window_stream = 256;
constexpr zef_rate_t default_output_rate = 48000;

// The layer's own bookkeeping lives beside the caller's record: the record
// comes first, so a stream pointer is also a pointer to its box.
struct stream_box {
    zef_format_t ft;
    char *iobuf;      // the buffer given to fp with setvbuf; freed after fp is closed
    bool std_stream;  // fp is standard input or output: never closed, buffer kept
    bool opened;      // something was opened for this stream (messages name its kind)
    bool remove_file; // a regular output file that this open created or truncated
};
static_assert(std::is_standard_layout_v<stream_box>);

stream_box *box_of(zef_format_t *ft) { return reinterpret_cast<stream_box *>(ft); }

zef_format_tab_t const *s_extra_fns = nullptr;

// ---- Names and texts --------------------------------------------------------

bool is_url(char const *name)
{
    return !zfi_strncasecmp(name, "http:", 5) || !zfi_strncasecmp(name, "https:", 6) ||
           !zfi_strncasecmp(name, "ftp:", 4);
}

// A name fit for messages: credentials of a URL masked.
struct shown_name {
    char *text;
    explicit shown_name(char const *name) : text(zfi_mask_url(name ? name : "")) {}
    ~shown_name() { zfi_free(text); }
    shown_name(shown_name const &) = delete;
    shown_name &operator=(shown_name const &) = delete;
    char const *c_str() const { return text; }
};

char const *io_text(stream_box const *box)
{
    static char const *const kinds[] = {"file", "pipe", "file URL"};
    if (!box->opened || box->std_stream)
        return "";
    unsigned const kind = box->ft.io_type;
    return kind < 3 ? kinds[kind] : "";
}

char const *handler_name(zef_format_handler_t const *h)
{
    return h->names && h->names[0] ? h->names[0] : "";
}

char const *encoding_description(unsigned e)
{
    return e < ZEF_ENCODINGS ? zef_get_encodings_info()[e].description : "";
}

// ---- Child processes behind pipes --------------------------------------------

// The last child's wait status as reported by a pipe close, for messages.
int s_last_child_status = 0;

struct pipe_cookie {
    int fd;
    pid_t pid;
    bool saw_eof;
};

ssize_t pipe_read(void *c, char *buf, size_t len)
{
    auto *p = static_cast<pipe_cookie *>(c);
    for (;;) {
        ssize_t const n = ::read(p->fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            p->saw_eof = true;
        return n;
    }
}

// Closing the read end first lets a child that still writes end with SIGPIPE;
// that is no failure when we stopped reading before its end.
int pipe_close(void *c)
{
    auto *p = static_cast<pipe_cookie *>(c);
    ::close(p->fd);
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(p->pid, &status, 0)) < 0 && errno == EINTR) {
    }
    bool const early = !p->saw_eof;
    delete p;
    if (r < 0) {
        s_last_child_status = -1;
        return -1;
    }
    s_last_child_status = status;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    if (early && ((WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) ||
                  (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGPIPE)))
        return 0;
    errno = ECHILD;
    return -1;
}

// Runs a program with its standard output on a pipe that the returned stream
// reads. The child starts with default dispositions and an empty signal mask
// whatever the caller ignores or blocks.
FILE *spawn_reader(char const *program, char *const argv[], bool search_path)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC))
        return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGHUP);
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int const rc = search_path ? posix_spawnp(&pid, program, &actions, &attr, argv, environ)
                               : posix_spawn(&pid, program, &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc) {
        ::close(fds[0]);
        errno = rc;
        return nullptr;
    }
    auto *cookie = new pipe_cookie{fds[0], pid, false};
    cookie_io_functions_t const fns = {pipe_read, nullptr, nullptr, pipe_close};
    FILE *fp = fopencookie(cookie, "r", fns);
    if (!fp) {
        int const err = errno;
        pipe_close(cookie);
        errno = err;
    }
    return fp;
}

// ---- Growing memory output -----------------------------------------------------

// Like a standard dynamic memory stream, but it can also seek back and read
// what was written (handlers rewrite headers on close); the size published
// through the caller's addresses is the furthest byte written, so a header
// rewrite does not shorten it. The buffer stays NUL-terminated.
struct memstream_cookie {
    char **bufp;
    size_t *sizep;
    char *buf;
    size_t cap;
    size_t size;
    size_t pos;
    void publish() const
    {
        *bufp = buf;
        *sizep = size;
    }
};

ssize_t memstream_write(void *c, char const *data, size_t len)
{
    auto *m = static_cast<memstream_cookie *>(c);
    if (len > SIZE_MAX - 1 - m->pos) {
        errno = EFBIG;
        return -1;
    }
    size_t const end = m->pos + len;
    if (end + 1 > m->cap) {
        size_t cap = std::max<size_t>(m->cap, 64);
        while (cap < end + 1)
            cap = cap > SIZE_MAX / 2 ? end + 1 : cap * 2;
        m->buf = static_cast<char *>(zfi_realloc(m->buf, cap));
        m->cap = cap;
    }
    if (m->pos > m->size)
        std::memset(m->buf + m->size, 0, m->pos - m->size);
    std::memcpy(m->buf + m->pos, data, len);
    m->pos = end;
    if (end > m->size) {
        m->size = end;
        m->buf[end] = 0;
    }
    m->publish();
    return static_cast<ssize_t>(len);
}

ssize_t memstream_read(void *c, char *data, size_t len)
{
    auto *m = static_cast<memstream_cookie *>(c);
    if (m->pos >= m->size)
        return 0;
    size_t const n = std::min(len, m->size - m->pos);
    std::memcpy(data, m->buf + m->pos, n);
    m->pos += n;
    return static_cast<ssize_t>(n);
}

int memstream_seek(void *c, off64_t *offset, int whence)
{
    auto *m = static_cast<memstream_cookie *>(c);
    off64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<off64_t>(m->pos)
                   : whence == SEEK_END ? static_cast<off64_t>(m->size)
                                        : -1;
    if (base < 0 || (*offset < 0 && *offset < -base) ||
        (*offset > 0 && *offset > INT64_MAX - base)) {
        errno = EINVAL;
        return -1;
    }
    m->pos = static_cast<size_t>(base + *offset);
    *offset = static_cast<off64_t>(m->pos);
    return 0;
}

int memstream_close(void *c)
{
    auto *m = static_cast<memstream_cookie *>(c);
    m->publish();
    delete m;
    return 0;
}

FILE *open_growing_memstream(char **bufp, size_t *sizep)
{
    auto *m = new memstream_cookie{bufp, sizep, static_cast<char *>(zfi_malloc(64)), 64, 0, 0};
    m->buf[0] = 0;
    m->publish();
    cookie_io_functions_t const fns = {memstream_read, memstream_write, memstream_seek,
                                       memstream_close};
    FILE *fp = fopencookie(m, "w+", fns);
    if (!fp) {
        zfi_free(m->buf);
        *bufp = nullptr;
        *sizep = 0;
        delete m;
    }
    return fp;
}

// ---- Type detection ----------------------------------------------------------------

template <size_t N> constexpr std::string_view bytes(char const (&s)[N]) { return {s, N - 1}; }

struct magic_row {
    char const *type;
    size_t offset1;
    std::string_view pattern1;
    size_t offset2;
    std::string_view pattern2; // empty: no second pattern
    size_t needs;
    bool snd_extension_only;
};

magic_row const magic_rows[] = {
    {"voc", 0, bytes("Creative Voice File\x1a"), 0, {}, 20, false},
    {"smp", 0, bytes("SOUND SAMPLE DATA"), 0, {}, 17, false},
    {"wve", 0, bytes("ALawSoundFile**"), 0, {}, 15, false},
    {"gsrt", 16, bytes("ring.bin\0"), 0, {}, 25, false},
    {"amr-wb", 0, bytes("#!AMR-WB\n"), 0, {}, 9, false},
    {"prc", 0, bytes("\x37\x00\x00\x10\x6d\x00\x00\x10"), 0, {}, 8, false},
    {"sph", 0, bytes("NIST_1A"), 0, {}, 7, false},
    {"amr-nb", 0, bytes("#!AMR\n"), 0, {}, 6, false},
    {"txw", 0, bytes("LM8953"), 0, {}, 6, false},
    {"sndt", 0, bytes("SOUND\x1a"), 0, {}, 6, false},
    {"vorbis", 29, bytes("vorbis"), 0, bytes("OggS"), 35, false},
    {"opus", 28, bytes("OpusHead"), 0, bytes("OggS"), 36, false},
    {"speex", 28, bytes("Speex\0"), 0, bytes("OggS"), 34, false},
    {"hcom", 128, bytes("HCOM"), 65, bytes("FSSD"), 132, false},
    {"wav", 8, bytes("WAVE"), 0, bytes("RIFF"), 12, false},
    {"wav", 8, bytes("WAVE"), 0, bytes("RIFX"), 12, false},
    {"wav", 8, bytes("WAVE"), 0, bytes("RF64"), 12, false},
    {"aiff", 8, bytes("AIFF"), 0, bytes("FORM"), 12, false},
    {"aifc", 8, bytes("AIFC"), 0, bytes("FORM"), 12, false},
    {"8svx", 8, bytes("8SVX"), 0, bytes("FORM"), 12, false},
    {"maud", 8, bytes("MAUD"), 0, bytes("FORM"), 12, false},
    {"xa", 0, bytes("XA\0\0"), 0, {}, 4, false},
    {"xa", 0, bytes("XAI\0"), 0, {}, 4, false},
    {"xa", 0, bytes("XAJ\0"), 0, {}, 4, false},
    {"au", 0, bytes(".snd"), 0, {}, 4, false},
    {"au", 0, bytes("dns."), 0, {}, 4, false},
    {"au", 0, bytes("\0ds."), 0, {}, 4, false},
    {"au", 0, bytes(".sd\0"), 0, {}, 4, false},
    {"flac", 0, bytes("fLaC"), 0, {}, 4, false},
    {"avr", 0, bytes("2BIT"), 0, {}, 4, false},
    {"caf", 0, bytes("caff"), 0, {}, 4, false},
    {"wv", 0, bytes("wvpk"), 0, {}, 4, false},
    {"paf", 0, bytes(" paf"), 0, {}, 4, false},
    {"sf", 0, bytes("\x64\xa3\x01\x00"), 0, {}, 4, false},
    {"sf", 0, bytes("\x00\x01\xa3\x64"), 0, {}, 4, false},
    {"sf", 0, bytes("\x64\xa3\x02\x00"), 0, {}, 4, false},
    {"sf", 0, bytes("\x00\x02\xa3\x64"), 0, {}, 4, false},
    {"sf", 0, bytes("\x64\xa3\x03\x00"), 0, {}, 4, false},
    {"sf", 0, bytes("\x00\x03\xa3\x64"), 0, {}, 4, false},
    {"sf", 0, bytes("\x64\xa3\x04\x00"), 0, {}, 4, false},
    {"zef", 0, bytes(".ZeF"), 0, {}, 4, false},
    {"zef", 0, bytes("FeZ."), 0, {}, 4, false},
    {"sndr", 0, bytes("\0\0"), 7, bytes("\0"), 8, true},
};

bool pattern_at(std::string_view data, size_t offset, std::string_view pattern)
{
    return offset <= data.size() && data.size() - offset >= pattern.size() &&
           data.substr(offset, pattern.size()) == pattern;
}

char const *match_magic(std::string_view data, char const *extension)
{
    for (auto const &row : magic_rows) {
        if (data.size() < row.needs)
            continue;
        if (row.snd_extension_only && (!extension || zfi_strcasecmp(extension, "snd")))
            continue;
        if (pattern_at(data, row.offset1, row.pattern1) &&
            (row.pattern2.empty() || pattern_at(data, row.offset2, row.pattern2)))
            return row.type;
    }
    return nullptr;
}

// Reads the detection window and matches it; the bytes read are left in
// `got` for the caller to give back.
char const *auto_detect_format(zef_format_t *ft, char const *extension, size_t window,
                               std::vector<char> &got)
{
    got.resize(window);
    size_t const n = zfi_readbuf(ft, got.data(), window);
    got.resize(n);
    return match_magic(std::string_view(got.data(), got.size()), extension);
}

// Gives the bytes read for detection back to a stream that cannot seek, so
// the handler reads from the first byte. The C library keeps pushed-back
// bytes in the stream's buffer (or a backup area when they span refills).
bool give_back(FILE *fp, std::vector<char> const &got)
{
    for (size_t i = got.size(); i-- > 0;)
        if (std::ungetc(static_cast<unsigned char>(got[i]), fp) == EOF)
            return false;
    return true;
}

// ---- Handler lookup -------------------------------------------------------------

zef_format_handler_t const *search_table(zef_format_tab_t const *tab, char const *name, bool no_dev)
{
    for (; tab && tab->fn; ++tab) {
        zef_format_handler_t const *h = tab->fn();
        if (!h || (no_dev && (h->flags & ZEF_FILE_DEVICE)))
            continue;
        for (char const *const *n = h->names; n && *n; ++n)
            if (!zfi_strcasecmp(*n, name))
                return h;
    }
    return nullptr;
}

zef_format_handler_t const *find_format(char const *name, bool no_dev)
{
    zef_format_handler_t const *h = search_table(zef_get_format_fns(), name, no_dev);
    return h ? h : search_table(s_extra_fns, name, no_dev);
}

// ---- Stream records ------------------------------------------------------------------

stream_box *new_box() { return static_cast<stream_box *>(zfi_calloc(1, sizeof(stream_box))); }

void free_box(stream_box *box)
{
    zef_format_t *ft = &box->ft;
    zfi_free(ft->priv);
    zfi_free(ft->filename);
    zfi_free(ft->filetype);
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
    if (box->remove_file && box->ft.filename)
        ::unlink(box->ft.filename);
    free_box(box);
    errno = err;
    return nullptr;
}

// Gives standard input or output (`-') to one user of the format layer;
// fails if another holds it.
bool claim_std_stream(stream_box *box, zef_format_t *ft, char const *&user, FILE *stream,
                      char const *name, char const *by)
{
    if (user) {
        zfi_fail("`-' (%s) already in use by `%s'", name, user);
        return false;
    }
    user = by;
    ft->fp = stream;
    box->std_stream = true;
    return true;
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
        zfi_report("`%s': overriding file-type byte-order", ft->filename);
    if (!fixed && e.reverse_bytes == ZEF_OPTION_YES)
        zfi_report("`%s': overriding machine byte-order", ft->filename);

    bool const bits = flags & ZEF_FILE_BITS_REVERSED;
    if (e.reverse_bits == ZEF_OPTION_DEFAULT)
        e.reverse_bits = bits ? ZEF_OPTION_YES : ZEF_OPTION_NO;
    else if ((e.reverse_bits == ZEF_OPTION_YES) != bits)
        zfi_report("`%s': overriding file-type bit-order", ft->filename);

    bool const nibbles = flags & ZEF_FILE_NIBBLES_SWAPPED;
    if (e.reverse_nibbles == ZEF_OPTION_DEFAULT)
        e.reverse_nibbles = nibbles ? ZEF_OPTION_YES : ZEF_OPTION_NO;
    else if ((e.reverse_nibbles == ZEF_OPTION_YES) != nibbles)
        zfi_report("`%s': overriding file-type nibble-order", ft->filename);
}

// The stream's signal must give a rate and a usable encoding.
bool signal_usable(zef_format_t *ft)
{
    ft->error_code = 0;
    zef_rate_t const rate = ft->signal.rate;
    if (rate == 0)
        zfi_fail_errno(ft, ZEF_EFMT, "sampling rate was not specified");
    else if (!std::isfinite(rate) || rate < 0)
        zfi_fail_errno(ft, ZEF_EHDR, "invalid sample rate %g", rate);
    else if (ft->signal.channels > 65535)
        zfi_fail_errno(ft, ZEF_EHDR, "too many channels (%u; at most 65535)", ft->signal.channels);
    else if (!ft->signal.precision)
        zfi_fail_errno(ft, ZEF_EFMT, "data encoding or sample size was not specified");
    return !ft->error_code;
}

// ---- Choosing what an output holds ----------------------------------------------------

// One encoding of a write_formats list and its sizes.
struct write_entry {
    unsigned encoding;
    unsigned const *sizes;
    size_t count;
};

std::vector<write_entry> parse_write_formats(unsigned const *list)
{
    std::vector<write_entry> out;
    for (size_t i = 0; list && list[i];) {
        write_entry e{list[i++], nullptr, 0};
        e.sizes = list + i;
        while (list[i])
            ++i;
        e.count = static_cast<size_t>(list + i - e.sizes);
        ++i;
        out.push_back(e);
    }
    return out;
}

bool is_lossy(unsigned encoding)
{
    return encoding < ZEF_ENCODINGS &&
           (zef_get_encodings_info()[encoding].flags & (ZEF_LOSSY_1 | ZEF_LOSSY_2));
}

unsigned precision_of(unsigned encoding, unsigned bits)
{
    return zef_precision(static_cast<zef_encoding_t>(encoding), bits);
}

void choose_rate(zef_format_t *ft)
{
    zef_rate_t const *rates = ft->handler.write_rates;
    zef_rate_t &rate = ft->signal.rate;
    if (!rates || rates[0] == 0) {
        if (rate == 0)
            rate = default_output_rate;
        return;
    }
    if (rate == 0) {
        rate = rates[0];
        return;
    }
    zef_rate_t above = 0, largest = 0;
    for (zef_rate_t const *r = rates; *r != 0; ++r) {
        if (*r == rate)
            return;
        if (*r > rate && (above == 0 || *r < above))
            above = *r;
        largest = std::max(largest, *r);
    }
    zef_rate_t const chosen = above != 0 ? above : largest;
    zfi_warn("%s can't encode at %gHz; using %gHz", handler_name(&ft->handler), rate, chosen);
    rate = chosen;
}

void choose_channels(zef_format_t *ft)
{
    unsigned const flags = ft->handler.flags;
    unsigned &ch = ft->signal.channels;
    if (!(flags & ZEF_FILE_CHANS)) {
        if (ch == 0)
            ch = 1;
        return;
    }
    bool const mono = flags & ZEF_FILE_MONO, stereo = flags & ZEF_FILE_STEREO,
               quad = flags & ZEF_FILE_QUAD;
    char const *name = handler_name(&ft->handler);
    if (ch == 1 && !mono) {
        ch = stereo ? 2 : 4;
        zfi_warn("%s can't encode mono; setting channels to %u", name, ch);
    } else if (ch == 2 && !stereo) {
        ch = quad ? 4 : 1;
        zfi_warn("%s can't encode stereo; setting channels to %u", name, ch);
    } else if (ch == 4 && !quad) {
        ch = stereo ? 2 : 1;
        zfi_warn("%s can't encode quad; setting channels to %u", name, ch);
    }
}

void choose_encoding(zef_format_t *ft)
{
    if (!ft->handler.write_formats)
        return;
    std::vector<write_entry> const list = parse_write_formats(ft->handler.write_formats);
    char const *name = handler_name(&ft->handler);
    unsigned enc = ft->encoding.encoding;
    unsigned bits = ft->encoding.bits_per_sample;
    unsigned const target = ft->signal.precision;
    bool chosen = false;

    if (enc != ZEF_ENCODING_UNKNOWN) {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](write_entry const &e) { return e.encoding == enc; });
        if (it == list.end()) {
            zfi_warn("%s can't encode %s", name, encoding_description(enc));
            enc = ZEF_ENCODING_UNKNOWN;
        } else {
            unsigned const given = bits;
            unsigned best = 0, top = 0, top_prec = 0;
            bool found = false, have_top = false;
            for (size_t i = 0; i < it->count; ++i) {
                unsigned const size = it->sizes[i], p = precision_of(enc, size);
                if (p >= target && (!found || size < best))
                    best = size, found = true;
                if (!have_top || p > top_prec)
                    top = size, top_prec = p, have_top = true;
            }
            bits = found ? best : top;
            if (given) {
                if (std::find(it->sizes, it->sizes + it->count, given) != it->sizes + it->count)
                    bits = given;
                else
                    zfi_warn("%s can't encode %s to %u-bit", name, encoding_description(enc),
                             given);
            }
            chosen = true;
        }
    }
    if (!chosen && enc == ZEF_ENCODING_UNKNOWN && bits) {
        for (auto const &e : list) {
            if (std::find(e.sizes, e.sizes + e.count, bits) != e.sizes + e.count) {
                enc = e.encoding;
                chosen = true;
                break;
            }
        }
        if (!chosen) {
            zfi_warn("%s can't encode to %u-bit", name, bits);
            bits = 0;
        }
    }
    if (!chosen) { // the smallest lossless size that holds the precision
        bool found = false;
        unsigned best_enc = 0, best_size = 0;
        for (auto const &e : list) {
            if (is_lossy(e.encoding))
                continue;
            for (size_t i = 0; i < e.count; ++i) {
                unsigned const size = e.sizes[i];
                if (precision_of(e.encoding, size) >= target && (!found || size < best_size))
                    best_enc = e.encoding, best_size = size, found = true;
            }
        }
        if (found)
            enc = best_enc, bits = best_size, chosen = true;
    }
    if (!chosen) { // anything, sizeless encodings included through their closing 0
        bool found = false;
        unsigned best_enc = 0, best_size = 0, fallback_enc = 0, fallback_size = 0;
        unsigned fallback_prec = 0;
        for (auto const &e : list) {
            for (size_t i = 0; i <= e.count; ++i) {
                unsigned const size = i < e.count ? e.sizes[i] : 0;
                unsigned const p = precision_of(e.encoding, size);
                if (p && p >= target && (!found || size < best_size)) // never an invalid pair
                    best_enc = e.encoding, best_size = size, found = true;
                else if (p > fallback_prec)
                    fallback_enc = e.encoding, fallback_size = size, fallback_prec = p;
            }
        }
        if (found)
            enc = best_enc, bits = best_size;
        else if (fallback_prec)
            enc = fallback_enc, bits = fallback_size;
    }
    ft->encoding.encoding = static_cast<zef_encoding_t>(enc);
    ft->encoding.bits_per_sample = bits;
    ft->signal.precision = precision_of(enc, bits);
}

void rescale_length(zef_format_t *ft, zef_signalinfo_t const *given)
{
    uint64_t &length = ft->signal.length;
    if (given->rate == 0 || given->channels == 0 || length == 0 || length >= ZEF_IGNORE_LENGTH)
        return;
    double const l = std::floor(static_cast<double>(length) * ft->signal.rate / given->rate *
                                    ft->signal.channels / given->channels +
                                0.5);
    length = l >= 0 && l < 1.8e19 ? static_cast<uint64_t>(l) : 0;
}

// ---- Opening for reading --------------------------------------------------------------

zef_format_t *open_read(char const *path, void *buffer, size_t buffer_size, bool memory,
                        zef_signalinfo_t const *signal, zef_encodinginfo_t const *encoding,
                        char const *filetype)
{
    zef_globals_t *g = zef_get_globals();
    size_t const bufsize = g->input_bufsiz ? g->input_bufsiz : g->bufsiz;
    stream_box *box = new_box();
    zef_format_t *ft = &box->ft;
    zef_format_handler_t const *handler = nullptr;
    shown_name const shown(path);

    if (filetype) {
        handler = zef_find_format(filetype, false);
        if (!handler) {
            zfi_fail("no handler for given file type `%s'", filetype);
            return discard(box);
        }
        ft->handler = *handler;
    }

    if (!handler || !(handler->flags & ZEF_FILE_OWN_IO)) {
        if (!memory && !std::strcmp(path, "-")) {
            if (!claim_std_stream(box, ft, g->stdin_user, stdin, "stdin", "audio input"))
                return discard(box);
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
                zfi_fail("can't open input %s `%s': %s", io_text(box), shown.c_str(),
                         zef_strerror(errno));
                return discard(box);
            }
        }
        if (!set_buffer(box, bufsize)) {
            zfi_fail("Can't set read buffer");
            return discard(box);
        }
        ft->seekable = memory || is_regular(ft->fp);
    }

    std::string type = filetype ? filetype : "";
    if (!filetype) {
        char const *extension = zfi_find_file_extension(path);
        char const *detected = nullptr;
        std::vector<char> got;
        if (ft->seekable) {
            detected = auto_detect_format(ft, extension, detect_window_seekable, got);
            zfi_rewind(ft);
        } else if (ft->fp && bufsize >= detect_window_stream) {
            detected = auto_detect_format(ft, extension, detect_window_stream, got);
            if (!give_back(ft->fp, got)) {
                zfi_fail("can't open input %s `%s': %s", io_text(box), shown.c_str(),
                         "can't give back the bytes read for type detection");
                return discard(box);
            }
            ft->tell_off = 0;
        }
        if (detected) {
            zfi_report("detected file format type `%s'", detected);
            handler = zef_find_format(detected, false);
            if (!handler) {
                zfi_fail("no handler for detected file type `%s'", detected);
                return discard(box);
            }
            type = detected;
        } else if (box->opened && ft->io_type == ZFI_IO_PIPE) {
            type = "zef";
            zfi_report("assuming input pipe `%s' has file-type `zef'", shown.c_str());
            handler = zef_find_format("zef", true);
            if (!handler) {
                zfi_fail("no handler for file extension `%s'", "zef");
                return discard(box);
            }
        } else {
            if (!extension) {
                zfi_fail("can't determine type of %s `%s'", io_text(box), shown.c_str());
                return discard(box);
            }
            handler = zef_find_format(extension, true);
            if (!handler) {
                zfi_fail("no handler for file extension `%s'", extension);
                return discard(box);
            }
            type = extension;
        }
        ft->handler = *handler;
        if ((handler->flags & ZEF_FILE_OWN_IO) && ft->fp) {
            if (!box->std_stream)
                close_stream(box);
            ft->fp = nullptr;
        }
    }

    if (!ft->handler.startread && !ft->handler.read) {
        zfi_fail("file type `%s' isn't readable", type.c_str());
        return discard(box);
    }

    ft->mode = 'r';
    ft->filetype = zfi_strdup(type.c_str());
    ft->filename = box->opened && ft->io_type == ZFI_IO_URL ? zfi_mask_url(path) : zfi_strdup(path);
    if (signal)
        ft->signal = *signal;
    if (encoding)
        ft->encoding = *encoding;
    else
        zef_init_encodinginfo(&ft->encoding);
    settle_byte_order(ft);
    if ((ft->handler.flags & ZEF_FILE_DEVICE) && !(ft->handler.flags & ZEF_FILE_DUMMY))
        zfi_set_signal_defaults(ft);

    ft->priv = zfi_calloc(1, ft->handler.priv_size);
    if (ft->handler.startread && ft->handler.startread(ft) != ZEF_SUCCESS) {
        zfi_fail("can't open input %s `%s': %s", io_text(box), ft->filename, ft->error_text);
        return discard(box);
    }
    if (unsigned const p = zef_precision(ft->encoding.encoding, ft->encoding.bits_per_sample))
        ft->signal.precision = p;
    if (!(ft->handler.flags & ZEF_FILE_DUMMY) && ft->signal.channels == 0)
        ft->signal.channels = 1;
    if (!signal_usable(ft)) {
        zfi_fail("bad input format for %s `%s': %s", io_text(box), ft->filename, ft->error_text);
        if (ft->handler.stopread)
            ft->handler.stopread(ft);
        return discard(box);
    }
    if (signal) {
        if (signal->rate != 0 && signal->rate != ft->signal.rate)
            zfi_warn("can't set sample rate %g; using %g", signal->rate, ft->signal.rate);
        if (signal->channels && signal->channels != ft->signal.channels)
            zfi_warn("can't set %u channels; using %u", signal->channels, ft->signal.channels);
    }
    return ft;
}

// ---- Opening for writing --------------------------------------------------------------

enum class out_kind { path, fixed_memory, growing_memory };

zef_format_t *open_write(char const *path, out_kind kind, void *buffer, size_t buffer_size,
                         char **bufp, size_t *sizep, zef_signalinfo_t const *signal,
                         zef_encodinginfo_t const *encoding, char const *filetype,
                         zef_oob_t const *oob, zef_overwrite_check_t overwrite_ok)
{
    zef_globals_t *g = zef_get_globals();
    stream_box *box = new_box();
    zef_format_t *ft = &box->ft;
    if (!path || !signal) {
        zfi_fail("must specify file name and signal parameters to write file");
        return discard(box);
    }
    char const *type = nullptr;
    zef_format_handler_t const *handler = zef_write_handler(path, filetype, &type);
    if (!handler)
        return discard(box);
    ft->handler = *handler;
    ft->filetype = zfi_strdup(type);
    ft->filename = zfi_strdup(path);

    if (!(handler->flags & ZEF_FILE_OWN_IO)) {
        if (kind == out_kind::path && !std::strcmp(path, "-")) {
            if (!claim_std_stream(box, ft, g->stdout_user, stdout, "stdout", "audio output"))
                return discard(box);
        } else {
            if (kind == out_kind::path) {
                struct stat st;
                if (!stat(path, &st) && S_ISREG(st.st_mode) && overwrite_ok &&
                    !overwrite_ok(path)) {
                    zfi_fail("permission to overwrite `%s' denied", path);
                    return discard(box);
                }
                ft->fp = std::fopen(path, "w+be");
            } else if (kind == out_kind::fixed_memory) {
                ft->fp = buffer_size ? fmemopen(buffer, buffer_size, "w+b") : nullptr;
                if (!buffer_size)
                    errno = EINVAL;
            } else {
                ft->fp = open_growing_memstream(bufp, sizep);
            }
            box->opened = true;
            if (!ft->fp) {
                zfi_fail("can't open output file `%s': %s", path, zef_strerror(errno));
                return discard(box);
            }
            box->remove_file = kind == out_kind::path && is_regular(ft->fp);
        }
        if (!set_buffer(box, g->bufsiz)) {
            zfi_fail("Can't set write buffer");
            return discard(box);
        }
        ft->seekable = kind != out_kind::path || is_regular(ft->fp);
    }

    ft->mode = 'w';
    ft->signal = *signal;
    if (encoding)
        ft->encoding = *encoding;
    else
        zef_init_encodinginfo(&ft->encoding);
    settle_byte_order(ft);
    if (oob) {
        ft->oob = *oob;
        ft->oob.comments = zef_copy_comments(oob->comments);
    }

    choose_rate(ft);
    choose_channels(ft);
    choose_encoding(ft);
    rescale_length(ft, signal);

    if ((ft->handler.flags & ZEF_FILE_REWRITE_HEADER) && zfi_strcasecmp(type, "zef") &&
        ft->signal.length == 0 && !ft->seekable)
        zfi_warn("can't seek in output file `%s'; length in file header will be unspecified",
                 ft->filename);

    ft->priv = zfi_calloc(1, ft->handler.priv_size);
    if (ft->handler.startwrite && ft->handler.startwrite(ft) != ZEF_SUCCESS) {
        zfi_fail("can't open output file `%s': %s", ft->filename, ft->error_text);
        return discard(box);
    }
    if (!signal_usable(ft)) {
        zfi_fail("bad format for output file `%s': %s", ft->filename, ft->error_text);
        if (ft->handler.stopwrite)
            ft->handler.stopwrite(ft);
        return discard(box);
    }
    if (ft->handler.flags & ZEF_FILE_DEVICE) {
        if (signal->rate != 0 && signal->rate != ft->signal.rate)
            zfi_report("can't set sample rate %g; using %g", signal->rate, ft->signal.rate);
        if (signal->channels && signal->channels != ft->signal.channels)
            zfi_report("can't set %u channels; using %u", signal->channels, ft->signal.channels);
    }
    return ft;
}

char const *describe_child_status(int status, char *buf, size_t size)
{
    if (status >= 0 && WIFEXITED(status))
        std::snprintf(buf, size, "exit status %d", WEXITSTATUS(status));
    else if (status >= 0 && WIFSIGNALED(status))
        std::snprintf(buf, size, "killed by signal %d", WTERMSIG(status));
    else
        std::snprintf(buf, size, "%s", std::strerror(ECHILD));
    return buf;
}

} // namespace

// ---- Input opener -----------------------------------------------------------------------

FILE *xfopen(char const *name, char const *mode, zfi_io_type *io_type)
{
    *io_type = ZFI_IO_FILE;
    if (name[0] == '|') {
        *io_type = ZFI_IO_PIPE;
        char sh[] = "sh", dash_c[] = "-c";
        std::string command(name + 1);
        char *const argv[] = {sh, dash_c, command.data(), nullptr};
        return spawn_reader("/bin/sh", argv, false);
    }
    if (is_url(name)) {
        *io_type = ZFI_IO_URL;
        char wget[] = "wget", quiet[] = "-q", out[] = "-O", dash[] = "-", end[] = "--";
        std::string url(name);
        char *const argv[] = {wget, quiet, out, dash, end, url.data(), nullptr};
        return spawn_reader("wget", argv, true);
    }
    std::string m(mode);
    if (m.find('e') == std::string::npos)
        m += 'e'; // no child inherits the descriptor
    FILE *fp = std::fopen(name, m.c_str());
    if (fp) {
        struct stat st;
        if (!fstat(fileno(fp), &st) && S_ISDIR(st.st_mode)) {
            std::fclose(fp);
            errno = EISDIR;
            return nullptr;
        }
    }
    return fp;
}

int xfclose(FILE *fp, zfi_io_type io_type)
{
    (void)io_type; // a pipe's stream waits for its child itself
    return std::fclose(fp) ? -1 : 0;
}

char *zfi_mask_url(char const *name)
{
    std::string s(name);
    if (is_url(name)) {
        size_t const scheme_end = s.find("://");
        if (scheme_end != std::string::npos) {
            size_t const start = scheme_end + 3;
            size_t const host_end = s.find_first_of("/?#", start);
            size_t const limit = host_end == std::string::npos ? s.size() : host_end;
            size_t const at = limit > start ? s.rfind('@', limit - 1) : std::string::npos;
            if (at != std::string::npos && at >= start) {
                size_t const colon = s.find(':', start);
                if (colon != std::string::npos && colon < at)
                    s.replace(colon + 1, at - colon - 1, "***");
                else
                    s.replace(start, at - start, "***");
            }
        }
    }
    return zfi_strdup(s.c_str());
}

void zfi_set_extra_format_fns(zef_format_tab_t const *fns) { s_extra_fns = fns; }

// ---- Public calls -------------------------------------------------------------------------

zef_format_handler_t const *zef_find_format(char const *name, bool no_dev)
{
    if (!name)
        return nullptr;
    std::string n(name);
    if (size_t const semi = n.find(';'); semi != std::string::npos)
        n.resize(semi);
    zef_format_handler_t const *h = find_format(n.c_str(), no_dev);
    if (!h && zef_format_init() == ZEF_SUCCESS)
        h = find_format(n.c_str(), no_dev);
    return h;
}

zef_format_t *zef_open_read(char const *path, zef_signalinfo_t const *signal,
                            zef_encodinginfo_t const *encoding, char const *filetype)
{
    if (!path) {
        zfi_fail("can't open input %s `%s': %s", "", "", zef_strerror(EINVAL));
        return nullptr;
    }
    return open_read(path, nullptr, 0, false, signal, encoding, filetype);
}

zef_format_t *zef_open_mem_read(void *buffer, size_t buffer_size, zef_signalinfo_t const *signal,
                                zef_encodinginfo_t const *encoding, char const *filetype)
{
    return open_read("", buffer, buffer_size, true, signal, encoding, filetype);
}

zef_format_handler_t const *zef_write_handler(char const *path, char const *filetype,
                                              char const **filetype_result)
{
    bool const say = filetype_result != nullptr;
    zef_format_handler_t const *h = nullptr;
    char const *type = filetype;
    if (filetype) {
        h = zef_find_format(filetype, false);
        if (!h) {
            if (say)
                zfi_fail("no handler for given file type `%s'", filetype);
            return nullptr;
        }
    } else if (path) {
        type = zfi_find_file_extension(path);
        if (!type) {
            if (say)
                zfi_fail("can't determine type of `%s'", path);
            return nullptr;
        }
        h = zef_find_format(type, true);
        if (!h) {
            if (say)
                zfi_fail("no handler for file extension `%s'", type);
            return nullptr;
        }
    } else {
        return nullptr;
    }
    if (!h->startwrite && !h->write) {
        if (say)
            zfi_fail("file type `%s' isn't writable", type);
        return nullptr;
    }
    if (say)
        *filetype_result = type;
    return h;
}

bool zef_format_supports_encoding(char const *path, char const *filetype,
                                  zef_encodinginfo_t const *encoding)
{
    if ((!path && !filetype) || !encoding)
        return false;
    char const *type = filetype ? filetype : zfi_find_file_extension(path);
    if (!type)
        return false;
    zef_format_handler_t const *h = zef_find_format(type, filetype == nullptr);
    if (!h || !h->write_formats)
        return false;
    for (auto const &e : parse_write_formats(h->write_formats)) {
        if (e.encoding != static_cast<unsigned>(encoding->encoding))
            continue;
        if (e.count == 0)
            return encoding->bits_per_sample == 0;
        return std::find(e.sizes, e.sizes + e.count, encoding->bits_per_sample) !=
               e.sizes + e.count;
    }
    return false;
}

zef_format_t *zef_open_write(char const *path, zef_signalinfo_t const *signal,
                             zef_encodinginfo_t const *encoding, char const *filetype,
                             zef_oob_t const *oob, zef_overwrite_check_t overwrite_ok)
{
    return open_write(path, out_kind::path, nullptr, 0, nullptr, nullptr, signal, encoding,
                      filetype, oob, overwrite_ok);
}

zef_format_t *zef_open_mem_write(void *buffer, size_t buffer_size, zef_signalinfo_t const *signal,
                                 zef_encodinginfo_t const *encoding, char const *filetype,
                                 zef_oob_t const *oob)
{
    return open_write("", out_kind::fixed_memory, buffer, buffer_size, nullptr, nullptr, signal,
                      encoding, filetype, oob, nullptr);
}

zef_format_t *zef_open_memstream_write(char **buffer_ptr, size_t *buffer_size_ptr,
                                       zef_signalinfo_t const *signal,
                                       zef_encodinginfo_t const *encoding, char const *filetype,
                                       zef_oob_t const *oob)
{
    zef_format_t *ft = open_write("", out_kind::growing_memory, nullptr, 0, buffer_ptr,
                                  buffer_size_ptr, signal, encoding, filetype, oob, nullptr);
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

int zef_close(zef_format_t *ft)
{
    if (!ft)
        return ZEF_EOF;
    stream_box *box = box_of(ft);
    zef_format_handler_t const &h = ft->handler;
    int result = ZEF_SUCCESS;
    if (ft->mode == 'r') {
        if (h.stopread)
            result = h.stopread(ft);
    } else if (h.flags & ZEF_FILE_REWRITE_HEADER) {
        if (ft->olength != ft->signal.length && ft->seekable) {
            if (zfi_seeki(ft, 0, SEEK_SET) != 0)
                result = ZEF_EOF;
            else if (h.stopwrite)
                result = h.stopwrite(ft);
            else if (h.startwrite)
                result = h.startwrite(ft);
        }
    } else if (h.stopwrite) {
        result = h.stopwrite(ft);
    }

    bool const child = box->opened && ft->io_type != ZFI_IO_FILE && !box->std_stream;
    if (close_stream(box)) {
        int const err = errno;
        if (ft->mode == 'w') {
            // A full disk shows itself here: the last buffer was lost. The
            // caller reports it from the result and errno (the record is gone).
            zfi_fail_errno(ft, err, "%s", zef_strerror(err));
        } else if (child) {
            char why[64];
            describe_child_status(s_last_child_status, why, sizeof why);
            zfi_fail_errno(ft, err, "%s", why);
            zfi_warn("input %s `%s' failed (%s)", ft->io_type == ZFI_IO_URL ? "file URL" : "pipe",
                     ft->filename, why);
        } else {
            zfi_fail_errno(ft, err, "%s", zef_strerror(err));
        }
        result = ZEF_EOF;
        errno = err;
    } else if (result != ZEF_SUCCESS && ft->mode == 'w') {
        // Tell the caller whether the handler's own failure was an I/O error
        // (a system error number) or only, say, a header it could not rewrite
        // on a pipe (errno 0).
        errno = ft->error_code > 0 && ft->error_code < 2000 ? ft->error_code : 0;
    }
    free_box(box);
    return result;
}
