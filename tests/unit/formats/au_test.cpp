// AU / SND: round trips of every encoding we write, both byte orders, files
// of libsndfile (PCM, u-law, A-law read to libsndfile's samples; G.721 and
// G.723 to spandsp's decoding of their codes), the annotation as comments,
// header sizes and bad headers.
#include "support/ffmpeg.h"
#include "support/messages.h"
#include "support/tmpdir.h"
#include "zfi.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <spandsp.h>
}

namespace {

using namespace test_support;

using samples = std::vector<zef_sample_t>;
using bytes = std::vector<uint8_t>;

// Reads four bytes most significant first. Nothing checks the range, so at + 4 must not exceed
// b.size(). Each byte is widened to uint32_t before its shift; a plain uint8_t would become a
// signed int, and a byte of 0x80 or more shifted by 24 would run into the sign bit.
uint32_t be32(bytes const &b, size_t at)
{
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
// Mirror of be32 for files in the other byte order, with the same precondition on at. The bytes 40
// 1F 00 00 give 8000.
uint32_t le32(bytes const &b, size_t at)
{
    return uint32_t{b[at + 3]} << 24 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 1]} << 8 | b[at];
}

class Au : public test_support::MessageFixture {};

// Interleaved sines at a rate of 8000, with channel c at 300 + 150 * c Hz, so that swapped or
// merged channels show up as wrong samples. The result holds frames * chans values. amp has to
// stay at or below 1, or the product no longer fits the sample type.
samples test_signal(size_t frames, unsigned chans, double amp = 0.8)
{
    samples s(frames * chans);
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < chans; ++c)
            s[i * chans + c] = static_cast<zef_sample_t>(
                amp * 2147483647.0 *
                std::sin(2 * M_PI * (300.0 + 150 * c) * static_cast<double>(i) / 8000));
    return s;
}

// The defaults describe a big-endian 16-bit mono file whose length is known before writing. The
// comments pointer is only borrowed: au_write does not free it, so the caller keeps it alive
// during the call and deletes it afterwards.
struct write_opts {
    zef_encoding_t encoding = ZEF_ENCODING_SIGNED;
    unsigned bits = 16;
    unsigned chans = 1;
    bool little = false;
    bool announce_length = true;
    zef_comments_t comments = nullptr;
};

bool au_write(std::string const &path, samples const &in, write_opts const &o)
{
    zef_signalinfo_t sig{};
    sig.rate = 8000;
    sig.channels = o.chans;
    sig.precision = 32;
    // Lengths count samples over all channels, not frames: 777 stereo frames announce 1554. Zero
    // leaves the length unknown, which makes the header depend on a later rewrite.
    sig.length = o.announce_length ? in.size() : 0;
    zef_encodinginfo_t enc{};
    // Has to run before the three fields below are set, since it fills in the same struct.
    zef_init_encodinginfo(&enc);
    enc.encoding = o.encoding;
    enc.bits_per_sample = o.bits;
    // Opposite is relative to the format's own big-endian order, so true gives the little-endian
    // file with the DEC magic.
    enc.opposite_endian = o.little;
    zef_oob_t oob{};
    oob.comments = o.comments;
    zef_format_t *ft = zef_open_write(path.c_str(), &sig, &enc, "au", &oob, nullptr);
    if (!ft)
        return false;
    bool const ok = zef_write(ft, in.data(), in.size()) == in.size();
    // The close stands on the left of && so that it runs even after a short write; the other way
    // round, a failed write would skip it and leave the handle open.
    return zef_close(ft) == ZEF_SUCCESS && ok;
}

// Everything a test wants to know after the file is closed. When opened is false the other members
// keep their defaults, so tests check it before looking at the rest.
struct read_result {
    bool opened = false;
    samples data;
    zef_signalinfo_t signal{};
    zef_encodinginfo_t encoding{};
    std::vector<std::string> comments;
    uint64_t clips = 0;
    int seek_result = 0;
};

read_result au_read(std::string const &path)
{
    read_result r;
    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, nullptr);
    if (!ft)
        return r;
    r.opened = true;
    r.signal = ft->signal;
    r.encoding = ft->encoding;
    // The strings are copied because they belong to the handle, which is closed before this
    // function returns.
    for (size_t i = 0; i < zef_num_comments(ft->oob.comments); ++i)
        r.comments.push_back(ft->oob.comments[i]);
    samples buf(1000);
    // Reads until a call returns 0. The last block may be short, so only the n samples just
    // delivered are appended, not the whole buffer.
    for (size_t n; (n = zef_read(ft, buf.data(), buf.size())) != 0;)
        r.data.insert(r.data.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    // Taken after the last read, because clips are counted while samples are being decoded.
    r.clips = ft->clips;
    // Tried only after all data has been read, so it cannot disturb the samples. The result is
    // stored rather than checked, since failure is the expected answer for G.72x.
    r.seek_result = zef_seek(ft, 0, ZEF_SEEK_SET);
    zef_close(ft);
    return r;
}

samples sndfile_read_int(std::string const &path)
{
    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    // EXPECT rather than ASSERT: the fatal macros return without a value and do not compile in a
    // function that returns one. Hence the separate test for null, which hands back an empty
    // vector.
    EXPECT_NE(sf, nullptr) << sf_strerror(nullptr) << " " << path;
    if (!sf)
        return {};
    samples s(static_cast<size_t>(info.frames * info.channels));
    // sf_read_int counts single items, not frames, and may deliver fewer than the header promised;
    // the vector shrinks to what really came. Narrower integer formats arrive scaled to the full
    // int range, which makes them comparable with our samples.
    s.resize(static_cast<size_t>(sf_read_int(sf, s.data(), static_cast<sf_count_t>(s.size()))));
    sf_close(sf);
    return s;
}

// Returns void so that ASSERT can be used. A fatal failure leaves only this helper, not the test
// that called it, so the calling test still goes on to read the path.
void sndfile_write(std::string const &path, int format, samples const &in, int chans)
{
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = chans;
    info.format = format;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(sf_write_int(sf, in.data(), static_cast<sf_count_t>(in.size())),
              static_cast<sf_count_t>(in.size()));
    sf_close(sf);
}

// ---- Round trips ------------------------------------------------------------------

struct enc_case {
    char const *name;
    zef_encoding_t encoding;
    unsigned bits;
    // The number expected in the encoding field at offset 12 of the header.
    uint32_t code;
};

enc_case const enc_cases[] = {
    {"ulaw", ZEF_ENCODING_ULAW, 8, 1},   {"alaw", ZEF_ENCODING_ALAW, 8, 27},
    {"s8", ZEF_ENCODING_SIGNED, 8, 2},   {"s16", ZEF_ENCODING_SIGNED, 16, 3},
    {"s24", ZEF_ENCODING_SIGNED, 24, 4}, {"s32", ZEF_ENCODING_SIGNED, 32, 5},
    {"f32", ZEF_ENCODING_FLOAT, 32, 6},  {"f64", ZEF_ENCODING_FLOAT, 64, 7},
};

// Each parameter pairs an encoding with a byte order, true meaning little-endian; eight encodings
// make 16 tests.
class AuRoundTrip : public Au, public testing::WithParamInterface<std::tuple<enc_case, bool>> {};

TEST_P(AuRoundTrip, HeaderSamplesAndLibsndfileAgree)
{
    enc_case const &c = std::get<0>(GetParam());
    bool const little = std::get<1>(GetParam()); // a plain variable: lambdas capture it
    std::string const path = temp_path(std::string("rt_") + c.name + (little ? "_le" : "") + ".au");
    write_opts o;
    o.encoding = c.encoding;
    o.bits = c.bits;
    o.chans = 2;
    o.little = little;
    samples const in = test_signal(777, 2);
    ASSERT_TRUE(au_write(path, in, o)) << all_messages();
    bytes const b = read_bytes(path);
    auto const field = [&](size_t at) { return little ? le32(b, at) : be32(b, at); };
    // The explicit length of 4 is needed because the DEC magic begins with a NUL, which would
    // otherwise end the string at once.
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), little ? std::string("\0ds.", 4) : ".snd");
    // 24 bytes of fixed fields plus 4 bytes of annotation, which are written even when there are
    // no comments.
    EXPECT_EQ(field(4), 28u);
    // Size in bytes over both channels: for s16, 1554 samples * 16 / 8 = 3108, and with the header
    // the file has 3136 bytes.
    EXPECT_EQ(field(8), in.size() * c.bits / 8);
    EXPECT_EQ(field(12), c.code);
    EXPECT_EQ(field(16), 8000u);
    EXPECT_EQ(field(20), 2u);
    EXPECT_EQ(b.size(), 28 + in.size() * c.bits / 8);

    read_result const r = au_read(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.encoding.encoding, c.encoding);
    EXPECT_EQ(r.encoding.bits_per_sample, c.bits);
    EXPECT_EQ(r.signal.length, in.size());
    ASSERT_EQ(r.data.size(), in.size());
    EXPECT_TRUE(r.comments.empty());
    // What we read back is what the raw codec makes of the same values.
    for (size_t i = 0; i < in.size(); ++i) {
        uint64_t clips = 0;
        zef_sample_t want = in[i];
        switch (c.encoding) {
        case ZEF_ENCODING_ULAW:
            // Rounds to 14 bits by adding half a step before the shift, then adds 8192 to turn the
            // signed value into a table index. An input of 1 << 18 becomes 1 and selects entry
            // 8193. The addition cannot overflow because the signal peaks at 0.8 of full scale.
            want = zfi::from_s16(
                zfi_ulaw2linear16[zfi_14linear2ulaw[((in[i] + (1 << 17)) >> 18) + 8192]]);
            break;
        case ZEF_ENCODING_ALAW:
            // The same with 13 bits: half a step is 1 << 18 and the index offset 4096, so an input
            // of 1 << 19 selects entry 4097.
            want = zfi::from_s16(
                zfi_alaw2linear16[zfi_13linear2alaw[((in[i] + (1 << 18)) >> 19) + 4096]]);
            break;
        case ZEF_ENCODING_FLOAT:
            // A 32-bit float has 24 significant bits, so large samples lose their lowest bits on
            // the way; the expected value has to make the same trip.
            want = c.bits == 32 ? zfi::from_f32(zfi::to_f32(in[i], clips), clips)
                                : zfi::from_f64(zfi::to_f64(in[i]), clips);
            break;
        default:
            // For 32 bits none of these conditions holds and want stays in[i]: such samples must
            // come back unchanged.
            if (c.bits == 8)
                want = zfi::from_s8(zfi::to_s8(in[i], clips));
            if (c.bits == 16)
                want = zfi::from_s16(zfi::to_s16(in[i], clips));
            if (c.bits == 24)
                want = zfi::from_s24(static_cast<uint32_t>(zfi::to_s24(in[i], clips)));
            break;
        }
        ASSERT_EQ(r.data[i], want) << "sample " << i;
    }
    if (!little && c.encoding != ZEF_ENCODING_FLOAT) { // libsndfile knows ".snd", not "\0ds."
        samples const theirs = sndfile_read_int(path);
        ASSERT_EQ(theirs, r.data);
    }
}

INSTANTIATE_TEST_SUITE_P(Encodings, AuRoundTrip,
                         testing::Combine(testing::ValuesIn(enc_cases), testing::Bool()),
                         [](auto const &case_info) {
                             // Yields names such as ulaw_be and s16_le. GoogleTest requires them
                             // to be unique within the suite and made of letters, digits and
                             // underscores.
                             return std::string(std::get<0>(case_info.param).name) +
                                    (std::get<1>(case_info.param) ? "_le" : "_be");
                         });

// ---- libsndfile's files, G.72x included ---------------------------------------------

struct sf_case {
    char const *name;
    int format;
    int chans;
    // Peak as a fraction of full scale. The G.72x cases use 0.5 instead of 0.8, and the test
    // expects no clipping in any case.
    double amp;
};

sf_case const sf_cases[] = {
    {"s8", SF_FORMAT_AU | SF_FORMAT_PCM_S8, 2, 0.8},
    {"s16", SF_FORMAT_AU | SF_FORMAT_PCM_16, 2, 0.8},
    {"s16_le", SF_FORMAT_AU | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, 2, 0.8},
    {"s24", SF_FORMAT_AU | SF_FORMAT_PCM_24, 1, 0.8},
    {"s32_le", SF_FORMAT_AU | SF_FORMAT_PCM_32 | SF_ENDIAN_LITTLE, 1, 0.8},
    {"ulaw", SF_FORMAT_AU | SF_FORMAT_ULAW, 1, 0.8},
    {"alaw", SF_FORMAT_AU | SF_FORMAT_ALAW, 2, 0.8},
    {"g721", SF_FORMAT_AU | SF_FORMAT_G721_32, 1, 0.5},
    {"g723_24", SF_FORMAT_AU | SF_FORMAT_G723_24, 1, 0.5},
    {"g723_40", SF_FORMAT_AU | SF_FORMAT_G723_40, 1, 0.5},
};

class AuFromSndfile : public Au, public testing::WithParamInterface<sf_case> {};

TEST_P(AuFromSndfile, SameSamplesAsLibsndfileDecodes)
{
    sf_case const &c = GetParam();
    std::string const path = temp_path(std::string("sf_") + c.name + ".au");
    sndfile_write(path, c.format, test_signal(4000, unsigned(c.chans), c.amp), c.chans);
    samples const theirs = sndfile_read_int(path);
    read_result const r = au_read(path);
    ASSERT_TRUE(r.opened) << all_messages();
    // Guards the indexing in both branches below. For G.72x this sample count is all that is
    // compared with libsndfile.
    ASSERT_EQ(r.data.size(), theirs.size());
    EXPECT_EQ(r.clips, 0u);
    bool const g72x =
        r.encoding.encoding == ZEF_ENCODING_G721 || r.encoding.encoding == ZEF_ENCODING_G723;
    if (g72x) {
        // libsndfile's G.72x coder strays from the recommendation's
        // arithmetic (so does ffmpeg's, differently); spandsp's follows it.
        bytes const file = read_bytes(path);
        // The header size field is also the offset of the first code. Reading it big-endian is
        // right here because no G.72x case sets the little-endian flag.
        size_t const hdr = be32(file, 4);
        int const bits = int(r.encoding.bits_per_sample);
        // The bit rate selects the codec variant: 3, 4 or 5 bits at 8000 samples a second are
        // 24000, 32000 or 40000. Passing null makes spandsp allocate the state, which g726_free
        // releases.
        g726_state_t *g = g726_init(nullptr, bits * 8000, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
        // An upper bound on the decoded samples: it counts the header bytes as codes too and adds
        // 8 spare entries. At 4 bits this is two entries for every byte of the file, plus 8.
        std::vector<int16_t> ref(file.size() * 8 / size_t(bits) + 8);
        int const n = g726_decode(g, ref.data(), file.data() + hdr, int(file.size() - hdr));
        g726_free(g);
        // spandsp may decode more samples than we return, but not fewer, or the loop would compare
        // against entries it never filled.
        ASSERT_GE(size_t(n), r.data.size());
        for (size_t i = 0; i < r.data.size(); ++i)
            ASSERT_EQ(r.data[i], zfi::from_s16(ref[i])) << "sample " << i;
    } else {
        for (size_t i = 0; i < theirs.size(); ++i)
            ASSERT_EQ(r.data[i], theirs[i]) << "sample " << i;
    }
    EXPECT_EQ(r.seek_result, g72x ? ZEF_EOF : ZEF_SUCCESS); // G.72x data is not seekable
}

INSTANTIATE_TEST_SUITE_P(Subtypes, AuFromSndfile, testing::ValuesIn(sf_cases),
                         [](auto const &case_info) { return std::string(case_info.param.name); });

TEST_F(Au, FfmpegFilesAndOursAgreeBothWays)
{
    struct {
        char const *codec;
        zef_encoding_t encoding;
        unsigned bits;
        // Measured in steps of the 32-bit sample, so 1 is the smallest possible difference and 0
        // demands equality.
        double tolerance; // ffmpeg rounds float to integer, we truncate
    } const cases[] = {
        {"pcm_s8", ZEF_ENCODING_SIGNED, 8, 0},     {"pcm_s16be", ZEF_ENCODING_SIGNED, 16, 0},
        {"pcm_s24be", ZEF_ENCODING_SIGNED, 24, 0}, {"pcm_s32be", ZEF_ENCODING_SIGNED, 32, 0},
        {"pcm_mulaw", ZEF_ENCODING_ULAW, 8, 0},    {"pcm_alaw", ZEF_ENCODING_ALAW, 8, 0},
        {"pcm_f32be", ZEF_ENCODING_FLOAT, 32, 1},  {"pcm_f64be", ZEF_ENCODING_FLOAT, 64, 1},
    };
    for (auto const &c : cases) {
        std::string const theirs = temp_path(std::string("ff_") + c.codec + ".au");
        // The bar separates the expressions of the two channels. 0.3 seconds at 8000 make 2400
        // frames, or 4800 samples. The single quotes protect the bar and parentheses from the
        // shell, so the path must not contain a single quote itself.
        std::string const cmd =
            "ffmpeg -nostdin -v error -y -f lavfi -i 'aevalsrc=0.7*sin(2*PI*440*t)|0.4*sin(2*PI*"
            "1234*t):s=8000:d=0.3' -c:a " +
            std::string(c.codec) + " '" + theirs + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        samples const want = ffmpeg_decode(theirs);
        read_result const r = au_read(theirs);
        ASSERT_TRUE(r.opened) << c.codec << "\n" << all_messages();
        EXPECT_EQ(r.signal.channels, 2u);
        ASSERT_EQ(r.data.size(), want.size()) << c.codec;
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(double(r.data[i]), double(want[i]), c.tolerance) << c.codec << " " << i;

        write_opts o;
        o.encoding = c.encoding;
        o.bits = c.bits;
        o.chans = 2;
        std::string const ours = temp_path(std::string("ours_") + c.codec + ".au");
        // The opposite direction: both readers decode our file and are compared with each other,
        // not with the input, because the narrower encodings do not preserve it.
        ASSERT_TRUE(au_write(ours, test_signal(2400, 2), o));
        read_result const back = au_read(ours);
        samples const seen = ffmpeg_decode(ours);
        ASSERT_EQ(seen.size(), back.data.size()) << c.codec;
        for (size_t i = 0; i < seen.size(); ++i)
            ASSERT_NEAR(double(back.data[i]), double(seen[i]), c.tolerance) << c.codec << " " << i;
    }
}

// ---- Hand-built headers ------------------------------------------------------------

bytes au_header(uint32_t hdr_size, uint32_t data_size, uint32_t code, uint32_t rate, uint32_t chans,
                std::string const &info = "", char const *magic = ".snd")
{
    bytes b(magic, magic + 4);
    // Sends each field out from its top byte down, the cast keeping the low eight bits: 8000
    // becomes 00 00 1F 40. The shift count s must be signed, or s >= 0 would never end the loop.
    for (uint32_t v : {hdr_size, data_size, code, rate, chans})
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<uint8_t>(v >> s));
    b.insert(b.end(), info.begin(), info.end());
    return b;
}

TEST_F(Au, AnnotationBecomesCommentsSplitAtLineFeeds)
{
    // The NUL is added as a single character because inside a literal it would cut off the rest.
    // The text has 16 + 1 + 4 = 21 bytes, which makes a header of 45, not a multiple of four. What
    // follows the NUL must not turn up as a comment.
    std::string const info = std::string("Title=x\nArtist=y") + '\0' + "junk";
    bytes b = au_header(static_cast<uint32_t>(24 + info.size()), 4, 3, 8000, 1, info);
    b.insert(b.end(), {0, 1, 0, 2});
    std::string const path = temp_path("annotated.au");
    write_bytes(path, b);
    read_result const r = au_read(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.comments, (std::vector<std::string>{"Title=x", "Artist=y"}));
    // The 16-bit values 1 and 2 land in the upper half of the 32-bit sample.
    EXPECT_EQ(r.data, (samples{1 << 16, 2 << 16}));
}

TEST_F(Au, CommentsAreWrittenPaddedToFourBytes)
{
    struct {
        char const *comment;
        // 24 plus the comment and its NUL, rounded up to a multiple of four: "abc" takes 4 bytes,
        // "abcd" needs 5 and takes 8, and the 18 characters of the last take 20.
        uint32_t header;
    } const cases[] = {{"abc", 28}, {"abcd", 32}, {"Title=a longer one", 44}};
    for (auto const &c : cases) {
        zef_comments_t comments = nullptr;
        zef_append_comment(&comments, c.comment);
        write_opts o;
        o.comments = comments;
        std::string const path = temp_path("comment.au");
        ASSERT_TRUE(au_write(path, test_signal(10, 1), o));
        // The list may go only now, since the writer used it through o.comments.
        zef_delete_comments(&comments);
        bytes const b = read_bytes(path);
        EXPECT_EQ(be32(b, 4), c.header) << c.comment;
        // Built from a bare pointer, the string ends at the first NUL, so this also checks that
        // the comment is terminated, even for "abcd", whose length is already a multiple of four.
        EXPECT_EQ(std::string(reinterpret_cast<char const *>(b.data()) + 24), c.comment);
        read_result const r = au_read(path);
        EXPECT_EQ(r.comments, std::vector<std::string>{c.comment});
        EXPECT_EQ(r.data.size(), 10u);
    }
}

TEST_F(Au, HeaderIsRewrittenWhenTheLengthWasNotKnown)
{
    write_opts o;
    o.announce_length = false;
    std::string const path = temp_path("rewrite.au");
    ASSERT_TRUE(au_write(path, test_signal(100, 1), o));
    // 100 mono samples of 2 bytes each. The writer was not told the length, so the right value can
    // only have been put in once the samples were counted.
    EXPECT_EQ(be32(read_bytes(path), 8), 200u);
}

TEST_F(Au, UnknownDataSizeTakesTheLengthFromTheFile)
{
    // All ones in the size field means the size is unknown. The 40 zero bytes appended next are 20
    // samples of 16 bits, that is 10 stereo frames.
    bytes b = au_header(28, 0xFFFFFFFF, 3, 8000, 2, std::string(4, '\0'));
    b.resize(b.size() + 40);
    std::string const path = temp_path("unknown_size.au");
    write_bytes(path, b);
    read_result const r = au_read(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.length, 20u);
    EXPECT_EQ(r.data.size(), 20u);
}

TEST_F(Au, ShortHeaderSizesWarnOrFail)
{
    for (uint32_t size : {23u, 24u, 27u}) {
        // Drops the messages of the previous round, which could otherwise satisfy the checks of
        // this one.
        g_messages.clear();
        // The annotation is cut to fit the claimed size: none for 23 and 24, three bytes for 27.
        // The condition keeps the unsigned 23 - 24 from wrapping round to a huge length.
        bytes b = au_header(size, 4, 3, 8000, 1, std::string(size > 24 ? size - 24 : 0, '\0'));
        b.insert(b.end(), {0, 1, 0, 2});
        std::string const path = temp_path("small_header.au");
        write_bytes(path, b);
        read_result const r = au_read(path);
        std::string const text = "header size " + std::to_string(size) + " is too small";
        // Below 24 the fixed fields themselves do not fit and the file is refused. From 24 to 27
        // only the minimum annotation is short, so a warning is enough and both samples must still
        // be read.
        if (size < 24) {
            EXPECT_FALSE(r.opened);
            EXPECT_TRUE(has_message("1 formats: can't open input file `" + path + "': " + text))
                << all_messages();
        } else {
            EXPECT_TRUE(r.opened);
            EXPECT_TRUE(has_message("2 au: " + text)) << all_messages();
            EXPECT_EQ(r.data.size(), 2u);
        }
    }
}

TEST_F(Au, BadHeadersAreRefusedWithTheirReason)
{
    struct {
        char const *name;
        bytes file;
        char const *message;
    } const cases[] = {
        {"magic", bytes{'.', 's', 'n', 'x', 0, 0, 0, 28}, "au: can't find Sun/NeXT/DEC identifier"},
        {"g722", au_header(28, 4, 24, 8000, 1, std::string(4, '\0')),
         "unsupported encoding `G.722 ADPCM' (0x18)"},
        {"code40", au_header(28, 4, 40, 8000, 1, std::string(4, '\0')),
         "unsupported encoding `Unknown' (0x28)"},
        {"truncated", bytes{'.', 's', 'n', 'd', 0, 0, 0, 28, 0, 0}, "premature EOF"},
        {"channels", au_header(28, 4, 3, 8000, 0x80000000, std::string(4, '\0')),
         "channel count 2147483648 is too large"},
        // A header size far beyond the file: read in pieces, it fails at the
        // end of the file, with no allocation of that size.
        {"huge_header", au_header(0xFFFFFF00, 4, 3, 8000, 1, std::string(100, 'a')),
         "premature EOF"},
    };
    for (auto const &c : cases) {
        g_messages.clear();
        std::string const path = temp_path(std::string("bad_") + c.name + ".au");
        write_bytes(path, c.file);
        EXPECT_FALSE(au_read(path).opened) << c.name;
        EXPECT_TRUE(has_message("can't open input file `" + path + "': " + c.message))
            << c.name << "\n"
            << all_messages();
    }
}

TEST_F(Au, ByteSwappedMagicsSelectTheirOrder)
{
    struct {
        // Room for four characters and the NUL of the plain literals. The DEC magics contain a NUL
        // of their own and are spelled out character by character; only the first four are used.
        char const magic[5];
        bool big;
        char const *report;
    } const cases[] = {
        {".snd", true, "found big-endian `.snd' identifier"},
        {"dns.", false, "found little-endian `.snd' identifier"},
        {{0, 'd', 's', '.', 0}, false, "found little-endian `\\0ds.' (for DEC) identifier"},
        {{'.', 's', 'd', 0, 0}, true, "found big-endian `\\0ds.' identifier"},
    };
    for (auto const &c : cases) {
        g_messages.clear();
        bytes b(c.magic, c.magic + 4);
        for (uint32_t v : {28u, 4u, 3u, 8000u, 1u})
            for (int s = 0; s < 4; ++s)
                b.push_back(static_cast<uint8_t>(c.big ? v >> (24 - 8 * s) : v >> (8 * s)));
        b.insert(b.end(), 4, 0);
        // The samples 0x1234 and 1 in the file's order. Neither reads the same with its bytes
        // swapped, so a wrong choice of order changes the data.
        bytes const data = c.big ? bytes{0x12, 0x34, 0x00, 0x01} : bytes{0x34, 0x12, 0x01, 0x00};
        b.insert(b.end(), data.begin(), data.end());
        std::string const path = temp_path("magic.au");
        write_bytes(path, b);
        read_result const r = au_read(path);
        ASSERT_TRUE(r.opened) << all_messages();
        EXPECT_TRUE(has_message(c.report)) << all_messages();
        EXPECT_EQ(r.data, (samples{0x1234 << 16, 1 << 16}));
    }
}

TEST_F(Au, G72xFilesOfSpandspCodesDecodeToTheSignal)
{
    struct {
        uint32_t code;
        int bits;
        // Lowest acceptable signal-to-noise ratio in dB; it rises with the number of bits per
        // code.
        double min_snr;
    } const cases[] = {{25, 3, 8}, {23, 4, 15}, {26, 5, 20}};
    std::vector<int16_t> pcm(8000);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440 * double(i) / 8000) +
                                      4000 * std::sin(2 * M_PI * 1300 * double(i) / 8000));
    for (auto const &c : cases) {
        g726_state_t *g =
            g726_init(nullptr, c.bits * 8000, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
        // One byte per sample is more than enough, as a code has at most 5 bits. The encoder
        // returns the bytes it used, and the buffer shrinks to that: 8000 codes of 3 bits fill
        // 3000 bytes.
        bytes codes(pcm.size());
        codes.resize(size_t(g726_encode(g, codes.data(), pcm.data(), int(pcm.size()))));
        g726_free(g);
        bytes file = au_header(32, uint32_t(codes.size()), c.code, 8000, 1, std::string(8, '\0'));
        file.insert(file.end(), codes.begin(), codes.end());
        std::string const path = temp_path("spandsp_" + std::to_string(c.bits) + ".au");
        write_bytes(path, file);
        read_result const r = au_read(path);
        ASSERT_TRUE(r.opened) << all_messages();
        EXPECT_EQ(r.encoding.bits_per_sample, unsigned(c.bits));
        ASSERT_EQ(r.data.size(), pcm.size());
        double err = 0, sig = 0;
        for (size_t i = 0; i < pcm.size(); ++i) {
            // Brings the 16-bit input to the 32-bit scale of the decoded samples.
            double const want = double(pcm[i]) * 65536;
            err += (r.data[i] - want) * (r.data[i] - want);
            sig += want * want;
        }
        // Ratio of signal power to error power in dB: a limit of 20 allows the error a hundredth
        // of the signal's power.
        EXPECT_GT(10 * std::log10(sig / err), c.min_snr) << c.bits;
    }
}

TEST_F(Au, G72xOutputBeyondSixteenBitsIsClippedAndCounted)
{
    // Random G.721 codes push the reconstruction past 16 bits.
    std::mt19937 rng(5);
    bytes b = au_header(28, 20000, 23, 8000, 1, std::string(4, '\0'));
    for (int i = 0; i < 20000; ++i)
        b.push_back(static_cast<uint8_t>(rng()));
    std::string const path = temp_path("g721_random.au");
    write_bytes(path, b);
    read_result const r = au_read(path);
    ASSERT_TRUE(r.opened);
    // Each byte holds two 4-bit codes, so 20000 bytes give 40000 samples.
    EXPECT_EQ(r.data.size(), 40000u);
    EXPECT_GT(r.clips, 0u);
    for (zef_sample_t s : r.data)
        ASSERT_EQ(s & 0xFFFF, 0);
}

} // namespace
