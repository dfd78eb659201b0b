// names.cpp: text helpers of the program that need nothing else: splitting a
// text into arguments (ZEF_OPTS, effects-file lines) and numbered output
// names.
#include "frontend.h"

#include <cctype>

namespace zfe {

std::vector<char *> strtoargv(char *text)
{
    std::vector<char *> args;
    char *p = text;
    for (;;) {
        while (*p && std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (!*p)
            break;
        char *w = p; // the argument is compacted in place as quotes go
        args.push_back(w);
        bool squote = false, dquote = false;
        while (*p && (squote || dquote || !std::isspace(static_cast<unsigned char>(*p)))) {
            char const c = *p;
            if (c == '\\' && p[1] && !squote && (p[1] == '"' || !dquote)) {
                *w++ = p[1];
                p += 2;
            } else if (c == '"' && !squote) {
                dquote = !dquote;
                ++p;
            } else if (c == '\'' && !dquote) {
                squote = !squote;
                ++p;
            } else {
                *w++ = c;
                ++p;
            }
        }
        bool const end = !*p;
        if (!end)
            ++p;
        *w = '\0';
        if (end)
            break;
    }
    return args;
}

std::string expand_output_name(std::string const &name, unsigned long count)
{
    std::string out;
    bool inserted = false;
    char digits[32];
    for (size_t i = 0; i < name.size(); ++i) {
        char const c = name[i];
        if (c != '%' || i + 1 == name.size()) { // a trailing "%" stays
            out += c;
            continue;
        }
        char const next = name[i + 1];
        if (next == 'n') {
            std::snprintf(digits, sizeof digits, "%02lu", count);
            out += digits;
            inserted = true;
            ++i;
        } else if (next >= '1' && next <= '9' && i + 2 < name.size()) {
            // A width: "%3n" is the count in three digits; "%3x" is "x".
            if (name[i + 2] == 'n') {
                std::snprintf(digits, sizeof digits, "%0*lu", next - '0', count);
                out += digits;
                inserted = true;
            } else
                out += name[i + 2];
            i += 2;
        } else {
            out += next;
            ++i;
        }
    }
    if (!inserted) {
        std::snprintf(digits, sizeof digits, "%03lu", count);
        size_t const slash = out.rfind('/');
        size_t const dot = out.rfind('.');
        bool const has_ext =
            dot != std::string::npos && (slash == std::string::npos || dot > slash);
        out.insert(has_ext ? dot : out.size(), digits);
    }
    return out;
}

} // namespace zfe
