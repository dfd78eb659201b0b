// vox.cpp: headerless OKI/Dialogic ADPCM (vox) and IMA ADPCM (ima) files,
// mono, 4 bits per sample, codes packed high nibble first.
#include "adpcm.h"
#include "zfi.h"

namespace {

// The private area is the codec's stream state.
zfi_adpcm_stream *vox_state(zef_format_t *ft) { return &zfi::priv<zfi_adpcm_stream>(ft); }

// Fills both the startread and the startwrite slot of its handler, so the choice between OKI and
// IMA is made once, at open. The read, write and stop functions below are shared by both types and
// go by the state this leaves.
int vox_start(zef_format_t *ft) noexcept { return zfi_adpcm_oki_start(ft, vox_state(ft)); }
int ima_start(zef_format_t *ft) noexcept { return zfi_adpcm_ima_start(ft, vox_state(ft)); }

size_t vox_read(zef_format_t *ft, zef_sample_t *buf, size_t len) noexcept
{
    return zfi_adpcm_read(ft, vox_state(ft), buf, len);
}

int vox_stopread(zef_format_t *ft) noexcept { return zfi_adpcm_stopread(ft, vox_state(ft)); }

size_t vox_write(zef_format_t *ft, zef_sample_t const *buf, size_t len) noexcept
{
    return zfi_adpcm_write(ft, vox_state(ft), buf, len);
}

int vox_stopwrite(zef_format_t *ft) noexcept { return zfi_adpcm_stopwrite(ft, vox_state(ft)); }

// The two types differ only in their names, codec and description.
constexpr zef_format_handler_t raw_adpcm_handler(char const *description, char const *const *names,
                                                 decltype(zef_format_handler_t::startread) start,
                                                 unsigned const *write_formats)
{
    // One start function goes into both start slots. priv_size must stay the size of the type
    // vox_state() casts the private area to, or the codec would run past its end.
    return {
        .version_code = ZEF_LIB_VERSION_CODE,
        .description = description,
        .names = names,
        .flags = ZEF_FILE_MONO,
        .startread = start,
        .read = vox_read,
        .stopread = vox_stopread,
        .startwrite = start,
        .write = vox_write,
        .stopwrite = vox_stopwrite,
        .seek = zfi_rawseek,
        .write_formats = write_formats,
        .priv_size = sizeof(zfi_adpcm_stream),
    };
}

constexpr char const *vox_names[] = {"vox", nullptr};
// The encoding, its one size of 4 bits, the 0 that ends its sizes and the 0 that ends the list.
constexpr unsigned vox_write_formats[] = {ZEF_ENCODING_OKI_ADPCM, 4, 0, 0};
constexpr zef_format_handler_t vox_handler =
    raw_adpcm_handler("Raw OKI/Dialogic ADPCM", vox_names, vox_start, vox_write_formats);

constexpr char const *ima_names[] = {"ima", nullptr};
constexpr unsigned ima_write_formats[] = {ZEF_ENCODING_IMA_ADPCM, 4, 0, 0};
constexpr zef_format_handler_t ima_handler =
    raw_adpcm_handler("Raw IMA ADPCM", ima_names, ima_start, ima_write_formats);

} // namespace

// The handler is a constant with static storage: the pointer stays valid for the whole run, and
// the caller has nothing to free.
zef_format_handler_t const *zfi_vox_format_fn(void) { return &vox_handler; }
zef_format_handler_t const *zfi_ima_format_fn(void) { return &ima_handler; }
