// MS and IMA ADPCM block buffering: the blocks written are the block
// encoders' own over zero-padded frames, reading gives the block decoders'
// output, a last block cut short gives the frames its bytes hold, and the
// codec's warnings and failed writes are reported.
#include "adpcm.h"
#include "adpcm_blocks.h"
#include "support/messages.h"
#include "test_stream.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using codec_test::bytes;
using codec_test::test_stream;
using samples = std::vector<zef_sample_t>;
using zfi::adpcm_block_codec;

// Integer-only frames: a triangle wave per channel, in the top 16 bits.
std::vector<int16_t> test_frames(size_t frames, unsigned chans)
{
    // Channel 0 runs from -9000 to 32 * 600 - 9000 = 10200 and channel 1 up to 15000, so the cast
    // to 16 bits loses nothing. The differing slopes would expose swapped channels.
    std::vector<int16_t> v(frames * chans);
    for (size_t i = 0; i < v.size(); ++i) {
        auto const c = static_cast<int>(i % chans), t = static_cast<int>((i / chans) % 64);
        v[i] = static_cast<int16_t>((t < 32 ? t : 64 - t) * (600 + 150 * c) - 9000);
    }
    return v;
}

// Widens with the library's own conversion, so that results can be compared for exact equality.
samples to_samples(std::vector<int16_t> const &v)
{
    samples s(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        s[i] = zfi::from_s16(v[i]);
    return s;
}

// Flattens the table of pairs into first, second, first, second, the layout that both the block
// decoder and start_read take.
std::vector<int16_t> standard_coefs()
{
    std::vector<int16_t> c;
    for (auto const &pair : zfi_ms_adpcm_i_coef)
        c.insert(c.end(), {pair[0], pair[1]});
    return c;
}

// One codec and channel count, with reference coding that calls the block functions directly. The
// tests compare the buffering class against these results.
struct block_case {
    adpcm_block_codec codec;
    unsigned chans;
    char const *name;
    // Found by GoogleTest through argument-dependent lookup, so failures show the name instead of
    // raw bytes.
    friend void PrintTo(block_case const &c, std::ostream *os) { *os << c.name; }

    size_t block_align() const { return 256 * size_t{chans}; }
    size_t frames_per_block() const
    {
        // A data length of 0 asks for the capacity of one block: 505 frames for IMA and 500 for
        // MS, with one channel or two.
        return codec == adpcm_block_codec::ima
                   ? zfi_ima_samples_in(0, chans, block_align(), 0)
                   : zfi_ms_adpcm_samples_in(0, chans, block_align(), 0);
    }
    // The encoder's blocks for the frames, the last one padded with silence.
    bytes encode_directly(std::vector<int16_t> frames) const
    {
        size_t const per_block = frames_per_block() * chans;
        // Rounds up to whole blocks: 1087 mono IMA samples become 3 * 505 = 1515. An exact
        // multiple gets no extra block.
        frames.resize((frames.size() + per_block - 1) / per_block * per_block, 0);
        // Encoder state per channel. It is carried from one block to the next, so it must live
        // outside the loop for the bytes to match a continuous write.
        std::vector<int> steps(chans, 0);
        bytes out, block(block_align());
        int const n = static_cast<int>(frames_per_block());
        for (size_t at = 0; at < frames.size(); at += per_block) {
            // The last argument, 9, is the IMA search radius. The tests expect identical bytes, so
            // it has to agree with what the buffering class uses.
            if (codec == adpcm_block_codec::ima)
                zfi_ima_block_mash_i(chans, frames.data() + at, n, steps.data(), block.data(), 9);
            else
                zfi_ms_adpcm_block_mash_i(chans, frames.data() + at, n, steps.data(), block.data(),
                                          static_cast<int>(block_align()));
            out.insert(out.end(), block.begin(), block.end());
        }
        return out;
    }
    // The decoder's frames of whole blocks.
    std::vector<int16_t> decode_directly(bytes const &data) const
    {
        std::vector<int16_t> out, frames(frames_per_block() * chans);
        std::vector<int16_t> const coefs = standard_coefs();
        int const n = static_cast<int>(frames_per_block());
        // Only whole blocks are decoded; a shorter tail is left out.
        for (size_t at = 0; at + block_align() <= data.size(); at += block_align()) {
            if (codec == adpcm_block_codec::ima)
                zfi_ima_block_expand_i(chans, data.data() + at, frames.data(), n);
            else
                zfi_ms_adpcm_block_expand_i(chans, 7, coefs.data(), data.data() + at, frames.data(),
                                            n);
            out.insert(out.end(), frames.begin(), frames.end());
        }
        return out;
    }
};

// Returns the bytes that reached the stream. The count of frames is passed back only if the caller
// gives a place for it.
bytes write_blocks(block_case const &c, samples const &in, uint64_t *frames_written = nullptr)
{
    test_stream w;
    w.open_write();
    zfi::adpcm_blocks b;
    b.start_write(c.codec, c.chans, c.block_align(), c.frames_per_block());
    // In two pieces, the first ending inside a block.
    size_t const first = in.size() / 3 / c.chans * c.chans;
    // For 1087 mono IMA samples the first piece is 362, short of the 505 in a block, so the second
    // call has to continue a partly filled one.
    EXPECT_EQ(b.write(&w.ft, in.data(), first), ZEF_SUCCESS);
    EXPECT_EQ(b.write(&w.ft, in.data() + first, in.size() - first), ZEF_SUCCESS);
    // The last, incomplete block is padded and written only here, so this must come before the
    // stream's bytes are taken.
    EXPECT_EQ(b.flush(&w.ft), ZEF_SUCCESS);
    if (frames_written)
        *frames_written = b.frames_written();
    return w.written();
}

// Reads up to want samples; ran_out tells whether the last read met the end.
samples read_blocks(block_case const &c, bytes const &data, size_t want = SIZE_MAX,
                    bool *ran_out = nullptr)
{
    test_stream r;
    r.open_read(data);
    zfi::adpcm_blocks b;
    // Only MS takes a coefficient table. The name "demo" is the prefix that a later test looks for
    // in the warning.
    b.start_read(c.codec, c.chans, c.block_align(), c.frames_per_block(),
                 c.codec == adpcm_block_codec::ms ? standard_coefs() : std::vector<int16_t>{},
                 "demo");
    samples out;
    // Neither 500 nor 505 is a multiple of 30 frames, so some reads also cross from one block into
    // the next.
    samples buf(30 * c.chans); // resumes inside blocks
    while (out.size() < want) {
        // Capped at what is still wanted: asking for more than the data holds would set ran_out,
        // which callers check.
        size_t const n = b.read(&r.ft, buf.data(), std::min(buf.size(), want - out.size()));
        if (n == 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    }
    if (ran_out)
        *ran_out = b.ran_out();
    return out;
}

class AdpcmBlockBuffer : public test_support::MessageFixture,
                         public testing::WithParamInterface<block_case> {};

TEST_P(AdpcmBlockBuffer, WritesTheEncodersBlocksOfPaddedFrames)
{
    block_case const &c = GetParam();
    // Two full blocks and 77 frames, so the third block is mostly padding.
    std::vector<int16_t> const frames = test_frames(2 * c.frames_per_block() + 77, c.chans);
    uint64_t written = 0;
    EXPECT_EQ(write_blocks(c, to_samples(frames), &written), c.encode_directly(frames));
    // The count covers the caller's frames and leaves out the padding.
    EXPECT_EQ(written, 2 * c.frames_per_block() + 77);
}

TEST_P(AdpcmBlockBuffer, ReadsTheDecodersFrames)
{
    block_case const &c = GetParam();
    bytes const data = c.encode_directly(test_frames(3 * c.frames_per_block(), c.chans));
    samples const expected = to_samples(c.decode_directly(data));
    test_support::g_messages.clear(); // the encoder's debug output
    // Starts as the opposite of the expected value, so the check below fails if read_blocks does
    // not set it.
    bool ran_out = true;
    // Taking exactly what the data holds must not count as running out; only the further frame
    // asked for below does.
    EXPECT_EQ(read_blocks(c, data, expected.size(), &ran_out), expected);
    EXPECT_FALSE(ran_out);
    // One frame more than the data holds.
    EXPECT_EQ(read_blocks(c, data, expected.size() + c.chans, &ran_out), expected);
    EXPECT_TRUE(ran_out);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(test_support::g_messages.empty()) << test_support::g_messages.front();
}

TEST_P(AdpcmBlockBuffer, LastBlockCutShortGivesTheFramesItsBytesHold)
{
    block_case const &c = GetParam();
    bytes data = c.encode_directly(test_frames(2 * c.frames_per_block(), c.chans));
    samples const whole = read_blocks(c, data);
    // One and a half blocks: 384 bytes in mono, 256 for the whole block and 128 for the cut one.
    size_t const keep = c.block_align() + c.block_align() / 2;
    data.resize(keep);
    // Treats the remaining half as a block of its own. Its 128 mono bytes hold 249 frames in IMA
    // and 244 in MS.
    size_t const frames = c.codec == adpcm_block_codec::ima
                              ? zfi_ima_samples_in(0, c.chans, keep - c.block_align(), 0)
                              : zfi_ms_adpcm_samples_in(0, c.chans, keep - c.block_align(), 0);
    size_t const expected = (c.frames_per_block() + frames) * c.chans;
    bool ran_out = true;
    samples const got = read_blocks(c, data, expected, &ran_out);
    // Stops the test on a wrong size, because the next line builds a range of got.size() elements
    // from whole.
    ASSERT_EQ(got.size(), expected);
    EXPECT_EQ(got, samples(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(got.size())));
    EXPECT_FALSE(ran_out);
}

TEST_P(AdpcmBlockBuffer, BlockTooShortForAFrameRunsOut)
{
    block_case const &c = GetParam();
    bytes data = c.encode_directly(test_frames(c.frames_per_block(), c.chans));
    data.resize(data.size() + 3); // less than a channel's block header
    bool ran_out = false;
    // Three bytes cannot hold even one channel's header, 4 bytes in IMA and 7 in MS, so only the
    // complete block's frames arrive.
    EXPECT_EQ(read_blocks(c, data, SIZE_MAX, &ran_out).size(), c.frames_per_block() * c.chans);
    EXPECT_TRUE(ran_out);
}

TEST_P(AdpcmBlockBuffer, FailedWriteIsRecorded)
{
    block_case const &c = GetParam();
    test_stream w;
    w.open_read(bytes(10)); // a stream that takes no bytes
    zfi::adpcm_blocks b;
    b.start_write(c.codec, c.chans, c.block_align(), c.frames_per_block());
    samples const in = to_samples(test_frames(c.frames_per_block(), c.chans));
    // Exactly one full block, which makes write() itself go to the stream without waiting for
    // flush().
    EXPECT_EQ(b.write(&w.ft, in.data(), in.size()), ZEF_EOF);
    // The system's error, as for PCM data: a stream open only for reading.
    EXPECT_EQ(w.ft.error_code, EBADF);
    EXPECT_STREQ(w.ft.error_text, "error writing output file");
    // Frames whose block could not be written are not counted.
    EXPECT_EQ(b.frames_written(), 0u);
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, AdpcmBlockBuffer,
                         testing::Values(block_case{adpcm_block_codec::ima, 1, "ima_mono"},
                                         block_case{adpcm_block_codec::ima, 2, "ima_stereo"},
                                         block_case{adpcm_block_codec::ms, 1, "ms_mono"},
                                         block_case{adpcm_block_codec::ms, 2, "ms_stereo"}),
                         [](auto const &case_info) { return std::string(case_info.param.name); });

using AdpcmBlockWarnings = test_support::MessageFixture;

TEST_F(AdpcmBlockWarnings, MsPredictorOutOfRangeIsWarnedUnderTheHandlersName)
{
    block_case const c{adpcm_block_codec::ms, 1, "ms_mono"};
    bytes data = c.encode_directly(test_frames(c.frames_per_block(), 1));
    data[0] = 7; // predictor index beyond the 7 pairs
    // The warning does not stop decoding: the block still gives all its 500 frames.
    EXPECT_EQ(read_blocks(c, data).size(), c.frames_per_block());
    EXPECT_TRUE(test_support::has_message("2 demo: MSADPCM bpred >= nCoef, arbitrarily using 0"))
        << test_support::all_messages();
}

} // namespace
