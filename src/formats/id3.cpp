// id3.cpp: ID3 tags read through libid3tag. Tags are read whole into memory,
// so their sizes are bounded by the file's size and by id3_max_tag; a tag
// beyond either is skipped.
#include "id3.h"

#include <id3tag.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// ID3v2 sizes are 28-bit numbers (up to 256 MiB); pictures aside, real tags
// are far smaller.
constexpr uint64_t id3_max_tag = uint64_t{16} << 20;

struct id3_tag_deleter {
    void operator()(id3_tag *t) const noexcept { id3_tag_delete(t); }
};
using tag_ptr = std::unique_ptr<id3_tag, id3_tag_deleter>;

struct id3_reader {
    zef_format_t *ft;
    uint64_t file_size;
    std::vector<std::pair<uint64_t, uint64_t>> ranges; // [start, end) read so far
    tag_ptr current;
};

bool id3_seek(zef_format_t *ft, int64_t offset, int whence)
{
    return zfi_seeki(ft, offset, whence) == 0;
}

// Reads a tag at the current position into the reader; true if one was read.
bool id3_read_one(id3_reader &r)
{
    zef_format_t *ft = r.ft;
    id3_byte_t head[10];
    uint64_t start = zfi_tell(ft);
    if (zfi_readbuf(ft, head, 10) != 10)
        return false;
    signed long query = id3_tag_query(head, 10);
    if (query == 0)
        return false;
    if (query < 0) { // a footer: the tag ends here and began -query bytes before the footer
        uint64_t const footer = start;
        if (uint64_t(-query) > footer)
            return false;
        start = footer - uint64_t(-query);
        if (!id3_seek(ft, static_cast<int64_t>(start), SEEK_SET) || zfi_readbuf(ft, head, 10) != 10)
            return false;
        query = id3_tag_query(head, 10);
        if (query <= 0)
            return false;
    }
    uint64_t const size = static_cast<uint64_t>(query);
    uint64_t const end = start + size;
    for (auto const &[s, e] : r.ranges) {
        if (s == start && e == end)
            return true;
        if (start < e && s < end)
            return false;
    }
    if (size < 10 || size > id3_max_tag || (r.file_size && end > r.file_size))
        return false;
    std::vector<id3_byte_t> data(static_cast<size_t>(size));
    std::copy(head, head + 10, data.begin());
    if (zfi_readbuf(ft, data.data() + 10, data.size() - 10) != data.size() - 10)
        return false;
    tag_ptr tag(id3_tag_parse(data.data(), data.size()));
    if (!tag)
        return false;
    r.ranges.emplace_back(start, end);
    if (!r.current) {
        r.current = std::move(tag);
    } else if (r.current->extendedflags & ID3_TAG_EXTENDEDFLAG_TAGISANUPDATE) {
        while (tag->nframes) {
            id3_frame *frame = tag->frames[0];
            id3_tag_detachframe(tag.get(), frame);
            id3_tag_attachframe(r.current.get(), frame);
        }
    } else {
        r.current = std::move(tag);
    }
    return true;
}

void id3_read_at(id3_reader &r, int64_t offset, int whence)
{
    if (id3_seek(r.ft, offset, whence))
        id3_read_one(r);
}

std::string id3_utf8(id3_ucs4_t const *text)
{
    id3_utf8_t *utf8 = id3_ucs4_utf8duplicate(text);
    if (!utf8)
        return {};
    std::string s(reinterpret_cast<char const *>(utf8));
    std::free(utf8);
    return s;
}

// The text of a frame as UTF-8, or empty when the frame holds none. Text
// frames list strings in field 1 (the last one counts); a comment frame has
// its text in field 3. libid3tag gives absent strings for empty or broken
// fields.
std::string id3_frame_text(id3_tag const *tag, char const *id)
{
    id3_frame const *frame = id3_tag_findframe(tag, id, 0);
    if (!frame)
        return {};
    id3_ucs4_t const *text = nullptr;
    if (!std::strcmp(id, "COMM")) {
        if (union id3_field const *f = id3_frame_field(frame, 3))
            text = id3_field_getfullstring(f);
    } else if (union id3_field const *f = id3_frame_field(frame, 1)) {
        unsigned const n = id3_field_getnstrings(f);
        for (unsigned i = n; i-- > 0 && !text;)
            text = id3_field_getstrings(f, i);
    }
    if (!text)
        return {};
    if (!std::strcmp(id, "TCON")) // "(17)" or "17": the genre's name
        if (id3_ucs4_t const *name = id3_genre_name(text); name && *name)
            text = name;
    return id3_utf8(text);
}

// The value of a user text frame (TXXX) of the given description, as some
// writers (ffmpeg) store the comment.
std::string id3_user_text(id3_tag const *tag, char const *description)
{
    for (unsigned i = 0;; ++i) {
        id3_frame const *frame = id3_tag_findframe(tag, "TXXX", i);
        if (!frame)
            return {};
        union id3_field const *d = id3_frame_field(frame, 1);
        union id3_field const *v = id3_frame_field(frame, 2);
        id3_ucs4_t const *dt = d ? id3_field_getstring(d) : nullptr;
        id3_ucs4_t const *vt = v ? id3_field_getstring(v) : nullptr;
        if (dt && vt && !zfi_strcasecmp(id3_utf8(dt).c_str(), description))
            return id3_utf8(vt);
    }
}

struct id3_key {
    char const *frame;
    char const *comment;
};
constexpr id3_key id3_keys[] = {
    {"TIT2", "Title"}, {"TPE1", "Artist"}, {"TALB", "Album"},   {"TRCK", "Tracknumber"},
    {"TDRC", "Year"},  {"TCON", "Genre"},  {"COMM", "Comment"}, {"TPOS", "Discnumber"},
};

} // namespace

uint64_t zfi::id3v2_size(unsigned char const *d, size_t len, char const *magic)
{
    if (len < 10 || std::memcmp(d, magic, 3) || d[3] == 0xFF || d[4] == 0xFF ||
        (d[6] | d[7] | d[8] | d[9]) & 0x80)
        return 0;
    uint64_t size = uint64_t{d[6]} << 21 | uint64_t{d[7]} << 14 | uint64_t{d[8]} << 7 | d[9];
    return size + 10 + (d[5] & 0x10 ? 10 : 0);
}

uint64_t zfi_id3_read_tag(zef_format_t *ft, bool search) noexcept
{
    id3_reader r{ft, zfi_filelength(ft), {}, nullptr};
    if (search) {
        id3_read_at(r, -128, SEEK_END);
        if (r.current && ID3_TAG_VERSION_MAJOR(r.current->version) == 1) {
            id3_read_at(r, 0, SEEK_SET);
            id3_read_at(r, -138, SEEK_END);
        } else {
            id3_read_at(r, 0, SEEK_SET);
            id3_read_at(r, -10, SEEK_END);
        }
    } else {
        id3_read_one(r);
    }
    if (!r.current || !r.current->nframes)
        return 0;
    for (auto const &k : id3_keys) {
        std::string text = id3_frame_text(r.current.get(), k.frame);
        if (text.empty() && !std::strcmp(k.frame, "COMM"))
            text = id3_user_text(r.current.get(), "comment");
        if (!text.empty())
            zef_append_comment(&ft->oob.comments, (std::string(k.comment) + "=" + text).c_str());
    }
    std::string const tlen = id3_frame_text(r.current.get(), "TLEN");
    char *end = nullptr;
    unsigned long long const ms = std::strtoull(tlen.c_str(), &end, 10);
    if (!tlen.empty() && end && !*end && ms >= 1 && ms <= 4294967294ull) {
        zfi::debug("id3", "got exact duration from ID3 TLEN");
        return ms;
    }
    return 0;
}
