// chain.cpp: the user's effects chains (the words after the output name),
// creating the effects of the running chain, and assembling the library chain
// between the input combiner and the output effect with the automatic effects
// a conversion needs: channels, rate, headroom gain, dither.
#include "frontend.h"

#include <cstdlib>

namespace zfe {

std::vector<std::vector<eff_args>> user_effargs;
size_t eff_chain_count;
size_t current_eff_chain;
std::vector<pending_effect> user_efftab;
zef_effects_chain_t *effects_chain;
zef_effect_t *save_output_eff;

void add_eff_chain() { user_effargs.emplace_back(); }

void free_eff_chain()
{
    if (eff_chain_count < user_effargs.size())
        user_effargs[eff_chain_count].clear();
}

void delete_eff_chains()
{
    user_effargs.clear();
    eff_chain_count = 0;
}

bool is_pseudo_effect(std::string const &name) { return name == "newfile" || name == "restart"; }

size_t nuser_effects(size_t chain)
{
    return chain < user_effargs.size() ? user_effargs[chain].size() : 0;
}

namespace {
bool ends_effect_args(char const *word)
{
    return zef_find_effect(word) || !std::strcmp(word, "newfile") ||
           !std::strcmp(word, "restart") || !std::strcmp(word, ":");
}
} // namespace

void parse_effects(int argc, char *const *argv, int first)
{
    for (int i = first; i < argc;) {
        std::string const word = argv[i];
        if (word == ":") {
            if (!user_effargs[eff_chain_count].empty()) {
                ++eff_chain_count;
                add_eff_chain();
            }
            ++i;
            continue;
        }
        bool const pseudo = is_pseudo_effect(word);
        if (pseudo && !user_effargs[eff_chain_count].empty()) {
            ++eff_chain_count; // the word starts a chain of its own
            add_eff_chain();
            continue;
        }
        if (word == "newfile")
            output_method = output_multiple;
        eff_args e{word, {}};
        for (++i; i < argc && !ends_effect_args(argv[i]); ++i)
            e.argv.emplace_back(argv[i]);
        user_effargs[eff_chain_count].push_back(std::move(e));
        if (pseudo) {
            ++eff_chain_count;
            add_eff_chain();
        }
    }
}

namespace {

// zef_create_effect allocates the record and its private area with malloc.
// Once zef_add_effect has taken the effect, the chain owns the private area
// and the record alone is freed.
void free_record(zef_effect_t *effp) { std::free(effp); }

// Passes a copy of the words, so that an effect that edits its arguments
// leaves the stored chain as the user wrote it.
int pass_options(zef_effect_t *effp, std::vector<std::string> const &args)
{
    std::vector<std::string> copy(args);
    std::vector<char *> argv;
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return zef_effect_options(effp, static_cast<int>(copy.size()), argv.data());
}

} // namespace

// An effect never added goes with its settings (`kill') and its area (a
// failed add has released the area already).
void effect_discarder::operator()(zef_effect_t *effp) const
{
    if (effp->priv && effp->handler.kill)
        effp->handler.kill(effp);
    std::free(effp->priv);
    std::free(effp);
}

void create_user_effects()
{
    std::vector<eff_args> const &chain = user_effargs[current_eff_chain];
    delete_user_effects();
    user_efftab.resize(chain.size());
    for (size_t i = 0; i < chain.size(); ++i) {
        zef_effect_handler_t const *h = zef_find_effect(chain[i].name.c_str());
        if (!h) {
            zfi::fail("zef", "Cannot find an effect called `%s'.", chain[i].name.c_str());
            exit_program(1);
        }
        user_efftab[i].reset(zef_create_effect(h));
        zef_effect_t *effp = user_efftab[i].get();
        if (h->flags & ZEF_EFF_DEPRECATED)
            zfi::warn("zef", "effect `%s' is deprecated; see zef(1) for an alternative", h->name);
        else if (h->flags & ZEF_EFF_EXPERIMENTAL)
            zfi::warn("zef", "effect `%s' is experimental/incomplete", h->name);
        else if (h->flags & ZEF_EFF_INTERNAL) {
            zfi::fail("zef", "`%s' is a libZeF-only effect", h->name);
            exit_program(1);
        }
        if (pass_options(effp, chain[i].argv) == ZEF_EOF)
            exit_program(1);
    }
}

// Instance records not yet handed to the library chain (also when the
// program ends half-way through creating or adding them).
void delete_user_effects() { user_efftab.clear(); }

namespace {

int add_effect(zef_effect_t *effp, zef_signalinfo_t *in, zef_signalinfo_t const *out, int *guard);

// An effect the conversion needs: created, configured and added here.
void auto_effect(char const *name, std::vector<std::string> const &args, zef_signalinfo_t *in,
                 zef_signalinfo_t const *out, int *guard)
{
    zef_effect_handler_t const *h = zef_find_effect(name);
    if (!h) {
        zfi::fail("zef", "this conversion needs the `%s' effect, which is not available", name);
        exit_program(2);
    }
    pending_effect effp(zef_create_effect(h));
    int status = 0;
    if (pass_options(effp.get(), args) == ZEF_EOF)
        status = 1;
    else if (add_effect(effp.get(), in, out, guard) != ZEF_SUCCESS)
        status = 2;
    if (!status) {
        free_record(effp.release());
        return;
    }
    effp.reset(); // before the exit, which unwinds nothing
    exit_program(status);
}

int add_effect(zef_effect_t *effp, zef_signalinfo_t *in, zef_signalinfo_t const *out, int *guard)
{
    int no_guard = -1;
    unsigned const flags = effp->handler.flags;
    if (*guard == 0 && !(flags & ZEF_EFF_GAIN)) {
        auto_effect("gain", {"-h"}, in, out, &no_guard);
        *guard = 1;
    } else if (*guard == 1 && (flags & ZEF_EFF_GAIN)) {
        // Nothing to reclaim while the guard's multiplier is still 1 (a gain
        // -r there would refuse to start).
        if (in->mult && *in->mult < 1)
            auto_effect("gain", {"-r"}, in, out, &no_guard);
        *guard = 0;
    } else if (*guard == 2 && !(flags & ZEF_EFF_KEEPS_VALUES))
        zfi::warn("zef", "%s: effects that modify audio should not follow dither",
                  effp->handler.name);
    return zef_add_effect(effects_chain, effp, in, out);
}

void add_user_effect(size_t i, zef_signalinfo_t *in, zef_signalinfo_t const *out, int *guard)
{
    if (add_effect(user_efftab[i].get(), in, out, guard) != ZEF_SUCCESS)
        exit_program(2);
    free_record(user_efftab[i].release()); // the chain owns its private area now
}

void report_chain()
{
    bool const detailed = zef_get_globals()->verbosity > 3;
    for (size_t i = 0; i < effects_chain->length; ++i) {
        zef_effect_t const *effp = &effects_chain->effects[i][0];
        zef_signalinfo_t const &s = effp->out_signal;
        if (!detailed) {
            zfi::report("zef", "effects chain: %-10s %7gHz %2u channels", effp->handler.name,
                        s.rate, s.channels);
            continue;
        }
        char const *len = "unknown length";
        if (s.length != ZEF_UNKNOWN_LEN && s.channels && s.rate)
            len = str_time(static_cast<double>(s.length / s.channels) / s.rate);
        zfi::report("zef", "effects chain: %-10s %7gHz %2u channels %7s %2u bits %s",
                    effp->handler.name, s.rate, s.channels,
                    (effp->handler.flags & ZEF_EFF_MULTICHANNEL) ? "(multi)" : "", s.precision,
                    len);
    }
}

// The program's first effect, which reads and combines the inputs; it stays
// across chains, and a later chain goes on from what it produces.
void add_input_effect(zef_signalinfo_t *signal, zef_signalinfo_t const *out)
{
    if (effects_chain->length) {
        *signal = effects_chain->effects[0][0].out_signal;
        return;
    }
    zef_effect_t *effp = zef_create_effect(input_combiner_effect_fn());
    if (zef_add_effect(effects_chain, effp, signal, out) != ZEF_SUCCESS)
        exit_program(2);
    free_record(effp);
}

// What the output needs of the signal: its channels and rate (the rate
// first when the output has more channels: fewer of them to resample), and
// the guard's gain.
void add_conversions(zef_signalinfo_t *signal, zef_signalinfo_t const *out, int *guard)
{
    std::vector<std::string> rate_args;
    if (is_player)
        rate_args.push_back(has_play_rate_arg ? play_rate_arg : "-l");
    if (signal->channels < out->channels && signal->rate != out->rate)
        auto_effect("rate", rate_args, signal, out, guard);
    if (signal->channels != out->channels)
        auto_effect("channels", {}, signal, out, guard);
    if (signal->rate != out->rate)
        auto_effect("rate", rate_args, signal, out, guard);

    if (is_guarded && (do_guarded_norm || !signal->mult || *signal->mult != 1)) {
        std::vector<std::string> args{do_guarded_norm ? "-nh" : *guard == 1 ? "-rh" : "-h"};
        if (has_norm_level)
            args.push_back(norm_level);
        int no_guard = -1;
        auto_effect("gain", args, signal, out, &no_guard);
        *guard = 1;
    }
}

// The last effect, which writes the output: the one the previous chain
// left, or a new one.
void add_output_effect(zef_signalinfo_t *signal, zef_signalinfo_t const *out)
{
    if (save_output_eff) {
        zef_push_effect_last(effects_chain, save_output_eff);
        save_output_eff = nullptr;
        return;
    }
    zef_effect_t *effp = zef_create_effect(output_effect_fn());
    if (zef_add_effect(effects_chain, effp, signal, out) != ZEF_SUCCESS)
        exit_program(2);
    free_record(effp);
}

} // namespace

void add_effects()
{
    zef_signalinfo_t const *out = &ofile()->ft->signal;
    zef_signalinfo_t signal = combiner_signal;
    int guard = is_guarded ? 0 : -1;
    add_input_effect(&signal, out);

    std::vector<eff_args> const &chain = user_effargs[current_eff_chain];
    size_t const n = chain.size();
    size_t i = 0;
    for (; i < n && chain[i].name != "dither"; ++i)
        add_user_effect(i, &signal, out, &guard);
    add_conversions(&signal, out, &guard);
    if (i == n && !no_dither && signal.precision > out->precision && out->precision < 24)
        auto_effect("dither", {}, &signal, out, &guard);
    for (; i < n; ++i) {
        add_user_effect(i, &signal, out, &guard);
        guard = 2;
    }

    add_output_effect(&signal, out);
    delete_user_effects();
    report_chain();
}

// A leading trim of a single seekable input seeks past the start instead of
// reading and discarding it.
void optimize_trim()
{
    if (input_count != 1 || effects_chain->length < 2)
        return;
    zef_effect_t *trim = effects_chain->effects[1];
    zef_format_t *ft = files[0]->ft;
    if (std::strcmp(trim[0].handler.name, "trim") || !ft->handler.seek || !ft->seekable)
        return;
    uint64_t const start = zef_trim_get_start(&trim[0]);
    if (!start || zef_seek(ft, start, ZEF_SEEK_SET) != ZEF_SUCCESS)
        return;
    read_wide_samples = start / ft->signal.channels;
    for (size_t f = 0; f < trim[0].flows; ++f)
        zef_trim_clear_start(&trim[f]);
    zfi::debug("zef", "optimize_trim successful");
}

} // namespace zfe
