// effects_i.h: what effects share: the argument helpers and option scanner,
// usage texts, wave tables. Messages go through zfi::fail(effp, ...) and its
// siblings in zfi.h, under the effect's name.
#pragma once

#include "zfi.h"

#include "zfi_frontend.h" // the option scanner

// ---- Times, positions, frequencies ------------------------------------------

char const *zfi_parsesamples(zef_rate_t rate, char const *text, uint64_t *samples,
                             int default_unit);
char const *zfi_parseposition(zef_rate_t rate, char const *text, uint64_t *samples, uint64_t latest,
                              uint64_t end, int default_anchor);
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

// ---- Numeric parameters ---------------------------------------------------
// The common way effects read numbers from their arguments. Failures are
// reported at failure level as "parameter `NAME' must be between LO and HI"
// under the source given (an effect's name, or a module's); the caller then
// returns zfi_usage(effp). NaN and infinite values are never accepted.

#include <concepts>
#include <limits>
#include <span>

namespace zfi {

// Reads a decimal floating-point number: optional white space and sign,
// digits with an optional point and exponent (no hexadecimal, no "inf" or
// "nan"). Returns false, with end = text, when no number begins at text. A
// value too large for a double reads as an infinity, a tiny one as 0.
bool read_double(char const *text, char const *&end, double &value);

// Positional parameter: with no arguments left, or a first argument that is
// not a number, value keeps its default and args is unchanged (the effect's
// final check of what is left then fails). A number followed by other
// characters, or outside lo..hi, is reported and gives false. Otherwise the
// value is stored and the argument consumed.
bool take_number(char const *source, std::span<char *> &args, char const *name, double lo,
                 double hi, double &value);

// Option argument (from zfi_getopt): as take_number, but an argument that is
// absent or not a number at all is also reported and gives false.
bool option_number(char const *source, char const *arg, char const *name, double lo, double hi,
                   double &value);

// The failure both report.
void report_range(char const *source, char const *name, double lo, double hi);

// Integer parameters store the truncated value (the range check is on the
// number as written).
template <std::integral T> bool fits_integer(double d)
{
    d = std::trunc(d);
    return d >= static_cast<double>(std::numeric_limits<T>::lowest()) &&
           d < static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
}

template <std::integral T>
bool store_integer(char const *source, char const *name, double lo, double hi, double d, T &value)
{
    if (!fits_integer<T>(d))
        return report_range(source, name, lo, hi), false;
    value = static_cast<T>(d);
    return true;
}

template <std::integral T>
bool take_number(char const *source, std::span<char *> &args, char const *name, double lo,
                 double hi, T &value)
{
    double d = static_cast<double>(value);
    size_t const before = args.size();
    if (!take_number(source, args, name, lo, hi, d))
        return false;
    return args.size() == before || store_integer(source, name, lo, hi, d, value);
}

template <std::integral T>
bool option_number(char const *source, char const *arg, char const *name, double lo, double hi,
                   T &value)
{
    double d = 0;
    return option_number(source, arg, name, lo, hi, d) &&
           store_integer(source, name, lo, hi, d, value);
}

// The same, reporting under the effect's name.
template <class T>
bool take_number(zef_effect_t const *effp, std::span<char *> &args, char const *name, double lo,
                 double hi, T &value)
{
    return take_number(effp->handler.name, args, name, lo, hi, value);
}
template <class T>
bool option_number(zef_effect_t const *effp, char const *arg, char const *name, double lo,
                   double hi, T &value)
{
    return option_number(effp->handler.name, arg, name, lo, hi, value);
}

} // namespace zfi
