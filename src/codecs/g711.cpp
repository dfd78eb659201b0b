// ITU-T G.711 u-law and A-law: expansion tables (code to 16-bit linear) and
// compression tables indexed by a 14-bit (u-law) or 13-bit (A-law) linear
// value offset to start at 0. All four are built at compile time from the
// standard segment rules.
#include "zfi.h"

namespace {

// u-law: 14-bit magnitude clamped to 8159, biased by 33, segment from the
// highest set bit, four mantissa bits, everything inverted (sign bit set
// for non-negative values after the inversion).
constexpr uint8_t g711_ulaw_encode(int v14)
{
    unsigned const mask = v14 < 0 ? 0x7F : 0xFF;
    int mag = v14 < 0 ? -v14 : v14;
    if (mag > 8159)
        mag = 8159;
    mag += 33;
    unsigned seg = 0;
    while (seg < 8 && mag > (0x40 << seg) - 1)
        ++seg;
    if (seg >= 8)
        return static_cast<uint8_t>(0x7F ^ mask);
    unsigned const code = seg << 4 | ((static_cast<unsigned>(mag) >> (seg + 1)) & 0xF);
    return static_cast<uint8_t>(code ^ mask);
}

constexpr int16_t g711_ulaw_decode(uint8_t code)
{
    unsigned const u = ~code & 0xFFu;
    int t = static_cast<int>(((u & 0x0F) << 3) + 0x84);
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

// A-law: 13-bit value, one's complement for negatives, segment and four
// mantissa bits, even bits inverted (0x55), sign bit set for non-negative.
constexpr uint8_t g711_alaw_encode(int v13)
{
    unsigned mask = 0xD5;
    int mag = v13;
    if (v13 < 0) {
        mask = 0x55;
        mag = -v13 - 1;
    }
    unsigned seg = 0;
    while (seg < 8 && mag > (0x20 << seg) - 1)
        ++seg;
    if (seg >= 8)
        return static_cast<uint8_t>(0x7F ^ mask);
    unsigned code = seg << 4;
    auto const m = static_cast<unsigned>(mag);
    code |= (seg < 2 ? m >> 1 : m >> seg) & 0x0F;
    return static_cast<uint8_t>(code ^ mask);
}

constexpr int16_t g711_alaw_decode(uint8_t code)
{
    unsigned const a = code ^ 0x55u;
    int t = static_cast<int>((a & 0x0F) << 4);
    unsigned const seg = (a & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else
        t = (t + 0x108) << (seg - 1);
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

int16_t constexpr g711_ulaw_expand(size_t i) { return g711_ulaw_decode(static_cast<uint8_t>(i)); }
int16_t constexpr g711_alaw_expand(size_t i) { return g711_alaw_decode(static_cast<uint8_t>(i)); }
uint8_t constexpr g711_ulaw_compress(size_t i)
{
    return g711_ulaw_encode(static_cast<int>(i) - 8192);
}
uint8_t constexpr g711_alaw_compress(size_t i)
{
    return g711_alaw_encode(static_cast<int>(i) - 4096);
}

static_assert(g711_ulaw_expand(0xFF) == 0 && g711_ulaw_expand(0x7F) == 0);
static_assert(g711_ulaw_expand(0x00) == -32124 && g711_ulaw_expand(0x80) == 32124);
static_assert(g711_alaw_expand(0xAA) == 32256 && g711_alaw_expand(0x2A) == -32256);
static_assert(g711_ulaw_compress(8192) == 0xFF);

} // namespace

// Brace lists of f(0) .. f(N - 1), evaluated by the compiler.
#define G711_R4(f, n) f(n), f(n + 1), f(n + 2), f(n + 3)
#define G711_R16(f, n) G711_R4(f, n), G711_R4(f, n + 4), G711_R4(f, n + 8), G711_R4(f, n + 12)
#define G711_R64(f, n) G711_R16(f, n), G711_R16(f, n + 16), G711_R16(f, n + 32), G711_R16(f, n + 48)
#define G711_R256(f, n)                                                                            \
    G711_R64(f, n), G711_R64(f, n + 64), G711_R64(f, n + 128), G711_R64(f, n + 192)
#define G711_R1024(f, n)                                                                           \
    G711_R256(f, n), G711_R256(f, n + 256), G711_R256(f, n + 512), G711_R256(f, n + 768)
#define G711_R4096(f, n)                                                                           \
    G711_R1024(f, n), G711_R1024(f, n + 1024), G711_R1024(f, n + 2048), G711_R1024(f, n + 3072)

int16_t const zfi_ulaw2linear16[256] = {G711_R256(g711_ulaw_expand, size_t{0})};
int16_t const zfi_alaw2linear16[256] = {G711_R256(g711_alaw_expand, size_t{0})};
uint8_t const zfi_14linear2ulaw[16384] = {
    G711_R4096(g711_ulaw_compress, size_t{0}), G711_R4096(g711_ulaw_compress, size_t{4096}),
    G711_R4096(g711_ulaw_compress, size_t{8192}), G711_R4096(g711_ulaw_compress, size_t{12288})};
uint8_t const zfi_13linear2alaw[8192] = {G711_R4096(g711_alaw_compress, size_t{0}),
                                         G711_R4096(g711_alaw_compress, size_t{4096})};
