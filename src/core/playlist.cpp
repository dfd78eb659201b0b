// Playlists: M3U and PLS files whose entries are input names. A playlist is
// opened with the input opener, so it may itself be a pipe or a URL.
#include "formats_layer.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using zfi::formats_source;

enum class playlist_kind { none, m3u, pls };

// Nested lists are expanded in place, at most this deep.
constexpr size_t max_playlist_depth = 16;

playlist_kind playlist_type(std::string const &name)
{
    if (!name.empty() && name[0] == '|')
        return playlist_kind::none;
    size_t const n = name.size();
    if (n >= 4 && !zfi_strcasecmp(name.c_str() + n - 4, ".m3u"))
        return playlist_kind::m3u;
    if (n >= 4 && !zfi_strcasecmp(name.c_str() + n - 4, ".pls"))
        return playlist_kind::pls;
    size_t const q = name.rfind('?');
    if (q != std::string::npos) // a URL with a query
        return playlist_type(name.substr(0, q));
    return playlist_kind::none;
}

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\f'; }
bool is_space(int c) { return is_blank(c) || c == '\n' || c == '\r' || c == '\v'; }

// PLS entries are the values of FileN=... lines; other lines are skipped.
bool pls_entry(std::string const &line, std::string &entry)
{
    if (line.size() < 4 || zfi_strncasecmp(line.c_str(), "file", 4))
        return false;
    size_t i = 4;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9')
        ++i;
    if (i == 4 || i >= line.size() || line[i] != '=' || i + 1 >= line.size())
        return false;
    entry = line.substr(i + 1);
    return true;
}

// A list being read: its name, and for a file its device and inode, so that
// another spelling of the same file ("./a.m3u", a link) is known as well.
struct open_list {
    std::string name;
    bool is_file;
    dev_t dev;
    ino_t ino;
};

struct parse_state {
    zef_playlist_callback_t callback;
    void *data;
    std::vector<open_list> open_lists; // outermost first
};

bool is_open(parse_state const &state, std::string const &name)
{
    return std::any_of(state.open_lists.begin(), state.open_lists.end(),
                       [&](open_list const &l) { return l.name == name; });
}

bool is_open(parse_state const &state, struct stat const &st)
{
    return std::any_of(state.open_lists.begin(), state.open_lists.end(), [&](open_list const &l) {
        return l.is_file && l.dev == st.st_dev && l.ino == st.st_ino;
    });
}

int parse(parse_state &state, std::string const &name);

// The directory that relative entries of a list are taken from.
std::string dir_of(std::string const &name)
{
    size_t const slash = name.rfind('/');
    return slash == std::string::npos ? std::string()
           : slash == 0               ? std::string("/")
                                      : name.substr(0, slash);
}

// The next line that is not blank, without its comment and trailing blanks.
// false at the end of the list or on a read error.
bool read_line(FILE *fp, char comment, std::string &line)
{
    int c;
    while ((c = std::getc(fp)) != EOF && is_space(c)) {
    }
    if (c == EOF)
        return false;
    line.clear();
    size_t text_end = 0;
    bool in_comment = false;
    for (; c != EOF && c != '\n' && c != '\r'; c = std::getc(fp)) {
        if (c == comment)
            in_comment = true;
        if (in_comment)
            continue;
        line.push_back(static_cast<char>(c));
        if (!is_blank(c))
            text_end = line.size();
    }
    line.resize(text_end);
    return !std::ferror(fp);
}

// Gives one line's entry to the caller, or expands it when it is a list
// itself; true when the caller asks to stop.
bool take_entry(parse_state &state, playlist_kind kind, std::string const &dir,
                std::string const &line)
{
    std::string entry;
    if (kind != playlist_kind::pls)
        entry = line;
    else if (!pls_entry(line, entry))
        return false;
    if (entry.empty() || entry[0] == '|') // a playlist never runs a program
        return false;
    if (!dir.empty() && entry[0] != '/' && !zfi::is_url(entry.c_str()))
        entry = dir == "/" ? "/" + entry : dir + "/" + entry;

    if (playlist_type(entry) == playlist_kind::none)
        return state.callback(state.data, entry.c_str()) != 0;
    zfi::masked_name const shown(entry.c_str());
    if (is_open(state, entry))
        zfi::warn(formats_source, "playlist `%s' includes itself; skipped", shown.c_str());
    else if (state.open_lists.size() >= max_playlist_depth)
        zfi::warn(formats_source, "playlist `%s' nested more than %zu deep; skipped", shown.c_str(),
                  max_playlist_depth);
    else
        parse(state, entry); // its failure does not stop this list
    return false;
}

int parse(parse_state &state, std::string const &name)
{
    playlist_kind const kind = playlist_type(name);
    char const comment = kind == playlist_kind::pls ? ';' : '#';
    std::string const dir = dir_of(name);
    zfi::masked_name const shown(name.c_str());

    zfi_io_type io_type = ZFI_IO_FILE;
    FILE *fp = xfopen(name.c_str(), "r", &io_type);
    if (!fp)
        return zfi::fail(formats_source, "Can't open playlist file `%s': %s", shown.c_str(),
                         zef_strerror(errno));
    struct stat st;
    bool const is_file = io_type == ZFI_IO_FILE && !fstat(fileno(fp), &st);
    if (is_file && is_open(state, st)) {
        zfi::warn(formats_source, "playlist `%s' includes itself; skipped", shown.c_str());
        xfclose(fp, io_type);
        return ZEF_SUCCESS;
    }
    state.open_lists.push_back(
        {name, is_file, is_file ? st.st_dev : dev_t{}, is_file ? st.st_ino : ino_t{}});

    std::string line;
    while (read_line(fp, comment, line) && !take_entry(state, kind, dir, line)) {
    }
    int const read_error = std::ferror(fp) ? (errno ? errno : EIO) : 0;
    state.open_lists.pop_back();

    int result = ZEF_SUCCESS;
    if (read_error)
        result = zfi::fail(formats_source, "error reading playlist file `%s': %s", shown.c_str(),
                           zef_strerror(read_error));
    if (xfclose(fp, io_type) && io_type == ZFI_IO_URL && !read_error)
        result = zfi::fail(formats_source, "error reading playlist file URL `%s'", shown.c_str());
    return result;
}

} // namespace

bool zef_is_playlist(char const *name)
{
    return name && playlist_type(name) != playlist_kind::none;
}

int zef_parse_playlist(zef_playlist_callback_t callback, void *data, char const *name)
{
    if (!callback || !name)
        return ZEF_EOF;
    parse_state state{callback, data, {}};
    return parse(state, name);
}
