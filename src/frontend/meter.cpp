// meter.cpp: times, the level meter, the headroom text and terminal-safe
// text for the status line and the information display.
#include "meter.h"

#include <cmath>
#include <unistd.h>

namespace zfe {

char const *str_time(double seconds)
{
    static char ring[16][50];
    static unsigned index;
    index = (index + 1) % 16;
    char *const text = ring[index];
    // A header may claim a length of thousands of years, or none that is a
    // number: the fields stop at 99999999 hours, and nothing is cast that
    // does not fit.
    if (std::isnan(seconds)) {
        std::snprintf(text, sizeof ring[index], "--:--:--.--");
        return text;
    }
    if (!(seconds > 0))
        seconds = 0;
    if (seconds >= 359999999999.995) {
        std::snprintf(text, sizeof ring[index], "99999999:59:59.99");
        return text;
    }
    double const minutes = std::floor(seconds / 60);
    auto const m = static_cast<unsigned long>(minutes);
    std::snprintf(text, sizeof ring[index], "%02lu:%02lu:%05.2f", m / 60, m % 60,
                  seconds - 60.0 * minutes);
    return text;
}

int meter_level(double peak)
{
    if (!(peak > 0))
        return 0;
    double const v = std::floor(20 * std::log10(peak) + 27);
    if (v > 25)
        return 13;
    if (v < -1)
        return 0;
    return static_cast<int>(v) / 2;
}

char const *meter_text(int level, bool right)
{
    static char const *const left_forms[14] = {
        "",     "-",    "=",     "-=",    "==",     "-==",    "===",
        "-===", "====", "-====", "=====", "-=====", "======", "!====="};
    static char const *const right_forms[14] = {"",      "-",      "=",      "=-",    "==",
                                                "==-",   "===",    "===-",   "====",  "====-",
                                                "=====", "=====-", "======", "=====!"};
    if (level < 0 || level > 13)
        level = 0;
    return right ? right_forms[level] : left_forms[level];
}

std::string headroom_text(double headroom)
{
    if (!(headroom < 6))
        return "      ";
    if (headroom < 0)
        headroom = 0;
    unsigned const tenths = static_cast<unsigned>(headroom * 10);
    char text[16];
    std::snprintf(text, sizeof text, "Hd:%u.%u", tenths / 10, tenths % 10);
    return text;
}

std::string escape_controls(char const *text)
{
    std::string out;
    auto const escape = [&out](unsigned char c) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
    };
    auto const *p = reinterpret_cast<unsigned char const *>(text);
    while (*p) {
        unsigned char const c = *p;
        if (c < 0x20 || c == 0x7f) {
            escape(c);
            ++p;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++p;
            continue;
        }
        // A whole UTF-8 sequence passes, unless it encodes a C1 control
        // (U+0080 to U+009F); anything else is escaped byte by byte.
        int const length = c >= 0xc2 && c <= 0xdf   ? 2
                           : c >= 0xe0 && c <= 0xef ? 3
                           : c >= 0xf0 && c <= 0xf4 ? 4
                                                    : 0;
        bool valid = length > 0;
        for (int i = 1; valid && i < length; ++i)
            valid = (p[i] & 0xc0) == 0x80;
        if (valid && length == 3)
            valid = !(c == 0xe0 && p[1] < 0xa0) && !(c == 0xed && p[1] >= 0xa0);
        if (valid && length == 4)
            valid = !(c == 0xf0 && p[1] < 0x90) && !(c == 0xf4 && p[1] >= 0x90);
        if (valid && length == 2 && c == 0xc2 && p[1] < 0xa0)
            valid = false;
        if (!valid) {
            escape(c);
            ++p;
            continue;
        }
        out.append(reinterpret_cast<char const *>(p), static_cast<size_t>(length));
        p += length;
    }
    return out;
}

std::string printable(char const *text, FILE *out)
{
    if (isatty(fileno(out)))
        return escape_controls(text);
    return text;
}

} // namespace zfe
