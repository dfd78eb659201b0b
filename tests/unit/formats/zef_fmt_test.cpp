// The native intermediate format: exact round trips with comments, the
// header layout, files of the other byte order, two programs joined by a
// pipe, and malformed headers.
#include "support/messages.h"
#include "support/tmpdir.h"
#include "zfi.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace test_support;
using samples = std::vector<zef_sample_t>;
using bytes = std::vector<uint8_t>;

// Drives the zef reader and writer through the public calls and the built program, then checks the
// raw bytes, the decoded samples and the logged messages. Tests of valid files build samples with
// ramp, store them with write_zef and read them back with read_zef. The refusal tests instead
// assemble headers by hand with header, so fields can contradict each other in ways the writer
// would not produce. Messages gather in g_messages, which a test clears between two steps when the
// later check must see only the second step's output.
class Zef : public MessageFixture {};

// Samples that expose loss, reordering or reduced precision: the multiplier is odd, so before the
// two extremes are put in, different indexes give different 32-bit values. Needs n of at least 1,
// because the first element is written unconditionally.
samples ramp(size_t n)
{
    samples s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<zef_sample_t>(static_cast<uint32_t>(i * 2654435761u));
    s[0] = ZEF_SAMPLE_MIN;
    if (n > 1)
        s[1] = ZEF_SAMPLE_MAX;
    return s;
}

// What a write left behind. The file bytes stay empty when the open failed or the target is not a
// regular file, so ok has to be checked before indexing them.
struct written {
    bool ok = false;
    bytes file;
};

// Writes everything in one call and then reads the finished file back raw. The announce value goes
// into the signal length before the open, so a test can promise a different count from the one it
// delivers; 0 is the default.
written write_zef(std::string const &path, samples const &in, unsigned chans, double rate,
                  std::vector<std::string> const &comments, bool opposite = false,
                  uint64_t announce = 0)
{
    zef_signalinfo_t sig{};
    sig.rate = rate;
    sig.channels = chans;
    sig.precision = 32;
    sig.length = announce;
    zef_encodinginfo_t enc{};
    zef_init_encodinginfo(&enc);
    enc.opposite_endian = opposite;
    zef_oob_t oob{};
    for (auto const &c : comments)
        zef_append_comment(&oob.comments, c.c_str());
    zef_format_t *ft = zef_open_write(path.c_str(), &sig, &enc, "zef", &oob, nullptr);
    // Freed before the open is checked, so the early return for a failed open does not leak the
    // list.
    zef_delete_comments(&oob.comments);
    written w;
    if (!ft)
        return w;
    w.ok = zef_write(ft, in.data(), in.size()) == in.size();
    // The close stands first in the condition, so it runs even after a short write. Its result
    // counts too, since finishing the header can fail after all samples were accepted.
    w.ok = zef_close(ft) == ZEF_SUCCESS && w.ok;
    struct stat st {};
    // Only a regular file is read back. For a FIFO, reading here would take the bytes that the
    // test itself wants to collect from its own descriptor.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        w.file = read_bytes(path);
    return w;
}

struct read_back {
    bool opened = false;
    samples data;
    zef_signalinfo_t signal{};
    std::vector<std::string> comments;
};

// Passing a null type leaves the format to detection; the default forces zef. A failed open gives
// opened == false with everything else empty.
read_back read_zef(std::string const &path, char const *type = "zef")
{
    read_back r;
    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, type);
    if (!ft)
        return r;
    r.opened = true;
    // Signal and comments are copied out while the stream is open, since ft must not be used after
    // zef_close.
    r.signal = ft->signal;
    for (size_t i = 0; i < zef_num_comments(ft->oob.comments); ++i)
        r.comments.emplace_back(ft->oob.comments[i]);
    samples buf(1000);
    // Reads in blocks of up to 1000 until a call returns 0, so 8002 samples need at least nine
    // calls that deliver data. The reason for the final 0 is not recorded; callers notice a short
    // read by comparing the data.
    for (size_t n; (n = zef_read(ft, buf.data(), buf.size())) != 0;)
        r.data.insert(r.data.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    zef_close(ft);
    return r;
}

// Takes the four bytes in the host's own order, so it fits files whose byte order matches the
// host. memcpy avoids an unaligned access; the caller must make sure that at + 4 lies within the
// vector.
uint32_t le32(bytes const &b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint64_t le64(bytes const &b, size_t at)
{
    uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

// ---- Round trips and layout ------------------------------------------------------

struct layout_case {
    char const *name;
    std::vector<std::string> comments;
    // The header size leaves out the first 4 bytes of the file, so samples start at header_size +
    // 4. It is 28 plus the comment text rounded up to a multiple of 8: 9 bytes of text take 16,
    // giving 44.
    uint32_t comment_len, header_size;
};

class ZefLayout : public Zef, public testing::WithParamInterface<layout_case> {};

TEST_P(ZefLayout, HeaderFieldsAndAnExactRoundTrip)
{
    layout_case const &c = GetParam();
    std::string const path = temp_path(std::string("layout_") + c.name + ".zef");
    samples const in = ramp(3 * 333);
    written const w = write_zef(path, in, 3, 44100.25, c.comments);
    ASSERT_TRUE(w.ok) << all_messages();
    bytes const &b = w.file;
    // For "nine" this is 44 + 4 + 999 * 4 = 4044 bytes. It is an ASSERT because the fixed offsets
    // below would otherwise index past a short file.
    ASSERT_EQ(b.size(), c.header_size + 4 + in.size() * 4);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), ".ZeF");
    EXPECT_EQ(le32(b, 4), c.header_size);
    // The count covers all channels together: 999 here, not 333 per channel.
    EXPECT_EQ(le64(b, 8), in.size());
    double rate;
    std::memcpy(&rate, b.data() + 16, 8);
    // The fraction .25 is exact in binary, so plain equality holds, and a rate stored as an
    // integer would fail.
    EXPECT_EQ(rate, 44100.25);
    EXPECT_EQ(le32(b, 24), 3u);
    EXPECT_EQ(le32(b, 28), c.comment_len);
    // Only "nine" has padding: its text ends at byte 41 and the samples begin at 48, so bytes 41
    // to 47 must be zero. In the other cases the loop does not run.
    for (size_t i = 32 + c.comment_len; i < c.header_size + 4; ++i)
        EXPECT_EQ(b[i], 0) << "padding byte " << i;
    EXPECT_EQ(static_cast<zef_sample_t>(le32(b, c.header_size + 4)), in[0]);

    read_back const r = read_zef(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.rate, 44100.25);
    EXPECT_EQ(r.signal.channels, 3u);
    EXPECT_EQ(r.signal.length, in.size());
    EXPECT_EQ(r.data, in);
    EXPECT_EQ(r.comments, c.comments);
    EXPECT_FALSE(has_message("2 ")) << all_messages(); // no warning
}

// The "two" case shows that comments are joined with one byte between them: 7 + 1 + 8 = 16,
// already a multiple of 8, so the header is 28 + 16 = 44.
INSTANTIATE_TEST_SUITE_P(Comments, ZefLayout,
                         testing::Values(layout_case{"none", {}, 0, 28},
                                         layout_case{"nine", {"123456789"}, 9, 44},
                                         layout_case{"eight", {"Title=ab"}, 8, 36},
                                         layout_case{"two", {"Title=x", "Artist=y"}, 16, 44}),
                         [](auto const &info) { return std::string(info.param.name); });

TEST_F(Zef, OtherByteOrderIsWrittenReversedAndReadWithAReport)
{
    std::string const path = temp_path("opposite.zef");
    samples const in = ramp(100);
    written const w = write_zef(path, in, 2, 8000, {"hello"}, true);
    ASSERT_TRUE(w.ok) << all_messages();
    EXPECT_EQ(std::string(w.file.begin(), w.file.begin() + 4), "FeZ.");
    // "hello" takes 8 bytes after rounding, so the size is 28 + 8 = 36. With the most significant
    // byte first it is stored as 0, 0, 0, 36 in bytes 4 to 7.
    EXPECT_EQ(w.file[4], 0); // h = 36, big-endian
    EXPECT_EQ(w.file[7], 36);
    // Sample 0 occupies bytes 40 to 43, and in reversed order its lowest byte comes last.
    EXPECT_EQ(w.file[36 + 4 + 3], static_cast<uint8_t>(in[0])); // last byte of sample 0
    // Cleared so that the byte order report below can come only from the read.
    g_messages.clear();
    read_back const r = read_zef(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_TRUE(has_message("3 zef-fmt: file is opposite endian")) << all_messages();
    EXPECT_EQ(r.data, in);
    EXPECT_EQ(r.signal.rate, 8000);
    EXPECT_EQ(r.comments, std::vector<std::string>{"hello"});
}

TEST_F(Zef, HeaderIsRewrittenWithTheCountWrittenEvenWhenItIsZero)
{
    std::string const path = temp_path("rewrite.zef");
    samples const in = ramp(10);
    written w = write_zef(path, in, 1, 8000, {}, false, 1000);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(le64(w.file, 8), 10u);
    // Announced 1000, wrote none: the header says 0, not the announcement.
    w = write_zef(path, {}, 1, 8000, {}, false, 1000);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(le64(w.file, 8), 0u);
    // Just the 4 leading bytes and the 28-byte header, with no samples after them.
    EXPECT_EQ(w.file.size(), 32u);
    EXPECT_TRUE(read_zef(path).opened) << all_messages();
}

TEST_F(Zef, ToAPipeTheAnnouncedLengthStays)
{
    std::string const fifo = temp_path("out.fifo");
    // A FIFO left over from an earlier run would make mkfifo fail.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The read end stays open while the writer runs; the output fits the
    // pipe's buffer.
    int const fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // O_NONBLOCK lets this end open with no writer present. A blocking open would wait forever, as
    // the writer runs later in this same thread.
    ASSERT_GE(fd, 0);
    samples const in = ramp(50);
    written const w = write_zef(fifo, in, 1, 8000, {}, false, 77);
    EXPECT_TRUE(w.ok) << all_messages();
    EXPECT_FALSE(has_message("can't seek")) << all_messages(); // no warning for zef
    bytes b;
    uint8_t buf[4096];
    // The writer has already closed its end, so once the buffer is drained read returns 0 and the
    // loop stops.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        b.insert(b.end(), buf, buf + n);
    close(fd);
    ASSERT_EQ(b.size(), 32u + 200);
    // The header went out before the samples and a pipe cannot be rewound to correct it, so 77
    // remains although 50 samples (200 bytes) follow.
    EXPECT_EQ(le64(b, 8), 77u);
}

// ---- Pipes between programs ---------------------------------------------------------

std::string zef_program() { return std::string(ZEF_TEST_BINARY_DIR) + "/zef"; }

TEST_F(Zef, TwoProgramsJoinedByAPipeCopyExactlyWithComments)
{
    std::string const in = temp_path("pipe_in.zef"), out = temp_path("pipe_out.zef");
    samples const data = ramp(2 * 4001);
    ASSERT_TRUE(write_zef(in, data, 2, 96000, {"Title=pipe", "Artist=two"}).ok);
    std::string const cmd =
        zef_program() + " '" + in + "' -p | " + zef_program() + " -p '" + out + "'";
    // A shell pipeline normally reports the status of its last command only. A failure in the
    // first program therefore has to show up in the comparisons below.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    read_back const r = read_zef(out);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.data, data);
    EXPECT_EQ(r.signal.rate, 96000);
    EXPECT_EQ(r.signal.channels, 2u);
    EXPECT_EQ(r.comments, (std::vector<std::string>{"Title=pipe", "Artist=two"}));
}

TEST_F(Zef, AWavThroughThePipeKeepsEverySample)
{
    std::string const in = temp_path("pipe_in.wav"), out = temp_path("pipe_out.wav");
    samples data = ramp(2 * 3000);
    // Clears the low 16 bits, so 0x12345678 becomes 0x12340000. Without this the 16-bit file could
    // not hold the values and the final comparison would fail.
    for (auto &s : data)
        s &= ~0xFFFF; // 16-bit values
    zef_signalinfo_t sig{44100, 2, 16, data.size(), nullptr};
    zef_encodinginfo_t enc{};
    zef_init_encodinginfo(&enc);
    enc.encoding = ZEF_ENCODING_SIGNED;
    enc.bits_per_sample = 16;
    zef_format_t *ft = zef_open_write(in.c_str(), &sig, &enc, "wav", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    ASSERT_EQ(zef_write(ft, data.data(), data.size()), data.size());
    zef_close(ft);
    std::string const cmd =
        zef_program() + " '" + in + "' -p | " + zef_program() + " -p '" + out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    read_back const r = read_zef(out, "wav");
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.data, data);
    EXPECT_EQ(r.signal.rate, 44100);
}

TEST_F(Zef, ProgramInputsAreDetectedOrTakenAsZef)
{
    std::string const path = temp_path("prog.bin"); // an extension no handler has
    samples const in = ramp(64);
    ASSERT_TRUE(write_zef(path, in, 1, 8000, {"x=1"}).ok);
    read_back const r = read_zef("|cat '" + path + "'", nullptr);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_TRUE(has_message("3 formats: detected file format type `zef'")) << all_messages();
    EXPECT_EQ(r.data, in);

    // Bytes that match no type: a program's output is taken as zef.
    write_bytes(path, bytes(300, 'q'));
    g_messages.clear();
    std::string const name = "|cat '" + path + "'";
    EXPECT_FALSE(read_zef(name, nullptr).opened);
    EXPECT_TRUE(has_message("3 formats: assuming input pipe `" + name + "' has file-type `zef'"))
        << all_messages();
    EXPECT_TRUE(
        has_message("can't open input pipe `" + name + "': can't find zef file format identifier"))
        << all_messages();
}

// ---- Malformed headers --------------------------------------------------------------

bytes header(uint32_t h, uint64_t samples, double rate, uint32_t chans, uint32_t n,
             std::string const &text = "", size_t data_bytes = 8)
{
    // Fields are stored exactly as given, with no check that they agree, which lets a case claim a
    // size or text length that the bytes contradict.
    bytes b(32);
    std::memcpy(b.data(), ".ZeF", 4);
    std::memcpy(b.data() + 4, &h, 4);
    std::memcpy(b.data() + 8, &samples, 8);
    std::memcpy(b.data() + 16, &rate, 8);
    std::memcpy(b.data() + 24, &chans, 4);
    std::memcpy(b.data() + 28, &n, 4);
    b.insert(b.end(), text.begin(), text.end());
    // Appends zero bytes as sample data; the default 8 makes two samples, matching the count of 2
    // the cases pass.
    b.resize(b.size() + data_bytes);
    return b;
}

struct bad_case {
    char const *name;
    bytes file;
    char const *message;
};

// Apart from the magic and truncated cases, each entry bends the plain header (h 28, rate 8000,
// one channel, no text) in the fields its label names. In text_past_header, h = 36 leaves 36 - 28
// = 8 bytes for text while n claims 9.
std::vector<bad_case> bad_cases()
{
    double const inf = std::numeric_limits<double>::infinity();
    bytes truncated = header(28, 2, 8000, 1, 0);
    // Ends the file inside the rate field, which spans bytes 16 to 23.
    truncated.resize(20);
    bytes wrong_magic = header(28, 2, 8000, 1, 0);
    wrong_magic[1] = 'z';
    return {
        {"magic", wrong_magic, "can't find zef file format identifier"},
        {"truncated", truncated, "premature EOF"},
        {"size_30", header(30, 2, 8000, 1, 0), "invalid zef file format header"},
        {"text_past_header", header(36, 2, 8000, 1, 9, "123456789abcdefg"),
         "invalid zef file format header"},
        // 28 + n wraps to 12 in 32 bits, which h = 36 would have passed.
        {"comment_length_wraps", header(36, 2, 8000, 1, 0xFFFFFFF0u, "12345678"),
         "invalid zef file format header"},
        {"header_past_file", header(0x7FFFFFF4u, 2, 8000, 1, 0), "invalid zef file format header"},
        {"channels", header(28, 2, 8000, 65536, 0), "invalid zef file format header"},
        {"rate_zero", header(28, 2, 0, 1, 0), "invalid zef file format header"},
        {"rate_negative", header(28, 2, -8000, 1, 0), "invalid zef file format header"},
        {"rate_nan", header(28, 2, std::nan(""), 1, 0), "invalid zef file format header"},
        {"rate_infinite", header(28, 2, inf, 1, 0), "invalid zef file format header"},
        // Cut inside the comments: the file is shorter than its header says.
        {"comment_cut", header(36, 2, 8000, 1, 5, "abc", 0), "invalid zef file format header"},
    };
}

class ZefBad : public Zef, public testing::WithParamInterface<bad_case> {};

TEST_P(ZefBad, RefusedWithTheMessageFromFileAndPipe)
{
    bad_case const &c = GetParam();
    std::string const path = temp_path(std::string("bad_") + c.name + ".zef");
    write_bytes(path, c.file);
    EXPECT_FALSE(read_zef(path).opened);
    EXPECT_TRUE(
        has_message(std::string("1 formats: can't open input file `") + path + "': " + c.message))
        << all_messages();
    g_messages.clear();
    EXPECT_FALSE(read_zef("|cat '" + path + "'").opened);
    // Only the start of the message is checked for the pipe, since without a file size a bad
    // length may be noticed later and for a different reason.
    EXPECT_TRUE(has_message("1 formats: can't open input pipe")) << all_messages();
}

INSTANTIATE_TEST_SUITE_P(Headers, ZefBad, testing::ValuesIn(bad_cases()),
                         [](auto const &info) { return std::string(info.param.name); });

TEST_F(Zef, AHugeCommentLengthOnAPipeEndsAtTheEndOfInput)
{
    // Without a file size the length cannot be checked up front; the text
    // is read in pieces and the stream ends long before 4 GiB.
    bytes const b = header(0xFFFFFFF4u, 2, 8000, 1, 0xFFFFFFC0u, std::string(100, 'c'));
    std::string const path = temp_path("huge_comment.zef");
    write_bytes(path, b);
    // The fields agree with each other: 28 + 0xFFFFFFC0 is 0xFFFFFFDC, which does not wrap and is
    // below h. Only the missing input can stop this read, as just 108 bytes follow the first 32.
    EXPECT_FALSE(read_zef("|cat '" + path + "'").opened);
    EXPECT_TRUE(has_message("premature EOF")) << all_messages();
}

TEST_F(Zef, HeaderBytesBeyondTheCommentsAreSkipped)
{
    bytes b = header(44, 2, 8000, 1, 3, "abc", 0);
    // The 3 bytes of text end at 35; zeros fill up to 48, which is h + 4, where the samples must
    // begin. The writer would have used h = 36 for this text, so the reader has to go by h and not
    // work out the offset from n.
    b.resize(48);
    int32_t const v[2] = {123456789, -5};
    b.insert(b.end(), reinterpret_cast<uint8_t const *>(v),
             reinterpret_cast<uint8_t const *>(v) + 8);
    std::string const path = temp_path("extra_header.zef");
    write_bytes(path, b);
    read_back const r = read_zef(path);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.data, (samples{123456789, -5}));
    EXPECT_EQ(r.comments, std::vector<std::string>{"abc"});
}

} // namespace
