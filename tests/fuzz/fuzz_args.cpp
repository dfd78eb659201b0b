// Effect and program arguments: the input is split at newlines (and NULs)
// into arguments, which go through the option scanner, the time, position
// and frequency parsers and the numeric-parameter helpers.
#include "effects_i.h"

#include <cassert>
#include <climits>
#include <cstdarg>
#include <string>
#include <vector>

namespace {

// Formats every message, so that a wrong argument list shows up.
void fuzz_args_printer(unsigned, char const *source, char const *fmt, va_list ap)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, ap);
    (void)source;
}

int fuzz_args_flag;
// "plot" is also the start of "plot-all", so the input can give a name that matches one entry
// exactly and another only in part. The entry with the empty name ends the table.
zfi_long_option_t const fuzz_args_long[] = {
    {"plot", ZFI_OPTION_ARG_NONE, nullptr, 'P'},
    {"plot-all", ZFI_OPTION_ARG_NONE, nullptr, 'A'},
    {"output", ZFI_OPTION_ARG_REQUIRED, nullptr, 'o'},
    {"level", ZFI_OPTION_ARG_OPTIONAL, nullptr, 'l'},
    {"quiet", ZFI_OPTION_ARG_NONE, &fuzz_args_flag, 1},
    {"", ZFI_OPTION_ARG_NONE, nullptr, 0},
};

void fuzz_args_scan(std::vector<char *> &argv, char const *shortopts,
                    zfi_long_option_t const *longs, int flags)
{
    zfi_getopt_t state;
    int const argc = static_cast<int>(argv.size()) - 1; // the last entry is a null
    zfi_getopt_init(argc, argv.data(), shortopts, longs, flags, 1, &state);
    // The bound ends the scan even if -1 never comes. With argc 2 it allows 12 calls, so a long
    // cluster such as -aaaa... may be cut short.
    for (int steps = 0; steps < 4 * argc + 4; ++steps) {
        int const c = zfi_getopt(&state);
        assert(state.ind >= 0 && state.ind <= argc + 1);
        if (c == -1)
            break;
        // Reading up to the terminator touches the whole argument, so a stray pointer shows up.
        if (state.arg)
            (void)std::strlen(state.arg);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
    if (size > 4096)
        return 0;
    zef_get_globals()->message_handler = fuzz_args_printer;

    // Word 0 takes the place of the effect name, and the empty word after it means that even empty
    // input gives one argument.
    std::vector<std::string> words(1, "effect");
    words.emplace_back();
    for (size_t i = 0; i < size; ++i) {
        char const ch = static_cast<char>(data[i]);
        if (ch == '\n' || ch == '\0')
            words.emplace_back();
        else
            words.back() += ch;
    }
    // These pointers lead into the strings of words, which must not change from here on.
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    fuzz_args_scan(argv, "+abc:p:o::", nullptr, 0);
    fuzz_args_scan(argv, ":x:y", fuzz_args_long, ZFI_GETOPT_REPORT);
    fuzz_args_scan(argv, "-hV", fuzz_args_long, ZFI_GETOPT_REPORT | ZFI_GETOPT_LONG_ONLY);

    for (size_t i = 1; i + 1 < argv.size(); ++i) {
        char const *text = argv[i];
        uint64_t samples;
        for (double rate : {0.0, 8000.0, 44100.0, 1e9})
            for (int unit : {'t', 's'})
                if (char const *end = zfi_parsesamples(rate, text, &samples, unit))
                    assert(end >= text && end <= text + std::strlen(text));
        // Length 1000 is paired with position 500, and length 0 with 0.
        for (uint64_t end_len : {uint64_t(0), uint64_t(1000), ZEF_UNKNOWN_LEN})
            for (int anchor : {'=', '+', '-'})
                (void)zfi_parseposition(48000, text, &samples, end_len / 2, end_len, anchor);
        (void)zfi_parseposition(48000, text, nullptr, 0, ZEF_UNKNOWN_LEN, '=');

        char *end;
        // The last key is the note parsed from the same text. The list is built before the loop
        // body runs, so the later writes to end don't disturb it.
        for (int key : {INT_MAX, 0, -9, zfi_parse_note(text, &end)}) {
            double const hz = zfi_parse_frequency_k(text, &end, key);
            assert(hz == -1 || (hz >= 0 && std::isfinite(hz)));
            assert(end >= text && end <= text + std::strlen(text));
        }

        double value = 1;
        (void)zfi::option_number("fuzz", text, "n", -10, 10, value);
        assert(std::isfinite(value));
        // The range is wider than a 32-bit int: 3000000000 passes the limits but doesn't fit
        // count.
        int count = 0;
        (void)zfi::option_number("fuzz", text, "count", -1e12, 1e12, count);
    }

    // Leaves out the effect name and the closing null; argv has at least three entries, so the
    // size is at least 1.
    std::span<char *> args(argv.data() + 1, argv.size() - 2);
    double value = 0;
    unsigned taps = 0;
    while (!args.empty()) {
        size_t const before = args.size();
        if (!zfi::take_number("fuzz", args, "x", -HUGE_VAL, HUGE_VAL, value) ||
            !zfi::take_number("fuzz", args, "taps", 0, 1e9, taps))
            break;
        assert(std::isfinite(value));
        // When neither call took an argument, one is dropped here, so that the loop ends.
        if (args.size() == before)
            args = args.subspan(1);
    }
    return 0;
}
