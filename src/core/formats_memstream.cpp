// formats_memstream.cpp: the growing memory output. Like a standard dynamic
// memory stream, but it can also seek back and read what was written
// (handlers rewrite headers on close); the size published through the
// caller's addresses is the furthest byte written, so a header rewrite does
// not shorten it. The buffer stays NUL-terminated.
#include "formats_layer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// One cookie serves one stream. cap counts allocated bytes, size marks the furthest byte written,
// and pos is where the next read or write starts, which may lie beyond size after a seek. size
// stays below cap, so the closing NUL always has room.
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
    // Tested by subtraction so that neither pos + len nor the extra byte for the NUL can wrap
    // around.
    if (len > SIZE_MAX - 1 - m->pos) {
        errno = EFBIG;
        return -1;
    }
    size_t const end = m->pos + len;
    if (end + 1 > m->cap) {
        // Capacity doubles: 100 bytes written at offset 0 need 101 with the NUL, so the initial 64
        // becomes 128.
        size_t cap = std::max<size_t>(m->cap, 64);
        while (cap < end + 1)
            cap = cap > SIZE_MAX / 2 ? end + 1 : cap * 2;
        m->buf = static_cast<char *>(zfi_realloc(m->buf, cap));
        m->cap = cap;
    }
    // A seek past the end leaves a gap that realloc does not clear. With size 10 and pos 20, bytes
    // 10 to 19 are zeroed here.
    if (m->pos > m->size)
        std::memset(m->buf + m->size, 0, m->pos - m->size);
    std::memcpy(m->buf + m->pos, data, len);
    m->pos = end;
    if (end > m->size) {
        m->size = end;
        m->buf[end] = 0;
    }
    // The buffer may have moved, so the caller's pointer has to be refreshed, not just the size.
    m->publish();
    return static_cast<ssize_t>(len);
}

ssize_t memstream_read(void *c, char *data, size_t len)
{
    auto *m = static_cast<memstream_cookie *>(c);
    // This test also keeps size - pos below from wrapping when pos is past the end.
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
    // An unknown whence arrives as base -1. The range is checked before adding, because signed
    // overflow is undefined; from a size of 10, SEEK_END with -11 is refused.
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
    // Only the cookie goes; the buffer now belongs to the caller.
    delete m;
    return 0;
}

} // namespace

FILE *zfi::open_growing_memstream(char **bufp, size_t *sizep)
{
    auto *m = new memstream_cookie{bufp, sizep, static_cast<char *>(zfi_malloc(64)), 64, 0, 0};
    m->buf[0] = 0;
    m->publish();
    cookie_io_functions_t const fns = {memstream_read, memstream_write, memstream_seek,
                                       memstream_close};
    FILE *fp = fopencookie(m, "w+", fns);
    if (!fp) {
        // A failed fopencookie never calls the close function, so buffer and cookie are released
        // here.
        zfi_free(m->buf);
        *bufp = nullptr;
        *sizep = 0;
        delete m;
    }
    return fp;
}
