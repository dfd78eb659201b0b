// stat.cpp: "stat [-s N] [-rms] [-freq] [-v] [-d]" passes the audio through
// and, at the end, reports on standard error its amplitudes, the deltas
// between successive samples, a rough frequency, the volume adjustment that
// would reach full scale, and a guess at the raw encoding when the samples
// look wrongly decoded. -freq prints power spectra of 4096-sample blocks,
// -d a hex dump, -v only the volume adjustment.
#include "dsp.h"
#include "effects_i.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

namespace {

// Copies samples through unchanged while gathering running figures, and turns them into a report
// once the stream ends. Flow divides each sample by the scale and adds it to sums, extremes and
// counts held in private state; stop works on copies of these and derives the means, frequency and
// encoding hint. With -freq, samples also collect in a block that outlives single flow calls. Each
// full block is transformed and printed at once, and drain prints the last partial one, so it must
// run before stop, which frees the block.
constexpr int stat_fft_size = 4096;

// Kept outside the private state because it takes 48 KB that other runs don't need. The transform
// overwrites work, while in goes on collecting across calls.
struct stat_spectrum { // -freq only
    float in[stat_fft_size];
    double work[stat_fft_size];
};

// One field holds the mode, so of -v and -d the last one given wins.
enum stat_report_mode { stat_full = 0, stat_volume_only = 1, stat_dump = 2 };

// Amplitudes and deltas are already divided by scale. Channels aren't separated: last is the
// previous sample in interleaved order, so in stereo a delta runs from one channel to the other.
// Start resets the figures but leaves the options alone.
struct stat_priv { // one all-channel instance
    double min, max, mid;
    double abs_sum, sum, square_sum;
    double delta_min, delta_max, delta_sum, delta_square_sum;
    double scale;
    double last;
    uint64_t samples_read;
    int report_mode;
    bool rms_scaled;
    bool spectrum;
    uint64_t top_bins[4]; // samples by their two top bits
    stat_spectrum *fft;   // made by start with -freq, freed by stop
    int fft_fill;
};
static_assert(std::is_trivially_copyable_v<stat_priv>);

int stat_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<stat_priv>(effp);
    // Maps full scale to 1, so a sample of 1073741824 reads as 0.5.
    p.scale = 2147483647.0;
    for (int i = 1; i < argc; ++i) {
        char const *arg = argv[i];
        if (!std::strcmp(arg, "-v")) {
            p.report_mode = stat_volume_only;
        } else if (!std::strcmp(arg, "-s")) {
            char const *end;
            double scale;
            // Zero is refused because flow divides every sample by the scale.
            if (i + 1 >= argc || !zfi::read_double(argv[i + 1], end, scale) ||
                !std::isfinite(scale) || scale == 0)
                return zfi::fail(effp, "-s option: invalid argument");
            p.scale = scale;
            ++i;
        } else if (!std::strcmp(arg, "-rms")) {
            p.rms_scaled = true;
        } else if (!std::strcmp(arg, "-freq")) {
            p.spectrum = true;
        } else if (!std::strcmp(arg, "-d")) {
            p.report_mode = stat_dump;
        } else {
            return zfi::fail(effp, "Summary effect: unknown option");
        }
    }
    return ZEF_SUCCESS;
}

int stat_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<stat_priv>(effp);
    p.min = p.max = p.mid = 0;
    p.abs_sum = p.sum = p.square_sum = 0;
    p.delta_min = p.delta_max = p.delta_sum = p.delta_square_sum = 0;
    p.last = 0;
    p.samples_read = 0;
    std::fill(std::begin(p.top_bins), std::end(p.top_bins), 0);
    p.fft = nullptr;
    p.fft_fill = 0;
    if (p.spectrum)
        p.fft = std::make_unique<stat_spectrum>().release();
    return ZEF_SUCCESS;
}

// The power spectrum of the block, a line per bin below half the size:
// "frequency  power".
void stat_print_spectrum(zef_effect_t const *effp, stat_spectrum &s)
{
    for (int i = 0; i < stat_fft_size; ++i)
        s.work[i] = s.in[i];
    // Works in place: afterwards work holds the spectrum, a pair of values per bin from bin 1 on.
    zfi_safe_rdft(stat_fft_size, 1, s.work);
    // Bin spacing in Hz: 44100 / 4096 is about 10.77, so bin 100 prints as roughly 1076.66.
    float const step = static_cast<float>(effp->in_signal.rate / stat_fft_size);
    for (int i = 0; i < stat_fft_size / 2; ++i) {
        // Bin 0 has a single real value, so work[1] must not be added to its power.
        double const power =
            i ? s.work[2 * i] * s.work[2 * i] + s.work[2 * i + 1] * s.work[2 * i + 1]
              : s.work[0] * s.work[0];
        std::fprintf(stderr, "%f  %f\n", static_cast<double>(step * static_cast<float>(i)),
                     static_cast<double>(static_cast<float>(power)));
    }
}

// Takes as many samples as both buffers allow and reports the same count for each, so nothing is
// held back.
int stat_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
              size_t *osamp) noexcept
{
    auto &p = zfi::priv<stat_priv>(effp);
    size_t const n = std::min(*isamp, *osamp);
    // The first sample seeds the extremes; starting from 0 would give a false minimum or maximum
    // to audio that stays on one side of zero. It also makes the first delta 0.
    if (n && !p.samples_read) {
        p.min = p.max = p.mid = p.last = ibuf[0] / p.scale;
    }

    if (p.fft) {
        for (size_t i = 0; i < n; ++i) {
            // fft_fill carries over between calls, so blocks are cut every 4096 samples whatever
            // the buffer sizes.
            p.fft->in[p.fft_fill++] = zfi::to_f32(ibuf[i], effp->clips);
            if (p.fft_fill == stat_fft_size) {
                stat_print_spectrum(effp, *p.fft);
                p.fft_fill = 0;
            }
        }
    }

    // The running figures in locals, so that the loop keeps them in
    // registers; the order of the additions is that of the samples.
    double min = p.min, max = p.max, last = p.last;
    double sum = p.sum, square_sum = p.square_sum, abs_sum = p.abs_sum;
    double delta_min = p.delta_min, delta_max = p.delta_max;
    double delta_sum = p.delta_sum, delta_square_sum = p.delta_square_sum;
    uint64_t bins[4] = {};
    double const scale = p.scale;
    bool const dump = p.report_mode == stat_dump;
    for (size_t i = 0; i < n; ++i) {
        zef_sample_t const s = ibuf[i];
        obuf[i] = s;
        // The shift leaves -2 to 1, and adding 2 makes it an index from 0 to 3. Bins 0 and 1 take
        // negative samples, 2 and 3 the rest; -1 lands in bin 1 and 1073741824 in bin 3.
        ++bins[(s >> 30) + 2];
        double const x = s / scale;
        if (dump) {
            // Going through uint32_t first keeps negative samples to eight digits where long has
            // 64 bits: -1 prints as ffffffff.
            std::fprintf(stderr, "%08lx ", static_cast<unsigned long>(static_cast<uint32_t>(s)));
            if (i % 6 == 5)
                std::fputc('\n', stderr);
        }
        // The else is enough because min never exceeds max once seeded, so no sample can pass
        // both.
        if (x < min)
            min = x;
        else if (x > max)
            max = x;
        sum += x;
        square_sum += x * x;
        abs_sum += std::fabs(x);
        double const d = std::fabs(x - last);
        if (d < delta_min)
            delta_min = d;
        else if (d > delta_max)
            delta_max = d;
        delta_sum += d;
        delta_square_sum += d * d;
        last = x;
    }
    p.min = min, p.max = max, p.last = last;
    // Taken from the extremes so far, so the value after the last call covers the whole stream.
    p.mid = min / 2 + max / 2;
    p.sum = sum, p.square_sum = square_sum, p.abs_sum = abs_sum;
    p.delta_min = delta_min, p.delta_max = delta_max;
    p.delta_sum = delta_sum, p.delta_square_sum = delta_square_sum;
    for (int b = 0; b < 4; ++b)
        p.top_bins[b] += bins[b];
    // Must follow the seeding test above, which relies on a zero count to recognise the first
    // samples.
    p.samples_read += n;
    *isamp = *osamp = n;
    return ZEF_SUCCESS;
}

// Adds no audio. A partial block is padded with zeros to full size first: 10000 samples give two
// whole blocks and a third with 1808 samples and 2288 zeros.
int stat_drain(zef_effect_t *effp, zef_sample_t *, size_t *osamp) noexcept
{
    auto &p = zfi::priv<stat_priv>(effp);
    if (p.fft && p.fft_fill) {
        std::fill(p.fft->in + p.fft_fill, p.fft->in + stat_fft_size, 0.0f);
        stat_print_spectrum(effp, *p.fft);
        p.fft_fill = 0;
    }
    *osamp = 0;
    return ZEF_EOF;
}

// a / b, or 0 where that is undefined (nothing read, a single sample,
// silence).
double stat_ratio(double a, double b) { return b > 0 && std::isfinite(a / b) ? a / b : 0; }

// Works on local copies, so rescaling by the RMS leaves the gathered figures as they were.
int stat_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<stat_priv>(effp);
    // Frees the block on every way out, including the early return for -v.
    std::unique_ptr<stat_spectrum> const fft(p.fft);
    p.fft = nullptr;

    double const c = static_cast<double>(p.samples_read);
    double rms = std::sqrt(stat_ratio(p.square_sum, c));
    double scale = p.scale;
    double min = p.min, max = p.max, mid = p.mid, abs_sum = p.abs_sum, sum = p.sum;
    double square_sum = p.square_sum;
    double delta_min = p.delta_min, delta_max = p.delta_max, delta_sum = p.delta_sum;
    double delta_square_sum = p.delta_square_sum;
    // Keeps the measured RMS for the report, as rms itself is set to 1 below.
    double const scaled_by = rms;
    // Silence has an RMS of 0 and is left unscaled. Linear figures are divided by the RMS, sums of
    // squares by its square.
    if (p.rms_scaled && rms > 0) {
        min /= rms, max /= rms, mid /= rms, abs_sum /= rms, sum /= rms;
        square_sum /= rms * rms;
        delta_min /= rms, delta_max /= rms, delta_sum /= rms;
        delta_square_sum /= rms * rms;
        // Makes up for the division, so amplitude times scale, and with it the adjustment, is
        // unchanged. A peak of 0.5 with an RMS of 0.25 becomes 2, times a quarter of the scale:
        // still an adjustment of 2.
        scale *= rms;
        rms = 1;
    }

    // The larger distance from zero on either side: extremes of -0.8 and 0.5 give 0.8, and an
    // adjustment of 1.25 at the default scale.
    double const amplitude = std::max(-min, max);
    double const adjustment = 2147483647.0 / (amplitude * scale);
    // Silence has no finite adjustment, so -v then goes on to the full report.
    if (p.report_mode == stat_volume_only && amplitude > 0) {
        std::fprintf(stderr, "%.3f\n", adjustment);
        return ZEF_SUCCESS;
    }
    if (p.report_mode == stat_dump)
        std::fprintf(stderr, "\n\n");

    double const rate = effp->in_signal.rate;
    double const channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
    std::fprintf(stderr, "Samples read:      %12llu\n",
                 static_cast<unsigned long long>(p.samples_read));
    // The count covers all channels: 88200 stereo samples at 44100 Hz last one second.
    std::fprintf(stderr, "Length (seconds):  %12.6f\n", stat_ratio(c / channels, rate));
    if (p.rms_scaled)
        std::fprintf(stderr, "Scaled by rms:     %12.6f\n", scaled_by);
    else
        std::fprintf(stderr, "Scaled by:         %12.1f\n", scale);
    std::fprintf(stderr, "Maximum amplitude: %12.6f\n", max);
    std::fprintf(stderr, "Minimum amplitude: %12.6f\n", min);
    std::fprintf(stderr, "Midline amplitude: %12.6f\n", mid);
    std::fprintf(stderr, "Mean    norm:      %12.6f\n", stat_ratio(abs_sum, c));
    std::fprintf(stderr, "Mean    amplitude: %12.6f\n", stat_ratio(sum, c));
    std::fprintf(stderr, "RMS     amplitude: %12.6f\n", std::sqrt(stat_ratio(square_sum, c)));
    std::fprintf(stderr, "Maximum delta:     %12.6f\n", delta_max);
    std::fprintf(stderr, "Minimum delta:     %12.6f\n", delta_min);
    // N samples have N - 1 deltas between them; the first sample contributed a delta of 0.
    std::fprintf(stderr, "Mean    delta:     %12.6f\n", stat_ratio(delta_sum, c - 1));
    std::fprintf(stderr, "RMS     delta:     %12.6f\n",
                 std::sqrt(stat_ratio(delta_square_sum, c - 1)));
    // The frequency of the sine whose deltas have the same RMS.
    double const freq = std::sqrt(stat_ratio(delta_square_sum, square_sum)) * rate / (2 * M_PI);
    // Converting a double that doesn't fit an int is undefined, hence the range test, which NaN
    // fails too. The fraction is dropped: a mono 441 Hz sine at 44100 Hz works out at about 440.93
    // and prints 440.
    int const rough = freq >= 0 && freq < 2147483648.0 ? static_cast<int>(freq) : 0;
    std::fprintf(stderr, "Rough   frequency: %12d\n", rough);
    if (amplitude > 0)
        std::fprintf(stderr, "Volume adjustment: %12.3f\n", adjustment);

    // Samples in the outer quarters of the range, against those in the
    // inner: raw data read with the wrong sign convention or companding
    // piles up at the ends.
    uint64_t const *b = p.top_bins;
    // True when no sample was zero or above. Past this test at least one bin is filled, so the
    // quotient below can be infinite but never 0 / 0.
    if (b[2] == 0 && b[3] == 0) {
        std::fprintf(stderr, "\nProbably text, not sound\n");
    } else {
        // Outer count over inner count: 300 against 100 gives 3, and an empty inner half gives
        // infinity, which falls in the first case.
        double const q = static_cast<double>(b[3] + b[0]) / static_cast<double>(b[2] + b[1]);
        zef_encoding_t const enc =
            effp->in_encoding ? effp->in_encoding->encoding : ZEF_ENCODING_UNKNOWN;
        // Extreme values dominate, so the other signedness is suggested: signed if the input was
        // read as unsigned, otherwise unsigned.
        if (q >= 3) {
            if (enc == ZEF_ENCODING_UNSIGNED)
                std::fprintf(stderr, "\nTry: -t raw -e signed-integer -b 8 \n");
            else
                std::fprintf(stderr, "\nTry: -t raw -e unsigned-integer -b 8 \n");
        } else if (q <= 1.0 / 3.0) {
            // nothing to suggest
        } else if (q >= 0.5 && q <= 2.0) {
            // Both halves are about equally filled, as with 60 outer samples to 40 inner, a
            // quotient of 1.5. Input already read as mu-law gets a different suggestion.
            if (enc == ZEF_ENCODING_ULAW)
                std::fprintf(stderr, "\nTry: -t raw -e unsigned-integer -b 8 \n");
            else
                std::fprintf(stderr, "\nTry: -t raw -e mu-law -b 8 \n");
        } else {
            // Reached for quotients between 1/3 and 1/2 or between 2 and 3, which fit neither
            // pattern.
            std::fprintf(stderr, "\nCan't guess the type\n");
        }
    }
    return ZEF_SUCCESS;
}

// Has no kill, since getopts allocates nothing and stop frees what start made.
zef_effect_handler_t const stat_handler = {
    .name = "stat",
    .usage = "[ -s N ] [ -rms ] [-freq] [ -v ] [ -d ]",
    .flags = ZEF_EFF_MULTICHANNEL | ZEF_EFF_KEEPS_VALUES,
    .getopts = stat_getopts,
    .start = stat_start,
    .flow = stat_flow,
    .drain = stat_drain,
    .stop = stat_stop,
    .priv_size = sizeof(stat_priv),
};

} // namespace

zef_effect_handler_t const *zfi_stat_effect_fn(void) { return &stat_handler; }
