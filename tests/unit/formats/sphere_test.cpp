// NIST SPHERE: our files read by libsndfile and theirs by us to the same
// samples, the header lines we write (and rewrite at close), and malformed
// headers with their messages.
#include "support/ffmpeg.h"
#include "support/format_io.h"
#include "support/messages.h"

#include <gtest/gtest.h>

namespace {

using namespace test_support;

// Checks the sph handler in both directions against libsndfile, with ffmpeg as a further reader of
// the 16-bit files. Round trips write a generated tone, read it back and compare each sample with
// its quantized source; the opposite direction lets libsndfile write and compares two decodings of
// one file. The remaining tests work on the header text itself: the lines of written files are
// compared literally, and sph_file assembles headers with missing, false or oversized parts for
// read_memory.
class Sphere : public MessageFixture {};

// One form to write; opposite asks for the byte order the writer does not use by default, which
// here means big-endian.
struct sph_case {
    char const *name;
    zef_encoding_t encoding;
    unsigned bits, chans;
    bool opposite;
};

sph_case const sph_cases[] = {
    {"s16_stereo", ZEF_ENCODING_SIGNED, 16, 2, false},
    {"s16_stereo_big", ZEF_ENCODING_SIGNED, 16, 2, true},
    {"s24_mono", ZEF_ENCODING_SIGNED, 24, 1, false},
    {"s32_mono_big", ZEF_ENCODING_SIGNED, 32, 1, true},
    {"s8_stereo", ZEF_ENCODING_SIGNED, 8, 2, false},
    {"ulaw_mono", ZEF_ENCODING_ULAW, 8, 1, false},
};

class SphereRoundTrip : public Sphere, public testing::WithParamInterface<sph_case> {};

TEST_P(SphereRoundTrip, ExactBackAndLibsndfileAgrees)
{
    sph_case const &c = GetParam();
    std::string const path = temp_path(std::string("rt_") + c.name + ".sph");
    // 1003 frames, interleaved, so in.size() is 2006 for stereo; signal.length below counts the
    // same way, over all channels.
    samples const in = tone_signal(1003, c.chans);
    // The length is withheld so that the one read back must come from the count put into the
    // header at close.
    write_options o{.type = "sph",
                    .encoding = c.encoding,
                    .bits = c.bits,
                    .chans = c.chans,
                    .announce_length = false,
                    .opposite_endian = c.opposite};
    ASSERT_TRUE(write_file(path, in, o)) << all_messages();
    read_result const r = read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.channels, c.chans);
    EXPECT_EQ(r.signal.rate, 8000);
    EXPECT_EQ(r.signal.length, in.size());
    ASSERT_EQ(r.data.size(), in.size());
    // Forms narrower than 32 bits lose low bits, so the source is taken through the same reduction
    // before comparing.
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(r.data[i], quantize(in[i], c.encoding, c.bits)) << i;
    // Messages start with their level number; a well-formed file must cause none of level 1 or 2.
    EXPECT_FALSE(has_message("1 ") || has_message("2 ")) << all_messages();

    SF_INFO info{};
    samples const theirs = sndfile_read_int(path, &info);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_NIST);
    ASSERT_EQ(theirs.size(), in.size());
    // libsndfile's integer read scales to the full 32-bit range, as this library does, so no
    // conversion is needed.
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(theirs[i], r.data[i]) << i;
    if (c.bits == 16) { // ffmpeg's nistsphere reader
        samples const ff = ffmpeg_decode(path);
        EXPECT_EQ(ff, r.data);
    }
}

INSTANTIATE_TEST_SUITE_P(Encodings, SphereRoundTrip, testing::ValuesIn(sph_cases),
                         [](auto const &i) { return std::string(i.param.name); });

// A format for libsndfile to write; chans is int because its interface uses int.
struct sf_case {
    char const *name;
    int format, chans;
};
sf_case const theirs_cases[] = {
    {"s16_le", SF_FORMAT_NIST | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, 2},
    {"s16_be", SF_FORMAT_NIST | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, 1},
    {"s24", SF_FORMAT_NIST | SF_FORMAT_PCM_24, 2},
    {"s32", SF_FORMAT_NIST | SF_FORMAT_PCM_32, 1},
    {"s8", SF_FORMAT_NIST | SF_FORMAT_PCM_S8, 1},
    {"ulaw", SF_FORMAT_NIST | SF_FORMAT_ULAW, 1},
};

class SphereFromSndfile : public Sphere, public testing::WithParamInterface<sf_case> {};

TEST_P(SphereFromSndfile, SameSamplesAsLibsndfile)
{
    sf_case const &c = GetParam();
    std::string const path = temp_path(std::string("sf_") + c.name + ".sph");
    sndfile_write(path, c.format, tone_signal(2345, unsigned(c.chans)), c.chans);
    // The reference is libsndfile's decoding of the finished file, not the tone, so its own
    // rounding while writing plays no part.
    samples const theirs = sndfile_read_int(path);
    read_result const r = read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(int(r.signal.channels), c.chans);
    ASSERT_EQ(r.data.size(), theirs.size());
    for (size_t i = 0; i < theirs.size(); ++i)
        ASSERT_EQ(r.data[i], theirs[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Subtypes, SphereFromSndfile, testing::ValuesIn(theirs_cases),
                         [](auto const &i) { return std::string(i.param.name); });

TEST_F(Sphere, HeaderLinesAndTheCountRewrittenAtClose)
{
    std::string const path = temp_path("lines.sph");
    write_options o{.type = "sph",
                    .encoding = ZEF_ENCODING_SIGNED,
                    .bits = 16,
                    .chans = 2,
                    .announce_length = false};
    ASSERT_TRUE(write_file(path, tone_signal(100, 2), o));
    bytes const b = read_bytes(path);
    // 100 frames of two channels and two bytes make 400 bytes after the 1024-byte header.
    ASSERT_EQ(b.size(), 1024u + 400);
    std::string const head = text_at(b, 0, 1024);
    // sample_count is per channel: 100, although 200 samples were written.
    EXPECT_EQ(head.substr(0, head.find('\0')),
              "NIST_1A\n   1024\nsample_count -i 100\nsample_n_bytes -i 2\nchannel_count -i 2\n"
              "sample_byte_format -s2 01\nsample_rate -i 8000\nsample_coding -s3 pcm\nend_head\n");
    // The 9 skipped characters are "end_head" and its newline; from there to byte 1024 only NULs
    // may follow.
    EXPECT_EQ(head.find_first_not_of('\0', head.find("end_head\n") + 9), std::string::npos);

    // Big-endian data is labelled as such; u-law has one byte and no order.
    o.opposite_endian = true;
    ASSERT_TRUE(write_file(path, tone_signal(10, 2), o));
    EXPECT_NE(text_at(read_bytes(path), 0, 1024).find("sample_byte_format -s2 10\n"),
              std::string::npos);
    write_options u{.type = "sph", .encoding = ZEF_ENCODING_ULAW, .bits = 8};
    ASSERT_TRUE(write_file(path, tone_signal(10, 1), u));
    std::string const uh = text_at(read_bytes(path), 0, 1024);
    EXPECT_NE(uh.find("sample_byte_format -s1 1\n"), std::string::npos);
    EXPECT_NE(uh.find("sample_coding -s4 ulaw\n"), std::string::npos);
}

// A header of the given lines between the size line and end_head.
bytes sph_file(std::string const &lines, size_t data_bytes = 8, unsigned size = 1024)
{
    char sz[16];
    std::snprintf(sz, sizeof sz, "%7u\n", size);
    std::string h = "NIST_1A\n" + std::string(sz) + lines + "end_head\n";
    bytes b(h.begin(), h.end());
    // Pads with NULs up to the declared size. When size is smaller than the text (12 or 64 in
    // bad_cases), the text is kept whole and the data follows it.
    b.resize(std::max<size_t>(size, b.size()), 0);
    b.resize(b.size() + data_bytes, 0x11);
    return b;
}

TEST_F(Sphere, DefaultsOfAHeaderThatSaysLittle)
{
    // The coding line alone must imply 8 bits, so the 8 data bytes give 8 samples. Without any
    // line the default is 16 bits, and the same bytes give 4.
    read_result r = read_memory(sph_file("sample_coding -s4 ulaw\n"), "sph");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.encoding.encoding, ZEF_ENCODING_ULAW);
    EXPECT_EQ(r.encoding.bits_per_sample, 8u);
    EXPECT_EQ(r.data.size(), 8u);
    r = read_memory(sph_file(""), "sph");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.encoding.encoding, ZEF_ENCODING_SIGNED);
    EXPECT_EQ(r.encoding.bits_per_sample, 16u);
    EXPECT_EQ(r.signal.rate, 16000);
    EXPECT_EQ(r.signal.channels, 1u);
    EXPECT_EQ(r.data.size(), 4u);
}

struct bad_case {
    char const *name;
    bytes file;
    char const *message;
};

// Builds files that each break one rule. The vector is evaluated when the parameterised tests are
// registered, before any test body runs.
std::vector<bad_case> bad_cases()
{
    bytes shorten = sph_file("sample_coding -s3 pcm\n");
    // The header stays valid; the compression has to be noticed from the first four data bytes at
    // 1024.
    std::memcpy(shorten.data() + 1024, "ajkg", 4);
    std::string const long_line(200, 'x');
    bytes no_magic = sph_file("");
    no_magic[0] = 'M';
    // size_below_16 declares 12 bytes, fewer than the two opening lines take. The 200-character
    // line cannot end inside a 64-byte header, and no_end_head stops after 18 bytes of a declared
    // 1024.
    return {
        {"no_magic", no_magic, "Sphere header does not begin with magic word `NIST_1A'"},
        {"size_below_16", sph_file("", 8, 12), "Error reading Sphere header"},
        {"size_past_file",
         [] {
             // The header still claims 1024 bytes, but only 600 are left.
             bytes b = sph_file("");
             b.resize(600);
             return b;
         }(),
         "Error reading Sphere header"},
        {"line_longer_than_header", sph_file("comment -s200 " + long_line + "\n", 8, 64),
         "Error reading Sphere header"},
        {"no_end_head",
         bytes{'N', 'I', 'S', 'T', '_', '1', 'A', '\n', ' ', ' ', ' ', '1', '0', '2', '4', '\n',
               'a', '\n'},
         "Error reading Sphere header"},
        {"embedded_compression", sph_file("sample_coding -s26 pcm,embedded-shorten-v1.1\n"),
         "sph: unsupported coding `pcm,embedded-shorten-v1.1'"},
        {"byte_format", sph_file("sample_byte_format -s4 1032\n"),
         "sph: unsupported coding `1032'"},
        {"shorten", shorten, "File uses shorten compression, cannot handle this."},
    };
}

class SphereBad : public Sphere, public testing::WithParamInterface<bad_case> {};

TEST_P(SphereBad, RefusedWithItsMessage)
{
    bytes file = GetParam().file;
    EXPECT_FALSE(read_memory(file, "sph").opened);
    EXPECT_TRUE(has_message(GetParam().message)) << all_messages();
}

INSTANTIATE_TEST_SUITE_P(Headers, SphereBad, testing::ValuesIn(bad_cases()),
                         [](auto const &i) { return std::string(i.param.name); });

} // namespace
