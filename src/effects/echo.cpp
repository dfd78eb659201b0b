// echo.cpp: "echo" (echoes of the input in parallel, each tap reading the
// input delayed) and "echos" (echoes in sequence: each section is fed by the
// one before it plus the input). Both work on 24-bit values: a sample enters
// as s / 256 and a result leaves truncated toward zero, clipped to 24 bits
// and shifted back by 8. One instance per channel; the drain lets the
// longest echo (echo) or the chain of all sections (echos) die away.
#include "effects_i.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace {

// Sizes the per-delay arrays in echo_priv, so echo_getopts must test the count before storing a
// further pair.
constexpr int max_echoes = 7;
// Checked while the length is still a double, which keeps the later cast to uint64_t in range. At
// 48000 Hz it allows about 53.3 seconds.
constexpr double max_delay_samples = 2560000;

// The counter, gains, delay_ms and decay come from echo_getopts and survive a stop. The other
// fields are set by echo_start and advance with each tick, so flow and drain continue one another.
struct echo_priv {
    int counter; // number of delays
    double *buf; // echo: the longest length; echos: one section per delay
    float in_gain, out_gain;
    float delay_ms[max_echoes], decay[max_echoes];
    uint64_t samples[max_echoes]; // delay lengths
    uint64_t pointer[max_echoes]; // echos: counter per section
    uint64_t maxsamples;          // echo: buffer size; echos: sum of lengths
    uint64_t write;               // echo: write counter
    uint64_t drain_left;
};
static_assert(std::is_trivially_copyable_v<echo_priv>);

// A number as "%f" reads it (leading space skipped, trailing text ignored).
bool read_float(char const *text, float &value)
{
    char const *end = nullptr;
    double d = 0;
    if (!zfi::read_double(text, end, d))
        return false;
    value = static_cast<float>(d);
    return true;
}

int echo_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<echo_priv>(effp);
    --argc, ++argv;
    // Two gains and at least one delay/decay pair are required, so counter is never zero after
    // success and the buffer length used as a modulus in echo_tick is not zero either.
    if (argc < 4 || argc % 2)
        return zfi_usage(effp);
    if (!read_float(argv[0], p.in_gain) || !read_float(argv[1], p.out_gain))
        return zfi_usage(effp);
    p.counter = 0;
    for (int i = 2; i < argc; i += 2) {
        if (p.counter >= max_echoes)
            return zfi::fail(effp, "%s: to many delays, use less than %i delays",
                             effp->handler.name, max_echoes);
        if (!read_float(argv[i], p.delay_ms[p.counter]) ||
            !read_float(argv[i + 1], p.decay[p.counter]))
            return zfi_usage(effp);
        ++p.counter;
    }
    return ZEF_SUCCESS;
}

int echo_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<echo_priv>(effp);
    char const *name = effp->handler.name;
    // Both effects share these callbacks. Index 4 is the terminator in "echo" and the 's' in
    // "echos", so renaming a handler can change the algorithm.
    bool const sequence = name[4] == 's';
    double const rate = effp->in_signal.rate;
    p.buf = nullptr;
    if (p.in_gain < 0)
        return zfi::fail(effp, "%s: gain-in must be positive!", name);
    if (p.in_gain > 1)
        return zfi::fail(effp, "%s: gain-in must be less than 1.0!", name);
    if (p.out_gain < 0) // the message names gain-in, as it always has
        return zfi::fail(effp, "%s: gain-in must be positive!", name);
    uint64_t longest = 0, total = 0;
    double decays = 0;
    for (int i = 0; i < p.counter; ++i) {
        // Rounds down to whole samples: 0.5 ms at 44100 Hz is 22.05, hence 22. A result of 0 is
        // refused because echos_tick uses each length as a modulus.
        double const length = std::floor(rate * double(p.delay_ms[i]) / 1000.0);
        if (length < 1)
            return zfi::fail(effp, "%s: delay must be positive!", name);
        if (length > max_delay_samples)
            return zfi::fail(effp, "%s: delay must be less than %g seconds!", name,
                             max_delay_samples / rate);
        if (p.decay[i] < 0)
            return zfi::fail(effp, "%s: decay must be positive!", name);
        if (p.decay[i] > 1)
            return zfi::fail(effp, "%s: decay must be less than 1.0!", name);
        p.samples[i] = static_cast<uint64_t>(length);
        p.pointer[i] = 0;
        longest = std::max(longest, p.samples[i]);
        total += p.samples[i];
        decays += double(p.decay[i]);
    }
    // Delays of 100 and 300 samples need 300 slots for echo, whose taps share one ring, but 400
    // for echos, whose rings lie end to end.
    p.maxsamples = sequence ? total : longest;
    // The ticks read slots before first writing them, so the buffer has to begin as silence.
    p.buf = static_cast<double *>(zfi_calloc(p.maxsamples, sizeof(double)));
    // Only a warning. With gains 0.8 and 0.9, a decay of 0.3 gives 1.04 against 1.11 and passes,
    // while 0.5 gives 1.2 and warns.
    if ((1 + decays) * double(p.in_gain) > 1.0 / double(p.out_gain))
        zfi::warn(effp, "%s: warning >>> gain-out can cause saturation of output <<<", name);
    p.write = 0;
    p.drain_left = p.maxsamples;
    effp->out_signal.length = ZEF_UNKNOWN_LEN;
    return ZEF_SUCCESS;
}

// The 24-bit return: truncated, clipped (counted), shifted back.
zef_sample_t out24(double d, uint64_t &clips)
{
    // Truncating before the comparisons means 8388607.9 becomes 8388607 and is not counted as a
    // clip.
    d = std::trunc(d);
    if (d > 0x7FFFFF)
        return ++clips, static_cast<zef_sample_t>(0x7FFFFF00);
    if (d < -0x800000)
        return ++clips, ZEF_SAMPLE_MIN;
    // The clipping above keeps this product within 32 bits; the lowest value, -8388608, lands
    // exactly on -2147483648.
    return static_cast<zef_sample_t>(static_cast<int32_t>(d) * 256);
}

// The ring stores the plain input, with no gain and no feedback, so each tap yields a single echo.
zef_sample_t echo_tick(echo_priv &p, double x, uint64_t &clips)
{
    double y = x * double(p.in_gain);
    // Adding maxsamples first keeps the unsigned index from wrapping below zero. With 300 slots,
    // write at 50 and a delay of 100, the tap reads slot 250.
    for (int j = 0; j < p.counter; ++j)
        y += p.buf[(p.write + p.maxsamples - p.samples[j]) % p.maxsamples] * double(p.decay[j]);
    zef_sample_t const out = out24(y * double(p.out_gain), clips);
    // Must follow the reads, since the longest tap reads this same slot, the oldest one, before it
    // is overwritten.
    p.buf[p.write] = x;
    p.write = (p.write + 1) % p.maxsamples;
    return out;
}

zef_sample_t echos_tick(echo_priv &p, double x, uint64_t &clips)
{
    double y = x * double(p.in_gain);
    uint64_t base = 0;
    // First pass: each section's current slot still holds what was stored samples[j] ticks ago.
    // All are read before the second pass overwrites them.
    for (int j = 0; j < p.counter; ++j) {
        y += p.buf[base + p.pointer[j]] * double(p.decay[j]);
        base += p.samples[j];
    }
    zef_sample_t const out = out24(y * double(p.out_gain), clips);
    base = 0;
    double prev = 0;
    for (int j = 0; j < p.counter; ++j) {
        double &slot = p.buf[base + p.pointer[j]];
        slot = j ? prev + x : x;
        // This is the value just stored, not the delayed one read above. For x = 100, three
        // sections therefore store 100, 200 and 300.
        prev = slot;
        p.pointer[j] = (p.pointer[j] + 1) % p.samples[j];
        base += p.samples[j];
    }
    return out;
}

int echo_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
              size_t *osamp) noexcept
{
    auto &p = zfi::priv<echo_priv>(effp);
    bool const sequence = effp->handler.name[4] == 's';
    size_t const n = std::min(*isamp, *osamp);
    uint64_t clips = 0;
    for (size_t i = 0; i < n; ++i) {
        double const x = ibuf[i] / 256.0;
        obuf[i] = sequence ? echos_tick(p, x, clips) : echo_tick(p, x, clips);
    }
    effp->clips += clips;
    *isamp = *osamp = n;
    return ZEF_SUCCESS;
}

int echo_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    auto &p = zfi::priv<echo_priv>(effp);
    bool const sequence = effp->handler.name[4] == 's';
    // Bounding by drain_left keeps the subtraction below from wrapping. With 1000 left and room
    // for 400, successive calls give 400, 400 and 200, the last together with ZEF_EOF.
    size_t const n = static_cast<size_t>(std::min<uint64_t>(*osamp, p.drain_left));
    uint64_t clips = 0;
    for (size_t i = 0; i < n; ++i)
        obuf[i] = sequence ? echos_tick(p, 0, clips) : echo_tick(p, 0, clips);
    effp->clips += clips;
    p.drain_left -= n;
    *osamp = n;
    return p.drain_left ? ZEF_SUCCESS : ZEF_EOF;
}

int echo_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<echo_priv>(effp);
    zfi_free(p.buf);
    p.buf = nullptr;
    return ZEF_SUCCESS;
}

// There is no ZEF_EFF_MULTICHANNEL here because the ticks treat successive samples as one signal;
// interleaved channels would mix in the buffer.
zef_effect_handler_t const echo_handler = {
    .name = "echo",
    .usage = "gain-in gain-out delay decay [ delay decay ... ]",
    .flags = ZEF_EFF_LENGTH | ZEF_EFF_GAIN,
    .getopts = echo_getopts,
    .start = echo_start,
    .flow = echo_flow,
    .drain = echo_drain,
    .stop = echo_stop,
    .priv_size = sizeof(echo_priv),
};

zef_effect_handler_t const echos_handler = {
    .name = "echos",
    .usage = "gain-in gain-out delay decay [ delay decay ... ]",
    .flags = ZEF_EFF_LENGTH | ZEF_EFF_GAIN,
    .getopts = echo_getopts,
    .start = echo_start,
    .flow = echo_flow,
    .drain = echo_drain,
    .stop = echo_stop,
    .priv_size = sizeof(echo_priv),
};

} // namespace

zef_effect_handler_t const *zfi_echo_effect_fn(void) { return &echo_handler; }
zef_effect_handler_t const *zfi_echos_effect_fn(void) { return &echos_handler; }
