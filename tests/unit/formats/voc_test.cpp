// VOC: exact round trips for 8-bit unsigned and 16-bit signed, files of
// libsndfile and ffmpeg read by us and ours read by them, the blocks we
// write, blocks read one by one (silence, extended, type 9, Creative ADPCM),
// and malformed files.
#include "support/ffmpeg.h"
#include "support/messages.h"
#include "support/tmpdir.h"
#include "zfi.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>
#include <sys/stat.h>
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

// Tests the voc handler from three sides. Round trips write a generated signal with
// zef_write_file, check the block bytes at fixed offsets and compare the decoding with libsndfile
// and ffmpeg; the peer tests read files those two made. The rest assemble files by hand: block
// frames a body with its type and 24-bit length, type1, type9 and silence build common bodies, and
// voc puts the 26-byte header in front and the terminator behind. Results mostly pass through
// read_result; tests that need the handle itself call zef_open_read directly.
class Voc : public MessageFixture {};

// Interleaves the channels, each with its own base tone (220 Hz, 330 Hz, ...), so swapped channels
// would not compare equal. The amplitudes add up to 0.95 at most, which keeps the scaled value
// inside 32 bits.
samples test_signal(size_t frames, unsigned chans)
{
    samples s(frames * chans);
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < chans; ++c) {
            double const t = static_cast<double>(i) / 8000;
            double const v = 0.7 * std::sin(2 * M_PI * (220.0 + 110 * c) * t) +
                             0.25 * std::sin(2 * M_PI * 1234.5 * t);
            s[i * chans + c] = static_cast<zef_sample_t>(v * 2147483647.0);
        }
    return s;
}

// Reads the 24-bit length that follows each block's type byte.
uint32_t le24(bytes const &b, size_t at)
{
    return b[at] | b[at + 1] << 8 | uint32_t{b[at + 2]} << 16;
}
uint16_t le16(bytes const &b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
// The top byte is widened to unsigned before the shift by 24, which could otherwise reach the sign
// bit of int.
uint32_t le32(bytes const &b, size_t at) { return le24(b, at) | uint32_t{b[at + 3]} << 24; }

// Writes all samples and reports success only if the open, each write and the close succeed. 8
// bits means unsigned, any other width signed.
bool zef_write_file(std::string const &path, samples const &in, unsigned bits, unsigned chans,
                    double rate)
{
    // The length counts samples over all channels, not frames.
    zef_signalinfo_t sig{rate, chans, 32, in.size(), nullptr};
    zef_encodinginfo_t enc{};
    zef_init_encodinginfo(&enc);
    enc.encoding = bits == 8 ? ZEF_ENCODING_UNSIGNED : ZEF_ENCODING_SIGNED;
    enc.bits_per_sample = bits;
    zef_format_t *ft = zef_open_write(path.c_str(), &sig, &enc, "voc", nullptr, nullptr);
    if (!ft)
        return false;
    size_t done = 0;
    while (done < in.size()) {
        // Chunks are a multiple of chans, so none ends in the middle of a frame.
        size_t const n = std::min<size_t>(65536 * chans, in.size() - done);
        if (zef_write(ft, in.data() + done, n) != n)
            break;
        done += n;
    }
    // The close stands first in the condition, so the handle is released even after a short write
    // ended the loop.
    return zef_close(ft) == ZEF_SUCCESS && done == in.size();
}

// After a failed open only opened is meaningful; the rest keeps its empty defaults.
struct read_result {
    bool opened = false;
    samples data;
    zef_signalinfo_t signal{};
    zef_encodinginfo_t encoding{};
};

// Reads until zef_read returns 0. A read error ends the loop like the end of the data, so the
// caller gets the samples before it and must look at the messages to tell the two apart. With a
// null type the library has to recognise the file itself.
read_result zef_read_file(std::string const &path, char const *type = nullptr)
{
    read_result r;
    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, type);
    if (!ft)
        return r;
    r.opened = true;
    r.signal = ft->signal;
    r.encoding = ft->encoding;
    samples buf(960);
    for (size_t n; (n = zef_read(ft, buf.data(), buf.size())) != 0;)
        r.data.insert(r.data.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    zef_close(ft);
    return r;
}

samples sndfile_read_int(std::string const &path, SF_INFO *info_out = nullptr)
{
    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    // EXPECT with a return, because gtest's fatal ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_NE(sf, nullptr) << sf_strerror(nullptr) << " " << path;
    if (!sf)
        return {};
    samples s(static_cast<size_t>(info.frames * info.channels));
    // Shrinks the vector to what was really delivered, so a short read shows up as a size
    // difference in the caller.
    s.resize(static_cast<size_t>(sf_read_int(sf, s.data(), static_cast<sf_count_t>(s.size()))));
    sf_close(sf);
    if (info_out)
        *info_out = info;
    return s;
}

// Gives the value a sample has after a trip through unsigned 8 bits, using the library's own
// conversions; the clip count is not needed here.
zef_sample_t q_u8(zef_sample_t s)
{
    uint64_t c = 0;
    return zfi::from_u8(zfi::to_u8(s, c));
}
zef_sample_t q_s16(zef_sample_t s)
{
    uint64_t c = 0;
    return zfi::from_s16(zfi::to_s16(s, c));
}

// ---- Round trips and the peers ----------------------------------------------------------

struct round_trip_case {
    char const *name;
    unsigned bits, chans;
    double rate;
    uint8_t first_block; // type of the first block written
};

// The form decides the first block: 8-bit mono gets type 1, 8-bit stereo an extended block 8
// before it, 16-bit type 9. At 3000 Hz the one-byte code would be 256 - 333, below zero, so type 9
// is used for 8 bits too.
round_trip_case const round_trip_cases[] = {
    {"u8_mono", 8, 1, 8000, 1},      {"u8_stereo_22050", 8, 2, 22050, 8},
    {"s16_mono", 16, 1, 8000, 9},    {"s16_stereo", 16, 2, 44100, 9},
    {"u8_mono_3000", 8, 1, 3000, 9}, // no type 1 rate code below about 3.9 kHz
};

class VocRoundTrip : public Voc, public testing::WithParamInterface<round_trip_case> {};

TEST_P(VocRoundTrip, ExactBackAndThePeersAgree)
{
    round_trip_case const &c = GetParam();
    std::string const path = temp_path(std::string("rt_") + c.name + ".voc");
    samples const in = test_signal(1001, c.chans);
    ASSERT_TRUE(zef_write_file(path, in, c.bits, c.chans, c.rate)) << all_messages();
    bytes const b = read_bytes(path);
    // 26 header bytes and at least a block type must exist before the offsets below are read.
    ASSERT_GE(b.size(), 27u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 20), std::string("Creative Voice File\x1a", 20));
    EXPECT_EQ(le16(b, 20), 26u);
    EXPECT_EQ(le16(b, 22), 0x010Au);
    EXPECT_EQ(le16(b, 24), 0x1129u);
    EXPECT_EQ(b[26], c.first_block);
    EXPECT_EQ(b.back(), 0); // the terminator
    // Payload size in bytes: s16_stereo has 2002 samples, so 4004.
    size_t const data = in.size() * c.bits / 8;
    // The extended block fills bytes 26 to 33: type, length 4, time constant, one byte, stereo
    // flag. The type 1 block starts at 34, and its length counts the rate code and format byte
    // besides the data.
    if (c.first_block == 8) {
        EXPECT_EQ(le24(b, 27), 4u);
        EXPECT_EQ(le16(b, 30), std::floor(65536 - 256000000 / (2 * c.rate) + 0.5));
        EXPECT_EQ(b[33], 1); // stereo
        EXPECT_EQ(b[34], 1);
        EXPECT_EQ(le24(b, 35), 2 + data);
    } else if (c.first_block == 1) {
        EXPECT_EQ(le24(b, 27), 2 + data);
        EXPECT_EQ(b[31], 0); // format: unsigned 8-bit
    } else {
        // Type 9 has 12 bytes of its own before the data: rate, bits, channels, format and four
        // more. For s16_mono the length is 12 + 2002 = 2014.
        EXPECT_EQ(le24(b, 27), 12 + data);
        EXPECT_EQ(le32(b, 30), uint32_t(c.rate));
        EXPECT_EQ(b[34], c.bits);
        EXPECT_EQ(b[35], c.chans);
        EXPECT_EQ(le16(b, 36), c.bits == 8 ? 0u : 4u);
    }

    read_result const r = zef_read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.channels, c.chans);
    // Only type 9 stores the rate as a number; the codes of types 1 and 8 are rounded, so equality
    // cannot be expected of them.
    if (c.first_block == 9) {
        EXPECT_EQ(r.signal.rate, c.rate);
    }
    ASSERT_EQ(r.data.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(r.data[i], c.bits == 8 ? q_u8(in[i]) : q_s16(in[i])) << "sample " << i;
    EXPECT_FALSE(has_message("2 voc") || has_message("1 ")) << all_messages();

    EXPECT_EQ(ffmpeg_decode(path), r.data);
    if (c.first_block != 9 || c.bits == 16) { // libsndfile reads type 9 only for 16 bits
        SF_INFO info{};
        EXPECT_EQ(sndfile_read_int(path, &info), r.data);
        EXPECT_EQ(info.channels, int(c.chans));
        EXPECT_EQ(info.frames, 1001);
        EXPECT_EQ(info.format, SF_FORMAT_VOC | (c.bits == 8 ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_16));
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, VocRoundTrip, testing::ValuesIn(round_trip_cases),
                         [](auto const &info) { return std::string(info.param.name); });

// The two codes count differently: the extended block uses the rate times the channels (44100),
// the type 1 block after it the plain 22050.
TEST_F(Voc, EightBitStereoAt22050HasTheDocumentedCodes)
{
    std::string const path = temp_path("codes.voc");
    ASSERT_TRUE(zef_write_file(path, test_signal(10, 2), 8, 2, 22050));
    bytes const b = read_bytes(path);
    EXPECT_EQ(le16(b, 30), 59731u); // 65536 - 256000000 / 44100 + 0.5, truncated
    EXPECT_EQ(b[38], 211);          // 256 - 1000000 / 22050 + 0.5, truncated
}

TEST_F(Voc, AnEmptyConversionWritesTheHeaderAndTheTerminator)
{
    std::string const path = temp_path("empty.voc");
    ASSERT_TRUE(zef_write_file(path, {}, 16, 1, 8000));
    bytes const b = read_bytes(path);
    // Without samples no sound block is written, only 26 header bytes and the terminator. Reading
    // such a file back is refused, as there is no block to take a rate from.
    ASSERT_EQ(b.size(), 27u);
    EXPECT_EQ(b[26], 0);
    EXPECT_FALSE(zef_read_file(path).opened);
    EXPECT_TRUE(has_message("Input .voc file had no sound!")) << all_messages();
}

TEST_F(Voc, DataBeyondTheTwentyFourBitLengthGoesOnInContinuationBlocks)
{
    std::string const path = temp_path("long.voc");
    // Two body bytes of the first block are rate code and format, so it holds 0xFFFFFF - 2 samples
    // and the remaining 1002 go into a block of type 2.
    size_t const n = 0xFFFFFF + 1000;
    samples in(n);
    // Only the top 8 bits are set, so writing 8 bits loses nothing and the result can be compared
    // with the input directly.
    for (size_t i = 0; i < n; ++i)
        in[i] = static_cast<zef_sample_t>(static_cast<uint32_t>(i) << 24);
    ASSERT_TRUE(zef_write_file(path, in, 8, 1, 8000));
    bytes const b = read_bytes(path);
    uint32_t const first = le24(b, 27);
    EXPECT_EQ(first, 0xFFFFFFu);
    // Header, then type and length of the first block, then its body.
    size_t const second = 26 + 4 + first;
    ASSERT_LT(second + 4, b.size());
    EXPECT_EQ(b[second], 2);
    EXPECT_EQ(le24(b, second + 1), n - (0xFFFFFF - 2));
    EXPECT_EQ(b.size(), second + 4 + (n - (0xFFFFFF - 2)) + 1);
    read_result const r = zef_read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    ASSERT_EQ(r.data.size(), n);
    EXPECT_EQ(r.data, in);
    EXPECT_EQ(ffmpeg_decode(path).size(), n); // libsndfile refuses continuation blocks
}

TEST_F(Voc, WritingRefusesPipesAndMoreThanTwoChannels)
{
    std::string const fifo = temp_path("voc.fifo");
    // A pipe left by an earlier run would make mkfifo fail.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A read end has to be open first: opening a pipe for writing waits for a reader. O_NONBLOCK
    // lets this open return although no writer exists yet.
    int const fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(zef_write_file(fifo, test_signal(10, 1), 16, 1, 8000));
    close(fd);
    EXPECT_TRUE(has_message("can't open output file `" + fifo +
                            "': Output .voc file must be a file, not a pipe"))
        << all_messages();
    g_messages.clear();
    EXPECT_FALSE(zef_write_file(temp_path("three.voc"), test_signal(10, 3), 16, 3, 8000));
    EXPECT_TRUE(has_message("VOC files hold 1 or 2 channels, not 3")) << all_messages();
}

// A file for a peer to write. codec is used only when sf_format is 0, and is null otherwise.
struct peer_case {
    char const *name;
    int sf_format; // 0: made by ffmpeg with the codec below
    char const *codec;
    int chans;
};

peer_case const peer_cases[] = {
    {"sf_u8", SF_FORMAT_VOC | SF_FORMAT_PCM_U8, nullptr, 1},
    {"sf_u8_stereo", SF_FORMAT_VOC | SF_FORMAT_PCM_U8, nullptr, 2},
    {"sf_s16", SF_FORMAT_VOC | SF_FORMAT_PCM_16, nullptr, 2},
    {"sf_ulaw", SF_FORMAT_VOC | SF_FORMAT_ULAW, nullptr, 1},
    {"sf_alaw", SF_FORMAT_VOC | SF_FORMAT_ALAW, nullptr, 1},
    {"ff_u8", 0, "pcm_u8", 1},
    {"ff_s16", 0, "pcm_s16le", 1},
    {"ff_s16_stereo", 0, "pcm_s16le", 2},
};

class VocPeers : public Voc, public testing::WithParamInterface<peer_case> {};

TEST_P(VocPeers, TheirFilesReadToTheirSamples)
{
    peer_case const &c = GetParam();
    std::string const path = temp_path(std::string(c.name) + ".voc");
    samples theirs;
    if (c.sf_format) {
        SF_INFO info{};
        info.samplerate = 11025;
        info.channels = c.chans;
        info.format = c.sf_format;
        SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        samples const in = test_signal(3001, unsigned(c.chans));
        ASSERT_EQ(sf_write_int(sf, in.data(), sf_count_t(in.size())), sf_count_t(in.size()));
        sf_close(sf);
        // Read back only after sf_close. Comparing with the peer's decoding instead of the input
        // leaves its quantization out of the comparison.
        theirs = sndfile_read_int(path);
    } else {
        // The source expression has two channels; -ac brings it to the count wanted.
        std::string const cmd =
            "ffmpeg -nostdin -v error -y -f lavfi -i 'aevalsrc=0.6*sin(2*PI*440*t)|0.5*sin(2*PI*"
            "660*t):s=11025:d=0.3' -ac " +
            std::to_string(c.chans) + " -c:a " + c.codec + " '" + path + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        theirs = ffmpeg_decode(path);
    }
    read_result const r = zef_read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(int(r.signal.channels), c.chans);
    // For type 1, 11025 Hz gives 256 - 90.7, rounded to code 165, which stands for 1000000 / 91 =
    // 10989 Hz, about 0.3 % off.
    EXPECT_NEAR(r.signal.rate, 11025, 11025 * 0.01); // rate codes are coarse
    EXPECT_EQ(r.data, theirs);
}

INSTANTIATE_TEST_SUITE_P(Files, VocPeers, testing::ValuesIn(peer_cases),
                         [](auto const &info) { return std::string(info.param.name); });

// ---- Hand-built blocks ---------------------------------------------------------------------

bytes block(uint8_t type, bytes const &body, uint32_t length_override = 0)
{
    uint32_t const len = length_override ? length_override : static_cast<uint32_t>(body.size());
    bytes b{type, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
            static_cast<uint8_t>(len >> 16)};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Joins the blocks behind a fixed header whose first field, 26, is the offset of the first block.
// With terminate false the closing zero byte is left out, so more bytes can be appended.
bytes voc(std::vector<bytes> const &blocks, bool terminate = true)
{
    std::string const magic("Creative Voice File\x1a", 20);
    bytes b(magic.begin(), magic.end());
    b.insert(b.end(), {26, 0, 0x0A, 0x01, 0x29, 0x11});
    for (auto const &x : blocks)
        b.insert(b.end(), x.begin(), x.end());
    if (terminate)
        b.push_back(0);
    return b;
}

// The rate code stands for 1000000 / (256 - code) Hz, so 131 is 8000. The block length becomes the
// data size plus 2.
bytes type1(uint8_t code, uint8_t format, bytes const &data)
{
    bytes b{code, format};
    b.insert(b.end(), data.begin(), data.end());
    return block(1, b);
}

// Writes rate and format low byte first, and four zero bytes to fill the 12 in front of the data.
bytes type9(uint32_t rate, uint8_t bits, uint8_t chans, uint16_t format, bytes const &data)
{
    bytes b{static_cast<uint8_t>(rate),
            static_cast<uint8_t>(rate >> 8),
            static_cast<uint8_t>(rate >> 16),
            static_cast<uint8_t>(rate >> 24),
            bits,
            chans,
            static_cast<uint8_t>(format),
            static_cast<uint8_t>(format >> 8),
            0,
            0,
            0,
            0};
    b.insert(b.end(), data.begin(), data.end());
    return block(9, b);
}

bytes silence(uint16_t period, uint8_t code)
{
    return block(3, {static_cast<uint8_t>(period), static_cast<uint8_t>(period >> 8), code});
}

// Forces the type, so that files with a damaged or cut header reach the voc reader instead of
// depending on recognition.
read_result read_voc(bytes const &file, std::string const &name)
{
    std::string const path = temp_path(name);
    write_bytes(path, file);
    return zef_read_file(path, "voc");
}

TEST_F(Voc, SilenceComesFirstAsZeroSamples)
{
    // Rate code 131: 8000 Hz.
    read_result const r =
        read_voc(voc({silence(1000, 131), type1(131, 0, {0x90, 0x70})}), "silence.voc");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.rate, 8000);
    // 1000 silent samples and the two data bytes, which decode as byte - 128: 0x90 is 16, 0x70 is
    // -16.
    ASSERT_EQ(r.data.size(), 1002u);
    EXPECT_TRUE(
        std::all_of(r.data.begin(), r.data.begin() + 1000, [](zef_sample_t s) { return s == 0; }));
    EXPECT_EQ(r.data[1000], 16 << 24);
    EXPECT_EQ(r.data[1001], -16 << 24);
}

TEST_F(Voc, SilenceIsRescaledToTheRateOfTheData)
{
    // Data at 8000 Hz from a type 9 block and from an extended block; the
    // silence block's code 6 means 4000 Hz, so 100 periods last 200 samples.
    bytes const d16{0x10, 0x00};
    read_result r =
        read_voc(voc({type9(8000, 16, 1, 4, d16), silence(100, 6), type9(8000, 16, 1, 4, d16)}),
                 "silence9.voc");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.data.size(), 1u + 200 + 1);
    // Extended: time constant 65536 - 256000000 / 16000 = 49536, stereo 8000 Hz.
    bytes const ext = block(8, {0x80, 0xC1, 0, 1});
    // Code 0 in a type 1 block is refused on its own (rate_zero in bad_cases); here the extended
    // block before it has already set the rate.
    r = read_voc(voc({ext, type1(0, 0, {1, 2}), silence(100, 6), block(2, {3, 4})}),
                 "silence8.voc");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.rate, 8000);
    EXPECT_EQ(r.signal.channels, 2u);
    EXPECT_EQ(r.data.size(), 2u + 200 + 2);
}

// Skipping must go by each block's length, even for the unknown type 0x42. The type 2 block at the
// end still continues the sound of the type 1 block, although two other blocks lie between them.
TEST_F(Voc, MarkerTextAndRepeatBlocksAreSkipped)
{
    read_result const r = read_voc(
        voc({block(5, {'h', 'i', 0}), block(4, {1, 0}), block(6, {2, 0}), type1(131, 0, {0x81}),
             block(7, {}), block(0x42, {1, 2, 3}), block(2, {0x82})}),
        "skipped.voc");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.data, (samples{1 << 24, 2 << 24}));
    EXPECT_TRUE(has_message("2 voc: VOC TEXT")) << all_messages();
}

TEST_F(Voc, ULawAlawAndSixteenBitTypeNineBlocks)
{
    // One row per format code: 7 is u-law, 6 A-law, 4 signed 16-bit and 0 unsigned 8-bit. The
    // 16-bit row is low byte first, so 01 80 is 0x8001 = -32767.
    struct {
        uint16_t format;
        uint8_t bits;
        bytes data;
        samples want;
    } const cases[] = {
        {7,
         8,
         {0x00, 0xFF},
         {zfi::from_s16(zfi_ulaw2linear16[0]), zfi::from_s16(zfi_ulaw2linear16[255])}},
        {6,
         8,
         {0x55, 0xD5},
         {zfi::from_s16(zfi_alaw2linear16[0x55]), zfi::from_s16(zfi_alaw2linear16[0xD5])}},
        {4, 16, {0x01, 0x80, 0xFF, 0x7F}, {-32767 * 65536, 32767 * 65536}},
        {0, 8, {0x00, 0xFF}, {ZEF_SAMPLE_MIN, 127 << 24}},
    };
    for (auto const &c : cases) {
        read_result const r = read_voc(voc({type9(11025, c.bits, 1, c.format, c.data)}), "t9.voc");
        ASSERT_TRUE(r.opened) << all_messages();
        EXPECT_EQ(r.signal.rate, 11025);
        EXPECT_EQ(r.data, c.want) << "format " << c.format;
    }
}

// ---- Creative ADPCM ---------------------------------------------------------------------------

struct adpcm_case {
    char const *name;
    uint8_t format;
    samples want; // 16-bit values from the codec's setup rows, worked by hand
    char const *ffmpeg_codec;
};

// Each file has a reference byte and four code bytes. A byte holds two, three or four codes, so
// the rows have 1 + 8, 1 + 12 and 1 + 16 samples.
adpcm_case const adpcm_cases[] = {
    {"4bit", 1, {0, 256, 768, -1024, 2816, 8448, 3328, -5888, 1280}, "adpcm_sbpro_4"},
    {"3bit",
     2,
     {0, 0, 0, 0, -768, -1536, -2816, -1536, -2816, -3072, -3584, -3584, -4096},
     "adpcm_sbpro_3"},
    {"2bit",
     3,
     {0, 0, 256, 512, 512, 256, -512, 1024, -2048, 4096, 16384, 12288, 10240, 7168, 9216, 10240,
      8704},
     "adpcm_sbpro_2"},
};

class VocAdpcm : public Voc, public testing::WithParamInterface<adpcm_case> {};

TEST_P(VocAdpcm, ReferenceByteThenCodesAndWhatFfmpegMakesOfThem)
{
    adpcm_case const &c = GetParam();
    std::string const path = temp_path(std::string("adpcm_") + c.name + ".voc");
    // 0x80 is the reference and decodes to 0; the other four bytes hold the codes.
    write_bytes(path, voc({type1(131, c.format, {0x80, 0x12, 0xF7, 0x5A, 0xC3})}));
    read_result const r = zef_read_file(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.encoding.encoding, ZEF_ENCODING_CL_ADPCM8);
    EXPECT_EQ(r.signal.precision, 8u);
    samples want;
    // Brings the 16-bit values up to the library's 32-bit scale; multiplying also serves the
    // negative ones.
    for (zef_sample_t v : c.want)
        want.push_back(v * 65536);
    EXPECT_EQ(r.data, want);

    // ffmpeg decodes the same number of samples but with its own step rules
    // and scale (its reference sample is half ours), so only the count and
    // the reference can agree.
    samples const ff = ffmpeg_decode(path);
    // std::system gives only an exit status, so the codec name goes through a file beside the
    // sample.
    std::string const cmd = "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                            path + "' > '" + path + ".codec'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    bytes const codec = read_bytes(path + ".codec");
    EXPECT_EQ(std::string(codec.begin(), codec.end()), std::string(c.ffmpeg_codec) + "\n");
    ASSERT_EQ(ff.size(), r.data.size());
    EXPECT_EQ(ff[0], r.data[0] / 2);
}

INSTANTIATE_TEST_SUITE_P(Codes, VocAdpcm, testing::ValuesIn(adpcm_cases),
                         [](auto const &info) { return std::string(info.param.name); });

// Asks for two samples at a time. The first request takes the reference and only the first of the
// two codes in 0x12, so the decoder must carry the other code and its state over to the next call.
// The single-pass result from zef_read_file is the yardstick.
TEST_F(Voc, AdpcmReadInRequestsOfOneSampleGivesTheSameSamples)
{
    std::string const path = temp_path("adpcm_small.voc");
    write_bytes(path, voc({type1(131, 1, {0x80, 0x12, 0xF7, 0x5A, 0xC3})}));
    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    samples got;
    zef_sample_t buf[2];
    for (size_t n; (n = zef_read(ft, buf, 2)) != 0;)
        got.insert(got.end(), buf, buf + n);
    zef_close(ft);
    EXPECT_EQ(got, zef_read_file(path).data);
}

// ---- Malformed files -------------------------------------------------------------------------

struct bad_case {
    char const *name;
    bytes file;
    char const *message;
};

// Lists files the open must refuse. Each too-short block is below the least its type needs: 2
// bytes for type 1, 12 for type 9, 3 for silence and 4 for the extended block.
std::vector<bad_case> bad_cases()
{
    bytes wrong = voc({type1(131, 0, {1})});
    // The short_header case is cut from this same vector, so it also shows that the length is
    // checked before the magic.
    wrong[3] = 'X';
    bytes const d{1, 2};
    return {
        {"short_header", bytes(wrong.begin(), wrong.begin() + 12), "unexpected EOF in VOC header"},
        {"magic", wrong, "VOC file header incorrect"},
        {"no_sound", voc({block(5, {'x'})}), "Input .voc file had no sound!"},
        {"rate_zero", voc({type1(0, 0, d)}), "Sample rate is zero?"},
        {"silence_rate_zero", voc({silence(10, 0)}), "Silence sample rate is zero"},
        {"type1_length_1", voc({block(1, {131})}), "VOC block of type 1 is too short (1 bytes)"},
        {"type9_length_5", voc({block(9, {0x40, 0x1F, 0, 0, 16})}),
         "VOC block of type 9 is too short (5 bytes)"},
        {"silence_length_2", voc({block(3, {1, 0})}), "VOC block of type 3 is too short (2 bytes)"},
        {"extended_length_3", voc({block(8, {1, 2, 0})}),
         "VOC block of type 8 is too short (3 bytes)"},
        {"type9_rate_zero", voc({type9(0, 16, 1, 4, d)}), "Sample rate is zero?"},
        {"format_0x200", voc({type9(8000, 4, 1, 0x200, d)}), "Unknown VOC format 512"},
        {"format_5", voc({type1(131, 5, d)}), "Unknown VOC format 5"},
    };
}

class VocBad : public Voc, public testing::WithParamInterface<bad_case> {};

// Each file is read twice, from disk and through a pipe, where the reader cannot seek; both must
// give the same reason.
TEST_P(VocBad, RefusedWithTheMessage)
{
    bad_case const &c = GetParam();
    std::string const path = temp_path(std::string("bad_") + c.name + ".voc");
    write_bytes(path, c.file);
    EXPECT_FALSE(zef_read_file(path, "voc").opened);
    EXPECT_TRUE(
        has_message(std::string("1 formats: can't open input file `") + path + "': " + c.message))
        << all_messages();
    // The text looked for next also occurs in the first message, so a leftover would satisfy the
    // second check.
    g_messages.clear();
    EXPECT_FALSE(zef_read_file("|cat '" + path + "'", "voc").opened);
    EXPECT_TRUE(has_message(std::string("': ") + c.message)) << all_messages();
}

INSTANTIATE_TEST_SUITE_P(Files, VocBad, testing::ValuesIn(bad_cases()),
                         [](auto const &info) { return std::string(info.param.name); });

// The open succeeds on the first block; the conflict appears only when reading reaches the second.
// The handle is opened here directly because error_text has to be read before it is closed.
TEST_F(Voc, ALaterRateCodeThatDiffersEndsTheData)
{
    bytes const d{1, 2};
    std::string const path = temp_path("codes.voc");
    write_bytes(path, voc({type1(131, 0, d), type1(132, 0, d)}));
    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << all_messages();
    zef_sample_t buf[10];
    EXPECT_EQ(zef_read(ft, buf, 10), 2u);
    EXPECT_EQ(zef_read(ft, buf, 10), 0u);
    EXPECT_STREQ(ft->error_text, "sample rate codes differ: 131 != 132");
    zef_close(ft);
}

// The second block differs in sample size, in channels or by claiming 0 bits. In each case the one
// sample already read (0x0010, so 16 << 16) must be kept.
TEST_F(Voc, ALaterBlockOfAnotherFormEndsTheDataWithAWarning)
{
    bytes const d{0x10, 0x00};
    for (auto const &second :
         {type9(8000, 8, 1, 0, {0x80}), type9(8000, 16, 2, 4, d), type9(8000, 0, 1, 4, d)}) {
        // Otherwise the warning of the previous round would satisfy this one.
        g_messages.clear();
        read_result const r = read_voc(voc({type9(8000, 16, 1, 4, d), second}), "form.voc");
        ASSERT_TRUE(r.opened) << all_messages();
        EXPECT_EQ(r.data, samples{16 << 16});
        EXPECT_TRUE(has_message("VOC sound block of another form")) << all_messages();
    }
}

TEST_F(Voc, ChainedBlocksClaimingSixteenMegabytesEndQuicklyAsAShortFile)
{
    // Left without a terminator because more blocks are appended by hand.
    bytes file = voc({type1(131, 0, {1, 2})}, false);
    for (int i = 0; i < 40; ++i) {
        // Each block has two bytes of body but claims 16777215, far past the end of the file.
        bytes const b = block(2, {3, 4}, 0xFFFFFF);
        file.insert(file.end(), b.begin(), b.end());
    }
    // The 34 bytes of start and forty blocks of 6 make 274, so this cuts inside the chain.
    file.resize(200);
    std::string const path = temp_path("chained.voc");
    write_bytes(path, file);
    for (std::string const &name : {path, "|cat '" + path + "'"}) {
        g_messages.clear();
        read_result const r = zef_read_file(name, "voc");
        ASSERT_TRUE(r.opened) << all_messages();
        // The file has only 200 bytes, one per sample at most, so a larger count would mean that
        // claimed lengths were believed.
        EXPECT_LT(r.data.size(), 200u);
        EXPECT_TRUE(has_message("2 voc: VOC input: short file")) << all_messages();
    }
}

// Tries each proper prefix of a file that mixes silence, extended, 8-bit, 16-bit, text and ADPCM
// blocks. A cut file may be refused or opened; if it opens, the sample count must stay small, so a
// cut length or period field cannot turn into a long output.
TEST_F(Voc, EveryTruncationEndsCleanly)
{
    bytes const full =
        voc({silence(5, 131), block(8, {0x80, 0xC1, 0, 1}), type1(0, 0, {1, 2, 3, 4}),
             type9(8000, 16, 2, 4, {1, 2, 3, 4}), block(5, {'t'}), type1(131, 1, {0x80, 0x12})});
    for (size_t len = 0; len < full.size(); ++len) {
        read_result const r = read_voc(bytes(full.begin(), full.begin() + long(len)), "cut.voc");
        if (r.opened) {
            EXPECT_LE(r.data.size(), 30u);
        }
    }
}

} // namespace
