// vorbis_comments.h: what the handlers of formats with Vorbis comments
// (FLAC, Ogg Vorbis, later Ogg Opus) share: the comment entries they write,
// the comments they read, and, for the Ogg ones, the serial number of a new
// logical stream and the writing of whole pages.
#pragma once

#include "zfi.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zfi {

// The Vorbis comment entry for a comment: key=value comments as they are,
// any other text as the value of a "Comment" field.
std::string vorbis_comment_entry(char const *comment);

// Appends a Vorbis comment entry as read (not necessarily terminated) to
// the stream's comments, unchanged; an empty entry is left out.
void append_vorbis_comment(zef_format_t *ft, char const *entry, size_t length);

// The serial number of a new Ogg logical stream: the next value of the
// library's shared generator, with its top bit cleared.
int ogg_serial_number();

// Writes one Ogg page (header and body) to the stream; false, with the
// stream's error recorded, unless every byte of both was written.
bool ogg_write_page(zef_format_t *ft, unsigned char const *header, size_t header_len,
                    unsigned char const *body, size_t body_len);

} // namespace zfi
