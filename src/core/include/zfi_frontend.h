// zfi_frontend.h: the library helpers a program built on libzef may call
// beside the public interface zef.h: the option scanner, messages under a
// named source, and a few text helpers. The zef program includes nothing
// else of the library. C++ only.
#pragma once

#include "zef.h"

#include <string>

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
                     zfi_long_option_t const *long_opts, int flags, int first, zfi_getopt_t *state);
int zfi_getopt(zfi_getopt_t *state);

// ---- Messages -------------------------------------------------------------
// Through the message handler of zef_get_globals(), at level 1 (failure) to 4
// (debug), under the source given (the program passes "zef").
// fail returns ZEF_EOF.

namespace zfi {
int fail(char const *source, char const *fmt, ...) ZEF_PRINTF(2, 3);
void warn(char const *source, char const *fmt, ...) ZEF_PRINTF(2, 3);
void report(char const *source, char const *fmt, ...) ZEF_PRINTF(2, 3);
void debug(char const *source, char const *fmt, ...) ZEF_PRINTF(2, 3);
} // namespace zfi

// ---- Text -----------------------------------------------------------------

// ASCII case-insensitive comparisons, as strcmp and strncmp.
int zfi_strcasecmp(char const *a, char const *b);
int zfi_strncasecmp(char const *a, char const *b, size_t n);
// What follows the last "." of the last path component, or NULL.
char const *zfi_find_file_extension(char const *path);

// A number with three significant figures and a metric suffix ("1.23k", "45.6M");
// a percentage with three significant figures. The texts stay valid until
// fifteen more calls (a ring of sixteen buffers).
char const *zfi_sigfigs3(double number);
char const *zfi_sigfigs3p(double percentage);

// Words and their values. zfi_find_enum_text finds the word equal to text,
// else the only one text abbreviates (several abbreviated words of one value
// count as one); NULL otherwise.
typedef struct zfi_enum_item {
    char const *text;
    unsigned value;
} zfi_enum_item;
enum { ZFI_FIND_ENUM_CASE_SENSITIVE = 1 };
zfi_enum_item const *zfi_find_enum_text(char const *text, zfi_enum_item const *table, int flags);
namespace zfi {
// The texts of a table, in order, separated by ", ": the list that messages
// refusing an enumerated value give after "is not one of: ".
std::string enum_list(zfi_enum_item const *items);
} // namespace zfi
