// effects.cpp: the effects chain engine: finding and creating effects, the
// chain of effects between a source and a sink, and the scheduler that pulls
// samples through it in buffers of `bufsiz` samples.
//
// An effect without ZEF_EFF_MULTICHANNEL runs as one instance per channel.
// Its input and output then lie in the buffers as `flows` sections of
// bufsiz / flows samples, one per channel; the scheduler interleaves and
// de-interleaves wherever a single all-channel effect meets a per-channel one.

#include "effects_i.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Messages raised on behalf of an effect carry its name; the engine's own
// bookkeeping texts carry "effects".
char const *effect_source(zef_effect_t const *effp)
{
    return effp->handler.name ? effp->handler.name : "effects";
}

// ---- Default operations -----------------------------------------------------

int default_getopts(zef_effect_t *effp, int argc, char **) noexcept
{
    return argc > 1 ? zfi_usage(effp) : ZEF_SUCCESS;
}

int default_function(zef_effect_t *) noexcept { return ZEF_SUCCESS; }

int default_drain(zef_effect_t *, zef_sample_t *, size_t *osamp) noexcept
{
    *osamp = 0;
    return ZEF_EOF;
}

// ---- Interleaving -----------------------------------------------------------

// Frame i, channel f at src[f + i*n] goes to dst[f*s + off + i]. Stereo, the
// common case, has a loop of its own that the compiler vectorises.
void deinterleave(zef_sample_t *dst, zef_sample_t const *src, size_t len, size_t n, size_t s,
                  size_t off) noexcept
{
    size_t const frames = len / n;
    if (n == 2) {
        zef_sample_t *__restrict d0 = dst + off;
        zef_sample_t *__restrict d1 = dst + s + off;
        for (size_t i = 0; i < frames; ++i) {
            d0[i] = src[2 * i];
            d1[i] = src[2 * i + 1];
        }
        return;
    }
    for (size_t f = 0; f < n; ++f) {
        zef_sample_t *d = dst + f * s + off;
        zef_sample_t const *p = src + f;
        for (size_t i = 0; i < frames; ++i, p += n)
            d[i] = *p;
    }
}

// The reverse: dst[f + i*n] = src[f*s + off + i].
void interleave(zef_sample_t *dst, zef_sample_t const *src, size_t len, size_t n, size_t s,
                size_t off) noexcept
{
    size_t const frames = len / n;
    if (n == 2) {
        zef_sample_t const *__restrict s0 = src + off;
        zef_sample_t const *__restrict s1 = src + s + off;
        zef_sample_t *__restrict d = dst;
        for (size_t i = 0; i < frames; ++i) {
            d[2 * i] = s0[i];
            d[2 * i + 1] = s1[i];
        }
        return;
    }
    for (size_t f = 0; f < n; ++f) {
        zef_sample_t const *p = src + f * s + off;
        zef_sample_t *d = dst + f;
        for (size_t i = 0; i < frames; ++i, d += n)
            *d = p[i];
    }
}

size_t channels_of(unsigned channels) { return channels ? channels : 1; }

// Frees the private areas of instances [0, count) and the array; the
// effect's settings must already have been released with `kill`.
void free_instances(zef_effect_t *effs, size_t count) noexcept
{
    for (size_t f = 0; f < count; ++f)
        zfi_free(effs[f].priv);
    zfi_free(effs[0].out_buf);
    zfi_free(effs);
}

void grow_table(zef_effects_chain_t *chain, char const *caller) noexcept
{
    if (chain->length < chain->table_size)
        return;
    chain->table_size += 8;
    zfi::debug("effects", "%s: extending effects table, new size = %u", caller,
               static_cast<unsigned>(chain->table_size));
    chain->effects = static_cast<zef_effect_t **>(
        zfi_realloc(chain->effects, chain->table_size * sizeof *chain->effects));
}

// ---- The scheduler ----------------------------------------------------------

struct scheduler {
    zef_effects_chain_t *chain;
    size_t bufsiz;

    zef_effect_t *eff(size_t i) const { return chain->effects[i]; }
    size_t pending(size_t i) const { return eff(i)->out_end - eff(i)->out_start; }

    // Whether effect e's output reaches its consumer through interleave_buf:
    // one instance feeding several, or several feeding one (or the end).
    bool interleave_change(size_t e) const
    {
        bool const single = eff(e)->flows == 1;
        bool const next_single = e + 1 == chain->length || eff(e + 1)->flows == 1;
        return single != next_single;
    }

    size_t next_flows(size_t e) const { return e + 1 == chain->length ? 1 : eff(e + 1)->flows; }

    // Puts `produced` samples that an effect wrote to interleave_buf (one
    // instance: interleaved from position 0; several: in sections at the
    // effect's out_end) into its output buffer in its successor's layout.
    void place_output(size_t e, size_t produced)
    {
        zef_effect_t *effp = eff(e);
        if (effp->flows == 1) {
            size_t const n = next_flows(e);
            deinterleave(effp->out_buf, chain->interleave_buf, produced, n, bufsiz / n,
                         effp->out_end / n);
        } else {
            size_t const n = effp->flows;
            interleave(effp->out_buf + effp->out_end, chain->interleave_buf, produced, n,
                       bufsiz / n, effp->out_end / n);
        }
    }

    // What one flow or drain of every instance of an effect did.
    struct outcome {
        size_t consumed, produced; // samples, over all channels
        int status;
    };
    outcome call(size_t e, bool drain);
    int flow_step(size_t e);
    int drain_step(size_t e);
};

// Calls effect e's flow (or, with drain, its drain) on all its instances,
// offering what its predecessor holds and the room left in its own output
// buffer. An instance that takes or gives more than offered, or that
// disagrees with the others, has failed: only what all of them did in whole
// frames counts.
scheduler::outcome scheduler::call(size_t e, bool drain)
{
    zef_effect_t *const p = drain ? nullptr : eff(e - 1);
    zef_effect_t *const effp = eff(e);
    char const *const verb = drain ? "drained" : "flowed";
    size_t const n = effp->flows;
    bool const il = interleave_change(e);
    zef_sample_t *const obase = il ? chain->interleave_buf : effp->out_buf;
    outcome r{0, 0, ZEF_SUCCESS};

    if (n == 1) {
        size_t const ich = channels_of(effp->in_signal.channels);
        size_t const och = channels_of(effp->out_signal.channels);
        size_t const offered_in = drain ? 0 : pending(e - 1) / ich * ich;
        size_t const offered_out = bufsiz - effp->out_end;
        size_t isamp = offered_in, osamp = offered_out;
        zef_sample_t *obuf = il ? obase : obase + effp->out_end;
        r.status = drain
                       ? effp->handler.drain(effp, obuf, &osamp)
                       : effp->handler.flow(effp, p->out_buf + p->out_start, obuf, &isamp, &osamp);
        if (isamp > offered_in || osamp > offered_out) {
            zfi::fail(effect_source(effp), "%s more samples than offered!", verb);
            r.status = ZEF_EOF;
            return r;
        }
        if (osamp % och) { // keep the whole frames only
            zfi::fail(effect_source(effp), "multi-channel effect %s asymmetrically!", verb);
            r.status = ZEF_EOF;
        }
        r.consumed = isamp;
        r.produced = osamp / och * och;
        return r;
    }

    size_t const s = bufsiz / n;
    size_t const offered_in = drain ? 0 : pending(e - 1) / n;
    size_t const offered_out = (bufsiz - effp->out_end) / n;
    size_t min_in = SIZE_MAX, max_in = 0, min_out = SIZE_MAX, max_out = 0;
    for (size_t f = 0; f < n; ++f) {
        size_t isamp = offered_in, osamp = offered_out;
        zef_sample_t *obuf = obase + f * s + effp->out_end / n;
        int const status =
            drain ? effp[f].handler.drain(&effp[f], obuf, &osamp)
                  : effp[f].handler.flow(&effp[f], p->out_buf + f * s + p->out_start / n, obuf,
                                         &isamp, &osamp);
        if (status != ZEF_SUCCESS)
            r.status = ZEF_EOF;
        min_in = std::min(min_in, isamp), max_in = std::max(max_in, isamp);
        min_out = std::min(min_out, osamp), max_out = std::max(max_out, osamp);
    }
    if (max_in > offered_in || max_out > offered_out) {
        zfi::fail(effect_source(effp), "%s more samples than offered!", verb);
        r.status = ZEF_EOF;
        return r;
    }
    if (min_in != max_in || min_out != max_out) {
        zfi::fail(effect_source(effp), "%s asymmetrically!", verb);
        r.status = ZEF_EOF;
    }
    r.consumed = n * min_in;
    r.produced = n * min_out;
    return r;
}

int scheduler::flow_step(size_t e)
{
    zef_effect_t *const p = eff(e - 1);
    zef_effect_t *const effp = eff(e);
    size_t const n = effp->flows;
    outcome const r = call(e, false);
    if (interleave_change(e))
        place_output(e, r.produced);

    p->out_start += r.consumed;
    if (p->out_start == p->out_end) {
        p->out_start = p->out_end = 0;
    } else if (pending(e - 1) < effp->imin) {
        size_t const remaining = pending(e - 1);
        size_t const s = bufsiz / n;
        for (size_t f = 0; f < n; ++f)
            std::memmove(p->out_buf + f * s, p->out_buf + f * s + p->out_start / n,
                         remaining / n * sizeof(zef_sample_t));
        p->out_end = remaining;
        p->out_start = 0;
    }
    effp->out_end += r.produced;
    return r.status;
}

// As flow_step, without input; an effect that gives nothing has finished.
int scheduler::drain_step(size_t e)
{
    zef_effect_t *const effp = eff(e);
    outcome const r = call(e, true);
    if (r.produced && interleave_change(e))
        place_output(e, r.produced);
    effp->out_end += r.produced;
    return r.produced ? r.status : ZEF_EOF;
}

} // namespace

// ---- Registry and creation ----------------------------------------------------

zef_effect_handler_t const *zef_find_effect(char const *name)
{
    if (!name)
        return nullptr;
    for (zef_effect_fn_t const *fn = zef_get_effect_fns(); *fn; ++fn) {
        zef_effect_handler_t const *eh = (*fn)();
        if (eh && eh->name && !zfi_strcasecmp(eh->name, name))
            return eh;
    }
    return nullptr;
}

zef_effect_t *zef_create_effect(zef_effect_handler_t const *eh)
{
    auto *effp = static_cast<zef_effect_t *>(zfi_calloc(1, sizeof(zef_effect_t)));
    effp->global_info = zef_get_effects_globals();
    effp->handler = *eh;
    zef_effect_handler_t &h = effp->handler;
    if (!h.getopts)
        h.getopts = default_getopts;
    if (!h.start)
        h.start = default_function;
    if (!h.flow)
        h.flow = zfi_flow_copy;
    if (!h.drain)
        h.drain = default_drain;
    if (!h.stop)
        h.stop = default_function;
    if (!h.kill)
        h.kill = default_function;
    effp->priv = zfi_calloc(1, h.priv_size);
    return effp;
}

int zef_effect_options(zef_effect_t *effp, int argc, char *const argv[])
{
    size_t const count = argc > 0 ? static_cast<size_t>(argc) : 0;
    auto **args = static_cast<char **>(zfi_malloc((count + 2) * sizeof(char *)));
    args[0] = const_cast<char *>(effp->handler.name);
    for (size_t i = 0; i < count; ++i)
        args[i + 1] = argv[i];
    args[count + 1] = nullptr;
    int const result = effp->handler.getopts(effp, static_cast<int>(count + 1), args);
    zfi_free(args);
    return result;
}

int zfi_flow_copy(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                  size_t *osamp)
{
    size_t len = std::min(*isamp, *osamp);
    // One instance over all channels copies whole frames only.
    if (effp && effp->flows == 1 && effp->in_signal.channels > 1)
        len -= len % effp->in_signal.channels;
    if (len)
        std::memcpy(obuf, ibuf, len * sizeof(zef_sample_t));
    *isamp = *osamp = len;
    return ZEF_SUCCESS;
}

int zfi_effect_set_imin(zef_effect_t *effp, size_t imin)
{
    size_t const flows = effp->flows ? effp->flows : 1;
    if (imin > zef_get_globals()->bufsiz / flows) {
        zfi::fail(effect_source(effp), "zef_bufsiz not big enough");
        return ZEF_EOF;
    }
    effp->imin = imin;
    return ZEF_SUCCESS;
}

// ---- The chain ------------------------------------------------------------------

zef_effects_chain_t *zef_create_effects_chain(zef_encodinginfo_t const *in_enc,
                                              zef_encodinginfo_t const *out_enc)
{
    auto *chain = static_cast<zef_effects_chain_t *>(zfi_calloc(1, sizeof(zef_effects_chain_t)));
    chain->global_info = *zef_get_effects_globals();
    chain->in_enc = in_enc;
    chain->out_enc = out_enc;
    return chain;
}

namespace {

// The output length of an effect that does not set it: the input's, scaled
// by the change of channels and rate the effect makes.
uint64_t output_length(unsigned flags, zef_signalinfo_t const &in, zef_signalinfo_t const &out)
{
    uint64_t length = in.length;
    if (length == ZEF_UNKNOWN_LEN)
        return length;
    if ((flags & ZEF_EFF_CHANNELS) && in.channels)
        length = length / in.channels * out.channels;
    if ((flags & ZEF_EFF_RATE) && in.rate > 0) {
        double const l = static_cast<double>(length) / in.rate * out.rate + 0.5;
        length = l >= 0 && l < 18446744073709551616.0 ? static_cast<uint64_t>(l) : ZEF_UNKNOWN_LEN;
    }
    return length;
}

// The instances' array: the started first instance effp, then one more per
// flow started from the record templ and a copy of the private area
// templ_priv (priv_size bytes). If one fails to start, those started are
// stopped, the shared settings released, everything freed (effp->priv
// cleared) and the result is null.
zef_effect_t *start_other_instances(zef_effect_t *effp, zef_effect_t const &templ,
                                    void const *templ_priv, size_t priv_size)
{
    size_t const flows = effp->flows;
    auto *effs = static_cast<zef_effect_t *>(zfi_calloc(flows, sizeof(zef_effect_t)));
    effs[0] = *effp;
    for (size_t f = 1; f < flows; ++f) {
        effs[f] = templ;
        effs[f].flow = f;
        effs[f].priv = zfi_malloc(priv_size);
        std::memcpy(effs[f].priv, templ_priv, priv_size);
        if (effs[f].handler.start(&effs[f]) != ZEF_SUCCESS) {
            for (size_t g = 0; g < f; ++g)
                effs[g].handler.stop(&effs[g]);
            effs[0].handler.kill(&effs[0]);
            free_instances(effs, f + 1);
            effp->priv = nullptr;
            return nullptr;
        }
    }
    return effs;
}

} // namespace

// Starts the effect's first instance, then one more per channel unless the
// effect runs as a single all-channel instance. Whatever the outcome, the
// caller keeps (and later frees) the record `effp` itself: on success the
// chain owns its private area, otherwise that area has been released here,
// with the effect's `kill`, and effp->priv is cleared.
int zef_add_effect(zef_effects_chain_t *chain, zef_effect_t *effp, zef_signalinfo_t *in,
                   zef_signalinfo_t const *out)
{
    unsigned const flags = effp->handler.flags;
    effp->global_info = &chain->global_info;
    effp->in_signal = *in;
    effp->out_signal = *out;
    effp->in_encoding = chain->in_enc;
    effp->out_encoding = chain->out_enc;

    if (!(flags & ZEF_EFF_CHANNELS))
        effp->out_signal.channels = in->channels;
    if (!(flags & ZEF_EFF_RATE))
        effp->out_signal.rate = in->rate;
    if (!(flags & ZEF_EFF_PRECISION))
        effp->out_signal.precision = flags & ZEF_EFF_KEEPS_VALUES ? in->precision : 32;
    if (!(flags & ZEF_EFF_GAIN))
        effp->out_signal.mult = in->mult;

    size_t const channel_flows = flags & ZEF_EFF_MULTICHANNEL ? 1 : channels_of(in->channels);
    effp->flows = channel_flows;
    effp->flow = 0;
    effp->clips = 0;
    effp->imin = 0;

    // A frame must fit the processing buffer, or nothing could ever flow:
    // refused before any per-channel state is made for it.
    size_t const bufsiz = zef_get_globals()->bufsiz;
    if (bufsiz < channels_of(in->channels)) {
        zfi::fail("effects", "buffer size %u is smaller than a frame (%u channels)",
                  static_cast<unsigned>(bufsiz), static_cast<unsigned>(in->channels));
        effp->handler.kill(effp);
        zfi_free(effp->priv);
        effp->priv = nullptr;
        return ZEF_EOF;
    }

    // Further instances start from the record as it is before the first start.
    zef_effect_t templ = *effp;
    templ.in_signal.mult = nullptr;
    size_t const priv_size = effp->handler.priv_size ? effp->handler.priv_size : 1;
    void *templ_priv = zfi_malloc(priv_size);
    std::memcpy(templ_priv, effp->priv, priv_size);

    auto release_first = [&] {
        effp->handler.kill(effp);
        zfi_free(effp->priv);
        effp->priv = nullptr;
        zfi_free(templ_priv);
    };

    int const started = effp->handler.start(effp);
    if (started == ZEF_EFF_NOOP) {
        zfi::report(effect_source(effp), "has no effect in this configuration");
        release_first();
        return ZEF_SUCCESS;
    }
    if (started != ZEF_SUCCESS) {
        release_first();
        return ZEF_EOF;
    }
    if (effp->flows != 1 && effp->flows != channel_flows) {
        zfi::fail(effect_source(effp), "start left an invalid instance count %u",
                  static_cast<unsigned>(effp->flows));
        effp->handler.stop(effp);
        release_first();
        return ZEF_EOF;
    }

    if (in->mult)
        zfi::debug(effect_source(effp), "mult=%g", *in->mult);

    if (!(flags & ZEF_EFF_LENGTH))
        effp->out_signal.length = output_length(flags, *in, effp->out_signal);

    zef_effect_t *effs = start_other_instances(effp, templ, templ_priv, priv_size);
    zfi_free(templ_priv);
    if (!effs)
        return ZEF_EOF;
    *in = effp->out_signal;
    grow_table(chain, "zef_add_effect");
    chain->effects[chain->length++] = effs;
    return ZEF_SUCCESS;
}

uint64_t zef_effects_clips(zef_effects_chain_t *chain)
{
    uint64_t clips = 0;
    for (size_t i = 1; i + 1 < chain->length; ++i)
        for (size_t f = 0; f < chain->effects[i]->flows; ++f)
            clips += chain->effects[i][f].clips;
    return clips;
}

uint64_t zef_stop_effect(zef_effect_t *effp)
{
    uint64_t clips = 0;
    for (size_t f = 0; f < effp->flows; ++f) {
        effp[f].handler.stop(&effp[f]);
        clips += effp[f].clips;
    }
    return clips;
}

void zef_push_effect_last(zef_effects_chain_t *chain, zef_effect_t *effp)
{
    grow_table(chain, "zef_push_effect_last");
    chain->effects[chain->length++] = effp;
}

zef_effect_t *zef_pop_effect_last(zef_effects_chain_t *chain)
{
    if (!chain->length)
        return nullptr;
    return chain->effects[--chain->length];
}

void zef_delete_effect(zef_effect_t *effp)
{
    uint64_t const clips = zef_stop_effect(effp);
    char const *source = effect_source(effp);
    if (clips)
        zfi::warn(source, "%s clipped %llu samples; decrease volume?", source,
                  static_cast<unsigned long long>(clips));
    if (effp->out_end > effp->out_start)
        zfi::debug(source, "output buffer still held %u samples; dropped.",
                   static_cast<unsigned>((effp->out_end - effp->out_start) /
                                         channels_of(effp->out_signal.channels)));
    effp->handler.kill(effp);
    free_instances(effp, effp->flows);
}

void zef_delete_effect_last(zef_effects_chain_t *chain)
{
    if (chain->length)
        zef_delete_effect(chain->effects[--chain->length]);
}

void zef_delete_effects(zef_effects_chain_t *chain)
{
    for (size_t i = 0; i < chain->length; ++i)
        zef_delete_effect(chain->effects[i]);
    chain->length = 0;
}

void zef_delete_effects_chain(zef_effects_chain_t *chain)
{
    if (!chain)
        return;
    zef_delete_effects(chain);
    zfi_free(chain->effects);
    zfi_free(chain->interleave_buf);
    zfi_free(chain);
}

// ---- Running the chain ------------------------------------------------------------

namespace {

// Gives every effect an output buffer of bufsiz samples (and the chain its
// interleaving buffer where per-channel instances run); fails when a buffer
// could not hold a frame of every effect.
int prepare_buffers(zef_effects_chain_t *chain, size_t bufsiz)
{
    size_t const length = chain->length;
    // A buffer must hold a frame of every effect, or nothing could ever flow.
    size_t widest = 0;
    for (size_t i = 0; i < length; ++i)
        widest = std::max({widest, channels_of(chain->effects[i]->in_signal.channels),
                           channels_of(chain->effects[i]->out_signal.channels)});
    if (length && bufsiz < widest)
        return zfi::fail("effects", "buffer size %u is smaller than a frame (%u channels)",
                         static_cast<unsigned>(bufsiz), static_cast<unsigned>(widest));

    bool multi = false;
    for (size_t i = 0; i < length; ++i) {
        zef_effect_t *effp = chain->effects[i];
        effp->out_buf =
            static_cast<zef_sample_t *>(zfi_realloc(effp->out_buf, bufsiz * sizeof(zef_sample_t)));
        if (bufsiz < effp->out_end) {
            zfi::warn(effect_source(effp),
                      "buffer size insufficient; buffered samples were dropped");
            effp->out_start = effp->out_end = 0;
        }
        multi |= effp->flows > 1;
    }
    if (multi)
        chain->interleave_buf =
            static_cast<zef_sample_t *>(zfi_calloc(bufsiz, sizeof(zef_sample_t)));
    return ZEF_SUCCESS;
}

// Between runs, pending output meant for per-channel instances is kept
// interleaved at the start of the buffer; it is put back into sections
// (regroup = deinterleave) for the run and interleaved again after it.
template <class Regroup>
void regroup_pending(zef_effects_chain_t *chain, size_t bufsiz, Regroup regroup)
{
    for (size_t i = 0; i + 1 < chain->length; ++i) {
        zef_effect_t *effp = chain->effects[i];
        size_t const n = chain->effects[i + 1]->flows;
        if (effp->out_start < effp->out_end && n > 1) {
            std::swap(effp->out_buf, chain->interleave_buf);
            regroup(effp->out_buf, chain->interleave_buf, effp->out_end - effp->out_start, n,
                    bufsiz / n, effp->out_start / n);
        }
    }
}

} // namespace

int zef_flow_effects(zef_effects_chain_t *chain, zef_flow_effects_callback callback,
                     void *client_data)
{
    size_t const length = chain->length;
    scheduler sch{chain, zef_get_globals()->bufsiz};
    size_t const bufsiz = sch.bufsiz;
    if (prepare_buffers(chain, bufsiz) != ZEF_SUCCESS)
        return ZEF_EOF;
    regroup_pending(chain, bufsiz, deinterleave);

    auto has_input = [&](size_t e, size_t source) {
        if (e == 0 || e >= length)
            return false;
        size_t const waiting = sch.pending(e - 1);
        // Once everything before e has finished, what is left is flowed
        // even when it is less than the effect's minimum.
        return waiting >= chain->effects[e]->imin || (e == source && waiting > 0);
    };

    int status = ZEF_SUCCESS;
    size_t e = length ? length - 1 : 0, source = 0;
    bool draining = true;
    while (source < length) {
        size_t const osize = e < length ? sch.pending(e) : 0;
        if (e == source && (draining || !has_input(e, source))) {
            if (sch.drain_step(e) != ZEF_SUCCESS) {
                ++source;
                draining = false;
            }
        } else if (has_input(e, source)) {
            if (sch.flow_step(e) != ZEF_SUCCESS) {
                status = ZEF_EOF;
                if (e == length - 1)
                    break;
                source = e;
                draining = true;
            }
        }
        if (e < length && sch.pending(e) > osize)
            ++e;
        else if (e == source)
            draining = true;
        else if (e < source)
            e = source;
        else
            --e;
        if (callback && callback(source == length, client_data) != ZEF_SUCCESS) {
            status = ZEF_EOF;
            break;
        }
    }

    regroup_pending(chain, bufsiz, interleave);
    zfi_free(chain->interleave_buf);
    chain->interleave_buf = nullptr;
    return status;
}
