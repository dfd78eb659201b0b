// WAV (RIFF, RIFX, RF64) reading and writing: exact round trips, files of
// libsndfile and ffmpeg read by us and ours read by them, the header layout
// we write, and malformed headers.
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace test_support;

using samples = std::vector<zef_sample_t>;
using bytes = std::vector<uint8_t>;

// Puts the value together from bytes, so the result does not depend on the host's byte order.
// Widening before the shift keeps a top byte of 0x80 or more out of an int's sign bit. The caller
// must make sure that four bytes exist at the offset.
uint32_t le32(bytes const &b, size_t at)
{
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}
uint16_t le16(bytes const &b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
// Overwrites bytes that must already be there; like its 32-bit companion it does not grow the
// vector.
void put_le16(bytes &b, size_t at, unsigned v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put_le32(bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = static_cast<uint8_t>(v >> (8 * i));
}

class Wav : public test_support::MessageFixture {};

// A signal that exercises the full range, with a given number of channels.
samples test_signal(size_t frames, unsigned chans)
{
    samples s(frames * chans);
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < chans; ++c) {
            double const t = static_cast<double>(i) / 8000;
            // The weights add up to 0.95, so the scaled value fits a sample and the cast cannot
            // overflow. The channels get different tones, 220, 330 and 440 Hz for the first three,
            // so swapped channels would not compare equal.
            double v = 0.7 * std::sin(2 * M_PI * (220.0 + 110 * c) * t) +
                       0.25 * std::sin(2 * M_PI * 1234.5 * t);
            s[i * chans + c] = static_cast<zef_sample_t>(v * 2147483647.0);
        }
    return s;
}

// The defaults describe 16-bit signed stereo at 8 kHz. Without announce_length the writer is given
// a length of 0, which stands for unknown.
struct write_opts {
    zef_encoding_t encoding = ZEF_ENCODING_SIGNED;
    unsigned bits = 16;
    unsigned chans = 2;
    double rate = 8000;
    bool announce_length = true;
    bool opposite_endian = false;
    char const *type = "wav";
};

// Writes samples with our writer to a file; returns false on failure.
bool zef_write_file(std::string const &path, samples const &in, write_opts const &o,
                    int *close_result = nullptr)
{
    // The result says whether the samples were accepted, not whether closing worked; a caller who
    // cares passes close_result. That stays untouched when the open fails.
    zef_signalinfo_t sig{};
    sig.rate = o.rate;
    sig.channels = o.chans;
    // The input is declared at full precision for each encoding, so the narrowing to the file's
    // width is left to the encoding fields below.
    sig.precision = 32;
    sig.length = o.announce_length ? in.size() : 0;
    zef_encodinginfo_t enc{};
    // The initialisation has to come before the fields are set, as it would otherwise undo them.
    zef_init_encodinginfo(&enc);
    enc.encoding = o.encoding;
    enc.bits_per_sample = o.bits;
    enc.opposite_endian = o.opposite_endian;
    zef_format_t *ft = zef_open_write(path.c_str(), &sig, &enc, o.type, nullptr, nullptr);
    if (!ft)
        return false;
    size_t done = 0;
    while (done < in.size()) {
        // Whole frames, but in a count that fits no codec's block size, so blocks are completed
        // across several calls. The 1003 frames of the round trip go in as 997 and 6.
        size_t const n = std::min<size_t>(997 * o.chans, in.size() - done);
        if (zef_write(ft, in.data() + done, n) != n)
            break;
        done += n;
    }
    int const r = zef_close(ft);
    if (close_result)
        *close_result = r;
    return done == in.size();
}

// Copies of what the tests look at, so they can be checked after the file is closed. When the open
// fails, opened stays false and the rest keeps its initial values.
struct read_result {
    bool opened = false;
    samples data;
    zef_signalinfo_t signal{};
    zef_encodinginfo_t encoding{};
    uint64_t clips = 0;
    zef_loopinfo_t loop0{};
};

read_result zef_read_file(std::string const &path, char const *type = nullptr, size_t block = 1001)
{
    read_result r;
    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, type);
    if (!ft)
        return r;
    r.opened = true;
    // Taken before the first read, so these are the values the reader derived from the header.
    // They are copied because ft cannot be used after zef_close.
    r.signal = ft->signal;
    r.encoding = ft->encoding;
    r.loop0 = ft->oob.loops[0];
    // The default of 1001 is odd, so with stereo files a read may end between the two channels of
    // a frame.
    samples buf(block);
    for (;;) {
        size_t const n = zef_read(ft, buf.data(), buf.size());
        if (!n)
            break;
        r.data.insert(r.data.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    }
    // Fetched after the loop, since samples are clipped while they are being converted, and before
    // the close.
    r.clips = ft->clips;
    zef_close(ft);
    return r;
}

// Takes the bytes by value: the open call gets a writable pointer, and the local copy outlives the
// handle, which is closed before the function returns. Clips and loops are not filled in here.
read_result zef_read_memory(bytes data)
{
    read_result r;
    zef_format_t *ft = zef_open_mem_read(data.data(), data.size(), nullptr, nullptr, "wav");
    if (!ft)
        return r;
    r.opened = true;
    r.signal = ft->signal;
    r.encoding = ft->encoding;
    samples buf(777);
    for (size_t n; (n = zef_read(ft, buf.data(), buf.size())) != 0;)
        r.data.insert(r.data.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    zef_close(ft);
    return r;
}

// libsndfile's reading of a file, as 32-bit integers (its integer reads
// shift 8/16/24-bit values to full scale, as we do).
samples sndfile_read_int(std::string const &path, SF_INFO *info_out = nullptr)
{
    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(sf, nullptr) << sf_strerror(nullptr) << " " << path;
    if (!sf)
        return {};
    // libsndfile counts frames, so the buffer needs frames times channels; it is cut afterwards to
    // the number of values really delivered.
    samples s(static_cast<size_t>(info.frames * info.channels));
    sf_count_t const n = sf_read_int(sf, s.data(), static_cast<sf_count_t>(s.size()));
    s.resize(static_cast<size_t>(n));
    sf_close(sf);
    if (info_out)
        *info_out = info;
    return s;
}

std::vector<double> sndfile_read_double(std::string const &path)
{
    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(sf, nullptr) << path;
    if (!sf)
        return {};
    // Switches off libsndfile's scaling, which has to happen before the read.
    sf_command(sf, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE);
    std::vector<double> s(static_cast<size_t>(info.frames * info.channels));
    s.resize(static_cast<size_t>(sf_read_double(sf, s.data(), static_cast<sf_count_t>(s.size()))));
    sf_close(sf);
    return s;
}

void sndfile_write(std::string const &path, int format, samples const &in, int chans,
                   int rate = 8000)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = chans;
    info.format = format;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    // ASSERT works here because the function returns void, but it leaves just this function: after
    // a failure the calling test goes on with a missing or incomplete file.
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    sf_command(sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    ASSERT_EQ(sf_write_int(sf, in.data(), static_cast<sf_count_t>(in.size())),
              static_cast<sf_count_t>(in.size()));
    sf_close(sf);
}

bool ffmpeg_encode(std::string const &path, std::string const &codec, int chans, int rate,
                   std::string const &extra = "")
{
    // The two expressions separated by a bar are the left and right channel, and -ac then converts
    // them to the number of channels wanted. At 8000 Hz the 0.6 seconds are 4800 frames. The codec
    // and the extra options reach the shell unquoted, so extra can hold several arguments.
    std::string const cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i 'aevalsrc=0.6*sin(2*PI*440*t)+0.3*sin(2*PI*" +
        std::string("1777*t)|0.5*sin(2*PI*660*t):s=") + std::to_string(rate) + ":d=0.6' -ac " +
        std::to_string(chans) + " -c:a " + codec + " " + extra + " '" + path + "'";
    return std::system(cmd.c_str()) == 0;
}

// ---- Round trips and libsndfile reading our files ---------------------------------

struct encoding_case {
    char const *name;
    zef_encoding_t encoding;
    unsigned bits;
    int (*quantize)(zef_sample_t); // the value we expect back, as a sample
};

// These helpers work out the value a sample must have after a trip through a file: narrowed by the
// library's own conversion and widened again. The clip count the conversions ask for is thrown
// away.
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
// Full width loses nothing, so the sample itself is expected.
zef_sample_t q_s32(zef_sample_t s) { return s; }
zef_sample_t q_u8(zef_sample_t s)
{
    uint64_t c = 0;
    return zfi::from_u8(zfi::to_u8(s, c));
}
// The table is indexed by a rounded 14-bit value: adding 2^17 rounds to nearest, the shift drops
// 18 bits, and 8192 moves the range to start at 0. A sample of 262144 gives (262144 + 131072) >>
// 18 = 1, so index 8193. The sample must stay 2^17 below the int limit, which test_signal's peak
// of 0.95 ensures.
zef_sample_t q_ulaw(zef_sample_t s)
{
    return zfi::from_s16(zfi_ulaw2linear16[zfi_14linear2ulaw[((s + (1 << 17)) >> 18) + 8192]]);
}
// The same with 13 bits: half a step is 2^18, 19 bits are dropped and the offset is 4096. A sample
// of -524288 gives -262144 >> 19 = -1, so index 4095.
zef_sample_t q_alaw(zef_sample_t s)
{
    return zfi::from_s16(zfi_alaw2linear16[zfi_13linear2alaw[((s + (1 << 18)) >> 19) + 4096]]);
}
// A float has 24 significant bits, so large samples lose their lowest bits on the way. The
// expected value must take the same detour instead of being the input.
zef_sample_t q_f32(zef_sample_t s)
{
    uint64_t c = 0;
    return zfi::from_f32(zfi::to_f32(s, c), c);
}
zef_sample_t q_f64(zef_sample_t s)
{
    uint64_t c = 0;
    return zfi::from_f64(zfi::to_f64(s), c);
}

// round_trip_cases picks its additional cases by position, so s16 and s24 have to remain the first
// two entries.
encoding_case const pcm_cases[] = {
    {"s16", ZEF_ENCODING_SIGNED, 16, q_s16}, {"s24", ZEF_ENCODING_SIGNED, 24, q_s24},
    {"s32", ZEF_ENCODING_SIGNED, 32, q_s32}, {"u8", ZEF_ENCODING_UNSIGNED, 8, q_u8},
    {"ulaw", ZEF_ENCODING_ULAW, 8, q_ulaw},  {"alaw", ZEF_ENCODING_ALAW, 8, q_alaw},
    {"f32", ZEF_ENCODING_FLOAT, 32, q_f32},  {"f64", ZEF_ENCODING_FLOAT, 64, q_f64},
};

// riffx asks for the byte order opposite to the usual one, and type selects between the plain wav
// writer and wavpcm.
struct round_trip_case {
    encoding_case enc;
    unsigned chans;
    bool riffx;
    char const *type;
};

class WavRoundTrip : public Wav, public testing::WithParamInterface<round_trip_case> {};

TEST_P(WavRoundTrip, ExactBackAndLibsndfileAgrees)
{
    round_trip_case const &c = GetParam();
    // 1003 frames are an odd count, so the 8-bit mono files have an odd data size and need a
    // padding byte.
    samples const in = test_signal(1003, c.chans);
    std::string const path =
        temp_path(std::string("rt_") + c.enc.name + "_" + std::to_string(c.chans) +
                  (c.riffx ? "_x" : "") + "_" + c.type + ".wav");
    write_opts o;
    o.encoding = c.enc.encoding;
    o.bits = c.enc.bits;
    o.chans = c.chans;
    o.opposite_endian = c.riffx;
    o.type = c.type;
    ASSERT_TRUE(zef_write_file(path, in, o)) << all_messages();

    // No type is passed, so the reader has to recognise the file by itself, including the RIFX
    // form.
    read_result const r = zef_read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.channels, c.chans);
    EXPECT_EQ(r.signal.rate, 8000);
    EXPECT_EQ(r.signal.length, in.size());
    EXPECT_EQ(r.encoding.encoding, c.enc.encoding);
    EXPECT_EQ(r.encoding.bits_per_sample, c.enc.bits);
    // ASSERT, because the loops below index both vectors by the input's size.
    ASSERT_EQ(r.data.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(r.data[i], c.enc.quantize(in[i])) << "sample " << i;
    EXPECT_FALSE(has_message("2 wav: ") || has_message("1 wav: ")) << all_messages(); // no warning

    // libsndfile reads the same values.
    if (c.enc.encoding == ZEF_ENCODING_FLOAT) {
        std::vector<double> const theirs = sndfile_read_double(path);
        ASSERT_EQ(theirs.size(), in.size());
        // The file's floats lie on a scale of 1.0, our samples on one of 2^31, hence the division.
        // One unit of tolerance covers the rounding to an integer sample.
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_NEAR(theirs[i], r.data[i] / 2147483648.0, 1.0 / 2147483648.0) << i;
    } else {
        samples const theirs = sndfile_read_int(path);
        ASSERT_EQ(theirs.size(), in.size());
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(theirs[i], r.data[i]) << "sample " << i;
    }
}

std::vector<round_trip_case> round_trip_cases()
{
    std::vector<round_trip_case> v;
    // Eight encodings with 1, 2 and 6 channels make 24 cases, and the three added below bring the
    // total to 27.
    for (auto const &e : pcm_cases)
        for (unsigned chans : {1u, 2u, 6u})
            v.push_back({e, chans, false, "wav"});
    v.push_back({pcm_cases[0], 2, true, "wav"});    // RIFX
    v.push_back({pcm_cases[1], 2, true, "wavpcm"}); // libsndfile has no big-endian WAVEX
    v.push_back({pcm_cases[1], 3, false, "wavpcm"});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Encodings, WavRoundTrip, testing::ValuesIn(round_trip_cases()),
                         [](auto const &case_info) {
                             // Test names must be unique, and encoding and channels alone are not:
                             // s16 stereo occurs as RIFF and RIFX, and s24 stereo as both wav and
                             // wavpcm.
                             auto const &p = case_info.param;
                             return std::string(p.enc.name) + "_" + std::to_string(p.chans) +
                                    (p.riffx ? "_rifx" : "") + "_" + p.type;
                         });

// ---- Reading libsndfile's files ---------------------------------------------------

struct sndfile_case {
    char const *name;
    int format;
    int chans;
};

sndfile_case const sndfile_cases[] = {
    {"pcm_u8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 2},
    {"pcm_16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2},
    {"pcm_24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1},
    {"pcm_32", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 2},
    {"ulaw", SF_FORMAT_WAV | SF_FORMAT_ULAW, 2},
    {"alaw", SF_FORMAT_WAV | SF_FORMAT_ALAW, 1},
    {"ima_adpcm", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 2},
    {"ima_adpcm_mono", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 1},
    {"ms_adpcm", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 2},
    {"ms_adpcm_mono", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 1},
#if ZEF_HAVE_GSM
    {"gsm610", SF_FORMAT_WAV | SF_FORMAT_GSM610, 1},
#endif
    {"wavex_24_6ch", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 6},
    {"wavex_16_4ch", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 4},
    {"rifx_16", SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, 2},
    {"rifx_32", SF_FORMAT_WAV | SF_FORMAT_PCM_32 | SF_ENDIAN_BIG, 1},
    {"rf64_16", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 2},
    {"rf64_24", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, 1},
};

class WavFromSndfile : public Wav, public testing::WithParamInterface<sndfile_case> {};

TEST_P(WavFromSndfile, SameSamplesAsLibsndfileDecodes)
{
    sndfile_case const &c = GetParam();
    std::string const path = temp_path(std::string("sf_") + c.name + ".wav");
    // 4321 frames do not fill whole codec blocks: with 505 frames in a mono IMA block, 8 are full
    // and 281 frames remain. The comparison thus includes how the last block is treated.
    sndfile_write(path, c.format, test_signal(4321, unsigned(c.chans)), c.chans);
    SF_INFO info{};
    // The reference is libsndfile's decoding of the file, not the signal put in, because several
    // of these codings are lossy.
    samples const theirs = sndfile_read_int(path, &info);
    read_result const r = zef_read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(int(r.signal.channels), c.chans);
    ASSERT_EQ(r.data.size(), theirs.size()) << all_messages();
    for (size_t i = 0; i < theirs.size(); ++i)
        ASSERT_EQ(r.data[i], theirs[i]) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(Subtypes, WavFromSndfile, testing::ValuesIn(sndfile_cases),
                         [](auto const &case_info) { return std::string(case_info.param.name); });

TEST_F(Wav, FloatFilesOfLibsndfileReadToTheirValues)
{
    for (int sub : {SF_FORMAT_FLOAT, SF_FORMAT_DOUBLE}) {
        std::string const path = temp_path("sf_float_" + std::to_string(sub) + ".wav");
        sndfile_write(path, SF_FORMAT_WAV | sub, test_signal(2000, 2), 2);
        std::vector<double> const theirs = sndfile_read_double(path);
        read_result const r = zef_read_file(path);
        ASSERT_TRUE(r.opened) << all_messages();
        ASSERT_EQ(r.data.size(), theirs.size());
        for (size_t i = 0; i < theirs.size(); ++i) {
            uint64_t clips = 0;
            // The doubles came from floats without loss, so casting back restores the stored
            // float. Our own conversion then gives the expected sample, values beyond the range
            // included.
            zef_sample_t const want = sub == SF_FORMAT_FLOAT
                                          ? zfi::from_f32(static_cast<float>(theirs[i]), clips)
                                          : zfi::from_f64(theirs[i], clips);
            ASSERT_EQ(r.data[i], want) << i;
        }
    }
}

// ---- ffmpeg both ways ---------------------------------------------------------------

constexpr double IMA_MS_TOLERANCE = 128 * 65536.0;

// An entry may stop after the tolerance, in which case extra is the empty string and ffmpeg gets
// no further options.
struct ffmpeg_case {
    char const *name;
    char const *codec;
    int chans;
    double tolerance; // in sample units
    char const *extra = "";
};

ffmpeg_case const ffmpeg_cases[] = {
    {"s16", "pcm_s16le", 2, 0},
    {"s24", "pcm_s24le", 2, 0},
    {"s32", "pcm_s32le", 1, 0},
    {"u8", "pcm_u8", 2, 0},
    {"mulaw", "pcm_mulaw", 1, 0},
    {"alaw", "pcm_alaw", 2, 0},
    {"f32", "pcm_f32le", 2, 1}, // ffmpeg rounds float to integer, we truncate
    {"f64", "pcm_f64le", 1, 1},
    // ffmpeg's IMA decoder multiplies where the standard adds shifted steps,
    // and its MS decoder divides where the standard shifts: a few steps off.
    {"ima", "adpcm_ima_wav", 2, IMA_MS_TOLERANCE},
    {"ms", "adpcm_ms", 2, IMA_MS_TOLERANCE},
    {"ms_mono", "adpcm_ms", 1, IMA_MS_TOLERANCE},
#if ZEF_HAVE_GSM
    {"gsm", "libgsm_ms", 1, 0},
#endif
    {"rf64", "pcm_s16le", 2, 0, "-rf64 always"},
    {"f32_extensible", "pcm_f32le", 3, 1},
    {"s16_extensible", "pcm_s16le", 6, 0},
};

class WavFfmpeg : public Wav, public testing::WithParamInterface<ffmpeg_case> {};

TEST_P(WavFfmpeg, FfmpegFilesReadToFfmpegsDecoding)
{
    ffmpeg_case const &c = GetParam();
    std::string const path = temp_path(std::string("ff_") + c.name + ".wav");
    ASSERT_TRUE(ffmpeg_encode(path, c.codec, c.chans, 8000, c.extra));
    samples const theirs = ffmpeg_decode(path);
    read_result const r = zef_read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    // The lengths must match as well, so whatever ffmpeg's decoder yields from the last block of a
    // codec has to come out of our reader too.
    ASSERT_EQ(r.data.size(), theirs.size()) << all_messages();
    for (size_t i = 0; i < theirs.size(); ++i)
        ASSERT_NEAR(double(r.data[i]), double(theirs[i]), c.tolerance) << "sample " << i;
}

TEST_P(WavFfmpeg, OurFilesReadByFfmpegToOurSamples)
{
    ffmpeg_case const &c = GetParam();
    write_opts o;
    o.chans = unsigned(c.chans);
    // Held as a std::string so that the comparisons below look at the text and not at the
    // addresses of two literals.
    std::string codec = c.codec;
    // The comma joins both assignments into one statement, which puts both under the condition
    // without braces. The pairs can follow one another because the codec matches at most one.
    // c.extra is not used here, so the rf64 case writes the same form as s16.
    if (codec == "pcm_s16le")
        o.encoding = ZEF_ENCODING_SIGNED, o.bits = 16;
    if (codec == "pcm_s24le")
        o.encoding = ZEF_ENCODING_SIGNED, o.bits = 24;
    if (codec == "pcm_s32le")
        o.encoding = ZEF_ENCODING_SIGNED, o.bits = 32;
    if (codec == "pcm_u8")
        o.encoding = ZEF_ENCODING_UNSIGNED, o.bits = 8;
    if (codec == "pcm_mulaw")
        o.encoding = ZEF_ENCODING_ULAW, o.bits = 8;
    if (codec == "pcm_alaw")
        o.encoding = ZEF_ENCODING_ALAW, o.bits = 8;
    if (codec == "pcm_f32le")
        o.encoding = ZEF_ENCODING_FLOAT, o.bits = 32;
    if (codec == "pcm_f64le")
        o.encoding = ZEF_ENCODING_FLOAT, o.bits = 64;
    if (codec == "adpcm_ima_wav")
        o.encoding = ZEF_ENCODING_IMA_ADPCM, o.bits = 4;
    if (codec == "adpcm_ms")
        o.encoding = ZEF_ENCODING_MS_ADPCM, o.bits = 4;
    // GSM is given 0 bits because its samples do not occupy a whole number of bits: a block of 65
    // bytes holds 320 frames.
    if (codec == "libgsm_ms")
        o.encoding = ZEF_ENCODING_GSM, o.bits = 0;
    std::string const path = temp_path(std::string("ours_") + c.name + ".wav");
    samples const in = test_signal(3001, o.chans);
    ASSERT_TRUE(zef_write_file(path, in, o)) << all_messages();
    // The peers are compared with our own decoding of the file, so a codec's loss is not counted
    // against them, only a difference between decoders.
    read_result const ours = zef_read_file(path);
    ASSERT_TRUE(ours.opened) << all_messages();
    samples const theirs = ffmpeg_decode(path);
    ASSERT_EQ(theirs.size(), ours.data.size());
    for (size_t i = 0; i < theirs.size(); ++i)
        ASSERT_NEAR(double(ours.data[i]), double(theirs[i]), c.tolerance) << "sample " << i;
    // libsndfile too, exactly (its float-to-integer reads scale differently).
    samples const sf = sndfile_read_int(path);
    // The length is checked for each codec, the values just for the encodings that are not float.
    ASSERT_EQ(sf.size(), ours.data.size());
    if (o.encoding != ZEF_ENCODING_FLOAT) {
        for (size_t i = 0; i < sf.size(); ++i)
            ASSERT_EQ(sf[i], ours.data[i]) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, WavFfmpeg, testing::ValuesIn(ffmpeg_cases),
                         [](auto const &case_info) { return std::string(case_info.param.name); });

// ---- Header layout ------------------------------------------------------------------

struct layout_case {
    char const *name;
    char const *type;
    zef_encoding_t encoding;
    unsigned bits, chans;
    double rate;
    size_t frames;
    uint16_t tag;
    // The fmt body takes 16 bytes for plain PCM, 18 with an empty extension, 20 when the extension
    // holds the frames per block, 50 with the MS coefficients and 40 for the extensible form.
    uint32_t fmt_size;
    uint16_t block_align;
    uint32_t channel_mask; // extensible only
    uint32_t byte_rate;    // rate × block align / frames per block, rounded to nearest
};

// Byte rates of block codecs follow from frames per block: mono IMA at 8000 Hz gives 8000 * 256 /
// 505 = 4055.4, stored as 4055. GSM gives 8000 * 65 / 320 = 1625 exactly.
layout_case const layout_cases[] = {
    {"s16_stereo", "wav", ZEF_ENCODING_SIGNED, 16, 2, 8000, 100, 1, 16, 4, 0, 32000},
    {"s24_stereo_extensible", "wav", ZEF_ENCODING_SIGNED, 24, 2, 8000, 100, 0xFFFE, 40, 6, 3,
     48000},
    {"s24_stereo_wavpcm", "wavpcm", ZEF_ENCODING_SIGNED, 24, 2, 8000, 100, 1, 16, 6, 0, 48000},
    {"s16_quad_amb", "amb", ZEF_ENCODING_SIGNED, 16, 4, 8000, 100, 0xFFFE, 40, 8, 0, 64000},
    {"s16_6ch", "wav", ZEF_ENCODING_SIGNED, 16, 6, 8000, 100, 0xFFFE, 40, 12, 0x3F, 96000},
    {"u8_mono_odd", "wav", ZEF_ENCODING_UNSIGNED, 8, 1, 8000, 3, 1, 16, 1, 0, 8000},
    {"f32_stereo", "wav", ZEF_ENCODING_FLOAT, 32, 2, 8000, 100, 3, 18, 8, 0, 64000},
    {"ulaw_mono", "wav", ZEF_ENCODING_ULAW, 8, 1, 8000, 100, 7, 18, 1, 0, 8000},
    {"ima_mono", "wav", ZEF_ENCODING_IMA_ADPCM, 4, 1, 8000, 1000, 0x11, 20, 256, 0, 4055},
    {"ms_stereo_44k", "wav", ZEF_ENCODING_MS_ADPCM, 4, 2, 44100, 5000, 2, 50, 2048, 0, 44360},
    {"ms_16ch_192k", "wav", ZEF_ENCODING_MS_ADPCM, 4, 16, 192000, 5000, 2, 50, 61440, 0, 1538404},
    // Fractional byte rates: 22355.64, 44711.29, 22179.96 and (above) 44359.92
    // and 1538403.76.
    {"ima_mono_44k", "wav", ZEF_ENCODING_IMA_ADPCM, 4, 1, 44100, 5000, 0x11, 20, 256, 0, 22356},
    {"ima_stereo_44k", "wav", ZEF_ENCODING_IMA_ADPCM, 4, 2, 44100, 5000, 0x11, 20, 512, 0, 44711},
    {"ms_mono_44k", "wav", ZEF_ENCODING_MS_ADPCM, 4, 1, 44100, 5000, 2, 50, 1024, 0, 22180},
#if ZEF_HAVE_GSM
    {"gsm_mono", "wav", ZEF_ENCODING_GSM, 0, 1, 8000, 700, 0x31, 20, 65, 0, 1625},
#endif
};

class WavLayout : public Wav, public testing::WithParamInterface<layout_case> {};

TEST_P(WavLayout, HeaderFieldsAndSizes)
{
    layout_case const &c = GetParam();
    std::string const path = temp_path(std::string("layout_") + c.name + ".wav");
    write_opts o;
    o.encoding = c.encoding;
    o.bits = c.bits;
    o.chans = c.chans;
    o.rate = c.rate;
    o.type = c.type;
    ASSERT_TRUE(zef_write_file(path, test_signal(c.frames, c.chans), o)) << all_messages();
    bytes const b = read_bytes(path);
    // The smallest complete header: 12 bytes of RIFF and WAVE, 8 + 16 of fmt and 8 in front of the
    // data. Further offsets are asserted as the walk reaches them.
    ASSERT_GE(b.size(), 44u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(le32(b, 4), b.size() - 8); // the RIFF size counts every byte, pad included
    EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "fmt ");
    EXPECT_EQ(le32(b, 16), c.fmt_size);
    EXPECT_EQ(le16(b, 20), c.tag);
    EXPECT_EQ(le16(b, 22), c.chans);
    EXPECT_EQ(le32(b, 24), uint32_t(c.rate));
    EXPECT_EQ(le32(b, 28), c.byte_rate);
    EXPECT_EQ(le16(b, 32), c.block_align);
    // First byte behind the fmt body, where the next chunk starts: 20 + 16 = 36 for plain PCM, 60
    // for the extensible form.
    size_t at = 20 + c.fmt_size;
    // The extension follows the 16 common bytes: its size of 22, the valid bits, the channel mask
    // and a 16-byte sub-format starting at 44. The sub-format begins with the real coding, 1 for
    // PCM; two of its later bytes suffice to tell the amb form from the ordinary one.
    if (c.tag == 0xFFFE) {
        EXPECT_EQ(le16(b, 36), 22);
        EXPECT_EQ(le16(b, 38), c.bits);
        EXPECT_EQ(le32(b, 40), c.channel_mask);
        EXPECT_EQ(le16(b, 44), 1);
        bool const amb = std::string(c.type) == "amb";
        EXPECT_EQ(b[46 + 2], amb ? 0x21 : 0x00);
        EXPECT_EQ(b[46 + 13], amb ? 0x00 : 0x71);
    }
    // Goes by the tag in the header, so PCM in the extensible form does not count as plain and
    // must have a fact chunk.
    bool const plain_pcm = c.tag == 1;
    if (!plain_pcm) {
        ASSERT_EQ(std::string(b.begin() + long(at), b.begin() + long(at) + 4), "fact");
        uint32_t const fact = le32(b, at + 8);
        // The fact chunk states the frames put in, not those the blocks could hold: 1000 for
        // ima_mono, although its two blocks decode to 1010.
        EXPECT_EQ(fact, c.frames);
        // Steps over the fact chunk: 8 bytes of id and size and a 4-byte body.
        at += 12;
    }
    ASSERT_EQ(std::string(b.begin() + long(at), b.begin() + long(at) + 4), "data");
    uint32_t const data = le32(b, at + 4);
    // The data size leaves the padding out, but the file has it. For u8_mono_odd that is 36 + 8 +
    // 3 + 1 = 48 bytes.
    EXPECT_EQ(b.size(), at + 8 + data + (data & 1));
    // The block codecs are left out because one of their blocks covers many frames.
    if (c.tag == 1 || c.tag == 3 || c.tag == 7 || c.tag == 0xFFFE) {
        EXPECT_EQ(data, c.frames * c.block_align);
    }
    read_result const r = zef_read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    // Frames in a block. For MS ADPCM each channel has a 7-byte header that carries 2 frames, and
    // each remaining byte holds 2 samples: 1024 bytes in mono give 2 + 1017 * 2 = 2036.
    uint32_t const per_block = c.tag == 0x31   ? 320
                               : c.tag == 0x11 ? 505
                               : c.tag == 2
                                   ? uint32_t(2 + (c.block_align - 7 * c.chans) * 2 / c.chans)
                                   : 1;
    // Block files decode to whole blocks, so the count is rounded up: 700 GSM frames need 3 blocks
    // and come back as 960. With one frame to a block the formula gives the frame count itself.
    EXPECT_EQ(r.data.size(), (c.frames + per_block - 1) / per_block * per_block * c.chans);
}

INSTANTIATE_TEST_SUITE_P(Forms, WavLayout, testing::ValuesIn(layout_cases),
                         [](auto const &case_info) { return std::string(case_info.param.name); });

TEST_F(Wav, HeaderIsRewrittenWithTheFinalSizesOnClose)
{
    std::string const path = temp_path("rewrite.wav");
    write_opts o;
    o.announce_length = false; // seekable file: fixed at close
    samples const in = test_signal(1234, 2);
    ASSERT_TRUE(zef_write_file(path, in, o));
    bytes const b = read_bytes(path);
    // In this 44-byte header the data size is at offset 40: 1234 frames of 4 bytes are 4936. The
    // RIFF size adds the 36 header bytes that follow its own field, 4972 in total.
    EXPECT_EQ(le32(b, 40), 1234u * 4);
    EXPECT_EQ(le32(b, 4), 36u + 1234 * 4);
    EXPECT_EQ(zef_read_file(path).data.size(), in.size());
}

// A stream opened with a length and given fewer frames states at close
// what was written: the data size and the RIFF size shrink with it.
TEST_F(Wav, FewerFramesThanAnnouncedShrinkTheHeaderAtClose)
{
    std::string const path = temp_path("fewer_frames.wav");
    zef_signalinfo_t sig{};
    sig.rate = 8000;
    sig.channels = 2;
    sig.precision = 16;
    sig.length = 1000 * 2;
    zef_encodinginfo_t enc{};
    zef_init_encodinginfo(&enc);
    enc.encoding = ZEF_ENCODING_SIGNED;
    enc.bits_per_sample = 16;
    zef_format_t *ft = zef_open_write(path.c_str(), &sig, &enc, "wav", nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << all_messages();
    samples const written = test_signal(600, 2);
    ASSERT_EQ(zef_write(ft, written.data(), written.size()), written.size());
    ASSERT_EQ(zef_close(ft), ZEF_SUCCESS);
    bytes const b = read_bytes(path);
    // 600 frames make 2400 bytes of data and a file of 2444, with nothing filled in for the 400
    // frames that were announced but not written.
    ASSERT_EQ(b.size(), 44u + 600 * 4);
    EXPECT_EQ(le32(b, 4), b.size() - 8);
    EXPECT_EQ(le32(b, 40), 600u * 4);
}

#if ZEF_HAVE_GSM
TEST_F(Wav, GsmStereoIsWrittenAsMono)
{
    std::string const path = temp_path("gsm_stereo.wav");
    write_opts o;
    o.encoding = ZEF_ENCODING_GSM;
    o.bits = 0;
    o.chans = 2;
    ASSERT_TRUE(zef_write_file(path, test_signal(640, 2), o));
    EXPECT_TRUE(has_message("Overriding GSM audio from 2 channel to 1")) << all_messages();
    // The header has to agree with the message: one channel, though two were asked for.
    bytes const b = read_bytes(path);
    EXPECT_EQ(le16(b, 22), 1);
}
#endif

TEST_F(Wav, AdpcmWithMoreThanSixteenChannelsIsRefused)
{
    write_opts o;
    o.encoding = ZEF_ENCODING_IMA_ADPCM;
    o.bits = 4;
    // One more than the limit the message names.
    o.chans = 17;
    EXPECT_FALSE(zef_write_file(temp_path("ima17.wav"), test_signal(10, 17), o));
    EXPECT_TRUE(has_message("Channels(17) must be <= 16")) << all_messages();
}

// ---- Pipes ------------------------------------------------------------------------

TEST_F(Wav, UnknownLengthToAPipeKeepsTheStreamingMarkerAndReadsBack)
{
    std::string const fifo = temp_path("out.fifo");
    // mkfifo fails if the name exists, so a pipe left by an earlier run is removed first.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The read end stays open while the writer runs, and the whole output
    // fits the pipe's buffer, so it can be read after the writer is done.
    int const fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // A non-blocking open for reading succeeds without a writer. With this end open, the writer's
    // own open of the pipe does not have to wait for a reader either, which lets one thread do
    // both.
    ASSERT_GE(fd, 0);
    write_opts o;
    o.announce_length = false;
    samples const in = test_signal(2000, 2);
    int close_result = 0;
    // True although the close fails: the samples were accepted, and the failure is reported
    // separately through close_result.
    EXPECT_TRUE(zef_write_file(fifo, in, o, &close_result));
    bytes got;
    uint8_t buf[4096];
    // The writer has closed its end by now, so read returns what the pipe holds and then 0, which
    // ends the loop. 2000 stereo frames are 8000 bytes plus the header.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        got.insert(got.end(), buf, buf + n);
    close(fd);
    EXPECT_EQ(close_result, ZEF_EOF); // the header could not be fixed
    EXPECT_TRUE(has_message("Length in output .wav header will be wrong")) << all_messages();
    ASSERT_GE(got.size(), 44u);
    // This stands in the size field while the real size is unknown, and it remains because a pipe
    // cannot be rewound to correct it.
    EXPECT_EQ(le32(got, 40), 0x7FFFF000u);

    // Read back through a pipe: length unknown, every sample, no warning.
    std::string const file = temp_path("from_pipe.wav");
    write_bytes(file, got);
    // Writing has left its own messages, which must not be mixed with those of the reading that
    // follows.
    g_messages.clear();
    read_result const r = zef_read_file("|cat '" + file + "'", "wav");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.length, 0u);
    ASSERT_EQ(r.data.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(r.data[i], q_s16(in[i]));
    EXPECT_FALSE(has_message("Premature EOF")) << all_messages();
}

TEST_F(Wav, SizesBeyondFourGigabytesKnownAtOpenAreWrittenAsRf64)
{
    // 2^30 frames of 24-bit stereo: the frame count fits 32 bits, the data
    // size (6 GiB) does not. Written to a pipe, the header from open stays.
    std::string const fifo = temp_path("big.fifo");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int const fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    zef_signalinfo_t sig{};
    sig.rate = 8000;
    sig.channels = 2;
    sig.precision = 24;
    // The length counts samples, 2^31 for the 2^30 frames. At 3 bytes a sample that is 6 GiB.
    sig.length = uint64_t{2} << 30;
    zef_encodinginfo_t enc{};
    zef_init_encodinginfo(&enc);
    enc.encoding = ZEF_ENCODING_SIGNED;
    enc.bits_per_sample = 24;
    // wavpcm keeps the 16-byte fmt chunk even for 24 bits, where wav would write the extensible
    // one. The fixed offsets checked below rely on that.
    zef_format_t *ft = zef_open_write(fifo.c_str(), &sig, &enc, "wavpcm", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // Ten frames are enough: the header is written from the announced length, not from what
    // follows.
    samples const in = test_signal(10, 2);
    EXPECT_EQ(zef_write(ft, in.data(), in.size()), in.size());
    zef_close(ft);
    bytes got;
    uint8_t buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        got.insert(got.end(), buf, buf + n);
    close(fd);
    // The RF64 header takes 80 bytes: 12 of RF64 and WAVE, 36 of ds64, 24 of fmt and 8 in front of
    // the data.
    ASSERT_GE(got.size(), 80u);
    uint64_t const data = uint64_t{6} << 30;
    EXPECT_EQ(std::string(got.begin(), got.begin() + 4), "RF64");
    // The 32-bit size fields here and at offset 76 are filled with ones, which refers the reader
    // to the 64-bit sizes in ds64.
    EXPECT_EQ(le32(got, 4), 0xFFFFFFFFu);
    EXPECT_EQ(std::string(got.begin() + 8, got.begin() + 16), "WAVEds64");
    EXPECT_EQ(le32(got, 16), 28u);
    // Each 64-bit value is stored with its low half first. The RIFF size covers what follows its
    // field: 4 for WAVE, 36 for ds64, 24 for fmt, 8 for the data header, and the data.
    EXPECT_EQ(le32(got, 20) | uint64_t{le32(got, 24)} << 32, 4 + 36 + 24 + 8 + data);
    EXPECT_EQ(le32(got, 28) | uint64_t{le32(got, 32)} << 32, data);
    EXPECT_EQ(le32(got, 36) | uint64_t{le32(got, 40)} << 32, uint64_t{1} << 30);
    EXPECT_EQ(std::string(got.begin() + 48, got.begin() + 52), "fmt ");
    EXPECT_EQ(std::string(got.begin() + 72, got.begin() + 76), "data");
    EXPECT_EQ(le32(got, 76), 0xFFFFFFFFu);
}

// A file announced past 4 GiB is RF64 from the start; at close its ds64
// chunk states what was written, and we, libsndfile and ffmpeg read exactly
// that.
TEST_F(Wav, Rf64FileStatesTheWrittenSizesAndPeersReadIt)
{
    std::string const path = temp_path("big.wav");
    zef_signalinfo_t sig{};
    sig.rate = 8000;
    sig.channels = 2;
    sig.precision = 16;
    sig.length = uint64_t{3} << 30; // 6 GiB of 16-bit samples
    zef_encodinginfo_t enc{};
    zef_init_encodinginfo(&enc);
    enc.encoding = ZEF_ENCODING_SIGNED;
    enc.bits_per_sample = 16;
    zef_format_t *ft = zef_open_write(path.c_str(), &sig, &enc, "wav", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // 1000 frames of 4 bytes instead of the 6 GiB announced. The file keeps the RF64 form all the
    // same, so it is the 80-byte header plus 4000 bytes.
    samples const in = test_signal(1000, 2);
    EXPECT_EQ(zef_write(ft, in.data(), in.size()), in.size());
    EXPECT_EQ(zef_close(ft), ZEF_SUCCESS);
    bytes const got = read_bytes(path);
    ASSERT_EQ(got.size(), 80u + 4000);
    EXPECT_EQ(std::string(got.begin(), got.begin() + 4), "RF64");
    // Reads the low half of the 64-bit size; the exact file size was asserted above.
    EXPECT_EQ(le32(got, 28), 4000u); // the data size in ds64
    EXPECT_EQ(le32(got, 36), 1000u); // the frame count in ds64
    read_result const ours = zef_read_file(path);
    ASSERT_TRUE(ours.opened);
    EXPECT_EQ(ours.data.size(), in.size());
    SF_INFO info{};
    samples const theirs = sndfile_read_int(path, &info);
    EXPECT_EQ(info.frames, 1000);
    // The mask leaves the container type, which shows that libsndfile took the file as RF64 and
    // not as an ordinary WAV.
    EXPECT_EQ((info.format & SF_FORMAT_TYPEMASK), SF_FORMAT_RF64);
    EXPECT_EQ(theirs, ours.data);
    EXPECT_EQ(test_support::ffmpeg_decode(path), ours.data);
}

TEST_F(Wav, FfmpegStreamedToAPipeIsReadToTheEndWithoutWarning)
{
    // Written to a pipe, ffmpeg leaves 0xFFFFFFFF as the RIFF and data sizes.
    std::string const path = temp_path("ff_pipe.wav");
    // Piping through cat keeps ffmpeg from seeking back in its output to fill in the sizes, which
    // redirecting straight to the file would allow.
    std::string const cmd = "ffmpeg -nostdin -v error -f lavfi -i 'sine=frequency=500:sample_rate="
                            "8000:duration=0.5' -c:a pcm_s16le -f wav - | cat > '" +
                            path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    bytes const b = read_bytes(path);
    // Confirms the precondition of the test: with real sizes in the header, the reading below
    // would not exercise the streaming case.
    ASSERT_EQ(le32(b, 4), 0xFFFFFFFFu);
    samples const want = ffmpeg_decode(path);
    read_result const r = zef_read_file("|cat '" + path + "'", "wav");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.length, 0u);
    EXPECT_EQ(r.data, want);
    EXPECT_FALSE(has_message("Premature EOF")) << all_messages();
}

// ---- Chunks ---------------------------------------------------------------------------

// A 16-bit stereo file built by hand from chunks.
bytes chunk(char const *id, bytes const &body)
{
    // The id must have four characters, hence the blank in names such as "fmt ". The resize then
    // makes room for the size.
    bytes b(id, id + 4);
    b.resize(8);
    // The size is that of the body without the padding: a body of 5 bytes states 5, but the chunk
    // takes 8 + 5 + 1 = 14 bytes.
    put_le32(b, 4, static_cast<uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    if (body.size() & 1)
        b.push_back(0);
    return b;
}

// ext is appended behind the 16 common bytes and starts with its own 2-byte size. Nothing is
// checked for consistency, so the malformed cases can use the same function.
bytes fmt_body(uint16_t tag, uint16_t chans, uint32_t rate, uint16_t align, uint16_t bits,
               bytes const &ext = {})
{
    bytes b(16);
    put_le16(b, 0, tag);
    put_le16(b, 2, chans);
    put_le32(b, 4, rate);
    put_le32(b, 8, rate * align);
    put_le16(b, 12, align);
    put_le16(b, 14, bits);
    b.insert(b.end(), ext.begin(), ext.end());
    return b;
}

bytes riff(std::vector<bytes> const &chunks, char const *magic = "RIFF")
{
    bytes b(magic, magic + 4);
    b.resize(8);
    b.insert(b.end(), {'W', 'A', 'V', 'E'});
    for (auto const &c : chunks)
        b.insert(b.end(), c.begin(), c.end());
    // Counts everything after the first 8 bytes. It is filled in last, once the chunks have been
    // added.
    put_le32(b, 4, static_cast<uint32_t>(b.size() - 8));
    return b;
}

bytes pcm16_data(size_t frames, unsigned chans)
{
    bytes d(frames * chans * 2);
    // Samples rise by 37 and wrap at 16 bits, so neighbours differ and a shift by one sample or
    // byte would show.
    for (size_t i = 0; i < frames * chans; ++i)
        put_le16(d, 2 * i, static_cast<unsigned>(i * 37));
    return d;
}

TEST_F(Wav, UnknownChunksAndOddPaddingAreSkipped)
{
    // Bodies of 5 and 3 bytes need padding. A reader that skipped just the stated size would look
    // for the next chunk one byte early and miss fmt.
    bytes odd_junk(5, 'j');
    bytes const b = riff({chunk("JUNK", odd_junk), chunk("bext", bytes(3)),
                          chunk("fmt ", fmt_body(1, 2, 8000, 4, 16, {0, 0})),
                          chunk("fact", bytes(4)), chunk("data", pcm16_data(10, 2))});
    read_result const r = zef_read_memory(b);
    ASSERT_TRUE(r.opened) << all_messages();
    ASSERT_EQ(r.data.size(), 20u);
    for (size_t i = 0; i < 20; ++i)
        EXPECT_EQ(r.data[i], zfi::from_s16(static_cast<int16_t>(i * 37)));
}

TEST_F(Wav, ListAfterOddDataGivesTheCuePointAndItsLength)
{
    bytes data(7, 0x80); // 7 unsigned 8-bit mono samples: odd, padded
    // A count followed by one 24-byte cue record, whose last four bytes are the sample offset.
    bytes cue(4 + 24);
    put_le32(cue, 0, 1);
    put_le32(cue, 4 + 20, 3); // sample offset of the cue point
    bytes ltxt(20);
    put_le32(ltxt, 0, 5); // read as the end of the cue point's span
    bytes list{'a', 'd', 't', 'l'};
    // The date has 5 bytes, so padding must be skipped inside the list as well as after the data
    // in front of it.
    for (auto const &c :
         {chunk("ICRD", {'2', '0', '2', '6', 0}), chunk("cue ", cue), chunk("ltxt", ltxt)})
        list.insert(list.end(), c.begin(), c.end());
    bytes const b =
        riff({chunk("fmt ", fmt_body(1, 1, 8000, 1, 8)), chunk("data", data), chunk("LIST", list)});
    // Goes through a file because zef_read_memory does not report loops.
    std::string const path = temp_path("list.wav");
    write_bytes(path, b);
    read_result const r = zef_read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.data.size(), 7u);
    EXPECT_EQ(r.loop0.start, 3u);
    // The span runs from the cue point at 3 to the end at 5, so its length is 2.
    EXPECT_EQ(r.loop0.length, 2u);
}

TEST_F(Wav, TwelveBitPcmIsReadFromItsSixteenBitContainers)
{
    bytes data(8);
    // Multiples of 16: the 12 valid bits sit at the top of the 16-bit container and the low four
    // are zero. Both ends of the range are included.
    int16_t const values[] = {0x7FF0, -0x8000, 0x1230, -16};
    for (size_t i = 0; i < 4; ++i)
        put_le16(data, 2 * i, static_cast<uint16_t>(values[i]));
    std::string const path = temp_path("pcm12.wav");
    write_bytes(path, riff({chunk("fmt ", fmt_body(1, 2, 8000, 4, 12)), chunk("data", data)}));
    read_result const r = zef_read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.encoding.bits_per_sample, 16u);
    EXPECT_EQ(r.data, sndfile_read_int(path));
    EXPECT_EQ(r.data.size(), 4u);
}

TEST_F(Wav, SeekingCountsTheFramesLeftFromTheTarget)
{
    std::string const path = temp_path("seek.wav");
    write_opts o;
    samples const in = test_signal(1000, 2);
    ASSERT_TRUE(zef_write_file(path, in, o));
    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    samples buf(4000);
    // An even target, one in the middle of a frame and the start of the file, in falling order so
    // that later seeks go backwards.
    for (uint64_t target : {1200u, 301u, 0u}) {
        ASSERT_EQ(zef_seek(ft, target, ZEF_SEEK_SET), ZEF_SUCCESS);
        ft->olength = 0;
        // A stereo target that falls on the second channel is moved back to its frame: 301 becomes
        // 300.
        uint64_t const frame = target - target % 2;
        size_t const n = zef_read(ft, buf.data(), buf.size());
        // The buffer is larger than the file, so one read shows how much the reader believes is
        // left: 2000 - 1200 = 800 for the first target.
        ASSERT_EQ(n, in.size() - frame);
        EXPECT_EQ(buf[0], q_s16(in[frame]));
    }
    zef_close(ft);
}

#if ZEF_HAVE_GSM
TEST_F(Wav, GsmSeekGivesTheSamplesOfAContinuousDecode)
{
    // A GSM block decodes differently without the frames before it, and the
    // target need not start a block: the seek must land on exactly the
    // samples reading from the start gives there.
    std::string const path = temp_path("seek_gsm.wav");
    write_opts o;
    o.encoding = ZEF_ENCODING_GSM;
    o.bits = 0;
    ASSERT_TRUE(zef_write_file(path, test_signal(2000, 1), o)) << all_messages();
    // Serves as the reference. The 2000 frames fill 6 blocks of 320 and part of a seventh, so it
    // holds 2240 samples.
    read_result const whole = zef_read_file(path);
    ASSERT_TRUE(whole.opened) << all_messages();
    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    samples buf(4000);
    // 800 lies in the middle of a block and 640 at the start of one; 1999 is in the last block,
    // and 0 returns to the beginning.
    for (uint64_t target : {800u, 640u, 1999u, 0u}) {
        ASSERT_EQ(zef_seek(ft, target, ZEF_SEEK_SET), ZEF_SUCCESS) << target;
        ft->olength = 0;
        size_t const n = zef_read(ft, buf.data(), buf.size());
        ASSERT_EQ(n, whole.data.size() - target) << target;
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n),
                               whole.data.begin() + static_cast<ptrdiff_t>(target)))
            << target;
    }
    // 2400 is beyond the 2240 samples the file decodes to, so the seek has to be refused.
    EXPECT_EQ(zef_seek(ft, 2400, ZEF_SEEK_SET), ZEF_EOF);
    zef_close(ft);
}
#endif

TEST_F(Wav, AdpcmFilesCannotBeSeeked)
{
    std::string const path = temp_path("seek_ima.wav");
    write_opts o;
    o.encoding = ZEF_ENCODING_IMA_ADPCM;
    o.bits = 4;
    ASSERT_TRUE(zef_write_file(path, test_signal(1000, 2), o));
    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // The refusal comes back both as a return value and as a text in the handle, which remains
    // valid and still has to be closed.
    EXPECT_EQ(zef_seek(ft, 10, ZEF_SEEK_SET), ZEF_EOF);
    EXPECT_STREQ(ft->error_text, "seeking not supported with this encoding");
    zef_close(ft);
}

TEST_F(Wav, ShortLastImaBlockYieldsTheFramesItHolds)
{
    std::string const path = temp_path("ima_cut.wav");
    sndfile_write(path, SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, test_signal(2 * 505, 1), 1);
    samples const full = sndfile_read_int(path);
    bytes b = read_bytes(path);
    // A mono IMA block of 256 bytes has a 4-byte header holding the first sample. The 8 bytes kept
    // after it are 16 nibbles, so the block gives 1 + 16 = 17 frames. The sizes in the header are
    // left as they were.
    b.resize(b.size() - 256 + 4 + 8); // the last block keeps its header and 8 bytes
    write_bytes(path, b);
    read_result const r = zef_read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    ASSERT_EQ(r.data.size(), 505u + 17);
    // The beginning of a block decodes the same whether or not its end is there, so the full
    // decoding serves as reference.
    for (size_t i = 0; i < r.data.size(); ++i)
        ASSERT_EQ(r.data[i], full[i]) << i;
}

TEST_F(Wav, DataPastTheEndStopsAtTheLastSampleWithAWarning)
{
    bytes const data = pcm16_data(100, 2);
    bytes b = riff({chunk("fmt ", fmt_body(1, 2, 8000, 4, 16)), chunk("data", data)});
    // Offset 40 holds the data size in this 44-byte header. The 100 frames present, 200 samples,
    // must still be delivered.
    put_le32(b, 40, 100000); // claims far more data than there is
    std::string const path = temp_path("short.wav");
    write_bytes(path, b);
    read_result const r = zef_read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.data.size(), 200u);
    EXPECT_TRUE(has_message("Premature EOF on .wav input file")) << all_messages();
}

// ---- Malformed headers --------------------------------------------------------------

struct bad_case {
    char const *name;
    bytes file;
    char const *message;
};

// Extension of an extensible fmt chunk. ext_size is what it claims and extra what is really there,
// so the two can be made to disagree: 22 extra bytes give a 40-byte fmt body, 21 one that is a
// byte short. The coding is PCM when there is room for it.
bytes ext_fmt(uint16_t ext_size, uint16_t valid_bits, size_t extra)
{
    bytes e(2 + extra);
    put_le16(e, 0, ext_size);
    if (extra >= 2)
        put_le16(e, 2, valid_bits);
    if (extra >= 8)
        put_le16(e, 8, 1);
    return e;
}

bytes ima_ext(uint16_t frames)
{
    bytes e(4);
    put_le16(e, 0, 2);
    put_le16(e, 2, frames);
    return e;
}

// The stated size follows coef_pairs, while ncoef is written as given. Seven pairs with ncoef 8
// thus claim more coefficients than the stated 32 bytes can hold. The coefficients themselves are
// zero.
bytes ms_ext(uint16_t frames, uint16_t ncoef, size_t coef_pairs)
{
    bytes e(6 + 4 * coef_pairs);
    put_le16(e, 0, static_cast<uint16_t>(4 + 4 * coef_pairs));
    put_le16(e, 2, frames);
    put_le16(e, 4, ncoef);
    return e;
}

std::vector<bad_case> bad_cases()
{
    bytes const data = chunk("data", pcm16_data(4, 2));
    auto with_fmt = [&](bytes const &fmt) { return riff({chunk("fmt ", fmt), data}); };
    bytes rf64_short =
        riff({chunk("ds64", bytes(8)), chunk("fmt ", fmt_body(1, 2, 8000, 4, 16)), data}, "RF64");
    bytes truncated = with_fmt(fmt_body(1, 2, 8000, 4, 16));
    // Ends the file inside the fmt body, which runs from offset 20 to 36.
    truncated.resize(30);
    bytes huge_fmt = with_fmt(fmt_body(1, 2, 8000, 4, 16));
    put_le32(huge_fmt, 16, 0xFFFFFFF0);
    bytes huge_list =
        riff({chunk("fmt ", fmt_body(1, 2, 8000, 4, 16)), chunk("LIST", bytes(8)), data});
    // Size field of the LIST chunk: 12 bytes of RIFF header, 24 of fmt and 4 of the id. Skipping
    // that far leads past the data chunk and the end of the file.
    put_le32(huge_list, 12 + 24 + 4, 0x7FFFFFF0);
    // Mostly one wrong field per case, with the rest plausible, so the expected message names that
    // field. In ima_mismatch the 505 frames would fit 256 bytes in mono, but in stereo such a
    // block holds 249. In ms_ncoef the 300 shows up in the message as hexadecimal 012c.
    return {
        {"not_riff", bytes{'R', 'I', 'F', 'G', 0, 0, 0, 0, 'W', 'A', 'V', 'E'},
         "WAVE: RIFF header not found"},
        {"not_wave", bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'F'},
         "WAVE header not found"},
        {"truncated", truncated, "premature EOF"},
        {"no_fmt", riff({data}), "WAVE chunk fmt not found"},
        {"fmt_short", with_fmt(bytes(14)), "WAVE file fmt chunk is too short"},
        {"zero_channels", with_fmt(fmt_body(1, 0, 8000, 4, 16)),
         "WAVE file fmt chunk has 0 channels"},
        {"zero_bits", with_fmt(fmt_body(1, 2, 8000, 4, 0)), "Sorry, don't understand .wav size"},
        {"absurd_bits", with_fmt(fmt_body(1, 2, 8000, 4, 65535)),
         "Sorry, don't understand .wav size"},
        {"pcm_64bit", with_fmt(fmt_body(1, 2, 8000, 16, 64)), "Sorry, don't understand .wav size"},
        {"unknown_tag", with_fmt(fmt_body(0x1234, 2, 8000, 4, 16)),
         "Unknown WAV file encoding (type 1234)"},
        {"mp3_tag", with_fmt(fmt_body(0x55, 2, 8000, 4, 16, {0, 0})),
         "WAV file encoding `MPEG Layer 3' is not supported"},
        {"official_unknown", with_fmt(fmt_body(0, 2, 8000, 4, 16)),
         "WAVE file is in unsupported Microsoft Official Unknown format."},
        {"extensible_39", with_fmt(fmt_body(0xFFFE, 2, 8000, 4, 16, ext_fmt(22, 16, 21))),
         "WAVE file fmt chunk is too short"},
        {"extensible_ext_small", with_fmt(fmt_body(0xFFFE, 2, 8000, 4, 16, ext_fmt(20, 16, 22))),
         "WAVE file fmt chunk is too short"},
        {"extensible_padded", with_fmt(fmt_body(0xFFFE, 2, 8000, 8, 32, ext_fmt(22, 24, 22))),
         "WAVE file fmt with padded samples is not supported yet"},
        {"rf64_ds64_short", rf64_short, "WAVE file ds64 chunk is too short"},
        {"ext_size_too_big", with_fmt(fmt_body(3, 2, 8000, 8, 32, {40, 0})),
         "wave header error: wExtSize inconsistent with wFmtLen"},
        {"ima_zero_align", with_fmt(fmt_body(0x11, 2, 8000, 0, 4, ima_ext(505))),
         "format[IMA ADPCM]: samplesPerBlock(505) incompatible with blockAlign(0)"},
        {"ima_mismatch", with_fmt(fmt_body(0x11, 2, 8000, 256, 4, ima_ext(505))),
         "format[IMA ADPCM]: samplesPerBlock(505) incompatible with blockAlign(256)"},
        {"ima_bits", with_fmt(fmt_body(0x11, 1, 8000, 256, 3, ima_ext(505))),
         "Can only handle 4-bit IMA ADPCM in wav files"},
        {"ms_one_frame", with_fmt(fmt_body(2, 1, 8000, 256, 4, ms_ext(1, 7, 7))),
         "format[Microsoft ADPCM]: samplesPerBlock(1) incompatible with blockAlign(256)"},
        {"ms_zero_align", with_fmt(fmt_body(2, 1, 8000, 0, 4, ms_ext(500, 7, 7))),
         "format[Microsoft ADPCM]: samplesPerBlock(500) incompatible with blockAlign(0)"},
        {"ms_ncoef", with_fmt(fmt_body(2, 1, 8000, 256, 4, ms_ext(500, 300, 7))),
         "ADPCM file nCoefs (012c) makes no sense"},
        {"ms_ext_small", with_fmt(fmt_body(2, 1, 8000, 256, 4, ms_ext(500, 8, 7))),
         "wave header error: wExtSize(32) too small for nCoefs(8)"},
        {"gsm_align", with_fmt(fmt_body(0x31, 1, 8000, 64, 0, ima_ext(320))),
         "format[GSM 6.10]: expects blockAlign(64) = 65"},
        {"huge_fmt", huge_fmt, "Could not find data chunk."},
        {"huge_list", huge_list, "Could not find data chunk."},
        {"no_data", riff({chunk("fmt ", fmt_body(1, 2, 8000, 4, 16))}),
         "Could not find data chunk."},
    };
}

class WavBad : public Wav, public testing::WithParamInterface<bad_case> {};

TEST_P(WavBad, RefusedWithAClearMessageFromFileAndMemory)
{
    bad_case const &c = GetParam();
    std::string const path = temp_path(std::string("bad_") + c.name + ".wav");
    write_bytes(path, c.file);
    // The type is given, so a file with a wrong magic still gets to the WAV reader and fails with
    // that reader's message.
    EXPECT_FALSE(zef_read_file(path, "wav").opened);
    EXPECT_TRUE(has_message(std::string("can't open input file `") + path + "': " + c.message))
        << all_messages();
    // From memory and from a pipe the stream may fail earlier (a skip
    // beyond the end), but always with a failure message.
    g_messages.clear();
    EXPECT_FALSE(zef_read_memory(c.file).opened);
    EXPECT_TRUE(has_message("1 formats: can't open input")) << all_messages();
    g_messages.clear();
    EXPECT_FALSE(zef_read_file("|cat '" + path + "'", "wav").opened);
    EXPECT_TRUE(has_message("1 formats: can't open input pipe")) << all_messages();
}

INSTANTIATE_TEST_SUITE_P(Headers, WavBad, testing::ValuesIn(bad_cases()),
                         [](auto const &case_info) { return std::string(case_info.param.name); });

TEST_F(Wav, UserBlockEncodingMustBeTheFiles)
{
    // Block codecs take their layout from the file's own fmt fields; asking
    // for another one used to decode with no coefficients or past the blocks.
    struct {
        zef_encoding_t file, user;
        unsigned bits;
        char const *message;
    } const cases[] = {
        {ZEF_ENCODING_IMA_ADPCM, ZEF_ENCODING_MS_ADPCM, 4,
         "can't read IMA ADPCM .wav data as MS ADPCM"},
        {ZEF_ENCODING_MS_ADPCM, ZEF_ENCODING_IMA_ADPCM, 4,
         "can't read Microsoft ADPCM .wav data as IMA ADPCM"},
        {ZEF_ENCODING_SIGNED, ZEF_ENCODING_IMA_ADPCM, 4,
         "can't read Microsoft PCM .wav data as IMA ADPCM"},
        {ZEF_ENCODING_ULAW, ZEF_ENCODING_MS_ADPCM, 4,
         "can't read Microsoft U-law .wav data as MS ADPCM"},
        {ZEF_ENCODING_IMA_ADPCM, ZEF_ENCODING_GSM, 0, "can't read IMA ADPCM .wav data as GSM"},
        {ZEF_ENCODING_IMA_ADPCM, ZEF_ENCODING_IMA_ADPCM, 4, nullptr},
    };
    // Each turn writes a good file and opens it while claiming the user's encoding.
    for (auto const &c : cases) {
        std::string const path = temp_path("user_enc.wav");
        write_opts o;
        o.encoding = c.file;
        // The width that goes with the file's encoding; the remaining ones in the table are ADPCM
        // with 4 bits.
        o.bits = c.file == ZEF_ENCODING_SIGNED ? 16 : c.file == ZEF_ENCODING_ULAW ? 8 : 4;
        ASSERT_TRUE(zef_write_file(path, test_signal(1200, 2), o)) << all_messages();
        g_messages.clear();
        zef_encodinginfo_t enc{};
        zef_init_encodinginfo(&enc);
        enc.encoding = c.user;
        enc.bits_per_sample = c.bits;
        zef_format_t *ft = zef_open_read(path.c_str(), nullptr, &enc, nullptr);
        // A null message marks the case where both encodings agree. Asking for what the file
        // already is must change nothing compared with opening it without a request.
        if (!c.message) {
            ASSERT_NE(ft, nullptr) << all_messages();
            samples buf(8192);
            size_t const n = zef_read(ft, buf.data(), buf.size());
            zef_close(ft);
            // Cuts the buffer to the samples read, as the comparison also takes the sizes into
            // account. 1200 stereo frames fill 3 IMA blocks, 3030 samples, well below 8192.
            buf.resize(n);
            EXPECT_EQ(buf, zef_read_file(path).data);
            continue;
        }
        EXPECT_EQ(ft, nullptr);
        if (ft)
            zef_close(ft);
        EXPECT_TRUE(has_message(std::string("can't open input file `") + path + "': " + c.message))
            << all_messages();
    }
}

TEST_F(Wav, EveryTruncationOfAnAdpcmFileEndsCleanly)
{
    std::vector<std::pair<char const *, int>> forms = {{"ima", SF_FORMAT_IMA_ADPCM},
                                                       {"ms", SF_FORMAT_MS_ADPCM}};
#if ZEF_HAVE_GSM
    forms.emplace_back("gsm", SF_FORMAT_GSM610);
#endif
    for (auto [name, format] : forms) {
        std::string const path = temp_path(std::string("trunc_") + name + ".wav");
        sndfile_write(path, SF_FORMAT_WAV | format, test_signal(1500, 1), 1);
        bytes const full = read_bytes(path);
        // Steps of 7 bytes put the cut at varying places in the header, in chunk sizes and inside
        // codec blocks, starting with an empty input.
        for (size_t len = 0; len < full.size(); len += 7) {
            bytes part(full.begin(), full.begin() + static_cast<ptrdiff_t>(len));
            read_result const r = zef_read_memory(part);
            // A cut inside the header may prevent opening, which is accepted. What opens must stay
            // near the 1500 samples written; the margin leaves room for a last block decoded in
            // full, such as 1600 samples for GSM.
            if (r.opened) {
                EXPECT_LE(r.data.size(), 1500u + 1000);
            }
        }
    }
}

} // namespace
