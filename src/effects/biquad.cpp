// biquad.cpp: the shared second-order filter (argument parser, coefficient
// designs after the audio-EQ cookbook, start, flow, plot scripts) and the
// `biquad` effect, which takes its six coefficients as arguments.
#include "biquad.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Indexed by the width type's value, so the order must follow zfi_width_type and the count must
// match the bound of 6 in zfi_biquad_width_label.
char const *const biquad_width_labels[] = {
    "band-width(Hz)", "band-width(kHz)", "band-width(Hz, no warp)", "band-width(octaves)", "Q",
    "slope",
};

// A '\0' stands for "no letter given and none to default to" and passes. With an empty allowed
// list a typed letter is therefore refused, while a bare number is accepted.
bool biquad_letter_allowed(char letter, char const *allowed)
{
    return letter == '\0' || std::strchr(allowed, letter) != nullptr;
}

// "number", nothing after it.
bool biquad_read_plain(char const *text, double &value)
{
    char const *end;
    // The order matters: end is looked at only after the read succeeded. The finite test keeps
    // infinities and NaN out of gains and coefficients.
    return zfi::read_double(text, end, value) && !*end && std::isfinite(value);
}

// Rounds half away from zero; values beyond the sample range (and NaN)
// clip and count. Branch-free on the common path: noise changes sign at
// random, which a branch on the sign would mispredict.
inline zef_sample_t biquad_round(double y, uint64_t &clips)
{
    // Adding half with y's own sign and letting the cast cut toward zero gives the rounding: 2.5
    // becomes 3.0 and then 3, -2.5 becomes -3, and 2.4 becomes 2.9 and then 2.
    double const r = y + std::copysign(0.5, y);
    // The limits apply after the half is added and before the cut, hence the lower one is a whole
    // step below the minimum: y = -2147483648.4 gives r = -2147483648.9, which still cuts to the
    // minimum without a clip. NaN fails both comparisons and so never reaches the cast.
    if (r < 2147483648.0 && r > -2147483649.0)
        return static_cast<zef_sample_t>(r);
    ++clips;
    // NaN is neither above nor below zero and comes out as 0, so one bad value yields silence, not
    // a full-scale sample.
    return y > 0 ? ZEF_SAMPLE_MAX : y < 0 ? ZEF_SAMPLE_MIN : 0;
}

} // namespace

// A type outside the table gives an empty label, so the result can go straight to a %s.
char const *zfi_biquad_width_label(int width_type) noexcept
{
    return width_type >= 0 && width_type < 6 ? biquad_width_labels[width_type] : "";
}

// An absent argument leaves its field as it was. Callers therefore store their defaults in the
// record before calling, and a default width is read in the unit of the first allowed letter.
int zfi_biquad_getopts(zef_effect_t *effp, int argc, char **argv, int min_args, int max_args,
                       int fc_pos, int width_pos, int gain_pos, char const *allowed_width_types,
                       zfi_filter_kind filter_kind) noexcept
{
    auto &p = zfi::priv<zfi_biquad_t>(effp);
    p.filter_kind = filter_kind;
    int const n = argc - 1;
    char **const args = argv + 1;
    if (n < min_args || n > max_args)
        return zfi_usage(effp);

    // The position test is what makes an argument optional: with one argument given, n is 1 and a
    // position of 1 or 2 is skipped.
    if (fc_pos < n) {
        char *end;
        double const f = zfi_parse_frequency(args[fc_pos], &end);
        // Written as a negation so that NaN is refused along with zero and negative frequencies.
        if (!(f > 0) || *end)
            return zfi_usage(effp);
        p.frequency = f;
    }
    // Takes the default before the width is read, so a bare number, or no width at all, gets the
    // effect's own unit. "0.7q" overrides it with q below.
    char letter = *allowed_width_types; // '\0' when no letter is allowed
    if (width_pos < n) {
        // A number, then at most one letter, then only blanks.
        char const *end;
        double w;
        if (!zfi::read_double(args[width_pos], end, w) || !(w > 0) || !std::isfinite(w))
            return zfi_usage(effp);
        if (*end)
            letter = *end++;
        while (std::isspace(static_cast<unsigned char>(*end)))
            ++end;
        if (*end)
            return zfi_usage(effp);
        p.width = w;
    }
    if (gain_pos < n && !biquad_read_plain(args[gain_pos], p.gain))
        return zfi_usage(effp);
    // A slope above 1 can make the square root in the design negative: with A = 10 and a slope of
    // 2, (10 + 0.1) * (0.5 - 1) + 2 is -3.05. The test also covers a bare number whose default
    // letter is s.
    if (!biquad_letter_allowed(letter, allowed_width_types) || (letter == 's' && p.width > 1))
        return zfi_usage(effp);

    // The '\0' case must stay away from strchr, which would find the terminator and give index 6,
    // past the last width type. Without a letter the type is Hz.
    char const *at = letter ? std::strchr(zfi_width_letters, letter) : nullptr;
    p.width_type = at ? static_cast<int>(at - zfi_width_letters) : zfi_width_bw_Hz;
    // Folding kHz into Hz here, "2k" becoming 2000 Hz, spares the design a separate case and makes
    // plot titles show Hz.
    if (p.width_type == zfi_width_bw_kHz) {
        p.width *= 1000;
        p.width_type = zfi_width_bw_Hz;
    }
    return ZEF_SUCCESS;
}

// Parameters stay in p beside the coefficients, so a design can be computed again at another rate.
// Only zfi_biquad_designed leaves coefficients meant for use; the other results return before a
// design is complete.
zfi_biquad_design_result zfi_biquad_design(zfi_biquad_t &p, double Fs, double &peak_factor) noexcept
{
    // The fixed values overwrite whatever the parser stored and then go through the high-shelf
    // formulas below. Their gain is negative, so the peak factor comes out as 1.
    if (p.filter_kind == zfi_filter_deemph) {
        // A high shelf that undoes the 50/15 us pre-emphasis of CDs and DATs.
        p.width_type = zfi_width_slope;
        if (Fs == 44100) {
            p.frequency = 5283, p.width = 0.4845, p.gain = -9.477;
        } else if (Fs == 48000) {
            p.frequency = 5356, p.width = 0.479, p.gain = -9.62;
        } else {
            return zfi_biquad_bad_rate;
        }
    }

    // w0 is the frequency in radians per sample: 1000 Hz at a rate of 48000 gives about 0.131, and
    // half the rate gives pi.
    double const w0 = 2 * M_PI * p.frequency / Fs;
    // A is 10^(gain/40), the square root of the amplitude ratio, because the peak and shelf
    // formulas apply it twice. At +12 dB, A is about 1.995 and the peak factor, 10^(gain/20),
    // about 3.98.
    double const A = std::exp(p.gain / 40 * M_LN10);
    // A cut does not raise the level, so it asks for no headroom.
    peak_factor = p.gain >= 0 ? std::exp(p.gain / 20 * M_LN10) : 1;
    // The negated comparison also turns away a NaN; a frequency of exactly half the rate passes.
    if (!(w0 <= M_PI) && p.filter_kind != zfi_filter_deemph)
        return zfi_biquad_above_nyquist;

    // Designs that use fewer terms rely on this reset: the one-pole cases set only two or three
    // coefficients, and leftovers from an earlier design would otherwise add a second pole.
    p.b0 = p.b1 = p.b2 = p.a1 = p.a2 = 0;
    p.a0 = 1;

    double const s = std::sin(w0), c = std::cos(w0);
    double alpha = 0;
    // A zero width would be divided by below. It occurs for designs that take no width and for the
    // resonators, which pick their own further down; alpha then stays 0 and they do not use it.
    if (p.width) {
        switch (p.width_type) {
        case zfi_width_slope:
            // At a slope of 1 the first term vanishes and the root is sqrt(2) whatever the gain;
            // smaller slopes give a larger alpha and a gentler shelf.
            alpha = s / 2 * std::sqrt((A + 1 / A) * (1 / p.width - 1) + 2);
            break;
        case zfi_width_Q:
            alpha = s / (2 * p.width);
            break;
        case zfi_width_bw_oct:
            // The factor w0 / s makes up for the frequency warping of the bilinear transform,
            // which would narrow the band at high frequencies.
            alpha = s * std::sinh(M_LN2 / 2 * p.width * w0 / s);
            break;
        case zfi_width_bw_old:
            // Depends on the width and the rate alone, not on the centre frequency.
            alpha = std::tan(M_PI * p.width / Fs);
            break;
        default: // Hz
            // Frequency over width is Q: a 200 Hz band at 1000 Hz has Q = 5, so alpha is s / 10.
            alpha = s / (2 * p.frequency / p.width);
            break;
        }
    }

    double const sqA2alpha = 2 * std::sqrt(A) * alpha;
    switch (p.filter_kind) {
    // The numerator and denominator sums at z = 1 are both 2 - 2c, so the gain at DC is exactly 1.
    case zfi_filter_lpf:
        p.b0 = (1 - c) / 2, p.b1 = 1 - c, p.b2 = (1 - c) / 2;
        p.a0 = 1 + alpha, p.a1 = -2 * c, p.a2 = 1 - alpha;
        break;
    // The mirror image of the low-pass: the numerator cancels at DC, and the gain at half the rate
    // is 1.
    case zfi_filter_hpf:
        p.b0 = (1 + c) / 2, p.b1 = -(1 + c), p.b2 = (1 + c) / 2;
        p.a0 = 1 + alpha, p.a1 = -2 * c, p.a2 = 1 - alpha;
        break;
    // The gain at the centre is s / 2 over alpha, which equals Q, so a narrower band has a higher
    // peak while the skirts stay put.
    case zfi_filter_bpf_csg:
        p.b0 = s / 2, p.b1 = 0, p.b2 = -s / 2;
        p.a0 = 1 + alpha, p.a1 = -2 * c, p.a2 = 1 - alpha;
        break;
    // With alpha in the numerator the centre gain is alpha / alpha = 1, whatever the width.
    case zfi_filter_bpf:
        p.b0 = alpha, p.b1 = 0, p.b2 = -alpha;
        p.a0 = 1 + alpha, p.a1 = -2 * c, p.a2 = 1 - alpha;
        break;
    // The zeros lie on the unit circle at w0, so the centre is removed completely; alpha only sets
    // how wide the dip is.
    case zfi_filter_notch:
        p.b0 = 1, p.b1 = -2 * c, p.b2 = 1;
        p.a0 = 1 + alpha, p.a1 = -2 * c, p.a2 = 1 - alpha;
        break;
    // The numerator is the denominator with its coefficients reversed, which gives gain 1 at every
    // frequency and changes only the phase.
    case zfi_filter_apf:
        p.b0 = 1 - alpha, p.b1 = -2 * c, p.b2 = 1 + alpha;
        p.a0 = 1 + alpha, p.a1 = -2 * c, p.a2 = 1 - alpha;
        break;
    case zfi_filter_peak:
        // A gain of exactly 0 dB gives A = exp(0) = 1, where numerator and denominator coincide.
        // Reporting it lets the caller drop the effect.
        if (A == 1)
            return zfi_biquad_no_effect;
        // At the centre the gain is alpha * A over alpha / A, that is A squared, the requested
        // decibels.
        p.b0 = 1 + alpha * A, p.b1 = -2 * c, p.b2 = 1 - alpha * A;
        p.a0 = 1 + alpha / A, p.a1 = -2 * c, p.a2 = 1 - alpha / A;
        break;
    case zfi_filter_low_shelf:
        if (A == 1)
            return zfi_biquad_no_effect;
        // The gain works out to A squared at DC and 1 at half the rate. The terms in sqA2alpha set
        // how steeply one passes into the other.
        p.b0 = A * ((A + 1) - (A - 1) * c + sqA2alpha);
        p.b1 = 2 * A * ((A - 1) - (A + 1) * c);
        p.b2 = A * ((A + 1) - (A - 1) * c - sqA2alpha);
        p.a0 = (A + 1) + (A - 1) * c + sqA2alpha;
        p.a1 = -2 * ((A - 1) + (A + 1) * c);
        p.a2 = (A + 1) + (A - 1) * c - sqA2alpha;
        break;
    case zfi_filter_high_shelf:
    case zfi_filter_deemph:
        if (A == 1 && p.filter_kind == zfi_filter_high_shelf)
            return zfi_biquad_no_effect;
        // The low shelf with the signs of the c terms turned round: gain 1 at DC and A squared at
        // half the rate.
        p.b0 = A * ((A + 1) + (A - 1) * c + sqA2alpha);
        p.b1 = -2 * A * ((A - 1) + (A + 1) * c);
        p.b2 = A * ((A + 1) + (A - 1) * c - sqA2alpha);
        p.a0 = (A + 1) - (A - 1) * c + sqA2alpha;
        p.a1 = 2 * ((A - 1) - (A + 1) * c);
        p.a2 = (A + 1) - (A - 1) * c - sqA2alpha;
        break;
    // One pole at exp(-w0), and b0 is 1 minus that pole, so the gain at DC is 1.
    case zfi_filter_lpf_1:
        p.b0 = 1 - std::exp(-w0);
        p.a1 = -std::exp(-w0);
        break;
    // b0 and b1 are opposite, which blocks DC; halving 1 + exp(-w0) makes the gain at half the
    // rate 1.
    case zfi_filter_hpf_1:
        p.b0 = (1 + std::exp(-w0)) / 2;
        p.b1 = -(1 + std::exp(-w0)) / 2;
        p.a1 = -std::exp(-w0);
        break;
    // The reversed-coefficient form of the all-pass again, here with a single pole.
    case zfi_filter_all_pass_1:
        p.b0 = std::exp(-w0);
        p.b1 = -1;
        p.a1 = -std::exp(-w0);
        break;
    // The two-pole all-pass with s in the place of alpha, which amounts to a fixed Q of 0.5.
    case zfi_filter_all_pass_2:
        p.b0 = 1 - s, p.b1 = -2 * c, p.b2 = 1 + s;
        p.a0 = 1 + s, p.a1 = -2 * c, p.a2 = 1 - s;
        break;
    case zfi_filter_bpf_spk:
    case zfi_filter_bpf_spk_n: {
        // A resonator whose poles sit at the centre frequency with a radius
        // set by the bandwidth; its numerator gain makes the peak 0 dB.
        if (!p.width)
            p.width = p.frequency / 2;
        double bw_Hz = p.width;
        if (p.width_type == zfi_width_Q)
            bw_Hz = p.frequency / p.width;
        else if (p.width_type == zfi_width_bw_oct)
            bw_Hz = p.frequency * (std::exp2(p.width) - 1) * std::exp2(-p.width / 2);
        // a2 is the squared pole radius, below 1 for a positive bandwidth, so the resonator
        // decays. At a rate of 48000, 480 Hz gives exp(-0.0628), about 0.939.
        p.a2 = std::exp(-2 * M_PI * bw_Hz / Fs);
        p.a1 = -4 * p.a2 / (1 + p.a2) * c;
        p.b0 = std::sqrt(1 - p.a1 * p.a1 / (4 * p.a2)) * (1 - p.a2);
        if (p.filter_kind == zfi_filter_bpf_spk_n) {
            double const b0 =
                std::sqrt(((1 + p.a2) * (1 + p.a2) - p.a1 * p.a1) * (1 - p.a2) / (1 + p.a2));
            // The first numerator peaks at 0 dB, so the ratio of the two is the peak gain of this
            // one; it must be taken before b0 is replaced.
            peak_factor = b0 / p.b0;
            p.b0 = b0;
        }
        break;
    }
    case zfi_filter_riaa: {
        // The zeros and poles of the playback curve (3180, 318 and 75 us),
        // matched per rate; the numerator is scaled to 0 dB at 1 kHz.
        p.b0 = p.a0 = 1;
        if (Fs == 44100) {
            p.b1 = -0.7218922000000001, p.b2 = -0.18605205450360002;
            p.a1 = -1.7007240000000001, p.a2 = 0.70293815242559;
        } else if (Fs == 48000) {
            p.b1 = -0.7555521, p.b2 = -0.1646257112971;
            p.a1 = -1.7327655000000002, p.a2 = 0.7345534436225001;
        } else if (Fs == 88200) {
            p.b1 = -0.8479577, p.b2 = -0.11276319925320001;
            p.a1 = -1.8554648, p.a2 = 0.8559721392529199;
        } else if (Fs == 96000) {
            p.b1 = -0.8535330999999999, p.b2 = -0.11045951130062;
            p.a1 = -1.8666083, p.a2 = 0.86703828725602;
        } else {
            return zfi_biquad_bad_rate;
        }
        // Evaluates numerator and denominator at 1 kHz, y radians per sample, as real and
        // imaginary parts. g is the inverse of the magnitude, so scaling only the b terms brings
        // that point to gain 1.
        double const y = 2 * M_PI * 1000 / Fs;
        double const b_re = p.b0 + p.b1 * std::cos(-y) + p.b2 * std::cos(-2 * y);
        double const a_re = p.a0 + p.a1 * std::cos(-y) + p.a2 * std::cos(-2 * y);
        double const b_im = p.b1 * std::sin(-y) + p.b2 * std::sin(-2 * y);
        double const a_im = p.a1 * std::sin(-y) + p.a2 * std::sin(-2 * y);
        double const g = 1 / std::sqrt((b_re * b_re + b_im * b_im) / (a_re * a_re + a_im * a_im));
        p.b0 *= g, p.b1 *= g, p.b2 *= g;
        // The playback curve is highest at DC, where the gain is simply the sum of the b terms
        // over the sum of the a terms.
        peak_factor = (p.b0 + p.b1 + p.b2) / (p.a0 + p.a1 + p.a2);
        break;
    }
    }
    return zfi_biquad_designed;
}

// Expects coefficients already divided by a0: the scripts write the leading denominator term as a
// literal 1, so a0 itself is not printed.
void zfi_biquad_plot(zfi_biquad_t const &p, zef_plot_t type, char const *name, double Fs) noexcept
{
    char const *label = zfi_biquad_width_label(p.width_type);
    switch (type) {
    case zef_plot_octave:
        // The arguments follow the order of the conversions, and Fs is passed twice, for the
        // script's variable and for the title. %% prints a single percent sign.
        std::printf("%% GNU Octave file (may also work with MATLAB(R) )\n"
                    "Fs=%g;minF=10;maxF=Fs/2;\n"
                    "sweepF=logspace(log10(minF),log10(maxF),200);\n"
                    "[h,w]=freqz([%.15e %.15e %.15e],[1 %.15e %.15e],sweepF,Fs);\n"
                    "semilogx(w,20*log10(h))\n"
                    "title('ZeF effect: %s gain=%g frequency=%g %s=%g (rate=%g)')\n"
                    "xlabel('Frequency (Hz)')\n"
                    "ylabel('Amplitude Response (dB)')\n"
                    "axis([minF maxF -35 25])\n"
                    "grid on\n"
                    "disp('Hit return to continue')\n"
                    "pause\n",
                    Fs, p.b0, p.b1, p.b2, p.a1, p.a2, name, p.gain, p.frequency, label, p.width,
                    Fs);
        break;
    case zef_plot_gnuplot:
        // H(f) is the magnitude written out in cosines, because gnuplot gets no complex filter
        // function here: the squared numerator is the sum of the squared b terms plus the cross
        // products times cos(w) and cos(2w).
        std::printf("# gnuplot file\n"
                    "set title 'ZeF effect: %s gain=%g frequency=%g %s=%g (rate=%g)'\n"
                    "set xlabel 'Frequency (Hz)'\n"
                    "set ylabel 'Amplitude Response (dB)'\n"
                    "Fs=%g\n"
                    "b0=%.15e; b1=%.15e; b2=%.15e; a1=%.15e; a2=%.15e\n"
                    "o=2*pi/Fs\n"
                    "H(f)=sqrt((b0*b0+b1*b1+b2*b2+2.*(b0*b1+b1*b2)*cos(f*o)+2.*(b0*b2)*cos(2.*f*o))"
                    "/(1.+a1*a1+a2*a2+2.*(a1+a1*a2)*cos(f*o)+2.*a2*cos(2.*f*o)))\n"
                    "set logscale x\n"
                    "set samples 250\n"
                    "set grid xtics ytics\n"
                    "set key off\n"
                    "plot [f=10:Fs/2] [-35:25] 20*log10(H(f))\n"
                    "pause -1 'Hit return to continue'\n",
                    name, p.gain, p.frequency, label, p.width, Fs, Fs, p.b0, p.b1, p.b2, p.a1,
                    p.a2);
        break;
    case zef_plot_data:
        // Seventeen significant digits are enough to read back the same doubles.
        std::printf("# ZeF effect: %s gain=%g frequency=%g %s=%g (rate=%g)\n"
                    "# IIR filter\n"
                    "# rate: %g\n"
                    "# name: b\n"
                    "# type: matrix\n"
                    "# rows: 3\n"
                    "# columns: 1\n"
                    "%24.16e\n%24.16e\n%24.16e\n"
                    "# name: a\n"
                    "# type: matrix\n"
                    "# rows: 3\n"
                    "# columns: 1\n"
                    "%24.16e\n%24.16e\n%24.16e\n",
                    name, p.gain, p.frequency, label, p.width, Fs, Fs, p.b0, p.b1, p.b2, 1.0, p.a1,
                    p.a2);
        break;
    case zef_plot_off:
        break;
    }
}

int zfi_biquad_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<zfi_biquad_t>(effp);
    // A zero a0 would make every coefficient infinite.
    if (p.a0 == 0)
        return zfi::fail(effp, "the a0 coefficient must be a non-zero number");
    // a0 needs its own test: an infinite a0 would turn finite coefficients into 0, which the loop
    // would accept.
    bool finite = std::isfinite(p.a0);
    // Tests the quotients, not the coefficients, since 1e300 over 1e-300 overflows though both are
    // finite. Nothing is written yet, so a failure leaves p unchanged.
    for (double c : {p.b0, p.b1, p.b2, p.a1, p.a2})
        finite = finite && std::isfinite(c / p.a0);
    if (!finite)
        return zfi::fail(effp, "the filter's coefficients are not finite numbers");
    p.b2 /= p.a0;
    p.b1 /= p.a0;
    p.b0 /= p.a0;
    p.a2 /= p.a0;
    p.a1 /= p.a0;
    // Set last, as the lines above still divide by the old value. With a0 at 1, a second start
    // divides by 1 and changes nothing.
    p.a0 = 1;
    // Without this a restarted effect would ring on from the end of the previous stream.
    p.in1 = p.in2 = 0;
    p.out1 = p.out2 = 0;

    zef_plot_t const plot = effp->global_info->plot;
    if (plot != zef_plot_off) {
        zfi_biquad_plot(p, plot, effp->handler.name, effp->in_signal.rate);
        // Pushes the script out at once, since the chain ends here.
        std::fflush(stdout);
        return ZEF_EOF;
    }
    return ZEF_SUCCESS;
}

namespace {

// Direct form I as it stands: each output from the two before.
uint64_t biquad_run_direct(zfi_biquad_t &p, zef_sample_t const *in, zef_sample_t *out, size_t n)
{
    double const b0 = p.b0, b1 = p.b1, b2 = p.b2, a1 = p.a1, a2 = p.a2;
    // The integer inputs fit a double exactly, so keeping them as doubles during the loop and
    // casting them back afterwards loses nothing.
    double i1 = p.in1, i2 = p.in2, o1 = p.out1, o2 = p.out2;
    uint64_t clips = 0;
    for (size_t i = 0; i < n; ++i) {
        double const x = in[i];
        // The previous output enters last, so that the recursion waits for
        // one multiply and one subtraction per sample.
        double const y = b0 * x + b1 * i1 + b2 * i2 - a2 * o2 - a1 * o1;
        i2 = i1, i1 = x;
        // The unrounded, unclipped y goes back into the recursion; rounding error and clipping
        // affect the output sample only.
        o2 = o1, o1 = y;
        out[i] = biquad_round(y, clips);
    }
    p.in1 = static_cast<zef_sample_t>(i1);
    p.in2 = static_cast<zef_sample_t>(i2);
    p.out1 = o1;
    p.out2 = o2;
    return clips;
}

// The same filter two outputs at a time, both from the same two earlier
// ones: y[n] = u[n] - a1 y[n-1] - a2 y[n-2] as it stands, and, with y[n]
// substituted, y[n+1] = u[n+1] - a1 u[n] + (a1^2 - a2) y[n-1] + a1 a2 y[n-2]
// (u the feed-forward part). The recursion's latency, which bounds the
// speed, is then shared by two samples.
uint64_t biquad_run_pairs(zfi_biquad_t &p, zef_sample_t const *in, zef_sample_t *out, size_t n)
{
    double const b0 = p.b0, b1 = p.b1, b2 = p.b2, a1 = p.a1, a2 = p.a2;
    // With a1 = -1.8 and a2 = 0.81, c1 is 3.24 - 0.81 = 2.43. Starting from y[n-1] = 1, y[n-2] = 0
    // and no input, the direct form gives 1.8 and then 1.8 * 1.8 - 0.81 = 2.43, the same value.
    double const c1 = a1 * a1 - a2, c2 = a1 * a2;
    double i1 = p.in1, i2 = p.in2, o1 = p.out1, o2 = p.out2;
    uint64_t clips = 0;
    size_t i = 0;
    // Written as i + 1 < n because n - 1 would wrap round when n is 0.
    for (; i + 1 < n; i += 2) {
        // Both inputs are read before either output is stored, as in and out may be the same
        // array.
        double const x0 = in[i], x1 = in[i + 1];
        double const u0 = b0 * x0 + b1 * i1 + b2 * i2;
        double const u1 = b0 * x1 + b1 * x0 + b2 * i1;
        double const y0 = u0 - a2 * o2 - a1 * o1;
        double const y1 = (u1 - a1 * u0) + c2 * o2 + c1 * o1;
        // The later sample of the pair becomes the most recent one, so x1 goes to i1 and y1 to o1.
        i2 = x0, i1 = x1;
        o2 = y0, o1 = y1;
        out[i] = biquad_round(y0, clips);
        out[i + 1] = biquad_round(y1, clips);
    }
    // The history must be back in p before the odd sample is handled, because biquad_run_direct
    // starts from p. With n = 5 the pairs cover 0 to 3 and the direct form filters sample 4.
    p.in1 = static_cast<zef_sample_t>(i1);
    p.in2 = static_cast<zef_sample_t>(i2);
    p.out1 = o1;
    p.out2 = o2;
    if (i < n)
        clips += biquad_run_direct(p, in + i, out + i, n - i);
    return clips;
}

} // namespace

uint64_t zfi_biquad_run(zfi_biquad_t &p, zef_sample_t const *in, zef_sample_t *out,
                        size_t n) noexcept
{
    // Poles close to z = 1 or z = -1 (corners far below or very near half
    // the rate) make the output sensitive to how the coefficients round;
    // there the pairs' extra coefficients would move the output by a step
    // now and then, so such filters run as they stand.
    double const near_dc = 1 + p.a1 + p.a2, near_nyquist = 1 - p.a1 + p.a2;
    if (std::fabs(near_dc) < 1e-5 || std::fabs(near_nyquist) < 1e-5)
        return biquad_run_direct(p, in, out, n);
    return biquad_run_pairs(p, in, out, n);
}

int zfi_biquad_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                    size_t *osamp) noexcept
{
    // One output per input, so the smaller buffer decides, and the same count is reported for
    // both.
    size_t const n = std::min(*isamp, *osamp);
    effp->clips += zfi_biquad_run(zfi::priv<zfi_biquad_t>(effp), ibuf, obuf, n);
    *isamp = *osamp = n;
    return ZEF_SUCCESS;
}

// ---- biquad: raw coefficients -------------------------------------------

namespace {

int biquad_create(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<zfi_biquad_t>(effp);
    if (argc == 1)
        return ZEF_SUCCESS; // all zero; start refuses it
    if (argc != 7)
        return zfi_usage(effp);
    // The order of the usage text, with a0 in fourth place; reordering this table would silently
    // swap arguments.
    double *const coefs[] = {&p.b0, &p.b1, &p.b2, &p.a0, &p.a1, &p.a2};
    for (int i = 0; i < 6; ++i)
        if (!biquad_read_plain(argv[i + 1], *coefs[i]))
            return zfi_usage(effp);
    // Refuses a typed zero while parsing; zfi_biquad_start repeats the test for the case without
    // arguments.
    if (p.a0 == 0)
        return zfi::fail(effp, "the a0 coefficient must be a non-zero number");
    return ZEF_SUCCESS;
}

// Starts with zfi_biquad_start directly, as there is no design to compute, and so leaves the
// headroom multiplier alone.
zef_effect_handler_t const biquad_handler = {
    .name = "biquad",
    .usage = "b0 b1 b2 a0 a1 a2",
    .flags = 0,
    .getopts = biquad_create,
    .start = zfi_biquad_start,
    .flow = zfi_biquad_flow,
    .priv_size = sizeof(zfi_biquad_t),
};

} // namespace

zef_effect_handler_t const *zfi_biquad_effect_fn(void) { return &biquad_handler; }
