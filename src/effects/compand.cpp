// compand.cpp: "compand attack1,decay1{,attack2,decay2} [soft-knee-dB:]in-dB1[,out-dB1]{,...}
// [gain [initial-volume-dB [delay]]]": an envelope follower per channel (or
// one over the loudest channel) drives the gain of a transfer function; with
// a delay the gain acts on audio held back that long, which the drain emits.
#include "compandt.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <type_traits>
#include <vector>

namespace {

// Turns argument text into settings, then applies a level-dependent gain to interleaved audio.
// getopts builds the settings once, start derives rates, envelopes and the delay ring from them,
// flow and drain work on that run state, and stop and kill release the two objects separately. For
// each frame, flow first moves the envelope towards the input level, then looks up the gain in the
// transfer function, then scales either the current sample or the one leaving the ring. Drain
// empties the ring with the envelopes frozen at their last values. Start must follow a successful
// getopts, because it dereferences the settings.
struct compand_settings { // from getopts, shared; released by kill
    zfi_compandt_t transfer = {};
    std::vector<double> attack, decay; // seconds, one per pair
    double initial_volume = 1;         // linear
    double delay = 0;                  // seconds
    ~compand_settings() { zfi_compandt_kill(transfer); }
};

// delay_count and delay_pos count samples, not frames. Since only whole frames go in and out, both
// are multiples of the channel count between calls, which keeps ring slots tied to their channels.
// delay_full tells drain that the oldest sample lies at delay_pos instead of at slot 0.
struct compand_run {                           // from start; released by stop
    std::vector<double> attack, decay, volume; // rates and envelopes per pair
    std::vector<zef_sample_t> delay_buf;       // a whole number of frames
    size_t delay_count = 0, delay_pos = 0;
    bool delay_full = false;
};

// Raw pointers keep this trivially copyable, so ownership is by hand: start deletes the previous
// run before storing a new one, and run must therefore be null or live whenever start is called.
struct compand_priv {
    compand_settings *settings;
    compand_run *run;
};
static_assert(std::is_trivially_copyable_v<compand_priv>);

char const *compand_skip_space(char const *s)
{
    // The cast matters: isspace is undefined for negative values, which a plain char above 127 may
    // be.
    while (std::isspace(static_cast<unsigned char>(*s)))
        ++s;
    return s;
}

// One number, blanks around it allowed, nothing else; "-inf" only where
// allowed.
bool compand_read_one(char const *text, double &value, bool minus_inf = false)
{
    char const *s = compand_skip_space(text);
    if (minus_inf && !strncasecmp(s, "-inf", 4) && !*compand_skip_space(s + 4)) {
        value = -HUGE_VAL;
        return true;
    }
    char const *end;
    // The order of the tests counts: end is looked at only after read_double has succeeded. The
    // isfinite test turns away infinities and NaN, so the "-inf" branch above is the sole source
    // of an infinite value.
    return zfi::read_double(s, end, value) && !*compand_skip_space(end) && std::isfinite(value);
}

// Everything is collected in a local unique_ptr and handed to the private data only at the very
// end, so an early return frees what was parsed so far, transfer function included, through the
// destructor.
int compand_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<compand_priv>(effp);
    if (argc < 3 || argc > 6)
        return zfi_usage(effp);
    auto s = std::make_unique<compand_settings>();

    std::string const times = argv[1];
    size_t const commas = static_cast<size_t>(std::count(times.begin(), times.end(), ','));
    // An odd number of commas means an even number of values: "0.3,1" has one comma and two
    // values.
    if (commas % 2 == 0)
        return zfi::fail(effp, "there must be an even number of attack/decay parameters");
    size_t start = 0;
    // Even positions are attacks and odd ones decays, so "0.3,1,0.1,0.5" gives attacks 0.3 and 0.1
    // and decays 1 and 0.5. For the last item find returns npos, which min cuts down to the end of
    // the string.
    for (size_t i = 0; i <= commas; ++i) {
        size_t const end = std::min(times.find(',', start), times.size());
        double t;
        if (!compand_read_one(times.substr(start, end - start).c_str(), t))
            return zfi::fail(effp, "syntax error trying to read attack/decay time");
        if (t < 0)
            return zfi::fail(effp, "attack & decay times can't be less than 0 seconds");
        (i % 2 ? s->decay : s->attack).push_back(t);
        start = end + 1;
    }

    if (!zfi_compandt_parse(effp, s->transfer, argv[2], argc > 3 ? argv[3] : nullptr))
        return ZEF_EOF;

    if (argc > 4) {
        double v;
        if (!compand_read_one(argv[4], v, true))
            return zfi::fail(effp, "syntax error trying to read initial volume");
        if (v > 0)
            return zfi::fail(effp,
                             "initial volume is relative to maximum volume so can't exceed 0dB");
        // For example -20 dB becomes 0.1, and "-inf" becomes exactly 0, an envelope starting from
        // silence.
        s->initial_volume = std::pow(10.0, v / 20);
    }
    if (argc > 5) {
        if (!compand_read_one(argv[5], s->delay))
            return zfi::fail(effp, "syntax error trying to read delay value");
        if (s->delay < 0)
            return zfi::fail(effp, "delay can't be less than 0 seconds");
    }
    p.settings = s.release();
    return ZEF_SUCCESS;
}

// The new run is stored only after all checks have passed, so a failing start leaves the earlier
// pointer in place for stop to delete.
int compand_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<compand_priv>(effp);
    compand_settings const &s = *p.settings;
    double const Fs = effp->in_signal.rate;
    unsigned const channels = effp->in_signal.channels;
    size_t const pairs = s.attack.size();

    zfi::debug(effp, "%i input channel(s) expected: actually %i", static_cast<int>(pairs),
               static_cast<int>(channels));
    for (size_t i = 0; i < pairs; ++i)
        zfi::debug(effp, "Channel %i: attack = %g decay = %g", static_cast<int>(i), s.attack[i],
                   s.decay[i]);
    // Each channel with its own envelope needs its own pair.
    if (pairs != 1 && pairs != channels)
        return zfi::fail(effp, "number of attack/decay pairs must be 1 or the channel count");
    if (!zfi_compandt_show(effp, s.transfer, effp->global_info->plot))
        return ZEF_EOF;

    auto run = std::make_unique<compand_run>();
    for (size_t i = 0; i < pairs; ++i) {
        run->attack.push_back(zfi_compand_rate(s.attack[i], Fs));
        run->decay.push_back(zfi_compand_rate(s.decay[i], Fs));
        run->volume.push_back(s.initial_volume);
    }
    // The held-back audio is a whole number of frames, so that each sample
    // comes back out in its own channel.
    double const frames = std::floor(Fs * s.delay);
    // The negated comparison also refuses NaN, and it comes before the cast because converting an
    // out-of-range double to size_t is undefined.
    if (!(frames < 1e9))
        return zfi::fail(effp, "delay value too large");
    // At 44100 Hz, 0.5 seconds in stereo gives 22050 frames or 44100 samples. A delay shorter than
    // one frame leaves the buffer empty, and flow then takes its path without a delay.
    run->delay_buf.resize(static_cast<size_t>(frames) * channels);
    delete p.run;
    p.run = run.release();
    return ZEF_SUCCESS;
}

int compand_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                 size_t *osamp) noexcept
{
    auto &p = zfi::priv<compand_priv>(effp);
    compand_run &r = *p.run;
    zfi_compandt_t const &t = p.settings->transfer;
    unsigned const channels = effp->in_signal.channels;
    bool const shared = r.attack.size() == 1 && channels > 1;
    // Only whole frames are handled: with 7 samples in, room for 10 and 2 channels, 3 frames are
    // taken and the seventh sample is reported as not consumed.
    size_t const frames = std::min(*isamp, *osamp) / channels;

    if (r.delay_buf.empty()) {
        effp->clips += zfi_compand_frames(t, r.attack.data(), r.decay.data(), r.volume.data(),
                                          shared, channels, ibuf, obuf, frames);
        *isamp = *osamp = frames * channels;
        return ZEF_SUCCESS;
    }

    // The envelope follows the input as it arrives; the gain acts on the
    // sample that arrived one delay earlier.
    size_t const size = r.delay_buf.size();
    // While the ring is filling nothing is emitted, so this falls behind the consumed count and
    // the two sizes reported at the end can differ.
    size_t out = 0;
    constexpr double scale = 1.0 / 2147483648.0;
    size_t hints[8] = {1, 1, 1, 1, 1, 1, 1, 1}; // shared by channels 8 apart
    for (size_t f = 0; f < frames; ++f) {
        zef_sample_t const *in = ibuf + f * channels;
        if (shared) {
            // The magnitude is taken as a double because the lowest 32-bit sample has no positive
            // counterpart as an integer. Scaled, it gives exactly 1.
            double level = 0;
            for (unsigned c = 0; c < channels; ++c)
                level = std::max(level, std::fabs(static_cast<double>(in[c])));
            zfi_compand_follow(r.volume[0], level * scale, r.attack[0], r.decay[0]);
        }
        // One lookup per frame, after the envelope step, gives all channels the same gain and so
        // keeps their balance.
        double const shared_gain = shared ? zfi_compandt(t, r.volume[0], hints[0]) : 0;
        for (unsigned c = 0; c < channels; ++c) {
            double g = shared_gain;
            if (!shared) {
                zfi_compand_follow(r.volume[c], std::fabs(static_cast<double>(in[c])) * scale,
                                   r.attack[c], r.decay[c]);
                g = zfi_compandt(t, r.volume[c], hints[c & 7]);
            }
            // Once the ring is full, the slot at delay_pos holds the oldest sample, so it has to
            // be emitted before the new one overwrites it. With 4 slots in stereo, frames 0 and 1
            // only fill, and frame 2 pushes out frame 0.
            if (r.delay_count < size) {
                ++r.delay_count;
            } else {
                obuf[out++] = zfi_compand_round(r.delay_buf[r.delay_pos] * g, effp->clips);
                r.delay_full = true;
            }
            r.delay_buf[r.delay_pos] = in[c];
            if (++r.delay_pos == size)
                r.delay_pos = 0;
        }
    }
    *isamp = frames * channels;
    *osamp = out;
    return ZEF_SUCCESS;
}

// No input arrives here, so the gains come from the last envelope values. Without a delay the
// count is 0 and the first call ends at once.
int compand_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    auto &p = zfi::priv<compand_priv>(effp);
    compand_run &r = *p.run;
    zfi_compandt_t const &t = p.settings->transfer;
    unsigned const channels = effp->in_signal.channels;
    bool const shared = r.attack.size() == 1 && channels > 1;
    size_t const size = r.delay_buf.size();
    // If the input ended before the ring filled, delay_pos points past the newest sample. One
    // stereo frame in a ring of 4 leaves it at 2, while the audio starts at 0.
    if (!r.delay_full)
        r.delay_pos = 0; // what arrived lies at the start
    size_t out = 0;
    while (r.delay_count >= channels && *osamp - out >= channels) {
        for (unsigned c = 0; c < channels; ++c) {
            double const g = zfi_compandt(t, r.volume[shared ? 0 : c]);
            obuf[out++] = zfi_compand_round(r.delay_buf[r.delay_pos] * g, effp->clips);
            if (++r.delay_pos == size)
                r.delay_pos = 0;
        }
        r.delay_count -= channels;
    }
    // Later calls continue from where this one left off.
    r.delay_full = true;
    *osamp = out;
    // Success asks for another call while audio is still held, even if the output had no room for
    // a whole frame this time.
    return r.delay_count ? ZEF_SUCCESS : ZEF_EOF;
}

// Clearing the pointer lets a later start delete it again without harm, and the settings stay for
// that start to use.
int compand_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<compand_priv>(effp);
    delete p.run;
    p.run = nullptr;
    return ZEF_SUCCESS;
}

// Deleting the settings also frees the segments of the transfer function, through the destructor.
int compand_kill(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<compand_priv>(effp);
    delete p.settings;
    p.settings = nullptr;
    return ZEF_SUCCESS;
}

// A single instance serves all channels, which is why flow and drain divide their work into frames
// themselves.
zef_effect_handler_t const compand_handler = {
    .name = "compand",
    .usage = zfi_compand_usage,
    .flags = ZEF_EFF_MULTICHANNEL | ZEF_EFF_GAIN,
    .getopts = compand_getopts,
    .start = compand_start,
    .flow = compand_flow,
    .drain = compand_drain,
    .stop = compand_stop,
    .kill = compand_kill,
    .priv_size = sizeof(compand_priv),
};

} // namespace

zef_effect_handler_t const *zfi_compand_effect_fn(void) { return &compand_handler; }
