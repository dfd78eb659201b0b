// repeat.cpp: "repeat [count (1)]", plays the input once and then replays
// it count more times ("-": until the chain is stopped). The input is kept
// in a temporary file, not in memory.
#include "effects_i.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

namespace {

// One above the largest count that repeat_create accepts as a number, so only "-" can select it.
constexpr uint32_t repeat_endless = ~uint32_t(0);

struct repeat_priv {    // one all-channel instance
    uint32_t count;     // replays; repeat_endless: without end
    uint32_t remaining; // replays still to start
    uint64_t stored;    // samples written to the file
    uint64_t left;      // samples of the current replay still to read
    FILE *file;
};
static_assert(std::is_trivially_copyable_v<repeat_priv>);

int repeat_create(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<repeat_priv>(effp);
    p.count = 1;
    if (argc == 2 && !std::strcmp(argv[1], "-")) {
        p.count = repeat_endless;
        return ZEF_SUCCESS;
    }
    if (argc > 2)
        return zfi_usage(effp);
    if (argc == 2) {
        char const *end;
        double d;
        if (!zfi::read_double(argv[1], end, d))
            return zfi_usage(effp);
        // The negated range test also rejects NaN, for which both comparisons are false.
        if (*end || !(d >= 0 && d <= 4294967294.0)) {
            zfi::fail(effp, "parameter `%s' must be between %g and %g", "num_repeats", 0.0,
                      4294967294.0);
            return zfi_usage(effp);
        }
        // The fraction is dropped: 2.7 gives 2 replays, and 0.5 gives 0, which repeat_start treats
        // as nothing to do.
        p.count = static_cast<uint32_t>(d);
    }
    return ZEF_SUCCESS;
}

int repeat_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<repeat_priv>(effp);
    if (!p.count)
        return ZEF_EFF_NOOP;
    if (!(p.file = zfi_tmpfile())) {
        return zfi::fail(effp, "can't create temporary file: %s", std::strerror(errno));
    }
    p.stored = p.left = 0;
    // Drain uses up this copy; count itself stays as parsed.
    p.remaining = p.count;
    uint64_t const in = effp->in_signal.length;
    // Widened before adding, because the endless value plus one would wrap to 0 in 32 bits and the
    // division below would fail.
    uint64_t const times = uint64_t(p.count) + 1;
    // Dividing first detects a product that would overflow or reach the unknown-length marker,
    // without computing it.
    if (in == ZEF_UNKNOWN_LEN || p.count == repeat_endless || in > (ZEF_UNKNOWN_LEN - 1) / times)
        effp->out_signal.length = ZEF_UNKNOWN_LEN;
    else
        effp->out_signal.length = in * times;
    return ZEF_SUCCESS;
}

int repeat_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                size_t *osamp) noexcept
{
    auto &p = zfi::priv<repeat_priv>(effp);
    size_t const n = std::min(*isamp, *osamp);
    std::memcpy(obuf, ibuf, n * sizeof *obuf);
    *isamp = *osamp = n;
    // Exactly the n samples passed on are stored, so the file matches the first playing even when
    // the output buffer limits n.
    if (std::fwrite(ibuf, sizeof *ibuf, n, p.file) != n) {
        return zfi::fail(effp, "error writing temporary file: %s", std::strerror(errno));
    }
    p.stored += n;
    return ZEF_SUCCESS;
}

// Fills the buffer across replay boundaries, keeping its place in left and remaining between
// calls. With 10 samples stored, count 2 and room for 8, the calls return 8, 8 (2 + 6) and 4, the
// last with ZEF_EOF.
int repeat_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    auto &p = zfi::priv<repeat_priv>(effp);
    size_t const channels = effp->out_signal.channels ? effp->out_signal.channels : 1;
    // Whole frames only: 8191 samples of room on two channels become 8190.
    size_t const room = *osamp - *osamp % channels;
    size_t done = 0;
    *osamp = 0;
    for (;;) {
        if (!p.left) {
            if (!p.remaining || done == room)
                break;
            // Without this exit an endless repeat of empty input would spin here, as left would
            // stay 0 and remaining would never fall.
            if (!p.stored) { // nothing to replay, however often
                p.remaining = 0;
                break;
            }
            p.left = p.stored;
            // The endless value is never decremented, so the final return cannot report ZEF_EOF
            // for it.
            if (p.remaining != repeat_endless)
                --p.remaining;
            // Besides going back to the start, this provides the repositioning that C requires
            // between writing a stream and reading it.
            std::rewind(p.file);
        }
        if (done == room) {
            *osamp = done;
            return ZEF_SUCCESS;
        }
        size_t const n = static_cast<size_t>(std::min<uint64_t>(room - done, p.left));
        if (std::fread(obuf + done, sizeof *obuf, n, p.file) != n) {
            return zfi::fail(effp, "error reading temporary file: %s",
                             std::ferror(p.file) ? std::strerror(errno) : "unexpected end of file");
        }
        p.left -= n;
        done += n;
    }
    *osamp = done;
    return p.remaining ? ZEF_SUCCESS : ZEF_EOF;
}

int repeat_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<repeat_priv>(effp);
    if (p.file)
        std::fclose(p.file);
    p.file = nullptr;
    return ZEF_SUCCESS;
}

zef_effect_handler_t const repeat_handler = {
    .name = "repeat",
    .usage = "[count (1)]",
    .flags = ZEF_EFF_LENGTH | ZEF_EFF_MULTICHANNEL | ZEF_EFF_KEEPS_VALUES,
    .getopts = repeat_create,
    .start = repeat_start,
    .flow = repeat_flow,
    .drain = repeat_drain,
    .stop = repeat_stop,
    .priv_size = sizeof(repeat_priv),
};

} // namespace

zef_effect_handler_t const *zfi_repeat_effect_fn(void) { return &repeat_handler; }
