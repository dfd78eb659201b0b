// stats.cpp: "stats [-b bits|-x bits|-s scale] [-w window-time]" passes the
// audio through and, at the end, prints a table of figures per channel and
// over all channels on standard error: DC offset, extremes, peak and RMS
// levels, the peak and trough of an RMS measured over a sliding window,
// crest factor, flat factor (runs at the extremes), peak count, bit depth,
// length.
#include "effects_i.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

// Passes samples straight through while gathering, for each channel, the figures a table is later
// built from. Start sets the running state to values that the first sample replaces, flow updates
// it block by block, drain closes a run that reaches the last sample, and stop, on flow 0, reads
// the state of all channels and prints. Stop relies on the instances lying side by side at effp,
// effp + 1 and so on, and on drain having run first. Levels are kept as fractions of full scale
// and become dB, decimals or integers at printing.
struct stats_priv {           // one instance per channel; instance 0 reports
    int scale_bits, hex_bits; // 0: off
    double time_constant;     // seconds
    double scale;
    double last;
    double sum, square_sum;
    double window_ms; // exponentially averaged mean square
    double window_min, window_max;
    double min, max;
    // Weight the old mean square keeps at each sample; the new squared sample gets 1 - decay.
    double decay;
    // For each extreme, the length of the run in progress and the sum of the squared lengths of
    // the finished runs.
    double min_run, min_runs, max_run, max_runs;
    uint64_t num_samples;
    uint64_t warm_up; // samples before the window figures count
    uint64_t min_count, max_count;
    uint32_t bit_mask; // OR of every sample
};
// No constructor or destructor is run on this struct here; the handler gives just its size.
// Members that need either must stay out.
static_assert(std::is_trivially_copyable_v<stats_priv>);

char const stats_usage[] = "[-b bits|-x bits|-s scale] [-w window-time]";

int stats_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<stats_priv>(effp);
    p.time_constant = 0.05;
    p.scale = 1;
    zfi_getopt_t g;
    zfi_getopt_init(argc, argv, "+x:b:w:s:", nullptr, 0, 1, &g);
    for (int c; (c = zfi_getopt(&g)) != -1;) {
        switch (c) {
        case 'x':
            if (!zfi::option_number(effp, g.arg, "p->hex_bits", 2, 32, p.hex_bits))
                return zfi_usage(effp);
            break;
        case 'b':
            if (!zfi::option_number(effp, g.arg, "p->scale_bits", 2, 32, p.scale_bits))
                return zfi_usage(effp);
            break;
        case 'w':
            if (!zfi::option_number(effp, g.arg, "p->time_constant", 0.01, 10, p.time_constant))
                return zfi_usage(effp);
            break;
        case 's':
            if (!zfi::option_number(effp, g.arg, "p->scale", -99, 99, p.scale))
                return zfi_usage(effp);
            break;
        default:
            zfi::fail(effp, "invalid option `-%c'", g.opt);
            return zfi_usage(effp);
        }
    }
    if (g.ind != argc)
        return zfi_usage(effp);
    // -x implies -b with the same width, and wins over a -b given before or after it, because the
    // copy is made once all options are read.
    if (p.hex_bits)
        p.scale_bits = p.hex_bits;
    return ZEF_SUCCESS;
}

int stats_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<stats_priv>(effp);
    double const rate = effp->in_signal.rate;
    p.last = 0;
    // A one-pole average with this time constant. With 0.05 s at 48000 Hz it spans 2400 samples
    // and decay is exp(-1/2400), about 0.99958.
    p.decay = std::exp(-1 / (p.time_constant * rate));
    // Five time constants, rounded: 0.05 s at 48000 Hz gives 12000 samples. By then the zero that
    // the average starts from weighs exp(-5), under 1 percent, so it no longer pulls the trough
    // down.
    double const warm_up = std::floor(p.time_constant * 5 * rate + 0.5);
    p.warm_up = warm_up > 0 && warm_up < 1e19 ? static_cast<uint64_t>(warm_up) : 0;
    p.num_samples = 0;
    p.bit_mask = 0;
    p.window_max = 0;
    p.sum = p.square_sum = p.window_ms = 0;
    // This and the two values below lie outside what samples can reach (-1 up to just under 1), so
    // the first sample sets both min and max, and sets the run counters with them.
    p.window_min = 2;
    p.min = 2;
    p.max = -2;
    p.min_count = p.max_count = 0;
    p.min_run = p.min_runs = p.max_run = p.max_runs = 0;
    return ZEF_SUCCESS;
}

int stats_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
               size_t *osamp) noexcept
{
    auto &p = zfi::priv<stats_priv>(effp);
    // Audio goes through unchanged, so as many samples are consumed as are produced, limited by
    // the smaller buffer.
    size_t const n = std::min(*isamp, *osamp);
    std::memcpy(obuf, ibuf, n * sizeof(zef_sample_t));

    // The running figures in locals, so that the loop keeps them in
    // registers.
    double last = p.last, min = p.min, max = p.max;
    double min_run = p.min_run, min_runs = p.min_runs, max_run = p.max_run, max_runs = p.max_runs;
    uint64_t min_count = p.min_count, max_count = p.max_count;
    double sum = p.sum, square_sum = p.square_sum;
    double ms = p.window_ms, window_min = p.window_min, window_max = p.window_max;
    double const decay = p.decay, rise = 1 - decay;
    uint32_t mask = p.bit_mask;

    // The window figures count from the warm_up'th sample on.
    uint64_t const before = p.num_samples;
    // How many samples at the head of this block still belong to the warm-up. With warm_up 12000
    // and 8192 samples already seen, a block of 8192 has cold = 3808, and the window figures start
    // at index 3808.
    size_t const cold = before >= p.warm_up ? 0 : std::min<uint64_t>(p.warm_up - before, n);
    for (size_t i = 0; i < n; ++i) {
        zef_sample_t const s = ibuf[i];
        // Scaling by a power of two is exact in a double, so the equality tests below compare the
        // samples themselves and need no tolerance.
        double const x = s * (1.0 / 2147483648.0);
        double const x2 = x * x;
        // A lower value makes all earlier hits irrelevant: the count restarts at 1 and the stored
        // runs are dropped, as they belonged to a value that is no longer the minimum.
        if (x < min) {
            min = x, min_count = 1, min_run = 1, min_runs = 0;
        } else if (x == min) {
            ++min_count;
            // The run grows only if the sample just before was the minimum too; otherwise a new
            // run of one begins.
            min_run = x == last ? min_run + 1 : 1;
        } else if (last == min) {
            // The signal has just left the minimum, so the run is complete. Squaring its length
            // makes long runs weigh more: runs of 3 and 1 add 9 + 1 = 10, where four separate hits
            // would add 4.
            min_runs += min_run * min_run;
        }
        // The same bookkeeping for the maximum. It is a separate chain of tests, not an else of
        // the one above, because the first sample is both minimum and maximum, and so is each
        // sample of a constant signal.
        if (x > max) {
            max = x, max_count = 1, max_run = 1, max_runs = 0;
        } else if (x == max) {
            ++max_count;
            max_run = x == last ? max_run + 1 : 1;
        } else if (last == max) {
            max_runs += max_run * max_run;
        }
        ms = decay * ms + rise * x2;
        // The average itself is updated from the first sample on; only its extremes wait for the
        // warm-up.
        if (i >= cold) {
            window_max = std::max(window_max, ms);
            window_min = std::min(window_min, ms);
        }
        mask |= static_cast<uint32_t>(s);
        square_sum += x2;
        sum += x;
        // Must come after both chains of tests, which need the previous sample in last.
        last = x;
    }
    p.last = last, p.min = min, p.max = max;
    p.min_run = min_run, p.min_runs = min_runs, p.max_run = max_run, p.max_runs = max_runs;
    p.min_count = min_count, p.max_count = max_count;
    p.sum = sum, p.square_sum = square_sum;
    p.window_ms = ms, p.window_min = window_min, p.window_max = window_max;
    p.bit_mask = mask;
    p.num_samples += n;
    *isamp = *osamp = n;
    return ZEF_SUCCESS;
}

// Writes no audio. Flow adds a run to the totals when the signal leaves the extreme, so a run that
// lasts to the final sample would be absent from the flat factor without this step.
int stats_drain(zef_effect_t *effp, zef_sample_t *, size_t *osamp) noexcept
{
    auto &p = zfi::priv<stats_priv>(effp);
    // Close a run still open at the end.
    if (p.num_samples && p.last == p.min)
        p.min_runs += p.min_run * p.min_run;
    // Tested apart from the minimum, since in a constant signal the last sample closes a run at
    // both extremes.
    if (p.num_samples && p.last == p.max)
        p.max_runs += p.max_run * p.max_run;
    *osamp = 0;
    return ZEF_SUCCESS;
}

// ---- The report -----------------------------------------------------------

// Prints a level as a fraction of full scale times the scale, or as an
// integer (decimal or hex) of scale_bits bits.
void stats_print_value(stats_priv const &p, double value)
{
    if (!p.scale_bits) {
        // Dropping one decimal for scales of 10 and above keeps the column at nine characters:
        // -9.000000 and -99.00000 are equally wide.
        std::fprintf(stderr, " %9.*f", std::fabs(p.scale) < 10 ? 6 : 5, value * p.scale);
        return;
    }
    double const top = std::ldexp(1.0, p.scale_bits - 1);
    // Rounds to the nearest integer step, halves upward. With 16 bits top is 32768, so -0.5 gives
    // -16384, while 1.0 gives 32768 and is cut to 32767 by the next line.
    double v = std::floor(value * top + 0.5);
    v = std::min(v, top - 1);
    if (!(v >= -top))
        v = -top; // NaN or below the range
    auto const iv = static_cast<int64_t>(v);
    if (!p.hex_bits) {
        std::fprintf(stderr, " %9lld", static_cast<long long>(iv));
    } else if (iv >= 0) {
        std::fprintf(stderr, " %9llx", static_cast<unsigned long long>(iv));
    } else {
        char digits[24];
        int const len =
            std::snprintf(digits, sizeof digits, "%llx", static_cast<unsigned long long>(-iv));
        // Negative hex is shown as a sign and a magnitude, not as two's complement. The sign is
        // padded so that sign and digits fill nine places: -16384 has the digits 4000, and the
        // minus is printed five wide before them.
        std::fprintf(stderr, " %*c%s", std::max(9 - len, 1), '-', digits);
    }
}

// Turns a level back into a sample. The limits are tested before the cast because converting a
// double that is out of range to an integer is undefined; a level of 1.0 would be 2147483648, one
// too many.
zef_sample_t stats_sample(double level)
{
    double const d = std::nearbyint(level * 2147483648.0);
    return d >= 2147483647.0    ? ZEF_SAMPLE_MAX
           : d <= -2147483648.0 ? ZEF_SAMPLE_MIN
                                : static_cast<zef_sample_t>(d);
}

// Bits in use (the span of the extremes within the resolution) and
// resolution bits (down to the lowest bit set in any sample).
void stats_bit_depth(uint32_t mask, double min, double max, unsigned &used, unsigned &resolution)
{
    // The lowest bit set in the OR of the samples marks the finest step used. If bit 16 is the
    // lowest, 32 - 16 = 16 bits; pure silence has no bit set and gives 0.
    resolution = mask ? 32u - static_cast<unsigned>(std::countr_zero(mask)) : 0u;
    auto m = static_cast<uint32_t>(stats_sample(max));
    // For a negative minimum, the shift drops the sign bit and the inversion turns the leading
    // ones into leading zeros, so that one count serves both extremes. A minimum of -0.25 is
    // 0xE0000000, which becomes 0x3FFFFFFF. With a maximum below 0.25 the lead is 2, and a
    // resolution of 16 leaves 14 bits in use.
    if (min < 0)
        m |= ~(static_cast<uint32_t>(stats_sample(min)) << 1);
    unsigned const lead = static_cast<unsigned>(std::countl_zero(m));
    used = resolution > lead ? resolution - lead : 0;
}

// For amplitude ratios. A ratio of 0, as from silence, gives minus infinity, which is printed as
// such.
double stats_db(double ratio) { return 20 * std::log10(ratio); }

int stats_stop(zef_effect_t *effp) noexcept
{
    // The instance of flow 0 prints for all channels; the others have nothing to do or to free.
    if (effp->flow != 0)
        return ZEF_SUCCESS;
    size_t const k = effp->flows;
    auto &p0 = zfi::priv<stats_priv>(effp);
    double const rate = effp->in_signal.rate;

    double min = 2, max = -2, window_min = 2, window_max = 0;
    double dc_sum = 0, peak_sum = 0, square_sum = 0, min_runs = 0, max_runs = 0;
    uint64_t num_samples = 0, min_count = 0, max_count = 0;
    uint32_t mask = 0;
    for (size_t i = 0; i < k; ++i) {
        if (!effp[i].priv)
            return ZEF_SUCCESS; // the chain never started every channel
        auto &q = zfi::priv<stats_priv>(effp + i);
        // Audio no longer than the warm-up never reached the window figures, which still hold
        // their starting values 2 and 0. The mean square of the whole channel stands in for both.
        if (q.num_samples && q.num_samples <= q.warm_up)
            q.window_min = q.window_max = q.square_sum / static_cast<double>(q.num_samples);
        min = std::min(min, q.min);
        max = std::max(max, q.max);
        window_min = std::min(window_min, q.window_min);
        window_max = std::max(window_max, q.window_max);
        num_samples += q.num_samples;
        square_sum += q.square_sum;
        min_count += q.min_count;
        max_count += q.max_count;
        min_runs += q.min_runs;
        max_runs += q.max_runs;
        mask |= q.bit_mask;
        // The overall DC offset is that of the channel with the largest sum in magnitude, sign
        // kept. Adding the channels would let opposite offsets cancel.
        if (std::fabs(q.sum) > std::fabs(dc_sum))
            dc_sum = q.sum;
        peak_sum += std::max(-q.min, q.max);
    }
    if (!k || !num_samples) {
        zfi::warn(effp, "no audio");
        return ZEF_SUCCESS;
    }

    auto channel = [&](size_t i) -> stats_priv const & { return zfi::priv<stats_priv>(effp + i); };
    // With one channel the overall column already says it all, so the per-channel columns are left
    // out.
    auto for_channels = [&](auto print) {
        if (k > 1)
            for (size_t i = 0; i < k; ++i)
                print(channel(i));
    };
    auto value = [&](double v) { stats_print_value(p0, v); };
    auto mean = [](double total, uint64_t count) {
        return count ? total / static_cast<double>(count) : 0;
    };

    if (k == 2) {
        std::fprintf(stderr, "             Overall     Left      Right\n");
    } else if (k > 2) {
        std::fprintf(stderr, "             Overall");
        for (size_t i = 0; i < k; ++i)
            std::fprintf(stderr, "     Ch%-3i", static_cast<int>(i + 1));
        std::fprintf(stderr, "\n");
    }

    std::fprintf(stderr, "DC offset ");
    // Divides by the count of one channel, not by num_samples, because dc_sum is the sum of a
    // single channel.
    value(mean(dc_sum, p0.num_samples));
    for_channels([&](stats_priv const &q) { value(mean(q.sum, q.num_samples)); });

    std::fprintf(stderr, "\nMin level ");
    value(min);
    for_channels([&](stats_priv const &q) { value(q.min); });

    std::fprintf(stderr, "\nMax level ");
    value(max);
    for_channels([&](stats_priv const &q) { value(q.max); });

    std::fprintf(stderr, "\nPk lev dB %10.2f", stats_db(std::max(-min, max)));
    for_channels([&](stats_priv const &q) {
        std::fprintf(stderr, "%10.2f", stats_db(std::max(-q.min, q.max)));
    });

    std::fprintf(stderr, "\nRMS lev dB%10.2f", stats_db(std::sqrt(mean(square_sum, num_samples))));
    for_channels([&](stats_priv const &q) {
        std::fprintf(stderr, "%10.2f", stats_db(std::sqrt(mean(q.square_sum, q.num_samples))));
    });

    std::fprintf(stderr, "\nRMS Pk dB %10.2f", stats_db(std::sqrt(window_max)));
    for_channels([&](stats_priv const &q) {
        std::fprintf(stderr, "%10.2f", stats_db(std::sqrt(q.window_max)));
    });

    // A mean square of exactly 1 is shown as a dash; other values become dB by way of their root.
    auto trough = [](double w) {
        if (w == 1.0)
            std::fprintf(stderr, "         -");
        else
            std::fprintf(stderr, "%10.2f", stats_db(std::sqrt(w)));
    };
    std::fprintf(stderr, "\nRMS Tr dB ");
    trough(window_min);
    for_channels([&](stats_priv const &q) { trough(q.window_min); });

    // Peak over RMS, as a plain ratio and not in dB. A silent channel has no squares and gets 1 in
    // place of 0/0.
    auto crest = [&](double peak, double squares, uint64_t count) {
        return squares ? peak / std::sqrt(mean(squares, count)) : 1.0;
    };
    if (k == 1) {
        std::fprintf(stderr, "\nCrest factor %7.2f",
                     crest(peak_sum / static_cast<double>(k), square_sum, num_samples));
    } else {
        std::fprintf(stderr, "\nCrest factor       -");
        for_channels([&](stats_priv const &q) {
            std::fprintf(stderr, "%10.2f",
                         crest(std::max(-q.min, q.max), q.square_sum, q.num_samples));
        });
    }

    // Squared run lengths over the number of hits. If no two hits are adjacent the ratio is 1, or
    // 0 dB. Minimum runs of 3 and 1 with a single maximum give (9 + 1 + 1) / 5 = 2.2, about 6.85
    // dB.
    auto flat = [](double runs, uint64_t count) {
        return stats_db((runs) / static_cast<double>(count));
    };
    std::fprintf(stderr, "\nFlat factor%9.2f", flat(min_runs + max_runs, min_count + max_count));
    for_channels([&](stats_priv const &q) {
        std::fprintf(stderr, " %9.2f", flat(q.min_runs + q.max_runs, q.min_count + q.max_count));
    });

    // The overall figure is the mean per channel, though counts from channels with a lower peak
    // than the loudest are included too.
    std::fprintf(stderr, "\nPk count   %9s",
                 zfi_sigfigs3(static_cast<double>(min_count + max_count) / static_cast<double>(k)));
    for_channels([&](stats_priv const &q) {
        std::fprintf(stderr, " %9s", zfi_sigfigs3(static_cast<double>(q.min_count + q.max_count)));
    });

    unsigned used, resolution;
    stats_bit_depth(mask, min, max, used, resolution);
    std::fprintf(stderr, "\nBit-depth      %2u/%-2u", used, resolution);
    for_channels([&](stats_priv const &q) {
        unsigned u, r;
        stats_bit_depth(q.bit_mask, q.min, q.max, u, r);
        std::fprintf(stderr, "     %2u/%-2u", u, r);
    });

    std::fprintf(stderr, "\nNum samples%9s", zfi_sigfigs3(static_cast<double>(p0.num_samples)));
    std::fprintf(stderr, "\nLength s   %9.3f", static_cast<double>(p0.num_samples) / rate);
    std::fprintf(stderr, "\nScale max ");
    // Shows what full scale prints as in the chosen format: 1.000000 by default, 32767 with 16
    // bits.
    value(1.0);
    std::fprintf(stderr, "\nWindow s   %9.3f", p0.time_constant);
    std::fprintf(stderr, "\n");
    return ZEF_SUCCESS;
}

zef_effect_handler_t const stats_handler = {
    .name = "stats",
    .usage = stats_usage,
    .flags = ZEF_EFF_KEEPS_VALUES,
    .getopts = stats_getopts,
    .start = stats_start,
    .flow = stats_flow,
    .drain = stats_drain,
    .stop = stats_stop,
    .priv_size = sizeof(stats_priv),
};

} // namespace

zef_effect_handler_t const *zfi_stats_effect_fn(void) { return &stats_handler; }
