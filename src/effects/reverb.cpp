// reverb.cpp: "reverb [-w|--wet-only] [reverberance [HF-damping [room-scale
// [stereo-depth [pre-delay [wet-gain]]]]]]": eight damped feedback combs in
// parallel and four all-passes in series per output side, fed by a
// pre-delayed copy of the input, mixed with the dry signal. Mono input with
// stereo depth becomes stereo; stereo input is cross-mixed through two
// reverberators; other layouts are reverberated channel by channel.
#include "effects_i.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace {

constexpr size_t reverb_comb_lengths[] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr size_t reverb_allpass_lengths[] = {225, 341, 441, 556};
constexpr double reverb_stereo_spread = 12;

// A circular buffer read and written at one position moving backwards.
struct reverb_filter {
    std::vector<float> buffer;
    size_t pos = 0;
    float store = 0; // combs: the damped feedback
};

struct reverb_bank { // one output side
    reverb_filter combs[8];
    reverb_filter allpasses[4];
    std::vector<float> wet;
};

struct reverb_reverberator {
    float feedback = 0, hf_damping = 0, gain = 0;
    std::vector<float> queue; // the pre-delay, then the input not yet reverberated
    size_t queue_start = 0;   // first value of the queue not yet used
    std::vector<float> dry;   // the current block of input
    std::vector<reverb_bank> banks;
};

struct reverb_state {
    // Stereo: two, cross-mixed. Otherwise one per input channel, each
    // making one output channel (or two from mono with stereo depth).
    std::vector<reverb_reverberator> slots;
};

struct reverb_priv {
    double reverberance, hf_damping, pre_delay_ms, stereo_depth, wet_gain_dB, room_scale;
    bool wet_only;
    unsigned ichannels, ochannels; // of each reverberator: 1 or 2
    reverb_state *state;
};
static_assert(std::is_trivially_copyable_v<reverb_priv>);

char const reverb_usage[] = "[-w|--wet-only] [reverberance (50%) [HF-damping (50%) [room-scale "
                            "(100%) [stereo-depth (100%) [pre-delay (0ms) [wet-gain (0dB)]]]]]]";

int reverb_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<reverb_priv>(effp);
    p.reverberance = p.hf_damping = 50;
    p.stereo_depth = p.room_scale = 100;
    p.pre_delay_ms = p.wet_gain_dB = 0;
    std::span<char *> args(argv + 1, static_cast<size_t>(argc - 1));
    if (!args.empty() && (!std::strcmp(args[0], "-w") || !std::strcmp(args[0], "--wet-only"))) {
        p.wet_only = true;
        args = args.subspan(1);
    }
    if (!zfi::take_number(effp, args, "reverberance", 0, 100, p.reverberance) ||
        !zfi::take_number(effp, args, "hf_damping", 0, 100, p.hf_damping) ||
        !zfi::take_number(effp, args, "room_scale", 0, 100, p.room_scale) ||
        !zfi::take_number(effp, args, "stereo_depth", 0, 100, p.stereo_depth) ||
        !zfi::take_number(effp, args, "pre_delay_ms", 0, 500, p.pre_delay_ms) ||
        !zfi::take_number(effp, args, "wet_gain_dB", -10, 10, p.wet_gain_dB) || !args.empty())
        return zfi_usage(effp);
    return ZEF_SUCCESS;
}

// Sizes ⌊length × scale + 0.5⌋; false when one comes out below a sample.
bool reverb_size(double length, double scale, size_t &size)
{
    double const n = std::floor(length * scale + 0.5);
    if (!(n >= 1) || !(n < 1e9))
        return false;
    size = static_cast<size_t>(n);
    return true;
}

int reverb_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<reverb_priv>(effp);
    double const Fs = effp->in_signal.rate;
    unsigned const N = effp->in_signal.channels;
    p.ichannels = p.ochannels = 1;
    effp->out_signal.rate = Fs;
    if (N > 2 && p.stereo_depth != 0) {
        zfi::warn(effp, "stereo-depth not applicable with >2 channels");
        p.stereo_depth = 0;
    }
    if (N == 1 && p.stereo_depth != 0)
        effp->out_signal.channels = p.ochannels = 2;
    else
        effp->out_signal.channels = N;
    bool const cross_mixed = N == 2 && p.stereo_depth != 0;
    if (cross_mixed)
        p.ichannels = p.ochannels = 2;

    size_t const block = zef_get_globals()->bufsiz / std::max(1u, effp->out_signal.channels);
    auto state = std::make_unique<reverb_state>();
    state->slots.resize(cross_mixed ? 2 : N);
    double const depth = p.stereo_depth / 100;
    double const scale = p.room_scale / 100 * 0.9 + 0.1;
    double const r = Fs / 44100;
    double const pre_delay = std::floor(p.pre_delay_ms / 1000 * Fs + 0.5);
    if (!(pre_delay < 1e9))
        return zfi::fail(effp, "pre-delay too long at this sample rate");
    for (reverb_reverberator &rv : state->slots) {
        // The constants make the feedback run from 0.3 at 0 % to 0.98 at 100 %.
        rv.feedback = static_cast<float>(
            1 - std::exp((p.reverberance + 10.03206824676719755) / -28.12664140627284226));
        rv.hf_damping = static_cast<float>(p.hf_damping / 100 * 0.3 + 0.2);
        rv.gain = static_cast<float>(std::pow(10.0, p.wet_gain_dB / 20) * 0.015);
        rv.queue.assign(static_cast<size_t>(pre_delay), 0.0f);
        rv.queue.reserve(rv.queue.size() + block);
        rv.dry.resize(block);
        rv.banks.resize(static_cast<size_t>(std::ceil(depth)) + 1);
        for (size_t b = 0; b < rv.banks.size(); ++b) {
            reverb_bank &bank = rv.banks[b];
            double const offset = static_cast<double>(b) * depth * reverb_stereo_spread;
            double sign = 1; // the spread alternates from filter to filter
            for (size_t k = 0; k < 8; ++k, sign = -sign) {
                size_t size;
                if (!reverb_size(double(reverb_comb_lengths[k]) + sign * offset, scale * r, size))
                    return zfi::fail(effp, "sample rate too low for the filters");
                bank.combs[k].buffer.assign(size, 0.0f);
                bank.combs[k].pos = 0;
            }
            for (size_t k = 0; k < 4; ++k, sign = -sign) {
                size_t size;
                if (!reverb_size(double(reverb_allpass_lengths[k]) + sign * offset, r, size))
                    return zfi::fail(effp, "sample rate too low for the filters");
                bank.allpasses[k].buffer.assign(size, 0.0f);
                bank.allpasses[k].pos = 0;
            }
            bank.wet.resize(block);
        }
    }
    if (effp->in_signal.mult)
        *effp->in_signal.mult /=
            (p.wet_only ? 0 : 1) + 2 * std::pow(10.0, std::max(0.0, p.wet_gain_dB) / 20);
    delete p.state;
    p.state = state.release();
    return ZEF_SUCCESS;
}

// Reverberates n values from the front of the queue into each bank's wet
// buffer, then drops them from the queue. The filters' positions and
// damping stores live in locals during the loop: as members they would be
// written back after every sample, since a store into a float buffer might
// change them.
void reverb_process(reverb_reverberator &rv, size_t n)
{
    float const *in = rv.queue.data() + rv.queue_start;
    float const feedback = rv.feedback, damping = rv.hf_damping, gain = rv.gain;
    for (reverb_bank &bank : rv.banks) {
        float *cbuf[8], store[8];
        size_t cpos[8], csize[8];
        for (size_t k = 0; k < 8; ++k) {
            cbuf[k] = bank.combs[k].buffer.data();
            csize[k] = bank.combs[k].buffer.size();
            cpos[k] = bank.combs[k].pos;
            store[k] = bank.combs[k].store;
        }
        float *abuf[4];
        size_t apos[4], asize[4];
        for (size_t k = 0; k < 4; ++k) {
            abuf[k] = bank.allpasses[k].buffer.data();
            asize[k] = bank.allpasses[k].buffer.size();
            apos[k] = bank.allpasses[k].pos;
        }
        float *const wet = bank.wet.data();
        for (size_t i = 0; i < n; ++i) {
            float const x = in[i];
            float sum = 0;
            for (size_t k = 0; k < 8; ++k) {
                float const y = cbuf[k][cpos[k]];
                store[k] = y + (store[k] - y) * damping;
                cbuf[k][cpos[k]] = x + store[k] * feedback;
                cpos[k] = cpos[k] ? cpos[k] - 1 : csize[k] - 1;
                sum += y;
            }
            for (size_t k = 0; k < 4; ++k) {
                float const y = abuf[k][apos[k]];
                abuf[k][apos[k]] = sum + y * 0.5f;
                apos[k] = apos[k] ? apos[k] - 1 : asize[k] - 1;
                sum = y - sum;
            }
            wet[i] = sum * gain;
        }
        for (size_t k = 0; k < 8; ++k) {
            bank.combs[k].pos = cpos[k];
            bank.combs[k].store = store[k];
        }
        for (size_t k = 0; k < 4; ++k)
            bank.allpasses[k].pos = apos[k];
    }
    rv.queue_start += n;
}

// Back to a sample: truncated toward zero, clipped at full scale.
zef_sample_t reverb_sample(float v, uint64_t &clips)
{
    float const x = v * 2147483648.0f;
    if (x < -2147483648.0f)
        return ++clips, ZEF_SAMPLE_MIN;
    if (x >= 2147483648.0f) {
        clips += x > 2147483648.0f;
        return ZEF_SAMPLE_MAX;
    }
    if (!(x == x))
        return ++clips, 0;
    return static_cast<zef_sample_t>(x);
}

int reverb_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                size_t *osamp) noexcept
{
    auto &p = zfi::priv<reverb_priv>(effp);
    reverb_state &st = *p.state;
    size_t const ich = effp->in_signal.channels, och = effp->out_signal.channels;
    size_t n = std::min(*isamp / ich, *osamp / och);
    n = std::min(n, st.slots[0].dry.size());
    *isamp = n * ich;
    *osamp = n * och;

    for (size_t c = 0; c < st.slots.size(); ++c) {
        reverb_reverberator &rv = st.slots[c];
        // Keep the queue's unused values at its front.
        if (rv.queue_start) {
            rv.queue.erase(rv.queue.begin(), rv.queue.begin() + static_cast<long>(rv.queue_start));
            rv.queue_start = 0;
        }
        for (size_t i = 0; i < n; ++i) {
            float const x = zfi::to_f32(ibuf[i * ich + c], effp->clips);
            rv.dry[i] = x;
            rv.queue.push_back(x);
        }
        reverb_process(rv, n);
    }

    float const dry = p.wet_only ? 0.0f : 1.0f;
    if (p.ichannels == 2) {
        reverb_reverberator const &l = st.slots[0], &r = st.slots[1];
        for (size_t i = 0; i < n; ++i) {
            float const out_l = dry * l.dry[i] + (l.banks[0].wet[i] + r.banks[0].wet[i]) / 2;
            float const out_r = dry * r.dry[i] + (l.banks[1].wet[i] + r.banks[1].wet[i]) / 2;
            obuf[2 * i] = reverb_sample(out_l, effp->clips);
            obuf[2 * i + 1] = reverb_sample(out_r, effp->clips);
        }
        return ZEF_SUCCESS;
    }
    // Each reverberator writes its ochannels outputs side by side.
    for (size_t c = 0; c < st.slots.size(); ++c) {
        reverb_reverberator const &rv = st.slots[c];
        for (size_t i = 0; i < n; ++i)
            for (unsigned w = 0; w < p.ochannels; ++w)
                obuf[i * och + c * p.ochannels + w] =
                    reverb_sample(dry * rv.dry[i] + rv.banks[w].wet[i], effp->clips);
    }
    return ZEF_SUCCESS;
}

int reverb_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<reverb_priv>(effp);
    delete p.state;
    p.state = nullptr;
    return ZEF_SUCCESS;
}

zef_effect_handler_t const reverb_handler = {
    .name = "reverb",
    .usage = reverb_usage,
    .flags = ZEF_EFF_MULTICHANNEL | ZEF_EFF_CHANNELS,
    .getopts = reverb_getopts,
    .start = reverb_start,
    .flow = reverb_flow,
    .stop = reverb_stop,
    .priv_size = sizeof(reverb_priv),
};

} // namespace

zef_effect_handler_t const *zfi_reverb_effect_fn(void) { return &reverb_handler; }
