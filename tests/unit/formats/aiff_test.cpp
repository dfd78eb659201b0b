// AIFF and AIFF-C: exact round trips for every encoding the writers offer,
// files of libsndfile and ffmpeg read by us and ours read by them, the 80-bit
// rate, comments, markers and instrument data, and malformed headers.
#include "support/ffmpeg.h"
#include "support/messages.h"
#include "support/tmpdir.h"
#include "zfi.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace test_support;
using samples = std::vector<zef_sample_t>;
using bytes = std::vector<uint8_t>;

// Shared fixture for the plain and the parameterised tests. The latter derive from it and add a
// case type, so each group reports under its own suite name.
class Aiff : public MessageFixture {};

// Interleaved samples, with a different low tone for each channel (220, 330, 440 Hz and so on)
// plus a common one at 1234.5 Hz. Mixed-up channels therefore show up as wrong samples.
samples test_signal(size_t frames, unsigned chans)
{
    samples s(frames * chans);
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < chans; ++c) {
            double const t = static_cast<double>(i) / 8000;
            // The amplitudes add up to 0.95, so scaling to 32 bits cannot overflow the sample
            // type.
            double const v = 0.7 * std::sin(2 * M_PI * (220.0 + 110 * c) * t) +
                             0.25 * std::sin(2 * M_PI * 1234.5 * t);
            s[i * chans + c] = static_cast<zef_sample_t>(v * 2147483647.0);
        }
    return s;
}

// The index is not checked. Callers must know that at + 3 lies inside the vector, which is why the
// tests first assert that a chunk was found.
uint32_t be32(bytes const &b, size_t at)
{
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
uint16_t be16(bytes const &b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
std::string text_at(bytes const &b, size_t at, size_t n)
{
    return std::string(b.begin() + static_cast<ptrdiff_t>(at),
                       b.begin() + static_cast<ptrdiff_t>(at + n));
}
// Offset of a chunk's identifier in a FORM file, or 0.
size_t find_chunk(bytes const &b, char const *id)
{
    // Chunks start at 12, after FORM, its size and its type, so 0 is free to mean not found. The
    // loop needs eight bytes for a header and stops when fewer are left.
    for (size_t at = 12; at + 8 <= b.size();) {
        if (!std::memcmp(b.data() + at, id, 4))
            return at;
        uint32_t const size = be32(b, at + 4);
        // A chunk of odd size is followed by a pad byte its size does not count. An 18-byte COMM
        // moves on by 26, a 3-byte ANNO by 12.
        at += 8 + size + (size & 1);
    }
    return 0;
}

// The defaults describe a 16-bit stereo AIFF at 8000 Hz, so a test sets only what it is about.
struct write_opts {
    zef_encoding_t encoding = ZEF_ENCODING_SIGNED;
    unsigned bits = 16;
    unsigned chans = 2;
    double rate = 8000;
    char const *type = "aiff";
    std::vector<std::string> comments;
    zef_instrinfo_t instr{};
    std::vector<zef_loopinfo_t> loops;
};

// Writes the samples through the library. The result is true when the whole input was accepted and
// the close succeeded. A caller that passes close_result takes over judging the close, and the
// result then speaks for the writes alone.
bool zef_write_file(std::string const &path, samples const &in, write_opts const &o,
                    int *close_result = nullptr)
{
    zef_signalinfo_t sig{};
    sig.rate = o.rate;
    sig.channels = o.chans;
    sig.precision = 32;
    // The length counts samples over all channels, not frames; the round trip test expects the
    // reader to report it the same way.
    sig.length = in.size();
    zef_encodinginfo_t enc{};
    zef_init_encodinginfo(&enc);
    enc.encoding = o.encoding;
    enc.bits_per_sample = o.bits;
    zef_oob_t oob{};
    for (auto const &c : o.comments)
        zef_append_comment(&oob.comments, c.c_str());
    oob.instr = o.instr;
    // There is no bounds check here: the caller's list must fit the fixed array in zef_oob_t. The
    // tests pass at most two loops.
    for (size_t i = 0; i < o.loops.size(); ++i)
        oob.loops[i] = o.loops[i];
    zef_format_t *ft = zef_open_write(path.c_str(), &sig, &enc, o.type, &oob, nullptr);
    // The comment list is released before the result of the open is looked at, so a refused open
    // does not leak it.
    zef_delete_comments(&oob.comments);
    if (!ft)
        return false;
    size_t done = 0;
    while (done < in.size()) {
        // Each call carries whole frames. 1001 stereo frames go out as 1994 samples and then 8, so
        // the writer also has to continue across calls.
        size_t const n = std::min<size_t>(997 * o.chans, in.size() - done);
        // A short write ends the loop but not the function: the handle is still closed, and done
        // then falls short of the input size.
        if (zef_write(ft, in.data() + done, n) != n)
            break;
        done += n;
    }
    int const r = zef_close(ft);
    if (close_result)
        *close_result = r;
    return done == in.size() && (close_result || r == ZEF_SUCCESS);
}

// When opened is false the other members keep their defaults, so tests assert it before they look
// at anything else.
struct read_result {
    bool opened = false;
    samples data;
    zef_signalinfo_t signal{};
    zef_encodinginfo_t encoding{};
    std::vector<std::string> comments;
    zef_instrinfo_t instr{};
    zef_loopinfo_t loops[2]{};
};

// Opens a file, or a command when the path starts with a bar, and reads it to its end. The
// optional signal and encoding let a test describe data whose header does not.
read_result zef_read_file(std::string const &path, char const *type = nullptr,
                          zef_signalinfo_t const *sig = nullptr,
                          zef_encodinginfo_t const *enc = nullptr)
{
    read_result r;
    zef_format_t *ft = zef_open_read(path.c_str(), sig, enc, type);
    if (!ft)
        return r;
    r.opened = true;
    // Everything a test needs is copied out of the handle here, as it may not be used after
    // zef_close.
    r.signal = ft->signal;
    r.encoding = ft->encoding;
    for (size_t i = 0; i < zef_num_comments(ft->oob.comments); ++i)
        r.comments.emplace_back(ft->oob.comments[i]);
    r.instr = ft->oob.instr;
    r.loops[0] = ft->oob.loops[0];
    r.loops[1] = ft->oob.loops[1];
    samples buf(960); // whole frames of up to 6 channels
    // A return of zero ends the loop. The last block may be short, so only the n samples delivered
    // are appended.
    for (size_t n; (n = zef_read(ft, buf.data(), buf.size())) != 0;)
        r.data.insert(r.data.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    zef_close(ft);
    return r;
}

// libsndfile scales integer samples to the full 32-bit range, so its output compares directly with
// ours whatever the sample size in the file.
samples sndfile_read_int(std::string const &path, SF_INFO *info_out = nullptr)
{
    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile in a
    // function that has a result.
    EXPECT_NE(sf, nullptr) << sf_strerror(nullptr) << " " << path;
    if (!sf)
        return {};
    samples s(static_cast<size_t>(info.frames * info.channels));
    // Shrinks to the count really read, so a short read shows up as a size mismatch and not as
    // trailing zeros.
    s.resize(static_cast<size_t>(sf_read_int(sf, s.data(), static_cast<sf_count_t>(s.size()))));
    sf_close(sf);
    if (info_out)
        *info_out = info;
    return s;
}

// Used for float files, where the stored values are wanted without a conversion to integers in
// between.
std::vector<double> sndfile_read_double(std::string const &path)
{
    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(sf, nullptr) << path;
    if (!sf)
        return {};
    sf_command(sf, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE);
    std::vector<double> s(static_cast<size_t>(info.frames * info.channels));
    s.resize(static_cast<size_t>(sf_read_double(sf, s.data(), static_cast<sf_count_t>(s.size()))));
    sf_close(sf);
    return s;
}

// Returns void so that ASSERT can be used. A failure leaves only this helper and the calling test
// goes on, so its later checks may fail as well.
void sndfile_write(std::string const &path, int format, samples const &in, int chans,
                   int rate = 8000, SF_INSTRUMENT *inst = nullptr)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = chans;
    info.format = format;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    if (inst) {
        ASSERT_EQ(sf_command(sf, SFC_SET_INSTRUMENT, inst, sizeof *inst), SF_TRUE);
    }
    ASSERT_EQ(sf_write_int(sf, in.data(), static_cast<sf_count_t>(in.size())),
              static_cast<sf_count_t>(in.size()));
    sf_close(sf);
}

// These helpers take a sample to the width of one encoding and back, giving the value a round trip
// must return. The clip count is demanded by the conversions and dropped here.
zef_sample_t q_s8(zef_sample_t s)
{
    uint64_t c = 0;
    return zfi::from_s8(zfi::to_s8(s, c));
}
zef_sample_t q_s16(zef_sample_t s)
{
    uint64_t c = 0;
    return zfi::from_s16(zfi::to_s16(s, c));
}
zef_sample_t q_s24(zef_sample_t s)
{
    uint64_t c = 0;
    return zfi::from_s24(static_cast<uint32_t>(zfi::to_s24(s, c)));
}
// 32-bit data is stored as it is, so the round trip must change nothing.
zef_sample_t q_s32(zef_sample_t s) { return s; }
zef_sample_t q_f32(zef_sample_t s)
{
    uint64_t c = 0;
    // A float has 24 significant bits, so a large 32-bit sample comes back rounded; the expected
    // value has to go through the same rounding.
    return zfi::from_f32(zfi::to_f32(s, c), c);
}
zef_sample_t q_f64(zef_sample_t s)
{
    uint64_t c = 0;
    return zfi::from_f64(zfi::to_f64(s), c);
}

// ---- Round trips, read by libsndfile and ffmpeg ------------------------------------

struct round_trip_case {
    // Used as the test name and in the file name, so it must be unique and fit both.
    char const *name;
    char const *type;
    zef_encoding_t encoding;
    unsigned bits, chans;
    // Maps an input sample to the one expected back, and must match encoding and bits in the same
    // row.
    zef_sample_t (*quantize)(zef_sample_t);
    int sf_format;           // what sndfile-info should say
    char const *compression; // AIFF-C compression type, or nullptr for AIFF
};

round_trip_case const round_trip_cases[] = {
    {"aiff_s8_mono", "aiff", ZEF_ENCODING_SIGNED, 8, 1, q_s8, SF_FORMAT_AIFF | SF_FORMAT_PCM_S8,
     nullptr},
    {"aiff_s8_stereo", "aiff", ZEF_ENCODING_SIGNED, 8, 2, q_s8, SF_FORMAT_AIFF | SF_FORMAT_PCM_S8,
     nullptr},
    {"aiff_s16", "aiff", ZEF_ENCODING_SIGNED, 16, 2, q_s16, SF_FORMAT_AIFF | SF_FORMAT_PCM_16,
     nullptr},
    {"aiff_s24", "aiff", ZEF_ENCODING_SIGNED, 24, 2, q_s24, SF_FORMAT_AIFF | SF_FORMAT_PCM_24,
     nullptr},
    {"aiff_s32_3ch", "aiff", ZEF_ENCODING_SIGNED, 32, 3, q_s32, SF_FORMAT_AIFF | SF_FORMAT_PCM_32,
     nullptr},
    {"aifc_s8", "aifc", ZEF_ENCODING_SIGNED, 8, 1, q_s8, SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, "NONE"},
    {"aifc_s16", "aifc", ZEF_ENCODING_SIGNED, 16, 2, q_s16, SF_FORMAT_AIFF | SF_FORMAT_PCM_16,
     "NONE"},
    {"aifc_s24", "aifc", ZEF_ENCODING_SIGNED, 24, 1, q_s24, SF_FORMAT_AIFF | SF_FORMAT_PCM_24,
     "NONE"},
    {"aifc_s32", "aifc", ZEF_ENCODING_SIGNED, 32, 2, q_s32, SF_FORMAT_AIFF | SF_FORMAT_PCM_32,
     "NONE"},
    {"aifc_f32", "aifc", ZEF_ENCODING_FLOAT, 32, 2, q_f32, SF_FORMAT_AIFF | SF_FORMAT_FLOAT,
     "fl32"},
    {"aifc_f64", "aifc", ZEF_ENCODING_FLOAT, 64, 1, q_f64, SF_FORMAT_AIFF | SF_FORMAT_DOUBLE,
     "fl64"},
};

class AiffRoundTrip : public Aiff, public testing::WithParamInterface<round_trip_case> {};

TEST_P(AiffRoundTrip, ExactBackAndThePeersAgree)
{
    round_trip_case const &c = GetParam();
    samples const in = test_signal(1001, c.chans); // odd: 8-bit mono needs a pad byte
    std::string const path = temp_path(std::string("rt_") + c.name + "." + c.type);
    write_opts o;
    o.encoding = c.encoding;
    o.bits = c.bits;
    o.chans = c.chans;
    o.type = c.type;
    ASSERT_TRUE(zef_write_file(path, in, o)) << all_messages();

    bytes const b = read_bytes(path);
    EXPECT_EQ(text_at(b, 8, 4), c.compression ? "AIFC" : "AIFF");
    // With 8-bit mono the 1001 bytes of sound get one pad, and the FORM size is then 9 less than
    // the file size instead of 8.
    EXPECT_EQ(be32(b, 4), b.size() - 8 - (in.size() * c.bits / 8) % 2); // the pad is not counted
    size_t const comm = find_chunk(b, "COMM");
    ASSERT_NE(comm, 0u);
    // From the chunk's start, COMM has its channels at 8, frames at 10, sample size at 14, the
    // ten-byte rate at 16 and, in AIFF-C, the compression type at 26.
    EXPECT_EQ(be16(b, comm + 8), c.chans);
    EXPECT_EQ(be32(b, comm + 10), 1001u);
    EXPECT_EQ(be16(b, comm + 14), c.bits);
    if (c.compression) {
        EXPECT_EQ(text_at(b, comm + 26, 4), c.compression);
        // FVER comes first in AIFF-C, so its body starts at 12 + 8 = 20.
        EXPECT_EQ(text_at(b, 12, 4), "FVER");
        EXPECT_EQ(be32(b, 20), 0xA2805140u);
    }
    size_t const ssnd = find_chunk(b, "SSND");
    ASSERT_NE(ssnd, 0u);
    // The SSND size covers the offset and block size words, eight bytes, as well as the sound.
    // Stereo at 24 bits gives 8 + 6006.
    EXPECT_EQ(be32(b, ssnd + 4), 8 + in.size() * c.bits / 8);
    // The sound starts 16 bytes into the chunk and is rounded up to an even count, 1001 to 1002,
    // and nothing may follow it.
    EXPECT_EQ(b.size(), ssnd + 16 + (in.size() * c.bits / 8 + 1) / 2 * 2);

    read_result const r = zef_read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.channels, c.chans);
    EXPECT_EQ(r.signal.rate, 8000);
    EXPECT_EQ(r.signal.length, in.size());
    EXPECT_EQ(r.encoding.encoding, c.encoding);
    EXPECT_EQ(r.encoding.bits_per_sample, c.bits);
    ASSERT_EQ(r.data.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(r.data[i], c.quantize(in[i])) << "sample " << i;
    // Messages begin with their level. Neither a failure (1) nor an aiff warning (2) may have been
    // reported while writing or reading.
    EXPECT_FALSE(has_message("2 aiff: ") || has_message("1 ")) << all_messages();

    // What sndfile-info reports, and the samples libsndfile and ffmpeg read.
    SF_INFO info{};
    if (c.encoding == ZEF_ENCODING_FLOAT) {
        std::vector<double> const theirs = sndfile_read_double(path);
        ASSERT_EQ(theirs.size(), in.size());
        // One step of a 32-bit sample is 1/2147483648 of full scale. Our integers are truncated
        // from the stored value, so they may lie up to one step away.
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_NEAR(theirs[i], r.data[i] / 2147483648.0, 1.0 / 2147483648.0) << i;
        // The samples were compared above; this second read only fills info for the checks below.
        sndfile_read_int(path, &info);
    } else {
        EXPECT_EQ(sndfile_read_int(path, &info), r.data);
    }
    EXPECT_EQ(info.format, c.sf_format);
    EXPECT_EQ(info.frames, 1001);
    EXPECT_EQ(info.channels, int(c.chans));
    EXPECT_EQ(info.samplerate, 8000);
    samples const ff = ffmpeg_decode(path);
    ASSERT_EQ(ff.size(), in.size());
    // Integer encodings must agree exactly with ffmpeg. Float ones may differ by one step, since
    // the two sides turn fractions into integers differently.
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_NEAR(double(ff[i]), double(r.data[i]), c.encoding == ZEF_ENCODING_FLOAT ? 1 : 0)
            << i;
}

INSTANTIATE_TEST_SUITE_P(Encodings, AiffRoundTrip, testing::ValuesIn(round_trip_cases),
                         [](auto const &info) { return std::string(info.param.name); });

// No encoding and no type are given: the type has to come from the .aiff extension and the sample
// size from the 16 bits of precision in the signal.
TEST_F(Aiff, WriterChoosesTheSmallestLosslessEncoding)
{
    zef_signalinfo_t sig{8000, 1, 16, 0, nullptr};
    zef_format_t *ft =
        zef_open_write(temp_path("choose.aiff").c_str(), &sig, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_EQ(ft->encoding.encoding, ZEF_ENCODING_SIGNED);
    EXPECT_EQ(ft->encoding.bits_per_sample, 16u);
    zef_close(ft);
}

// ---- The 80-bit rate -----------------------------------------------------------------

struct rate_case {
    // The stored form is two bytes of sign and exponent, biased by 16383, then a 64-bit
    // significand whose top bit is written out. 44100 is 0xAC44 with its top bit worth 2^15, so
    // the exponent is 16383 + 15 = 0x400E.
    double rate;
    uint8_t bytes[10];
};

// 11025, 22050 and 44100 share one significand and differ only in the exponent. One third fills
// the 53 bits of a double, which leaves the lowest 11 of the 64 bits zero.
rate_case const rate_cases[] = {
    {44100, {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
    {8000, {0x40, 0x0B, 0xFA, 0x00, 0, 0, 0, 0, 0, 0}},
    {48000, {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
    {11025, {0x40, 0x0C, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
    {22050, {0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
    {96000, {0x40, 0x0F, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
    {192000, {0x40, 0x10, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
    {1, {0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    {0.5, {0x3F, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    {44100.5, {0x40, 0x0E, 0xAC, 0x44, 0x80, 0, 0, 0, 0, 0}},
    {1.0 / 3, {0x3F, 0xFD, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xA8, 0x00}},
};

class AiffRate : public Aiff, public testing::WithParamInterface<rate_case> {};

TEST_P(AiffRate, WrittenAsTheExtendedBytesAndReadBackExactly)
{
    rate_case const &c = GetParam();
    std::string const path = temp_path("rate.aiff");
    write_opts o;
    o.rate = c.rate;
    o.chans = 1;
    ASSERT_TRUE(zef_write_file(path, test_signal(10, 1), o)) << all_messages();
    bytes const b = read_bytes(path);
    size_t const comm = find_chunk(b, "COMM");
    ASSERT_NE(comm, 0u);
    // The rate starts 16 bytes into the chunk, after the eight-byte header and the channels,
    // frames and sample size.
    EXPECT_EQ(bytes(b.begin() + long(comm) + 16, b.begin() + long(comm) + 26),
              bytes(c.bytes, c.bytes + 10));
    read_result const r = zef_read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    // Exact equality is fair here: the 64-bit significand has room for all 53 bits of a double.
    EXPECT_EQ(r.signal.rate, c.rate);
    // libsndfile keeps the rate in an int, so 0.5, 44100.5 and one third are left out of this
    // check.
    if (c.rate == std::floor(c.rate) && c.rate >= 1) {
        SF_INFO info{};
        sndfile_read_int(path, &info);
        EXPECT_EQ(info.samplerate, int(c.rate));
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, AiffRate, testing::ValuesIn(rate_cases), [](auto const &info) {
    // Test names cannot hold a decimal point. In thousandths the fractional rates stay distinct:
    // 0.5 becomes r500, one third r333 and 44100.5 r44100500.
    return "r" + std::to_string(static_cast<long>(info.param.rate * 1000));
});

// ---- Files of the peers -------------------------------------------------------------

struct sndfile_case {
    char const *name;
    int format;
    int chans;
};

// The last row asks for little-endian samples, which take the reader through its byte-swapped
// path.
sndfile_case const sndfile_cases[] = {
    {"s8", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 2},
    {"s16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2},
    {"s24", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 1},
    {"s32", SF_FORMAT_AIFF | SF_FORMAT_PCM_32, 2},
    {"sowt16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, 2},
};

class AiffFromSndfile : public Aiff, public testing::WithParamInterface<sndfile_case> {};

TEST_P(AiffFromSndfile, SameSamplesAsLibsndfileDecodes)
{
    sndfile_case const &c = GetParam();
    std::string const path = temp_path(std::string("sf_") + c.name + ".aiff");
    // The odd frame count makes the 24-bit mono case 7035 bytes long, so its sound data has an odd
    // size.
    sndfile_write(path, c.format, test_signal(2345, unsigned(c.chans)), c.chans, 44100);
    samples const theirs = sndfile_read_int(path);
    read_result const r = zef_read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(int(r.signal.channels), c.chans);
    EXPECT_EQ(r.signal.rate, 44100);
    EXPECT_EQ(r.signal.length, theirs.size());
    // Compared with what libsndfile decodes, not with the input, which the narrower encodings have
    // already rounded.
    EXPECT_EQ(r.data, theirs);
    // From a pipe as well (the sound data then ends the header).
    read_result const p = zef_read_file("|cat '" + path + "'", "aiff");
    ASSERT_TRUE(p.opened) << all_messages();
    EXPECT_EQ(p.data, theirs);
}

INSTANTIATE_TEST_SUITE_P(Subtypes, AiffFromSndfile, testing::ValuesIn(sndfile_cases),
                         [](auto const &info) { return std::string(info.param.name); });

TEST_F(Aiff, FloatFilesOfLibsndfileReadToTheirValues)
{
    for (int sub : {SF_FORMAT_FLOAT, SF_FORMAT_DOUBLE}) {
        std::string const path = temp_path("sf_float_" + std::to_string(sub) + ".aiff");
        sndfile_write(path, SF_FORMAT_AIFF | sub, test_signal(2000, 2), 2);
        std::vector<double> const theirs = sndfile_read_double(path);
        read_result const r = zef_read_file(path);
        ASSERT_TRUE(r.opened) << all_messages();
        ASSERT_EQ(r.data.size(), theirs.size());
        for (size_t i = 0; i < theirs.size(); ++i) {
            uint64_t clips = 0;
            // The doubles came from floats in the first pass, so the cast back loses nothing and
            // the expected value uses the same conversion as the file's own width.
            zef_sample_t const want = sub == SF_FORMAT_FLOAT
                                          ? zfi::from_f32(static_cast<float>(theirs[i]), clips)
                                          : zfi::from_f64(theirs[i], clips);
            ASSERT_EQ(r.data[i], want) << i;
        }
    }
}

struct ffmpeg_case {
    char const *name;
    char const *codec;
    int chans;
    // Largest difference allowed per sample, in steps of the 32-bit range; zero demands identical
    // samples.
    double tolerance;
};

ffmpeg_case const ffmpeg_cases[] = {
    {"s16", "pcm_s16be", 2, 0},
    {"s24", "pcm_s24be", 1, 0},
    {"s32", "pcm_s32be", 2, 0},
    {"s8", "pcm_s8", 1, 0},
    {"sowt", "pcm_s16le", 2, 0},
    {"f32", "pcm_f32be", 2, 1}, // ffmpeg rounds float to integer, we truncate
    {"f64", "pcm_f64be", 1, 1},
};

class AiffFfmpeg : public Aiff, public testing::WithParamInterface<ffmpeg_case> {};

TEST_P(AiffFfmpeg, FfmpegFilesReadToFfmpegsDecoding)
{
    ffmpeg_case const &c = GetParam();
    std::string const path = temp_path(std::string("ff_") + c.name + ".aiff");
    // The source has two channels, separated by the bar, at 22050 Hz for 0.3 seconds, and -ac
    // brings them to the count of the case. Without -nostdin ffmpeg could consume the test
    // runner's input.
    std::string const cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i 'aevalsrc=0.6*sin(2*PI*440*t)+0.3*sin(2*PI*"
        "1777*t)|0.5*sin(2*PI*660*t):s=22050:d=0.3' -ac " +
        std::to_string(c.chans) + " -c:a " + c.codec + " -metadata comment=ffcomment '" + path +
        "'";
    // A missing ffmpeg or a codec it refuses fails the test here, with the command shown.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    samples const theirs = ffmpeg_decode(path);
    read_result const r = zef_read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.rate, 22050);
    ASSERT_EQ(r.data.size(), theirs.size()) << all_messages();
    for (size_t i = 0; i < theirs.size(); ++i)
        ASSERT_NEAR(double(r.data[i]), double(theirs[i]), c.tolerance) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(Codecs, AiffFfmpeg, testing::ValuesIn(ffmpeg_cases),
                         [](auto const &info) { return std::string(info.param.name); });

// ---- Comments, markers and the instrument ---------------------------------------------

TEST_F(Aiff, OneShortCommentGetsAPaddedComtChunk)
{
    std::string const path = temp_path("comt.aiff");
    write_opts o;
    o.comments = {"abc"};
    o.chans = 1;
    ASSERT_TRUE(zef_write_file(path, test_signal(20, 1), o)) << all_messages();
    bytes const b = read_bytes(path);
    ASSERT_EQ(text_at(b, 12, 4), "COMT");
    // The 14 bytes are the comment count (2), a time stamp (4), a marker id (2), the text length
    // (2) and the padded text (4).
    EXPECT_EQ(be32(b, 16), 14u);
    EXPECT_EQ(be16(b, 20), 1u);
    EXPECT_EQ(be16(b, 26), 0u); // marker id
    // The blank is counted as text, so the stored length is 4 for a comment of 3 and the reader
    // cannot tell it from the original.
    EXPECT_EQ(be16(b, 28), 4u);
    EXPECT_EQ(text_at(b, 30, 4), "abc ");
    EXPECT_EQ(be32(b, 4), b.size() - 8);
    read_result const r = zef_read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.comments, std::vector<std::string>{"abc "});
    EXPECT_EQ(r.data.size(), 20u);
}

TEST_F(Aiff, SeveralCommentsTravelAsLinesOfOneText)
{
    std::string const path = temp_path("comt2.aiff");
    write_opts o;
    // Joined by a newline these make 7 + 1 + 9 = 17 characters, odd, which is why the last comment
    // gains a blank.
    o.comments = {"Title=x", "Artist=yz"};
    ASSERT_TRUE(zef_write_file(path, test_signal(20, 2), o)) << all_messages();
    read_result const r = zef_read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    // The text is padded to an even length with a blank, which reads back.
    EXPECT_EQ(r.comments, (std::vector<std::string>{"Title=x", "Artist=yz "}));
}

TEST_F(Aiff, ACommentTooLongForItsLengthFieldIsCutWithAWarning)
{
    std::string const path = temp_path("comt_long.aiff");
    write_opts o;
    // The length field has 16 bits, and 65534 is the largest even number it can hold, so the text
    // is cut there instead of at 65535.
    o.comments = {std::string(70000, 'c')};
    ASSERT_TRUE(zef_write_file(path, test_signal(20, 2), o)) << all_messages();
    EXPECT_TRUE(has_message("2 aiff: comment text cut to 65534 bytes")) << all_messages();
    bytes const b = read_bytes(path);
    EXPECT_EQ(be16(b, 28), 65534u);
    read_result const r = zef_read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    ASSERT_EQ(r.comments.size(), 1u);
    EXPECT_EQ(r.comments[0].size(), 65534u);
    // The sound must still be found behind the cut comment: 20 stereo frames are 40 samples.
    EXPECT_EQ(r.data.size(), 40u);
}

TEST_F(Aiff, OneSustainLoopIsWrittenAsMarkersOneAndThree)
{
    std::string const path = temp_path("loop1.aiff");
    write_opts o;
    o.chans = 1;
    o.instr.midi_note = 60;
    o.instr.midi_low = 10;
    o.instr.midi_high = 100;
    o.instr.nloops = 1;
    // The members are start, length, count and type: a loop from 100 that runs for 50 frames,
    // played once, forward.
    o.loops = {{100, 50, 1, 1}};
    ASSERT_TRUE(zef_write_file(path, test_signal(500, 1), o)) << all_messages();
    bytes const b = read_bytes(path);
    size_t const mark = find_chunk(b, "MARK"), inst = find_chunk(b, "INST");
    ASSERT_NE(mark, 0u);
    ASSERT_NE(inst, 0u);
    // Two bytes of marker count, then two markers of eight bytes each: id, position, and an empty
    // name with its pad.
    EXPECT_EQ(be32(b, mark + 4), 18u);
    EXPECT_EQ(be16(b, mark + 8), 2u); // two markers a loop
    EXPECT_EQ(be16(b, mark + 10), 1u);
    EXPECT_EQ(be32(b, mark + 12), 100u);
    EXPECT_EQ(be16(b, mark + 16), 0u); // empty name and its pad
    EXPECT_EQ(be16(b, mark + 18), 3u);
    // The file stores the end position and not the length: 100 + 50 = 150. The reader subtracts
    // again to get back to 50.
    EXPECT_EQ(be32(b, mark + 20), 150u);
    EXPECT_EQ(be32(b, inst + 4), 20u);
    EXPECT_EQ(b[inst + 8], 60);
    EXPECT_EQ(b[inst + 10], 10);
    EXPECT_EQ(b[inst + 11], 100);
    EXPECT_EQ(b[inst + 12], 1);
    EXPECT_EQ(b[inst + 13], 127);
    // The sustain loop is three 16-bit words: play mode, begin marker and end marker. The release
    // loop follows in the same form and is all zero when there is no second loop.
    EXPECT_EQ(be16(b, inst + 16), 1u);
    EXPECT_EQ(be16(b, inst + 18), 1u);
    EXPECT_EQ(be16(b, inst + 20), 3u);
    EXPECT_EQ(be16(b, inst + 22), 0u); // no release loop
    EXPECT_EQ(be16(b, inst + 24), 0u);
    EXPECT_EQ(be16(b, inst + 26), 0u);
    EXPECT_EQ(be32(b, 4), b.size() - 8);

    // Clears what writing reported, so the messages found below come from the read.
    g_messages.clear();
    // The loop and note reports are level 3 messages, so the verbosity is raised for this read. It
    // goes back to 2 before the first ASSERT, which could otherwise leave it raised for later
    // tests.
    zef_get_globals()->verbosity = 3;
    read_result const r = zef_read_file(path);
    zef_get_globals()->verbosity = 2;
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.instr.nloops, 1u);
    // 64 plus one for the single loop; the file with two loops further down reads as 64 + 2.
    EXPECT_EQ(r.instr.loop_mode, 65);
    EXPECT_EQ(r.instr.midi_note, 60);
    EXPECT_EQ(r.loops[0].start, 100u);
    EXPECT_EQ(r.loops[0].length, 50u);
    EXPECT_EQ(r.loops[0].type, 1);
    EXPECT_EQ(r.loops[0].count, 1u);
    EXPECT_TRUE(has_message("3 aiff: Loop 0: start:    100 end:      150 count:      1 type:  "
                            "forward"))
        << all_messages();
    EXPECT_TRUE(has_message("3 aiff: Unity MIDI Note: 60")) << all_messages();
    EXPECT_TRUE(has_message("3 aiff: High  MIDI Note: 100")) << all_messages();
}

TEST_F(Aiff, LibsndfileReadsOurLoopsAndNotes)
{
    std::string const path = temp_path("loop2.aiff");
    write_opts o;
    o.instr.midi_note = 64;
    o.instr.midi_low = 1;
    o.instr.midi_high = 120;
    o.instr.nloops = 2;
    // The first loop becomes the sustain loop and the second the release loop. Type 2 runs forward
    // and backward.
    o.loops = {{10, 90, 1, 1}, {200, 100, 1, 2}};
    ASSERT_TRUE(zef_write_file(path, test_signal(400, 2), o)) << all_messages();
    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr);
    SF_INSTRUMENT inst{};
    // The data is copied into inst, so the file can be closed before the members are checked.
    ASSERT_EQ(sf_command(sf, SFC_GET_INSTRUMENT, &inst, sizeof inst), SF_TRUE);
    sf_close(sf);
    EXPECT_EQ(inst.basenote, 64);
    EXPECT_EQ(inst.key_lo, 1);
    EXPECT_EQ(inst.key_hi, 120);
    ASSERT_EQ(inst.loop_count, 2);
    EXPECT_EQ(inst.loops[0].mode, SF_LOOP_FORWARD);
    EXPECT_EQ(inst.loops[0].start, 10u);
    // libsndfile reports an end position: 10 + 90 = 100, and 200 + 100 = 300 for the second loop.
    EXPECT_EQ(inst.loops[0].end, 100u);
    // (libsndfile reads every release loop as forward.)
    EXPECT_EQ(inst.loops[1].start, 200u);
    EXPECT_EQ(inst.loops[1].end, 300u);

    read_result const r = zef_read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.instr.nloops, 2u);
    EXPECT_EQ(r.loops[1].start, 200u);
    EXPECT_EQ(r.loops[1].length, 100u);
    EXPECT_EQ(r.loops[1].type, 2);
}

// ---- Hand-built files ----------------------------------------------------------------

void put_be16(bytes &b, unsigned v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put_be32(bytes &b, uint32_t v)
{
    for (int i = 3; i >= 0; --i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Builds a chunk with its header and pad. A nonzero size_override lets the header lie about the
// length, while the pad still follows the real body.
bytes chunk(char const *id, bytes const &body, uint32_t size_override = 0)
{
    bytes b(id, id + 4);
    put_be32(b, size_override ? size_override : static_cast<uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    if (body.size() & 1)
        b.push_back(0);
    return b;
}

// Makes a COMM body of 18 bytes at 8000 Hz, or of 24 with a compression type and an empty name.
// The rate starts at byte 8, which the infinite rate case relies on.
bytes comm_body(unsigned chans, uint32_t frames, unsigned bits, char const *compression = nullptr)
{
    bytes b;
    put_be16(b, chans);
    put_be32(b, frames);
    put_be16(b, bits);
    uint8_t const rate[10] = {0x40, 0x0B, 0xFA, 0, 0, 0, 0, 0, 0, 0}; // 8000
    b.insert(b.end(), rate, rate + 10);
    if (compression) {
        b.insert(b.end(), compression, compression + 4);
        b.push_back(0); // empty name
        b.push_back(0);
    }
    return b;
}

// Puts offset zero bytes in front of the data, as the offset word announces. The block size is
// only recorded and has no effect on the layout.
bytes ssnd_body(bytes const &data, uint32_t offset = 0, uint32_t block = 0)
{
    bytes b;
    put_be32(b, offset);
    put_be32(b, block);
    b.resize(b.size() + offset);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Joins finished chunks in the order given and fills in the FORM size at the end, when it is
// known. Order matters to the tests, so nothing is sorted or added.
bytes form(std::vector<bytes> const &chunks, char const *type = "AIFF")
{
    bytes b{'F', 'O', 'R', 'M', 0, 0, 0, 0};
    b.insert(b.end(), type, type + 4);
    for (auto const &c : chunks)
        b.insert(b.end(), c.begin(), c.end());
    uint32_t const size = static_cast<uint32_t>(b.size() - 8);
    for (int i = 0; i < 4; ++i)
        b[4 + size_t(i)] = static_cast<uint8_t>(size >> (24 - 8 * i));
    return b;
}

bytes be16_data(std::vector<int16_t> const &v)
{
    bytes b;
    for (int16_t x : v)
        put_be16(b, static_cast<uint16_t>(x));
    return b;
}

// Writes the bytes to a temporary file and reads them back, directly or through cat. The pipe form
// has the same content but cannot be sought in.
read_result read_bytes_as(bytes const &file, std::string const &name, bool pipe = false,
                          zef_signalinfo_t const *sig = nullptr,
                          zef_encodinginfo_t const *enc = nullptr)
{
    std::string const path = temp_path(name);
    write_bytes(path, file);
    return zef_read_file(pipe ? "|cat '" + path + "'" : path, "aiff", sig, enc);
}

TEST_F(Aiff, TwelveBitSamplesAreReadFromTheirSixteenBitContainers)
{
    // The 12 bits sit at the top of each 16-bit word with four zero bits below, so reading the
    // word as a 16-bit sample gives the right level: 0x7FF0 becomes 0x7FF00000.
    bytes const data = be16_data({0x7FF0, -0x8000, 0x1230, -16});
    read_result const r = read_bytes_as(
        form({chunk("COMM", comm_body(1, 4, 12)), chunk("SSND", ssnd_body(data))}), "b12.aiff");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.encoding.bits_per_sample, 16u);
    EXPECT_EQ(r.data, (samples{0x7FF00000, ZEF_SAMPLE_MIN, 0x12300000, -16 * 65536}));
}

TEST_F(Aiff, SowtDataIsReadLittleEndian)
{
    // The first pair reads as 0x0201 with the low byte first. Big-endian reading would give 0x0102
    // and fail.
    bytes const data{0x01, 0x02, 0xFF, 0x7F};
    read_result const r = read_bytes_as(
        form({chunk("COMM", comm_body(1, 2, 16, "sowt")), chunk("SSND", ssnd_body(data))}, "AIFC"),
        "sowt.aifc");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.data, (samples{0x0201 << 16, 0x7FFF << 16}));
}

TEST_F(Aiff, SoundBeforeCommIsFoundOnAFileButNotOnAPipe)
{
    bytes const data = be16_data({1, 2, 3, 4});
    // SSND comes first and has two filler bytes before its samples. On a file the reader can note
    // where the sound is, go on to COMM and return; a reader that ignored the offset would start
    // with a zero sample.
    bytes const file = form({chunk("SSND", ssnd_body(data, 2)), chunk("COMM", comm_body(2, 2, 16)),
                             chunk("ANNO", {'h', 'i', '!'})});
    read_result const r = read_bytes_as(file, "ssnd_first.aiff");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.data, (samples{1 << 16, 2 << 16, 3 << 16, 4 << 16}));
    EXPECT_EQ(r.comments, std::vector<std::string>{"hi!"});
    // Drops the messages of the first read, so the complaint about COMM must come from the pipe.
    g_messages.clear();
    EXPECT_FALSE(read_bytes_as(file, "ssnd_first.aiff", true).opened);
    EXPECT_TRUE(has_message("Bogus AIFF file: no COMM section.")) << all_messages();
}

TEST_F(Aiff, WithoutCommTheUsersParametersDescribeTheData)
{
    bytes const data = be16_data({1, 2, 3, 4, 5, 6});
    bytes const file = form({chunk("SSND", ssnd_body(data, 4))});
    // Precision and length are left at zero: only the rate and the channels are supplied, and the
    // length has to come from the SSND size.
    zef_signalinfo_t sig{8000, 2, 0, 0, nullptr};
    zef_encodinginfo_t enc{};
    zef_init_encodinginfo(&enc);
    enc.encoding = ZEF_ENCODING_SIGNED;
    enc.bits_per_sample = 16;
    read_result const r = read_bytes_as(file, "nocomm.aiff", false, &sig, &enc);
    ASSERT_TRUE(r.opened) << all_messages();
    // The SSND body has 24 bytes; without the two words (8) and the offset (4), 12 remain, which
    // are six 16-bit samples.
    EXPECT_EQ(r.signal.length, 6u);
    EXPECT_EQ(r.signal.channels, 2u);
    EXPECT_EQ(r.data.size(), 6u);
    EXPECT_EQ(r.data[5], 6 << 16);
}

TEST_F(Aiff, TailChunksOnAPipeAreReportedAndDropped)
{
    std::string const path = temp_path("tail.aiff");
    write_opts o;
    o.instr.nloops = 1;
    o.loops = {{1, 2, 1, 1}};
    ASSERT_TRUE(zef_write_file(path, test_signal(10, 2), o));
    bytes b = read_bytes(path);
    // Move COMM, MARK and INST behind the sound data: only COMM is needed
    // up front, so put COMM first again and the rest at the end.
    size_t const mark = find_chunk(b, "MARK"), ssnd = find_chunk(b, "SSND");
    // MARK and INST lie between COMM and SSND in our own files, so one slice holds both.
    bytes tail(b.begin() + long(mark), b.begin() + long(ssnd));
    bytes moved(b.begin(), b.begin() + long(mark));
    // The same chunks in another order keep the FORM size right. COMM stays in front, as a pipe
    // reader needs it before the sound.
    moved.insert(moved.end(), b.begin() + long(ssnd), b.end());
    moved.insert(moved.end(), tail.begin(), tail.end());
    read_result const r = read_bytes_as(moved, "tail_moved.aiff", true);
    ASSERT_TRUE(r.opened) << all_messages();
    // The sound is delivered in full although the loop data behind it is lost.
    EXPECT_EQ(r.data.size(), 20u);
    EXPECT_TRUE(has_message("2 aiff: Ignoring AIFF tail chunk: `MARK', 18 bytes long"))
        << all_messages();
    EXPECT_TRUE(has_message("2 aiff:        You're stripping MIDI/loop info!")) << all_messages();
}

TEST_F(Aiff, OtherChunksAreSkippedAndABlockSizeIsWarnedAbout)
{
    bytes alch;
    put_be32(alch, 0); // dropped
    put_be32(alch, 3); // then a size of its own
    alch.insert(alch.end(), {'a', 'b', 'c'});
    bytes const data = be16_data({7, -7});
    bytes const file =
        form({chunk("APPL", {'x', 'y', 'z'}), chunk("AUTH", {'m', 'e'}), chunk("NAME", {'n'}),
              chunk("(c) ", {'c', 'c'}), chunk("COMM", comm_body(1, 2, 16)), chunk("MARK", {0, 0}),
              chunk("wxyz", {1, 2, 3}), chunk("SSND", ssnd_body(data, 0, 4)), chunk("ALCH", alch)});
    read_result const r = read_bytes_as(file, "chunks.aiff");
    ASSERT_TRUE(r.opened) << all_messages();
    // A nonzero block size gives only a warning, and both samples still arrive.
    EXPECT_EQ(r.data, (samples{7 << 16, -7 << 16}));
    EXPECT_TRUE(r.comments.empty());
    EXPECT_TRUE(has_message("2 aiff: AIFF header has invalid blocksize.  Ignoring but expect a "
                            "premature EOF"))
        << all_messages();
}

TEST_F(Aiff, FortyMarkersKeepThirtyTwo)
{
    bytes mark;
    put_be16(mark, 40);
    // Each marker takes eight bytes. The last eight are not kept but must still be read past, or
    // the INST chunk behind them would be missed.
    for (unsigned i = 1; i <= 40; ++i) {
        put_be16(mark, i);
        put_be32(mark, i * 10);
        mark.push_back(1); // a one-character name: no pad
        mark.push_back('m');
    }
    // The body is 20 bytes of zeros with the low byte of some 16-bit fields set: mode at 8, begin
    // at 10 and end at 12.
    bytes inst(20);
    inst[0] = 60;
    inst[9] = 1;   // sustain: forward
    inst[11] = 2;  // from marker 2
    inst[13] = 32; // to marker 32, the last kept
    bytes const file = form({chunk("COMM", comm_body(1, 400, 8)), chunk("MARK", mark),
                             chunk("INST", inst), chunk("SSND", ssnd_body(bytes(400)))});
    read_result const r = read_bytes_as(file, "marks40.aiff");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.data.size(), 400u);
    ASSERT_EQ(r.instr.nloops, 1u);
    EXPECT_EQ(r.loops[0].start, 20u);
    // Marker 2 is at 20 and marker 32 at 320, so the loop is 300 long. Marker 32 is the last
    // inside the limit, so an off-by-one there would show.
    EXPECT_EQ(r.loops[0].length, 300u);
}

TEST_F(Aiff, SustainAndReleaseLoopsComeFromNamedMarkers)
{
    bytes mark;
    put_be16(mark, 4);
    struct {
        unsigned id;
        uint32_t position;
        std::string name;
    } const marks[] = {{7, 100, "sustain begin"}, {8, 300, "sb"}, {9, 400, ""}, {10, 450, "x"}};
    for (auto const &m : marks) {
        put_be16(mark, m.id);
        put_be32(mark, m.position);
        mark.push_back(static_cast<uint8_t>(m.name.size()));
        mark.insert(mark.end(), m.name.begin(), m.name.end());
        // The length byte and the name together must be even. "sustain begin" has 13 characters
        // and needs no pad, while "sb" and the empty name get one.
        if (m.name.size() % 2 == 0)
            mark.push_back(0);
    }
    bytes inst(20);
    // The note is a signed byte: 0xF0 is 240 - 256 = -16.
    inst[0] = 0xF0; // base note -16
    inst[2] = 5;
    inst[3] = 0x7F;
    inst[9] = 1; // sustain: forward, markers 7 to 8
    inst[11] = 7;
    inst[13] = 8;
    inst[15] = 2; // release: forward and backward, markers 9 to 10
    inst[17] = 9;
    inst[19] = 10;
    // INST stands before MARK, so the reader must keep the marker ids and look up their positions
    // once both chunks are in.
    bytes const file = form({chunk("COMM", comm_body(1, 500, 8)), chunk("INST", inst),
                             chunk("MARK", mark), chunk("SSND", ssnd_body(bytes(500)))});
    read_result const r = read_bytes_as(file, "loops2.aiff");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.instr.midi_note, -16);
    EXPECT_EQ(r.instr.midi_low, 5);
    EXPECT_EQ(r.instr.midi_high, 127);
    ASSERT_EQ(r.instr.nloops, 2u);
    EXPECT_EQ(r.instr.loop_mode, 64 + 2);
    EXPECT_EQ(r.loops[0].start, 100u);
    // Markers 7 and 8 give 300 - 100 = 200 for the sustain loop, and 9 and 10 give 450 - 400 = 50
    // for the release loop.
    EXPECT_EQ(r.loops[0].length, 200u);
    EXPECT_EQ(r.loops[0].type, 1);
    EXPECT_EQ(r.loops[1].start, 400u);
    EXPECT_EQ(r.loops[1].length, 50u);
    EXPECT_EQ(r.loops[1].type, 2);
    EXPECT_EQ(r.data.size(), 500u);
}

TEST_F(Aiff, WritingToAPipeEndsWithTheCloseFailure)
{
    std::string const fifo = temp_path("aiff.fifo");
    // A leftover from an earlier run would make mkfifo fail.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reading end is opened first and without blocking, since a fifo's writer waits for a
    // reader. The output is small enough for the pipe's buffer, so one thread can write all of it
    // and read afterwards.
    int const fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    write_opts o;
    int close_result = 0;
    EXPECT_TRUE(zef_write_file(fifo, test_signal(100, 2), o, &close_result));
    // The close fails because the header cannot be revisited on a pipe to put in the real length.
    // The writes themselves succeeded, so the helper returns true.
    EXPECT_EQ(close_result, ZEF_EOF);
    bytes got;
    uint8_t buf[4096];
    // The writer has closed by now, so read returns zero once the buffer is empty and the loop
    // ends.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        got.insert(got.end(), buf, buf + n);
    close(fd);
    ASSERT_GE(got.size(), 54u);
    // COMM starts at 12, so its frame count is at 12 + 8 + 2 = 22. The division by four is for the
    // bytes in one 16-bit stereo frame.
    EXPECT_EQ(be32(got, 22), 0x7F000000u / 4); // the placeholder frame count stays
}

// ---- Malformed files ------------------------------------------------------------------

struct bad_case {
    char const *name;
    bytes file;
    char const *message;
};

std::vector<bad_case> bad_cases()
{
    bytes const data = be16_data({1, 2, 3, 4});
    bytes const ssnd = chunk("SSND", ssnd_body(data));
    bytes const comm = chunk("COMM", comm_body(2, 2, 16));
    // The ANNO header claims 5000 bytes. FORM, COMM and that header take 46, so the cut at 60
    // leaves only 14 bytes of it.
    bytes truncated_anno = form({comm, chunk("ANNO", bytes(10, 'a'), 5000), ssnd});
    truncated_anno.resize(60);
    bytes comt;
    // Announces 65535 comments and holds none, so the reader has to stop at the end of the data
    // instead of trusting the count.
    put_be16(comt, 65535);
    bytes comt_long;
    // Each text of 40000 fits its own length field, but together they make 80000, which the reader
    // refuses as too long.
    put_be16(comt_long, 2);
    for (int i = 0; i < 2; ++i) {
        put_be32(comt_long, 0);
        put_be16(comt_long, 0);
        put_be16(comt_long, 40000);
        comt_long.resize(comt_long.size() + 40000, 'c');
    }
    bytes comm_at_end = form({ssnd});
    comm_at_end.insert(comm_at_end.end(), {'C', 'O', 'M', 'M', 0, 0, 0, 18, 0, 1});
    return {
        {"not_form", bytes{'F', 'O', 'R', 'N', 0, 0, 0, 4, 'A', 'I', 'F', 'F'},
         "AIFF header does not begin with magic word `FORM'"},
        {"not_aiff", form({comm, ssnd}, "AIFX"),
         "AIFF `FORM' chunk does not specify `AIFF' or `AIFC' as type"},
        {"no_ssnd", form({comm}), "Missing SSND chunk in AIFF file"},
        {"comm_17", form({chunk("COMM", bytes(17)), ssnd}), "AIFF `COMM' chunk size 17 is invalid"},
        {"comm_20", form({chunk("COMM", bytes(20)), ssnd}), "AIFF `COMM' chunk size 20 is invalid"},
        {"ssnd_4", form({comm, chunk("SSND", bytes(4))}), "AIFF `SSND' chunk size 4 is invalid"},
        {"offset_past_data",
         [&] {
             // Built by hand because ssnd_body would insert the 20 filler bytes and so make the
             // offset valid.
             bytes body;
             put_be32(body, 20); // offset, beyond the 8 bytes of data
             put_be32(body, 0);
             body.insert(body.end(), data.begin(), data.end());
             return form({comm, chunk("SSND", body)});
         }(),
         "AIFF `SSND' offset 20 is past its 8 bytes of data"},
        {"fl32_64", form({chunk("COMM", comm_body(1, 2, 64, "fl32")), ssnd}, "AIFC"),
         "Sample size of 64 is not consistent with `fl32' compression type"},
        {"fl64_32", form({chunk("COMM", comm_body(1, 2, 32, "fl64")), ssnd}, "AIFC"),
         "Sample size of 32 is not consistent with `fl64' compression type"},
        {"ima4", form({chunk("COMM", comm_body(1, 2, 16, "ima4")), ssnd}, "AIFC"),
         "Unsupported AIFC compression type `ima4'"},
        {"bits_40", form({chunk("COMM", comm_body(1, 2, 40)), ssnd}),
         "unsupported sample size in AIFF header: 40"},
        {"no_comm", form({ssnd}), "Bogus AIFF file: no COMM section."},
        {"anno_truncated", truncated_anno, "AIFF: Unexpected EOF in Annotation: header"},
        {"comt_65535_short", form({comm, chunk("COMT", comt), ssnd}),
         "AIFF: Unexpected EOF in Comment: header"},
        {"comt_too_long", form({comm, chunk("COMT", comt_long), ssnd}),
         "AIFF: Comment too long in Comment: header"},
        {"rate_infinite",
         [&] {
             bytes c = comm_body(1, 2, 16);
             // These are the first two bytes of the rate. An exponent of 0x7FFF means 2^16384,
             // beyond the range of a double, hence the inf in the message.
             c[8] = 0x7F;
             c[9] = 0xFF;
             return form({chunk("COMM", c), ssnd});
         }(),
         "invalid sample rate inf"},
    };
}

class AiffBad : public Aiff, public testing::WithParamInterface<bad_case> {};

// Each file must be refused both when opened by name and through a pipe. The file read has to give
// the exact reason, while for the pipe only the general message is checked, as the reason may
// differ there.
TEST_P(AiffBad, RefusedWithAClearMessage)
{
    bad_case const &c = GetParam();
    std::string const path = temp_path(std::string("bad_") + c.name + ".aiff");
    write_bytes(path, c.file);
    EXPECT_FALSE(zef_read_file(path).opened);
    EXPECT_TRUE(
        has_message(std::string("1 formats: can't open input file `") + path + "': " + c.message))
        << all_messages();
    // Without this the failure of the file read would still be in the list when the pipe is
    // checked.
    g_messages.clear();
    EXPECT_FALSE(zef_read_file("|cat '" + path + "'", "aiff").opened);
    EXPECT_TRUE(has_message("1 formats: can't open input pipe")) << all_messages();
}

INSTANTIATE_TEST_SUITE_P(Headers, AiffBad, testing::ValuesIn(bad_cases()),
                         [](auto const &info) { return std::string(info.param.name); });

TEST_F(Aiff, EveryTruncationEndsCleanly)
{
    std::string const path = temp_path("trunc.aiff");
    write_opts o;
    // Comments and two loops put COMT, MARK and INST in the file, so the cuts also fall inside
    // those chunks and not only in COMM and SSND.
    o.comments = {"Title=t"};
    o.instr.nloops = 2;
    o.loops = {{1, 2, 1, 1}, {3, 4, 1, 2}};
    ASSERT_TRUE(zef_write_file(path, test_signal(50, 2), o));
    bytes const full = read_bytes(path);
    // Tries each proper prefix, from the empty file to one byte short of the whole.
    for (size_t len = 0; len < full.size(); ++len) {
        read_result const r =
            read_bytes_as(bytes(full.begin(), full.begin() + long(len)), "trunc_part.aiff");
        // Either outcome is accepted, since a cut inside the sound may still open. What is checked
        // is that the read ends and gives no more than the 50 stereo frames written.
        if (r.opened) {
            EXPECT_LE(r.data.size(), 100u);
        }
    }
}

} // namespace
