// The format layer: lookup, type detection, input kinds (files, standard
// input, pipes, URLs, memory), byte order, the output format choice, the
// length cap, header rewriting on close, I/O errors on close, the header check
// and the null handler. Test handlers of our own are reached through the
// extra lookup table, so the tests do not depend on which real handlers the
// registry holds.
#include "support/case_name.h"
#include "support/messages.h"
#include "support/path_guard.h"
#include "zfi.h"

// Test handler records name only the operations they have.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- Messages ---------------------------------------------------------------

using namespace test_support::records;

bool said(std::string const &text, unsigned level = 0)
{
    for (auto const &m : g_messages)
        if (m.text == text && (!level || m.level == level))
            return true;
    return false;
}

// ---- Test handlers ------------------------------------------------------------

// "amr-nb" is detected by its magic but has no real handler, so a test
// handler of that name is what detection finds. It reads every byte as a
// sample of that value, so tests see exactly what the handler was given.
uint64_t g_tell_at_start = 99;
int bytes_startread(zef_format_t *ft) noexcept
{
    g_tell_at_start = ft->tell_off;
    return zfi_check_read_params(ft, 1, 8000, ZEF_ENCODING_UNSIGNED, 8, 0, false);
}
size_t bytes_read(zef_format_t *ft, zef_sample_t *buf, size_t len) noexcept
{
    size_t done = 0;
    for (uint8_t b; ft->olength == 0 && done < std::min<size_t>(len, 3); ++done) {
        if (zfi_readb(ft, &b)) // the first bytes one by one, the rest in blocks
            return done;
        buf[done] = b;
    }
    std::vector<unsigned char> b(len - done);
    size_t const n = zfi_readbuf(ft, b.data(), b.size());
    for (size_t i = 0; i < n; ++i)
        buf[done + i] = b[i];
    return done + n;
}
char const *const bytes_names[] = {"amr-nb", nullptr};
zef_format_handler_t const bytes_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .names = bytes_names,
    .startread = bytes_startread,
    .read = bytes_read,
};

// "tstp": "TSTP", samples u32, rate u32, then signed 16-bit mono samples;
// the header is rewritten on close.
int g_stopwrites = 0;
int tstp_header(zef_format_t *ft, uint64_t count)
{
    if (zfi_writebuf(ft, "TSTP", 4) != 4 || zfi_writedw(ft, static_cast<unsigned>(count)) ||
        zfi_writedw(ft, static_cast<unsigned>(ft->signal.rate)))
        return ZEF_EOF;
    return ZEF_SUCCESS;
}
int tstp_startwrite(zef_format_t *ft) noexcept { return tstp_header(ft, ft->signal.length); }
int tstp_stopwrite(zef_format_t *ft) noexcept
{
    ++g_stopwrites;
    return tstp_header(ft, ft->olength);
}
int tstp_startread(zef_format_t *ft) noexcept
{
    char magic[4];
    uint32_t count, rate;
    if (zfi_readchars(ft, magic, 4) || zfi_readdw(ft, &count) || zfi_readdw(ft, &rate))
        return ZEF_EOF;
    if (std::memcmp(magic, "TSTP", 4)) {
        zfi_fail_errno(ft, ZEF_EHDR, "not a test file");
        return ZEF_EOF;
    }
    return zfi_check_read_params(ft, 1, rate, ZEF_ENCODING_SIGNED, 16, count, true);
}
unsigned const s16_only[] = {ZEF_ENCODING_SIGNED, 16, 0, 0};
char const *const tstp_names[] = {"tstp", nullptr};
zef_format_handler_t const tstp_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .names = tstp_names,
    .flags = ZEF_FILE_REWRITE_HEADER | ZEF_FILE_MONO,
    .startread = tstp_startread,
    .read = zfi_read_s16_samples,
    .startwrite = tstp_startwrite,
    .write = zfi_write_s16_samples,
    .stopwrite = tstp_stopwrite,
    .write_formats = s16_only,
};

// "tstraw": plain signed 16-bit samples without header (for I/O errors).
char const *const tstraw_names[] = {"tstraw", nullptr};
zef_format_handler_t const tstraw_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .names = tstraw_names,
    .write = zfi_write_s16_samples,
    .write_formats = s16_only,
};

// Write-only handlers that do their own I/O: they exercise the output
// format choice and byte-order settling without any file.
size_t discard_write(zef_format_t *, zef_sample_t const *, size_t len) noexcept { return len; }
#define OWN_IO_HANDLER(id, flags_, formats, rates)                                                 \
    char const *const id##_names[] = {#id, nullptr};                                               \
    zef_format_handler_t const id##_handler = {.version_code = ZEF_LIB_VERSION_CODE,               \
                                               .names = id##_names,                                \
                                               .flags = ZEF_FILE_OWN_IO | (flags_),                \
                                               .write = discard_write,                             \
                                               .write_formats = formats,                           \
                                               .write_rates = rates}
unsigned const pcm_and_ulaw[] = {ZEF_ENCODING_SIGNED, 8, 16, 24, 32, 0, ZEF_ENCODING_ULAW, 8, 0, 0};
unsigned const s16_ulaw[] = {ZEF_ENCODING_SIGNED, 16, 0, ZEF_ENCODING_ULAW, 8, 0, 0};
unsigned const gsm_only[] = {ZEF_ENCODING_GSM, 0, 0};
unsigned const ulaw_only[] = {ZEF_ENCODING_ULAW, 8, 0, 0};
zef_rate_t const low_rates[] = {8000, 11025, 22050, 0};
zef_rate_t const step_rates[] = {8000, 16000, 32000, 48000, 0};
OWN_IO_HANDLER(tstany, 0, nullptr, nullptr);
OWN_IO_HANDLER(tstlow, 0, pcm_and_ulaw, low_rates);
OWN_IO_HANDLER(tststep, 0, pcm_and_ulaw, step_rates);
OWN_IO_HANDLER(tstms, ZEF_FILE_MONO | ZEF_FILE_STEREO, pcm_and_ulaw, nullptr);
OWN_IO_HANDLER(tststereo, ZEF_FILE_STEREO, pcm_and_ulaw, nullptr);
OWN_IO_HANDLER(tstmq, ZEF_FILE_MONO | ZEF_FILE_QUAD, pcm_and_ulaw, nullptr);
OWN_IO_HANDLER(tstpcm, 0, pcm_and_ulaw, nullptr);
OWN_IO_HANDLER(tsts16u, 0, s16_ulaw, nullptr);
OWN_IO_HANDLER(tstgsm, 0, gsm_only, nullptr);
OWN_IO_HANDLER(tstulaw, 0, ulaw_only, nullptr);
OWN_IO_HANDLER(tstbig, ZEF_FILE_FIXED_ENDIAN | ZEF_FILE_BIG_ENDIAN, s16_only, nullptr);
OWN_IO_HANDLER(tstlittle, ZEF_FILE_FIXED_ENDIAN, s16_only, nullptr);
OWN_IO_HANDLER(tstnative, 0, s16_only, nullptr);
OWN_IO_HANDLER(tstbitrev, ZEF_FILE_BITS_REVERSED | ZEF_FILE_NIBBLES_SWAPPED, s16_only, nullptr);
OWN_IO_HANDLER(tstdev, ZEF_FILE_DEVICE, s16_only, nullptr);

// Readable only, and neither readable nor writable.
char const *const tstro_names[] = {"tstro", "audio/x-tst", nullptr};
zef_format_handler_t const tstro_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .names = tstro_names,
    .flags = ZEF_FILE_OWN_IO,
    .read = bytes_read,
};
char const *const tstwo_names[] = {"tstwo", nullptr};
zef_format_handler_t const tstwo_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .names = tstwo_names,
    .write = discard_write,
};
// Refuses to start writing.
int refuse_startwrite(zef_format_t *ft) noexcept
{
    zfi_fail_errno(ft, ZEF_EFMT, "refused");
    return ZEF_EOF;
}
char const *const tstfail_names[] = {"tstfail", nullptr};
zef_format_handler_t const tstfail_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .names = tstfail_names,
    .startwrite = refuse_startwrite,
    .write = discard_write,
    .write_formats = s16_only,
};
// Reads, but says nothing of rate or encoding.
int silent_startread(zef_format_t *) noexcept { return ZEF_SUCCESS; }
char const *const tstnorate_names[] = {"tstnorate", nullptr};
zef_format_handler_t const tstnorate_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .names = tstnorate_names,
    .startread = silent_startread,
    .read = bytes_read,
};

// Sets its own signal, whatever the caller asked for.
int fixed_startread(zef_format_t *ft) noexcept
{
    ft->signal.rate = 8000;
    ft->signal.channels = 1;
    ft->encoding.encoding = ZEF_ENCODING_SIGNED;
    ft->encoding.bits_per_sample = 16;
    return ZEF_SUCCESS;
}
size_t silence_read(zef_format_t *, zef_sample_t *buf, size_t len) noexcept
{
    std::fill_n(buf, len, 0);
    return len;
}
char const *const tstfixed_names[] = {"tstfixed", nullptr};
zef_format_handler_t const tstfixed_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .names = tstfixed_names,
    .flags = ZEF_FILE_OWN_IO,
    .startread = fixed_startread,
    .read = silence_read,
};
// A readable device: the layer fills the device defaults before starting it.
zef_signalinfo_t g_device_signal;
zef_encodinginfo_t g_device_encoding;
int device_startread(zef_format_t *ft) noexcept
{
    g_device_signal = ft->signal;
    g_device_encoding = ft->encoding;
    return ZEF_SUCCESS;
}
char const *const tstdevr_names[] = {"tstdevr", nullptr};
zef_format_handler_t const tstdevr_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .names = tstdevr_names,
    .flags = ZEF_FILE_OWN_IO | ZEF_FILE_DEVICE,
    .startread = device_startread,
    .read = silence_read,
};

#define TAB(id)                                                                                    \
    {                                                                                              \
        nullptr, [] { return &id##_handler; }                                                      \
    }
zef_format_tab_t const test_fns[] = {
    TAB(bytes),     TAB(tstp),      TAB(tstraw),    TAB(tstany),  TAB(tstlow),
    TAB(tststep),   TAB(tstms),     TAB(tststereo), TAB(tstmq),   TAB(tstpcm),
    TAB(tsts16u),   TAB(tstgsm),    TAB(tstulaw),   TAB(tstbig),  TAB(tstlittle),
    TAB(tstnative), TAB(tstbitrev), TAB(tstdev),    TAB(tstro),   TAB(tstwo),
    TAB(tstnorate), TAB(tstfail),   TAB(tstfixed),  TAB(tstdevr), {nullptr, nullptr},
};

// ---- Fixture -------------------------------------------------------------------

class Formats : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g_messages.clear();
        saved_handler_ = zef_get_globals()->message_handler;
        zef_get_globals()->message_handler = capture;
        zfi_set_extra_format_fns(test_fns);
        char const *base = std::getenv("ZEF_TEST_TMP");
        std::string root = base && *base ? base : "/tmp";
        ::mkdir(root.c_str(), 0777);
        std::string templ = root + "/formats.XXXXXX";
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        g_stopwrites = 0;
    }
    void TearDown() override
    {
        zfi_set_extra_format_fns(nullptr);
        zef_get_globals()->message_handler = saved_handler_;
        zef_get_globals()->input_bufsiz = 0;
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string path(std::string const &name) const { return dir_ + "/" + name; }
    std::string write_file(std::string const &name, std::string const &bytes) const
    {
        std::string p = path(name);
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::string dir_;
    zef_message_handler_t saved_handler_ = nullptr;
};

std::vector<zef_sample_t> read_all(zef_format_t *ft, size_t block = 100)
{
    std::vector<zef_sample_t> out, buf(block);
    for (size_t n; (n = zef_read(ft, buf.data(), block)) > 0;)
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    return out;
}

std::vector<zef_sample_t> bytes_as_samples(std::string const &s)
{
    std::vector<zef_sample_t> v;
    for (unsigned char c : s)
        v.push_back(c);
    return v;
}

// Runs fn in a child process (standard input and output claims last for a
// process) and returns its exit status; failures inside show as nonzero.
template <class F> int in_child(F fn)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// ---- Lookup ------------------------------------------------------------------------

using test_support::path_guard;

TEST_F(Formats, FindFormatByNameMimeTypeAndDeviceExclusion)
{
    EXPECT_EQ(zef_find_format("AUDIO/X-TST; charset=x", false), &tstro_handler);
    EXPECT_EQ(zef_find_format("TstRo", false), &tstro_handler);
    EXPECT_EQ(zef_find_format("tstdev", false), &tstdev_handler);
    EXPECT_EQ(zef_find_format("tstdev", true), nullptr);
    EXPECT_EQ(zef_find_format("null", true), nullptr);
    ASSERT_NE(zef_find_format("null", false), nullptr);
    EXPECT_STREQ(zef_find_format("null", false)->names[0], "null");
    EXPECT_EQ(zef_find_format(nullptr, false), nullptr);
    EXPECT_EQ(zef_find_format("no-such-type", false), nullptr);
}

TEST_F(Formats, WriteHandlerMessagesOnlyWithResultAddress)
{
    struct row {
        char const *path, *type, *message;
    } const rows[] = {
        {"x.tstwo", nullptr, nullptr},
        {"noext", nullptr, "can't determine type of `noext'"},
        {"a.qqq", nullptr, "no handler for file extension `qqq'"},
        {"x.wav", "nosuch", "no handler for given file type `nosuch'"},
        {"x.tstro", nullptr, "file type `tstro' isn't writable"},
        {"out.any", "tstdev", nullptr},
        {"out.tstdev", nullptr, "no handler for file extension `tstdev'"},
    };
    for (auto const &r : rows) {
        SCOPED_TRACE(r.path);
        g_messages.clear();
        char const *type = nullptr;
        zef_format_handler_t const *h = zef_write_handler(r.path, r.type, &type);
        EXPECT_EQ(h == nullptr, r.message != nullptr);
        if (r.message) {
            EXPECT_TRUE(said(r.message, 1)) << all_messages();
        }
        for (auto const &m : g_messages) {
            EXPECT_EQ(m.source, "formats") << m.text;
        }
        if (!r.message) {
            EXPECT_STREQ(type, r.type ? r.type : zfi_find_file_extension(r.path));
        }
        g_messages.clear();
        zef_write_handler(r.path, r.type, nullptr);
        EXPECT_TRUE(g_messages.empty()) << all_messages();
    }
    EXPECT_EQ(zef_write_handler(nullptr, nullptr, nullptr), nullptr);
}

TEST_F(Formats, SupportsEncoding)
{
    struct row {
        char const *path, *type;
        zef_encoding_t encoding;
        unsigned bits;
        bool expected;
    } const rows[] = {
        {nullptr, "tstpcm", ZEF_ENCODING_SIGNED, 24, true},
        {nullptr, "tstpcm", ZEF_ENCODING_SIGNED, 12, false},
        {"a.tstpcm", nullptr, ZEF_ENCODING_ULAW, 8, true},
        {"a.tstpcm", nullptr, ZEF_ENCODING_ALAW, 8, false},
        {nullptr, "tstgsm", ZEF_ENCODING_GSM, 0, true},
        {nullptr, "tstgsm", ZEF_ENCODING_GSM, 8, false},
        {nullptr, "tstany", ZEF_ENCODING_SIGNED, 16, false}, // no list
        {"noext", nullptr, ZEF_ENCODING_SIGNED, 16, false},
        {"a.tstdev", nullptr, ZEF_ENCODING_SIGNED, 16, false}, // devices not by extension
        {nullptr, "tstdev", ZEF_ENCODING_SIGNED, 16, true},
    };
    for (auto const &r : rows) {
        zef_encodinginfo_t e{};
        zef_init_encodinginfo(&e);
        e.encoding = r.encoding;
        e.bits_per_sample = r.bits;
        EXPECT_EQ(zef_format_supports_encoding(r.path, r.type, &e), r.expected)
            << (r.type ? r.type : r.path) << " " << r.encoding << "/" << r.bits;
    }
}

// ---- Type detection ----------------------------------------------------------------

struct detect_case {
    char const *label;
    std::string bytes;
    char const *extension; // of the file name
    char const *type;      // detected, or nullptr
};

std::string at(size_t offset, std::string const &what, size_t total = 0)
{
    std::string s(offset, 'x');
    s += what;
    if (s.size() < total)
        s.resize(total, 'x');
    return s;
}
std::string overlay(std::string s, size_t offset, std::string const &what)
{
    if (s.size() < offset + what.size())
        s.resize(offset + what.size(), 'x');
    s.replace(offset, what.size(), what);
    return s;
}
std::string const nul(1, '\0');
template <size_t N> std::string B(char const (&s)[N]) { return std::string(s, N - 1); }

detect_case const detect_cases[] = {
    {"voc",
     "Creative Voice File\x1a"
     "x",
     "x", "voc"},
    {"voc short", "Creative Voice File", "x", nullptr},
    {"smp", "SOUND SAMPLE DATA", "x", "smp"},
    {"wve", "ALawSoundFile**", "x", "wve"},
    {"gsrt", at(16, "ring.bin" + nul), "x", "gsrt"},
    {"amr-wb", "#!AMR-WB\n", "x", "amr-wb"},
    {"prc", std::string("\x37\0\0\x10\x6d\0\0\x10", 8), "x", "prc"},
    {"sph", "NIST_1A\n", "x", "sph"},
    {"amr-nb", "#!AMR\n", "x", "amr-nb"},
    {"txw", "LM8953", "x", "txw"},
    {"sndt", "SOUND\x1a", "x", "sndt"},
    {"vorbis", overlay(at(29, "vorbis"), 0, "OggS"), "x", "vorbis"},
    {"vorbis needs 35", overlay(at(29, "vorbi"), 0, "OggS"), "x", nullptr},
    {"opus", overlay(at(28, "OpusHead"), 0, "OggS"), "x", "opus"},
    {"speex", overlay(at(28, "Speex" + nul), 0, "OggS"), "x", "speex"},
    {"ogg other", overlay(at(28, "FLACxxxxxxx"), 0, "OggS"), "x", nullptr},
    {"hcom", overlay(at(128, "HCOM"), 65, "FSSD"), "x", "hcom"},
    {"hcom without FSSD", at(128, "HCOM"), "x", nullptr},
    {"riff", B("RIFF\x10\0\0\0WAVE"), "x", "wav"},
    {"rifx", B("RIFX\0\0\0\x10WAVE"), "x", "wav"},
    {"rf64", "RF64\xff\xff\xff\xffWAVE", "x", "wav"},
    {"riff 11 bytes", B("RIFF\x10\0\0\0WAV"), "x", nullptr},
    {"riff other", B("RIFF\x10\0\0\0AVI "), "x", nullptr},
    {"aiff", B("FORM\0\0\0\0AIFF"), "x", "aiff"},
    {"aifc", B("FORM\0\0\0\0AIFC"), "x", "aifc"},
    {"8svx",
     B("FORM\0\0\0\x08"
       "8SVX"),
     "x", "8svx"},
    {"maud", B("FORM\0\0\0\0MAUD"), "x", "maud"},
    {"xa", std::string("XA\0\0", 4), "x", "xa"},
    {"xai", std::string("XAI\0", 4), "x", "xa"},
    {"xaj", std::string("XAJ\0", 4), "x", "xa"},
    {"xa other", std::string("XAK\0", 4), "x", nullptr},
    {"au", ".snd", "x", "au"},
    {"au swapped", "dns.", "x", "au"},
    {"au old", std::string("\0ds.", 4), "x", "au"},
    {"au old swapped", std::string(".sd\0", 4), "x", "au"},
    {"au 3 bytes", ".sn", "x", nullptr},
    {"flac", "fLaC", "x", "flac"},
    {"avr", "2BIT", "x", "avr"},
    {"caf", "caff", "x", "caf"},
    {"wv", "wvpk", "x", "wv"},
    {"paf", " paf", "x", "paf"},
    {"sf 1", std::string("\x64\xa3\x01\0", 4), "x", "sf"},
    {"sf 1 swapped", std::string("\0\x01\xa3\x64", 4), "x", "sf"},
    {"sf 2", std::string("\x64\xa3\x02\0", 4), "x", "sf"},
    {"sf 3 swapped", std::string("\0\x03\xa3\x64", 4), "x", "sf"},
    {"sf 4", std::string("\x64\xa3\x04\0", 4), "x", "sf"},
    {"sf 4 swapped has no row", std::string("\0\x04\xa3\x64", 4), "x", nullptr},
    {"zef", ".ZeF", "x", "zef"},
    {"zef swapped", "FeZ.", "x", "zef"},
    {"sndr", std::string("\0\0\x56\x22\x10\0\x0a\0", 8), "snd", "sndr"},
    {"sndr upper-case extension", std::string("\0\0\x56\x22\x10\0\x0a\0", 8), "SND", "sndr"},
    {"sndr other extension", std::string("\0\0\x56\x22\x10\0\x0a\0", 8), "raw", nullptr},
    {"sndr byte 7 set", std::string("\0\0\x56\x22\x10\0\x0a\x01", 8), "snd", nullptr},
    {"nothing", "just some text", "x", nullptr},
    {"empty", "", "x", nullptr},
};

void PrintTo(detect_case const &c, std::ostream *os) { *os << c.label; }

class Detection : public Formats, public ::testing::WithParamInterface<detect_case> {};

TEST_P(Detection, FirstMatchingRowNamesTheType)
{
    detect_case const &c = GetParam();
    std::string const file = write_file(std::string("in.") + c.extension, c.bytes);
    zef_format_t *ft = zef_open_read(file.c_str(), nullptr, nullptr, nullptr);
    if (ft)
        zef_close(ft);
    bool detected = false;
    for (auto const &m : g_messages) {
        if (m.text.rfind("detected file format type `", 0) == 0) {
            detected = true;
            EXPECT_EQ(m.text,
                      std::string("detected file format type `") + (c.type ? c.type : "") + "'");
            EXPECT_EQ(m.level, 3u);
            EXPECT_EQ(m.source, "formats");
        }
    }
    EXPECT_EQ(detected, c.type != nullptr) << all_messages();
}

INSTANTIATE_TEST_SUITE_P(Rows, Detection, ::testing::ValuesIn(detect_cases),
                         [](auto const &row) { return test_support::case_name(row.param.label); });

TEST_F(Formats, DetectedTypeWinsOverExtensionAndUnhandledTypesFail)
{
    // An Ogg Speex file named .tstp: the detected type has no handler.
    std::string const speex =
        write_file("a.tstp", overlay(at(28, std::string("Speex\0", 6)), 0, "OggS"));
    EXPECT_EQ(zef_open_read(speex.c_str(), nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(said("no handler for detected file type `speex'", 1)) << all_messages();

    // Magic of our byte handler under a foreign extension: detection decides.
    std::string const amr = write_file("a.qqq", "#!AMR\nabc");
    zef_format_t *ft = zef_open_read(amr.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_STREQ(ft->filetype, "amr-nb");
    EXPECT_EQ(read_all(ft), bytes_as_samples("#!AMR\nabc"));
    EXPECT_EQ(zef_close(ft), ZEF_SUCCESS);
}

// ---- Input failures ------------------------------------------------------------------

TEST_F(Formats, InputFailuresGiveTheirMessages)
{
    std::string const d = path("adir");
    ::mkdir(d.c_str(), 0777);
    std::string const plain = write_file("plain.txt", "hello");
    std::string const unknown = write_file("sound.qqq", "no magic here");
    std::string const noext = write_file("noext", "no magic here");
    std::string const empty = write_file("empty.tstp", "");
    std::string const bad = write_file("bad.tstp", "XXXXxxxxyyyy");
    struct row {
        std::string path;
        char const *type;
        std::string message;
    } const rows[] = {
        {path("missing.tstp"), nullptr,
         "can't open input file `" + path("missing.tstp") + "': No such file or directory"},
        {d, nullptr, "can't open input file `" + d + "': Is a directory"},
        {plain + "/x.tstp", nullptr,
         "can't open input file `" + plain + "/x.tstp': Not a directory"},
        {unknown, nullptr, "no handler for file extension `qqq'"},
        {noext, nullptr, "can't determine type of file `" + noext + "'"},
        {plain, "nosuch", "no handler for given file type `nosuch'"},
        {empty, nullptr, "can't open input file `" + empty + "': premature EOF"},
        {bad, nullptr, "can't open input file `" + bad + "': not a test file"},
        {plain, "tstwo", "file type `tstwo' isn't readable"},
        {plain, "tstnorate",
         "bad input format for file `" + plain + "': sampling rate was not specified"},
    };
    for (auto const &r : rows) {
        SCOPED_TRACE(r.path);
        g_messages.clear();
        EXPECT_EQ(zef_open_read(r.path.c_str(), nullptr, nullptr, r.type), nullptr);
        EXPECT_TRUE(said(r.message, 1)) << all_messages();
    }
}

TEST_F(Formats, StandardInputIsClaimedOnceAndUntypedStdinFails)
{
    int const status = in_child([] {
        int fds[2];
        if (pipe(fds))
            return 10;
        if (write(fds[1], "plain words, no magic", 21) != 21)
            return 11;
        close(fds[1]);
        dup2(fds[0], 0);
        g_messages.clear();
        if (zef_open_read("-", nullptr, nullptr, nullptr))
            return 12;
        if (!said("can't determine type of  `-'", 1))
            return 13;
        if (std::strcmp(zef_get_globals()->stdin_user, "audio input"))
            return 14;
        g_messages.clear();
        if (zef_open_read("-", nullptr, nullptr, "amr-nb"))
            return 15;
        return said("`-' (stdin) already in use by `audio input'", 1) ? 0 : 16;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Formats, StandardOutputIsClaimedOnceAndFlushedOnClose)
{
    std::string const out = path("stdout.raw");
    int const status = in_child([&] {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(fd, 1);
        zef_signalinfo_t sig{8000, 1, 16, 0, nullptr};
        zef_format_t *ft = zef_open_write("-", &sig, nullptr, "tstraw", nullptr, nullptr);
        if (!ft)
            return 10;
        zef_sample_t const s[2] = {0x01020000, 0x03040000};
        if (zef_write(ft, s, 2) != 2 || zef_close(ft) != ZEF_SUCCESS)
            return 11;
        g_messages.clear();
        if (zef_open_write("-", &sig, nullptr, "tstraw", nullptr, nullptr))
            return 12;
        return said("`-' (stdout) already in use by `audio output'", 1) ? 0 : 13;
    });
    EXPECT_EQ(status, 0);
    std::ifstream in(out, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, std::string("\x02\x01\x04\x03", 4));
}

// ---- Pipes and URLs ------------------------------------------------------------------

// The first bytes arrive in pieces, so detection needs several reads; the
// handler must still get every byte from the first, with tell_off at 0.
TEST_F(Formats, PipeInputGivesDetectionBytesBack)
{
    std::string body;
    for (int i = 0; i < 600; ++i)
        body += static_cast<char>('A' + i % 26);
    std::string const payload = "#!AMR\n" + body;
    std::string const data = write_file("payload", payload);
    std::string const cmd = "|head -c 3 '" + data + "'; sleep 0.05; tail -c +4 '" + data +
                            "' | head -c 100; sleep 0.05; tail -c +104 '" + data + "'";
    for (size_t bufsiz : {size_t{256}, size_t{0}}) {
        SCOPED_TRACE(bufsiz);
        zef_get_globals()->input_bufsiz = bufsiz;
        g_tell_at_start = 99;
        zef_format_t *ft = zef_open_read(cmd.c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr) << all_messages();
        EXPECT_EQ(ft->io_type, ZFI_IO_PIPE);
        EXPECT_FALSE(ft->seekable);
        EXPECT_EQ(g_tell_at_start, 0u);
        EXPECT_EQ(read_all(ft, 7), bytes_as_samples(payload));
        EXPECT_EQ(zef_close(ft), ZEF_SUCCESS) << all_messages();
    }
}

TEST_F(Formats, PipeWithoutMagicIsTakenAsNativeFormat)
{
    zef_format_t *ft = zef_open_read("|echo plain text", nullptr, nullptr, nullptr);
    if (ft)
        zef_close(ft);
    EXPECT_TRUE(said("assuming input pipe `|echo plain text' has file-type `zef'", 3))
        << all_messages();
}

TEST_F(Formats, FailingPipeIsReportedOnClose)
{
    zef_format_t *ft = zef_open_read("|printf 'abc'; exit 3", nullptr, nullptr, "amr-nb");
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_EQ(read_all(ft), bytes_as_samples("abc"));
    EXPECT_EQ(zef_close(ft), ZEF_EOF);
    EXPECT_TRUE(said("input pipe `|printf 'abc'; exit 3' failed (exit status 3)", 2))
        << all_messages();

    // Stopping early is no failure, though the writer dies of SIGPIPE.
    g_messages.clear();
    ft = zef_open_read("|yes", nullptr, nullptr, "amr-nb");
    ASSERT_NE(ft, nullptr);
    zef_sample_t buf[10];
    EXPECT_EQ(zef_read(ft, buf, 10), 10u);
    EXPECT_EQ(zef_close(ft), ZEF_SUCCESS) << all_messages();
}

TEST_F(Formats, ChildrenStartWithDefaultInterruptDispositions)
{
    void (*old_int)(int) = std::signal(SIGINT, SIG_IGN);
    void (*old_term)(int) = std::signal(SIGTERM, SIG_IGN);
    zfi_io_type kind;
    FILE *fp = xfopen("|grep SigIgn /proc/self/status", "r", &kind);
    std::signal(SIGINT, old_int);
    std::signal(SIGTERM, old_term);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(kind, ZFI_IO_PIPE);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, fp), nullptr);
    EXPECT_EQ(xfclose(fp, kind), 0);
    unsigned long long mask = std::strtoull(line + 7, nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGINT - 1)), 0u) << line;
    EXPECT_EQ(mask & (1ull << (SIGTERM - 1)), 0u) << line;
}

// A stand-in downloader first on PATH records its arguments; the URL must
// reach it as one argument, untouched by any shell.
TEST_F(Formats, UrlsGoToTheDownloaderAsOneArgument)
{
    std::string const bin = path("bin");
    ::mkdir(bin.c_str(), 0777);
    std::string const args = path("args");
    write_file("bin/wget", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args +
                               "'\nprintf '#!AMR\\nxyz'\ncase \"$5\" in *fail*) exit 8;; esac\n");
    ::chmod(path("bin/wget").c_str(), 0755);
    path_guard const on_path(bin);

    char const *url = "https://user:secret@example.invalid/a b;touch pwned'$(x).amr";
    zef_format_t *ft = zef_open_read(url, nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_EQ(ft->io_type, ZFI_IO_URL);
    EXPECT_STREQ(ft->filename, "https://user:***@example.invalid/a b;touch pwned'$(x).amr");
    EXPECT_EQ(read_all(ft), bytes_as_samples("#!AMR\nxyz"));
    EXPECT_EQ(zef_close(ft), ZEF_SUCCESS);
    std::ifstream in(args);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, std::string("-q\n-O\n-\n--\n") + url + "\n");
    EXPECT_NE(::access("pwned", F_OK), 0);

    g_messages.clear();
    ft = zef_open_read("ftp://u:pw@host/fail.amr", nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    read_all(ft);
    EXPECT_EQ(zef_close(ft), ZEF_EOF);
    EXPECT_TRUE(said("input file URL `ftp://u:***@host/fail.amr' failed (exit status 8)", 2))
        << all_messages();
    for (auto const &m : g_messages)
        EXPECT_EQ(m.text.find("pw@"), std::string::npos) << m.text;

    // No downloader at all: the open fails and names the URL masked.
    ::setenv("PATH", bin.c_str(), 1); // the guard puts the old PATH back
    ::unlink(path("bin/wget").c_str());
    g_messages.clear();
    EXPECT_EQ(zef_open_read("http://me:pw@host/x.amr", nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(said("can't open input file URL `http://me:***@host/x.amr': "
                     "No such file or directory",
                     1))
        << all_messages();
}

TEST_F(Formats, MaskUrl)
{
    struct row {
        char const *in, *out;
    } const rows[] = {
        {"http://user:pass@host/x", "http://user:***@host/x"},
        {"HTTPS://u:p@ss@host:8080/a@b", "HTTPS://u:***@host:8080/a@b"},
        {"ftp://token@host/x", "ftp://***@host/x"},
        {"http://host/path@x", "http://host/path@x"},
        {"http://host?q=a@b", "http://host?q=a@b"},
        {"https://a:b@h", "https://a:***@h"},
        {"file:u:p@x", "file:u:p@x"},
        {"/plain/u:p@x", "/plain/u:p@x"},
        {"", ""},
    };
    for (auto const &r : rows) {
        char *m = zfi_mask_url(r.in);
        EXPECT_STREQ(m, r.out) << r.in;
        zfi_free(m);
    }
}

// ---- Byte order ------------------------------------------------------------------------

TEST_F(Formats, ByteOrderAndReversalSettling)
{
    static_assert(std::endian::native == std::endian::little, "table written for little-endian");
    constexpr zef_option_t D = ZEF_OPTION_DEFAULT, Y = ZEF_OPTION_YES, N = ZEF_OPTION_NO;
    struct row {
        char const *type;
        zef_option_t bytes, bits, nibbles;
        bool opposite;
        zef_option_t want_bytes, want_bits, want_nibbles;
        char const *report;
    } const rows[] = {
        {"tstbig", D, D, D, false, Y, N, N, nullptr},
        {"tstlittle", D, D, D, false, N, N, N, nullptr},
        {"tstnative", D, D, D, false, N, N, N, nullptr},
        {"tstbig", N, D, D, false, N, N, N, "`o': overriding file-type byte-order"},
        {"tstbig", D, D, D, true, N, N, N, "`o': overriding file-type byte-order"},
        {"tstlittle", D, D, D, true, Y, N, N, "`o': overriding file-type byte-order"},
        {"tstnative", D, D, D, true, Y, N, N, "`o': overriding machine byte-order"},
        {"tstnative", Y, D, D, false, Y, N, N, "`o': overriding machine byte-order"},
        {"tstbitrev", D, D, D, false, N, Y, Y, nullptr},
        {"tstbitrev", D, N, D, false, N, N, Y, "`o': overriding file-type bit-order"},
        {"tstbitrev", D, D, N, false, N, Y, N, "`o': overriding file-type nibble-order"},
        {"tstnative", D, Y, D, false, N, Y, N, "`o': overriding file-type bit-order"},
        {"tstnative", D, D, Y, false, N, N, Y, "`o': overriding file-type nibble-order"},
    };
    for (auto const &r : rows) {
        SCOPED_TRACE(std::string(r.type) + (r.opposite ? " opposite" : ""));
        g_messages.clear();
        zef_signalinfo_t sig{8000, 1, 16, 0, nullptr};
        zef_encodinginfo_t e{};
        zef_init_encodinginfo(&e);
        e.reverse_bytes = r.bytes;
        e.reverse_bits = r.bits;
        e.reverse_nibbles = r.nibbles;
        e.opposite_endian = r.opposite;
        zef_format_t *ft = zef_open_write("o", &sig, &e, r.type, nullptr, nullptr);
        ASSERT_NE(ft, nullptr) << all_messages();
        EXPECT_EQ(ft->encoding.reverse_bytes, r.want_bytes);
        EXPECT_EQ(ft->encoding.reverse_bits, r.want_bits);
        EXPECT_EQ(ft->encoding.reverse_nibbles, r.want_nibbles);
        if (r.report)
            EXPECT_TRUE(said(r.report, 3)) << all_messages();
        else
            EXPECT_TRUE(g_messages.empty()) << all_messages();
        zef_close(ft);
    }
}

// ---- Output format choice ------------------------------------------------------------------

struct choice_case {
    char const *type;
    double rate;
    unsigned channels, precision;
    zef_encoding_t encoding;
    unsigned bits;
    double want_rate;
    unsigned want_channels;
    zef_encoding_t want_encoding;
    unsigned want_bits, want_precision;
    char const *warning;
};

constexpr zef_encoding_t S = ZEF_ENCODING_SIGNED, U = ZEF_ENCODING_ULAW, X = ZEF_ENCODING_UNKNOWN;

choice_case const choice_cases[] = {
    // rates
    {"tstlow", 44100, 1, 16, X, 0, 22050, 1, S, 16, 16,
     "tstlow can't encode at 44100Hz; using 22050Hz"},
    {"tstlow", 9000, 1, 16, X, 0, 11025, 1, S, 16, 16,
     "tstlow can't encode at 9000Hz; using 11025Hz"},
    {"tststep", 30000, 1, 16, X, 0, 32000, 1, S, 16, 16,
     "tststep can't encode at 30000Hz; using 32000Hz"},
    {"tststep", 16000, 1, 16, X, 0, 16000, 1, S, 16, 16, nullptr},
    {"tststep", 0, 1, 16, X, 0, 8000, 1, S, 16, 16, nullptr},
    {"tstpcm", 0, 1, 16, X, 0, 48000, 1, S, 16, 16, nullptr},
    // channels
    {"tstms", 8000, 3, 16, X, 0, 8000, 3, S, 16, 16, nullptr},
    {"tstms", 8000, 4, 16, X, 0, 8000, 2, S, 16, 16,
     "tstms can't encode quad; setting channels to 2"},
    {"tststereo", 8000, 1, 16, X, 0, 8000, 2, S, 16, 16,
     "tststereo can't encode mono; setting channels to 2"},
    {"tstmq", 8000, 2, 16, X, 0, 8000, 4, S, 16, 16,
     "tstmq can't encode stereo; setting channels to 4"},
    {"tstpcm", 8000, 0, 16, X, 0, 8000, 1, S, 16, 16, nullptr},
    // encodings and sizes
    {"tstpcm", 8000, 1, 16, X, 0, 8000, 1, S, 16, 16, nullptr},
    {"tstpcm", 8000, 1, 12, X, 0, 8000, 1, S, 16, 16, nullptr},
    {"tstpcm", 8000, 1, 32, X, 0, 8000, 1, S, 32, 32, nullptr},
    {"tsts16u", 8000, 1, 24, X, 0, 8000, 1, S, 16, 16, nullptr},
    {"tstgsm", 8000, 1, 16, X, 0, 8000, 1, ZEF_ENCODING_GSM, 0, 16, nullptr},
    {"tstulaw", 8000, 1, 16, X, 0, 8000, 1, U, 8, 14, nullptr},
    {"tstulaw", 8000, 1, 16, U, 16, 8000, 1, U, 8, 14, "tstulaw can't encode u-law to 16-bit"},
    {"tstpcm", 8000, 1, 16, S, 24, 8000, 1, S, 24, 24, nullptr},
    {"tstpcm", 8000, 1, 20, S, 0, 8000, 1, S, 24, 24, nullptr},
    {"tstpcm", 8000, 1, 16, ZEF_ENCODING_ALAW, 0, 8000, 1, S, 16, 16, "tstpcm can't encode A-law"},
    {"tstpcm", 8000, 1, 16, X, 8, 8000, 1, S, 8, 8, nullptr},
    {"tstpcm", 8000, 1, 16, X, 12, 8000, 1, S, 16, 16, "tstpcm can't encode to 12-bit"},
    {"tstany", 0, 0, 0, X, 0, 48000, 1, X, 0, 0, nullptr},
    // no precision asked: an invalid (encoding, 0) pair is never chosen
    {"tstulaw", 8000, 1, 0, X, 0, 8000, 1, U, 8, 14, nullptr},
};

void PrintTo(choice_case const &c, std::ostream *os)
{
    *os << c.type << " " << c.rate << "Hz " << c.channels << "ch precision " << c.precision
        << " encoding " << c.encoding << "/" << c.bits;
}

class OutputChoice : public Formats, public ::testing::WithParamInterface<choice_case> {};

TEST_P(OutputChoice, SettlesRateChannelsEncodingAndSize)
{
    choice_case const &c = GetParam();
    zef_signalinfo_t sig{c.rate, c.channels, c.precision, 0, nullptr};
    zef_encodinginfo_t e{};
    zef_init_encodinginfo(&e);
    e.encoding = c.encoding;
    e.bits_per_sample = c.bits;
    zef_format_t *ft = zef_open_write("o", &sig, &e, c.type, nullptr, nullptr);
    if (c.want_precision == 0) {
        EXPECT_EQ(ft, nullptr);
        EXPECT_TRUE(said("bad format for output file `o': data encoding or sample size was not "
                         "specified",
                         1))
            << all_messages();
        return;
    }
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_EQ(ft->signal.rate, c.want_rate);
    EXPECT_EQ(ft->signal.channels, c.want_channels);
    EXPECT_EQ(ft->encoding.encoding, c.want_encoding);
    EXPECT_EQ(ft->encoding.bits_per_sample, c.want_bits);
    EXPECT_EQ(ft->signal.precision, c.want_precision);
    std::vector<std::string> warnings;
    for (auto const &m : g_messages) {
        EXPECT_EQ(m.source, "formats") << m.text;
        if (m.level == 2)
            warnings.push_back(m.text);
    }
    if (c.warning)
        EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    else
        EXPECT_TRUE(warnings.empty()) << all_messages();
    zef_close(ft);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputChoice, ::testing::ValuesIn(choice_cases),
                         test_support::param_name{});

TEST_F(Formats, ExpectedLengthFollowsTheChosenRateAndChannels)
{
    zef_signalinfo_t sig{44100, 1, 16, 44101, nullptr};
    zef_format_t *ft = zef_open_write("o", &sig, nullptr, "tststereo", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.length, 88202u); // one channel became two
    zef_close(ft);
    zef_signalinfo_t sig2{44100, 2, 16, 44100 * 2 + 1, nullptr};
    ft = zef_open_write("o", &sig2, nullptr, "tstlow", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.length, 44101u); // floor(88201 / 2 + 0.5)
    zef_close(ft);
}

// ---- Writing, rewriting, closing --------------------------------------------------------------

std::vector<zef_sample_t> ramp(size_t n)
{
    std::vector<zef_sample_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<zef_sample_t>((static_cast<int32_t>(i * 37 % 60000) - 30000) * 65536);
    return v;
}

TEST_F(Formats, GrowingMemoryOutputRewritesHeaderAndReadsBack)
{
    char *buf = nullptr;
    size_t size = 0;
    zef_signalinfo_t sig{8000, 1, 16, 0, nullptr};
    zef_format_t *ft = zef_open_memstream_write(&buf, &size, &sig, nullptr, "tstp", nullptr);
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_TRUE(ft->seekable);
    auto const samples = ramp(5000);
    for (size_t i = 0; i < samples.size(); i += 1000)
        ASSERT_EQ(zef_write(ft, samples.data() + i, 1000), 1000u);
    EXPECT_EQ(zef_close(ft), ZEF_SUCCESS);
    EXPECT_EQ(g_stopwrites, 1);
    ASSERT_EQ(size, 12 + 2 * samples.size()); // the rewrite did not shorten it
    uint32_t count;
    std::memcpy(&count, buf + 4, 4);
    EXPECT_EQ(count, 5000u);

    zef_format_t *in = zef_open_mem_read(buf, size, nullptr, nullptr, nullptr);
    ASSERT_EQ(in, nullptr); // no magic and a memory buffer has no extension
    EXPECT_TRUE(said("can't determine type of file `'", 1)) << all_messages();
    in = zef_open_mem_read(buf, size, nullptr, nullptr, "tstp");
    ASSERT_NE(in, nullptr) << all_messages();
    EXPECT_EQ(in->signal.length, 5000u);
    EXPECT_EQ(read_all(in, 333), samples);
    EXPECT_EQ(zef_close(in), ZEF_SUCCESS);
    std::free(buf);
}

TEST_F(Formats, FixedMemoryOutputAndExactLengthNeedsNoRewrite)
{
    std::vector<char> mem(4096);
    auto const samples = ramp(100);
    zef_signalinfo_t sig{16000, 1, 16, 100, nullptr};
    zef_format_t *ft = zef_open_mem_write(mem.data(), mem.size(), &sig, nullptr, "tstp", nullptr);
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_EQ(zef_write(ft, samples.data(), 100), 100u);
    EXPECT_EQ(zef_close(ft), ZEF_SUCCESS);
    EXPECT_EQ(g_stopwrites, 0); // the announced length was written: nothing to rewrite
    zef_format_t *in = zef_open_mem_read(mem.data(), 12 + 200, nullptr, nullptr, "tstp");
    ASSERT_NE(in, nullptr) << all_messages();
    EXPECT_EQ(in->signal.rate, 16000);
    EXPECT_EQ(read_all(in), samples);
    zef_close(in);

    // Rewriting the header of a fixed buffer leaves the samples after it intact.
    std::vector<char> mem2(4096, 'z');
    zef_signalinfo_t unknown{16000, 1, 16, 0, nullptr};
    ft = zef_open_mem_write(mem2.data(), mem2.size(), &unknown, nullptr, "tstp", nullptr);
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_EQ(zef_write(ft, samples.data(), 100), 100u);
    EXPECT_EQ(zef_close(ft), ZEF_SUCCESS);
    EXPECT_EQ(g_stopwrites, 1);
    in = zef_open_mem_read(mem2.data(), 12 + 200, nullptr, nullptr, "tstp");
    ASSERT_NE(in, nullptr) << all_messages();
    EXPECT_EQ(in->signal.length, 100u);
    EXPECT_EQ(read_all(in), samples);
    zef_close(in);

    // A buffer too small for the data: the loss shows on close.
    char small[64];
    ft = zef_open_mem_write(small, sizeof small, &sig, nullptr, "tstp", nullptr);
    ASSERT_NE(ft, nullptr);
    zef_write(ft, samples.data(), 100);
    EXPECT_EQ(zef_close(ft), ZEF_EOF);
}

TEST_F(Formats, FileOutputRewritesHeaderAndNonSeekableOutputWarns)
{
    std::string const out = path("out.tstp");
    zef_signalinfo_t sig{8000, 1, 16, 0, nullptr};
    zef_format_t *ft = zef_open_write(out.c_str(), &sig, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << all_messages();
    auto const samples = ramp(300);
    zef_write(ft, samples.data(), 300);
    EXPECT_EQ(zef_close(ft), ZEF_SUCCESS);
    zef_format_t *in = zef_open_read(out.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(in, nullptr) << all_messages();
    EXPECT_EQ(in->signal.length, 300u);
    EXPECT_EQ(read_all(in), samples);
    EXPECT_FALSE(said("`" + out +
                      "': file header gives the total number of samples as 300 but "
                      "file length indicates the number is in fact 300"));
    zef_close(in);

    g_messages.clear();
    g_stopwrites = 0;
    ft = zef_open_write("/dev/null", &sig, nullptr, "tstp", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_TRUE(said("can't seek in output file `/dev/null'; length in file header will be "
                     "unspecified",
                     2))
        << all_messages();
    zef_write(ft, samples.data(), 10);
    EXPECT_EQ(zef_close(ft), ZEF_SUCCESS);
    EXPECT_EQ(g_stopwrites, 0);
}

TEST_F(Formats, FullDiskIsAFailureOnClose)
{
    if (::access("/dev/full", W_OK))
        GTEST_SKIP() << "no /dev/full";
    zef_signalinfo_t sig{8000, 1, 16, 0, nullptr};
    zef_format_t *ft = zef_open_write("/dev/full", &sig, nullptr, "tstraw", nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << all_messages();
    auto const samples = ramp(100); // fits the buffer: the loss shows only on flush
    EXPECT_EQ(zef_write(ft, samples.data(), 100), 100u);
    errno = 0;
    EXPECT_EQ(zef_close(ft), ZEF_EOF);
    EXPECT_EQ(errno, ENOSPC); // the caller tells an I/O error by errno and reports it
    EXPECT_TRUE(g_messages.empty()) << all_messages();
}

TEST_F(Formats, FailedOutputOpenLeavesNoFileBehind)
{
    zef_signalinfo_t sig{8000, 1, 16, 0, nullptr};
    std::string const out = path("new.tstfail");
    EXPECT_EQ(zef_open_write(out.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(said("must specify file name and signal parameters to write file", 1));

    // The handler refuses to start: the file the open created is gone.
    g_messages.clear();
    EXPECT_EQ(zef_open_write(out.c_str(), &sig, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(said("can't open output file `" + out + "': refused", 1)) << all_messages();
    EXPECT_NE(::access(out.c_str(), F_OK), 0);

    g_messages.clear();
    std::string const nodir = path("no/such/dir.tstp");
    EXPECT_EQ(zef_open_write(nodir.c_str(), &sig, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(said("can't open output file `" + nodir + "': No such file or directory", 1))
        << all_messages();

    // The overwrite check says no: the file is untouched.
    g_messages.clear();
    std::string const keep = write_file("keep.tstp", "precious");
    EXPECT_EQ(zef_open_write(keep.c_str(), &sig, nullptr, nullptr, nullptr,
                             [](char const *) { return false; }),
              nullptr);
    EXPECT_TRUE(said("permission to overwrite `" + keep + "' denied", 1)) << all_messages();
    std::ifstream k(keep);
    std::string kept((std::istreambuf_iterator<char>(k)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "precious");

    // A refused start on a device-like path never removes it.
    g_messages.clear();
    EXPECT_EQ(zef_open_write("/dev/null", &sig, nullptr, "tstfail", nullptr, nullptr), nullptr);
    EXPECT_EQ(::access("/dev/null", F_OK), 0);
}

// A regular output file is written beside its name and replaces it only when
// the stream closes well; an abandoned stream leaves the file as it was.
TEST_F(Formats, OutputFileIsReplacedOnlyByAGoodClose)
{
    zef_signalinfo_t sig{8000, 1, 16, 0, nullptr};
    auto const contents = [](std::string const &p) {
        std::ifstream k(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(k)), std::istreambuf_iterator<char>());
    };
    auto const entries = [this] {
        std::string cmd = "ls -A '" + dir_ + "' | wc -l";
        FILE *p = ::popen(cmd.c_str(), "r");
        int n = -1;
        if (p && std::fscanf(p, "%d", &n) != 1)
            n = -1;
        if (p)
            ::pclose(p);
        return n;
    };
    std::string const keep = write_file("keep.tstraw", "precious");
    ASSERT_EQ(::chmod(keep.c_str(), 0640), 0);
    auto const samples = ramp(50);

    zef_format_t *ft = zef_open_write(keep.c_str(), &sig, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_EQ(zef_write(ft, samples.data(), 50), 50u);
    EXPECT_EQ(contents(keep), "precious"); // untouched while the stream is open
    EXPECT_EQ(entries(), 2);               // the file and the one being written
    EXPECT_EQ(zef_abandon(ft), ZEF_SUCCESS);
    EXPECT_EQ(contents(keep), "precious");
    EXPECT_EQ(entries(), 1);

    ft = zef_open_write(keep.c_str(), &sig, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_EQ(zef_write(ft, samples.data(), 50), 50u);
    EXPECT_EQ(zef_close(ft), ZEF_SUCCESS);
    EXPECT_EQ(contents(keep).size(), 100u);
    EXPECT_EQ(entries(), 1);
    struct stat st;
    ASSERT_EQ(::stat(keep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u); // the mode of the file it replaced

    // A new file gets the mode a new file gets.
    mode_t const mask = ::umask(027);
    std::string const fresh = path("fresh.tstraw");
    ft = zef_open_write(fresh.c_str(), &sig, nullptr, nullptr, nullptr, nullptr);
    ::umask(mask);
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_EQ(zef_close(ft), ZEF_SUCCESS);
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A handler refusing to start leaves the existing file.
    std::string const old = write_file("old.tstfail", "old");
    EXPECT_EQ(zef_open_write(old.c_str(), &sig, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(contents(old), "old");
    EXPECT_EQ(entries(), 3);
}

// ---- Reading --------------------------------------------------------------------------------

TEST_F(Formats, NullHandlerAndWholeFrameLengthCap)
{
    zef_signalinfo_t sig{0, 2, 0, 1001, nullptr};
    zef_format_t *ft = zef_open_read("", &sig, nullptr, "null");
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_EQ(ft->signal.rate, 48000);
    EXPECT_EQ(ft->signal.precision, 32u);
    EXPECT_EQ(ft->fp, nullptr);
    bool reported = false;
    for (auto const &m : g_messages)
        reported |= m.text == "sample rate not specified; using 48000" && m.source == "nulfile" &&
                    m.level == 3;
    EXPECT_TRUE(reported) << all_messages();
    std::vector<zef_sample_t> buf(300, 7);
    size_t total = 0, n;
    while ((n = zef_read(ft, buf.data(), buf.size())) > 0) {
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(buf[i], 0);
        total += n;
    }
    EXPECT_EQ(total, 1000u); // 1001 samples of stereo end at a whole frame
    EXPECT_EQ(ft->olength, 1000u);
    EXPECT_EQ(zef_seek(ft, 0, ZEF_SEEK_SET), ZEF_EOF);
    EXPECT_EQ(zef_close(ft), ZEF_SUCCESS);

    zef_signalinfo_t mono{8000, 0, 0, 0, nullptr};
    zef_encodinginfo_t e{};
    zef_init_encodinginfo(&e);
    e.bits_per_sample = 16;
    ft = zef_open_read("", &mono, &e, "null");
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.channels, 0u); // a dummy gets no default channel
    EXPECT_EQ(ft->signal.precision, 16u);
    EXPECT_EQ(zef_read(ft, buf.data(), 300), 300u); // no length: no end
    zef_close(ft);

    zef_signalinfo_t out{8000, 2, 16, 0, nullptr};
    ft = zef_open_write("", &out, nullptr, "null", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(zef_write(ft, buf.data(), 300), 300u);
    EXPECT_EQ(ft->olength, 300u);
    EXPECT_EQ(zef_close(ft), ZEF_SUCCESS);
}

TEST_F(Formats, RequestedSignalThatTheFileOverrides)
{
    std::string const f =
        write_file("a.tstp", std::string("TSTP\x02\0\0\0\x40\x1f\0\0\x01\0\x02\0", 16));
    zef_signalinfo_t sig{44100, 2, 0, 0, nullptr};
    zef_format_t *ft = zef_open_read(f.c_str(), &sig, nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_TRUE(said("`" + f + "': overriding number of channels", 2)) << all_messages();
    EXPECT_TRUE(said("`" + f + "': overriding sample rate", 2)) << all_messages();
    EXPECT_EQ(ft->signal.channels, 2u);
    EXPECT_EQ(ft->signal.rate, 44100);
    zef_close(ft);
}

TEST_F(Formats, HandlerThatIgnoresTheRequestIsReported)
{
    zef_signalinfo_t sig{44100, 2, 0, 0, nullptr};
    zef_format_t *ft = zef_open_read("x", &sig, nullptr, "tstfixed");
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_TRUE(said("can't set sample rate 44100; using 8000", 2)) << all_messages();
    EXPECT_TRUE(said("can't set 2 channels; using 1", 2)) << all_messages();
    EXPECT_EQ(ft->signal.precision, 16u);
    zef_close(ft);
}

TEST_F(Formats, ReadableDeviceStartsWithDeviceDefaults)
{
    zef_format_t *ft = zef_open_read("dev", nullptr, nullptr, "tstdevr");
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_EQ(g_device_signal.rate, 48000);
    EXPECT_EQ(g_device_signal.channels, 2u);
    EXPECT_EQ(g_device_signal.precision, 16u);
    EXPECT_EQ(g_device_encoding.encoding, ZEF_ENCODING_SIGNED);
    EXPECT_EQ(g_device_encoding.bits_per_sample, 16u);
    zef_close(ft);
}

// ---- The header check ------------------------------------------------------------------------

struct check_case {
    char const *label;
    unsigned stream_channels;
    double stream_rate;
    unsigned channels;
    double rate;
    zef_encoding_t encoding;
    unsigned bits;
    int result, code;
    char const *text; // error text, or a warning
    unsigned want_channels;
    double want_rate;
};

check_case const check_cases[] = {
    {"header values taken", 0, 0, 2, 8000, S, 16, ZEF_SUCCESS, 0, nullptr, 2, 8000},
    {"caller's channels win", 2, 0, 1, 8000, S, 16, ZEF_SUCCESS, 0,
     "`f': overriding number of channels", 2, 8000},
    {"caller's rate wins", 0, 11025, 1, 8000, S, 16, ZEF_SUCCESS, 0, "`f': overriding sample rate",
     1, 11025},
    {"bad encoding size", 0, 0, 1, 8000, ZEF_ENCODING_UNSIGNED, 12, ZEF_EOF, EINVAL,
     "invalid format for this file type", 1, 8000},
    {"NaN rate", 0, 0, 1, NAN, S, 16, ZEF_EOF, ZEF_EHDR, "invalid sample rate nan", 1, NAN},
    {"infinite rate", 0, 0, 1, INFINITY, S, 16, ZEF_EOF, ZEF_EHDR, "invalid sample rate inf", 1,
     INFINITY},
    {"negative rate", 0, 0, 1, -8000, S, 16, ZEF_EOF, ZEF_EHDR, "invalid sample rate -8000", 1,
     -8000},
    {"65536 channels", 0, 0, 65536, 8000, S, 16, ZEF_EOF, ZEF_EHDR,
     "too many channels (65536; at most 65535)", 65536, 8000},
    {"65535 channels", 0, 0, 65535, 8000, S, 16, ZEF_SUCCESS, 0, nullptr, 65535, 8000},
};

void PrintTo(check_case const &c, std::ostream *os) { *os << c.label; }

class HeaderCheck : public Formats, public ::testing::WithParamInterface<check_case> {};

TEST_P(HeaderCheck, MergesAndRefuses)
{
    check_case const &c = GetParam();
    zef_format_t ft{};
    char name[] = "f";
    ft.filename = name;
    ft.signal.channels = c.stream_channels;
    ft.signal.rate = c.stream_rate;
    int const r = zfi_check_read_params(&ft, c.channels, c.rate, c.encoding, c.bits, 0, false);
    EXPECT_EQ(r, c.result);
    if (c.result != ZEF_SUCCESS) {
        EXPECT_EQ(ft.error_code, c.code);
        EXPECT_STREQ(ft.error_text, c.text);
    } else if (c.text) {
        EXPECT_TRUE(said(c.text, 2)) << all_messages();
        EXPECT_EQ(g_messages.at(0).source, "formats_i");
    } else {
        EXPECT_TRUE(g_messages.empty()) << all_messages();
    }
    EXPECT_EQ(ft.signal.channels, c.want_channels);
    if (std::isnan(c.want_rate))
        EXPECT_TRUE(std::isnan(ft.signal.rate));
    else
        EXPECT_EQ(ft.signal.rate, c.want_rate);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderCheck, ::testing::ValuesIn(check_cases),
                         [](auto const &row) { return test_support::case_name(row.param.label); });

TEST_F(Formats, HeaderCheckLengthFromFileSize)
{
    std::string const f = write_file("len.raw", std::string(10 + 2000, '\0'));
    struct row {
        uint64_t preset, header;
        uint64_t want;
        bool warns;
    } const rows[] = {
        {0, 0, 1000, false},                   // nothing said: from the file's size
        {0, 1000, 1000, false},                // agrees
        {0, 500, 500, true},                   // header wins, with a warning
        {ZEF_IGNORE_LENGTH, 500, 1000, false}, // the caller ignores the header's length
    };
    for (auto const &r : rows) {
        g_messages.clear();
        zef_format_t ft{};
        char name[] = "len";
        ft.filename = name;
        ft.fp = std::fopen(f.c_str(), "rb");
        ASSERT_NE(ft.fp, nullptr);
        ft.seekable = true;
        std::fseek(ft.fp, 10, SEEK_SET);
        ft.signal.length = r.preset;
        EXPECT_EQ(zfi_check_read_params(&ft, 1, 8000, S, 16, r.header, true), ZEF_SUCCESS);
        EXPECT_EQ(ft.data_start, 10u);
        EXPECT_EQ(ft.signal.length, r.want);
        EXPECT_EQ(said("`len': file header gives the total number of samples as 500 but file "
                       "length indicates the number is in fact 1000",
                       2),
                  r.warns)
            << all_messages();
        std::fclose(ft.fp);
    }
}

TEST_F(Formats, DeviceSignalDefaults)
{
    zef_format_t ft{};
    zfi_set_signal_defaults(&ft);
    EXPECT_EQ(ft.signal.rate, 48000);
    EXPECT_EQ(ft.signal.channels, 2u);
    EXPECT_EQ(ft.signal.precision, 16u);
    EXPECT_EQ(ft.encoding.bits_per_sample, 16u);
    EXPECT_EQ(ft.encoding.encoding, ZEF_ENCODING_SIGNED);
    zef_format_t given{};
    given.signal = {8000, 1, 24, 0, nullptr};
    given.encoding.encoding = ZEF_ENCODING_FLOAT;
    zfi_set_signal_defaults(&given);
    EXPECT_EQ(given.signal.rate, 8000);
    EXPECT_EQ(given.signal.channels, 1u);
    EXPECT_EQ(given.encoding.bits_per_sample, 24u);
    EXPECT_EQ(given.encoding.encoding, ZEF_ENCODING_FLOAT);
}

// ---- Real handlers against libsndfile ----------------------------------------------------

std::vector<short> oracle_signal(size_t frames, unsigned channels)
{
    std::vector<short> v(frames * channels);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<short>(static_cast<int>(i * 7919 % 65536) - 32768);
    return v;
}

bool sndfile_write(std::string const &p, int format, int rate, unsigned channels,
                   std::vector<short> const &data)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = static_cast<int>(channels);
    info.format = format;
    SNDFILE *sf = sf_open(p.c_str(), SFM_WRITE, &info);
    if (!sf)
        return false;
    sf_count_t const n = sf_write_short(sf, data.data(), static_cast<sf_count_t>(data.size()));
    sf_close(sf);
    return n == static_cast<sf_count_t>(data.size());
}

std::vector<zef_sample_t> as_samples(std::vector<short> const &v)
{
    std::vector<zef_sample_t> out;
    for (short s : v)
        out.push_back(zfi::from_s16(s));
    return out;
}

// Files libsndfile wrote, opened without a type through every input kind:
// a seekable file, a pipe and standard input (both detect from 256 bytes
// and must give them back to the handler).
TEST_F(Formats, DetectedFilesFromLibsndfileReadExactlyThroughEveryInputKind)
{
    struct row {
        char const *type, *name;
        int format;
    } const rows[] = {
        {"wav", "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"au", "a.au", SF_FORMAT_AU | SF_FORMAT_PCM_16},
    };
    for (auto const &r : rows) {
        SCOPED_TRACE(r.type);
        if (!zef_find_format(r.type, false)) {
            std::printf("skipping %s: no handler\n", r.type);
            continue;
        }
        auto const data = oracle_signal(1500, 2);
        std::string const f = path(r.name);
        ASSERT_TRUE(sndfile_write(f, r.format, 22050, 2, data));
        std::string const names[] = {f, "|cat '" + f + "'", "-"};
        for (auto const &name : names) {
            SCOPED_TRACE(name);
            g_messages.clear();
            if (name == "-") {
                int const status = in_child([&] {
                    int fd = ::open(f.c_str(), O_RDONLY);
                    int fds[2];
                    if (fd < 0 || pipe(fds))
                        return 10;
                    if (fork() == 0) { // feed standard input through a pipe
                        close(fds[0]);
                        char b[512];
                        for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;)
                            if (::write(fds[1], b, static_cast<size_t>(n)) != n)
                                break;
                        _exit(0);
                    }
                    close(fds[1]);
                    dup2(fds[0], 0);
                    zef_format_t *ft = zef_open_read("-", nullptr, nullptr, nullptr);
                    if (!ft)
                        return 11;
                    bool const ok = ft->signal.rate == 22050 && ft->signal.channels == 2 &&
                                    read_all(ft, 256) == as_samples(data);
                    zef_close(ft);
                    return ok ? 0 : 12;
                });
                EXPECT_EQ(status, 0);
                continue;
            }
            zef_format_t *ft = zef_open_read(name.c_str(), nullptr, nullptr, nullptr);
            ASSERT_NE(ft, nullptr) << all_messages();
            EXPECT_STREQ(ft->filetype, r.type);
            EXPECT_EQ(ft->signal.rate, 22050);
            EXPECT_EQ(ft->signal.channels, 2u);
            EXPECT_EQ(read_all(ft, 256), as_samples(data));
            EXPECT_EQ(zef_close(ft), ZEF_SUCCESS) << all_messages();
            EXPECT_TRUE(said(std::string("detected file format type `") + r.type + "'", 3));
        }
    }
}

// Headerless types by extension, with the byte order asked for, read back by
// libsndfile; and libsndfile's raw files read by us.
TEST_F(Formats, RawTypesByExtensionAgreeWithLibsndfile)
{
    if (!zef_find_format("s16", false) || !zef_find_format("u8", false))
        GTEST_SKIP() << "raw handlers not registered";
    auto const data = oracle_signal(1000, 1);
    for (bool opposite : {false, true}) {
        SCOPED_TRACE(opposite);
        std::string const f = path(opposite ? "be.s16" : "le.s16");
        zef_signalinfo_t sig{8000, 1, 16, 0, nullptr};
        zef_encodinginfo_t e{};
        zef_init_encodinginfo(&e);
        e.opposite_endian = opposite;
        zef_format_t *ft = zef_open_write(f.c_str(), &sig, &e, nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr) << all_messages();
        auto const samples = as_samples(data);
        EXPECT_EQ(zef_write(ft, samples.data(), samples.size()), samples.size());
        EXPECT_EQ(zef_close(ft), ZEF_SUCCESS);

        SF_INFO info{};
        info.samplerate = 8000;
        info.channels = 1;
        info.format =
            SF_FORMAT_RAW | SF_FORMAT_PCM_16 | (opposite ? SF_ENDIAN_BIG : SF_ENDIAN_LITTLE);
        SNDFILE *sf = sf_open(f.c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr);
        std::vector<short> back(data.size() + 10);
        EXPECT_EQ(sf_read_short(sf, back.data(), static_cast<sf_count_t>(back.size())),
                  static_cast<sf_count_t>(data.size()));
        back.resize(data.size());
        sf_close(sf);
        EXPECT_EQ(back, data);
    }

    std::string const u8 = path("x.u8");
    ASSERT_TRUE(sndfile_write(u8, SF_FORMAT_RAW | SF_FORMAT_PCM_U8, 8000, 1, data));
    zef_signalinfo_t sig{8000, 1, 0, 0, nullptr};
    zef_format_t *ft = zef_open_read(u8.c_str(), &sig, nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_EQ(ft->signal.length, 1000u); // from the file's size
    auto const got = read_all(ft);
    zef_close(ft);
    ASSERT_EQ(got.size(), data.size());
    for (size_t i = 0; i < got.size(); ++i) // libsndfile keeps the top 8 bits
        ASSERT_EQ(got[i],
                  static_cast<zef_sample_t>(static_cast<uint32_t>((data[i] >> 8) & 0xff) << 24))
            << i;
}

TEST_F(Formats, SeekOnlyFromTheStartOfSeekableInputs)
{
    if (!zef_find_format("raw", false))
        GTEST_SKIP() << "raw handler not registered";
    auto const data = oracle_signal(1000, 2);
    std::string const f = path("seek.s16");
    ASSERT_TRUE(sndfile_write(f, SF_FORMAT_RAW | SF_FORMAT_PCM_16, 8000, 2, data));
    zef_signalinfo_t sig{8000, 2, 0, 0, nullptr};
    zef_encodinginfo_t e{};
    zef_init_encodinginfo(&e);
    e.encoding = ZEF_ENCODING_SIGNED;
    e.bits_per_sample = 16;
    zef_format_t *ft = zef_open_read(f.c_str(), &sig, &e, "raw");
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_EQ(zef_seek(ft, 500, 1), ZEF_EOF);
    ASSERT_EQ(zef_seek(ft, 1500, ZEF_SEEK_SET), ZEF_SUCCESS);
    auto const all = as_samples(data);
    EXPECT_EQ(read_all(ft, 64), std::vector<zef_sample_t>(all.begin() + 1500, all.end()));
    zef_close(ft);

    std::string const pipe = "|cat '" + f + "'";
    ft = zef_open_read(pipe.c_str(), &sig, &e, "raw");
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_EQ(zef_seek(ft, 0, ZEF_SEEK_SET), ZEF_EOF);
    EXPECT_EQ(read_all(ft, 64), all);
    zef_close(ft);
}

} // namespace
