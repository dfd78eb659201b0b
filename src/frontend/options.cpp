// options.cpp: the command line: global and file options, ZEF_OPTS, file
// names (wildcards, playlists, special names).
#include "frontend.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <glob.h>

namespace zfe {

namespace {

// Turns the command line and ZEF_OPTS into the list of files and the settings of the run. File
// options gather in the pending entry; a file name copies that entry into files and a fresh one is
// started, so options affect the next name only. Global options take effect at once, in the
// library's globals or the program's own. parse_options_and_filenames drives this and stops at the
// first effect name. The leading '+' makes the scanner stop at each non-option argument, which
// lets options and names alternate.
char const shortopts[] = "+b:c:de:hmnpqr:t:v:xBC:DGLMNRSTV::X";

// The long options without a short form, told apart by these values (which
// no option letter has); the others return the letter of the same meaning.
enum long_option_id {
    // Starts just above the range of an unsigned char, so a new identifier added at the end cannot
    // collide with a letter either.
    opt_add_comment = 256,
    opt_buffer,
    opt_combine,
    opt_comment_file,
    opt_comment,
    opt_endian,
    opt_input_buffer,
    opt_interactive,
    opt_help_effect,
    opt_help_format,
    opt_no_glob,
    opt_plot,
    opt_replay_gain,
    opt_version,
    opt_output,
    opt_effects_file,
    opt_temp,
    opt_single_threaded,
    opt_ignore_length,
    opt_norm,
    opt_magic,
    opt_play_rate_arg,
    opt_clobber,
    opt_no_clobber,
    opt_multi_threaded,
    opt_dft_min,
};

// The scanner lists ambiguous abbreviations in this order.
zfi_long_option_t const long_options[] = {
    {"add-comment", ZFI_OPTION_ARG_REQUIRED, nullptr, opt_add_comment},
    {"buffer", ZFI_OPTION_ARG_REQUIRED, nullptr, opt_buffer},
    {"combine", ZFI_OPTION_ARG_REQUIRED, nullptr, opt_combine},
    {"comment-file", ZFI_OPTION_ARG_REQUIRED, nullptr, opt_comment_file},
    {"comment", ZFI_OPTION_ARG_REQUIRED, nullptr, opt_comment},
    {"endian", ZFI_OPTION_ARG_REQUIRED, nullptr, opt_endian},
    {"input-buffer", ZFI_OPTION_ARG_REQUIRED, nullptr, opt_input_buffer},
    {"interactive", ZFI_OPTION_ARG_NONE, nullptr, opt_interactive},
    {"help-effect", ZFI_OPTION_ARG_REQUIRED, nullptr, opt_help_effect},
    {"help-format", ZFI_OPTION_ARG_REQUIRED, nullptr, opt_help_format},
    {"no-glob", ZFI_OPTION_ARG_NONE, nullptr, opt_no_glob},
    {"plot", ZFI_OPTION_ARG_REQUIRED, nullptr, opt_plot},
    {"replay-gain", ZFI_OPTION_ARG_REQUIRED, nullptr, opt_replay_gain},
    {"version", ZFI_OPTION_ARG_NONE, nullptr, opt_version},
    {"output", ZFI_OPTION_ARG_REQUIRED, nullptr, opt_output},
    {"effects-file", ZFI_OPTION_ARG_REQUIRED, nullptr, opt_effects_file},
    {"temp", ZFI_OPTION_ARG_REQUIRED, nullptr, opt_temp},
    {"single-threaded", ZFI_OPTION_ARG_NONE, nullptr, opt_single_threaded},
    {"ignore-length", ZFI_OPTION_ARG_NONE, nullptr, opt_ignore_length},
    {"norm", ZFI_OPTION_ARG_OPTIONAL, nullptr, opt_norm},
    {"magic", ZFI_OPTION_ARG_NONE, nullptr, opt_magic},
    {"play-rate-arg", ZFI_OPTION_ARG_REQUIRED, nullptr, opt_play_rate_arg},
    {"clobber", ZFI_OPTION_ARG_NONE, nullptr, opt_clobber},
    {"no-clobber", ZFI_OPTION_ARG_NONE, nullptr, opt_no_clobber},
    {"multi-threaded", ZFI_OPTION_ARG_NONE, nullptr, opt_multi_threaded},
    {"dft-min", ZFI_OPTION_ARG_REQUIRED, nullptr, opt_dft_min},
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

// These tables pair the accepted words with their values. The entry with the null name ends each
// one and must stay last, for the lookup as well as for the list in the error message.
zfi_enum_item const combine_methods[] = {
    {"sequence", combine_sequence},
    {"concatenate", combine_concatenate},
    {"mix", combine_mix},
    {"mix-power", combine_mix_power},
    {"merge", combine_merge},
    {"multiply", combine_multiply},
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
// Two spellings of u-law share one value.
zfi_enum_item const encodings[] = {
    {"signed-integer", ZEF_ENCODING_SIGNED},
    {"unsigned-integer", ZEF_ENCODING_UNSIGNED},
    {"floating-point", ZEF_ENCODING_FLOAT},
    {"ms-adpcm", ZEF_ENCODING_MS_ADPCM},
    {"ima-adpcm", ZEF_ENCODING_IMA_ADPCM},
    {"oki-adpcm", ZEF_ENCODING_OKI_ADPCM},
    {"gsm-full-rate", ZEF_ENCODING_GSM},
    {"u-law", ZEF_ENCODING_ULAW},
    {"mu-law", ZEF_ENCODING_ULAW},
    {"a-law", ZEF_ENCODING_ALAW},
    {nullptr, 0},
};

std::string temp_dir;      // --temp: the library reads it through its globals
std::string zef_opts_text; // ZEF_OPTS split in place; the scanner points into it

// The format must hold exactly one %s, for arg. Since this never returns, callers go on without an
// else branch.
[[noreturn]] void fail_exit(char const *fmt, char const *arg)
{
    zfi::fail("zef", fmt, arg);
    exit_program(1);
}

// Returns the value that belongs to a word. An unknown word ends the program with a message naming
// the option and the words allowed.
unsigned enum_arg(char const *option, char const *arg, zfi_enum_item const *table)
{
    zfi_enum_item const *item = zfi_find_enum_text(arg, table, 0);
    if (!item) {
        zfi::fail("zef", "--%s: `%s' is not one of: %s.", option, arg,
                  zfi::enum_list(table).c_str());
        exit_program(1);
    }
    return item->value;
}

// One integer or number and nothing else after it. An integer that does not
// fit an int is no integer (a scan would wrap it: -c 4294967297 is not 1).
bool scan_int(char const *arg, char const *format, int *value)
{
    // The format only chooses the base: with %i the prefixes 0x and 0 are understood, so 0x20 is
    // 32, while %d reads decimal only. Trailing text is checked below, not by the format.
    int const base = std::strstr(format, "%i") ? 0 : 10;
    char *end;
    errno = 0;
    long long const v = std::strtoll(arg, &end, base);
    // Two limits are needed: ERANGE reports what a long long cannot hold, the comparisons what an
    // int cannot.
    if (end == arg || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    // Blanks after the number are allowed, any other text is not.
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
    // The extra %c catches trailing text: "3.5" and "3.5 " convert one item, "3.5x" converts two
    // and fails. Infinity and NaN are valid to %lf, so they are refused separately.
    return std::sscanf(arg, "%lf %c", value, &dummy) == 1 && std::isfinite(*value);
}

// Appends each non-empty line of the file as one comment. The program ends if the file cannot be
// opened or read.
void read_comment_file(zef_comments_t *comments, char const *name)
{
    FILE *fp = std::fopen(name, "r");
    if (!fp)
        fail_exit("Cannot open comment file `%s'", name);
    // An empty comment goes in first whatever the file holds, just as --comment does it.
    zef_append_comment(comments, "");
    std::string line;
    int c;
    while ((c = std::getc(fp)) != EOF) {
        // Either character ends a line, so CR LF yields the text and then an empty line, which is
        // skipped like any blank line.
        if (c == '\r' || c == '\n') {
            if (!line.empty())
                zef_append_comment(comments, line.c_str());
            line.clear();
        } else
            line += static_cast<char>(c);
    }
    // The error state has to be fetched before fclose, after which the stream may not be used.
    bool const bad = std::ferror(fp);
    std::fclose(fp);
    if (bad)
        fail_exit("Error reading comment file `%s'", name);
    // A last line without a line end is still in the buffer at this point.
    if (!line.empty())
        zef_append_comment(comments, line.c_str());
}

// Little and big are stored in reverse_bytes, swap in opposite_endian. If either has been set for
// this file, a second endian option is refused, even if it repeats the first.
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

// --buffer and --input-buffer: more than 16 bytes.
size_t buffer_size(char const *arg)
{
    int i;
    // With %i hexadecimal sizes work too. The smallest size accepted is 17.
    if (!scan_int(arg, "%i %c", &i) || i <= 16) {
        zfi::fail("zef", "Buffer size `%s' must be > %d", arg, 16);
        exit_program(1);
    }
    return static_cast<size_t>(i);
}

// -r: a positive number, with an optional "k" for thousands.
double rate_value(char const *arg)
{
    double d;
    char k = 0, dummy;
    // The count tells the forms apart: "48000" gives 1, "48k" gives 2, and "48kHz" gives 3 and is
    // refused. The k must be lower case.
    int const n = std::sscanf(arg, "%lf %c %c", &d, &k, &dummy);
    // n is tested first because d has no value if nothing was converted.
    if (n < 1 || n > 2 || !std::isfinite(d) || d <= 0 || (n == 2 && k != 'k'))
        fail_exit("Rate value `%s' is not a positive number", arg);
    double const rate = n == 2 ? d * 1000 : d;
    // A finite number close to the largest double can become infinite when multiplied by 1000.
    if (!std::isfinite(rate))
        fail_exit("Rate value `%s' is not a positive number", arg);
    return rate;
}

// A positive integer (-c, -b), reported under the option's word.
unsigned positive_int(char const *arg, char const *fmt)
{
    // On failure fmt is used with the text as typed, so it needs one %s.
    int i;
    if (!scan_int(arg, "%d %c", &i) || i <= 0)
        fail_exit(fmt, arg);
    return static_cast<unsigned>(i);
}

// The options of the file they precede (fopts); false for others.
bool file_option(int c, char *arg, file_entry &f)
{
    double d;
    switch (c) {
    case 't':
        f.has_filetype = true;
        // One leading dot is dropped, so ".wav" and "wav" name the same type.
        f.filetype = arg[0] == '.' ? arg + 1 : arg;
        return true;
    case 'r':
        f.signal.rate = rate_value(arg);
        return true;
    case 'v':
        if (!scan_number(arg, &d))
            fail_exit("Volume value `%s' is not a number", arg);
        // The flag belongs to the whole run, while the volume itself belongs to this file.
        uservolume = true;
        f.volume = d;
        if (d < 0)
            zfi::report("zef", "Volume adjustment is negative; this will result in a phase change");
        return true;
    case 'c':
        f.signal.channels = positive_int(arg, "Channels value `%s' is not a positive integer");
        return true;
    case 'C':
        if (!scan_number(arg, &d))
            fail_exit("Compression value `%s' is not a number", arg);
        f.encoding.compression = d;
        return true;
    case 'b':
        f.encoding.bits_per_sample = positive_int(arg, "Bits value `%s' is not a positive integer");
        return true;
    case 'e':
        f.encoding.encoding = static_cast<zef_encoding_t>(enum_arg("encoding", arg, encodings));
        // Both laws default to 8 bits, but only if no size is known yet. A size from -b holds in
        // either order: given earlier it is kept, given later it overwrites the 8.
        if ((f.encoding.encoding == ZEF_ENCODING_ULAW ||
             f.encoding.encoding == ZEF_ENCODING_ALAW) &&
            !f.encoding.bits_per_sample)
            f.encoding.bits_per_sample = 8;
        return true;
    case 'L':
        set_endian(f, endian_little);
        return true;
    case 'B':
        set_endian(f, endian_big);
        return true;
    case 'x':
        set_endian(f, endian_swap);
        return true;
    case opt_endian:
        set_endian(f, static_cast<int>(enum_arg("endian", arg, endian_options)));
        return true;
    case 'N':
        f.encoding.reverse_nibbles = ZEF_OPTION_YES;
        return true;
    case 'X':
        f.encoding.reverse_bits = ZEF_OPTION_YES;
        return true;
    case opt_add_comment:
        zef_append_comment(&f.oob.comments, arg);
        return true;
    case opt_comment:
        // The empty comment is appended in any case, so --comment with empty text adds that one
        // and nothing more.
        zef_append_comment(&f.oob.comments, "");
        if (*arg)
            zef_append_comment(&f.oob.comments, arg);
        return true;
    case opt_comment_file:
        read_comment_file(&f.oob.comments, arg);
        return true;
    case opt_no_glob:
        f.no_glob = true;
        return true;
    case opt_ignore_length:
        f.signal.length = ZEF_IGNORE_LENGTH;
        return true;
    }
    return false;
}

// -V with a level: a non-negative integer.
void set_verbosity(zef_globals_t *g, char const *arg)
{
    int i;
    if (scan_int(arg, "%d %c", &i) && i >= 0) {
        g->verbosity = static_cast<unsigned>(i);
        return;
    }
    // Verbosity is set to 2 before the message, whatever earlier -V options had made of it.
    g->verbosity = 2;
    fail_exit("Verbosity value `%s' is not a non-negative integer", arg);
}

// --norm with an optional level.
void set_norm(char const *arg)
{
    // Normalising this way also switches guarding on. The level is only checked as a number here
    // and is kept as text; has_norm_level tells a missing level from a given one.
    is_guarded = do_guarded_norm = true;
    has_norm_level = arg != nullptr;
    double level;
    if (arg && !scan_number(arg, &level))
        fail_exit("Norm level `%s' is not a number", arg);
    norm_level = arg ? arg : "";
}

// The options of the whole run (gopts) that need no more than a flag or a
// word; false for others.
bool simple_global_option(int c, zef_globals_t *g)
{
    // Options that set the same variable overwrite each other, so the last of -m, -M, -T and
    // --combine decides, and likewise with -q and -S.
    switch (c) {
    case 'm':
        combine_method = combine_mix;
        return true;
    case 'M':
        combine_method = combine_merge;
        return true;
    case 'T':
        combine_method = combine_multiply;
        return true;
    case 'R':
        g->repeatable = true;
        return true;
    case 'D':
        no_dither = true;
        return true;
    case 'G':
        is_guarded = true;
        return true;
    case 'q':
        show_progress = 0;
        return true;
    case 'S':
        show_progress = 1;
        return true;
    case opt_interactive:
        interactive = 1;
        return true;
    case opt_single_threaded:
        g->use_threads = false;
        return true;
    case opt_multi_threaded:
        g->use_threads = true;
        return true;
    case opt_clobber:
        no_clobber = 0;
        return true;
    case opt_no_clobber:
        no_clobber = 1;
        return true;
    case opt_output:
        return true; // accepted and ignored
    }
    return false;
}

// The options of the whole run (gopts); false for others.
bool global_option(int c, char *arg)
{
    zef_globals_t *g = zef_get_globals();
    if (simple_global_option(c, g))
        return true;
    int i;
    switch (c) {
    case 'h':
        // usage does not return, so no break is needed; the help and version cases below end the
        // program in the same way.
        usage(nullptr);
    case 'V':
        if (arg)
            set_verbosity(g, arg);
        else
            ++g->verbosity;
        return true;
    case opt_buffer:
        g->bufsiz = buffer_size(arg);
        return true;
    case opt_input_buffer:
        g->input_bufsiz = buffer_size(arg);
        return true;
    case opt_combine:
        combine_method = static_cast<int>(enum_arg("combine", arg, combine_methods));
        return true;
    case opt_help_effect:
        help_effect(arg);
    case opt_help_format:
        help_format(arg);
    case opt_version:
        display_ZeF_version(stdout);
        exit_program(0);
    case opt_plot:
        zef_get_effects_globals()->plot =
            static_cast<zef_plot_t>(enum_arg("plot", arg, plot_methods));
        return true;
    case opt_replay_gain:
        replay_gain_mode = static_cast<int>(enum_arg("replay-gain", arg, rg_modes));
        return true;
    case opt_effects_file:
        has_effects_filename = true;
        effects_filename = arg;
        return true;
    case opt_temp:
        // The text is copied first and the library then gets a pointer into that copy. A new
        // assignment can move the buffer, so the two lines belong together, and temp_dir must not
        // be changed elsewhere.
        temp_dir = arg;
        g->temp_dir = temp_dir.data();
        return true;
    case opt_norm:
        set_norm(arg);
        return true;
    case opt_magic:
        // Without support in the library the option only causes a warning and the run goes on.
        if (zef_version_info()->flags & ZEF_BUILD_MAGIC)
            g->use_magic = true;
        else
            zfi::warn("zef", "this build of ZeF does not include `magic'");
        return true;
    case opt_play_rate_arg:
        has_play_rate_arg = true;
        play_rate_arg = arg;
        return true;
    case opt_dft_min:
        // Both ends of the range are accepted.
        if (!scan_int(arg, "%i %c", &i) || i < 8 || i > 16) {
            zfi::fail("zef", "Min DFT size must be in range 8 to 16");
            exit_program(1);
        }
        g->log2_min_dft_size = static_cast<size_t>(i);
        return true;
    }
    return false;
}

// Scans options up to the next non-option argument. Returns 0 there, or the
// letter of a special file name (d, n, p) for the caller to add.
int parse_gopts_and_fopts(zfi_getopt_t &st, file_entry &f)
{
    for (;;) {
        int const c = zfi_getopt(&st);
        if (c == -1)
            return 0;
        // These three stand for files and not for settings, so they go back to the caller before
        // the option handlers see them.
        if (c == 'd' || c == 'n' || c == 'p')
            return c;
        // Each handler returns false for a letter it does not know, so only what both refuse is an
        // invalid option.
        if (!file_option(c, st.arg, f) && !global_option(c, st.arg))
            usage("invalid option");
    }
}

// The options given since the last file name: the next file's.
std::unique_ptr<file_entry> pending;

// Copies the pending entry instead of moving it, so that all entries of a playlist or matches of a
// pattern get the same options. Starting a fresh entry is left to the caller.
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
    // GLOB_NOCHECK returns the pattern itself when nothing matches, so a name that does not exist
    // yet, such as an output file, still gets through. Tilde and braces are expanded as well.
    int const r = glob(pattern, GLOB_TILDE | GLOB_BRACE | GLOB_NOCHECK, nullptr, &g);
    if (r != 0 && r != GLOB_NOMATCH) {
        // errno is saved first because globfree may change it.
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

// The default device as the next file (the recorder's input, the player's
// output, -d).
void add_default_device()
{
    // Gets the pending entry before add_file copies it, so whatever is set there reaches the new
    // file.
    char const *name = set_default_device(*pending);
    if (!name)
        usage("missing filename");
    add_file(name);
}

// A file name: a playlist's entries, a pattern's matches, or the name itself.
void add_file_name(char const *name)
{
    // Playlists are recognised before no_glob is looked at, so --no-glob does not keep a playlist
    // from being opened.
    if (zef_is_playlist(name)) {
        if (zef_parse_playlist(add_playlist_item, nullptr, name) != ZEF_SUCCESS)
            exit_program(1);
    } else if (pending->no_glob)
        add_file(name);
    else
        add_glob(name);
}

// ZEF_OPTS: options scanned before the command line's, for its first file;
// a special file name there is refused.
void apply_zef_opts(char const *env, char *argv0)
{
    // Works on a copy because strtoargv writes terminators and shifts text in place; the
    // environment's own string stays whole for the report made later.
    zef_opts_text = env;
    std::vector<char *> args = strtoargv(zef_opts_text.data());
    // The scanner starts at index 1, so the program name has to fill slot 0 as it does in argv.
    args.insert(args.begin(), argv0);
    zfi_getopt_t st;
    zfi_getopt_init(static_cast<int>(args.size()), args.data(), shortopts, long_options,
                    ZFI_GETOPT_REPORT, 1, &st);
    if (parse_gopts_and_fopts(st, *pending) != 0) {
        zfi::fail("zef", "invalid option for ZEF_OPTS");
        exit_program(1);
    }
}

// A special name: -n, -d or -p.
void add_special(int c)
{
    if (c == 'n' || c == 'p') {
        char const *type = c == 'n' ? "null" : "zef";
        // The special name fixes the type, so a different -t given before it is dropped with a
        // warning: "-t wav -n" ends up as type null.
        if (pending->has_filetype && pending->filetype != type)
            zfi::warn("zef", "ignoring `-t %s'.", pending->filetype.c_str());
        pending->has_filetype = true;
        pending->filetype = type;
        // The null file has an empty name; "-" stands for the standard stream.
        add_file(c == 'n' ? "" : "-");
    } else
        add_default_device();
    fresh_pending();
}
} // namespace

int parse_options_and_filenames(int argc, char **argv)
{
    fresh_pending();
    if (zef_mode == zef_mode_rec) {
        // The recorder's input is added before ZEF_OPTS is read, so file options from there go to
        // the next file instead.
        add_default_device();
        fresh_pending();
    }
    char const *env = std::getenv("ZEF_OPTS");
    if (env && *env)
        apply_zef_opts(env, argv[0]);

    zfi_getopt_t st;
    zfi_getopt_init(argc, argv, shortopts, long_options, ZFI_GETOPT_REPORT, 1, &st);
    // Each round handles one file name with the options before it. For "-r 48k a.wav -n" and then
    // an effect, the first round adds a.wav at 48000, the second adds the null file, and the third
    // stops at the effect's name.
    while (st.ind < argc && !zef_find_effect(argv[st.ind])) {
        if (int const c = parse_gopts_and_fopts(st, *pending)) {
            add_special(c);
            continue;
        }
        // Scanning the options has moved the index, so the end and an effect name must be tested
        // for again before the argument is taken as a file.
        if (st.ind >= argc || zef_find_effect(argv[st.ind]))
            break;
        add_file_name(argv[st.ind++]);
        fresh_pending();
    }

    if (env && *env) {
        // Reported after the scan, so verbosity options on the command line have already been
        // applied.
        zfi::report("zef", "using ZEF_OPTS=%s", env);
        reported_zef_opts = true;
    }

    // The player's output comes last and takes the options that no file name followed.
    if (zef_mode == zef_mode_play)
        add_default_device();
    else if (!pending->is_fresh()) {
        // Options left over without a name are accepted only if their type leads to a device name;
        // otherwise a file name is missing.
        char const *name = device_name(pending->type());
        if (!name)
            usage("missing filename");
        add_file(name);
    }
    pending.reset();
    // Index of the first effect, or argc if there is none.
    return st.ind;
}
} // namespace zfe
