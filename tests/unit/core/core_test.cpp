// Core records and helpers: sample conversion rules, precision, comments,
// text utilities, formatters, error texts, messages, allocation, temporary
// files, version.
#include "zfi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a predefined macro.
#define CORE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature instead. The test sits in its own nested #if so that a
// preprocessor without __has_feature never has to parse it.
#define CORE_TEST_ASAN 1
#endif
#endif

namespace {

// ---- Message capture -------------------------------------------------------

struct captured_message {
    // The zfi helpers run from 1 for fail and 2 for warn up to 6 for debug_most.
    unsigned level;
    std::string source; // base name
    std::string text;
};
// Shared by capture_handler, which appends, and the tests, which read it. Creating a
// message_capture empties it but destroying one does not, so a test that expects a count needs its
// own capture object or an explicit clear().
std::vector<captured_message> g_messages;

// Has the signature of the library's message handler and records a message instead of printing it.
// It does not look at the verbosity, so messages of any level that reach it are kept.
void capture_handler(unsigned level, char const *source, char const *fmt, va_list ap)
{
    // The text is formatted at once because the argument list is only usable during the call.
    // vsnprintf cuts anything beyond 2047 characters.
    char text[2048];
    std::vsnprintf(text, sizeof text, fmt, ap);
    char base[128];
    // Reduces a source path to its base name, so "src/formats/wav.cpp" is stored as "wav" and the
    // tests do not depend on the directory a file was built from.
    zef_basename(base, sizeof base, source);
    g_messages.push_back({level, base, text});
}

// Installs the capturing handler for the scope of a test.
class message_capture {
  public:
    // The members below are initialised before this body runs, so saved_ already holds the
    // previous handler when it is replaced here.
    message_capture()
    {
        g_messages.clear();
        zef_get_globals()->message_handler = capture_handler;
    }
    // Puts back the verbosity as well as the handler, which lets a test change either one while
    // the object lives without affecting the tests after it.
    ~message_capture()
    {
        zef_get_globals()->message_handler = saved_;
        zef_get_globals()->verbosity = saved_verbosity_;
    }
    // A copy would restore the globals a second time, possibly after someone else had changed
    // them, so copying is ruled out.
    message_capture(message_capture const &) = delete;
    message_capture &operator=(message_capture const &) = delete;

  private:
    zef_message_handler_t saved_ = zef_get_globals()->message_handler;
    unsigned saved_verbosity_ = zef_get_globals()->verbosity;
};

// ---- Sample conversion -------------------------------------------------------

struct read_float_case {
    // Held as a double for both widths. The cases marked is_f32 are narrowed before the
    // conversion, and their values are chosen so that a float holds them exactly.
    double value;
    bool is_f32;
    zef_sample_t expect;
    uint64_t clips;
};

// Pins down where the two readers differ: from_f32 truncates toward zero, while from_f64 rounds to
// nearest with ties away from zero. Both accept exactly 1.0 as the largest sample without counting
// a clip, although 1.0 * 2^31 is one step too high.
TEST(SampleConversion, FloatReadingEdges)
{
    // In sample units -1 - 2^-32 is -2147483648.5, the tie at the lower end. nextafter gives the
    // closest double beyond it, so the table covers both the tie and the first value past it.
    double const below_minus_one = std::nextafter(-1.0 - 0x1p-32, -2.0);
    // A sample step is 2^-31. For example 0x1.fffffep-1 is 1 - 2^-24, which lies 2^31 * 2^-24 =
    // 128 steps below full scale and so reads as 2147483648 - 128 = 2147483520.
    read_float_case const cases[] = {
        {1.0, true, ZEF_SAMPLE_MAX, 0},
        {1.5, true, ZEF_SAMPLE_MAX, 1},
        {-1.0, true, ZEF_SAMPLE_MIN, 0},
        {-1.5, true, ZEF_SAMPLE_MIN, 1},
        {0x1.fffffep-1, true, 2147483520, 0}, // 0.99999994
        {0x1.8p-31, true, 1, 0},              // 1.5 steps truncates to 1
        {-0x1.8p-31, true, -1, 0},            // toward zero
        {0.75 * 0x1p-31, true, 0, 0},
        {HUGE_VAL, true, ZEF_SAMPLE_MAX, 1},
        {-HUGE_VAL, true, ZEF_SAMPLE_MIN, 1},
        {1.0, false, ZEF_SAMPLE_MAX, 0},
        {-1.0, false, ZEF_SAMPLE_MIN, 0},
        {-1.0 - 0x1p-32, false, ZEF_SAMPLE_MIN, 1}, // -2147483648.5 clips
        {below_minus_one, false, ZEF_SAMPLE_MIN, 1},
        {1.0 + 0x1p-31, false, ZEF_SAMPLE_MAX, 1},
        {(2147483647.5) / 2147483648.0, false, ZEF_SAMPLE_MAX, 0},
        {0.5 * 0x1p-31, false, 1, 0},   // ties away from zero
        {-0.5 * 0x1p-31, false, -1, 0}, // ties away from zero
        {0.25 * 0x1p-31, false, 0, 0},
        {-0.25 * 0x1p-31, false, 0, 0},
    };
    for (auto const &c : cases) {
        // The converters add to the counter they are given, so a fresh one per case shows what
        // that value alone contributed.
        uint64_t clips = 0;
        zef_sample_t const s = c.is_f32 ? zfi::from_f32(static_cast<float>(c.value), clips)
                                        : zfi::from_f64(c.value, clips);
        EXPECT_EQ(s, c.expect) << (c.is_f32 ? "f32 " : "f64 ") << c.value;
        EXPECT_EQ(clips, c.clips) << (c.is_f32 ? "f32 " : "f64 ") << c.value;
    }
    // NaN has no place on the scale: it reads as silence and counts as one clip. The shared
    // counter therefore ends at 2, one from each width.
    uint64_t clips = 0;
    EXPECT_EQ(zfi::from_f32(std::nanf(""), clips), 0);
    EXPECT_EQ(zfi::from_f64(std::nan(""), clips), 0);
    EXPECT_EQ(clips, 2u);
}

// Narrow integers end up in the top bits of the 32-bit sample, and unsigned ones lose their
// midpoint first. For instance 0x8001 minus 0x8000 is 1, which becomes 1 << 16.
TEST(SampleConversion, IntegerReading)
{
    EXPECT_EQ(zfi::from_s8(-128), ZEF_SAMPLE_MIN);
    EXPECT_EQ(zfi::from_s8(-1), -(1 << 24));
    EXPECT_EQ(zfi::from_u8(0), ZEF_SAMPLE_MIN);
    EXPECT_EQ(zfi::from_u8(255), 127 << 24);
    EXPECT_EQ(zfi::from_s16(-32768), ZEF_SAMPLE_MIN);
    EXPECT_EQ(zfi::from_u16(0x8001), 1 << 16);
    EXPECT_EQ(zfi::from_s24(0xFFFFFFu), -256);         // 24-bit -1
    // Only the low 24 bits count, so 0xAB is dropped and 0x7FFFFF moves up eight bits.
    EXPECT_EQ(zfi::from_s24(0xAB7FFFFFu), 0x7FFFFF00); // upper bits ignored
    EXPECT_EQ(zfi::from_u24(0), ZEF_SAMPLE_MIN);
    EXPECT_EQ(zfi::from_u32(0xFFFFFFFFu), ZEF_SAMPLE_MAX);
    EXPECT_EQ(zfi::from_u32(0), ZEF_SAMPLE_MIN);
}

// Holds the signed results only. The test derives the unsigned ones by adding half the range, and
// the same clip counts must hold for both.
struct write_int_case {
    zef_sample_t s;
    int s8, s16, s24;
    uint64_t clips8, clips16, clips24;
};

// Narrowing behaves like adding half an output step and then rounding down, which sends ties
// upward. Since that addition can only overflow at the positive end, the most negative sample
// never clips.
TEST(SampleConversion, IntegerWritingRoundsAndClipsAtTheTop)
{
    // For 16 bits half a step is 0x8000. 0x7FFF7FFF is the last sample that fits, since the sum is
    // 0x7FFFFFFF; 0x7FFF8000 would reach 0x80000000, so it is held at 32767 and counted. The
    // matching limits are 0x7F800000 for 8 bits and 0x7FFFFF80 for 24.
    write_int_case const cases[] = {
        {0x7FFF7FFF, 127, 32767, 8388480, 1, 0, 0},
        {0x7FFF8000, 127, 32767, 8388480, 1, 1, 0},
        {0x7F7FFFFF, 127, 32640, 8355840, 0, 0, 0},
        {0x7F800000, 127, 32640, 8355840, 1, 0, 0},
        {0x7FFFFF7F, 127, 32767, 8388607, 1, 1, 0},
        {0x7FFFFF80, 127, 32767, 8388607, 1, 1, 1},
        {ZEF_SAMPLE_MIN, -128, -32768, -8388608, 0, 0, 0},
        {-1, 0, 0, 0, 0, 0, 0},
        {-32769, 0, -1, -128, 0, 0, 0},
        {-32768, 0, 0, -128, 0, 0, 0}, // tie rounds up
        {0x8000, 0, 1, 128, 0, 0, 0},
        {0x7FFF, 0, 0, 128, 0, 0, 0},
        {-(1 << 23), 0, -128, -32768, 0, 0, 0}, // tie rounds up
        {-(1 << 23) - 1, -1, -128, -32768, 0, 0, 0},
    };
    for (auto const &c : cases) {
        // One counter per converter, so that a clip at one width cannot be mistaken for a clip at
        // another.
        uint64_t k8 = 0, k16 = 0, k24 = 0, ku8 = 0, ku16 = 0, ku24 = 0;
        EXPECT_EQ(zfi::to_s8(c.s, k8), c.s8) << std::hex << c.s;
        EXPECT_EQ(zfi::to_s16(c.s, k16), c.s16) << std::hex << c.s;
        EXPECT_EQ(zfi::to_s24(c.s, k24), c.s24) << std::hex << c.s;
        // Unsigned codes are the signed ones shifted by half the range: -128 becomes 0 and 127
        // becomes 255.
        EXPECT_EQ(zfi::to_u8(c.s, ku8), c.s8 + 128) << std::hex << c.s;
        EXPECT_EQ(zfi::to_u16(c.s, ku16), c.s16 + 32768) << std::hex << c.s;
        EXPECT_EQ(zfi::to_u24(c.s, ku24), static_cast<uint32_t>(c.s24 + 8388608))
            << std::hex << c.s;
        EXPECT_EQ(k8, c.clips8) << std::hex << c.s;
        EXPECT_EQ(k16, c.clips16) << std::hex << c.s;
        EXPECT_EQ(k24, c.clips24) << std::hex << c.s;
        EXPECT_EQ(ku8, c.clips8);
        EXPECT_EQ(ku16, c.clips16);
        EXPECT_EQ(ku24, c.clips24);
    }
    // At full width nothing is rounded away and nothing can clip, so to_u32 takes no counter. It
    // only moves the origin by 2^31, which turns -1 into 0x7FFFFFFF.
    EXPECT_EQ(zfi::to_u32(ZEF_SAMPLE_MIN), 0u);
    EXPECT_EQ(zfi::to_u32(-1), 0x7FFFFFFFu);
}

// Reading leaves the low bits of the sample zero, so the half step added on writing never carries
// into the result. ASSERT is used in the loops to stop at the first mismatch rather than report
// thousands.
TEST(SampleConversion, IntegerWritingInvertsReading)
{
    // Every 8- and 16-bit value survives the trip through a sample, with no clip.
    uint64_t clips = 0;
    // The counter is an int because an int16_t could never reach the end value 32768.
    for (int v = -32768; v < 32768; ++v) {
        auto const w = static_cast<int16_t>(v);
        ASSERT_EQ(zfi::to_s16(zfi::from_s16(w), clips), w);
        ASSERT_EQ(zfi::to_u16(zfi::from_u16(static_cast<uint16_t>(v + 32768)), clips), v + 32768);
    }
    for (int v = -128; v < 128; ++v)
        ASSERT_EQ(zfi::to_s8(zfi::from_s8(static_cast<int8_t>(v)), clips), v);
    // Covers the 24-bit range in strides, about four thousand values. The odd stride keeps the low
    // bits changing. The cast of a negative v leaves its upper eight bits set, which from_s24
    // ignores.
    for (int v = -(1 << 23); v < (1 << 23); v += 4099)
        ASSERT_EQ(zfi::to_s24(zfi::from_s24(static_cast<uint32_t>(v)), clips), v);
    EXPECT_EQ(clips, 0u);
}

// A float carries 24 significant bits, so to_f32 first rounds the sample to a multiple of 128 by
// adding 64 and clearing the low seven bits. Only that addition can overflow, and then the result
// is 1.0 with one clip.
TEST(SampleConversion, FloatWriting)
{
    uint64_t clips = 0;
    EXPECT_EQ(zfi::to_f32(ZEF_SAMPLE_MAX, clips), 1.0f);
    EXPECT_EQ(clips, 1u);
    clips = 0;
    // The largest sample that does not clip: adding 64 gives 0x7FFFFFFF, clearing seven bits gives
    // 0x7FFFFF80, and that is 128 steps, or 2^-24, below 1.
    EXPECT_EQ(zfi::to_f32(0x7FFFFFBF, clips), 1.0f - 0x1p-24f);
    EXPECT_EQ(zfi::to_f32(0x7FFFFF80, clips), 1.0f - 0x1p-24f);
    EXPECT_EQ(zfi::to_f32(ZEF_SAMPLE_MIN, clips), -1.0f);
    EXPECT_EQ(zfi::to_f32(1, clips), 0.0f);      // (1 + 64) low 7 bits cleared
    EXPECT_EQ(zfi::to_f32(64, clips), 0x1p-24f); // rounds up to 128
    EXPECT_EQ(zfi::to_f32(-64, clips), 0.0f);
    // -65 + 64 is -1, and clearing its low seven bits gives -128, which is -2^-24. One step
    // higher, -64 lands on 0.
    EXPECT_EQ(zfi::to_f32(-65, clips), -0x1p-24f);
    EXPECT_EQ(clips, 0u);
    // A double holds any 32-bit sample exactly, so to_f64 neither rounds nor clips. The largest
    // sample stays one step below 1.0.
    EXPECT_EQ(zfi::to_f64(ZEF_SAMPLE_MAX), 1.0 - 0x1p-31);
    EXPECT_EQ(zfi::to_f64(ZEF_SAMPLE_MIN), -1.0);
    // Reading back what was written is exact for samples with 24 bits.
    for (int32_t v = -(1 << 23); v < (1 << 23); v += 997) {
        // Multiplying by 256 leaves the low eight bits clear, so the rounding to multiples of 128
        // in to_f32 does not alter the sample.
        zef_sample_t const s = v * 256;
        ASSERT_EQ(zfi::from_f32(zfi::to_f32(s, clips), clips), s);
        // The double trip is tried with values that are not multiples of 256, since no low bits
        // may be lost there.
        ASSERT_EQ(zfi::from_f64(zfi::to_f64(v * 3 + 1), clips), v * 3 + 1);
    }
    EXPECT_EQ(clips, 0u);
}

// ZEF_ROUND_CLIP_COUNT takes a double already in sample units, not one scaled to -1..1. It rounds
// to nearest with ties away from zero, and what rounds outside the 32-bit range is held at the
// limit and counted.
TEST(SampleConversion, RoundClip)
{
    struct {
        double d;
        zef_sample_t expect;
        uint64_t clips;
    } const cases[] = {
        {2147483647.5, ZEF_SAMPLE_MAX, 1}, // unlike f64 reading, counted
        {2147483647.4, ZEF_SAMPLE_MAX, 0},
        {-2147483648.5, ZEF_SAMPLE_MIN, 1},
        {-2147483648.4, ZEF_SAMPLE_MIN, 0},
        {1.5, 2, 0},
        {-1.5, -2, 0},
        {0.49, 0, 0},
        {-0.49, 0, 0},
        {1e300, ZEF_SAMPLE_MAX, 1},
        {std::nan(""), 0, 1},
    };
    for (auto const &c : cases) {
        uint64_t clips = 0;
        EXPECT_EQ(ZEF_ROUND_CLIP_COUNT(c.d, clips), c.expect) << c.d;
        EXPECT_EQ(clips, c.clips) << c.d;
    }
}

// ---- Precision and encodings ----------------------------------------------------

TEST(Precision, Table)
{
    // A precision of 0 means that the encoding does not come in that size, as with SIGNED at 33
    // bits or UNSIGNED at 12. Encodings without a fixed sample size, such as GSM and VORBIS,
    // expect 0 bits. Companded and ADPCM forms report more bits than they store, so 8-bit ULAW
    // gives 14. ZEF_ENCODINGS checks an index just past the table.
    struct {
        zef_encoding_t e;
        unsigned bits, precision;
    } const cases[] = {
        {ZEF_ENCODING_SIGNED, 12, 12},
        {ZEF_ENCODING_SIGNED, 32, 32},
        {ZEF_ENCODING_SIGNED, 33, 0},
        {ZEF_ENCODING_UNSIGNED, 12, 0},
        {ZEF_ENCODING_UNSIGNED, 24, 24},
        {ZEF_ENCODING_FLAC, 20, 0},
        {ZEF_ENCODING_WAVPACK, 32, 32},
        {ZEF_ENCODING_HCOM, 8, 8},
        {ZEF_ENCODING_HCOM, 16, 0},
        {ZEF_ENCODING_FLOAT, 32, 25},
        {ZEF_ENCODING_FLOAT, 64, 54},
        {ZEF_ENCODING_FLOAT, 16, 0},
        {ZEF_ENCODING_WAVPACK_FLOAT, 32, 25},
        {ZEF_ENCODING_FLOAT_TEXT, 0, 54},
        {ZEF_ENCODING_FLOAT_TEXT, 32, 0},
        {ZEF_ENCODING_ULAW, 8, 14},
        {ZEF_ENCODING_ALAW, 8, 13},
        {ZEF_ENCODING_ALAW, 16, 0},
        {ZEF_ENCODING_G721, 4, 12},
        {ZEF_ENCODING_OKI_ADPCM, 4, 12},
        {ZEF_ENCODING_G723, 3, 8},
        {ZEF_ENCODING_G723, 5, 14},
        {ZEF_ENCODING_G723, 4, 0},
        {ZEF_ENCODING_CL_ADPCM8, 3, 8},
        {ZEF_ENCODING_CL_ADPCM8, 0, 0},
        {ZEF_ENCODING_CL_ADPCM16, 4, 13},
        {ZEF_ENCODING_IMA_ADPCM, 4, 13},
        {ZEF_ENCODING_MS_ADPCM, 4, 14},
        {ZEF_ENCODING_DPCM, 7, 7},
        {ZEF_ENCODING_DSD, 1, 1},
        {ZEF_ENCODING_GSM, 0, 16},
        {ZEF_ENCODING_GSM, 8, 0},
        {ZEF_ENCODING_VORBIS, 0, 16},
        {ZEF_ENCODING_OPUS, 0, 16},
        {ZEF_ENCODING_CVSD, 1, 16},
        {ZEF_ENCODING_CVSD, 0, 0},
        {ZEF_ENCODING_MPEG, 0, 0},
        {ZEF_ENCODING_MPEG, 16, 0},
        {ZEF_ENCODING_UNKNOWN, 16, 0},
        {ZEF_ENCODINGS, 16, 0},
    };
    // A failure prints the encoding number and the bit size, which identifies the row.
    for (auto const &c : cases)
        EXPECT_EQ(zef_precision(c.e, c.bits), c.precision) << c.e << "/" << c.bits;
}

TEST(Encodings, LossyFlagsAndNames)
{
    // The table is indexed by encoding number and must have a name and a description for every
    // entry below ZEF_ENCODINGS.
    zef_encodings_info_t const *info = zef_get_encodings_info();
    // The lossy encodings are exactly 9..18 and 21..28.
    for (int e = 0; e < ZEF_ENCODINGS; ++e) {
        bool const lossy = (e >= ZEF_ENCODING_ULAW && e <= ZEF_ENCODING_DPCM) ||
                           (e >= ZEF_ENCODING_GSM && e <= ZEF_ENCODING_OPUS);
        // Only whether flags is zero is compared, not which bits are set.
        EXPECT_EQ(info[e].flags != 0, lossy) << e;
        EXPECT_TRUE(info[e].name && info[e].description) << e;
    }
    EXPECT_STREQ(info[ZEF_ENCODING_FLOAT_TEXT].name, "F.P. PCM");
    EXPECT_STREQ(info[ZEF_ENCODING_FLOAT_TEXT].description, "Floating Point (text) PCM");
    EXPECT_STREQ(info[ZEF_ENCODING_DSD].description, "Direct Stream Digital");
}

// zef_init_encodinginfo resets the three reversal options and the compression, nothing else
// checked here. The caller's fields are given nonzero values beforehand so that a wholesale clear
// would be noticed.
TEST(Encodings, InitLeavesCallerFieldsAlone)
{
    zef_encodinginfo_t e{};
    e.encoding = ZEF_ENCODING_ULAW;
    e.bits_per_sample = 8;
    e.opposite_endian = true;
    zef_init_encodinginfo(&e);
    EXPECT_EQ(e.encoding, ZEF_ENCODING_ULAW);
    EXPECT_EQ(e.bits_per_sample, 8u);
    EXPECT_TRUE(e.opposite_endian);
    EXPECT_EQ(e.reverse_bytes, ZEF_OPTION_DEFAULT);
    EXPECT_EQ(e.reverse_nibbles, ZEF_OPTION_DEFAULT);
    EXPECT_EQ(e.reverse_bits, ZEF_OPTION_DEFAULT);
    // isinf accepts either sign, hence the second test for positive infinity.
    EXPECT_TRUE(std::isinf(e.compression) && e.compression > 0);
}

// ---- Comments -------------------------------------------------------------------

std::vector<std::string> comment_list(zef_comments_t c)
{
    // Copies the null-terminated array into a vector that can be compared with ==. A null list and
    // a list holding just the terminator both come out empty.
    std::vector<std::string> out;
    for (size_t i = 0; c && c[i]; ++i)
        out.emplace_back(c[i]);
    return out;
}

// A newline ends a comment rather than separating two. "a\n\nb\n" therefore gives "a", "" and "b"
// with no empty item after the last newline, and "\n" gives one empty comment.
TEST(Comments, AppendSplitsAtNewlines)
{
    struct {
        char const *text;
        std::vector<std::string> expect;
    } const cases[] = {
        {"a\n\nb\n", {"a", "", "b"}},
        {"", {}},
        {"a\nb", {"a", "b"}},
        {"\n", {""}},
        {"x=y", {"x=y"}},
    };
    for (auto const &c : cases) {
        // The list starts as a null pointer, which zef_append_comments replaces once there is
        // something to add. An empty text adds nothing and leaves it null, and deleting sets it
        // back to null.
        zef_comments_t comments = nullptr;
        zef_append_comments(&comments, c.text);
        EXPECT_EQ(comment_list(comments), c.expect) << c.text;
        EXPECT_EQ(zef_num_comments(comments), c.expect.size());
        EXPECT_EQ(comments == nullptr, c.expect.empty());
        zef_delete_comments(&comments);
        EXPECT_EQ(comments, nullptr);
    }
    zef_comments_t comments = nullptr;
    zef_append_comments(&comments, nullptr);
    EXPECT_EQ(comments, nullptr);
    EXPECT_EQ(zef_num_comments(nullptr), 0u);
}

TEST(Comments, FindCopyAndJoin)
{
    zef_comments_t comments = nullptr;
    // The order matters: "Titles" comes first to show that a longer name is not taken for "title",
    // and the later "title=second" shows that the first match wins.
    zef_append_comments(&comments, "Titles=no\nTitle=x\nartist=A=B\ntitle=second");
    char const *title = zef_find_comment(comments, "title");
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(title, "x");
    // "Title=" is six characters long, so the value starts at offset 6 of the second comment. The
    // result is not a separate string and must not be freed or used after the list is deleted.
    EXPECT_EQ(title, comments[1] + 6); // points into the comment itself
    // The name ends at the first equals sign, and later ones belong to the value.
    EXPECT_STREQ(zef_find_comment(comments, "ARTIST"), "A=B");
    EXPECT_EQ(zef_find_comment(comments, "Titl"), nullptr);
    EXPECT_EQ(zef_find_comment(nullptr, "title"), nullptr);

    zef_comments_t copy = zef_copy_comments(comments);
    EXPECT_EQ(comment_list(copy), comment_list(comments));
    EXPECT_NE(copy[0], comments[0]); // deep
    // The joined text is a new allocation that the caller releases with zfi_free, independent of
    // the list.
    char *joined = zfi_cat_comments(copy);
    EXPECT_STREQ(joined, "Titles=no\nTitle=x\nartist=A=B\ntitle=second");
    zfi_free(joined);
    zef_delete_comments(&copy);
    zef_delete_comments(&comments);

    EXPECT_EQ(zef_copy_comments(nullptr), nullptr);
    // A list that exists but holds only its terminator. Copying it yields null, as for no list,
    // whereas zfi_cat_comments returns an allocated empty string in both cases, so its result
    // still has to be freed.
    zef_comments_t empty = static_cast<zef_comments_t>(zfi_calloc(1, sizeof(char *)));
    EXPECT_EQ(zef_copy_comments(empty), nullptr);
    char *none = zfi_cat_comments(empty);
    EXPECT_STREQ(none, "");
    zfi_free(none);
    zfi_free(empty);
    none = zfi_cat_comments(nullptr);
    EXPECT_STREQ(none, "");
    zfi_free(none);
}

// ---- Text utilities ---------------------------------------------------------------

TEST(TextUtil, FileExtension)
{
    // A dot only counts after the last slash, which is why "dir.x/name" has no extension. A
    // trailing dot as in "name." gives an empty string, which is distinct from null.
    struct {
        char const *path;
        char const *ext; // nullptr: absent
    } const cases[] = {
        {"dir.x/name", nullptr}, {"a.b.wav", "wav"},    {"name.", ""}, {"noext", nullptr},
        {"/a/b.c/d.e", "e"},     {".hidden", "hidden"}, {"", nullptr}, {"dir/", nullptr},
    };
    for (auto const &c : cases) {
        char const *ext = zfi_find_file_extension(c.path);
        if (!c.ext) {
            EXPECT_EQ(ext, nullptr) << c.path;
        } else {
            ASSERT_NE(ext, nullptr) << c.path;
            EXPECT_STREQ(ext, c.ext) << c.path;
            // The result must be a pointer into the argument. For "a.b.wav" that is offset 7 - 3 =
            // 4.
            EXPECT_EQ(ext, c.path + std::strlen(c.path) - std::strlen(c.ext)); // into path
        }
    }
}

// The comparisons ignore case, but zfi_strends does not. A count beyond the end of both strings is
// harmless because comparison stops at the terminator, and a suffix longer than the string simply
// fails to match.
TEST(TextUtil, CaseAndEndings)
{
    EXPECT_EQ(zfi_strcasecmp("WaV", "wav"), 0);
    EXPECT_LT(zfi_strcasecmp("wa", "wav"), 0);
    EXPECT_GT(zfi_strcasecmp("wb", "WA"), 0);
    EXPECT_EQ(zfi_strncasecmp("AIFFx", "aiffy", 4), 0);
    EXPECT_NE(zfi_strncasecmp("AIFFx", "aiffy", 5), 0);
    EXPECT_EQ(zfi_strncasecmp("ab", "ab", 10), 0);
    EXPECT_TRUE(zfi_strends("file.wav", ".wav"));
    EXPECT_FALSE(zfi_strends("file.WAV", ".wav"));
    EXPECT_FALSE(zfi_strends("av", "wav"));
    EXPECT_TRUE(zfi_strends("x", ""));
}

// A text may be shortened as long as the entries it could mean agree on one value. In the first
// table both "g" entries have value 2, so "g" is accepted; in the second they have 2 and 3, so the
// result is null. The tables end at a null text.
TEST(EnumLookup, ExactAbbreviationAndAmbiguity)
{
    zfi_enum_item const same[] = {{"gnuplot", 2}, {"gain", 2}, {"octave", 1}, {nullptr, 0}};
    zfi_enum_item const differ[] = {
        {"gnuplot", 2}, {"gain", 3}, {"off", 0}, {"offset", 4}, {nullptr, 0}};
    EXPECT_EQ(zfi_find_enum_text("g", same, 0), &same[1]); // the last candidate
    EXPECT_EQ(zfi_find_enum_text("g", differ, 0), nullptr);
    EXPECT_EQ(zfi_find_enum_text("gn", differ, 0), &differ[0]);
    EXPECT_EQ(zfi_find_enum_text("off", differ, 0), &differ[2]); // exact beats prefix
    EXPECT_EQ(zfi_find_enum_text("offs", differ, 0), &differ[3]);
    EXPECT_EQ(zfi_find_enum_text("GAIN", differ, 0), &differ[1]);
    EXPECT_EQ(zfi_find_enum_text("GAIN", differ, ZFI_FIND_ENUM_CASE_SENSITIVE), nullptr);
    EXPECT_EQ(zfi_find_enum_text("gainx", differ, 0), nullptr);
    // Two entries have value 2, and the lookup by value returns the first.
    EXPECT_EQ(zfi_find_enum_value(2, same), &same[0]);
    EXPECT_EQ(zfi_find_enum_value(9, same), nullptr);
}

// "GNU" abbreviates gnuplot alone and yields its value. "o" could be off (0) or octave (1), so the
// call returns INT_MAX and reports one message at level 1 listing the choices.
TEST(EnumLookup, OptionFailureMessage)
{
    zfi_enum_item const plots[] = {
        {"off", 0}, {"octave", 1}, {"gnuplot", 2}, {"data", 3}, {nullptr, 0}};
    message_capture capture;
    EXPECT_EQ(zfi_enum_option('p', "GNU", plots), 2);
    EXPECT_TRUE(g_messages.empty());
    EXPECT_EQ(zfi_enum_option('p', "o", plots), INT_MAX);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].level, 1u);
    EXPECT_EQ(g_messages[0].source, "util");
    EXPECT_EQ(g_messages[0].text, "-p: `o' is not one of: off, octave, gnuplot, data.");
}

// The separator goes between entries only, so a single entry stands alone and an empty table gives
// an empty string.
TEST(EnumLookup, ListTextNamesEveryEntryInOrder)
{
    zfi_enum_item const plots[] = {
        {"off", 0}, {"octave", 1}, {"gnuplot", 2}, {"data", 3}, {nullptr, 0}};
    zfi_enum_item const one[] = {{"only", 7}, {nullptr, 0}};
    zfi_enum_item const none[] = {{nullptr, 0}};
    EXPECT_EQ(zfi::enum_list(plots), "off, octave, gnuplot, data");
    EXPECT_EQ(zfi::enum_list(one), "only");
    EXPECT_EQ(zfi::enum_list(none), "");
}

// ---- Formatters -------------------------------------------------------------------

TEST(SigFigs, ThreeFiguresWithSuffix)
{
    // The suffix is chosen after rounding: 999.7 rounds to 1000 and so becomes "1.00k". Y, for
    // 10^24, is the last suffix, so 1e26 is still "100Y" but 1e27 falls back to an exponent, as do
    // very small values.
    struct {
        double value;
        char const *text;
    } const cases[] = {
        {12345, "12.3k"},
        {1000, "1.00k"},
        {123, "123"},
        {1.5, "1.50"},
        {1.0, "1"},
        {0, "0"},
        {0.5, "0.500"},
        {999.7, "1.00k"}, // the C library alone prints "1.e+03"
        {999.5, "1.00k"},
        {-999.7, "-1.00k"},
        {9.9996, "10"},
        {99.97, "100"},
        {123456, "123k"},
        {4294967296.0, "4.29G"},
        {1e26, "100Y"},
        {1e27, "1.00e+27"},
        {1e-5, "1.00e-05"},
        // Values the plain recipe cannot hold in ten characters.
        {-12345, "-12.3k"},
        {-1.5, "-1.50"},
        {-1.23e-300, "-1.23e-300"},
        {1e300, "1.00e+300"},
        {-1e300, "-1.00e+300"},
        {std::numeric_limits<double>::denorm_min(), "4.94e-324"},
        {std::numeric_limits<double>::max(), "1.80e+308"}, // rounds past the range
        {-std::numeric_limits<double>::max(), "-1.80e+308"},
        {HUGE_VAL, "inf"},
        {-HUGE_VAL, "-inf"},
        {std::nan(""), "nan"},
    };
    for (auto const &c : cases)
        EXPECT_STREQ(zfi_sigfigs3(c.value), c.text) << c.value;
}

TEST(SigFigs, Percentages)
{
    // Percentages use no suffix letters. Large values stay whole, as with 123456789, until they
    // would be too long, and 1e15 is already written with an exponent. As above, rounding comes
    // first: 9.997e15 gives "1.00e+16%".
    struct {
        double value;
        char const *text;
    } const cases[] = {
        {5.5, "5.50%"},          {55.5, "55.5%"},
        {100, "100%"},           {0, "0.00%"},
        {99.96, "100%"},         {123456789, "123456789%"},
        {-5, "-5.0%"},           {1e300, "1.00e+300%"},
        {-1e300, "-1.00e+300%"}, {1e15, "1.00e+15%"},
        {9.997e15, "1.00e+16%"}, {std::nan(""), "nan%"},
        {-HUGE_VAL, "-inf%"},    {1.7976931348623157e308, "1.80e+308%"},
    };
    for (auto const &c : cases)
        EXPECT_STREQ(zfi_sigfigs3p(c.value), c.text) << c.value;
}

TEST(SigFigs, AnyDoubleFitsItsBuffer)
{
    // Random bit patterns cover huge, tiny, negative, subnormal and NaN values;
    // AddressSanitizer guards the static buffers.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 30000; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        double d;
        // memcpy reinterprets the 64 bits as a double without breaking the aliasing rules.
        std::memcpy(&d, &x, sizeof d);
        ASSERT_LE(std::strlen(zfi_sigfigs3(d)), 11u) << d; // "-1.23e-300"
        // Fewer than 16 characters, percent sign included, leaves room for the terminator in 16
        // bytes.
        ASSERT_LT(std::strlen(zfi_sigfigs3p(d)), 16u) << d;
    }
}

// The formatters return pointers into static storage, so a result is good only until sixteen
// further calls have been made to either of them. Alternating the two shows that they advance the
// same ring.
TEST(SigFigs, SixteenResultsHeldAtOnce)
{
    // Both formatters share the ring of buffers.
    char const *held[16];
    // Odd slots hold plain numbers, "1" to "15". Even slots hold percentages of 10 to 24: with two
    // digits before the point they print exactly one decimal, as in "12.0%", which the expected
    // text below relies on.
    for (int i = 0; i < 16; ++i)
        held[i] = i % 2 ? zfi_sigfigs3(i) : zfi_sigfigs3p(i + 10);
    for (int i = 0; i < 16; ++i) {
        char expect[16];
        if (i % 2)
            std::snprintf(expect, sizeof expect, "%d", i);
        else
            std::snprintf(expect, sizeof expect, "%d.0%%", i + 10);
        EXPECT_STREQ(held[i], expect) << i;
    }
    // Compares addresses, not text. Sixteen calls later the ring is back at the same buffer
    // wherever it stood before this test.
    EXPECT_EQ(zfi_sigfigs3(7), held[0]); // the seventeenth reuses the first buffer
}

// ---- Error texts, base names -------------------------------------------------------

TEST(ErrorText, Codes)
{
    // Codes outside the library's own block that the system does not know give this fixed text;
    // ordinary errno values get the system's wording.
    EXPECT_STREQ(zef_strerror(2006), "Unknown error");
    EXPECT_STREQ(zef_strerror(INT_MAX), "Unknown error");
    EXPECT_STREQ(zef_strerror(2), std::strerror(2));
    EXPECT_STREQ(zef_strerror(ENOSPC), std::strerror(ENOSPC));
    // Listed in the order of the codes, which run consecutively from ZEF_EHDR.
    char const *const texts[] = {"Invalid Audio Header",    "Unsupported data format",
                                 "Can't allocate memory",   "Operation not permitted",
                                 "Operation not supported", "Invalid argument"};
    for (int i = 0; i < 6; ++i)
        EXPECT_STREQ(zef_strerror(ZEF_EHDR + i), texts[i]);
}

TEST(ErrorText, FailErrnoBoundsAndSelfReference)
{
    zef_format_t ft{};
    // Longer than the 255 characters that the error text keeps, so the cut can be measured.
    std::string const long_text(300, 'x');
    zfi_fail_errno(&ft, ZEF_EHDR, "%s", long_text.c_str());
    EXPECT_EQ(ft.error_code, ZEF_EHDR);
    EXPECT_EQ(std::strlen(ft.error_text), 255u);
    zfi_fail_errno(&ft, 5, "short");
    EXPECT_STREQ(ft.error_text, "short");
    // The old text is both an argument and the destination. It must be read completely before
    // being overwritten, or "short" would be lost.
    zfi_fail_errno(&ft, 6, "again: %s", ft.error_text);
    EXPECT_STREQ(ft.error_text, "again: short");
    EXPECT_EQ(ft.error_code, 6);
}

TEST(BaseName, Cases)
{
    // The directory part and the last dot with what follows are removed, so "a.b.c" keeps "a.b"
    // and ".hidden" leaves nothing. The size includes the terminator: 3 leaves room for "ab", and
    // 1 for the terminator alone.
    struct {
        char const *name;
        size_t size;
        char const *expect;
    } const cases[] = {
        {"/a/b/wav.cpp", 128, "wav"}, {"x", 128, "x"},     {"a.b.c", 128, "a.b"},
        {"dir.d/file", 128, "file"},  {"abcdef", 3, "ab"}, {"dir/", 128, ""},
        {".hidden", 128, ""},         {"abc", 1, ""},
    };
    for (auto const &c : cases) {
        char buf[128];
        // With no zero byte in the buffer beforehand, a missing terminator shows up as stray #
        // characters.
        std::memset(buf, '#', sizeof buf);
        size_t const n = zef_basename(buf, c.size, c.name);
        EXPECT_STREQ(buf, c.expect) << c.name;
        EXPECT_EQ(n, std::strlen(c.expect)) << c.name;
    }
    char buf[4] = "zzz";
    // A null buffer or a size of 0 returns 0 and writes nothing, not even a terminator.
    EXPECT_EQ(zef_basename(nullptr, 10, "abc"), 0u);
    EXPECT_EQ(zef_basename(buf, 0, "abc"), 0u);
    EXPECT_STREQ(buf, "zzz");
}

// ---- Messages ----------------------------------------------------------------------

TEST(Messages, EachLevelCarriesTheSourceGiven)
{
    message_capture capture;
    // Only the handler's name is filled in, because messages about an effect use it as their
    // source.
    zef_effect_handler_t handler{};
    handler.name = "vol";
    zef_effect_t effect{};
    effect.handler = handler;
    // fail returns ZEF_EOF so that a caller can report and return in one statement.
    EXPECT_EQ(zfi::fail("core_test", "f %d", 1), ZEF_EOF);
    zfi::warn("core_test", "w %s", "x");
    zfi::report("core_test", "r");
    zfi::debug("core_test", "d");
    zfi::debug_more("core_test", "dm");
    zfi::debug_most("core_test", "dmm");
    EXPECT_EQ(zfi::fail(&effect, "e %d", 2), ZEF_EOF);
    zfi::warn(&effect, "ew");
    zfi_message(2, "src/formats/wav.cpp", "direct %u", 7u);
    // Six from the named-source helpers, two from the effect and one sent directly.
    ASSERT_EQ(g_messages.size(), 9u);
    char const *const texts[] = {"f 1", "w x", "r", "d", "dm", "dmm"};
    for (unsigned i = 0; i < 6; ++i) {
        EXPECT_EQ(g_messages[i].level, i + 1);
        EXPECT_EQ(g_messages[i].source, "core_test");
        EXPECT_EQ(g_messages[i].text, texts[i]);
    }
    EXPECT_EQ(g_messages[6].level, 1u);
    EXPECT_EQ(g_messages[6].source, "vol");
    EXPECT_EQ(g_messages[6].text, "e 2");
    EXPECT_EQ(g_messages[7].level, 2u);
    EXPECT_EQ(g_messages[7].source, "vol");
    EXPECT_EQ(g_messages[8].source, "wav");
    EXPECT_EQ(g_messages[8].text, "direct 7");
}

TEST(Messages, NoHandlerDropsMessages)
{
    // Nothing is captured here; the object is needed for its destructor, which brings back the
    // handler that the next line removes.
    message_capture capture;
    zef_get_globals()->message_handler = nullptr;
    testing::internal::CaptureStderr();
    zfi::fail("core_test", "dropped");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The default printer is the initial handler.
TEST(Messages, DefaultPrinter)
{
    zef_globals_t const *g = zef_get_globals();
    // Must be read before the capture object exists, since that installs its own handler. The
    // check against capture_handler confirms that earlier tests restored the original.
    zef_message_handler_t const printer = g->message_handler;
    ASSERT_NE(printer, nullptr);
    ASSERT_NE(printer, capture_handler);
    message_capture capture;
    // Puts the real printer back while the capture object still guards the handler and the
    // verbosity set below.
    zef_get_globals()->message_handler = printer;
    zef_get_globals()->verbosity = 3;
    std::string const long_dir(300, 'd');
    // The base name has 200 characters, of which the printer shows 127. The long directory in
    // front makes the whole path longer still.
    std::string const long_base = long_dir + "/" + std::string(200, 'm') + ".cpp";
    testing::internal::CaptureStderr();
    zfi_message(3, "/x/y/formats.cpp", "can't open input %s `%s'", "file", "a.wav");
    // Level 4 is above the verbosity of 3, so this line must be missing from the output.
    zfi_message(4, "/x/y/formats.cpp", "hidden");
    zfi_message(1, "noext", "%d%%", 50);
    zfi_message(1, long_base.c_str(), "cut");
    // A null source prints an empty name but keeps the colon.
    zfi_message(2, nullptr, "no source");
    std::string const out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "formats: can't open input file `a.wav'\nnoext: 50%\n" + std::string(127, 'm') +
                       ": cut\n: no source\n");
}

TEST(Globals, InitialValues)
{
    // These are the values before anyone changes them, so the test depends on the others restoring
    // the globals they touch.
    zef_globals_t const *g = zef_get_globals();
    EXPECT_EQ(g->bufsiz, 8192u);
    EXPECT_EQ(g->input_bufsiz, 0u);
    EXPECT_EQ(g->log2_min_dft_size, 10u);
    EXPECT_FALSE(g->repeatable);
    EXPECT_FALSE(g->use_magic);
    EXPECT_FALSE(g->use_threads);
    zef_effects_globals_t const *e = zef_get_effects_globals();
    // The effects globals refer to the same record rather than holding a copy, so a change to the
    // globals is visible through both.
    EXPECT_EQ(e->global_info, zef_get_globals());
}

// ---- Memory -------------------------------------------------------------------------

TEST(Memory, ZeroSizes)
{
    auto *p = static_cast<unsigned char *>(zfi_malloc(0));
    ASSERT_NE(p, nullptr);
    p[0] = 1; // a usable byte
    // The block may move, so the old pointer is replaced. The byte written before must survive.
    p = static_cast<unsigned char *>(zfi_realloc(p, 100));
    EXPECT_EQ(p[0], 1);
    // Afterwards p is dangling and must not be freed again.
    EXPECT_EQ(zfi_realloc(p, 0), nullptr); // frees
    auto *q = static_cast<unsigned char *>(zfi_calloc(0, 0));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[0], 0);
    zfi_free(q);
    char *s = zfi_strdup("text");
    EXPECT_STREQ(s, "text");
    zfi_free(s);
}

// Saves and replaces ASAN_OPTIONS around each test. The threadsafe style starts the test program
// anew for each death test, and the sanitizer reads its options at start-up, so the variable has
// to be set before the child is launched.
class MemoryDeathTest : public testing::Test {
  protected:
    void SetUp() override
    {
        // A fresh child process that lets a failed allocation return NULL
        // under AddressSanitizer too.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The value is copied into a string because setenv may invalidate the pointer from getenv.
        if (char const *old = std::getenv("ASAN_OPTIONS"))
            saved_ = old, had_ = true;
        // Replaces the whole value, so other options set by the caller do not reach the child.
        setenv("ASAN_OPTIONS", "allocator_may_return_null=1", 1);
    }
    void TearDown() override
    {
        if (had_)
            setenv("ASAN_OPTIONS", saved_.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }

  private:
    std::string saved_;
    // Tells a variable that was empty from one that was not set, since the two are restored
    // differently.
    bool had_ = false;
};

// Exhaustion ends the process with status 2 instead of returning null, so callers never see a
// failure. The patterns let other output, such as a sanitizer warning, come before the final line.
TEST_F(MemoryDeathTest, ExhaustedMemoryEndsWithStatus2)
{
    EXPECT_EXIT(zfi_malloc(SIZE_MAX / 2), testing::ExitedWithCode(2),
                "(^|\n)xmalloc: out of memory\n$");
    // The product is about twice SIZE_MAX and does not fit in a size_t. It has to be refused
    // rather than wrapped to some other size.
    EXPECT_EXIT(zfi_calloc(SIZE_MAX / 4, 8), testing::ExitedWithCode(2),
                "(^|\n)xmalloc: out of memory\n$");
    // Reallocating a null pointer acts as a fresh allocation and fails in the same way.
    EXPECT_EXIT(zfi_realloc(nullptr, SIZE_MAX / 2), testing::ExitedWithCode(2),
                "(^|\n)xmalloc: out of memory\n$");
}

TEST_F(MemoryDeathTest, NewHandlerAfterInit)
{
    // The child process runs this test from the top, so it too calls zef_init before reaching its
    // death statement.
    ASSERT_EQ(zef_init(), ZEF_SUCCESS);
    std::new_handler const handler = std::get_new_handler();
    ASSERT_NE(handler, nullptr);
    // Calling the handler directly exercises it in any build, without depending on operator new to
    // fail.
    EXPECT_EXIT(handler(), testing::ExitedWithCode(2), "(^|\n)xmalloc: out of memory\n$");
#if !defined(CORE_TEST_ASAN)
    // (AddressSanitizer's operator new reports the failure itself.)
    EXPECT_EXIT(
        {
            std::vector<char> v;
            v.resize(SIZE_MAX / 4);
            std::printf("%d", v[12345]);
        },
        testing::ExitedWithCode(2), "(^|\n)xmalloc: out of memory\n$");
#endif
    EXPECT_EQ(zef_quit(), ZEF_SUCCESS);
}

// ---- Temporary files ------------------------------------------------------------------

std::string make_temp_dir()
{
    // ZEF_TEST_TMP is used only when it names a writable place; otherwise the directory goes under
    // /tmp.
    char const *base = std::getenv("ZEF_TEST_TMP");
    std::string pattern =
        (base && !access(base, W_OK) ? std::string(base) : "/tmp") + "/core_test.XXXXXX";
    // mkdtemp writes the chosen name over the six X characters, so it needs the string's own
    // modifiable storage.
    char *dir = mkdtemp(pattern.data());
    // An empty string reports failure, and the caller has to check for it.
    return dir ? dir : "";
}

// Counts what is in the directory apart from "." and "..". A directory that cannot be opened also
// gives 0.
size_t dir_entries(std::string const &dir)
{
    size_t n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            n += std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..");
        closedir(d);
    }
    return n;
}

// Takes over the stream and closes it at the end. The ASSERT leaves only this function, so the
// calling test carries on after a null stream.
void expect_read_write(FILE *fp)
{
    ASSERT_NE(fp, nullptr);
    // glibc's fputs returns 1 on success.
    EXPECT_EQ(std::fputs("temporary", fp), 1);
    // Switching one stream from writing to reading needs a reposition in between, which also goes
    // back to the start of the text.
    std::rewind(fp);
    char buf[16] = {};
    EXPECT_NE(std::fgets(buf, sizeof buf, fp), nullptr);
    EXPECT_STREQ(buf, "temporary");
    std::fclose(fp);
}

TEST(TempFile, SystemAndDirectory)
{
    message_capture capture;
    zef_globals_t *g = zef_get_globals();
    // temp_dir is a plain pointer that is made to refer to local strings below, so it must be put
    // back before they go out of scope.
    char *const saved = g->temp_dir;

    // With no directory set, the system's tmpfile() is used and named in the debug message.
    g->temp_dir = nullptr;
    expect_read_write(zfi_tmpfile());
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].level, 4u);
    EXPECT_EQ(g_messages[0].source, "libzef_i");
    EXPECT_EQ(g_messages[0].text, "tmpfile()");

    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    g->temp_dir = dir.data();
    // The tmpfile() message is still in the list and would spoil the count.
    g_messages.clear();
    expect_read_write(zfi_tmpfile());
    ASSERT_EQ(g_messages.size(), 1u);
    std::string const prefix = "mkstemp, name=" + dir + "/libZeF.tmp.";
    EXPECT_EQ(g_messages[0].text.substr(0, prefix.size()), prefix);
    // The prefix is followed by the six characters that mkstemp fills in and the note that the
    // name is gone.
    EXPECT_EQ(g_messages[0].text.size(), prefix.size() + 6 + std::strlen(" (unlinked)"));
    EXPECT_EQ(dir_entries(dir), 0u); // unlinked at once

    // A directory that is not there, and one too long for any path.
    std::string missing = dir + "/missing";
    g->temp_dir = missing.data();
    EXPECT_EQ(zfi_tmpfile(), nullptr);
    // 8000 characters is beyond the 4096-byte path limit on Linux, so creating the file has to
    // fail and give null.
    std::string huge = dir + "/" + std::string(8000, 'a');
    g->temp_dir = huge.data();
    EXPECT_EQ(zfi_tmpfile(), nullptr);

    g->temp_dir = saved;
    // rmdir removes only an empty directory, which holds here because the temporary file was
    // already unlinked.
    rmdir(dir.c_str());
}

// ---- Shared-library binder, version, start-up ---------------------------------------

void builtin_fn() {}
// Distinct from builtin_fn so that the address shows which of the two was bound.
void stub_fn() {}

// Each table row has a name, a built-in function and a fallback. The built-in is preferred, and
// the fallback is taken when it is null. A row with neither makes the whole call fail.
TEST(DlLibrary, BuiltInOrFallback)
{
    message_capture capture;
    zfi_dlfunction_info const good[] = {
        {"one", builtin_fn, stub_fn}, {"two", nullptr, stub_fn}, {nullptr, nullptr, nullptr}};
    void (*funcs[2])(void) = {};
    // Starts out non-null so that a null handle afterwards proves the call wrote to it.
    zfi_dlhandle dl = &funcs;
    char const *const names[] = {"libmp3lame", nullptr};
    EXPECT_EQ(zfi_open_dllibrary(1, "MP3 encoder", names, good, funcs, &dl), 0);
    EXPECT_EQ(funcs[0], builtin_fn);
    EXPECT_EQ(funcs[1], stub_fn);
    EXPECT_EQ(dl, nullptr);
    EXPECT_TRUE(g_messages.empty());

    zfi_dlfunction_info const bad[] = {
        {"one", builtin_fn, nullptr}, {"two", nullptr, nullptr}, {nullptr, nullptr, nullptr}};
    // The fatal flag changes only the level of the message, 1 or 3. The return value and the
    // cleared results are the same.
    for (int fatal : {1, 0}) {
        g_messages.clear();
        dl = &funcs;
        EXPECT_EQ(zfi_open_dllibrary(fatal, "MP3 encoder", names, bad, funcs, &dl), 1);
        // Even "one", which could be resolved, is cleared, so a failed call leaves no half-filled
        // table. In the first round the slots still held the addresses from the successful call
        // above.
        EXPECT_EQ(funcs[0], nullptr);
        EXPECT_EQ(funcs[1], nullptr);
        EXPECT_EQ(dl, nullptr);
        ASSERT_EQ(g_messages.size(), 1u);
        EXPECT_EQ(g_messages[0].level, fatal ? 1u : 3u);
        EXPECT_EQ(g_messages[0].source, "util");
        EXPECT_EQ(g_messages[0].text, "Unable to load MP3 encoder (static) function \"two\". "
                                      "(Dynamic library support not configured.)");
    }
    // Accepts the null handle that a static binding leaves behind.
    zfi_close_dllibrary(nullptr);
}

TEST(Version, Record)
{
    EXPECT_STREQ(zef_version(), "14.4.2");
    zef_version_info_t const *v = zef_version_info();
    EXPECT_EQ(v->size, 36u);
    EXPECT_EQ(v->flags, 9u);
    // One byte for each part of the version: 0x0e is 14, then 4 and 2.
    EXPECT_EQ(v->version_code, 0x0e0402u);
    EXPECT_STREQ(v->version, "14.4.2");
    EXPECT_STREQ(v->arch, "1248 48 44 L ");
    EXPECT_EQ(v->version_suffix, nullptr);
    EXPECT_EQ(v->issue, nullptr);
    EXPECT_NE(v->time, nullptr);
    EXPECT_NE(v->compiler, nullptr);
    // The record is shared, so repeated calls give the same address.
    EXPECT_EQ(zef_version_info(), v);
}

// A second zef_format_init without a quit in between is refused with ZEF_EOF. The quit then clears
// the way for the full zef_init and zef_quit pair to succeed.
TEST(StartUp, FormatInitOnlyOnce)
{
    zef_format_init();
    EXPECT_EQ(zef_format_init(), ZEF_EOF);
    zef_format_quit();
    EXPECT_EQ(zef_init(), ZEF_SUCCESS);
    EXPECT_EQ(zef_quit(), ZEF_SUCCESS);
}

} // namespace
