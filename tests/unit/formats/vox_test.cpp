// Raw OKI (vox) and IMA (ima) ADPCM files: libsndfile's VOX codec both ways,
// nibble packing, reads resumed mid-byte, defaults and write failures.
#include "support/messages.h"
#include "support/tmpdir.h"
#include "zfi.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace test_support;

using samples = std::vector<zef_sample_t>;
using bytes = std::vector<uint8_t>;

class Vox : public test_support::MessageFixture {};

// The two sine weights add up to 1, so with amp up to 1 the product stays within a 32-bit sample
// and the cast cannot overflow.
samples test_signal(size_t n, double amp = 0.5)
{
    samples s(n);
    for (size_t i = 0; i < n; ++i) {
        double const t = double(i) / 8000;
        s[i] = static_cast<zef_sample_t>(
            amp * 2147483647.0 *
            (0.7 * std::sin(2 * M_PI * 350 * t) + 0.3 * std::sin(2 * M_PI * 1400 * t)));
    }
    return s;
}

bool zef_write_file(std::string const &path, char const *type, samples const &in)
{
    zef_signalinfo_t sig{};
    sig.rate = 8000;
    sig.channels = 1;
    sig.precision = 16;
    sig.length = in.size();
    zef_format_t *ft = zef_open_write(path.c_str(), &sig, nullptr, type, nullptr, nullptr);
    if (!ft)
        return false;
    // The write's result is kept while the file is closed. zef_close stands first in the return
    // expression, so it runs even after a short write.
    bool const ok = zef_write(ft, in.data(), in.size()) == in.size();
    return zef_close(ft) == ZEF_SUCCESS && ok;
}

// The block size sets how many samples are asked for at a time, which lets a test place the
// borders between reads in the middle of a byte.
samples zef_read_file(std::string const &path, char const *type, size_t block,
                      bool give_rate = true)
{
    zef_signalinfo_t sig{};
    sig.rate = give_rate ? 8000 : 0;
    zef_format_t *ft = zef_open_read(path.c_str(), &sig, nullptr, type);
    EXPECT_NE(ft, nullptr);
    if (!ft)
        return {};
    EXPECT_EQ(ft->signal.channels, 1u);
    samples out, buf(block);
    // A count of 0 ends the reading. Shorter counts are accepted, and just the part of the buffer
    // that was filled is appended.
    for (size_t n; (n = zef_read(ft, buf.data(), buf.size())) != 0;)
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    zef_close(ft);
    return out;
}

// A raw file carries no header, so libsndfile has to be told the rate, channels and coding for
// reading as well as for writing.
SF_INFO vox_info()
{
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_RAW | SF_FORMAT_VOX_ADPCM;
    return info;
}

samples sndfile_read_vox(std::string const &path)
{
    SF_INFO info = vox_info();
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
    if (!sf)
        return {};
    samples s(static_cast<size_t>(info.frames));
    // The arguments are evaluated before resize runs, so libsndfile fills the full-size buffer,
    // which then shrinks to the number of samples delivered.
    s.resize(static_cast<size_t>(sf_read_int(sf, s.data(), static_cast<sf_count_t>(s.size()))));
    sf_close(sf);
    return s;
}

TEST_F(Vox, OurFilesReadByLibsndfileAndTheirsByUs)
{
    // An odd count on purpose: two samples share a byte, so 8001 samples take 4001 bytes, which
    // decode to 8002.
    samples const in = test_signal(8001);
    std::string const ours = temp_path("ours.vox");
    ASSERT_TRUE(zef_write_file(ours, "vox", in));
    samples const back = zef_read_file(ours, "vox", 4096);
    ASSERT_EQ(back.size(), 8002u); // an odd count leaves a padding nibble
    samples const sf = sndfile_read_vox(ours);
    ASSERT_EQ(sf.size(), back.size());
    for (size_t i = 0; i < sf.size(); ++i)
        ASSERT_EQ(sf[i], back[i]) << "sample " << i;

    std::string const theirs = temp_path("theirs.vox");
    SF_INFO info = vox_info();
    SNDFILE *w = sf_open(theirs.c_str(), SFM_WRITE, &info);
    ASSERT_NE(w, nullptr);
    sf_write_int(w, in.data(), static_cast<sf_count_t>(in.size()));
    sf_close(w);
    // The coding is lossy, so our reading is compared with libsndfile's decoding of the same file,
    // not with the input.
    samples const want = sndfile_read_vox(theirs);
    samples const got = zef_read_file(theirs, "vox", 4096);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << "sample " << i;
}

TEST_F(Vox, OddCountEndsWithAZeroLowNibbleAndReadsResumeMidByte)
{
    for (char const *type : {"vox", "ima"}) {
        samples const in = test_signal(1001);
        std::string const path = temp_path(std::string("odd.") + type);
        ASSERT_TRUE(zef_write_file(path, type, in));
        bytes const b = read_bytes(path);
        ASSERT_EQ(b.size(), 501u);
        // The earlier sample of a pair sits in the high nibble; the last byte thus has sample 1001
        // on top and the padding below.
        EXPECT_EQ(b.back() & 0x0F, 0) << type;
        samples const whole = zef_read_file(path, type, 5000);
        // Reading one sample at a time stops after each nibble, and reading three makes the
        // borders alternate between whole and half bytes. Both must give what a single large read
        // gives, so the reader has to keep the pending nibble and the decoder's state between
        // calls.
        samples const by_ones = zef_read_file(path, type, 1);
        samples const by_threes = zef_read_file(path, type, 3);
        EXPECT_EQ(whole.size(), 1002u);
        EXPECT_EQ(by_ones, whole) << type;
        EXPECT_EQ(by_threes, whole) << type;
        // The coded signal is the one we wrote.
        double err = 0, sig = 0;
        // Runs over the input's 1001 samples, which leaves the decoded padding sample out of the
        // error. More than 15 dB means the signal's energy is over 31 times the error's.
        for (size_t i = 0; i < in.size(); ++i) {
            err += std::pow(double(whole[i]) - in[i], 2);
            sig += std::pow(double(in[i]), 2);
        }
        EXPECT_GT(10 * std::log10(sig / err), 15.0) << type;
        if (std::string(type) == "vox") {
            // OKI ADPCM decodes to 12 bits, so as 16-bit values the samples lie 16 apart; the one
            // exception allowed is the top value 32767.
            for (zef_sample_t s : whole)
                ASSERT_TRUE((s >> 16) % 16 == 0 || (s >> 16) == 32767);
        }
    }
}

TEST_F(Vox, MissingRateDefaultsToEightKilohertz)
{
    std::string const path = temp_path("norate.ima");
    ASSERT_TRUE(zef_write_file(path, "ima", test_signal(100)));
    zef_format_t *ft = zef_open_read(path.c_str(), nullptr, nullptr, "ima");
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.rate, 8000);
    // The length is worked out from the file size: 100 samples are 50 bytes with two samples in
    // each. An even count avoids the padding sample here.
    EXPECT_EQ(ft->signal.length, 100u);
    EXPECT_EQ(ft->encoding.encoding, ZEF_ENCODING_IMA_ADPCM);
    EXPECT_EQ(ft->encoding.bits_per_sample, 4u);
    zef_close(ft);
    EXPECT_TRUE(has_message("sample rate not specified; trying 8kHz"));
}

TEST_F(Vox, AFailedWriteIsReportedAsAFailure)
{
    zef_signalinfo_t sig{};
    sig.rate = 8000;
    sig.channels = 1;
    sig.precision = 16;
    zef_format_t *ft = zef_open_write("/dev/full", &sig, nullptr, "vox", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // 200000 samples make 100000 bytes of output, enough that the data does not simply wait in a
    // buffer until the close.
    samples const in = test_signal(200000);
    EXPECT_LT(zef_write(ft, in.data(), in.size()), in.size());
    zef_close(ft);
}

} // namespace
