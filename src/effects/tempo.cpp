// tempo.cpp: `tempo` changes the duration without changing the pitch by
// waveform-similarity overlap-add (WSOLA): segments are taken from the input
// at a rate set by the factor, each one moved within a search window to
// where it best matches the tail of the one before, and joined by linear
// cross-fades. `pitch` runs the same stretcher with the inverse factor and
// declares a rate scaled by the pitch ratio, so that the rate change the
// front end adds afterwards restores the duration; `speed` only declares
// the scaled rate and passes the samples through.
#include "effects_i.h"
#include "fifo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace {

// ---- The time-stretcher -----------------------------------------------------

struct tempo_state {
    size_t channels = 0;
    bool quick_search = false;
    double factor = 1;
    size_t search = 0, segment = 0, overlap = 0; // frames
    // This is the window plus the larger of two needs: a whole segment read from the last window
    // position, or the widest skip plus an overlap. With segment 3616, search 647, overlap 528 and
    // factor 2 it is 647 + max(3616, 528 + 6176) = 7351.
    size_t frames_needed = 0;                    // queued input frames one processing step needs
    zfi::fifo input_queue, output_queue;         // frames of interleaved floats
    // Interleaved frames held back from the output, because the next step must fade them into its
    // own segment.
    std::vector<float> overlap_frames;           // the tail of the previous segment
    // skipped_total counts the input frames dropped so far; each step's skip is the difference
    // from a freshly computed total.
    uint64_t segments_done = 0, skipped_total = 0;
    // Only real audio is counted here, not the zeros queued in setup and drain, since drain works
    // out the due output length from these two.
    uint64_t input_frames_total = 0, output_frames_total = 0;
};

struct tempo_priv { // zeroed and freed as bytes
    // Owned through a raw pointer because the queues and the vector need a real constructor and
    // destructor, which an area handled as bytes never runs. Start sets it, stop deletes it.
    tempo_state *state;
    bool quick_search;
    double factor; // output duration = input duration / factor
    double segment_ms, search_ms, overlap_ms;
};
static_assert(std::is_trivially_copyable_v<tempo_priv>);

// Sum of squared differences over n values, n a multiple of 8: eight
// independent partial sums, so that the loop runs in vector registers.
float tempo_difference(float const *a, float const *b, size_t n)
{
    float acc[8] = {};
    for (size_t i = 0; i < n; i += 8)
        for (size_t k = 0; k < 8; ++k) {
            float const d = a[i + k] - b[i + k];
            acc[k] += d * d;
        }
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// Mismatch between the saved tail and the input at window position j. The length is a multiple of
// 8 for any channel count because setup rounds the overlap to one.
float tempo_distance(tempo_state const &t, float const *in, size_t j)
{
    return tempo_difference(in + j * t.channels, t.overlap_frames.data(), t.overlap * t.channels);
}

// Returns the offset in frames, within the search window, whose audio differs least from the saved
// tail; a zero window leaves no choice but 0.
size_t tempo_best_position(tempo_state const &t, float const *in)
{
    if (t.search == 0)
        return 0;
    if (!t.quick_search) {
        size_t best = 0;
        float least = tempo_distance(t, in, 0);
        // The strict comparison below keeps the earliest position among equals.
        for (size_t j = 1; j < t.search; ++j) {
            float const d = tempo_distance(t, in, j);
            if (d < least)
                least = d, best = j;
        }
        return best;
    }
    // Coarse to fine around the middle of the window.
    size_t p = (t.search + 1) / 2;
    size_t best = p;
    float least = tempo_distance(t, in, p);
    // Steps run 64, 16, 4, 1. The first walks both ways from the middle to the window's edges, the
    // others try three places on each side of the best so far. With search 647 that is at most 1 +
    // 10 + 18 = 29 comparisons instead of 647.
    for (size_t step = 64; step; step >>= 2) {
        for (int dir = -1; dir <= 1; dir += 2) {
            for (size_t k = 1; step == 64 || k <= 3; ++k) {
                long const j = long(p) + dir * long(k * step);
                if (j < 0 || j >= long(t.search))
                    break;
                float const d = tempo_distance(t, in, size_t(j));
                if (d < least)
                    least = d, best = size_t(j);
            }
        }
        // The centre moves only between levels, so that both directions of one level are measured
        // from the same place.
        p = best;
    }
    return best;
}

// One segment from the front of the input queue to the output queue.
void tempo_process_step(tempo_state &t)
{
    size_t const ch = t.channels;
    float const *in = static_cast<float const *>(t.input_queue.read_ptr());
    size_t p;
    if (t.segments_done == 0) {
        // Setup queued search / 2 zero frames, so this offset lands on the first real input frame.
        // There is no earlier tail to fade from, so the opening overlap is copied as it is.
        p = t.search / 2;
        t.output_queue.write(t.overlap, in + p * ch);
    } else {
        p = tempo_best_position(t, in);
        float *out = static_cast<float *>(t.output_queue.reserve(t.overlap));
        float const *cur = in + p * ch;
        float const *prev = t.overlap_frames.data();
        for (size_t i = 0; i < t.overlap; ++i) {
            // The weight starts at 0, so the first joined frame is exactly the one that would have
            // followed in the old segment, and it ends one step short of 1.
            float const w = float(i) / float(t.overlap);
            for (size_t c = 0; c < ch; ++c, ++out)
                *out = (1 - w) * prev[i * ch + c] + w * cur[i * ch + c];
        }
    }
    // The count is zero when the two overlaps fill the segment; setup refuses segments shorter
    // than that, which would make this subtraction wrap.
    t.output_queue.write(t.segment - 2 * t.overlap, in + (p + t.overlap) * ch);
    std::memcpy(t.overlap_frames.data(), in + (p + t.segment - t.overlap) * ch,
                t.overlap * ch * sizeof(float));
    ++t.segments_done;
    // The skip comes from the running total, so that the long-run ratio is
    // exact whatever the rounding of each step.
    auto const target = static_cast<uint64_t>(
        t.factor * double(t.segment - t.overlap) * double(t.segments_done) + 0.5);
    // This must follow the copies above, as they read from the queue's front. With factor 1.1 and
    // segment - overlap 3088 the ideal skip is 3396.8; the totals 3397, 6794, 10190 give skips of
    // 3397, 3397, 3396.
    t.input_queue.read(size_t(target - t.skipped_total));
    t.skipped_total = target;
}

// Runs as many steps as the queued input allows; what remains stays queued until more arrives.
void tempo_process(tempo_state &t)
{
    while (t.input_queue.occupancy() >= t.frames_needed)
        tempo_process_step(t);
}

// ---- tempo -------------------------------------------------------------------

struct tempo_profile {
    // The segment length is divided by factor^exponent when that exceeds 1; overlap and search are
    // the resulting segment divided by their divisors.
    double segment_ms, exponent, overlap_div, search_div;
};
constexpr tempo_profile tempo_profiles[] = {
    {82, 0, 6.833, 5.587}, // default
    {82, 1, 7, 6},         // music
    {35, .33, 2.5, 2.14},  // speech
    {20, 1, 2, 2},         // linear
};

// Negative lengths mark values not given. They are filled in only after all arguments are read,
// since the overlap and search defaults depend on the final segment length.
int tempo_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<tempo_priv>(effp);
    enum { profile_default, profile_music, profile_speech, profile_linear };
    int profile = profile_default;
    p.segment_ms = p.search_ms = p.overlap_ms = -1; // not given
    zfi_getopt_t g;
    zfi_getopt_init(argc, argv, "+qmls", nullptr, 0, 1, &g);
    for (int c; (c = zfi_getopt(&g)) != -1;) {
        switch (c) {
        case 'q':
            p.quick_search = true;
            break;
        case 'm':
            profile = profile_music;
            break;
        case 's':
            profile = profile_speech;
            break;
        case 'l':
            profile = profile_linear;
            // Zero counts as given, so the profile's divisor is not applied, but a search-ms
            // argument, read later, can still replace it.
            p.search_ms = 0;
            break;
        default:
            zfi::fail(effp, "unknown option `-%c'", g.opt);
            return zfi_usage(effp);
        }
    }
    std::span<char *> args(argv + g.ind, size_t(argc - g.ind));
    double factor = -1;
    if (!zfi::take_number(effp, args, "factor", 0.1, 100, factor) ||
        !zfi::take_number(effp, args, "segment_ms", 10, 120, p.segment_ms) ||
        !zfi::take_number(effp, args, "search_ms", 0, 30, p.search_ms) ||
        !zfi::take_number(effp, args, "overlap_ms", 0, 30, p.overlap_ms) || !args.empty() ||
        factor < 0)
        return zfi_usage(effp);
    p.factor = factor;

    tempo_profile const &prof = tempo_profiles[profile];
    // Factors below 1 never lengthen the segment, and 10 ms is the floor. For factor 2, music
    // gives 82 / 2 = 41 ms and speech 35 / 2^0.33, about 27.8 ms.
    if (p.segment_ms < 0)
        p.segment_ms =
            std::max(10.0, prof.segment_ms / std::max(std::pow(factor, prof.exponent), 1.0));
    if (p.overlap_ms < 0)
        p.overlap_ms = p.segment_ms / prof.overlap_div;
    if (p.search_ms < 0)
        p.search_ms = p.segment_ms / prof.search_div;
    // Both ends of a segment are cross-faded, so an overlap above half of it would make the two
    // fades collide.
    p.overlap_ms = std::min(p.overlap_ms, p.segment_ms / 2);
    zfi::report(effp, "quick_search=%u factor=%g segment=%g search=%g overlap=%g",
                unsigned(p.quick_search), p.factor, p.segment_ms, p.search_ms, p.overlap_ms);
    return ZEF_SUCCESS;
}

// Builds the stretcher for the input's rate and channels.
int tempo_setup(zef_effect_t *effp, tempo_priv &p)
{
    double const fs = effp->in_signal.rate;
    auto t = std::make_unique<tempo_state>();
    t->channels = effp->in_signal.channels;
    t->quick_search = p.quick_search;
    t->factor = p.factor;
    double const segment = std::floor(p.segment_ms * fs / 1000 + 0.5);
    double const search = std::floor(p.search_ms * fs / 1000 + 0.5);
    // Adding 4 before cutting to a multiple of 8 rounds to the nearest one, and the extra 0.5
    // rounds the frame count itself. The minimum is 16, so even an overlap of 0 ms gets a short
    // fade.
    double const o = p.overlap_ms * fs / 1000 + 4.5;
    double overlap = o >= 16 ? std::floor(std::floor(o) / 8) * 8 : 16;
    // Rounding up can overshoot half the segment: 20 ms at 22050 Hz is 441 frames, the 10 ms
    // overlap becomes 224, and 448 > 441 brings it down to 216.
    if (2 * overlap > segment)
        overlap -= 8;
    // At low rates the segment cannot hold the two cross-fades.
    if (!(segment >= 2 * overlap) || segment > 1e9 || search > 1e9 || t->channels == 0)
        return zfi::fail(effp,
                         "segment of %g frames too short for two overlaps of %g frames at %g Hz",
                         segment, overlap, fs);
    t->segment = size_t(segment);
    t->search = size_t(search);
    t->overlap = size_t(overlap);
    t->frames_needed =
        t->search +
        std::max(t->segment,
                 t->overlap + size_t(std::ceil(p.factor * double(t->segment - t->overlap))));
    size_t const frame_bytes = t->channels * sizeof(float);
    t->input_queue.create(frame_bytes);
    t->output_queue.create(frame_bytes);
    t->overlap_frames.assign(t->overlap * t->channels, 0.0f);
    // Half a window of silence puts the first real frame at the offset where the first step starts
    // copying.
    std::memset(t->input_queue.reserve(t->search / 2), 0, t->search / 2 * frame_bytes);
    zfi::debug(effp, "segment=%zu search=%zu overlap=%zu", t->segment, t->search, t->overlap);
    delete p.state;
    p.state = t.release();
    return ZEF_SUCCESS;
}

int tempo_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<tempo_priv>(effp);
    if (p.factor == 1)
        return ZEF_EFF_NOOP;
    p.state = nullptr; // a copy of the prototype's area owns nothing
    if (tempo_setup(effp, p) != ZEF_SUCCESS)
        return ZEF_EOF;
    // Lengths count samples over all channels, so the rounding is done on whole frames: 2000
    // stereo samples at factor 3 are 1000 / 3, rounded to 333 frames, or 666 samples. Setup has
    // already refused zero channels, which would break the division.
    effp->out_signal.length =
        effp->in_signal.length == ZEF_UNKNOWN_LEN
            ? ZEF_UNKNOWN_LEN
            : static_cast<uint64_t>(
                  double(effp->in_signal.length / effp->in_signal.channels) / p.factor + 0.5) *
                  effp->in_signal.channels;
    return ZEF_SUCCESS;
}

// Float frames to samples: truncation toward zero, full scale clipped.
zef_sample_t tempo_to_sample(float f, uint64_t &clips)
{
    double const x = double(f) * 2147483648.0;
    if (x < -2147483648.0)
        return ++clips, ZEF_SAMPLE_MIN;
    // Exactly +1.0 is one above the largest sample; it is lowered to the maximum without counting
    // as a clip, and only larger values count.
    if (x >= 2147483648.0) {
        clips += x > 2147483648.0;
        return ZEF_SAMPLE_MAX;
    }
    // True only for NaN, which passes both range tests and has no defined integer conversion.
    if (!(x == x))
        return ++clips, 0;
    return static_cast<zef_sample_t>(x);
}

// Hands out finished frames first and takes input only if they did not fill the output buffer,
// which keeps the output queue from growing while the caller is short of room. What the new input
// yields goes out on a later call.
int tempo_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
               size_t *osamp) noexcept
{
    auto &p = zfi::priv<tempo_priv>(effp);
    tempo_state &t = *p.state;
    size_t const ch = t.channels;
    size_t const room = *osamp / ch;
    size_t const n = std::min(room, t.output_queue.occupancy());
    float const *out = static_cast<float const *>(t.output_queue.read(n));
    for (size_t i = 0; i < n * ch; ++i)
        obuf[i] = tempo_to_sample(out[i], effp->clips);
    t.output_frames_total += n;
    *osamp = n * ch;
    if (*isamp && n < room) {
        size_t const frames = *isamp / ch;
        auto *in = static_cast<float *>(t.input_queue.reserve(frames));
        for (size_t i = 0; i < frames * ch; ++i)
            in[i] = zfi::to_f32(ibuf[i], effp->clips);
        t.input_frames_total += frames;
        *isamp = frames * ch;
        tempo_process(t);
    } else
        *isamp = 0;
    return ZEF_SUCCESS;
}

// Output still due is the rounded input length over the factor, less what was delivered. After
// 44100 frames at factor 2, 22050 are due; with 21616 delivered, zeros are fed until a step runs,
// and its output is cut to 434.
int tempo_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    auto &p = zfi::priv<tempo_priv>(effp);
    tempo_state &t = *p.state;
    auto const expected = static_cast<uint64_t>(double(t.input_frames_total) / t.factor + 0.5);
    if (t.output_frames_total < expected) {
        auto const m = size_t(expected - t.output_frames_total);
        while (t.output_queue.occupancy() < m) {
            std::memset(t.input_queue.reserve(128), 0, 128 * t.channels * sizeof(float));
            tempo_process(t);
        }
        t.output_queue.trim_to(m);
        // With a zero total nothing more is due, so further calls just empty the queue through
        // flow until it has no frames left.
        t.input_frames_total = 0; // later calls pad no more
    }
    size_t none = 0;
    return tempo_flow(effp, nullptr, obuf, &none, osamp);
}

int tempo_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<tempo_priv>(effp);
    delete p.state;
    // Clearing the pointer lets a repeated stop delete nothing.
    p.state = nullptr;
    return ZEF_SUCCESS;
}

zef_effect_handler_t const tempo_handler = {
    .name = "tempo",
    .usage = "[-q] [-m | -s | -l] factor [segment-ms [search-ms [overlap-ms]]]",
    .flags = ZEF_EFF_MULTICHANNEL | ZEF_EFF_LENGTH,
    .getopts = tempo_getopts,
    .start = tempo_start,
    .flow = tempo_flow,
    .drain = tempo_drain,
    .stop = tempo_stop,
    .priv_size = sizeof(tempo_priv),
};

// ---- pitch ---------------------------------------------------------------------

// "[-q] cents [segment [search [overlap]]]": tempo with the factor 1 / r,
// r = 2^(cents / 1200), written as "%g" text.
int pitch_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    std::vector<char *> args(argv, argv + argc);
    // The cents sit after an optional -q; tempo's profile options are not accepted there, as they
    // do not read as a number.
    int const at = argc > 2 && std::strcmp(argv[1], "-q") == 0 ? 2 : 1;
    if (at >= argc)
        return zfi_usage(effp);
    double cents;
    char const *end;
    if (!zfi::read_double(argv[at], end, cents) || !std::isfinite(cents))
        return zfi_usage(effp);
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\v' || *end == '\f' ||
           *end == '\r')
        ++end;
    if (*end)
        return zfi_usage(effp);
    char factor[32];
    // 1200 cents gives "0.5", which doubles the duration. Tempo's limits of 0.1 to 100 apply to
    // this value, so shifts run from about -7972 to +3986 cents.
    std::snprintf(factor, sizeof factor, "%g", 1 / std::exp2(cents / 1200));
    // Replaced in a copy of the argument list, leaving the caller's untouched; the local buffer
    // outlives the tempo_getopts call that reads it.
    args[size_t(at)] = factor;
    args.push_back(nullptr);
    return tempo_getopts(effp, argc, args.data());
}

int pitch_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<tempo_priv>(effp);
    // Uses the factor as parsed back from the text, the same one the stretcher gets, so the two
    // duration changes cancel despite the rounding to six digits. Factor 0.5 turns 44100 Hz into
    // 88200 Hz.
    effp->out_signal.rate = effp->in_signal.rate / p.factor;
    if (p.factor == 1)
        return ZEF_EFF_NOOP;
    p.state = nullptr;
    if (tempo_setup(effp, p) != ZEF_SUCCESS)
        return ZEF_EOF;
    return ZEF_SUCCESS;
}

// ---- speed ---------------------------------------------------------------------

struct speed_priv { // zeroed and freed as bytes
    double factor;
};
static_assert(std::is_trivially_copyable_v<speed_priv>);

// "factor[c]": a positive ratio, or a shift in cents.
int speed_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<speed_priv>(effp);
    if (argc != 2)
        return zfi_usage(effp);
    double value;
    char const *end;
    if (!zfi::read_double(argv[1], end, value))
        return zfi_usage(effp);
    bool const cents = *end == 'c';
    // Steps over the suffix when it is there, as true adds 1.
    end += cents;
    while (*end == ' ' || *end == '\t')
        ++end;
    if (*end)
        return zfi_usage(effp);
    // "2" and "1200c" both give 2, and "-1200c" gives 0.5.
    p.factor = cents ? std::exp2(value / 1200) : value;
    // Negated so that NaN fails too; this also stops cents so extreme that the power overflows to
    // infinity or vanishes to 0.
    if (!(p.factor > 0) || !std::isfinite(p.factor))
        return zfi_usage(effp);
    return ZEF_SUCCESS;
}

int speed_start(zef_effect_t *effp) noexcept
{
    auto const &p = zfi::priv<speed_priv>(effp);
    if (p.factor == 1)
        return ZEF_EFF_NOOP;
    effp->out_signal.rate = effp->in_signal.rate * p.factor;
    // The number of samples stays the same; played at the new rate they last 1 / factor as long.
    effp->out_signal.length = effp->in_signal.length;
    return ZEF_SUCCESS;
}

zef_effect_handler_t const speed_handler = {
    .name = "speed",
    .usage = "factor[c]",
    .flags = ZEF_EFF_KEEPS_VALUES | ZEF_EFF_MULTICHANNEL | ZEF_EFF_LENGTH | ZEF_EFF_RATE,
    .getopts = speed_getopts,
    .start = speed_start,
    .priv_size = sizeof(speed_priv),
};

} // namespace

zef_effect_handler_t const *zfi_tempo_effect_fn(void) { return &tempo_handler; }

zef_effect_handler_t const *zfi_pitch_effect_fn(void)
{
    // Built once, on the first call, from tempo's record. Flow, drain, stop and the private size
    // are shared, so pitch must keep using tempo_priv and the state that tempo_setup builds.
    static zef_effect_handler_t const handler = [] {
        zef_effect_handler_t h = tempo_handler;
        h.name = "pitch";
        h.usage = "[-q] shift-in-cents [segment-ms [search-ms [overlap-ms]]]";
        h.getopts = pitch_getopts;
        h.start = pitch_start;
        // Pitch declares a new rate instead of a new length, and pitch_start accordingly leaves
        // out_signal.length alone.
        h.flags = (tempo_handler.flags & ~unsigned(ZEF_EFF_LENGTH)) | ZEF_EFF_RATE;
        return h;
    }();
    return &handler;
}

zef_effect_handler_t const *zfi_speed_effect_fn(void) { return &speed_handler; }
