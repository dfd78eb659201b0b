// noiseprof.cpp: "noiseprof [profile-file]" passes the audio through while it
// measures, per channel and frequency bin, the mean log power of 2048-sample
// windows of a recording of noise, and writes it as a text profile;
// "noisered [profile-file [amount]]" reads such a profile and gates each bin
// of overlapping Hann-windowed 2048-sample windows of another recording
// that does not rise far enough above it.
#include "dsp.h"
#include "effects_i.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace {

constexpr int window_size = 2048;
constexpr int half_window = window_size / 2;
// Bins 0 to 1024 inclusive, from DC up to half the sample rate; the upper half of a real signal's
// spectrum mirrors these.
constexpr int bins = window_size / 2 + 1;

// ---- noiseprof --------------------------------------------------------------

struct prof_channel {
    // Sums of natural logs of power. They become means in noiseprof_stop, where each is divided by
    // its own count.
    float sum[bins];
    // Kept per bin rather than per window, because prof_accumulate leaves out a bin whose power is
    // zero while counting the others.
    int count[bins];
    float window[window_size];
};

// power is scratch space that the channels use in turn; chans carries the measurement from start
// to stop.
struct prof_state {
    std::vector<prof_channel> chans;
    float power[bins];
};

struct noiseprof_priv {
    char *path; // absent: standard output
    FILE *out;
    prof_state *state;
    // Frames gathered so far in the current window, the same for each channel; between calls it
    // lies in 0 to 2047.
    int filled;
};
static_assert(std::is_trivially_copyable_v<noiseprof_priv>);

int noiseprof_kill(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<noiseprof_priv>(effp);
    zfi_free(p.path);
    p.path = nullptr;
    return ZEF_SUCCESS;
}

int noiseprof_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<noiseprof_priv>(effp);
    if (argc > 2)
        return zfi_usage(effp);
    if (argc == 2)
        p.path = zfi_strdup(argv[1]);
    return ZEF_SUCCESS;
}

// Whether the process holds the file at path open already (an input being
// read, the output being written): writing the profile there would destroy
// it.
// Whether path is a file this process has open: the same file (an input,
// or an output written in place), or the temporary file that an output of
// that name is written to until it is renamed over it (".NAME.XXXXXX" in
// the same folder).
bool is_open_here(char const *path)
{
    struct stat target;
    // stat follows symbolic links, so a link to an open file is recognized too. Other kinds of
    // target, such as a terminal or /dev/null, do not count as a match.
    bool const exists = stat(path, &target) == 0 && S_ISREG(target.st_mode);
    std::string const text(path);
    size_t const slash = text.rfind('/');
    // For "out/noise.prof" the folder is "out/" and the base "noise.prof"; a bare name lies in
    // ".".
    std::string const folder = slash == std::string::npos ? "." : text.substr(0, slash + 1);
    std::string const base = slash == std::string::npos ? text : text.substr(slash + 1);
    char resolved[PATH_MAX];
    std::string temp_prefix;
    // The links under /proc/self/fd show absolute paths, so the prefix must be absolute as well.
    // The folder is resolved instead of the file because the file itself may not exist yet.
    if (realpath(folder.c_str(), resolved))
        temp_prefix = std::string(resolved) + "/." + base + ".";
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return false;
    bool found = false;
    // opendir has itself opened a descriptor, which shows up in the listing and must be skipped.
    int const own = dirfd(dir);
    while (dirent const *d = readdir(dir)) {
        char *end;
        long const fd = std::strtol(d->d_name, &end, 10);
        struct stat st;
        // "." and ".." do not parse as numbers and are dropped here, as are descriptors that
        // cannot be examined.
        if (end == d->d_name || *end || fd == own || fstat(int(fd), &st) != 0)
            continue;
        // Device and inode together identify a file whatever name it was opened by.
        if (exists && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
            found = true;
            break;
        }
        char link[PATH_MAX];
        std::string const fd_path = std::string("/proc/self/fd/") + d->d_name;
        // readlink does not terminate its result, hence the string built from n below.
        ssize_t const n = readlink(fd_path.c_str(), link, sizeof link - 1);
        if (n > 0 && !temp_prefix.empty()) {
            std::string const name(link, static_cast<size_t>(n));
            // The exact length leaves room for the six characters of the suffix and nothing else:
            // for prefix "/a/.x." the name "/a/.x.Ab12Cd" matches, "/a/.x.old" does not.
            if (name.size() == temp_prefix.size() + 6 && name.starts_with(temp_prefix)) {
                found = true;
                break;
            }
        }
    }
    closedir(dir);
    return found;
}

int noiseprof_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<noiseprof_priv>(effp);
    zef_globals_t *g = effp->global_info->global_info;
    if (!p.path || !std::strcmp(p.path, "-")) {
        if (g->stdout_user)
            return zfi::fail(effp, "stdout already in use by `%s'", g->stdout_user);
        // Claims standard output for this effect, so that a second user of it is turned away by
        // the check above. noiseprof_stop gives it back.
        g->stdout_user = effp->handler.name;
        p.out = stdout;
    } else {
        // This has to come before fopen, whose "wb" mode truncates an existing file at once.
        if (is_open_here(p.path))
            return zfi::fail(effp, "Couldn't open profile file %s: %s", p.path,
                             "it is one of the files being processed");
        p.out = std::fopen(p.path, "wb");
        if (!p.out)
            return zfi::fail(effp, "Couldn't open profile file %s: %s", p.path,
                             std::strerror(errno));
    }
    auto st = std::make_unique<prof_state>();
    st->chans.assign(effp->in_signal.channels, prof_channel{});
    p.state = st.release();
    p.filled = 0;
    return ZEF_SUCCESS;
}

void prof_accumulate(prof_state &st, prof_channel &c)
{
    zfi_power_spectrum_f(window_size, c.window, st.power);
    // Zero power is skipped because its log is minus infinity and would spoil the sum for good.
    // Averaging logs gives a geometric mean: powers 1 and 100 average to about 2.303, the log of
    // 10, not of 50.5, so single loud windows weigh less.
    for (int j = 0; j < bins; ++j)
        if (st.power[j] > 0) {
            c.sum[j] += static_cast<float>(std::log(double(st.power[j])));
            ++c.count[j];
        }
}

int noiseprof_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                   size_t *osamp) noexcept
{
    auto &p = zfi::priv<noiseprof_priv>(effp);
    size_t const chans = effp->in_signal.channels;
    // A call stops at the window's end: with 1500 frames gathered it takes at most 548, and the
    // caller offers the rest again. The copy into c.window thus cannot overrun.
    size_t const frames =
        std::min(std::min(*isamp, *osamp) / chans, size_t(window_size - p.filled));
    std::copy_n(ibuf, frames * chans, obuf);
    *isamp = *osamp = frames * chans;
    for (size_t ch = 0; ch < chans; ++ch) {
        prof_channel &c = p.state->chans[ch];
        // The conversion to float serves the measurement alone and leaves the output as it is, so
        // its clips are not added to the effect's count.
        uint64_t unused = 0;
        for (size_t i = 0; i < frames; ++i)
            c.window[size_t(p.filled) + i] = zfi::to_f32(ibuf[i * chans + ch], unused);
        if (p.filled + int(frames) == window_size)
            prof_accumulate(*p.state, c);
    }
    // Updated after the channel loop, since each channel has to write at the same offset. A full
    // window wraps to 0, so successive windows do not overlap.
    p.filled = (p.filled + int(frames)) % window_size;
    return ZEF_SUCCESS;
}

int noiseprof_drain(zef_effect_t *effp, zef_sample_t *, size_t *osamp) noexcept
{
    auto &p = zfi::priv<noiseprof_priv>(effp);
    *osamp = 0;
    // The audio ended exactly on a window boundary, or there was none; nothing is left to measure.
    if (!p.filled)
        return ZEF_EOF;
    for (prof_channel &c : p.state->chans) {
        // Beyond filled lie samples of the previous window, which would otherwise be measured
        // twice.
        std::fill(c.window + p.filled, c.window + window_size, 0.0f);
        prof_accumulate(*p.state, c);
    }
    p.filled = 0;
    return ZEF_EOF;
}

int noiseprof_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<noiseprof_priv>(effp);
    // The profile is written at this point because the means are final just after the last window.
    // The line format, "Channel 0: v, v, ...", must keep matching the patterns in
    // noisered_read_profile.
    if (p.state && p.out) {
        for (size_t ch = 0; ch < p.state->chans.size(); ++ch) {
            prof_channel const &c = p.state->chans[ch];
            std::fprintf(p.out, "Channel %lu: ", static_cast<unsigned long>(ch));
            for (int j = 0; j < bins; ++j) {
                // A bin that had no power in a single window is written as 0, avoiding a division
                // by zero.
                float const v = c.count[j] ? c.sum[j] / float(c.count[j]) : 0.0f;
                std::fprintf(p.out, "%s%f", j ? ", " : "", double(v));
            }
            std::fputc('\n', p.out);
        }
    }
    delete p.state;
    p.state = nullptr;
    // Standard output belongs to the whole process, so it is flushed but not closed, and the claim
    // is dropped just if this effect holds it.
    if (p.out == stdout) {
        std::fflush(stdout);
        zef_globals_t *g = effp->global_info->global_info;
        if (g->stdout_user == effp->handler.name)
            g->stdout_user = nullptr;
    } else if (p.out) {
        // Buffered text may reach the disk no sooner than this, so a write error can first show up
        // here.
        if (std::fclose(p.out) != 0)
            zfi::fail(effp, "Couldn't write profile file %s: %s", p.path, std::strerror(errno));
    }
    p.out = nullptr;
    return ZEF_SUCCESS;
}

// ---- noisered ------------------------------------------------------------------

struct red_channel {
    // window collects input and is then overwritten with the processed result; next is where the
    // following window is prepared meanwhile; last keeps the previous result, whose second half
    // still awaits its overlap.
    float window[window_size];
    float next[window_size];
    float last[window_size];
    // False until the first window is done, when there is nothing yet to overlap with.
    bool has_last;
    // Mean log power from the profile, on the same scale as the logs taken in noisered_window.
    float gate[bins];
    // Gain per bin between 0 and 1. It carries over from window to window and starts at 0.
    float smoothing[bins];
};

struct red_state {
    std::vector<red_channel> chans;
    double spectrum[2 * window_size]; // interleaved complex
    float windowed[window_size];
    float power[bins];
    std::vector<zef_sample_t> pending; // output beyond the room offered
    // Index of the first sample not yet delivered.
    size_t pending_pos = 0;
    // Set by the first drain call, so that later ones deliver what remains without processing the
    // last window again.
    bool drained = false;
};

// filled counts the frames in each channel's window. It starts at 0 but returns to half_window
// after a full window, whose second half is used again.
struct noisered_priv {
    char *path; // absent: standard input
    float amount;
    red_state *state;
    int filled;
};
static_assert(std::is_trivially_copyable_v<noisered_priv>);

int noisered_kill(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<noisered_priv>(effp);
    zfi_free(p.path);
    p.path = nullptr;
    return ZEF_SUCCESS;
}

int noisered_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<noisered_priv>(effp);
    p.amount = 0.5f;
    std::span<char *> args(argv + 1, size_t(argc - 1));
    char const *path = nullptr;
    if (!args.empty()) {
        path = args[0];
        args = args.subspan(1);
    }
    double amount = 0.5;
    // An argument left over after the amount is an error.
    if (!zfi::take_number(effp, args, "threshold", 0, 1, amount) || !args.empty())
        return zfi_usage(effp);
    p.amount = float(amount);
    if (path)
        p.path = zfi_strdup(path);
    return ZEF_SUCCESS;
}

// Reads the profile's channel lines into the gates; false after a failure.
bool noisered_read_profile(zef_effect_t *effp, FILE *fp, red_state &st)
{
    unsigned long const chans = effp->in_signal.channels;
    unsigned long lines = 0, ch;
    float value;
    while (std::fscanf(fp, " Channel %lu: %f", &ch, &value) == 2) {
        // Lines must come in the order 0, 1, 2, ...; lines doubles as the number expected next.
        if (ch != lines) {
            zfi::fail(effp, "noisered: Got channel %lu, expected channel %lu.", ch, lines);
            return false;
        }
        ++lines;
        // Guards the index into st.chans. lines has already been raised, so a mono input with a
        // stereo profile leaves the loop with lines = 2 and fails the comparison below.
        if (ch >= chans)
            break;
        float *gate = st.chans[ch].gate;
        gate[0] = value;
        // The header pattern has already read bin 0, so 1024 values remain.
        for (unsigned long j = 1; j < bins; ++j) {
            if (std::fscanf(fp, ", %f", &gate[j]) != 1) {
                zfi::fail(effp, "noisered: Not enough data for channel %lu (expected %d, got %lu)",
                          ch, bins, j);
                return false;
            }
        }
    }
    if (lines != chans) {
        zfi::fail(effp, "noisered: channel mismatch: %lu in input, %lu in profile.", chans, lines);
        return false;
    }
    return true;
}

int noisered_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<noisered_priv>(effp);
    FILE *fp = zfi_open_input_file(effp, p.path, false);
    if (!fp)
        return ZEF_EOF;
    auto st = std::make_unique<red_state>();
    st->chans.assign(effp->in_signal.channels, red_channel{});
    st->pending.reserve(size_t(half_window) *
                        effp->in_signal.channels); // a hop: flow allocates nothing
    bool const ok = noisered_read_profile(effp, fp, *st);
    // zfi_open_input_file may hand back standard input, which is not this effect's to close.
    if (fp != stdin)
        std::fclose(fp);
    if (!ok)
        return ZEF_EOF;
    effp->out_signal.length = ZEF_UNKNOWN_LEN;
    p.state = st.release();
    p.filled = 0;
    return ZEF_SUCCESS;
}

// Processes one channel's window of length L, writing its output samples at
// stride chans from out; returns how many it wrote.
size_t noisered_window(zef_effect_t *effp, noisered_priv const &p, red_channel &c, int L,
                       zef_sample_t *out, size_t chans)
{
    red_state &st = *p.state;
    // New output frames: 1024 for a full window, 476 for L = 1500, and 0 for L up to 1024.
    // noisered_process computes the same count to make room, so the two must change together.
    int const count = std::min(L, window_size) - std::min(L, half_window);

    // The second half is saved before the inverse transform overwrites c.window. It becomes the
    // first half of the next window, giving the 50 percent overlap. The zeros after it are the
    // padding when noisered_drain processes a partly filled window.
    std::copy_n(c.window + half_window, half_window, c.next);
    std::fill_n(c.next + half_window, half_window, 0.0f);

    double *X = st.spectrum;
    // The transform is complex and interleaved: real parts at even indices, imaginary parts, here
    // 0, at odd ones.
    for (int i = 0; i < window_size; ++i)
        X[2 * i] = c.window[i], X[2 * i + 1] = 0;
    zfi_safe_cdft(2 * window_size, 1, X);

    // The gate decisions use the spectrum of a Hann-windowed copy, while X holds the plain
    // samples. The output is thus windowed just once, after the inverse transform.
    std::copy_n(c.window, window_size, st.windowed);
    zfi_apply_hann_f(st.windowed, window_size);
    zfi_power_spectrum_f(window_size, st.windowed, st.power);

    float *sm = c.smoothing;
    for (int j = 0; j < bins; ++j) {
        float const P = st.power[j];
        float const l = static_cast<float>(std::log(double(P)));
        // The margin above the noise is 8 * amount in natural log units: at 0.5 it is 4, a power
        // ratio of about 55 or 17 dB. A bin of zero power counts as not gated.
        bool const gated = P != 0 && double(l) < double(c.gate[j]) + 8.0 * double(p.amount);
        // Averages the decision with the previous gain, so that bins do not switch abruptly: an
        // opening bin goes 0, 0.5, 0.75, 0.875, a closing one 1, 0.5, 0.25.
        sm[j] = 0.5f * (gated ? 0.0f : 1.0f) + 0.5f * sm[j];
    }
    // Removes isolated bins, which would be heard as brief tones. One that opens from at most 0.1
    // lands in 0.5 to 0.55; if the two neighbours on each side are nearly shut, it is shut as
    // well. Bins without two neighbours on both sides are left alone. The zero also enters the
    // next window's average.
    for (int j = 2; j < bins - 2; ++j)
        if (sm[j] >= 0.5f && sm[j] <= 0.55f && sm[j - 2] < 0.1f && sm[j - 1] < 0.1f &&
            sm[j + 1] < 0.1f && sm[j + 2] < 0.1f)
            sm[j] = 0;

    // Bins 0 and 1024 are their own mirror images and are scaled once.
    X[0] *= sm[0], X[1] *= sm[0];
    X[2 * half_window] *= sm[half_window], X[2 * half_window + 1] *= sm[half_window];
    // Bin k and its mirror 2048 - k need the same gain, or the inverse transform would no longer
    // be real. For k = 1 these are the pairs at X[2] and X[4094].
    for (int k = 1; k < half_window; ++k) {
        double const g = sm[k];
        X[2 * k] *= g, X[2 * k + 1] *= g;
        X[2 * (window_size - k)] *= g, X[2 * (window_size - k) + 1] *= g;
    }
    zfi_safe_cdft(2 * window_size, -1, X);
    // The inverse transform does not scale, hence the factor 1 / 2048. The imaginary parts are
    // dropped.
    for (int i = 0; i < window_size; ++i)
        c.window[i] = static_cast<float>(X[2 * i] * (1.0 / window_size));
    zfi_apply_hann_f(c.window, window_size);

    for (int k = 0; k < count; ++k) {
        // Adds the falling half of the previous Hann window to the rising half of this one. The
        // two weights sum to about 1, so a signal whose gains are all 1 comes out at its original
        // level.
        float const v = c.has_last ? c.window[k] + c.last[half_window + k] : c.window[k];
        out[size_t(k) * chans] = zfi::from_f32(v, effp->clips);
    }
    std::copy_n(c.window, window_size, c.last);
    c.has_last = true;
    // Puts the saved half at the front; noisered_flow sets filled to half_window to match.
    std::copy_n(c.next, window_size, c.window);
    return size_t(count);
}

// Every channel's window of length L into the pending output.
void noisered_process(zef_effect_t *effp, noisered_priv &p, int L)
{
    red_state &st = *p.state;
    size_t const chans = st.chans.size();
    size_t const count = size_t(std::max(0, std::min(L, window_size) - std::min(L, half_window)));
    size_t const at = st.pending.size();
    // Appends behind what is still undelivered. The interleaving comes from each channel starting
    // at its own offset ch and stepping by chans.
    st.pending.resize(at + count * chans);
    for (size_t ch = 0; ch < chans; ++ch)
        noisered_window(effp, p, st.chans[ch], L, st.pending.data() + at + ch, chans);
}

// Delivers pending output, whole frames up to the room; returns the count.
size_t noisered_deliver(noisered_priv &p, zef_sample_t *obuf, size_t room)
{
    red_state &st = *p.state;
    size_t const chans = st.chans.size();
    // Room is cut to whole frames, and pending holds whole frames, so a delivery does not split
    // one.
    size_t const n = std::min(room - room % chans, st.pending.size() - st.pending_pos);
    std::copy_n(st.pending.data() + st.pending_pos, n, obuf);
    st.pending_pos += n;
    // clear keeps the reserved capacity, so the next window's resize can reuse it.
    if (st.pending_pos == st.pending.size())
        st.pending.clear(), st.pending_pos = 0;
    return n;
}

int noisered_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                  size_t *osamp) noexcept
{
    auto &p = zfi::priv<noisered_priv>(effp);
    red_state &st = *p.state;
    size_t const chans = st.chans.size();
    // Older output goes first. As no input is taken while some of it remains, pending does not
    // grow past one hop here.
    size_t done = noisered_deliver(p, obuf, *osamp);
    if (!st.pending.empty()) { // the room is used up: no more input for now
        *isamp = 0;
        *osamp = done;
        return ZEF_SUCCESS;
    }
    // The first window needs 2048 frames, later ones 1024 more each, since filled then starts at
    // 1024.
    size_t const frames = std::min(*isamp / chans, size_t(window_size - p.filled));
    for (size_t ch = 0; ch < chans; ++ch) {
        float *w = st.chans[ch].window + p.filled;
        for (size_t i = 0; i < frames; ++i)
            w[i] = zfi::to_f32(ibuf[i * chans + ch], effp->clips);
    }
    *isamp = frames * chans;
    if (p.filled + int(frames) == window_size) {
        // Set before processing, which moves the second half of each window to the front.
        // noisered_process gets the full length as an argument instead.
        p.filled = half_window;
        noisered_process(effp, p, window_size);
        done += noisered_deliver(p, obuf + done, *osamp - done);
    } else
        p.filled += int(frames);
    *osamp = done;
    return ZEF_SUCCESS;
}

int noisered_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    auto &p = zfi::priv<noisered_priv>(effp);
    red_state &st = *p.state;
    if (!st.drained) {
        st.drained = true;
        // Output that flow could not deliver stays in front, because noisered_process appends.
        noisered_process(effp, p, p.filled);
    }
    *osamp = noisered_deliver(p, obuf, *osamp);
    // ZEF_SUCCESS asks for another drain call while output remains.
    return st.pending.empty() ? ZEF_EOF : ZEF_SUCCESS;
}

int noisered_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<noisered_priv>(effp);
    delete p.state;
    p.state = nullptr;
    return ZEF_SUCCESS;
}

zef_effect_handler_t const noiseprof_handler = {
    .name = "noiseprof",
    .usage = "[profile-file]",
    .flags = ZEF_EFF_MULTICHANNEL | ZEF_EFF_KEEPS_VALUES,
    .getopts = noiseprof_getopts,
    .start = noiseprof_start,
    .flow = noiseprof_flow,
    .drain = noiseprof_drain,
    .stop = noiseprof_stop,
    .kill = noiseprof_kill,
    .priv_size = sizeof(noiseprof_priv),
};

// Needs its drain, since the last, partly filled window is processed there and not in flow.
zef_effect_handler_t const noisered_handler = {
    .name = "noisered",
    .usage = "[profile-file [amount]]",
    .flags = ZEF_EFF_MULTICHANNEL | ZEF_EFF_LENGTH,
    .getopts = noisered_getopts,
    .start = noisered_start,
    .flow = noisered_flow,
    .drain = noisered_drain,
    .stop = noisered_stop,
    .kill = noisered_kill,
    .priv_size = sizeof(noisered_priv),
};

} // namespace

zef_effect_handler_t const *zfi_noiseprof_effect_fn(void) { return &noiseprof_handler; }
zef_effect_handler_t const *zfi_noisered_effect_fn(void) { return &noisered_handler; }
