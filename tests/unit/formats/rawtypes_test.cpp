// The headerless handlers through the format layer: every raw type written
// to memory and read back exactly, libsndfile reading our files and we
// reading libsndfile's, the defaults, overrides and lengths of typed files,
// bit-reversed types, sln and the raw type's seek.
#include "support/messages.h"
#include "zfi.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace test_support;

using samples = std::vector<zef_sample_t>;
using bytes = std::vector<uint8_t>;

// Several tests compare g_messages as a whole and none of them clears it, so they need it to be
// empty when they start.
class RawTypes : public test_support::MessageFixture {};

// ---- Helpers -----------------------------------------------------------------

zef_signalinfo_t signal_of(double rate, unsigned channels)
{
    // The fields not set here stay zero, length among them. The precision of 16 is given for wider
    // and narrower types too, and a test that needs it absent must clear it.
    zef_signalinfo_t s{};
    s.rate = rate;
    s.channels = channels;
    s.precision = 16;
    return s;
}

// Writes samples as the given type into a growing memory buffer.
bytes write_mem(char const *type, samples const &in, unsigned channels = 2,
                zef_encodinginfo_t const *enc = nullptr, uint64_t *clips = nullptr)
{
    // The buffer is allocated while writing and belongs to this function afterwards. Its address
    // and size are used only after zef_close has finished the stream, then the bytes are copied
    // out and the buffer freed.
    char *buf = nullptr;
    size_t size = 0;
    zef_signalinfo_t const sig = signal_of(8000, channels);
    zef_format_t *ft = zef_open_memstream_write(&buf, &size, &sig, enc, type, nullptr);
    EXPECT_NE(ft, nullptr) << type;
    if (!ft)
        return {};
    EXPECT_EQ(zef_write(ft, in.data(), in.size()), in.size());
    // The count has to be fetched before zef_close, after which ft may no longer be used.
    if (clips)
        *clips = ft->clips;
    EXPECT_EQ(zef_close(ft), ZEF_SUCCESS);
    bytes out(buf, buf + size);
    std::free(buf);
    return out;
}

// Reads a whole memory buffer as the given type, in blocks of an odd size.
samples read_mem(char const *type, bytes data, unsigned channels = 2,
                 zef_encodinginfo_t const *enc = nullptr)
{
    zef_signalinfo_t const sig = signal_of(8000, channels);
    // The data came in by value, so the reader works on a buffer of this function's own, which
    // lives until after zef_close.
    zef_format_t *ft = zef_open_mem_read(data.data(), data.size(), &sig, enc, type);
    EXPECT_NE(ft, nullptr) << type;
    if (!ft)
        return {};
    samples out;
    zef_sample_t block[333];
    for (size_t n; (n = zef_read(ft, block, 333)) > 0;)
        out.insert(out.end(), block, block + n);
    zef_close(ft);
    return out;
}

// The file is created here, so the name is already taken when it is returned, and the caller has
// to unlink it. The suffix stays at the end of the name, because a file opened without a type is
// recognised by it.
std::string temp_path(char const *suffix)
{
    std::string path = std::string("/tmp/zef_rawtypes_XXXXXX") + suffix;
    // mkstemps replaces the six X in place and needs the suffix length to find them.
    int const fd = mkstemps(path.data(), static_cast<int>(std::strlen(suffix)));
    EXPECT_GE(fd, 0);
    close(fd);
    return path;
}

void save(std::string const &path, bytes const &data)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

bytes load(std::string const &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    bytes data;
    // c is an int so that EOF stays distinct from the byte 0xFF. If the file could not be opened,
    // the loop ends at once and the result is empty.
    for (int c; f && (c = std::fgetc(f)) != EOF;)
        data.push_back(static_cast<uint8_t>(c));
    if (f)
        std::fclose(f);
    return data;
}

// ---- The table of raw types ----------------------------------------------

struct raw_type {
    char const *name;
    zef_encoding_t encoding;
    unsigned bits;
    int sndfile; // libsndfile's subformat, 0 when it has none
};

// The rows la and lu have the same encoding and size as al and ul, so code that must tell them
// apart has to compare names. A 0 in the last column makes the two libsndfile tests pass over the
// row.
raw_type const raw_types[] = {
    {"s1", ZEF_ENCODING_SIGNED, 8, SF_FORMAT_PCM_S8},
    {"s2", ZEF_ENCODING_SIGNED, 16, SF_FORMAT_PCM_16},
    {"s3", ZEF_ENCODING_SIGNED, 24, SF_FORMAT_PCM_24},
    {"s4", ZEF_ENCODING_SIGNED, 32, SF_FORMAT_PCM_32},
    {"u1", ZEF_ENCODING_UNSIGNED, 8, SF_FORMAT_PCM_U8},
    {"u2", ZEF_ENCODING_UNSIGNED, 16, 0},
    {"u3", ZEF_ENCODING_UNSIGNED, 24, 0},
    {"u4", ZEF_ENCODING_UNSIGNED, 32, 0},
    {"f4", ZEF_ENCODING_FLOAT, 32, SF_FORMAT_FLOAT},
    {"f8", ZEF_ENCODING_FLOAT, 64, SF_FORMAT_DOUBLE},
    {"al", ZEF_ENCODING_ALAW, 8, SF_FORMAT_ALAW},
    {"la", ZEF_ENCODING_ALAW, 8, 0},
    {"ul", ZEF_ENCODING_ULAW, 8, SF_FORMAT_ULAW},
    {"lu", ZEF_ENCODING_ULAW, 8, 0},
};

// Samples the type holds exactly: for PCM every value or a spread of them cut
// to the type's step (float 32 keeps 24 bits), for u-law and A-law the
// expansion of every code; always the extremes and zero.
samples exact_samples(raw_type const &t)
{
    samples s;
    if (t.encoding == ZEF_ENCODING_ULAW || t.encoding == ZEF_ENCODING_ALAW) {
        int16_t const *table =
            t.encoding == ZEF_ENCODING_ULAW ? zfi_ulaw2linear16 : zfi_alaw2linear16;
        // Both 0x7F and 0xFF expand to zero in u-law, so one of them is left out. This gives 255
        // samples for u-law and 256 for A-law.
        for (int i = 0; i < 256; ++i)
            if (i != 0x7F || t.encoding != ZEF_ENCODING_ULAW) // u-law has two zeros
                s.push_back(zfi::from_s16(table[i]));
        return s;
    }
    // This is the number of low bits that must be zero. A float of 32 bits keeps 24 significant
    // bits of the 31 below the sign, so 7 are cleared; a double holds all of them. PCM of 16 bits
    // clears 16, PCM of 32 bits none.
    unsigned const step_log2 =
        t.encoding == ZEF_ENCODING_FLOAT ? (t.bits == 32 ? 7 : 0) : 32 - t.bits;
    // For 16 bits the mask is 0xFFFF0000, which turns the largest sample into 0x7FFF0000. The
    // smallest sample has only its top bit set and needs no mask.
    uint32_t const mask = ~((1u << step_log2) - 1);
    s = {ZEF_SAMPLE_MIN, 0, static_cast<zef_sample_t>(ZEF_SAMPLE_MAX & mask)};
    uint32_t x = 1;
    for (int i = 0; i < 4000; ++i) {
        // The unsigned arithmetic wraps modulo 2^32, so every run tests the same 4000 values.
        x = x * 1664525 + 1013904223;
        s.push_back(static_cast<zef_sample_t>(x & mask));
    }
    return s;
}

// ---- Round trips --------------------------------------------------------------

TEST_F(RawTypes, EveryTypeRoundTripsExactly)
{
    for (auto const &t : raw_types) {
        SCOPED_TRACE(t.name);
        samples const in = exact_samples(t);
        // channel count 1: the u-law and A-law sets have an odd size
        char *buf = nullptr;
        size_t size = 0;
        zef_signalinfo_t const sig = signal_of(44100, 1);
        zef_format_t *out = zef_open_memstream_write(&buf, &size, &sig, nullptr, t.name, nullptr);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->encoding.encoding, t.encoding);
        EXPECT_EQ(out->encoding.bits_per_sample, t.bits);
        EXPECT_EQ(zef_write(out, in.data(), in.size()), in.size());
        // No clip may be counted even for the extremes, since exact_samples cut them to what the
        // type can hold.
        EXPECT_EQ(out->clips, 0u);
        EXPECT_EQ(zef_close(out), ZEF_SUCCESS);
        bytes const file(buf, buf + size);
        std::free(buf);
        // The files have no header or padding: 4003 samples of 24 bits make exactly 12009 bytes.
        EXPECT_EQ(file.size(), in.size() * t.bits / 8);

        bytes data = file;
        zef_signalinfo_t const rsig = signal_of(44100, 1);
        zef_format_t *ft = zef_open_mem_read(data.data(), data.size(), &rsig, nullptr, t.name);
        ASSERT_NE(ft, nullptr);
        EXPECT_EQ(ft->signal.rate, 44100);
        EXPECT_EQ(ft->signal.channels, 1u);
        // The request said 16 bits of precision for every type, yet the opened file has to report
        // what its own encoding and size give.
        EXPECT_EQ(ft->signal.precision, zef_precision(t.encoding, t.bits));
        // The room for ten more samples lets a reader that returns too many be noticed by its
        // count. The vector is cut back before the comparison.
        samples got(in.size() + 10);
        EXPECT_EQ(zef_read(ft, got.data(), got.size()), in.size());
        got.resize(in.size());
        EXPECT_EQ(got, in);
        EXPECT_EQ(ft->clips, 0u);
        zef_close(ft);
    }
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(g_messages.empty()) << g_messages.front();
}

TEST_F(RawTypes, FixedBufferHoldsTheSameBytes)
{
    for (auto const &t : raw_types) {
        SCOPED_TRACE(t.name);
        samples const in = exact_samples(t);
        bytes const grown = write_mem(t.name, in, 1);
        // The buffer is larger than the output and filled with 'x', so the bytes compared below
        // can match only if the writer put them there.
        std::vector<char> fixed(grown.size() + 64, 'x');
        zef_signalinfo_t const sig = signal_of(8000, 1);
        zef_format_t *ft =
            zef_open_mem_write(fixed.data(), fixed.size(), &sig, nullptr, t.name, nullptr);
        ASSERT_NE(ft, nullptr);
        EXPECT_EQ(zef_write(ft, in.data(), in.size()), in.size());
        EXPECT_EQ(zef_close(ft), ZEF_SUCCESS);
        EXPECT_EQ(bytes(fixed.begin(), fixed.begin() + static_cast<long>(grown.size())), grown);
    }
}

TEST_F(RawTypes, RawTypeTakesTheUsersEncoding)
{
    for (auto const &t : raw_types) {
        // The name is compared as a std::string because == on two char pointers would compare
        // addresses.
        if (t.name == std::string("la") || t.name == std::string("lu"))
            continue; // their bit order belongs to the type
        SCOPED_TRACE(t.name);
        zef_encodinginfo_t enc{};
        zef_init_encodinginfo(&enc);
        enc.encoding = t.encoding;
        // Encoding and size are both needed, since the raw type has none of its own to fall back
        // on, as the end of this test shows.
        enc.bits_per_sample = t.bits;
        samples const in = exact_samples(t);
        bytes const raw_file = write_mem("raw", in, 1, &enc);
        EXPECT_EQ(raw_file, write_mem(t.name, in, 1)) << "raw and the typed file agree";
        EXPECT_EQ(read_mem("raw", raw_file, 1, &enc), in);
    }
    // Without an encoding the raw type cannot be read.
    bytes data(16, 0);
    zef_signalinfo_t sig = signal_of(8000, 1);
    // The precision that signal_of set is cleared, so that the request gives neither an encoding
    // nor any hint of a sample size.
    sig.precision = 0;
    EXPECT_EQ(zef_open_mem_read(data.data(), data.size(), &sig, nullptr, "raw"), nullptr);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_NE(g_messages[0].find("data encoding or sample size was not specified"),
              std::string::npos)
        << g_messages[0];
}

// ---- libsndfile as the oracle ------------------------------------------------

TEST_F(RawTypes, LibsndfileReadsOurFiles)
{
    for (auto const &t : raw_types) {
        if (!t.sndfile)
            continue;
        for (bool big : {false, true}) {
            // Byte order means nothing for samples of one byte, so these types run once.
            if (t.bits == 8 && big)
                continue;
            SCOPED_TRACE(testing::Message() << t.name << (big ? " big-endian" : ""));
            zef_encodinginfo_t enc{};
            zef_init_encodinginfo(&enc);
            enc.opposite_endian = big; // the machine is little-endian
            samples in = exact_samples(t);
            // The file has two channels, so the count is made even: 4003 samples become 4002 and
            // the 255 of u-law become 254.
            in.resize(in.size() & ~size_t{1});
            std::string const path = temp_path(".raw");
            save(path, write_mem(t.name, in, 2, &enc));
            SF_INFO info{};
            // A headerless file tells libsndfile nothing, so rate, channels and format must be
            // filled in before it is opened.
            info.samplerate = 8000;
            info.channels = 2;
            info.format = SF_FORMAT_RAW | t.sndfile | (big ? SF_ENDIAN_BIG : SF_ENDIAN_LITTLE);
            SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
            ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
            auto const n = static_cast<sf_count_t>(in.size());
            // Float files are read as doubles and compared with the sample divided by 2^31, which
            // is exact because a double holds every 32-bit integer. For the others sf_read_int
            // returns values scaled to 32 bits, so 0x1234 comes back as 0x12340000 and equals our
            // sample directly.
            if (t.encoding == ZEF_ENCODING_FLOAT) {
                std::vector<double> d(in.size());
                EXPECT_EQ(sf_read_double(sf, d.data(), n), n);
                for (size_t i = 0; i < in.size(); ++i)
                    ASSERT_EQ(d[i], in[i] / 2147483648.0) << "sample " << i;
            } else {
                std::vector<int> v(in.size());
                EXPECT_EQ(sf_read_int(sf, v.data(), n), n);
                EXPECT_EQ(samples(v.begin(), v.end()), in);
            }
            sf_close(sf);
            unlink(path.c_str());
        }
    }
}

TEST_F(RawTypes, WeReadLibsndfilesFiles)
{
    for (auto const &t : raw_types) {
        if (!t.sndfile)
            continue;
        for (bool big : {false, true}) {
            if (t.bits == 8 && big)
                continue;
            SCOPED_TRACE(testing::Message() << t.name << (big ? " big-endian" : ""));
            std::string const path = temp_path(".raw");
            SF_INFO info{};
            info.samplerate = 8000;
            info.channels = 2;
            info.format = SF_FORMAT_RAW | t.sndfile | (big ? SF_ENDIAN_BIG : SF_ENDIAN_LITTLE);
            // A pseudo-random signal within -1..1 as libsndfile encodes it.
            std::vector<double> signal(3000);
            uint32_t x = 7;
            for (auto &v : signal) {
                x = x * 1664525 + 1013904223;
                // The 32 bits are taken as a signed number, which gives -1 up to just below 1.
                v = static_cast<int32_t>(x) / 2147483648.0;
            }
            SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
            ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
            auto const n = static_cast<sf_count_t>(signal.size());
            // The count is in items, not frames: 3000 values are 1500 stereo frames.
            EXPECT_EQ(sf_write_double(sf, signal.data(), n), n);
            sf_close(sf);
            bytes const file = load(path);

            zef_encodinginfo_t enc{};
            zef_init_encodinginfo(&enc);
            enc.opposite_endian = big;
            samples const ours = read_mem(t.name, file, 2, &enc);
            ASSERT_EQ(ours.size(), signal.size());

            // What libsndfile reads back from its own file.
            sf = sf_open(path.c_str(), SFM_READ, &info);
            ASSERT_NE(sf, nullptr);
            // Both readers get the same bytes, so what libsndfile lost when it encoded the signal
            // does not matter; only the decoding is compared.
            if (t.encoding == ZEF_ENCODING_FLOAT) {
                // Floats: the value times 2^31, truncated (single) or rounded
                // (double) toward the nearer integer.
                std::vector<double> d(signal.size());
                EXPECT_EQ(sf_read_double(sf, d.data(), n), n);
                for (size_t i = 0; i < d.size(); ++i) {
                    double const scaled = d[i] * 2147483648.0;
                    // A scaled value of 5.7 becomes 5 from a single and 6 from a double; -5.7
                    // becomes -5 and -6.
                    double const want =
                        t.bits == 32 ? std::trunc(scaled) : std::floor(scaled + 0.5);
                    // A signal value just below 1 can round to 1.0 as a single. Scaled, that is
                    // 2147483648, one more than a sample can hold, so the expected value is
                    // capped.
                    ASSERT_EQ(ours[i], std::min(want, 2147483647.0)) << "sample " << i;
                }
            } else {
                std::vector<int> v(signal.size());
                EXPECT_EQ(sf_read_int(sf, v.data(), n), n);
                EXPECT_EQ(ours, samples(v.begin(), v.end()));
            }
            sf_close(sf);
            unlink(path.c_str());
        }
    }
}

// ---- Typed files: defaults, overrides, lengths ----------------------------

TEST_F(RawTypes, TypedFileWithoutOptionsAssumes8kHzMono)
{
    std::string const path = temp_path(".s16");
    save(path, bytes(1000, 0));
    // Neither signal, encoding nor type is given, so the suffix .s16 alone selects 16-bit signed
    // samples: 1000 bytes are 500 of them.
    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.rate, 8000);
    EXPECT_EQ(ft->signal.channels, 1u);
    EXPECT_EQ(ft->signal.length, 500u);
    EXPECT_EQ(ft->signal.precision, 16u);
    zef_close(ft);
    std::vector<std::string> const want = {
        "2 raw: `" + path + "': sample rate not specified; trying 8kHz",
        "2 raw: `" + path + "': # channels not specified; trying mono",
    };
    // The whole list is compared, so a further message or another order fails. This must come
    // before the second open, which could add messages of its own.
    EXPECT_EQ(g_messages, want);

    // Asked to ignore the length, the input is read to its end instead.
    zef_signalinfo_t sig = signal_of(8000, 1);
    sig.length = ZEF_IGNORE_LENGTH;
    ft = zef_open_read(path.c_str(), &sig, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // A length of 0 here means unknown, not empty, as the read of 500 samples below shows. The
    // buffer takes 600, so the read ends at the end of the input.
    EXPECT_EQ(ft->signal.length, 0u);
    samples got(600);
    EXPECT_EQ(zef_read(ft, got.data(), got.size()), 500u);
    zef_close(ft);
    unlink(path.c_str());
}

TEST_F(RawTypes, UsersEncodingOverridesTheTypes)
{
    zef_encodinginfo_t enc{};
    zef_init_encodinginfo(&enc);
    enc.encoding = ZEF_ENCODING_UNSIGNED;
    enc.bits_per_sample = 8;
    // Read as unsigned bytes these are three samples: 0x80 is the middle and gives 0, and 0xFF is
    // 0x7F above it, which gives 0x7F000000.
    samples const got = read_mem("s2", {0x00, 0x80, 0xFF}, 1, &enc);
    EXPECT_EQ(got, (samples{ZEF_SAMPLE_MIN, 0, 0x7F000000}));
    std::vector<std::string> const want = {
        "3 raw: `': Format options overriding file-type encoding",
        "3 raw: `': Format options overriding file-type sample-size",
    };
    EXPECT_EQ(g_messages, want);
}

TEST_F(RawTypes, BitReversedTypesReverseAfterCompanding)
{
    samples in;
    for (int i = -40; i < 40; ++i)
        in.push_back(i * 50000000);
    for (auto [plain, reversed] : {std::pair{"al", "la"}, std::pair{"ul", "lu"}}) {
        bytes const a = write_mem(plain, in);
        bytes const l = write_mem(reversed, in);
        ASSERT_EQ(a.size(), l.size());
        // Each reversed file must equal the plain one with the bits of each byte swapped end for
        // end, so the companding itself is the same. Reading both back must then give the same
        // samples.
        for (size_t i = 0; i < a.size(); ++i)
            EXPECT_EQ(l[i], zfi_reverse_bits(a[i])) << reversed << " byte " << i;
        EXPECT_EQ(read_mem(reversed, l), read_mem(plain, a));
    }
}

TEST_F(RawTypes, WritingCountsClips)
{
    uint64_t clips = 0;
    // Writing 16 bits rounds to the nearest step. 0x7FFF8000 lies half a step above 0x7FFF0000 and
    // would round up to 0x8000, so it clips, as does the largest sample. 0x7FFF7FFF is just below
    // the half and rounds down to 0x7FFF without a clip, and the smallest sample is exact. That
    // makes two clips.
    samples const in = {ZEF_SAMPLE_MAX, ZEF_SAMPLE_MIN, 0x7FFF8000, 0x7FFF7FFF};
    bytes const file = write_mem("s2", in, 2, nullptr, &clips);
    EXPECT_EQ(clips, 2u);
    EXPECT_EQ(file, (bytes{0xFF, 0x7F, 0x00, 0x80, 0xFF, 0x7F, 0xFF, 0x7F}));
}

// ---- sln and seeking ---------------------------------------------------------

TEST_F(RawTypes, SlnIsLittleEndian8kHzMono)
{
    bytes data = {0x34, 0x12, 0x00, 0x80};
    // No signal is given, yet no message is expected at the end, unlike for the typed file that
    // had to assume its rate and channels.
    zef_format_t *ft = zef_open_mem_read(data.data(), data.size(), nullptr, nullptr, "sln");
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.rate, 8000);
    EXPECT_EQ(ft->signal.channels, 1u);
    EXPECT_EQ(ft->encoding.encoding, ZEF_ENCODING_SIGNED);
    EXPECT_EQ(ft->encoding.bits_per_sample, 16u);
    zef_sample_t s[3];
    // Three samples are asked for so that the end of the four bytes shows as a count of 2. The
    // seek afterwards must also work once the end has been reached.
    EXPECT_EQ(zef_read(ft, s, 3), 2u);
    EXPECT_EQ(s[0], 0x12340000);
    EXPECT_EQ(s[1], ZEF_SAMPLE_MIN);
    // seek back to the second sample
    EXPECT_EQ(zef_seek(ft, 1, ZEF_SEEK_SET), ZEF_SUCCESS);
    EXPECT_EQ(zef_read(ft, s, 3), 1u);
    EXPECT_EQ(s[0], ZEF_SAMPLE_MIN);
    zef_close(ft);
    EXPECT_TRUE(g_messages.empty()) << g_messages.front();

    // -65536 is 0xFFFF0000, so its upper 16 bits are written as FF FF.
    samples const in = {0x12340000, -65536};
    EXPECT_EQ(write_mem("sln", in, 1), (bytes{0x34, 0x12, 0xFF, 0xFF}));
}

TEST_F(RawTypes, RawSeeksToWholeFramesTypedFilesDoNot)
{
    bytes data(30);
    // With one byte per sample and each byte equal to its index, the value read shows where the
    // seek landed.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    zef_encodinginfo_t enc{};
    zef_init_encodinginfo(&enc);
    enc.encoding = ZEF_ENCODING_UNSIGNED;
    enc.bits_per_sample = 8;
    zef_signalinfo_t const sig = signal_of(8000, 3);
    zef_format_t *ft = zef_open_mem_read(data.data(), data.size(), &sig, &enc, "raw");
    ASSERT_NE(ft, nullptr);
    // The offset counts samples over all channels. 7 / 3 is 2 whole frames, so reading resumes at
    // sample 2 * 3 = 6.
    EXPECT_EQ(zef_seek(ft, 7, ZEF_SEEK_SET), ZEF_SUCCESS);
    zef_sample_t s;
    EXPECT_EQ(zef_read(ft, &s, 1), 1u);
    EXPECT_EQ(s, zfi::from_u8(6)); // sample 7 rounds down to frame 2, byte 6
    zef_close(ft);

    ft = zef_open_mem_read(data.data(), data.size(), &sig, nullptr, "u1");
    ASSERT_NE(ft, nullptr);
    // Sample 3 is the start of a frame, so the refusal comes from the type and not from an offset
    // within a frame.
    EXPECT_EQ(zef_seek(ft, 3, ZEF_SEEK_SET), ZEF_EOF);
    zef_close(ft);
}

TEST_F(RawTypes, HandlerRecords)
{
    struct {
        char const *name, *description;
        unsigned flags;
        // The seeks column says whether the handler has a seek function; raw and sln do, the typed
        // files do not, which is why the u1 seek in the test before this one fails.
        bool seeks;
    } const cases[] = {
        {"raw", "Raw PCM, mu-law, or A-law", 0, true},
        {"sln", "Asterisk PBX headerless format", ZEF_FILE_FIXED_ENDIAN | ZEF_FILE_MONO, true},
        {"sb", "Raw audio", 0, false},
        {"fssd", "Raw audio", 0, false},
        {"f64", "Raw audio", 0, false},
        {"la", "Raw audio", ZEF_FILE_BITS_REVERSED, false},
        {"lu", "Raw audio", ZEF_FILE_BITS_REVERSED, false},
    };
    for (auto const &c : cases) {
        zef_format_handler_t const *h = zef_find_format(c.name, false);
        ASSERT_NE(h, nullptr) << c.name;
        EXPECT_STREQ(h->description, c.description);
        // The flags are compared for equality, so a flag added to a handler has to be added to its
        // row too.
        EXPECT_EQ(h->flags, c.flags) << c.name;
        EXPECT_EQ(h->seek != nullptr, c.seeks) << c.name;
        EXPECT_EQ(h->version_code, 0x0e0402u);
        EXPECT_EQ(h->priv_size, 0u);
    }
    // The pointer needs no check of its own, because sln is in the table above and a null there
    // has already ended the test.
    zef_format_handler_t const *sln = zef_find_format("sln", false);
    ASSERT_NE(sln->write_rates, nullptr);
    EXPECT_EQ(sln->write_rates[0], 8000);
    EXPECT_EQ(sln->write_rates[1], 0);
    EXPECT_EQ(sln->startwrite, nullptr);
}

} // namespace
