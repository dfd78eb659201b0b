// CD audio: ffmpeg's raw big-endian stereo 16-bit reads to our samples both
// ways, and our output ends on a whole sector.
#include "support/format_io.h"
#include "support/messages.h"

#include <gtest/gtest.h>

namespace {

using namespace test_support;

class Cdda : public MessageFixture {};

// The file has no header, so the sample format, rate and channel count are given to ffmpeg by
// hand. Its 32-bit output has the 16-bit value in the upper half, as our reader's samples do, so
// the two compare directly.
samples ffmpeg_s16be(std::string const &path)
{
    std::string const out = path + ".s32";
    std::string const cmd = "ffmpeg -nostdin -v error -y -f s16be -ar 44100 -ac 2 -i '" + path +
                            "' -f s32le -c:a pcm_s32le '" + out + "'";
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function has one to
    // return.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    bytes const b = read_bytes(out);
    samples s(b.size() / 4);
    std::memcpy(s.data(), b.data(), s.size() * 4);
    return s;
}

TEST_F(Cdda, PaddedToWholeSectorsAndReadByFfmpeg)
{
    std::string const path = temp_path("track.cdda");
    samples const in = tone_signal(1000, 2);
    ASSERT_TRUE(write_file(path, in, {.type = "cdda", .chans = 2, .rate = 44100}));
    bytes const b = read_bytes(path);
    ASSERT_EQ(b.size(), 2 * 2352u); // 2000 samples and 352 zero ones: two sectors
    // The sample sits in the top 16 bits; the cast makes a negative one comparable with the
    // unsigned word from the file.
    EXPECT_EQ(be16(b, 0), uint16_t(quantize(in[0], ZEF_ENCODING_SIGNED, 16) >> 16));
    read_result const r = read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    // 4704 bytes at two bytes a sample. The padding is not marked in the file, so it comes back as
    // 352 zero samples.
    ASSERT_EQ(r.data.size(), 2352u);
    for (size_t i = 0; i < r.data.size(); ++i)
        ASSERT_EQ(r.data[i], i < in.size() ? quantize(in[i], ZEF_ENCODING_SIGNED, 16) : 0) << i;
    EXPECT_EQ(ffmpeg_s16be(path), r.data);
}

TEST_F(Cdda, FfmpegsTrackReadsToItsSamples)
{
    std::string const path = temp_path("theirs.cdr");
    // The channels differ in pitch and level, so swapped channels would show. 0.1 s is 4410 frames
    // or 17640 bytes, seven and a half sectors, so the reader must also take a file that ends
    // inside a sector.
    std::string const cmd = "ffmpeg -nostdin -v error -y -f lavfi -i "
                            "'aevalsrc=0.6*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=44100:d=0.1' "
                            "-f s16be -c:a pcm_s16be '" +
                            path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    read_result const r = read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.rate, 44100);
    EXPECT_EQ(r.signal.channels, 2u);
    EXPECT_EQ(r.data, ffmpeg_s16be(path));
}

} // namespace
