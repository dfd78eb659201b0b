// fade.cpp: "fade [type] in-length [stop-position [out-length]]": a fade-in
// from the start, and a fade-out ending at the stop position, after which
// the audio is dropped; an input that ends early is padded with silence up
// to the stop position. Five gain curves; all channels in one instance,
// positions in frames.
#include "effects_i.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace {

// Argument texts are checked in fade_getopts but kept, because only fade_start knows the rate and
// input length needed to turn them into frames. frames_done is the shared clock: flow advances it
// per input frame and drain per frame of padding, so the stop position holds across both.
struct fade_priv {                // one all-channel instance
    uint64_t in_start, in_stop;   // fade-in over frames [in_start, in_stop)
    uint64_t out_start, out_stop; // fade-out over frames [out_start, out_stop)
    uint64_t frames_done;
    char *in_text, *stop_text, *out_text; // owned copies of the arguments
    char in_type, out_type;
    bool do_out;     // a stop position was given
    bool pad_warned; // the padding warning was given
};
static_assert(std::is_trivially_copyable_v<fade_priv>);

// Clearing the pointers makes a repeated call harmless, as when fade_getopts fails and fade_kill
// runs later.
void fade_free_texts(fade_priv &p)
{
    zfi_free(p.in_text);
    zfi_free(p.stop_text);
    zfi_free(p.out_text);
    p.in_text = p.stop_text = p.out_text = nullptr;
}

// Whether text is a whole length expression (default unit time).
bool fade_is_length(char const *text)
{
    uint64_t dummy;
    // Rate 0 serves only to test the syntax, and the number is discarded. A null end means
    // failure, and leftover text means the argument is not wholly a length.
    char const *end = zfi_parsesamples(0, text, &dummy, 't');
    return end && !*end;
}

int fade_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<fade_priv>(effp);
    // Drops copies from an earlier parse, so the three pointers must already be null on the first
    // call.
    fade_free_texts(p);
    char **args = argv + 1;
    int n = argc - 1;
    p.in_type = 'l';
    if (n < 1 || n > 4)
        return zfi_usage(effp);
    // strchr also matches the terminator, so the second test keeps an empty argument from being
    // taken as a type. Only the first letter is looked at.
    if (n >= 1 && std::strchr("qhltp", args[0][0]) && args[0][0]) {
        p.in_type = args[0][0];
        ++args;
        --n;
    }
    p.out_type = p.in_type;
    // The type may have been the sole argument, but a fade-in length is mandatory.
    if (n < 1)
        return zfi_usage(effp);
    if (!fade_is_length(args[0]))
        return zfi_usage(effp);
    p.in_text = zfi_strdup(args[0]);
    p.do_out = n >= 2;
    if (p.do_out) {
        char const *end = zfi_parseposition(0, args[1], nullptr, 0, 0, '=');
        if (!end || *end) {
            fade_free_texts(p);
            return zfi_usage(effp);
        }
        p.stop_text = zfi_strdup(args[1]);
    }
    if (n >= 3) {
        if (!fade_is_length(args[2])) {
            fade_free_texts(p);
            return zfi_usage(effp);
        }
        p.out_text = zfi_strdup(args[2]);
    }
    return ZEF_SUCCESS;
}

// The gain at position x of a span of length L.
double fade_gain(uint64_t x, uint64_t L, char type)
{
    // An empty span counts as complete, giving full gain instead of 0 / 0.
    double p = L ? static_cast<double>(x) / static_cast<double>(L) : 1;
    p = std::clamp(p, 0.0, 1.0);
    // Halfway through, the gains are 0.5 for t and h, about 0.707 for q, 0.75 for p and about
    // 0.003 for l. All but l start from exactly zero.
    switch (type) {
    case 't':
        return p;
    case 'q':
        return std::sin(p * M_PI / 2);
    case 'h':
        return (1 - std::cos(p * M_PI)) / 2;
    case 'p':
        return 1 - (1 - p) * (1 - p);
    default: // 'l': -100 dB at the start
        return std::pow(0.1, (1 - p) * 5);
    }
}

int fade_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<fade_priv>(effp);
    double const rate = effp->in_signal.rate;
    // Lengths of the signal count samples over all channels, while positions here are in frames;
    // zero channels is treated as one to keep the division valid.
    uint64_t const channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
    uint64_t const in_length = effp->in_signal.length;
    uint64_t const in_frames =
        in_length == ZEF_UNKNOWN_LEN ? ZEF_UNKNOWN_LEN : in_length / channels;

    p.in_start = 0;
    char const *end = zfi_parsesamples(rate, p.in_text, &p.in_stop, 't');
    if (!end || *end)
        return zfi_usage(effp);

    // Remembers whether the stop was explicit, since a stop of 0 is replaced below by the end of
    // the input.
    bool stop_nonzero = false;
    p.out_start = p.out_stop = 0;
    if (p.do_out) {
        end = zfi_parseposition(rate, p.stop_text, &p.out_stop, 0, in_frames, '=');
        if (!end || *end || p.out_stop == ZEF_UNKNOWN_LEN)
            return zfi::fail(effp, "audio length is unknown");
        stop_nonzero = p.out_stop != 0;
        if (!stop_nonzero) {
            if (in_frames == ZEF_UNKNOWN_LEN || in_frames == 0)
                return zfi::fail(effp, "cannot fade out: audio length is neither known nor given");
            p.out_stop = in_frames;
        }
        // Without its own length the fade-out is as long as the fade-in. A 2 second fade-in and a
        // stop at 10 seconds, at 44100 Hz, give out_stop 441000 and out_start 352800.
        uint64_t out_length = p.in_stop;
        if (p.out_text) {
            end = zfi_parsesamples(rate, p.out_text, &out_length, 't');
            if (!end || *end)
                return zfi_usage(effp);
        }
        // A fade-out longer than the stop position would begin before the
        // audio does.
        if (out_length > p.out_stop)
            return zfi::fail(effp, "fade-out overlaps fade-in");
        p.out_start = p.out_stop - out_length;
    }
    // An overlap of one frame is absorbed by shortening the fade-in: in_stop 1001 with out_start
    // 1000 becomes 1000, but 1002 still fails. Without a stop position out_start is 0 and the test
    // is skipped.
    if (p.out_start && p.in_stop > p.out_start) {
        --p.in_stop;
        if (p.in_stop > p.out_start)
            return zfi::fail(effp, "fade-out overlaps fade-in");
    }
    p.frames_done = 0;
    p.pad_warned = false;
    zfi::debug(
        effp, "in_start = %llu in_stop = %llu out_start = %llu out_stop = %llu",
        static_cast<unsigned long long>(p.in_start), static_cast<unsigned long long>(p.in_stop),
        static_cast<unsigned long long>(p.out_start), static_cast<unsigned long long>(p.out_stop));
    // Nothing to fade, cut or pad, so the effect can be left out.
    if (p.in_stop == 0 && !stop_nonzero && p.out_start == p.out_stop)
        return ZEF_EFF_NOOP;
    effp->out_signal.length = stop_nonzero ? p.out_stop * channels : in_length;
    return ZEF_SUCCESS;
}

int fade_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
              size_t *osamp) noexcept
{
    auto &p = zfi::priv<fade_priv>(effp);
    size_t const channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
    // Only whole frames are taken; samples beyond the last one are reported as not consumed.
    size_t const frames = std::min(*isamp, *osamp) / channels;
    size_t out = 0;
    for (size_t f = 0; f < frames; ++f, ++p.frames_done) {
        if (p.do_out && p.frames_done >= p.out_stop)
            continue; // past the stop position: consumed and dropped
        double gain = 1;
        // The fade-in is tested first. The fade-out measures the distance back from out_stop,
        // which mirrors the curve: over frames 100 to 200 with type t, frame 100 gets 1 and frame
        // 199 gets 0.01.
        if (p.frames_done < p.in_stop)
            gain = fade_gain(p.frames_done - p.in_start, p.in_stop - p.in_start, p.in_type);
        else if (p.do_out && p.frames_done >= p.out_start)
            gain = fade_gain(p.out_stop - p.frames_done, p.out_stop - p.out_start, p.out_type);
        zef_sample_t const *in = ibuf + f * channels;
        // The gain never exceeds 1, so the product fits the sample type without clipping. out
        // trails the input count once frames are dropped.
        for (size_t c = 0; c < channels; ++c)
            obuf[out++] = static_cast<zef_sample_t>(in[c] * gain); // toward zero
    }
    *isamp = frames * channels;
    *osamp = out;
    return p.do_out && p.frames_done >= p.out_stop ? ZEF_EOF : ZEF_SUCCESS;
}

int fade_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    auto &p = zfi::priv<fade_priv>(effp);
    if (!p.do_out) {
        *osamp = 0;
        return ZEF_SUCCESS;
    }
    size_t const channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
    uint64_t frames = 0;
    if (p.frames_done < p.out_stop) {
        // Drain can run many times for one gap, so the flag limits the warning to the first.
        if (!p.pad_warned) {
            zfi::warn(effp, "End time past end of audio. Padding with silence");
            p.pad_warned = true;
        }
        // With the stop at 1000, 700 frames done and room for 256, one call pads 256 and the next
        // pads 44 and returns ZEF_EOF.
        frames = std::min<uint64_t>(*osamp / channels, p.out_stop - p.frames_done);
        std::memset(obuf, 0, frames * channels * sizeof *obuf);
        p.frames_done += frames;
    }
    *osamp = static_cast<size_t>(frames * channels);
    return p.frames_done >= p.out_stop ? ZEF_EOF : ZEF_SUCCESS;
}

// The texts are released here and not at the end of a run, because each fade_start parses them
// again.
int fade_kill(zef_effect_t *effp) noexcept
{
    fade_free_texts(zfi::priv<fade_priv>(effp));
    return ZEF_SUCCESS;
}

// ZEF_EFF_MULTICHANNEL matches fade_flow, which steps through interleaved frames and gives every
// channel of a frame the same gain.
zef_effect_handler_t const fade_handler = {
    .name = "fade",
    .usage = "[ type ] fade-in-length [ stop-position [ fade-out-length ] ]\n"
             "       Time is in hh:mm:ss.frac format.\n"
             "       Fade type one of q, h, t, l or p.",
    .flags = ZEF_EFF_LENGTH | ZEF_EFF_MULTICHANNEL,
    .getopts = fade_getopts,
    .start = fade_start,
    .flow = fade_flow,
    .drain = fade_drain,
    .kill = fade_kill,
    .priv_size = sizeof(fade_priv),
};

} // namespace

zef_effect_handler_t const *zfi_fade_effect_fn(void) { return &fade_handler; }
