// zef_frontend_calls.cpp: calls of the public interface that a program on top
// of the library makes about its streams: the size of the file behind one,
// and the mixer volume of the device it plays on.
#include "zfi.h"
#include "zfi_frontend.h" // checked against zfi.h

#include <sys/stat.h>

// zfi_frontend.h declares some helpers of zfi.h once more: with both here, a
// declaration that differs in its result stops the build (one that differs in
// its parameters names no function and fails the program's link).

uint64_t zef_file_length(zef_format_t const *ft)
{
    if (!ft || !ft->fp)
        return 0;
    int const fd = fileno(ft->fp);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) || !S_ISREG(st.st_mode) || st.st_size < 0)
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

bool zef_adjust_output_volume(zef_format_t *ft, int delta, unsigned *before, unsigned *after)
{
    *before = *after = 0;
    if (ft && ft->handler.adjust_volume)
        return ft->handler.adjust_volume(ft, delta, before, after);
    for (zef_format_tab_t const *t = zef_get_format_fns(); t->fn; ++t) {
        zef_format_handler_t const *h = t->fn();
        if (h && h->adjust_volume)
            return h->adjust_volume(nullptr, delta, before, after);
    }
    return false;
}
