// The format registry: every handler the build declares, in listing order.
// The list is generated from src/formats/list.cmake, so a handler that is
// not built is not listed.
#include "zfi.h"

#define ZEF_FORMAT(name) zef_format_handler_t const *zfi_##name##_format_fn(void);
#include "format_list.inc"
#undef ZEF_FORMAT

namespace {
zef_format_tab_t const s_zef_format_fns[] = {
#define ZEF_FORMAT(name) {nullptr, zfi_##name##_format_fn},
#include "format_list.inc"
#undef ZEF_FORMAT
    {nullptr, nullptr},
};
} // namespace

zef_format_tab_t const *zef_get_format_fns(void) { return s_zef_format_fns; }
