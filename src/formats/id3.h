// id3.h: ID3 tags (v1, v2.2 to v2.4, with footers and update tags) read
// through libid3tag into a stream's comments; used by the MP3 and DSF readers.
#pragma once

#include "zfi.h"

#include <cstdint>

// With search, looks for tags at the end of the file (an ID3v1 tag, an
// appended ID3v2 tag ending at the end or just before the ID3v1 tag) and at
// its start; without, reads one tag at the current position. Appends Title,
// Artist, Album, Tracknumber, Year, Genre, Comment and Discnumber comments
// and returns the TLEN frame's track length in milliseconds (0 when absent).
// The stream's position afterwards is unspecified; nothing is recorded as a
// failure.
uint64_t zfi_id3_read_tag(zef_format_t *ft, bool search) noexcept;

namespace zfi {

// An ID3v2 header (or footer, with "3DI") in the 10 bytes at data: the whole
// tag's size (header, body and footer if flagged) or 0 when there is none.
uint64_t id3v2_size(unsigned char const *data, size_t len, char const *magic = "ID3");

} // namespace zfi
