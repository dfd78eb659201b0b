// silence.cpp: "silence [-l] above_periods [duration threshold[d|%]]
// [below_periods duration threshold[d|%]]" removes silence at the start
// (until enough sound has been seen) and, optionally, in the middle or at the
// end (stopping, or searching for a new start, once enough silence has been
// seen). Levels are a running RMS over 20 ms; counts are samples over all
// channels.
#include "effects_i.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

namespace {

// The states of silence_flow. TRIM drops input until a start is found, TRIM_FLUSH writes the held
// start, and COPY passes sound while watching for silence. COPY_FLUSH writes back a silence that
// turned out not to count as the end and returns to COPY. From COPY the final silence leads to
// STOP, or to TRIM when restarting.
enum silence_mode { TRIM, TRIM_FLUSH, COPY, COPY_FLUSH, STOP };

// Settings and progress for one end of the sound. The holdoff keeps frames whose fate is not yet
// decided; holdoff_offset <= holdoff_end <= duration holds throughout, and all three are whole
// frames.
struct silence_side {
    bool active;
    int periods;
    char *duration_text; // owned
    size_t duration;     // samples over all channels
    double threshold;
    char unit;             // '%' or 'd'
    zef_sample_t *holdoff; // duration samples (made by start, freed by stop)
    size_t holdoff_offset, holdoff_end;
    // Runs of `duration` completed so far. A break in a run does not reset it; just a restart
    // does.
    int found_periods;
};

struct silence_priv { // one all-channel instance
    silence_side start, stop;
    bool restart;
    double *window; // the squares of the latest window_size samples
    size_t window_current, window_size;
    // The running sum of `window`. Both change together in silence_update, which spares adding up
    // the window for each sample.
    double rms_sum;
    bool leave_silence;
    silence_mode mode;
};
static_assert(std::is_trivially_copyable_v<silence_priv>);

// Reads "duration threshold[unit]" of one side; false for the usage.
bool silence_side_args(silence_side &side, char const *duration, char const *threshold)
{
    // The rate is not known yet, so this parse just checks the syntax. The text is kept and
    // silence_start parses it again with the real rate.
    uint64_t dummy;
    char const *end = zfi_parsesamples(0, duration, &dummy, 's');
    if (!end || *end)
        return false;
    // Stays in force when the number has no suffix: "2" means 2%.
    char unit = '%';
    int const got = std::sscanf(threshold, "%lf%c", &side.threshold, &unit);
    if (got < 1)
        return false;
    side.unit = unit;
    // Copied last, so a side that fails its checks leaves nothing to free.
    side.duration_text = zfi_strdup(duration);
    return true;
}

int silence_check_unit(zef_effect_t *effp, silence_side const &side, bool usage)
{
    if (side.unit != '%' && side.unit != 'd') {
        zfi::fail(effp, "Invalid unit specified");
        return usage ? zfi_usage(effp) : ZEF_EOF;
    }
    if (side.unit == '%' && (side.threshold < 0 || side.threshold > 100))
        return zfi::fail(effp, "silence threshold should be between 0.0 and 100.0 %%");
    // 0 dB is full scale, which a level cannot exceed, so a threshold there would not let any
    // sound through.
    if (side.unit == 'd' && side.threshold >= 0)
        return zfi::fail(effp, "silence threshold should be less than 0.0 dB");
    return ZEF_SUCCESS;
}

int silence_kill(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<silence_priv>(effp);
    zfi_free(p.start.duration_text);
    zfi_free(p.stop.duration_text);
    p.start.duration_text = p.stop.duration_text = nullptr;
    return ZEF_SUCCESS;
}

// Reads the arguments from left to right. A path that fails after a duration text may have been
// stored calls silence_kill first, because the texts are owned by the settings.
int silence_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<silence_priv>(effp);
    char **args = argv + 1;
    int n = argc - 1;
    if (n >= 1 && !std::strcmp(args[0], "-l")) {
        p.leave_silence = true;
        ++args;
        --n;
    }
    int periods;
    if (n < 1 || std::sscanf(args[0], "%d", &periods) != 1)
        return zfi_usage(effp);
    if (periods < 0)
        return zfi::fail(effp, "Periods must not be negative");
    ++args;
    --n;
    p.start.periods = periods;
    if (periods > 0) {
        p.start.active = true;
        if (n < 2 || !silence_side_args(p.start, args[0], args[1]))
            return silence_kill(effp), zfi_usage(effp);
        args += 2;
        n -= 2;
    }
    if (n > 0) {
        if (n < 3 || std::sscanf(args[0], "%d", &periods) != 1)
            return silence_kill(effp), zfi_usage(effp);
        if (periods < 0) {
            // The sign is a switch, not part of the count: -2 means two periods and then a search
            // for a new start.
            periods = -periods;
            p.restart = true;
        }
        p.stop.periods = periods;
        p.stop.active = true;
        if (!silence_side_args(p.stop, args[1], args[2]))
            return silence_kill(effp), zfi_usage(effp);
    }
    int status = ZEF_SUCCESS;
    if (p.start.active)
        status = silence_check_unit(effp, p.start, true);
    if (status == ZEF_SUCCESS && p.stop.active)
        status = silence_check_unit(effp, p.stop, false);
    if (status != ZEF_SUCCESS)
        silence_kill(effp);
    return status;
}

int silence_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<silence_priv>(effp);
    zfi_free(p.window);
    zfi_free(p.start.holdoff);
    zfi_free(p.stop.holdoff);
    p.window = nullptr;
    p.start.holdoff = p.stop.holdoff = nullptr;
    return ZEF_SUCCESS;
}

int silence_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<silence_priv>(effp);
    double const rate = effp->in_signal.rate;
    size_t const channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
    // The window covers interleaved samples of all channels: 44100 Hz in stereo gives 882 * 2 =
    // 1764. A size of 0 must be refused, since silence_rms divides by it.
    p.window_size = static_cast<size_t>(rate / 50 * static_cast<double>(channels));
    if (p.window_size < 1)
        return zfi::fail(effp, "sample rate %g Hz is too low: the 20 ms window holds no sample",
                         rate);
    for (silence_side *side : {&p.start, &p.stop}) {
        side->duration = 0;
        if (side->active) {
            uint64_t frames;
            char const *end = zfi_parsesamples(rate, side->duration_text, &frames, 's');
            if (!end || *end)
                return zfi_usage(effp);
            // A duration of 100 frames in stereo becomes 200 samples, so the holdoff fills exactly
            // at the end of a frame.
            side->duration = static_cast<size_t>(frames * channels);
        }
        side->holdoff_offset = side->holdoff_end = 0;
        side->found_periods = 0;
    }
    auto window = std::unique_ptr<double, decltype(&free)>(
        static_cast<double *>(zfi_calloc(p.window_size, sizeof(double))), free);
    // The extra element keeps the request above zero bytes for a duration of 0 or an unused side.
    auto start_holdoff = std::unique_ptr<zef_sample_t, decltype(&free)>(
        static_cast<zef_sample_t *>(zfi_malloc((p.start.duration + 1) * sizeof(zef_sample_t))),
        free);
    auto stop_holdoff = std::unique_ptr<zef_sample_t, decltype(&free)>(
        static_cast<zef_sample_t *>(zfi_malloc((p.stop.duration + 1) * sizeof(zef_sample_t))),
        free);
    p.window = window.release();
    p.start.holdoff = start_holdoff.release();
    p.stop.holdoff = stop_holdoff.release();
    p.window_current = 0;
    p.rms_sum = 0;
    p.mode = p.start.active ? TRIM : COPY;
    // How much is removed depends on the audio, so the length cannot be given in advance.
    effp->out_signal.length = ZEF_UNKNOWN_LEN;
    return ZEF_SUCCESS;
}

// The level the window would have if this sample replaced its oldest entry. Nothing is changed, so
// a frame can be tested now and tested again later with the same result. The window starts as
// zeros, so the level builds up: with 882 entries a first sample s reads as about s / 29.7.
double silence_rms(silence_priv const &p, zef_sample_t sample)
{
    double const s = sample;
    double const mean =
        (p.rms_sum - p.window[p.window_current] + s * s) / static_cast<double>(p.window_size);
    // Adding and subtracting squares leaves rounding errors that can push the sum slightly below
    // zero, and its square root would then be NaN.
    return std::sqrt(std::max(mean, 0.0));
}

// Makes the replacement for good. It must run once for each sample that is taken from the input
// while levels matter, or the window would no longer match the stream.
void silence_update(silence_priv &p, zef_sample_t sample)
{
    double const s = sample;
    p.rms_sum -= p.window[p.window_current];
    p.window[p.window_current] = s * s;
    p.rms_sum += s * s;
    if (++p.window_current >= p.window_size)
        p.window_current = 0;
}

bool silence_above(silence_priv const &p, zef_sample_t sample, double threshold, char unit,
                   unsigned precision)
{
    auto v = static_cast<uint64_t>(silence_rms(p, sample));
    // Clears the bits below the input's precision. At 16 bits a level under 65536 becomes 0, so
    // traces smaller than one input step do not count as sound.
    if (precision < 32)
        v &= ~((uint64_t(1) << (32 - precision)) - 1);
    double const r = static_cast<double>(v) / 2147483647.0;
    if (unit == '%')
        return r * 100 > threshold;
    // Half of full scale gives about -6 dB. A level of 0 gives minus infinity, which is above no
    // threshold.
    return 20 * std::log10(r) > threshold;
}

// Whether any (any_channel) or every channel of a frame is above.
bool silence_frame_above(silence_priv const &p, zef_sample_t const *frame, size_t channels,
                         silence_side const &side, bool any_channel, unsigned precision)
{
    // Stops at the first channel that settles the answer. The window is not updated in between, so
    // each channel is judged against the same past.
    for (size_t c = 0; c < channels; ++c) {
        bool const above = silence_above(p, frame[c], side.threshold, side.unit, precision);
        if (above == any_channel)
            return any_channel;
    }
    return !any_channel;
}

void silence_update_frame(silence_priv &p, zef_sample_t const *frame, size_t channels)
{
    for (size_t c = 0; c < channels; ++c)
        silence_update(p, frame[c]);
}

// Copies whole frames of a holdoff to the output as room allows; true when
// the holdoff is empty afterwards.
bool silence_flush(silence_side &side, zef_sample_t *obuf, size_t &out, size_t room,
                   size_t channels)
{
    // Whole frames only, so the channels stay aligned when the rest follows in a later call.
    size_t n = std::min(side.holdoff_end - side.holdoff_offset, room - out);
    n -= n % channels;
    std::memcpy(obuf + out, side.holdoff + side.holdoff_offset, n * sizeof *obuf);
    out += n;
    side.holdoff_offset += n;
    if (side.holdoff_offset < side.holdoff_end)
        return false;
    // Both positions return to 0 so that the next run can fill the holdoff from its beginning.
    side.holdoff_offset = side.holdoff_end = 0;
    return true;
}

// Runs the state machine until input or room is used up. A state may change without consuming a
// frame; the next state then sees the same frame again.
int silence_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                 size_t *osamp) noexcept
{
    auto &p = zfi::priv<silence_priv>(effp);
    size_t const channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
    unsigned const precision = effp->in_signal.precision ? effp->in_signal.precision : 32;
    // A partial frame at the end is left unconsumed and reported as such through *isamp.
    size_t const ilen = *isamp - *isamp % channels, olen = *osamp - *osamp % channels;
    size_t in = 0, out = 0;
    auto finish = [&](int status) {
        *isamp = in;
        *osamp = out;
        return status;
    };
    for (;;) {
        switch (p.mode) {
        case TRIM: {
            if (in >= ilen)
                return finish(ZEF_SUCCESS);
            zef_sample_t const *frame = ibuf + in;
            if (!silence_frame_above(p, frame, channels, p.start, true, precision)) {
                // A start needs `duration` samples in a row, so one quiet frame discards what was
                // gathered. A start side counts as sound if any channel is above.
                p.start.holdoff_end = 0; // the found count is kept
                silence_update_frame(p, frame, channels);
                in += channels;
                break;
            }
            // The holdoff is tested before the frame is added, so that a
            // duration of 0 triggers at once (the frame then goes on to be
            // copied).
            bool consumed = false;
            if (p.start.holdoff_end < p.start.duration) {
                silence_update_frame(p, frame, channels);
                std::memcpy(p.start.holdoff + p.start.holdoff_end, frame, channels * sizeof *frame);
                p.start.holdoff_end += channels;
                in += channels;
                consumed = true;
            }
            if (p.start.holdoff_end >= p.start.duration) {
                // With two periods, the first full run is counted and dropped, and the second one
                // is where the output begins.
                if (++p.start.found_periods >= p.start.periods) {
                    p.mode = TRIM_FLUSH;
                    break;
                }
                // The run counted but was not the last, so its audio is trimmed like the rest.
                p.start.holdoff_end = 0;
                // With a duration of 0 the frame was not held, so it has to be taken here or the
                // loop would count it again.
                if (!consumed) {
                    silence_update_frame(p, frame, channels);
                    in += channels;
                }
            }
            break;
        }
        case TRIM_FLUSH:
            if (!silence_flush(p.start, obuf, out, olen, channels))
                return finish(ZEF_SUCCESS);
            p.mode = COPY;
            break;
        case COPY: {
            // With no end to look for, the levels are not needed and the block is copied as it is.
            if (!p.stop.active) {
                size_t const n = std::min(ilen - in, olen - out);
                std::memcpy(obuf + out, ibuf + in, n * sizeof *obuf);
                in += n;
                out += n;
                return finish(ZEF_SUCCESS);
            }
            // Input and room are whole frames, so one sample of room means there is room for a
            // full frame.
            if (in >= ilen || out >= olen)
                return finish(ZEF_SUCCESS);
            zef_sample_t const *frame = ibuf + in;
            // Here all channels must be above: a single quiet channel makes the frame count as
            // silence.
            if (silence_frame_above(p, frame, channels, p.stop, false, precision)) {
                if (p.stop.holdoff_end) {
                    if (!p.leave_silence) {
                        // The silence was too short. It goes out first, and the current frame
                        // stays in the input until COPY resumes, which keeps the order.
                        p.mode = COPY_FLUSH;
                        break;
                    }
                    // With -l the silence has been written already: forget it.
                    p.stop.holdoff_offset = p.stop.holdoff_end = 0;
                }
                silence_update_frame(p, frame, channels);
                std::memcpy(obuf + out, frame, channels * sizeof *frame);
                in += channels;
                out += channels;
                break;
            }
            bool consumed = false;
            // Silence is held back because it is not yet known whether it will be kept.
            if (p.stop.holdoff_end < p.stop.duration) {
                silence_update_frame(p, frame, channels);
                std::memcpy(p.stop.holdoff + p.stop.holdoff_end, frame, channels * sizeof *frame);
                p.stop.holdoff_end += channels;
                // With -l it is also written at once, so up to `duration` of the silence remains
                // in the output.
                if (p.leave_silence) {
                    std::memcpy(obuf + out, frame, channels * sizeof *frame);
                    out += channels;
                }
                in += channels;
                consumed = true;
            }
            if (p.stop.holdoff_end >= p.stop.duration) {
                // An earlier period than the last: the silence is kept in the output and the count
                // goes on. One long silence can complete several periods.
                if (++p.stop.found_periods < p.stop.periods) {
                    if (!consumed) { // a duration of 0: the frame is kept as it is
                        silence_update_frame(p, frame, channels);
                        std::memcpy(obuf + out, frame, channels * sizeof *frame);
                        in += channels;
                        out += channels;
                    }
                    if (p.leave_silence)
                        p.stop.holdoff_offset = p.stop.holdoff_end = 0;
                    else
                        p.mode = COPY_FLUSH;
                    break;
                }
                // The last period is complete. Without -l the held silence is dropped here by
                // resetting the positions.
                p.stop.holdoff_offset = p.stop.holdoff_end = 0;
                if (!p.restart) {
                    p.mode = STOP;
                    return finish(ZEF_EOF);
                }
                // A new start is judged afresh: both counts, the holdoff and the window are
                // cleared, so the level builds up from zero again.
                p.start.found_periods = p.stop.found_periods = 0;
                p.start.holdoff_offset = p.start.holdoff_end = 0;
                std::fill_n(p.window, p.window_size, 0.0);
                p.window_current = 0;
                p.rms_sum = 0;
                p.mode = TRIM;
            }
            break;
        }
        case COPY_FLUSH:
            if (!silence_flush(p.stop, obuf, out, olen, channels))
                return finish(ZEF_SUCCESS);
            p.mode = COPY;
            break;
        // Takes all further input without output, should more arrive after the end was reported.
        case STOP:
            in = ilen;
            return finish(ZEF_SUCCESS);
        }
    }
}

// Writes what is still held when the input ends. A start run that was not completed in TRIM is
// dropped, as it was not enough sound.
int silence_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    auto &p = zfi::priv<silence_priv>(effp);
    size_t const channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
    size_t const olen = *osamp - *osamp % channels;
    size_t out = 0;
    silence_side *side = nullptr;
    if (p.mode == TRIM_FLUSH) // a start found just before the end
        side = &p.start;
    else if ((p.mode == COPY || p.mode == COPY_FLUSH) && !p.leave_silence)
        side = &p.stop;
    // If the room is too small the mode stays as it is, and the next call continues from
    // holdoff_offset.
    if (side && silence_flush(*side, obuf, out, olen, channels))
        p.mode = STOP;
    *osamp = out;
    // The end is reported together with the last samples, so *osamp can be above 0 alongside
    // ZEF_EOF.
    return p.mode == STOP || !out ? ZEF_EOF : ZEF_SUCCESS;
}

zef_effect_handler_t const silence_handler = {
    .name = "silence",
    .usage = "[ -l ] above_periods [ duration threshold[d|%] ] "
             "[ below_periods duration threshold[d|%] ]",
    .flags = ZEF_EFF_LENGTH | ZEF_EFF_MULTICHANNEL | ZEF_EFF_KEEPS_VALUES,
    .getopts = silence_getopts,
    .start = silence_start,
    .flow = silence_flow,
    .drain = silence_drain,
    .stop = silence_stop,
    .kill = silence_kill,
    .priv_size = sizeof(silence_priv),
};

} // namespace

zef_effect_handler_t const *zfi_silence_effect_fn(void) { return &silence_handler; }
