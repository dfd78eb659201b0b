// SampleVision files: the header and trailer we write byte by byte, loops
// and MIDI note carried through, comments, seeking, the rate, pipes and bad
// headers with their messages (pipes: tests/e2e/cases/smp.tsv).
#include "support/messages.h"
#include "support/tmpdir.h"
#include "zfi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace test_support;

using samples = std::vector<zef_sample_t>;
using bytes = std::vector<uint8_t>;

// Tests the smp reader and writer at byte level. make_file builds a complete file in memory, tests
// patch single fields in it, write it to a temporary path and open it through opened, which holds
// the read handle for the length of a scope. Files from the writer go the other way: they are
// closed, loaded raw and checked at fixed offsets with le32. Both directions rest on one layout:
// 112 bytes of text, a count at 112, 16-bit samples from 116 and a trailer in the last 215 bytes.
class Smp : public test_support::MessageFixture {};

uint32_t le32(bytes const &b, size_t at)
{
    // The casts come before the shifts: a byte of 0x80 or more promoted to int and shifted by 24
    // would reach the sign bit.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}
// Overwrites four bytes in place, low byte first, and never grows the vector, so at + 4 must not
// pass its size. 22050 (0x5622) is stored as 22 56 00 00.
void put32(bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A file as the layout gives it: header, N samples of value i * 256 - 1000,
// a trailer with every loop off but those given, MIDI note and rate.
bytes make_file(char const *name, char const *comments, uint32_t n, uint32_t rate = 22050,
                uint8_t note = 64)
{
    // Unused text stays as spaces. The comment field is 22 to 81 and the name 82 to 111; nothing
    // checks the lengths, so a comment over 60 bytes would run into the name.
    bytes b(112, ' ');
    std::memcpy(b.data(), "SOUND SAMPLE DATA 2.1 ", 22);
    std::memcpy(b.data() + 22, comments, std::strlen(comments));
    std::memcpy(b.data() + 82, name, std::strlen(name));
    // Makes room for the count, which put32 can only overwrite.
    b.resize(116);
    put32(b, 112, n);
    for (uint32_t i = 0; i < n; ++i) {
        // The cast wraps modulo 65536: sample 0 is -1000, stored as 18 FC, and from sample 132 on
        // (32792) the values turn negative.
        auto const v = static_cast<uint16_t>(int(i) * 256 - 1000);
        b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8));
    }
    size_t const t = b.size();
    // The trailer holds 2 bytes, eight loops of 11 bytes from t + 2, eight 14-byte records from t
    // + 90, the note at t + 202 and the rate at t + 203.
    b.resize(t + 215, 0);
    for (size_t l = 0; l < 8; ++l)
        put32(b, t + 2 + l * 11, 0xFFFFFFFF);
    for (size_t m = 0; m < 8; ++m) {
        std::memset(b.data() + t + 90 + m * 14, ' ', 10);
        put32(b, t + 90 + m * 14 + 10, 0xFFFFFFFF);
    }
    b[t + 202] = note;
    put32(b, t + 203, rate);
    return b;
}

// Owns one read handle. A failed open leaves ft null, so each test checks it before use.
struct opened {
    zef_format_t *ft = nullptr;
    explicit opened(std::string const &path)
    {
        // Naming the type hands a file with a damaged magic word to the smp reader too, so its own
        // message can be tested.
        ft = zef_open_read(path.c_str(), nullptr, nullptr, "smp");
    }
    ~opened()
    {
        if (ft)
            zef_close(ft);
    }
    // A copy would close the same handle a second time.
    opened(opened const &) = delete;
    opened &operator=(opened const &) = delete;
};

TEST_F(Smp, HeaderFieldsGiveCommentRateLengthAndSamples)
{
    std::string const path = temp_path("a.smp");
    write_bytes(path, make_file("Piano", "C4", 5));
    opened f(path);
    ASSERT_NE(f.ft, nullptr) << all_messages();
    EXPECT_EQ(f.ft->signal.rate, 22050u);
    EXPECT_EQ(f.ft->signal.channels, 1u);
    EXPECT_EQ(f.ft->signal.length, 5u);
    EXPECT_EQ(f.ft->encoding.bits_per_sample, 16u);
    ASSERT_EQ(zef_num_comments(f.ft->oob.comments), 1u);
    EXPECT_STREQ(f.ft->oob.comments[0], "Piano: C4");
    EXPECT_EQ(f.ft->oob.instr.midi_note, 64);
    EXPECT_EQ(f.ft->oob.instr.nloops, 0u);
    EXPECT_EQ(f.ft->oob.instr.loop_mode, 0u);
    // Twice the five samples, so a reader running on into the trailer would return more than 5.
    samples s(10);
    ASSERT_EQ(zef_read(f.ft, s.data(), s.size()), 5u); // the trailer is not read as samples
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(s[i], zfi::from_s16(int16_t(int(i) * 256 - 1000))) << i;
}

TEST_F(Smp, LoopOneForwardCountsOneLoopAndKeepsLoopZeroOff)
{
    bytes b = make_file("x", "y", 300);
    // Start of the trailer: 300 samples of two bytes after the 116 bytes in front.
    size_t const t = 116 + 600;
    put32(b, t + 2 + 11, 10);      // loop 1 start
    put32(b, t + 2 + 11 + 4, 250); // end
    b[t + 2 + 11 + 8] = 1;         // forward
    b[t + 2 + 11 + 9] = 3;         // count 3
    std::string const path = temp_path("loop.smp");
    write_bytes(path, b);
    {
        opened f(path);
        ASSERT_NE(f.ft, nullptr) << all_messages();
        EXPECT_EQ(f.ft->oob.instr.nloops, 1u);
        EXPECT_EQ(f.ft->oob.instr.loop_mode, 32u);
        EXPECT_EQ(f.ft->oob.loops[0].type, 0u);
        EXPECT_EQ(f.ft->oob.loops[1].type, 1u);
        EXPECT_EQ(f.ft->oob.loops[1].start, 10u);
        // The file stores the end, the library a length: 250 - 10 = 240.
        EXPECT_EQ(f.ft->oob.loops[1].length, 240u);
        EXPECT_EQ(f.ft->oob.loops[1].count, 3u);
        // Seeking to sample 100 leaves N - 100 to read.
        ASSERT_EQ(zef_seek(f.ft, 100, ZEF_SEEK_SET), ZEF_SUCCESS);
        samples s(400);
        ASSERT_EQ(zef_read(f.ft, s.data(), s.size()), 200u);
        EXPECT_EQ(s[0], zfi::from_s16(int16_t(100 * 256 - 1000)));
    }

    // A copy through our writer keeps the loop and writes the others off.
    std::string const copy = temp_path("copy.smp");
    {
        opened in(path);
        ASSERT_NE(in.ft, nullptr);
        zef_format_t *out =
            zef_open_write(copy.c_str(), &in.ft->signal, nullptr, "smp", &in.ft->oob, nullptr);
        ASSERT_NE(out, nullptr) << all_messages();
        samples s(300);
        ASSERT_EQ(zef_read(in.ft, s.data(), s.size()), 300u);
        ASSERT_EQ(zef_write(out, s.data(), s.size()), 300u);
        ASSERT_EQ(zef_close(out), ZEF_SUCCESS);
    }
    bytes const c = read_bytes(copy);
    ASSERT_EQ(c.size(), b.size());
    // Only the sample data is compared whole; header text and note differ, since the writer puts
    // in its own.
    EXPECT_EQ(bytes(c.begin() + 116, c.end() - 215), bytes(b.begin() + 116, b.end() - 215));
    size_t const ct = c.size() - 215;
    EXPECT_EQ(le32(c, ct + 2), 0xFFFFFFFFu);
    EXPECT_EQ(le32(c, ct + 6), 0u);
    EXPECT_EQ(le32(c, ct + 13), 10u);
    EXPECT_EQ(le32(c, ct + 17), 250u);
    EXPECT_EQ(c[ct + 21], 1u);
    EXPECT_EQ(c[ct + 22] | c[ct + 23] << 8, 3);
    EXPECT_EQ(c[ct + 202], 60u); // the writer always says middle C
    EXPECT_EQ(le32(c, ct + 203), 22050u);
    EXPECT_EQ(le32(c, ct + 211), 0xFFFFFFFFu);
}

TEST_F(Smp, WrittenHeaderAndCountAndFractionalRate)
{
    std::string const path = temp_path("w.smp");
    zef_signalinfo_t sig{};
    sig.rate = 44100.9;
    sig.channels = 1;
    zef_oob_t oob{};
    zef_append_comments(&oob.comments, "Bell");
    zef_format_t *out = zef_open_write(path.c_str(), &sig, nullptr, "smp", &oob, nullptr);
    // The list is freed straight after the open, yet "Bell" must still reach the file.
    zef_delete_comments(&oob.comments);
    ASSERT_NE(out, nullptr) << all_messages();
    samples const in = {0x7FFFFFFF, -0x7FFFFFFF - 1, 0x10000, 0};
    ASSERT_EQ(zef_write(out, in.data(), in.size()), in.size());
    // Only 0x7FFFFFFF clips, because rounding to 16 bits would pass 32767; the minimum is exactly
    // -32768.
    EXPECT_EQ(out->clips, 1u);
    ASSERT_EQ(zef_close(out), ZEF_SUCCESS);
    bytes const b = read_bytes(path);
    ASSERT_EQ(b.size(), 116u + 8 + 215);
    std::string const head(b.begin(), b.begin() + 112);
    EXPECT_EQ(head, std::string("SOUND SAMPLE DATA 2.1 Converted using Zef.") +
                        std::string(39, ' ') + '\0' + "Bell" + std::string(26, ' '));
    EXPECT_EQ(le32(b, 112), 4u);
    EXPECT_EQ(bytes(b.begin() + 116, b.begin() + 124),
              (bytes{0xFF, 0x7F, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(le32(b, 124 + 203), 44100u);

    opened f(path);
    ASSERT_NE(f.ft, nullptr);
    ASSERT_EQ(zef_num_comments(f.ft->oob.comments), 1u);
    EXPECT_STREQ(f.ft->oob.comments[0], "Bell: Converted using Zef.");
    EXPECT_EQ(f.ft->oob.instr.midi_note, 60);
}

// Describes one way to damage a good file: cut it to keep bytes, or, when keep is 0, change a
// single byte.
struct bad_case {
    char const *label;
    size_t keep; // bytes of the good file kept (0: all)
    size_t at;   // byte changed (with value), when keep is 0
    uint8_t value;
    char const *message;
};

class SmpBad : public Smp, public testing::WithParamInterface<bad_case> {};

TEST_P(SmpBad, FailsWithItsMessage)
{
    bad_case const c = GetParam();
    bytes b = make_file("n", "c", 20);
    if (c.keep)
        b.resize(c.keep);
    else
        b[c.at] = c.value;
    std::string const path = temp_path("bad.smp");
    write_bytes(path, b);
    opened f(path);
    EXPECT_EQ(f.ft, nullptr);
    EXPECT_TRUE(has_message(c.message)) << all_messages();
}

// The good file has 116 + 40 + 215 = 371 bytes. Byte 20 is the last digit of "2.1", and
// trailer_cut leaves 100 of the 215 trailer bytes.
INSTANTIATE_TEST_SUITE_P(
    Smp, SmpBad,
    testing::Values(bad_case{"short_header", 100, 0, 0, "unexpected EOF in SMP header"},
                    bad_case{"magic", 0, 3, 'X',
                             "SMP header does not begin with magic word SOUND SAMPLE DATA "},
                    bad_case{"version", 0, 20, '2', "SMP header is not version 2.1 "},
                    bad_case{"trailer_cut", 116 + 40 + 100, 0, 0, "unexpected EOF in SMP trailer"}),
    [](auto const &tp) { return std::string(tp.param.label); });

} // namespace
