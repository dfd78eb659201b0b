// Playlists: M3U and PLS files whose entries are input names. A playlist is
// opened with the input opener, so it may itself be a pipe or a URL.
#include "zfi.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

enum class playlist_kind { none, m3u, pls };

// Nested lists are expanded in place, at most this deep.
constexpr size_t max_playlist_depth = 16;

bool is_url(char const *name)
{
    return !zfi_strncasecmp(name, "http:", 5) || !zfi_strncasecmp(name, "https:", 6) ||
           !zfi_strncasecmp(name, "ftp:", 4);
}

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

struct masked {
    char *text;
    explicit masked(char const *name) : text(zfi_mask_url(name)) {}
    ~masked() { zfi_free(text); }
    masked(masked const &) = delete;
    masked &operator=(masked const &) = delete;
};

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

int parse(parse_state &state, std::string const &name)
{
    playlist_kind const kind = playlist_type(name);
    char const comment = kind == playlist_kind::pls ? ';' : '#';
    size_t const slash = name.rfind('/');
    std::string const dir = slash == std::string::npos ? std::string()
                            : slash == 0               ? std::string("/")
                                                       : name.substr(0, slash);

    zfi_io_type io_type = ZFI_IO_FILE;
    FILE *fp = xfopen(name.c_str(), "r", &io_type);
    if (!fp) {
        int const err = errno;
        masked const shown(name.c_str());
        zfi_message(1, "formats", "Can't open playlist file `%s': %s", shown.text,
                    zef_strerror(err));
        return ZEF_EOF;
    }
    struct stat st;
    bool const is_file = io_type == ZFI_IO_FILE && !fstat(fileno(fp), &st);
    if (is_file && is_open(state, st)) {
        masked const shown(name.c_str());
        zfi_message(2, "formats", "playlist `%s' includes itself; skipped", shown.text);
        xfclose(fp, io_type);
        return ZEF_SUCCESS;
    }
    state.open_lists.push_back(
        {name, is_file, is_file ? st.st_dev : dev_t{}, is_file ? st.st_ino : ino_t{}});

    bool stop = false;
    int read_error = 0;
    std::string line, entry;
    while (!stop) {
        int c;
        while ((c = std::getc(fp)) != EOF && is_space(c)) {
        }
        if (c == EOF)
            break;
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
        if (std::ferror(fp)) {
            read_error = errno ? errno : EIO;
            break;
        }
        if (kind == playlist_kind::pls) {
            if (!pls_entry(line, entry))
                continue;
        } else {
            entry = line;
        }
        if (entry.empty() || entry[0] == '|') // a playlist never runs a program
            continue;
        if (!dir.empty() && entry[0] != '/' && !is_url(entry.c_str()))
            entry = dir == "/" ? "/" + entry : dir + "/" + entry;

        if (playlist_type(entry) != playlist_kind::none) {
            masked const shown(entry.c_str());
            if (is_open(state, entry))
                zfi_message(2, "formats", "playlist `%s' includes itself; skipped", shown.text);
            else if (state.open_lists.size() >= max_playlist_depth)
                zfi_message(2, "formats", "playlist `%s' nested more than %zu deep; skipped",
                            shown.text, max_playlist_depth);
            else
                parse(state, entry); // its failure does not stop this list
        } else if (state.callback(state.data, entry.c_str())) {
            stop = true;
        }
    }
    state.open_lists.pop_back();

    masked const shown(name.c_str());
    int result = ZEF_SUCCESS;
    if (read_error) {
        zfi_message(1, "formats", "error reading playlist file `%s': %s", shown.text,
                    zef_strerror(read_error));
        result = ZEF_EOF;
    }
    if (xfclose(fp, io_type) && io_type == ZFI_IO_URL && !read_error) {
        zfi_message(1, "formats", "error reading playlist file URL `%s'", shown.text);
        result = ZEF_EOF;
    }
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
