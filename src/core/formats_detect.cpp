// formats_detect.cpp: finding a handler. By name (a file type or an
// extension) in the registry and the handlers tests add after it, and by the
// first bytes of an input, matched against the magic numbers of the types.
#include "formats_layer.h"

#include <string>
#include <string_view>

namespace {

// Null until zfi_set_extra_format_fns() stores a table. Only the pointer is kept, so the table
// must outlive every lookup; search_table() treats null as an empty table.
zef_format_tab_t const *s_extra_fns = nullptr;

// ---- Magic numbers ----

template <size_t N> constexpr std::string_view bytes(char const (&s)[N]) { return {s, N - 1}; }

// A row matches when the input has at least `needs` bytes and each non-empty pattern sits at its
// own offset. The second pattern usually checks a container tag: for "wav", "WAVE" at 8 and "RIFF"
// at 0.
struct magic_row {
    char const *type;
    size_t offset1;
    std::string_view pattern1;
    size_t offset2;
    // Emptiness is judged by length, so the single NUL in the "sndr" row still counts as a
    // pattern.
    std::string_view pattern2; // empty: no second pattern
    // End of the furthest pattern: for "speex", 28 + 6 = 34. A row that needs more bytes than the
    // detection window holds can never match.
    size_t needs;
    bool snd_extension_only;
};

// The first matching row wins, so the weak "sndr" test, three zero bytes in all, comes last.
// bytes() takes its length from the array, so NULs inside a pattern are compared too: "XA\0\0" is
// four bytes long.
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
    // The offset is checked first because the subtraction is unsigned: with 6 bytes and offset 8
    // it would wrap to a huge value and pass.
    return offset <= data.size() && data.size() - offset >= pattern.size() &&
           data.substr(offset, pattern.size()) == pattern;
}

// The result points to a string literal in the table, so it stays valid after the caller's buffer
// is gone.
char const *match_magic(std::string_view data, char const *extension)
{
    for (auto const &row : magic_rows) {
        if (data.size() < row.needs)
            continue;
        // A missing extension rules the row out just as a different one does; case is ignored.
        if (row.snd_extension_only && (!extension || zfi_strcasecmp(extension, "snd")))
            continue;
        if (pattern_at(data, row.offset1, row.pattern1) &&
            (row.pattern2.empty() || pattern_at(data, row.offset2, row.pattern2)))
            return row.type;
    }
    return nullptr;
}

// Reads up to `window` first bytes into `got` and matches them.
char const *detect_window(zef_format_t *ft, char const *extension, size_t window,
                          std::vector<char> &got)
{
    got.resize(window);
    size_t const n = zfi_readbuf(ft, got.data(), window);
    // After a short read the zero filler is cut off, so it can neither match a pattern nor be
    // pushed back into the stream as data.
    got.resize(n);
    return match_magic(std::string_view(got.data(), got.size()), extension);
}

// Gives the bytes read for detection back to a stream that cannot seek, so
// the handler reads from the first byte. The C library keeps pushed-back
// bytes in the stream's buffer (or a backup area when they span refills).
bool give_back(FILE *fp, std::vector<char> const &got)
{
    // ungetc() returns bytes in last-in, first-out order, so the last byte read goes back first.
    // The cast keeps a 0xff byte from being taken for EOF. On failure some bytes may already have
    // been pushed back.
    for (size_t i = got.size(); i-- > 0;)
        if (std::ungetc(static_cast<unsigned char>(got[i]), fp) == EOF)
            return false;
    return true;
}

// ---- Handlers by name ----

zef_format_handler_t const *search_table(zef_format_tab_t const *tab, char const *name, bool no_dev)
{
    // The table ends at the first entry without a function. Handlers exist only as return values,
    // so each entry is called to learn its names.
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
    // The registry is asked first, so an extra handler is reached only under a name the registry
    // doesn't yield for the same `no_dev`.
    return h ? h : search_table(s_extra_fns, name, no_dev);
}

// The handler named by a file type, or else by the path's extension, for
// writing; null when there is none (with a message when `say`).
zef_format_handler_t const *write_handler_by_name(char const *path, char const *filetype, bool say,
                                                  char const *&type)
{
    using zfi::formats_source;
    // `type` receives the name that was looked up, even when no handler is found. An unknown file
    // type ends the search; the extension isn't tried instead.
    type = filetype;
    if (filetype) {
        zef_format_handler_t const *h = zef_find_format(filetype, false);
        if (!h && say)
            zfi::fail(formats_source, "no handler for given file type `%s'", filetype);
        return h;
    }
    if (!path)
        return nullptr;
    type = zfi_find_file_extension(path);
    if (!type) {
        if (say)
            zfi::fail(formats_source, "can't determine type of `%s'", path);
        return nullptr;
    }
    // Device handlers are excluded here, so a path that merely ends in a device's name doesn't
    // open one; an explicit file type may name a device.
    zef_format_handler_t const *h = zef_find_format(type, true);
    if (!h && say)
        zfi::fail(formats_source, "no handler for file extension `%s'", type);
    return h;
}

} // namespace

// Null means that no type was found or that the input couldn't be examined. `*gave_back` tells
// these apart in one case: it is false only when bytes were consumed and couldn't all be returned,
// so the stream no longer starts at its first byte.
char const *zfi::detect_type(zef_format_t *ft, char const *extension, size_t bufsize,
                             bool *gave_back)
{
    *gave_back = true;
    std::vector<char> got;
    if (ft->seekable) {
        char const *detected = detect_window(ft, extension, detect_window_seekable, got);
        zfi_rewind(ft);
        return detected;
    }
    // Checked before reading, since the whole window may have to be pushed back. Giving up here
    // consumes nothing, so `*gave_back` stays true.
    if (!ft->fp || bufsize < detect_window_stream)
        return nullptr;
    char const *detected = detect_window(ft, extension, detect_window_stream, got);
    if (!give_back(ft->fp, got)) {
        *gave_back = false;
        return nullptr;
    }
    // The next read starts at the first byte again, so the offset must say so.
    ft->tell_off = 0;
    return detected;
}

void zfi_set_extra_format_fns(zef_format_tab_t const *fns) { s_extra_fns = fns; }

zef_format_handler_t const *zef_find_format(char const *name, bool no_dev)
{
    if (!name)
        return nullptr;
    std::string n(name);
    // Anything from the first semicolon on is dropped before the lookup: "wav;x" is searched as
    // "wav".
    if (size_t const semi = n.find(';'); semi != std::string::npos)
        n.resize(semi);
    zef_format_handler_t const *h = find_format(n.c_str(), no_dev);
    // A miss may only mean that the formats aren't initialised yet, so the search is repeated once
    // after a successful zef_format_init().
    if (!h && zef_format_init() == ZEF_SUCCESS)
        h = find_format(n.c_str(), no_dev);
    return h;
}

// `filetype_result` also switches messages on: with null the function is a silent query. It is
// written only on success, so callers must not read it after a null return.
zef_format_handler_t const *zef_write_handler(char const *path, char const *filetype,
                                              char const **filetype_result)
{
    bool const say = filetype_result != nullptr;
    char const *type = nullptr;
    zef_format_handler_t const *h = write_handler_by_name(path, filetype, say, type);
    if (!h)
        return nullptr;
    // Either callback is enough to count as writable; a handler lacking both is refused.
    if (!h->startwrite && !h->write) {
        if (say)
            zfi::fail(zfi::formats_source, "file type `%s' isn't writable", type);
        return nullptr;
    }
    if (say)
        *filetype_result = type;
    return h;
}
