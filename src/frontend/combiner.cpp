// combiner.cpp: the program's first and last effects: `input' reads every
// input and combines them by the combine method, `output' writes the output
// stream. Also the combined signal and the output's signal and encoding.
#include "frontend.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <type_traits>

namespace zfe {

zef_signalinfo_t combiner_signal;
zef_encodinginfo_t combiner_encoding;
zef_signalinfo_t ofile_signal_options;
zef_encodinginfo_t ofile_encoding_options;
// All three count frames, not samples: a stereo frame of two samples counts once.
uint64_t read_wide_samples, input_wide_samples, output_samples;
zef_sample_t omax[2], omin[2];

bool is_serial(int method) { return method == combine_sequence || method == combine_concatenate; }
bool is_parallel(int method) { return !is_serial(method); }

namespace {

// What the parallel methods read in one step: per input, bufsiz samples
// (one block after another), its channels and the frames read.
struct combiner_state {
    size_t bufsiz;
    std::vector<zef_sample_t> samples;
    std::vector<unsigned> channels;
    std::vector<size_t> ilen;
    zef_sample_t *ibuf(size_t i) { return samples.data() + i * bufsiz; }
    // Channel c of frame k of input i: 0 past the input's end or channels.
    zef_sample_t value(size_t i, size_t k, unsigned c) const
    {
        // The zero lets inputs of different length or width combine without special cases: a mix
        // goes on with the other inputs, a product becomes silence.
        unsigned const ic = channels[i];
        return k < ilen[i] && c < ic ? samples[i * bufsiz + k * ic + c] : 0;
    }
};
struct input_combiner_priv { // zeroed and freed as bytes
    combiner_state *state;   // the parallel methods' buffers, else absent
};
static_assert(std::is_trivially_copyable_v<input_combiner_priv>);

input_combiner_priv &combiner_priv(zef_effect_t *effp)
{
    return *static_cast<input_combiner_priv *>(effp->priv);
}

// A value in sample units rounded to the nearest sample, clipped at the ends
// of the range; each clip is counted, and NaN becomes 0 (counted as well).
// The rule effects use.
zef_sample_t round_clip(double d, uint64_t &clips)
{
    // Half is added away from zero before the cast truncates: 2.5 becomes 3 and -2.5 becomes -3.
    // The limits lie half a sample beyond the range, so -2147483648.4 still rounds to the minimum
    // without counting as a clip.
    if (d < 0) {
        if (d <= -2147483648.5)
            return ++clips, ZEF_SAMPLE_MIN;
        return static_cast<zef_sample_t>(d - 0.5);
    }
    if (d >= 2147483647.5)
        return ++clips, ZEF_SAMPLE_MAX;
    // Only NaN makes this test true, as it has failed both comparisons above; casting it to an
    // integer would be undefined.
    if (!(d >= 0))
        return ++clips, 0;
    return static_cast<zef_sample_t>(d + 0.5);
}

// Prepares reading of one input.
void progress_to_next_input_file(file_entry *f, zef_effect_t *effp)
{
    if (user_skip) {
        user_skip = 0;
        std::fputs("\nSkipped (Ctrl-C twice to quit).\n", stderr);
    }
    zef_format_t *ft = f->ft;
    read_wide_samples = 0;
    input_wide_samples = ft->signal.channels ? ft->signal.length / ft->signal.channels : 0;
    // From verbosity 3 up, calculate_combiner_signal_parameters lists the inputs itself, so the
    // information is repeated here only for a series of several inputs, as each one starts.
    if (show_progress == 1 &&
        (zef_get_globals()->verbosity < 3 || (is_serial(combine_method) && input_count > 1)))
        display_file_info(ft, f, false);
    // HUGE_VAL marks a volume or replay gain that was not set. The gain, in decibels, is folded
    // into the volume: -6 dB multiplies it by about 0.5. A second call for the same input would
    // apply the gain twice.
    if (f->volume == HUGE_VAL)
        f->volume = 1;
    if (f->replay_gain != HUGE_VAL)
        f->volume *= std::pow(10.0, f->replay_gain / 20);
    // A fractional factor puts detail into the low bits of the samples, so the signal is given
    // full precision; a whole factor such as 2 does not. The serial drain passes a null effp, as
    // the effect has been started by then.
    if (effp && f->volume != std::floor(f->volume))
        effp->out_signal.precision = ZEF_SAMPLE_PRECISION;
    // Leaves no old error for read_failed to mistake for one of this input.
    errno = 0;
    ft->error_code = 0;
}

void apply_volume(file_entry *f, zef_sample_t *buf, size_t n)
{
    if (f->volume == 1)
        return;
    for (size_t i = 0; i < n; ++i)
        buf[i] = round_clip(buf[i] * f->volume, f->volume_clips);
}

// A read that delivered nothing because of an error ends the run: the input
// cannot be trusted past it.
bool read_failed(file_entry const *f)
{
    zef_format_t const *ft = f->ft;
    if (!ft->error_code)
        return false;
    zfi::fail("zef", "`%s' %s: %s", ft->filename, ft->error_text, zef_strerror(ft->error_code));
    io_failed = true;
    return true;
}

int combiner_start(zef_effect_t *effp) noexcept
{
    // The serial methods read straight into the output buffer and prepare inputs one at a time, so
    // no state is allocated for them.
    if (is_serial(combine_method)) {
        progress_to_next_input_file(files[current_input].get(), effp);
        return ZEF_SUCCESS;
    }
    size_t const bufsiz = zef_get_globals()->bufsiz;
    auto state = std::make_unique<combiner_state>();
    state->bufsiz = bufsiz;
    state->samples.assign(input_count * bufsiz, 0);
    state->ilen.assign(input_count, 0);
    for (size_t i = 0; i < input_count; ++i)
        state->channels.push_back(files[i]->ft->signal.channels);
    // progress_to_next_input_file overwrites input_wide_samples on each call, so the largest is
    // kept and put back after the loop. Inputs of 1000 and 400 frames would otherwise leave 400.
    uint64_t largest = 0;
    for (size_t i = 0; i < input_count; ++i) {
        progress_to_next_input_file(files[i].get(), effp);
        largest = std::max(largest, input_wide_samples);
    }
    input_wide_samples = largest;
    // Ownership passes to the effect's private area; combiner_stop deletes it.
    combiner_priv(effp).state = state.release();
    return ZEF_SUCCESS;
}

// Reads the current input until it delivers nothing, then moves to the next within the same call,
// so the effects after it see one unbroken stream. ZEF_EOF means that the inputs ran out, that
// something failed or, in sequence mode, that the next input has other channels or another rate.
int combiner_drain_serial(size_t *osamp, zef_sample_t *obuf)
{
    unsigned const cc = combiner_signal.channels;
    size_t frames = 0;
    for (;;) {
        if (!user_skip) {
            file_entry *f = files[current_input].get();
            unsigned const ic = f->ft->signal.channels;
            size_t const got = zef_read(f->ft, obuf, *osamp / cc * ic);
            frames = got / ic;
            if (frames > 0) {
                apply_volume(f, obuf, frames * ic);
                break;
            }
            if (read_failed(f)) {
                input_eof = true;
                *osamp = 0;
                return ZEF_EOF;
            }
        }
        // A copy, because in sequence mode the input is closed before the comparison below.
        zef_signalinfo_t const previous = files[current_input]->ft->signal;
        // In sequence mode each input is done with here, and a program input
        // that failed at its end fails the run. Concatenated inputs stay open:
        // their signals make the output's; they are closed after the run.
        if (combine_method == combine_sequence && !close_input(files[current_input].get())) {
            input_eof = true;
            *osamp = 0;
            return ZEF_EOF;
        }
        if (++current_input >= input_count) {
            input_eof = true;
            *osamp = 0;
            return ZEF_EOF;
        }
        zef_signalinfo_t const &next = files[current_input]->ft->signal;
        // This chain was set up for the previous channels and rate, so it ends here. current_input
        // already names the new input, from which calculate_combiner_signal_parameters takes its
        // signal when called again.
        if (combine_method == combine_sequence &&
            (next.channels != previous.channels || next.rate != previous.rate)) {
            input_eof = true;
            *osamp = 0;
            return ZEF_EOF;
        }
        progress_to_next_input_file(files[current_input].get(), nullptr);
    }
    read_wide_samples += frames;
    *osamp = frames * cc;
    input_eof = *osamp == 0;
    return *osamp ? ZEF_SUCCESS : ZEF_EOF;
}

// The inputs' channels side by side.
void merge_frames(combiner_state const &p, size_t n, zef_sample_t *obuf)
{
    // A mono and a stereo input give three samples a frame: the mono one, then the stereo pair.
    // The widths add up to combiner_signal.channels, by which the caller counts the samples
    // written.
    for (size_t k = 0; k < n; ++k)
        for (size_t i = 0; i < input_count; ++i)
            for (unsigned c = 0; c < p.channels[i]; ++c)
                *obuf++ = p.value(i, k, c);
}

// The product of the inputs' samples as fractions of full scale.
void multiply_frames(combiner_state const &p, size_t n, unsigned cc, zef_sample_t *obuf)
{
    for (size_t k = 0; k < n; ++k)
        for (unsigned c = 0; c < cc; ++c) {
            zef_sample_t s = p.value(0, k, c);
            // Dividing by 2^31 turns one factor into a fraction: half scale times half scale,
            // 1073741824 each, gives 536870912, a quarter. Two samples at the negative limit give
            // 2147483648, which is clipped and counted.
            for (size_t i = 1; i < input_count; ++i)
                s = round_clip(s * (1.0 / 2147483648.0) * p.value(i, k, c), mixing_clips);
            *obuf++ = s;
        }
}

// The sum of the inputs' samples, clipped after each addition.
void mix_frames(combiner_state const &p, size_t n, unsigned cc, zef_sample_t *obuf)
{
    for (size_t k = 0; k < n; ++k)
        for (unsigned c = 0; c < cc; ++c) {
            zef_sample_t s = 0;
            // Clipping at each step makes the order of the inputs matter: 2000000000 twice clips
            // to 2147483647, and adding -2000000000 then leaves 147483647, not 2000000000.
            for (size_t i = 0; i < input_count; ++i)
                s = round_clip(static_cast<double>(s) + p.value(i, k, c), mixing_clips);
            *obuf++ = s;
        }
}

int combiner_drain_parallel(combiner_state &p, size_t *osamp, zef_sample_t *obuf)
{
    unsigned const cc = combiner_signal.channels;
    size_t n = 0;
    for (size_t i = 0; i < input_count; ++i) {
        file_entry *f = files[i].get();
        unsigned const ic = f->ft->signal.channels;
        // No input is wider than the combined signal, so a read stays within its block as long as
        // *osamp is at most bufsiz. Merging mono and stereo with room for 8192 samples asks for
        // 2730 frames of each.
        p.ilen[i] = zef_read(f->ft, p.ibuf(i), *osamp / cc * ic) / ic;
        if (!p.ilen[i] && read_failed(f)) {
            input_eof = true;
            *osamp = 0;
            return ZEF_EOF;
        }
        apply_volume(f, p.ibuf(i), p.ilen[i] * ic);
        n = std::max(n, p.ilen[i]);
    }
    if (n == 0) {
        input_eof = true;
        *osamp = 0;
        // Moves past the last input, so that current_input shows the end here as it does after the
        // serial drain.
        current_input += input_count;
        return ZEF_EOF;
    }
    if (combine_method == combine_merge)
        merge_frames(p, n, obuf);
    else if (combine_method == combine_multiply)
        multiply_frames(p, n, cc, obuf);
    else // mix, mix-power
        mix_frames(p, n, cc, obuf);
    read_wide_samples += n;
    *osamp = n * cc;
    input_eof = *osamp == 0;
    return *osamp ? ZEF_SUCCESS : ZEF_EOF;
}

int combiner_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    if (is_serial(combine_method))
        return combiner_drain_serial(osamp, obuf);
    return combiner_drain_parallel(*combiner_priv(effp).state, osamp, obuf);
}

int combiner_stop(zef_effect_t *effp) noexcept
{
    input_combiner_priv &p = combiner_priv(effp);
    delete p.state;
    p.state = nullptr;
    return ZEF_SUCCESS;
}

int ostart(zef_effect_t *effp) noexcept
{
    // Makes room for rounding to the output's precision. At 16 bits half a step is 2^15 = 32768,
    // so the multiplier shrinks by 32768 / 2147483647, about 0.0000153, and a full-scale peak can
    // be rounded up without clipping.
    unsigned const prec = effp->out_signal.precision;
    if (effp->in_signal.mult && effp->in_signal.precision > prec)
        *effp->in_signal.mult *= 1 - std::ldexp(1.0, 31 - static_cast<int>(prec)) / 2147483647;
    return ZEF_SUCCESS;
}

int output_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                size_t *osamp) noexcept
{
    (void)obuf;
    zef_format_t *ft = ofile()->ft;
    if (show_progress == 1 && *isamp) {
        unsigned const ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
        // Peaks of the first two channels, over whole frames; mono counts for both sides and
        // channels past the second are ignored.
        for (size_t i = 0; i + ch <= *isamp; i += ch) {
            zef_sample_t const l = ibuf[i], r = ch > 1 ? ibuf[i + 1] : ibuf[i];
            omax[0] = std::max(omax[0], l);
            omin[0] = std::min(omin[0], l);
            omax[1] = std::max(omax[1], r);
            omin[1] = std::min(omin[1], r);
        }
    }
    *osamp = 0;
    size_t const len = *isamp ? zef_write(ft, ibuf, *isamp) : 0;
    output_samples += len / (ft->signal.channels ? ft->signal.channels : 1);
    output_eof = len != *isamp;
    if (output_eof) {
        if (ft->error_code) {
            zfi::fail("zef", "`%s' %s: %s", ft->filename, ft->error_text,
                      zef_strerror(ft->error_code));
            io_failed = true;
        }
        return ZEF_EOF;
    }
    return ZEF_SUCCESS;
}

zef_effect_handler_t const input_combiner_handler = {
    .name = "input",
    .usage = nullptr,
    .flags = ZEF_EFF_MULTICHANNEL | ZEF_EFF_KEEPS_VALUES,
    .getopts = nullptr,
    .start = combiner_start,
    .flow = nullptr,
    .drain = combiner_drain,
    .stop = combiner_stop,
    .kill = nullptr,
    .priv_size = sizeof(input_combiner_priv),
};

zef_effect_handler_t const output_handler = {
    .name = "output",
    .usage = nullptr,
    .flags = ZEF_EFF_MULTICHANNEL | ZEF_EFF_PRECISION | ZEF_EFF_KEEPS_VALUES,
    .getopts = nullptr,
    .start = ostart,
    .flow = output_flow,
    .drain = nullptr,
    .stop = nullptr,
    .kill = nullptr,
    .priv_size = 0,
};

} // namespace

zef_effect_handler_t const *input_combiner_effect_fn() { return &input_combiner_handler; }
zef_effect_handler_t const *output_effect_fn() { return &output_handler; }

void calculate_combiner_signal_parameters()
{
    bool const verbose = zef_get_globals()->verbosity > 2;
    combiner_signal = files[current_input]->ft->signal;
    combiner_signal.mult = nullptr;
    if (combine_method == combine_sequence) {
        if (!current_input && verbose)
            for (size_t i = 0; i < input_count; ++i)
                display_file_info(files[i]->ft, files[i].get(), true);
        combiner_signal.length = ZEF_UNKNOWN_LEN;
        return;
    }
    unsigned total_channels = 0, min_channels = UINT_MAX, max_channels = 0;
    double min_rate = HUGE_VAL, max_rate = 0; // whole hertz
    uint64_t total_length = 0, max_length_ch = 0;
    for (size_t i = 0; i < input_count; ++i) {
        zef_signalinfo_t const &s = files[i]->ft->signal;
        if (verbose)
            display_file_info(files[i]->ft, files[i].get(), true);
        total_channels += s.channels;
        min_channels = std::min(min_channels, s.channels);
        max_channels = std::max(max_channels, s.channels);
        double const rate = std::trunc(s.rate);
        min_rate = std::min(min_rate, rate);
        max_rate = std::max(max_rate, rate);
        // One input of length zero, taken as unknown, makes both totals unknown for good; the loop
        // still goes on for the channels and rates.
        if (total_length != ZEF_UNKNOWN_LEN) {
            if (!s.length)
                total_length = max_length_ch = ZEF_UNKNOWN_LEN;
            else {
                total_length += s.length;
                max_length_ch = std::max(max_length_ch, s.length / s.channels);
            }
        }
    }
    // The exit waits until after the channel check, so that a channel mismatch is reported in the
    // same run.
    if (min_rate != max_rate)
        zfi::fail("zef", "Input files must have the same sample-rate");
    if (min_channels != max_channels) {
        if (combine_method == combine_concatenate) {
            zfi::fail("zef", "Input files must have the same # channels");
            exit_program(1);
        } else if (combine_method != combine_merge)
            zfi::warn("zef", "Input files don't have the same # channels");
    }
    if (min_rate != max_rate)
        exit_program(1);
    // Mono and stereo give three channels when merged and two when mixed or multiplied. With 1000
    // frames in the longest input, the length is then 3000 or 2000 samples.
    combiner_signal.channels = combine_method == combine_merge ? total_channels : max_channels;
    if (combine_method == combine_concatenate)
        combiner_signal.length = total_length;
    else
        combiner_signal.length = max_length_ch == ZEF_UNKNOWN_LEN
                                     ? ZEF_UNKNOWN_LEN
                                     : max_length_ch * combiner_signal.channels;
}

void calculate_output_signal_parameters()
{
    file_entry *of = ofile();
    combiner_encoding = files[current_input]->ft->encoding;
    of->encoding = ofile_encoding_options;
    // Tries the requested encoding with its gaps filled from the input, and keeps the result only
    // if the output format supports it; otherwise the options stay as given.
    zef_encodinginfo_t t = of->encoding;
    if (!t.encoding)
        t.encoding = combiner_encoding.encoding;
    if (!t.bits_per_sample)
        t.bits_per_sample = combiner_encoding.bits_per_sample;
    if (zef_format_supports_encoding(of->filename.c_str(), of->type(), &t))
        of->encoding = t;

    of->signal = ofile_signal_options;
    // create_user_effects must have filled user_efftab for this chain, since the loops below index
    // it by the chain's length.
    size_t const n = nuser_effects(current_eff_chain);
    // A rate from the options wins, then that of the last user effect that sets one, then the
    // combined input's. Channels are chosen the same way.
    if (!of->signal.rate) {
        for (size_t i = 0; i < n; ++i)
            if (user_efftab[i]->out_signal.rate)
                of->signal.rate = user_efftab[i]->out_signal.rate;
        if (!of->signal.rate)
            of->signal.rate = combiner_signal.rate;
    }
    if (!of->signal.channels) {
        for (size_t i = 0; i < n; ++i)
            if (user_efftab[i]->out_signal.channels)
                of->signal.channels = user_efftab[i]->out_signal.channels;
        if (!of->signal.channels)
            of->signal.channels = combiner_signal.channels;
    }
    of->signal.precision = combiner_signal.precision;
    of->signal.mult = nullptr;

    // The length can be worked out only if the method is not sequence, every input's length is
    // known and no user effect carries ZEF_EFF_LENGTH; otherwise it stays 0.
    bool known = combine_method != combine_sequence;
    for (size_t i = 0; i < input_count && known; ++i)
        known = files[i]->ft->signal.length != 0;
    for (size_t i = 0; i < n && known; ++i)
        known = !(user_efftab[i]->handler.flags & ZEF_EFF_LENGTH);
    of->signal.length = 0;
    if (known) {
        uint64_t wide = 0;
        for (size_t i = 0; i < input_count; ++i) {
            zef_signalinfo_t const &s = files[i]->ft->signal;
            uint64_t const w = s.length / s.channels;
            wide = combine_method == combine_concatenate ? wide + w : std::max(wide, w);
        }
        // The frames are rescaled to the output rate, multiplied by its channels and rounded to
        // nearest: 44100 frames at 44100 Hz, written as stereo at 48000 Hz, give 96000 samples.
        double const length = static_cast<double>(wide) * of->signal.channels * of->signal.rate /
                                  combiner_signal.rate +
                              0.5;
        // A length past the range is left unknown.
        if (length >= 0 && length < 18446744073709551616.0)
            of->signal.length = static_cast<uint64_t>(length);
    }
}

} // namespace zfe
