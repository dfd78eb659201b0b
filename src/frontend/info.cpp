// info.cpp: information about audio files: the block the converter prints
// about its inputs and output (long form, and the player's short form), and
// the zefi personality that opens files only to print their properties.
#include "frontend.h"
#include "meter.h"

#include <unistd.h>

namespace zfe {

namespace {

// Formats what is known of an opened audio file and prints it, as a block of text or as one
// selected property. display_file_info chooses the stream and the form of the block; zefi scans
// its options, walks files and playlists, and comes back to the same function when no property was
// selected. The globals below carry the state from file to file: zefi_options sets selection, zefi
// then sets zefi_total, and zefi1 relies on both, so the options must be scanned before the first
// file is opened. The values from sel_type on must stay in step with selection_letters.
enum zefi_selection {
    sel_full,
    sel_type,
    sel_rate,
    sel_channels,
    sel_samples,
    sel_duration,
    sel_duration_seconds,
    sel_bits,
    sel_bitrate,
    sel_precision,
    sel_encoding,
    sel_annotation,
};
// The option letter of each selection from sel_type on, in their order.
char const selection_letters[] = "trcsdDbBpea";

// From 0 upwards this is the running sum, in samples for -s and in seconds otherwise. Once it is
// -2 it stays there for the rest of the run.
double zefi_total = -1; // -1 no total wanted, -2 total impossible
// Counts the files that could be opened, also those that turn out to have no frames.
unsigned zefi_file_count;
zefi_selection selection = sel_full;
unsigned zefi_failures;

// The length counts the samples of all channels together, so 88200 samples in 2 channels are 44100
// frames. With no channels the divisor is 1, which avoids a division by zero.
uint64_t frames_of(zef_format_t const *ft)
{
    return ft->signal.length / (ft->signal.channels ? ft->signal.channels : 1);
}

double seconds_of(zef_format_t const *ft)
{
    // A rate below 1, zero included, counts as 1, so the division is always defined: 500 frames at
    // rate 0 come out as 500 seconds.
    double const rate = ft->signal.rate < 1 ? 1 : ft->signal.rate;
    return static_cast<double>(frames_of(ft)) / rate;
}

// Must hold before bitrate_of is called: with a length of 0 seconds_of gives 0, and the bit rate
// would be a division by zero.
bool has_bitrate(zef_format_t const *ft)
{
    return ft->signal.length && ft->signal.channels && ft->signal.rate;
}

std::string bitrate_of(zef_format_t const *ft)
{
    // Bytes of the whole file times 8 over its duration, so headers count too: 1000000 bytes
    // lasting 50 seconds are 160000 bits per second before the rounding to text.
    return zfi_sigfigs3(static_cast<double>(zef_file_length(ft)) * 8 / seconds_of(ft));
}

char const *encoding_field(zef_encoding_t e, bool description)
{
    // The check keeps an unknown or out-of-range encoding from indexing the table. Callers pass
    // the result straight to a %s, so it is an empty string and not null.
    if (e <= ZEF_ENCODING_UNKNOWN || e >= ZEF_ENCODINGS)
        return "";
    zef_encodings_info_t const &info = zef_get_encodings_info()[e];
    char const *text = description ? info.description : info.name;
    return text ? text : "";
}

// " %s: value" text of a comment, escaped for a terminal; empty when absent.
std::string comment_text(zef_format_t const *ft, char const *key, FILE *out)
{
    char const *value = zef_find_comment(ft->oob.comments, key);
    return value ? printable(value, out) : std::string();
}

// Lays the properties out in two columns: the padded left field holds the technical value, the
// right one a comment if the file has it. Each line is ended whether or not the right column was
// filled.
void display_short_form(zef_format_t const *ft, file_entry const *f, FILE *out)
{
    std::fputc('\n', out);
    if (ft->filename && *ft->filename) {
        std::fprintf(out, "%s:", printable(ft->filename, out).c_str());
        // For standard input or a device the name says nothing about the format, so the handler's
        // first name is added.
        if (!std::strcmp(ft->filename, "-") || (ft->handler.flags & ZEF_FILE_DEVICE))
            std::fprintf(out, " (%s)", ft->handler.names ? ft->handler.names[0] : "");
        std::fputs("\n\n", out);
    }

    std::fprintf(out, " File Size: %-10s", zfi_sigfigs3(static_cast<double>(zef_file_length(ft))));
    if (has_bitrate(ft))
        std::fprintf(out, "Bit Rate: %s", bitrate_of(ft).c_str());
    std::fputc('\n', out);

    std::fprintf(out, "  Encoding: %-14s", encoding_field(ft->encoding.encoding, false));
    for (char const *key : {"Comment", "Description", "Year"}) {
        std::string const info = comment_text(ft, key, out);
        // The first of the three keys that exists wins and ends the search. The test is on the
        // comment itself, not on the text, so a comment that is present but empty still counts as
        // found.
        if (zef_find_comment(ft->oob.comments, key)) {
            std::fprintf(out, "Info: %s", info.c_str());
            break;
        }
    }
    std::fputc('\n', out);

    char text[64];
    std::snprintf(text, sizeof text, "  Channels: %u @ %u-bit", ft->signal.channels,
                  ft->signal.precision);
    std::fprintf(out, "%-25s", text);
    if (zef_find_comment(ft->oob.comments, "Tracknumber")) {
        std::fprintf(out, "Track: %s", comment_text(ft, "Tracknumber", out).c_str());
        if (zef_find_comment(ft->oob.comments, "Tracktotal"))
            std::fprintf(out, " of %s", comment_text(ft, "Tracktotal", out).c_str());
    }
    std::fputc('\n', out);

    std::snprintf(text, sizeof text, "Samplerate: %gHz", ft->signal.rate);
    std::fprintf(out, "%-25s", text);
    if (zef_find_comment(ft->oob.comments, "Album"))
        std::fprintf(out, "Album: %s", comment_text(ft, "Album", out).c_str());
    std::fputc('\n', out);

    // HUGE_VAL marks a gain that is not set; the entry itself may be null, so it is tested first.
    if (f && f->replay_gain != HUGE_VAL)
        std::snprintf(text, sizeof text, "%s gain: %+.1fdB",
                      f->replay_gain_mode == rg_album ? "Album" : "Track", f->replay_gain);
    else
        std::snprintf(text, sizeof text, "Replaygain: off");
    std::fprintf(out, "%-24s", text);
    if (zef_find_comment(ft->oob.comments, "Artist"))
        std::fprintf(out, "Artist: %s", comment_text(ft, "Artist", out).c_str());
    std::fputc('\n', out);

    // A length of 0 means that the duration is not known, which is why it is not shown as a time
    // of zero.
    std::fprintf(out, "  Duration: %-13s",
                 ft->signal.length ? str_time(seconds_of(ft)) : "unknown");
    if (zef_find_comment(ft->oob.comments, "Title"))
        std::fprintf(out, "Title: %s", comment_text(ft, "Title", out).c_str());
    std::fputs("\n\n", out);
}

// Prints one labelled line per property and leaves out those that are not known. The parameter
// full adds byte, nibble and bit order; f may be null, which drops the gain and volume lines.
void display_long_form(zef_format_t const *ft, file_entry const *f, bool full, FILE *out)
{
    zef_signalinfo_t const &s = ft->signal;
    zef_encodinginfo_t const &e = ft->encoding;
    char const *first_name = ft->handler.names ? ft->handler.names[0] : "";
    char const *ext = ft->filename ? zfi_find_file_extension(ft->filename) : nullptr;
    bool ext_is_type = false;
    // Looks for the file name's extension among the handler's names, ignoring case. Without a
    // match, or without an extension, the handler's first name is printed after the file name, so
    // the type in use can still be seen.
    for (char const *const *n = ft->handler.names; ext && *ext && n && *n; ++n)
        ext_is_type = ext_is_type || !zfi_strcasecmp(ext, *n);

    std::fprintf(out, "\n%s: '%s'", ft->mode == 'r' ? "Input File     " : "Output File    ",
                 printable(ft->filename ? ft->filename : "", out).c_str());
    if (!ext_is_type)
        std::fprintf(out, " (%s)", first_name);
    std::fprintf(out, "\nChannels       : %u\nSample Rate    : %g\nPrecision      : %u-bit\n",
                 s.channels, s.rate, s.precision);
    // The rate is a divisor here, and unlike in seconds_of it is not raised to 1, so it must not
    // be zero.
    if (s.length && s.channels && s.rate) {
        double const seconds = static_cast<double>(frames_of(ft)) / s.rate;
        // A CDDA sector holds 588 frames at 44100 Hz, which makes 75 sectors a second: 88200
        // frames at that rate are 2 seconds and 150 sectors. At other rates the count is only an
        // equivalent, hence the '~'.
        std::fprintf(out, "Duration       : %s = %llu samples %c %g CDDA sectors\n",
                     str_time(seconds), static_cast<unsigned long long>(frames_of(ft)),
                     s.rate == 44100 ? '=' : '~', seconds * 44100 / 588);
        // Size and bit rate are given for inputs only.
        if (ft->mode == 'r')
            std::fprintf(out, "File Size      : %s\nBit Rate       : %s\n",
                         zfi_sigfigs3(static_cast<double>(zef_file_length(ft))),
                         bitrate_of(ft).c_str());
    }
    if (e.encoding != ZEF_ENCODING_UNKNOWN) {
        char bits[16] = "";
        if (e.bits_per_sample)
            std::snprintf(bits, sizeof bits, "%u-bit ", e.bits_per_sample);
        std::fprintf(out, "Sample Encoding: %s%s\n", bits, encoding_field(e.encoding, true));
    }
    if (full) {
        // Byte order matters only for samples of more than one byte, or where the format itself
        // fixes it.
        if (e.bits_per_sample > 8 || (ft->handler.flags & ZEF_FILE_FIXED_ENDIAN))
            std::fprintf(out, "Endian Type    : %s\n",
                         e.reverse_bytes == ZEF_OPTION_YES ? "big" : "little");
        if (e.bits_per_sample)
            std::fprintf(out, "Reverse Nibbles: %s\nReverse Bits   : %s\n",
                         e.reverse_nibbles == ZEF_OPTION_YES ? "yes" : "no",
                         e.reverse_bits == ZEF_OPTION_YES ? "yes" : "no");
    }
    if (f && f->replay_gain != HUGE_VAL)
        std::fprintf(out, "Replay gain    : %+g dB (%s)\n", f->replay_gain,
                     f->replay_gain_mode == rg_album ? "album" : "track");
    if (f && f->volume != HUGE_VAL)
        std::fprintf(out, "Level adjust   : %g (linear gain)\n", f->volume);
    // Devices carry no comments worth listing. A single comment goes on the label's line, several
    // go on lines of their own; the list ends with a null pointer.
    if (!(ft->handler.flags & ZEF_FILE_DEVICE) && ft->oob.comments) {
        if (zef_num_comments(ft->oob.comments) == 1)
            std::fprintf(out, "Comment        : '%s'\n",
                         printable(ft->oob.comments[0], out).c_str());
        else {
            std::fprintf(out, "Comments       : \n");
            for (char **c = ft->oob.comments; *c; ++c)
                std::fprintf(out, "%s\n", printable(*c, out).c_str());
        }
    }
    std::fputc('\n', out);
}

[[noreturn]] void zefi_usage(int status)
{
    display_ZeF_version(stdout);
    std::puts("\nUsage: zefi [-V[level]] [-T] [-t|-r|-c|-s|-d|-D|-b|-B|-p|-e|-a] infile1 ...\n"
              "\n"
              "-V[n]\tIncrement or set verbosity level (default is 2)\n"
              "-T\tWith -s, -d or -D, display the total across all given files\n"
              "\n"
              "-t\tShow detected file-type\n"
              "-r\tShow sample-rate\n"
              "-c\tShow number of channels");
    std::puts("-s\tShow number of samples (0 if unavailable)\n"
              "-d\tShow duration in hours, minutes and seconds (0 if unavailable)\n"
              "-D\tShow duration in seconds (0 if unavailable)\n"
              "-b\tShow number of bits per sample (0 if not applicable)\n"
              "-B\tShow the bitrate averaged over the whole file (0 if unavailable)\n"
              "-p\tShow estimated sample precision in bits\n"
              "-e\tShow the name of the audio encoding\n"
              "-a\tShow file comments (annotations) if available\n"
              "\n"
              "With no options, as much information as is available is shown for\n"
              "each given file.");
    exit_program(status);
}

// The selected property of one file (the counts and durations only when no
// total is wanted).
void print_selection(zef_format_t const *ft, uint64_t frames, double seconds, bool no_total)
{
    // Uses the global selection. The full form passes no file entry, so neither replay gain nor
    // level adjustment appears in it.
    switch (selection) {
    case sel_full:
        display_file_info(ft, nullptr, true);
        break;
    case sel_type:
        std::printf("%s\n", printable(ft->filetype ? ft->filetype : "", stdout).c_str());
        break;
    case sel_rate:
        std::printf("%g\n", ft->signal.rate);
        break;
    case sel_channels:
        std::printf("%u\n", ft->signal.channels);
        break;
    case sel_samples:
        // When a total is wanted the single counts and durations stay silent, and print_totals
        // gives the one result at the end.
        if (no_total)
            std::printf("%llu\n", static_cast<unsigned long long>(frames));
        break;
    case sel_duration:
        if (no_total)
            std::printf("%s\n", str_time(seconds));
        break;
    case sel_duration_seconds:
        if (no_total)
            std::printf("%f\n", seconds);
        break;
    case sel_bits:
        std::printf("%u\n", ft->encoding.bits_per_sample);
        break;
    case sel_bitrate:
        std::printf("%s\n", has_bitrate(ft) ? bitrate_of(ft).c_str() : "0");
        break;
    case sel_precision:
        std::printf("%u\n", ft->signal.precision);
        break;
    case sel_encoding:
        std::printf("%s\n", encoding_field(ft->encoding.encoding, true));
        break;
    case sel_annotation:
        for (char **c = ft->oob.comments; c && *c; ++c)
            std::printf("%s\n", printable(*c, stdout).c_str());
        break;
    }
}

// One file: 0 when it was read and closed, 1 otherwise.
int zefi1(char const *filename)
{
    zef_format_t *ft = zef_open_read(filename, nullptr, nullptr, nullptr);
    if (!ft)
        return 1;
    ++zefi_file_count;
    uint64_t const frames = frames_of(ft);
    double const seconds = seconds_of(ft);
    // One file without frames makes the sum meaningless, so it turns to -2 and this test skips the
    // addition for later files. Files of 100 and 50 samples under -s take it from 0 to 100 to 150;
    // a third with none makes it -2.
    if (zefi_total >= 0) {
        if (!frames)
            zefi_total = -2;
        else if (selection == sel_samples)
            zefi_total += static_cast<double>(frames);
        else
            zefi_total += seconds;
    }
    // Compares with -1 exactly: at -2 a total was still asked for, so the single values must stay
    // hidden.
    print_selection(ft, frames, seconds, zefi_total == -1);
    // A failing close counts as a failure even though the properties have already been printed.
    return zef_close(ft) == ZEF_SUCCESS ? 0 : 1;
}

// Callback for the playlist parser. It returns 0 even when the entry failed; the failure is kept
// in zefi_failures and reaches the exit status from there.
int zefi_playlist_item(void *data, char const *name)
{
    (void)data;
    zefi_failures += static_cast<unsigned>(zefi1(name));
    return 0;
}

// -V with a level: a decimal non-negative integer that fits an int.
void set_verbosity(zef_globals_t *g, char const *arg)
{
    char *end = nullptr;
    errno = 0;
    long const v = std::strtol(arg, &end, 10);
    // Refuses text without digits, anything after the number, negative values and overflow. errno
    // is cleared beforehand because strtol sets it only on failure.
    if (end == arg || *end || v < 0 || errno || v > 0x7fffffff) {
        g->verbosity = 2;
        zfi::fail("zef", "Verbosity value `%s' is not a non-negative integer", arg);
        exit_program(1);
    }
    g->verbosity = static_cast<unsigned>(v);
}

// Scans the options into the selection and the wish for a total; returns
// the index of the first file name.
int zefi_options(int argc, char **argv, bool &want_total)
{
    zef_globals_t *g = zef_get_globals();
    zfi_getopt_t opt;
    // The double colon makes the level of -V optional: a bare -V raises the verbosity by one.
    zfi_getopt_init(argc, argv, "trcsdDbBpea?TV::", nullptr, ZFI_GETOPT_REPORT, 1, &opt);
    for (int c; (c = zfi_getopt(&opt)) != -1;) {
        switch (c) {
        case 'V':
            if (opt.arg)
                set_verbosity(g, opt.arg);
            else
                ++g->verbosity;
            break;
        case 'T':
            want_total = true;
            break;
        default: {
            // strchr would find the terminating null for a 0, so only positive values are looked
            // up. Letters not in the list, '?' among them, lead to the usage text and status 1.
            char const *letter = c > 0 ? std::strchr(selection_letters, c) : nullptr;
            if (!letter)
                zefi_usage(1);
            // The position in selection_letters is the offset from sel_type: 's' is at index 3,
            // and 1 + 3 is sel_samples. When several letters are given the last one wins.
            selection = static_cast<zefi_selection>(sel_type + (letter - selection_letters));
        }
        }
    }
    return opt.ind;
}

// The total duration of several files, or the total the option asked for.
void print_totals(bool want_total)
{
    if (selection == sel_full) {
        // A total is shown only for more than one opened file and only if it could be formed; -2
        // fails the second test.
        if (zefi_file_count > 1 && zefi_total > 0)
            std::printf("Total Duration of %u files: %s\n", zefi_file_count, str_time(zefi_total));
    } else if (want_total) {
        // With a total wanted the sum started at 0, so a negative value here can only be -2.
        if (zefi_total < 0)
            std::puts("0");
        else if (selection == sel_duration)
            std::printf("%s\n", str_time(zefi_total));
        else
            std::printf("%f\n", zefi_total);
    }
}

} // namespace

void display_file_info(zef_format_t const *ft, file_entry const *f, bool full)
{
    // For zefi the report is the program's result and goes to standard output; otherwise it is a
    // message on standard error.
    FILE *out = zef_mode == zef_mode_zefi ? stdout : stderr;
    if (is_player && zef_get_globals()->verbosity < 3)
        display_short_form(ft, f, out);
    else
        display_long_form(ft, f, full, out);
}

int zefi(int argc, char **argv)
{
    // Without any argument the usage text counts as a normal answer and the status is 0.
    if (argc < 2)
        zefi_usage(0);
    bool want_total = false;
    int const first = zefi_options(argc, argv, want_total);
    // The full listing sums durations without -T, for the line that print_totals adds at its end.
    if (selection == sel_full)
        want_total = true;
    else if (want_total && selection != sel_samples && selection != sel_duration &&
             selection != sel_duration_seconds) {
        std::fflush(stdout);
        std::fputs("zefi: ignoring -T; n/a with other given option", stderr);
        want_total = false;
    }
    // Must come before the loop, since zefi1 reads the mode from this value.
    zefi_total = want_total ? 0 : -1;

    for (int i = first; i < argc; ++i) {
        if (zef_is_playlist(argv[i])) {
            // A playlist that cannot be parsed adds one failure of its own, on top of those its
            // entries have counted.
            if (zef_parse_playlist(zefi_playlist_item, nullptr, argv[i]) != ZEF_SUCCESS)
                ++zefi_failures;
        } else {
            zefi_failures += static_cast<unsigned>(zefi1(argv[i]));
        }
    }

    print_totals(want_total);
    // An exit status holds 8 bits: 256 failures must not read as success.
    return static_cast<int>(std::min(zefi_failures, 255u));
}

} // namespace zfe
