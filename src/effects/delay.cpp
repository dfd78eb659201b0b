// delay.cpp: "delay {position}", delays each channel by its own position
// (channels without one are not delayed) and pads every channel at the end
// to the longest delay, so all channels keep the same length. One instance
// per channel; the positions and the longest delay are shared.
#include "effects_i.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

namespace {

// Delays a single channel by a number of samples held in a ring, then lets the drain add what is
// left. getopts checks and copies the position texts, and start resolves them once rate and length
// are known. Instance 0 has to start first, because it computes the longest delay that the others
// read from the shared block. Flow emits as many samples as it takes, and the drain adds exactly
// the longest delay to every channel, as leading zeros, buffered audio and padding.
struct delay_shared { // made by getopts, freed by kill (instance 0)
    size_t argc;
    char **argv;  // owned copies of the positions
    uint64_t max; // longest delay, in samples per channel
};

struct delay_priv {
    delay_shared *shared;
    uint64_t delay;        // this channel's delay
    zef_sample_t *buffer;  // delay samples
    uint64_t buffered;     // samples held in the buffer
    uint64_t read;         // read position in the buffer
    int drain_phase;       // 0 leading zeros, 1 buffered samples, 2 padding
    uint64_t zeros_left;   // leading zeros still to emit in the drain
    uint64_t buffer_left;  // buffered samples still to emit
    uint64_t padding_left; // trailing zeros still to emit
};
static_assert(std::is_trivially_copyable_v<delay_priv>);

// Takes null, and frees all argc strings before the array that holds them. Entries not yet filled
// when getopts gives up must therefore be null.
void delay_free(delay_shared *s)
{
    if (!s)
        return;
    for (size_t i = 0; i < s->argc; ++i)
        zfi_free(s->argv[i]);
    zfi_free(s->argv);
    delete s;
}

int delay_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<delay_priv>(effp);
    auto s = std::make_unique<delay_shared>();
    s->argc = static_cast<size_t>(argc - 1);
    // At least one entry is requested, so that running without positions does not ask for an empty
    // block.
    s->argv = static_cast<char **>(zfi_calloc(s->argc ? s->argc : 1, sizeof(char *)));
    for (size_t i = 0; i < s->argc; ++i) {
        s->argv[i] = zfi_strdup(argv[i + 1]);
        // Only the syntax is checked here, with no rate and no place for a result. The copied text
        // is parsed again in start.
        char const *end = zfi_parseposition(0, s->argv[i], nullptr, 0, 0, '=');
        if (!end || *end) {
            delay_free(s.release());
            return zfi_usage(effp);
        }
    }
    p.shared = s.release();
    return ZEF_SUCCESS;
}

int delay_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<delay_priv>(effp);
    delay_shared &s = *p.shared;
    zef_signalinfo_t const &in = effp->in_signal;
    uint64_t const channels = in.channels ? in.channels : 1;
    uint64_t const frames = in.length != ZEF_UNKNOWN_LEN ? in.length / channels : ZEF_UNKNOWN_LEN;
    // Cleared before the early returns below, so that stop never sees a pointer left from an
    // earlier run.
    p.buffer = nullptr;
    if (effp->flow == 0) {
        if (channels < s.argc)
            return zfi::fail(effp, "too few input channels");
        s.max = 0;
        if (!s.argc)
            return ZEF_EFF_NOOP;
        uint64_t last = 0;
        for (size_t i = 0; i < s.argc; ++i) {
            uint64_t delay = 0;
            // Each position is given the previous result, so it can build on the one before it,
            // and the order of the arguments matters.
            char const *end = zfi_parseposition(in.rate, s.argv[i], &delay, last, frames, '=');
            if (!end || delay == ZEF_UNKNOWN_LEN)
                return zfi::fail(effp, "Position relative to end of audio specified, but "
                                       "audio length is unknown");
            last = delay;
            s.max = std::max(s.max, delay);
        }
        if (!s.max)
            return ZEF_EFF_NOOP;
        // The length counts samples of all channels: 1000 samples in stereo with a longest delay
        // of 100 become 1200.
        if (frames != ZEF_UNKNOWN_LEN)
            effp->out_signal.length = in.length + s.max * channels;
        zfi::debug(effp, "extending audio by %llu samples", (unsigned long long)s.max);
    }
    p.delay = 0;
    if (effp->flow < s.argc) {
        uint64_t last = 0;
        // The whole chain up to this channel is walked again, because its position may depend on
        // the earlier ones. Channels beyond the list keep a delay of 0.
        for (size_t i = 0; i <= effp->flow; ++i)
            zfi_parseposition(in.rate, s.argv[i], &last, last, frames, '=');
        p.delay = last;
    }
    p.buffer = static_cast<zef_sample_t *>(zfi_calloc(p.delay ? p.delay : 1, sizeof(zef_sample_t)));
    p.buffered = p.read = 0;
    p.drain_phase = 0;
    // Cannot go below zero once instance 0 has set the maximum. With delays of 0 and 100, the
    // first channel pads 100 samples and the second none.
    p.padding_left = s.max - p.delay;
    return ZEF_SUCCESS;
}

int delay_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
               size_t *osamp) noexcept
{
    auto &p = zfi::priv<delay_priv>(effp);
    size_t const n = std::min(*isamp, *osamp);
    // Besides being faster, the plain copy keeps a zero delay away from the modulo below.
    if (!p.delay) {
        std::memcpy(obuf, ibuf, n * sizeof *obuf);
    } else {
        for (size_t i = 0; i < n; ++i) {
            // Zeros go out while the ring fills, after which the oldest sample is taken from its
            // slot just before the new one replaces it. A delay of 3 turns a, b, c, d into 0, 0,
            // 0, a.
            if (p.buffered < p.delay) {
                p.buffer[p.buffered++] = ibuf[i];
                obuf[i] = 0;
            } else {
                obuf[i] = p.buffer[p.read];
                p.buffer[p.read] = ibuf[i];
                p.read = (p.read + 1) % p.delay;
            }
        }
    }
    *isamp = *osamp = n;
    return ZEF_SUCCESS;
}

int delay_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    auto &p = zfi::priv<delay_priv>(effp);
    // Runs on the first drain call only, so later calls resume from the remaining counts.
    if (p.drain_phase == 0) {
        // Nonzero when the input was shorter than the delay. With a delay of 5 and 3 input
        // samples, flow gave 3 zeros, and 2 more are due before the audio.
        p.zeros_left = p.delay - p.buffered;
        p.buffer_left = p.buffered;
        p.read %= p.buffered ? p.buffered : 1;
        p.drain_phase = 1;
    }
    size_t o = 0;
    size_t const room = *osamp;
    while (o < room && p.zeros_left) {
        obuf[o++] = 0;
        --p.zeros_left;
    }
    while (o < room && p.buffer_left) {
        obuf[o++] = p.buffer[p.read];
        // The wrap is at the number of samples held: the full delay if the ring filled, otherwise
        // just the part written from slot 0.
        p.read = (p.read + 1) % p.buffered;
        --p.buffer_left;
    }
    while (o < room && p.padding_left) {
        obuf[o++] = 0;
        --p.padding_left;
    }
    *osamp = o;
    // The end is signalled by a call that emits nothing, so one more call follows the last
    // samples.
    return o ? ZEF_SUCCESS : ZEF_EOF;
}

int delay_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<delay_priv>(effp);
    zfi_free(p.buffer);
    p.buffer = nullptr;
    return ZEF_SUCCESS;
}

// Frees the shared block without looking at the channel number, so it must run for just one of the
// instances that hold the pointer.
int delay_kill(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<delay_priv>(effp);
    delay_free(p.shared);
    p.shared = nullptr;
    return ZEF_SUCCESS;
}

// Without the multichannel flag that compand sets, flow and drain see the samples of one channel
// and need no frame arithmetic.
zef_effect_handler_t const delay_handler = {
    .name = "delay",
    .usage = "{position}",
    .flags = ZEF_EFF_LENGTH | ZEF_EFF_KEEPS_VALUES,
    .getopts = delay_getopts,
    .start = delay_start,
    .flow = delay_flow,
    .drain = delay_drain,
    .stop = delay_stop,
    .kill = delay_kill,
    .priv_size = sizeof(delay_priv),
};

} // namespace

zef_effect_handler_t const *zfi_delay_effect_fn(void) { return &delay_handler; }
