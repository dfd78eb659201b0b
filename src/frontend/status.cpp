// status.cpp: what the program shows and asks while it runs: the flow
// callback (status line hook), interrupts, the terminal for interactive mode,
// the overwrite prompt, times, and the information block about a stream.
#include "frontend.h"

#include <csignal>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

namespace zfe {

namespace {

struct termios original_termios;
bool original_termios_saved;
struct timeval last_interrupt;
bool interrupted_before;

} // namespace

char const *str_time(double seconds)
{
    static char ring[16][50];
    static unsigned index;
    index = (index + 1) % 16;
    int const m = static_cast<int>(seconds / 60);
    std::snprintf(ring[index], sizeof ring[index], "%02i:%02i:%05.2f", m / 60, m % 60,
                  seconds - 60.0 * m);
    return ring[index];
}

// The flow callback. The status line itself is drawn by the progress
// display, which this build does not have yet; the callback stops the chain
// when an abort was requested.
int update_status(bool all_done, void *client_data)
{
    (void)all_done;
    (void)client_data;
    return user_abort ? ZEF_EOF : ZEF_SUCCESS;
}

void sigint(int s)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    bool const long_ago =
        !interrupted_before || now.tv_sec - last_interrupt.tv_sec > 1 ||
        (now.tv_sec - last_interrupt.tv_sec) * 1000000 + now.tv_usec - last_interrupt.tv_usec >=
            1000000;
    if (s == SIGINT) {
        interrupted_before = true;
        bool const skip = input_count > 1 && show_progress == 1 && is_serial(combine_method) &&
                          long_ago;
        last_interrupt = now;
        if (skip) {
            std::signal(SIGINT, sigint);
            user_skip = 1;
            return;
        }
    }
    user_abort = 1;
}

bool overwrite_permitted(char const *filename)
{
    if (!no_clobber) {
        zfi_report("Overwriting `%s'", filename);
        return true;
    }
    zfi_warn("Output file `%s' already exists", filename);
    if (!stdin_is_a_tty)
        return false;
    for (;;) {
        std::fprintf(stderr, "%s zef: overwrite `%s' (y/n)? ", myname, filename);
        int c;
        do
            c = std::getchar();
        while (c == ' ' || c == '\t');
        int rest = c;
        while (rest != '\n' && rest != EOF)
            rest = std::getchar();
        if (c == EOF)
            return false; // no answer is a refusal
        if (c == 'y' || c == 'Y')
            return true;
        if (c == 'n' || c == 'N')
            return false;
    }
}

void setup_interactive()
{
    if (stdin_is_a_tty) {
        if (show_progress == 1 && is_player && !interactive) {
            interactive = 1;
            zfi_debug("automatically entering interactive mode");
        }
        if (interactive && !original_termios_saved && tcgetattr(STDIN_FILENO, &original_termios) == 0) {
            original_termios_saved = true;
            struct termios raw = original_termios;
            raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 0;
            tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        }
    } else if (interactive) {
        zfi_warn("Standard input has to be a terminal for interactive mode");
        interactive = 0;
    }
}

void restore_terminal()
{
    if (original_termios_saved) {
        tcsetattr(STDIN_FILENO, TCSANOW, &original_termios);
        original_termios_saved = false;
    }
}

void display_file_info(zef_format_t const *ft, file_entry const *f, bool full)
{
    FILE *out = zef_mode == zef_mode_zefi ? stdout : stderr;
    zef_signalinfo_t const &s = ft->signal;
    zef_encodinginfo_t const &e = ft->encoding;
    char const *first_name = ft->handler.names ? ft->handler.names[0] : "";
    char const *ext = zfi_find_file_extension(ft->filename);
    bool ext_is_type = false;
    for (char const *const *n = ft->handler.names; ext && n && *n; ++n)
        ext_is_type = ext_is_type || !zfi_strcasecmp(ext, *n);

    std::fprintf(out, "\n%s: '%s'", ft->mode == 'r' ? "Input File     " : "Output File    ",
                 ft->filename);
    if (!ext_is_type)
        std::fprintf(out, " (%s)", first_name);
    std::fprintf(out, "\nChannels       : %u\nSample Rate    : %g\nPrecision      : %u-bit\n",
                 s.channels, s.rate, s.precision);
    if (s.length && s.channels && s.rate) {
        double const frames = static_cast<double>(s.length / s.channels);
        double const seconds = frames / s.rate;
        std::fprintf(out, "Duration       : %s = %llu samples %c %g CDDA sectors\n",
                     str_time(seconds), static_cast<unsigned long long>(s.length / s.channels),
                     s.rate == 44100 ? '=' : '~', seconds * 44100 / 588);
    }
    if (e.encoding) {
        zef_encodings_info_t const *info = zef_get_encodings_info();
        char bits[16] = "";
        if (e.bits_per_sample)
            std::snprintf(bits, sizeof bits, "%u-bit ", e.bits_per_sample);
        std::fprintf(out, "Sample Encoding: %s%s\n", bits,
                     e.encoding < ZEF_ENCODINGS ? info[e.encoding].description : "");
    }
    if (full) {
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
    if (!(ft->handler.flags & ZEF_FILE_DEVICE) && ft->oob.comments) {
        if (zef_num_comments(ft->oob.comments) == 1)
            std::fprintf(out, "Comment        : '%s'\n", ft->oob.comments[0]);
        else {
            std::fprintf(out, "Comments       : \n");
            for (char **c = ft->oob.comments; *c; ++c)
                std::fprintf(out, "%s\n", *c);
        }
    }
    std::fputc('\n', out);
}

} // namespace zfe
