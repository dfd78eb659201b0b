// stream_io.h: whole streams written and read through the format layer, for
// the handler tests: a test signal, a writer with encoding, compression and
// comments, a reader in blocks of a chosen size with an optional seek, the
// peers' programs run through the shell, and raw 16-bit and 32-bit files.
#pragma once

#include "support/tmpdir.h"
#include "zfi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace test_support {

using samples = std::vector<zef_sample_t>;

// Two tones and a chirp per channel, at most 0.9 of full scale, quantised
// to `bits` (the low bits zero, so a lossless coder of that depth gives it
// back exactly).
inline samples tone_signal(size_t frames, unsigned chans, unsigned bits = 32, double rate = 8000)
{
    samples s(frames * chans);
    uint32_t const mask = bits >= 32 ? ~0u : ~((uint32_t{1} << (32 - bits)) - 1);
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < chans; ++c) {
            double const t = static_cast<double>(i) / rate;
            double const v = 0.5 * std::sin(2 * M_PI * (220.0 + 110 * c) * t) +
                             0.3 * std::sin(2 * M_PI * 1234.5 * t) +
                             0.1 * std::sin(2 * M_PI * (50 + 400 * t) * t);
            s[i * chans + c] = static_cast<zef_sample_t>(
                static_cast<uint32_t>(static_cast<int32_t>(v * 2147483647.0)) & mask);
        }
    return s;
}

struct stream_opts {
    char const *type = nullptr;
    zef_encoding_t encoding = ZEF_ENCODING_UNKNOWN;
    unsigned bits = 0;
    double compression = HUGE_VAL;
    unsigned chans = 2;
    double rate = 8000;
    bool announce_length = true;
    std::vector<std::string> comments;
    size_t block = 1000; // samples per write
};

inline zef_oob_t *make_oob(stream_opts const &o, zef_oob_t &oob)
{
    oob = zef_oob_t{};
    for (auto const &c : o.comments)
        zef_append_comment(&oob.comments, c.c_str());
    return &oob;
}

// Writes samples to a file; false (with the reason in the messages) if the
// open, a write or the close failed.
inline bool write_stream(std::string const &path, samples const &in, stream_opts const &o)
{
    zef_signalinfo_t sig{};
    sig.rate = o.rate;
    sig.channels = o.chans;
    sig.precision = 32;
    sig.length = o.announce_length ? in.size() : 0;
    zef_encodinginfo_t enc{};
    zef_init_encodinginfo(&enc);
    enc.encoding = o.encoding;
    enc.bits_per_sample = o.bits;
    enc.compression = o.compression;
    zef_oob_t oob;
    zef_format_t *ft = zef_open_write(path.c_str(), &sig, &enc, o.type, make_oob(o, oob), nullptr);
    zef_delete_comments(&oob.comments);
    if (!ft)
        return false;
    size_t done = 0;
    size_t const block = std::max<size_t>(o.block / o.chans * o.chans, o.chans);
    while (done < in.size()) {
        size_t const n = std::min(block, in.size() - done);
        if (zef_write(ft, in.data() + done, n) != n)
            break;
        done += n;
    }
    return zef_close(ft) == ZEF_SUCCESS && done == in.size();
}

struct stream_read {
    bool opened = false;
    samples data;
    zef_signalinfo_t signal{};
    zef_encodinginfo_t encoding{};
    std::vector<std::string> comments;
    uint64_t clips = 0;
    int error_code = 0; // the stream's error when reading ended
    std::string error_text;
};

// Reads a whole stream in blocks of `block` samples (by default a multiple
// of every channel count up to 6: the layer ends no read on a partial
// frame); with `seek_to` set, seeks there first (a failed seek reads
// nothing).
inline stream_read read_stream(std::string const &path, size_t block = 960,
                               char const *type = nullptr, uint64_t seek_to = ~uint64_t{0})
{
    stream_read r;
    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, type);
    if (!ft)
        return r;
    r.opened = true;
    r.signal = ft->signal;
    r.encoding = ft->encoding;
    for (char **c = ft->oob.comments; c && *c; ++c)
        r.comments.push_back(*c);
    bool const seek_ok = seek_to == ~uint64_t{0} || zef_seek(ft, seek_to, ZEF_SEEK_SET) == 0;
    samples buf(block);
    for (size_t n; seek_ok && (n = zef_read(ft, buf.data(), buf.size())) != 0;)
        r.data.insert(r.data.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    r.clips = ft->clips;
    r.error_code = ft->error_code;
    r.error_text = ft->error_text;
    zef_close(ft);
    return r;
}

// Where two sample arrays first differ, for failure messages: "equal",
// "sizes a and b" or "sample i: a vs b".
inline std::string first_difference(samples const &a, samples const &b)
{
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i])
            return "sample " + std::to_string(i) + ": " + std::to_string(a[i]) + " vs " +
                   std::to_string(b[i]);
    if (a.size() != b.size())
        return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    return "equal";
}

// Runs a shell command line; true when it exits with status 0.
inline bool run(std::string const &cmd) { return std::system(cmd.c_str()) == 0; }

// A raw little-endian file of 16-bit or 32-bit values as samples.
inline samples read_raw16(std::string const &path)
{
    std::vector<uint8_t> const b = read_bytes(path);
    samples s(b.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = zfi::from_s16(static_cast<int16_t>(b[2 * i] | b[2 * i + 1] << 8));
    return s;
}

inline samples read_raw32(std::string const &path)
{
    std::vector<uint8_t> const b = read_bytes(path);
    samples s(b.size() / 4);
    std::memcpy(s.data(), b.data(), s.size() * 4);
    return s;
}

// Samples as a raw little-endian file of `bits` (8, 16, 24 or 32) per value.
inline void write_raw(std::string const &path, samples const &in, unsigned bits)
{
    std::vector<uint8_t> b;
    unsigned const bytes = bits / 8;
    for (zef_sample_t s : in)
        for (unsigned k = 0; k < bytes; ++k)
            b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(s) >> (32 - bits + 8 * k)));
    write_bytes(path, b);
}

} // namespace test_support
