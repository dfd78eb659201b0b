// lufs.cpp: "lufs [-r] [-i target [-t ceiling]]", loudness by EBU R128
// (ITU-R BS.1770-4) measured with libebur128: integrated loudness, loudness
// range, sample and true peak. Without -i it passes the audio unchanged and
// reports the figures at the end; with -i it keeps the signal in a
// temporary file and plays it back with the one gain that brings the
// integrated loudness to the target, held back where the true peak would
// pass the ceiling. -r prints ReplayGain 2.0 track gain and peak.
#include "effects_i.h"

#include <ebur128.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

namespace {

// Feeds every input frame to a libebur128 meter and either copies it through or, with -i, stores
// it for a second pass. lufs_start builds a lufs_state with the meter and the optional file,
// lufs_flow fills both, and the first lufs_drain has lufs_set_gain derive one factor, which is
// then applied to the whole replay. lufs_measure condenses the meter into a few figures, for that
// factor and again for the report in lufs_stop. The state belongs to the private data through a
// raw pointer from start until stop or kill deletes it.
constexpr double replay_gain_reference = -18; // LUFS

// Kept outside lufs_priv because it has a destructor and member initialisers, which a struct
// handled as plain bytes can't have.
struct lufs_state {
    ebur128_state *meter = nullptr;
    FILE *tmp = nullptr;
    // Set once lufs_set_gain has run, even if it failed.
    bool gain_set = false;
    bool failed = false;
    // Stays 1 when nothing passes the gate, and the replay is then bit for bit the input.
    double factor = 1;
    // Copes with a half-built state: the meter is null if its creation failed, and the file is
    // null without -i.
    ~lufs_state()
    {
        if (meter)
            ebur128_destroy(&meter);
        if (tmp)
            std::fclose(tmp);
    }
};

struct lufs_priv {  // zeroed and freed as bytes
    bool normalise; // -i
    bool replay;    // -r
    double target;  // LUFS
    double ceiling; // dBTP
    // Owned; null before start and after stop or kill.
    lufs_state *state;
};
static_assert(std::is_trivially_copyable_v<lufs_priv>);

int lufs_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<lufs_priv>(effp);
    // Defaults are set before parsing so that an option overrides them.
    p.target = -23;
    p.ceiling = -1;
    bool ceiling_given = false;
    zfi_getopt_t state;
    zfi_getopt_init(argc, argv, "+ri:t:", nullptr, 0, 1, &state);
    for (int c; (c = zfi_getopt(&state)) != -1;) {
        switch (c) {
        case 'r':
            p.replay = true;
            break;
        case 'i':
            if (!zfi::option_number(effp, state.arg, "target", -70, 0, p.target))
                return zfi_usage(effp);
            p.normalise = true;
            break;
        case 't':
            if (!zfi::option_number(effp, state.arg, "ceiling", -70, 0, p.ceiling))
                return zfi_usage(effp);
            ceiling_given = true;
            break;
        default:
            zfi::fail(effp, "invalid option `-%c'", state.opt);
            return zfi_usage(effp);
        }
    }
    if (state.ind != argc)
        return zfi_usage(effp);
    // The ceiling has a default, so its value can't tell whether -t was given; hence the separate
    // flag.
    if (ceiling_given && !p.normalise)
        return zfi::fail(effp, "-t needs -i");
    return ZEF_SUCCESS;
}

int lufs_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<lufs_priv>(effp);
    unsigned const channels = effp->in_signal.channels;
    double const rate = effp->in_signal.rate;
    // The negated test also refuses a NaN rate. The bounds keep lround from yielding 0 or a value
    // out of range for the meter.
    if (!(rate >= 1 && rate <= 4e6) || channels < 1)
        return zfi::fail(effp, "can't measure %u channels at %g Hz", channels, rate);
    // Until release() hands it over, the unique_ptr frees the meter and the file on each early
    // return.
    auto s = std::make_unique<lufs_state>();
    s->meter = ebur128_init(channels, static_cast<unsigned long>(std::lround(rate)),
                            EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK |
                                EBUR128_MODE_TRUE_PEAK);
    if (!s->meter)
        return zfi::fail(effp, "libebur128 can't measure %u channels at %g Hz", channels, rate);
    // BS.1770 weights the surround channels of 5.1 by 1.41 and leaves out
    // the LFE (libebur128's own map); any other layout weights each channel 1.
    if (channels != 6)
        for (unsigned c = 0; c < channels; ++c)
            ebur128_set_channel(s->meter, c, EBUR128_LEFT);
    if (p.normalise) {
        // Only the second pass needs the file; plain measuring stores nothing.
        s->tmp = zfi_tmpfile();
        if (!s->tmp)
            return zfi::fail(effp, "can't create temporary file: %s", std::strerror(errno));
    }
    // Done last, so p.state never points to a partly built state.
    p.state = s.release();
    return ZEF_SUCCESS;
}

int lufs_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
              size_t *osamp) noexcept
{
    auto &p = zfi::priv<lufs_priv>(effp);
    lufs_state &s = *p.state;
    size_t const channels = effp->in_signal.channels;
    // With -i nothing goes out in this pass, so the output room must not limit how much is taken
    // in.
    size_t n = p.normalise ? *isamp : std::min(*isamp, *osamp);
    // The meter counts in frames, so an incomplete one is not consumed: of 4097 stereo samples,
    // 4096 are reported as used.
    n -= n % channels;
    *isamp = n;
    *osamp = p.normalise ? 0 : n;
    if (!n)
        return ZEF_SUCCESS;
    // Guards the cast below: the meter reads int, which must have the size of a sample.
    static_assert(sizeof(int) == sizeof(zef_sample_t));
    // The count is in frames, not samples; a nonzero result is an error.
    if (ebur128_add_frames_int(s.meter, reinterpret_cast<int const *>(ibuf), n / channels))
        return zfi::fail(effp, "libebur128 failed to measure");
    if (!p.normalise) {
        std::copy_n(ibuf, n, obuf);
        return ZEF_SUCCESS;
    }
    if (std::fwrite(ibuf, sizeof *ibuf, n, s.tmp) != n)
        return zfi::fail(effp, "error writing temporary file: %s", std::strerror(errno));
    return ZEF_SUCCESS;
}

struct lufs_figures {
    // The initial values stand for "nothing measured": loudness of minus infinity and peaks of
    // zero.
    double integrated = -HUGE_VAL, range = 0, sample_peak = 0, true_peak = 0; // linear peaks
};

lufs_figures lufs_measure(ebur128_state *meter, unsigned channels)
{
    lufs_figures f;
    // Minus infinity marks a signal with nothing above the gate, which callers detect with
    // std::isfinite.
    if (ebur128_loudness_global(meter, &f.integrated) != EBUR128_SUCCESS)
        f.integrated = -HUGE_VAL;
    if (ebur128_loudness_range(meter, &f.range) != EBUR128_SUCCESS || !std::isfinite(f.range))
        f.range = 0;
    // The peak of the whole signal is that of its loudest channel; a channel whose query fails is
    // passed over.
    for (unsigned c = 0; c < channels; ++c) {
        double sp = 0, tp = 0;
        if (ebur128_sample_peak(meter, c, &sp) == EBUR128_SUCCESS)
            f.sample_peak = std::max(f.sample_peak, sp);
        if (ebur128_true_peak(meter, c, &tp) == EBUR128_SUCCESS)
            f.true_peak = std::max(f.true_peak, tp);
    }
    return f;
}

// Full scale, 1.0, is 0 dB and 0.5 is about -6.02 dB; silence gives minus infinity without taking
// the logarithm of zero.
double lufs_db(double linear) { return linear > 0 ? 20 * std::log10(linear) : -HUGE_VAL; }

// The second pass's factor, set on the first drain.
bool lufs_set_gain(zef_effect_t *effp, lufs_priv &p)
{
    lufs_state &s = *p.state;
    // Set before anything can fail, so that the gain is worked out and reported only once.
    s.gain_set = true;
    // Flushed and checked first, since the last samples may still sit in the buffer and a failure
    // to write them would otherwise go unnoticed in the rewind.
    if (std::fflush(s.tmp) != 0) {
        s.failed = true;
        zfi::fail(effp, "error writing temporary file: %s", std::strerror(errno));
        return false;
    }
    std::rewind(s.tmp);
    lufs_figures const f = lufs_measure(s.meter, effp->in_signal.channels);
    // Still a success: the audio is played back with the factor 1. Subtracting an infinite
    // loudness from the target would give an infinite gain.
    if (!std::isfinite(f.integrated)) {
        zfi::warn(effp, "no audio above the gate; the audio is left as it is");
        return true;
    }
    double gain = p.target - f.integrated;
    double const peak = lufs_db(f.true_peak);
    // With a target of -23, a loudness of -30 and a true peak of -4 dBTP, the gain would be 7 dB
    // and the peak would land at 3. Under a ceiling of -1 it is held to 3 dB, so the output reads
    // -27 LUFS, 4 LU short. If the peak already lies above the ceiling, held is negative and the
    // audio is turned down.
    if (peak + gain > p.ceiling) {
        double const held = p.ceiling - peak;
        zfi::warn(effp,
                  "the true peak limits the gain to %.2f dB: the output reads %.2f LUFS, %.2f LU "
                  "below the target",
                  held, f.integrated + held, gain - held);
        gain = held;
    }
    // Decibels to a linear factor: 3 dB gives about 1.41.
    s.factor = std::pow(10.0, gain / 20);
    zfi::report(effp, "integrated loudness %.2f LUFS, true peak %.2f dBTP: gain %.2f dB",
                f.integrated, peak, gain);
    return true;
}

int lufs_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    auto &p = zfi::priv<lufs_priv>(effp);
    size_t const channels = effp->in_signal.channels;
    // Rounded down to whole frames, so no block splits the channels of a frame.
    size_t const room = *osamp - *osamp % channels;
    *osamp = 0;
    if (!p.normalise)
        return ZEF_EOF;
    lufs_state &s = *p.state;
    if (!s.gain_set && !lufs_set_gain(effp, p))
        return ZEF_EOF;
    // Ends later calls at once after a failed flush or read.
    if (s.failed)
        return ZEF_EOF;
    size_t const n = std::fread(obuf, sizeof *obuf, room, s.tmp);
    int status = ZEF_SUCCESS;
    // A short read without an error is the end of the file. After an error, the samples already
    // read still go out along with the end status.
    if (n < room && std::ferror(s.tmp)) {
        zfi::fail(effp, "error reading temporary file: %s", std::strerror(errno));
        s.failed = true;
        status = ZEF_EOF;
    }
    // Skipping the loop for a factor of 1 saves the conversion to double and back.
    if (s.factor != 1) {
        uint64_t clips = 0;
        for (size_t i = 0; i < n; ++i)
            obuf[i] = zfi::round_clip(obuf[i] * s.factor, clips);
        effp->clips += clips;
    }
    *osamp = n;
    return n ? status : ZEF_EOF;
}

int lufs_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<lufs_priv>(effp);
    // Takes ownership, so every return below frees the meter and closes the file, and a later
    // lufs_kill finds a null pointer.
    std::unique_ptr<lufs_state> s(p.state);
    p.state = nullptr;
    if (!s)
        return ZEF_SUCCESS;
    unsigned const channels = effp->in_signal.channels;
    lufs_figures const f = lufs_measure(s->meter, channels);
    // With -i the figures were already reported along with the gain, in lufs_set_gain.
    if (!p.normalise) {
        if (std::isfinite(f.integrated))
            zfi::warn(effp, "integrated loudness %.1f LUFS", f.integrated);
        else
            zfi::warn(effp, "integrated loudness -inf LUFS: no audio above the gate");
        zfi::warn(effp, "loudness range %.1f LU", f.range);
        zfi::warn(effp, "sample peak %.1f dBFS", lufs_db(f.sample_peak));
        zfi::warn(effp, "true peak %.1f dBTP", lufs_db(f.true_peak));
    }
    if (p.replay) {
        // A track at -23 LUFS gets -18 - (-23) = 5.00 dB, one at -9 LUFS gets -9.00 dB. Without a
        // finite loudness only the peak line is printed.
        if (std::isfinite(f.integrated))
            std::printf("REPLAYGAIN_TRACK_GAIN=%.2f dB\n", replay_gain_reference - f.integrated);
        else
            zfi::warn(effp, "no audio above the gate: no replay gain");
        // A linear value, with 1.0 as full scale, unlike the decibel figures above.
        std::printf("REPLAYGAIN_TRACK_PEAK=%.6f\n", f.true_peak);
        std::fflush(stdout);
    }
    return ZEF_SUCCESS;
}

int lufs_kill(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<lufs_priv>(effp);
    // Frees a state that lufs_stop did not take; after a stop the pointer is null and the delete
    // does nothing.
    delete p.state;
    p.state = nullptr;
    return ZEF_SUCCESS;
}

char const lufs_usage[] = "[-r] [-i target-LUFS [-t ceiling-dBTP]]\n"
                          "\t(none)\tmeasure EBU R128 loudness, range, sample and true peak\n"
                          "-i\t normalise to this integrated loudness (default -23)\n"
                          "-t\t but keep the true peak below this ceiling (default -1)\n"
                          "-r\t print ReplayGain 2.0 track gain and peak on standard output";

// Loudness is measured over all channels together, so one instance has to receive them
// interleaved; lufs_flow and lufs_drain count on that when they round to frames.
zef_effect_handler_t const lufs_handler = {
    .name = "lufs",
    .usage = lufs_usage,
    .flags = ZEF_EFF_MULTICHANNEL,
    .getopts = lufs_getopts,
    .start = lufs_start,
    .flow = lufs_flow,
    .drain = lufs_drain,
    .stop = lufs_stop,
    .kill = lufs_kill,
    .priv_size = sizeof(lufs_priv),
};

} // namespace

zef_effect_handler_t const *zfi_lufs_effect_fn(void) { return &lufs_handler; }
