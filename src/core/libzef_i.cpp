// libzef_i.cpp: anonymous temporary files.
#include "zfi.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

FILE *zfi_tmpfile(void)
{
    char const *dir = zef_get_globals()->temp_dir;
    if (!dir || !*dir) {
        zfi::debug("libzef_i", "tmpfile()");
        return std::tmpfile();
    }
    // The name is built in a growable string, so no directory is too long to
    // hold; mkstemp itself refuses names the system cannot create.
    std::string name = dir;
    name += "/libZeF.tmp.XXXXXX";
    int const fd = mkstemp(name.data());
    if (fd < 0)
        return nullptr;
    zfi::debug("libzef_i", "mkstemp, name=%s (unlinked)", name.c_str());
    unlink(name.c_str());
    FILE *fp = fdopen(fd, "w+b");
    if (!fp)
        close(fd);
    return fp;
}
