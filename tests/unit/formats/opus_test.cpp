// Ogg Opus: our files accepted by opusinfo and decoded by opusdec and ffmpeg
// to the input's length, with opusdec's samples being ours; opusenc's files
// (stereo, mono, 5.1, another input rate, comments) read to opusdec's
// samples; comments both ways; R128 gains as replay gains; seeking; the bit
// rate setting; the channel and rate limits; chained links of two layouts;
// damaged headers.
#if ZEF_HAVE_OPUS

#include "support/case_name.h"
#include "support/ffmpeg.h"
#include "support/messages.h"
#include "support/stream_io.h"
#include "support/tmpdir.h"
#include "zfi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace test_support;
using bytes = std::vector<uint8_t>;

// These tests move a signal through the library and through the Opus command line tools and
// compare the results. Files go out with write_stream or come from opusenc, read_stream reads them
// back, and opusdec's float output, turned into library samples, is the reference for exact
// comparison. The damage tests change the bytes of a file that was written well and look at
// whether it still opens. Tests share the captured messages, so a check for a fresh message needs
// them cleared first.
class Opus : public MessageFixture {};

// Leaving compression at HUGE_VAL selects the default bit rate; a finite value is the rate in
// kbit/s. The rate is fixed at 48000, so signals passed along with these options are made at 48
// kHz.
stream_opts opus_opts(unsigned chans, double compression = HUGE_VAL)
{
    stream_opts o;
    o.type = "opus";
    o.chans = chans;
    o.compression = compression;
    o.rate = 48000;
    return o;
}

// opusdec's float decoding of a file at 48 kHz, as our samples.
samples opusdec(std::string const &path)
{
    std::string const raw = path + ".f32";
    EXPECT_TRUE(run("opusdec --quiet --float --rate 48000 '" + path + "' '" + raw + "'"));
    bytes const b = read_bytes(raw);
    samples s(b.size() / 4);
    // from_f32 needs a counter for clipped samples. The count is dropped here, because the
    // comparison is on the sample values alone.
    uint64_t clips = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        float f;
        // The bytes are copied into a float, since reading them through a cast pointer would break
        // the aliasing and alignment rules.
        std::memcpy(&f, &b[4 * i], 4);
        s[i] = zfi::from_f32(f, clips);
    }
    return s;
}

std::string text_of(std::string const &path)
{
    bytes const b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

// A file made by opusenc from our tones, with options.
std::string opusenc_file(std::string const &name, unsigned chans, int rate, size_t frames,
                         std::string const &options = "")
{
    std::string const raw = temp_path(name + ".raw"), path = temp_path(name + ".opus");
    write_raw(raw, tone_signal(frames, chans, 16, rate), 16);
    // Raw input has no header, so bits, channels and rate must repeat what write_raw was given.
    // The options go into the shell command unquoted and are split there, so a caller quotes its
    // own values, as in --title 'Ein Lied'.
    EXPECT_TRUE(run("opusenc --quiet --raw --raw-bits 16 --raw-chan " + std::to_string(chans) +
                    " --raw-rate " + std::to_string(rate) + " " + options + " '" + raw + "' '" +
                    path + "'"));
    return path;
}

// The loop runs over in, so out must be at least as long. An input of 1000 that comes back as 900
// gives 1000000 / 10000 = 100, or 20 dB; identical signals divide by zero and give infinity.
double snr_db(samples const &in, samples const &out)
{
    double signal = 0, error = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        double const d = double(out[i]) - double(in[i]);
        signal += double(in[i]) * double(in[i]);
        error += d * d;
    }
    return 10 * std::log10(signal / error);
}

// ---- Our files through the peers ----------------------------------------------------

class OpusChannels : public Opus, public testing::WithParamInterface<unsigned> {};

TEST_P(OpusChannels, PeersDecodeOurFilesToTheInputLength)
{
    unsigned const chans = GetParam();
    // 48123 frames are 50 Opus packets of 960 frames and 123 more, so the length comes out right
    // only if the end of the last packet is trimmed.
    samples const in = tone_signal(48000 + 123, chans, 32, 48000);
    std::string const path = temp_path("ours_" + std::to_string(chans) + ".opus");
    ASSERT_TRUE(write_stream(path, in, opus_opts(chans))) << all_messages();
    // Both output streams go to the file, so a warning is found whichever of them it was printed
    // on.
    EXPECT_TRUE(run("opusinfo '" + path + "' > '" + path + ".info' 2>&1"))
        << text_of(path + ".info");
    EXPECT_EQ(text_of(path + ".info").find("WARNING"), std::string::npos)
        << text_of(path + ".info");

    stream_read const r = read_stream(path, 960 * 8);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.encoding.encoding, ZEF_ENCODING_OPUS);
    EXPECT_EQ(r.signal.channels, chans);
    EXPECT_EQ(r.signal.rate, 48000);
    // The length counts samples of all channels together, not frames: 96246 for stereo.
    EXPECT_EQ(r.signal.length, in.size());
    // This has to stop the test on a mismatch, because the loop below uses indices of in for
    // r.data as well.
    ASSERT_EQ(r.data.size(), in.size());
    EXPECT_EQ(first_difference(r.data, opusdec(path)), "equal");
    // The default bit rate keeps the error well below the signal (of the
    // full-band channels: 5.1 and 7.1, in Vorbis order, end with the LFE,
    // coded low-passed).
    samples a, b;
    // Samples are interleaved, so i % chans is the channel. With 6 channels samples 5, 11, 17 and
    // so on are left out, with 8 channels 7, 15, 23; smaller layouts keep everything.
    for (size_t i = 0; i < in.size(); ++i)
        if (chans < 6 || i % chans != chans - 1)
            a.push_back(in[i]), b.push_back(r.data[i]);
    double const snr = snr_db(a, b);
    std::printf("%u channels: SNR %.1f dB\n", chans, snr);
    EXPECT_GT(snr, 15.0);
    RecordProperty("snr_db", std::to_string(snr));
    EXPECT_EQ(ffmpeg_decode(path).size(), in.size());
}

INSTANTIATE_TEST_SUITE_P(Layouts, OpusChannels, testing::Values(1u, 2u, 3u, 6u, 8u),
                         test_support::param_name{});

// ---- Their files ------------------------------------------------------------------

struct theirs_case {
    // The name becomes part of the test's name as well as the file's, so it is limited to letters,
    // digits and underscores.
    char const *name;
    unsigned chans;
    int rate;
};

theirs_case const theirs_cases[] = {
    {"stereo", 2, 48000},
    {"mono", 1, 48000},
    {"surround51", 6, 48000},
    {"stereo44k", 2, 44100},
};

class OpusTheirs : public Opus, public testing::WithParamInterface<theirs_case> {};

TEST_P(OpusTheirs, ReadToOpusdecsSamples)
{
    auto const &c = GetParam();
    // The extra 777 frames keep the length off a packet boundary: 48777 is 50 * 960 + 777. At
    // 44100 Hz the 44877 frames become about 48845.7 at 48 kHz, which is why the exact length is
    // checked for 48 kHz input alone.
    size_t const frames = size_t(c.rate) + 777;
    std::string const path = opusenc_file(c.name, c.chans, c.rate, frames);
    stream_read const r = read_stream(path, 960 * 6);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.rate, 48000);
    EXPECT_EQ(r.signal.channels, c.chans);
    samples const dec = opusdec(path);
    EXPECT_EQ(first_difference(r.data, dec), "equal");
    EXPECT_EQ(r.signal.length, dec.size());
    if (c.rate == 48000) { // the pre-skip and end trimming give the input length exactly
        EXPECT_EQ(r.data.size(), frames * c.chans);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, OpusTheirs, testing::ValuesIn(theirs_cases),
                         [](auto const &tp) { return std::string(tp.param.name); });

TEST_F(Opus, CommentsBothWays)
{
    stream_opts o = opus_opts(1);
    // The second comment has no name. It is expected to be stored as Comment=hello, both in
    // opusinfo's listing and when read back.
    o.comments = {"Artist=X", "hello"};
    std::string const path = temp_path("comments.opus");
    ASSERT_TRUE(write_stream(path, tone_signal(4800, 1, 32, 48000), o));
    ASSERT_TRUE(run("opusinfo '" + path + "' > '" + path + ".txt'"));
    std::string const info = text_of(path + ".txt");
    EXPECT_NE(info.find("\tArtist=X\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\tComment=hello\n"), std::string::npos) << info;
    std::vector<std::string> const c = read_stream(path).comments;
    // The reader may return further comments after these two, but with fewer than two the range
    // taken below would run past the end.
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + 2),
              (std::vector<std::string>{"Artist=X", "Comment=hello"}));

    std::string const theirs = opusenc_file(
        "tagged", 2, 48000, 9600, "--title 'Ein Lied' --artist Someone --comment FOO=bar=baz");
    std::vector<std::string> const t = read_stream(theirs).comments;
    // The order is left open here. FOO=bar=baz shows that a value may itself contain an equals
    // sign.
    for (char const *want : {"title=Ein Lied", "artist=Someone", "FOO=bar=baz"})
        EXPECT_NE(std::find(t.begin(), t.end(), want), t.end()) << want;
}

TEST_F(Opus, R128GainsBecomeReplayGainsAt18Lufs)
{
    // -1280 in Q7.8 is -5 dB towards -23 LUFS: 0 dB towards -18.
    std::string const path = opusenc_file(
        "r128", 2, 48000, 9600, "--comment R128_TRACK_GAIN=-1280 --comment R128_ALBUM_GAIN=256");
    // The album gain is 256 / 256 = +1 dB towards -23 LUFS, and the 5 dB between the two reference
    // levels make it +6 dB.
    std::vector<std::string> const t = read_stream(path).comments;
    EXPECT_NE(std::find(t.begin(), t.end(), "REPLAYGAIN_TRACK_GAIN=+0.00 dB"), t.end());
    EXPECT_NE(std::find(t.begin(), t.end(), "REPLAYGAIN_ALBUM_GAIN=+6.00 dB"), t.end());
}

// A seek gives exactly the samples reading from the start gives there
// (libopusfile's own seek with its 80 ms pre-roll stays half a percent of
// full scale off a tenth of a second later).
TEST_F(Opus, SeekToASampleGivesTheSamplesFromThere)
{
    std::string const path = opusenc_file("seek", 2, 48000, 96000);
    samples const all = opusdec(path);
    // Frame 0 is the plain start, 1 lies inside the first packet, and 12345 (12 * 960 + 825) and
    // 80000 (83 * 960 + 320) fall in the middle of later packets. The offset passed on counts
    // samples, hence twice the frame for stereo.
    for (uint64_t frame : {uint64_t{0}, uint64_t{1}, uint64_t{12345}, uint64_t{80000}}) {
        stream_read const r = read_stream(path, 960, nullptr, 2 * frame);
        samples const want(all.begin() + ptrdiff_t(2 * frame), all.end());
        ASSERT_EQ(r.data.size(), want.size()) << frame;
        EXPECT_EQ(first_difference(r.data, want), "equal") << frame;
    }
}

TEST_F(Opus, BitRateIsTheCompressionInKbits)
{
    samples const in = tone_signal(48000 * 2, 2, 32, 48000);
    for (double kbps : {32.0, 128.0, -64.0}) {
        std::string const path = temp_path("rate_" + std::to_string(int(kbps)) + ".opus");
        ASSERT_TRUE(write_stream(path, in, opus_opts(2, kbps))) << all_messages();
        // The signal lasts two seconds, so 32000 bytes are 256000 bits, or 128 kbit/s. The 20
        // percent allowed below leave room for the container and for a varying rate.
        double const got = double(read_bytes(path).size()) * 8 / 2 / 1000;
        EXPECT_NEAR(got, std::fabs(kbps), std::fabs(kbps) * 0.2) << kbps;
    }
    // 5 and 513 lie just outside the two limits, and -600 shows that the size of a negative value
    // is limited too.
    for (double bad : {5.0, 513.0, -600.0}) {
        g_messages.clear();
        EXPECT_FALSE(write_stream(temp_path("rate_bad.opus"), in, opus_opts(2, bad)));
        EXPECT_TRUE(
            has_message("Opus bit rate must be between 6 and 512 kbit/s (negative for CBR)"))
            << all_messages();
    }
}

TEST_F(Opus, MoreThan8ChannelsAreRefusedAtTheStart)
{
    EXPECT_FALSE(write_stream(temp_path("wide.opus"), samples(9 * 10), opus_opts(9)));
    EXPECT_TRUE(has_message("Opus writing takes 1 to 8 channels, not 9")) << all_messages();
}

TEST_F(Opus, ChainOfAnotherChannelCountEndsWithAWarning)
{
    std::string const a = opusenc_file("link_a", 2, 48000, 9600),
                      b = opusenc_file("link_b", 1, 48000, 9600);
    // Ogg files joined end to end form one chained stream, so appending the bytes is enough to
    // make a second link.
    bytes both = read_bytes(a), fb = read_bytes(b);
    both.insert(both.end(), fb.begin(), fb.end());
    std::string const chained = temp_path("chained.opus");
    write_bytes(chained, both);
    stream_read const r = read_stream(chained);
    ASSERT_TRUE(r.opened) << all_messages();
    // These are the 9600 stereo frames of the first link; nothing of the mono link may follow
    // them.
    EXPECT_EQ(r.data.size(), 9600u * 2);
    EXPECT_TRUE(
        has_message("2 opus: `" + chained +
                    "': a later link of the chain has 1 channels, not 2; reading stops there"))
        << all_messages();
}

// ---- Damaged files --------------------------------------------------------------------

// Offset of the OpusHead packet in a file of ours: after the first page's
// 27-byte header and its one lacing value.
constexpr size_t head_at = 28;

struct damage_case {
    char const *name;
    // Changes the file's bytes in place and may shorten them. The entries are lambdas without
    // captures, which convert to a plain function pointer.
    void (*damage)(bytes &);
    bool opens;
};

damage_case const damage_cases[] = {
    {"truncated", [](bytes &f) { f.resize(f.size() * 2 / 3); }, true},
    {"headers_only", [](bytes &f) { f.resize(60); }, false},
    {"version_16", [](bytes &f) { f[head_at + 8] = 16; }, false},
    {"channels_0", [](bytes &f) { f[head_at + 9] = 0; }, false},
    {"mapping_past_streams", [](bytes &f) { f[head_at + 21 + 2] = 200; }, false},
    {"huge_comment_count",
     [](bytes &f) {
         // After the magic comes the vendor string's length, little-endian, then the string, then
         // the comment count. With a vendor string of 13 bytes the count is at at + 17. Three
         // bytes of the length are enough for a string this short.
         auto const *p = static_cast<uint8_t *>(memmem(f.data(), f.size(), "OpusTags", 8));
         size_t const at = size_t(p - f.data()) + 8;
         uint32_t const vendor = f[at] | f[at + 1] << 8 | uint32_t(f[at + 2]) << 16;
         for (size_t i = 0; i < 4; ++i)
             f[at + 4 + vendor + i] = 0xFF;
     },
     false},
    {"not_ogg", [](bytes &f) { f[0] = 'x'; }, false},
};

class OpusDamaged : public Opus, public testing::WithParamInterface<damage_case> {};

TEST_P(OpusDamaged, CleanStopWithoutACrash)
{
    auto const &c = GetParam();
    std::string const good = temp_path("good_for_damage.opus");
    // Three seconds: the writer's pages hold up to a second each.
    ASSERT_TRUE(write_stream(good, tone_signal(3 * 48000, 3, 32, 48000), opus_opts(3)));
    bytes f = read_bytes(good);
    // The entries write at fixed distances from head_at, so the packet must really be there before
    // one of them is applied.
    ASSERT_EQ(std::memcmp(&f[head_at], "OpusHead", 8), 0);
    c.damage(f);
    std::string const path = temp_path(std::string("damaged_") + c.name + ".opus");
    write_bytes(path, f);
    stream_read const r = read_stream(path, 960 * 3, "opus");
    EXPECT_EQ(r.opened, c.opens) << all_messages();
    if (!c.opens) {
        EXPECT_TRUE(has_message("can't open input")) << all_messages();
    } else {
        // A cut file may lose an unknown part of its end, so the check is an upper bound: three
        // seconds of three channels, 432000 samples.
        EXPECT_LE(r.data.size(), 3u * 3 * 48000);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, OpusDamaged, testing::ValuesIn(damage_cases),
                         [](auto const &tp) { return std::string(tp.param.name); });

} // namespace

#endif // ZEF_HAVE_OPUS
