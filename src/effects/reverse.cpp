// reverse.cpp: "reverse", plays each channel backwards. One instance per
// channel keeps its samples in a temporary file, not in memory, and gives
// them back from the end in blocks of the output buffer's size.
#include "effects_i.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/types.h>
#include <type_traits>

namespace {

struct reverse_priv { // one per channel
    off_t remaining;  // 0 until the first drain, then samples still to emit
    bool sized;       // the first drain has measured the file
    FILE *file;
};
static_assert(std::is_trivially_copyable_v<reverse_priv>);

int reverse_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<reverse_priv>(effp);
    p.remaining = 0;
    p.sized = false;
    if (!(p.file = zfi_tmpfile())) {
        return zfi::fail(effp, "can't create temporary file: %s", std::strerror(errno));
    }
    return ZEF_SUCCESS;
}

int reverse_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *, size_t *isamp,
                 size_t *osamp) noexcept
{
    auto &p = zfi::priv<reverse_priv>(effp);
    if (std::fwrite(ibuf, sizeof *ibuf, *isamp, p.file) != *isamp) {
        return zfi::fail(effp, "error writing temporary file: %s", std::strerror(errno));
    }
    *osamp = 0;
    return ZEF_SUCCESS;
}

int reverse_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    auto &p = zfi::priv<reverse_priv>(effp);
    if (!p.sized) {
        p.sized = true;
        off_t size;
        if (std::fflush(p.file) || fseeko(p.file, 0, SEEK_END) || (size = ftello(p.file)) < 0) {
            return zfi::fail(effp, "error reading temporary file: %s", std::strerror(errno));
        }
        if (size % off_t(sizeof(zef_sample_t))) {
            return zfi::fail(effp, "temporary file has incorrect size");
        }
        p.remaining = size / off_t(sizeof(zef_sample_t));
    }
    size_t const n = static_cast<size_t>(std::min<off_t>(off_t(*osamp), p.remaining));
    p.remaining -= off_t(n);
    *osamp = 0;
    if (fseeko(p.file, p.remaining * off_t(sizeof(zef_sample_t)), SEEK_SET) ||
        std::fread(obuf, sizeof *obuf, n, p.file) != n) {
        return zfi::fail(effp, "error reading temporary file: %s",
                         std::ferror(p.file) ? std::strerror(errno) : "unexpected end of file");
    }
    std::reverse(obuf, obuf + n);
    *osamp = n;
    return p.remaining ? ZEF_SUCCESS : ZEF_EOF;
}

int reverse_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<reverse_priv>(effp);
    if (p.file)
        std::fclose(p.file);
    p.file = nullptr;
    return ZEF_SUCCESS;
}

zef_effect_handler_t const reverse_handler = {
    .name = "reverse",
    .flags = ZEF_EFF_KEEPS_VALUES,
    .start = reverse_start,
    .flow = reverse_flow,
    .drain = reverse_drain,
    .stop = reverse_stop,
    .priv_size = sizeof(reverse_priv),
};

} // namespace

zef_effect_handler_t const *zfi_reverse_effect_fn(void) { return &reverse_handler; }
