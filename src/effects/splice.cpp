// splice.cpp: "splice [-h|-t|-q] {position[,excess[,leeway]]}", joins the
// parts of one stream at each position with a cross-fade, after searching
// the leeway for the offset where the parts match best. One instance over
// all channels.
#include "effects_i.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace {

// Shortens a stream by cutting a piece at each requested position and fading across the cut. Each
// position string is parsed twice: at creation to check its syntax, and at start, when the real
// rate and length are known, to place its window. Flow then cycles through copying, buffering one
// window, and flushing what is left of it. The cut offset is chosen once the window is full, so
// its first part, the overlap plus the chosen offset, is never output. Private state carries the
// cycle from call to call, which lets a window span many calls, and drain reuses flow to empty the
// last one.
struct splice_rec {
    char *str;
    uint64_t overlap; // wide samples
    uint64_t search;  // wide samples
    uint64_t start;   // where the splice's window begins
};

// Counters run in two units: in_pos, start, overlap and search count wide samples, one per channel
// set, while buffer_pos counts single samples. Mixing them breaks only multichannel audio, so a
// mono test won't show it.
struct splice_priv {
    int fade_type; // 0 half sine, 1 quarter sine, 2 triangular
    unsigned nsplices;
    splice_rec *splices;
    uint64_t in_pos;
    unsigned splices_pos;
    size_t buffer_pos;        // samples
    uint64_t max_buffer_size; // wide samples
    zef_sample_t *buffer;
    int state; // 0 copying, 1 buffering, 2 flushing
};
// Rules out members such as std::string or unique_ptr, so the list and the buffer are raw pointers
// that splice_free and splice_stop release by hand.
static_assert(std::is_trivially_copyable_v<splice_priv>);

// With store false only the syntax is checked and no position is computed, so start and
// max_buffer_size stay unset until the second pass.
bool read_splices(splice_priv &p, double rate, bool store, uint64_t length)
{
    p.max_buffer_size = 0;
    uint64_t last = 0;
    for (unsigned i = 0; i < p.nsplices; ++i) {
        splice_rec &s = p.splices[i];
        s.overlap = static_cast<uint64_t>(rate * 0.01 + 0.5);
        // Taken from the default overlap before rounding and before any excess is read, so giving
        // an excess alone doesn't change the leeway. A quarter sine fade searches nothing by
        // default.
        s.search = p.fade_type == 1 ? 0 : s.overlap;
        uint64_t position = 0;
        char const *next =
            zfi_parseposition(rate, s.str, store ? &position : nullptr, last, length, '=');
        if (!next)
            return false;
        if (*next == ',') {
            uint64_t v = 0;
            next = zfi_parsesamples(rate, next + 1, &v, 't');
            if (!next)
                return false;
            s.overlap = 2 * v;
            if (*next == ',') {
                next = zfi_parsesamples(rate, next + 1, &v, 't');
                if (!next)
                    return false;
                s.search = 2 * v;
            }
        }
        if (*next)
            return false;
        // Adds 4 and rounds down to a multiple of 8, never below 16. At 44100 Hz the default 441
        // becomes 445, then 440; an excess of 0 still gives 16.
        s.overlap = std::max<uint64_t>(s.overlap + 4, 16) & ~uint64_t(7);
        if (store) {
            // A position below the overlap would make the unsigned subtraction below wrap round.
            // Each position must also lie beyond the previous window's start.
            if (position == ZEF_UNKNOWN_LEN || position < s.overlap ||
                (i && position <= p.splices[i - 1].start))
                return false;
            // The position marks the end of the fade-out. For 44100 with an overlap of 440 the
            // window starts at 43660, and part 2 is sought from 44100 on.
            s.start = position - s.overlap;
            // One buffer serves all splices, so it is sized for the widest window: fade-out,
            // leeway and fade-in, here 440 + 441 + 440 = 1321.
            p.max_buffer_size = std::max(p.max_buffer_size, 2 * s.overlap + s.search);
            last = position;
        }
    }
    return true;
}

// Leaves a null list and a zero count, so a second call, as from kill after a failed create, finds
// nothing to free.
void splice_free(splice_priv &p)
{
    for (unsigned i = 0; p.splices && i < p.nsplices; ++i)
        zfi_free(p.splices[i].str);
    zfi_free(p.splices);
    p.splices = nullptr;
    p.nsplices = 0;
}

int splice_create(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<splice_priv>(effp);
    int first = 1;
    p.fade_type = 0;
    if (argc > 1 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "-t") ||
                     !std::strcmp(argv[1], "-q"))) {
        p.fade_type = argv[1][1] == 'h' ? 0 : argv[1][1] == 't' ? 2 : 1;
        first = 2;
    }
    p.nsplices = static_cast<unsigned>(argc - first);
    p.splices =
        static_cast<splice_rec *>(zfi_calloc(p.nsplices ? p.nsplices : 1, sizeof(splice_rec)));
    // The copies have to last beyond parsing, because start reads the same strings again.
    for (unsigned i = 0; i < p.nsplices; ++i)
        p.splices[i].str = zfi_strdup(argv[first + int(i)]);
    // The rate here is only a placeholder for the syntax check; start recomputes every length with
    // the stream's own rate.
    if (!read_splices(p, 100000, false, ZEF_UNKNOWN_LEN)) {
        splice_free(p);
        return zfi_usage(effp);
    }
    return ZEF_SUCCESS;
}

int splice_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<splice_priv>(effp);
    zef_signalinfo_t const &in = effp->in_signal;
    uint64_t const channels = in.channels ? in.channels : 1;
    // The signal's length counts the samples of all channels, while positions count wide samples.
    uint64_t const length = in.length != ZEF_UNKNOWN_LEN ? in.length / channels : ZEF_UNKNOWN_LEN;
    p.buffer = nullptr;
    if (!read_splices(p, in.rate, true, length)) {
        zfi_usage(effp);
        return ZEF_EOF;
    }
    // The extra sample keeps the request above zero when there are no splices.
    p.buffer = static_cast<zef_sample_t *>(
        zfi_calloc(p.max_buffer_size * channels + 1, sizeof(zef_sample_t)));
    p.in_pos = p.buffer_pos = 0;
    p.splices_pos = 0;
    // How much each splice removes depends on the offset found in the audio, so the output length
    // can't be given beforehand.
    effp->out_signal.length = ZEF_UNKNOWN_LEN;
    if (!p.nsplices) {
        p.state = 0;
        return ZEF_EFF_NOOP;
    }
    p.state = p.splices[0].start == 0 ? 1 : 0;
    // Quarter sine gains are both 0.7071 halfway and add up to 1.414, so matching parts could
    // exceed full scale. The multiplier is lowered by that factor to leave room.
    if (p.fade_type == 1 && in.mult)
        *in.mult *= 0.7071067811865476;
    return ZEF_SUCCESS;
}

// Expects a full window. The first overlap is the end of part 1; it is compared with every
// candidate start in the leeway, and the lowest sum of squared differences wins. The result is
// mixed in place over the start of part 2, and best tells flow where to begin flushing.
void make_splice(zef_effect_t *effp, splice_priv &p, size_t channels, uint64_t &best)
{
    splice_rec const &s = p.splices[p.splices_pos];
    size_t const n = static_cast<size_t>(s.overlap) * channels;
    best = 0;
    if (s.search) {
        long double least = 0;
        // Cost grows with leeway times overlap times channels: 441 offsets of 880 samples for
        // default stereo at 44100 Hz, about 388,000 differences.
        for (uint64_t k = 0; k < s.search; ++k) {
            zef_sample_t const *b = p.buffer + n + k * channels;
            long double sum = 0;
            for (size_t m = 0; m < n; ++m) {
                // Converting before subtracting avoids integer overflow when the two samples lie
                // at opposite ends of the range.
                long double const d = static_cast<long double>(b[m]) - p.buffer[m];
                sum += d * d;
            }
            // The strict comparison keeps the earliest of equally good offsets, which drops the
            // least audio.
            if (k == 0 || sum < least)
                least = sum, best = k;
        }
    }
    // This start is at least one overlap into the buffer, so writing the mix never overwrites
    // fade-out samples still to be read.
    zef_sample_t *b = p.buffer + (s.overlap + best) * channels;
    double const N = double(s.overlap);
    uint64_t clips = 0;
    for (uint64_t k = 0; k < s.overlap; ++k) {
        double f_in, f_out;
        // Runs from 0 to just under 1, so the first mixed sample is purely part 1. For a half sine
        // a quarter of the way in, the gains are 0.146 and 0.854.
        double const t = double(k) / N;
        if (p.fade_type == 0)
            f_in = 0.5 - 0.5 * std::cos(M_PI * t), f_out = 1 - f_in;
        else if (p.fade_type == 1)
            f_in = std::sin(M_PI / 2 * t), f_out = std::cos(M_PI / 2 * t);
        else
            f_in = t, f_out = 1 - t;
        for (size_t c = 0; c < channels; ++c) {
            size_t const i = k * channels + c;
            b[i] = ZEF_ROUND_CLIP_COUNT(f_out * p.buffer[i] + f_in * b[i], clips);
        }
    }
    effp->clips += clips;
}

// Runs the states until input or output room is used up, keeping whole wide samples together.
// Draining calls it with no input, which leaves only the flushing of a spliced window to do.
int splice_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                size_t *osamp) noexcept
{
    auto &p = zfi::priv<splice_priv>(effp);
    size_t const ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
    size_t const ilen = *isamp / ch, olen = *osamp / ch;
    size_t i = 0, o = 0;
    bool const draining = ibuf == nullptr;
    for (;;) {
        if (p.state == 0) {
            while (i < ilen && o < olen) {
                // Switches before taking the sample, so the one at start becomes the first in the
                // window.
                if (p.splices_pos < p.nsplices && p.in_pos == p.splices[p.splices_pos].start) {
                    p.state = 1;
                    break;
                }
                std::memcpy(obuf + o * ch, ibuf + i * ch, ch * sizeof *obuf);
                ++i, ++o, ++p.in_pos;
            }
            if (p.state == 0)
                break;
        } else if (p.state == 1) {
            splice_rec const &s = p.splices[p.splices_pos];
            size_t const full = static_cast<size_t>(2 * s.overlap + s.search) * ch;
            // Needs no output room, so input is consumed while nothing is written.
            while (p.buffer_pos < full && i < ilen) {
                std::memcpy(p.buffer + p.buffer_pos, ibuf + i * ch, ch * sizeof *obuf);
                p.buffer_pos += ch;
                ++i, ++p.in_pos;
            }
            // A window filled by the last input sample is still spliced.
            if (p.buffer_pos < full)
                break;
            uint64_t best = 0;
            make_splice(effp, p, ch, best);
            // The fill index becomes the read index. With a best of 100, 540 of the 1321 wide
            // samples are skipped and 781 are flushed.
            p.buffer_pos = static_cast<size_t>(s.overlap + best) * ch;
            p.state = 2;
        } else {
            splice_rec const &s = p.splices[p.splices_pos];
            size_t const end = static_cast<size_t>(2 * s.overlap + s.search) * ch;
            while (p.buffer_pos < end && o < olen) {
                std::memcpy(obuf + o * ch, p.buffer + p.buffer_pos, ch * sizeof *obuf);
                p.buffer_pos += ch;
                ++o;
            }
            // Output is full; the state and buffer_pos resume the flush on the next call.
            if (p.buffer_pos < end)
                break;
            p.buffer_pos = 0;
            ++p.splices_pos;
            // in_pos already counts the whole buffered window, so a splice starting exactly where
            // this one ended goes straight to buffering.
            p.state =
                p.splices_pos < p.nsplices && p.splices[p.splices_pos].start == p.in_pos ? 1 : 0;
            if (draining && p.state == 0)
                break;
        }
    }
    *isamp = i * ch;
    *osamp = o * ch;
    return ZEF_SUCCESS;
}

int splice_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    size_t none = 0;
    splice_flow(effp, nullptr, obuf, &none, osamp);
    return ZEF_SUCCESS;
}

int splice_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<splice_priv>(effp);
    if (p.splices_pos < p.nsplices)
        zfi::warn(effp, "Input audio too short; splices not made: %u", p.nsplices - p.splices_pos);
    // The strings stay, since they belong to kill and not to a single run.
    zfi_free(p.buffer);
    p.buffer = nullptr;
    return ZEF_SUCCESS;
}

int splice_kill(zef_effect_t *effp) noexcept
{
    splice_free(zfi::priv<splice_priv>(effp));
    return ZEF_SUCCESS;
}

// Ownership comes in pairs: getopts and kill hold the list, start and stop the buffer.
zef_effect_handler_t const splice_handler = {
    .name = "splice",
    .usage = "[-h|-t|-q] {position[,excess[,leeway]]}\n"
             "  -h        Half sine fade (default); constant gain (for correlated audio)\n"
             "  -t        Triangular (linear) fade; constant gain (for correlated audio)\n"
             "  -q        Quarter sine fade; constant power (for correlated audio e.g. x-fade)\n"
             "  position  The length of part 1 (including the excess)\n"
             "  excess    At the end of part 1 & the start of part2 (default 0.005)\n"
             "  leeway    Before part2 (default 0.005; set to 0 for cross-fade)",
    .flags = ZEF_EFF_LENGTH | ZEF_EFF_MULTICHANNEL,
    .getopts = splice_create,
    .start = splice_start,
    .flow = splice_flow,
    .drain = splice_drain,
    .stop = splice_stop,
    .kill = splice_kill,
    .priv_size = sizeof(splice_priv),
};

} // namespace

zef_effect_handler_t const *zfi_splice_effect_fn(void) { return &splice_handler; }
