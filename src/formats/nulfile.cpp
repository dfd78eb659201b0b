// The null file: reading gives endless silence (a length the caller sets ends
// it), writing discards everything.
#include "zfi.h"

#include <algorithm>

namespace {

int null_startread(zef_format_t *ft) noexcept
{
    // A rate the caller has set is kept; only zero takes the default.
    if (ft->signal.rate == 0) {
        ft->signal.rate = 48000;
        zfi::report("nulfile", "sample rate not specified; using %g", ft->signal.rate);
    }
    // A sample size of 16 bits gives precision 16, and zero gives 32; a precision set earlier is
    // overwritten either way.
    ft->signal.precision = ft->encoding.bits_per_sample ? ft->encoding.bits_per_sample : 32;
    return ZEF_SUCCESS;
}

size_t null_read(zef_format_t *, zef_sample_t *buf, size_t len) noexcept
{
    std::fill_n(buf, len, 0);
    return len;
}

// Returns the full count because a short one would read as a failed write.
size_t null_write(zef_format_t *, zef_sample_t const *, size_t len) noexcept { return len; }

char const *const null_names[] = {"null", nullptr};
// Members left out are zero: no private data, stop or seek functions, as no call keeps state for
// the next.
zef_format_handler_t const null_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .names = null_names,
    .flags = ZEF_FILE_OWN_IO | ZEF_FILE_DEVICE | ZEF_FILE_DUMMY,
    .startread = null_startread,
    .read = null_read,
    .write = null_write,
};

} // namespace

zef_format_handler_t const *zfi_null_format_fn(void) { return &null_handler; }
