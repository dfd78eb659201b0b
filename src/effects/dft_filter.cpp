// dft_filter.cpp: one FFT overlap-save convolution engine (a handler without
// a name) and the five filter effects built on it: fir (taps from a file or
// the command line), firfit (a response through knots), hilbert, loudness
// (ISO 226 equal-loudness contours) and sinc (windowed-sinc high-, low-,
// band-pass and band-reject). Each effect designs its taps once in its
// first instance's start and hands them to the engine; every channel
// instance convolves with the same transform. Output is as long as the
// input and the filter's delay up to its peak is taken out.
#include "dsp.h"
#include "effects_i.h"
#include "rate_stages.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using zfi::rate::dft_filter;
using zfi::rate::shared_filters;

// ---- The engine -------------------------------------------------------------

struct dft_engine_state {
    zfi::rate::stage stage; // its queue is the input queue
    // Filtered samples wait here until a caller has room for them; engine_flow takes new input
    // only in a call that empties this queue.
    zfi::fifo output;
};

// Every filter effect's private area begins with this.
struct dft_filter_priv {
    // Input taken and output delivered so far. Their difference when the input ends is what
    // engine_drain still owes, and engine_drain sets samples_in to 0 to mark that the tail has
    // been made.
    uint64_t samples_in, samples_out;
    // Owned by this instance: engine_start allocates it and engine_stop deletes it. It is a raw
    // pointer because the record must stay trivially copyable.
    dft_engine_state *state;
    shared_filters filter;      // dft[0] is the filter
    shared_filters *filter_ptr; // the first instance's, shared by all
};
static_assert(std::is_trivially_copyable_v<dft_filter_priv>);

// Fills the record from n taps h (zfi_malloc'd, freed here); post_peak taps
// follow the impulse's peak.
void set_dft_filter(dft_filter &f, double *h, int n, int post_peak)
{
    f.post_peak = post_peak;
    f.num_taps = n;
    f.dft_length = zfi_set_dft_length(n);
    int const N = f.dft_length;
    f.coefs = static_cast<double *>(zfi_calloc(size_t(N), sizeof(double)));
    // The taps are rotated so that the last one lands on index 0 and the others wrap to the end.
    // With N = 8 and n = 3 they go to 6, 7 and 0. A circular convolution then has its valid
    // outputs at the front of the block, indices 0 to N - n, and the n - 1 wrapped ones behind
    // them. The mask works only while N is a power of two. The factor 2 / N makes up for the
    // unscaled pair of transforms.
    for (int i = 0; i < n; ++i)
        f.coefs[(i + N - n + 1) & (N - 1)] = h[i] / N * 2;
    zfi_safe_rdft(N, 1, f.coefs);
    zfi_free(h);
}

// Builds this instance's queues and state around the shared, already designed filter. It fails
// when no taps have been set, so every effect's start must design before it calls this.
int engine_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<dft_filter_priv>(effp);
    if (!p.filter_ptr || !p.filter_ptr->dft[0].num_taps)
        return ZEF_EOF;
    dft_filter const &f = p.filter_ptr->dft[0];
    auto st = std::make_unique<dft_engine_state>();
    zfi::rate::stage &s = st->stage;
    s.queue.create(sizeof(double));
    st->output.create(sizeof(double));
    s.shared = p.filter_ptr;
    s.dft_filter_num = 0;
    s.L = 1;
    s.M = 1;
    s.fn = zfi::rate::dft_stage_fn;
    s.work.assign(size_t(f.dft_length), 0.0);
    // These zeros take out the delay. The first valid output of a block needs n samples, and
    // post_peak of them are supplied here, so the first real sample meets the peak tap. With 5
    // taps and post_peak 2, the first output is the one centred on input sample 0 and not the one
    // centred on sample 2.
    auto *z = static_cast<double *>(s.queue.reserve(size_t(f.post_peak)));
    std::fill_n(z, f.post_peak, 0.0);
    p.samples_in = p.samples_out = 0;
    // The unique_ptr keeps the state until all of its set-up is done; from here engine_stop has to
    // delete it.
    p.state = st.release();
    return ZEF_SUCCESS;
}

// Delivers what the output queue holds, up to room samples.
size_t engine_deliver(zef_effect_t *effp, dft_filter_priv &p, zef_sample_t *obuf, size_t room)
{
    // A short read is normal: d may be 0 while the filter is still waiting for a full block.
    // Samples that clip on conversion are added to the effect's count.
    zfi::fifo &out = p.state->output;
    size_t const d = std::min(room, out.occupancy());
    zfi_save_samples(obuf, static_cast<double const *>(out.read(d)), d, &effp->clips);
    p.samples_out += d;
    return d;
}

// Delivers old output first and filters new input afterwards, so what this call's input yields
// goes out in a later call.
int engine_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                size_t *osamp) noexcept
{
    auto &p = zfi::priv<dft_filter_priv>(effp);
    size_t const d = engine_deliver(effp, p, obuf, *osamp);
    // d < *osamp means that the output queue has just been emptied. Refusing input otherwise keeps
    // the queue from growing without limit. With 5000 samples held and room for 4096, this call
    // delivers 4096 and takes nothing; the next delivers 904 and takes input again.
    if (*isamp && d < *osamp) {
        zfi::rate::stage &s = p.state->stage;
        zfi_load_samples(static_cast<double *>(s.queue.reserve(*isamp)), ibuf, *isamp);
        p.samples_in += *isamp;
        s.fn(&s, &p.state->output);
    } else
        *isamp = 0;
    *osamp = d;
    return ZEF_SUCCESS;
}

// Makes the tail once, on the first call, then hands it out through engine_flow over as many calls
// as the caller's buffer needs.
int engine_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    auto &p = zfi::priv<dft_filter_priv>(effp);
    if (p.samples_in > p.samples_out) {
        // This is what is still owed for the output to be as long as the input: after 10000
        // samples in and 7000 out, 3000 remain, whether or not they are in the output queue yet.
        uint64_t const r = p.samples_in - p.samples_out;
        zfi::rate::stage &s = p.state->stage;
        // The last real samples sit in the input queue until a block is full, so zeros are pushed
        // in, 1024 at a time, until the filter has given up enough output.
        while (p.state->output.occupancy() < r) {
            auto *z = static_cast<double *>(s.queue.reserve(1024));
            std::fill_n(z, 1024, 0.0);
            p.samples_in += 1024;
            s.fn(&s, &p.state->output);
        }
        // With samples_in at 0 the test above fails on later calls, so the padding is not
        // repeated. The additions made in the loop are dropped with it.
        p.samples_in = 0;
        // The last block usually yields more than is owed; the surplus comes from the zero padding
        // and is cut off.
        p.state->output.trim_to(size_t(r));
    }
    size_t isamp = 0;
    // With an input count of 0 engine_flow never reads ibuf, so the null pointer is not followed.
    return engine_flow(effp, nullptr, obuf, &isamp, osamp);
}

// Runs for each instance, and the instances share one filter record.
int engine_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<dft_filter_priv>(effp);
    delete p.state;
    p.state = nullptr;
    if (p.filter_ptr) {
        dft_filter &f = p.filter_ptr->dft[0];
        zfi_free(f.coefs);
        // Resetting the record after the free leaves no old pointer for the next instance's stop
        // to free again. It also puts num_taps back to 0, so that a later start designs the filter
        // anew.
        f = dft_filter{};
    }
    return ZEF_SUCCESS;
}

zef_effect_handler_t const engine_handler = {
    .name = nullptr,
    .usage = nullptr,
    .flags = ZEF_EFF_GAIN,
    .start = engine_start,
    .flow = engine_flow,
    .drain = engine_drain,
    .stop = engine_stop,
    .priv_size = sizeof(dft_filter_priv),
};

// The common head of every filter effect's start: the first instance points
// the shared record at its own; true when the filter is designed already.
bool designed(zef_effect_t *effp, dft_filter_priv &p)
{
    // Other instances keep the pointer they already hold. It must lead to the first instance's
    // record: num_taps would read 0 in another one and the design would be done again.
    if (effp->flow == 0)
        p.filter_ptr = &p.filter;
    return p.filter_ptr->dft[0].num_taps != 0;
}

// When this is true the starts draw the designed taps, free them and return ZEF_EOF, so no audio
// is processed.
bool plotting(zef_effect_t const *effp) { return effp->global_info->plot != zef_plot_off; }

// Hands the taps to the engine and starts it.
int load_and_start(zef_effect_t *effp, dft_filter_priv &p, double *h, int n, int post_peak)
{
    // h changes hands here: set_dft_filter frees it, so callers must not touch it afterwards and
    // must pass memory from zfi_malloc.
    set_dft_filter(p.filter_ptr->dft[0], h, n, post_peak);
    return engine_start(effp);
}

// The whole of a text file (or standard input), or false after the open
// failure was reported.
bool read_text_file(zef_effect_t *effp, char const *name, std::string &text)
{
    FILE *fp = zfi_open_input_file(effp, name, true);
    if (!fp)
        return false;
    char buf[4096];
    size_t n;
    // A short count is not the end; only a read of 0 bytes stops the loop. The text may contain
    // zero bytes, since append goes by length.
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
        text.append(buf, n);
    // Standard input belongs to the process and is left open.
    if (fp != stdin)
        std::fclose(fp);
    return true;
}

char const *skip_space(char const *s)
{
    // The range from '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage
    // return, so line ends count as plain space and a list may run over several lines.
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        ++s;
    return s;
}

char const *skip_line(char const *s)
{
    while (*s && *s != '\n')
        ++s;
    // Steps past the newline but stays on the terminator, so a comment on an unfinished last line
    // does not carry the reader beyond the text.
    return *s ? s + 1 : s;
}

// The transform length over which firfit and loudness draw their responses.
int response_length(double rate)
{
    // Doubling until L reaches rate / 2 keeps the bins at most 2 Hz apart, short of the cap at
    // 2^30. A rate of 44100 gives 32768 and bins of about 1.35 Hz; a rate of 16000 stays at 8192.
    // The result is a power of two, as the transform needs.
    int L = 8192;
    while (L < rate / 2 && L < (1 << 30))
        L *= 2;
    return L;
}

// n taps centred on tap n / 2 from the magnitude response gain_db(f) (dB),
// drawn over a transform of length L at the rate.
template <class F> double *taps_from_response(double rate, int n, F gain_db)
{
    int const L = response_length(rate);
    std::vector<double> w(size_t(L), 0.0);
    // gain_db is called for each bin from 0 Hz up to rate / 2, so it has to cope with f = 0, where
    // a logarithm would fail.
    for (int k = 0; k <= L / 2; ++k) {
        double const f = k * rate / L;
        // The constants are ln 10 and 1 / 20, which makes this 10^(dB / 20): a gain of 20 dB gives
        // 10 and 0 dB gives 1.
        double const v = std::exp(gain_db(f) * 2.302585092994046 * 0.05);
        // The transform packs a real spectrum with the real part of bin k at 2k and the one for L
        // / 2 in slot 1. The other odd slots, the imaginary parts, stay 0, so the response has
        // zero phase and its impulse is symmetric about index 0.
        w[k == L / 2 ? 1 : 2 * size_t(k)] = v;
    }
    zfi_safe_rdft(L, -1, w.data());
    auto *h = static_cast<double *>(zfi_malloc(sizeof(double) * size_t(n)));
    // Unwraps the impulse: the half before its centre lies at the end of w. For n = 5 and L = 8192
    // the taps come from 8190, 8191, 0, 1 and 2, which puts the peak on tap 2. This needs n to be
    // no more than L.
    for (int j = 0; j < n; ++j)
        h[j] = w[size_t((L - n / 2 + j) % L)] * 2 / L;
    return h;
}

// ---- fir ----------------------------------------------------------------------

struct fir_priv {
    dft_filter_priv e;
    // Null when the taps came from the command line; "-" when no argument was given.
    char *filename;
    double *h; // taps from the command line
    // 0 means that the taps are still to be read from the file.
    int n;
};
static_assert(std::is_trivially_copyable_v<fir_priv>);

int fir_kill(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<fir_priv>(effp);
    zfi_free(p.filename);
    zfi_free(p.h);
    p.filename = nullptr;
    p.h = nullptr;
    return ZEF_SUCCESS;
}

// A lone argument is taken as a file name even if it looks like a number, so a single tap can only
// come from a file.
int fir_create(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<fir_priv>(effp);
    p.e.filter_ptr = &p.e.filter;
    if (argc <= 1) {
        p.filename = zfi_strdup("-");
        return ZEF_SUCCESS;
    }
    if (argc == 2) {
        p.filename = zfi_strdup(argv[1]);
        return ZEF_SUCCESS;
    }
    std::vector<double> taps;
    for (int i = 1; i < argc; ++i) {
        char const *end;
        double v;
        // The whole argument must be one finite number: "0.5x" and "nan" are both refused. The
        // taps are gathered in a vector first, so a refusal leaves p.h unset.
        if (!zfi::read_double(argv[i], end, v) || *end || !std::isfinite(v))
            return zfi_usage(effp);
        taps.push_back(v);
    }
    p.n = int(taps.size());
    p.h = static_cast<double *>(zfi_malloc(sizeof(double) * taps.size()));
    std::copy(taps.begin(), taps.end(), p.h);
    return ZEF_SUCCESS;
}

// Coefficients: numbers separated by white space, "#" comments to the ends
// of their lines.
bool fir_read_file(zef_effect_t *effp, char const *name, std::vector<double> &taps, bool &opened)
{
    std::string text;
    // Tells the caller the two failures apart: an open failure has been reported already, a syntax
    // error has not.
    opened = read_text_file(effp, name, text);
    if (!opened)
        return false;
    char const *s = text.c_str();
    for (;;) {
        s = skip_space(s);
        if (*s == '#') {
            s = skip_line(s);
            continue;
        }
        char const *end;
        double v;
        if (!zfi::read_double(s, end, v) || !std::isfinite(v))
            break;
        taps.push_back(v);
        s = end;
    }
    // The loop ends at the first thing that is not a number, and only the true end of the text is
    // a success. The second test refuses a zero byte inside the file, which would otherwise pass
    // for the end.
    return *s == '\0' && s == text.c_str() + text.size();
}

int fir_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<fir_priv>(effp);
    if (designed(effp, p.e))
        return engine_start(effp);
    std::vector<double> taps(p.h, p.h + p.n);
    if (!p.n && p.filename) {
        bool opened;
        if (!fir_read_file(effp, p.filename, taps, opened))
            return opened ? zfi::fail(effp, "error reading coefficient file") : ZEF_EOF;
    }
    int const n = int(taps.size());
    zfi::report(effp, "%i coefficients", n);
    // A file that holds only comments or space is valid and yields no taps; the effect then drops
    // out of the chain.
    if (!n)
        return ZEF_EFF_NOOP;
    // The engine frees the array it is given, so it gets a copy. p.h stays valid for a later start
    // and for fir_kill.
    auto *h = static_cast<double *>(zfi_malloc(sizeof(double) * size_t(n)));
    std::copy(taps.begin(), taps.end(), h);
    if (plotting(effp)) {
        char title[100];
        std::snprintf(title, sizeof title, "ZeF effect: fir (%d coefficients)", n);
        zfi_plot_fir(h, n, effp->in_signal.rate, effp->global_info->plot, title, -30, 30);
        zfi_free(h);
        return ZEF_EOF;
    }
    // The middle tap counts as the peak whatever the coefficients are: 2 taps follow it for n = 5,
    // and also for n = 4.
    return load_and_start(effp, p.e, h, n, n / 2);
}

// ---- firfit ---------------------------------------------------------------------

struct knot {
    double f, gain;
};

struct firfit_priv {
    dft_filter_priv e;
    char *filename;
    knot *knots;
    int num_knots;
    int num_taps;
};
static_assert(std::is_trivially_copyable_v<firfit_priv>);

int firfit_kill(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<firfit_priv>(effp);
    zfi_free(p.filename);
    zfi_free(p.knots);
    p.filename = nullptr;
    p.knots = nullptr;
    p.num_knots = 0;
    return ZEF_SUCCESS;
}

int firfit_create(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<firfit_priv>(effp);
    p.e.filter_ptr = &p.e.filter;
    // An odd count, so the impulse has a true centre tap with 1023 taps on either side.
    p.num_taps = 2047;
    if (argc > 2)
        return zfi_usage(effp);
    if (argc == 2)
        p.filename = zfi_strdup(argv[1]);
    return ZEF_SUCCESS;
}

// Knots: pairs "frequency gain" with strictly increasing frequencies; white
// space and "#" comment lines between them.
bool firfit_read_knots(zef_effect_t *effp, char const *name, std::vector<knot> &knots)
{
    std::string text;
    if (!read_text_file(effp, name, text))
        return false;
    char const *s = text.c_str();
    // The start value of 1 makes an empty file an error. A file with only comments ends with last
    // at 0 instead and is accepted with no knots, which firfit_start turns into a warning and a
    // no-op.
    int last = 1; // numbers in the last read; before any, a lone number
    bool ok = false;
    for (;;) {
        s = skip_space(s);
        if (*s == '#') {
            s = skip_line(s);
            s = skip_space(s);
            last = 0;
        }
        if (!*s)
            break;
        char const *end;
        knot k;
        if (!zfi::read_double(s, end, k.f) || !std::isfinite(k.f)) {
            // Reached when one comment line follows another: the code above skips just one of
            // them, and the loop goes round for the next.
            if (*s == '#') {
                last = 0;
                continue;
            }
            last = -1; // neither a comment nor a number
            break;
        }
        s = end;
        if (!zfi::read_double(s, end, k.gain) || !std::isfinite(k.gain)) {
            // A frequency without a gain ends the reading, and the 1 makes the final check refuse
            // the file.
            last = 1;
            break;
        }
        s = end;
        last = 2;
        if (!knots.empty() && k.f <= knots.back().f) {
            zfi::fail(effp, "knot frequencies must be strictly increasing");
            break;
        }
        knots.push_back(k);
    }
    zfi::report(effp, "%i knots", int(knots.size()));
    ok = !*skip_space(s) && last != 1 && last != -1;
    if (!ok)
        zfi::fail(effp, "error reading knot file `%s', line number %u", name ? name : "-",
                  unsigned(knots.size() + 1));
    return ok;
}

int firfit_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<firfit_priv>(effp);
    if (designed(effp, p.e))
        return engine_start(effp);
    std::vector<knot> knots(p.knots, p.knots + p.num_knots);
    if (knots.empty() && !firfit_read_knots(effp, p.filename, knots))
        return ZEF_EOF;
    int const n = int(knots.size());
    if (!n) {
        zfi::warn(effp, "no knots: nothing to fit");
        return ZEF_EFF_NOOP;
    }
    size_t const nk = static_cast<size_t>(n);
    std::vector<double> x(nk), y(nk), y2(nk);
    // The curve is drawn over log frequency, with gains in dB. The floor of 1 Hz lets a knot at 0
    // Hz be used, since its logarithm would be minus infinity.
    for (int i = 0; i < n; ++i)
        x[size_t(i)] = std::log(std::max(knots[size_t(i)].f, 1.0)),
        y[size_t(i)] = knots[size_t(i)].gain;
    if (n > 1)
        zfi_prepare_spline3(x.data(), y.data(), n, HUGE_VAL, HUGE_VAL, y2.data());
    int const taps = p.num_taps;
    // Outside the knots the response is held flat at the nearest end's gain. The first test also
    // catches f = 0 before std::log sees it. A single knot gives one gain throughout, so the
    // spline, not prepared for n = 1, is never evaluated.
    double *h = taps_from_response(effp->in_signal.rate, taps, [&](double f) {
        if (f < std::max(knots.front().f, 1.0))
            return knots.front().gain;
        if (f > knots.back().f || n == 1)
            return knots.back().gain;
        return zfi_spline3(x.data(), y.data(), y2.data(), n, std::log(f));
    });
    // The taps are cut from a much longer impulse; the window fades them out so that the cut adds
    // less ripple to the response.
    zfi_apply_blackman_nutall(h, taps);
    if (plotting(effp)) {
        zfi_plot_fir(h, taps, effp->in_signal.rate, effp->global_info->plot, "ZeF effect: firfit",
                     -30, 30);
        zfi_free(h);
        return ZEF_EOF;
    }
    return load_and_start(effp, p.e, h, taps, taps / 2);
}

// ---- hilbert -------------------------------------------------------------------

struct hilbert_priv {
    dft_filter_priv e;
    int taps; // 0: from the rate
};
static_assert(std::is_trivially_copyable_v<hilbert_priv>);

int hilbert_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<hilbert_priv>(effp);
    p.e.filter_ptr = &p.e.filter;
    zfi_getopt_t st;
    zfi_getopt_init(argc, argv, "+n:", nullptr, 0, 1, &st);
    int c;
    while ((c = zfi_getopt(&st)) != -1) {
        if (c == 'n') {
            if (!zfi::option_number(effp, st.arg, "p->taps", 3, 32767, p.taps))
                return zfi_usage(effp);
        } else {
            zfi::fail(effp, "invalid option `-%c'", st.opt);
            return zfi_usage(effp);
        }
    }
    // An odd count is needed for a centre tap, about which the response is antisymmetric. 0 means
    // that no count was given and passes here.
    if (p.taps && p.taps % 2 == 0)
        return zfi::fail(effp, "only filters with an odd number of taps are supported");
    return st.ind < argc ? zfi_usage(effp) : ZEF_SUCCESS;
}

int hilbert_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<hilbert_priv>(effp);
    if (designed(effp, p.e))
        return engine_start(effp);
    int taps = p.taps;
    if (!taps) {
        // At 44100 this gives int(578.47) = 578, which the next line makes 579; at 48000 it gives
        // 629, odd already.
        taps = int(effp->in_signal.rate / 76.5 + 2);
        taps += !(taps & 1);
        zfi::debug(effp, "choosing number of taps = %d (override with -n)", taps);
    }
    auto *h = static_cast<double *>(zfi_malloc(sizeof(double) * size_t(taps)));
    for (int j = 0; j < taps; ++j) {
        int const i = j - (taps - 1) / 2;
        // For odd i the cosine is -1 and the tap is 2 / (pi * i): about 0.637 at i = 1 and -0.637
        // at i = -1. Even taps are 0, and the test also keeps i = 0 from dividing by zero.
        h[j] = i & 1 ? (1 - std::cos(M_PI * i)) / (M_PI * i) : 0;
    }
    zfi_apply_blackman(h, taps, 0.16);
    if (plotting(effp)) {
        char title[100];
        std::snprintf(title, sizeof title, "ZeF effect: hilbert (%d taps)", taps);
        zfi_plot_fir(h, taps, effp->in_signal.rate, effp->global_info->plot, title, -20, 5);
        zfi_free(h);
        return ZEF_EOF;
    }
    return load_and_start(effp, p.e, h, taps, taps / 2);
}

// ---- loudness --------------------------------------------------------------------

struct loudness_priv {
    dft_filter_priv e;
    double delta, start;
    // Taps on each side of the centre, so the filter has 2n + 1 of them: 2047 for the default of
    // 1023.
    int n;
};
static_assert(std::is_trivially_copyable_v<loudness_priv>);

// ISO 226:2003 Table 1: frequency, alpha_f, L_U, T_f.
struct iso226_row {
    double f, alpha_f, l_u, t_f;
};
constexpr iso226_row iso226[] = {
    {20, 0.532, -31.6, 78.5},    {25, 0.506, -27.2, 68.7},   {31.5, 0.480, -23.0, 59.5},
    {40, 0.455, -19.1, 51.1},    {50, 0.432, -15.9, 44.0},   {63, 0.409, -13.0, 37.5},
    {80, 0.387, -10.3, 31.5},    {100, 0.367, -8.1, 26.5},   {125, 0.349, -6.2, 22.1},
    {160, 0.330, -4.5, 17.9},    {200, 0.315, -3.1, 14.4},   {250, 0.301, -2.0, 11.4},
    {315, 0.288, -1.1, 8.6},     {400, 0.276, -0.4, 6.2},    {500, 0.267, 0.0, 4.4},
    {630, 0.259, 0.3, 3.0},      {800, 0.253, 0.5, 2.2},     {1000, 0.250, 0.0, 2.4},
    {1250, 0.246, -2.7, 3.5},    {1600, 0.244, -4.1, 1.7},   {2000, 0.243, -1.0, -1.3},
    {2500, 0.243, 1.7, -4.2},    {3150, 0.243, 2.5, -6.0},   {4000, 0.242, 1.2, -5.4},
    {5000, 0.242, -2.1, -1.5},   {6300, 0.245, -7.1, 6.0},   {8000, 0.254, -11.2, 12.6},
    {10000, 0.271, -10.7, 13.9}, {12500, 0.301, -3.1, 12.3},
};

// The sound pressure level of loudness level l_n at the row's frequency.
double iso226_lp(iso226_row const &r, double l_n)
{
    // The first term depends only on the row and the second rises with loudness. At 1000 Hz and
    // l_n = 65 they are about 0.0051 and 0.1834, and the result comes to 65.0 dB: there the sound
    // level and the loudness level agree.
    double const a_f = std::pow(0.4 * std::pow(10.0, (r.t_f + r.l_u) / 10 - 9), r.alpha_f) +
                       0.00447 * (std::pow(10.0, 0.025 * l_n) - 1.15);
    return 10 / r.alpha_f * std::log10(a_f) - r.l_u + 94;
}

int loudness_create(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<loudness_priv>(effp);
    p.e.filter_ptr = &p.e.filter;
    p.delta = -10;
    p.start = 65;
    p.n = 1023;
    std::span<char *> args(argv + 1, size_t(argc - 1));
    // The values are positional, so a reference level can only follow a gain. What is left in args
    // after the three is refused below.
    if (!zfi::take_number(effp, args, "delta", -50, 15, p.delta) ||
        !zfi::take_number(effp, args, "start", 50, 75, p.start) ||
        !zfi::take_number(effp, args, "n", 127, 2047, p.n))
        return zfi_usage(effp);
    return args.empty() ? ZEF_SUCCESS : zfi_usage(effp);
}

int loudness_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<loudness_priv>(effp);
    // No change in level means a flat response. This comes before the design check, so each
    // instance drops out in the same way.
    if (p.delta == 0)
        return ZEF_EFF_NOOP;
    if (designed(effp, p.e))
        return engine_start(effp);
    constexpr int rows = int(std::size(iso226));
    double x[rows + 2], y[rows + 2], y2[rows + 2];
    // Anchors the curve at log(1 Hz), below the table, with a fifth of the gain; the last point
    // does the same at log(100000 Hz). For delta = -10 both ends sit at -2 dB.
    x[0] = 0, y[0] = 0.2 * p.delta;
    for (int i = 0; i < rows; ++i) {
        x[i + 1] = std::log(iso226[i].f);
        // The gain at each frequency is the gap between two contours, the wanted level less the
        // reference. For the defaults it is the 55 contour minus the 65 one, about -10 dB at 1000
        // Hz.
        y[i + 1] = iso226_lp(iso226[i], p.start + p.delta) - iso226_lp(iso226[i], p.start);
    }
    x[rows + 1] = 11.512925464970229, y[rows + 1] = 0.2 * p.delta;
    zfi_prepare_spline3(x, y, rows + 2, HUGE_VAL, HUGE_VAL, y2);
    int const taps = 2 * p.n + 1;
    double *h = taps_from_response(effp->in_signal.rate, taps, [&](double f) {
        // Below 1 Hz the logarithm would leave the drawn range and fail at 0, so the first point's
        // gain is held.
        return f < 1 ? 0.2 * p.delta : zfi_spline3(x, y, y2, rows + 2, std::log(f));
    });
    // A larger change in level asks the window for more attenuation: 46.7 dB for a delta of -10
    // and 73.3 dB for -50.
    zfi_apply_kaiser(h, taps, zfi_kaiser_beta(std::fabs(p.delta) * 0.6666666666666666 + 40, 0.1));
    if (plotting(effp)) {
        char title[100];
        std::snprintf(title, sizeof title, "ZeF effect: loudness %g (%g)", p.delta, p.start);
        zfi_plot_fir(h, taps, effp->in_signal.rate, effp->global_info->plot, title, p.delta - 5, 0);
        zfi_free(h);
        return ZEF_EOF;
    }
    return load_and_start(effp, p.e, h, taps, p.n);
}

// ---- sinc ------------------------------------------------------------------------

struct sinc_priv {
    dft_filter_priv e;
    // An att of 0 and a beta below 0 mean not given. Fc0 is the high-pass edge and Fc1 the
    // low-pass edge, 0 when absent; tbw0 and tbw1 go with them, as do the two tap counts.
    double att, beta, phase, Fc0, Fc1, tbw0, tbw1;
    int num_taps[2];
    bool round_taps;
};
static_assert(std::is_trivially_copyable_v<sinc_priv>);

// One group of options; false after a failure (the caller prints the
// usage). A digit after "-" is a low-pass edge such as -3k (even -3, which
// the scanner takes whole): the group ends before it, at the frequency
// argument. Any other letter is refused rather than skipped.
bool sinc_option(zef_effect_t *effp, sinc_priv &p, zfi_getopt_t const &st, int c)
{
    switch (c) {
    case 'r':
        p.round_taps = true;
        return true;
    case 'a':
        return zfi::option_number(effp, st.arg, "p->att", 40, 180, p.att);
    case 'b':
        return zfi::option_number(effp, st.arg, "p->beta", 0, 256, p.beta);
    case 'p':
        return zfi::option_number(effp, st.arg, "p->phase", 0, 100, p.phase);
    case 'M':
        p.phase = 0;
        return true;
    case 'I':
        p.phase = 25;
        return true;
    case 'L':
        p.phase = 50;
        return true;
    case 'n':
        // Both option groups write to the second edge's fields; sinc_create copies them to the
        // first edge where they apply.
        return zfi::option_number(effp, st.arg, "p->num_taps[1]", 11, 32767, p.num_taps[1]);
    case 't': {
        char *end = nullptr;
        p.tbw1 = st.arg ? zfi_parse_frequency(st.arg, &end) : -1;
        return p.tbw1 >= 1 && end && !*end;
    }
    default:
        return false;
    }
}

bool sinc_options(zef_effect_t *effp, sinc_priv &p, zfi_getopt_t &st)
{
    for (;;) {
        // The scanner may have moved past the argument by the time it reports the digit, so the
        // index from before the call is restored and sinc_create reads the argument as a
        // frequency.
        int const at = st.ind;
        int const c = zfi_getopt(&st);
        if (c == -1)
            break;
        if (c == '?' && (std::isdigit(st.opt) || st.opt == '.')) {
            st.ind = at;
            break;
        }
        if (!sinc_option(effp, p, st, c))
            return false;
    }
    // Without this a second scan would go on inside the argument that ended the first one.
    st.cluster_pos = nullptr;
    // Attenuation and beta both set the window, and transition width and tap count both set the
    // length, so each pair may have only one value given.
    return !((p.att && p.beta >= 0) || (p.tbw1 && p.num_taps[1]));
}

int sinc_create(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<sinc_priv>(effp);
    p.e.filter_ptr = &p.e.filter;
    p.phase = 50;
    p.beta = -1;
    // Doubles as the flag for a missing frequency: it holds the effect's name until one is parsed,
    // and the last check refuses anything that is not empty. Afterwards it is the unparsed rest of
    // the argument.
    char const *leftover = argv[0];
    zfi_getopt_t st;
    zfi_getopt_init(argc, argv, "+ra:b:p:MILt:n:", nullptr, 0, 1, &st);
    if (!sinc_options(effp, p, st))
        return zfi_usage(effp);
    // Options before the frequency apply to both edges. Those after it change only the low-pass
    // edge, because this copy has been made by then.
    p.tbw0 = p.tbw1;
    p.num_taps[0] = p.num_taps[1];
    if (st.ind < argc) {
        char *end = nullptr;
        char const *arg = argv[st.ind++];
        // "-3k" is a low-pass alone, "300" a high-pass alone, and "300-3k" gives both edges. In
        // the last form the first parse stops at the dash and the second goes on after it.
        if (*arg == '-')
            p.Fc1 = zfi_parse_frequency(arg + 1, &end);
        else {
            p.Fc0 = zfi_parse_frequency(arg, &end);
            if (end && *end == '-')
                p.Fc1 = zfi_parse_frequency(end + 1, &end);
        }
        leftover = end ? end : "?";
        if (!sinc_options(effp, p, st))
            return zfi_usage(effp);
    }
    // With no low-pass edge, options after the frequency can only be meant for the high-pass: in
    // "300 -n 101" the count has to reach num_taps[0].
    if (p.Fc1 == 0) {
        p.tbw0 = p.tbw1;
        p.num_taps[0] = p.num_taps[1];
    }
    if (st.ind < argc || p.Fc0 < 0 || p.Fc1 < 0 || *leftover)
        return zfi_usage(effp);
    return ZEF_SUCCESS;
}

// A low-pass at Fc for the band; none (and *num_taps 0) where Fc gives none.
double *sinc_lpf(zef_effect_t *effp, int *num_taps, double *beta, bool round_taps, double Fn,
                 double Fc, double tbw, double att)
{
    // From here the edge is a fraction of half the sample rate. An edge of 0, one not given,
    // yields no filter.
    Fc /= Fn;
    if (Fc <= 0 || Fc >= 1) {
        *num_taps = 0;
        return nullptr;
    }
    att = att ? att : 120;
    // Half the transition width in the same units; by default the full width is 5% of half the
    // sample rate.
    double const tr_bw = tbw ? tbw / Fn * 0.5 : 0.025;
    int const given = *num_taps;
    zfi_kaiser_params(att, Fc, tr_bw, beta, num_taps);
    if (!given) {
        int const computed = *num_taps;
        int t = std::clamp(computed, 11, 32767);
        if (round_taps) {
            // Moves the half-length to a near multiple of 1 / Fc, where the sinc crosses zero. For
            // Fc = 0.1 and t = 108, k is int(5.9) = 5, the half-length becomes 50 and t becomes
            // 101.
            int const k = int(Fc * std::floor(t / 2) + 0.5);
            t = int(k / Fc + 0.5) * 2 + 1;
        }
        *num_taps = t;
        zfi::report(effp, "num taps = %i (from %i)", t, computed);
    }
    *num_taps |= 1;
    return zfi_make_lpf(*num_taps, Fc, *beta, 0, 1, false);
}

// h becomes 1 - h: a high-pass from a low-pass and back.
void sinc_invert(double *h, int n)
{
    // The unit impulse goes on the centre tap, so n must be odd; sinc_lpf sees to that.
    for (int i = 0; i < n; ++i)
        h[i] = -h[i];
    h[(n - 1) / 2] += 1;
}

int sinc_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<sinc_priv>(effp);
    if (designed(effp, p.e))
        return engine_start(effp);
    double const Fn = effp->in_signal.rate / 2;
    if (p.Fc0 >= Fn || p.Fc1 >= Fn)
        return zfi::fail(effp, "filter frequency must be less than sample-rate / 2");
    // Both designs share this variable: what the first call leaves in it is what the second starts
    // from.
    double beta = p.beta;
    int n0 = p.num_taps[0], n1 = p.num_taps[1];
    double *h0 = sinc_lpf(effp, &n0, &beta, p.round_taps, Fn, p.Fc0, p.tbw0, p.att);
    double *h1 = sinc_lpf(effp, &n1, &beta, p.round_taps, Fn, p.Fc1, p.tbw1, p.att);
    if (h0)
        sinc_invert(h0, n0);
    // A missing filter has length 0, so it is always the shorter one. longer is null only when
    // neither edge gave a filter.
    double *longer = n0 < n1 ? h1 : h0;
    double *shorter = n0 < n1 ? h0 : h1;
    int n = std::max(n0, n1);
    if (!longer) {
        zfi::warn(effp, "no band edge gives a filter");
        return ZEF_EFF_NOOP;
    }
    if (shorter) {
        int const m = std::min(n0, n1);
        // Lines up the centre taps before adding. Both lengths are odd, so the difference halves
        // evenly: with 101 and 51 taps the offset is 25 and the shorter centre, 25, falls on 50.
        for (int i = 0; i < m; ++i)
            longer[(n - m) / 2 + i] += shorter[i];
        // hp + lp passes everything, the band between them twice over
        // when Fc0 < Fc1: less the unit impulse it is the band-pass, of
        // gain +1. (With Fc1 below Fc0 the sum is the band-reject.)
        if (p.Fc1 > p.Fc0)
            longer[(n - 1) / 2] -= 1;
        zfi_free(shorter);
    }
    int post_peak = n / 2;
    // A phase of 50 is the linear-phase design as it stands. Otherwise the call may replace the
    // array, its length and the peak's position, which is why all three go in by address.
    if (p.phase != 50)
        zfi_fir_to_phase(&longer, &n, &post_peak, p.phase);
    if (plotting(effp)) {
        char title[100];
        std::snprintf(title, sizeof title, "ZeF effect: sinc filter freq=%g-%g", p.Fc0,
                      p.Fc1 ? p.Fc1 : Fn);
        zfi_plot_fir(longer, n, effp->in_signal.rate, effp->global_info->plot, title,
                     -10 * beta - 25, 5);
        zfi_free(longer);
        return ZEF_EOF;
    }
    return load_and_start(effp, p.e, longer, n, post_peak);
}

// The engine's record with a filter effect's own parts.
zef_effect_handler_t filter_handler(char const *name, char const *usage,
                                    zef_effect_handler_getopts getopts,
                                    zef_effect_handler_start start, size_t priv_size,
                                    zef_effect_handler_kill kill = nullptr)
{
    // Flow, drain, stop and the flags stay the engine's own, and these read the private area as a
    // dft_filter_priv. An effect's private struct must therefore begin with one, and its start
    // must end in engine_start.
    zef_effect_handler_t h = engine_handler;
    h.name = name;
    h.usage = usage;
    h.getopts = getopts;
    h.start = start;
    h.kill = kill;
    h.priv_size = priv_size;
    return h;
}

} // namespace

// A user of the bare engine has to fill a filter record and point filter_ptr at it before start,
// which otherwise fails.
zef_effect_handler_t const *zfi_dft_filter_effect_fn(void) { return &engine_handler; }

zef_effect_handler_t const *zfi_fir_effect_fn(void)
{
    // Built on the first call and kept for the life of the program, so the returned pointer stays
    // valid and is the same each time.
    static zef_effect_handler_t const h = filter_handler("fir", "[coef-file|coefs]", fir_create,
                                                         fir_start, sizeof(fir_priv), fir_kill);
    return &h;
}

zef_effect_handler_t const *zfi_firfit_effect_fn(void)
{
    static zef_effect_handler_t const h = [] {
        zef_effect_handler_t r = filter_handler("firfit", "[knots-file]", firfit_create,
                                                firfit_start, sizeof(firfit_priv), firfit_kill);
        r.flags |= ZEF_EFF_EXPERIMENTAL;
        return r;
    }();
    return &h;
}

zef_effect_handler_t const *zfi_hilbert_effect_fn(void)
{
    // No kill is passed, since the private area owns no memory beyond what engine_stop releases.
    static zef_effect_handler_t const h = filter_handler("hilbert", "[-n taps]", hilbert_getopts,
                                                         hilbert_start, sizeof(hilbert_priv));
    return &h;
}

zef_effect_handler_t const *zfi_loudness_effect_fn(void)
{
    static zef_effect_handler_t const h = filter_handler(
        "loudness", "[gain [ref]]", loudness_create, loudness_start, sizeof(loudness_priv));
    return &h;
}

zef_effect_handler_t const *zfi_sinc_effect_fn(void)
{
    static zef_effect_handler_t const h = filter_handler(
        "sinc",
        "[-a att|-b beta] [-p phase|-M|-I|-L] [-t tbw|-n taps] [freqHP][-freqLP [-t tbw|-n taps]]",
        sinc_create, sinc_start, sizeof(sinc_priv));
    return &h;
}
