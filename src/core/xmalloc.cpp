// xmalloc.cpp: allocation that never returns failure. Running out of memory
// is reported as "out of memory" and ends the process with status 2.
#include "zfi.h"

#include <cstdlib>
#include <new>

namespace {

[[noreturn]] void xmalloc_out_of_memory()
{
    zfi::fail("xmalloc", "out of memory");
    std::exit(2);
}

} // namespace

void *zfi_malloc(size_t size)
{
    void *p = std::malloc(size ? size : 1);
    if (!p)
        xmalloc_out_of_memory();
    return p;
}

void *zfi_calloc(size_t count, size_t size)
{
    void *p = std::calloc(count ? count : 1, size ? size : 1);
    if (!p)
        xmalloc_out_of_memory();
    return p;
}

void *zfi_realloc(void *block, size_t size)
{
    if (!size) {
        if (block) {
            std::free(block);
            return nullptr;
        }
        size = 1;
    }
    void *p = std::realloc(block, size);
    if (!p)
        xmalloc_out_of_memory();
    return p;
}

char *zfi_strdup(char const *text)
{
    size_t const n = std::strlen(text) + 1;
    auto *p = static_cast<char *>(zfi_malloc(n));
    std::memcpy(p, text, n);
    return p;
}

void zfi_install_new_handler(void) { std::set_new_handler(xmalloc_out_of_memory); }
