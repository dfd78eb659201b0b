// help.cpp: the program's version block and its usage text (-h, --help, and
// after a usage error).
#include "frontend.h"

#include <sys/utsname.h>

namespace zfe {

namespace {

// The special file names.
char const special_names_text[] =
    "SPECIAL FILENAMES (infile, outfile):\n"
    "-                        Pipe/redirect input/output (stdin/stdout); may need -t\n"
    "-d, --default-device     Use the default audio device (where available)\n"
    "-n, --null               Use the `null' file handler; e.g. with synth effect\n"
    "-p, --zef-pipe           Alias for `-t zef -'\n";

// The global options before those only some builds have (--magic,
// --multi-threaded).
char const global_options_text[] =
    "\n"
    "GLOBAL OPTIONS (gopts) (can be specified at any point before the first effect):\n"
    "--buffer BYTES           Set the size of all processing buffers (default 8192)\n"
    "--clobber                Don't prompt to overwrite output file (default)\n"
    "--combine concatenate    Concatenate all input files (default for zef, rec)\n"
    "--combine sequence       Sequence all input files (default for play)\n"
    "-D, --no-dither          Don't dither automatically\n"
    "--dft-min NUM            Minimum size (log2) for DFT processing (default 10)\n"
    "--effects-file FILENAME  File containing effects and options\n"
    "-G, --guard              Use temporary files to guard against clipping\n"
    "-h, --help               Display version number and usage information\n"
    "--help-effect NAME       Show usage of effect NAME, or NAME=all for all\n"
    "--help-format NAME       Show info on format NAME, or NAME=all for all\n"
    "--i, --info              Behave as zefi(1)\n"
    "--input-buffer BYTES     Override the input buffer size (default: as --buffer)\n"
    "--no-clobber             Prompt to overwrite output file\n"
    "-m, --combine mix        Mix multiple input files (instead of concatenating)\n"
    "--combine mix-power      Mix to equal power (instead of concatenating)\n"
    "-M, --combine merge      Merge multiple input files (instead of concatenating)\n";

// The other global options and the format options.
char const more_options_text[] =
    "--norm                   Guard (see --guard) & normalise\n"
    "--play-rate-arg ARG      Default `rate' argument for auto-resample with `play'\n"
    "--plot gnuplot|octave    Generate script to plot response of filter effect\n"
    "-q, --no-show-progress   Run in quiet mode; opposite of -S\n"
    "--replay-gain track|album|off  Default: off (zef, rec), track (play)\n"
    "-R                       Use default random numbers (same on each run of ZeF)\n"
    "-S, --show-progress      Display progress while processing audio data\n"
    "--single-threaded        Disable parallel effects channels processing\n"
    "--temp DIRECTORY         Specify the directory to use for temporary files\n"
    "-T, --combine multiply   Multiply samples of corresponding channels from all\n"
    "                         input files (instead of concatenating)\n"
    "--version                Display version number of ZeF and exit\n"
    "-V[LEVEL]                Increment or set verbosity level (default 2); levels:\n"
    "                           1: failure messages\n"
    "                           2: warnings\n"
    "                           3: details of processing\n"
    "                           4-6: increasing levels of debug messages\n"
    "FORMAT OPTIONS (fopts):\n"
    "Input file format options need only be supplied for files that are headerless.\n"
    "Output files will have the same format as the input file where possible and not\n"
    "overridden by any of various means including providing output format options.\n"
    "\n"
    "-v|--volume FACTOR       Input file volume adjustment factor (real number)\n"
    "--ignore-length          Ignore input file length given in header; read to EOF\n"
    "-t|--type FILETYPE       File type of audio\n"
    "-e|--encoding ENCODING   Set encoding (ENCODING may be one of signed-integer,\n"
    "                         unsigned-integer, floating-point, mu-law, a-law,\n"
    "                         ima-adpcm, ms-adpcm, gsm-full-rate)\n"
    "-b|--bits BITS           Encoded sample size in bits\n"
    "-N|--reverse-nibbles     Encoded nibble-order\n"
    "-X|--reverse-bits        Encoded bit-order\n"
    "--endian little|big|swap Encoded byte-order; swap means opposite to default\n"
    "-L/-B/-x                 Short options for the above\n"
    "-c|--channels CHANNELS   Number of channels of audio data; e.g. 2 = stereo\n"
    "-r|--rate RATE           Sample rate of audio\n"
    "-C|--compression FACTOR  Compression factor for output format\n"
    "--add-comment TEXT       Append output file comment\n"
    "--comment TEXT           Specify comment text for the output file\n"
    "--comment-file FILENAME  File containing comment text for the output file\n"
    "--no-glob                Don't `glob' wildcard match the following filename\n"
    "\n";

} // namespace

// Prints one line with the program name and version, then, from verbosity 4 up, details of the
// build and the host. Each detail is printed only if it is present, so the length of the block
// varies.
void display_ZeF_version(FILE *file)
{
    zef_version_info_t const *info = zef_version_info();
    char const *suffix = info->version_suffix;
    // A null suffix must not reach "%s", so both the dash and the suffix become empty strings.
    // Version "1.2" with suffix "rc1" gives "v1.2-rc1"; without a suffix it gives "v1.2".
    std::fprintf(file, "%s:      ZeF v%s%s%s\n", myname, info->version, suffix ? "-" : "",
                 suffix ? suffix : "");
    if (zef_get_globals()->verbosity < 4)
        return;
    if (info->time)
        std::fprintf(file, "time:     %s\n", info->time);
    if (info->issue)
        std::fprintf(file, "issue:    %s\n", info->issue);
    // If uname fails its line is simply left out and the compiler and arch lines still follow. The
    // line includes the host's node name.
    struct utsname u;
    if (uname(&u) == 0)
        std::fprintf(file, "uname:    %s %s %s %s %s\n", u.sysname, u.nodename, u.release,
                     u.version, u.machine);
    if (info->compiler)
        std::fprintf(file, "compiler: %s\n", info->compiler);
    if (info->arch)
        std::fprintf(file, "arch:     %s\n", info->arch);
}

// Writes the whole help text to stdout in a fixed order: version, message, summary, special names,
// global options, format options, then the lists of formats and effects. It ends in exit_program
// and so never returns to the caller.
void usage(char const *message)
{
    // Verbosity is below 3 here, hence also below the 4 that display_ZeF_version asks for its
    // details, so this call prints just the version line.
    if (zef_get_globals()->verbosity < 3) {
        display_ZeF_version(stdout);
        std::putchar('\n');
    }
    // stdout may be buffered; flushing it now keeps the version line ahead of the message when the
    // message goes out by another stream to the same terminal or file.
    std::fflush(stdout);
    // The message is passed as an argument to "%s", not as the format, so a percent sign in it is
    // printed as it stands.
    if (message)
        zfi::fail("zef", "%s\n", message);
    // Only play mode drops the outfile word, since its output is the default device; rec mode
    // still shows it.
    std::printf("Usage summary: [gopts] [[fopts] infile]... [fopts]%s [effect [effopt]]...\n\n",
                zef_mode == zef_mode_play ? "" : " outfile");
    std::fputs(special_names_text, stdout);
    // One build flag governs both the program pipe and the URL form, so they appear or vanish
    // together.
    if (zef_version_info()->flags & ZEF_BUILD_POPEN) {
        std::puts("\nSPECIAL FILENAMES (infile only):");
        std::puts("\"|program [options] ...\" Pipe input from external program (where supported)");
        // The padding to 25 columns lines the description up with those in the fixed texts: the 18
        // characters of the sample name get 7 spaces after them.
        std::printf("%-25s%s\n", "http://server/file",
                    "Use the given URL as input file (where supported)");
    }
    // The option list is cut in two so that the lines depending on the build fall between
    // "--combine merge" and "--norm". fputs adds no newline of its own, so each text must end with
    // one for the next line to start at the margin.
    std::fputs(global_options_text, stdout);
    if (zef_version_info()->flags & ZEF_BUILD_MAGIC)
        std::puts("--magic                  Use `magic' file-type detection");
    if (zef_version_info()->flags & ZEF_BUILD_THREADS)
        std::puts("--multi-threaded         Enable parallel effects channels processing");
    // Finishes the global options and goes on to the format options. Its closing blank line sets
    // off the list of formats printed next.
    std::fputs(more_options_text, stdout);
    display_supported_formats();
    display_supported_effects();
    std::puts("EFFECT OPTIONS (effopts): effect dependent; see --help-effect");
    // The test is on the pointer, not the text: an empty but non-null message still counts as a
    // usage error and gives status 1.
    exit_program(message ? 1 : 0);
}

} // namespace zfe
