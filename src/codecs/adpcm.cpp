// adpcm.cpp: MS ADPCM and IMA ADPCM block codecs and the streaming nibble
// codec (OKI/Dialogic, IMA, Creative) with its stream layer.
#include "adpcm.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

// Converts between 16-bit samples and 4-bit or smaller codes in two ways. The block codecs restart
// from a per-channel header in each block, and their encoders try several starting states, keep
// the one with the least rms error and then code the block for real. The streaming codec has no
// headers and carries its predictor from code to code, so it must be started, then read or written
// in order, then stopped. All encoders predict from the reconstructed value, not the input, so
// that they stay in step with the decoder. The coefficient pairs here are scaled by 256.
int16_t const zfi_ms_adpcm_i_coef[7][2] = {
    {256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232},
};

namespace {

// Step multipliers scaled by 256, indexed by the raw nibble, so entries 8 to 15 belong to codes -8
// to -1. Small codes shrink the step to about 0.9 of its size and code -8 triples it.
int const ms_adaptation[16] = {230, 230, 230, 230, 307, 409, 512, 614,
                               768, 614, 512, 409, 307, 230, 230, 230};

// A step larger than this cannot come from 16-bit audio; crafted blocks would
// otherwise grow it without bound.
constexpr int64_t ms_step_cap = 1 << 24;

int16_t clamp16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -0x8000, 0x7FFF)); }

// The cast restores the sign: bytes FF FF give -1, not 65535.
int16_t get_le16(uint8_t const *p) { return static_cast<int16_t>(p[0] | p[1] << 8); }
void put_le16(uint8_t *p, int v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Decoder state of one channel within a block. The two previous samples are not kept here, since
// they are read back from the output.
struct ms_channel {
    int64_t step;
    int64_t coef0, coef1;
};

// A step of 100 becomes 89 after code 0 and 239 after code 7. The floor of 16 matters because the
// truncating shift would otherwise let a small step sink to zero and stay there.
int64_t ms_next_step(int64_t step, unsigned code)
{
    return std::clamp<int64_t>((step * ms_adaptation[code]) >> 8, 16, ms_step_cap);
}

// Rebuilds one sample from its code, where sample1 is the more recent of the two before it.
int16_t ms_decode(unsigned code, ms_channel &c, int16_t sample1, int16_t sample2)
{
    // The code is scaled by the step in force before adaptation, so the old value is saved before
    // the update.
    int64_t const step = c.step;
    c.step = ms_next_step(step, code);
    int64_t const prediction = (sample1 * c.coef0 + sample2 * c.coef1) >> 8;
    // Turns the nibble into a signed number by taking off 16 when bit 3 is set: 7 stays 7 and 9
    // becomes -7.
    int64_t const signed_code = static_cast<int64_t>(code) - ((code & 8) << 1);
    return clamp16(signed_code * step + prediction);
}

// One trial (or, with obuff, the real) coding of channel ch of a block.
// Returns the rms error; *iostep is the starting step in, the final out.
int ms_mash_s(unsigned ch, unsigned chans, int const v[2], int16_t const coef[2],
              int16_t const *ibuff, int n, int *iostep, uint8_t *obuff)
{
    int16_t const *ip = ibuff + ch;
    int16_t const *const itop = ibuff + static_cast<size_t>(n) * chans;
    int v0 = v[0], v1 = v[1];
    // v1 stands for the first sample of the block and v0 for the second. The header holds both in
    // full, so they add no error when v is taken from the input itself.
    int64_t d = *ip - v1;
    ip += chans;
    double d2 = static_cast<double>(d * d);
    d = *ip - v0;
    ip += chans;
    d2 += static_cast<double>(d * d);

    int64_t step = *iostep;
    size_t ox = 0;
    if (obuff) {
        // Header fields are grouped by kind, not by channel. In stereo, bytes 0-1 hold the
        // coefficient indices, 2-5 the steps, 6-9 the second samples, 10-13 the first samples, and
        // the codes begin at 14.
        put_le16(obuff + chans + 2 * ch, static_cast<int>(step));
        put_le16(obuff + 3 * chans + 2 * ch, v0);
        put_le16(obuff + 5 * chans + 2 * ch, v1);
        // ox is a bit position in the code area. Channels take turns nibble by nibble, so each
        // starts 4 bits after the one before and advances by 4 * chans.
        ox = 4 * ch;
    }
    uint8_t *const op = obuff ? obuff + 7 * chans : nullptr;
    for (; ip < itop; ip += chans) {
        int64_t const vlin = (int64_t{v0} * coef[0] + int64_t{v1} * coef[1]) >> 8;
        int64_t const d3 = *ip - vlin;
        // Adding 8 steps moves the code range -8..7 up to 0..15, and the extra half step rounds to
        // nearest. With step 100 and a difference of 130, dp is 980, the comparisons give 9, and
        // taking off 8 leaves code 1.
        int64_t const dp = d3 + step * 8 + step / 2;
        // c = min(dp / step, 15) for positive dp, by comparisons
        int64_t c = 0;
        // A dp of zero or less keeps c at 0, which becomes -8, the lowest code.
        if (dp > 0) {
            c = dp >= 8 * step ? 8 : 0;
            for (int64_t k = 4; k; k >>= 1)
                if (dp >= (c + k) * step)
                    c += k;
        }
        c -= 8;
        v1 = v0;
        // The history takes the clamped reconstruction, the same value ms_decode will produce from
        // this code.
        v0 = clamp16(vlin + c * step);
        unsigned const nibble = static_cast<unsigned>(c) & 15;
        int64_t const e = *ip - v0;
        d2 += static_cast<double>(e * e);
        if (op) {
            // The first nibble of a byte goes in the high half. Nibbles are ORed in, so the code
            // area must be zero beforehand.
            op[ox >> 3] = static_cast<uint8_t>(op[ox >> 3] | ((ox & 4) ? nibble : nibble << 4));
            ox += 4 * chans;
            zfi::debug_more("adpcm", "%.1x", nibble);
        }
        step = ms_next_step(step, nibble);
    }
    if (op)
        zfi::debug_more("adpcm", "\n");
    d2 /= n;
    zfi::debug_more("adpcm", "ch%d: st %d->%d, d %.1f\n", ch, *iostep, static_cast<int>(step), d2);
    *iostep = static_cast<int>(step);
    return static_cast<int>(std::sqrt(d2));
}

// Tries each coefficient pair with two starting steps: the one carried in, and one moved a quarter
// of the way towards the step reached after a short run of n0 frames. From 100, with 200 reached,
// the second is 125. The winner is coded again with the output buffer, which leaves its final step
// in *st as the starting point for the next block.
void ms_mash_channel(unsigned ch, unsigned chans, int16_t const *ip, int n, int *st, uint8_t *obuff)
{
    int const n0 = std::min(n / 2, 32);
    if (*st < 16)
        *st = 16;
    int const v[2] = {ip[ch + chans], ip[ch]};
    int dmin = 0, kmin = 0, smin = 0;
    for (int k = 0; k < 7; ++k) {
        int const s0 = *st;
        // ms_mash_s overwrites its step argument with the final step, so each trial gets its own
        // copy.
        int ss = s0;
        int const d0 = ms_mash_s(ch, chans, v, zfi_ms_adpcm_i_coef[k], ip, n, &ss, nullptr);
        int s32 = s0;
        ms_mash_s(ch, chans, v, zfi_ms_adpcm_i_coef[k], ip, n0, &s32, nullptr);
        zfi::debug_more("adpcm", " s32 %d\n", s32);
        int const s1 = (3 * s0 + s32) / 4;
        ss = s1;
        int const d1 = ms_mash_s(ch, chans, v, zfi_ms_adpcm_i_coef[k], ip, n, &ss, nullptr);
        // The first pair is accepted unconditionally because dmin holds no real error yet. Later
        // pairs must be strictly better, so a tie keeps the lower index.
        if (!k || d0 < dmin || d1 < dmin) {
            kmin = k;
            if (d0 <= d1)
                dmin = d0, smin = s0;
            else
                dmin = d1, smin = s1;
        }
    }
    *st = smin;
    zfi::debug_more("adpcm", "kmin %d, smin %5d, ", kmin, smin);
    ms_mash_s(ch, chans, v, zfi_ms_adpcm_i_coef[kmin], ip, n, st, obuff);
    // ms_mash_s fills in the rest of the header but does not know the pair's index, so it is
    // stored here.
    obuff[ch] = static_cast<uint8_t>(kmin);
}

// ---- IMA ----

int const ima_steps[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// Highest valid index into ima_steps.
constexpr int ima_top = 88;

// Next step index for each current index and 3-bit code magnitude, with the limits already
// applied.
struct ima_adjust_table {
    uint8_t next[ima_top + 1][8];
};
constexpr ima_adjust_table make_ima_adjust()
{
    ima_adjust_table t{};
    for (int i = 0; i <= ima_top; ++i)
        for (int j = 0; j < 8; ++j) {
            // Magnitudes 0 to 3 lower the index by one, and 4 to 7 raise it by 2, 4, 6 or 8. Index
            // 87 with magnitude 5 would reach 91 and is held at 88.
            int const k = j < 4 ? std::max(i - 1, 0) : std::min(i + 2 * (j - 3), ima_top);
            t.next[i][j] = static_cast<uint8_t>(k);
        }
    return t;
}
// The state-adjust table is a compile-time constant, so filling it at run
// time is a no-op and reading it is safe from any thread.
constexpr ima_adjust_table ima_adjust = make_ima_adjust();

// Adds up step, step/2 and step/4 for the set bits of c, plus step/8, truncating at each shift.
// Step 7 with c = 5 gives 7 + 1 + 0 = 8, while a single multiplication, 7 * 11 / 8, would give 9.
// Encoder and decoder both call this, so their rounding agrees.
int ima_difference(int step, int c)
{
    int dp = 0;
    if (c & 4)
        dp += step;
    step >>= 1;
    if (c & 2)
        dp += step;
    step >>= 1;
    if (c & 1)
        dp += step;
    step >>= 1;
    return dp + step;
}

// Decodes one channel of a block into every o_inc-th element of op. After the 4-byte headers, the
// channels alternate in groups of 4 bytes, or 8 samples.
void ima_expand_s(unsigned ch, unsigned chans, uint8_t const *ibuff, int16_t *op, int n,
                  size_t o_inc)
{
    uint8_t const *ip = ibuff + 4 * ch;
    // Bytes of the other channels to skip after each group. In stereo, channel 0 reads bytes 8-11,
    // then 16-19.
    size_t const i_inc = 4 * (chans - 1);
    int val = get_le16(ip);
    int state = ip[2];
    // The index comes straight from the block and may be as high as 255, beyond the 89 table
    // entries, so a bad one is replaced before any lookup.
    if (state > ima_top) {
        zfi::warn("adpcm", "IMA_ADPCM block ch%d initial-state (%d) out of range", ch, state);
        state = 0;
    }
    ip += 4 + i_inc;
    // The header value is itself the first sample, so n samples need only n - 1 codes.
    if (n > 0)
        *op = static_cast<int16_t>(val);
    op += o_inc;
    for (int i = 1; i < n; ++i) {
        int cm;
        // The low nibble comes first, the reverse of the MS layout. The pointer moves on only
        // after the high nibble, and jumps past the other channels after every eighth code.
        if (i & 1) {
            cm = *ip & 0x0F;
        } else {
            cm = *ip++ >> 4;
            if ((i & 7) == 0)
                ip += i_inc;
        }
        int const step = ima_steps[state];
        int const c = cm & 7;
        state = ima_adjust.next[state][c];
        int const dp = ima_difference(step, c);
        val = cm & 8 ? std::max(val - dp, -0x8000) : std::min(val + dp, 0x7FFF);
        *op = static_cast<int16_t>(val);
        op += o_inc;
    }
}

// Codes one channel from the index in *iostate and returns the rms error. With a null obuff it is
// only a trial. In both cases *iostate ends as the final index.
int ima_mash_s(unsigned ch, unsigned chans, int v0, int16_t const *ibuff, int n, int *iostate,
               uint8_t *obuff)
{
    int16_t const *ip = ibuff + ch;
    int16_t const *const itop = ibuff + static_cast<size_t>(n) * chans;
    int64_t const e0 = *ip - v0;
    ip += chans;
    double d2 = static_cast<double>(e0 * e0);
    int val = v0;
    uint8_t *op = obuff;
    size_t o_inc = 0;
    if (op) {
        op += 4 * ch;
        o_inc = 4 * (chans - 1);
        put_le16(op, val);
        op[2] = static_cast<uint8_t>(*iostate);
        op[3] = 0;
        op += 4 + o_inc;
    }
    int state = *iostate;
    for (int i = 0; ip < itop; ip += chans) {
        int const d = *ip - val;
        int const step = ima_steps[state];
        // c = min(4 |d| / step, 7), by comparisons instead of a division
        int const a = std::abs(d) << 2;
        // For step 16 and a difference of 21, a is 84: it passes 64, fails 96 and passes 80, so c
        // is 5. The decoder then adds 16 + 4 + 2 = 22.
        int c = a >= 4 * step ? 4 : 0;
        if (a >= (c + 2) * step)
            c += 2;
        if (a >= (c + 1) * step)
            c += 1;
        state = ima_adjust.next[state][c];
        if (op) {
            int const cm = d < 0 ? c | 8 : c;
            // The low nibble is assigned and the high one ORed in afterwards, so the code area
            // needs no clearing first, and an odd last code leaves the high half zero.
            if (i & 1) {
                *op = static_cast<uint8_t>(*op | cm << 4);
                ++op;
                if (i == 7)
                    op += o_inc;
            } else {
                *op = static_cast<uint8_t>(cm);
            }
            i = (i + 1) & 7;
        }
        int const dp = ima_difference(step, c);
        val = d < 0 ? std::max(val - dp, -0x8000) : std::min(val + dp, 0x7FFF);
        int64_t const e = *ip - val;
        d2 += static_cast<double>(e * e);
    }
    d2 /= n;
    *iostate = state;
    return static_cast<int>(std::sqrt(d2));
}

// Trial codings of channel ch from the initial indices first .. first +
// count - 1 at once, with the same arithmetic as ima_mash_s. Trials from
// nearby indices soon reach the same value and index at the same sample;
// from there on they code alike, so the later one is dropped and finishes
// as the earlier one does, plus the difference of their errors so far.
// Squared errors are integers below 2^53: every sum is exact, and the
// results are those of the one-by-one trials.
void ima_trials(unsigned ch, unsigned chans, int16_t const *ibuff, int n, int first, int count,
                int *rms)
{
    constexpr int max = ima_top + 1;
    // val, state, id and d2 are indexed by slot and are packed as trials drop out. parent, offset
    // and total are indexed by candidate and keep their places.
    int val[max], state[max], id[max], parent[max];
    int64_t d2[max], offset[max], total[max];
    int const v0 = ibuff[ch];
    for (int k = 0; k < count; ++k) {
        val[k] = v0, state[k] = first + k, d2[k] = 0, id[k] = k;
        parent[k] = -1, offset[k] = 0;
    }
    int active = count;
    int16_t const *const itop = ibuff + static_cast<size_t>(n) * chans;
    unsigned done = 0;
    // Starts at the second sample because the first is stored exactly and adds no error.
    for (int16_t const *ip = ibuff + ch + chans; ip < itop; ip += chans) {
        int const s = *ip;
        for (int k = 0; k < active; ++k) {
            int const d = s - val[k];
            int const step = ima_steps[state[k]];
            int const a = std::abs(d) << 2;
            int c = a >= 4 * step ? 4 : 0;
            if (a >= (c + 2) * step)
                c += 2;
            if (a >= (c + 1) * step)
                c += 1;
            state[k] = ima_adjust.next[state[k]][c];
            int const dp = ima_difference(step, c);
            int const v = d < 0 ? std::max(val[k] - dp, -0x8000) : std::min(val[k] + dp, 0x7FFF);
            val[k] = v;
            int64_t const e = s - v;
            d2[k] += e * e;
        }
        // Comparing all pairs is costly, so it is done every eighth sample. A late discovery does
        // no harm, since trials that have met stay equal.
        if (active > 1 && ++done % 8 == 0) {
            for (int k = active - 1; k > 0; --k)
                for (int j = 0; j < k; ++j)
                    if (val[j] == val[k] && state[j] == state[k]) {
                        parent[id[k]] = id[j];
                        // May be negative. With errors so far of 900 for the dropped trial and 400
                        // for the kept one, the offset is 500, and a final total of 1000 makes
                        // 1500 for the dropped one.
                        offset[id[k]] = d2[k] - d2[j];
                        --active;
                        // The last live slot fills the gap. It needs no new comparison in this
                        // pass, because k runs downwards and that slot has already been checked
                        // against every lower one.
                        val[k] = val[active], state[k] = state[active], d2[k] = d2[active];
                        id[k] = id[active];
                        break;
                    }
        }
    }
    for (int k = 0; k < active; ++k)
        total[id[k]] = d2[k];
    // Parents were dropped later than their followers, or never: resolve
    // each candidate through its chain of parents.
    for (int k = 0; k < count; ++k) {
        int64_t sum = 0;
        int c = k;
        while (parent[c] >= 0)
            sum += offset[c], c = parent[c];
        rms[k] = static_cast<int>(std::sqrt(static_cast<double>(sum + total[c]) / n));
    }
}

// With a radius of zero the carried index is used as it is. Otherwise the search spreads out from
// it, below and above in turn, and each improvement centres a new window on the better index. The
// starting index must lie within 0..88, as it subscripts errs. The last pass writes the block and
// leaves its final index in *st for the next one.
void ima_mash_channel(unsigned ch, unsigned chans, int16_t const *ip, int n, int *st,
                      uint8_t *obuff, int radius)
{
    if (radius > 0) {
        // The errors of every candidate index, computed a window at a time.
        int errs[ima_top + 1];
        // An rms error cannot be negative, so -1 marks an index not yet tried.
        std::fill(std::begin(errs), std::end(errs), -1);
        // Finds each run of untried indices in the window and passes it to ima_trials as one
        // batch, so overlapping windows do not repeat work and neighbouring trials can merge.
        auto const fill = [&](int lo, int hi) {
            while (lo <= hi) {
                while (lo <= hi && errs[lo] >= 0)
                    ++lo;
                int end = lo;
                while (end <= hi && errs[end] < 0)
                    ++end;
                if (end > lo)
                    ima_trials(ch, chans, ip, n, lo, end - lo, errs + lo);
                lo = end;
            }
        };
        int s0 = *st;
        int low = s0, high = s0;
        int low0 = std::max(s0 - radius, 0), high0 = std::min(s0 + radius, ima_top);
        fill(low0, high0);
        int d0 = errs[s0];
        bool w = false;
        while (low > low0 || high < high0) {
            if (!w && low > low0) {
                --low;
                // Strictly less, so on a tie the index found earlier stays.
                if (errs[low] < d0) {
                    d0 = errs[low], s0 = low;
                    // If the search starts at 40 with radius 2 and 41 proves better, the window
                    // moves from 38..42 to 39..43. The low and high marks stay where they are, so
                    // only indices not yet compared are visited.
                    low0 = std::max(low - radius, 0), high0 = std::min(low + radius, ima_top);
                    fill(low0, high0);
                }
            }
            if (w && high < high0) {
                ++high;
                if (errs[high] < d0) {
                    d0 = errs[high], s0 = high;
                    low0 = std::max(high - radius, 0), high0 = std::min(high + radius, ima_top);
                    fill(low0, high0);
                }
            }
            w = !w;
        }
        *st = s0;
    }
    ima_mash_s(ch, chans, ip[ch], ip, n, st, obuff);
}

// ---- Streaming codec ----

int const oki_steps[49] = {256,   272,   304,   336,   368,   400,   448,   496,   544,  592,
                           656,   720,   800,   880,   960,   1056,  1168,  1280,  1408, 1552,
                           1712,  1888,  2080,  2288,  2512,  2768,  3040,  3344,  3680, 4048,
                           4464,  4912,  5392,  5936,  6528,  7184,  7904,  8704,  9568, 10528,
                           11584, 12736, 14016, 15408, 16960, 18656, 20512, 22576, 24832};
// Index changes by code magnitude, shared by the IMA and OKI rows below.
int const step_changes[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
int const cl4_steps[4] = {256, 512, 1024, 2048};
int const cl4_changes[8] = {-1, 0, 0, 0, 0, 1, 1, 1};
int const cl3_steps[5] = {256, 512, 1024, 2048, 2560};
int const cl3_changes[4] = {-1, 0, 0, 1};
int const cl2_steps[6] = {256, 512, 1024, 2048, 4096, 8192};
int const cl2_changes[2] = {-1, 1};

// Parameters that make one decoder serve all the streaming variants. sign_bit also sets the code
// width, since the bits below it are the magnitude. shift scales the step, and mask clears low
// bits of each difference: ~15 leaves multiples of 16.
struct adpcm_setup {
    int top_index, sign_bit, shift;
    int const *steps;
    int const *changes;
    int mask;
};
// The row number is the codec type, so the order is fixed. top_index in each row is the last index
// of its step table.
adpcm_setup const adpcm_setups[5] = {
    {88, 8, 2, ima_steps, step_changes, ~0}, {48, 8, 2, oki_steps, step_changes, ~15},
    {3, 8, 0, cl4_steps, cl4_changes, ~255}, {4, 4, 0, cl3_steps, cl3_changes, ~255},
    {5, 2, 0, cl2_steps, cl2_changes, ~255},
};

void adpcm_load(zfi_adpcm_codec *c, int type)
{
    // A type outside the table takes the nearest end row, for example 7 uses row 4.
    adpcm_setup const &s = adpcm_setups[std::clamp(type, 0, 4)];
    c->top_index = s.top_index;
    c->sign_bit = s.sign_bit;
    c->shift = s.shift;
    c->step_table = s.steps;
    c->index_changes = s.changes;
    c->output_mask = s.mask;
}

// Common start for reading and writing: allocates the byte buffer, puts the predictor at zero and
// opens the raw layer at 4 bits a sample. The stop functions release the buffer.
int adpcm_start(zef_format_t *ft, zfi_adpcm_stream *state, int type, zef_encoding_t encoding)
{
    // At least one byte, because the writer stores a byte before it compares the fill level with
    // the size.
    size_t const size = std::max<size_t>(zef_get_globals()->bufsiz, 1);
    state->buffer = static_cast<uint8_t *>(zfi_malloc(size));
    state->buffer_size = size;
    // The stream state holds a single predictor, so the data are treated as one channel.
    ft->signal.channels = 1;
    state->buffer_used = 0;
    state->pending = false;
    state->pending_byte = 0;
    adpcm_load(&state->codec, type);
    state->codec.predicted = state->codec.index = 0;
    state->codec.state_errors = 0;
    return zfi_rawstart(ft, true, false, true, encoding, 4);
}

// Writes out the collected bytes but leaves buffer_used as it was, so a caller that goes on
// filling the buffer has to reset it. An empty buffer counts as success.
bool adpcm_write_buffer(zef_format_t *ft, zfi_adpcm_stream *state)
{
    if (!state->buffer_used)
        return true;
    size_t const n = zfi_writebuf(ft, state->buffer, state->buffer_used);
    if (n != state->buffer_used) {
        // An error already recorded on the stream is kept. Otherwise errno is used, with EIO when
        // it is zero.
        if (!ft->error_code)
            zfi::fail(ft, errno ? errno : EIO, "error writing output file");
        return false;
    }
    return true;
}

// Samples in data_len bytes of blocks of block_align bytes, each headed by
// `header` bytes a channel and holding samples_per_block samples (none
// given: the data is one block of block_align bytes). A last, partial block
// holds what `partial` finds in its bytes after the headers, at most a
// whole block's worth.
template <typename Partial>
size_t samples_in_blocks(size_t data_len, size_t chans, size_t block_align,
                         size_t samples_per_block, size_t header, Partial partial)
{
    // Returns early for zero channels or block size, either of which would lead to a division by
    // zero.
    if (!chans || !block_align)
        return 0;
    size_t n = 0, m = block_align;
    if (samples_per_block) {
        n = data_len / block_align * samples_per_block;
        m = data_len % block_align;
    }
    // A remainder too short for its headers adds no samples. After a whole number of blocks, m is
    // zero and ends here too.
    if (m >= header * chans) {
        m = partial(m - header * chans);
        if (samples_per_block && m > samples_per_block)
            m = samples_per_block;
        n += m;
    }
    return n;
}

} // namespace

// ---- MS ADPCM interface ----

char const *zfi_ms_adpcm_block_expand_i(unsigned chans, int n_coef, int16_t const *coef,
                                        uint8_t const *ibuff, int16_t *obuff, int n)
{
    // A null return means no error, so an empty request counts as success and writes nothing.
    if (!chans || n <= 0)
        return nullptr;
    // Up to 16 channels use the stack, and the heap is needed only for more.
    std::array<ms_channel, 16> local;
    std::vector<ms_channel> heap;
    ms_channel *state = local.data();
    if (chans > local.size()) {
        heap.resize(chans);
        state = heap.data();
    }
    char const *errmsg = nullptr;
    uint8_t const *ip = ibuff;
    for (unsigned ch = 0; ch < chans; ++ch) {
        int bpred = *ip++;
        // A bad coefficient index does not stop decoding: the channel falls back to pair 0, and
        // the message is returned once the block is done. The table must therefore hold at least
        // one pair.
        if (bpred >= n_coef) {
            errmsg = "MSADPCM bpred >= nCoef, arbitrarily using 0\n";
            bpred = 0;
        }
        state[ch].coef0 = coef[2 * bpred];
        state[ch].coef1 = coef[2 * bpred + 1];
    }
    for (unsigned ch = 0; ch < chans; ++ch, ip += 2)
        state[ch].step = get_le16(ip);
    // The header has the second frame ahead of the first. When only one frame is wanted, the
    // second is skipped, yet ip still moves past it to reach the first.
    for (unsigned ch = 0; ch < chans; ++ch, ip += 2)
        if (n > 1)
            obuff[chans + ch] = get_le16(ip);
    for (unsigned ch = 0; ch < chans; ++ch, ip += 2)
        obuff[ch] = get_le16(ip);

    // Output resumes at the third frame, so the two earlier samples that ms_decode needs are
    // already in place behind op.
    int16_t *op = obuff + 2 * static_cast<size_t>(chans);
    int16_t *const top = obuff + static_cast<size_t>(n) * chans;
    unsigned ch = 0;
    // Codes go round the channels, high nibble first. The inner check on op leaves a spare low
    // nibble unused when the number of codes is odd.
    while (op < top) {
        uint8_t const b = *ip++;
        for (int half = 0; half < 2 && op < top; ++half) {
            unsigned const code = half ? b & 0x0Fu : unsigned{b} >> 4;
            *op = ms_decode(code, state[ch], op[-static_cast<ptrdiff_t>(chans)],
                            op[-2 * static_cast<ptrdiff_t>(chans)]);
            ++op;
            if (++ch == chans)
                ch = 0;
        }
    }
    return errmsg;
}

void zfi_ms_adpcm_block_mash_i(unsigned chans, int16_t const *ip, int n, int *st, uint8_t *obuff,
                               int block_align)
{
    zfi::debug_more("adpcm", "AdpcmMashI(chans %d, ip %p, n %d, st %p, obuff %p, bA %d)\n", chans,
                    static_cast<void const *>(ip), n, static_cast<void *>(st),
                    static_cast<void *>(obuff), block_align);
    // The header stores two whole frames, so a shorter block cannot be formed and the output is
    // left untouched.
    if (!chans || n < 2)
        return;
    // Clears the code area for the nibbles ORed in by ms_mash_s and zeroes any bytes left over at
    // the end of the block.
    for (size_t i = 7 * size_t{chans}; i < static_cast<size_t>(block_align); ++i)
        obuff[i] = 0;
    for (unsigned ch = 0; ch < chans; ++ch)
        ms_mash_channel(ch, chans, ip, n, st + ch, obuff);
}

// For stereo blocks of 1024 bytes holding 1012 samples per channel, 2500 bytes make two blocks,
// 2024 samples, plus 452 bytes. Less the 14 header bytes that leaves 438, worth 440 samples, for
// 2464 in all.
size_t zfi_ms_adpcm_samples_in(size_t data_len, size_t chans, size_t block_align,
                               size_t samples_per_block)
{
    return samples_in_blocks(data_len, chans, block_align, samples_per_block, 7,
                             [chans](size_t rest) { return 2 * rest / chans + 2; });
}

// Two samples per channel fit in the header and the rest take half a byte each, rounded up. In
// stereo, 1012 samples need 14 + 1010 = 1024 bytes.
size_t zfi_ms_adpcm_bytes_per_block(size_t chans, size_t samples_per_block)
{
    size_t n = 7 * chans;
    if (samples_per_block > 2)
        n += ((samples_per_block - 2) * chans + 1) / 2;
    return n;
}

// ---- IMA ADPCM interface ----

void zfi_ima_init_table(void) {}

void zfi_ima_block_expand_i(unsigned chans, uint8_t const *ibuff, int16_t *obuff, int n)
{
    for (unsigned ch = 0; ch < chans; ++ch)
        ima_expand_s(ch, chans, ibuff, obuff + ch, n, chans);
}

// As the interleaved form, but each channel has its own output array, so samples are written with
// a stride of one.
void zfi_ima_block_expand_m(unsigned chans, uint8_t const *ibuff, int16_t **obuffs, int n)
{
    for (unsigned ch = 0; ch < chans; ++ch)
        ima_expand_s(ch, chans, ibuff, obuffs[ch], n, 1);
}

void zfi_ima_block_mash_i(unsigned chans, int16_t const *ip, int n, int *st, uint8_t *obuff,
                          int radius)
{
    if (n < 1)
        return;
    for (unsigned ch = 0; ch < chans; ++ch)
        ima_mash_channel(ch, chans, ip, n, st + ch, obuff, radius);
}

// Codes count only in complete 8-sample groups, plus the one sample in the header. A stereo block
// of 1024 bytes has 1016 after its headers, or 127 groups, which makes 1017 samples.
size_t zfi_ima_samples_in(size_t data_len, size_t chans, size_t block_align,
                          size_t samples_per_block)
{
    return samples_in_blocks(data_len, chans, block_align, samples_per_block, 4,
                             [chans](size_t rest) { return 8 * (rest / (4 * chans)) + 1; });
}

size_t zfi_ima_bytes_per_block(size_t chans, size_t samples_per_block)
{
    // Adding 14 rounds the codes after the header sample up to groups of eight and counts the
    // header as one more group: 1017 samples give 128 groups of 4 bytes per channel, 1024 bytes in
    // stereo.
    return (samples_per_block + 14) / 8 * 4 * chans;
}

// ---- Streaming codec interface ----

void zfi_adpcm_init(zfi_adpcm_codec *state, int type, int first_sample)
{
    adpcm_load(state, type);
    state->predicted = first_sample;
    state->index = 0;
    state->state_errors = 0;
}

// Decodes one code and advances the predictor and step index, so codes must arrive in stream
// order.
int zfi_adpcm_decode(int code, zfi_adpcm_codec *p)
{
    int const m = code & (p->sign_bit - 1);
    int const step = p->step_table[p->index];
    // Computes (m + 1/2) * step / 2^shift in one multiplication. With step 7, m = 5 and shift 2
    // this is 77 >> 3 = 9, where ima_difference gives 8, so the two are not interchangeable. The
    // mask is applied before the sign, which rounds both directions towards zero.
    int s = ((step * (2 * m + 1)) >> (p->shift + 1)) & p->output_mask;
    if (code & p->sign_bit)
        s = -s;
    s += p->predicted;
    if (s < -0x8000 || s > 0x7FFF) {
        // Half a code unit of overshoot is normal rounding and is clipped silently. With an IMA
        // step of 800 the grace is 100, so 32850 is only clipped, while 32900 also counts as a
        // state error.
        int const grace = (step >> (p->shift + 1)) & p->output_mask;
        if (s < -0x8000 - grace || s > 0x7FFF + grace) {
            zfi::debug_most("adpcm", "code=%i step=%i grace=%i s=%i", code & (2 * p->sign_bit - 1),
                            step, grace, s);
            ++p->state_errors;
        }
        s = s < -0x8000 ? -0x8000 : 0x7FFF;
    }
    p->index = std::clamp(p->index + p->index_changes[m], 0, p->top_index);
    return p->predicted = s;
}

// Picks the sign and magnitude closest below the wanted difference, then lets the decoder apply
// the code.
int zfi_adpcm_encode(int sample, zfi_adpcm_codec *p)
{
    int delta = sample - p->predicted;
    int code = 0;
    if (delta < 0) {
        code = p->sign_bit;
        delta = -delta;
    }
    // With shift 2, a difference of 21 at step 16 gives 84 / 16 = 5. Larger results are capped at
    // the highest magnitude, so steep jumps are followed over several samples.
    delta = std::min((delta << p->shift) / p->step_table[p->index], p->sign_bit - 1);
    code |= delta;
    // Moves predicted and index just as the reader's decoder will. Without this call the two would
    // drift apart.
    zfi_adpcm_decode(code, p);
    return code;
}

// Returns to the starting state but keeps the allocated buffer. Bytes collected and not yet
// written are dropped, as is a half-used byte. Any encoding other than OKI selects the IMA tables.
void zfi_adpcm_reset(zfi_adpcm_stream *state, zef_encoding_t encoding)
{
    state->pending = false;
    state->pending_byte = 0;
    state->buffer_used = 0;
    adpcm_load(&state->codec, encoding == ZEF_ENCODING_OKI_ADPCM ? ZFI_ADPCM_OKI : ZFI_ADPCM_IMA);
    state->codec.predicted = state->codec.index = 0;
    state->codec.state_errors = 0;
}

int zfi_adpcm_oki_start(zef_format_t *ft, zfi_adpcm_stream *state)
{
    return adpcm_start(ft, state, ZFI_ADPCM_OKI, ZEF_ENCODING_OKI_ADPCM);
}

int zfi_adpcm_ima_start(zef_format_t *ft, zfi_adpcm_stream *state)
{
    return adpcm_start(ft, state, ZFI_ADPCM_IMA, ZEF_ENCODING_IMA_ADPCM);
}

size_t zfi_adpcm_read(zef_format_t *ft, zfi_adpcm_stream *state, zef_sample_t *buf, size_t len)
{
    size_t done = 0;
    // An earlier call may have stopped halfway through a byte, and its low nibble is the next
    // sample due.
    if (len && state->pending) {
        buf[done++] = zfi::from_s16(
            static_cast<int16_t>(zfi_adpcm_decode(state->pending_byte & 0x0F, &state->codec)));
        state->pending = false;
    }
    // Read exactly the bytes the request needs (the last one may be left
    // half used), a block at a time.
    uint8_t bytes[1024];
    while (done < len) {
        // Rounds up, so 5 samples ask for 3 bytes and the last low nibble waits in pending_byte.
        size_t const want = std::min(sizeof bytes, (len - done + 1) / 2);
        size_t const got = zfi_read_b_buf(ft, bytes, want);
        for (size_t i = 0; i < got; ++i) {
            buf[done++] =
                zfi::from_s16(static_cast<int16_t>(zfi_adpcm_decode(bytes[i] >> 4, &state->codec)));
            if (done == len) {
                state->pending_byte = bytes[i];
                state->pending = true;
                break;
            }
            buf[done++] = zfi::from_s16(
                static_cast<int16_t>(zfi_adpcm_decode(bytes[i] & 0x0F, &state->codec)));
        }
        // A short read ends the loop, and the caller sees the end or an error as a count below
        // len.
        if (got < want)
            break;
    }
    return done;
}

int zfi_adpcm_stopread(zef_format_t *ft, zfi_adpcm_stream *state)
{
    if (state->codec.state_errors)
        zfi::warn("adpcm", "%s: ADPCM state errors: %u", ft->filename, state->codec.state_errors);
    zfi_free(state->buffer);
    state->buffer = nullptr;
    return ZEF_SUCCESS;
}

// Packs two codes to a byte, the earlier in the high nibble. An odd sample waits in pending_byte
// for the next call. Samples clipped in the conversion to 16 bits are added to ft->clips.
size_t zfi_adpcm_write(zef_format_t *ft, zfi_adpcm_stream *state, zef_sample_t const *buf,
                       size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        int const code = zfi_adpcm_encode(zfi::to_s16(buf[i], ft->clips), &state->codec);
        if (!state->pending) {
            state->pending_byte = static_cast<uint8_t>(code << 4);
            state->pending = true;
            continue;
        }
        state->buffer[state->buffer_used++] = static_cast<uint8_t>(state->pending_byte | code);
        state->pending = false;
        if (state->buffer_used == state->buffer_size) {
            bool const ok = adpcm_write_buffer(ft, state);
            // Reset even after a failed write, so a further call cannot store beyond the end of
            // the buffer.
            state->buffer_used = 0;
            if (!ok)
                return 0;
        }
    }
    return len;
}

int zfi_adpcm_flush(zef_format_t *ft, zfi_adpcm_stream *state)
{
    if (state->pending) {
        if (state->buffer_used == state->buffer_size) {
            if (!adpcm_write_buffer(ft, state))
                return ZEF_EOF;
            state->buffer_used = 0;
        }
        // The unpaired code goes out with a zero low nibble, so a reader will decode one extra
        // sample from it.
        state->buffer[state->buffer_used++] = state->pending_byte;
        state->pending = false;
    }
    return adpcm_write_buffer(ft, state) ? ZEF_SUCCESS : ZEF_EOF;
}

// Frees the buffer whether or not the flush succeeded, and returns the flush result so the failure
// still reaches the caller.
int zfi_adpcm_stopwrite(zef_format_t *ft, zfi_adpcm_stream *state)
{
    int const result = zfi_adpcm_flush(ft, state);
    zfi_free(state->buffer);
    state->buffer = nullptr;
    return result;
}
