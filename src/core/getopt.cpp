// getopt.cpp: the library's option scanner. Short options, clusters (-abc),
// attached and detached option arguments (-p16, -p 16), long options with
// unique-prefix abbreviation. It never reorders arguments: the first
// non-option ends the options.
#include "effects_i.h"

#include <cstdarg>
#include <cstdlib>
#include <functional>

namespace {

// Misuse of the scanner is a programming error: stop, whatever the build type.
void getopt_require(bool ok, char const *what)
{
    if (!ok) {
        std::fprintf(stderr, "zfi_getopt: %s\n", what);
        std::abort();
    }
}

// Returned for an error, or ":" for a missing argument when the short
// options begin with ":".
int getopt_missing(zfi_getopt_t const *state) { return state->shortopts[0] == ':' ? ':' : '?'; }

// Diagnostics are warnings from "getopt", issued only when asked for.
void getopt_report(zfi_getopt_t const *state, char const *fmt, ...) ZEF_PRINTF(2, 3);
void getopt_report(zfi_getopt_t const *state, char const *fmt, ...)
{
    if (!(state->flags & ZFI_GETOPT_REPORT))
        return;
    va_list ap;
    va_start(ap, fmt);
    zfi_vmessage(2, "getopt", fmt, ap);
    va_end(ap);
}

// Is p inside arg, after its first option letter and before its end?
bool getopt_inside_cluster(char const *p, char const *arg)
{
    if (!p)
        return false;
    // p may point into a different argument than arg, where the built-in < gives no dependable
    // order; std::less does. For "-abc" the letters b and c count as inside, while a does not,
    // since a fresh scan starts there anyway.
    std::less<char const *> less;
    return less(arg + 1, p) && less(p, arg + std::strlen(arg));
}

// Looks up name, up to any '=', in a table that ends at a null or empty name. Returns the option's
// val, 0 when val was stored through flag, or an error character. *fall_back becomes true only for
// a single-dash argument that matches nothing; ind is then unmoved, so the caller can retry it as
// short options.
int getopt_long(zfi_getopt_t *state, char const *arg, char const *name, bool double_dash,
                bool *fall_back)
{
    *fall_back = false;
    char const *eq = std::strchr(name, '=');
    size_t const name_len = eq ? static_cast<size_t>(eq - name) : std::strlen(name);

    int found = -1;
    int matches = 0;
    for (int i = 0; state->long_opts[i].name && state->long_opts[i].name[0]; ++i) {
        char const *entry = state->long_opts[i].name;
        if (std::strncmp(entry, name, name_len) != 0)
            continue;
        // With entries "verbose" and "version", "verb" finds the first and "ver" is ambiguous. An
        // entry spelled exactly "ver" would still win, even after both prefixes had matched,
        // because matches is set back to 1.
        if (std::strlen(entry) == name_len) { // exact match wins at once
            found = i;
            matches = 1;
            break;
        }
        if (matches++ == 0)
            found = i;
    }

    if (matches == 0) {
        if (!double_dash) {
            *fall_back = true;
            return 0;
        }
        getopt_report(state, "parameter not recognized from `%s'", arg);
        ++state->ind;
        return '?';
    }
    if (matches > 1) {
        getopt_report(state, "parameter `%s' is ambiguous:", arg);
        for (int i = 0; state->long_opts[i].name && state->long_opts[i].name[0]; ++i)
            if (std::strncmp(state->long_opts[i].name, name, name_len) == 0)
                getopt_report(state, "parameter `%s' could be `--%s'", arg,
                              state->long_opts[i].name);
        ++state->ind;
        return '?';
    }

    zfi_long_option_t const &option = state->long_opts[found];
    // Stepping past the option before its argument is checked keeps the next call from meeting the
    // same option again after an error.
    ++state->ind;
    if (eq) {
        if (option.has_arg == ZFI_OPTION_ARG_NONE) {
            getopt_report(state, "`%s' did not expect an argument from `%s'", option.name, arg);
            return '?';
        }
        // "--name=" yields an empty string, not null. An optional argument is taken only in this
        // form; without '=' arg stays null and the next word is left alone.
        state->arg = const_cast<char *>(eq + 1);
    } else if (option.has_arg == ZFI_OPTION_ARG_REQUIRED) {
        if (state->ind >= state->argc) {
            // Leaves ind at argc + 1, the same mark that getopt_short leaves for a missing
            // argument.
            ++state->ind;
            getopt_report(state, "`%s' requires an argument from `%s'", option.name, arg);
            return getopt_missing(state);
        }
        state->arg = state->argv[state->ind++];
    }
    state->long_index = found;
    // The caller gets 0 for such an option and can tell which one it was from long_index.
    if (option.flag) {
        *option.flag = option.val;
        return 0;
    }
    return option.val;
}

// Handles the one letter at p. While letters remain in the argument, cluster_pos points at the
// next one and ind stays put; once the argument is used up, cluster_pos is null and ind has moved
// on.
int getopt_short(zfi_getopt_t *state, char const *p)
{
    // Going through unsigned char keeps bytes above 127 from turning negative and being mistaken
    // for the -1 that ends the scan.
    auto const c = static_cast<unsigned char>(*p);
    state->cluster_pos = p;
    state->opt = c;
    // A ':' in shortopts marks an argument, so it must not be found as an option letter.
    char const *found = c == ':' ? nullptr : std::strchr(state->shortopts, c);
    state->cluster_pos = ++p;
    bool const last = *p == '\0';

    if (!found) {
        getopt_report(state, "option `%c' not recognized", c);
        // An unknown letter does not discard the rest of its cluster: "-xb" reports x, and the
        // next call handles b.
        if (last) {
            state->cluster_pos = nullptr;
            ++state->ind;
        }
        return '?';
    }
    if (found[1] != ':') {
        if (last) {
            state->cluster_pos = nullptr;
            ++state->ind;
        }
        return c;
    }
    state->cluster_pos = nullptr;
    if (!last) { // -p16
        state->arg = const_cast<char *>(p);
        ++state->ind;
        return c;
    }
    if (found[2] == ':') { // optional argument, never detached
        ++state->ind;
        return c;
    }
    // Counts the option and its value together. With argc 3, "-p" at index 1 gives ind 3 and the
    // value argv[2]; "-p" at index 2 gives 4, which exceeds argc, so the value is missing. A value
    // that starts with '-' is accepted as it is.
    state->ind += 2; // -p 16
    if (state->ind > state->argc) {
        getopt_report(state, "option `%c' requires an argument", c);
        return getopt_missing(state);
    }
    state->arg = state->argv[state->ind - 1];
    return c;
}

} // namespace

// Stores the pointers without copying what they refer to, so the argument array and both option
// tables must outlive the state.
void zfi_getopt_init(int argc, char *const *argv, char const *shortopts,
                     zfi_long_option_t const *long_opts, int flags, int first, zfi_getopt_t *state)
{
    getopt_require(argc >= 0, "negative argument count");
    getopt_require(argv != nullptr, "no argument array");
    getopt_require(shortopts != nullptr, "no short options");
    getopt_require(first >= 0 && first <= argc, "first argument out of range");
    getopt_require(state != nullptr, "no state");
    // An ordering prefix has no effect here, and skipping it lets a ':' behind it be seen by
    // getopt_missing.
    if (*shortopts == '+' || *shortopts == '-')
        ++shortopts;
    *state = zfi_getopt_t{
        .argc = argc,
        .argv = argv,
        .shortopts = shortopts,
        .long_opts = long_opts,
        .flags = flags,
        .cluster_pos = nullptr,
        .ind = first,
        .opt = '?',
        .arg = nullptr,
        .long_index = -1,
    };
}

// Each call yields one option and resets opt, arg and long_index, so the caller must use them
// before calling again. After -1, ind is the index of the first argument that is not an option.
int zfi_getopt(zfi_getopt_t *state)
{
    getopt_require(state != nullptr, "no state");
    getopt_require(state->argc >= 0, "negative argument count");
    getopt_require(state->argv != nullptr, "no argument array");
    getopt_require(state->shortopts != nullptr, "no short options");
    // One past argc is legal, because a missing option argument leaves ind there; the next call
    // then returns -1.
    getopt_require(state->ind >= 0 && state->ind <= state->argc + 1, "index out of range");

    state->opt = 0;
    state->arg = nullptr;
    state->long_index = -1;

    char const *arg = state->ind < state->argc ? state->argv[state->ind] : nullptr;
    // A lone "-" counts as an ordinary argument and is not consumed.
    if (!arg || arg[0] != '-' || arg[1] == '\0') {
        state->cluster_pos = nullptr;
        return -1;
    }
    if (arg[1] == '-' && arg[2] == '\0') {
        state->cluster_pos = nullptr;
        // The "--" itself is consumed, so ind names the argument after it.
        ++state->ind;
        return -1;
    }
    // Checking against the current argument means a position left from another one is dropped if
    // the caller has changed ind.
    if (getopt_inside_cluster(state->cluster_pos, arg))
        return getopt_short(state, state->cluster_pos);

    state->cluster_pos = nullptr;
    if (state->long_opts) {
        bool const double_dash = arg[1] == '-';
        bool const long_only = (state->flags & ZFI_GETOPT_LONG_ONLY) && arg[1] != '=';
        if (double_dash || long_only) {
            char const *name = arg + (double_dash ? 2 : 1);
            size_t const name_len = std::strcspn(name, "=");
            // After a single dash, a one-letter name such as "-p" or "-p=3" goes straight to the
            // short options, even in long-only mode.
            if (double_dash || name_len != 1) {
                bool fall_back;
                int const result = getopt_long(state, arg, name, double_dash, &fall_back);
                if (!fall_back)
                    return result;
            }
        }
    }
    return getopt_short(state, arg + 1);
}
