// util.cpp: text utilities, enumeration tables, three-significant-figure
// formatting and the (static-only) shared-library binder.
#include "zfi.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char const util_source[] = "util";

int util_lower(char c) { return std::tolower(static_cast<unsigned char>(c)); }

bool util_text_equal(char const *a, char const *b, int flags)
{
    return (flags & ZFI_FIND_ENUM_CASE_SENSITIVE) ? !std::strcmp(a, b) : !zfi_strcasecmp(a, b);
}

bool util_text_begins(char const *text, char const *prefix, size_t len, int flags)
{
    return (flags & ZFI_FIND_ENUM_CASE_SENSITIVE) ? !std::strncmp(text, prefix, len)
                                                  : !zfi_strncasecmp(text, prefix, len);
}

// The formatters hand out one of these in turn, so 16 results can be held at
// once. Each is wide enough for the longest "%#.3g" text of any double
// ("-1.23e-308"), and every write into one is bounded.
constexpr size_t util_fig_count = 16;
constexpr size_t util_fig_size = 16;

char *util_next_fig_buffer()
{
    static char buffers[util_fig_count][util_fig_size];
    static size_t next;
    next = (next + 1) % util_fig_count;
    return buffers[next];
}

// "%#.3g" of number. When rounding carries into a new decade (999.7), the C
// library may drop the trailing zeros ("1.e+03"); formatting the printed
// value once more gives the full three figures ("1.00e+03") and leaves every
// other text as it was. The printed value of the largest doubles ("1.80e+308")
// is itself beyond the range and is kept as printed.
void util_format_g3(char *buf, size_t size, double number)
{
    std::snprintf(buf, size, "%#.3g", number);
    double const printed = std::strtod(buf, nullptr);
    if (std::isfinite(number) && std::isfinite(printed))
        std::snprintf(buf, size, "%#.3g", printed);
}

// Three significant figures of a non-negative (or NaN) number into buf.
void util_sigfigs3_into(char *buf, size_t size, double number)
{
    static char const suffixes[] = "\0kMGTPEZY";
    util_format_g3(buf, size, number);
    unsigned a, b, c;
    switch (std::sscanf(buf, "%u.%ue%u", &a, &b, &c)) {
    case 2:
        if (b)
            return;
        [[fallthrough]];
    case 1:
        c = 2;
        break;
    case 3:
        a = 100 * a + b;
        break;
    default:
        return;
    }
    if (c > 26)
        return;
    char const suffix = suffixes[c / 3];
    switch (c % 3) {
    case 0:
        std::snprintf(buf, size, "%u.%02u%c", a / 100, a % 100, suffix);
        break;
    case 1:
        std::snprintf(buf, size, "%u.%u%c", a / 10, a % 10, suffix);
        break;
    default:
        std::snprintf(buf, size, "%u%c", a, suffix);
        break;
    }
}

} // namespace

int zfi_strcasecmp(char const *a, char const *b)
{
    for (;; ++a, ++b) {
        int const d = util_lower(*a) - util_lower(*b);
        if (d || !*a)
            return d;
    }
}

int zfi_strncasecmp(char const *a, char const *b, size_t n)
{
    for (; n; --n, ++a, ++b) {
        int const d = util_lower(*a) - util_lower(*b);
        if (d || !*a)
            return d;
    }
    return 0;
}

bool zfi_strends(char const *text, char const *ending)
{
    size_t const n = std::strlen(text), m = std::strlen(ending);
    return n >= m && !std::strcmp(text + n - m, ending);
}

char const *zfi_find_file_extension(char const *path)
{
    char const *base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    char const *dot = std::strrchr(base, '.');
    return dot ? dot + 1 : nullptr;
}

zfi_enum_item const *zfi_find_enum_text(char const *text, zfi_enum_item const *table, int flags)
{
    size_t const len = std::strlen(text);
    zfi_enum_item const *found = nullptr;
    bool ambiguous = false;
    for (; table->text; ++table) {
        if (util_text_equal(table->text, text, flags))
            return table;
        if (util_text_begins(table->text, text, len, flags)) {
            if (found && found->value != table->value)
                ambiguous = true;
            found = table;
        }
    }
    return ambiguous ? nullptr : found;
}

std::string zfi::enum_list(zfi_enum_item const *items)
{
    std::string list;
    for (zfi_enum_item const *p = items; p->text; ++p) {
        if (p != items)
            list += ", ";
        list += p->text;
    }
    return list;
}

zfi_enum_item const *zfi_find_enum_value(unsigned value, zfi_enum_item const *table)
{
    for (; table->text; ++table)
        if (table->value == value)
            return table;
    return nullptr;
}

int zfi_enum_option(int c, char const *text, zfi_enum_item const *items)
{
    if (zfi_enum_item const *p = zfi_find_enum_text(text, items, 0))
        return static_cast<int>(p->value);
    zfi::fail(util_source, "-%c: `%s' is not one of: %s.", c, text, zfi::enum_list(items).c_str());
    return INT_MAX;
}

char const *zfi_sigfigs3(double number)
{
    char *buf = util_next_fig_buffer();
    if (number < 0) {
        // "%u" would read a minus sign as a huge unsigned value: format the
        // magnitude and put the sign in front.
        buf[0] = '-';
        util_sigfigs3_into(buf + 1, util_fig_size - 1, -number);
    } else {
        util_sigfigs3_into(buf, util_fig_size, number);
    }
    return buf;
}

char const *zfi_sigfigs3p(double percentage)
{
    char *buf = util_next_fig_buffer();
    int n = std::snprintf(buf, util_fig_size, "%.1f%%", percentage);
    if (n < 5)
        std::snprintf(buf, util_fig_size, "%.2f%%", percentage);
    else if (n > 5) {
        n = std::snprintf(buf, util_fig_size, "%.0f%%", percentage);
        if (n < 0 || static_cast<size_t>(n) >= util_fig_size) { // too wide to hold
            util_format_g3(buf, util_fig_size - 1, percentage);
            std::strcat(buf, "%");
        }
    }
    return buf;
}

int zfi_open_dllibrary(int show_error_on_failure, char const *library_description,
                       char const *const library_names[], zfi_dlfunction_info const func_infos[],
                       void (*selected_funcs[])(void), zfi_dlhandle *dl)
{
    (void)library_names;
    size_t i;
    for (i = 0; func_infos[i].name; ++i) {
        void (*f)(void) =
            func_infos[i].static_func ? func_infos[i].static_func : func_infos[i].stub_func;
        if (!f) {
            for (size_t j = 0; func_infos[j].name; ++j)
                selected_funcs[j] = nullptr;
            zfi::message(show_error_on_failure ? 1u : 3u, util_source,
                         "Unable to load %s (%s) function \"%s\". (Dynamic library support not "
                         "configured.)",
                         library_description, "static", func_infos[i].name);
            *dl = nullptr;
            return 1;
        }
        selected_funcs[i] = f;
    }
    *dl = nullptr;
    return 0;
}

void zfi_close_dllibrary(zfi_dlhandle dl) { (void)dl; }
