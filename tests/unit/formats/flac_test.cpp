// FLAC: exact round trips at every depth we write, our files tested and
// decoded by the flac program and ffmpeg, the flac program's files at every
// level read by us, odd depths made with libFLAC, comments both ways, seek
// points, requests smaller than a frame, seeking, the writer's options, and
// damaged files.
#if ZEF_HAVE_FLAC

#include "support/case_name.h"
#include "support/ffmpeg.h"
#include "support/messages.h"
#include "support/pipe_capture.h"
#include "support/stream_io.h"
#include "support/tmpdir.h"
#include "zfi.h"

#include <FLAC/stream_encoder.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace test_support;
using bytes = std::vector<uint8_t>;

// Every parameterised suite below derives from this, so they share the message capture of
// MessageFixture and the test names all begin with Flac.
class Flac : public MessageFixture {};

// The captured messages of levels 1 and 2, a line each.
std::string warnings()
{
    // The first character of a captured message is its level digit, as in "3 flac: ...". Level 3
    // reports are left out, so comparing the result with "" asserts that nothing worse than a
    // report was given.
    std::string s;
    for (auto const &m : g_messages)
        if (m[0] == '1' || m[0] == '2')
            s += m + "\n";
    return s;
}

// HUGE_VAL stands for "no level chosen": it is not finite, so it cannot be confused with level 0,
// which is a valid setting. The rate is not set here; a test that needs another one changes the
// returned options.
stream_opts flac_opts(unsigned bits, unsigned chans, double compression = HUGE_VAL)
{
    stream_opts o;
    o.type = "flac";
    o.encoding = ZEF_ENCODING_FLAC;
    o.bits = bits;
    o.chans = chans;
    o.compression = compression;
    return o;
}

// Our sample quantised to `bits` as the writer rounds it.
samples quantised(samples const &in, unsigned bits)
{
    // Each sample goes down to the target depth and back to full scale, so the result can be
    // compared directly with what a reader returns. A depth other than 8 or 16 is taken as 24.
    samples q(in.size());
    // The conversions need a clip counter; its value is not used here.
    uint64_t clips = 0;
    for (size_t i = 0; i < in.size(); ++i)
        q[i] = bits == 8    ? zfi::from_s8(zfi::to_s8(in[i], clips))
               : bits == 16 ? zfi::from_s16(zfi::to_s16(in[i], clips))
                            : zfi::from_s24(static_cast<uint32_t>(zfi::to_s24(in[i], clips)));
    return q;
}

// The flac program's decoding of a file, as full-scale samples.
samples flac_decode(std::string const &path, unsigned bits)
{
    std::string const raw = path + ".raw";
    // The raw output has no header, so byte order and sign are fixed on the command line to match
    // the assembly below. EXPECT is used because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(run("flac -s -f -d --force-raw-format --endian=little --sign=signed -o '" + raw +
                    "' '" + path + "'"));
    std::vector<uint8_t> const b = read_bytes(raw);
    unsigned const n = bits / 8;
    // Integer division drops an incomplete sample at the end of the file.
    samples s(b.size() / n);
    for (size_t i = 0; i < s.size(); ++i) {
        // The bytes are placed so that the last, most significant one lands in bits 24 to 31. At
        // 16 bits the shifts are 16 and 24, so bytes 34 12 (hex) become 0x12340000; at 24 bits
        // they are 8, 16 and 24. The sign bit is then already in place and the cast needs no sign
        // extension.
        uint32_t v = 0;
        for (unsigned k = 0; k < n; ++k)
            v |= uint32_t{b[i * n + k]} << (32 - bits + 8 * k);
        s[i] = static_cast<zef_sample_t>(v);
    }
    return s;
}

// ---- Round trips, and the peers decoding our files ----------------------------------

struct round_trip_case {
    unsigned bits, chans;
    // HUGE_VAL leaves the level to the writer.
    double compression;
};

class FlacRoundTrip : public Flac, public testing::WithParamInterface<round_trip_case> {};

TEST_P(FlacRoundTrip, ExactBackAndTheFlacProgramAndFfmpegAgree)
{
    auto const &c = GetParam();
    // The tone has 32-bit precision, more than any depth written here, so the writer has to round;
    // the decoders are therefore compared with the quantised copy and not with the input.
    samples const in = tone_signal(20000, c.chans, 32, 44100);
    samples const want = quantised(in, c.bits);
    // All three parameters go into the name so that no two cases share a file. The isfinite test
    // must come before the cast, since converting an infinite double to int is undefined.
    std::string const path = temp_path(
        "rt_" + std::to_string(c.bits) + "_" + std::to_string(c.chans) + "_" +
        (std::isfinite(c.compression) ? std::to_string(int(c.compression)) : "d") + ".flac");
    ASSERT_TRUE(write_stream(path, in, flac_opts(c.bits, c.chans, c.compression)))
        << all_messages();
    EXPECT_TRUE(has_message("3 flac: encoding at " + std::to_string(c.bits) + " bits per sample"));

    stream_read const r = read_stream(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.encoding.encoding, ZEF_ENCODING_FLAC);
    EXPECT_EQ(r.encoding.bits_per_sample, c.bits);
    EXPECT_EQ(r.signal.precision, c.bits);
    EXPECT_EQ(r.signal.channels, c.chans);
    EXPECT_EQ(r.signal.rate, 8000);
    // The length counts samples over all channels, not frames.
    EXPECT_EQ(r.signal.length, in.size());
    ASSERT_EQ(first_difference(r.data, want), "equal");
    EXPECT_EQ(r.error_code, 0) << r.error_text;

    // Three independent decodings, ours, the flac program's and ffmpeg's, are held to the same
    // expected samples, so an error made alike by our writer and our reader would still show.
    EXPECT_TRUE(run("flac -s -t '" + path + "'"));
    EXPECT_EQ(first_difference(flac_decode(path, c.bits), want), "equal");
    EXPECT_EQ(first_difference(ffmpeg_decode(path), want), "equal");
}

std::vector<round_trip_case> round_trip_cases()
{
    // Thirteen cases: nine pairs of depth and channel count at the default level, then four
    // explicit levels at 16-bit stereo.
    std::vector<round_trip_case> v;
    for (unsigned bits : {8u, 16u, 24u})
        for (unsigned chans : {1u, 2u, 6u})
            v.push_back({bits, chans, HUGE_VAL});
    for (double level : {0.0, 3.0, 5.0, 7.0})
        v.push_back({16, 2, level});
    return v;
}

// Names come out as b16_c2_l5 or b16_c2_ldefault. gtest wants them unique and made of letters,
// digits and underscores, so an infinite level needs a word of its own.
INSTANTIATE_TEST_SUITE_P(Depths, FlacRoundTrip, testing::ValuesIn(round_trip_cases()),
                         [](auto const &tp) {
                             auto const &p = tp.param;
                             return "b" + std::to_string(p.bits) + "_c" + std::to_string(p.chans) +
                                    "_l" +
                                    (std::isfinite(p.compression)
                                         ? std::to_string(int(p.compression))
                                         : std::string("default"));
                         });

// ---- The flac program's files -------------------------------------------------------

class FlacFromProgram : public Flac, public testing::WithParamInterface<int> {};

TEST_P(FlacFromProgram, EveryLevelReadsExactly)
{
    int const level = GetParam();
    unsigned const bits = level == 4 ? 24 : 16; // one 24-bit file among them
    // The tone is made at the depth of the file, so nothing is rounded on the way and the samples
    // read must equal it without a call to quantised().
    samples const in = tone_signal(30000, 2, bits, 44100);
    std::string const raw = temp_path("prog_" + std::to_string(level) + ".raw");
    std::string const path = raw + ".flac";
    write_raw(raw, in, bits);
    ASSERT_TRUE(run("flac -s -f -" + std::to_string(level) +
                    " --force-raw-format --endian=little --sign=signed --channels=2 --bps=" +
                    std::to_string(bits) + " --sample-rate=44100 -o '" + path + "' '" + raw + "'"));
    // A request of 4098 samples is 2049 stereo frames, which does not line up with the encoder's
    // blocks, so decoded blocks get split between requests.
    stream_read const r = read_stream(path, 4098);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.rate, 44100);
    EXPECT_EQ(r.signal.precision, bits);
    EXPECT_EQ(r.data, in);
    EXPECT_EQ(warnings(), "");
}

// The end of testing::Range is exclusive: levels 0 to 8.
INSTANTIATE_TEST_SUITE_P(Levels, FlacFromProgram, testing::Range(0, 9), test_support::param_name{});

// Depths other than 8, 16, 24 and 32 come to full scale by their own shift.
class FlacOddDepth : public Flac, public testing::WithParamInterface<unsigned> {};

TEST_P(FlacOddDepth, StreamMadeWithLibflacReadsShiftedToFullScale)
{
    unsigned const bits = GetParam();
    std::string const path = temp_path("depth_" + std::to_string(bits) + ".flac");
    size_t const frames = 5000;
    std::vector<FLAC__int32> values(frames * 2);
    // The largest positive value at this depth, 2047 for 12 bits. The shift is done in 64 bits so
    // that the same formula holds at 32 bits.
    int64_t const top = (int64_t{1} << (bits - 1)) - 1;
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<FLAC__int32>(
            std::llround(static_cast<double>(top) * std::sin(0.01 * static_cast<double>(i))));
    // The sine starts at 0 and does not go below -top, so the one value beyond it, -2048 at 12
    // bits, has to be put in by hand.
    values[0] = static_cast<FLAC__int32>(-top - 1); // the most negative value too
    FLAC__StreamEncoder *e = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(e, 2);
    FLAC__stream_encoder_set_bits_per_sample(e, bits);
    FLAC__stream_encoder_set_sample_rate(e, 48000);
    // The streamable subset does not admit a depth of 4 bits, and with it left on the encoder
    // would refuse to initialise. Like the other settings, this must come before the init call.
    FLAC__stream_encoder_set_streamable_subset(e, false);
    ASSERT_EQ(FLAC__stream_encoder_init_file(e, path.c_str(), nullptr, nullptr),
              FLAC__STREAM_ENCODER_INIT_STATUS_OK);
    // The count is in frames per channel, half of values.size() for this stereo stream.
    ASSERT_TRUE(FLAC__stream_encoder_process_interleaved(e, values.data(), frames));
    // Finishing flushes the last block and completes the stream information, so it must come
    // before the file is read back.
    ASSERT_TRUE(FLAC__stream_encoder_finish(e));
    FLAC__stream_encoder_delete(e);

    stream_read const r = read_stream(path, 334);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.precision, bits);
    EXPECT_EQ(r.encoding.bits_per_sample, bits);
    ASSERT_EQ(r.data.size(), values.size());
    // The expected value is the sample moved up to the top of 32 bits: at 12 bits, 2047 << 20
    // gives 0x7FF00000. The cast to unsigned comes first so that no negative value is shifted; at
    // 32 bits the shift is 0.
    for (size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(r.data[i],
                  static_cast<zef_sample_t>(static_cast<uint32_t>(values[i]) << (32 - bits)))
            << i;
}

INSTANTIATE_TEST_SUITE_P(Bits, FlacOddDepth, testing::Values(4u, 12u, 20u, 32u),
                         test_support::param_name{});

// ---- Requests, seeking --------------------------------------------------------------

class FlacRequests : public Flac, public testing::WithParamInterface<size_t> {};

// Requests of any size, whole frames or not, smaller or larger than a
// decoded block, give the stream unchanged.
TEST_P(FlacRequests, AnyRequestSizeGivesTheStreamExactly)
{
    // Static, so the input is built once and shared by the sizes run in the same process.
    static samples const in = quantised(tone_signal(12000, 2), 16);
    std::string const path = temp_path("requests_" + std::to_string(GetParam()) + ".flac");
    ASSERT_TRUE(write_stream(path, in, flac_opts(16, 2)));
    size_t const block = GetParam();
    // The layer cuts the last request to whole frames: a stereo stream
    // read in odd requests may end one sample short.
    size_t total = 0;
    // This replays the layer's arithmetic to find how many samples will arrive. With requests of
    // 1, the step that finds one sample left computes 1 / 2 * 2 = 0, so n becomes 0, the loop ends
    // and the total is one less than the input. Starting n at 1 only lets the loop begin.
    for (size_t n = 1; n;) {
        size_t const left = (in.size() - total) / 2 * 2;
        n = std::min(block, left);
        total += n;
    }
    stream_read const r = read_stream(path, block);
    EXPECT_EQ(first_difference(r.data, samples(in.begin(), in.begin() + ptrdiff_t(total))),
              "equal");
}

// The odd sizes split stereo frames between requests. 4095 and 8193 lie just beside 4096 samples
// and beside the 8192 samples of a 4096-frame stereo block.
INSTANTIATE_TEST_SUITE_P(Sizes, FlacRequests,
                         testing::Values(size_t{1}, size_t{3}, size_t{7}, size_t{4095},
                                         size_t{8193}, size_t{50001}),
                         test_support::param_name{});

TEST_F(Flac, SeekInsideAFrameContinuesAtThatSampleAndASeekBackAfterTheEndReadsOn)
{
    samples const in = quantised(tone_signal(30000, 2), 16);
    std::string const path = temp_path("seek.flac");
    ASSERT_TRUE(write_stream(path, in, flac_opts(16, 2)));
    // Seek positions count samples over all channels, so twice 12345 is the start of frame 12345.
    // With blocks of 4096 frames that is 57 frames into the fourth block, so the reader has to
    // drop the start of the decoded block.
    stream_read const r = read_stream(path, 998, nullptr, 2 * 12345);
    ASSERT_EQ(r.data, samples(in.begin() + 2 * 12345, in.end()));

    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // Ten samples more than the stream holds, so a read that ran past the end would show in the
    // count.
    samples buf(in.size() + 10);
    EXPECT_EQ(zef_read(ft, buf.data(), buf.size()), in.size());
    EXPECT_EQ(zef_read(ft, buf.data(), buf.size()), 0u);
    // The decoder has reached the end of its stream by now, and the seek has to make it usable
    // again. Position 200 is even, so it falls on a frame boundary of the stereo stream.
    ASSERT_EQ(zef_seek(ft, 200, ZEF_SEEK_SET), ZEF_SUCCESS);
    ft->olength = 0; // the layer's count would stop a read at the length
    ASSERT_EQ(zef_read(ft, buf.data(), 10), 10u);
    EXPECT_EQ(samples(buf.begin(), buf.begin() + 10), samples(in.begin() + 200, in.begin() + 210));
    EXPECT_EQ(zef_close(ft), ZEF_SUCCESS);
}

// ---- Writing: options, seek table, comments -----------------------------------------

TEST_F(Flac, CompressionLevelMustBeAWholeNumberFromZeroToEight)
{
    samples const in = tone_signal(100, 1);
    // One value that is not whole, one above the range and one below it.
    for (double bad : {8.5, 9.0, -1.0}) {
        // Without this, the message from the first bad value would satisfy the check for the ones
        // after it.
        g_messages.clear();
        EXPECT_FALSE(write_stream(temp_path("bad_level.flac"), in, flac_opts(16, 1, bad)));
        EXPECT_TRUE(has_message("FLAC compression level must be a whole number from 0 to 8"))
            << bad << all_messages();
    }
    // Zero is a real level and must not be taken for an unset or invalid one.
    EXPECT_TRUE(write_stream(temp_path("level0.flac"), in, flac_opts(16, 1, 0)));
}

TEST_F(Flac, NonStandardRateIsReportedAndStillWritten)
{
    samples const in = quantised(tone_signal(3000, 1), 16);
    stream_opts o = flac_opts(16, 1);
    o.rate = 11025;
    std::string const path = temp_path("rate11025.flac");
    ASSERT_TRUE(write_stream(path, in, o)) << all_messages();
    // A level 3 report, not a warning: the file is valid, as the flac program's test and the exact
    // read back confirm.
    EXPECT_TRUE(has_message("3 flac: non-standard rate; output may not be streamable"));
    EXPECT_TRUE(run("flac -s -t '" + path + "'"));
    EXPECT_EQ(read_stream(path).data, in);
}

TEST_F(Flac, KnownLengthGetsASeekPointEveryTenSecondsUnknownNone)
{
    // 25 seconds at 8000 Hz, long enough for points at samples 0, 80000 and 160000.
    samples const in = tone_signal(25 * 8000, 1);
    std::string const known = temp_path("points.flac"), unknown = temp_path("nopoints.flac");
    ASSERT_TRUE(write_stream(known, in, flac_opts(16, 1)));
    stream_opts o = flac_opts(16, 1);
    // The seek table stands before the audio, so its size must be settled when writing starts;
    // without a length there is nothing to settle it from.
    o.announce_length = false;
    ASSERT_TRUE(write_stream(unknown, in, o));
    std::string const list = temp_path("points.txt");
    ASSERT_TRUE(run("metaflac --list --block-type=SEEKTABLE '" + known + "' > '" + list + "'"));
    // Both temporary vectors live until the end of this declaration, so the pointer stays valid
    // while the string copies from it.
    std::string const text(reinterpret_cast<char const *>(read_bytes(list).data()),
                           read_bytes(list).size());
    // Blocks here are 4096 samples. 19 * 4096 = 77824 is the last block start not above 80000, and
    // 39 * 4096 = 159744 the last not above 160000.
    EXPECT_NE(text.find("seek points: 3"), std::string::npos) << text;
    // Each point is the start of the frame that holds 80000 and 160000.
    EXPECT_NE(text.find("point 1: sample_number=77824,"), std::string::npos) << text;
    EXPECT_NE(text.find("point 2: sample_number=159744,"), std::string::npos) << text;
    ASSERT_TRUE(run("metaflac --list --block-type=SEEKTABLE '" + unknown + "' > '" + list + "'"));
    // metaflac prints nothing when no block of the asked type exists, and the redirection has
    // replaced the earlier listing.
    EXPECT_TRUE(read_bytes(list).empty());
    // The stream information has the true length either way (the output
    // could be seeked to rewrite it).
    EXPECT_EQ(read_stream(unknown).signal.length, in.size());
}

TEST_F(Flac, CommentsWrittenAsVorbisCommentsAndReadBack)
{
    stream_opts o = flac_opts(16, 2);
    // Three shapes of comment: a plain pair, text without an equals sign, which is written under
    // the name Comment, and a value that itself contains an equals sign, where only the first one
    // separates the name.
    o.comments = {"Artist=Someone", "hello there", "Title=a=b"};
    std::string const path = temp_path("comments.flac");
    ASSERT_TRUE(write_stream(path, tone_signal(1000, 2), o));
    std::string const list = temp_path("comments.txt");
    ASSERT_TRUE(run("metaflac --export-tags-to='" + list + "' '" + path + "'"));
    EXPECT_EQ(read_bytes(list),
              (bytes{'A', 'r', 't', 'i', 's',  't', '=', 'S', 'o', 'm', 'e', 'o', 'n', 'e', '\n',
                     'C', 'o', 'm', 'm', 'e',  'n', 't', '=', 'h', 'e', 'l', 'l', 'o', ' ', 't',
                     'h', 'e', 'r', 'e', '\n', 'T', 'i', 't', 'l', 'e', '=', 'a', '=', 'b', '\n'}));
    EXPECT_EQ(read_stream(path).comments,
              (std::vector<std::string>{"Artist=Someone", "Comment=hello there", "Title=a=b"}));

    // The flac program's tags read as they are.
    std::string const raw = temp_path("tags.raw"), theirs = temp_path("tags.flac");
    write_raw(raw, tone_signal(1000, 1), 16);
    ASSERT_TRUE(run("flac -s -f --force-raw-format --endian=little --sign=signed --channels=1 "
                    "--bps=16 --sample-rate=8000 -T 'TITLE=Ein Lied' -T ARTIST=X -o '" +
                    theirs + "' '" + raw + "'"));
    // The upper case names and their order in the file are kept.
    EXPECT_EQ(read_stream(theirs).comments,
              (std::vector<std::string>{"TITLE=Ein Lied", "ARTIST=X"}));
}

// A stream to a pipe cannot be rewritten: its stream information keeps
// what the encoder knew at the start (nothing, here); reading it gives the
// samples all the same.
TEST_F(Flac, PipeOutputKeepsTheEstimateAndReadsBack)
{
    samples const in = quantised(tone_signal(9000, 2), 16);
    std::string const path = temp_path("from_pipe.flac");
    pipe_capture pipe("flac.fifo");
    ASSERT_TRUE(pipe.ok());
    // No encoding is given, so the writer picks the depth. The input was already cut to 16 bits,
    // so it comes back exactly at any depth from 16 up.
    zef_signalinfo_t sig{8000, 2, 32, 0, nullptr};
    zef_format_t *ft = zef_open_write(pipe.path.c_str(), &sig, nullptr, "flac", nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_FALSE(ft->seekable);
    pipe.start();
    // Three samples are one and a half stereo frames: two are accepted, and the next write has to
    // start again at the third.
    EXPECT_EQ(zef_write(ft, in.data(), 3), 2u) << "a partial frame is not passed on";
    EXPECT_EQ(zef_write(ft, in.data() + 2, in.size() - 2), in.size() - 2);
    // Closing makes the encoder write its last block, so it must come before the captured bytes
    // are collected.
    EXPECT_EQ(zef_close(ft), ZEF_SUCCESS);
    write_bytes(path, pipe.finish());
    stream_read const r = read_stream(path);
    EXPECT_EQ(r.signal.length, 0u);
    EXPECT_EQ(r.data, in);
    EXPECT_TRUE(run("flac -s -t '" + path + "'"));
}

// --ignore-length: the header's length counts as unknown; every sample is
// read all the same.
TEST_F(Flac, IgnoredLengthIsUnknownAndEverySampleIsRead)
{
    std::string const path = temp_path("ignore_length.flac");
    samples const in = tone_signal(5000, 2, 16);
    ASSERT_TRUE(write_stream(path, in, flac_opts(16, 2)));
    zef_signalinfo_t sig{};
    sig.length = ZEF_IGNORE_LENGTH;
    zef_format_t *ft = zef_open_read(path.c_str(), &sig, nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_EQ(ft->signal.length, 0u);
    // The extra room shows that the read stops at the end of the audio and not because the buffer
    // is full.
    samples got(in.size() + 100);
    EXPECT_EQ(zef_read(ft, got.data(), got.size()), in.size());
    zef_close(ft);
}

// ---- Damaged and unusual files ------------------------------------------------------

// The metadata blocks of a FLAC file: (offset of the block header, size).
std::vector<std::pair<size_t, size_t>> metadata_blocks(bytes const &f)
{
    std::vector<std::pair<size_t, size_t>> v;
    // The first block header follows the four-byte "fLaC" marker.
    size_t at = 4;
    for (bool last = false; !last && at + 4 <= f.size();) {
        // The length is 24 bits, most significant byte first, and leaves out the four header
        // bytes. A stream information block has length 34, so it is listed as (4, 38) and the next
        // header is at 42. The loop condition has made sure that these four bytes exist, but not
        // that the block's body does.
        size_t const len = size_t{f[at + 1]} << 16 | size_t{f[at + 2]} << 8 | f[at + 3];
        v.emplace_back(at, 4 + len);
        // The top bit of the first header byte marks the final block; the low seven bits are the
        // block type.
        last = f[at] & 0x80;
        at += 4 + len;
    }
    return v;
}

TEST_F(Flac, SecondVorbisCommentBlockIsIgnoredWithAWarning)
{
    stream_opts a = flac_opts(16, 1), b = flac_opts(16, 1);
    a.comments = {"A=1"};
    b.comments = {"B=2"};
    std::string const pa = temp_path("two_a.flac"), pb = temp_path("two_b.flac");
    ASSERT_TRUE(write_stream(pa, tone_signal(500, 1), a));
    ASSERT_TRUE(write_stream(pb, tone_signal(500, 1), b));
    bytes fa = read_bytes(pa), fb = read_bytes(pb);
    auto const blocks_a = metadata_blocks(fa), blocks_b = metadata_blocks(fb);
    // Type 4 is a Vorbis comment. Offset 0 can mean "not found" because the first block is at 4,
    // which is what the assertion below relies on.
    auto const find = [](bytes const &f, auto const &blocks) {
        for (auto const &[at, len] : blocks)
            if ((f[at] & 0x7F) == 4)
                return std::pair{at, len};
        return std::pair{size_t{0}, size_t{0}};
    };
    auto const [at_a, len_a] = find(fa, blocks_a);
    auto const [at_b, len_b] = find(fb, blocks_b);
    ASSERT_TRUE(at_a && at_b);
    bytes second(fb.begin() + ptrdiff_t(at_b), fb.begin() + ptrdiff_t(at_b + len_b));
    // The inserted block takes over the "last block" flag of the one it follows, which then loses
    // it. The flag must be copied before it is cleared; a flag left on the first block would make
    // the decoder look for audio where the second one starts.
    second[0] = static_cast<uint8_t>((second[0] & 0x7F) | (fa[at_a] & 0x80));
    fa[at_a] &= 0x7F;
    fa.insert(fa.begin() + ptrdiff_t(at_a + len_a), second.begin(), second.end());
    std::string const path = temp_path("two_comments.flac");
    write_bytes(path, fa);
    stream_read const r = read_stream(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.comments, std::vector<std::string>{"A=1"});
    EXPECT_EQ(warnings(), "2 flac: multiple Vorbis comment block ignored\n");
    EXPECT_EQ(r.data.size(), 500u);
}

struct damage_case {
    // Used in both the file name and the gtest name, so it must be unique and made of letters,
    // digits and underscores. FlacDamaged also picks out "md5_mismatch" by this string.
    char const *name;
    // Changes the file's bytes in place and may shorten them.
    void (*damage)(bytes &);
    // Whether opening still succeeds; if not, the text is looked for in the messages instead of
    // the stream's error.
    bool opens;
    char const *text; // part of the error text; the warning for MD5
};

// STREAMINFO starts at byte 8: ... rate (20 bits), channels - 1 (3), bits - 1 (5)
// at bytes 18 to 20, then the total (36 bits) and the MD5 signature at 26.
damage_case const damage_cases[] = {
    {"channels_differ", [](bytes &f) { f[20] &= 0xF1; }, true,
     "FLAC ERROR: parameters differ between frame and header"},
    {"bits_differ", [](bytes &f) { f[20] ^= 0x01; }, true,
     "FLAC ERROR: parameters differ between frame and header"},
    {"md5_mismatch", [](bytes &f) { f[30] ^= 0xFF; }, true, "decoder MD5 checksum mismatch."},
    {"frame_data",
     [](bytes &f) {
         // The middle of the file lies in the audio, as the metadata takes up only the start. XOR
         // with a nonzero value changes each of the 40 bytes.
         for (size_t i = f.size() / 2; i < f.size() / 2 + 40; ++i)
             f[i] ^= 0x5A;
     },
     true, "FLAC__STREAM_DECODER_ERROR_STATUS"},
    {"truncated_frames", [](bytes &f) { f.resize(f.size() * 6 / 10); }, true, "FLAC"},
    {"truncated_metadata", [](bytes &f) { f.resize(30); }, false, "FLAC ERROR"},
    {"not_flac", [](bytes &f) { f[0] = 'x'; }, false, "FLAC ERROR"},
};

class FlacDamaged : public Flac, public testing::WithParamInterface<damage_case> {};

TEST_P(FlacDamaged, ClearErrorAndCleanStop)
{
    auto const &c = GetParam();
    std::string const good = temp_path("good_for_damage.flac");
    samples const in = quantised(tone_signal(40000, 2), 16);
    ASSERT_TRUE(write_stream(good, in, flac_opts(16, 2)));
    bytes f = read_bytes(good);
    // The two header cases alter byte 20 and leave the frames alone. The mask 0xF1 clears channels
    // - 1, turning stereo into mono; flipping the lowest bit changes bits - 1 from 15 to 31, so
    // the header claims 32 bits against frames of 16. Cutting at 30 bytes ends inside the stream
    // information, so the file cannot open.
    c.damage(f);
    std::string const path = temp_path(std::string("damaged_") + c.name + ".flac");
    write_bytes(path, f);
    // The type is named outright, so the file with the broken marker still goes to the FLAC reader
    // and is not turned away by detection.
    stream_read const r = read_stream(path, 1000, "flac");
    EXPECT_EQ(r.opened, c.opens) << all_messages();
    if (!c.opens) {
        EXPECT_TRUE(has_message(c.text)) << all_messages();
        return;
    }
    // The signature covers the whole audio and can be compared only after the last sample is
    // decoded. By then everything has been delivered, hence a warning and complete data instead of
    // a read error.
    if (std::string(c.name) == "md5_mismatch") {
        EXPECT_EQ(r.data, in);
        EXPECT_EQ(warnings(), "2 flac: decoder MD5 checksum mismatch.\n");
        return;
    }
    EXPECT_NE(r.error_code, 0);
    EXPECT_NE(r.error_text.find(c.text), std::string::npos) << r.error_text;
    // Samples decoded before the damage may still be delivered, but never more than were written.
    EXPECT_LE(r.data.size(), in.size());
}

// The fuzzers' inputs, among them a comment block with an empty entry
// (libFLAC gives it no bytes at all), read to their end without a fault.
TEST_F(Flac, FuzzCorpusReadsCleanly)
{
    std::string const dir = std::string(ZEF_TEST_SOURCE_DIR) + "/tests/fuzz/corpus/read/flac";
    size_t files = 0;
    for (auto const &entry : std::filesystem::directory_iterator(dir)) {
        // The outcome is not checked, since an input may fail to open or stop with an error; the
        // test asks only that reading returns.
        stream_read const r = read_stream(entry.path().string(), 960, "flac");
        ++files;
        (void)r;
    }
    // Keeps the test from passing on an empty or nearly empty directory.
    EXPECT_GE(files, 5u);
}

INSTANTIATE_TEST_SUITE_P(Files, FlacDamaged, testing::ValuesIn(damage_cases),
                         [](auto const &tp) { return std::string(tp.param.name); });

} // namespace

#endif // ZEF_HAVE_FLAC
