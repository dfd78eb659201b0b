// The raw codec: arrays of 8-, 16-, 24-, 32- and 64-bit values moved between
// a stream and memory in the stream's byte, nibble and bit order; whole
// buffers converted between those values and samples; the read, write and
// seek operations that headerless and header formats plug in.
#include "zfi.h"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <type_traits>

namespace {

// ---- Scratch space ---------------------------------------------------------
// The sample readers and writers convert through a scratch array. It grows
// to the largest block seen and is kept (the library is single-threaded), so
// a steady stream of equal blocks allocates once. Slot 1 is for the packed
// bytes of 24-bit writes, which run while slot 0 holds the values.

struct raw_scratch_slot {
    std::unique_ptr<unsigned char[]> bytes;
    size_t size = 0;
};
raw_scratch_slot raw_scratch_slots[2];

template <class T> T *raw_scratch(size_t count, int slot = 0)
{
    auto &s = raw_scratch_slots[slot];
    size_t const need = count * sizeof(T);
    if (need > s.size) {
        size_t const grown = std::max(need, s.size + s.size / 2);
        s.bytes.reset(new unsigned char[grown]); // operator new[]: aligned for any T
        s.size = grown;
    }
    return reinterpret_cast<T *>(s.bytes.get());
}

// ---- Byte transforms -------------------------------------------------------

bool raw_yes(zef_option_t o) { return o == ZEF_OPTION_YES; }

// Bit reversal first, then the nibble exchange: the same on reading and on
// writing, as the composition is its own inverse.
using byte_map = std::array<uint8_t, 256>;
constexpr byte_map raw_byte_map(bool bits, bool nibbles)
{
    byte_map m{};
    for (unsigned i = 0; i < 256; ++i) {
        auto b = static_cast<uint8_t>(i);
        if (bits) {
            unsigned r = 0;
            for (unsigned k = 0; k < 8; ++k)
                r |= ((b >> k) & 1u) << (7 - k);
            b = static_cast<uint8_t>(r);
        }
        if (nibbles)
            b = static_cast<uint8_t>(b << 4 | b >> 4);
        m[i] = b;
    }
    return m;
}
constexpr byte_map raw_byte_maps[4] = {raw_byte_map(false, false), raw_byte_map(true, false),
                                       raw_byte_map(false, true), raw_byte_map(true, true)};

void raw_order_bytes(zef_format_t const *ft, uint8_t *buf, size_t n)
{
    unsigned const which = (raw_yes(ft->encoding.reverse_bits) ? 1u : 0u) |
                           (raw_yes(ft->encoding.reverse_nibbles) ? 2u : 0u);
    if (!which)
        return;
    byte_map const &m = raw_byte_maps[which];
    for (size_t i = 0; i < n; ++i)
        buf[i] = m[buf[i]];
}

template <class U> U raw_bswap(U v)
{
    if constexpr (sizeof(U) == 2)
        return static_cast<U>(__builtin_bswap16(v));
    else if constexpr (sizeof(U) == 4)
        return static_cast<U>(__builtin_bswap32(v));
    else
        return static_cast<U>(__builtin_bswap64(v));
}

// Swaps n values of type T (integer or float) end for end, in place.
template <class T> void raw_swap(T *buf, size_t n)
{
    if constexpr (std::is_integral_v<T>) {
        for (size_t i = 0; i < n; ++i)
            buf[i] = raw_bswap(buf[i]);
    } else {
        using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
        for (size_t i = 0; i < n; ++i)
            buf[i] = std::bit_cast<T>(raw_bswap(std::bit_cast<U>(buf[i])));
    }
}

// ---- Block transfers -------------------------------------------------------

// One block read or write of n elements of size bytes (the block functions
// count the bytes in tell_off and record failures); returns whole elements.
size_t raw_read_block(zef_format_t *ft, void *buf, size_t size, size_t n)
{
    return zfi_readbuf(ft, buf, n * size) / size;
}

size_t raw_write_block(zef_format_t *ft, void const *buf, size_t size, size_t n)
{
    return zfi_writebuf(ft, buf, n * size) / size;
}

template <class T> size_t raw_read_elements(zef_format_t *ft, T *buf, size_t n)
{
    size_t const got = raw_read_block(ft, buf, sizeof(T), n);
    if (raw_yes(ft->encoding.reverse_bytes))
        raw_swap(buf, got);
    return got;
}

template <class T> size_t raw_write_elements(zef_format_t *ft, T *buf, size_t n)
{
    if (raw_yes(ft->encoding.reverse_bytes))
        raw_swap(buf, n);
    return raw_write_block(ft, buf, sizeof(T), n);
}

// Where the high and low bytes of a packed 24-bit value lie.
struct raw_order3 {
    unsigned high, low;
};
raw_order3 raw_order_of_3(zef_format_t const *ft)
{
    return raw_yes(ft->encoding.reverse_bytes) ? raw_order3{0, 2} : raw_order3{2, 0};
}

// ---- Sample conversion loops ---------------------------------------------

// The expansions of a u-law or A-law byte to a sample.
using sample_map = std::array<zef_sample_t, 256>;
sample_map raw_law_samples(int16_t const *linear16)
{
    sample_map m{};
    for (unsigned i = 0; i < 256; ++i)
        m[i] = zfi::from_s16(linear16[i]);
    return m;
}

// Reads n elements of type T and converts each with conv(value, clips).
template <class T, class Conv>
size_t raw_read_samples(zef_format_t *ft, zef_sample_t *buf, size_t n, Conv conv)
{
    if (!n)
        return 0;
    T *const values = raw_scratch<T>(n);
    size_t got;
    if constexpr (std::is_same_v<T, uint8_t>)
        got = zfi_read_b_buf(ft, values, n);
    else if constexpr (std::is_same_v<T, uint16_t>)
        got = zfi_read_w_buf(ft, values, n);
    else if constexpr (std::is_same_v<T, float>)
        got = zfi_read_f_buf(ft, values, n);
    else
        got = zfi_read_df_buf(ft, values, n);
    uint64_t clips = 0;
    for (size_t i = 0; i < got; ++i)
        buf[i] = conv(values[i], clips);
    ft->clips += clips;
    return got;
}

// Converts n samples with conv(sample, clips) into the scratch array of T,
// counting the clips in the stream.
template <class T, class Conv>
T *raw_convert_samples(zef_format_t *ft, zef_sample_t const *buf, size_t n, Conv conv)
{
    T *const values = raw_scratch<T>(n);
    uint64_t clips = 0;
    for (size_t i = 0; i < n; ++i)
        values[i] = static_cast<T>(conv(buf[i], clips));
    ft->clips += clips;
    return values;
}

// Converts n samples with conv(sample, clips) and writes them as T.
template <class T, class Conv>
size_t raw_write_samples(zef_format_t *ft, zef_sample_t const *buf, size_t n, Conv conv)
{
    if (!n)
        return 0;
    T *const values = raw_convert_samples<T>(ft, buf, n, conv);
    if constexpr (std::is_same_v<T, uint8_t>)
        return zfi_write_b_buf(ft, values, n);
    else if constexpr (std::is_same_v<T, uint16_t>)
        return zfi_write_w_buf(ft, values, n);
    else if constexpr (std::is_same_v<T, float>)
        return zfi_write_f_buf(ft, values, n);
    else if constexpr (std::is_same_v<T, double>)
        return zfi_write_df_buf(ft, values, n);
    else
        return zfi_write_dw_buf(ft, values, n);
}

// Converts n samples with conv(sample, clips) and writes them packed in
// 3 bytes each.
template <class Conv>
size_t raw_write_24_samples(zef_format_t *ft, zef_sample_t const *buf, size_t n, Conv conv)
{
    if (!n)
        return 0;
    return zfi_write_3_buf(ft, raw_convert_samples<uint32_t>(ft, buf, n, conv), n);
}

// Reads n 24- or 32-bit values with read_values straight into the sample
// buffer and converts them in place with conv(value) (int32_t and uint32_t
// may share storage).
template <class Conv>
size_t raw_read_in_place(zef_format_t *ft, zef_sample_t *buf, size_t n,
                         size_t (*read_values)(zef_format_t *, uint32_t *, size_t), Conv conv)
{
    auto *const v = reinterpret_cast<uint32_t *>(buf);
    size_t const got = read_values(ft, v, n);
    for (size_t i = 0; i < got; ++i)
        buf[i] = conv(v[i]);
    return got;
}

// The compression-table entries of a sample; the top of the range, where the
// rounding offset would overflow, is the last entry and a clip.
inline uint8_t raw_to_ulaw(zef_sample_t s, uint64_t &clips)
{
    if (s > 0x7FFDFFFF)
        return ++clips, zfi_14linear2ulaw[16383];
    return zfi_14linear2ulaw[((s + (1 << 17)) >> 18) + 8192];
}

inline uint8_t raw_to_alaw(zef_sample_t s, uint64_t &clips)
{
    if (s > 0x7FFBFFFF)
        return ++clips, zfi_13linear2alaw[8191];
    return zfi_13linear2alaw[((s + (1 << 18)) >> 19) + 4096];
}

} // namespace

// ---- Element readers and writers ----------------------------------------

size_t zfi_read_b_buf(zef_format_t *ft, uint8_t *buf, size_t len)
{
    size_t const got = raw_read_block(ft, buf, 1, len);
    raw_order_bytes(ft, buf, got);
    return got;
}
size_t zfi_read_w_buf(zef_format_t *ft, uint16_t *buf, size_t len)
{
    return raw_read_elements(ft, buf, len);
}
size_t zfi_read_dw_buf(zef_format_t *ft, uint32_t *buf, size_t len)
{
    return raw_read_elements(ft, buf, len);
}
size_t zfi_read_qw_buf(zef_format_t *ft, uint64_t *buf, size_t len)
{
    return raw_read_elements(ft, buf, len);
}
size_t zfi_read_f_buf(zef_format_t *ft, float *buf, size_t len)
{
    return raw_read_elements(ft, buf, len);
}
size_t zfi_read_df_buf(zef_format_t *ft, double *buf, size_t len)
{
    return raw_read_elements(ft, buf, len);
}

// 24-bit values: the 3-byte groups are read into the last three quarters of
// the caller's array and unpacked forward into 32-bit values; element i's
// bytes lie at or after the 4 bytes that element i is stored in, so no
// group is overwritten before it is unpacked.
size_t zfi_read_3_buf(zef_format_t *ft, uint32_t *buf, size_t len)
{
    if (!len)
        return 0;
    auto *const bytes = reinterpret_cast<unsigned char *>(buf);
    unsigned char const *src = bytes + len;
    size_t const got = raw_read_block(ft, bytes + len, 3, len);
    raw_order3 const o = raw_order_of_3(ft);
    for (size_t i = 0; i < got; ++i, src += 3) {
        uint32_t const v = uint32_t(src[o.high]) << 16 | uint32_t(src[1]) << 8 | src[o.low];
        std::memcpy(bytes + 4 * i, &v, 4);
    }
    return got;
}

size_t zfi_write_b_buf(zef_format_t *ft, uint8_t *buf, size_t len)
{
    raw_order_bytes(ft, buf, len);
    return raw_write_block(ft, buf, 1, len);
}
size_t zfi_write_w_buf(zef_format_t *ft, uint16_t *buf, size_t len)
{
    return raw_write_elements(ft, buf, len);
}
size_t zfi_write_dw_buf(zef_format_t *ft, uint32_t *buf, size_t len)
{
    return raw_write_elements(ft, buf, len);
}
size_t zfi_write_qw_buf(zef_format_t *ft, uint64_t *buf, size_t len)
{
    return raw_write_elements(ft, buf, len);
}
size_t zfi_write_f_buf(zef_format_t *ft, float *buf, size_t len)
{
    return raw_write_elements(ft, buf, len);
}
size_t zfi_write_df_buf(zef_format_t *ft, double *buf, size_t len)
{
    return raw_write_elements(ft, buf, len);
}

// 24-bit values are packed into a separate byte array; the caller's array
// is left as it is.
size_t zfi_write_3_buf(zef_format_t *ft, uint32_t *buf, size_t len)
{
    if (!len)
        return 0;
    auto *const bytes = raw_scratch<unsigned char>(3 * len, 1);
    unsigned char *dst = bytes;
    raw_order3 const o = raw_order_of_3(ft);
    for (size_t i = 0; i < len; ++i, dst += 3) {
        dst[o.high] = static_cast<unsigned char>(buf[i] >> 16);
        dst[1] = static_cast<unsigned char>(buf[i] >> 8);
        dst[o.low] = static_cast<unsigned char>(buf[i]);
    }
    return raw_write_block(ft, bytes, 3, len);
}

// ---- Sample readers ---------------------------------------------------------

size_t zfi_read_s8_samples(zef_format_t *ft, zef_sample_t *buf, size_t len)
{
    return raw_read_samples<uint8_t>(
        ft, buf, len, [](uint8_t b, uint64_t &) { return zfi::from_s8(static_cast<int8_t>(b)); });
}
size_t zfi_read_u8_samples(zef_format_t *ft, zef_sample_t *buf, size_t len)
{
    return raw_read_samples<uint8_t>(ft, buf, len,
                                     [](uint8_t b, uint64_t &) { return zfi::from_u8(b); });
}
size_t zfi_read_ulaw_samples(zef_format_t *ft, zef_sample_t *buf, size_t len)
{
    static sample_map const m = raw_law_samples(zfi_ulaw2linear16);
    return raw_read_samples<uint8_t>(ft, buf, len, [](uint8_t b, uint64_t &) { return m[b]; });
}
size_t zfi_read_alaw_samples(zef_format_t *ft, zef_sample_t *buf, size_t len)
{
    static sample_map const m = raw_law_samples(zfi_alaw2linear16);
    return raw_read_samples<uint8_t>(ft, buf, len, [](uint8_t b, uint64_t &) { return m[b]; });
}
size_t zfi_read_s16_samples(zef_format_t *ft, zef_sample_t *buf, size_t len)
{
    return raw_read_samples<uint16_t>(ft, buf, len, [](uint16_t w, uint64_t &) {
        return zfi::from_s16(static_cast<int16_t>(w));
    });
}
size_t zfi_read_u16_samples(zef_format_t *ft, zef_sample_t *buf, size_t len)
{
    return raw_read_samples<uint16_t>(ft, buf, len,
                                      [](uint16_t w, uint64_t &) { return zfi::from_u16(w); });
}

size_t zfi_read_s24_samples(zef_format_t *ft, zef_sample_t *buf, size_t len)
{
    return raw_read_in_place(ft, buf, len, zfi_read_3_buf,
                             [](uint32_t v) { return zfi::from_s24(v); });
}
size_t zfi_read_u24_samples(zef_format_t *ft, zef_sample_t *buf, size_t len)
{
    return raw_read_in_place(ft, buf, len, zfi_read_3_buf,
                             [](uint32_t v) { return zfi::from_u24(v); });
}
size_t zfi_read_s32_samples(zef_format_t *ft, zef_sample_t *buf, size_t len)
{
    return zfi_read_dw_buf(ft, reinterpret_cast<uint32_t *>(buf), len);
}
size_t zfi_read_u32_samples(zef_format_t *ft, zef_sample_t *buf, size_t len)
{
    return raw_read_in_place(ft, buf, len, zfi_read_dw_buf,
                             [](uint32_t v) { return zfi::from_u32(v); });
}

// Floats within -1 .. 1 (the usual case) scale by 2^31 exactly in single
// precision and truncate as the rule says; a block holding anything else
// (values out of range, NaN) takes the per-value rule with its clip counts.
size_t zfi_read_f32_samples(zef_format_t *ft, zef_sample_t *buf, size_t len)
{
    if (!len)
        return 0;
    float *const v = raw_scratch<float>(len);
    size_t const got = zfi_read_f_buf(ft, v, len);
    int32_t outside = 0; // an int, not a bool, so that the scan vectorises
    for (size_t i = 0; i < got; ++i)
        outside |= !((v[i] >= -1.0f) & (v[i] < 1.0f));
    if (!outside) {
        for (size_t i = 0; i < got; ++i)
            buf[i] = static_cast<zef_sample_t>(v[i] * 2147483648.0f);
    } else {
        uint64_t clips = 0;
        for (size_t i = 0; i < got; ++i)
            buf[i] = zfi::from_f32(v[i], clips);
        ft->clips += clips;
    }
    return got;
}
size_t zfi_read_f64_samples(zef_format_t *ft, zef_sample_t *buf, size_t len)
{
    return raw_read_samples<double>(
        ft, buf, len, [](double d, uint64_t &clips) { return zfi::from_f64(d, clips); });
}

// ---- Sample writers ---------------------------------------------------------

size_t zfi_write_s8_samples(zef_format_t *ft, zef_sample_t const *buf, size_t len)
{
    return raw_write_samples<uint8_t>(ft, buf, len, [](zef_sample_t s, uint64_t &clips) {
        return static_cast<uint8_t>(zfi::to_s8(s, clips));
    });
}
size_t zfi_write_u8_samples(zef_format_t *ft, zef_sample_t const *buf, size_t len)
{
    return raw_write_samples<uint8_t>(
        ft, buf, len, [](zef_sample_t s, uint64_t &clips) { return zfi::to_u8(s, clips); });
}
size_t zfi_write_ulaw_samples(zef_format_t *ft, zef_sample_t const *buf, size_t len)
{
    return raw_write_samples<uint8_t>(
        ft, buf, len, [](zef_sample_t s, uint64_t &clips) { return raw_to_ulaw(s, clips); });
}
size_t zfi_write_alaw_samples(zef_format_t *ft, zef_sample_t const *buf, size_t len)
{
    return raw_write_samples<uint8_t>(
        ft, buf, len, [](zef_sample_t s, uint64_t &clips) { return raw_to_alaw(s, clips); });
}
size_t zfi_write_s16_samples(zef_format_t *ft, zef_sample_t const *buf, size_t len)
{
    return raw_write_samples<uint16_t>(ft, buf, len, [](zef_sample_t s, uint64_t &clips) {
        return static_cast<uint16_t>(zfi::to_s16(s, clips));
    });
}
size_t zfi_write_u16_samples(zef_format_t *ft, zef_sample_t const *buf, size_t len)
{
    return raw_write_samples<uint16_t>(
        ft, buf, len, [](zef_sample_t s, uint64_t &clips) { return zfi::to_u16(s, clips); });
}
size_t zfi_write_s24_samples(zef_format_t *ft, zef_sample_t const *buf, size_t len)
{
    return raw_write_24_samples(
        ft, buf, len, [](zef_sample_t s, uint64_t &clips) { return zfi::to_s24(s, clips); });
}
size_t zfi_write_u24_samples(zef_format_t *ft, zef_sample_t const *buf, size_t len)
{
    return raw_write_24_samples(
        ft, buf, len, [](zef_sample_t s, uint64_t &clips) { return zfi::to_u24(s, clips); });
}
size_t zfi_write_s32_samples(zef_format_t *ft, zef_sample_t const *buf, size_t len)
{
    return raw_write_samples<uint32_t>(ft, buf, len, [](zef_sample_t s, uint64_t &) {
        return static_cast<uint32_t>(zfi::to_s32(s));
    });
}
size_t zfi_write_u32_samples(zef_format_t *ft, zef_sample_t const *buf, size_t len)
{
    return raw_write_samples<uint32_t>(ft, buf, len,
                                       [](zef_sample_t s, uint64_t &) { return zfi::to_u32(s); });
}

// The rounded value (s + 64) with its low 7 bits cleared has at most 24
// significant bits, so single precision holds it and its scaling exactly.
// A clipping sample wraps to -2^31 in the sum, giving -1.0, whose sign is
// then flipped; written this way the loop has no branches and vectorises.
size_t zfi_write_f32_samples(zef_format_t *ft, zef_sample_t const *buf, size_t len)
{
    if (!len)
        return 0;
    float *const v = raw_scratch<float>(len);
    for (size_t start = 0; start < len; start += size_t{1} << 30) {
        size_t const end = std::min(len, start + (size_t{1} << 30));
        uint32_t clips = 0;
        for (size_t i = start; i < end; ++i) {
            bool const clip = buf[i] > 0x7FFFFFBF;
            clips += clip;
            auto const r = static_cast<int32_t>((static_cast<uint32_t>(buf[i]) + 64u) & ~127u);
            float const x = static_cast<float>(r) * 0x1p-31f;
            v[i] = clip ? -x : x;
        }
        ft->clips += clips;
    }
    return zfi_write_f_buf(ft, v, len);
}
size_t zfi_write_f64_samples(zef_format_t *ft, zef_sample_t const *buf, size_t len)
{
    return raw_write_samples<double>(ft, buf, len,
                                     [](zef_sample_t s, uint64_t &) { return zfi::to_f64(s); });
}

// ---- Raw codec ----------------------------------------------------------------

int zfi_rawstart(zef_format_t *ft, bool default_rate, bool default_channels, bool compute_length,
                 zef_encoding_t encoding, unsigned bits_per_sample)
{
    if (default_rate && ft->signal.rate == 0) {
        zfi::warn("raw", "`%s': sample rate not specified; trying 8kHz", ft->filename);
        ft->signal.rate = 8000;
    }
    if (default_channels && ft->signal.channels == 0) {
        zfi::warn("raw", "`%s': # channels not specified; trying mono", ft->filename);
        ft->signal.channels = 1;
    }
    bool const reading = ft->mode == 'r';
    if (encoding != ZEF_ENCODING_UNKNOWN) {
        if (reading && ft->encoding.encoding != ZEF_ENCODING_UNKNOWN &&
            ft->encoding.encoding != encoding)
            zfi::report("raw", "`%s': Format options overriding file-type encoding", ft->filename);
        else
            ft->encoding.encoding = encoding;
    }
    if (bits_per_sample) {
        if (reading && ft->encoding.bits_per_sample &&
            ft->encoding.bits_per_sample != bits_per_sample)
            zfi::report("raw", "`%s': Format options overriding file-type sample-size",
                        ft->filename);
        else
            ft->encoding.bits_per_sample = bits_per_sample;
    }
    // An input asked to ignore its length (one still growing, say) is read
    // to its end rather than to the size it has now.
    if (reading && ft->signal.length == ZEF_IGNORE_LENGTH)
        ft->signal.length = 0;
    else if (compute_length && reading && ft->signal.length == 0 && ft->encoding.bits_per_sample)
        ft->signal.length = zfi_filelength(ft) * 8 / ft->encoding.bits_per_sample;
    return ZEF_SUCCESS;
}

namespace {

using raw_reader = size_t (*)(zef_format_t *, zef_sample_t *, size_t);
using raw_writer = size_t (*)(zef_format_t *, zef_sample_t const *, size_t);
struct raw_codec {
    raw_reader read;
    raw_writer write;
};

// The reader and writer for the stream's size and encoding; absent (with
// the reason recorded) when there is none.
raw_codec const *raw_choose(zef_format_t *ft)
{
    static raw_codec const s8{zfi_read_s8_samples, zfi_write_s8_samples},
        u8{zfi_read_u8_samples, zfi_write_u8_samples},
        ulaw{zfi_read_ulaw_samples, zfi_write_ulaw_samples},
        alaw{zfi_read_alaw_samples, zfi_write_alaw_samples},
        s16{zfi_read_s16_samples, zfi_write_s16_samples},
        u16{zfi_read_u16_samples, zfi_write_u16_samples},
        s24{zfi_read_s24_samples, zfi_write_s24_samples},
        u24{zfi_read_u24_samples, zfi_write_u24_samples},
        s32{zfi_read_s32_samples, zfi_write_s32_samples},
        u32{zfi_read_u32_samples, zfi_write_u32_samples},
        f32{zfi_read_f32_samples, zfi_write_f32_samples},
        f64{zfi_read_f64_samples, zfi_write_f64_samples};
    zef_encoding_t const e = ft->encoding.encoding;
    raw_codec const *c = nullptr;
    switch (ft->encoding.bits_per_sample) {
    case 8:
        c = e == ZEF_ENCODING_SIGNED     ? &s8
            : e == ZEF_ENCODING_UNSIGNED ? &u8
            : e == ZEF_ENCODING_ULAW     ? &ulaw
            : e == ZEF_ENCODING_ALAW     ? &alaw
                                         : nullptr;
        break;
    case 16:
        c = e == ZEF_ENCODING_SIGNED ? &s16 : e == ZEF_ENCODING_UNSIGNED ? &u16 : nullptr;
        break;
    case 24:
        c = e == ZEF_ENCODING_SIGNED ? &s24 : e == ZEF_ENCODING_UNSIGNED ? &u24 : nullptr;
        break;
    case 32:
        c = e == ZEF_ENCODING_SIGNED     ? &s32
            : e == ZEF_ENCODING_UNSIGNED ? &u32
            : e == ZEF_ENCODING_FLOAT    ? &f32
                                         : nullptr;
        break;
    case 64:
        c = e == ZEF_ENCODING_FLOAT ? &f64 : nullptr;
        break;
    default:
        zfi::fail(ft, ZEF_EFMT, "this handler does not support this data size");
        return nullptr;
    }
    if (!c)
        zfi::fail(ft, ZEF_EFMT, "this encoding is not supported for this data size");
    return c;
}

} // namespace

size_t zfi_rawread(zef_format_t *ft, zef_sample_t *buf, size_t len)
{
    if (!len)
        return 0;
    raw_codec const *c = raw_choose(ft);
    return c ? c->read(ft, buf, len) : 0;
}

size_t zfi_rawwrite(zef_format_t *ft, zef_sample_t const *buf, size_t len)
{
    if (!len)
        return 0;
    raw_codec const *c = raw_choose(ft);
    return c ? c->write(ft, buf, len) : 0;
}

int zfi_rawseek(zef_format_t *ft, uint64_t offset)
{
    return zfi_offset_seek(ft, ft->data_start, offset);
}

// The raw handler's start: no defaults for rate or channels, nothing
// imposed; an input's length comes from the file size.
int zfi_rawstartread(zef_format_t *ft)
{
    return zfi_rawstart(ft, false, false, true, ZEF_ENCODING_UNKNOWN, 0);
}
int zfi_rawstartwrite(zef_format_t *ft)
{
    return zfi_rawstart(ft, false, false, false, ZEF_ENCODING_UNKNOWN, 0);
}
