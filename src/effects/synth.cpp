// synth.cpp: "synth [-j KEY] [-n] [length [offset [phase [p1 [p2 [p3]]]]]]
// {type [combine] [freq[:|+|/|-freq2] [offset [phase [p1 [p2 [p3]]]]]]}"
// makes a waveform per channel (periodic shapes with optional sweeps, four
// noises, a plucked string) and outputs it or combines it with the input.
// Channels take the waves described in turn.
#include "synth.h"

#include "effects_i.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

namespace {

// Parses wave descriptions, deals them out to the output channels and renders them, alone or
// merged with the input. zfi_synth_getopts fills specs, which live until synth_kill; synth_start
// copies them into chans and works out defaults, sweep constants and pluck delay lines; synth_flow
// renders blocks of frames and combines them; synth_stop frees what start made. Time runs on
// across calls through samples_done, and the noises draw from one global random state. The order
// of these enumerators matters: tests such as type > SYNTH_EXP split the periodic shapes from the
// rest, and the four noises must stay adjacent.
enum synth_type {
    SYNTH_SINE,
    SYNTH_SQUARE,
    SYNTH_SAWTOOTH,
    SYNTH_TRIANGLE,
    SYNTH_TRAPEZIUM,
    SYNTH_EXP,
    SYNTH_WHITENOISE,
    SYNTH_TPDFNOISE,
    SYNTH_PINKNOISE,
    SYNTH_BROWNNOISE,
    SYNTH_PLUCK,
};
// SYNTH_CREATE must stay 0: it is what a description without a combine word gets from the zeroed
// master.
enum synth_combine { SYNTH_CREATE, SYNTH_MIX, SYNTH_AMOD, SYNTH_FMOD };
// The values are positions in synth_sweeps, and the two exponential kinds must come last, since
// the parser tests for them with >=. Linear is 0 and so also serves a fixed frequency, with a mult
// of 0.
enum synth_sweep { SYNTH_LINEAR, SYNTH_SQUARE_LAW, SYNTH_EXPONENTIAL, SYNTH_EXP_CYCLE };

zfi_enum_item const synth_types[] = {
    {"sine", SYNTH_SINE},
    {"square", SYNTH_SQUARE},
    {"sawtooth", SYNTH_SAWTOOTH},
    {"triangle", SYNTH_TRIANGLE},
    {"trapezium", SYNTH_TRAPEZIUM},
    {"trapetz", SYNTH_TRAPEZIUM},
    {"exp", SYNTH_EXP},
    {"whitenoise", SYNTH_WHITENOISE},
    {"noise", SYNTH_WHITENOISE},
    {"tpdfnoise", SYNTH_TPDFNOISE},
    {"pinknoise", SYNTH_PINKNOISE},
    {"brownnoise", SYNTH_BROWNNOISE},
    {"pluck", SYNTH_PLUCK},
    {nullptr, 0},
};
zfi_enum_item const synth_combines[] = {
    {"create", SYNTH_CREATE}, {"mix", SYNTH_MIX}, {"amod", SYNTH_AMOD},
    {"fmod", SYNTH_FMOD},     {nullptr, 0},
};
// The position of a character here is its synth_sweep value, so ':' is linear, '+' square law, '/'
// exponential and '-' exponential by cycles. Change both lists together.
char const synth_sweeps[] = ":+/-";

// Serves both as a parsed description in specs and as the running state of a channel in chans.
// Start copies the first into the second, so filter memories and sweep changes never reach the
// descriptions.
struct synth_channel {
    unsigned type, combine, sweep;
    double freq, freq2, mult;
    double offset, phase, p1, p2, p3; // fractions; p < 0: the type's default
    double lp_last_out, hp_last_out, hp_last_in, ap_last_out, ap_last_in;
    double brown_last;
    double cycle_start; // seconds, for the "-" sweep
    double pink[7];
    double c0, c1, c2, c3, c4;
    double *buffer; // pluck delay line (owned by the working copy)
    size_t buffer_length, pos;
    long twin;     // an earlier channel with the same periodic wave, or -1
    double last_w; // this frame's wave value
};
static_assert(std::is_trivially_copyable_v<synth_channel>);

// Also the stride of the block array: the values of channel ch begin at ch * synth_block, even
// when fewer frames are rendered.
constexpr size_t synth_block = 64; // frames worked out together

struct synth_priv {       // one all-channel instance
    char *length_text;    // owned
    synth_channel *specs; // owned
    size_t spec_count;
    uint64_t samples_done, samples_to_do; // frames; 0 to do: unlimited
    synth_channel *chans;                 // made by start, freed by stop
    size_t chan_count;
    double *block;  // a block of wave values per channel (start, stop)
    bool any_noise; // some channel draws from the shared generator
    bool no_headroom;
    double gain;
    int key;
};
static_assert(std::is_trivially_copyable_v<synth_priv>);

zfi_enum_item const *synth_find(char const *text, zfi_enum_item const *table)
{
    return zfi_find_enum_text(text, table, ZFI_FIND_ENUM_CASE_SENSITIVE);
}

// Up to five numbers (percent): offset, phase, p1, p2, p3. Stops at an
// argument that is not a number; false after "parameter error".
bool synth_numbers(zef_effect_t *effp, int argc, char **argv, int &i, synth_channel &c)
{
    // In the order the arguments are given. Fields not reached keep what the caller put there,
    // which for p1 to p3 is -1 or the value from the master.
    double *const fields[] = {&c.offset, &c.phase, &c.p1, &c.p2, &c.p3};
    for (int k = 0; k < 5 && i < argc; ++k, ++i) {
        double value;
        char const *end;
        // Not a number, so probably the next type name: i is left on it for the caller to read.
        if (!zfi::read_double(argv[i], end, value))
            return true;
        // The offset may be negative, the other four may not. Values are stored as fractions, so
        // 25 becomes 0.25.
        double const lo = k == 0 ? -100 : 0;
        if (*end || !(value >= lo && value <= 100)) {
            zfi::fail(effp, "parameter error");
            return false;
        }
        *fields[k] = value / 100;
    }
    return true;
}

// Clears the pointers after freeing, so that getopts can start afresh and a later kill finds
// nothing left to free twice.
void synth_free_specs(synth_priv &p)
{
    zfi_free(p.specs);
    zfi_free(p.length_text);
    p.specs = nullptr;
    p.length_text = nullptr;
    p.spec_count = 0;
}

int synth_kill(zef_effect_t *effp) noexcept
{
    synth_free_specs(zfi::priv<synth_priv>(effp));
    return ZEF_SUCCESS;
}

// Reads one wave description beginning at argv[i] (a type name).
int synth_spec(zef_effect_t *effp, int argc, char **argv, int &i, synth_channel &c)
{
    auto &p = zfi::priv<synth_priv>(effp);
    zfi_enum_item const *type = synth_find(argv[i], synth_types);
    if (!type)
        return zfi::fail(effp, "no type given");
    c.type = type->value;
    if (++i == argc)
        return ZEF_SUCCESS;
    if (zfi_enum_item const *combine = synth_find(argv[i], synth_combines)) {
        c.combine = combine->value;
        if (++i == argc)
            return ZEF_SUCCESS;
    }
    // A word that is neither a type nor begins with '-' is taken as the frequency. With a leading
    // '-' the inherited frequency stays and the number is read below as the offset.
    if (!synth_find(argv[i], synth_types) && argv[i][0] != '-') {
        char *end;
        // Setting both ends alike means no sweep, unless a second frequency follows.
        c.freq = c.freq2 = zfi_parse_frequency_k(argv[i], &end, p.key);
        if (c.type == SYNTH_PLUCK ? !(c.freq >= 27.5 && c.freq <= 4220) : c.freq < 0)
            return zfi::fail(effp, "invalid freq");
        if (*end) {
            // The parser's end pointer stops at the first character after the frequency; it picks
            // the sweep kind and the second frequency starts right behind it. The test of *end
            // above also matters to strchr, which would find the terminating zero.
            char const *sweep = std::strchr(synth_sweeps, *end);
            if (!sweep)
                return zfi::fail(effp, "frequency: invalid trailing character");
            if (c.type > SYNTH_EXP)
                return zfi::fail(effp, "can't sweep this type");
            c.sweep = static_cast<unsigned>(sweep - synth_sweeps);
            c.freq2 = zfi_parse_frequency_k(end + 1, &end, p.key);
            if (c.freq2 < 0)
                return zfi::fail(effp, "invalid freq2");
            // The slope of a sweep is the frequency change spread over the length, so without a
            // length there is nothing to derive it from.
            if (!p.length_text)
                return zfi::fail(effp, "duration must be given when using freq2");
            if (*end)
                return zfi::fail(effp, "frequency: invalid trailing character");
            // Exponential sweeps use the logarithm of the frequencies, which 0 does not have.
            if (c.sweep >= SYNTH_EXPONENTIAL && c.freq * c.freq2 == 0)
                return zfi::fail(effp, "invalid frequency for exponential sweep");
        }
        ++i;
    }
    return synth_numbers(effp, argc, argv, i, c) ? ZEF_SUCCESS : ZEF_EOF;
}

} // namespace

int zfi_synth_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<synth_priv>(effp);
    synth_free_specs(p);
    // INT_MAX stands for no key. The same value coming back from the note parser is treated as a
    // failure.
    p.key = INT_MAX;
    p.gain = 1;
    int i = 1;
    for (; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-n")) {
            p.no_headroom = true;
        } else if (!std::strcmp(argv[i], "-j") && i + 1 < argc) {
            char const *key = argv[++i];
            int value;
            char extra;
            // The extra %c detects trailing text: "3" converts one item and is a plain number,
            // while "3b" converts two and goes on to the note parser.
            if (std::sscanf(key, "%i %c", &value, &extra) == 1) {
                p.key = value;
            } else {
                char *end;
                p.key = zfi_parse_note(key, &end);
                if (p.key == INT_MAX || *end)
                    return zfi_usage(effp);
            }
        } else {
            break;
        }
    }
    // The template each wave starts from: what is given before the first type name applies to the
    // waves that don't set it themselves. The -1 values mean "not given" and are resolved later by
    // synth_defaults.
    synth_channel master{};
    master.type = SYNTH_SINE;
    master.freq = master.freq2 = 440;
    master.p1 = master.p2 = master.p3 = -1;
    // Type names begin with a letter, so a leading digit or point can only mean a length.
    if (i < argc && (std::isdigit(static_cast<unsigned char>(argv[i][0])) || argv[i][0] == '.')) {
        uint64_t dummy;
        // Checks the syntax alone, with a rate of 0 and the result thrown away. The text is kept
        // because start parses it again with the real rate.
        char const *end = zfi_parsesamples(0, argv[i], &dummy, 't');
        if (!end || *end)
            return zfi_usage(effp);
        p.length_text = zfi_strdup(argv[i++]);
        if (!synth_numbers(effp, argc, argv, i, master))
            return synth_kill(effp), ZEF_EOF;
    }
    // Owns the growing array until it is complete, so the early returns free it, while synth_kill
    // frees the length text. Ownership passes to p.specs after the loop.
    auto specs = std::unique_ptr<synth_channel, decltype(&free)>(nullptr, free);
    size_t count = 0;
    while (i < argc) {
        specs.reset(static_cast<synth_channel *>(
            zfi_realloc(specs.release(), (count + 1) * sizeof(synth_channel))));
        synth_channel &c = specs.get()[count++];
        c = master;
        if (synth_spec(effp, argc, argv, i, c) != ZEF_SUCCESS)
            return synth_kill(effp), ZEF_EOF;
    }
    // No wave described: a single one straight from the master, a 440 Hz sine unless changed.
    if (!count) {
        specs.reset(static_cast<synth_channel *>(zfi_malloc(sizeof(synth_channel))));
        specs.get()[count++] = master;
    }
    p.specs = specs.release();
    p.spec_count = count;
    // Without a channel count from the input there is one channel per wave.
    if (!effp->in_signal.channels)
        effp->in_signal.channels = static_cast<unsigned>(count);
    return ZEF_SUCCESS;
}

namespace {

// The generator shared with the other effects (x <- 1664525 x + 1013904223).
inline int32_t synth_random(int32_t &state)
{
    // Multiplies as unsigned because signed overflow is undefined while unsigned wraps. The result
    // covers the whole int32_t range, and callers scale it by 2^-31 to get -1 up to just under 1.
    state = static_cast<int32_t>(static_cast<uint32_t>(state) * 1664525u + 1013904223u);
    return state;
}

// Frees what start made and leaves the descriptions alone, so start can run again. Start also
// calls it when a channel fails; the zeroed array gives channels not yet set up a null buffer.
int synth_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<synth_priv>(effp);
    for (size_t i = 0; p.chans && i < p.chan_count; ++i)
        zfi_free(p.chans[i].buffer);
    zfi_free(p.chans);
    zfi_free(p.block);
    p.chans = nullptr;
    p.block = nullptr;
    p.chan_count = 0;
    return ZEF_SUCCESS;
}

char const *synth_name(unsigned value, zfi_enum_item const *table)
{
    zfi_enum_item const *item = zfi_find_enum_value(value, table);
    return item ? item->text : "?";
}

// The delay line of a plucked string: coloured noise, filtered once, made
// to span -1..1.
int synth_pluck_setup(zef_effect_t *effp, synth_channel &c, double rate)
{
    if (rate < 44100 || rate > 48000)
        return zfi::fail(effp, "sample rate for pluck must be 44100-48000; use `rate' to resample");
    double const f = c.freq;
    // The corner of the loop's low-pass rises with the pitch up to 912 Hz; a string at 440 Hz gets
    // about 911 Hz.
    double const corner = std::min(912.0, 266 + 106 * std::log(f));
    double const loss = std::pow(10.0, -0.1 / f);
    double const a = loss * static_cast<float>(loss);
    // loss is just below 1, so a is too, and the quotient is at least 1. That keeps the root on
    // the next line real and c0 between 0 and 1.
    double const x = (std::cos(2 * M_PI * corner / rate) * a - 1) / (a - 1);
    c.c0 = x - std::sqrt(x * x - 1);
    // The exponential is what the low-pass leaves of a steady value per trip round the delay line.
    // With p1 = 0.4 and 440 Hz at 44100 Hz it is exp(-0.00229), a loss of about 0.23 percent. A
    // larger p1 brings it nearer to 1, and the note rings longer.
    c.c1 = (1 - c.c0) * std::exp(-20000 / (c.p1 + 0.05) / f / rate);
    // Pole of the output's DC blocker, with a corner near 10 Hz. c3 is chosen so that the highest
    // frequencies pass at a gain of 1.
    c.c2 = std::exp(-2 * M_PI * 10 / rate);
    c.c3 = (c.c2 + 1) / 2;
    // Period in samples less a correction for the low-pass. The line holds the whole part, and an
    // all-pass with coefficient c4 supplies the rest: 440 Hz at 44100 Hz gives about 100.17, so
    // 100 slots and a c4 of about 0.71.
    double const d = rate / f - c.c0 / (c.c1 + c.c0);
    c.buffer_length = static_cast<size_t>(d);
    double const frac = d - std::floor(d);
    c.c4 = (1 - frac) / (1 + frac);
    if (c.buffer_length < 1)
        c.buffer_length = 1;
    c.buffer = static_cast<double *>(zfi_calloc(c.buffer_length, sizeof(double)));
    c.pos = 0;

    double const colours[2] = {c.p2, c.p3};
    double const weights[2] = {1, 0.7};
    int32_t &shared = zef_get_globals()->random_state;
    // Two layers of noise are added up, the second at 0.7. The second is left out when p2 was
    // given without p3, which then is still negative.
    for (int pass = 0; pass < 2; ++pass) {
        double const k = colours[pass];
        if (k < 0 || (pass == 1 && c.p2 < 0))
            break;
        // With phase 0 the noise is seeded from the colour itself, so the same settings pluck the
        // same string each time. Another phase draws from the shared generator, and the notes
        // differ.
        int32_t own = static_cast<int32_t>(std::floor(k * 100 + 0.5));
        int32_t &state = c.phase == 0 ? own : shared;
        // Step size of the noise: a colour of 1 gives 2^0 = 1, a colour of 0 gives 2^-4 = 1/16.
        // Smaller steps make a smoother, darker noise.
        double const amplitude = std::pow(2.0, (k - 1) * 4);
        double previous = 0;
        for (size_t i = 0; i < c.buffer_length; ++i) {
            double r;
            // Draws again while the walk would leave -1..1. At full amplitude previous is held at
            // 0, which makes the values independent.
            do
                r = synth_random(state) * (1.0 / 2147483648.0) * amplitude + previous;
            while (std::fabs(r) > 1);
            c.buffer[i] += r * weights[pass];
            previous = amplitude == 1 ? 0 : r;
        }
    }
    double lp = 0, ap = 0, ap_in = 0, ap_out = 0, lo = HUGE_VAL, hi = -HUGE_VAL;
    double const length = static_cast<double>(c.buffer_length);
    for (size_t i = 0; i < c.buffer_length; ++i) {
        double &v = c.buffer[i];
        // The same low-pass and all-pass as in playback. The fade runs from raw noise at the start
        // to filtered noise at the end, so that the last values already resemble what the first
        // trip of playback writes back.
        lp = lp * c.c0 + v * c.c1;
        ap = c.c4 * lp + ap_in - c.c4 * ap_out;
        ap_in = lp;
        ap_out = ap;
        double const w = static_cast<double>(i) / length;
        v = (1 - w) * v + w * ap;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    double sum2 = 0;
    for (size_t i = 0; i < c.buffer_length; ++i) {
        double &v = c.buffer[i];
        // Maps lo..hi onto -1..1, which also removes a lopsided offset. A constant line would
        // divide by 0 and is set to silence.
        v = hi > lo ? (2 * v - hi - lo) / (hi - lo) : 0;
        sum2 += v * v;
    }
    zfi::debug(effp, "rms=%f c0=%f c1=%f df=%f d3f=%f c2=%f c3=%f c4=%f frac=%f",
               std::sqrt(sum2 / length), c.c0, c.c1, d, length, c.c2, c.c3, c.c4, frac);
    return ZEF_SUCCESS;
}

// Fills in parameters still negative. As arguments are read in order, a missing p1 means p2 and p3
// are missing too, so testing the first absent one is enough. Must run before synth_pluck_setup,
// which uses all three.
void synth_defaults(synth_channel &c)
{
    switch (c.type) {
    case SYNTH_SQUARE:
    case SYNTH_TRIANGLE:
        if (c.p1 < 0)
            c.p1 = 0.5;
        break;
    case SYNTH_TRAPEZIUM:
        if (c.p1 < 0) {
            c.p1 = 0.1;
            c.p2 = 0.5;
            c.p3 = 0.6;
        } else if (c.p2 < 0) {
            // Only the rise was given. Up to 0.5 the fall is made as long as the rise, and rise,
            // top and fall together take half the cycle: p1 = 0.2 gives p2 = 0.3 and p3 = 0.5.
            // Above 0.5 there is no flat top, and the fall takes the remainder.
            if (c.p1 > 0.5) {
                c.p2 = c.p1;
                c.p3 = 1;
            } else {
                c.p2 = (1 - 2 * c.p1) / 2;
                c.p3 = c.p2 + c.p1;
            }
        } else if (c.p3 < 0) {
            c.p3 = 1;
        }
        break;
    case SYNTH_EXP:
        if (c.p1 < 0)
            c.p1 = 0.5;
        if (c.p2 < 0)
            c.p2 = 0.5;
        break;
    case SYNTH_PLUCK:
        if (c.p1 < 0)
            c.p1 = 0.4;
        if (c.p2 < 0) {
            c.p2 = 0.2;
            c.p3 = 0.9;
        }
        break;
    default:
        break;
    }
}

void synth_sweep_setup(synth_channel &c, uint64_t n, double rate)
{
    double const frames = static_cast<double>(n);
    switch (c.sweep) {
    case SYNTH_LINEAR:
        // The position is t * (freq + mult * t) / rate, whose slope is freq + 2 * mult * t; hence
        // the half. From 100 to 300 Hz in 1000 frames mult is 0.1, and at the end 100 + 2 * 0.1 *
        // 1000 = 300.
        c.mult = n ? (c.freq2 - c.freq) / frames / 2 : 0;
        break;
    case SYNTH_SQUARE_LAW:
        // Here the position holds mult squared times t cubed, with a slope of three times mult
        // squared times t squared, so the root of 3 makes the sweep end on freq2. Squaring loses
        // the sign, so a falling sweep is marked by a negative mult.
        c.mult = n ? std::sqrt(std::fabs(c.freq2 - c.freq)) / frames / std::sqrt(3.0) : 0;
        if (c.freq2 < c.freq)
            c.mult = -c.mult;
        break;
    case SYNTH_EXPONENTIAL:
        c.mult = n ? std::log(c.freq2 / c.freq) / frames * rate : 1;
        // Integrating an exponential divides by its rate, and that division is done once here.
        // Afterwards freq is no longer the starting frequency: 100 to 200 Hz in one second has a
        // mult of 0.693 and a freq of 144.3.
        c.freq /= c.mult;
        break;
    case SYNTH_EXP_CYCLE:
        // Growth per frame, not per second as in the case above; synth_position multiplies it by t
        // without dividing by the rate.
        c.mult = n ? (std::log(c.freq2) - std::log(c.freq)) / frames : 1;
        break;
    }
}

int synth_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<synth_priv>(effp);
    double const rate = effp->in_signal.rate;
    size_t const channels = effp->out_signal.channels ? effp->out_signal.channels : 1;
    p.samples_done = 0;
    p.samples_to_do = 0;
    if (p.length_text) {
        char const *end = zfi_parsesamples(rate, p.length_text, &p.samples_to_do, 't');
        if (!end || *end)
            return zfi_usage(effp);
    } else if (effp->in_signal.length != ZEF_UNKNOWN_LEN) {
        // The signal length counts samples over all channels, and samples_to_do counts frames.
        p.samples_to_do =
            effp->in_signal.length / (effp->in_signal.channels ? effp->in_signal.channels : 1);
    }
    auto chans = std::unique_ptr<synth_channel, decltype(&free)>(
        static_cast<synth_channel *>(zfi_calloc(channels, sizeof(synth_channel))), free);
    // Handed to p before the loop, so that synth_stop can free the array and the pluck buffers
    // made so far if a channel fails.
    p.chans = chans.release();
    p.chan_count = channels;
    for (size_t i = 0; i < channels; ++i) {
        synth_channel &c = p.chans[i];
        // Descriptions are dealt out in turn: with two of them and four channels, channels 0 and 2
        // take the first, 1 and 3 the second. Channel 2 then has twin 0. A twin index is below
        // spec_count, so it never points at a channel that is a copy itself.
        c = p.specs[i % p.spec_count];
        c.buffer = nullptr;
        // A periodic wave is the same on every channel that takes its description:
        // worked out once a frame.
        c.twin =
            i >= p.spec_count && c.type <= SYNTH_EXP ? static_cast<long>(i % p.spec_count) : -1;
        synth_defaults(c);
        if (c.type == SYNTH_PLUCK && synth_pluck_setup(effp, c, rate) != ZEF_SUCCESS) {
            synth_stop(effp);
            return ZEF_EOF;
        }
        synth_sweep_setup(c, p.samples_to_do, rate);
        zfi::debug(effp,
                   "type=%s, combine=%s, samples_to_do=%llu, f1=%g, f2=%g, offset=%g, phase=%g, "
                   "p1=%g, p2=%g, p3=%g mult=%g",
                   synth_name(c.type, synth_types), synth_name(c.combine, synth_combines),
                   static_cast<unsigned long long>(p.samples_to_do), c.freq, c.freq2, c.offset,
                   c.phase, c.p1, c.p2, c.p3, c.mult);
    }
    p.any_noise = false;
    // Plucked strings don't count: they draw their noise during setup and none while playing.
    for (size_t i = 0; i < channels; ++i)
        p.any_noise |= p.chans[i].type >= SYNTH_WHITENOISE && p.chans[i].type <= SYNTH_BROWNNOISE;
    p.block = static_cast<double *>(zfi_malloc(channels * synth_block * sizeof(double)));
    p.gain = 1;
    // Flow multiplies by p.gain, so a lower gain written through this pointer takes effect there.
    // With -n the pointer is not offered and the gain stays 1.
    if (!p.no_headroom)
        effp->out_signal.mult = &p.gain;
    effp->out_signal.length = p.samples_to_do ? p.samples_to_do * channels : ZEF_UNKNOWN_LEN;
    return ZEF_SUCCESS;
}

// The cycle position (0..1) of a periodic channel at frame t.
double synth_position(synth_channel &c, double t, double rate)
{
    double acc;
    switch (c.sweep) {
    case SYNTH_LINEAR:
    default:
        // The sweep formulas appear again in synth_sine_block; change both places together, or
        // sines will sweep differently from the other shapes.
        acc = t * (c.freq + c.mult * t) / rate;
        break;
    case SYNTH_SQUARE_LAW: {
        double const m = c.mult * t;
        acc = t * (c.freq + (c.mult < 0 ? -m * m : m * m)) / rate;
        break;
    }
    case SYNTH_EXPONENTIAL:
        acc = c.freq * std::exp(c.mult * t / rate);
        break;
    case SYNTH_EXP_CYCLE: {
        // The current frequency applies to the whole cycle since cycle_start, and a completed
        // cycle moves cycle_start on by 1/f. This state makes the result depend on calls in rising
        // frame order, one per frame, which is why synth_sine_block doesn't handle this sweep.
        double const f = c.freq * std::exp(c.mult * t);
        acc = f * (t / rate - c.cycle_start);
        if (acc >= 1) {
            c.cycle_start += 1 / f;
            acc = f * (t / rate - c.cycle_start);
        }
        break;
    }
    }
    acc += c.phase; // not negative
    // The bound keeps the cast within int64_t, which ends near 9.22e18.
    if (acc < 9e18) // the integer part by truncation, cheaper than floor
        return acc - static_cast<double>(static_cast<int64_t>(acc));
    return acc - std::floor(acc);
}

// sin(2 pi x) for 0 <= x < 1, to within 1e-11: the angle folded to a
// quarter turn around a multiple of pi/2, then the Taylor series of sine or
// cosine there (|r| <= pi/4).
[[gnu::always_inline]] inline double synth_sin2pi(double x)
{
    double const centred = x < 0.5 ? x : x - 1; // -0.5 .. 0.5
    double const quarters = 4 * centred;
    // Adding 2.5 makes the value positive, so truncation rounds to the nearest. For x = 0.7,
    // centred is -0.3 and quarters -1.2; 1.3 truncates to 1 and n is -1. Then r is about -0.314,
    // its cosine 0.951 is negated, and -0.951 is the sine of 252 degrees.
    int const n = static_cast<int>(quarters + 2.5) - 2; // nearest of -2 .. 2
    double const r = (quarters - n) * (M_PI / 2);
    double const r2 = r * r;
    // Even n lies at 0 or half a turn, where the sine follows the sine of r, with its sign
    // reversed at half a turn.
    if (!(n & 1)) {
        double const v =
            r * (1 + r2 * (-1.0 / 6 +
                           r2 * (1.0 / 120 +
                                 r2 * (-1.0 / 5040 +
                                       r2 * (1.0 / 362880 + r2 * (-1.0 / 39916800 +
                                                                  r2 * (1.0 / 6227020800.0)))))));
        return n == 0 ? v : -v;
    }
    double const v =
        1 + r2 * (-0.5 +
                  r2 * (1.0 / 24 +
                        r2 * (-1.0 / 720 +
                              r2 * (1.0 / 40320 +
                                    r2 * (-1.0 / 3628800 +
                                          r2 * (1.0 / 479001600 + r2 * (-1.0 / 87178291200.0)))))));
    return n == 1 ? v : -v; // n is 1 or -1
}

double synth_periodic(synth_channel const &c, double x)
{
    switch (c.type) {
    case SYNTH_SINE:
    default:
        return synth_sin2pi(x);
    case SYNTH_SQUARE:
        return x < c.p1 ? 1 : -1;
    case SYNTH_SAWTOOTH:
        return 2 * x - 1;
    case SYNTH_TRIANGLE:
        // p1 is where the peak lies. The ends are harmless: with p1 = 0 the first branch is never
        // taken, with p1 = 1 the second never is, so neither divides by 0.
        return x < c.p1 ? 2 * x / c.p1 - 1 : 1 - 2 * (x - c.p1) / (1 - c.p1);
    case SYNTH_TRAPEZIUM:
        if (x < c.p1)
            return 2 * x / c.p1 - 1;
        if (x < c.p2)
            return 1;
        if (x < c.p3)
            return 1 - 2 * (x - c.p2) / (c.p3 - c.p2);
        return -1;
    case SYNTH_EXP: {
        // Sets how deep the curve goes: p2 = 0.5 gives b = 1e-5. k climbs from 0 to range at p1
        // and falls back, so the output runs from 2b - 1, nearly -1, up to 1.
        double const b = std::pow(10.0, -10 * c.p2);
        double const range = std::log(1 / b);
        double const k = x < c.p1 ? x * range / c.p1 : range * (1 - x) / (1 - c.p1);
        return 2 * b * std::exp(k) - 1;
    }
    }
}

// One value of a channel. Apart from the simple shapes it advances state, either the channel's own
// or the shared generator, so it has to be called once per frame and in order.
double synth_value(synth_channel &c, double t, double rate, int32_t &random)
{
    constexpr double scale = 1.0 / 2147483648.0;
    switch (c.type) {
    case SYNTH_WHITENOISE:
        return synth_random(random) * scale;
    case SYNTH_TPDFNOISE: {
        // The mean of two uniform draws has a triangular distribution and stays within -1..1.
        double const a = synth_random(random) * scale;
        return (a + synth_random(random) * scale) / 2;
    }
    case SYNTH_BROWNNOISE: {
        // A random walk in steps of up to 1/16. A step that would leave -1..1 is drawn again, so
        // the number of draws per frame varies.
        double v;
        do
            v = c.brown_last + synth_random(random) * scale / 16;
        while (std::fabs(v) > 1);
        return c.brown_last = v;
    }
    case SYNTH_PINKNOISE: {
        double const u = synth_random(random) * scale / 8;
        double *b = c.pink;
        b[0] = 0.99886 * b[0] + u * 0.0555179;
        b[1] = 0.99332 * b[1] + u * 0.0750759;
        b[2] = 0.96900 * b[2] + u * 0.1538520;
        b[3] = 0.86650 * b[3] + u * 0.3104856;
        b[4] = 0.55000 * b[4] + u * 0.5329522;
        b[5] = -0.7616 * b[5] - u * 0.0168980;
        double const w = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + u * 0.5362;
        // Stored after the sum, so b[6] brings in the input of the previous frame.
        b[6] = u * 0.115926;
        return w;
    }
    case SYNTH_PLUCK: {
        double const v = c.buffer[c.pos];
        // The filter for the output only; the string itself goes on from the raw v. Its memory is
        // saved before the clamp, so clipping doesn't disturb later values.
        double w = (v - c.hp_last_in) * c.c3 + c.hp_last_out * c.c2; // DC blocker
        c.hp_last_out = w;
        c.hp_last_in = v;
        w = std::clamp(w, -1.0, 1.0);
        double const lp = v * c.c1 + c.lp_last_out * c.c0;
        c.lp_last_out = lp;
        double const a = (lp - c.ap_last_out) * c.c4 + c.ap_last_in;
        c.ap_last_out = a;
        c.ap_last_in = lp;
        // The filtered value goes back to the slot it came from and is read again buffer_length
        // frames later. That loop makes the pitch, and the losses in it the decay.
        c.buffer[c.pos] = a;
        if (++c.pos == c.buffer_length)
            c.pos = 0;
        return w;
    }
    default:
        return synth_periodic(c, synth_position(c, t, rate));
    }
}

// To the nearest sample, halves away from zero, clipped and counted.
inline zef_sample_t synth_round(double d, uint64_t &clips)
{
    double const r = d + (d < 0 ? -0.5 : 0.5);
    // Values strictly between these bounds truncate to a valid 32-bit integer, so the common case
    // skips the clipping call. 2.5 becomes 3.0 and gives 3; -2.5 gives -3.
    if (r > -2147483649.0 && r < 2147483648.0) // NaN fails too
        return static_cast<zef_sample_t>(r);
    return zfi::round_clip(d, clips);
}

// Sine frames t0 .. t0 + n - 1 of a channel into w: the positions first,
// then the waves, in loops of their own that the compiler can overlap.
void synth_sine_block(synth_channel const &c, double t0, size_t n, double rate, double *w)
{
    double const per_sample = 1 / rate;
    switch (c.sweep) {
    case SYNTH_LINEAR:
        for (size_t i = 0; i < n; ++i) {
            double const t = t0 + static_cast<double>(i);
            w[i] = t * (c.freq + c.mult * t) * per_sample + c.phase;
        }
        break;
    case SYNTH_SQUARE_LAW:
        for (size_t i = 0; i < n; ++i) {
            double const t = t0 + static_cast<double>(i), m = c.mult * t;
            w[i] = t * (c.freq + (c.mult < 0 ? -m * m : m * m)) * per_sample + c.phase;
        }
        break;
    default: // exponential
        for (size_t i = 0; i < n; ++i)
            w[i] = c.freq * std::exp(c.mult * (t0 + static_cast<double>(i)) / rate) + c.phase;
        break;
    }
    // Keeps the fraction of each position, as synth_sin2pi needs its argument within one cycle. w
    // is used in place for positions, fractions and finally waves.
    for (size_t i = 0; i < n; ++i) {
        double const acc = w[i];
        w[i] = acc < 9e18 ? acc - static_cast<double>(static_cast<int64_t>(acc))
                          : acc - std::floor(acc);
    }
    for (size_t i = 0; i < n; ++i)
        w[i] = synth_sin2pi(w[i]);
}

int synth_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
               size_t *osamp) noexcept
{
    auto &p = zfi::priv<synth_priv>(effp);
    size_t const channels = p.chan_count;
    double const rate = effp->in_signal.rate;
    // Whole frames only, so the channels never get out of step between calls.
    size_t frames = std::min(*isamp, *osamp) / channels;
    // Stops at the requested length. samples_done grows by what was rendered and so cannot pass
    // samples_to_do, and the difference doesn't wrap.
    if (p.samples_to_do)
        frames = static_cast<size_t>(std::min<uint64_t>(frames, p.samples_to_do - p.samples_done));
    int32_t &random = zef_get_globals()->random_state;
    double const gain = p.gain;
    uint64_t clips = 0;
    for (size_t f0 = 0; f0 < frames; f0 += synth_block) {
        size_t const n = std::min(synth_block, frames - f0);
        // Continues from the frames already made, so a wave runs on smoothly across blocks and
        // calls.
        double const t0 = static_cast<double>(p.samples_done);
        // Waves a channel at a time, unless the shared generator must be
        // drawn from frame by frame, channel by channel.
        for (size_t ch = 0; ch < channels; ++ch) {
            // A twin refers to a channel with a lower index, so its source has already had its
            // turn in this loop.
            synth_channel &c = p.chans[ch];
            double *w = p.block + ch * synth_block;
            if (c.twin >= 0)
                std::memcpy(w, p.block + static_cast<size_t>(c.twin) * synth_block, n * sizeof *w);
            else if (c.type == SYNTH_SINE && c.sweep != SYNTH_EXP_CYCLE)
                synth_sine_block(c, t0, n, rate, w);
            else if (!p.any_noise)
                for (size_t i = 0; i < n; ++i)
                    w[i] = synth_value(c, t0 + static_cast<double>(i), rate, random);
        }
        // Second pass for when noise is present. Draws are taken frame by frame and within a frame
        // by channel, so block and buffer sizes don't change which channel gets which number.
        // Copies of shapes other than sine are made here as well, since the first pass had not yet
        // worked out their source.
        if (p.any_noise)
            for (size_t i = 0; i < n; ++i)
                for (size_t ch = 0; ch < channels; ++ch) {
                    synth_channel &c = p.chans[ch];
                    if (c.twin < 0 && !(c.type == SYNTH_SINE && c.sweep != SYNTH_EXP_CYCLE))
                        p.block[ch * synth_block + i] =
                            synth_value(c, t0 + static_cast<double>(i), rate, random);
                    else if (c.twin >= 0 && p.chans[c.twin].type != SYNTH_SINE)
                        p.block[ch * synth_block + i] =
                            p.block[static_cast<size_t>(c.twin) * synth_block + i];
                }
        for (size_t ch = 0; ch < channels; ++ch) {
            synth_channel const &c = p.chans[ch];
            double const *w = p.block + ch * synth_block;
            zef_sample_t const *in = ibuf + f0 * channels + ch;
            zef_sample_t *out = obuf + f0 * channels + ch;
            // Shrinks the wave by the size of the offset, so their sum stays within -1..1. An
            // offset of 0.25 gives a scale of 0.75 and a range from -0.5 to 1.
            double const offset = c.offset, scale = 1 - std::fabs(c.offset);
            switch (c.combine) {
            case SYNTH_CREATE:
                for (size_t i = 0; i < n; ++i)
                    out[i * channels] =
                        synth_round((offset + w[i] * scale) * 2147483647.0 * gain, clips);
                break;
            // Half the sum of input and wave, so two full-scale signals together still fit.
            case SYNTH_MIX:
                for (size_t i = 0; i < n; ++i)
                    out[i * channels] = synth_round(
                        (in[i * channels] + (offset + w[i] * scale) * 2147483647.0) / 2 * gain,
                        clips);
                break;
            // The wave is moved from -1..1 to 0..1 and used as a volume: at -1 the input is
            // silenced, at 1 it passes at full level.
            case SYNTH_AMOD:
                for (size_t i = 0; i < n; ++i)
                    out[i * channels] = synth_round(
                        in[i * channels] * ((offset + w[i] * scale) + 1) / 2 * gain, clips);
                break;
            // Multiplies by the wave as it is, so a negative half also inverts the input and a
            // wave at 0 silences it.
            default: // fmod
                for (size_t i = 0; i < n; ++i)
                    out[i * channels] =
                        synth_round(in[i * channels] * (offset + w[i] * scale) * gain, clips);
                break;
            }
        }
        // Only after all channels are done, because they share t0.
        p.samples_done += n;
    }
    effp->clips += clips;
    *isamp = *osamp = frames * channels;
    // Reports the end together with the last frames. With samples_to_do at 0 it never does.
    return p.samples_to_do && p.samples_done >= p.samples_to_do ? ZEF_EOF : ZEF_SUCCESS;
}

char const synth_usage[] =
    "[-j KEY] [-n] [length [offset [phase [p1 [p2 [p3]]]]]]] {type [combine] "
    "[[%]freq[k][:|+|/|-[%]freq2[k]] [offset [phase [p1 [p2 [p3]]]]]]}";

zef_effect_handler_t const synth_handler = {
    .name = "synth",
    .usage = synth_usage,
    .flags = ZEF_EFF_GAIN | ZEF_EFF_MULTICHANNEL | ZEF_EFF_LENGTH,
    .getopts = zfi_synth_getopts,
    .start = synth_start,
    .flow = synth_flow,
    .stop = synth_stop,
    .kill = synth_kill,
    .priv_size = sizeof(synth_priv),
};

} // namespace

zef_effect_handler_t const *zfi_synth_effect_fn(void) { return &synth_handler; }
