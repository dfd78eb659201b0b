// listings.cpp: what the program lists about the library: the formats and
// devices, the effects, and one or all of them in detail (--help-format,
// --help-effect).
#include "frontend.h"

#include <algorithm>

namespace zfe {

namespace {

// Prints to standard output what the library offers: short lists of all names, or a detailed
// description of one or all formats or effects. The functions walk the library's tables of handler
// functions, call each entry to get its handler and read names and flags from it. The two help
// functions fall back on the matching short list when a name is unknown, and they end the program
// in every case, so callers must not count on getting control back.
void usage_effect(zef_effect_handler_t const *e)
{
    std::printf("%s %s\n", e->name, e->usage ? e->usage : "");
    // The notes are independent of each other, so an effect with two of these flags gets two
    // lines.
    if (e->flags & (ZEF_EFF_DEPRECATED | ZEF_EFF_EXPERIMENTAL | ZEF_EFF_INTERNAL)) {
        std::putchar('\n');
        if (e->flags & ZEF_EFF_DEPRECATED)
            std::printf("`%s' is deprecated\n", e->name);
        if (e->flags & ZEF_EFF_EXPERIMENTAL)
            std::printf("`%s' is experimental/incomplete\n", e->name);
        if (e->flags & ZEF_EFF_INTERNAL)
            std::printf("`%s' is libZeF-only\n", e->name);
    }
    std::printf("\n\n");
}

// Describes one handler from its flags and tables. A missing description or name prints as empty,
// and a restriction line appears only if the handler declares that restriction.
void usage_format1(zef_format_handler_t const *h)
{
    char const *const *names = h->names;
    std::printf("\nFormat: %s\n", names && names[0] ? names[0] : "");
    std::printf("Description: %s\n", h->description ? h->description : "");
    // The first name is the format's own; the others are listed as names it handles too. The array
    // ends with a null pointer.
    if (names && names[0] && names[1]) {
        std::printf("Also handles:");
        for (char const *const *n = names + 1; *n; ++n)
            std::printf(" %s", *n);
        std::putchar('\n');
    }
    if (h->flags & ZEF_FILE_CHANS) {
        std::printf("Channels restricted to:");
        if (h->flags & ZEF_FILE_MONO)
            std::printf(" mono");
        if (h->flags & ZEF_FILE_STEREO)
            std::printf(" stereo");
        if (h->flags & ZEF_FILE_QUAD)
            std::printf(" quad");
        std::putchar('\n');
    }
    // The list of rates ends with 0. No list means no line, not an empty one.
    if (h->write_rates) {
        std::printf("Sample-rate restricted to:");
        for (zef_rate_t const *r = h->write_rates; *r; ++r)
            std::printf(" %g", *r);
        std::putchar('\n');
    }
    // Having either the start function or the data function is enough to count as able to read;
    // writing is judged the same way.
    std::printf("Reads: %s\n", h->startread || h->read ? "yes" : "no");
    if (!h->startwrite && !h->write)
        std::printf("Writes: no\n");
    else if (h->write_formats) {
        std::printf("Writes:\n");
        zef_encodings_info_t const *info = zef_get_encodings_info();
        // The table is a row of groups, each an encoding followed by its sizes and a 0, and a
        // further 0 ends it. For E, 16, 24, 0, F, 0, 0 this prints E with 16 and 24 bits, then F
        // without a size.
        for (unsigned const *p = h->write_formats; *p;) {
            unsigned const e = *p++;
            unsigned const *bits = p;
            // An encoding without sizes is written with bits 0.
            do {
                unsigned const b = *bits;
                unsigned const prec = zef_precision(static_cast<zef_encoding_t>(e), b);
                // A 0 in first place stands for an encoding without sizes and is printed; a 0
                // after sizes only ends the group. Combinations with a precision of 0 are left
                // out.
                if (prec && (b || bits == p)) {
                    std::printf("  ");
                    if (b)
                        std::printf("%2u-bit ", b);
                    std::printf("%s (%u-bit precision)\n",
                                e < ZEF_ENCODINGS ? info[e].description : "", prec);
                }
            } while (*bits++);
            p = bits;
        }
    } else
        std::printf("Writes: yes\n");
}

} // namespace

void display_supported_formats()
{
    zef_format_init();
    std::vector<std::string> formats, devices;
    for (zef_format_tab_t const *t = zef_get_format_fns(); t->fn; ++t) {
        zef_format_handler_t const *h = t->fn();
        for (char const *const *n = h->names; n && *n; ++n) {
            // Names of file formats that contain a slash are left out of the list. Device names
            // are not filtered that way, but dummy devices are dropped.
            if (!(h->flags & ZEF_FILE_DEVICE)) {
                if (!std::strchr(*n, '/'))
                    formats.emplace_back(*n);
            } else if (!(h->flags & ZEF_FILE_DUMMY))
                devices.emplace_back(*n);
        }
    }
    // Sorted by name, since the order of the table follows the handlers and one handler can add
    // several names.
    std::sort(formats.begin(), formats.end());
    std::sort(devices.begin(), devices.end());
    std::printf("AUDIO FILE FORMATS:");
    for (std::string const &n : formats)
        std::printf(" %s", n.c_str());
    std::printf("\nPLAYLIST FORMATS: m3u pls\nAUDIO DEVICE DRIVERS:");
    for (std::string const &n : devices)
        std::printf(" %s", n.c_str());
    std::printf("\n\n");
}

void display_supported_effects()
{
    std::printf("EFFECTS:");
    for (zef_effect_fn_t const *fn = zef_get_effect_fns(); *fn; ++fn) {
        zef_effect_handler_t const *e = (*fn)();
        // An entry's function may give no handler, or one without a name; both are skipped. Only
        // one mark is shown, with deprecated ahead of experimental and experimental ahead of
        // internal.
        if (e && e->name)
            std::printf(" %s%s", e->name,
                        (e->flags & ZEF_EFF_DEPRECATED)     ? "*"
                        : (e->flags & ZEF_EFF_EXPERIMENTAL) ? "+"
                        : (e->flags & ZEF_EFF_INTERNAL)     ? "#"
                                                            : "");
    }
    std::printf("\n  * Deprecated effect    + Experimental effect    # LibZeF-only effect\n");
}

// Accepts the name of an effect or the word "all". The status is 1 whether or not the effect was
// found.
void help_effect(char const *name)
{
    display_ZeF_version(stdout);
    std::putchar('\n');
    bool const all = !std::strcmp(name, "all");
    if (all || zef_find_effect(name)) {
        std::printf("Effect usage:\n\n");
        for (zef_effect_fn_t const *fn = zef_get_effect_fns(); *fn; ++fn) {
            zef_effect_handler_t const *e = (*fn)();
            if (e && e->name && (all || !std::strcmp(e->name, name)))
                usage_effect(e);
        }
    } else {
        std::printf("Cannot find an effect called `%s'.\n", name);
        display_supported_effects();
    }
    exit_program(1);
}

void help_format(char const *name)
{
    display_ZeF_version(stdout);
    if (!std::strcmp(name, "all")) {
        for (zef_format_tab_t const *t = zef_get_format_fns(); t->fn; ++t) {
            zef_format_handler_t const *h = t->fn();
            // Dummy handlers are skipped in the full listing only; asked for by name, one is still
            // described.
            if (!(h->flags & ZEF_FILE_DUMMY))
                usage_format1(h);
        }
    } else if (zef_format_handler_t const *h = zef_find_format(name, false))
        usage_format1(h);
    else {
        std::printf("Cannot find a format called `%s'.\n", name);
        display_supported_formats();
    }
    exit_program(1);
}

} // namespace zfe
