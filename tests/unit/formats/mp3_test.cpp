// MPEG audio: our MP3 and MP2 files decoded by mpg123, ffmpeg and lame, the
// files of lame, twolame and ffmpeg decoded by us to the same samples and
// counts, ID3 tags both ways, the rewritten ID3v2 and VBR tags, seeking,
// and damaged input.
#if ZEF_HAVE_MAD && ZEF_HAVE_MP3LAME && ZEF_HAVE_TWOLAME && ZEF_HAVE_ID3TAG

#include "support/case_name.h"
#include "support/messages.h"
#include "support/tmpdir.h"
#include "zfi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace test_support;

using samples = std::vector<zef_sample_t>;
using bytes = std::vector<uint8_t>;

class Mp3 : public MessageFixture {};

// Two tones a channel, well inside full scale.
samples tones(size_t frames, unsigned chans, double rate = 44100)
{
    samples s(frames * chans);
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < chans; ++c) {
            double const t = static_cast<double>(i) / rate;
            double const v = 0.4 * std::sin(2 * M_PI * (440.0 + 220 * c) * t) +
                             0.2 * std::sin(2 * M_PI * 1500.0 * t);
            s[i * chans + c] = static_cast<zef_sample_t>(v * 2147483647.0);
        }
    return s;
}

struct write_opts {
    unsigned chans = 2;
    double rate = 44100;
    double compression = INFINITY;
    bool announce_length = true;
    std::vector<std::string> comments;
};

zef_format_t *open_write(std::string const &path, write_opts const &o, size_t length,
                         char const *type = nullptr)
{
    zef_signalinfo_t sig{};
    sig.rate = o.rate;
    sig.channels = o.chans;
    sig.precision = 16;
    sig.length = o.announce_length ? length : 0;
    zef_encodinginfo_t enc{};
    zef_init_encodinginfo(&enc);
    enc.compression = o.compression;
    zef_oob_t oob{};
    for (auto const &c : o.comments)
        zef_append_comment(&oob.comments, c.c_str());
    zef_format_t *ft = zef_open_write(path.c_str(), &sig, &enc, type, &oob, nullptr);
    zef_delete_comments(&oob.comments);
    return ft;
}

bool write_file(std::string const &path, samples const &in, write_opts const &o)
{
    zef_format_t *ft = open_write(path, o, in.size());
    if (!ft)
        return false;
    for (size_t done = 0; done < in.size();) {
        size_t const n = std::min<size_t>(4410 * o.chans, in.size() - done);
        if (zef_write(ft, in.data() + done, n) != n) {
            zef_close(ft);
            return false;
        }
        done += n;
    }
    return zef_close(ft) == ZEF_SUCCESS;
}

struct decoded {
    bool opened = false;
    zef_signalinfo_t signal{};
    samples data;
    std::vector<std::string> comments;
};

decoded read_file(std::string const &path, size_t block = 1001)
{
    decoded d;
    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, nullptr);
    if (!ft)
        return d;
    d.opened = true;
    d.signal = ft->signal;
    for (size_t i = 0; i < zef_num_comments(ft->oob.comments); ++i)
        d.comments.push_back(ft->oob.comments[i]);
    samples buf(block);
    for (size_t n; (n = zef_read(ft, buf.data(), buf.size())) != 0;)
        d.data.insert(d.data.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    zef_close(ft);
    return d;
}

bool run(std::string const &cmd) { return std::system(cmd.c_str()) == 0; }

// A peer's decoding (a command writing 16-bit little-endian samples to
// standard output; %s is the file), widened to samples.
samples peer_decode(std::string cmd, std::string const &path)
{
    std::string const out = path + ".peer.s16";
    cmd.replace(cmd.find("%s"), 2, "'" + path + "'");
    cmd += " > '" + out + "' 2>/dev/null";
    EXPECT_TRUE(run(cmd)) << cmd;
    bytes const b = read_bytes(out);
    samples s(b.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = zfi::from_s16(static_cast<int16_t>(b[2 * i] | b[2 * i + 1] << 8));
    return s;
}
samples mpg123_decode(std::string const &path)
{
    return peer_decode("mpg123 --no-gapless -q -s %s", path);
}
// mpg123 as it plays by default: the LAME tag's delay and padding left out.
samples mpg123_gapless(std::string const &path) { return peer_decode("mpg123 -q -s %s", path); }
samples ffmpeg_decode16(std::string const &path)
{
    return peer_decode("ffmpeg -nostdin -v error -i %s -f s16le -c:a pcm_s16le -", path);
}
samples lame_decode(std::string const &path)
{
    return peer_decode("lame --quiet --decode -t %s -", path);
}

// Our decoding reduced to 16 bits as the peers give it.
samples to16(samples s)
{
    uint64_t clips = 0;
    for (auto &v : s)
        v = zfi::from_s16(zfi::to_s16(v, clips));
    return s;
}

// The largest difference, in 16-bit steps, between ours from `offset` frames
// on and theirs, over what both hold; and that overlap in frames.
struct match {
    long offset = 0;
    double max_lsb = 1e9;
    size_t overlap = 0;
};
match compare_at(samples const &ours, samples const &theirs, unsigned chans, long offset)
{
    match m;
    m.offset = offset;
    size_t const a0 = offset > 0 ? size_t(offset) * chans : 0;
    size_t const b0 = offset < 0 ? size_t(-offset) * chans : 0;
    if (a0 >= ours.size() || b0 >= theirs.size())
        return m;
    size_t const n = std::min(ours.size() - a0, theirs.size() - b0);
    m.max_lsb = 0;
    for (size_t i = 0; i < n; ++i)
        m.max_lsb = std::max(m.max_lsb, std::fabs((double(ours[a0 + i]) - theirs[b0 + i]) / 65536));
    m.overlap = n / chans;
    return m;
}
// The offset (ours minus theirs, in frames) within +-limit that matches best,
// found on a window of theirs and then measured over the whole overlap.
match best_match(samples const &ours, samples const &theirs, unsigned chans, long limit = 2400)
{
    size_t const from = size_t(limit) + 2000, window = 2048;
    long best_offset = 0;
    double best = 1e18;
    for (long off = -limit; off <= limit; ++off) {
        size_t const b0 = from * chans, a0 = size_t(long(from) + off) * chans;
        if (a0 + window * chans > ours.size() || b0 + window * chans > theirs.size())
            continue;
        double d = 0;
        for (size_t i = 0; i < window * chans && d < best; ++i)
            d = std::max(d, std::fabs(double(ours[a0 + i]) - theirs[b0 + i]));
        if (d < best)
            best = d, best_offset = off;
    }
    return compare_at(ours, theirs, chans, best_offset);
}

// Signal to noise ratio of theirs against ours, in dB, over the overlap.
double snr_db(samples const &ours, samples const &theirs, unsigned chans, long offset)
{
    size_t const a0 = offset > 0 ? size_t(offset) * chans : 0;
    size_t const b0 = offset < 0 ? size_t(-offset) * chans : 0;
    size_t const n = std::min(ours.size() - a0, theirs.size() - b0);
    double sig = 0, err = 0;
    for (size_t i = 0; i < n; ++i) {
        double const x = theirs[b0 + i], e = double(ours[a0 + i]) - x;
        sig += x * x, err += e * e;
    }
    return 10 * std::log10(sig / std::max(err, 1.0));
}

std::string probe(std::string const &path, std::string const &entries)
{
    std::string const out = path + ".probe";
    run("ffprobe -v error -of default=noprint_wrappers=1 -show_entries " + entries + " '" + path +
        "' > '" + out + "'");
    bytes const b = read_bytes(out);
    return std::string(b.begin(), b.end());
}

bool has_comment(decoded const &d, std::string const &c)
{
    return std::find(d.comments.begin(), d.comments.end(), c) != d.comments.end();
}

uint32_t syncsafe(bytes const &b, size_t at)
{
    return uint32_t(b[at]) << 21 | uint32_t(b[at + 1]) << 14 | uint32_t(b[at + 2]) << 7 | b[at + 3];
}

// ---- Our files, decoded by the peers ------------------------------------

struct encode_case {
    char const *name;
    char const *ext;
    double compression;
    unsigned chans;
    double rate;
    char const *bitrate_report; // what the encoder settings report
    char const *quality_report;
    bool tag_frame = true; // LAME's frames are large enough for its tag frame
};

encode_case const encode_cases[] = {
    {"cbr128q2", "mp3", 128.2, 2, 44100, "(two)lame_set_brate(128)", "lame_set_quality(2)"},
    {"cbr192", "mp3", 192, 2, 48000, "(two)lame_set_brate(192)", "using MP3 default quality"},
    {"vbr4q2", "mp3", -4.2, 2, 44100, "lame_set_VBR_q(4)", "lame_set_quality(2)"},
    {"vbr0q3", "mp3", 0.3, 1, 44100, "lame_set_VBR_q(0)", "lame_set_quality(3)"},
    // At 22050 Hz mono LAME's default is 32 kbit/s: a frame of 104 bytes,
    // too small for the tag frame, so none is written (as by lame itself).
    {"defaults_mono", "mp3", INFINITY, 1, 22050, "using MP3 encoding defaults", nullptr, false},
    {"mp2_192", "mp2", 192, 2, 44100, "(two)lame_set_brate(192)", "using MP2 default quality",
     false},
    {"mp2_defaults", "mp2", INFINITY, 1, 32000, "using MP2 encoding defaults", nullptr, false},
};

class Mp3Encode : public Mp3, public testing::WithParamInterface<encode_case> {};

TEST_P(Mp3Encode, PeersDecodeOurFileAsWeDo)
{
    encode_case const &c = GetParam();
    unsigned const verbosity = std::exchange(zef_get_globals()->verbosity, 3);
    samples const in = tones(size_t(c.rate * 1.5), c.chans, c.rate);
    std::string const path = temp_path(std::string("enc_") + c.name + "." + c.ext);
    write_opts o;
    o.chans = c.chans;
    o.rate = c.rate;
    o.compression = c.compression;
    bool const written = write_file(path, in, o);
    zef_get_globals()->verbosity = verbosity;
    ASSERT_TRUE(written) << all_messages();
    EXPECT_TRUE(has_message(c.bitrate_report)) << all_messages();
    if (c.quality_report) {
        EXPECT_TRUE(has_message(c.quality_report)) << all_messages();
    }

    decoded const ours = read_file(path);
    ASSERT_TRUE(ours.opened) << all_messages();
    EXPECT_EQ(ours.signal.channels, c.chans);
    EXPECT_EQ(ours.signal.rate, c.rate);
    samples const ours16 = to16(ours.data);

    bool const mp3 = std::string(c.ext) == "mp3";
    if (c.tag_frame) {
        // The LAME tag's delay and padding give back exactly what was
        // written, in its place: as mpg123 and ffmpeg play it.
        EXPECT_EQ(ours.signal.length, in.size());
        EXPECT_EQ(ours.data.size(), in.size());
        for (auto decode : {mpg123_gapless, ffmpeg_decode16}) {
            samples const theirs = decode(path);
            EXPECT_EQ(theirs.size(), ours.data.size());
            match const m = compare_at(ours16, theirs, c.chans, 0);
            EXPECT_LE(m.max_lsb, 1.0);
            EXPECT_EQ(m.overlap, in.size() / c.chans);
            EXPECT_GT(snr_db(ours16, theirs, c.chans, 0), 80);
        }
    }
    // Without the tag frame's trimming, the peers' decoders (and ours
    // without a tag frame) hold the encoder's delay: the samples are the
    // same within a step.
    for (auto decode : {mpg123_decode, ffmpeg_decode16}) {
        samples const theirs = decode(path);
        ASSERT_GT(theirs.size(), in.size() / 2);
        match const m = best_match(ours16, theirs, c.chans);
        EXPECT_LE(m.max_lsb, 1.0) << "offset " << m.offset;
        EXPECT_GT(m.overlap, in.size() / c.chans * 9 / 10);
        EXPECT_GT(snr_db(ours16, theirs, c.chans, m.offset), 80);
    }
    if (mp3) {
        samples const theirs = lame_decode(path);
        match const m = best_match(ours16, theirs, c.chans);
        EXPECT_LE(m.max_lsb, 1.0) << "offset " << m.offset;
    }
    // What was encoded is the input: with the tag frame in its place, else
    // after the delay. (The tones repeat every 2205 frames, so the place
    // is checked by the error there, not by a search.)
    if (c.tag_frame) {
        double const in_place = snr_db(ours.data, in, c.chans, 0);
        EXPECT_GT(in_place, 10);
        for (long off : {-1L, 1L})
            EXPECT_GT(in_place, snr_db(ours.data, in, c.chans, off) + 3) << "one frame off";
    } else {
        match const m = best_match(ours.data, in, c.chans, 3000);
        EXPECT_GT(snr_db(ours.data, in, c.chans, m.offset), 10) << "offset " << m.offset;
    }

    std::string const info = probe(path, "stream=codec_name,channels,sample_rate");
    EXPECT_NE(info.find(std::string("codec_name=") + c.ext), std::string::npos) << info;
    EXPECT_NE(info.find("channels=" + std::to_string(c.chans)), std::string::npos) << info;
}

INSTANTIATE_TEST_SUITE_P(Settings, Mp3Encode, testing::ValuesIn(encode_cases),
                         [](auto const &i) { return case_name(i.param.name); });

TEST_F(Mp3, ConstantBitrateFileShowsItsRateAndDurationToFfprobe)
{
    samples const in = tones(44100 * 3, 2);
    std::string const path = temp_path("cbr_probe.mp3");
    write_opts o;
    o.compression = 128.2;
    o.comments = {"Title=Probe"};
    ASSERT_TRUE(write_file(path, in, o)) << all_messages();
    // (The format's rate would count the tags in; the stream's is the frames'.)
    std::string const info = probe(path, "stream=bit_rate,duration:format_tags=title");
    EXPECT_NE(info.find("bit_rate=128"), std::string::npos) << info;
    EXPECT_NE(info.find("TAG:title=Probe"), std::string::npos) << info;
    double duration = 0;
    auto const at = info.find("duration=");
    ASSERT_NE(at, std::string::npos) << info;
    duration = std::atof(info.c_str() + at + 9);
    EXPECT_NEAR(duration, 3.0, 1152.0 * 2 / 44100) << info;
}

TEST_F(Mp3, VbrDurationAgreesWithMpg123AndFfprobe)
{
    samples const in = tones(44100 * 2 + 123, 2);
    std::string const path = temp_path("vbr_duration.mp3");
    write_opts o;
    o.compression = -2;
    ASSERT_TRUE(write_file(path, in, o)) << all_messages();
    decoded const ours = read_file(path);
    samples const theirs = mpg123_gapless(path);
    // Our length comes from the VBR tag's frame count, delay and padding:
    // what was written, as mpg123 decodes it (leaving the tag frame out).
    EXPECT_EQ(ours.signal.length, in.size());
    EXPECT_EQ(ours.data.size(), in.size());
    EXPECT_EQ(ours.data.size(), theirs.size());
    std::string const info = probe(path, "format=duration");
    double const d = std::atof(info.c_str() + info.find('=') + 1);
    // ffprobe's duration counts the whole frames, the encoder's delay and
    // padding in.
    EXPECT_NEAR(d, double(ours.signal.length / 2) / 44100, 3 * 1152.0 / 44100) << info;
}

// ---- Their files, decoded by us ------------------------------------------

struct peer_case {
    char const *name;
    char const *make; // a command line: %s is the input WAV, %o the output
    char const *ext;
    bool gapless;    // a LAME tag gives the delay and padding
    double out_rate; // the rate the encoder wrote at
};

peer_case const peer_cases[] = {
    // LAME writes an Info (CBR) or Xing (VBR) frame first: its frame count,
    // delay and padding leave exactly the input's samples.
    {"lame_cbr", "lame --quiet -b 128 %s %o", "mp3", true, 44100},
    {"lame_vbr", "lame --quiet -V 4 %s %o", "mp3", true, 44100},
    {"lame_vbr_mono_lsf", "lame --quiet -m m --resample 16 -V 6 %s %o", "mp3", true, 16000},
    {"lame_vbr_no_tag", "lame --quiet -t -V 2 %s %o", "mp3", false, 44100},
    {"lame_cbr_no_tag_id3v1", "lame --quiet -t -b 96 --id3v1-only --tt x %s %o", "mp3", false,
     44100},
    {"twolame", "twolame --quiet %s %o", "mp2", false, 44100},
    {"twolame_mono_64", "twolame --quiet -m m -b 64 %s %o", "mp2", false, 44100},
    {"ffmpeg_mp3", "ffmpeg -nostdin -v error -y -i %s -c:a libmp3lame -b:a 160k %o", "mp3", true,
     44100},
    {"ffmpeg_mp2", "ffmpeg -nostdin -v error -y -i %s -c:a mp2 %o", "mp2", false, 44100},
};

class Mp3Peer : public Mp3, public testing::WithParamInterface<peer_case> {};

std::string make_wav(std::string const &name, double seconds, unsigned chans = 2)
{
    std::string const path = temp_path(name);
    run("ffmpeg -nostdin -v error -y -f lavfi -i "
        "'aevalsrc=0.5*sin(2*PI*440*t)+0.2*sin(2*PI*3000*t)|"
        "0.4*sin(2*PI*550*t):s=44100:d=" +
        std::to_string(seconds) + "' -ac " + std::to_string(chans) + " -c:a pcm_s16le '" + path +
        "'");
    return path;
}

std::string make_peer_file(peer_case const &c, std::string const &wav)
{
    std::string cmd = c.make;
    std::string const out = temp_path(std::string("peer_") + c.name + "." + c.ext);
    cmd.replace(cmd.find("%s"), 2, "'" + wav + "'");
    cmd.replace(cmd.find("%o"), 2, "'" + out + "'");
    EXPECT_TRUE(run(cmd + " 2>/dev/null")) << cmd;
    return out;
}

TEST_P(Mp3Peer, DecodedToMpg123sSamplesAndCount)
{
    peer_case const &c = GetParam();
    std::string const out = make_peer_file(c, make_wav("peer_in.wav", 2.5));
    decoded const ours = read_file(out);
    ASSERT_TRUE(ours.opened) << all_messages();
    unsigned const chans = ours.signal.channels;
    // The length: from the tag frame's count, by extrapolating a constant
    // bitrate, or by a scan; each gives the frames the stream holds.
    EXPECT_EQ(ours.signal.length, ours.data.size());
    if (c.gapless) {
        // 2.5 s of the input, exactly.
        EXPECT_EQ(ours.data.size(), size_t(c.out_rate * 2.5) * chans);
    }
    // mpg123 as it plays, and ffmpeg (which trims by the LAME tag): the same
    // count, the same samples in the same places.
    bool const mp3 = std::string(c.ext) == "mp3";
    for (auto decode : {mpg123_gapless, mp3 ? ffmpeg_decode16 : mpg123_gapless}) {
        samples const theirs = decode(out);
        EXPECT_EQ(ours.data.size(), theirs.size());
        match const m = compare_at(to16(ours.data), theirs, chans, 0);
        EXPECT_LE(m.max_lsb, 1.0);
        EXPECT_GT(snr_db(to16(ours.data), theirs, chans, 0), 80);
    }
    // Without trimming, the tag frame is left out, not played as silence.
    samples const untrimmed = mpg123_decode(out);
    if (!c.gapless) {
        EXPECT_EQ(ours.data.size(), untrimmed.size());
    }
    match const m = best_match(to16(ours.data), untrimmed, chans);
    EXPECT_LE(m.max_lsb, 1.0);
    // With a LAME tag ours start after the delay (at least the decoder's).
    if (c.gapless) {
        EXPECT_LE(m.offset, -529) << "(ours minus mpg123 --no-gapless)";
    } else {
        EXPECT_EQ(m.offset, 0) << "(ours minus mpg123 --no-gapless)";
    }
    EXPECT_FALSE(has_message("1 mp3") || has_message("2 mp3")) << all_messages();
}

INSTANTIATE_TEST_SUITE_P(Encoders, Mp3Peer, testing::ValuesIn(peer_cases),
                         [](auto const &i) { return case_name(i.param.name); });

// ---- Tags -----------------------------------------------------------------

TEST_F(Mp3, LameTagsAreReadAsComments)
{
    std::string const wav = make_wav("tags_in.wav", 0.5);
    std::string const out = temp_path("lame_tags.mp3");
    ASSERT_TRUE(run("lame --quiet --tt Song --ta Band --tl Disc --ty 2001 --tc 'hi there' "
                    "--tn 3/9 --tg Rock --tv TPOS=2 '" +
                    wav + "' '" + out + "'"));
    decoded const d = read_file(out);
    for (char const *c : {"Title=Song", "Artist=Band", "Album=Disc", "Year=2001",
                          "Comment=hi there", "Tracknumber=3/9", "Genre=Rock", "Discnumber=2"})
        EXPECT_TRUE(has_comment(d, c)) << c;
}

TEST_F(Mp3, Id3v1OnlyTagsAreReadAsComments)
{
    std::string const wav = make_wav("v1_in.wav", 0.5);
    std::string const out = temp_path("v1.mp3");
    ASSERT_TRUE(
        run("lame --quiet --id3v1-only --tt V1 --ta A1 --tg Jazz --tn 5 --ty 1977 --tc c1 '" + wav +
            "' '" + out + "'"));
    decoded const d = read_file(out);
    for (char const *c :
         {"Title=V1", "Artist=A1", "Genre=Jazz", "Tracknumber=5", "Year=1977", "Comment=c1"})
        EXPECT_TRUE(has_comment(d, c)) << c;
}

TEST_F(Mp3, FfmpegTagsAreReadAsComments)
{
    std::string const wav = make_wav("ff_tags_in.wav", 0.5);
    std::string const out = temp_path("ff_tags.mp3");
    ASSERT_TRUE(run("ffmpeg -nostdin -v error -y -i '" + wav +
                    "' -metadata title=FT -metadata artist=FA -metadata album=FL -metadata "
                    "date=1999 -metadata genre=Jazz -metadata comment=FC -metadata track=7 "
                    "-metadata disc=2 '" +
                    out + "'"));
    decoded const d = read_file(out);
    for (char const *c : {"Title=FT", "Artist=FA", "Album=FL", "Year=1999", "Genre=Jazz",
                          "Comment=FC", "Tracknumber=7", "Discnumber=2"})
        EXPECT_TRUE(has_comment(d, c)) << c;
}

TEST_F(Mp3, OurCommentsBecomeTagsThatFfprobeAndWeRead)
{
    std::string const path = temp_path("our_tags.mp3");
    write_opts o;
    o.comments = {"Title=Tïtle", "Artist=Who",  "Album=What",   "Tracknumber=4",
                  "Year=2020",   "Genre=Blues", "Comment=said", "Discnumber=1"};
    ASSERT_TRUE(write_file(path, tones(20000, 2), o)) << all_messages();
    std::string const info = probe(path, "format_tags");
    for (char const *t : {"title=Tïtle", "artist=Who", "album=What", "track=4", "date=2020",
                          "genre=Blues", "comment=said", "disc=1"})
        EXPECT_NE(info.find(t), std::string::npos) << t << "\n" << info;
    decoded const d = read_file(path);
    for (auto const &c : o.comments)
        EXPECT_TRUE(has_comment(d, c)) << c;
}

TEST_F(Mp3, UnknownGenreIsWarnedAbout)
{
    write_opts o;
    o.comments = {"Genre=300"};
    ASSERT_TRUE(write_file(temp_path("genre.mp3"), tones(2000, 2), o));
    EXPECT_TRUE(has_message("2 mp3: \"300\" is not a recognized ID3v1 genre.")) << all_messages();
}

// ---- The tags rewritten at the end ------------------------------------------

struct rewrite_case {
    char const *name;
    double compression;
    bool announce_length;
};
rewrite_case const rewrite_cases[] = {
    {"cbr_length_unknown", 128, false},
    {"vbr_length_unknown", -4, false},
    {"vbr_length_known", -4, true},
};

class Mp3Rewrite : public Mp3, public testing::WithParamInterface<rewrite_case> {};

TEST_P(Mp3Rewrite, Id3v2TagKeepsItsSizeAndHoldsTheLength)
{
    rewrite_case const &c = GetParam();
    samples const in = tones(44100 * 2 + 500, 2);
    std::string const path = temp_path(std::string("rewrite_") + c.name + ".mp3");
    write_opts o;
    o.compression = c.compression;
    o.announce_length = c.announce_length;
    o.comments = {"Title=Length"};
    // Writing to the side of an announced length of 0 means the tag written
    // first said 0 ms; the rewrite must fit the old tag exactly.
    ASSERT_TRUE(write_file(path, in, o)) << all_messages();
    bytes const b = read_bytes(path);
    ASSERT_GT(b.size(), 10u);
    ASSERT_EQ(std::string(b.begin(), b.begin() + 3), "ID3");
    size_t const tag = syncsafe(b, 6) + 10;
    ASSERT_LT(tag + 4, b.size());
    EXPECT_EQ(b[tag], 0xFF) << "a frame follows the tag at once";
    EXPECT_EQ(b[tag + 1] & 0xE0, 0xE0);
    EXPECT_FALSE(has_message("cannot")) << all_messages();
    std::string const info = probe(path, "format_tags=TLEN");
    EXPECT_NE(info.find("TLEN=" + std::to_string((in.size() / 2) * 1000 / 44100)),
              std::string::npos)
        << info;
    if (c.compression < 0) {
        // The VBR tag frame has the real frame count: mpg123 agrees with us.
        samples const theirs = mpg123_decode(path);
        std::string const xing(b.begin() + long(tag) + 4, b.begin() + long(tag) + 200);
        EXPECT_NE(xing.find("Xing"), std::string::npos);
        EXPECT_NEAR(double(theirs.size()) / 2, double(in.size()) / 2, 1152 * 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, Mp3Rewrite, testing::ValuesIn(rewrite_cases),
                         [](auto const &i) { return case_name(i.param.name); });

// ---- Seeking ---------------------------------------------------------------

struct seek_case {
    char const *name;
    char const *ext;
    double compression;
    size_t seconds;
};
seek_case const seek_cases[] = {
    {"cbr_jump", "mp3", 128, 6}, // beyond 64 frames the seek jumps
    {"vbr_scan", "mp3", -5, 4},
    {"cbr_short", "mp3", 64, 1},
    {"mp2_jump", "mp2", 192, 5},
};

class Mp3Seek : public Mp3, public testing::WithParamInterface<seek_case> {};

TEST_P(Mp3Seek, SamplesFromTheTargetEqualAContinuousDecode)
{
    seek_case const &c = GetParam();
    std::string const path = temp_path(std::string("seek_") + c.name + "." + c.ext);
    write_opts o;
    o.compression = c.compression;
    o.comments = {"Title=Seek"};
    ASSERT_TRUE(write_file(path, tones(44100 * c.seconds, 2), o)) << all_messages();
    samples const all = read_file(path).data;
    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    ASSERT_TRUE(ft->seekable);
    size_t const frames = all.size() / 2;
    for (size_t target : {size_t{0}, size_t{1}, size_t{1151}, size_t{1152}, size_t{5000},
                          frames / 2 + 7, frames * 9 / 10, frames - 300}) {
        ASSERT_EQ(zef_seek(ft, target * 2, ZEF_SEEK_SET), ZEF_SUCCESS) << target;
        samples got(600);
        size_t const n = zef_read(ft, got.data(), got.size());
        ASSERT_EQ(n, std::min<size_t>(600, all.size() - target * 2)) << target;
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(got[i], all[target * 2 + i]) << "target " << target << " sample " << i;
    }
    zef_close(ft);
    EXPECT_FALSE(has_message("2 mp3")) << all_messages();
}

INSTANTIATE_TEST_SUITE_P(Files, Mp3Seek, testing::ValuesIn(seek_cases),
                         [](auto const &i) { return case_name(i.param.name); });

// Seeking in lame's files: the target counts from the first sample after
// the delay, past the tag frame, on the constant-bitrate jump too.
TEST_F(Mp3, SeekInLameFilesLandsOnTheTrimmedSample)
{
    std::string const wav = make_wav("seek_lame_in.wav", 5.0);
    for (char const *mode : {"-b 128", "-V 4"}) {
        std::string const path = temp_path("seek_lame.mp3");
        ASSERT_TRUE(run(std::string("lame --quiet ") + mode + " '" + wav + "' '" + path + "'"));
        samples const all = read_file(path).data;
        ASSERT_EQ(all.size(), 44100u * 5 * 2) << mode;
        zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr);
        for (size_t target : {size_t{0}, size_t{1}, size_t{1104}, size_t{1105}, size_t{100000},
                              size_t{44100 * 5 - 100}}) {
            ASSERT_EQ(zef_seek(ft, target * 2, ZEF_SEEK_SET), ZEF_SUCCESS) << mode << target;
            samples got(600);
            size_t const n = zef_read(ft, got.data(), got.size());
            ASSERT_EQ(n, std::min<size_t>(600, all.size() - target * 2)) << mode << target;
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(got[i], all[target * 2 + i]) << mode << " target " << target;
        }
        zef_close(ft);
    }
}

// ---- Odd streams and damaged input ------------------------------------------

// A short stream of LAME's without tags, for building odd files.
bytes plain_mp3(unsigned chans, double seconds = 0.3, char const *extra = "-b 64")
{
    std::string const wav = make_wav("plain_" + std::to_string(chans) + ".wav", seconds, chans);
    std::string const out = temp_path("plain_" + std::to_string(chans) + ".mp3");
    EXPECT_TRUE(run(std::string("lame --quiet -t ") + extra + " -m " + (chans == 1 ? "m" : "s") +
                    " '" + wav + "' '" + out + "'"));
    return read_bytes(out);
}

// An ID3v2.4 tag with one TIT2 frame, and a footer if asked.
bytes id3v24(std::string const &title, bool footer, size_t padding = 0)
{
    bytes frame = {'T', 'I', 'T', '2', 0, 0, 0, 0, 0, 0, 3};
    frame.insert(frame.end(), title.begin(), title.end());
    size_t const fsize = frame.size() - 10;
    frame[7] = static_cast<uint8_t>(fsize);
    size_t const body = frame.size() + padding;
    bytes t = {'I',
               'D',
               '3',
               4,
               0,
               uint8_t(footer ? 0x10 : 0),
               0,
               0,
               uint8_t(body >> 7),
               uint8_t(body & 0x7F)};
    t.insert(t.end(), frame.begin(), frame.end());
    t.insert(t.end(), padding, 0);
    if (footer) {
        bytes f(t.begin(), t.begin() + 10);
        f[0] = '3', f[1] = 'D', f[2] = 'I';
        t.insert(t.end(), f.begin(), f.end());
    }
    return t;
}

decoded read_bytes_as_file(std::string const &name, bytes const &b)
{
    std::string const path = temp_path(name);
    write_bytes(path, b);
    return read_file(path);
}

TEST_F(Mp3, StreamBehindTagsPaddingAndJunkDecodesFromItsFirstFrame)
{
    bytes const plain = plain_mp3(2);
    decoded const ref = read_bytes_as_file("ref.mp3", plain);
    ASSERT_TRUE(ref.opened);
    struct variant {
        char const *name;
        bytes before, after;
        char const *title;
    };
    bytes junk(300, 0x55);
    bytes v1(128, 0);
    std::memcpy(v1.data(), "TAGV1 title", 11);
    variant const variants[] = {
        {"v2_padded", id3v24("Front", false, 0), {}, "Title=Front"},
        {"v2_then_zeros",
         [] {
             bytes t = id3v24("Zeros", false);
             t.insert(t.end(), 5000, 0);
             return t;
         }(),
         {},
         "Title=Zeros"},
        {"v2_with_footer", id3v24("Foot", true), {}, "Title=Foot"},
        {"appended_v2_with_footer", {}, id3v24("Tail", true), "Title=Tail"},
        {"appended_v2_before_v1",
         {},
         [&] {
             bytes t = id3v24("Both", true);
             t.insert(t.end(), v1.begin(), v1.end());
             return t;
         }(),
         "Title=Both"},
        {"v1_at_end", {}, v1, "Title=V1 title"},
        {"junk_first", junk, {}, nullptr},
    };
    for (auto const &v : variants) {
        bytes f = v.before;
        f.insert(f.end(), plain.begin(), plain.end());
        f.insert(f.end(), v.after.begin(), v.after.end());
        g_messages.clear();
        decoded const d = read_bytes_as_file(std::string("var_") + v.name + ".mp3", f);
        ASSERT_TRUE(d.opened) << v.name << all_messages();
        if (v.title) {
            EXPECT_TRUE(has_comment(d, v.title)) << v.name;
        }
        EXPECT_EQ(d.data, ref.data) << v.name;
    }
}

// libid3tag gives no string for text frames that are empty, of odd length
// in UTF-16 or without their terminator: such frames give no comment.
TEST_F(Mp3, BrokenTextFramesGiveNoComments)
{
    auto frame = [](char const *id, bytes const &body) {
        bytes f = {uint8_t(id[0]),
                   uint8_t(id[1]),
                   uint8_t(id[2]),
                   uint8_t(id[3]),
                   0,
                   0,
                   0,
                   uint8_t(body.size()),
                   0,
                   0};
        f.insert(f.end(), body.begin(), body.end());
        return f;
    };
    bytes body;
    for (bytes const &f :
         {frame("TIT2", {}), frame("TPE1", {1}), frame("TALB", {1, 0xFF, 0xFE, 'A'}),
          frame("TCON", {1, 0xFE}), frame("COMM", {0, 'e', 'n'}), frame("TRCK", {3, '1', '2'}),
          frame("TLEN", {0, 'x', 'y'})})
        body.insert(body.end(), f.begin(), f.end());
    bytes tag = {
        'I', 'D', '3', 4, 0, 0, 0, 0, uint8_t(body.size() >> 7), uint8_t(body.size() & 0x7F)};
    tag.insert(tag.end(), body.begin(), body.end());
    bytes const plain = plain_mp3(1);
    tag.insert(tag.end(), plain.begin(), plain.end());
    decoded const d = read_bytes_as_file("broken_frames.mp3", tag);
    ASSERT_TRUE(d.opened) << all_messages();
    for (auto const &c : d.comments)
        EXPECT_TRUE(c == "Tracknumber=12") << c;
    EXPECT_GT(d.data.size(), 1000u);
}

TEST_F(Mp3, FromMemoryTheStreamIsReadWithoutTagsSearch)
{
    bytes f = id3v24("Mem", false);
    bytes const plain = plain_mp3(1);
    f.insert(f.end(), plain.begin(), plain.end());
    decoded const ref = read_bytes_as_file("mem_ref.mp3", plain);
    zef_format_t *ft = zef_open_mem_read(f.data(), f.size(), nullptr, nullptr, "mp3");
    ASSERT_NE(ft, nullptr) << all_messages();
    samples got(ref.data.size() + 5000);
    size_t total = 0;
    for (size_t n; (n = zef_read(ft, got.data() + total, 777)) != 0 && total + 777 <= got.size();)
        total += n;
    zef_close(ft);
    got.resize(total);
    EXPECT_EQ(got, ref.data);
}

TEST_F(Mp3, AFrameWithOtherChannelsIsFittedToTheStream)
{
    bytes const st = plain_mp3(2, 0.2), mono = plain_mp3(1, 0.2);
    decoded const st_ref = read_bytes_as_file("st_ref.mp3", st);
    decoded const mono_ref = read_bytes_as_file("mono_ref.mp3", mono);
    // Stereo, then mono: the mono frames go to both channels.
    bytes f = st;
    f.insert(f.end(), mono.begin(), mono.end());
    decoded const d = read_bytes_as_file("st_then_mono.mp3", f);
    ASSERT_EQ(d.signal.channels, 2u);
    size_t const st_frames = st_ref.data.size() / 2;
    ASSERT_GT(d.data.size() / 2, st_frames + 1000);
    for (size_t i = st_frames + 1152; i < d.data.size() / 2; ++i)
        ASSERT_EQ(d.data[2 * i], d.data[2 * i + 1]) << i;
    // Mono, then stereo: the stereo frames are averaged.
    bytes g = mono;
    g.insert(g.end(), st.begin(), st.end());
    decoded const e = read_bytes_as_file("mono_then_st.mp3", g);
    ASSERT_EQ(e.signal.channels, 1u);
    EXPECT_GT(e.data.size(), mono_ref.data.size() + 1000);
}

TEST_F(Mp3, OnlyATagIsNoValidFrame)
{
    for (bytes const &f : {id3v24("Alone", false), id3v24("Alone", true, 3000), bytes(128, 0)}) {
        std::string const path = temp_path("alone.mp3");
        write_bytes(path, f);
        g_messages.clear();
        EXPECT_EQ(zef_open_read(path.c_str(), nullptr, nullptr, "mp3"), nullptr);
        EXPECT_TRUE(has_message("1 formats: can't open input file `" + path +
                                "': No valid MP3 frame found"))
            << all_messages();
    }
}

TEST_F(Mp3, EveryTruncationAndGarbageEndsCleanly)
{
    bytes const plain = plain_mp3(2, 0.2, "-V 3");
    bytes tagged = id3v24("Cut", true);
    tagged.insert(tagged.end(), plain.begin(), plain.end());
    for (size_t cut = 0; cut <= tagged.size(); cut += (cut < 300 ? 7 : 263)) {
        bytes const f(tagged.begin(), tagged.begin() + long(cut));
        std::string const path = temp_path("cut.mp3");
        write_bytes(path, f);
        decoded const d = read_file(path, 97);
        if (d.opened) {
            EXPECT_LE(d.data.size(), 2 * 1152 * (plain.size() / 100 + 2)) << cut;
        }
    }
    // Noise: either no frame is found or whatever decodes ends.
    bytes noise(20000);
    uint32_t x = 12345;
    for (auto &b : noise)
        b = static_cast<uint8_t>((x = x * 1664525 + 1013904223) >> 24);
    write_bytes(temp_path("noise.mp3"), noise);
    read_file(temp_path("noise.mp3"));
    // A huge ID3v2 size in a small file is skipped, not allocated.
    bytes huge = {'I', 'D', '3', 3, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F};
    huge.insert(huge.end(), plain.begin(), plain.end());
    write_bytes(temp_path("huge.mp3"), huge);
    read_file(temp_path("huge.mp3"));
}

// A LAME file cut short: its tag frame announces more than is there; what
// is there starts in its place (the delay left out) and matches mpg123.
TEST_F(Mp3, TruncatedLameFileStartsInPlaceAndEndsWhereTheDataEnds)
{
    std::string const wav = make_wav("trunc_in.wav", 2.0);
    for (char const *mode : {"-b 128", "-V 4"}) {
        std::string const full = temp_path("trunc_full.mp3"), cut = temp_path("trunc_cut.mp3");
        ASSERT_TRUE(run(std::string("lame --quiet ") + mode + " '" + wav + "' '" + full + "'"));
        bytes const b = read_bytes(full);
        write_bytes(cut, bytes(b.begin(), b.begin() + long(b.size() / 2)));
        decoded const whole = read_file(full), ours = read_file(cut);
        ASSERT_TRUE(ours.opened) << mode << all_messages();
        EXPECT_EQ(whole.data.size(), 44100u * 2 * 2) << mode;
        EXPECT_EQ(ours.signal.length, whole.signal.length) << mode << " (from the tag frame)";
        EXPECT_LT(ours.data.size(), whole.data.size() * 6 / 10) << mode;
        EXPECT_GT(ours.data.size(), whole.data.size() * 4 / 10) << mode;
        samples const theirs = mpg123_gapless(cut);
        match const m = compare_at(to16(ours.data), theirs, 2, 0);
        EXPECT_LE(m.max_lsb, 1.0) << mode;
        EXPECT_GT(m.overlap, ours.data.size() / 2 - 1152) << mode;
        // The samples before the cut are those of the whole file.
        for (size_t i = 0; i + 2 * 1152 < ours.data.size(); ++i)
            ASSERT_EQ(ours.data[i], whole.data[i]) << mode << " sample " << i;
    }
}

// A lame file without its tag frame, or an Info frame without the LAME
// extension: no trimming, and the Info frame is still not played.
TEST_F(Mp3, InfoFrameWithoutLameExtensionIsLeftOutButNothingTrimmed)
{
    std::string const wav = make_wav("nolame_in.wav", 1.0);
    std::string const full = temp_path("nolame_full.mp3");
    ASSERT_TRUE(run("lame --quiet -b 128 '" + wav + "' '" + full + "'"));
    bytes b = read_bytes(full);
    size_t const at = std::string(b.begin(), b.end()).find("LAME3");
    ASSERT_NE(at, std::string::npos);
    std::memcpy(&b[at], "XXXX", 4); // an encoder we do not know the tag of
    std::string const plain = temp_path("nolame.mp3");
    write_bytes(plain, b);
    decoded const ours = read_file(plain);
    samples const untrimmed = mpg123_decode(full);
    EXPECT_EQ(ours.data.size(), untrimmed.size());
    EXPECT_EQ(ours.signal.length, untrimmed.size());
    match const m = compare_at(to16(ours.data), untrimmed, 2, 0);
    EXPECT_LE(m.max_lsb, 1.0);
    EXPECT_GT(snr_db(to16(ours.data), untrimmed, 2, 0), 80);
}

TEST_F(Mp3, Mp2RefusesVariableBitrate)
{
    write_opts o;
    o.compression = -2;
    std::string const path = temp_path("vbr.mp2");
    EXPECT_EQ(open_write(path, o, 1000), nullptr);
    EXPECT_TRUE(has_message("1 formats: can't open output file `" + path +
                            "': Variable bitrate encoding not supported for MP2 audio"))
        << all_messages();
}

TEST_F(Mp3, MoreThanTwoChannelsAreRefused)
{
    write_opts o;
    o.chans = 3;
    for (char const *name : {"three.mp3", "three.mp2"}) {
        g_messages.clear();
        std::string const path = temp_path(name);
        EXPECT_EQ(open_write(path, o, 1000), nullptr);
        EXPECT_EQ(all_messages(), "1 formats: can't open output file `" + path +
                                      "': Unsupported number of channels\n");
    }
}

TEST_F(Mp3, Mp2FileHoldsLayerTwoFrames)
{
    std::string const path = temp_path("layer.mp2");
    ASSERT_TRUE(write_file(path, tones(10000, 2), write_opts{}));
    bytes const b = read_bytes(path);
    ASSERT_GE(b.size(), 4u);
    EXPECT_EQ(b[0], 0xFF);
    EXPECT_EQ((b[1] >> 1) & 3, 2) << "layer II";
}

TEST_F(Mp3, OutputRateIsOneMpegCanEncode)
{
    write_opts o;
    o.rate = 44000;
    zef_format_t *ft = open_write(temp_path("rate.mp3"), o, 0);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.rate, 44100);
    zef_close(ft);
}

} // namespace

#endif
