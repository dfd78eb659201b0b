// OSS device: the handler run against a stand-in device that records every
// request and the bytes written, grants or refuses formats, channel counts
// and rates, and serves recorded bytes; the negotiation, the conversions
// both ways (against closed forms of rounding and saturation), the device's
// refusals, the device name, the mixer's PCM volume; and, with the real
// system calls, a regular file given as device name is neither emptied nor
// created.
#include "oss_device.h"
#include "support/case_name.h"
#include "zfi.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using samples = std::vector<zef_sample_t>;
using bytes = std::vector<uint8_t>;

// The tests below drive the OSS handler through a table of system calls that ends in g_dev, a
// scripted device. A test sets how the device behaves, opens a stream, and then compares the
// recorded requests and bytes, the stream's fields and the captured messages with what it expects.
// The fixture installs the table and a fresh device before each test; a test that opens several
// streams resets the device itself. Formats are single bits, so a set of them is an OR and a test
// for one is an AND.
constexpr int all_formats = AFMT_U8 | AFMT_S16_LE | AFMT_S16_BE | AFMT_S32_LE | AFMT_S32_BE;
constexpr int fake_fd = 42;

// The stand-in device: its behaviour, then what it was asked.
struct fake_device {
    // With the defaults the device is cooperative: it opens, accepts each format in the mask and
    // the channels and rate asked for, and moves as many bytes as requested. An errno here makes
    // open fail with it.
    int open_errno = 0;
    int mask = all_formats;
    // Each flag makes one kind of request fail with EINVAL, while the others go on working.
    bool fail_reset = false, fail_getfmts = false, fail_setfmt = false, fail_stereo = false,
         fail_speed = false, fail_sync = false;
    int grant_format = 0; // SETFMT grants this instead of a format in the mask
    bool mono_only = false;
    int grant_rate = 0; // 0: the rate asked for
    int blksize = 0;    // 0: GETBLKSIZE fails
    // What reads deliver, in order. Once it is used up, a read returns 0, which is the end of the
    // data.
    bytes input;
    size_t read_chunk = SIZE_MAX; // bytes a read returns at most
    long read_fail_at = -1;       // input offset at which a read fails
    size_t write_chunk = SIZE_MAX;
    bool write_fails = false;
    // One counter serves reads and writes alike and runs down with each interrupted call.
    int interruptions = 0; // reads and writes that a signal interrupts first
    // Left volume in the low byte and right volume in the next, each from 0 to 100.
    int mixer_volume = 0;
    bool fail_mixer_write = false;

    std::string path;
    int flags = -1;
    // The value is the one on entry, before the device overwrites it with its answer. The tests
    // therefore see what the handler asked for, not what it was granted.
    std::vector<std::pair<unsigned long, int>> requests; // request, value passed in
    // The sizes asked for, including those of reads that were interrupted, failed or came back
    // short.
    std::vector<size_t> read_sizes;
    size_t input_pos = 0;
    bytes written;
    int closes = 0;
};

// The call table holds plain function pointers with no room for a context, so the device has to be
// a global. Assigning fake_device{} both restores the default behaviour and forgets the record.
fake_device g_dev;

int fake_open(char const *path, int flags)
{
    // Path and flags are recorded before the failure is decided, so a test can check which device
    // was tried even when the open fails.
    g_dev.path = path;
    g_dev.flags = flags;
    if (g_dev.open_errno) {
        errno = g_dev.open_errno;
        return -1;
    }
    return fake_fd;
}

int fake_ioctl(int fd, unsigned long request, int *arg)
{
    EXPECT_EQ(fd, fake_fd);
    // The argument is read for each request, also for those that ignore it such as reset and sync,
    // so the handler has to pass a pointer to an initialised int.
    g_dev.requests.emplace_back(request, *arg);
    // Returns what ioctl returns, 0 or -1 with errno set, so that each case can end in a single
    // line.
    auto refuse = [](bool fail) {
        if (fail)
            errno = EINVAL;
        return fail ? -1 : 0;
    };
    switch (request) {
    case SNDCTL_DSP_RESET:
        return refuse(g_dev.fail_reset);
    case SNDCTL_DSP_GETFMTS:
        if (!g_dev.fail_getfmts)
            *arg = g_dev.mask;
        return refuse(g_dev.fail_getfmts);
    case SNDCTL_DSP_SETFMT:
        // A fixed grant comes first. Otherwise a format outside the mask is replaced by the lowest
        // bit of the mask: for big-endian words (0x20) and unsigned bytes (0x8), 0x28 & -0x28 is
        // 0x8. An empty mask grants 0. The call still succeeds, so the handler has to look at the
        // value returned.
        if (g_dev.grant_format)
            *arg = g_dev.grant_format;
        else if (!(*arg & g_dev.mask))
            *arg = g_dev.mask & -g_dev.mask; // one it has, if any
        return refuse(g_dev.fail_setfmt);
    case SNDCTL_DSP_STEREO:
        // A mono-only device reports success and answers 0, so the refusal shows in the value and
        // not in the return code.
        if (g_dev.mono_only)
            *arg = 0;
        return refuse(g_dev.fail_stereo);
    case SNDCTL_DSP_SPEED:
        if (g_dev.grant_rate)
            *arg = g_dev.grant_rate;
        return refuse(g_dev.fail_speed);
    case SNDCTL_DSP_SYNC:
        return refuse(g_dev.fail_sync);
    case SNDCTL_DSP_GETBLKSIZE:
        *arg = g_dev.blksize;
        return refuse(!g_dev.blksize);
    case SOUND_MIXER_READ_PCM:
        *arg = g_dev.mixer_volume;
        return 0;
    case SOUND_MIXER_WRITE_PCM:
        // A failed write leaves the stored volume as it was.
        if (!g_dev.fail_mixer_write)
            g_dev.mixer_volume = *arg;
        return refuse(g_dev.fail_mixer_write);
    default:
        // A request the device doesn't know fails the test, so a new one in the handler can't go
        // unnoticed.
        ADD_FAILURE() << "unexpected request " << std::hex << request;
        return refuse(true);
    }
}

ssize_t fake_read(int fd, void *buf, size_t count)
{
    EXPECT_EQ(fd, fake_fd);
    g_dev.read_sizes.push_back(count);
    if (g_dev.interruptions > 0) {
        --g_dev.interruptions;
        errno = EINTR;
        return -1;
    }
    // The position is tested before the read, so a read that starts below the offset may still run
    // past it. With chunks of 4 and an offset of 10, reads at 0, 4 and 8 succeed and the one at 12
    // fails.
    if (g_dev.read_fail_at >= 0 && g_dev.input_pos >= static_cast<size_t>(g_dev.read_fail_at)) {
        errno = EIO;
        return -1;
    }
    // The smallest of the three wins: the request, the chunk limit and what is left of the input.
    size_t n = std::min({count, g_dev.read_chunk, g_dev.input.size() - g_dev.input_pos});
    std::copy_n(g_dev.input.begin() + static_cast<long>(g_dev.input_pos), n,
                static_cast<uint8_t *>(buf));
    g_dev.input_pos += n;
    return static_cast<ssize_t>(n);
}

ssize_t fake_write(int fd, void const *buf, size_t count)
{
    EXPECT_EQ(fd, fake_fd);
    if (g_dev.interruptions > 0) {
        --g_dev.interruptions;
        errno = EINTR;
        return -1;
    }
    if (g_dev.write_fails) {
        errno = ENOSPC;
        return -1;
    }
    // A limit below the request makes a short write, as a real device may do, and the caller has
    // to send the rest itself.
    size_t n = std::min(count, g_dev.write_chunk);
    auto const *b = static_cast<uint8_t const *>(buf);
    g_dev.written.insert(g_dev.written.end(), b, b + n);
    return static_cast<ssize_t>(n);
}

int fake_close(int fd)
{
    EXPECT_EQ(fd, fake_fd);
    ++g_dev.closes;
    return 0;
}

zfi::oss_device_calls const fake_calls = {
    .open = fake_open,
    .ioctl = fake_ioctl,
    .read = fake_read,
    .write = fake_write,
    .close = fake_close,
};

std::vector<std::string> g_messages;

// Turns a message into one line such as "3 oss: text", with the level first and then the base name
// of its source. The tests compare these lines literally, so a change of this layout breaks them.
// Text beyond 511 characters is cut off.
void capture(unsigned level, char const *source, char const *fmt, va_list ap)
{
    char base[128], text[512];
    zef_basename(base, sizeof base, source);
    std::vsnprintf(text, sizeof text, fmt, ap);
    g_messages.push_back(std::to_string(level) + " " + base + ": " + text);
}

std::string all_messages()
{
    std::string s;
    for (auto const &m : g_messages)
        s += m + "\n";
    return s;
}

class Oss : public testing::Test {
  protected:
    void SetUp() override
    {
        g_dev = fake_device{};
        g_messages.clear();
        saved_calls_ = zfi::oss_set_device(&fake_calls);
        auto *g = zef_get_globals();
        saved_handler_ = g->message_handler;
        saved_verbosity_ = g->verbosity;
        saved_bufsiz_ = g->bufsiz;
        g->message_handler = capture;
        // The negotiation reports and the device name are level 3 messages, and the tests compare
        // them.
        g->verbosity = 3;
        if (char const *v = std::getenv("OSS_AUDIODEV"))
            saved_env_ = v;
        unsetenv("OSS_AUDIODEV");
    }
    void TearDown() override
    {
        zfi::oss_set_device(saved_calls_);
        auto *g = zef_get_globals();
        g->message_handler = saved_handler_;
        g->verbosity = saved_verbosity_;
        g->bufsiz = saved_bufsiz_;
        if (!saved_env_.empty())
            setenv("OSS_AUDIODEV", saved_env_.c_str(), 1);
        else
            unsetenv("OSS_AUDIODEV");
    }
    zfi::oss_device_calls const *saved_calls_ = nullptr;
    zef_message_handler_t saved_handler_ = nullptr;
    unsigned saved_verbosity_ = 2;
    size_t saved_bufsiz_ = 0;
    std::string saved_env_;
};

struct request {
    // The defaults describe 8 kHz mono with signed 16-bit words. Tests name just the members that
    // differ, and {} asks for exactly this.
    double rate = 8000;
    unsigned channels = 1;
    zef_encoding_t encoding = ZEF_ENCODING_SIGNED;
    unsigned bits = 16;
    zef_option_t reverse = ZEF_OPTION_DEFAULT;
};

// Returns null if the handler refuses the device; otherwise the caller has to close the stream.
// The type is always given as "oss", so the name is never used to find a handler.
zef_format_t *open_read(char const *name, request const &r)
{
    zef_signalinfo_t sig{};
    sig.rate = r.rate;
    sig.channels = r.channels;
    zef_encodinginfo_t enc{};
    zef_init_encodinginfo(&enc);
    enc.encoding = r.encoding;
    enc.bits_per_sample = r.bits;
    enc.reverse_bytes = r.reverse;
    return zef_open_read(name, &sig, &enc, "oss");
}

zef_format_t *open_write(char const *name, request const &r)
{
    zef_signalinfo_t sig{};
    sig.rate = r.rate;
    sig.channels = r.channels;
    // Unlike for reading, the signal's precision is given too. The handler is asked for by its
    // other name, "ossdsp", so between them the two helpers use both.
    sig.precision = r.bits;
    zef_encodinginfo_t enc{};
    zef_init_encodinginfo(&enc);
    enc.encoding = r.encoding;
    enc.bits_per_sample = r.bits;
    enc.reverse_bytes = r.reverse;
    return zef_open_write(name, &sig, &enc, "ossdsp", nullptr, nullptr);
}

// The value a request was last made with, or -1.
int asked(unsigned long req)
{
    int v = -1;
    // Later requests overwrite earlier ones, so after several opens on the same device the answer
    // belongs to the last.
    for (auto const &[r, a] : g_dev.requests)
        if (r == req)
            v = a;
    return v;
}

// ---- Negotiation ----------------------------------------------------------

struct negotiation {
    char const *name;
    request req;
    // This and the next two members are copied to the device before the open; the ones after them
    // are compared with the result.
    int mask;
    bool mono_only;
    int grant_rate;
    // expected
    int format; // asked with SETFMT
    zef_encoding_t encoding;
    unsigned bits;
    // Whether the stream must swap bytes afterwards. In these cases that goes with a big-endian
    // device format, since the expectations are for a little-endian machine.
    bool reversed;
    unsigned channels;
    double rate;
    // Each report ends in a newline, and an empty string means that the handler must report
    // nothing but the device name.
    char const *reports; // the handler's reports after the device name, in order
};

// Lets a failing case be printed by its name instead of as raw bytes.
std::ostream &operator<<(std::ostream &os, negotiation const &n) { return os << n.name; }

constexpr zef_encoding_t S = ZEF_ENCODING_SIGNED, U = ZEF_ENCODING_UNSIGNED;
constexpr zef_option_t yes = ZEF_OPTION_YES;

// clang-format off
negotiation const negotiations[] = {
    {"16 bits little-endian", {}, all_formats, false, 0, AFMT_S16_LE, S, 16, false, 1, 8000, ""},
    {"16 bits byte-swapped", {.reverse = yes}, all_formats, false, 0, AFMT_S16_BE, S, 16, true,
     1, 8000, ""},
    {"only big-endian words: used with swapping", {}, AFMT_S16_BE | AFMT_U8, false, 0,
     AFMT_S16_BE, S, 16, true, 1, 8000, ""},
    {"swapped words wanted, only little-endian offered", {.reverse = yes}, AFMT_S16_LE, false, 0,
     AFMT_S16_LE, S, 16, false, 1, 8000, ""},
    {"no words: bytes", {}, AFMT_U8, false, 0, AFMT_U8, U, 8, false, 1, 8000,
     "OSS driver doesn't like signed words\nForcing to unsigned bytes\n"},
    {"unsigned bytes", {.encoding = U, .bits = 8}, all_formats, false, 0, AFMT_U8, U, 8, false, 1,
     8000, ""},
    {"signed bytes become unsigned", {.bits = 8}, all_formats, false, 0, AFMT_U8, U, 8, false, 1,
     8000, "OSS driver only supports unsigned with bytes\nForcing to unsigned\n"},
    {"no bytes: little-endian words", {.encoding = U, .bits = 8}, AFMT_S16_LE | AFMT_S16_BE, false,
     0, AFMT_S16_LE, S, 16, false, 1, 8000,
     "OSS driver doesn't like unsigned bytes\nForcing to signed words\n"},
    {"no bytes: big-endian words", {.encoding = U, .bits = 8}, AFMT_S16_BE, false, 0, AFMT_S16_BE,
     S, 16, true, 1, 8000, "OSS driver doesn't like unsigned bytes\nForcing to signed words\n"},
    {"unsigned words become signed", {.encoding = U}, all_formats, false, 0, AFMT_S16_LE, S, 16,
     false, 1, 8000, "OSS driver only supports signed with words\nForcing to signed linear\n"},
    {"24 bits: words", {.bits = 24}, all_formats, false, 0, AFMT_S16_LE, S, 16, false, 1, 8000,
     "OSS driver only supports bytes and words\nForcing to signed linear word\n"},
    {"u-law 12 bits: words", {.encoding = ZEF_ENCODING_ULAW, .bits = 12}, all_formats, false, 0,
     AFMT_S16_LE, S, 16, false, 1, 8000,
     "OSS driver only supports bytes and words\nForcing to signed linear word\n"},
    {"32 bits", {.bits = 32}, all_formats, false, 0, AFMT_S32_LE, S, 32, false, 1, 8000, ""},
    {"32 bits byte-swapped", {.bits = 32, .reverse = yes}, all_formats, false, 0, AFMT_S32_BE, S,
     32, true, 1, 8000, ""},
    {"only big-endian 32 bits", {.bits = 32}, AFMT_S32_BE | AFMT_S16_LE, false, 0, AFMT_S32_BE, S,
     32, true, 1, 8000, ""},
    {"no 32 bits: words", {.bits = 32}, AFMT_S16_LE | AFMT_U8, false, 0, AFMT_S16_LE, S, 16, false,
     1, 8000, "OSS driver doesn't support 32-bit words\nForcing to signed words\n"},
    {"no 32 bits, only big-endian words", {.bits = 32}, AFMT_S16_BE, false, 0, AFMT_S16_BE, S, 16,
     true, 1, 8000, "OSS driver doesn't support 32-bit words\nForcing to signed words\n"},
    {"no 32 bits nor words: bytes", {.bits = 32}, AFMT_U8, false, 0, AFMT_U8, U, 8, false, 1, 8000,
     "OSS driver doesn't support 32-bit words\nForcing to signed words\n"
     "OSS driver doesn't like signed words\nForcing to unsigned bytes\n"},
    {"stereo", {.channels = 2}, all_formats, false, 0, AFMT_S16_LE, S, 16, false, 2, 8000, ""},
    {"six channels become two", {.channels = 6}, all_formats, false, 0, AFMT_S16_LE, S, 16, false,
     2, 8000, ""},
    {"mono-only device", {.channels = 2}, all_formats, true, 0, AFMT_S16_LE, S, 16, false, 1, 8000,
     ""},
    {"rate within 1% is kept", {.rate = 44100}, all_formats, false, 44056, AFMT_S16_LE, S, 16,
     false, 1, 44100, ""},
    {"rate further off is the device's", {.rate = 44100}, all_formats, false, 48000, AFMT_S16_LE,
     S, 16, false, 1, 48000, ""},
    {"fractional rate asked as its whole part", {.rate = 22050.9}, all_formats, false, 0,
     AFMT_S16_LE, S, 16, false, 1, 22050.9, ""},
};
// clang-format on

class OssNegotiation : public Oss, public testing::WithParamInterface<negotiation> {};

TEST_P(OssNegotiation, GrantsWhatTheDeviceOffers)
{
    negotiation const &n = GetParam();
    g_dev.mask = n.mask;
    g_dev.mono_only = n.mono_only;
    g_dev.grant_rate = n.grant_rate;
    zef_format_t *ft = open_read("/dev/dsp9", n.req);
    ASSERT_NE(ft, nullptr) << all_messages();

    // The whole list is compared, so an extra, missing or reordered request fails the test. Six
    // channels are asked for as stereo, the value 1, and a rate of 22050.9 as 22050, because both
    // requests take an int.
    std::vector<std::pair<unsigned long, int>> const expected = {
        {SNDCTL_DSP_RESET, 0},
        {SNDCTL_DSP_GETFMTS, 0},
        {SNDCTL_DSP_SETFMT, n.format},
        {SNDCTL_DSP_STEREO, std::min(n.req.channels, 2u) == 2},
        {SNDCTL_DSP_SPEED, static_cast<int>(n.req.rate)},
        {SNDCTL_DSP_SYNC, 0},
        {SNDCTL_DSP_GETBLKSIZE, 0},
    };
    EXPECT_EQ(g_dev.requests, expected);
    EXPECT_EQ(g_dev.path, "/dev/dsp9");
    EXPECT_EQ(ft->encoding.encoding, n.encoding);
    EXPECT_EQ(ft->encoding.bits_per_sample, n.bits);
    // After the open the setting is resolved to yes or no, even if the request left it at the
    // default.
    EXPECT_EQ(ft->encoding.reverse_bytes, n.reversed ? ZEF_OPTION_YES : ZEF_OPTION_NO);
    EXPECT_EQ(ft->signal.precision, n.bits);
    EXPECT_EQ(ft->signal.channels, n.channels);
    // A granted 44056 for 44100 is off by about 0.1 percent and the requested rate stays; 48000 is
    // off by almost 9 percent and replaces it. The fraction of 22050.9 also survives, although the
    // device never saw it.
    EXPECT_EQ(ft->signal.rate, n.rate);

    std::string reports;
    // The prefix "3 oss: " is 7 characters long, which is what substr removes. The device name has
    // a test of its own and is left out here.
    for (auto const &m : g_messages)
        if (m.rfind("3 oss: ", 0) == 0 && m.find("device name") == std::string::npos)
            reports += m.substr(7) + "\n";
    EXPECT_EQ(reports, n.reports);
    EXPECT_EQ(zef_close(ft), ZEF_SUCCESS);
    EXPECT_EQ(g_dev.closes, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, OssNegotiation, testing::ValuesIn(negotiations),
                         test_support::param_name{});

TEST_F(Oss, WriteOpensWriteOnlyAndReportsWhatTheDeviceChanged)
{
    g_dev.grant_rate = 48000;
    g_dev.mono_only = true;
    zef_format_t *ft = open_write("default", {.rate = 44100, .channels = 2});
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_EQ(g_dev.path, "/dev/dsp");
    // The close-on-exec flag is masked out, so the check holds whether or not the handler adds it.
    EXPECT_EQ(g_dev.flags & ~O_CLOEXEC, O_WRONLY);
    EXPECT_EQ(asked(SNDCTL_DSP_GETBLKSIZE), -1); // only reading asks for the block size
    EXPECT_EQ(ft->signal.rate, 48000);
    EXPECT_EQ(ft->signal.channels, 1u);
    // Both lines are searched as one string, so the rate report must come directly before the one
    // on channels.
    EXPECT_NE(all_messages().find("3 formats: can't set sample rate 44100; using 48000\n"
                                  "3 formats: can't set 2 channels; using 1\n"),
              std::string::npos)
        << all_messages();
    zef_close(ft);
    EXPECT_EQ(g_dev.closes, 1);
}

TEST_F(Oss, ReadOpensReadOnlyWithTheDeviceDefaults)
{
    zef_format_t *ft = zef_open_read("default", nullptr, nullptr, "oss");
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_EQ(g_dev.flags & ~O_CLOEXEC, O_RDONLY);
    // With neither signal nor encoding given, the handler falls back to signed 16-bit words,
    // stereo and 48 kHz.
    EXPECT_EQ(asked(SNDCTL_DSP_SETFMT), AFMT_S16_LE);
    EXPECT_EQ(asked(SNDCTL_DSP_STEREO), 1);
    EXPECT_EQ(asked(SNDCTL_DSP_SPEED), 48000);
    zef_close(ft);
}

// What the front end's default-device probe does: a write start on a zeroed
// stream with no signal at all, then the write stop.
TEST_F(Oss, ProbeWithNoSignalNegotiatesWordsAndCloses)
{
    zef_format_handler_t const *h = zef_find_format("oss", false);
    ASSERT_NE(h, nullptr);
    // The stream is built by hand and the handler's functions are called directly, because the
    // normal open would go through the library's own checks and defaults first.
    zef_format_t ft{};
    char name[] = "default";
    ft.filename = name;
    ft.mode = 'w';
    ft.handler = *h;
    zef_init_encodinginfo(&ft.encoding);
    // The handler keeps its state in this buffer, which the test owns. It has to live until
    // stopwrite has returned.
    std::vector<char> priv(h->priv_size);
    ft.priv = priv.data();
    ASSERT_EQ(h->startwrite(&ft), ZEF_SUCCESS) << ft.error_text;
    EXPECT_EQ(asked(SNDCTL_DSP_SETFMT), AFMT_S16_LE);
    // A channel count of 0 is asked for as mono and a rate of 0 is passed on as it is; neither
    // makes the start fail.
    EXPECT_EQ(asked(SNDCTL_DSP_STEREO), 0);
    EXPECT_EQ(asked(SNDCTL_DSP_SPEED), 0);
    EXPECT_EQ(h->stopwrite(&ft), ZEF_SUCCESS);
    EXPECT_EQ(g_dev.closes, 1);
}

// ---- Device names ---------------------------------------------------------

TEST_F(Oss, DeviceName)
{
    // The word "default" counts in either case, and so does an empty name. The environment
    // variable is looked at for those names alone: in the last case it is set, yet the explicit
    // path wins.
    struct {
        char const *name, *env, *path, *report;
    } const cases[] = {
        {"default", nullptr, "/dev/dsp", "Using default OSS device name: /dev/dsp"},
        {"DEFAULT", nullptr, "/dev/dsp", "Using default OSS device name: /dev/dsp"},
        {"", nullptr, "/dev/dsp", "Using default OSS device name: /dev/dsp"},
        {"Default", "/dev/dsp2", "/dev/dsp2",
         "Using device name from OSS_AUDIODEV environment variable: /dev/dsp2"},
        {"/dev/dsp1", "/dev/dsp2", "/dev/dsp1", "Using user-specified device name: /dev/dsp1"},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(c.name);
        g_dev = fake_device{};
        g_messages.clear();
        if (c.env)
            setenv("OSS_AUDIODEV", c.env, 1);
        else
            unsetenv("OSS_AUDIODEV");
        zef_format_t *ft = open_read(c.name, {});
        ASSERT_NE(ft, nullptr) << all_messages();
        EXPECT_EQ(g_dev.path, c.path);
        ASSERT_FALSE(g_messages.empty());
        // The name must be the first thing reported, ahead of what the negotiation has to say.
        EXPECT_EQ(g_messages[0], std::string("3 oss: ") + c.report);
        zef_close(ft);
    }
}

// ---- Refusals -------------------------------------------------------------

TEST_F(Oss, RefusingDeviceFailsTheOpenAndIsClosed)
{
    // Failing to get the mask and failing to set the format give the same text, and so does a
    // device that accepts the call but answers with another format. With an empty mask the handler
    // has already moved from words to bytes, so the text says 8 instead of 16.
    struct {
        char const *what;
        void (*set)(fake_device &);
        char const *text;
    } const cases[] = {
        {"reset", [](fake_device &d) { d.fail_reset = true; },
         "Unable to reset OSS device /dev/dsp3. Possibly accessing an invalid file/device"},
        {"format mask", [](fake_device &d) { d.fail_getfmts = true; },
         "Unable to set the sample size to 16"},
        {"set format", [](fake_device &d) { d.fail_setfmt = true; },
         "Unable to set the sample size to 16"},
        {"another format granted", [](fake_device &d) { d.grant_format = AFMT_S16_BE; },
         "Unable to set the sample size to 16"},
        {"no formats at all", [](fake_device &d) { d.mask = 0; },
         "Unable to set the sample size to 8"},
        {"sync", [](fake_device &d) { d.fail_sync = true; }, "Unable to sync dsp"},
    };
    for (bool reading : {true, false})
        for (auto const &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (reading ? " reading" : " writing"));
            g_dev = fake_device{};
            g_messages.clear();
            c.set(g_dev);
            zef_format_t *ft = reading ? open_read("/dev/dsp3", {}) : open_write("/dev/dsp3", {});
            EXPECT_EQ(ft, nullptr);
            // The comparison is exact, including the two spaces after "input".
            std::string const expected =
                reading ? std::string("1 formats: can't open input  `/dev/dsp3': ") + c.text
                        : std::string("1 formats: can't open output file `/dev/dsp3': ") + c.text;
            EXPECT_EQ(g_messages.back(), expected) << all_messages();
            // The open failed as a whole, but the device had been opened, so its descriptor must
            // be closed, and once only.
            EXPECT_EQ(g_dev.closes, 1);
        }
}

TEST_F(Oss, OpenFailureNamesTheDevice)
{
    g_dev.open_errno = EBUSY;
    EXPECT_EQ(open_write("/dev/dsp", {}), nullptr);
    EXPECT_EQ(g_messages.back(),
              "1 formats: can't open output file `/dev/dsp': open failed for device: /dev/dsp");
    // There was no descriptor, so there must be no close.
    EXPECT_EQ(g_dev.closes, 0);
}

TEST_F(Oss, RefusedChannelsOrRateKeepTheRequest)
{
    g_dev.fail_stereo = true;
    g_dev.fail_speed = true;
    zef_format_t *ft = open_read("/dev/dsp", {.rate = 11025, .channels = 2});
    ASSERT_NE(ft, nullptr) << all_messages();
    EXPECT_NE(all_messages().find("2 oss: Couldn't set to stereo\n"), std::string::npos)
        << all_messages();
    // Unlike a refused format, a refused channel count or rate is no reason to fail: the stream
    // keeps the values it was asked for.
    EXPECT_EQ(ft->signal.channels, 2u);
    EXPECT_EQ(ft->signal.rate, 11025);
    zef_close(ft);

    // Cleared so that the mono warning has to come from the second open.
    g_messages.clear();
    ft = open_read("/dev/dsp", {.channels = 1});
    ASSERT_NE(ft, nullptr);
    EXPECT_NE(all_messages().find("2 oss: Couldn't set to mono\n"), std::string::npos);
    EXPECT_EQ(ft->signal.channels, 1u);
    zef_close(ft);
}

// ---- Writing --------------------------------------------------------------

// Round to nearest (halves up), saturate at the top.
uint32_t expected_device_value(zef_sample_t s, int bits)
{
    // For 16 bits a step is 65536. 0x8000 is half a step and becomes 1, -0x8000 becomes 0, and
    // -0x8001 becomes -1. 0x7FFF8000 would round to 32768 and is held at 32767. The bottom needs
    // no limit, since the smallest sample is exactly -32768 steps.
    double const step = std::ldexp(1.0, 32 - bits);
    double const top = std::ldexp(1.0, bits - 1) - 1;
    double const v = std::min(std::floor(s / step + 0.5), top);
    // Bytes are unsigned with silence at 128, so -128 to 127 becomes 0 to 255.
    if (bits == 8)
        return static_cast<uint32_t>(v + 128);
    // The way through int64_t keeps the conversion of negative values defined; a double below zero
    // can't be cast straight to an unsigned type. -1 becomes 0xFFFF for words.
    return static_cast<uint32_t>(static_cast<int64_t>(v)) & (bits == 16 ? 0xFFFFu : ~0u);
}

samples test_samples()
{
    // These sit on both sides of the rounding and saturation points. For bytes, 0x7F7FFFFF is the
    // largest sample that reaches 127 by rounding alone, and 0x7F800000 the first that has to be
    // held there; 0x007FFFFF rounds to 0 and 0x00800000 to 1.
    samples s = {
        0,          1,          -1,         0x7FFF,         0x8000,         -0x8000,
        -0x8001,    0x7FFF7FFF, 0x7FFF8000, 0x7F7FFFFF,     0x7F800000,     0x00800000,
        0x007FFFFF, -0x800000,  -0x800001,  ZEF_SAMPLE_MAX, ZEF_SAMPLE_MIN, ZEF_SAMPLE_MIN + 1};
    // The fixed seed gives the same samples on each call, so a failure can be repeated.
    std::mt19937 rng(5);
    std::uniform_int_distribution<zef_sample_t> any(ZEF_SAMPLE_MIN, ZEF_SAMPLE_MAX);
    for (int i = 0; i < 2000; ++i)
        s.push_back(any(rng));
    return s;
}

// The device sample formats: unsigned bytes, words and 32-bit words in the
// machine's byte order and swapped.
struct device_width {
    zef_encoding_t encoding;
    unsigned bits;
    zef_option_t reverse;
} const device_widths[] = {
    {U, 8, ZEF_OPTION_DEFAULT},
    {S, 16, ZEF_OPTION_DEFAULT},
    {S, 16, yes},
    {S, 32, ZEF_OPTION_DEFAULT},
    {S, 32, yes},
};

TEST_F(Oss, WritesRoundedSaturatedDeviceSamples)
{
    samples const in = test_samples();
    zef_get_globals()->bufsiz = 100; // many pieces, of a size no sample width divides evenly
    for (auto const &c : device_widths) {
        SCOPED_TRACE(std::to_string(c.bits) + (c.reverse == yes ? " swapped" : ""));
        g_dev = fake_device{};
        g_dev.write_chunk = 7; // partial writes, splitting samples
        zef_format_t *ft =
            open_write("/dev/dsp", {.encoding = c.encoding, .bits = c.bits, .reverse = c.reverse});
        ASSERT_NE(ft, nullptr) << all_messages();
        ASSERT_EQ(ft->encoding.bits_per_sample, c.bits);
        EXPECT_EQ(zef_write(ft, in.data(), in.size()), in.size());
        // The samples include values that saturate, and holding them at the top is not counted as
        // clipping.
        EXPECT_EQ(ft->clips, 0u);
        zef_close(ft);
        size_t const width = c.bits / 8;
        ASSERT_EQ(g_dev.written.size(), in.size() * width);
        for (size_t i = 0; i < in.size(); ++i) {
            uint32_t got = 0;
            for (size_t b = 0; b < width; ++b) {
                // Puts the sample together from its bytes. For 0x1234 written swapped as 12 34,
                // byte 0 is shifted by 8 and byte 1 by 0; unswapped it is written as 34 12 and the
                // shifts are 0 and 8.
                size_t const shift =
                    c.reverse == yes ? width - 1 - b : b; // device is little-endian
                got |= static_cast<uint32_t>(g_dev.written[i * width + b]) << (8 * shift);
            }
            ASSERT_EQ(got, expected_device_value(in[i], static_cast<int>(c.bits)))
                << "sample " << in[i];
        }
    }
}

TEST_F(Oss, FullScaleBecomesTheTopDeviceValue)
{
    for (auto [encoding, bits, top] :
         {std::tuple{U, 8u, bytes{255}}, {S, 16u, bytes{0xFF, 0x7F}}}) {
        g_dev = fake_device{};
        zef_format_t *ft = open_write("/dev/dsp", {.encoding = encoding, .bits = bits});
        ASSERT_NE(ft, nullptr);
        // The largest sample is just under 128 steps of a byte and rounds to 128. Without
        // saturation 128 + 128 = 256 would wrap to 0, turning the loudest positive value into the
        // most negative one.
        zef_sample_t const max = ZEF_SAMPLE_MAX;
        EXPECT_EQ(zef_write(ft, &max, 1), 1u);
        zef_close(ft);
        EXPECT_EQ(g_dev.written, top);
    }
}

TEST_F(Oss, WriteFailure)
{
    zef_format_t *ft = open_write("/dev/dsp", {});
    ASSERT_NE(ft, nullptr);
    // Set after the open, so the failure falls on the write of the samples.
    g_dev.write_fails = true;
    samples const in(10, 1000);
    EXPECT_EQ(zef_write(ft, in.data(), in.size()), 0u);
    EXPECT_STREQ(ft->error_text, "Error writing to device");
    // The errno of the failed call is handed on as the stream's error code.
    EXPECT_EQ(ft->error_code, ENOSPC);
    zef_close(ft);
}

// ---- Reading --------------------------------------------------------------

// Samples written at a size come back, read at that size, as what a device
// sample means: bits at the top of the 32-bit sample.
TEST_F(Oss, ReadsBackWhatWasWritten)
{
    samples const in = test_samples();
    for (auto const &c : device_widths) {
        SCOPED_TRACE(std::to_string(c.bits) + (c.reverse == yes ? " swapped" : ""));
        request const r{.encoding = c.encoding, .bits = c.bits, .reverse = c.reverse};
        g_dev = fake_device{};
        zef_format_t *ft = open_write("/dev/dsp", r);
        ASSERT_NE(ft, nullptr);
        ASSERT_EQ(zef_write(ft, in.data(), in.size()), in.size());
        zef_close(ft);

        // Copied before the reset below, which would throw the recorded bytes away.
        bytes const recorded = g_dev.written;
        g_dev = fake_device{};
        g_dev.input = recorded;
        g_dev.read_chunk = 5; // partial reads, splitting samples
        g_dev.blksize = 64;
        ft = open_read("/dev/dsp", r);
        ASSERT_NE(ft, nullptr);
        // Ten samples more than were written, so that surplus samples would show up in the count.
        samples out(in.size() + 10);
        size_t got = 0;
        // Reads until nothing more comes. The request shrinks near the end of the buffer, and a
        // full buffer asks for 0 samples and so ends the loop too.
        while (size_t n = zef_read(ft, out.data() + got, std::min<size_t>(333, out.size() - got)))
            got += n;
        zef_close(ft);
        ASSERT_EQ(got, in.size());
        int const bits = static_cast<int>(c.bits);
        for (size_t i = 0; i < in.size(); ++i) {
            uint32_t const v = expected_device_value(in[i], bits);
            // For bytes the XOR takes the offset of 128 back out: 255 becomes 0x7F and then
            // 0x7F000000, and 0 becomes 0x80000000. A word such as 0x7FFF becomes 0x7FFF0000.
            uint32_t const sample = bits == 8 ? (v ^ 0x80) << 24 : v << (32 - bits);
            ASSERT_EQ(out[i], static_cast<zef_sample_t>(sample)) << "sample " << in[i];
        }
        for (size_t n : g_dev.read_sizes)
            ASSERT_LE(n, 64u); // never more than a block at a time
    }
}

TEST_F(Oss, ReadEndsAtTheLastWholeSample)
{
    // Two whole words and one byte over. The odd byte must not turn into a sample, nor hold up the
    // end of the data. The block size request fails here as well, and reading works without it.
    g_dev.input = {0x01, 0x02, 0x03, 0x04, 0x05};
    zef_format_t *ft = open_read("/dev/dsp", {});
    ASSERT_NE(ft, nullptr);
    samples out(8, 7);
    EXPECT_EQ(zef_read(ft, out.data(), out.size()), 2u);
    // The bytes 01 02 are the little-endian word 0x0201, which lands in the upper half of the
    // sample.
    EXPECT_EQ(out[0], 0x02010000);
    EXPECT_EQ(out[1], 0x04030000);
    EXPECT_EQ(zef_read(ft, out.data(), out.size()), 0u);
    zef_close(ft);
}

TEST_F(Oss, ReadFailure)
{
    g_dev.input = bytes(100, 0x11);
    g_dev.read_fail_at = 10;
    g_dev.read_chunk = 4;
    zef_format_t *ft = open_read("/dev/dsp", {});
    ASSERT_NE(ft, nullptr);
    samples out(50);
    // Three reads of 4 bytes succeed before the fourth fails. Although 12 bytes, or 6 samples,
    // have arrived by then, the call returns 0.
    EXPECT_EQ(zef_read(ft, out.data(), out.size()), 0u);
    EXPECT_STREQ(ft->error_text, "Error reading from device");
    EXPECT_EQ(ft->error_code, EIO);
    zef_close(ft);
}

TEST_F(Oss, InterruptedReadsAndWritesAreRepeated)
{
    zef_format_t *ft = open_write("/dev/dsp", {});
    ASSERT_NE(ft, nullptr);
    // The first two calls return -1 with EINTR and the third goes through. The data must then
    // arrive complete and only once.
    g_dev.interruptions = 2;
    samples const in = {0x10000, 0x20000};
    EXPECT_EQ(zef_write(ft, in.data(), in.size()), 2u);
    zef_close(ft);
    EXPECT_EQ(g_dev.written, (bytes{1, 0, 2, 0}));

    g_dev = fake_device{};
    g_dev.input = {1, 0, 2, 0};
    g_dev.interruptions = 2;
    ft = open_read("/dev/dsp", {});
    ASSERT_NE(ft, nullptr);
    samples out(2);
    EXPECT_EQ(zef_read(ft, out.data(), out.size()), 2u);
    EXPECT_EQ(out, in);
    zef_close(ft);
}

// ---- The mixer's PCM volume -----------------------------------------------

TEST_F(Oss, MixerPcmVolume)
{
    // Both channels move by the same amount, limited by the one that reaches its end first. In
    // 0x3205 the left channel is at 5, so -7 becomes -5 and the right goes from 50 to 45: 0x2D00.
    // In 0x6055 the right is at 96, so +7 becomes +4: 0x6459. With one channel at its limit
    // nothing changes. Bits above the two volume bytes are ignored, and a failed write returns
    // false but still reports the value it tried.
    struct {
        int volume, delta;
        bool fail_write;
        bool changed;
        unsigned after;
    } const cases[] = {
        {0x3232, +7, false, true, 0x3939}, {0x3232, -7, false, true, 0x2B2B},
        {0x3205, -7, false, true, 0x2D00}, {0x5F64, +7, false, false, 0x5F64},
        {0x6055, +7, false, true, 0x6459}, {0x0000, -7, false, false, 0x0000},
        {0x3232, +7, true, false, 0x3939}, {0x7F3232, +7, false, true, 0x3939},
    };
    char const *saved = std::getenv("MIXERDEV");
    // A copy, because the pointer may not outlast the changes to the environment below.
    std::string const saved_text = saved ? saved : "";
    unsetenv("MIXERDEV");
    for (auto const &c : cases) {
        SCOPED_TRACE(c.volume);
        g_dev = fake_device{};
        g_dev.mixer_volume = c.volume;
        g_dev.fail_mixer_write = c.fail_write;
        // Both start at 1, a value that no case expects, so an output left unset is noticed.
        unsigned before = 1, after = 1;
        EXPECT_EQ(zfi::oss_adjust_pcm_volume(c.delta, &before, &after), c.changed);
        EXPECT_EQ(before, static_cast<unsigned>(c.volume) & 0xFFFF);
        EXPECT_EQ(after, c.after);
        EXPECT_EQ(g_dev.path, "/dev/mixer");
        EXPECT_EQ(g_dev.flags & ~O_CLOEXEC, O_RDWR);
        EXPECT_EQ(g_dev.closes, 1);
        // If the volume stays the same, no write may be made at all.
        EXPECT_EQ(asked(SOUND_MIXER_WRITE_PCM), after != before ? static_cast<int>(after) : -1);
    }

    g_dev = fake_device{};
    setenv("MIXERDEV", "/dev/mixer3", 1);
    g_dev.open_errno = ENOENT;
    unsigned before = 1, after = 1;
    // With no mixer to open, the call returns false and still sets both values, to 0.
    EXPECT_FALSE(zfi::oss_adjust_pcm_volume(7, &before, &after));
    EXPECT_EQ(g_dev.path, "/dev/mixer3");
    EXPECT_EQ(before, 0u);
    EXPECT_EQ(after, 0u);
    if (saved)
        setenv("MIXERDEV", saved_text.c_str(), 1);
    else
        unsetenv("MIXERDEV");
}

// The front end's volume keys: through the output stream's handler, and for
// an output that has no mixer (a file, the null handler) through the first
// registered handler with one, OSS's.
TEST_F(Oss, MixerThroughTheOutputStream)
{
    char const *saved = std::getenv("MIXERDEV");
    std::string const saved_text = saved ? saved : "";
    unsetenv("MIXERDEV");
    zef_format_t *dsp = open_write("default", request{});
    ASSERT_NE(dsp, nullptr);
    ASSERT_NE(dsp->handler.adjust_volume, nullptr);
    zef_signalinfo_t sig{8000, 1, 16, 0, nullptr};
    zef_format_t *null = zef_open_write("", &sig, nullptr, "null", nullptr, nullptr);
    ASSERT_NE(null, nullptr);
    EXPECT_EQ(null->handler.adjust_volume, nullptr);

    struct {
        zef_format_t *ft;
        int delta;
        unsigned before, after;
    } const steps[] = {
        {dsp, +7, 0x3232, 0x3939},
        {nullptr, -7, 0x3939, 0x3232},
        {null, +7, 0x3232, 0x3939},
    };
    g_dev.mixer_volume = 0x3232;
    for (auto const &step : steps) {
        SCOPED_TRACE(step.before);
        // Cleared so that each step has to open the mixer itself to pass the path check.
        g_dev.path.clear();
        unsigned before = 1, after = 1;
        EXPECT_TRUE(zef_adjust_output_volume(step.ft, step.delta, &before, &after));
        EXPECT_EQ(before, step.before);
        EXPECT_EQ(after, step.after);
        EXPECT_EQ(g_dev.mixer_volume, static_cast<int>(step.after));
        EXPECT_EQ(g_dev.path, "/dev/mixer");
    }

    // No mixer to open: nothing changes, both values 0 (the bell rings).
    g_dev.open_errno = ENOENT;
    unsigned before = 1, after = 1;
    EXPECT_FALSE(zef_adjust_output_volume(null, +7, &before, &after));
    EXPECT_EQ(before, 0u);
    EXPECT_EQ(after, 0u);
    g_dev.open_errno = 0;

    zef_close(null);
    zef_close(dsp);
    if (saved)
        setenv("MIXERDEV", saved_text.c_str(), 1);
}

// ---- The real system calls: a regular file is no device -------------------

std::string temp_dir()
{
    // The initialiser of a static runs once, so all calls in the process share one new directory.
    // An unset or empty ZEF_TEST_TMP means /tmp, which is also used directly if mkdtemp fails. The
    // result of mkdir is ignored because the base usually exists already.
    static std::string dir = [] {
        char const *base = std::getenv("ZEF_TEST_TMP");
        std::string b = base && *base ? base : "/tmp";
        mkdir(b.c_str(), 0777);
        std::string tmpl = b + "/osstestXXXXXX";
        char *d = mkdtemp(tmpl.data());
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

bytes file_bytes(std::string const &path)
{
    // A file that can't be opened gives an empty result, so one that was removed or emptied
    // differs from the content expected below.
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(Oss, RegularFileAsDeviceIsNeitherEmptiedNorCreated)
{
    zfi::oss_set_device(nullptr);
    std::string const file = temp_dir() + "/dsp-typo";
    bytes const content = {'k', 'e', 'e', 'p', 0, 1, 2};
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<char const *>(content.data()),
                  static_cast<std::streamsize>(content.size()));
    }
    // The same file serves both passes, with writing first, since a write open is what could
    // truncate it.
    for (bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "reading" : "writing");
        g_messages.clear();
        zef_format_t *ft = reading ? open_read(file.c_str(), {}) : open_write(file.c_str(), {});
        EXPECT_EQ(ft, nullptr);
        std::string const head = reading ? "1 formats: can't open input  `" + file + "': "
                                         : "1 formats: can't open output file `" + file + "': ";
        // The open of the regular file itself succeeds; the reset request is the first that a
        // regular file can't answer, so the refusal comes from there.
        EXPECT_EQ(g_messages.back(), head + "Unable to reset OSS device " + file +
                                         ". Possibly accessing an invalid file/device");
        EXPECT_EQ(file_bytes(file), content);

        std::string const missing = temp_dir() + "/dsp-missing";
        g_messages.clear();
        ft = reading ? open_read(missing.c_str(), {}) : open_write(missing.c_str(), {});
        EXPECT_EQ(ft, nullptr);
        // The text before "open failed" differs between reading and writing and is cut off, so one
        // expectation serves both.
        EXPECT_EQ(g_messages.back().substr(g_messages.back().find("open failed")),
                  "open failed for device: " + missing);
        EXPECT_NE(access(missing.c_str(), F_OK), 0) << "the device name was created as a file";
    }
}

} // namespace
