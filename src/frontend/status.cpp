// status.cpp: what the program shows and asks while it runs: the status line
// redrawn between chain steps, the level meter and headroom behind it,
// interrupts (skip, abort), the terminal in interactive mode and the mixer
// volume keys, and the prompt before an existing output is overwritten.
#include "frontend.h"
#include "meter.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

namespace zfe {

namespace {

struct termios original_termios;
// Written before the signal handlers that read it are installed.
volatile sig_atomic_t original_termios_saved;
struct termios raw_termios;

struct timeval last_interrupt;
bool interrupted_before;
struct timeval last_status;
struct timeval headroom_time;
double min_headroom = 6;

// now - then is at least the given microseconds (whole seconds alone count
// when they are more than the interval's, and more than one).
bool elapsed(struct timeval const &now, struct timeval const &then, long long interval)
{
    long long const seconds = static_cast<long long>(now.tv_sec) - then.tv_sec;
    if (seconds > std::max(interval / 1000000, 1LL))
        return true;
    return seconds * 1000000 + (now.tv_usec - then.tv_usec) >= interval;
}

// The meter of channel c from the extremes written since it last looked;
// follows the lowest recent headroom.
char const *vu(int c)
{
    double const m = std::max(static_cast<double>(omax[c]) / 2147483647.0,
                              static_cast<double>(omin[c]) * -1.0 / 2147483648.0);
    omax[c] = omin[c] = 0;
    int const level = meter_level(m);
    double const headroom = m > 0 ? -20 * std::log10(m) : HUGE_VAL;
    struct timeval now;
    gettimeofday(&now, nullptr);
    if (headroom < min_headroom) {
        min_headroom = headroom;
        headroom_time = now;
    } else if (elapsed(now, headroom_time, 3000000)) {
        min_headroom = headroom;
        headroom_time = now;
    }
    return meter_text(level, c == 1);
}

uint64_t total_clips()
{
    uint64_t clips = mixing_clips;
    for (auto const &f : files) {
        clips += f->ft ? f->ft->clips : f->input_clips;
        clips += f->volume_clips;
    }
    if (effects_chain)
        clips += zef_effects_clips(effects_chain);
    return clips;
}

void adjust_volume(int delta)
{
    unsigned before = 0, after = 0;
    bool const changed = zef_adjust_output_volume(ofile()->ft, delta, &before, &after);
    zfi::debug("zef", "%04x %04x", before, after);
    if (!changed)
        std::fputc('\a', stderr);
}

// Keys typed while the chain runs: "V" louder, "v" softer.
void read_keys()
{
    for (;;) {
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
            return;
        char c;
        if (read(STDIN_FILENO, &c, 1) != 1)
            return;
        if (c == 'V')
            adjust_volume(+7);
        else if (c == 'v')
            adjust_volume(-7);
    }
}

void print_status_line()
{
    double const rate = combiner_signal.rate > 0 ? combiner_signal.rate : 1;
    double const read_time = static_cast<double>(read_wide_samples) / rate;
    double left = 0, percentage = 0;
    if (input_wide_samples) {
        double const total = static_cast<double>(input_wide_samples) / rate;
        left = std::max(total - read_time, 0.0);
        percentage = std::max(100.0 * static_cast<double>(read_wide_samples) /
                                  static_cast<double>(input_wide_samples),
                              0.0);
    }
    std::string const in_percent = zfi_sigfigs3p(percentage);
    std::string const out_size = zfi_sigfigs3(static_cast<double>(output_samples));
    char const *const vu_left = vu(0);
    char const *const vu_right = vu(1);
    std::string const headroom = headroom_text(min_headroom);
    std::string const clips = zfi_sigfigs3(static_cast<double>(total_clips()));
    std::fprintf(stderr, "\rIn:%-5s %s [%s] Out:%-5s [%6s|%-6s] %s Clip:%-5s", in_percent.c_str(),
                 str_time(read_time), str_time(left), out_size.c_str(), vu_left, vu_right,
                 headroom.c_str(), clips.c_str());
}

// Signals that end or stop the process otherwise than the interrupt
// handler: the terminal gets its settings back first.
int const fatal_signals[] = {SIGHUP,  SIGQUIT, SIGPIPE,   SIGALRM, SIGUSR1, SIGUSR2,
                             SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGABRT};
int const stop_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

void restore_settings_now()
{
    if (original_termios_saved)
        tcsetattr(STDIN_FILENO, TCSANOW, &original_termios);
}

void on_fatal_signal(int s)
{
    int const saved_errno = errno;
    restore_settings_now();
    signal(s, SIG_DFL);
    raise(s);
    errno = saved_errno;
}

void on_stop_signal(int s)
{
    int const saved_errno = errno;
    restore_settings_now();
    signal(s, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, s);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(s); // stops here until continued
    signal(s, on_stop_signal);
    if (original_termios_saved)
        tcsetattr(STDIN_FILENO, TCSANOW, &raw_termios);
    errno = saved_errno;
}

// Handlers only where the signal has its default action: one that the
// caller ignores stays ignored.
void install_terminal_guards()
{
    auto const guard = [](int s, void (*handler)(int)) {
        struct sigaction old;
        if (sigaction(s, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
            return;
        struct sigaction act {};
        act.sa_handler = handler;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_RESTART;
        sigaction(s, &act, nullptr);
    };
    for (int s : fatal_signals)
        guard(s, on_fatal_signal);
    for (int s : stop_signals)
        guard(s, on_stop_signal);
}

// Waits for one byte of standard input without spinning on a terminal that
// answers at once with nothing; false at end of input or on an error.
bool read_byte(char *c)
{
    for (;;) {
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        int const ready = poll(&p, 1, -1);
        if (ready < 0) {
            if (errno == EINTR && !user_abort)
                continue;
            return false;
        }
        if (p.revents & POLLNVAL)
            return false;
        ssize_t const n = read(STDIN_FILENO, c, 1);
        if (n == 1)
            return true;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && !user_abort)
            continue;
        return false; // end of input (or a hang-up), or an error
    }
}

// y (true), n (false), or end of input (false).
bool ask(char const *filename)
{
    for (;;) {
        std::fprintf(stderr, "%s zef: overwrite `%s' (y/n)? ", myname, filename);
        std::fflush(stderr);
        char c;
        do {
            if (!read_byte(&c))
                return false;
        } while (c == ' ' || c == '\t');
        char rest = c;
        while (rest != '\n')
            if (!read_byte(&rest))
                return false;
        if (c == 'y' || c == 'Y')
            return true;
        if (c == 'n' || c == 'N')
            return false;
    }
}

} // namespace

int update_status(bool all_done, void *client_data)
{
    (void)client_data;
    if (interactive)
        read_keys();
    // One look at the flag: an interrupt while the line is printed stops the
    // chain at the next step, after a line that ends as an abort's does.
    bool const abort = user_abort;
    if (show_progress == 1) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        if (all_done || abort) {
            print_status_line();
            std::fputc('\n', stderr);
        } else if (elapsed(now, last_status, 100000)) {
            last_status = now;
            print_status_line();
        }
    }
    return abort ? ZEF_EOF : ZEF_SUCCESS;
}

void sigint(int s)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    bool const long_ago = !interrupted_before || elapsed(now, last_interrupt, 1000000);
    if (s == SIGINT) {
        interrupted_before = true;
        bool const skip =
            input_count > 1 && show_progress == 1 && is_serial(combine_method) && long_ago;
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
        zfi::report("zef", "Overwriting `%s'", filename);
        return true;
    }
    zfi::warn("zef", "Output file `%s' already exists", filename);
    if (!stdin_is_a_tty)
        return false;
    // The answer is typed on the terminal as the user left it: with its
    // echo and line editing, also when the chain has it in raw mode.
    if (original_termios_saved)
        tcsetattr(STDIN_FILENO, TCSANOW, &original_termios);
    bool const yes = ask(filename);
    if (original_termios_saved)
        tcsetattr(STDIN_FILENO, TCSANOW, &raw_termios);
    return yes;
}

void setup_interactive()
{
    if (stdin_is_a_tty) {
        if (show_progress == 1 && is_player && !interactive) {
            interactive = 1;
            zfi::debug("zef", "automatically entering interactive mode");
        }
        if (interactive && !original_termios_saved &&
            tcgetattr(STDIN_FILENO, &original_termios) == 0) {
            raw_termios = original_termios;
            raw_termios.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            raw_termios.c_cc[VMIN] = 0;
            raw_termios.c_cc[VTIME] = 0;
            original_termios_saved = 1;
            install_terminal_guards();
            tcsetattr(STDIN_FILENO, TCSANOW, &raw_termios);
        }
    } else if (interactive) {
        zfi::warn("zef", "Standard input has to be a terminal for interactive mode");
        interactive = 0;
    }
}

void restore_terminal()
{
    if (original_termios_saved) {
        tcsetattr(STDIN_FILENO, TCSANOW, &original_termios);
        original_termios_saved = 0;
    }
}

} // namespace zfe
