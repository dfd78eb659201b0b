// format_io.h: whole files written and read through the library for format
// tests: a test signal, writing with given options, reading back with the
// header's view of the signal, and libsndfile's reading and writing as an
// oracle.
#pragma once

#include "support/tmpdir.h"
#include "zfi.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

using samples = std::vector<zef_sample_t>;
using bytes = std::vector<uint8_t>;

// Two tones per channel, most of full scale.
inline samples tone_signal(size_t frames, unsigned chans)
{
    // Samples are interleaved, so channel c of frame i sits at i * chans + c.
    samples s(frames * chans);
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < chans; ++c) {
            // Time runs at 8000 frames a second whatever rate a file is later written with.
            double const t = static_cast<double>(i) / 8000;
            // The first tone rises with the channel (220 Hz, then 330 Hz), so swapped channels
            // show up; the second is the same in all of them. The amplitudes add up to 0.95, which
            // keeps the conversion to 32 bits within range.
            double const v = 0.7 * std::sin(2 * M_PI * (220.0 + 110 * c) * t) +
                             0.25 * std::sin(2 * M_PI * 1234.5 * t);
            s[i * chans + c] = static_cast<zef_sample_t>(v * 2147483647.0);
        }
    return s;
}

// What write_file asks of the library; `type` has no default and must be set by the caller.
struct write_options {
    char const *type;
    zef_encoding_t encoding = ZEF_ENCODING_UNKNOWN;
    unsigned bits = 0;
    unsigned chans = 1;
    double rate = 8000;
    bool announce_length = true;
    bool opposite_endian = false;
    zef_comments_t comments = nullptr;
};

// Writes samples in pieces; false when the open or a write fails.
inline bool write_file(std::string const &path, samples const &in, write_options const &o,
                       int *close_result = nullptr)
{
    zef_signalinfo_t sig{};
    sig.rate = o.rate;
    sig.channels = o.chans;
    sig.precision = 32;
    // The length counts samples over all channels, not frames: 100 stereo frames announce 200. It
    // is 0 when the length is withheld.
    sig.length = o.announce_length ? in.size() : 0;
    zef_encodinginfo_t enc{};
    // The defaults go in first, so that they can't overwrite the caller's choices below.
    zef_init_encodinginfo(&enc);
    enc.encoding = o.encoding;
    enc.bits_per_sample = o.bits;
    enc.opposite_endian = o.opposite_endian;
    zef_oob_t oob{};
    // The comment list stays the caller's; it is not freed here.
    oob.comments = o.comments;
    zef_format_t *ft = zef_open_write(path.c_str(), &sig, &enc, o.type, &oob, nullptr);
    if (!ft)
        return false;
    size_t done = 0;
    while (done < in.size()) {
        // Pieces hold whole frames as long as the input does: 2000 mono samples go out as 997, 997
        // and 6.
        size_t const n = std::min<size_t>(997 * o.chans, in.size() - done);
        // A short write leaves `done` below the input size, which makes the result false.
        if (zef_write(ft, in.data() + done, n) != n)
            break;
        done += n;
    }
    // The stream is closed after a failed write too. A failing close shows only in `close_result`,
    // not in the return value; when the open fails, `close_result` is left untouched.
    int const r = zef_close(ft);
    if (close_result)
        *close_result = r;
    return done == in.size();
}

struct read_result {
    bool opened = false;
    samples data;
    zef_signalinfo_t signal{};
    zef_encodinginfo_t encoding{};
    std::vector<std::string> comments;
    uint64_t clips = 0;
    int error_code = 0;
    std::string error_text;
};

// Takes over the stream and closes it; a null stream gives a result with `opened` false and the
// rest at defaults.
inline read_result read_stream(zef_format_t *ft, size_t block)
{
    read_result r;
    if (!ft)
        return r;
    r.opened = true;
    // Signal, encoding and comments are copied before the first read, so they show the state just
    // after opening.
    r.signal = ft->signal;
    r.encoding = ft->encoding;
    for (size_t i = 0; i < zef_num_comments(ft->oob.comments); ++i)
        r.comments.emplace_back(ft->oob.comments[i]);
    samples buf(block);
    for (size_t n; (n = zef_read(ft, buf.data(), buf.size())) != 0;)
        r.data.insert(r.data.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    // Clips and errors build up while reading, so they are taken after the last read, but before
    // the close ends the stream's life.
    r.clips = ft->clips;
    r.error_code = ft->error_code;
    r.error_text = ft->error_text;
    zef_close(ft);
    return r;
}

inline read_result read_file(std::string const &path, char const *type = nullptr,
                             size_t block = 1000)
{
    return read_stream(zef_open_read(path.c_str(), nullptr, nullptr, type), block);
}

inline read_result read_memory(bytes data, char const *type, size_t block = 777)
{
    // `data` is this function's own copy and outlives the stream, which read_stream closes before
    // returning.
    return read_stream(zef_open_mem_read(data.data(), data.size(), nullptr, nullptr, type), block);
}

// The value a sample comes back as through an encoding.
inline zef_sample_t quantize(zef_sample_t s, zef_encoding_t e, unsigned bits)
{
    // The conversions need a clip counter; its count is dropped.
    uint64_t c = 0;
    switch (e) {
    case ZEF_ENCODING_ULAW:
        // Adding half a step before the shift rounds to 14 bits, and 8192 moves the result to a
        // table index from 0: a sample of 393216 (1.5 steps) rounds to 2 and looks up entry 8194.
        return zfi::from_s16(zfi_ulaw2linear16[zfi_14linear2ulaw[((s + (1 << 17)) >> 18) + 8192]]);
    case ZEF_ENCODING_ALAW:
        // The same with 13 bits: the lowest sample becomes -4096, which is entry 0.
        return zfi::from_s16(zfi_alaw2linear16[zfi_13linear2alaw[((s + (1 << 18)) >> 19) + 4096]]);
    case ZEF_ENCODING_FLOAT:
        return bits == 32 ? zfi::from_f32(zfi::to_f32(s, c), c) : zfi::from_f64(zfi::to_f64(s), c);
    case ZEF_ENCODING_UNSIGNED:
    case ZEF_ENCODING_SIGNED:
        switch (bits) {
        case 8:
            return zfi::from_s8(zfi::to_s8(s, c));
        case 16:
            return zfi::from_s16(zfi::to_s16(s, c));
        case 24:
            return zfi::from_s24(static_cast<uint32_t>(zfi::to_s24(s, c)));
        default:
            return s;
        }
    default:
        return s;
    }
}

// libsndfile's reading as 32-bit integers (8- to 24-bit values shifted to
// full scale, as ours); floats as doubles.
inline samples sndfile_read_int(std::string const &path, SF_INFO *info_out = nullptr)
{
    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(sf, nullptr) << sf_strerror(nullptr) << " " << path;
    // EXPECT_NE records the failure but doesn't return, so the null handle has to be caught here.
    if (!sf)
        return {};
    samples s(static_cast<size_t>(info.frames * info.channels));
    // Cut to the count really read, so a short read leaves no trailing zeros.
    s.resize(static_cast<size_t>(sf_read_int(sf, s.data(), static_cast<sf_count_t>(s.size()))));
    sf_close(sf);
    if (info_out)
        *info_out = info;
    return s;
}

inline std::vector<double> sndfile_read_double(std::string const &path)
{
    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(sf, nullptr) << path;
    if (!sf)
        return {};
    // With normalising off, integer files give their own values: a 16-bit 16384 reads as 16384.0,
    // not 0.5. It must be set before reading.
    sf_command(sf, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE);
    std::vector<double> s(static_cast<size_t>(info.frames * info.channels));
    s.resize(static_cast<size_t>(sf_read_double(sf, s.data(), static_cast<sf_count_t>(s.size()))));
    sf_close(sf);
    return s;
}

// Returns void because the ASSERT macros need it.
inline void sndfile_write(std::string const &path, int format, samples const &in, int chans,
                          int rate = 8000)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = chans;
    info.format = format;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    sf_command(sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // sf_write_int counts items, not frames, so the input size must be a multiple of `chans`.
    ASSERT_EQ(sf_write_int(sf, in.data(), static_cast<sf_count_t>(in.size())),
              static_cast<sf_count_t>(in.size()));
    sf_close(sf);
}

// Big- and little-endian fields of a byte image.
inline uint32_t be32(bytes const &b, size_t at)
{
    // Bytes are widened first, since a byte of 0x80 or more shifted by 24 would not fit an int.
    // Nothing checks that `at` + 3 lies inside the image. Bytes 00 00 1F 40 give 8000.
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
inline uint16_t be16(bytes const &b, size_t at)
{
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
inline uint32_t le32(bytes const &b, size_t at)
{
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}
inline uint16_t le16(bytes const &b, size_t at)
{
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
inline void put_be32(bytes &b, size_t at, uint32_t v)
{
    // Overwrites four existing bytes, highest first; the image doesn't grow.
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void put_be16(bytes &b, size_t at, unsigned v)
{
    // Only the low 16 bits are stored: 0x12345 becomes 23 45.
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
inline void put_le32(bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_le16(bytes &b, size_t at, unsigned v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline std::string text_at(bytes const &b, size_t at, size_t len)
{
    // Takes exactly `len` bytes, zero bytes included; `at` + `len` must not pass the end of the
    // image.
    return std::string(b.begin() + static_cast<ptrdiff_t>(at),
                       b.begin() + static_cast<ptrdiff_t>(at + len));
}

} // namespace test_support
