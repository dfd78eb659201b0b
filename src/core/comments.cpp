// comments.cpp: a stream's comments, a NULL-terminated array of owned
// "key=value" texts (NULL itself when there are none).
#include "zfi.h"

#include <cstring>

// Walks to the terminating null on each call, so the cost grows with the list. A NULL list counts
// as 0, which lets the append and copy functions start from nothing.
size_t zef_num_comments(zef_comments_t comments)
{
    size_t n = 0;
    if (comments)
        while (comments[n])
            ++n;
    return n;
}

void zef_append_comment(zef_comments_t *comments, char const *text)
{
    // Two slots beyond the old count: one for the new text, one for the terminator. With n = 0
    // this asks for two.
    size_t const n = zef_num_comments(*comments);
    *comments = static_cast<zef_comments_t>(zfi_realloc(*comments, (n + 2) * sizeof **comments));
    (*comments)[n] = zfi_strdup(text);
    (*comments)[n + 1] = nullptr;
}

// Splits at newlines: "a=1\nb=2" adds two comments. An empty line in the middle adds an empty
// comment, while a trailing newline adds nothing.
void zef_append_comments(zef_comments_t *comments, char const *text)
{
    if (!text)
        return;
    char const *end;
    while ((end = std::strchr(text, '\n'))) {
        size_t const len = static_cast<size_t>(end - text);
        auto *piece = static_cast<char *>(zfi_malloc(len + 1));
        std::memcpy(piece, text, len);
        piece[len] = '\0';
        zef_append_comment(comments, piece);
        zfi_free(piece);
        text = end + 1;
    }
    if (*text)
        zef_append_comment(comments, text);
}

// One allocation for the array: appending one by one would rescan and
// reallocate it for every comment.
zef_comments_t zef_copy_comments(zef_comments_t comments)
{
    size_t const n = zef_num_comments(comments);
    if (!n)
        return nullptr;
    auto result = static_cast<zef_comments_t>(zfi_malloc((n + 1) * sizeof *comments));
    for (size_t i = 0; i < n; ++i)
        result[i] = zfi_strdup(comments[i]);
    result[n] = nullptr;
    return result;
}

void zef_delete_comments(zef_comments_t *comments)
{
    if (!*comments)
        return;
    // The texts go first, since their pointers live in the array freed after them.
    for (size_t i = 0; (*comments)[i]; ++i)
        zfi_free((*comments)[i]);
    zfi_free(*comments);
    *comments = nullptr;
}

char *zfi_cat_comments(zef_comments_t comments)
{
    // Starts at 1 for the terminator, so an empty list still gives an owned "".
    size_t len = 1;
    for (size_t i = 0; comments && comments[i]; ++i)
        len += std::strlen(comments[i]) + 1;
    auto *result = static_cast<char *>(zfi_malloc(len));
    char *p = result;
    for (size_t i = 0; comments && comments[i]; ++i) {
        if (i)
            *p++ = '\n';
        size_t const n = std::strlen(comments[i]);
        std::memcpy(p, comments[i], n);
        p += n;
    }
    *p = '\0';
    return result;
}

char const *zef_find_comment(zef_comments_t comments, char const *key)
{
    size_t const len = std::strlen(key);
    // The '=' test rejects longer keys: "art" does not find "artist=x". The first match wins, and
    // the result points into the list, so it lasts no longer than that comment.
    for (size_t i = 0; comments && comments[i]; ++i)
        if (!zfi_strncasecmp(comments[i], key, len) && comments[i][len] == '=')
            return comments[i] + len + 1;
    return nullptr;
}
