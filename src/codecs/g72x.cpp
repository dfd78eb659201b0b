// g72x.cpp: G.721 and G.723 ADPCM decoders (fixed-point arithmetic of the
// ITU-T recommendations, now part of G.726), linear output only.
#include "g72x.h"

#include <cstdlib>

namespace {

// Ascending powers of two, so g72x_quan over this table gives the bit length of a value: 0 gives
// 0, 100 gives 7, and 0x4000 or more gives 15.
int16_t const power2[15] = {1,     2,     4,     8,     0x10,   0x20,   0x40,  0x80,
                            0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000};

// Index of the first table entry above val (the table's size if none).
int g72x_quan(int val, int16_t const *table, int size)
{
    int i = 0;
    while (i < size && val >= table[i])
        ++i;
    return i;
}

// The recommendations' floating multiplication of a predictor coefficient
// (already scaled) and a value in the 11-bit floating form.
int g72x_fmult(int an, int srn)
{
    // Both factors are reduced to an exponent and a 6-bit mantissa, and the result is about an
    // times the value, divided by 2048. For an = 100 and srn = 702 (the form of 1000, exponent 10,
    // mantissa 62): anexp = 1, anmant = 50, wanexp = -2, wanmant = (3100 + 48) >> 4 = 196, and 196
    // >> 2 = 49.
    int const anmag = an > 0 ? an : ((-an) & 0x1FFF);
    int const anexp = g72x_quan(anmag, power2, 15) - 6;
    int const anmant = anmag == 0 ? 32 : anexp >= 0 ? anmag >> anexp : anmag << -anexp;
    int const wanexp = anexp + ((srn >> 6) & 0xF) - 13;
    int const wanmant = (anmant * (srn & 077) + 0x30) >> 4;
    int const retval = wanexp >= 0 ? ((wanmant << wanexp) & 0x7FFF) : (wanmant >> -wanexp);
    // A negative srn has 0x400 subtracted, which leaves its low ten bits intact, so only its sign
    // matters here.
    return (an ^ srn) < 0 ? -retval : retval;
}

// Sums the contributions of the last six differences. After the shift by 2 and the scaling in
// g72x_fmult, a coefficient of 16384 weighs about 2 here; g72x_decode halves the sum, making 16384
// stand for 1.0.
int g72x_predictor_zero(zfi_g72x_state const *s)
{
    int sezi = 0;
    for (int i = 0; i < 6; ++i)
        sezi += g72x_fmult(s->b[i] >> 2, s->dq[i]);
    return sezi;
}

int g72x_predictor_pole(zfi_g72x_state const *s)
{
    return g72x_fmult(s->a[1] >> 2, s->sr[1]) + g72x_fmult(s->a[0] >> 2, s->sr[0]);
}

// Blends the fast and slow scale factors in proportion to ap; from 256 up the fast one is used
// alone. yl carries six more fraction bits than yu. With yl >> 6 = 544, yu = 1000 and ap = 128, al
// is 32 and y = 544 + (456 * 32 >> 6) = 772. The 0x3F makes negative products round towards zero
// as positive ones do.
int g72x_step_size(zfi_g72x_state const *s)
{
    if (s->ap >= 256)
        return s->yu;
    int y = s->yl >> 6;
    int const dif = s->yu - y;
    int const al = s->ap >> 2;
    if (dif > 0)
        y += (dif * al) >> 6;
    else if (dif < 0)
        y += (dif * al + 0x3F) >> 6;
    return y;
}

// Inverse quantizer: log-domain level plus scale, back to linear, signed
// as sign-magnitude in 16 bits (negative values are magnitude - 0x8000).
int g72x_reconstruct(bool sign, int dqln, int y)
{
    // dql is a base-2 logarithm with seven fraction bits. For dqln = 425 and y = 544 it is 425 +
    // 136 = 561, so dex = 4, dqt = 177, and the magnitude is 22656 >> 10 = 22.
    int const dql = static_cast<int16_t>(dqln + (y >> 2));
    // A negative logarithm means magnitude zero, but the sign is still kept, as -0x8000.
    if (dql < 0)
        return sign ? -0x8000 : 0;
    int const dex = (dql >> 7) & 15;
    int const dqt = 128 + (dql & 127);
    int const shift = 14 - dex;
    int const dq = static_cast<int16_t>(shift >= 0 ? (dqt << 7) >> shift : (dqt << 7) << -shift);
    return sign ? dq - 0x8000 : dq;
}

// Packs a nonzero magnitude of up to 15 bits as exponent << 6 plus a mantissa of 32 to 63, the
// form g72x_fmult takes apart. 1000 has 10 bits, giving 640 + 62 = 702, or -322 when negative.
int16_t g72x_float_form(int mag, bool negative)
{
    int const exp = g72x_quan(mag, power2, 15);
    int const v = (exp << 6) + ((mag << 6) >> exp);
    return static_cast<int16_t>(negative ? v - 0x400 : v);
}

// Adapts the state after a code is reconstructed. The order matters: the transition test reads yl
// and td from the previous code, and the coefficients are adapted against the old pk and dq
// histories before these are shifted.
void g72x_update(int code_size, int y, int wi, int fi, int dq, int sr, int dqsez, zfi_g72x_state *s)
{
    int const pk0 = dqsez < 0 ? 1 : 0;
    int const mag = dq & 0x7FFF;

    // Transition detection.
    int const ylint = s->yl >> 15;
    int const ylfrac = (s->yl >> 10) & 0x1F;
    int const thr1 = (32 + ylfrac) << (ylint & 31);
    int const thr2 = ylint > 9 ? 31 << 10 : thr1;
    // The threshold is three quarters of a level derived from the slow scale factor. With yl =
    // 34816, ylint = 1 and ylfrac = 2, so thr1 = 34 << 1 = 68 and dqthr = 51.
    int const dqthr = (thr2 + (thr2 >> 1)) >> 1;
    bool const tr = s->td != 0 && mag > dqthr;

    // Quantizer scale factor adaptation.
    int yu = y + ((wi - y) >> 5);
    if (yu < 544)
        yu = 544;
    else if (yu > 5120)
        yu = 5120;
    // The fast factor moves 1/32 of the way to wi within 544 to 5120. yl then moves 1/64 of the
    // way to 64 times the new yu, so yu must be stored first.
    s->yu = static_cast<int16_t>(yu);
    s->yl += s->yu + ((-s->yl) >> 6);

    // Adaptive predictor coefficients.
    int a2p = 0;
    // A large jump after a detected tone drops the whole predictor, which then adapts again from
    // zero.
    if (tr) {
        s->a[0] = s->a[1] = 0;
        for (auto &b : s->b)
            b = 0;
    } else {
        int const pks1 = pk0 ^ s->pk[0];
        // Each coefficient leaks a little towards zero and is then nudged by sign agreement with
        // earlier signals. A zero dqsez leaves only the leak for the pole pair.
        a2p = s->a[1] - (s->a[1] >> 7);
        if (dqsez != 0) {
            int const fa1 = pks1 ? s->a[0] : -s->a[0];
            if (fa1 < -8191)
                a2p -= 0x100;
            else if (fa1 > 8191)
                a2p += 0xFF;
            else
                a2p += fa1 >> 5;
            // The limits are tested 0x80 early, so the step of 0x80 cannot carry a2p beyond -12288
            // to 12288.
            if (pk0 ^ s->pk[1]) {
                if (a2p <= -12160)
                    a2p = -12288;
                else if (a2p >= 12416)
                    a2p = 12288;
                else
                    a2p -= 0x80;
            } else if (a2p <= -12416) {
                a2p = -12288;
            } else if (a2p >= 12160) {
                a2p = 12288;
            } else {
                a2p += 0x80;
            }
        }
        a2p = static_cast<int16_t>(a2p);
        s->a[1] = static_cast<int16_t>(a2p);

        int a0 = s->a[0] - (s->a[0] >> 8);
        if (dqsez != 0)
            a0 += pks1 == 0 ? 192 : -192;
        // The bound on a[0] depends on the a2p just computed, hence the order: a2p = 12288 leaves
        // +-3072, a2p = -12288 allows +-27648. This keeps the two-pole filter stable.
        int const a1ul = 15360 - a2p;
        if (a0 < -a1ul)
            a0 = -a1ul;
        else if (a0 > a1ul)
            a0 = a1ul;
        s->a[0] = static_cast<int16_t>(a0);

        // Must run before dq[] is shifted, since b[i] is compared with the difference it was
        // multiplied by. A zero difference applies only the leak.
        for (int i = 0; i < 6; ++i) {
            int b = s->b[i] - (s->b[i] >> (code_size == 5 ? 9 : 8));
            if (dq & 0x7FFF)
                b += (static_cast<int16_t>(dq) ^ s->dq[i]) >= 0 ? 128 : -128;
            s->b[i] = static_cast<int16_t>(b);
        }
    }

    for (int i = 5; i > 0; --i)
        s->dq[i] = s->dq[i - 1];
    // Zero has no normalized mantissa, so it is stored as exponent 0 with mantissa 32; 0xFC20 is
    // the same with the negative sign.
    if (mag == 0)
        s->dq[0] = static_cast<int16_t>(dq >= 0 ? 0x20 : 0xFC20);
    else
        s->dq[0] = g72x_float_form(mag, dq < 0);

    s->sr[1] = s->sr[0];
    // -32768 is handled apart because its magnitude needs 16 bits: g72x_float_form would yield
    // 1024 - 0x400 = 0 and lose the sign.
    if (sr == 0)
        s->sr[0] = 0x20;
    else if (sr > 0)
        s->sr[0] = g72x_float_form(sr, false);
    else if (sr > -32768)
        s->sr[0] = g72x_float_form(-sr, true);
    else
        s->sr[0] = static_cast<int16_t>(0xFC20);

    s->pk[1] = s->pk[0];
    s->pk[0] = static_cast<int16_t>(pk0);

    // Tone detection.
    if (tr)
        s->td = 0;
    else
        s->td = a2p < -11776 ? 1 : 0;

    // Adaptation speed control.
    s->dms = static_cast<int16_t>(s->dms + ((fi - s->dms) >> 5));
    // dml averages four times fi, which is why dms is shifted by 2 before the two are compared
    // below.
    s->dml = static_cast<int16_t>(s->dml + (((fi << 2) - s->dml) >> 7));
    // A transition makes the next step size use yu alone. Otherwise ap climbs towards 0x200 while
    // the signal is quiet, tonal or changing, and decays to 0 while it is steady.
    if (tr)
        s->ap = 256;
    else if (y < 1536 || s->td == 1 || std::abs((s->dms << 2) - s->dml) >= (s->dml >> 3))
        s->ap = static_cast<int16_t>(s->ap + ((0x200 - s->ap) >> 4));
    else
        s->ap = static_cast<int16_t>(s->ap + ((-s->ap) >> 4));
}

// What distinguishes one code size from another. The three arrays are indexed by the whole code,
// sign bit included, so each needs 1 << code_size entries.
struct g72x_tables {
    int code_size;
    int mag_mask; // magnitude bits of a negative dq in the reconstruction
    int16_t const *dqln;
    int16_t const *wi;
    int16_t const *fi;
    int wi_shift;
};

// Predicts, dequantizes, reconstructs, then adapts. The prediction must use the state before
// g72x_update changes it, so codes have to be decoded in stream order.
int g72x_decode(int code, int out_coding, zfi_g72x_state *s, g72x_tables const &t)
{
    code &= (1 << t.code_size) - 1;
    int const sezi = static_cast<int16_t>(g72x_predictor_zero(s));
    int const sez = sezi >> 1;
    int const sei = static_cast<int16_t>(sezi + g72x_predictor_pole(s));
    int const se = sei >> 1;
    int const y = static_cast<int16_t>(g72x_step_size(s));
    int const dq =
        static_cast<int16_t>(g72x_reconstruct(code & (1 << (t.code_size - 1)), t.dqln[code], y));
    // For a negative dq the mask strips the sign bit, so the signed zero -0x8000 leaves sr equal
    // to se.
    int const sr = static_cast<int16_t>(dq < 0 ? se - (dq & t.mag_mask) : se + dq);
    int const dqsez = static_cast<int16_t>(sr - se + sez);
    g72x_update(t.code_size, y, t.wi[code] * (1 << t.wi_shift), t.fi[code], dq, sr, dqsez, s);
    return out_coding == ZFI_G72X_LINEAR ? sr * 4 : -1;
}

// The second half mirrors the first, as negative codes run in reverse order of magnitude. -2048
// outweighs y >> 2, which is at most 1280, so those codes reconstruct to zero.
int16_t const g721_dqln[16] = {-2048, 4,   135, 213, 273, 323, 373, 425,
                               425,   373, 323, 273, 213, 135, 4,   -2048};
int16_t const g721_wi[16] = {-12,  18,  41,  64,  112, 198, 355, 1122,
                             1122, 355, 198, 112, 64,  41,  18,  -12};
int16_t const g721_fi[16] = {0,     0,     0,     0x200, 0x200, 0x200, 0x600, 0xE00,
                             0xE00, 0x600, 0x200, 0x200, 0x200, 0,     0,     0};

int16_t const g723_24_dqln[8] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
int16_t const g723_24_wi[8] = {-128, 960, 4384, 18624, 18624, 4384, 960, -128};
int16_t const g723_24_fi[8] = {0, 0x200, 0x400, 0xE00, 0xE00, 0x400, 0x200, 0};

int16_t const g723_40_dqln[32] = {-2048, -66, 28,  104, 169, 224, 274, 318, 358, 395,  429,
                                  459,   488, 514, 539, 566, 566, 539, 514, 488, 459,  429,
                                  395,   358, 318, 274, 224, 169, 104, 28,  -66, -2048};
int16_t const g723_40_wi[32] = {448,   448,   768,   1248,  1280,  1312,  1856,  3200,
                                4512,  5728,  7008,  8960,  11456, 14080, 16928, 22272,
                                22272, 16928, 14080, 11456, 8960,  7008,  5728,  4512,
                                3200,  1856,  1312,  1280,  1248,  768,   448,   448};
int16_t const g723_40_fi[32] = {0,     0,     0,     0,     0,     0x200, 0x200, 0x200,
                                0x200, 0x200, 0x400, 0x600, 0x800, 0xA00, 0xC00, 0xC00,
                                0xC00, 0xC00, 0xA00, 0x800, 0x600, 0x400, 0x200, 0x200,
                                0x200, 0x200, 0x200, 0,     0,     0,     0,     0};

// These wi entries are stored divided by 32, hence the shift of 5: 1122 becomes 35904, more than
// an int16_t holds.
g72x_tables const g721_tables = {4, 0x3FFF, g721_dqln, g721_wi, g721_fi, 5};
g72x_tables const g723_24_tables = {3, 0x3FFF, g723_24_dqln, g723_24_wi, g723_24_fi, 0};
g72x_tables const g723_40_tables = {5, 0x7FFF, g723_40_dqln, g723_40_wi, g723_40_fi, 0};

} // namespace

// Must run before the first code of a stream. yl is 544 * 64, so both scale factors start at the
// same lower limit, and the 32s are the floating form of zero.
void zfi_g72x_init_state(zfi_g72x_state *s)
{
    s->yl = 34816;
    s->yu = 544;
    s->dms = s->dml = s->ap = 0;
    for (int i = 0; i < 2; ++i) {
        s->a[i] = 0;
        s->pk[i] = 0;
        s->sr[i] = 32;
    }
    for (int i = 0; i < 6; ++i) {
        s->b[i] = 0;
        s->dq[i] = 32;
    }
    s->td = 0;
}

int zfi_g721_decoder(int code, int out_coding, zfi_g72x_state *state)
{
    return g72x_decode(code, out_coding, state, g721_tables);
}

int zfi_g723_24_decoder(int code, int out_coding, zfi_g72x_state *state)
{
    return g72x_decode(code, out_coding, state, g723_24_tables);
}

int zfi_g723_40_decoder(int code, int out_coding, zfi_g72x_state *state)
{
    return g72x_decode(code, out_coding, state, g723_40_tables);
}
