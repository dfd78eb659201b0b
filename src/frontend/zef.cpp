// zef.cpp: the program's entry, its personalities and run sequence: open the
// inputs, run one effects chain after another, report, clean up.
#include "frontend.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace zfe {

char const *myname = "zef";
int zef_mode = zef_mode_zef;
std::vector<std::unique_ptr<file_entry>> files;
size_t input_count;
int combine_method = combine_default;
bool is_player;
size_t current_input;
bool input_eof, output_eof;
volatile int user_abort, user_skip;
bool success;
bool very_first_effchain = true;
int replay_gain_mode = rg_default;
int show_progress = 2;
int output_method = output_single;
size_t output_count;
uint64_t mixing_clips;
bool stdin_is_a_tty;
bool reported_zef_opts;
bool uservolume;
bool no_dither;
bool is_guarded, do_guarded_norm;
bool has_norm_level;
std::string norm_level;
bool has_play_rate_arg;
std::string play_rate_arg;
bool has_effects_filename;
std::string effects_filename;
int no_clobber;
int interactive;
bool io_failed;

file_entry::file_entry(file_entry const &other)
    : filename(other.filename), has_filetype(other.has_filetype), filetype(other.filetype),
      signal(other.signal), encoding(other.encoding), volume(other.volume),
      replay_gain(other.replay_gain), oob(other.oob), no_glob(other.no_glob), ft(nullptr),
      volume_clips(0), replay_gain_mode(other.replay_gain_mode)
{
    oob.comments = zef_copy_comments(other.oob.comments);
}

bool file_entry::is_fresh() const
{
    file_entry const fresh;
    auto const same_encoding = [](zef_encodinginfo_t const &a, zef_encodinginfo_t const &b) {
        return a.encoding == b.encoding && a.bits_per_sample == b.bits_per_sample &&
               (a.compression == b.compression ||
                (std::isnan(a.compression) && std::isnan(b.compression))) &&
               a.reverse_bytes == b.reverse_bytes && a.reverse_nibbles == b.reverse_nibbles &&
               a.reverse_bits == b.reverse_bits && a.opposite_endian == b.opposite_endian;
    };
    return !has_filetype && signal.rate == 0 && signal.channels == 0 && signal.precision == 0 &&
           signal.length == 0 && same_encoding(encoding, fresh.encoding) &&
           volume == fresh.volume && !oob.comments && !no_glob;
}

[[noreturn]] void exit_program(int status) { std::exit(status); }

bool close_input(file_entry *f)
{
    zef_format_t *ft = f->ft;
    if (!ft)
        return true;
    f->ft = nullptr;
    f->input_clips = ft->clips;
    f->input_name = (ft->handler.flags & ZEF_FILE_DEVICE) ? ft->handler.names[0] : ft->filename;
    zef_delete_comments(&f->input_oob.comments);
    f->input_oob = ft->oob;
    f->input_oob.comments = zef_copy_comments(ft->oob.comments);
    bool const child = ft->io_type == ZFI_IO_PIPE || ft->io_type == ZFI_IO_URL;
    // The format layer says why the child failed.
    if (zef_close(ft) != ZEF_SUCCESS && child) {
        io_failed = true;
        return false;
    }
    return true;
}

namespace {

struct timeval start_time;
bool cleanup_called;
char const *const level_words[] = {"DBUG", "FAIL", "WARN", "INFO", "DBUG"};

// A failure reported while the chain flows (an effect, the engine, an
// input or the output) fails the run, whatever the flow returns.
bool flowing, flow_failed;

void output_message(unsigned level, char const *source, char const *fmt, va_list ap)
{
    if (level == 1 && flowing)
        flow_failed = true;
    if (zef_get_globals()->verbosity < level)
        return;
    char base[128];
    zef_basename(base, sizeof base, source ? source : "");
    std::fprintf(stderr, "%s %s %s: ", myname, level_words[level <= 4 ? level : 4], base);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
}

char const *zef_opts_value()
{
    char const *v = std::getenv("ZEF_OPTS");
    return v ? v : "";
}

// The output's name is a regular file on disk, the very file the stream
// writes: not standard output, a device, a pipe, nor a link such as
// /dev/stdout (removing a link would not remove what was written).
bool is_removable_output(zef_format_t const *ft)
{
    char const *name = ft->filename;
    struct stat st;
    if (ft->io_type != ZFI_IO_FILE || !name || !*name || !std::strcmp(name, "-") ||
        lstat(name, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    struct stat open_st;
    return !ft->fp || (fstat(fileno(ft->fp), &open_st) == 0 && open_st.st_dev == st.st_dev &&
                       open_st.st_ino == st.st_ino);
}

// Flushes and closes an output stream. Only an I/O error counts as a
// failure: a stream that cannot rewrite its header because it is not
// seekable is closed as well as it can be.
bool close_output(zef_format_t *ft)
{
    bool ok = true;
    int saved_errno = 0;
    if (ft->fp && (std::fflush(ft->fp) != 0 || std::ferror(ft->fp))) {
        ok = false;
        saved_errno = errno;
    }
    bool const seekable = ft->seekable;
    bool const on_disk = is_removable_output(ft);
    std::string const name = ft->filename;
    errno = 0;
    // A failed close counts when the output is seekable, or when the handler
    // or the final flush met an I/O error (errno set): on a pipe, a header
    // that cannot be rewritten is no failure.
    // An output that could not be flushed is not kept: a file written
    // through a temporary one is left as it was.
    int const closed = ok ? zef_close(ft) : zef_abandon(ft);
    if (closed != ZEF_SUCCESS && (seekable || errno != 0) && ok) {
        ok = false;
        saved_errno = errno;
    }
    if (!ok) {
        zfi::fail("zef", "error writing output file `%s': %s", name.c_str(),
                  saved_errno ? std::strerror(saved_errno) : "close failed");
        if (on_disk)
            unlink(name.c_str());
    }
    return ok;
}

void cleanup()
{
    if (cleanup_called)
        return;
    cleanup_called = true;
    char const *opts = zef_opts_value();
    if (!success && !reported_zef_opts && *opts)
        zfi::report("zef", "used ZEF_OPTS=%s", opts);
    for (size_t i = 0; i + 1 < files.size(); ++i)
        close_input(files[i].get());
    if (!files.empty()) {
        if (zef_format_t *ft = ofile()->ft) {
            if (success) {
                zef_close(ft);
            } else {
                if (is_removable_output(ft))
                    unlink(ft->filename);
                zef_abandon(ft);
            }
        }
    }
    files.clear();
    delete_user_effects();
    restore_terminal();
    zef_get_globals()->temp_dir = nullptr; // the options' text
    zef_quit();
}

void atexit_cleanup()
{
    if (!cleanup_called)
        cleanup();
}

// Two files are one when they have the same device and inode.
bool same_file(struct stat const &a, struct stat const &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An input that is the output file itself would be truncated before it is
// read: refuse the output.
char const *input_same_as(char const *out_name)
{
    struct stat out;
    if (!*out_name || !std::strcmp(out_name, "-") || stat(out_name, &out) != 0 ||
        !S_ISREG(out.st_mode))
        return nullptr;
    for (size_t i = 0; i < input_count; ++i) {
        zef_format_t const *ft = files[i]->ft;
        char const *in_name = files[i]->filename.c_str();
        struct stat in;
        // An input already read and closed (sequence mode) is still kept.
        bool const known = !ft ? in_name[0] != '|' && stat(in_name, &in) == 0 && S_ISREG(in.st_mode)
                           : ft->fp ? fstat(fileno(ft->fp), &in) == 0
                                    : (ft->io_type == ZFI_IO_FILE && stat(ft->filename, &in) == 0);
        if (known && same_file(in, out))
            return files[i]->filename.c_str();
    }
    return nullptr;
}

// Out-of-band data that owns its comments.
struct owned_oob {
    zef_oob_t oob{};
    owned_oob() = default;
    owned_oob(owned_oob const &) = delete;
    owned_oob &operator=(owned_oob const &) = delete;
    ~owned_oob() { zef_delete_comments(&oob.comments); }
};

// The output takes the first input's comments, instrument and loops, also
// after that input was read and closed (sequence mode); the comments given
// for the output replace or extend them.
void output_oob(file_entry const *of, zef_oob_t &oob)
{
    zef_oob_t const &first = files[0]->ft ? files[0]->ft->oob : files[0]->input_oob;

    oob.instr = first.instr;
    double const factor = combiner_signal.rate ? of->signal.rate / combiner_signal.rate : 1;
    // Loop points follow a change of rate; a scaled point past the range
    // saturates.
    auto const scale = [factor](uint64_t v) -> uint64_t {
        if (factor == 1)
            return v;
        double const scaled = static_cast<double>(v) * factor;
        if (!(scaled >= 0))
            return 0;
        return scaled < 18446744073709551616.0 ? static_cast<uint64_t>(scaled) : UINT64_MAX;
    };
    for (int i = 0; i < ZEF_MAX_NLOOPS; ++i) {
        oob.loops[i] = first.loops[i];
        oob.loops[i].start = scale(oob.loops[i].start);
        oob.loops[i].length = scale(oob.loops[i].length);
    }
    oob.comments = zef_copy_comments(first.comments);
    if (!oob.comments && !of->oob.comments)
        zef_append_comment(&oob.comments, "Processed by ZeF");
    else if (of->oob.comments) {
        char **p = of->oob.comments;
        if (!**p) {
            zef_delete_comments(&oob.comments);
            ++p;
        }
        for (; *p; ++p)
            zef_append_comment(&oob.comments, *p);
    }
}

// The output stream under its name, or nullptr (the format layer said why).
zef_format_t *open_output_stream(file_entry *of, std::string const &name)
{
    owned_oob oob;
    output_oob(of, oob.oob);
    return zef_open_write(name.c_str(), &of->signal, &of->encoding, of->type(), &oob.oob,
                          overwrite_permitted);
}

void open_output_file()
{
    file_entry *of = ofile();
    std::string name = of->filename;
    if (output_method == output_multiple)
        name = expand_output_name(of->filename, ++output_count);
    if (name.size() >= 4096) {
        zfi::fail("zef", "output file name too long (%zu characters): `%.60s...'", name.size(),
                  name.c_str());
        exit_program(2);
    }
    if (char const *in = input_same_as(name.c_str())) {
        zfi::fail("zef", "can't open output file `%s': it is the input file `%s'", name.c_str(),
                  in);
        exit_program(2);
    }
    of->ft = open_output_stream(of, name);
    if (!of->ft)
        exit_program(2);
    if (show_progress == 2)
        show_progress =
            (of->ft->handler.flags & ZEF_FILE_DEVICE) && !(of->ft->handler.flags & ZEF_FILE_DUMMY);
    if (zef_get_globals()->verbosity > 2)
        display_file_info(of->ft, of, true);
}

// Replay gain mode and the gain of every input from its tags.
void apply_replay_gain()
{
    if (replay_gain_mode == rg_default) {
        replay_gain_mode = rg_off;
        if (is_player) {
            replay_gain_mode = rg_track;
            if (input_count >= 2) {
                zef_comments_t a = files[0]->ft->oob.comments, b = files[1]->ft->oob.comments;
                char const *artist0 = zef_find_comment(a, "artist");
                char const *artist1 = zef_find_comment(b, "artist");
                char const *album0 = zef_find_comment(a, "album");
                char const *album1 = zef_find_comment(b, "album");
                if (artist0 && artist1 && !zfi_strcasecmp(artist0, artist1) && album0 && album1 &&
                    !zfi_strcasecmp(album0, album1))
                    replay_gain_mode = rg_album;
            }
        }
    }
    if (replay_gain_mode == rg_off)
        return;
    static char const *const tags[] = {nullptr, "REPLAYGAIN_TRACK_GAIN=", "REPLAYGAIN_ALBUM_GAIN="};
    for (size_t i = 0; i < input_count; ++i) {
        file_entry *f = files[i].get();
        int const modes[] = {replay_gain_mode, replay_gain_mode == rg_track ? rg_album : rg_track};
        for (int mode : modes) {
            char const *found = nullptr;
            for (char **p = f->ft->oob.comments; p && *p && !found; ++p)
                if (!zfi_strncasecmp(*p, tags[mode], 22))
                    found = *p + 22;
            if (!found)
                continue;
            double const gain = std::strtod(found, nullptr);
            if (!std::isfinite(gain) || !std::isfinite(std::pow(10.0, gain / 20))) {
                zfi::warn("zef", "`%s': ignoring replay gain `%s'", f->filename.c_str(), found);
                break;
            }
            f->replay_gain = gain;
            f->replay_gain_mode = mode;
            break;
        }
    }
}

// Every effect's frames fit the processing buffer; otherwise the engine
// refuses to flow anything.
bool frames_fit_buffer()
{
    size_t const bufsiz = zef_get_globals()->bufsiz;
    for (size_t i = 0; i < effects_chain->length; ++i) {
        zef_effect_t const *effp = effects_chain->effects[i];
        if (bufsiz < effp->in_signal.channels || bufsiz < effp->out_signal.channels)
            return false;
    }
    return true;
}

int process()
{
    create_user_effects();
    unsigned const first_channels =
        nuser_effects(current_eff_chain) ? user_efftab[0]->in_signal.channels : 0;
    for (size_t i = 0; i < input_count; ++i)
        if (files[i]->ft && !files[i]->ft->signal.channels)
            files[i]->ft->signal.channels = first_channels ? first_channels : 1;

    calculate_combiner_signal_parameters();
    calculate_output_signal_parameters();
    if (!save_output_eff)
        open_output_file();
    if (!effects_chain)
        effects_chain = zef_create_effects_chain(&combiner_encoding, &ofile()->ft->encoding);
    add_effects();
    if (very_first_effchain)
        optimize_trim();

    setup_interactive();
    std::signal(SIGTERM, sigint);
    std::signal(SIGINT, sigint);
    std::signal(SIGHUP, sigint); // a closed terminal ends the output as SIGTERM does
    if (very_first_effchain) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        zfi::debug("zef", "start-up time = %g",
                   static_cast<double>(now.tv_sec - start_time.tv_sec) +
                       static_cast<double>(now.tv_usec - start_time.tv_usec) * 1e-6);
    }
    flowing = true;
    int const flow_status = zef_flow_effects(effects_chain, update_status, nullptr);
    flowing = false;
    if (flow_status != ZEF_SUCCESS && !frames_fit_buffer())
        io_failed = true; // the chain could not flow at all (the engine said why)
    if (flow_failed)
        io_failed = true;
    if (io_failed)
        return ZEF_EOF;
    if (input_eof && current_input < input_count)
        return ZEF_SUCCESS;
    if (!output_eof && current_eff_chain + 1 < eff_chain_count)
        return ZEF_SUCCESS;
    return flow_status;
}

// The run loop: one run per effects chain and, in sequence mode, per input.
void run()
{
    while (process() == ZEF_SUCCESS && !user_abort && current_input < input_count) {
        very_first_effchain = false;
        if (input_eof) {
            zef_delete_effects(effects_chain);
        } else {
            if (++current_eff_chain >= eff_chain_count)
                break;
            bool newfile = false;
            while (nuser_effects(current_eff_chain) == 1 &&
                   is_pseudo_effect(user_effargs[current_eff_chain][0].name)) {
                if (user_effargs[current_eff_chain][0].name == "newfile") {
                    if (++current_eff_chain >= eff_chain_count)
                        return;
                    newfile = true;
                } else {
                    current_eff_chain = 0;
                }
            }
            if (!newfile)
                save_output_eff = zef_pop_effect_last(effects_chain);
            while (effects_chain->length > 1)
                zef_delete_effect_last(effects_chain);
        }
        if (!save_output_eff && ofile()->ft) {
            zef_format_t *ft = ofile()->ft;
            ofile()->ft = nullptr;
            if (!close_output(ft)) {
                io_failed = true;
                return;
            }
        }
    }
}

void report_clips()
{
    for (size_t i = 0; i < files.size(); ++i) {
        zef_format_t const *ft = files[i]->ft;
        if (i < input_count && !ft && files[i]->input_clips) {
            zfi::warn("zef", "`%s' input clipped %llu samples", files[i]->input_name.c_str(),
                      static_cast<unsigned long long>(files[i]->input_clips));
            continue;
        }
        if (!ft || !ft->clips)
            continue;
        char const *name =
            (ft->handler.flags & ZEF_FILE_DEVICE) ? ft->handler.names[0] : ft->filename;
        if (i < input_count)
            zfi::warn("zef", "`%s' input clipped %llu samples", name,
                      static_cast<unsigned long long>(ft->clips));
        else
            zfi::warn("zef", "`%s' output clipped %llu samples; decrease volume?", name,
                      static_cast<unsigned long long>(ft->clips));
    }
    if (mixing_clips)
        zfi::warn("zef", "mix-combining clipped %llu samples; decrease volume?",
                  static_cast<unsigned long long>(mixing_clips));
    for (auto const &f : files)
        if (f->volume_clips)
            zfi::warn("zef", "`%s' balancing clipped %llu samples; decrease volume?",
                      f->filename.c_str(), static_cast<unsigned long long>(f->volume_clips));
}

// The personality from the program's name: its base name without directory
// and extension, cut to 5 characters.
int personality(char const *argv0)
{
    char name[6];
    zef_basename(name, sizeof name, argv0);
    if (!zfi_strcasecmp(name, "play"))
        return zef_mode_play;
    if (!zfi_strcasecmp(name, "rec"))
        return zef_mode_rec;
    if (!zfi_strcasecmp(name, "zefi"))
        return zef_mode_zefi;
    return zef_mode_zef;
}

// The personality; "zef --i" or "zef --info" is the information one, and
// the word is taken off the arguments.
int choose_personality(char const *argv0, int &argc, char **&argv)
{
    int const mode = personality(argv0);
    if (mode != zef_mode_zef || argc < 2 ||
        (std::strcmp(argv[1], "--i") && std::strcmp(argv[1], "--info")))
        return mode;
    argv[1] = argv[0];
    ++argv;
    --argc;
    return zef_mode_zefi;
}

// The combine method when none was given, and enough inputs for it.
void settle_combine_method()
{
    if (combine_method == combine_default)
        combine_method = is_player ? combine_sequence : combine_concatenate;
    if (combine_method == combine_sequence && input_count == 1)
        combine_method = combine_concatenate;
    size_t const min_inputs = is_parallel(combine_method) ? 2 : 1;
    if (input_count < min_inputs)
        usage("Not enough input filenames specified");
}

// Options given to a file they do not apply to.
void check_file_options()
{
    for (size_t i = 0; i < input_count; ++i) {
        if (files[i]->encoding.compression != HUGE_VAL)
            usage("A compression factor can be given only for an output file");
        if (files[i]->oob.comments)
            usage("Comments can be given only for an output file");
    }
    if (ofile()->volume != HUGE_VAL)
        usage("-v can be given only for an input file;\n"
              "\tuse the `gain' or `vol' effect to set the output file volume");
    if (ofile()->signal.length == ZEF_IGNORE_LENGTH)
        usage("--ignore-length can be given only for an input file");
}

// Opens the inputs, the last first (a recorder's device takes its settings
// from the output or from the input after it), with Ctrl-C ignored.
void open_inputs()
{
    std::signal(SIGINT, SIG_IGN);
    for (size_t i = input_count; i-- > 0;) {
        file_entry *f = files[i].get();
        if (combine_method == combine_mix && !uservolume)
            f->volume = 1.0 / static_cast<double>(input_count);
        else if (combine_method == combine_mix_power && !uservolume)
            f->volume = 1.0 / std::sqrt(static_cast<double>(input_count));
        if (zef_mode == zef_mode_rec && i == 0) {
            if (input_count == 1) {
                f->signal = ofile()->signal;
                f->encoding = ofile()->encoding;
            } else {
                f->signal = files[1]->ft->signal;
                f->encoding = files[1]->ft->encoding;
            }
        }
        f->ft = zef_open_read(f->filename.c_str(), &f->signal, &f->encoding, f->type());
        if (!f->ft)
            exit_program(2);
        if (show_progress == 2 && (f->ft->handler.flags & ZEF_FILE_DEVICE) &&
            !(f->ft->handler.flags & ZEF_FILE_DUMMY))
            show_progress = 1;
    }
    apply_replay_gain();
    std::signal(SIGINT, SIG_DFL);
}

// The effects chains from the command line or the effects file, the
// output's options each chain starts from, and the random seed. With nothing
// to do (no effects, quiet, the null output) the run ends here, after the
// inputs' information when it is wanted.
void prepare_chains(int argc, char **argv, int first_effect)
{
    zef_globals_t *g = zef_get_globals();
    add_eff_chain();
    parse_effects(argc, argv, first_effect);
    ++eff_chain_count;

    if (show_progress == 0 && nuser_effects(0) == 0 && ofile()->has_filetype &&
        ofile()->filetype == "null") {
        if (g->verbosity > 2)
            for (size_t i = 0; i < input_count; ++i)
                display_file_info(files[i]->ft, files[i].get(), true);
        exit_program(0);
    }

    if (!g->repeatable) { // the seed of the effects' random numbers
        struct timeval now;
        gettimeofday(&now, nullptr);
        g->random_state = static_cast<int32_t>(now.tv_sec - now.tv_usec);
    }
    ofile_signal_options = ofile()->signal;
    ofile_encoding_options = ofile()->encoding;
    if (has_effects_filename)
        read_user_effects(effects_filename.c_str());
    if (nuser_effects(0) == 1 && is_pseudo_effect(user_effargs[0][0].name))
        usage("`newfile' and `restart' can only follow an effects chain");
}

// In sequence mode an input whose rate or channel count differs from the
// one before it starts a new output. A regular output file would be
// overwritten by each of them, so they get numbered names as with
// `newfile'; a device, a pipe or standard output is reopened.
void number_sequence_outputs()
{
    if (combine_method != combine_sequence || output_method != output_single || is_player)
        return;
    std::string const &name = ofile()->filename;
    struct stat st;
    if (name.empty() || name == "-" || (stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)))
        return;
    zef_format_handler_t const *h = zef_write_handler(name.c_str(), ofile()->type(), nullptr);
    if (!h || (h->flags & ZEF_FILE_DEVICE))
        return;
    bool reopens = false;
    for (size_t i = 1; i < input_count && !reopens; ++i) {
        zef_signalinfo_t const &a = files[i - 1]->ft->signal, &b = files[i]->ft->signal;
        reopens = a.rate != b.rate || a.channels != b.channels;
    }
    if (!reopens)
        return;
    output_method = output_multiple;
    zfi::warn("zef",
              "inputs differ in rate or channels; each part goes to a numbered output file (`%s', "
              "`%s', ...)",
              expand_output_name(name, 1).c_str(), expand_output_name(name, 2).c_str());
}

// After the last chain: its effects go, the clips and the ending are
// reported, and the streams are closed (an input program that failed at its
// end, or an output that could not be written, fails the run).
void finish_run()
{
    if (effects_chain) {
        zef_delete_effects_chain(effects_chain);
        effects_chain = nullptr;
    }
    if (save_output_eff) {
        zef_delete_effect(save_output_eff);
        save_output_eff = nullptr;
    }
    delete_eff_chains();
    report_clips();
    if (show_progress == 1) {
        if (user_abort)
            std::fputs("Aborted.\n", stderr);
        else if (user_skip && zef_mode != zef_mode_rec)
            std::fputs("Skipped.\n", stderr);
        else
            std::fputs("Done.\n", stderr);
    }
    for (size_t i = 0; i < input_count; ++i)
        close_input(files[i].get());
    if (!io_failed && ofile()->ft) {
        zef_format_t *ft = ofile()->ft;
        ofile()->ft = nullptr;
        io_failed = !close_output(ft);
    }
}

// Started with standard input, output or error closed, the first file the
// program opens would take its place (an input read as standard output).
// A stand-in holds each closed one, open the wrong way round for input and
// output, so that using them fails as a closed stream does (EBADF).
void hold_closed_std_streams()
{
    static int const modes[] = {O_WRONLY, O_RDONLY, O_WRONLY};
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        int const held = open("/dev/null", modes[fd]);
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
}

} // namespace
} // namespace zfe

int main(int argc, char **argv)
{
    using namespace zfe;
    gettimeofday(&start_time, nullptr);
    hold_closed_std_streams();
    myname = argv[0] ? argv[0] : "zef";
    zef_get_globals()->message_handler = output_message;

    zef_mode = choose_personality(myname, argc, argv);
    if (zef_init() != ZEF_SUCCESS)
        return 1;
    stdin_is_a_tty = isatty(STDIN_FILENO);
    // Past a file-size limit a write fails with its message instead.
    std::signal(SIGXFSZ, SIG_IGN);
    errno = 0;
    std::atexit(atexit_cleanup);

    if (zef_mode == zef_mode_zefi)
        exit_program(zefi(argc, argv));

    int const first_effect = parse_options_and_filenames(argc, argv);
    zef_globals_t *g = zef_get_globals();
    if (g->verbosity > 2)
        display_ZeF_version(stderr);

    input_count = files.empty() ? 0 : files.size() - 1;
    if (!files.empty()) {
        zef_format_handler_t const *h =
            zef_write_handler(ofile()->filename.c_str(), ofile()->type(), nullptr);
        is_player = h && (h->flags & ZEF_FILE_DEVICE) && !(h->flags & ZEF_FILE_DUMMY);
    }

    settle_combine_method();
    check_file_options();
    open_inputs();
    prepare_chains(argc, argv, first_effect);
    number_sequence_outputs();
    run();
    finish_run();
    success = !io_failed;
    cleanup();
    return io_failed ? 2 : 0;
}
