// Raw GSM 06.10 files: frames equal to ffmpeg's and libsndfile's both ways,
// channel interleaving, padding of the last frame, groups cut short, the
// channel limit and the default rate.
#if ZEF_HAVE_GSM

#include "support/ffmpeg.h"
#include "support/messages.h"
#include "support/tmpdir.h"
#include "zfi.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace test_support;

using samples = std::vector<zef_sample_t>;
using bytes = std::vector<uint8_t>;

// Checks the gsm handler by writing generated tones, reading them back, and comparing bytes and
// samples with ffmpeg, libsndfile or other files from the same handler. speech_like makes the
// input, write_gsm and read_gsm each wrap one open, transfer and close, and sndfile_read decodes a
// mono file independently. The expected sizes rest on one fact: a frame packs 160 samples of one
// channel into 33 bytes. Raw GSM has no header, so the channel count comes from the caller and not
// from the file.
class Gsm : public test_support::MessageFixture {};

// Gives n samples per channel, interleaved. The first tone rises by 200 Hz per channel, so swapped
// channels show up; with 16 channels it tops out at 3300 Hz, still under the 4000 Hz limit of an
// 8000 Hz rate. The peak is at most 0.6 of full scale, so this input does not clip.
samples speech_like(size_t n, unsigned channels)
{
    samples s(n * channels);
    for (size_t i = 0; i < n; ++i)
        for (unsigned c = 0; c < channels; ++c) {
            double const t = double(i) / 8000;
            double const v = 0.4 * std::sin(2 * M_PI * (300 + 200 * c) * t) +
                             0.2 * std::sin(2 * M_PI * 1100 * t + c);
            // Clearing the low 16 bits leaves an exact 16-bit value in the top half, so a peer fed
            // 16-bit PCM gets the same input with no rounding in between.
            s[i * channels + c] = static_cast<zef_sample_t>(v * 2147483647.0) & ~0xFFFF;
        }
    return s;
}

bool write_gsm(std::string const &path, samples const &in, unsigned channels,
               zef_rate_t rate = 8000)
{
    zef_signalinfo_t sig{};
    sig.rate = rate;
    sig.channels = channels;
    sig.precision = 16;
    zef_format_t *ft = zef_open_write(path.c_str(), &sig, nullptr, "gsm", nullptr, nullptr);
    if (!ft)
        return false;
    // The count passed is samples over all channels, not samples per channel.
    bool const ok = zef_write(ft, in.data(), in.size()) == in.size();
    // The close stands first in the condition so that it runs even after a short write; the last,
    // partly filled frame can only be complete once the file is closed.
    return zef_close(ft) == ZEF_SUCCESS && ok;
}

// The default block of 77 does not divide 160, so reads stop and resume in the middle of a frame:
// 77, 77, then 6 left over for the next call.
samples read_gsm(std::string const &path, unsigned channels, size_t block = 77,
                 zef_rate_t *rate = nullptr)
{
    zef_signalinfo_t sig{};
    sig.channels = channels;
    zef_format_t *ft = zef_open_read(path.c_str(), &sig, nullptr, "gsm");
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and an empty result returned below.
    EXPECT_NE(ft, nullptr) << all_messages();
    if (!ft)
        return {};
    if (rate)
        *rate = ft->signal.rate;
    samples out, buf(block);
    for (size_t n; (n = zef_read(ft, buf.data(), buf.size())) != 0;)
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    zef_close(ft);
    return out;
}

samples sndfile_read(std::string const &path)
{
    // libsndfile cannot detect a headerless file, so rate, channels and format must be filled in
    // before the open.
    SF_INFO si{};
    si.samplerate = 8000;
    si.channels = 1;
    si.format = SF_FORMAT_RAW | SF_FORMAT_GSM610;
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &si);
    EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
    if (!sf)
        return {};
    samples s(static_cast<size_t>(si.frames));
    // Shrinks the buffer to the count really read, so a short read shows as a size mismatch and
    // not as trailing zeros.
    s.resize(static_cast<size_t>(sf_read_int(sf, s.data(), static_cast<sf_count_t>(s.size()))));
    sf_close(sf);
    return s;
}

TEST_F(Gsm, OurFramesEqualFfmpegAndLibsndfileBothWays)
{
    samples const in = speech_like(200, 1);
    std::string const ours = temp_path("ours.gsm");
    ASSERT_TRUE(write_gsm(ours, in, 1));
    // 200 samples give two frames, the second padded with silence.
    bytes const b = read_bytes(ours);
    ASSERT_EQ(b.size(), 66u);
    samples const back = read_gsm(ours, 1);
    ASSERT_EQ(back.size(), 320u);
    EXPECT_EQ(ffmpeg_decode(ours), back);
    EXPECT_EQ(sndfile_read(ours), back);

    // ffmpeg's libgsm encoder gives the same bytes as ours for the same
    // 16-bit samples, the pad included.
    std::string const pcm = temp_path("in.s16");
    bytes raw;
    // Writes 320 samples, not 200, so that ffmpeg gets two full frames and its own way of filling
    // a last frame has no part in the comparison.
    for (size_t i = 0; i < 320; ++i) {
        // The top half of the 32-bit sample is the 16-bit value; the low byte goes out first, as
        // s16le asks.
        uint16_t const w = i < in.size() ? static_cast<uint16_t>(uint32_t(in[i]) >> 16) : 0;
        raw.push_back(uint8_t(w & 0xFF));
        raw.push_back(uint8_t(w >> 8));
    }
    write_bytes(pcm, raw);
    std::string const theirs = temp_path("theirs.gsm");
    std::string const cmd = "ffmpeg -nostdin -v error -y -f s16le -ar 8000 -ac 1 -i '" + pcm +
                            "' -c:a libgsm -f gsm '" + theirs + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(read_bytes(theirs), b);
    EXPECT_EQ(read_gsm(theirs, 1), ffmpeg_decode(theirs));
}

TEST_F(Gsm, ChannelsHaveTheirOwnFramesInChannelOrder)
{
    // Two channels written apart as mono files make the two frames of each
    // stereo group, and reading gives them back interleaved.
    samples const st = speech_like(320, 2);
    samples left, right;
    for (size_t i = 0; i < st.size(); i += 2)
        left.push_back(st[i]), right.push_back(st[i + 1]);
    std::string const l = temp_path("l.gsm"), r = temp_path("r.gsm"), s = temp_path("s.gsm");
    ASSERT_TRUE(write_gsm(l, left, 1));
    ASSERT_TRUE(write_gsm(r, right, 1));
    ASSERT_TRUE(write_gsm(s, st, 2));
    bytes const lb = read_bytes(l), rb = read_bytes(r), sb = read_bytes(s);
    ASSERT_EQ(lb.size(), 66u);
    ASSERT_EQ(sb.size(), 132u);
    bytes want;
    // Builds the order left 0, right 0, left 1, right 1; for f = 1 the slice is bytes 33 to 66 of
    // each mono file.
    for (size_t f = 0; f < 2; ++f) {
        want.insert(want.end(), lb.begin() + long(f * 33), lb.begin() + long(f * 33 + 33));
        want.insert(want.end(), rb.begin() + long(f * 33), rb.begin() + long(f * 33 + 33));
    }
    EXPECT_EQ(sb, want);
    // A block of 3 is odd, so reads end between the left and right sample of a pair and the
    // interleaving has to carry over to the next call.
    samples const lback = read_gsm(l, 1), rback = read_gsm(r, 1), sback = read_gsm(s, 2, 3);
    ASSERT_EQ(sback.size(), 640u);
    for (size_t i = 0; i < 320; ++i) {
        ASSERT_EQ(sback[2 * i], lback[i]) << i;
        ASSERT_EQ(sback[2 * i + 1], rback[i]) << i;
    }
}

TEST_F(Gsm, StereoFileOf66BytesReadsAs320SamplesAndTrailingBytesAreIgnored)
{
    std::string const path = temp_path("two.gsm");
    ASSERT_TRUE(write_gsm(path, speech_like(160, 2), 2));
    bytes b = read_bytes(path);
    ASSERT_EQ(b.size(), 66u);
    EXPECT_EQ(read_gsm(path, 2).size(), 320u);
    // A group cut short (here one frame of two, plus a few bytes) ends the
    // data at the last whole group.
    bytes more = b;
    // The 40 bytes are one 33-byte frame and 7 more, short of the 66 a stereo group needs.
    more.insert(more.end(), b.begin(), b.begin() + 40);
    write_bytes(path, more);
    EXPECT_EQ(read_gsm(path, 2).size(), 320u);
    // One byte less than a group gives no samples, yet the open must still succeed, since read_gsm
    // records a failure otherwise.
    write_bytes(path, bytes(b.begin(), b.begin() + 65));
    EXPECT_EQ(read_gsm(path, 2).size(), 0u);
}

TEST_F(Gsm, SixteenChannelsRoundTripAndSeventeenFail)
{
    samples const in = speech_like(160, 16);
    std::string const path = temp_path("many.gsm");
    ASSERT_TRUE(write_gsm(path, in, 16));
    EXPECT_EQ(read_bytes(path).size(), 16u * 33);
    EXPECT_EQ(read_gsm(path, 16).size(), in.size());

    zef_signalinfo_t sig{};
    sig.rate = 8000;
    sig.channels = 17;
    std::string const bad = temp_path("bad.gsm");
    EXPECT_EQ(zef_open_write(bad.c_str(), &sig, nullptr, "gsm", nullptr, nullptr), nullptr);
    EXPECT_TRUE(has_message("gsm: channels(17) must be in 1-16")) << all_messages();
}

TEST_F(Gsm, NoRateMeans8000AndLoudSamplesCountClips)
{
    std::string const path = temp_path("rate.gsm");
    zef_signalinfo_t sig{};
    sig.channels = 1;
    zef_format_t *ft = zef_open_write(path.c_str(), &sig, nullptr, "gsm", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.rate, 8000u);
    // 0x7FFFFFFF is nearest to 32768 in 16-bit steps, one above the largest 16-bit value, so each
    // of these samples clips.
    samples const loud(10, 0x7FFFFFFF);
    EXPECT_EQ(zef_write(ft, loud.data(), loud.size()), loud.size());
    // Ten samples do not fill a frame, so the clips must be counted during the write and not when
    // the frame is encoded at close.
    EXPECT_EQ(ft->clips, 10u);
    EXPECT_EQ(zef_close(ft), ZEF_SUCCESS);
    zef_rate_t rate = 0;
    // Zero channels leaves the choice to the reader; 160 samples from the one padded frame show
    // that it took one channel.
    EXPECT_EQ(read_gsm(path, 0, 1000, &rate).size(), 160u);
    EXPECT_EQ(rate, 8000u);
}

} // namespace

#endif
