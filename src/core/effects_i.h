// effects_i.h: what effects share: messages under the effect's name, the
// argument helpers and option scanner, wave tables.
#pragma once

#include "zfi.h"

// Inside an effect, messages carry the effect's name (an `effp` must be in
// scope).
#undef zfi_fail
#undef zfi_warn
#undef zfi_report
#undef zfi_debug
#undef zfi_debug_more
#undef zfi_debug_most
#define zfi_fail zef_get_globals()->message_source = effp->handler.name, zfi_fail_impl
#define zfi_warn zef_get_globals()->message_source = effp->handler.name, zfi_warn_impl
#define zfi_report zef_get_globals()->message_source = effp->handler.name, zfi_report_impl
#define zfi_debug zef_get_globals()->message_source = effp->handler.name, zfi_debug_impl
#define zfi_debug_more zef_get_globals()->message_source = effp->handler.name, zfi_debug_more_impl
#define zfi_debug_most zef_get_globals()->message_source = effp->handler.name, zfi_debug_most_impl

// ---- Option scanner -------------------------------------------------------

typedef enum zfi_option_arg_t {
    ZFI_OPTION_ARG_NONE = 0,
    ZFI_OPTION_ARG_REQUIRED = 1,
    ZFI_OPTION_ARG_OPTIONAL = 2,
} zfi_option_arg_t;

typedef struct zfi_long_option_t {
    char const *name;
    zfi_option_arg_t has_arg;
    int *flag;
    int val;
} zfi_long_option_t;

enum {
    ZFI_GETOPT_REPORT = 1,
    ZFI_GETOPT_LONG_ONLY = 2,
};

typedef struct zfi_getopt_t {
    int argc;
    char *const *argv;
    char const *shortopts;
    zfi_long_option_t const *long_opts;
    int flags;
    char const *cluster_pos;
    int ind;
    int opt;
    char *arg;
    int long_index;
} zfi_getopt_t;

void zfi_getopt_init(int argc, char *const *argv, char const *shortopts,
                     zfi_long_option_t const *long_opts, int flags, int first,
                     zfi_getopt_t *state);
int zfi_getopt(zfi_getopt_t *state);

// ---- Times, positions, frequencies ------------------------------------------

char const *zfi_parsesamples(zef_rate_t rate, char const *text, uint64_t *samples,
                             int default_unit);
char const *zfi_parseposition(zef_rate_t rate, char const *text, uint64_t *samples,
                              uint64_t latest, uint64_t end, int default_anchor);
int zfi_parse_note(char const *text, char **end);
double zfi_parse_frequency_k(char const *text, char **end, int key);
#define zfi_parse_frequency(text, end) zfi_parse_frequency_k(text, end, 2147483647)

// ---- Usage ----------------------------------------------------------------

int zfi_usage(zef_effect_t *effp);
char *zfi_usage_lines(char **slot, char const *const *lines, size_t n);

// ---- Wave tables ----------------------------------------------------------

typedef enum zfi_wave_t { ZFI_WAVE_SINE = 0, ZFI_WAVE_TRIANGLE = 1 } zfi_wave_t;
typedef enum zfi_data_t {
    ZFI_DATA_SHORT = 0,
    ZFI_DATA_INT = 1,
    ZFI_DATA_FLOAT = 2,
    ZFI_DATA_DOUBLE = 3,
} zfi_data_t;

zfi_enum_item const *zfi_get_wave_enum(void);
void zfi_generate_wave_table(zfi_wave_t wave_type, zfi_data_t data_type, void *table,
                             size_t table_size, double min, double max, double phase);

// ---- Files named in arguments ---------------------------------------------

FILE *zfi_open_input_file(zef_effect_t *effp, char const *filename, bool text_mode);
