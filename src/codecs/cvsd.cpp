// cvsd.cpp: the filtered (MIL-STD-188-113 style) and unfiltered CVSD codecs.
// Filter arithmetic is in single precision.
#include "cvsd.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Decoder smoothing filters, symmetric, 47 taps: taps 0 to 23 (tap 46 - k
// equals tap k).
constexpr float dec_16k[24] = {0.001102f, 0.001159f, 0.000187f, -0.000175f, 0.002097f, 0.006543f,
                               0.009384f, 0.008004f, 0.006562f, 0.013569f,  0.030745f, 0.047053f,
                               0.050491f, 0.047388f, 0.062171f, 0.109115f,  0.16712f,  0.197144f,
                               0.195471f, 0.222098f, 0.354745f, 0.599184f,  0.849632f, 0.956536f};
// For 32000 bit/s, where the 47 taps span about 12 output samples; at 16000 bit/s they span about
// 24.
constexpr float dec_32k[24] = {0.00195f,  0.00418f,  0.006331f, 0.007907f, 0.00851f,  0.008342f,
                               0.008678f, 0.011827f, 0.020282f, 0.035231f, 0.0552f,   0.075849f,
                               0.091585f, 0.098745f, 0.099031f, 0.101287f, 0.120058f, 0.170672f,
                               0.262333f, 0.392047f, 0.542347f, 0.684488f, 0.786557f, 0.823702f};

// Encoder interpolation filters, 16 taps, chosen by phase.
constexpr float enc_16k[2][16] = {
    {-0.000362f, 0.004648f, 0.001381f, 0.008312f, 0.04149f, -0.00141f, 0.124061f, 0.247446f,
     -0.106761f, -0.236326f, -0.023798f, -0.023506f, -0.030097f, 0.001493f, -0.005363f, -0.001672f},
    {0.001672f, 0.005363f, -0.001493f, 0.030097f, 0.023506f, 0.023798f, 0.236326f, 0.106761f,
     -0.247446f, -0.124061f, 0.00141f, -0.04149f, -0.008312f, -0.001381f, -0.004648f, 0.000362f},
};
// One row for each of the four bits made from a sample. Row 3 is row 0 reversed and negated, and
// row 2 is row 1 treated the same way, so a changed tap must be changed in both.
constexpr float enc_32k[4][16] = {
    {-0.000289f, 0.002112f, 0.001421f, 0.002235f, 0.021003f, 0.001237f, 0.047132f, 0.129636f,
     -0.027328f, -0.126462f, -0.021456f, -0.008069f, -0.017959f, 0.000301f, -0.002538f, -0.001278f},
    {-0.00001f, 0.002787f, 0.000055f, 0.006813f, 0.020249f, -0.000995f, 0.077912f, 0.11287f,
     -0.07698f, -0.106971f, -0.005096f, -0.015449f, -0.012591f, 0.000813f, -0.003003f, -0.000527f},
    {0.000527f, 0.003003f, -0.000813f, 0.012591f, 0.015449f, 0.005096f, 0.106971f, 0.07698f,
     -0.11287f, -0.077912f, 0.000995f, -0.020249f, -0.006813f, -0.000055f, -0.002787f, 0.00001f},
    {0.001278f, 0.002538f, -0.000301f, 0.017959f, 0.008069f, 0.021456f, 0.126462f, 0.027328f,
     -0.129636f, -0.047132f, -0.001237f, -0.021003f, -0.002235f, -0.001421f, -0.002112f, 0.000289f},
};

// Shifts a bit into the three-bit register; true when the last three agree.
bool shift_bit(unsigned &shreg, unsigned bit)
{
    // Masking with 7 drops the oldest bit. From 5 (101), a 1 gives 3 (011) and a second 1 gives 7,
    // which reports a run.
    shreg = ((shreg << 1) | bit) & 7;
    return shreg == 0 || shreg == 7;
}

} // namespace

int zfi_cvsd_start(zef_format_t *ft, zfi_cvsd_state &p)
{
    std::memset(&p, 0, sizeof p);
    // The bit rate comes from the requested rate, so it must be settled before that rate is
    // replaced by the 8000 Hz of the samples.
    p.bit_rate = ft->signal.rate <= 24000 ? 16000 : 32000;
    ft->signal.rate = 8000;
    ft->signal.channels = 1;
    if (zfi_rawstart(ft, true, false, true, ZEF_ENCODING_CVSD, 1))
        return ZEF_EOF;
    // The raw start counted the file's bits; each sample takes 2 or 4.
    if (ft->mode == 'r')
        ft->signal.length = ft->signal.length * 8000 / p.bit_rate;
    // 101 in binary, so the first bit cannot complete a run of three.
    p.shreg = 5;
    // The step decays by tc0 on each bit and gains tc1 on a run, so it settles towards tc1 / (1 -
    // tc0) = 0.1 at either bit rate. At 16000 bit/s tc0 is about 0.9876 and tc1 about 0.00124.
    p.tc0 = std::exp(-200.0f / float(p.bit_rate));
    p.tc1 = (1 - p.tc0) * 0.1f;
    // Phase counts quarters of a sample: 2 per bit at 16000 bit/s, 1 at 32000.
    p.phase_inc = 32000 / p.bit_rate;
    // The limits start crossed so that the first value between -1 and 1 replaces both.
    p.vmin = 1;
    p.vmax = -1;
    p.mask = 1;
    p.dec_pos = 47;
    p.enc_pos = 15;
    // Above 3, so that the encoder takes a sample before it makes its first bit.
    if (ft->mode != 'r')
        p.phase = 4;
    zfi::report("cvsd", "cvsd: bit rate %ubit/s, bits from %s", p.bit_rate,
                ft->encoding.reverse_bits == ZEF_OPTION_YES ? "msb to lsb" : "lsb to msb");
    return ZEF_SUCCESS;
}

size_t zfi_cvsd_read(zef_format_t *ft, zfi_cvsd_state &p, zef_sample_t *buf, size_t len)
{
    float const *coef = p.bit_rate == 16000 ? dec_16k : dec_32k;
    size_t done = 0;
    while (done < len) {
        // Mask 1 means the last byte is used up. Mask and byte live in the state, so a byte may be
        // shared between two calls.
        if (p.mask == 1) {
            uint8_t b;
            if (zfi_read_b_buf(ft, &b, 1) != 1)
                break;
            p.byte = b;
        }
        unsigned const bit = (p.byte & p.mask) ? 1 : 0;
        p.mask = (p.mask << 1) & 0xFF;
        if (!p.mask)
            p.mask = 1;
        p.a *= p.tc0;
        if (shift_bit(p.shreg, bit))
            p.a += p.tc1;
        p.dec_pos = p.dec_pos ? p.dec_pos - 1 : 47;
        // Each value is stored twice, 48 apart, so the 47 newest can be read in a row from dec_pos
        // without wrapping. Index 0 is the newest.
        p.dec[p.dec_pos] = p.dec[p.dec_pos + 48] = bit ? p.a : -p.a;
        p.phase += p.phase_inc;
        // A sample is due after 2 bits at 16000 bit/s or 4 at 32000; the other bits only enter the
        // history.
        if (p.phase > 3) {
            float const *d = p.dec + p.dec_pos;
            // Tap 23 is the centre and has no partner; the other 46 are folded into 23 pairs that
            // share a coefficient.
            float y = coef[23] * d[23];
            for (unsigned k = 0; k < 23; ++k)
                y += coef[k] * (d[k] + d[46 - k]);
            if (y < p.vmin)
                p.vmin = y;
            if (y > p.vmax)
                p.vmax = y;
            // A value whose magnitude reaches 1 is out of the sample range.
            double const v = std::trunc(double(y) * 2147483648.0);
            if (v > 2147483647.0)
                buf[done++] = 2147483647, ++ft->clips;
            else if (v < -2147483648.0)
                buf[done++] = -2147483647 - 1, ++ft->clips;
            else
                buf[done++] = static_cast<zef_sample_t>(v);
        }
        p.phase &= 3;
    }
    return done;
}

size_t zfi_cvsd_write(zef_format_t *ft, zfi_cvsd_state &p, zef_sample_t const *buf, size_t len)
{
    size_t done = 0;
    for (;;) {
        if (p.phase > 3) {
            // Input is checked only when a new sample is due, so the last sample's bits are all
            // made before returning, and the phase left above 3 makes the next call start with a
            // sample.
            if (done == len)
                return len;
            p.enc_pos = p.enc_pos ? p.enc_pos - 1 : 15;
            p.enc[p.enc_pos] = p.enc[p.enc_pos + 16] = float(std::ldexp(double(buf[done++]), -31));
        }
        p.phase &= 3;
        // Phase is 0 or 2 at 16000 bit/s, so halving it picks row 0 or 1; at 32000 it runs from 0
        // to 3.
        float const *f = p.bit_rate == 16000 ? enc_16k[p.phase >> 1] : enc_32k[p.phase];
        float x = 0;
        for (unsigned k = 0; k < 16; ++k)
            x += f[k] * p.enc[p.enc_pos + k];
        // r is the encoder's running estimate; the bit says whether the input lies above it, and r
        // then moves by the updated step in that direction.
        unsigned const bit = p.r < x ? 1 : 0;
        p.a *= p.tc0;
        if (shift_bit(p.shreg, bit))
            p.a += p.tc1;
        if (p.a < p.vmin)
            p.vmin = p.a;
        if (p.a > p.vmax)
            p.vmax = p.a;
        p.r = bit ? p.r + p.a : p.r - p.a;
        if (bit)
            p.byte |= p.mask;
        p.mask <<= 1;
        // Bits fill the byte from the lowest up, the order in which zfi_cvsd_read takes them.
        if (p.mask == 0x100) {
            if (zfi_writeb(ft, p.byte))
                return 0;
            ++p.bytes_written;
            p.byte = 0;
            p.mask = 1;
        }
        p.phase += p.phase_inc;
    }
}

void zfi_cvsd_stopread(zfi_cvsd_state const &p)
{
    zfi::debug("cvsd", "cvsd: min value %f, max value %f", double(p.vmin), double(p.vmax));
}

int zfi_cvsd_stopwrite(zef_format_t *ft, zfi_cvsd_state &p)
{
    // A mask other than 1 means a byte is partly filled. Its unused high bits are zero because the
    // byte is cleared after each write; resetting the mask keeps a second call from writing it
    // again.
    if (p.mask != 1) {
        if (zfi_writeb(ft, p.byte))
            return ZEF_EOF;
        ++p.bytes_written;
        p.byte = 0;
        p.mask = 1;
    }
    zfi::debug("cvsd", "cvsd: min slope %f, max slope %f", double(p.vmin), double(p.vmax));
    return ZEF_SUCCESS;
}

int zfi_cvu_start(zef_format_t *ft, zfi_cvu_state &p)
{
    std::memset(&p, 0, sizeof p);
    ft->signal.channels = 1;
    if (zfi_rawstart(ft, true, false, true, ZEF_ENCODING_CVSD, 1))
        return ZEF_EOF;
    p.shreg = 5;
    p.m = std::exp(-200.0 / double(ft->signal.rate));
    // The step's ceiling, b / (1 - m), is a tenth of the sample range. At 16000 Hz m is about
    // 0.9876 and b about 2.67 million.
    p.b = (1 - p.m) * 214748364.7;
    zfi::debug("cvsd-fmt", "step_mult=%g step_add=%f", p.m, p.b);
    return ZEF_SUCCESS;
}

size_t zfi_cvu_read(zef_format_t *ft, zfi_cvu_state &p, zef_sample_t *buf, size_t len)
{
    size_t done = 0;
    for (; done < len; ++done) {
        // One bit makes one sample here, so a byte lasts eight samples, even across calls.
        if (p.bits % 8 == 0) {
            uint8_t b;
            if (zfi_read_b_buf(ft, &b, 1) != 1)
                break;
            p.byte = b;
        }
        unsigned const bit = p.byte & 1;
        p.byte >>= 1;
        ++p.bits;
        // shift_bit changes the register, so it must run exactly once per bit. The step and value
        // updates match those in zfi_cvu_write, which keeps the decoder's value in line with the
        // encoder's.
        p.s = p.s * p.m + (shift_bit(p.shreg, bit) ? p.b : 0);
        double const w = p.v * p.m;
        double const val = bit ? w + p.s : w - p.s;
        // The kept value is limited along with the output, as the encoder does, or the two would
        // drift apart after an overload.
        if (val > 2147483647.0)
            buf[done] = 2147483647, p.v = 2147483647.0;
        else if (val < -2147483648.0)
            buf[done] = -2147483647 - 1, p.v = -2147483648.0;
        else
            p.v = val, buf[done] = static_cast<zef_sample_t>(std::floor(val + 0.5));
    }
    return done;
}

size_t zfi_cvu_write(zef_format_t *ft, zfi_cvu_state &p, zef_sample_t const *buf, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        // Compared with the value before this bit's decay and step.
        unsigned const bit = double(buf[i]) > p.v ? 1 : 0;
        p.s = p.s * p.m + (shift_bit(p.shreg, bit) ? p.b : 0);
        p.v = bit ? std::min(p.v * p.m + p.s, 2147483647.0)
                  : std::max(p.v * p.m - p.s, -2147483648.0);
        // New bits enter at the top and move down, so after eight the first is lowest, where the
        // reader looks first. Old bits are pushed out, so no clearing is needed.
        p.byte = (p.byte >> 1) | (bit << 7);
        if (++p.bits % 8 == 0 && zfi_writeb(ft, p.byte))
            return i;
    }
    return len;
}
