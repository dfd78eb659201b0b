// formats_layer.h: what the files of the format layer share. formats.cpp
// opens, reads, writes and closes streams; it draws on formats_pipes.cpp
// (programs and URLs behind pipes), formats_memstream.cpp (growing memory
// output), formats_detect.cpp (handlers by name, extension and first bytes)
// and formats_output.cpp (what an output can hold). playlist.cpp opens its
// lists through the same input opener. Messages of all of them come from
// "formats".
#pragma once

#include "zfi.h"

#include <cstddef>
#include <cstdio>
#include <vector>

namespace zfi {

// The source name of the format layer's messages.
inline constexpr char const formats_source[] = "formats";

// ---- Pipes and URLs (formats_pipes.cpp) ----

// An http:, https: or ftp: name (scheme in any case).
bool is_url(char const *name);

// A name fit for messages: a URL's credentials masked. Owns its copy.
class masked_name {
  public:
    explicit masked_name(char const *name) : text_(zfi_mask_url(name ? name : "")) {}
    ~masked_name() { zfi_free(text_); }
    masked_name(masked_name const &) = delete;
    masked_name &operator=(masked_name const &) = delete;
    char const *c_str() const { return text_; }

  private:
    char *text_;
};

// Why the child behind the last pipe closed failed ("exit status 3",
// "killed by signal 9"), written into buf; returns buf.
char const *describe_last_child(char *buf, size_t size);

// ---- Memory streams (formats_memstream.cpp) ----

// A read-write stream over a buffer that grows as it is written; *bufp and
// *sizep always show the buffer (NUL-terminated) and the furthest byte
// written, which belong to the caller after the stream is closed. Returns
// null (and *bufp null, *sizep 0) when the stream cannot be made.
FILE *open_growing_memstream(char **bufp, size_t *sizep);

// ---- Type detection (formats_detect.cpp) ----

// How many first bytes detection looks at: a seekable stream is rewound
// afterwards; a stream that cannot seek gets the bytes back in its buffer.
inline constexpr size_t detect_window_seekable = 4096;
inline constexpr size_t detect_window_stream = 256;

// The type the first bytes of ft show (nullptr if none). A seekable stream
// is rewound; on another stream the bytes are given back, which can fail:
// then *gave_back is false. A stream without a file, or whose buffer
// (bufsize) is smaller than the window, is not looked at.
char const *detect_type(zef_format_t *ft, char const *extension, size_t bufsize, bool *gave_back);

// ---- Output choice (formats_output.cpp) ----

// One encoding of a handler's write_formats list and its sizes.
struct write_entry {
    unsigned encoding;
    unsigned const *sizes;
    size_t count;
};
std::vector<write_entry> parse_write_formats(unsigned const *list);

// Settles the rate, channels and encoding of an output stream to what its
// handler can write, warning for each change, and rescales the expected
// length from the signal the caller gave to the one chosen.
void choose_output(zef_format_t *ft, zef_signalinfo_t const *given);

} // namespace zfi
