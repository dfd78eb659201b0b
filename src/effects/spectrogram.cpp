// spectrogram.cpp: passes its input through unchanged and, at the end of the
// run, writes a picture of it as an 8-bit palette PNG: time left to right,
// frequency bottom to top, level as colour, a strip per channel, with axes,
// a colour key, a title and a comment. One instance per channel analyses;
// instance 0 draws every channel's columns when it is stopped.
#include "effects_i.h"

#include "dsp.h"
#include "spectrogram_font.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

// The values are stored in window_kind and picked apart by the switch in spectrogram_make_window,
// where RECTANGULAR has no case of its own: the default leaves the points at 1.
enum spectrogram_window { HANN, HAMMING, BARTLETT, RECTANGULAR, KAISER, DOLPH };

zfi_enum_item const spectrogram_windows[] = {
    {"Hann", HANN},     {"Hamming", HAMMING}, {"Bartlett", BARTLETT}, {"Rectangular", RECTANGULAR},
    {"Kaiser", KAISER}, {"Dolph", DOLPH},     {nullptr, 0},
};

// The largest transform any option can ask for, and the size of the fixed buffers below. One
// channel with -Y 2050 gives y = 2048, and the doubling in start then ends at exactly 4096; -y
// 1200 gives 2398. Raising either option's limit means raising this too.
constexpr int max_dft = 4096;

// What getopts made, shared by every channel's instance; freed by kill.
struct spectrogram_shared {
    // Filled once by instance 0's start and only read by the transforms. It grows with the square
    // of the height: -y 1200 gives 1200 x 2398 pairs, about 46 MB.
    std::vector<double> slow_table; // rows x dft_size (cos, sin) pairs, for other lengths
    std::string out_name = "spectrogram.png", title, comment = "Created by ZeF";
    bool has_title = false;
};

// One channel's analysis; made by start, freed by stop.
struct spectrogram_state {
    double buf[max_dft];
    double dft_buf[max_dft];
    // One element longer than the transform, because spectrogram_make_window shapes dft_size + 1
    // points and the transform then uses the first dft_size.
    double window[max_dft + 1];
    // Power summed over the transforms of the current column; spectrogram_column turns it into dB
    // and zeroes it for the next one.
    double magnitudes[max_dft / 2 + 1];
    std::vector<float> levels; // rows values (dB, gain included) per column
};

// A copy shares the pointers rather than what they point to, so all instances see the same strings
// and sine table, while each start gives its instance a state of its own.
struct spectrogram_priv { // copied into each channel's instance
    // Settings.
    double pixels_per_sec, window_adjust;
    // After getopts some of these differ from what was typed: gain is the negated -Z, perm runs
    // from 0 to 5, and spectrum_points is the number of level colours, two more than -q.
    int x_size0, y_size, Y_size, dB_range, gain, spectrum_points, perm;
    bool monochrome, light_background, high_colour, slack_overlap, no_axes, raw, alt_palette,
        truncate;
    int window_kind;
    char *duration_text, *start_text; // owned by the prototype (kill)
    spectrogram_shared *shared;       // owned by the prototype (kill)
    bool to_stdout;

    // Analysis.
    spectrogram_state *state;
    // rows is dft_size / 2 + 1, one per frequency from DC to half the rate. A column sums
    // block_steps transforms taken step_size samples apart; block_num counts those summed so far,
    // cols the finished columns and x_size their limit.
    int dft_size, rows, step_size, block_steps, block_num, x_size, cols;
    // read counts the new samples of the current step and starts at or below zero. end tells where
    // the signal lies in buf: above zero it is the number of padding samples in front, below zero
    // the number of padding samples at the tail. end_min is its lower bound, and last_end the
    // value the present window was made for.
    int read, end, end_min, last_end;
    bool truncated;
    // Samples of this channel still to be passed over before analysis begins, from -S.
    uint64_t skip;
    double block_norm, max;
};
static_assert(std::is_trivially_copyable_v<spectrogram_priv>);

char const *const spectrogram_usage_lines[] = {
    "[options]",
    "\t-x num\tX-axis size in pixels; default derived or 800",
    "\t-X num\tX-axis pixels/second; default derived or 100",
    "\t-y num\tY-axis size in pixels (per channel); slow if not 1 + 2^n",
    "\t-Y num\tY-height total (i.e. not per channel); default 550",
    "\t-z num\tZ-axis range in dB; default 120",
    "\t-Z num\tZ-axis maximum in dBFS; default 0",
    "\t-q num\tZ-axis quantisation (0 - 249); default 249",
    "\t-w name\tWindow: Hann(default)/Hamming/Bartlett/Rectangular/Kaiser/Dolph",
    "\t-W num\tWindow adjust parameter (-10 - 10); applies only to Kaiser/Dolph",
    "\t-s\tSlack overlap of windows",
    "\t-a\tSuppress axis lines",
    "\t-r\tRaw spectrogram; no axes or legends",
    "\t-l\tLight background",
    "\t-m\tMonochrome",
    "\t-h\tHigh colour",
    "\t-p num\tPermute colours (1 - 6); default 1",
    "\t-A\tAlternative, inferior, fixed colour-set (for compatibility only)",
    "\t-t text\tTitle text",
    "\t-c text\tComment text",
    "\t-o text\tOutput file name; default `spectrogram.png'",
    "\t-d time\tAudio duration to fit to X-axis; e.g. 1:00, 48",
    "\t-S position\tStart the spectrogram at the given input position",
};

// Also the way out of getopts on a bad option. The pointers are cleared so that a later call does
// not free the same memory again.
int spectrogram_kill(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<spectrogram_priv>(effp);
    zfi_free(p.duration_text);
    zfi_free(p.start_text);
    delete p.shared;
    p.duration_text = p.start_text = nullptr;
    p.shared = nullptr;
    return ZEF_SUCCESS;
}

int spectrogram_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<spectrogram_priv>(effp);
    // Only settings with a default other than zero are set here. Zero in x_size0, pixels_per_sec,
    // y_size and Y_size is read later as not given, so the instance data must arrive zeroed.
    p.dB_range = 120;
    p.spectrum_points = 249;
    p.perm = 1;
    p.window_kind = HANN;
    delete p.shared;
    p.shared = new spectrogram_shared;
    spectrogram_shared &shared = *p.shared;
    zfi_getopt_t g;
    zfi_getopt_init(argc, argv, "+S:d:x:X:y:Y:z:Z:q:p:W:w:st:c:AarmlhTo:", nullptr, 0, 1, &g);
    // Frees what was parsed so far before showing the usage. The reference shared dangles once
    // this has run, so the caller has to return straight away.
    auto fail = [&] { return spectrogram_kill(effp), zfi_usage(effp); };
    int c;
    while ((c = zfi_getopt(&g)) != -1) {
        bool ok = true;
        switch (c) {
        case 'x':
            ok = zfi::option_number(effp, g.arg, "p->x_size0", 100, 200000, p.x_size0);
            break;
        case 'X':
            ok = zfi::option_number(effp, g.arg, "p->pixels_per_sec", 1, 5000, p.pixels_per_sec);
            break;
        case 'y':
            ok = zfi::option_number(effp, g.arg, "p->y_size", 64, 1200, p.y_size);
            break;
        case 'Y':
            ok = zfi::option_number(effp, g.arg, "p->Y_size", 130, 2050, p.Y_size);
            break;
        case 'z':
            ok = zfi::option_number(effp, g.arg, "p->dB_range", 20, 180, p.dB_range);
            break;
        case 'Z':
            ok = zfi::option_number(effp, g.arg, "p->gain", -100, 100, p.gain);
            break;
        case 'q':
            // The upper limit is the current value, 249 at first, so a repeated -q can lower the
            // number but not raise it again.
            ok = zfi::option_number(effp, g.arg, "p->spectrum_points", 0, p.spectrum_points,
                                    p.spectrum_points);
            break;
        case 'p':
            ok = zfi::option_number(effp, g.arg, "p->perm", 1, 6, p.perm);
            break;
        case 'W':
            ok = zfi::option_number(effp, g.arg, "p->window_adjust", -10, 10, p.window_adjust);
            break;
        case 'w':
            // The result is not judged here; it is compared with INT_MAX after the loop.
            p.window_kind = zfi_enum_option(c, g.arg, spectrogram_windows);
            break;
        case 's':
            p.slack_overlap = true;
            break;
        case 'A':
            p.alt_palette = true;
            break;
        case 'a':
            p.no_axes = true;
            break;
        case 'r':
            p.raw = true;
            break;
        case 'm':
            p.monochrome = true;
            break;
        case 'l':
            p.light_background = true;
            break;
        case 'h':
            p.high_colour = true;
            break;
        case 'T':
            p.truncate = true;
            break;
        case 't':
            shared.title = g.arg, shared.has_title = true;
            break;
        case 'c':
            shared.comment = g.arg;
            break;
        case 'o':
            shared.out_name = g.arg;
            break;
        case 'd': {
            // The sample rate is not known before start, so this parse, at an arbitrary rate, only
            // checks the syntax and drops the result. The text itself is kept, and start parses it
            // again at the real rate. Trailing characters after a valid time are refused.
            uint64_t dummy;
            char const *end = zfi_parsesamples(100000, g.arg, &dummy, 't');
            if (!end || *end)
                return fail();
            zfi_free(p.duration_text);
            p.duration_text = zfi_strdup(g.arg);
            break;
        }
        case 'S': {
            // Checked for syntax only, as with -d; start resolves the position against the real
            // rate and length.
            char const *end = zfi_parseposition(0, g.arg, nullptr, 0, 0, '=');
            if (!end || *end)
                return fail();
            zfi_free(p.start_text);
            p.start_text = zfi_strdup(g.arg);
            break;
        }
        default:
            zfi::fail(effp, "invalid option `-%c'", g.opt);
            return fail();
        }
        if (!ok)
            return fail();
    }
    // Any two of the three determine the third in start, so giving all of them could contradict.
    if (p.x_size0 && p.pixels_per_sec && p.duration_text) {
        spectrogram_kill(effp);
        return zfi::fail(effp, "only two of -x, -X, -d may be given");
    }
    if (p.y_size && p.Y_size) {
        spectrogram_kill(effp);
        return zfi::fail(effp, "only one of -y, -Y may be given");
    }
    // Negated so that it can simply be added to a level. With -Z -20 the stored gain is 20, a
    // level of -20 dBFS becomes 0, and 0 is where the top colour begins.
    p.gain = -p.gain;
    --p.perm;
    // Two colours are added to the -q steps: one for everything below the range and one for
    // everything at or above its top. The default 249 gives 251, and with the four fixed colours
    // 255 palette entries, which fits 8-bit pixels.
    p.spectrum_points += 2;
    // The ramp of spectrogram_alt_colour is defined for 0 to 168, so more than 169 colours would
    // only repeat entries.
    if (p.alt_palette)
        p.spectrum_points = std::min(p.spectrum_points, 169);
    // Standard output can serve one user only, so it is claimed here, before the run starts, and a
    // second claimant is turned away with the first one's name.
    if (shared.out_name == "-") {
        zef_globals_t *globals = zef_get_globals();
        if (globals->stdout_user) {
            spectrogram_kill(effp);
            return zfi::fail(effp, "stdout already in use by `%s'", globals->stdout_user);
        }
        globals->stdout_user = effp->handler.name;
        p.to_stdout = true;
    }
    // Catches arguments left over after the options, and the window name that was let through
    // above.
    if (g.ind != argc || p.window_kind == INT_MAX)
        return fail();
    return ZEF_SUCCESS;
}

// Shapes the window over the part of the buffer that holds signal: indexes
// e .. dft_size for e >= 0, 0 .. dft_size + e for e < 0 (one point more than
// the signal, so that a full window is the periodic form). Returns the sum.
double spectrogram_make_window(spectrogram_priv &p, int e)
{
    double *w = p.state->window;
    int const n = p.dft_size;
    // A partial window leaves some points untouched, and the transform multiplies the whole buffer
    // by the window, so the rest must be zero. For e = 0 the next fill covers all n + 1 points
    // anyway.
    if (e != 0)
        std::fill_n(w, n + 1, 0.0);
    int const begin = e >= 0 ? e : 0;
    int const m = e >= 0 ? n - e + 1 : n + e + 1;
    double *h = w + begin;
    std::fill_n(h, m, 1.0);
    // The gain is already negated, so this is the depth below full scale of the lowest level
    // shown: -z 120 -Z -20 gives 140 dB. Kaiser and Dolph take their side-lobe attenuation from
    // it; with -W 0 and a range of 120, Kaiser is asked for 132 dB and Dolph for 126.6.
    double const range = p.dB_range + p.gain;
    switch (p.window_kind) {
    case HANN:
        zfi_apply_hann(h, m);
        break;
    case HAMMING:
        zfi_apply_hamming(h, m);
        break;
    case BARTLETT:
        zfi_apply_bartlett(h, m);
        break;
    case KAISER:
        zfi_apply_kaiser(h, m, zfi_kaiser_beta(range * (p.window_adjust / 50 + 1.1), 0.1));
        break;
    case DOLPH:
        zfi_apply_dolph(h, m, range * (p.window_adjust / 50 + 1.005) + 6);
        break;
    default:
        break;
    }
    double sum = 0;
    for (int i = 0; i < n; ++i)
        sum += w[i];
    // Makes a full window sum to 2, so that a full-scale sine centred on a row has power 1, which
    // is 0 dB. The squared factor fades columns at the ends of the signal: with half the buffer
    // filled it is 0.25, about 12 dB down.
    double const scale = 2 / sum * std::pow(static_cast<double>(m - 1) / n, 2);
    for (int i = 0; i < n; ++i)
        w[i] *= scale;
    // The sum is taken before scaling; start uses it as the window's effective length in samples.
    return sum;
}

// The path names an existing regular file that this process has open for
// reading (an input of the run).
bool spectrogram_is_open_input(char const *name)
{
    struct stat target;
    if (stat(name, &target) != 0 || !S_ISREG(target.st_mode))
        return false;
    // Relies on the Linux listing of this process's open descriptors. Where it can't be opened the
    // answer is no, and the run goes ahead unchecked.
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return false;
    bool found = false;
    // Reading the directory opens a descriptor of its own, which would otherwise be listed among
    // the others.
    int const own = dirfd(dir);
    while (dirent const *entry = readdir(dir)) {
        char *end;
        long const fd = std::strtol(entry->d_name, &end, 10);
        if (*end || end == entry->d_name || fd == own)
            continue;
        struct stat st;
        int const flags = fcntl(static_cast<int>(fd), F_GETFL);
        // Files are compared by device and inode, not by name, so another spelling of the path, a
        // hard link or a symbolic link to an input is found as well. Descriptors open only for
        // writing do not count.
        if (flags != -1 && (flags & O_ACCMODE) != O_WRONLY &&
            fstat(static_cast<int>(fd), &st) == 0 && st.st_dev == target.st_dev &&
            st.st_ino == target.st_ino) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

int spectrogram_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<spectrogram_priv>(effp);
    double const rate = effp->in_signal.rate;
    unsigned const channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
    uint64_t const length = effp->in_signal.length;
    // Work on shared data and messages to the user are done by instance 0 alone, so they happen
    // once and not once per channel.
    bool const first = effp->flow == 0;
    // Cleared first so that the returns on error below leave no state, which spectrogram_end takes
    // as nothing to draw.
    p.state = nullptr;

    char const *out_name = p.shared->out_name.c_str();
    // The output is not opened until the end of the run, when opening it for writing would empty
    // an input of the same name, so the clash is refused now.
    if (first && !p.to_stdout && spectrogram_is_open_input(out_name))
        return zfi::fail(effp, "can't write `%s': it is one of the inputs", out_name);

    double duration = 0, start = 0;
    if (p.duration_text) {
        uint64_t samples;
        zfi_parsesamples(rate, p.duration_text, &samples, 't');
        duration = static_cast<double>(samples) / rate;
    }
    p.skip = 0;
    if (p.start_text) {
        // The signal length counts the samples of all channels together, while a position counts
        // them per channel.
        uint64_t const frames = length == ZEF_UNKNOWN_LEN ? ZEF_UNKNOWN_LEN : length / channels;
        uint64_t position;
        char const *end = zfi_parseposition(rate, p.start_text, &position, 0, frames, '=');
        if (!end || position == ZEF_UNKNOWN_LEN)
            return zfi::fail(effp, "-S option: audio length is unknown");
        p.skip = position;
        start = static_cast<double>(position) / rate;
    }

    // Two of pixels per second, width and duration give the third.
    double X = p.pixels_per_sec, x = p.x_size0, d = duration;
    // Each pass fills in what the values known so far allow. With no options and an 8 s input: x
    // becomes 800, then d becomes 8, then X becomes 800 / 8 = 100. With unknown length and no
    // options, x becomes 800 and the last branch sets X to 100.
    for (bool changed = true; changed;) {
        changed = false;
        if (!X && !x) {
            x = 800;
            changed = true;
        }
        if (!X && x && d) {
            X = std::min(5000.0, x / d);
            changed = true;
        } else if (!d && length != ZEF_UNKNOWN_LEN && length) {
            d = static_cast<double>(length) / (channels * rate) - start;
            // A -S position at or past the end would leave no time to draw; one second is assumed
            // so that the division by d stays valid.
            if (d <= 0)
                d = 1;
            changed = true;
        } else if (X && !x) {
            x = d ? std::min(200000.0, std::floor(X * d + 0.5)) : 800;
            changed = true;
        } else if (!X && x && !d) {
            X = 100;
            changed = true;
        }
    }
    p.x_size = static_cast<int>(x);
    p.pixels_per_sec = X;

    if (p.y_size) {
        // Chosen so that rows comes out as exactly y_size: 257 gives 512 and 257 rows. Only
        // heights of 1 + 2^n lead to a power of two and so to the fast transform.
        p.dft_size = 2 * (p.y_size - 1);
    } else {
        // Each channel's share of the total height, less 2. By default one channel gets 548, which
        // doubles up to 1024 and 513 rows; two channels get 273 each, giving 512 and 257 rows. The
        // smallest result is 128, or 65 rows, however many channels there are.
        int const y = std::max(32, (p.Y_size ? p.Y_size : 550) / static_cast<int>(channels) - 2);
        p.dft_size = 128;
        while (y >= 128 && p.dft_size <= y)
            p.dft_size <<= 1;
    }
    p.rows = p.dft_size / 2 + 1;
    // A power of two has a single bit set, so clearing its lowest bit leaves zero.
    bool const power_of_two = !(p.dft_size & (p.dft_size - 1));
    if (first && !power_of_two) {
        // Every channel has the same transform length, so one table serves them all. It must be
        // complete before any instance analyses its first step.
        std::vector<double> &table = p.shared->slow_table;
        table.resize(static_cast<size_t>(p.rows) * p.dft_size * 2);
        for (int k = 0; k < p.rows; ++k)
            for (int i = 0; i < p.dft_size; ++i) {
                double const a = 2 * M_PI * k * i / p.dft_size;
                table[(static_cast<size_t>(k) * p.dft_size + i) * 2] = std::cos(a);
                table[(static_cast<size_t>(k) * p.dft_size + i) * 2 + 1] = std::sin(a);
            }
    } else if (first) {
        double dummy[max_dft] = {};
        zfi_safe_rdft(p.dft_size, 1, dummy);
    }
    zfi::debug(effp, "duration=%g x_size=%i pixels_per_sec=%g dft_size=%i", d, p.x_size,
               p.pixels_per_sec, p.dft_size);

    auto state = std::make_unique<spectrogram_state>();
    p.state = state.get();
    std::fill_n(p.state->buf, max_dft, 0.0);
    std::fill_n(p.state->magnitudes, max_dft / 2 + 1, 0.0);
    // The buffer holds nothing but padding at this point; end falls by one for each sample read
    // into it.
    p.end = p.dft_size;
    p.end_min = 0;
    p.last_end = 0;
    double const window_sum = spectrogram_make_window(p, 0);
    zfi::debug(effp, "window_density=%g", window_sum / p.dft_size);

    // The spacing at which neighbouring windows overlap suitably. For a Hann window of 1024 the
    // sum is 512, so half of each window overlaps; with -s it is sqrt(1024 x 512), about 724,
    // giving fewer transforms.
    double const effective = p.slack_overlap ? std::sqrt(p.dft_size * window_sum) : window_sum;
    // At least one sample a column, whatever -X asks for.
    int const per_column = std::max(1, static_cast<int>(rate / p.pixels_per_sec));
    int const span = std::max(1, static_cast<int>(effective + 0.5));
    // Rounded up, so that a step never exceeds span. Two channels at 44100 Hz and 100 pixels/s:
    // per_column 441 and span 256 give n = 2, step_size 221 and block_steps 2. A column then
    // covers 442 samples, and the actual rate is reported as 99.77 pixels/s.
    int const n = (per_column + span - 1) / span;
    p.step_size = std::max(1, static_cast<int>(static_cast<double>(per_column) / n + 0.5));
    p.block_steps =
        std::max(1, static_cast<int>(static_cast<double>(per_column) / p.step_size + 0.5));
    p.block_norm = 1.0 / p.block_steps;
    double const actual = rate / p.step_size / p.block_steps;
    if (first && actual != p.pixels_per_sec)
        zfi::report(effp, "actual pixels/s = %g", actual);
    zfi::debug(effp, "step_size=%i block_steps=%i", p.step_size, p.block_steps);

    // Only a starting point for the maximum that is logged at the end; drawing does not use it.
    p.max = -p.dB_range;
    // Centres the first transform on the first step by leaving (dft_size - step_size) / 2 zeros in
    // front of the signal. With 1024 and 441, read starts at -291, so the first sample goes to
    // index 292 and the first transform needs 732 samples.
    p.read = (p.step_size - p.dft_size) / 2;
    p.block_num = p.cols = 0;
    p.truncated = false;
    // From here the raw pointer in the instance owns the state, and spectrogram_free_state deletes
    // it at stop.
    state.release();
    return ZEF_SUCCESS;
}

// Closes the current column by turning its summed power into rows dB values appended to levels. It
// returns ZEF_EOF only when the picture is full and -T was given.
int spectrogram_column(zef_effect_t *effp)
{
    auto &p = zfi::priv<spectrogram_priv>(effp);
    // Reached when a column beyond the last is complete, so a signal that just fills the picture
    // does not count as truncated. Without -T the audio keeps flowing and only the analysis stops.
    if (p.cols == p.x_size) {
        p.truncated = true;
        if (effp->flow == 0)
            zfi::report(effp, "PNG truncated at %g seconds",
                        static_cast<double>(p.block_steps) * p.step_size * p.cols /
                            effp->in_signal.rate);
        return p.truncate ? ZEF_EOF : ZEF_SUCCESS;
    }
    ++p.cols;
    std::vector<float> &levels = p.state->levels;
    for (int k = 0; k < p.rows; ++k) {
        // The magnitudes are powers, hence 10 and not 20. Digital silence gives the logarithm of
        // zero, minus infinity, which is stored as it is and later drawn in the lowest colour.
        double const v = 10 * std::log10(p.state->magnitudes[k] * p.block_norm);
        levels.push_back(static_cast<float>(v + p.gain));
        // Taken without the gain, so the logged maximum is the signal's own.
        p.max = std::max(p.max, v);
        p.state->magnitudes[k] = 0;
    }
    p.block_num = 0;
    return ZEF_SUCCESS;
}

// Adds the power of one windowed transform to magnitudes. It works on a copy because most of buf
// is used again by the next, overlapping transform.
void spectrogram_transform(spectrogram_priv &p, spectrogram_shared const &shared)
{
    spectrogram_state &s = *p.state;
    int const n = p.dft_size;
    for (int i = 0; i < n; ++i)
        s.dft_buf[i] = s.buf[i] * s.window[i];
    if (!(n & (n - 1))) {
        zfi_safe_rdft(n, 1, s.dft_buf);
        // The transform is packed in place: element 0 is DC, element 1 is the highest frequency,
        // both purely real, and the others are (real, imaginary) pairs from index 2 on.
        s.magnitudes[0] += s.dft_buf[0] * s.dft_buf[0];
        for (int k = 1; k < n / 2; ++k)
            s.magnitudes[k] +=
                s.dft_buf[2 * k] * s.dft_buf[2 * k] + s.dft_buf[2 * k + 1] * s.dft_buf[2 * k + 1];
        s.magnitudes[n / 2] += s.dft_buf[1] * s.dft_buf[1];
        return;
    }
    for (int k = 0; k < p.rows; ++k) {
        double const *t = shared.slow_table.data() + static_cast<size_t>(k) * n * 2;
        // Eight independent partial sums let the additions go side by side. The loop further down
        // takes what is left: 126 samples make 15 rounds of eight and then 6 more.
        double re[8] = {}, im[8] = {};
        int i = 0;
        for (; i + 8 <= n; i += 8)
            for (int j = 0; j < 8; ++j) {
                re[j] += s.dft_buf[i + j] * t[(i + j) * 2];
                im[j] += s.dft_buf[i + j] * t[(i + j) * 2 + 1];
            }
        double r = 0, m = 0;
        for (int j = 0; j < 8; ++j)
            r += re[j], m += im[j];
        for (; i < n; ++i) {
            r += s.dft_buf[i] * t[i * 2];
            m += s.dft_buf[i] * t[i * 2 + 1];
        }
        // Only the power is kept, so the sign convention of the imaginary part does not matter.
        s.magnitudes[k] += r * r + m * m;
    }
}

// Analyses len samples; ZEF_EOF when -T ends the run.
int spectrogram_analyse(zef_effect_t *effp, zef_sample_t const *in, size_t len)
{
    auto &p = zfi::priv<spectrogram_priv>(effp);
    spectrogram_state &s = *p.state;
    size_t pos = 0;
    // The -S offset may span many calls. Each uses up what it can, and the call in which it
    // reaches zero analyses the rest of its samples.
    if (p.skip) {
        size_t const k = static_cast<size_t>(std::min<uint64_t>(p.skip, len));
        p.skip -= k;
        pos = k;
        if (p.skip)
            return ZEF_SUCCESS;
    }
    while (!p.truncated) {
        // The shift waits until a step is complete and another is wanted. It keeps the newest
        // dft_size - step_size samples at the front for the overlap and frees the tail for the
        // next step.
        if (p.read == p.step_size) {
            std::memmove(s.buf, s.buf + p.step_size, (p.dft_size - p.step_size) * sizeof *s.buf);
            p.read = 0;
        }
        // New samples go into the last step_size places, or before them while read is negative at
        // the start. The factor is 2^-31, bringing full-scale samples to -1 .. 1.
        for (; p.read < p.step_size && pos < len; ++p.read, ++pos, --p.end)
            s.buf[p.dft_size - p.step_size + p.read] = in[pos] * (1.0 / 2147483648.0);
        // The block ran out in mid-step; read and buf keep the place for the next call, so results
        // do not depend on how the audio is cut into blocks.
        if (p.read != p.step_size)
            return ZEF_SUCCESS;
        // Without this bound end would go on falling after the front padding has left the buffer.
        // The bound is 0 during the run, meaning a full window, and -dft_size in drain, where the
        // tail is padding.
        p.end = std::max(p.end, p.end_min);
        // Remade only while padding enters or leaves the buffer; start made the full window, which
        // matches the initial last_end of 0.
        if (p.end != p.last_end)
            spectrogram_make_window(p, p.last_end = p.end);
        spectrogram_transform(p, *p.shared);
        if (++p.block_num == p.block_steps && spectrogram_column(effp) == ZEF_EOF)
            return ZEF_EOF;
    }
    return ZEF_SUCCESS;
}

int spectrogram_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf,
                     size_t *isamp, size_t *osamp) noexcept
{
    size_t const n = std::min(*isamp, *osamp);
    // The audio is copied before it is analysed, so the block is passed on whole even when -T ends
    // the run with it.
    std::memcpy(obuf, ibuf, n * sizeof *obuf);
    *isamp = *osamp = n;
    return spectrogram_analyse(effp, ibuf, n);
}

// Feeds zeros so that the last samples reach the middle of a transform, then closes a column that
// is only partly summed. No audio is held back, so none is output.
int spectrogram_drain(zef_effect_t *effp, zef_sample_t *, size_t *osamp) noexcept
{
    auto &p = zfi::priv<spectrogram_priv>(effp);
    *osamp = 0;
    if (p.truncated)
        return ZEF_SUCCESS;
    int count = (p.dft_size - p.step_size) / 2;
    // The samples that would be left over after the last whole step. With 1024 and 441, count is
    // 291: read = 100 gives r = 391, so 50 zeros are added to complete that step, while read = 200
    // gives 50, which is dropped. read never goes below -count, so the remainder is not negative.
    int const r = (count + p.read) % p.step_size;
    if (r >= p.step_size / 2)
        count += p.step_size - r;
    zfi::debug(effp, "cols=%i left=%i end=%i", p.cols, p.read, p.end);
    // From now on end counts the zeros behind the signal as a negative number, and the lower bound
    // lets the window shrink from its far side.
    p.end = 0;
    p.end_min = -p.dft_size;
    // count < dft_size: half a transform, rounded to the nearest step.
    static zef_sample_t const zeros[max_dft] = {};
    if (spectrogram_analyse(effp, zeros, static_cast<size_t>(std::clamp(count, 0, max_dft))) ==
            ZEF_SUCCESS &&
        !p.truncated && p.block_num) {
        // The last column may hold fewer transforms than the others, so its average is taken over
        // those it has: one of two changes the factor from 1/2 to 1.
        p.block_norm *= static_cast<double>(p.block_steps) / p.block_num;
        spectrogram_column(effp);
    }
    zfi::debug(effp, "flushed cols=%i left=%i end=%i", p.cols, p.read, p.end);
    return ZEF_SUCCESS;
}

// ---- The picture ----------------------------------------------------------

enum { BACKGROUND, TEXT, LABELS, LINES, LEVELS };

// A smooth ramp from black through blue, purple, red and orange to a pale
// yellow-white, by straight lines between these points.
void spectrogram_alt_colour(int k, unsigned char rgb[3])
{
    struct point {
        int k;
        int r, g, b;
    };
    static point const points[] = {
        {0, 0x00, 0x00, 0x00},   {1, 0x00, 0x00, 0x03},   {2, 0x00, 0x01, 0x05},
        {30, 0x10, 0x04, 0x50},  {60, 0x58, 0x06, 0x88},  {90, 0xB0, 0x14, 0x70},
        {115, 0xE8, 0x40, 0x30}, {140, 0xFA, 0xA0, 0x20}, {167, 0xF2, 0xFF, 0xE8},
        {168, 0xF2, 0xFF, 0xEB},
    };
    size_t i = 1;
    // Finds the first point at or beyond k and stays on the last pair, so k is expected within 0
    // to 168. For k = 45 the points are 30 and 60 and t is 0.5, giving red 52, green 5 and blue
    // 108.
    while (i + 1 < std::size(points) && points[i].k < k)
        ++i;
    point const &a = points[i - 1], &b = points[i];
    double const t = b.k == a.k ? 0 : static_cast<double>(k - a.k) / (b.k - a.k);
    rgb[0] = static_cast<unsigned char>(std::lround(a.r + (b.r - a.r) * t));
    rgb[1] = static_cast<unsigned char>(std::lround(a.g + (b.g - a.g) * t));
    rgb[2] = static_cast<unsigned char>(std::lround(a.b + (b.b - a.b) * t));
}

// Four fixed colours come first, then P level colours from quiet to loud, in the order that
// spectrogram_colour numbers them.
std::vector<png_color> spectrogram_palette(spectrogram_priv const &p)
{
    int const P = p.spectrum_points;
    std::vector<png_color> pal(static_cast<size_t>(P + 4));
    auto set = [&](int i, unsigned rgb) {
        pal[i] = {static_cast<png_byte>(rgb >> 16), static_cast<png_byte>(rgb >> 8),
                  static_cast<png_byte>(rgb)};
    };
    if (p.light_background) {
        set(BACKGROUND, p.monochrome ? 0xDFDFDF : 0xDDD8D0);
        set(TEXT, 0x000000);
        set(LABELS, 0x3F3F3F);
        set(LINES, 0x3F3F3F);
    } else {
        set(BACKGROUND, 0x000000);
        set(TEXT, 0xFFFFFF);
        set(LABELS, 0xBFBFBF);
        set(LINES, 0x7F7F7F);
    }
    // For -h: one row per colour component, one column per seventh of the scale. The numbers pick
    // the curve in the switch below: 0 stays at zero, 1 at full, 2 rises as a sine, 3 falls as a
    // cosine, 4 rises and 5 falls in a straight line.
    static int const states[3][7] = {
        {4, 5, 0, 0, 2, 1, 1}, {0, 0, 2, 1, 1, 3, 2}, {4, 1, 1, 3, 0, 0, 2}};
    for (int i = 0; i < P; ++i) {
        double const x = P > 1 ? static_cast<double>(i) / (P - 1) : 0;
        double c[3];
        // On a light background the ramp is laid down backwards, so the quietest level gets the
        // bright end.
        int const at = LEVELS + (p.light_background ? P - 1 - i : i);
        if (p.monochrome) {
            c[0] = c[1] = c[2] = x;
            if (p.high_colour) {
                // Holds the chosen components at zero for the lower 40 % and then lets them climb
                // to 1. The dark and middle levels thus take a hue and the loudest is white.
                // Permutations 1 to 3 delay two components, 4 to 6 only one.
                double const v = x < 0.4 ? 0 : (x - 0.4) * 1.6666666666666667;
                c[(p.perm + 1) % 3] = v;
                if (p.perm < 3)
                    c[(p.perm + 2) % 3] = v;
            }
            pal[at] = {static_cast<png_byte>(std::floor(c[0] * 255 + 0.5)),
                       static_cast<png_byte>(std::floor(c[1] * 255 + 0.5)),
                       static_cast<png_byte>(std::floor(c[2] * 255 + 0.5))};
            continue;
        }
        if (p.high_colour) {
            // At x = 1 the product is 7, which has no column; the limit keeps it in the last
            // segment with t = 1.
            int const s = std::min(6, static_cast<int>(7 * x));
            double const t = 7 * x - s;
            for (int k = 0; k < 3; ++k) {
                switch (states[k][s]) {
                case 0:
                    c[k] = 0;
                    break;
                case 1:
                    c[k] = 1;
                    break;
                case 2:
                    c[k] = std::sin(t * M_PI / 2);
                    break;
                case 3:
                    c[k] = std::cos(t * M_PI / 2);
                    break;
                case 4:
                    c[k] = t;
                    break;
                default:
                    c[k] = 1 - t;
                    break;
                }
            }
        } else if (p.alt_palette) {
            unsigned char rgb[3];
            spectrogram_alt_colour(static_cast<int>(168 * x + 0.5), rgb);
            for (int k = 0; k < 3; ++k)
                c[k] = rgb[k] / 255.0;
        } else {
            c[0] = x < 0.13 ? 0 : x < 0.73 ? std::sin((x - 0.13) / 0.6 * M_PI / 2) : 1;
            c[1] = x < 0.6 ? 0 : x < 0.91 ? std::sin((x - 0.6) / 0.31 * M_PI / 2) : 1;
            c[2] = x < 0.6 ? 0.5 * std::sin(x / 0.6 * M_PI) : x < 0.78 ? 0 : (x - 0.78) / 0.22;
        }
        int const q = p.perm;
        // Each value of q from 0 to 5 picks a different order of the three components: 012, 102,
        // 201, 021, 120, 210.
        double const r = c[q % 3], g = c[(q + 1 + q % 2) % 3], b = c[(q + 2 - q % 2) % 3];
        pal[at] = {static_cast<png_byte>(std::floor(r * 255 + 0.5)),
                   static_cast<png_byte>(std::floor(g * 255 + 0.5)),
                   static_cast<png_byte>(std::floor(b * 255 + 0.5))};
    }
    return pal;
}

int spectrogram_colour(spectrogram_priv const &p, double v)
{
    int const P = p.spectrum_points;
    double const R = p.dB_range;
    // Written as a negated comparison so that a NaN lands here too.
    if (!(v >= -R)) // below the range, or no energy at all
        return LEVELS;
    if (v >= 0)
        return P + 3;
    // Spreads the range over the P - 2 colours between the two extremes. With P = 251 and a range
    // of 120, -60 dB gives 249 x 0.5 + 1 = 125.5 and so entry 129; -120 dB gives 5, and a level
    // just under 0 gives 253, one below the top entry.
    return LEVELS + static_cast<int>((P - 2) * (v / R + 1) + 1);
}

// A picture of palette indexes with y growing upwards, as on the graph; the rows are put in PNG
// order only when written. font is borrowed and must outlive the drawing.
struct canvas {
    int width, height;
    std::vector<png_byte> pixels; // row 0 at the bottom
    unsigned char const *font;

    // Points outside the picture are dropped, so labels and ticks may run over the edge without
    // checks in the callers.
    void set(int x, int y, int colour)
    {
        if (x >= 0 && x < width && y >= 0 && y < height)
            pixels[static_cast<size_t>(y) * width + x] = static_cast<png_byte>(colour);
    }
    // Printable ASCII maps to 0 to 94 and everything else to the last glyph, 95, so the font needs
    // 96 glyphs of 12 bytes. Text in UTF-8 shows one such glyph for each byte of a longer
    // character.
    static int glyph(char c)
    {
        auto const u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7F ? u - 0x20 : 95;
    }
    // Each glyph is 12 rows of one byte, with the leftmost pixel in the top bit. Characters sit 6
    // pixels apart and are 5 wide; y grows upwards, so the rows go down from top.
    void text(std::string const &s, int left, int top, int colour)
    {
        for (size_t i = 0; i < s.size(); ++i) {
            unsigned char const *g = font + glyph(s[i]) * 12;
            for (int r = 0; r < 12; ++r)
                for (int b = 0; b < 5; ++b)
                    if (g[r] & (0x80 >> b))
                        set(left + static_cast<int>(i) * 6 + b, top - r, colour);
        }
    }
    // Reading upwards: glyph rows run along x from x0, characters up from y0.
    void text_up(std::string const &s, int x0, int y0, int colour)
    {
        for (size_t i = 0; i < s.size(); ++i) {
            unsigned char const *g = font + glyph(s[i]) * 12;
            for (int r = 0; r < 12; ++r)
                for (int b = 0; b < 5; ++b)
                    if (g[r] & (0x80 >> b))
                        set(x0 + r, y0 + static_cast<int>(i) * 6 + b, colour);
        }
    }
};

std::string spectrogram_format(char const *fmt, double v)
{
    char text[64];
    std::snprintf(text, sizeof text, fmt, v);
    return text;
}

// Tick spacing for at most c labels over 0..x: the step and the maximum in
// tenths of the prefixed unit, and the prefix ("" for none).
void spectrogram_axis(double c, double x, int &step, double &max, std::string &prefix)
{
    double const l = 10 * x;
    prefix.clear();
    // No room for a label, as when a time axis has fewer than 27 columns. The step is about the
    // whole length, leaving the ticks at the two ends.
    if (c <= 0) {
        step = std::max(1, static_cast<int>(std::lround(l)));
        max = l;
        return;
    }
    double best = HUGE_VAL;
    int best_exp = 0;
    static int const ratios[] = {5, 2, 1};
    // Steps are 1, 2 or 5 times a power of ten, the smallest that keeps to c labels. For 22050 Hz
    // and c = 28, l / c is 7875 and the candidates are 20000, 50000 and 10000. The last wins,
    // giving prefix k, step 10 and max 220.5: a tick each 1 kHz up to 22.05.
    for (int r : ratios) {
        int const power = static_cast<int>(std::ceil(std::log10(r * l / c)));
        double const value = std::pow(10.0, power) / r;
        if (value < best) {
            best = value;
            best_exp = r == 1 ? power : power - 1; // 10^p / 2 = 5 x 10^(p-1)
        }
    }
    // Divides by three rounding downwards for negative exponents too, so -1 gives -1 and the
    // scaled step stays a whole number.
    int const m = best_exp >= 0 ? best_exp / 3 : -((-best_exp + 2) / 3);
    double const scale = std::pow(10.0, -3 * m);
    // Indexed by m + 4; the dash stands at m = 0, where no prefix is used.
    static char const prefixes[] = "pnum-kMGTPE";
    if (m != 0 && m + 4 >= 0 && m + 4 < 11)
        prefix = std::string(1, prefixes[m + 4]);
    step = std::max(1, static_cast<int>(std::floor(scale * best + 0.5)));
    max = scale * l;
}

struct png_error_record {
    char text[256];
    std::jmp_buf jump;
};

// libpng requires that an error handler does not return. The text is copied into the caller's
// record first, as the message need not outlive the jump.
void spectrogram_png_error(png_structp png, png_const_charp message)
{
    auto *record = static_cast<png_error_record *>(png_get_error_ptr(png));
    std::snprintf(record->text, sizeof record->text, "%s", message);
    std::longjmp(record->jump, 1);
}

void spectrogram_png_warning(png_structp, png_const_charp) {}

// Writes the picture; false with the reason in error on a libpng error. Only
// plain data lives in this frame, as libpng's errors jump out of it.
bool spectrogram_write_png(FILE *file, canvas const &cv, png_color const *palette, int palette_size,
                           png_error_record &error)
{
    std::vector<png_bytep> rows(static_cast<size_t>(cv.height));
    // PNG stores the top row first, while the canvas keeps the bottom row first, so the pointers
    // run backwards and no pixel is moved.
    for (int i = 0; i < cv.height; ++i)
        rows[static_cast<size_t>(i)] = const_cast<png_bytep>(
            cv.pixels.data() + static_cast<size_t>(cv.height - 1 - i) * cv.width);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, spectrogram_png_error,
                                              spectrogram_png_warning);
    if (!png) {
        std::snprintf(error.text, sizeof error.text, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(error.text, sizeof error.text, "out of memory");
        return false;
    }
    // A libpng error in the calls below comes back here with the record filled in. The jump target
    // has to be set before the first of them.
    if (setjmp(error.jump)) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_PLTE(png, info, palette, palette_size);
    png_set_IHDR(png, info, static_cast<png_uint_32>(cv.width), static_cast<png_uint_32>(cv.height),
                 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Lays out the strips, then axes, title, comment, time and frequency scales and the colour key. It
// reads the levels of every channel, so all states must still exist.
void spectrogram_draw(zef_effect_t *effp, canvas &cv)
{
    auto const &p = zfi::priv<spectrogram_priv>(effp);
    int const N = static_cast<int>(effp->flows);
    int const rows = p.rows, cols = p.cols;
    // One spare line separates neighbouring strips; with axes it holds their shared border.
    int const H = N * (rows + 1) - 1;
    double const rate = effp->in_signal.rate;
    bool const raw = p.raw;
    cv.width = raw ? cols : cols + 144;
    spectrogram_shared const &shared = *p.shared;
    cv.height = raw ? H : H + 78 + (shared.has_title ? 20 : 0);
    cv.pixels.assign(static_cast<size_t>(cv.width) * cv.height, BACKGROUND);
    // Margins of 58 pixels on the left and 48 below leave 86 on the right for frequency labels and
    // the key, and 30 above, or 50 with a title.
    int const x0 = raw ? 0 : 58, base0 = raw ? 0 : 48;
    for (int k = 0; k < N; ++k) {
        // The instances of all channels lie next to each other in memory, beginning with this one.
        auto const &q = zfi::priv<spectrogram_priv>(effp + k);
        // Channel 0 is drawn on top, and y grows upwards, so the first channel gets the highest
        // base.
        int const base = base0 + (rows + 1) * (N - 1 - k);
        std::vector<float> const &levels = q.state->levels;
        int const cols_k = std::min(cols, q.cols);
        for (int c = 0; c < cols_k; ++c)
            for (int r = 0; r < rows; ++r)
                cv.set(x0 + c, base + r,
                       spectrogram_colour(p, levels[static_cast<size_t>(c) * rows + r]));
    }
    if (raw)
        return;
    int const width = cv.width, height = cv.height;
    // With axes the first pixel of a tick lies on the axis line, so three leave two visible, as
    // many as without axes.
    int const L = p.no_axes ? 2 : 3;
    if (!p.no_axes)
        for (int k = 0; k < N; ++k) {
            int const base = 48 + (rows + 1) * (N - 1 - k);
            for (int r = 0; r < rows; ++r) {
                cv.set(57, base + r, LINES);
                cv.set(58 + cols, base + r, LINES);
            }
            for (int x = 57; x <= 58 + cols; ++x) {
                cv.set(x, base - 1, LINES);
                cv.set(x, base + rows, LINES);
            }
        }
    // A title or comment wider than the picture is left out altogether rather than cut.
    int const title_width = 6 * static_cast<int>(shared.title.size());
    if (shared.has_title && title_width <= width)
        cv.text(shared.title, (width - title_width) / 2, height - 12, TEXT);
    if (6 * static_cast<int>(shared.comment.size()) <= width)
        cv.text(shared.comment, 1, 12, TEXT);

    auto centred = [&](std::string const &s, int x, int top, int colour) {
        cv.text(s, x - (6 * static_cast<int>(s.size()) - 1) / 2, top, colour);
    };
    int step;
    double max;
    std::string prefix;

    // Time.
    spectrogram_axis(cols / 27, static_cast<double>(p.block_steps) * p.step_size * cols / rate,
                     step, max, prefix);
    for (int v = 0; v <= max; v += step) {
        // v and max are in tenths of the unit. Zero is handled apart, since max itself can be
        // zero.
        int const offset = v ? static_cast<int>(std::floor(cols * v / max + 0.5)) : 0;
        for (int i = 0; i < L; ++i) {
            cv.set(57 + offset, 47 - i, LINES);
            cv.set(57 + offset, H + 48 + i, LINES);
        }
        // With a tick every half unit only whole units are labelled.
        if (step == 5 && v % 10)
            continue;
        std::string const label = spectrogram_format("%g", v / 10.0);
        centred(label, 58 + offset, 42, LABELS);
        centred(label, 58 + offset, H + 62, LABELS);
    }
    std::string title = "Time (" + prefix + "s)";
    cv.text(title, (cols - 6 * static_cast<int>(title.size())) / 2 + 58, 24, TEXT);

    // Frequency.
    spectrogram_axis((rows - 1) / 18, rate / 2, step, max, prefix);
    for (int k = 0; k < N; ++k) {
        int const base = 48 + (rows + 1) * (N - 1 - k);
        for (int v = 0; v <= max; v += step) {
            int const offset = v ? static_cast<int>(std::floor((rows - 1) * v / max + 0.5)) : 0;
            for (int i = 0; i < L; ++i) {
                cv.set(58 + cols + i, base + offset, LINES);
                cv.set(57 - i, base + offset, LINES);
            }
            if (step == 5 && v % 10)
                continue;
            // The DC label of an upper strip would run into the top labels of the strip beneath,
            // so only the lowest strip has it.
            if (v == 0 && k != N - 1)
                continue;
            // Padded to five characters so that the numbers left of the strip end at the same
            // column.
            std::string const left = v ? spectrogram_format("%5g", v / 10.0) : "   DC";
            std::string const right = v ? spectrogram_format("%g", v / 10.0) : "DC";
            cv.text(left, 24, base + offset + 5, LABELS);
            cv.text(right, cols + 64, base + offset + 5, LABELS);
        }
    }
    title = "Frequency (" + prefix + "Hz)";
    cv.text_up(title, 10, (H - 6 * static_cast<int>(title.size())) / 2 + 48, TEXT);

    // Colour key.
    int const K = std::min(H, 400);
    int const key_base = (H - K) / 2 + 48;
    for (int j = 0; j < K; ++j) {
        // Runs from -dB_range at the bottom to 0 at the top, in the same gain-adjusted levels as
        // the picture, so the key shows exactly its colours.
        double const level = K > 1 ? (static_cast<double>(j) / (K - 1) - 1) * p.dB_range : 0;
        int const colour = spectrogram_colour(p, level);
        for (int x = width - 49; x <= width - 36; ++x)
            cv.set(x, key_base + j, colour);
    }
    cv.text("dBFS", width - 43, (H - K) / 2 + 35, TEXT);
    // Labels need about 14 pixels each. A range of 120 dB over 400 pixels gives a step of 10 dB;
    // over 65 pixels, 12 x 14 / 64 rounds up to 3 and the step is 30 dB.
    int const key_step =
        10 * static_cast<int>(std::ceil(p.dB_range / 10.0 * 14 / std::max(1, K - 1)));
    for (int l = 0; l <= p.dB_range; l += std::max(1, key_step)) {
        char text[16];
        // Takes the gain back out so that the label is in true dBFS: with -Z -20 the top reads
        // -20.
        std::snprintf(text, sizeof text, "%+i", l - p.dB_range - p.gain);
        int const offset =
            static_cast<int>(std::floor(static_cast<double>(l) / p.dB_range * (K - 1) + 0.5));
        cv.text(text, width - 34, (H - K) / 2 + 53 + offset, LABELS);
    }
}

void spectrogram_free_state(spectrogram_priv &p)
{
    delete p.state;
    p.state = nullptr;
}

// Instance 0 draws, writes and frees its own state; the others only free theirs. Instance 0 must
// therefore be stopped first, while the other channels' levels are still there. Trouble with the
// file is reported, but the result is ZEF_SUCCESS all the same.
int spectrogram_end(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<spectrogram_priv>(effp);
    if (effp->flow != 0 || !p.state) {
        spectrogram_free_state(p);
        return ZEF_SUCCESS;
    }
    zfi::debug(effp, "signal-max=%g", p.max);
    char const *out_name = p.shared->out_name.c_str();
    char const *name = p.to_stdout ? "standard output" : out_name;
    if (p.cols == 0) {
        zfi::warn(effp, "no audio was analysed: `%s' not written", name);
        spectrogram_free_state(p);
        return ZEF_SUCCESS;
    }
    canvas cv{};
    std::vector<unsigned char> font(zfi_spectrogram_font_size);
    // Goes in as the room in the buffer and comes back as the number of bytes unpacked, which is
    // why both it and the return code are checked.
    uLongf font_size = zfi_spectrogram_font_size;
    int const inflated =
        uncompress(font.data(), &font_size, zfi_spectrogram_font_z, zfi_spectrogram_font_z_size);
    assert(inflated == Z_OK && font_size == zfi_spectrogram_font_size);
    (void)inflated;
    cv.font = font.data();
    spectrogram_draw(effp, cv);
    std::vector<png_color> const palette = spectrogram_palette(p);

    // Opened only when the picture is ready, so a run that analysed nothing leaves an existing
    // file alone.
    FILE *file = p.to_stdout ? stdout : std::fopen(out_name, "wb");
    if (!file) {
        zfi::fail(effp, "failed to create `%s': %s", out_name, std::strerror(errno));
        spectrogram_free_state(p);
        return ZEF_SUCCESS;
    }
    png_error_record error{};
    bool ok =
        spectrogram_write_png(file, cv, palette.data(), static_cast<int>(palette.size()), error);
    // Writes may still sit in the stream's buffer; flushing brings out errors such as a full disk,
    // also for standard output, which is not closed here.
    if (ok && std::fflush(file) != 0) {
        ok = false;
        std::snprintf(error.text, sizeof error.text, "%s", std::strerror(errno));
    }
    // The file is closed even after an earlier failure, as ok is tested last, and the first
    // error's text is kept.
    if (!p.to_stdout && std::fclose(file) != 0 && ok) {
        ok = false;
        std::snprintf(error.text, sizeof error.text, "%s", std::strerror(errno));
    }
    if (!ok) {
        // Takes away the incomplete picture; what went to standard output can't be recalled.
        if (!p.to_stdout)
            std::remove(out_name);
        zfi::fail(effp, "failed to write `%s': %s", name, error.text);
    }
    spectrogram_free_state(p);
    return ZEF_SUCCESS;
}

zef_effect_handler_t spectrogram_handler = {
    .name = "spectrogram",
    .flags = ZEF_EFF_KEEPS_VALUES,
    .getopts = spectrogram_getopts,
    .start = spectrogram_start,
    .flow = spectrogram_flow,
    .drain = spectrogram_drain,
    .stop = spectrogram_end,
    .kill = spectrogram_kill,
    .priv_size = sizeof(spectrogram_priv),
};

} // namespace

zef_effect_handler_t const *zfi_spectrogram_effect_fn(void)
{
    static char *usage;
    // The usage text is put together on the first call and kept for the life of the program.
    if (!spectrogram_handler.usage)
        spectrogram_handler.usage =
            zfi_usage_lines(&usage, spectrogram_usage_lines, std::size(spectrogram_usage_lines));
    return &spectrogram_handler;
}
