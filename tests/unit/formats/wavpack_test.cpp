// WavPack: exact round trips at 8, 16, 24 and 32 bits and in float, our
// files verified and decoded by wvunpack and ffmpeg, wavpack's default,
// -hh and float files read exactly, the channel mask, the count patched at
// close, tags both ways, clipping, seeking and damaged files.
#if ZEF_HAVE_WAVPACK

#include "support/ffmpeg.h"
#include "support/messages.h"
#include "support/pipe_capture.h"
#include "support/stream_io.h"
#include "support/tmpdir.h"
#include "zfi.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <wavpack/wavpack.h>

#include <string>
#include <vector>

namespace {

using namespace test_support;
using bytes = std::vector<uint8_t>;

// Shared base of the parameterised suites below, which add their case type through
// WithParamInterface; the plain TEST_F tests use it as it stands.
class WavPack : public MessageFixture {};

// Sets just the fields these tests vary. Everything else keeps the stream_opts default, and
// callers change more on the returned copy, such as announce_length or comments.
stream_opts wv_opts(zef_encoding_t encoding, unsigned bits, unsigned chans)
{
    stream_opts o;
    o.type = "wv";
    o.encoding = encoding;
    o.bits = bits;
    o.chans = chans;
    return o;
}

// Gives the samples a correct file must return: each one goes down to the target depth and back
// through the zfi conversion pair, so the rounding loss is part of the expectation. 32-bit
// integers lose nothing and pass unchanged. The clip count is thrown away here; the tests check
// the reader's own count instead.
samples quantised(samples const &in, zef_encoding_t encoding, unsigned bits)
{
    samples q(in.size());
    uint64_t clips = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        zef_sample_t const s = in[i];
        // The encoding has to be tested before the bits: float cases also carry 32 bits and would
        // otherwise reach the last branch, which skips the rounding a float brings.
        q[i] = encoding == ZEF_ENCODING_WAVPACK_FLOAT ? zfi::from_f32(zfi::to_f32(s, clips), clips)
               : bits == 8                            ? zfi::from_s8(zfi::to_s8(s, clips))
               : bits == 16                           ? zfi::from_s16(zfi::to_s16(s, clips))
               : bits == 24 ? zfi::from_s24(static_cast<uint32_t>(zfi::to_s24(s, clips)))
                            : s;
    }
    return q;
}

// What the library says about a file: channel mask, total samples per
// channel (-1 unknown), mode.
struct wv_facts {
    int mask = 0;
    int64_t total = 0;
    int mode = 0;
};

// Asks the WavPack library directly instead of our reader, so that a mistake our writer and reader
// share cannot hide itself.
wv_facts library_facts(std::string const &path)
{
    char error[81];
    WavpackContext *wpc = WavpackOpenFileInput(path.c_str(), error, 0, 0);
    EXPECT_NE(wpc, nullptr) << error;
    // EXPECT_NE only records the failure and carries on, so the null context must be caught here.
    // The zeroed result then fails the caller's comparisons as well.
    if (!wpc)
        return {};
    wv_facts f{WavpackGetChannelMask(wpc), WavpackGetNumSamples64(wpc), WavpackGetMode(wpc)};
    WavpackCloseFile(wpc);
    return f;
}

// The total samples of a file's first block header (bytes 12 to 15),
// all ones when unknown.
uint32_t first_block_total(std::string const &path)
{
    // The count is little-endian: 50000 is 0xC350 and stands as 50 C3 00 00. A file shorter than
    // 16 bytes gives 0, which matches neither the 50000 nor the all-ones value the callers expect.
    bytes const b = read_bytes(path);
    return b.size() < 16 ? 0
                         : uint32_t{b[12]} | uint32_t{b[13]} << 8 | uint32_t{b[14]} << 16 |
                               uint32_t{b[15]} << 24;
}

// ---- Round trips, and the peers decoding our files ----------------------------------

struct round_trip_case {
    // Chooses integer or float. It is needed beside the bits because both kinds exist at 32.
    zef_encoding_t encoding;
    unsigned bits, chans;
};

class WavPackRoundTrip : public WavPack, public testing::WithParamInterface<round_trip_case> {};

// Writes a tone, reads it back with our reader, then lets the library, wvunpack and ffmpeg judge
// the same file. The comparisons are exact: even for float, the expected samples have already been
// through the float conversion.
TEST_P(WavPackRoundTrip, ExactBackAndWvunpackAndFfmpegAgree)
{
    auto const &c = GetParam();
    samples const in = tone_signal(12000, c.chans);
    // The tone is not requested at the tested depth, so the data read back is held against its
    // quantised form and not against the input itself.
    samples const want = quantised(in, c.encoding, c.bits);
    bool const is_float = c.encoding == ZEF_ENCODING_WAVPACK_FLOAT;
    std::string const path = temp_path("rt_" + std::to_string(c.bits) + (is_float ? "f_" : "_") +
                                       std::to_string(c.chans) + ".wv");
    ASSERT_TRUE(write_stream(path, in, wv_opts(c.encoding, c.bits, c.chans))) << all_messages();

    stream_read const r = read_stream(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.encoding.encoding, c.encoding);
    EXPECT_EQ(r.encoding.bits_per_sample, c.bits);
    EXPECT_EQ(r.signal.precision, is_float ? 25u : c.bits);
    EXPECT_EQ(r.signal.channels, c.chans);
    EXPECT_EQ(r.signal.length, in.size());
    EXPECT_EQ(first_difference(r.data, want), "equal");
    EXPECT_EQ(r.clips, 0u);

    EXPECT_TRUE(run("wvunpack -q -v '" + path + "'"));
    wv_facts const f = library_facts(path);
    // One bit per speaker, as in WAV: mono is front centre (4), stereo is left plus right (1 + 2 =
    // 3), and three channels take the lowest three bits, (1 << 3) - 1 = 7.
    EXPECT_EQ(f.mask, c.chans == 1 ? 4 : c.chans == 2 ? 3 : (1 << c.chans) - 1);
    // The library counts per channel, whereas signal.length above counts the samples of the
    // channels together: a stereo file gives 12000 here and 24000 there.
    EXPECT_EQ(f.total, 12000);
    EXPECT_EQ(bool(f.mode & MODE_FLOAT), is_float);
    EXPECT_TRUE(f.mode & MODE_VERY_HIGH);
    if (is_float) {
        // ffmpeg decodes floats; as samples they are ours.
        std::string const out = path + ".f32";
        ASSERT_TRUE(run("ffmpeg -nostdin -v error -y -i '" + path + "' -f f32le '" + out + "'"));
        bytes const b = read_bytes(out);
        ASSERT_EQ(b.size(), want.size() * 4);
        for (size_t i = 0; i < want.size(); ++i) {
            float f32;
            // Copies the four bytes instead of casting the pointer, which keeps clear of alignment
            // and aliasing rules. The f32le bytes are taken in host order, so the host has to be
            // little-endian.
            std::memcpy(&f32, b.data() + 4 * i, 4);
            uint64_t clips = 0;
            ASSERT_EQ(zfi::from_f32(f32, clips), want[i]) << i;
        }
    } else {
        std::string const raw = path + ".raw";
        ASSERT_TRUE(run("wvunpack -q -y --raw '" + path + "' -o '" + raw + "'"));
        bytes const b = read_bytes(raw);
        unsigned const n = c.bits / 8;
        // Without this size check a short output file would make the loop below read past the end
        // of the buffer.
        ASSERT_EQ(b.size(), want.size() * n);
        for (size_t i = 0; i < want.size(); ++i) {
            // Rebuilds each sample from n little-endian bytes and puts it at the top of the 32-bit
            // word, where zef_sample_t keeps its significant bits. For 24 bits the shifts are 8,
            // 16 and 24; for 16 bits they are 16 and 24. At 8 bits a byte of 0x80 becomes
            // 0x80000000, and flipping the top bit turns it into 0, which is silence.
            uint32_t v = 0;
            for (unsigned k = 0; k < n; ++k)
                v |= uint32_t{b[i * n + k]} << (32 - c.bits + 8 * k);
            if (c.bits == 8)
                v ^= 0x80000000u; // 8-bit raw output is unsigned, as in WAV
            ASSERT_EQ(static_cast<zef_sample_t>(v), want[i]) << i;
        }
        EXPECT_EQ(first_difference(ffmpeg_decode(path), want), "equal");
    }
}

// Twelve integer cases, four depths by one to three channels, and two float cases. Three channels
// are there to reach the general branch of the mask check, which mono and stereo do not use.
std::vector<round_trip_case> round_trip_cases()
{
    std::vector<round_trip_case> v;
    for (unsigned bits : {8u, 16u, 24u, 32u})
        for (unsigned chans : {1u, 2u, 3u})
            v.push_back({ZEF_ENCODING_WAVPACK, bits, chans});
    v.push_back({ZEF_ENCODING_WAVPACK_FLOAT, 32, 2});
    v.push_back({ZEF_ENCODING_WAVPACK_FLOAT, 32, 1});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Depths, WavPackRoundTrip, testing::ValuesIn(round_trip_cases()),
                         [](auto const &tp) {
                             // Builds names like int24_c3 or float32_c2. GoogleTest wants them
                             // unique and made of letters, digits and underscores; without the int
                             // or float prefix the two 32-bit stereo cases would share a name.
                             auto const &p = tp.param;
                             return std::string(p.encoding == ZEF_ENCODING_WAVPACK ? "int"
                                                                                   : "float") +
                                    std::to_string(p.bits) + "_c" + std::to_string(p.chans);
                         });

// ---- wavpack's files ----------------------------------------------------------------

struct program_case {
    // Serves as the test's suffix and as part of its file names, so it must be unique and fit for
    // both.
    char const *name;
    char const *options;
    int sf_format; // the WAV wavpack packs
    // Depth at which the tone is made, so that the WAV holds it without loss.
    unsigned bits;
};

// The 8-bit row uses the unsigned format because that is how WAV stores 8-bit samples. A new row
// needs bits that match its sf_format, or the exact comparison fails.
program_case const program_cases[] = {
    {"default_16", "", SF_FORMAT_PCM_16, 16}, {"hh_16", "-hh", SF_FORMAT_PCM_16, 16},
    {"fast_24", "-f", SF_FORMAT_PCM_24, 24},  {"hh_x_32", "-hhx3", SF_FORMAT_PCM_32, 32},
    {"default_8", "", SF_FORMAT_PCM_U8, 8},   {"float", "-hh", SF_FORMAT_FLOAT, 32},
};

class WavPackFromProgram : public WavPack, public testing::WithParamInterface<program_case> {};

// Takes our writer out of the loop: libsndfile writes a WAV, the wavpack program packs it with the
// case's options, and our reader must return the original samples.
TEST_P(WavPackFromProgram, ReadsExactly)
{
    auto const &c = GetParam();
    bool const is_float = c.sf_format == SF_FORMAT_FLOAT;
    // Integer tones are made at the file's own depth, so the input doubles as the expected output.
    // A float cannot hold every 32-bit value, so that case is rounded first.
    samples in = tone_signal(9000, 2, is_float ? 32 : c.bits);
    if (is_float) {
        in = quantised(in, ZEF_ENCODING_WAVPACK_FLOAT, 32);
        in[0] = ZEF_SAMPLE_MAX; // written as 1.0: read back without a clip
    }
    std::string const wav = temp_path(std::string("prog_") + c.name + ".wav");
    std::string const path = wav.substr(0, wav.size() - 4) + ".wv";
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | c.sf_format;
    SNDFILE *sf = sf_open(wav.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr);
    if (is_float) {
        std::vector<float> f(in.size());
        uint64_t clips = 0;
        for (size_t i = 0; i < in.size(); ++i)
            f[i] = zfi::to_f32(in[i], clips);
        sf_write_float(sf, f.data(), sf_count_t(f.size()));
    } else {
        // libsndfile takes ints as full-scale 32-bit values and keeps the top bits for narrower
        // files, which fits the left-aligned samples.
        sf_write_int(sf, in.data(), sf_count_t(in.size()));
    }
    // Must come before wavpack runs, since closing flushes the data and completes the WAV header.
    sf_close(sf);
    ASSERT_TRUE(
        run(std::string("wavpack -q -y ") + c.options + " '" + wav + "' -o '" + path + "'"));
    stream_read const r = read_stream(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.encoding.encoding, is_float ? ZEF_ENCODING_WAVPACK_FLOAT : ZEF_ENCODING_WAVPACK);
    EXPECT_EQ(r.signal.rate, 44100);
    EXPECT_EQ(first_difference(r.data, in), "equal");
    EXPECT_EQ(r.clips, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, WavPackFromProgram, testing::ValuesIn(program_cases),
                         [](auto const &tp) { return std::string(tp.param.name); });

TEST_F(WavPack, FloatAboveFullScaleClipsAndCounts)
{
    std::string const wav = temp_path("loud.wav"), path = temp_path("loud.wv");
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *sf = sf_open(wav.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr);
    // 1.0 and -1.0 land on the ends of the sample range without counting as clips; 1.5 and -2.0
    // lie beyond and are the two counted. 0.5 becomes half of 2^31, which is 1 << 30.
    float const values[] = {1.0f, 1.5f, -1.0f, -2.0f, 0.5f};
    // With normalising off the values go into the file as given, those beyond full scale included.
    sf_command(sf, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
    sf_write_float(sf, values, 5);
    sf_close(sf);
    ASSERT_TRUE(run("wavpack -q -y '" + wav + "' -o '" + path + "'"));
    stream_read const r = read_stream(path);
    EXPECT_EQ(r.data,
              (samples{ZEF_SAMPLE_MAX, ZEF_SAMPLE_MAX, ZEF_SAMPLE_MIN, ZEF_SAMPLE_MIN, 1 << 30}));
    EXPECT_EQ(r.clips, 2u);
}

// ---- Writing: clipping, length, tags ------------------------------------------------

TEST_F(WavPack, SixteenBitClipsAtTheTop)
{
    std::string const path = temp_path("clip16.wv");
    // Rounding to 16 bits adds half a step, 0x8000. The first value becomes 0x80000000, past the
    // top, and clips to 0x7FFF; the second, one lower, still rounds down to 0x7FFF without a clip.
    // The minimum fits exactly, and -1 rounds to 0.
    samples const in{0x7FFF8000, 0x7FFF7FFF, ZEF_SAMPLE_MIN, -1};
    zef_signalinfo_t sig{8000, 1, 32, in.size(), nullptr};
    zef_encodinginfo_t enc{};
    zef_init_encodinginfo(&enc);
    enc.encoding = ZEF_ENCODING_WAVPACK;
    enc.bits_per_sample = 16;
    zef_format_t *ft = zef_open_write(path.c_str(), &sig, &enc, "wv", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(zef_write(ft, in.data(), in.size()), in.size());
    // Has to be read while the handle is open; after zef_close it may no longer be used.
    EXPECT_EQ(ft->clips, 1u);
    EXPECT_EQ(zef_close(ft), ZEF_SUCCESS);
    EXPECT_EQ(read_stream(path).data, (samples{0x7FFF0000, 0x7FFF0000, ZEF_SAMPLE_MIN, 0}));
}

TEST_F(WavPack, UnknownLengthToAFileGetsThePatchedCount)
{
    std::string const path = temp_path("unknown.wv");
    stream_opts o = wv_opts(ZEF_ENCODING_WAVPACK, 16, 2);
    // With the length announced, the right count could be in the header from the start and the
    // test would show nothing about the patching at close.
    o.announce_length = false;
    samples const in = tone_signal(50000, 2, 16);
    ASSERT_TRUE(write_stream(path, in, o));
    EXPECT_EQ(first_block_total(path), 50000u);
    EXPECT_EQ(library_facts(path).total, 50000);
    EXPECT_TRUE(run("wvunpack -q -v '" + path + "'"));
    EXPECT_EQ(read_stream(path).signal.length, in.size());
}

// Through a pipe the library cannot go back: the first block's count stays
// unknown (a reader of the file finds the total in its last block).
TEST_F(WavPack, UnknownLengthToAPipeStaysUnknown)
{
    samples const in = tone_signal(20000, 2, 16);
    pipe_capture pipe("wv.fifo");
    ASSERT_TRUE(pipe.ok());
    // The length of 0 says that it is unknown.
    zef_signalinfo_t sig{8000, 2, 32, 0, nullptr};
    zef_encodinginfo_t enc{};
    zef_init_encodinginfo(&enc);
    enc.encoding = ZEF_ENCODING_WAVPACK;
    enc.bits_per_sample = 16;
    zef_format_t *ft = zef_open_write(pipe.path.c_str(), &sig, &enc, "wv", nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << all_messages();
    pipe.start();
    EXPECT_EQ(zef_write(ft, in.data(), in.size()), in.size());
    EXPECT_EQ(zef_close(ft), ZEF_SUCCESS);
    std::string const path = temp_path("from_pipe.wv");
    // The pipe is finished only after zef_close, so that whatever closing still writes is captured
    // too.
    write_bytes(path, pipe.finish());
    EXPECT_EQ(first_block_total(path), 0xFFFFFFFFu);
    EXPECT_TRUE(run("wvunpack -q -v '" + path + "'"));
    EXPECT_EQ(read_stream(path).data, in);
}

TEST_F(WavPack, CommentsAreTagsBothWays)
{
    std::string const path = temp_path("tags.wv");
    stream_opts o = wv_opts(ZEF_ENCODING_WAVPACK, 16, 1);
    // One comment with a key and one without. The bare text is stored under the key Comment, so it
    // reads back as Comment=hello and not as it was given.
    o.comments = {"Artist=Someone", "hello"};
    ASSERT_TRUE(write_stream(path, tone_signal(3000, 1, 16), o));
    char error[81];
    // OPEN_TAGS makes the library load the tags, which the plain open in library_facts does not
    // ask for.
    WavpackContext *wpc = WavpackOpenFileInput(path.c_str(), error, OPEN_TAGS, 0);
    ASSERT_NE(wpc, nullptr);
    char value[64] = "";
    WavpackGetTagItem(wpc, "Artist", value, sizeof value);
    EXPECT_STREQ(value, "Someone");
    WavpackGetTagItem(wpc, "Comment", value, sizeof value);
    EXPECT_STREQ(value, "hello");
    WavpackCloseFile(wpc);
    EXPECT_TRUE(run("wvunpack -q -v '" + path + "'"));
    EXPECT_EQ(read_stream(path).comments,
              (std::vector<std::string>{"Artist=Someone", "Comment=hello"}));

    // The other direction: a tag written by the wavpack program must come out of our reader in the
    // same Key=value form, spaces in the value kept.
    std::string const wav = temp_path("tags_in.wav"), theirs = temp_path("tags_theirs.wv");
    ASSERT_TRUE(write_stream(wav, tone_signal(1000, 1, 16), [] {
        stream_opts w;
        w.type = "wav";
        w.chans = 1;
        return w;
    }()));
    ASSERT_TRUE(run("wavpack -q -y -w 'Title=Ein Lied' '" + wav + "' -o '" + theirs + "'"));
    EXPECT_EQ(read_stream(theirs).comments, std::vector<std::string>{"Title=Ein Lied"});
}

TEST_F(WavPack, SeekToASampleContinuesExactly)
{
    std::string const path = temp_path("seek.wv");
    samples const in = tone_signal(40000, 2, 16);
    ASSERT_TRUE(write_stream(path, in, wv_opts(ZEF_ENCODING_WAVPACK, 16, 2)));
    // The position counts samples over both channels, so frame 23456 is 2 * 23456. A multiple of
    // the channel count keeps left and right in their places.
    stream_read const r = read_stream(path, 960, nullptr, 2 * 23456);
    EXPECT_EQ(first_difference(r.data, samples(in.begin() + 2 * 23456, in.end())), "equal");
}

// --ignore-length: the header's length counts as unknown; every sample is
// read all the same.
TEST_F(WavPack, IgnoredLengthIsUnknownAndEverySampleIsRead)
{
    std::string const path = temp_path("ignore_length.wv");
    samples const in = tone_signal(5000, 2, 16);
    ASSERT_TRUE(write_stream(path, in, wv_opts(ZEF_ENCODING_WAVPACK, 16, 2)));
    zef_signalinfo_t sig{};
    sig.length = ZEF_IGNORE_LENGTH;
    zef_format_t *ft = zef_open_read(path.c_str(), &sig, nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_EQ(ft->signal.length, 0u);
    // The buffer has room for 100 samples more than the file holds, so a return of exactly
    // in.size() shows that reading stops at the real end and not at the end of the buffer.
    samples got(in.size() + 100);
    EXPECT_EQ(zef_read(ft, got.data(), got.size()), in.size());
    zef_close(ft);
}

// ---- Damaged files --------------------------------------------------------------------

struct damage_case {
    char const *name;
    // Spoils the file's bytes in place. It is a plain function pointer, so the lambdas in the
    // table cannot capture anything.
    void (*damage)(bytes &);
    bool opens;
    // Looked at only when the file opens; a case that does not open returns before it.
    bool error = true; // reading ends with the stream's error
};

// XOR with 0xA5 is sure to change each of the 64 bytes, whatever they hold. Twenty bytes are less
// than WavPack's 32-byte block header, so header_only has no complete block to open.
damage_case const damage_cases[] = {
    {"truncated", [](bytes &f) { f.resize(f.size() / 2); }, true},
    {"corrupt_audio",
     [](bytes &f) {
         for (size_t i = f.size() / 2; i < f.size() / 2 + 64; ++i)
             f[i] ^= 0xA5;
     },
     true},
    // The library looks for the next block: the first is lost.
    {"bad_magic", [](bytes &f) { f[0] = 'x'; }, true, false},
    {"header_only", [](bytes &f) { f.resize(20); }, false},
};

class WavPackDamaged : public WavPack, public testing::WithParamInterface<damage_case> {};

TEST_P(WavPackDamaged, ClearErrorAndCleanStop)
{
    auto const &c = GetParam();
    std::string const good = temp_path("good_for_damage.wv");
    // Long enough for more than one block: bad_magic loses the first and must still open on a
    // later one.
    samples const in = tone_signal(100000, 2, 16);
    ASSERT_TRUE(write_stream(good, in, wv_opts(ZEF_ENCODING_WAVPACK, 16, 2)));
    bytes f = read_bytes(good);
    c.damage(f);
    std::string const path = temp_path(std::string("damaged_") + c.name + ".wv");
    write_bytes(path, f);
    // The type is named outright, so that the spoilt first byte of bad_magic need not identify the
    // file.
    stream_read const r = read_stream(path, 960, "wv");
    EXPECT_EQ(r.opened, c.opens) << all_messages();
    if (!c.opens) {
        EXPECT_TRUE(has_message("can't open input")) << all_messages();
        return;
    }
    // Applies to bad_magic too: it reports no error, but the samples of its lost block must be
    // missing.
    EXPECT_LT(r.data.size(), in.size());
    if (!c.error)
        return;
    EXPECT_NE(r.error_code, 0);
    EXPECT_NE(r.error_text.find("WavPack"), std::string::npos) << r.error_text;
}

INSTANTIATE_TEST_SUITE_P(Files, WavPackDamaged, testing::ValuesIn(damage_cases),
                         [](auto const &tp) { return std::string(tp.param.name); });

} // namespace

#endif // ZEF_HAVE_WAVPACK
