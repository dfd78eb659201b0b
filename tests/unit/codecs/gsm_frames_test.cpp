// GSM 06.10 framing: plain frames against ffmpeg's own GSM decoder both ways,
// WAV49 pairs as the same frames repacked, the last block padded with
// silence, blocks cut short, frames that do not decode and failed writes.
#include "gsm_frames.h"
#include "support/ffmpeg.h"
#include "support/tmpdir.h"
#include "test_stream.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#if ZEF_HAVE_GSM
namespace {

using codec_test::bytes;
using codec_test::test_stream;
using samples = std::vector<zef_sample_t>;
using zfi::gsm_framing;

} // namespace

namespace zfi {
// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of
// gsm_framing. Failure messages then name the framing instead of showing its raw value.
void PrintTo(gsm_framing f, std::ostream *os)
{
    *os << (f == gsm_framing::plain ? "plain" : "wav49");
}
} // namespace zfi

namespace {

// Integer-only: two triangle waves and a little noise, in the top 16 bits.
samples test_signal(size_t n)
{
    samples s(n);
    uint32_t noise = 12345;
    for (size_t i = 0; i < n; ++i) {
        noise = noise * 1103515245u + 12345u;
        auto const a = static_cast<int32_t>(i % 80) - 40, b = static_cast<int32_t>(i % 23) - 11;
        // The parts reach from -17628 (300 * -40 + 500 * -11 - 128) to 17327 (300 * 39 + 500 * 11
        // + 127), so the sum fits 16 bits. The shift that follows is done unsigned so that
        // negative values lose nothing to signed overflow.
        int32_t const v = 300 * a + 500 * b + static_cast<int32_t>(noise >> 24) - 128;
        s[i] = static_cast<zef_sample_t>(static_cast<uint32_t>(v) << 16);
    }
    return s;
}

// The output is taken only after flush, which puts out a last block that the samples did not fill.
// The codec's own byte count must agree with what reached the stream.
bytes encode(gsm_framing framing, samples const &in)
{
    test_stream w;
    w.open_write();
    zfi::gsm_frames g;
    EXPECT_EQ(g.start(&w.ft, framing), ZEF_SUCCESS);
    EXPECT_EQ(g.write(&w.ft, in.data(), in.size()), ZEF_SUCCESS);
    EXPECT_EQ(g.flush(&w.ft), ZEF_SUCCESS);
    bytes const out = w.written();
    EXPECT_EQ(g.bytes_written(), out.size());
    return out;
}

// Every sample the blocks hold, and the size of a block cut short at the end.
samples decode(gsm_framing framing, bytes const &data, size_t *short_block = nullptr)
{
    test_stream r;
    r.open_read(data);
    zfi::gsm_frames g;
    EXPECT_EQ(g.start(&r.ft, framing), ZEF_SUCCESS);
    samples out;
    zef_sample_t buf[100]; // not a multiple of a block: reads resume inside one
    size_t cut = 0;
    for (;;) {
        size_t const n = g.read(&r.ft, buf, std::size(buf));
        // Asked after every read, including the one that returns 0, so the size is caught
        // whichever call meets the cut block. The maximum keeps it should another call report 0.
        cut = std::max(cut, g.short_block());
        if (n == 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    if (short_block)
        *short_block = cut;
    // A block cut short is not an error; it only shows through short_block.
    EXPECT_EQ(r.ft.error_code, 0) << r.ft.error_text;
    return out;
}

TEST(GsmFrames, PlainFramesAreReadByFfmpegToOurSamples)
{
    bytes const data = encode(gsm_framing::plain, test_signal(1000));
    ASSERT_EQ(data.size(), 7 * zfi::gsm_frame_bytes); // 1000 samples: 7 frames of 160
    std::string const path = test_support::temp_path("gsm_frames_ours.gsm");
    test_support::write_bytes(path, data);
    samples const theirs = test_support::ffmpeg_decode(path);
    EXPECT_EQ(decode(gsm_framing::plain, data), theirs);
}

TEST(GsmFrames, FfmpegPlainFramesReadToFfmpegsDecoding)
{
    // Half a second at 8000 Hz is 4000 samples, or 25 frames of 160.
    std::string const path = test_support::temp_path("gsm_frames_theirs.gsm");
    std::string const cmd = "ffmpeg -nostdin -v error -y -f lavfi -i "
                            "'sine=f=440:d=0.5:r=8000' -c:a libgsm -f gsm '" +
                            path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    bytes const data = test_support::read_bytes(path);
    // Plain framing has no header, so the file must be a whole number of frames.
    ASSERT_EQ(data.size() % zfi::gsm_frame_bytes, 0u);
    samples const ours = decode(gsm_framing::plain, data);
    EXPECT_EQ(ours.size(), data.size() / zfi::gsm_frame_bytes * zfi::gsm_frame_samples);
    EXPECT_EQ(ours, test_support::ffmpeg_decode(path));
}

TEST(GsmFrames, Wav49PairsAreThePlainFramesRepacked)
{
    // 977 samples need 7 plain frames (1120 samples) but 4 pairs (1280 samples), so the two
    // decodings differ in length by one frame.
    samples const in = test_signal(3 * 320 + 17);
    bytes const plain = encode(gsm_framing::plain, in);
    bytes const wav49 = encode(gsm_framing::wav49, in);
    EXPECT_EQ(plain.size(), 7 * zfi::gsm_frame_bytes);
    EXPECT_EQ(wav49.size(), 4 * zfi::gsm_wav49_block_bytes);
    samples const p = decode(gsm_framing::plain, plain);
    samples w = decode(gsm_framing::wav49, wav49);
    ASSERT_EQ(w.size(), 4 * 320u);
    w.resize(p.size()); // the last pair holds one more frame, of silence
    EXPECT_EQ(w, p);
}

class GsmFraming : public testing::TestWithParam<gsm_framing> {
  protected:
    // A pair takes 65 bytes and not 66: a frame has 260 bits of parameters, and a plain frame adds
    // a 4-bit signature to fill 33 bytes, which the packed pair does without.
    size_t block_samples() const { return GetParam() == gsm_framing::wav49 ? 320 : 160; }
    size_t block_bytes() const { return GetParam() == gsm_framing::wav49 ? 65 : 33; }
};

TEST_P(GsmFraming, LastBlockIsPaddedWithSilence)
{
    samples in = test_signal(100);
    bytes const flushed = encode(GetParam(), in);
    in.resize(block_samples(), 0);
    // The second call gets exactly one full block, so this also shows that flush adds no extra
    // block when nothing is pending.
    EXPECT_EQ(flushed, encode(GetParam(), in));
    EXPECT_EQ(flushed.size(), block_bytes());
}

TEST_P(GsmFraming, BlockCutShortEndsTheReadAndGivesItsBytes)
{
    bytes data = encode(GetParam(), test_signal(2 * block_samples()));
    samples const whole = decode(GetParam(), data);
    // The tail begins with the nibble 0xD, as a plain frame does, so it is its length alone that
    // keeps it from being decoded.
    data.resize(data.size() + 10, 0xD0);
    size_t cut = 0;
    EXPECT_EQ(decode(GetParam(), data, &cut), whole);
    EXPECT_EQ(cut, 10u);
}

TEST_P(GsmFraming, StartingAgainDecodesFromAFreshState)
{
    // GSM decoding carries state from frame to frame. If the second start kept the state left by
    // the fourth block, the first samples of the second pass would differ.
    bytes const data = encode(GetParam(), test_signal(4 * block_samples()));
    test_stream r;
    r.open_read(data);
    zfi::gsm_frames g;
    ASSERT_EQ(g.start(&r.ft, GetParam()), ZEF_SUCCESS);
    samples first(data.size() / block_bytes() * block_samples()), again(first.size());
    ASSERT_EQ(g.read(&r.ft, first.data(), first.size()), first.size());
    // start does not stand in for the rewind here: the file position and the decoder state are
    // each put back by their own call.
    std::rewind(r.ft.fp);
    ASSERT_EQ(g.start(&r.ft, GetParam()), ZEF_SUCCESS);
    ASSERT_EQ(g.read(&r.ft, again.data(), again.size()), again.size());
    EXPECT_EQ(first, again);
}

TEST_P(GsmFraming, FailedWriteIsRecorded)
{
    test_stream w;
    w.open_read(bytes(10)); // a stream that takes no bytes
    zfi::gsm_frames g;
    ASSERT_EQ(g.start(&w.ft, GetParam()), ZEF_SUCCESS);
    // A full block makes write itself put bytes out, so the failure appears there and not first in
    // flush.
    samples const in = test_signal(block_samples());
    EXPECT_EQ(g.write(&w.ft, in.data(), in.size()), ZEF_EOF);
    // The system's error, as for PCM data: a stream open only for reading.
    EXPECT_EQ(w.ft.error_code, EBADF);
    EXPECT_STREQ(w.ft.error_text, "error writing output file");
    EXPECT_EQ(g.bytes_written(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Framings, GsmFraming,
                         testing::Values(gsm_framing::plain, gsm_framing::wav49),
                         [](auto const &case_info) {
                             return case_info.param == gsm_framing::plain ? "plain" : "wav49";
                         });

TEST(GsmFrames, PlainFrameWithoutItsSignatureFailsTheRead)
{
    // Every plain frame starts with the nibble 0xD.
    bytes data = encode(gsm_framing::plain, test_signal(160));
    data[0] &= 0x0F;
    test_stream r;
    r.open_read(data);
    zfi::gsm_frames g;
    ASSERT_EQ(g.start(&r.ft, gsm_framing::plain), ZEF_SUCCESS);
    zef_sample_t buf[160];
    // A frame that does not decode returns 0 samples, just as the end of the data does. The caller
    // has to look at error_code to tell the two apart.
    EXPECT_EQ(g.read(&r.ft, buf, 160), 0u);
    EXPECT_EQ(r.ft.error_code, ZEF_EOF);
    EXPECT_STREQ(r.ft.error_text, "error during gsm decode");
}

} // namespace

#endif // ZEF_HAVE_GSM
