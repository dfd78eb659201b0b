// Ogg Vorbis: our files accepted by ogginfo and decoded by oggdec to the
// samples we read, close to the input; oggenc's files with comments read
// to oggdec's samples; comments both ways; the quality setting against
// oggenc's; the serial number; seeking; chained files of two layouts; the
// channel limit; a full output; damaged files.
#if ZEF_HAVE_VORBIS

#include "support/case_name.h"
#include "support/ffmpeg.h"
#include "support/messages.h"
#include "support/stream_io.h"
#include "support/tmpdir.h"
#include "zfi.h"

#include <gtest/gtest.h>
#include <vorbis/vorbisfile.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace test_support;
using bytes = std::vector<uint8_t>;

// Adds nothing to MessageFixture; its own name groups these tests, and the parameterized fixtures
// below derive from it together with WithParamInterface.
class Vorbis : public MessageFixture {};

// A compression of HUGE_VAL leaves the quality to the writer: the quality test finds such a file
// announcing the same nominal bitrate as oggenc's -q 3.
stream_opts ogg_opts(unsigned chans, double compression = HUGE_VAL, double rate = 44100)
{
    stream_opts o;
    o.type = "ogg";
    o.chans = chans;
    o.compression = compression;
    o.rate = rate;
    return o;
}

// oggdec's 16-bit decoding of a file.
samples oggdec(std::string const &path)
{
    std::string const raw = path + ".raw";
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    // After a failure the code goes on to read whatever stands at the raw path.
    EXPECT_TRUE(run("oggdec -Q -R -o '" + raw + "' '" + path + "'"));
    return read_raw16(raw);
}

// The nominal bitrate the file's identification header announces.
long nominal_bitrate(std::string const &path)
{
    OggVorbis_File vf;
    // ov_clear belongs to a successful open, so the failure path returns without it.
    if (ov_fopen(path.c_str(), &vf) < 0)
        return -1;
    // Link -1 means the current link. The bitrate is copied out before ov_clear, which frees the
    // structure that ov_info points into.
    long const b = ov_info(&vf, -1)->bitrate_nominal;
    ov_clear(&vf);
    return b;
}

std::string text_of(std::string const &path)
{
    bytes const b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

// A file made by oggenc from our tones at a rate, with options.
std::string oggenc_file(std::string const &name, unsigned chans, int rate,
                        std::string const &options, unsigned seconds = 1)
{
    std::string const raw = temp_path(name + ".raw"), path = temp_path(name + ".ogg");
    // tone_signal takes frames, not samples: 6 seconds at 44100 Hz are 264600 frames, twice as
    // many samples in stereo. The cast makes the product a size_t.
    write_raw(raw, tone_signal(size_t(rate) * seconds, chans, 16, rate), 16);
    // Raw input has no header, so width, channels and rate must be given here and must match what
    // write_raw just wrote. The options go to the shell as they are, so a caller quotes values
    // with spaces itself.
    EXPECT_TRUE(run("oggenc -Q -r -B 16 -C " + std::to_string(chans) + " -R " +
                    std::to_string(rate) + " " + options + " -o '" + path + "' '" + raw + "'"));
    return path;
}

// ---- Our files through the peers ----------------------------------------------------

class VorbisChannels : public Vorbis, public testing::WithParamInterface<unsigned> {};

// The input goes through our writer, then through our reader and oggdec. Both decoders must agree
// exactly, while the input is only approached, since the codec is lossy.
TEST_P(VorbisChannels, OggdecAndWeDecodeTheSameSamplesCloseToTheInput)
{
    unsigned const chans = GetParam();
    samples const in = tone_signal(44100, chans, 32, 44100);
    std::string const path = temp_path("ours_" + std::to_string(chans) + ".ogg");
    ASSERT_TRUE(write_stream(path, in, ogg_opts(chans))) << all_messages();
    EXPECT_TRUE(run("ogginfo -q '" + path + "' > '" + path + ".info' 2>&1"));
    // The report is searched for warnings apart from the exit status, and printed in full when one
    // is found.
    EXPECT_EQ(text_of(path + ".info").find("WARN"), std::string::npos) << text_of(path + ".info");

    stream_read const r = read_stream(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.encoding.encoding, ZEF_ENCODING_VORBIS);
    // The input was declared with 32 bits; the reader reports the 16 bits it decodes to, which is
    // also what makes an exact comparison with oggdec's 16-bit output possible.
    EXPECT_EQ(r.signal.precision, 16u);
    EXPECT_EQ(r.signal.channels, chans);
    EXPECT_EQ(r.signal.rate, 44100);
    // The length counts the samples of all channels together: 88200 for one second in stereo, not
    // 44100.
    EXPECT_EQ(r.signal.length, in.size());
    EXPECT_EQ(first_difference(r.data, oggdec(path)), "equal");

    // Lossy within a stated tolerance: at the default quality the error is
    // more than 30 dB below the signal.
    ASSERT_EQ(r.data.size(), in.size());
    // Summed in doubles, because one squared 32-bit sample can reach 2^62 and a handful of them
    // would overflow a 64-bit integer. A result above 30 dB means the signal's energy is more than
    // 1000 times the error's.
    double signal = 0, error = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        double const d = double(r.data[i]) - double(in[i]);
        signal += double(in[i]) * double(in[i]);
        error += d * d;
    }
    EXPECT_GT(10 * std::log10(signal / error), 30.0);

    // ffmpeg's decoder (its own, in floats) agrees to within two 16-bit
    // steps (it orders more channels its own way and starts mono late).
    if (chans != 2)
        return;
    samples const theirs = ffmpeg_decode(path);
    ASSERT_EQ(theirs.size(), r.data.size());
    // Samples are 32 bits wide, so one 16-bit step is 65536 units. The sizes were compared first,
    // which keeps the index within both vectors.
    for (size_t i = 0; i < theirs.size(); ++i)
        ASSERT_NEAR(double(theirs[i]), double(r.data[i]), 2 * 65536.0) << i;
}

// Not 6: libvorbisenc's set-up for 5.1 leaks a block, which the leak
// checker of the sanitized build would report.
INSTANTIATE_TEST_SUITE_P(Layouts, VorbisChannels, testing::Values(1u, 2u, 3u, 5u),
                         test_support::param_name{});

TEST_F(Vorbis, QualityIsTheCompressionOverTenLikeOggencs)
{
    samples const in = tone_signal(4410, 2, 32, 44100);
    std::string const ours = temp_path("q_default.ogg"), ours10 = temp_path("q10.ogg");
    ASSERT_TRUE(write_stream(ours, in, ogg_opts(2)));
    ASSERT_TRUE(write_stream(ours10, in, ogg_opts(2, 10)));
    EXPECT_EQ(nominal_bitrate(ours), nominal_bitrate(oggenc_file("q3", 2, 44100, "-q 3")));
    EXPECT_EQ(nominal_bitrate(ours10), nominal_bitrate(oggenc_file("q10", 2, 44100, "-q 10")));
    // One value lies above the range and one below it. The limits themselves are valid: 10 was
    // written above and -1 must still succeed after the loop.
    for (double bad : {11.0, -1.5}) {
        // Cleared on each turn, so that the message for 11 cannot pass for the one that -1.5 must
        // produce.
        g_messages.clear();
        EXPECT_FALSE(write_stream(temp_path("q_bad.ogg"), in, ogg_opts(2, bad)));
        EXPECT_TRUE(has_message("Vorbis compression quality nust be between -1 and 10"))
            << all_messages();
    }
    EXPECT_TRUE(write_stream(temp_path("q_low.ogg"), in, ogg_opts(2, -1)));
}

TEST_F(Vorbis, SerialNumberComesFromTheSharedGenerator)
{
    // A fixed generator state makes the serial number repeatable.
    zef_get_globals()->random_state = 0;
    std::string const path = temp_path("serial.ogg");
    ASSERT_TRUE(write_stream(path, tone_signal(1000, 1, 32, 44100), ogg_opts(1)));
    bytes const b = read_bytes(path);
    ASSERT_GT(b.size(), 18u);
    // The stream's serial number lies little-endian in bytes 14 to 17 of an Ogg page, after the
    // 4-byte magic, version, flags and the 8-byte granule position. The first page starts at the
    // head of the file, so no search is needed.
    uint32_t const serial =
        uint32_t{b[14]} | uint32_t{b[15]} << 8 | uint32_t{b[16]} << 16 | uint32_t{b[17]} << 24;
    EXPECT_EQ(serial, 1013904223u);
    // The state left behind equals the serial, which shows that the number in the file is the
    // generator's latest output.
    EXPECT_EQ(zef_get_globals()->random_state, 1013904223);
}

TEST_F(Vorbis, CommentsBothWays)
{
    stream_opts o = ogg_opts(1);
    // One comment has a name and one has none; the writer is expected to store the bare text under
    // the name Comment, and both vorbiscomment and our reader must show it so.
    o.comments = {"Artist=X", "hello"};
    std::string const path = temp_path("comments.ogg");
    ASSERT_TRUE(write_stream(path, tone_signal(2000, 1, 32, 44100), o));
    ASSERT_TRUE(run("vorbiscomment -l '" + path + "' > '" + path + ".txt'"));
    EXPECT_EQ(text_of(path + ".txt"), "Artist=X\nComment=hello\n");
    EXPECT_EQ(read_stream(path).comments, (std::vector<std::string>{"Artist=X", "Comment=hello"}));

    std::string const theirs =
        oggenc_file("tagged", 2, 22050, "-t 'Ein Lied' -a Someone -c 'FOO=bar=baz'");
    stream_read const r = read_stream(theirs);
    // The order is that of the comments in the file: the -c one ahead of title and artist. The
    // second equals sign in FOO=bar=baz must survive as part of the value.
    EXPECT_EQ(r.comments,
              (std::vector<std::string>{"FOO=bar=baz", "title=Ein Lied", "artist=Someone"}));
    EXPECT_EQ(r.signal.rate, 22050);
    EXPECT_EQ(first_difference(r.data, oggdec(theirs)), "equal");
}

TEST_F(Vorbis, SeekToASampleGivesTheSamplesFromThere)
{
    std::string const path = oggenc_file("seek", 2, 44100, "");
    samples const all = oggdec(path);
    for (uint64_t frame : {uint64_t{0}, uint64_t{1}, uint64_t{12345}, uint64_t{30000}}) {
        // The seek target counts samples over both channels, hence twice the frame: frame 12345 is
        // sample 24690. The expected data is the tail of a complete oggdec decoding from that same
        // index.
        stream_read const r = read_stream(path, 960, nullptr, 2 * frame);
        EXPECT_EQ(first_difference(r.data, samples(all.begin() + ptrdiff_t(2 * frame), all.end())),
                  "equal")
            << frame;
    }
    // A seek after reading drops what was decoded before it.
    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    samples buf(100);
    ASSERT_EQ(zef_read(ft, buf.data(), 100), 100u);
    // The 100 samples read before are the first 50 frames. After the seek to sample 40000 the next
    // 100 must be samples 40000 to 40099, with nothing left over from the earlier decoding.
    ASSERT_EQ(zef_seek(ft, 2 * 20000, ZEF_SEEK_SET), ZEF_SUCCESS);
    ASSERT_EQ(zef_read(ft, buf.data(), 100), 100u);
    EXPECT_EQ(buf, samples(all.begin() + 40000, all.begin() + 40100));
    zef_close(ft);
}

TEST_F(Vorbis, ChainOfAnotherRateEndsWithAWarning)
{
    std::string const a = oggenc_file("link_a", 2, 44100, ""),
                      b = oggenc_file("link_b", 2, 22050, "");
    std::string const chained = temp_path("chained.ogg"), same = temp_path("same.ogg");
    bytes fa = read_bytes(a), fb = read_bytes(b);
    bytes both = fa;
    // A chain is formed by placing one complete Ogg file behind another; the two links here differ
    // in their sample rate alone.
    both.insert(both.end(), fb.begin(), fb.end());
    write_bytes(chained, both);
    stream_read const r = read_stream(chained);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(first_difference(r.data, oggdec(a)), "equal");
    EXPECT_TRUE(has_message("2 vorbis: `" + chained +
                            "': a later link of the chain has 2 channels at 22050 Hz, not 2 at "
                            "44100 Hz; reading stops there"))
        << all_messages();

    // Links of one layout read on, one after the other.
    std::string const c = oggenc_file("link_c", 2, 44100, "");
    bytes twice = fa, fc = read_bytes(c);
    twice.insert(twice.end(), fc.begin(), fc.end());
    write_bytes(same, twice);
    // The warning about the first chain must go, or the check below for no Vorbis message would
    // find it.
    g_messages.clear();
    samples expected = oggdec(a), second = oggdec(c);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(first_difference(read_stream(same).data, expected), "equal");
    EXPECT_FALSE(has_message("vorbis:")) << all_messages();
}

// The Ogg pages of a file: (offset, size).
std::vector<std::pair<size_t, size_t>> ogg_pages(bytes const &f)
{
    std::vector<std::pair<size_t, size_t>> v;
    // Walks from page to page by the computed sizes. It stops when fewer than the 27 fixed header
    // bytes remain or the magic is absent, so garbage after a page ends the list.
    for (size_t at = 0; at + 27 <= f.size() && !std::memcmp(&f[at], "OggS", 4);) {
        size_t const segments = f[at + 26];
        size_t size = 27 + segments;
        // A page is its 27 fixed bytes, one length byte for each segment, and the sum of those
        // lengths. Three segments of 255, 255 and 10 bytes give 27 + 3 + 520 = 550. The bound
        // keeps a cut length table from being read past the end of the file.
        for (size_t i = 0; i < segments && at + 27 + i < f.size(); ++i)
            size += f[at + 27 + i];
        v.emplace_back(at, size);
        at += size;
    }
    return v;
}

TEST_F(Vorbis, AMissingPageIsAHoleWarnedAboutAndReadingGoesOn)
{
    std::string const path = oggenc_file("holed", 2, 44100, "", 6);
    bytes f = read_bytes(path);
    auto const pages = ogg_pages(f);
    // With more than 8 pages the middle one is away from the header pages at the start and from
    // the last page.
    ASSERT_GT(pages.size(), 8u);
    auto const [at, size] = pages[pages.size() / 2];
    // Exactly one whole page goes, so the pages around it remain intact and what the decoder meets
    // is a gap, not damaged bytes.
    f.erase(f.begin() + ptrdiff_t(at), f.begin() + ptrdiff_t(at + size));
    std::string const holed = temp_path("holed_cut.ogg");
    write_bytes(holed, f);
    stream_read const r = read_stream(holed);
    ASSERT_TRUE(r.opened);
    EXPECT_TRUE(has_message("2 vorbis: Warning: hole in stream; probably harmless"))
        << all_messages();
    EXPECT_GT(r.data.size(), 44100u); // past the hole
}

// Vorbis stores its channel count in one byte, so 256 is the first number that cannot be
// expressed.
TEST_F(Vorbis, MoreThan255ChannelsAreRefusedAtTheStart)
{
    stream_opts o = ogg_opts(256);
    EXPECT_FALSE(write_stream(temp_path("wide.ogg"), samples(256 * 10), o));
    EXPECT_TRUE(has_message("libVorbis cannot encode this sample-rate or # of channels"))
        << all_messages();
}

// An output that fills up fails instead of leaving a file that only looks
// whole.
TEST_F(Vorbis, FullOutputFails)
{
    zef_signalinfo_t sig{44100, 2, 32, 0, nullptr};
    // /dev/full can be opened, but writes to it fail with ENOSPC. The open must therefore succeed,
    // and the failure shows up later, once encoded pages are written out.
    zef_format_t *ft = zef_open_write("/dev/full", &sig, nullptr, "ogg", nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << all_messages();
    samples const in = tone_signal(5 * 44100, 2, 32, 44100); // more than a buffer of pages
    size_t written = 0;
    for (size_t at = 0; at < in.size(); at += 960) {
        size_t const n = std::min<size_t>(960, in.size() - at);
        size_t const w = zef_write(ft, in.data() + at, n);
        written += w;
        // A count short of what was asked is how zef_write reports the failure, so the loop ends
        // at the first one.
        if (w != n)
            break;
    }
    EXPECT_LT(written, in.size());
    EXPECT_EQ(ft->error_code, ENOSPC);
    EXPECT_NE(zef_close(ft), ZEF_SUCCESS);
}

// ---- Damaged files --------------------------------------------------------------------

struct damage_case {
    char const *name;
    void (*damage)(bytes &);
    bool opens;
};

// Damage behind the headers must leave the file readable up to some point, while damage within
// them must prevent opening. A cut to 100 bytes cannot hold the complete set of header packets.
damage_case const damage_cases[] = {
    {"truncated", [](bytes &f) { f.resize(f.size() * 2 / 3); }, true},
    {"corrupt_audio",
     [](bytes &f) {
         // XOR with a nonzero constant changes each byte it touches, whatever its value, so the
         // damage does not depend on what the encoder produced.
         for (size_t i = f.size() / 2; i < f.size() / 2 + 300; ++i)
             f[i] ^= 0x5A;
     },
     true},
    {"corrupt_setup",
     [](bytes &f) {
         for (size_t i = 200; i < 400; ++i)
             f[i] ^= 0x5A;
     },
     false},
    {"headers_only", [](bytes &f) { f.resize(100); }, false},
    {"not_ogg", [](bytes &f) { f[0] = 'x'; }, false},
};

class VorbisDamaged : public Vorbis, public testing::WithParamInterface<damage_case> {};

TEST_P(VorbisDamaged, CleanStopWithoutACrash)
{
    auto const &c = GetParam();
    std::string const good = oggenc_file("good_for_damage", 2, 44100, "");
    bytes f = read_bytes(good);
    c.damage(f);
    std::string const path = temp_path(std::string("damaged_") + c.name + ".ogg");
    write_bytes(path, f);
    // The type is named, so the file whose magic was spoiled is still handed to the ogg reader
    // instead of depending on detection.
    stream_read const r = read_stream(path, 960, "ogg");
    EXPECT_EQ(r.opened, c.opens) << all_messages();
    // A file that opens may give less than the original but not more: 2 channels of one second are
    // at most 88200 samples.
    if (!c.opens)
        EXPECT_TRUE(has_message("can't open input")) << all_messages();
    else
        EXPECT_LE(r.data.size(), 2u * 44100);
}

// The case name becomes part of the test name, so it has to be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, VorbisDamaged, testing::ValuesIn(damage_cases),
                         [](auto const &tp) { return std::string(tp.param.name); });

} // namespace

#endif // ZEF_HAVE_VORBIS
