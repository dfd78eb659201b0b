// The effects chain engine: the call protocol, per-channel instances, the
// scheduler's buffering across odd buffer sizes, draining, stopping and
// restarting a run, failures of effects, and clean-up.
//
// The effects used here are small ones of the test's own, driven from
// memory; each keeps a pointer to a state record of the test in its private
// area (the area is copied into every per-channel instance).

#include "support/case_name.h"
#include "support/messages.h"
#include "zfi.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

// Handler records below name only the operations they define.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// ---- Messages -------------------------------------------------------------

using namespace test_support::records;

// Searches the messages that capture, installed by EngineTest::SetUp, has gathered in g_messages.
// Level, source and text must all be equal in one record; the text is compared whole, not as a
// substring, and the position in the list does not matter.
bool has_message(unsigned level, std::string const &source, std::string const &text)
{
    return std::any_of(g_messages.begin(), g_messages.end(), [&](message const &m) {
        return m.level == level && m.source == source && m.text == text;
    });
}

// Samples carry their channel in the low 4 bits, so a per-channel instance
// can check that it sees its own channel only.
zef_sample_t tagged(size_t frame, size_t channel)
{
    // Frame 3, channel 1 gives 3 << 4 | 1 = 49, and 49 & 15 gives the channel back. The channel
    // has to stay below 16, or it would run into the frame bits.
    return static_cast<zef_sample_t>((frame << 4) | channel);
}

// Samples are interleaved, with the channel changing fastest: 2 frames of 2 channels give 0, 1,
// 16, 17. The vector therefore holds frames * channels entries.
std::vector<zef_sample_t> tagged_signal(size_t frames, unsigned channels)
{
    std::vector<zef_sample_t> v;
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c)
            v.push_back(tagged(i, c));
    return v;
}

// Reads the private area as starting with a pointer, which is how add_with_state fills it. Copies
// of the area hold the same pointer, so the instances of an effect share one state record.
template <class T> T *state_of(zef_effect_t *effp) { return *static_cast<T **>(effp->priv); }

// Number of samples that must stay together in one call. A single instance sees interleaved data,
// so its unit is one sample per channel; with several instances each one sees a single channel and
// the unit is 1. A channel count of 0 also gives 1, which keeps the divisions by this value valid.
size_t frame_of(zef_effect_t *effp)
{
    return effp->flows == 1 && effp->in_signal.channels ? effp->in_signal.channels : 1;
}

// ---- Source and sink ------------------------------------------------------

struct source_state {
    // Interleaved samples to deliver; pos below indexes samples, not frames, and moves in whole
    // frames.
    std::vector<zef_sample_t> data;
    size_t pos = 0;
    size_t chunk_frames = SIZE_MAX; // most frames per drain
    size_t drains = 0;
};

// Hands out the next frames of the test's data, limited by the room offered, by chunk_frames and
// by what is left. The private area holds just a pointer, so the read position survives from one
// run of the chain to the next.
int source_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    auto *st = state_of<source_state>(effp);
    size_t const ch = effp->out_signal.channels;
    ++st->drains;
    // Rounds the room down to whole frames: 7 samples of room for 2 channels give 3 frames, so 6
    // samples are written and one place stays empty.
    size_t frames = std::min(*osamp / ch, st->chunk_frames);
    frames = std::min(frames, (st->data.size() - st->pos) / ch);
    std::copy_n(st->data.begin() + static_cast<ptrdiff_t>(st->pos), frames * ch, obuf);
    st->pos += frames * ch;
    *osamp = frames * ch;
    // The last data go out with ZEF_SUCCESS, and the end shows up in a further call that finds
    // nothing. Room for less than one frame would also give zero frames and so look like the end.
    return frames ? ZEF_SUCCESS : ZEF_EOF;
}

// The area needs room for just the state pointer that state_of reads back.
zef_effect_handler_t const source_handler = {
    .name = "src",
    .flags = ZEF_EFF_MULTICHANNEL | ZEF_EFF_LENGTH,
    .drain = source_drain,
    .priv_size = sizeof(void *),
};

struct sink_state {
    std::vector<zef_sample_t> got;
    size_t stop_after = SIZE_MAX; // flow returns ZEF_EOF once this many arrived
    size_t flows = 0;
};

// Takes the whole input by leaving *isamp as it was offered, and reports no output. Appending in
// call order makes `got` the exact sequence that reached the end of the chain.
int sink_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *, size_t *isamp,
              size_t *osamp) noexcept
{
    auto *st = state_of<sink_state>(effp);
    ++st->flows;
    st->got.insert(st->got.end(), ibuf, ibuf + *isamp);
    *osamp = 0;
    // The limit is tested after the samples are stored, so `got` may pass it: with stop_after 25
    // and calls of 10 samples, the third call ends with 30.
    return st->got.size() >= st->stop_after ? ZEF_EOF : ZEF_SUCCESS;
}

zef_effect_handler_t const sink_handler = {
    .name = "sink",
    .flags = ZEF_EFF_MULTICHANNEL,
    .flow = sink_flow,
    .priv_size = sizeof(void *),
};

// ---- Effects in the middle ------------------------------------------------

// Per-channel pass-through that records its starts and checks channel tags.
struct recorder_state {
    // What one start call saw. The tests compare these entries by position, so the order in which
    // instances are started matters.
    struct start {
        size_t flow, flows;
        int setting;
        bool saw_mult;
    };
    std::vector<start> starts;
    // Samples whose low 4 bits differ from the number of the instance that received them; 0 means
    // the channels were split correctly.
    size_t wrong_channel = 0;
    // Summed over the instances through the shared record: a stereo effect is expected to reach 2
    // stops but 1 kill.
    size_t stops = 0, kills = 0;
};
// The state pointer comes first because add_with_state writes it to the start of the area. Each
// instance has its own copy of `setting`, while `st` leads all of them to the same record.
struct recorder_priv {
    recorder_state *st;
    int setting;
};

// Expects the effect's name in argv[0] and the value in argv[1]. The test passes just the value to
// zef_effect_options, so this also checks that the name is put in front.
int recorder_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto *p = static_cast<recorder_priv *>(effp->priv);
    if (argc != 2 || std::string(argv[0]) != "rec")
        return ZEF_EOF;
    p->setting = std::atoi(argv[1]);
    return ZEF_SUCCESS;
}

int recorder_start(zef_effect_t *effp) noexcept
{
    auto *p = static_cast<recorder_priv *>(effp->priv);
    // The setting is read from this instance's own private area, which shows whether the value
    // parsed by getopts was copied into it.
    p->st->starts.push_back({effp->flow, effp->flows, p->setting, effp->in_signal.mult != nullptr});
    return ZEF_SUCCESS;
}

int recorder_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                  size_t *osamp) noexcept
{
    auto *p = static_cast<recorder_priv *>(effp->priv);
    // Taken before the copy below, which receives isamp and osamp by pointer. Samples beyond the
    // smaller count are not checked, since they are not passed on in this call and would be
    // counted twice when offered again.
    size_t const n = std::min(*isamp, *osamp);
    // Instance 1 accepts 49, as 49 & 15 is 1, and counts 48 as wrong, as 48 & 15 is 0. Doubled and
    // tail samples keep their channel tag, so the check also holds behind those effects.
    for (size_t i = 0; i < n; ++i)
        p->st->wrong_channel += static_cast<size_t>(ibuf[i] & 15) != effp->flow;
    return zfi_flow_copy(effp, ibuf, obuf, isamp, osamp);
}

int recorder_stop(zef_effect_t *effp) noexcept
{
    ++static_cast<recorder_priv *>(effp->priv)->st->stops;
    return ZEF_SUCCESS;
}

int recorder_kill(zef_effect_t *effp) noexcept
{
    ++static_cast<recorder_priv *>(effp->priv)->st->kills;
    return ZEF_SUCCESS;
}

// Without ZEF_EFF_MULTICHANNEL the effect runs as one instance per channel, which the comparison
// of tag and flow number relies on.
zef_effect_handler_t const recorder_handler = {
    .name = "rec",
    .getopts = recorder_getopts,
    .start = recorder_start,
    .flow = recorder_flow,
    .stop = recorder_stop,
    .kill = recorder_kill,
    .priv_size = sizeof(recorder_priv),
};

// Outputs every frame twice; a second copy that does not fit waits for the
// next call (or the drain), so nothing is lost when the output is full.
struct doubler_priv {
    void *unused;
    // True while the second copy of `frame` is still owed. There is no start operation to set it,
    // so the first call counts on a private area that begins zeroed.
    bool held;
    // Holds one frame, so a multi-channel doubler can handle up to 16 channels.
    zef_sample_t frame[16];
};

// Consumes a frame as soon as its first copy is out, even if the second has to wait. With one
// channel, input a b c and room for 3 samples, it writes a a b, keeps b in `frame` and reports 2
// samples read and 3 written; the next call starts with b.
int doubler_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
                 size_t *osamp) noexcept
{
    auto *p = static_cast<doubler_priv *>(effp->priv);
    size_t const ch = frame_of(effp);
    size_t in = 0, out = 0;
    auto emit = [&](zef_sample_t const *f) {
        std::copy_n(f, ch, obuf + out);
        out += ch;
    };
    // The owed copy goes out before new input is looked at, otherwise the frames would change
    // order.
    if (p->held && out + ch <= *osamp) {
        emit(p->frame);
        p->held = false;
    }
    // There is room for one owed frame, so the loop stops once one is held. If the owed frame did
    // not fit above, the loop is skipped and the call reports nothing read and nothing written.
    while (!p->held && in + ch <= *isamp && out + ch <= *osamp) {
        emit(ibuf + in);
        if (out + ch <= *osamp) {
            emit(ibuf + in);
        } else {
            // The frame has to be copied, because the input buffer belongs to the caller and the
            // frame is reported as consumed.
            std::copy_n(ibuf + in, ch, p->frame);
            p->held = true;
        }
        in += ch;
    }
    *isamp = in;
    *osamp = out;
    return ZEF_SUCCESS;
}

// Delivers the owed copy that the last flow call may have left behind. The return value is
// ZEF_SUCCESS either way, so the end is visible just from *osamp being 0.
int doubler_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    auto *p = static_cast<doubler_priv *>(effp->priv);
    size_t const ch = frame_of(effp);
    if (p->held && ch <= *osamp) {
        std::copy_n(p->frame, ch, obuf);
        p->held = false;
        *osamp = ch;
    } else {
        *osamp = 0;
    }
    return ZEF_SUCCESS;
}

// One instance per channel: frame_of gives 1 for stereo, and each instance doubles the samples of
// its own channel.
zef_effect_handler_t const doubler_handler = {
    .name = "dbl",
    .flow = doubler_flow,
    .drain = doubler_drain,
    .priv_size = sizeof(doubler_priv),
};
// The same functions run as a single instance on interleaved data: for stereo frame_of gives 2 and
// whole pairs are doubled. Both handlers must lead to the same output, which is why model() treats
// them alike.
zef_effect_handler_t const doubler_multi_handler = {
    .name = "dblm",
    .flags = ZEF_EFF_MULTICHANNEL,
    .flow = doubler_flow,
    .drain = doubler_drain,
    .priv_size = sizeof(doubler_priv),
};

// Wants at least `want` samples waiting before it is called.
struct block_state {
    size_t short_calls = 0; // calls with some, but fewer than imin, samples
    size_t calls = 0;
};
struct block_priv {
    block_state *st;
    // Minimum for one instance, in samples. With a buffer of 100 samples and two instances the
    // tests expect 50 to be accepted and 51 to be refused.
    size_t want;
};

// The result of setting the minimum is the result of the start, so a minimum that is too large
// makes adding the effect fail.
int block_start(zef_effect_t *effp) noexcept
{
    return zfi_effect_set_imin(effp, static_cast<block_priv *>(effp->priv)->want);
}

// Copies input in whole blocks and leaves a remainder unread, so the engine has to keep it and
// offer it again with later samples.
int block_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
               size_t *osamp) noexcept
{
    auto *p = static_cast<block_priv *>(effp->priv);
    ++p->st->calls;
    // Only instance 0 counts, so that one step of a per-channel effect is not counted once per
    // channel. imin covers the instances together: with imin 6 and 2 instances, 2 samples each
    // make 4 and count as short. Calls without input are left out.
    p->st->short_calls += !effp->flow && *isamp && *isamp * effp->flows < effp->imin;
    // Whole blocks of the minimum only, except for the short last one.
    size_t const block = std::max<size_t>(1, effp->imin / effp->flows);
    // First rounds the room, and below also the input, down to whole blocks. With block 3, room
    // for 9 and 8 samples waiting, n is 8 and then 6, and 2 samples stay for later. With just 2
    // waiting, fewer than a block, they pass as they are, or the end of the signal would never get
    // through.
    size_t n = std::min(*isamp, *osamp / block * block);
    if (*isamp >= block)
        n = n / block * block;
    std::copy_n(ibuf, n, obuf);
    *isamp = *osamp = n;
    return ZEF_SUCCESS;
}

// One instance on interleaved data, so `want` has to be a multiple of the channel count to keep
// blocks in whole frames.
zef_effect_handler_t const block_handler = {
    .name = "blk",
    .flags = ZEF_EFF_MULTICHANNEL,
    .start = block_start,
    .flow = block_flow,
    .priv_size = sizeof(block_priv),
};
// One instance per channel; block_flow divides imin by the number of instances to get the block
// size of a single channel.
zef_effect_handler_t const block_per_channel_handler = {
    .name = "blkp",
    .start = block_start,
    .flow = block_flow,
    .priv_size = sizeof(block_priv),
};

// Passes its input, then drains a tail of `frames` frames, at most `per_call`
// frames per drain call.
struct tail_state {
    // Counts drain calls, including the last one that delivers nothing.
    size_t drains = 0;
};
struct tail_priv {
    tail_state *st;
    // `frames` is the length of the tail, `per_call` the most frames one call gives, and `done`
    // the frames already delivered. `done` lies in the private area, so each instance would keep
    // its own progress.
    size_t frames, per_call, done;
};

// Frame numbers from 1000000 up lie far above those of the test signals, so tail samples cannot be
// mistaken for signal samples, and they still carry their channel tag.
zef_sample_t tail_value(size_t k, size_t c) { return tagged(1000000 + k, c); }

int tail_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
              size_t *osamp) noexcept
{
    size_t const ch = frame_of(effp);
    // Room is rounded down to whole frames: 7 places for 2 channels take 6 samples. The input is
    // taken to consist of whole frames already.
    size_t const n = std::min(*isamp, *osamp / ch * ch);
    std::copy_n(ibuf, n, obuf);
    *isamp = *osamp = n;
    return ZEF_SUCCESS;
}

// Hands out the tail in pieces: 11 frames at 4 per call come as 4, 4, 3 and then 0 when there is
// room enough. The call with *osamp 0 marks the end, as the return value stays ZEF_SUCCESS.
int tail_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    auto *p = static_cast<tail_priv *>(effp->priv);
    size_t const ch = frame_of(effp);
    ++p->st->drains;
    // `done` grows by at most frames - done, so this subtraction cannot wrap below zero.
    size_t const n = std::min({*osamp / ch, p->per_call, p->frames - p->done});
    // `done` advances together with i, so tail_value continues across calls: after a first call of
    // 4 frames the next one begins with frame 4 of the tail.
    for (size_t i = 0; i < n; ++i, ++p->done)
        for (size_t c = 0; c < ch; ++c)
            obuf[i * ch + c] = tail_value(p->done, c);
    *osamp = n * ch;
    return ZEF_SUCCESS;
}

zef_effect_handler_t const tail_handler = {
    .name = "tail",
    .flags = ZEF_EFF_MULTICHANNEL,
    .flow = tail_flow,
    .drain = tail_drain,
    .priv_size = sizeof(tail_priv),
};

// ---- Building chains ------------------------------------------------------

struct chain_holder {
    // Made without encodings, since the chains built with this holder get their data from memory.
    zef_effects_chain_t *chain = zef_create_effects_chain(nullptr, nullptr);
    // The signal at the end of the chain so far. Each add passes it in as the input of the new
    // effect and finds the effect's output signal in it afterwards, so tests set it before the
    // first add.
    zef_signalinfo_t signal{};
    // Deleting the chain may still run stop and kill operations. State records that those write to
    // must therefore be declared before the holder, so that they are destroyed after it.
    ~chain_holder() { zef_delete_effects_chain(chain); }

    // Creates the effect, lets `configure` fill its private area, adds it.
    int add(zef_effect_handler_t const &h, std::function<void(void *)> const &configure = {},
            zef_signalinfo_t const *out = nullptr)
    {
        zef_effect_t *effp = zef_create_effect(&h);
        // The area has to be filled before the effect is added, because adding runs start, which
        // reads it, and makes the copies for the other instances.
        if (configure)
            configure(effp->priv);
        // A zeroed output signal states no wishes, so the engine's defaults and the effect's own
        // start decide the fields.
        zef_signalinfo_t const none{};
        int const r = zef_add_effect(chain, effp, &signal, out ? out : &none);
        // Frees the caller's record alone. The private area is not touched, because it is left to
        // the chain once zef_add_effect has been called.
        zfi_free(effp);
        return r;
    }
    // Stores the state pointer at the start of the private area, so the handler's private
    // structure must be a pointer or begin with one.
    template <class T> int add_with_state(zef_effect_handler_t const &h, T *st)
    {
        return add(h, [st](void *priv) { *static_cast<T **>(priv) = st; });
    }
};

// Gives each test a known message handler and verbosity and puts the library's global settings
// back afterwards, so a buffer size chosen by one test does not reach the next.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The whole structure is copied, so TearDown also restores settings that a test changes on
        // the way.
        saved_ = *zef_get_globals();
        zef_get_globals()->message_handler = capture;
        // High enough for the messages of levels 1 to 4 that the tests look for.
        zef_get_globals()->verbosity = 6;
        g_messages.clear();
    }
    void TearDown() override { *zef_get_globals() = saved_; }
    // The size counts samples over all channels, not frames. Tests also call it between building
    // and running a chain, or between two runs, to change the size under an existing chain.
    static void set_bufsiz(size_t n) { zef_get_globals()->bufsiz = n; }

  private:
    zef_globals_t saved_;
};

// ---- Samples in, samples out ----------------------------------------------

// A chain between a memory source and sink, as a list of middle effects.
enum class kind { recorder, doubler, doubler_multi, block, block_per_channel, tail };

// bufsiz counts samples while chunk_frames counts frames: {2, 7, 5} offers room for 3 stereo
// frames although the source could deliver 5 at once.
struct flow_case {
    unsigned channels;
    size_t bufsiz;
    size_t chunk_frames;
};

class EngineFlowTest : public EngineTest, public ::testing::WithParamInterface<flow_case> {};

// The output a chain of the given middle effects must produce.
std::vector<zef_sample_t> model(std::vector<zef_sample_t> x, std::vector<kind> const &kinds,
                                unsigned ch, size_t tail_frames)
{
    // Applies the effects one after another to the complete signal, so order counts: a doubler
    // behind a tail doubles the tail as well. Recorder and block kinds change nothing and fall
    // through.
    for (kind k : kinds) {
        if (k == kind::doubler || k == kind::doubler_multi) {
            // A separate vector is needed, as inserting into x from its own range would invalidate
            // the iterators. For 2 channels a0 a1 b0 b1 becomes a0 a1 a0 a1 b0 b1 b0 b1.
            std::vector<zef_sample_t> y;
            for (size_t i = 0; i < x.size(); i += ch)
                for (int twice = 0; twice < 2; ++twice)
                    y.insert(y.end(), x.begin() + static_cast<ptrdiff_t>(i),
                             x.begin() + static_cast<ptrdiff_t>(i + ch));
            x = y;
        } else if (k == kind::tail) {
            for (size_t i = 0; i < tail_frames; ++i)
                for (size_t c = 0; c < ch; ++c)
                    x.push_back(tail_value(i, c));
        }
    }
    return x;
}

// Runs the same signal through six chains for each buffer size and compares the sink with the
// model. The chains mix per-channel and multi-channel effects, so samples must be split by channel
// and interleaved again between neighbours.
TEST_P(EngineFlowTest, EverySampleArrivesInOrder)
{
    flow_case const fc = GetParam();
    set_bufsiz(fc.bufsiz);
    size_t const frames = 397; // prime, not a multiple of any buffer size here
    size_t const tail_frames = 11;
    std::vector<std::vector<kind>> const chains = {
        {kind::recorder},
        {kind::doubler},
        {kind::doubler_multi, kind::recorder},
        {kind::recorder, kind::doubler, kind::block, kind::tail},
        {kind::block_per_channel, kind::doubler_multi, kind::tail, kind::recorder},
        {kind::tail, kind::doubler, kind::doubler, kind::block_per_channel},
    };
    // State records and chain are new in each round, so counters start at 0 and nothing buffered
    // is carried over.
    for (size_t ci = 0; ci < chains.size(); ++ci) {
        SCOPED_TRACE("chain " + std::to_string(ci));
        source_state src;
        src.data = tagged_signal(frames, fc.channels);
        src.chunk_frames = fc.chunk_frames;
        sink_state sink;
        recorder_state rec;
        block_state blk;
        tail_state tail;

        chain_holder h;
        // The length counts samples over all channels, hence data.size() and not the number of
        // frames.
        h.signal = {8000, fc.channels, 16, src.data.size(), nullptr};
        ASSERT_EQ(h.add_with_state(source_handler, &src), ZEF_SUCCESS);
        for (kind k : chains[ci]) {
            // Starts as a failure, so a kind without a case below would stop the test at the
            // assertion.
            int r = ZEF_EOF;
            switch (k) {
            case kind::recorder:
                r = h.add_with_state(recorder_handler, &rec);
                break;
            case kind::doubler:
                r = h.add(doubler_handler);
                break;
            case kind::doubler_multi:
                r = h.add(doubler_multi_handler);
                break;
            case kind::block:
            case kind::block_per_channel: {
                // The two kinds need different minimums: for {2, 7, 5} the multi-channel block
                // gets 7 / 2 * 2 = 6 samples and the per-channel one 7 / 2 = 3. For {4, 8191, 3}
                // the other limit applies and both get 3 * 3 * 4 = 36.
                bool const multi = k == kind::block;
                // More than one drain of the source delivers, at most a section.
                // (a multi-channel effect's minimum in whole frames).
                size_t const want = std::min(multi ? fc.bufsiz / fc.channels * fc.channels
                                                   : fc.bufsiz / fc.channels,
                                             3 * fc.chunk_frames * fc.channels);
                r = h.add(multi ? block_handler : block_per_channel_handler, [&](void *priv) {
                    *static_cast<block_priv *>(priv) = {&blk, want};
                });
                break;
            }
            case kind::tail:
                // At most 4 of the 11 tail frames per call, so the engine has to call the drain
                // repeatedly and keep the order.
                r = h.add(tail_handler, [&](void *priv) {
                    *static_cast<tail_priv *>(priv) = {&tail, tail_frames, 4, 0};
                });
                break;
            }
            ASSERT_EQ(r, ZEF_SUCCESS);
        }
        ASSERT_EQ(h.add_with_state(sink_handler, &sink), ZEF_SUCCESS);

        EXPECT_EQ(zef_flow_effects(h.chain, nullptr, nullptr), ZEF_SUCCESS);
        // Compares values and order, so lost, repeated, swapped or invented samples all show up
        // here.
        EXPECT_EQ(sink.got, model(src.data, chains[ci], fc.channels, tail_frames));
        // Stays 0 also in the chains without a recorder, as the record is then not touched.
        EXPECT_EQ(rec.wrong_channel, 0u);
        // Only the very last, short block may be below the minimum.
        EXPECT_LE(blk.short_calls, 1u);
        if (std::count(chains[ci].begin(), chains[ci].end(), kind::tail)) {
            // (11 + 3) / 4 rounds up to 3 calls with samples, plus one empty call that ends the
            // tail. Small buffers need more calls, hence a lower bound.
            EXPECT_GE(tail.drains, (tail_frames + 3) / 4 + 1); // several calls, then the end
        }
    }
    // Checked once after the loop, since the messages of the six chains are collected together.
    // The word is part of the engine's errors for instances that disagree and for split frames.
    EXPECT_EQ(all_messages().find("asymmetrically"), std::string::npos) << all_messages();
}

// The sizes include buffers of exactly one frame (1 for mono, 2 for stereo), buffers that are no
// multiple of a frame (3 for stereo, 13 for 3 channels), and buffers larger than the whole signal.
INSTANTIATE_TEST_SUITE_P(BufferSizes, EngineFlowTest,
                         ::testing::Values(flow_case{1, 1, 1}, flow_case{1, 2, 3},
                                           flow_case{2, 2, 1}, flow_case{2, 3, 2},
                                           flow_case{2, 7, 5}, flow_case{3, 13, 4},
                                           flow_case{2, 31, 7}, flow_case{5, 97, 50},
                                           flow_case{2, 8192, 8192}, flow_case{4, 8191, 3}),
                         test_support::param_name{});

// ---- Instances ------------------------------------------------------------

TEST_F(EngineTest, PerChannelEffectRunsAsOneInstancePerChannel)
{
    recorder_state rec;
    double mult = 0.5;
    chain_holder h;
    h.signal = {44100, 2, 16, 1000, &mult};
    // Built by hand instead of through the holder, because the options have to be parsed between
    // creating and adding the effect; only then can the copies carry the setting.
    zef_effect_t *effp = zef_create_effect(&recorder_handler);
    static_cast<recorder_priv *>(effp->priv)->st = &rec;
    // The options are taken as char *, so the text lives in a writable array and not in a literal.
    char arg[] = "7";
    char *argv[] = {arg};
    ASSERT_EQ(zef_effect_options(effp, 1, argv), ZEF_SUCCESS);
    zef_signalinfo_t const out{};
    ASSERT_EQ(zef_add_effect(h.chain, effp, &h.signal, &out), ZEF_SUCCESS);
    zfi_free(effp);

    // Two channels must give two starts, in the order of the channels, with the same setting from
    // the copied area.
    ASSERT_EQ(rec.starts.size(), 2u);
    for (size_t f = 0; f < 2; ++f) {
        EXPECT_EQ(rec.starts[f].flow, f);
        EXPECT_EQ(rec.starts[f].flows, 2u);
        EXPECT_EQ(rec.starts[f].setting, 7);
    }
    // The first instance sees the multiplier and the second gets a null pointer, so a shared value
    // is not acted on once per channel.
    EXPECT_TRUE(rec.starts[0].saw_mult);
    EXPECT_FALSE(rec.starts[1].saw_mult);
    EXPECT_TRUE(has_message(4, "rec", "mult=0.5"));
    ASSERT_EQ(h.chain->length, 1u);
    // The first index selects the effect in the chain, the second its instance.
    EXPECT_EQ(h.chain->effects[0][1].flow, 1u);
    EXPECT_NE(h.chain->effects[0][0].priv, h.chain->effects[0][1].priv);
    EXPECT_EQ(h.signal.mult, &mult); // passed on without ZEF_EFF_GAIN

    // Deletes the effects but leaves the chain itself to the holder. Each instance is stopped
    // once, while kill runs once for the whole effect, which matters for memory that the instances
    // share.
    zef_delete_effects(h.chain);
    EXPECT_EQ(rec.stops, 2u);
    EXPECT_EQ(rec.kills, 1u);
}

// Lowers the number of instances from within start. The engine has to look at flows again after
// the first start and then feed this one instance interleaved data.
int single_instance_start(zef_effect_t *effp) noexcept
{
    ++*state_of<int>(effp);
    effp->flows = 1;
    return ZEF_SUCCESS;
}

TEST_F(EngineTest, FirstStartMayAskForOneInstance)
{
    // Has neither a flow operation nor the multi-channel flag, so the engine would otherwise plan
    // three instances here; samples pass through the default flow.
    zef_effect_handler_t const h1 = {
        .name = "one", .start = single_instance_start, .priv_size = sizeof(void *)};
    int starts = 0;
    source_state src;
    src.data = tagged_signal(50, 3);
    sink_state sink;
    // No multiple of 3 channels: two frames fit and one place is left over, which tests that
    // frames stay whole.
    set_bufsiz(7);
    chain_holder h;
    h.signal = {8000, 3, 16, 0, nullptr};
    ASSERT_EQ(h.add_with_state(source_handler, &src), ZEF_SUCCESS);
    ASSERT_EQ(h.add_with_state(h1, &starts), ZEF_SUCCESS);
    ASSERT_EQ(h.add_with_state(sink_handler, &sink), ZEF_SUCCESS);
    // One start for three channels shows that no further instances were started after the first
    // asked to be alone.
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(h.chain->effects[1]->flows, 1u);
    EXPECT_EQ(zef_flow_effects(h.chain, nullptr, nullptr), ZEF_SUCCESS);
    EXPECT_EQ(sink.got, src.data);
}

// ---- Start results --------------------------------------------------------

struct lifecycle_state {
    // The default equals no real instance number, so no start fails unless a test sets it.
    size_t fail_at = SIZE_MAX; // instance whose start fails
    int start_result = ZEF_SUCCESS;
    size_t starts = 0, stops = 0, kills = 0;
};
struct lifecycle_priv {
    lifecycle_state *st;
    int *settings;  // allocated by getopts, released by kill
    int *per_start; // allocated by each start, released by its stop
};

// Allocates once per effect. Instances receive copies of this pointer, so it may be released just
// once, by the kill operation.
int lifecycle_getopts(zef_effect_t *effp, int, char **) noexcept
{
    static_cast<lifecycle_priv *>(effp->priv)->settings =
        static_cast<int *>(zfi_calloc(4, sizeof(int)));
    return ZEF_SUCCESS;
}
int lifecycle_start(zef_effect_t *effp) noexcept
{
    auto *p = static_cast<lifecycle_priv *>(effp->priv);
    // Counted before the checks, so failed and skipped starts are included in the number.
    ++p->st->starts;
    if (effp->flow == p->st->fail_at)
        return ZEF_EOF;
    if (p->st->start_result != ZEF_SUCCESS)
        return p->st->start_result;
    // Reached only when the start succeeds, so an instance that fails or reports no effect has no
    // memory of its own to release. Stop must therefore run for exactly the instances that got
    // this far.
    p->per_start = static_cast<int *>(zfi_malloc(sizeof(int)));
    return ZEF_SUCCESS;
}
int lifecycle_stop(zef_effect_t *effp) noexcept
{
    auto *p = static_cast<lifecycle_priv *>(effp->priv);
    ++p->st->stops;
    zfi_free(p->per_start);
    return ZEF_SUCCESS;
}
int lifecycle_kill(zef_effect_t *effp) noexcept
{
    // Works on the shared settings block, so a second kill for the same effect would free it
    // twice.
    auto *p = static_cast<lifecycle_priv *>(effp->priv);
    ++p->st->kills;
    zfi_free(p->settings);
    return ZEF_SUCCESS;
}
zef_effect_handler_t const lifecycle_handler = {
    .name = "life",
    .getopts = lifecycle_getopts,
    .start = lifecycle_start,
    .stop = lifecycle_stop,
    .kill = lifecycle_kill,
    .priv_size = sizeof(lifecycle_priv),
};

// Adds a "life" effect to a chain of 3 channels; the chain already holds a source.
int add_lifecycle(chain_holder &h, lifecycle_state &st)
{
    zef_effect_t *effp = zef_create_effect(&lifecycle_handler);
    // Set before options and add, since start, stop and kill reach their counters through this
    // pointer.
    static_cast<lifecycle_priv *>(effp->priv)->st = &st;
    // Runs getopts, which allocates the settings that the failure tests expect to be released.
    EXPECT_EQ(zef_effect_options(effp, 0, nullptr), ZEF_SUCCESS);
    zef_signalinfo_t const out{};
    int const r = zef_add_effect(h.chain, effp, &h.signal, &out);
    zfi_free(effp); // the caller's record, whatever the outcome
    return r;
}

// Fails the start of the first, middle and last of three instances in turn and checks that exactly
// the started ones are undone.
TEST_F(EngineTest, StartFailureReleasesEverything)
{
    // (instance whose start fails, instances stopped afterwards)
    struct {
        size_t fail_at, stops;
    } const cases[] = {{0, 0}, {1, 1}, {2, 2}};
    for (auto const &c : cases) {
        SCOPED_TRACE("failing instance " + std::to_string(c.fail_at));
        lifecycle_state st;
        st.fail_at = c.fail_at;
        chain_holder h;
        h.signal = {8000, 3, 16, 300, nullptr};
        zef_signalinfo_t const before = h.signal;
        EXPECT_EQ(add_lifecycle(h, st), ZEF_EOF);
        // With fail_at 1, instance 0 starts and instance 1 fails: 2 starts, 1 stop, and instance 2
        // is not tried. The settings from getopts still need their one kill.
        EXPECT_EQ(st.starts, c.fail_at + 1);
        EXPECT_EQ(st.stops, c.stops);
        EXPECT_EQ(st.kills, 1u);
        EXPECT_EQ(h.chain->length, 0u);
        // A refused effect must not change the running signal, or the next effect added would get
        // a wrong input.
        EXPECT_EQ(h.signal.length, before.length);
        EXPECT_EQ(h.signal.precision, before.precision);
    }
    // The leak checker verifies that settings, private areas and instance
    // arrays were all freed.
}

// The add counts as a success although the chain stays empty. Start returned before allocating
// anything, so no stop is due, but kill still has to release the settings.
TEST_F(EngineTest, StartReturningNoopLeavesTheEffectOut)
{
    lifecycle_state st;
    st.start_result = ZEF_EFF_NOOP;
    chain_holder h;
    h.signal = {8000, 1, 24, 300, nullptr};
    zef_signalinfo_t const before = h.signal;
    EXPECT_EQ(add_lifecycle(h, st), ZEF_SUCCESS);
    EXPECT_EQ(h.chain->length, 0u);
    EXPECT_EQ(st.kills, 1u);
    EXPECT_EQ(st.stops, 0u);
    EXPECT_EQ(h.signal.precision, before.precision); // not the 32 the effect would give
    EXPECT_TRUE(has_message(3, "life", "has no effect in this configuration"));
}

// Tries both sides of the limit: 51 is refused and 50 accepted. The second add uses the same chain
// and signal, so the refusal must have left both usable.
TEST_F(EngineTest, MinimumInputLargerThanASection)
{
    set_bufsiz(100);
    block_state blk;
    chain_holder h;
    h.signal = {8000, 2, 16, 0, nullptr};
    // A section of a 2-channel per-channel effect holds 50 samples.
    EXPECT_EQ(h.add(block_per_channel_handler,
                    [&](void *priv) {
                        *static_cast<block_priv *>(priv) = {&blk, 51};
                    }),
              ZEF_EOF);
    EXPECT_TRUE(has_message(1, "blkp", "zef_bufsiz not big enough"));
    EXPECT_EQ(h.add(block_per_channel_handler,
                    [&](void *priv) {
                        *static_cast<block_priv *>(priv) = {&blk, 50};
                    }),
              ZEF_SUCCESS);
}

// ---- Signals --------------------------------------------------------------

struct shaper_priv {
    // What the effect chooses for its output; a field counts only if the matching flag is in the
    // handler.
    unsigned channels;
    double rate;
    unsigned precision;
    uint64_t length;
};
// Writes only the output fields that the handler's flags announce and leaves the others to the
// engine, whose defaults are what the test checks.
int shaper_start(zef_effect_t *effp) noexcept
{
    auto *p = static_cast<shaper_priv *>(effp->priv);
    if (effp->handler.flags & ZEF_EFF_CHANNELS)
        effp->out_signal.channels = p->channels;
    if (effp->handler.flags & ZEF_EFF_RATE)
        effp->out_signal.rate = p->rate;
    if (effp->handler.flags & ZEF_EFF_PRECISION)
        effp->out_signal.precision = p->precision;
    if (effp->handler.flags & ZEF_EFF_LENGTH)
        effp->out_signal.length = p->length;
    return ZEF_SUCCESS;
}

// Adds one effect per row and reads the resulting signal back from the holder. Besides the length,
// the rows show the precision: 32 by default, kept with ZEF_EFF_KEEPS_VALUES, and the effect's own
// choice with ZEF_EFF_PRECISION.
TEST_F(EngineTest, OutputSignalDefaultsAndLengthRescaling)
{
    struct {
        unsigned flags;
        zef_signalinfo_t in;
        shaper_priv chosen;
        zef_signalinfo_t expected;
    } const cases[] = {
        // 1000 / 2 x 1 = 500, then 500 / 8000 x 16000 + 0.5 -> 1000
        {ZEF_EFF_CHANNELS | ZEF_EFF_RATE | ZEF_EFF_MULTICHANNEL,
         {8000, 2, 16, 1000, nullptr},
         {1, 16000, 0, 0},
         {16000, 1, 32, 1000, nullptr}},
        {ZEF_EFF_CHANNELS | ZEF_EFF_RATE | ZEF_EFF_MULTICHANNEL,
         {8000, 2, 16, ZEF_UNKNOWN_LEN, nullptr},
         {1, 16000, 0, 0},
         {16000, 1, 32, ZEF_UNKNOWN_LEN, nullptr}},
        // integer division first: 1001 / 2 x 3
        {ZEF_EFF_CHANNELS | ZEF_EFF_MULTICHANNEL,
         {8000, 2, 16, 1001, nullptr},
         {3, 0, 0, 0},
         {8000, 3, 32, 1500, nullptr}},
        // 10 / 3 x 2 + 0.5 = 7.17 -> 7
        {ZEF_EFF_RATE, {3, 1, 8, 10, nullptr}, {0, 2, 0, 0}, {2, 1, 32, 7, nullptr}},
        {ZEF_EFF_KEEPS_VALUES, {44100, 2, 24, 88200, nullptr}, {}, {44100, 2, 24, 88200, nullptr}},
        {ZEF_EFF_PRECISION,
         {44100, 2, 24, 88200, nullptr},
         {0, 0, 16, 0},
         {44100, 2, 16, 88200, nullptr}},
        {ZEF_EFF_LENGTH | ZEF_EFF_RATE,
         {44100, 1, 16, 1000, nullptr},
         {0, 22050, 0, 77},
         {22050, 1, 32, 77, nullptr}},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags));
        // Built anew for each row, because the flags are part of the handler.
        zef_effect_handler_t const shaper = {.name = "shape",
                                             .flags = c.flags,
                                             .start = shaper_start,
                                             .priv_size = sizeof(shaper_priv)};
        chain_holder h;
        h.signal = c.in;
        ASSERT_EQ(h.add(shaper, [&](void *priv) { *static_cast<shaper_priv *>(priv) = c.chosen; }),
                  ZEF_SUCCESS);
        // zef_add_effect has replaced the input signal by the output signal of the effect, so
        // these lines compare the output.
        EXPECT_EQ(h.signal.rate, c.expected.rate);
        EXPECT_EQ(h.signal.channels, c.expected.channels);
        EXPECT_EQ(h.signal.precision, c.expected.precision);
        EXPECT_EQ(h.signal.length, c.expected.length);
    }
}

// ---- Ending a run ---------------------------------------------------------

// Passes at most `left` samples, then wants no more input (like a trim).
struct take_priv {
    // Counts samples over all channels and should be a multiple of the channel count, since the
    // copy is cut exactly here.
    size_t left;
    size_t flows_after_end;
};
// Reports the end in the same call that delivers the last samples, so the engine has to use the
// output of a call that returns ZEF_EOF.
int take_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
              size_t *osamp) noexcept
{
    auto *p = static_cast<take_priv *>(effp->priv);
    // The effect has already said it is finished. A call that arrives here is recorded, so the
    // test can show that there was none.
    if (!p->left) {
        ++p->flows_after_end;
        *isamp = *osamp = 0;
        return ZEF_EOF;
    }
    size_t const ch = effp->in_signal.channels;
    size_t const n = std::min({*isamp, *osamp / ch * ch, p->left});
    std::copy_n(ibuf, n, obuf);
    *isamp = *osamp = n;
    p->left -= n;
    return p->left ? ZEF_SUCCESS : ZEF_EOF;
}
zef_effect_handler_t const take_handler = {
    .name = "take",
    .flags = ZEF_EFF_MULTICHANNEL,
    .flow = take_flow,
    .priv_size = sizeof(take_priv),
};

// The 40 samples of the limit are 20 of the 100 frames. The tail effect behind it must still be
// drained, although the source has more to give.
TEST_F(EngineTest, EffectEndingEarlyIsDrainedAndEndsTheRun)
{
    set_bufsiz(16);
    source_state src;
    src.data = tagged_signal(100, 2);
    src.chunk_frames = 3;
    sink_state sink;
    tail_state tail;
    chain_holder h;
    h.signal = {8000, 2, 16, src.data.size(), nullptr};
    ASSERT_EQ(h.add_with_state(source_handler, &src), ZEF_SUCCESS);
    ASSERT_EQ(h.add(take_handler,
                    [](void *priv) {
                        *static_cast<take_priv *>(priv) = {40, 0};
                    }),
              ZEF_SUCCESS);
    ASSERT_EQ(h.add(tail_handler,
                    [&](void *priv) {
                        *static_cast<tail_priv *>(priv) = {&tail, 5, 2, 0};
                    }),
              ZEF_SUCCESS);
    ASSERT_EQ(h.add_with_state(sink_handler, &sink), ZEF_SUCCESS);

    // An effect ending the run gives ZEF_EOF even though the effects behind it were drained
    // properly.
    EXPECT_EQ(zef_flow_effects(h.chain, nullptr, nullptr), ZEF_EOF);
    std::vector<zef_sample_t> expected(src.data.begin(), src.data.begin() + 40);
    expected = model(expected, {kind::tail}, 2, 5);
    EXPECT_EQ(sink.got, expected);
    // Read while the holder still keeps the chain, since the private area goes away with it.
    auto *take = static_cast<take_priv *>(h.chain->effects[1]->priv);
    EXPECT_EQ(take->flows_after_end, 0u);
    EXPECT_LT(src.pos, src.data.size()); // the source was abandoned
}

// With 10 samples per step the sink has 10, 20 and then 30, and the third passes its limit of 25.
// The source must not be drained a fourth time.
TEST_F(EngineTest, SinkEndingStopsTheRunAtOnce)
{
    set_bufsiz(10);
    source_state src;
    src.data = tagged_signal(100, 1);
    sink_state sink;
    sink.stop_after = 25;
    chain_holder h;
    h.signal = {8000, 1, 16, 0, nullptr};
    ASSERT_EQ(h.add_with_state(source_handler, &src), ZEF_SUCCESS);
    ASSERT_EQ(h.add_with_state(sink_handler, &sink), ZEF_SUCCESS);
    EXPECT_EQ(zef_flow_effects(h.chain, nullptr, nullptr), ZEF_EOF);
    EXPECT_EQ(sink.got.size(), 30u);
    EXPECT_EQ(src.drains, 3u);
}

// Records the order of drain calls.
std::vector<std::string> g_order;
// Gives no output, so each drain is finished after one call. The handlers using it have no private
// area, which is why the order goes into a global list.
int ordered_drain(zef_effect_t *effp, zef_sample_t *, size_t *osamp) noexcept
{
    g_order.push_back(effp->handler.name);
    *osamp = 0;
    return ZEF_EOF;
}

TEST_F(EngineTest, EmptySourceDrainsEveryEffectInOrder)
{
    // The list is global, so entries from an earlier use have to be removed.
    g_order.clear();
    zef_effect_handler_t const a = {
        .name = "a", .flags = ZEF_EFF_MULTICHANNEL, .drain = ordered_drain};
    zef_effect_handler_t const b = {.name = "b", .drain = ordered_drain};
    zef_effect_handler_t const c = {.name = "c", .drain = ordered_drain};
    chain_holder h;
    h.signal = {8000, 2, 16, 0, nullptr};
    ASSERT_EQ(h.add(a), ZEF_SUCCESS);
    ASSERT_EQ(h.add(b), ZEF_SUCCESS);
    ASSERT_EQ(h.add(c), ZEF_SUCCESS);
    // With nothing from the source, each later effect still gets its drain call, as it could hold
    // a tail of its own.
    EXPECT_EQ(zef_flow_effects(h.chain, nullptr, nullptr), ZEF_SUCCESS);
    // b and c run as two instances each, both drained in one step
    EXPECT_EQ(g_order, (std::vector<std::string>{"a", "b", "b", "c", "c"}));
    EXPECT_EQ(zef_effects_clips(h.chain), 0u);
}

struct stopper {
    // stop_at has no default and must be set before the run; the count includes the call that
    // stops it.
    size_t calls = 0, stop_at;
    bool saw_all_done = false;
};
int stop_callback(bool all_done, void *data)
{
    auto *s = static_cast<stopper *>(data);
    // Keeps the flag once it was seen, so a single call with all_done set is enough to show up
    // later.
    s->saw_all_done |= all_done;
    return ++s->calls == s->stop_at ? ZEF_EOF : ZEF_SUCCESS;
}

// Stops a run after each of the first 60 steps and lets a second run finish it, partly with
// another buffer size. The output of both runs together must be the full signal, unless the engine
// warns that it dropped samples.
TEST_F(EngineTest, CallbackStopsARunAndALaterRunContinues)
{
    // (buffer size of the first run, of the second run)
    struct {
        size_t first, second;
    } const cases[] = {{7, 7}, {7, 64}, {64, 12}, {9, 3}};
    std::string const dropped_text = "buffer size insufficient; buffered samples were dropped";
    for (auto const &c : cases) {
        size_t held_for_instances = 0; // stops with samples waiting for per-channel effects
        for (size_t stop_at = 1; stop_at <= 60; ++stop_at) {
            SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second) +
                         ", stopped after step " + std::to_string(stop_at));
            g_messages.clear();
            set_bufsiz(c.first);
            source_state src;
            src.data = tagged_signal(200, 3);
            // 200 frames at 2 per drain take the source 100 drains, which leaves work to do after
            // the last stop tested.
            src.chunk_frames = 2;
            sink_state sink;
            recorder_state rec;
            chain_holder h;
            h.signal = {8000, 3, 16, 0, nullptr};
            ASSERT_EQ(h.add_with_state(source_handler, &src), ZEF_SUCCESS);
            ASSERT_EQ(h.add(doubler_multi_handler), ZEF_SUCCESS);
            ASSERT_EQ(h.add_with_state(recorder_handler, &rec), ZEF_SUCCESS);
            ASSERT_EQ(h.add(doubler_handler), ZEF_SUCCESS);
            ASSERT_EQ(h.add_with_state(sink_handler, &sink), ZEF_SUCCESS);

            stopper s;
            s.stop_at = stop_at;
            ASSERT_EQ(zef_flow_effects(h.chain, stop_callback, &s), ZEF_EOF);
            EXPECT_EQ(s.calls, stop_at);
            // A run that was cut short must not have reported itself as complete.
            EXPECT_FALSE(s.saw_all_done);
            // The buffer for interleaving must be gone after a stopped run too, so that the next
            // run can set it up for its own size.
            EXPECT_EQ(h.chain->interleave_buf, nullptr);
            // Adds 1 if output of the first doubler or of the recorder was still waiting. Both
            // feed an effect that runs per channel, so these samples lie in separate sections.
            held_for_instances += h.chain->effects[1]->out_end > h.chain->effects[1]->out_start ||
                                  h.chain->effects[2]->out_end > h.chain->effects[2]->out_start;

            set_bufsiz(c.second);
            // Continues from the source position and the buffers the first run left; nothing is
            // rewound.
            EXPECT_EQ(zef_flow_effects(h.chain, nullptr, nullptr), ZEF_SUCCESS);
            EXPECT_EQ(rec.wrong_channel, 0u);
            bool const warned =
                std::any_of(g_messages.begin(), g_messages.end(),
                            [&](message const &m) { return m.text == dropped_text; });
            // Both doublers are modelled by the same kind, as the multi-channel one gives the same
            // samples: each frame appears four times.
            auto const expected = model(src.data, {kind::doubler, kind::doubler}, 3, 0);
            if (warned) {
                // Dropping is accepted just when the buffer shrank, and then the output must
                // really be shorter. The pairs {7, 7} and {7, 64} therefore have to deliver
                // everything.
                EXPECT_LT(c.second, c.first);
                EXPECT_LT(sink.got.size(), expected.size());
            } else {
                EXPECT_EQ(sink.got, expected);
            }
        }
        // Makes sure that enough of the 60 stops hit the difficult state; otherwise the comparison
        // above could pass without testing it.
        EXPECT_GT(held_for_instances, 5u);
    }
}

TEST_F(EngineTest, DeletionReportsPendingOutputAndClips)
{
    set_bufsiz(12);
    source_state src;
    src.data = tagged_signal(60, 2);
    // 6 stereo frames are 12 samples, so a single drain fills the buffer completely.
    src.chunk_frames = 6;
    sink_state sink;
    chain_holder h;
    h.signal = {8000, 2, 16, 0, nullptr};
    ASSERT_EQ(h.add_with_state(source_handler, &src), ZEF_SUCCESS);
    ASSERT_EQ(h.add(doubler_handler), ZEF_SUCCESS);
    ASSERT_EQ(h.add_with_state(sink_handler, &sink), ZEF_SUCCESS);
    stopper s;
    s.stop_at = 3; // sink and doubler were called with nothing, then the source drained
    EXPECT_EQ(zef_flow_effects(h.chain, stop_callback, &s), ZEF_EOF);
    zef_effect_t *source = h.chain->effects[0];
    ASSERT_EQ(source->out_end - source->out_start, 12u);

    // Set by hand to see that the count of an effect is the sum over its instances, 3 + 4 = 7.
    h.chain->effects[1][0].clips = 3;
    h.chain->effects[1][1].clips = 4;
    EXPECT_EQ(zef_effects_clips(h.chain), 7u);
    h.chain->effects[0]->clips = 100; // the ends are not counted
    h.chain->effects[2]->clips = 100;
    EXPECT_EQ(zef_effects_clips(h.chain), 7u);
    // Cleared so that the deletion below does not find clips on the two ends.
    h.chain->effects[0]->clips = 0;
    h.chain->effects[2]->clips = 0;

    zef_delete_effects(h.chain);
    EXPECT_TRUE(has_message(2, "dbl", "dbl clipped 7 samples; decrease volume?"));
    // The message counts per channel: 12 waiting samples of 2 channels are reported as 6.
    EXPECT_TRUE(has_message(4, "src", "output buffer still held 6 samples; dropped."));
    EXPECT_EQ(h.chain->length, 0u);
}

// ---- Misbehaving effects --------------------------------------------------

// mode: what the effect gets wrong
enum liar_mode {
    claims_more_out,
    claims_more_in,
    partial_frame,
    instances_disagree,
    drains_more,
    drains_disagree,
    drains_partial_frame
};
// Copies correctly first and then changes just the reported counts. The effect writes nothing
// outside its buffers, so the test concerns what the engine does with false numbers.
int liar_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
              size_t *osamp) noexcept
{
    auto const mode = *static_cast<liar_mode *>(effp->priv);
    zfi_flow_copy(effp, ibuf, obuf, isamp, osamp);
    // Nothing moved, so there is nothing to falsify; taking 1 from a count of 0 would wrap around.
    if (!*isamp)
        return ZEF_SUCCESS;
    switch (mode) {
    case claims_more_out:
        *osamp += 1000;
        break;
    case claims_more_in:
        *isamp += 1000;
        break;
    // One sample less breaks up a stereo frame: 10 samples reported as 9.
    case partial_frame:
        *isamp -= 1, *osamp -= 1;
        break;
    // Only the second instance reports less, so the two channels no longer agree.
    case instances_disagree:
        if (effp->flow == 1)
            *isamp -= 1, *osamp -= 1;
        break;
    default:
        break;
    }
    return ZEF_SUCCESS;
}
int liar_drain(zef_effect_t *effp, zef_sample_t *, size_t *osamp) noexcept
{
    auto const mode = *static_cast<liar_mode *>(effp->priv);
    // Remembered before the count is set to 0, as drains_more has to exceed the room that was
    // offered.
    size_t const room = *osamp;
    *osamp = 0;
    if (mode == drains_more)
        *osamp = room + 1;
    else if (mode == drains_disagree && effp->flow == 1 && room)
        *osamp = 1;
    else if (mode == drains_partial_frame && room)
        *osamp = 1; // half a stereo frame
    return ZEF_SUCCESS;
}

// Checks the message, the result of the run and that no false count reached a buffer. A false
// count in flow ends the run with ZEF_EOF, while one in drain ends only that effect and the run
// still succeeds.
TEST_F(EngineTest, MisbehavingEffectsFailWithoutOverrun)
{
    struct {
        liar_mode mode;
        bool multichannel;
        char const *text;
        int result;
    } const cases[] = {
        {claims_more_out, true, "flowed more samples than offered!", ZEF_EOF},
        {claims_more_out, false, "flowed more samples than offered!", ZEF_EOF},
        {claims_more_in, true, "flowed more samples than offered!", ZEF_EOF},
        {claims_more_in, false, "flowed more samples than offered!", ZEF_EOF},
        {partial_frame, true, "multi-channel effect flowed asymmetrically!", ZEF_EOF},
        {instances_disagree, false, "flowed asymmetrically!", ZEF_EOF},
        // a failed drain ends that effect only
        {drains_more, true, "drained more samples than offered!", ZEF_SUCCESS},
        {drains_more, false, "drained more samples than offered!", ZEF_SUCCESS},
        {drains_disagree, false, "drained asymmetrically!", ZEF_SUCCESS},
        {drains_partial_frame, true, "multi-channel effect drained asymmetrically!", ZEF_SUCCESS},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.multichannel ? " (multi)" : ""));
        g_messages.clear();
        set_bufsiz(10);
        zef_effect_handler_t const liar = {
            .name = "liar",
            .flags = c.multichannel ? unsigned(ZEF_EFF_MULTICHANNEL) : 0u,
            .flow = liar_flow,
            .drain = liar_drain,
            .priv_size = sizeof(liar_mode),
        };
        source_state src;
        src.data = tagged_signal(30, 2);
        sink_state sink;
        chain_holder h;
        h.signal = {8000, 2, 16, 0, nullptr};
        ASSERT_EQ(h.add_with_state(source_handler, &src), ZEF_SUCCESS);
        ASSERT_EQ(h.add(liar, [&](void *priv) { *static_cast<liar_mode *>(priv) = c.mode; }),
                  ZEF_SUCCESS);
        ASSERT_EQ(h.add_with_state(sink_handler, &sink), ZEF_SUCCESS);
        EXPECT_EQ(zef_flow_effects(h.chain, nullptr, nullptr), c.result);
        EXPECT_TRUE(has_message(1, "liar", c.text)) << all_messages();
        // The sink must not have received more than the source held, as it would if the extra 1000
        // samples were believed.
        EXPECT_LE(sink.got.size(), src.data.size());
        // No effect may have output marked beyond the 10 samples of its buffer.
        for (size_t i = 0; i < h.chain->length; ++i)
            EXPECT_LE(h.chain->effects[i]->out_end, 10u);
    }
}

// Three channels need 3 samples per frame, so a buffer of 2 cannot move anything; a buffer of 0
// cannot even hold a mono frame. The check is needed both when adding and when running.
TEST_F(EngineTest, BufferSmallerThanAFrameFails)
{
    struct {
        size_t bufsiz;
        unsigned channels;
        char const *text;
    } const cases[] = {
        {2, 3, "buffer size 2 is smaller than a frame (3 channels)"},
        {0, 1, "buffer size 0 is smaller than a frame (1 channels)"},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(c.text);
        // Adding an effect is refused at once, before any instance per
        // channel is made.
        {
            set_bufsiz(c.bufsiz);
            chain_holder h;
            h.signal = {8000, c.channels, 16, 0, nullptr};
            source_state src;
            src.data = tagged_signal(10, c.channels);
            EXPECT_EQ(h.add_with_state(source_handler, &src), ZEF_EOF);
            EXPECT_TRUE(has_message(1, "effects", c.text)) << all_messages();
            EXPECT_EQ(h.chain->length, 0u);
        }
        // A buffer made smaller after the chain was built: the flow refuses.
        set_bufsiz(8192);
        source_state src;
        src.data = tagged_signal(10, c.channels);
        sink_state sink;
        chain_holder h;
        h.signal = {8000, c.channels, 16, 0, nullptr};
        ASSERT_EQ(h.add_with_state(source_handler, &src), ZEF_SUCCESS);
        ASSERT_EQ(h.add(doubler_handler), ZEF_SUCCESS);
        ASSERT_EQ(h.add_with_state(sink_handler, &sink), ZEF_SUCCESS);
        // Shrinks the buffer between building and running, which the check made while adding
        // cannot notice.
        set_bufsiz(c.bufsiz);
        EXPECT_EQ(zef_flow_effects(h.chain, nullptr, nullptr), ZEF_EOF);
        EXPECT_TRUE(has_message(1, "effects", c.text)) << all_messages();
        // The refusal has to come before any effect is called, so that no samples are taken from
        // the source and lost.
        EXPECT_EQ(src.drains, 0u);
    }
}

// ---- Registry, options, pop and push --------------------------------------

TEST_F(EngineTest, EffectsAreFoundIgnoringCase)
{
    for (char const *name : {"input", "INPUT", "Output"})
        EXPECT_NE(zef_find_effect(name), nullptr) << name;
    // A beginning of a name is no match, and neither is the empty string.
    EXPECT_EQ(zef_find_effect("inpu"), nullptr);
    EXPECT_EQ(zef_find_effect(""), nullptr);
    // The handler found carries the registered spelling, not the one asked for.
    EXPECT_STREQ(zef_find_effect("OUTPUT")->name, "output");
}

TEST_F(EngineTest, DefaultOperations)
{
    // Names no operations at all, so the calls below reach the defaults the engine puts in.
    zef_effect_handler_t const bare = {.name = "bare", .usage = "[-x]"};
    zef_effect_handler_t const plain = {.name = "plain"};
    char arg[] = "1";
    char *argv[] = {arg};
    zef_effect_t *e1 = zef_create_effect(&bare);
    EXPECT_EQ(zef_effect_options(e1, 0, nullptr), ZEF_SUCCESS);
    EXPECT_EQ(zef_effect_options(e1, 1, argv), ZEF_EOF);
    EXPECT_TRUE(has_message(1, "bare", "usage: [-x]"));
    zef_effect_t *e2 = zef_create_effect(&plain);
    EXPECT_EQ(zef_effect_options(e2, 1, argv), ZEF_EOF);
    EXPECT_TRUE(has_message(1, "plain", "this effect takes no parameters"));

    zef_sample_t in[5] = {1, 2, 3, 4, 5}, out[5] = {};
    // Five samples offered and room for three: the default flow moves three and reports that count
    // for both sides, leaving out[3] at 0.
    size_t isamp = 5, osamp = 3;
    EXPECT_EQ(e1->handler.flow(e1, in, out, &isamp, &osamp), ZEF_SUCCESS);
    EXPECT_EQ(isamp, 3u);
    EXPECT_EQ(osamp, 3u);
    EXPECT_EQ(out[2], 3);
    EXPECT_EQ(out[3], 0);
    // osamp is still 3 from the flow call, so the 0 afterwards was written by the default drain.
    EXPECT_EQ(e1->handler.drain(e1, out, &osamp), ZEF_EOF);
    EXPECT_EQ(osamp, 0u);
    EXPECT_EQ(e1->global_info, zef_get_effects_globals());
    // These effects were not added to a chain, so the private area and the record both have to be
    // released here.
    for (zef_effect_t *e : {e1, e2}) {
        zfi_free(e->priv);
        zfi_free(e);
    }
}

TEST_F(EngineTest, PopAndPushKeepAnEffectForReuse)
{
    chain_holder h;
    h.signal = {8000, 1, 16, 0, nullptr};
    EXPECT_EQ(zef_pop_effect_last(h.chain), nullptr);
    // The table grows from 8 to 16 and then to 24 entries, as 20 effects do not fit in 16.
    for (int i = 0; i < 20; ++i) // grows the table past its first 8 entries twice
        ASSERT_EQ(h.add(doubler_multi_handler), ZEF_SUCCESS);
    EXPECT_TRUE(
        has_message(4, "effects", "zef_add_effect: extending effects table, new size = 24"));
    // The popped effect leaves the chain without being deleted and belongs to the test until it is
    // pushed back.
    zef_effect_t *last = zef_pop_effect_last(h.chain);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(h.chain->length, 19u);
    zef_delete_effect_last(h.chain);
    EXPECT_EQ(h.chain->length, 18u);
    // 18 + 6 = 24 fills the table exactly, so the push that follows has to extend it to 32 by
    // itself.
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(h.add(doubler_multi_handler), ZEF_SUCCESS);
    zef_push_effect_last(h.chain, last);
    EXPECT_TRUE(
        has_message(4, "effects", "zef_push_effect_last: extending effects table, new size = 32"));
    EXPECT_EQ(h.chain->length, 25u);
    // The same pointer comes back, so the effect was put in place and not copied; the chain
    // releases it again from now on.
    EXPECT_EQ(h.chain->effects[24], last);
}

// ---- The library's input and output effects ------------------------------

class StreamChainTest : public EngineTest {
  protected:
    // Creates a separate directory for each test, after the base class has set up messages and
    // globals.
    void SetUp() override
    {
        EngineTest::SetUp();
        char const *base = std::getenv("ZEF_TEST_TMP");
        // An empty variable is treated like one that is not set.
        std::string root = base && *base ? base : "/tmp";
        ::mkdir(root.c_str(), 0777);
        // mkdtemp replaces the X characters in place, so the name has to be a writable string and
        // is kept afterwards as the directory.
        std::string templ = root + "/effects.XXXXXX";
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override
    {
        std::filesystem::remove_all(dir_);
        EngineTest::TearDown();
    }
    std::string path(std::string const &name) const { return dir_ + "/" + name; }

    // Stereo 16-bit samples, written as a headerless little-endian file.
    std::vector<int16_t> write_s16(std::string const &name, size_t frames) const
    {
        std::vector<int16_t> v(frames * 2);
        // A fixed start value gives the same samples in each run, so a failure can be repeated.
        // The upper 16 bits of each step become the sample.
        uint32_t x = 12345;
        for (auto &s : v) {
            x = x * 1103515245u + 12345u;
            s = static_cast<int16_t>(x >> 16);
        }
        // The first frame holds both ends of the 16-bit range. The assignment needs at least one
        // frame.
        v[0] = -32768, v[1] = 32767;
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before the caller opens it.
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<char const *>(v.data()),
                   static_cast<std::streamsize>(v.size() * 2));
        return v;
    }

    // What libsndfile reads from a headerless 32-bit file.
    static std::vector<int32_t> read_s32_with_sndfile(std::string const &p, int channels)
    {
        // A headerless file says nothing about itself, so libsndfile needs rate, channels and
        // format before opening. Reading with another library checks the written bytes
        // independently of this one.
        SF_INFO info{};
        info.samplerate = 8000;
        info.channels = channels;
        info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_32 | SF_ENDIAN_LITTLE;
        SNDFILE *sf = sf_open(p.c_str(), SFM_READ, &info);
        EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
        if (!sf)
            return {};
        std::vector<int32_t> v(static_cast<size_t>(info.frames * channels));
        EXPECT_EQ(sf_read_int(sf, v.data(), static_cast<sf_count_t>(v.size())),
                  static_cast<sf_count_t>(v.size()));
        sf_close(sf);
        return v;
    }

    std::string dir_;
};

// Adds a library stream effect; false if its options or its start failed.
bool add_stream_effect(zef_effects_chain_t *chain, char const *name, zef_format_t *ft,
                       zef_signalinfo_t *signal, zef_signalinfo_t const *out)
{
    zef_effect_t *effp = zef_create_effect(zef_find_effect(name));
    // The option is the stream pointer itself passed through the char * type, not a text. Without
    // a stream the count is 0, which lets a test leave the argument out.
    char *args[] = {reinterpret_cast<char *>(ft)};
    bool ok = zef_effect_options(effp, ft ? 1 : 0, args) == ZEF_SUCCESS;
    // If the options fail, the chain never saw the effect and its private area must be freed here.
    // Once zef_add_effect was called, only the record is left to the caller.
    if (ok)
        ok = zef_add_effect(chain, effp, signal, out) == ZEF_SUCCESS;
    else
        zfi_free(effp->priv);
    zfi_free(effp);
    return ok;
}

TEST_F(StreamChainTest, InputToOutputCopiesEverySample)
{
    // 7 samples hold three stereo frames and a spare place. 8192 is just less than the 4099 * 2 =
    // 8198 samples of the file, so even the large buffer needs a second round.
    for (size_t bufsiz : {size_t{7}, size_t{8192}}) {
        SCOPED_TRACE("bufsiz " + std::to_string(bufsiz));
        set_bufsiz(bufsiz);
        auto const x = write_s16("in.s16", 4099);
        zef_signalinfo_t given{8000, 2, 0, 0, nullptr};
        zef_format_t *in = zef_open_read(path("in.s16").c_str(), &given, nullptr, nullptr);
        ASSERT_NE(in, nullptr) << all_messages();
        zef_format_t *out = zef_open_write(path("out.s32").c_str(), &in->signal, nullptr, nullptr,
                                           nullptr, nullptr);
        ASSERT_NE(out, nullptr) << all_messages();
        zef_effects_chain_t *chain = zef_create_effects_chain(&in->encoding, &out->encoding);
        // A copy, so that the chain's updates do not change the signal stored in the input stream.
        zef_signalinfo_t signal = in->signal;
        ASSERT_TRUE(add_stream_effect(chain, "input", in, &signal, &in->signal));
        ASSERT_TRUE(add_stream_effect(chain, "output", out, &signal, &out->signal));
        EXPECT_EQ(zef_flow_effects(chain, nullptr, nullptr), ZEF_SUCCESS);
        EXPECT_EQ(zef_effects_clips(chain), 0u);
        // The chain goes first because its effects still refer to the streams; the output is then
        // closed before its file is read back.
        zef_delete_effects_chain(chain);
        EXPECT_EQ(zef_close(in), ZEF_SUCCESS);
        EXPECT_EQ(zef_close(out), ZEF_SUCCESS);

        auto const y = read_s32_with_sndfile(path("out.s32"), 2);
        ASSERT_EQ(y.size(), x.size());
        // A 16-bit sample must end up in the upper half of the 32-bit one: 1 becomes 65536 and
        // -32768 the lowest 32-bit value. The shift is done unsigned, as shifting a negative
        // number left is not defined in older C++ standards.
        for (size_t i = 0; i < x.size(); ++i)
            ASSERT_EQ(y[i], int32_t(uint32_t(int32_t(x[i])) << 16)) << "sample " << i;
    }
}

TEST_F(StreamChainTest, ChainCopyExample)
{
    std::string const program = ZEF_TEST_BINARY_DIR "/chain_copy";
    // The example program is optional, so its absence skips the test instead of failing it.
    if (::access(program.c_str(), X_OK))
        GTEST_SKIP() << "chain_copy is not built";
    auto const x = write_s16("in.s16", 1001);
    std::string const cmd =
        program + " " + path("in.s16") + " " + path("out.s32") + " 8000 2 2>" + path("err");
    // The program must exit with 0 here; further down a call without arguments must give 1 and a
    // missing input file 2.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    auto const y = read_s32_with_sndfile(path("out.s32"), 2);
    ASSERT_EQ(y.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(y[i], int32_t(uint32_t(int32_t(x[i])) << 16)) << "sample " << i;
    // usage error and an unreadable input
    EXPECT_EQ(WEXITSTATUS(std::system((program + " 2>/dev/null").c_str())), 1);
    EXPECT_EQ(WEXITSTATUS(std::system(
                  (program + " " + path("none.s16") + " " + path("o.s16") + " 8000 1 2>/dev/null")
                      .c_str())),
              2);
}

TEST_F(StreamChainTest, StreamEffectsCheckTheirArgument)
{
    write_s16("in.s16", 10);
    zef_signalinfo_t given{8000, 2, 0, 0, nullptr};
    zef_format_t *in = zef_open_read(path("in.s16").c_str(), &given, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    zef_format_t *out =
        zef_open_write(path("out.s16").c_str(), &in->signal, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(out, nullptr);
    zef_effects_chain_t *chain = zef_create_effects_chain(nullptr, nullptr);
    zef_signalinfo_t signal = in->signal;
    // Each stream effect is offered a stream opened for the wrong direction, and then none at all.
    // The three refusals must leave the chain empty.
    EXPECT_FALSE(add_stream_effect(chain, "input", out, &signal, &in->signal));
    EXPECT_FALSE(add_stream_effect(chain, "output", in, &signal, &in->signal));
    EXPECT_FALSE(add_stream_effect(chain, "input", nullptr, &signal, &in->signal));
    EXPECT_EQ(chain->length, 0u);
    EXPECT_NE(zef_find_effect("input")->flags & ZEF_EFF_INTERNAL, 0u);
    zef_delete_effects_chain(chain);
    zef_close(in);
    zef_close(out);
}

TEST_F(StreamChainTest, ShortWriteEndsTheRun)
{
    if (::access("/dev/full", W_OK))
        GTEST_SKIP() << "no /dev/full";
    // The file has 400000 samples, more than six buffers of this size, so a write can fail while
    // much input is still unread.
    set_bufsiz(65536);
    write_s16("in.s16", 200000);
    zef_signalinfo_t given{8000, 2, 0, 0, nullptr};
    zef_format_t *in = zef_open_read(path("in.s16").c_str(), &given, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    // The path has no extension to tell the format, so the type is named explicitly. Opening the
    // device succeeds; it is the writing that fails for lack of space.
    zef_format_t *out = zef_open_write("/dev/full", &in->signal, nullptr, "s16", nullptr, nullptr);
    ASSERT_NE(out, nullptr) << all_messages();
    zef_effects_chain_t *chain = zef_create_effects_chain(nullptr, nullptr);
    zef_signalinfo_t signal = in->signal;
    ASSERT_TRUE(add_stream_effect(chain, "input", in, &signal, &in->signal));
    ASSERT_TRUE(add_stream_effect(chain, "output", out, &signal, &out->signal));
    // The failed write in the last effect must end the run like any other sink that stops.
    EXPECT_EQ(zef_flow_effects(chain, nullptr, nullptr), ZEF_EOF);
    EXPECT_NE(out->error_code, 0);
    // The message joins the file name and the stream's own error text, so the text is taken from
    // the stream and not written out here.
    EXPECT_TRUE(has_message(1, "output", std::string("/dev/full: ") + out->error_text))
        << all_messages();
    EXPECT_LT(in->olength, 400000u); // reading stopped with the failed write
    zef_delete_effects_chain(chain);
    zef_close(in);
    zef_close(out);
}

} // namespace
