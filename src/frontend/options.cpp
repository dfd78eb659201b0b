// options.cpp: the command line: global and file options, ZEF_OPTS, file
// names (wildcards, playlists, special names).
#include "frontend.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <glob.h>

namespace zfe {

namespace {

char const shortopts[] = "+b:c:de:hmnpqr:t:v:xBC:DGLMNRSTV::X";

// Entries 0 to 25 are told apart by their index; the others stand for the
// short option of the same meaning. New names go at the end.
zfi_long_option_t const long_options[] = {
    {"add-comment", ZFI_OPTION_ARG_REQUIRED, nullptr, 0},     // 0
    {"buffer", ZFI_OPTION_ARG_REQUIRED, nullptr, 0},          // 1
    {"combine", ZFI_OPTION_ARG_REQUIRED, nullptr, 0},         // 2
    {"comment-file", ZFI_OPTION_ARG_REQUIRED, nullptr, 0},    // 3
    {"comment", ZFI_OPTION_ARG_REQUIRED, nullptr, 0},         // 4
    {"endian", ZFI_OPTION_ARG_REQUIRED, nullptr, 0},          // 5
    {"input-buffer", ZFI_OPTION_ARG_REQUIRED, nullptr, 0},    // 6
    {"interactive", ZFI_OPTION_ARG_NONE, nullptr, 0},         // 7
    {"help-effect", ZFI_OPTION_ARG_REQUIRED, nullptr, 0},     // 8
    {"help-format", ZFI_OPTION_ARG_REQUIRED, nullptr, 0},     // 9
    {"no-glob", ZFI_OPTION_ARG_NONE, nullptr, 0},             // 10
    {"plot", ZFI_OPTION_ARG_REQUIRED, nullptr, 0},            // 11
    {"replay-gain", ZFI_OPTION_ARG_REQUIRED, nullptr, 0},     // 12
    {"version", ZFI_OPTION_ARG_NONE, nullptr, 0},             // 13
    {"output", ZFI_OPTION_ARG_REQUIRED, nullptr, 0},          // 14
    {"effects-file", ZFI_OPTION_ARG_REQUIRED, nullptr, 0},    // 15
    {"temp", ZFI_OPTION_ARG_REQUIRED, nullptr, 0},            // 16
    {"single-threaded", ZFI_OPTION_ARG_NONE, nullptr, 0},     // 17
    {"ignore-length", ZFI_OPTION_ARG_NONE, nullptr, 0},       // 18
    {"norm", ZFI_OPTION_ARG_OPTIONAL, nullptr, 0},            // 19
    {"magic", ZFI_OPTION_ARG_NONE, nullptr, 0},               // 20
    {"play-rate-arg", ZFI_OPTION_ARG_REQUIRED, nullptr, 0},   // 21
    {"clobber", ZFI_OPTION_ARG_NONE, nullptr, 0},             // 22
    {"no-clobber", ZFI_OPTION_ARG_NONE, nullptr, 0},          // 23
    {"multi-threaded", ZFI_OPTION_ARG_NONE, nullptr, 0},      // 24
    {"dft-min", ZFI_OPTION_ARG_REQUIRED, nullptr, 0},         // 25
    {"bits", ZFI_OPTION_ARG_REQUIRED, nullptr, 'b'},
    {"channels", ZFI_OPTION_ARG_REQUIRED, nullptr, 'c'},
    {"compression", ZFI_OPTION_ARG_REQUIRED, nullptr, 'C'},
    {"default-device", ZFI_OPTION_ARG_NONE, nullptr, 'd'},
    {"no-dither", ZFI_OPTION_ARG_NONE, nullptr, 'D'},
    {"encoding", ZFI_OPTION_ARG_REQUIRED, nullptr, 'e'},
    {"help", ZFI_OPTION_ARG_NONE, nullptr, 'h'},
    {"null", ZFI_OPTION_ARG_NONE, nullptr, 'n'},
    {"no-show-progress", ZFI_OPTION_ARG_NONE, nullptr, 'q'},
    {"pipe", ZFI_OPTION_ARG_NONE, nullptr, 'p'},
    {"rate", ZFI_OPTION_ARG_REQUIRED, nullptr, 'r'},
    {"reverse-bits", ZFI_OPTION_ARG_NONE, nullptr, 'X'},
    {"reverse-nibbles", ZFI_OPTION_ARG_NONE, nullptr, 'N'},
    {"show-progress", ZFI_OPTION_ARG_NONE, nullptr, 'S'},
    {"type", ZFI_OPTION_ARG_REQUIRED, nullptr, 't'},
    {"volume", ZFI_OPTION_ARG_REQUIRED, nullptr, 'v'},
    {"guard", ZFI_OPTION_ARG_NONE, nullptr, 'G'},
    {"zef-pipe", ZFI_OPTION_ARG_NONE, nullptr, 'p'}, // the name the help shows
    {nullptr, ZFI_OPTION_ARG_NONE, nullptr, 0},
};

zfi_enum_item const combine_methods[] = {
    {"sequence", combine_sequence}, {"concatenate", combine_concatenate},
    {"mix", combine_mix},           {"mix-power", combine_mix_power},
    {"merge", combine_merge},       {"multiply", combine_multiply},
    {nullptr, 0},
};
enum { endian_little, endian_big, endian_swap };
zfi_enum_item const endian_options[] = {
    {"little", endian_little}, {"big", endian_big}, {"swap", endian_swap}, {nullptr, 0}};
zfi_enum_item const plot_methods[] = {{"off", zef_plot_off},
                                      {"octave", zef_plot_octave},
                                      {"gnuplot", zef_plot_gnuplot},
                                      {"data", zef_plot_data},
                                      {nullptr, 0}};
zfi_enum_item const rg_modes[] = {
    {"off", rg_off}, {"track", rg_track}, {"album", rg_album}, {nullptr, 0}};
zfi_enum_item const encodings[] = {
    {"signed-integer", ZEF_ENCODING_SIGNED},   {"unsigned-integer", ZEF_ENCODING_UNSIGNED},
    {"floating-point", ZEF_ENCODING_FLOAT},    {"ms-adpcm", ZEF_ENCODING_MS_ADPCM},
    {"ima-adpcm", ZEF_ENCODING_IMA_ADPCM},     {"oki-adpcm", ZEF_ENCODING_OKI_ADPCM},
    {"gsm-full-rate", ZEF_ENCODING_GSM},       {"u-law", ZEF_ENCODING_ULAW},
    {"mu-law", ZEF_ENCODING_ULAW},             {"a-law", ZEF_ENCODING_ALAW},
    {nullptr, 0},
};

zfi_getopt_t optstate;
std::string temp_dir; // --temp: the library reads it through its globals
std::string zef_opts_text; // ZEF_OPTS split in place; the scanner points into it

[[noreturn]] void fail_exit(char const *fmt, char const *arg)
{
    zfi::fail("zef", fmt, arg);
    exit_program(1);
}

unsigned enum_arg(char const *option, char const *arg, zfi_enum_item const *table)
{
    zfi_enum_item const *item = zfi_find_enum_text(arg, table, 0);
    if (!item) {
        std::string words;
        for (zfi_enum_item const *p = table; p->text; ++p) {
            if (!words.empty())
                words += ", ";
            words += p->text;
        }
        zfi::fail("zef", "--%s: `%s' is not one of: %s.", option, arg, words.c_str());
        exit_program(1);
    }
    return item->value;
}

// One integer or number and nothing else after it. An integer that does not
// fit an int is no integer (a scan would wrap it: -c 4294967297 is not 1).
bool scan_int(char const *arg, char const *format, int *value)
{
    int const base = std::strstr(format, "%i") ? 0 : 10;
    char *end;
    errno = 0;
    long long const v = std::strtoll(arg, &end, base);
    if (end == arg || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    while (std::isspace(static_cast<unsigned char>(*end)))
        ++end;
    if (*end)
        return false;
    *value = static_cast<int>(v);
    return true;
}
bool scan_number(char const *arg, double *value)
{
    char dummy;
    return std::sscanf(arg, "%lf %c", value, &dummy) == 1 && std::isfinite(*value);
}

void read_comment_file(zef_comments_t *comments, char const *name)
{
    FILE *fp = std::fopen(name, "r");
    if (!fp)
        fail_exit("Cannot open comment file `%s'", name);
    zef_append_comment(comments, "");
    std::string line;
    int c;
    while ((c = std::getc(fp)) != EOF) {
        if (c == '\r' || c == '\n') {
            if (!line.empty())
                zef_append_comment(comments, line.c_str());
            line.clear();
        } else
            line += static_cast<char>(c);
    }
    bool const bad = std::ferror(fp);
    std::fclose(fp);
    if (bad)
        fail_exit("Error reading comment file `%s'", name);
    if (!line.empty())
        zef_append_comment(comments, line.c_str());
}

void set_endian(file_entry &f, int which)
{
    if (f.encoding.reverse_bytes != ZEF_OPTION_DEFAULT || f.encoding.opposite_endian)
        usage("only one endian option per file is allowed");
    if (which == endian_little)
        f.encoding.reverse_bytes = ZEF_OPTION_NO;
    else if (which == endian_big)
        f.encoding.reverse_bytes = ZEF_OPTION_YES;
    else
        f.encoding.opposite_endian = true;
}

// Long options 0 to 25.
void long_option(int index, char *arg, file_entry &f)
{
    zef_globals_t *g = zef_get_globals();
    int i;
    switch (index) {
    case 0:
        zef_append_comment(&f.oob.comments, arg);
        break;
    case 1:
    case 6:
        if (!scan_int(arg, "%i %c", &i) || i <= 16) {
            zfi::fail("zef", "Buffer size `%s' must be > %d", arg, 16);
            exit_program(1);
        }
        (index == 1 ? g->bufsiz : g->input_bufsiz) = static_cast<size_t>(i);
        break;
    case 2:
        combine_method = static_cast<int>(enum_arg("combine", arg, combine_methods));
        break;
    case 3:
        read_comment_file(&f.oob.comments, arg);
        break;
    case 4:
        zef_append_comment(&f.oob.comments, "");
        if (*arg)
            zef_append_comment(&f.oob.comments, arg);
        break;
    case 5:
        set_endian(f, static_cast<int>(enum_arg("endian", arg, endian_options)));
        break;
    case 7:
        interactive = 1;
        break;
    case 8:
        help_effect(arg);
    case 9:
        help_format(arg);
    case 10:
        f.no_glob = true;
        break;
    case 11:
        zef_get_effects_globals()->plot = static_cast<zef_plot_t>(enum_arg("plot", arg, plot_methods));
        break;
    case 12:
        replay_gain_mode = static_cast<int>(enum_arg("replay-gain", arg, rg_modes));
        break;
    case 13:
        display_ZeF_version(stdout);
        exit_program(0);
    case 14:
        break; // accepted and ignored
    case 15:
        has_effects_filename = true;
        effects_filename = arg;
        break;
    case 16:
        temp_dir = arg;
        g->temp_dir = temp_dir.data();
        break;
    case 17:
        g->use_threads = false;
        break;
    case 18:
        f.signal.length = ZEF_IGNORE_LENGTH;
        break;
    case 19: {
        is_guarded = do_guarded_norm = true;
        has_norm_level = arg != nullptr;
        double level;
        if (arg && !scan_number(arg, &level))
            fail_exit("Norm level `%s' is not a number", arg);
        norm_level = arg ? arg : "";
        break;
    }
    case 20:
        if (zef_version_info()->flags & ZEF_BUILD_MAGIC)
            g->use_magic = true;
        else
            zfi::warn("zef", "this build of ZeF does not include `magic'");
        break;
    case 21:
        has_play_rate_arg = true;
        play_rate_arg = arg;
        break;
    case 22:
        no_clobber = 0;
        break;
    case 23:
        no_clobber = 1;
        break;
    case 24:
        g->use_threads = true;
        break;
    case 25:
        if (!scan_int(arg, "%i %c", &i) || i < 8 || i > 16) {
            zfi::fail("zef", "Min DFT size must be in range 8 to 16");
            exit_program(1);
        }
        g->log2_min_dft_size = static_cast<size_t>(i);
        break;
    }
}

// Scans options up to the next non-option argument. Returns 0 there, or the
// letter of a special file name (d, n, p) for the caller to add.
int parse_gopts_and_fopts(zfi_getopt_t &st, file_entry &f)
{
    zef_globals_t *g = zef_get_globals();
    for (;;) {
        int const c = zfi_getopt(&st);
        char *const arg = st.arg;
        int i;
        double d;
        switch (c) {
        case -1:
            return 0;
        case 0:
            long_option(st.long_index, arg, f);
            break;
        case 'm':
            combine_method = combine_mix;
            break;
        case 'M':
            combine_method = combine_merge;
            break;
        case 'T':
            combine_method = combine_multiply;
            break;
        case 'R':
            g->repeatable = true;
            break;
        case 'd':
        case 'n':
        case 'p':
            return c;
        case 'h':
            usage(nullptr);
        case 'D':
            no_dither = true;
            break;
        case 'G':
            is_guarded = true;
            break;
        case 'q':
            show_progress = 0;
            break;
        case 'S':
            show_progress = 1;
            break;
        case 't':
            f.has_filetype = true;
            f.filetype = arg[0] == '.' ? arg + 1 : arg;
            break;
        case 'r': {
            char k = 0, dummy;
            int const n = std::sscanf(arg, "%lf %c %c", &d, &k, &dummy);
            if (n < 1 || n > 2 || !std::isfinite(d) || d <= 0 || (n == 2 && k != 'k'))
                fail_exit("Rate value `%s' is not a positive number", arg);
            f.signal.rate = n == 2 ? d * 1000 : d;
            if (!std::isfinite(f.signal.rate))
                fail_exit("Rate value `%s' is not a positive number", arg);
            break;
        }
        case 'v':
            if (!scan_number(arg, &d))
                fail_exit("Volume value `%s' is not a number", arg);
            uservolume = true;
            f.volume = d;
            if (d < 0)
                zfi::report("zef", "Volume adjustment is negative; this will result in a phase change");
            break;
        case 'c':
            if (!scan_int(arg, "%d %c", &i) || i <= 0)
                fail_exit("Channels value `%s' is not a positive integer", arg);
            f.signal.channels = static_cast<unsigned>(i);
            break;
        case 'C':
            if (!scan_number(arg, &d))
                fail_exit("Compression value `%s' is not a number", arg);
            f.encoding.compression = d;
            break;
        case 'b':
            if (!scan_int(arg, "%d %c", &i) || i <= 0)
                fail_exit("Bits value `%s' is not a positive integer", arg);
            f.encoding.bits_per_sample = static_cast<unsigned>(i);
            break;
        case 'e':
            f.encoding.encoding = static_cast<zef_encoding_t>(enum_arg("encoding", arg, encodings));
            if ((f.encoding.encoding == ZEF_ENCODING_ULAW ||
                 f.encoding.encoding == ZEF_ENCODING_ALAW) &&
                !f.encoding.bits_per_sample)
                f.encoding.bits_per_sample = 8;
            break;
        case 'L':
            set_endian(f, endian_little);
            break;
        case 'B':
            set_endian(f, endian_big);
            break;
        case 'x':
            set_endian(f, endian_swap);
            break;
        case 'N':
            f.encoding.reverse_nibbles = ZEF_OPTION_YES;
            break;
        case 'X':
            f.encoding.reverse_bits = ZEF_OPTION_YES;
            break;
        case 'V':
            if (!arg)
                ++g->verbosity;
            else if (scan_int(arg, "%d %c", &i) && i >= 0)
                g->verbosity = static_cast<unsigned>(i);
            else {
                g->verbosity = 2;
                fail_exit("Verbosity value `%s' is not a non-negative integer", arg);
            }
            break;
        default:
            usage("invalid option");
        }
    }
}

// The options given since the last file name: the next file's.
std::unique_ptr<file_entry> pending;

void add_file(std::string const &name)
{
    files.push_back(std::make_unique<file_entry>(*pending));
    files.back()->filename = name;
}

void fresh_pending() { pending = std::make_unique<file_entry>(); }

int add_playlist_item(void *, char const *name)
{
    add_file(name);
    return ZEF_SUCCESS;
}

void add_glob(char const *pattern)
{
    glob_t g{};
    int const r = glob(pattern, GLOB_TILDE | GLOB_BRACE | GLOB_NOCHECK, nullptr, &g);
    if (r != 0 && r != GLOB_NOMATCH) {
        int const e = errno;
        globfree(&g);
        fail_exit("glob: %s", std::strerror(e));
    }
    if (r == GLOB_NOMATCH || g.gl_pathc == 0)
        add_file(pattern);
    for (size_t i = 0; i < g.gl_pathc; ++i)
        add_file(g.gl_pathv[i]);
    globfree(&g);
}

// A special name: -n, -d or -p.
void add_special(int c)
{
    if (c == 'n' || c == 'p') {
        char const *type = c == 'n' ? "null" : "zef";
        if (pending->has_filetype && pending->filetype != type)
            zfi::warn("zef", "ignoring `-t %s'.", pending->filetype.c_str());
        pending->has_filetype = true;
        pending->filetype = type;
        add_file(c == 'n' ? "" : "-");
    } else {
        char const *name = set_default_device(*pending);
        if (!name)
            usage("missing filename");
        add_file(name);
    }
    fresh_pending();
}
} // namespace

int parse_options_and_filenames(int argc, char **argv)
{
    fresh_pending();
    if (zef_mode == zef_mode_rec) {
        char const *name = set_default_device(*pending);
        if (!name)
            usage("missing filename");
        add_file(name);
        fresh_pending();
    }

    char const *env = std::getenv("ZEF_OPTS");
    if (env && *env) {
        zef_opts_text = env;
        std::vector<char *> args = strtoargv(zef_opts_text.data());
        args.insert(args.begin(), argv[0]);
        zfi_getopt_t st;
        zfi_getopt_init(static_cast<int>(args.size()), args.data(), shortopts, long_options,
                        ZFI_GETOPT_REPORT, 1, &st);
        if (parse_gopts_and_fopts(st, *pending) != 0) {
            zfi::fail("zef", "invalid option for ZEF_OPTS");
            exit_program(1);
        }
    }

    zfi_getopt_init(argc, argv, shortopts, long_options, ZFI_GETOPT_REPORT, 1, &optstate);
    while (optstate.ind < argc && !zef_find_effect(argv[optstate.ind])) {
        int const c = parse_gopts_and_fopts(optstate, *pending);
        if (c) {
            add_special(c);
            continue;
        }
        if (optstate.ind >= argc || zef_find_effect(argv[optstate.ind]))
            break;
        char const *name = argv[optstate.ind++];
        if (zef_is_playlist(name)) {
            if (zef_parse_playlist(add_playlist_item, nullptr, name) != ZEF_SUCCESS)
                exit_program(1);
        } else if (pending->no_glob)
            add_file(name);
        else
            add_glob(name);
        fresh_pending();
    }

    if (env && *env) {
        zfi::report("zef", "using ZEF_OPTS=%s", env);
        reported_zef_opts = true;
    }

    if (zef_mode == zef_mode_play) {
        char const *name = set_default_device(*pending);
        if (!name)
            usage("missing filename");
        add_file(name);
    } else if (!pending->is_fresh()) {
        char const *name = device_name(pending->type());
        if (!name)
            usage("missing filename");
        add_file(name);
    }
    pending.reset();
    return optstate.ind;
}
} // namespace zfe
