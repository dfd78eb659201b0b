// biquads.cpp: the filter effects built on the shared biquad: highpass,
// lowpass, bandpass, bandreject, allpass, bass, treble, equalizer, band,
// deemph and riaa. Each turns its arguments into a design; start computes
// the coefficients at the input's rate.
#include "biquad.h"

#include <cmath>
#include <cstring>

namespace {

bool biquads_is(char const *arg, char const *option) { return std::strcmp(arg, option) == 0; }

// lowpass and highpass: "-1" one pole, "-2" (the default) two poles.
int hilo2_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<zfi_biquad_t>(effp);
    // One parser serves both effects and tells them apart by the first letter of the handler's
    // name.
    bool const low = effp->handler.name[0] == 'l';
    // Stepping argv forward puts the option where the effect's name was, so the shared parser
    // counts from the frequency: "lowpass -1 500" leaves one argument, "500". One pole has no
    // width, hence exactly one argument and no letters.
    if (argc > 1 && biquads_is(argv[1], "-1"))
        return zfi_biquad_getopts(effp, argc - 1, argv + 1, 1, 1, 0, 1, 2, "",
                                  low ? zfi_filter_lpf_1 : zfi_filter_hpf_1);
    if (argc > 1 && biquads_is(argv[1], "-2"))
        ++argv, --argc;
    // Must come before the parser, which keeps it when no width is given. Together with q as the
    // first letter it means Q = 0.707, the maximally flat response.
    p.width = std::sqrt(0.5);
    return zfi_biquad_getopts(effp, argc, argv, 1, 2, 0, 1, 2, "qohk",
                              low ? zfi_filter_lpf : zfi_filter_hpf);
}

int bandpass_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    // The width is required here, and a bare number is in Hz because h leads the list. "-c" swaps
    // the numerator for the one whose centre gain grows with Q.
    zfi_filter_kind kind = zfi_filter_bpf;
    if (argc > 1 && biquads_is(argv[1], "-c"))
        ++argv, --argc, kind = zfi_filter_bpf_csg;
    return zfi_biquad_getopts(effp, argc, argv, 2, 2, 0, 1, 2, "hkqob", kind);
}

int bandrej_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    // Takes the same arguments as bandpass, without an option.
    return zfi_biquad_getopts(effp, argc, argv, 2, 2, 0, 1, 2, "hkqob", zfi_filter_notch);
}

int allpass_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    // Unlike in lowpass, "-2" is not the default form: it picks the design of fixed width and
    // takes a frequency alone. Without an option both frequency and width are required.
    if (argc > 1 && (biquads_is(argv[1], "-1") || biquads_is(argv[1], "-2")))
        return zfi_biquad_getopts(effp, argc - 1, argv + 1, 1, 1, 0, 1, 2, "",
                                  argv[1][1] == '1' ? zfi_filter_all_pass_1
                                                    : zfi_filter_all_pass_2);
    return zfi_biquad_getopts(effp, argc, argv, 2, 2, 0, 1, 2, "hkqo", zfi_filter_apf);
}

// bass and treble: "gain [frequency [width]]".
int tone_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<zfi_biquad_t>(effp);
    bool const bass = effp->handler.name[0] == 'b';
    // Defaults for arguments left out; with s first in the list, 0.5 is a slope. "bass 3" thus
    // means +3 dB at 100 Hz with slope 0.5.
    p.width = 0.5;
    p.frequency = bass ? 100 : 3000;
    // The gain comes first for these two, hence position 0 for it, 1 for the frequency and 2 for
    // the width.
    return zfi_biquad_getopts(effp, argc, argv, 1, 3, 1, 2, 0, "shkqo",
                              bass ? zfi_filter_low_shelf : zfi_filter_high_shelf);
}

int equalizer_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    // All three arguments are required, so no default is stored beforehand.
    return zfi_biquad_getopts(effp, argc, argv, 3, 3, 0, 1, 2, "qohk", zfi_filter_peak);
}

int band_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    // No default width is stored: a width left at 0 tells the design to use half the centre
    // frequency.
    zfi_filter_kind kind = zfi_filter_bpf_spk;
    if (argc > 1 && biquads_is(argv[1], "-n"))
        ++argv, --argc, kind = zfi_filter_bpf_spk_n;
    return zfi_biquad_getopts(effp, argc, argv, 1, 2, 0, 1, 2, "hkqo", kind);
}

int deemph_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    // Takes no arguments; the design fills in frequency, width and gain once the rate is known.
    return zfi_biquad_getopts(effp, argc, argv, 0, 0, 0, 1, 2, "s", zfi_filter_deemph);
}

int riaa_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    // The frequency stays 0, which passes the design's limit of half the rate, and the curve comes
    // from coefficients chosen by rate.
    return zfi_biquad_getopts(effp, argc, argv, 0, 0, 0, 1, 2, "", zfi_filter_riaa);
}

// The design has to wait until here because it needs the input's rate. It runs before
// zfi_biquad_start, which divides by the a0 it produced.
int biquads_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<zfi_biquad_t>(effp);
    double peak_factor = 1;
    switch (zfi_biquad_design(p, effp->in_signal.rate, peak_factor)) {
    case zfi_biquad_designed:
        break;
    // Returns before the multiplier is touched, so an effect that drops out does not reserve
    // headroom.
    case zfi_biquad_no_effect:
        return ZEF_EFF_NOOP;
    case zfi_biquad_above_nyquist:
        return zfi::fail(effp, "frequency must be less than half the sample-rate (Nyquist rate)");
    case zfi_biquad_bad_rate:
        // Two designs report this result, and they know different rates, so the message depends on
        // the kind.
        if (p.filter_kind == zfi_filter_deemph)
            return zfi::fail(effp, "sample rate must be 44100 (audio-CD) or 48000 (DAT)");
        return zfi::fail(effp, "Sample rate must be 44.1k, 48k, 88.2k, or 96k");
    }
    if (p.filter_kind == zfi_filter_riaa)
        zfi::debug(effp, "gain=%f", 20 * std::log10(peak_factor));
    // What follows can gain up to the peak factor: keep that much headroom.
    if (effp->in_signal.mult)
        *effp->in_signal.mult /= peak_factor;
    return zfi_biquad_start(effp);
}

// Builds a handler from the parts that differ: name, usage and parser. Start, flow and record size
// are common, so a new effect of this kind needs only a parser and a design.
constexpr zef_effect_handler_t biquads_handler(char const *name, char const *usage,
                                               zef_effect_handler_getopts getopts)
{
    return {
        .name = name,
        .usage = usage,
        .flags = 0,
        .getopts = getopts,
        .start = biquads_start,
        .flow = zfi_biquad_flow,
        .priv_size = sizeof(zfi_biquad_t),
    };
}

// The name is more than a label: hilo2_getopts takes a leading 'l' for low-pass and anything else
// for high-pass.
zef_effect_handler_t const highpass_handler =
    biquads_handler("highpass", "[-1|-2] frequency [width[q|o|h|k](0.707q)]", hilo2_getopts);
zef_effect_handler_t const lowpass_handler =
    biquads_handler("lowpass", "[-1|-2] frequency [width[q|o|h|k]](0.707q)", hilo2_getopts);
zef_effect_handler_t const bandpass_handler =
    biquads_handler("bandpass", "[-c] frequency width[h|k|q|o]", bandpass_getopts);
zef_effect_handler_t const bandreject_handler =
    biquads_handler("bandreject", "frequency width[h|k|q|o]", bandrej_getopts);
zef_effect_handler_t const allpass_handler =
    biquads_handler("allpass", "frequency width[h|k|q|o]", allpass_getopts);
// As with the pair above, tone_getopts reads the first letter: 'b' selects the low shelf at 100
// Hz, anything else the high shelf at 3000 Hz.
zef_effect_handler_t const bass_handler =
    biquads_handler("bass", "gain [frequency(100) [width[s|h|k|q|o]](0.5s)]", tone_getopts);
zef_effect_handler_t const treble_handler =
    biquads_handler("treble", "gain [frequency(3000) [width[s|h|k|q|o]](0.5s)]", tone_getopts);
zef_effect_handler_t const equalizer_handler =
    biquads_handler("equalizer", "frequency width[q|o|h|k] gain", equalizer_getopts);
zef_effect_handler_t const band_handler =
    biquads_handler("band", "[-n] center [width[h|k|q|o]]", band_getopts);
// A null usage goes with the two effects that accept no arguments.
zef_effect_handler_t const deemph_handler = biquads_handler("deemph", nullptr, deemph_getopts);
zef_effect_handler_t const riaa_handler = biquads_handler("riaa", nullptr, riaa_getopts);

} // namespace

// These accessors hand out pointers to constants with static lifetime, so there is nothing for the
// caller to release.
zef_effect_handler_t const *zfi_highpass_effect_fn(void) { return &highpass_handler; }
zef_effect_handler_t const *zfi_lowpass_effect_fn(void) { return &lowpass_handler; }
zef_effect_handler_t const *zfi_bandpass_effect_fn(void) { return &bandpass_handler; }
zef_effect_handler_t const *zfi_bandreject_effect_fn(void) { return &bandreject_handler; }
zef_effect_handler_t const *zfi_allpass_effect_fn(void) { return &allpass_handler; }
zef_effect_handler_t const *zfi_bass_effect_fn(void) { return &bass_handler; }
zef_effect_handler_t const *zfi_treble_effect_fn(void) { return &treble_handler; }
zef_effect_handler_t const *zfi_equalizer_effect_fn(void) { return &equalizer_handler; }
zef_effect_handler_t const *zfi_band_effect_fn(void) { return &band_handler; }
zef_effect_handler_t const *zfi_deemph_effect_fn(void) { return &deemph_handler; }
zef_effect_handler_t const *zfi_riaa_effect_fn(void) { return &riaa_handler; }
