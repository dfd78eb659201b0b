// Header field I/O over hand-built streams: memory buffers, temporary files,
// pipes and devices that fail.
#include "zfi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// A zeroed stream record around a FILE, closed at the end of the test.
struct stream {
    zef_format_t ft{};
    explicit stream(FILE *fp, bool seekable, bool reverse = false)
    {
        ft.fp = fp;
        ft.seekable = seekable;
        ft.encoding.reverse_bytes = reverse ? ZEF_OPTION_YES : ZEF_OPTION_NO;
    }
    ~stream()
    {
        if (ft.fp)
            std::fclose(ft.fp);
    }
    stream(stream const &) = delete;
    stream &operator=(stream const &) = delete;
    zef_format_t *operator->() { return &ft; }
    operator zef_format_t *() { return &ft; }
};

// A seekable temporary file holding data, positioned at its start.
FILE *file_with(bytes const &data)
{
    FILE *fp = std::tmpfile();
    if (!data.empty())
        std::fwrite(data.data(), 1, data.size(), fp);
    std::rewind(fp);
    return fp;
}

// The read end of a pipe that delivers data and then ends.
FILE *pipe_with(bytes const &data)
{
    int fds[2];
    if (pipe(fds))
        return nullptr;
    if (!data.empty() && write(fds[1], data.data(), data.size()) < 0)
        return nullptr;
    close(fds[1]);
    return fdopen(fds[0], "rb");
}

bytes file_contents(FILE *fp)
{
    std::fflush(fp);
    std::rewind(fp);
    bytes out;
    int c;
    while ((c = std::getc(fp)) != EOF)
        out.push_back(static_cast<uint8_t>(c));
    return out;
}

// ---- Byte order ---------------------------------------------------------------------

TEST(HeaderIo, WritersInBothByteOrders)
{
    struct {
        char const *what;
        int (*write)(zef_format_t *);
        bytes native, reversed;
    } const cases[] = {
        {"w", [](zef_format_t *ft) { return zfi_writew(ft, 0x1234); }, {0x34, 0x12}, {0x12, 0x34}},
        {"sw", [](zef_format_t *ft) { return zfi_writesw(ft, -2); }, {0xFE, 0xFF}, {0xFF, 0xFE}},
        {"3",
         [](zef_format_t *ft) { return zfi_write3(ft, 0x00ABCDEF); },
         {0xEF, 0xCD, 0xAB},
         {0xAB, 0xCD, 0xEF}},
        {"dw",
         [](zef_format_t *ft) { return zfi_writedw(ft, 0x01020304); },
         {4, 3, 2, 1},
         {1, 2, 3, 4}},
        {"qw",
         [](zef_format_t *ft) { return zfi_writeqw(ft, 0x0102030405060708ull); },
         {8, 7, 6, 5, 4, 3, 2, 1},
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"f",
         [](zef_format_t *ft) { return zfi_writef(ft, 1.5); }, // rounded to single
         {0x00, 0x00, 0xC0, 0x3F},
         {0x3F, 0xC0, 0x00, 0x00}},
        {"df",
         [](zef_format_t *ft) { return zfi_writedf(ft, -2.0); },
         {0, 0, 0, 0, 0, 0, 0, 0xC0},
         {0xC0, 0, 0, 0, 0, 0, 0, 0}},
        {"b", [](zef_format_t *ft) { return zfi_writeb(ft, 0x1A5); }, {0xA5}, {0xA5}},
        {"sb", [](zef_format_t *ft) { return zfi_writesb(ft, -1); }, {0xFF}, {0xFF}},
        {"s",
         [](zef_format_t *ft) { return zfi_writes(ft, "FORM"); },
         {'F', 'O', 'R', 'M'},
         {'F', 'O', 'R', 'M'}},
    };
    for (auto const &c : cases)
        for (bool reverse : {false, true}) {
            stream s(std::tmpfile(), true, reverse);
            ASSERT_EQ(c.write(s), ZEF_SUCCESS) << c.what;
            bytes const &expect = reverse ? c.reversed : c.native;
            EXPECT_EQ(s->tell_off, expect.size()) << c.what;
            EXPECT_EQ(file_contents(s->fp), expect) << c.what << " reverse " << reverse;
        }
}

TEST(HeaderIo, ReadersInBothByteOrders)
{
    bytes const data = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reversed" : "native");
        stream s(file_with(data), true, reverse);
        uint16_t w;
        ASSERT_EQ(zfi_readw(s, &w), ZEF_SUCCESS);
        EXPECT_EQ(w, reverse ? 0x1234 : 0x3412);
        uint32_t v3;
        ASSERT_EQ(zfi_read3(s, &v3), ZEF_SUCCESS);
        EXPECT_EQ(v3, reverse ? 0x56789Au : 0x9A7856u);
        zfi_rewind(s);
        uint32_t dw;
        ASSERT_EQ(zfi_readdw(s, &dw), ZEF_SUCCESS);
        EXPECT_EQ(dw, reverse ? 0x12345678u : 0x78563412u);
        zfi_rewind(s);
        uint64_t qw;
        ASSERT_EQ(zfi_readqw(s, &qw), ZEF_SUCCESS);
        EXPECT_EQ(qw, reverse ? 0x123456789ABCDEF0ull : 0xF0DEBC9A78563412ull);
        EXPECT_EQ(s->tell_off, 8u);
    }
}

TEST(HeaderIo, ValuesRoundTrip)
{
    for (bool reverse : {false, true}) {
        stream s(std::tmpfile(), true, reverse);
        ASSERT_EQ(zfi_writef(s, 0.1), ZEF_SUCCESS);
        ASSERT_EQ(zfi_writedf(s, -1234.5678e-300), ZEF_SUCCESS);
        ASSERT_EQ(zfi_writeqw(s, 0xFEDCBA9876543210ull), ZEF_SUCCESS);
        ASSERT_EQ(zfi_write3(s, 0x123456), ZEF_SUCCESS);
        ASSERT_EQ(zfi_writesw(s, -32768), ZEF_SUCCESS);
        zfi_rewind(s);
        float f;
        double d;
        uint64_t qw;
        uint32_t v3;
        uint16_t w;
        ASSERT_EQ(zfi_readf(s, &f), ZEF_SUCCESS);
        ASSERT_EQ(zfi_readdf(s, &d), ZEF_SUCCESS);
        ASSERT_EQ(zfi_readqw(s, &qw), ZEF_SUCCESS);
        ASSERT_EQ(zfi_read3(s, &v3), ZEF_SUCCESS);
        ASSERT_EQ(zfi_readw(s, &w), ZEF_SUCCESS);
        EXPECT_EQ(f, 0.1f);
        EXPECT_EQ(d, -1234.5678e-300);
        EXPECT_EQ(qw, 0xFEDCBA9876543210ull);
        EXPECT_EQ(v3, 0x123456u);
        EXPECT_EQ(static_cast<int16_t>(w), -32768);
    }
}

TEST(HeaderIo, ByteTransforms)
{
    struct {
        zef_option_t bits, nibbles;
        uint8_t file_byte, value;
    } const cases[] = {
        {ZEF_OPTION_NO, ZEF_OPTION_NO, 0x01, 0x01},   {ZEF_OPTION_YES, ZEF_OPTION_NO, 0x01, 0x80},
        {ZEF_OPTION_NO, ZEF_OPTION_YES, 0x01, 0x10},  {ZEF_OPTION_YES, ZEF_OPTION_YES, 0x01, 0x08},
        {ZEF_OPTION_YES, ZEF_OPTION_YES, 0x3C, 0xC3}, {ZEF_OPTION_YES, ZEF_OPTION_NO, 0x12, 0x48},
    };
    for (auto const &c : cases) {
        stream s(file_with({c.file_byte, 'a', 'b'}), true);
        s->encoding.reverse_bits = c.bits;
        s->encoding.reverse_nibbles = c.nibbles;
        uint8_t b;
        ASSERT_EQ(zfi_readb(s, &b), ZEF_SUCCESS);
        EXPECT_EQ(b, c.value);
        char text[3];
        ASSERT_EQ(zfi_readchars(s, text, 2), ZEF_SUCCESS); // moved unchanged
        EXPECT_EQ(std::memcmp(text, "ab", 2), 0);

        stream out(std::tmpfile(), true);
        out->encoding = s->encoding;
        ASSERT_EQ(zfi_writeb(out, c.value), ZEF_SUCCESS);
        ASSERT_EQ(zfi_writes(out, "ab"), ZEF_SUCCESS);
        ASSERT_EQ(zfi_writebuf(out, "cd", 2), 2u);
        EXPECT_EQ(file_contents(out->fp), (bytes{c.file_byte, 'a', 'b', 'c', 'd'}));
    }
}

// ---- Short reads and failures -------------------------------------------------------------

TEST(HeaderIo, PrematureEofCountsPartialBytes)
{
    struct {
        char const *what;
        int (*read)(zef_format_t *);
        size_t available;
    } const cases[] = {
        {"dw",
         [](zef_format_t *ft) {
             uint32_t v;
             return zfi_readdw(ft, &v);
         },
         3},
        {"w",
         [](zef_format_t *ft) {
             uint16_t v;
             return zfi_readw(ft, &v);
         },
         1},
        {"3",
         [](zef_format_t *ft) {
             uint32_t v;
             return zfi_read3(ft, &v);
         },
         2},
        {"qw",
         [](zef_format_t *ft) {
             uint64_t v;
             return zfi_readqw(ft, &v);
         },
         7},
        {"f",
         [](zef_format_t *ft) {
             float v;
             return zfi_readf(ft, &v);
         },
         0},
        {"df",
         [](zef_format_t *ft) {
             double v;
             return zfi_readdf(ft, &v);
         },
         5},
        {"b",
         [](zef_format_t *ft) {
             uint8_t v;
             return zfi_readb(ft, &v);
         },
         0},
        {"chars",
         [](zef_format_t *ft) {
             char v[9];
             return zfi_readchars(ft, v, 9);
         },
         4},
        {"skip", [](zef_format_t *ft) { return zfi_skipbytes(ft, 10); }, 6},
    };
    for (auto const &c : cases)
        for (bool on_pipe : {false, true}) {
            bytes const data(c.available, 0x55);
            stream s(on_pipe ? pipe_with(data) : file_with(data), !on_pipe);
            EXPECT_EQ(c.read(s), ZEF_EOF) << c.what;
            EXPECT_STREQ(s->error_text, "premature EOF") << c.what;
            EXPECT_EQ(s->tell_off, c.available) << c.what;
        }
}

TEST(HeaderIo, ReadErrorIsRecordedAsTheSystemError)
{
    stream s(std::fopen("/dev/null", "wb"), false); // reading it fails
    ASSERT_NE(s->fp, nullptr);
    uint32_t v;
    EXPECT_EQ(zfi_readdw(s, &v), ZEF_EOF);
    EXPECT_EQ(s->error_code, EBADF);
    EXPECT_STREQ(s->error_text, "zfi_readbuf");
    char line[8];
    zfi_clearerr(s);
    EXPECT_EQ(s->error_code, 0);
    EXPECT_EQ(zfi_reads(s, line, 7), ZEF_EOF);
    EXPECT_STREQ(line, "");
    EXPECT_STREQ(s->error_text, "zfi_readbuf");
    EXPECT_EQ(zfi_skipbytes(s, 1), ZEF_EOF);
    EXPECT_STREQ(s->error_text, "zfi_readbuf");
}

TEST(HeaderIo, WriteFailureClearsTheErrorIndicator)
{
    FILE *fp = std::fopen("/dev/full", "wb");
    if (!fp)
        GTEST_SKIP() << "no /dev/full";
    std::setvbuf(fp, nullptr, _IONBF, 0);
    stream s(fp, false);
    EXPECT_EQ(zfi_writedw(s, 1), ZEF_EOF);
    EXPECT_EQ(s->error_code, ENOSPC);
    EXPECT_STREQ(s->error_text, "error writing output file");
    EXPECT_EQ(zfi_error(s), 0);
    EXPECT_EQ(zfi_padbytes(s, 3), ZEF_EOF);
    EXPECT_EQ(zfi_writes(s, "abc"), ZEF_EOF);
    EXPECT_EQ(zfi_writebuf(s, "abc", 3), 0u);
    EXPECT_EQ(s->tell_off, 0u);
    EXPECT_EQ(s->error_code, ENOSPC);
}

// ---- Text lines ------------------------------------------------------------------------

TEST(HeaderIo, ReadLines)
{
    struct {
        char const *input;
        size_t input_len;
        size_t max_len;
        int result;
        char const *line;
        uint64_t tell_after;
    } const cases[] = {
        {"abcdef\n", 7, 4, ZEF_SUCCESS, "abcd", 4}, // stops after d
        {"ab\ncd", 5, 10, ZEF_SUCCESS, "ab", 3},    // line feed consumed
        {"ab\0cd", 5, 10, ZEF_SUCCESS, "ab", 3},    // so is a zero byte
        {"ab", 2, 10, ZEF_EOF, "ab", 2},
        {"", 0, 10, ZEF_EOF, "", 0},
        {"abc", 3, 0, ZEF_SUCCESS, "", 0},
        {"\n", 1, 5, ZEF_SUCCESS, "", 1},
    };
    for (auto const &c : cases) {
        bytes const data(c.input, c.input + c.input_len);
        stream s(pipe_with(data), false);
        std::vector<char> buf(c.max_len + 1, '#');
        EXPECT_EQ(zfi_reads(s, buf.data(), c.max_len), c.result) << c.input;
        EXPECT_STREQ(buf.data(), c.line) << c.input;
        EXPECT_EQ(s->tell_off, c.tell_after) << c.input;
        EXPECT_EQ(s->error_code, 0) << c.input; // end of file records nothing
    }
    stream s(pipe_with({'a', 'b', 'c', 'd', 'e', 'f', '\n'}), false);
    char buf[5];
    ASSERT_EQ(zfi_reads(s, buf, 4), ZEF_SUCCESS);
    uint8_t next;
    ASSERT_EQ(zfi_readb(s, &next), ZEF_SUCCESS);
    EXPECT_EQ(next, 'e');
}

// ---- Position and seeking -------------------------------------------------------------

TEST(HeaderIo, SeekOnPipes)
{
    {
        stream s(pipe_with(bytes(5, 1)), false);
        EXPECT_EQ(zfi_seeki(s, 10, SEEK_CUR), ZEF_EOF);
        EXPECT_EQ(s->error_code, ZEF_EOF);
        EXPECT_STREQ(s->error_text, "offset past EOF");
        EXPECT_EQ(s->tell_off, 5u);
        EXPECT_EQ(zfi_tell(s), 5u);
    }
    {
        stream s(pipe_with(bytes{1, 2, 3, 4, 5, 6}), false);
        EXPECT_EQ(zfi_seeki(s, 0, SEEK_SET), ZEF_EPERM);
        EXPECT_STREQ(s->error_text, "file not seekable");
        EXPECT_EQ(zfi_seeki(s, -1, SEEK_END), ZEF_EPERM);
        EXPECT_EQ(zfi_seeki(s, 4, SEEK_CUR), 0);
        EXPECT_EQ(s->error_code, 0);
        EXPECT_EQ(s->tell_off, 4u);
        uint8_t b;
        ASSERT_EQ(zfi_readb(s, &b), ZEF_SUCCESS);
        EXPECT_EQ(b, 5);
        EXPECT_EQ(zfi_seeki(s, -1, SEEK_CUR), ZEF_EOF); // backward
        EXPECT_STREQ(s->error_text, "offset past EOF");
        EXPECT_EQ(s->tell_off, 5u);
        EXPECT_EQ(zfi_seeki(s, 0, SEEK_CUR), 0);
    }
}

TEST(HeaderIo, SeekOnFiles)
{
    stream s(file_with({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), true);
    EXPECT_EQ(zfi_seeki(s, 4, SEEK_SET), 0);
    EXPECT_EQ(zfi_tell(s), 4u);
    EXPECT_EQ(zfi_seeki(s, -2, SEEK_END), 0);
    uint8_t b;
    ASSERT_EQ(zfi_readb(s, &b), ZEF_SUCCESS);
    EXPECT_EQ(b, 8);
    EXPECT_EQ(zfi_seeki(s, -3, SEEK_CUR), 0);
    EXPECT_EQ(zfi_tell(s), 6u);
    EXPECT_EQ(zfi_seeki(s, -100, SEEK_SET), EINVAL); // refused by the system
    EXPECT_STREQ(s->error_text, std::strerror(EINVAL));
    EXPECT_EQ(zfi_tell(s), 6u);
    zfi_rewind(s);
    EXPECT_EQ(zfi_tell(s), 0u);
    EXPECT_EQ(s->tell_off, 0u);
}

TEST(HeaderIo, OffsetSeekWholeFramesAndBytes)
{
    struct {
        unsigned channels, bits;
        uint64_t byte_offset, sample;
        int result;
        uint64_t position; // after; 2 = unmoved
    } const cases[] = {
        {2, 12, 10, 3, ZEF_SUCCESS, 13}, // frame 1 of 12-bit stereo: 3 bytes in
        {1, 12, 10, 1, ZEF_EOF, 2},      // 1.5 bytes: refused, nothing moves
        {1, 12, 10, 2, ZEF_SUCCESS, 13},
        {2, 16, 4, 5, ZEF_SUCCESS, 12}, // rounded down to sample 4
        {0, 8, 0, 7, ZEF_SUCCESS, 7},   // channels not set: taken as 1
        {1, 16, 0, UINT64_MAX / 2, ZEF_EOF, 2},
    };
    for (auto const &c : cases) {
        stream s(file_with(bytes(40, 0)), true);
        s->signal.channels = c.channels;
        s->encoding.bits_per_sample = c.bits;
        ASSERT_EQ(zfi_seeki(s, 2, SEEK_SET), 0);
        s->tell_off = 77;
        EXPECT_EQ(zfi_offset_seek(s, c.byte_offset, c.sample), c.result) << c.sample;
        EXPECT_EQ(zfi_tell(s), c.position) << c.sample;
        EXPECT_EQ(s->tell_off, 77u); // not changed
    }
    stream p(pipe_with(bytes(10, 0)), false);
    p->signal.channels = 1;
    p->encoding.bits_per_sample = 8;
    EXPECT_EQ(zfi_offset_seek(p, 0, 1), ZEF_EOF);
    EXPECT_EQ(p->error_code, ZEF_EPERM);
    EXPECT_STREQ(p->error_text, "file not seekable");
}

TEST(HeaderIo, FileLength)
{
    stream f(file_with(bytes(1234, 7)), true);
    EXPECT_EQ(zfi_filelength(f), 1234u);
    stream p(pipe_with(bytes(10, 0)), false);
    EXPECT_EQ(zfi_filelength(p), 0u);
    char mem[16] = {};
    stream m(fmemopen(mem, sizeof mem, "rb"), false);
    EXPECT_EQ(zfi_filelength(m), 0u);
    zef_format_t none{};
    EXPECT_EQ(zfi_filelength(&none), 0u);
}

TEST(HeaderIo, PushBackKeepsThePosition)
{
    for (bool on_pipe : {false, true}) {
        bytes const data = {1, 2, 3};
        stream s(on_pipe ? pipe_with(data) : file_with(data), !on_pipe);
        uint8_t b;
        ASSERT_EQ(zfi_readb(s, &b), ZEF_SUCCESS);
        ASSERT_EQ(zfi_readb(s, &b), ZEF_SUCCESS);
        zfi_unreadb(s, 0x99);
        EXPECT_EQ(zfi_tell(s), 1u) << on_pipe;
        ASSERT_EQ(zfi_readb(s, &b), ZEF_SUCCESS);
        EXPECT_EQ(b, 0x99);
        EXPECT_EQ(zfi_tell(s), 2u) << on_pipe;
        ASSERT_EQ(zfi_readb(s, &b), ZEF_SUCCESS);
        EXPECT_EQ(b, 3);
        EXPECT_EQ(s->tell_off, 3u) << on_pipe;
    }
}

TEST(HeaderIo, MemoryStreams)
{
    char mem[] = "\x01\x02xyz";
    stream s(fmemopen(mem, 5, "rb"), true);
    uint8_t b;
    ASSERT_EQ(zfi_readb(s, &b), ZEF_SUCCESS);
    EXPECT_EQ(zfi_tell(s), 1u);
    ASSERT_EQ(zfi_readb(s, &b), ZEF_SUCCESS);
    EXPECT_EQ(b, 0x02);
    char buf[8];
    EXPECT_EQ(zfi_readbuf(s, buf, sizeof buf), 3u);
    EXPECT_EQ(zfi_eof(s), 1);
    EXPECT_EQ(s->error_code, 0); // a short block read at the end records nothing
    zfi_clearerr(s);
    EXPECT_EQ(zfi_eof(s), 0);
    EXPECT_EQ(zfi_flush(s), 0);
}

} // namespace
