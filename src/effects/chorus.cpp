// chorus.cpp: "chorus gain-in gain-out delay decay speed depth [ -s | -t ]",
// delays swept by a sine or triangle, in the 24-bit domain of echo. One
// instance per channel; the drain lets the longest delay die away.
#include "effects_i.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace {

// The size of the per-voice arrays below, and so the limit the parser must enforce before it
// stores a voice.
constexpr int max_chorus = 7;

// Parsed settings and running state of one instance. The parser fills the settings; start derives
// the rest from the rate and allocates the tables and the buffer, which chorus_free releases.
struct chorus_priv {
    int num_chorus;
    int modulation[max_chorus]; // 0 sine, 1 triangle
    float delay[max_chorus], decay[max_chorus], speed[max_chorus], depth[max_chorus];
    // In samples: phase is the position in the voice's sweep table, length the size of that table
    // (one sweep period), and samples the delay plus depth.
    uint64_t phase[max_chorus], length[max_chorus], samples[max_chorus];
    int32_t *lookup[max_chorus];
    int32_t depth_samples[max_chorus];
    float *buf;
    // maxsamples is the size of the ring buffer buf, counter the slot written next, and drain_left
    // the number of tail samples still owed.
    uint64_t maxsamples, counter, drain_left;
    float in_gain, out_gain;
};
static_assert(std::is_trivially_copyable_v<chorus_priv>);

bool read_float(char const *text, float &value)
{
    char const *end = nullptr;
    double d = 0;
    if (!zfi::read_double(text, end, d))
        return false;
    // Narrowing here matters for the limits in start: a typed 0.1 becomes the same float as 0.1f
    // and so passes the speed test.
    value = static_cast<float>(d);
    return true;
}

int chorus_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<chorus_priv>(effp);
    --argc, ++argv;
    // Two gains and then five arguments per voice, so 7, 12, 17 and so on are valid, while 10
    // leaves a remainder of 3 and is refused.
    if (argc < 7 || (argc - 2) % 5 || !read_float(argv[0], p.in_gain) ||
        !read_float(argv[1], p.out_gain))
        return zfi_usage(effp);
    p.num_chorus = 0;
    for (int i = 2; i < argc; i += 5) {
        // Tested before c is used as an index, so an eighth voice fails instead of writing past
        // the arrays.
        if (p.num_chorus >= max_chorus)
            return zfi::fail(effp, "chorus: to many delays, use less than %i delays", max_chorus);
        int const c = p.num_chorus;
        if (!read_float(argv[i], p.delay[c]) || !read_float(argv[i + 1], p.decay[c]) ||
            !read_float(argv[i + 2], p.speed[c]) || !read_float(argv[i + 3], p.depth[c]))
            return zfi_usage(effp);
        if (!std::strcmp(argv[i + 4], "-s"))
            p.modulation[c] = 0;
        else if (!std::strcmp(argv[i + 4], "-t"))
            p.modulation[c] = 1;
        else
            return zfi_usage(effp);
        ++p.num_chorus;
    }
    return ZEF_SUCCESS;
}

// Goes through all slots, not just the voices in use, and nulls what it frees, so a second call
// finds no stale pointers. The pointers must be null or owned on entry.
void chorus_free(chorus_priv &p)
{
    for (int i = 0; i < max_chorus; ++i) {
        zfi_free(p.lookup[i]);
        p.lookup[i] = nullptr;
    }
    zfi_free(p.buf);
    p.buf = nullptr;
}

int chorus_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<chorus_priv>(effp);
    double const rate = effp->in_signal.rate;
    // The failure exits below call chorus_free, so the pointers have to be null before the first
    // check.
    p.buf = nullptr;
    std::memset(p.lookup, 0, sizeof p.lookup);
    if (p.in_gain < 0)
        return chorus_free(p), zfi::fail(effp, "chorus: gain-in must be positive!");
    if (p.in_gain > 1)
        return chorus_free(p), zfi::fail(effp, "chorus: gain-in must be less than 1.0!");
    if (p.out_gain < 0)
        return chorus_free(p), zfi::fail(effp, "chorus: gain-out must be positive!");
    double decays = 0;
    p.maxsamples = 0;
    for (int i = 0; i < p.num_chorus; ++i) {
        // A delay of 50 ms with a depth of 2 ms at a rate of 48000 gives 2496 samples, of which
        // the depth is 96.
        p.samples[i] = uint64_t(std::floor(rate * double(p.delay[i] + p.depth[i]) / 1000.0));
        p.depth_samples[i] = int32_t(std::floor(double(p.depth[i]) * rate / 1000.0));
        // From here on a failure may follow voices whose tables already exist, which is why these
        // exits free before they report.
        if (p.delay[i] < 20)
            return chorus_free(p), zfi::fail(effp, "chorus: delay must be more than 20.0 msec!");
        if (p.delay[i] > 100)
            return chorus_free(p), zfi::fail(effp, "chorus: delay must be less than 100.0 msec!");
        if (p.speed[i] < 0.1f)
            return chorus_free(p), zfi::fail(effp, "chorus: speed must be more than 0.1 Hz!");
        if (p.speed[i] > 5)
            return chorus_free(p), zfi::fail(effp, "chorus: speed must be less than 5.0 Hz!");
        if (p.depth[i] < 0)
            return chorus_free(p), zfi::fail(effp, "chorus: delay must be more positive!");
        if (p.depth[i] > 10)
            return chorus_free(p), zfi::fail(effp, "chorus: delay must be less than 10.0 msec!");
        if (p.decay[i] < 0)
            return chorus_free(p), zfi::fail(effp, "chorus: decay must be positive!");
        if (p.decay[i] > 1)
            return chorus_free(p), zfi::fail(effp, "chorus: decay must be less that 1.0!");
        // One table entry per sample of a sweep period: 0.5 Hz at a rate of 48000 takes 96000
        // entries. The minimum of 1 keeps the modulo in chorus_tick from dividing by zero.
        p.length[i] = std::max<uint64_t>(1, uint64_t(rate / double(p.speed[i])));
        p.lookup[i] = static_cast<int32_t *>(zfi_malloc(p.length[i] * sizeof(int32_t)));
        if (p.modulation[i] == 1)
            zfi_generate_wave_table(ZFI_WAVE_TRIANGLE, ZFI_DATA_INT, p.lookup[i], p.length[i],
                                    double(p.samples[i]) - 1 - 2 * double(p.depth_samples[i]),
                                    double(p.samples[i]) - 1, 3 * M_PI / 2);
        else // 0 .. depth samples, as it always has been
            zfi_generate_wave_table(ZFI_WAVE_SINE, ZFI_DATA_INT, p.lookup[i], p.length[i], 0,
                                    double(p.depth_samples[i]), 0);
        p.phase[i] = 0;
        // One buffer serves all voices, so it has to hold the longest delay.
        p.maxsamples = std::max(p.maxsamples, p.samples[i]);
        decays += double(p.decay[i]);
    }
    // Compares the loudest possible sum with what the output gain leaves room for: gains of 0.7
    // and 0.9 with one decay of 0.4 give 0.98 against 1.11, so no warning. The effect runs either
    // way.
    if (double(p.in_gain) * (1 + decays) > 1.0 / double(p.out_gain))
        zfi::warn(effp,
                  "chorus: warning >>> gain-out can cause saturation or clipping of output <<<");
    // Zeroed, so the voices read silence until real input has come round.
    p.buf = static_cast<float *>(zfi_calloc(p.maxsamples ? p.maxsamples : 1, sizeof(float)));
    p.counter = 0;
    p.drain_left = p.maxsamples;
    // The drain adds a tail, so the input's length no longer holds for the output.
    effp->out_signal.length = ZEF_UNKNOWN_LEN;
    return ZEF_SUCCESS;
}

zef_sample_t out24(double d, uint64_t &clips)
{
    // Cutting the fraction first means that 8388607.9 still counts as in range and is not a clip.
    d = std::trunc(d);
    if (d > 0x7FFFFF)
        return ++clips, static_cast<zef_sample_t>(0x7FFFFF00);
    if (d < -0x800000)
        return ++clips, ZEF_SAMPLE_MIN;
    // Multiplying by 256 moves the 24-bit value to the top of the sample, leaving the low eight
    // bits zero.
    return static_cast<zef_sample_t>(static_cast<int32_t>(d) * 256);
}

zef_sample_t chorus_tick(chorus_priv &p, float x, uint64_t &clips)
{
    double y = double(x) * double(p.in_gain);
    uint64_t const size = p.maxsamples;
    for (int i = 0; i < p.num_chorus; ++i) {
        int64_t const back = p.lookup[i][p.phase[i]];
        // Adding size before the last modulo keeps the index non-negative, since a remainder in
        // C++ takes the sign of the dividend. With size 2496, counter 10 and back 2303 the index
        // is 203.
        uint64_t const at =
            uint64_t((int64_t(size + p.counter) - back) % int64_t(size) + int64_t(size)) % size;
        y += double(p.buf[at]) * double(p.decay[i]);
    }
    zef_sample_t const out = out24(y * double(p.out_gain), clips);
    // Stored after the voices have read, because this slot still holds the oldest input. It is the
    // plain input, not the mix, so nothing feeds back and an input is gone after maxsamples ticks.
    p.buf[p.counter] = x;
    p.counter = (p.counter + 1) % size;
    // Each voice wraps at its own table length, so voices of different speeds drift against each
    // other.
    for (int i = 0; i < p.num_chorus; ++i)
        p.phase[i] = (p.phase[i] + 1) % p.length[i];
    return out;
}

int chorus_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                size_t *osamp) noexcept
{
    auto &p = zfi::priv<chorus_priv>(effp);
    size_t const n = std::min(*isamp, *osamp);
    uint64_t clips = 0;
    // Dividing by 256 brings samples into the 24-bit range that out24 scales back from.
    for (size_t i = 0; i < n; ++i)
        obuf[i] = chorus_tick(p, float(ibuf[i]) / 256.0f, clips);
    effp->clips += clips;
    *isamp = *osamp = n;
    return ZEF_SUCCESS;
}

int chorus_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    auto &p = zfi::priv<chorus_priv>(effp);
    // Feeds silence through the same tick until the buffer has been read out, in as many calls as
    // the output space requires.
    size_t const n = size_t(std::min<uint64_t>(*osamp, p.drain_left));
    uint64_t clips = 0;
    for (size_t i = 0; i < n; ++i)
        obuf[i] = chorus_tick(p, 0, clips);
    effp->clips += clips;
    p.drain_left -= n;
    *osamp = n;
    // The end is reported together with the last samples, not by an extra empty call.
    return p.drain_left ? ZEF_SUCCESS : ZEF_EOF;
}

int chorus_stop(zef_effect_t *effp) noexcept
{
    // Releases what start allocated; the parsed settings stay in the record.
    chorus_free(zfi::priv<chorus_priv>(effp));
    return ZEF_SUCCESS;
}

zef_effect_handler_t const chorus_handler = {
    .name = "chorus",
    .usage = "gain-in gain-out delay decay speed depth [ -s | -t ]",
    .flags = ZEF_EFF_LENGTH | ZEF_EFF_GAIN,
    .getopts = chorus_getopts,
    .start = chorus_start,
    .flow = chorus_flow,
    .drain = chorus_drain,
    .stop = chorus_stop,
    .priv_size = sizeof(chorus_priv),
};

} // namespace

zef_effect_handler_t const *zfi_chorus_effect_fn(void) { return &chorus_handler; }
