// vorbis_comments.cpp: comment entries, Ogg serial numbers and page writes
// shared by the FLAC and Ogg handlers.
#include "vorbis_comments.h"

#include <cerrno>
#include <cstring>

namespace zfi {

std::string vorbis_comment_entry(char const *comment)
{
    if (std::strchr(comment, '='))
        return comment;
    return std::string("Comment=") + comment;
}

void append_vorbis_comment(zef_format_t *ft, char const *entry, size_t length)
{
    // An empty entry (libFLAC gives it no bytes at all) is no comment; an
    // entry may hold a NUL byte, and the comment ends there.
    if (!entry || !length)
        return;
    std::string const text(entry, strnlen(entry, length));
    zef_append_comment(&ft->oob.comments, text.c_str());
}

int ogg_serial_number()
{
    zef_globals_t *g = zef_get_globals();
    // The generator x := x * 1664525 + 1013904223 wraps modulo 2^32.
    uint32_t const next = static_cast<uint32_t>(g->random_state) * 1664525u + 1013904223u;
    g->random_state = static_cast<int32_t>(next);
    return static_cast<int>(next & 0x7FFFFFFFu);
}

bool ogg_write_page(zef_format_t *ft, unsigned char const *header, size_t header_len,
                    unsigned char const *body, size_t body_len)
{
    // A page written in part would leave a file that only looks whole.
    if (zfi_writebuf(ft, header, header_len) == header_len &&
        zfi_writebuf(ft, body, body_len) == body_len)
        return true;
    if (!ft->error_code) // a short write that set no error number
        zfi::fail(ft, ENOSPC, "error writing output file");
    return false;
}

} // namespace zfi
