// The effect registry: every effect the build declares, in listing order.
// The list is generated from src/effects/list.cmake, so an effect that is
// not built is not listed.
#include "zfi.h"

#define ZEF_EFFECT(name) zef_effect_handler_t const *zfi_##name##_effect_fn(void);
#include "effect_list.inc"
#undef ZEF_EFFECT

namespace {
zef_effect_fn_t const s_zef_effect_fns[] = {
#define ZEF_EFFECT(name) zfi_##name##_effect_fn,
#include "effect_list.inc"
#undef ZEF_EFFECT
    nullptr,
};
} // namespace

zef_effect_fn_t const *zef_get_effect_fns(void) { return s_zef_effect_fns; }
