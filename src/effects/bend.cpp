// bend.cpp: "bend [-f frame-rate] [-o over-sample] {start,cents,end}"
// glides the pitch by a number of cents between two positions, along a
// raised cosine, without changing the duration; the changes accumulate.
// The shifting is a short-time Fourier phase vocoder (analysis, remapping
// of the bins by the pitch factor, resynthesis with overlap-add) run frame
// by frame; the bend list sets each frame's factor.
#include "dsp.h"
#include "effects_i.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

namespace {

// Works in two halves: a list of pitch bends parsed once for syntax and again once the sample rate
// is known, and a vocoder that runs whenever enough samples have gathered. Flow feeds samples into
// a sliding input frame, and each time it fills asks the schedule for one pitch factor and has the
// frame resynthesised at it. The private area carries position, list index, accumulated shift and
// buffer cursor between calls. Create owns the list until kill; start allocates the vocoder and
// stop deletes it, so start must precede flow.
constexpr int max_frame = 8192;

struct bend_t {
    // Heap copy of the argument, kept because start parses it again with the real rate.
    char *str;
    uint64_t start;    // frame where the bend begins
    double cents;      // never 0
    uint64_t duration; // frames from start to end
};

// The vocoder's buffers, sized for the longest frame so that flow
// allocates nothing.
struct bend_vocoder {
    float in_fifo[max_frame];
    float out_fifo[max_frame];
    double work[2 * max_frame]; // max_frame complex values
    // Phase of each bin in the preceding frame; the difference gives the bin's true frequency.
    float last_phase[max_frame / 2 + 1];
    // Running output phase of each bin, carried across frames so that successive frames join
    // without phase jumps.
    float sum_phase[max_frame / 2 + 1];
    // Twice the frame length: entries from the frame length up stay zero and are shifted in as the
    // fresh tail.
    float output_accum[2 * max_frame];
    float ana_freq[max_frame], ana_magn[max_frame];
    float syn_freq[max_frame], syn_magn[max_frame];
    double window[max_frame]; // Hann over the frame, computed once
};

struct bend_priv { // zeroed and freed as bytes
    unsigned nbends;
    bend_t *bends; // shared by the instances of one effect
    unsigned frame_rate;
    // Samples taken in so far, on the same scale as the bends' start and duration.
    uint64_t in_pos;
    unsigned bends_pos;
    // Product of the pitch ratios of all finished bends; 1 means unshifted.
    double shift;
    bend_vocoder *v;
    // Next write index in in_fifo; 0 only before the first flow call, afterwards between latency
    // and the frame size.
    int rover;
    int fft_frame_size;
    // Frames overlapping at each sample; the hop between frames is fft_frame_size / ovsamp.
    int ovsamp;
};
static_assert(std::is_trivially_copyable_v<bend_priv>);

// Reads the list: in getopts (rate 0, positions not stored) for its
// syntax, in start with the rate to store the positions.
int bend_parse(zef_effect_t *effp, bool store, double rate)
{
    auto &p = zfi::priv<bend_priv>(effp);
    // Length per channel; the channel test also keeps the division from meeting a zero count.
    uint64_t const end = effp->in_signal.length == ZEF_UNKNOWN_LEN || !effp->in_signal.channels
                             ? ZEF_UNKNOWN_LEN
                             : effp->in_signal.length / effp->in_signal.channels;
    uint64_t last = 0;
    for (unsigned i = 0; i < p.nbends; ++i) {
        bend_t &b = p.bends[i];
        char const *next =
            zfi_parseposition(rate, b.str, store ? &b.start : nullptr, last, end, '+');
        if (!next || *next != ',')
            return zfi_usage(effp);
        char const *after;
        if (!zfi::read_double(next + 1, after, b.cents) || b.cents == 0 ||
            !std::isfinite(b.cents) || *after != ',')
            return zfi_usage(effp);
        uint64_t stop = 0;
        next = zfi_parseposition(rate, after + 1, store ? &stop : nullptr, b.start, end, '+');
        if (!next || *next)
            return zfi_usage(effp);
        // Without stored positions there is nothing to compare, so the order and width checks wait
        // for the pass made by start.
        if (!store)
            continue;
        last = stop;
        if (stop < b.start) {
            zfi::fail(effp, "Bend %u has negative width", i + 1);
            return zfi_usage(effp);
        }
        if (i && b.start < p.bends[i - 1].start) {
            zfi::fail(effp, "Bend %u overlaps with previous one", i + 1);
            return zfi_usage(effp);
        }
        b.duration = stop - b.start;
    }
    return ZEF_SUCCESS;
}

int bend_kill(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<bend_priv>(effp);
    for (unsigned i = 0; p.bends && i < p.nbends; ++i)
        zfi_free(p.bends[i].str);
    zfi_free(p.bends);
    // Clearing the pointer and count makes a second call on this area do nothing.
    p.bends = nullptr;
    p.nbends = 0;
    return ZEF_SUCCESS;
}

int bend_create(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<bend_priv>(effp);
    p.frame_rate = 25;
    p.ovsamp = 16;
    zfi_getopt_t g;
    zfi_getopt_init(argc, argv, "f:o:", nullptr, 0, 1, &g);
    for (int c; (c = zfi_getopt(&g)) != -1;) {
        if (c == '?' && (g.opt == 'f' || g.opt == 'o'))
            c = g.opt; // its argument is missing: refused as out of range
        double d;
        switch (c) {
        case 'f':
            if (!zfi::option_number(effp, g.arg, "p->frame_rate", 10, 80, d))
                return zfi_usage(effp);
            p.frame_rate = unsigned(std::lround(d));
            break;
        case 'o':
            if (!zfi::option_number(effp, g.arg, "p->ovsamp", 4, 32, d))
                return zfi_usage(effp);
            p.ovsamp = int(std::lround(d));
            break;
        default:
            zfi::fail(effp, "unknown option `-%c'", g.opt);
            return zfi_usage(effp);
        }
    }
    p.nbends = unsigned(argc - g.ind);
    // Asks for at least one element, so an empty list does not become a zero-sized request.
    p.bends = static_cast<bend_t *>(zfi_calloc(std::max(p.nbends, 1u), sizeof(bend_t)));
    for (unsigned i = 0; i < p.nbends; ++i)
        p.bends[i].str = zfi_strdup(argv[g.ind + int(i)]);
    if (bend_parse(effp, false, 0) != ZEF_SUCCESS) {
        bend_kill(effp);
        return ZEF_EOF;
    }
    return ZEF_SUCCESS;
}

int bend_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<bend_priv>(effp);
    p.v = nullptr; // a copy of the prototype's area owns nothing
    auto n = static_cast<unsigned long>(effp->in_signal.rate / p.frame_rate + 0.5);
    unsigned long frame = 2;
    // Picks a power of two near one frame period. At 44100 Hz and 25 frames per second, n is 1764
    // and ten halvings give 2048. The bound on frame ends the loop at 16384 at the latest, which
    // is refused below.
    while (n > 2 && frame <= max_frame)
        frame *= 2, n /= 2;
    if (bend_parse(effp, true, effp->in_signal.rate) != ZEF_SUCCESS)
        return ZEF_EOF;
    p.shift = 1;
    p.in_pos = 0;
    p.bends_pos = 0;
    p.rover = 0;
    bool work = false;
    for (unsigned i = 0; i < p.nbends; ++i)
        work |= p.bends[i].duration != 0;
    if (!work)
        return ZEF_EFF_NOOP;
    // The buffers hold frames of at most max_frame samples.
    if (frame > max_frame)
        return zfi::fail(effp, "frame rate too low for this sample rate");
    p.fft_frame_size = int(frame);
    // The braces zero every buffer, so output begins as silence and the phase history at 0.
    p.v = new bend_vocoder{};
    for (unsigned long k = 0; k < frame; ++k)
        p.v->window[k] = 0.5 - 0.5 * std::cos(2 * M_PI * double(k) / double(frame));
    return ZEF_SUCCESS;
}

// The frame's pitch factor from the schedule: a raised-cosine glide inside
// a bend, the accumulated shift outside.
float bend_schedule(bend_priv &p)
{
    float factor = float(p.shift);
    while (p.bends_pos < p.nbends) {
        bend_t const &b = p.bends[p.bends_pos];
        // A finished bend is folded into the shift for good, and the loop goes on because several
        // may end within one hop. This also takes zero-width bends, so the division by duration
        // below never sees 0.
        if (p.in_pos >= b.start + b.duration) {
            p.shift *= std::exp2(b.cents / 1200);
            ++p.bends_pos;
            factor = float(p.shift);
            continue;
        }
        // The cosine term runs from 0 to 2, so the exponent reaches cents / 1200 at the end and
        // meets the accumulated shift without a step. A 1200-cent bend is at 2^0.5, about 1.414,
        // halfway.
        if (p.in_pos >= b.start)
            factor = float(p.shift * std::exp2((1 - std::cos(M_PI * double(p.in_pos - b.start) /
                                                             double(b.duration))) *
                                               b.cents / 2400));
        break;
    }
    return factor;
}

void bend_frame(bend_priv &p, double rate, float factor)
{
    bend_vocoder &v = *p.v;
    int const n = p.fft_frame_size, half = n / 2, step = n / p.ovsamp;
    double const bin = rate / n;
    // Phase that bin 1 advances over one hop; bin k advances k times as much.
    double const expct = 2 * M_PI * step / n;
    double *w = v.work;

    for (int k = 0; k < n; ++k) {
        w[2 * k] = v.in_fifo[k] * v.window[k];
        w[2 * k + 1] = 0;
    }
    zfi_safe_cdft(2 * n, 1, w);
    for (int k = 0; k <= half; ++k) {
        double const re = w[2 * k], im = w[2 * k + 1];
        double const magn = 2 * std::sqrt(re * re + im * im);
        // The imaginary part is negated here and again in synthesis; the two signs must stay
        // paired.
        double const phase = std::atan2(-im, re);
        double d = phase - v.last_phase[k];
        v.last_phase[k] = float(phase);
        d -= k * expct;
        long q = long(d / M_PI);
        // Rounds q away from zero to an even number, so that whole turns are removed and d lands
        // within -pi to pi. For d = 3.5 pi, q goes from 3 to 4 and leaves -0.5 pi.
        q = q >= 0 ? q + (q & 1) : q - (q & 1);
        d -= M_PI * double(q);
        // Turns the leftover phase into an offset in bins: with ovsamp 16, d = pi/8 is exactly one
        // bin above k.
        v.ana_freq[k] = float(k * bin + p.ovsamp * d / (2 * M_PI) * bin);
        v.ana_magn[k] = float(magn);
    }

    std::fill_n(v.syn_magn, n, 0.0f);
    std::fill_n(v.syn_freq, n, 0.0f);
    for (int k = 0; k <= half; ++k) {
        // Truncation can send two bins to one place: at factor 0.5, bins 10 and 11 both reach 5,
        // where magnitudes add and the later frequency wins. Targets above half are dropped.
        auto const j = long(float(k) * factor);
        if (j <= half) {
            v.syn_magn[j] += v.ana_magn[k];
            v.syn_freq[j] = v.ana_freq[k] * factor;
        }
    }

    for (int k = 0; k <= half; ++k) {
        double t = (v.syn_freq[k] - k * bin) / bin;
        t = 2 * M_PI * t / p.ovsamp + k * expct;
        v.sum_phase[k] = float(v.sum_phase[k] + t);
        double const m = v.syn_magn[k], phi = v.sum_phase[k];
        w[2 * k] = m * std::cos(phi);
        w[2 * k + 1] = -m * std::sin(phi);
    }
    // Clears the bins above half, which still hold the analysis result; only the real part of the
    // inverse is used.
    std::fill(w + n + 2, w + 2 * n, 0.0);
    zfi_safe_cdft(2 * n, -1, w);

    for (int k = 0; k < n; ++k)
        v.output_accum[k] += float(2 * v.window[k] * w[2 * k] / (half * p.ovsamp));
    std::copy_n(v.output_accum, step, v.out_fifo);
    // Moves n values, not n - step, so that zeros from beyond the frame replace the tail and the
    // next frame adds onto a clean end.
    std::memmove(v.output_accum, v.output_accum + step, size_t(n) * sizeof(float));
    std::memmove(v.in_fifo, v.in_fifo + step, size_t(n - step) * sizeof(float));
}

int bend_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
              size_t *osamp) noexcept
{
    auto &p = zfi::priv<bend_priv>(effp);
    size_t const len = std::min(*isamp, *osamp);
    *isamp = *osamp = len;
    int const n = p.fft_frame_size, step = n / p.ovsamp, latency = n - step;
    // Starts the cursor at latency over zeroed input, so the first frame runs after just one hop
    // of samples.
    if (p.rover == 0)
        p.rover = latency;
    float factor = float(p.shift);
    bend_vocoder &v = *p.v;
    for (size_t i = 0; i < len; ++i) {
        ++p.in_pos;
        v.in_fifo[p.rover] = zfi::to_f32(ibuf[i], effp->clips);
        // Output comes from the previous frame's finished hop, so one sample leaves for each one
        // taken and the first hop is silent.
        obuf[i] = zfi::from_f32(v.out_fifo[p.rover - latency], effp->clips);
        if (++p.rover < n)
            continue;
        factor = bend_schedule(p);
        p.rover = latency;
        bend_frame(p, effp->in_signal.rate, factor);
    }
    return ZEF_SUCCESS;
}

int bend_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<bend_priv>(effp);
    // The index moves only when a frame is processed past a bend's end, so a bend still gliding
    // when input stops is counted too.
    if (p.bends_pos != p.nbends)
        zfi::warn(effp, "Input audio too short; bends not applied: %u", p.nbends - p.bends_pos);
    delete p.v;
    p.v = nullptr;
    return ZEF_SUCCESS;
}

// priv_size must cover bend_priv, as the typed accessor asserts.
zef_effect_handler_t const bend_handler = {
    .name = "bend",
    .usage = "[-f frame-rate(25)] [-o over-sample(16)] {start,cents,end}",
    .getopts = bend_create,
    .start = bend_start,
    .flow = bend_flow,
    .stop = bend_stop,
    .kill = bend_kill,
    .priv_size = sizeof(bend_priv),
};

} // namespace

zef_effect_handler_t const *zfi_bend_effect_fn(void) { return &bend_handler; }
