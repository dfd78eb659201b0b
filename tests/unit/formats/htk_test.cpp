// HTK: our files read by libsndfile and theirs by us, the sample period
// written and its rounding, the count rewritten at close, and bad headers.
#include "support/format_io.h"
#include "support/messages.h"

#include <gtest/gtest.h>

namespace {

using namespace test_support;

// Tests the htk handler against libsndfile in both directions, then its period rounding and its
// refusal of bad headers. The 12-byte big-endian header holds a sample count, a sample period in
// units of 100 ns, the bytes per sample and a kind code. Valid files go through disk and are
// compared sample by sample, while htk_file builds the bad headers in memory for the table that
// drives HtkBad.
class Htk : public MessageFixture {};

TEST_F(Htk, OursReadByLibsndfileAndTheirsByUs)
{
    std::string const ours = temp_path("ours.htk"), theirs = temp_path("theirs.htk");
    samples const in = tone_signal(1234, 1);
    // With no length announced the writer cannot know the count at open, so the 1234 checked below
    // has to come from the rewrite at close.
    ASSERT_TRUE(write_file(ours, in, {.type = "htk", .rate = 16000, .announce_length = false}));
    bytes const b = read_bytes(ours);
    ASSERT_EQ(b.size(), 12u + 2 * 1234);
    EXPECT_EQ(be32(b, 0), 1234u); // rewritten at close
    // The period is 10,000,000 / 16000 = 625 exactly, so no rounding warning may appear.
    EXPECT_EQ(be32(b, 4), 625u);
    EXPECT_EQ(be16(b, 8), 2u);
    EXPECT_EQ(be16(b, 10), 0u);
    EXPECT_FALSE(has_message("rounding")) << all_messages();
    read_result const r = read_file(ours);
    ASSERT_TRUE(r.opened) << all_messages();
    EXPECT_EQ(r.signal.rate, 16000);
    SF_INFO info{};
    samples const sf = sndfile_read_int(ours, &info);
    EXPECT_EQ(info.samplerate, 16000);
    ASSERT_EQ(sf.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        ASSERT_EQ(r.data[i], quantize(in[i], ZEF_ENCODING_SIGNED, 16)) << i;
        ASSERT_EQ(sf[i], r.data[i]) << i;
    }

    sndfile_write(theirs, SF_FORMAT_HTK | SF_FORMAT_PCM_16, in, 1, 16000);
    // The reference is libsndfile's own reading of its file, not the input, so its conversion to
    // 16 bits does not affect the comparison.
    samples const them = sndfile_read_int(theirs);
    read_result const t = read_file(theirs);
    ASSERT_TRUE(t.opened) << all_messages();
    EXPECT_EQ(t.signal.rate, 16000);
    EXPECT_EQ(t.data, them);
}

TEST_F(Htk, PeriodOf44100IsRoundedWithOneWarning)
{
    std::string const path = temp_path("cd.htk");
    ASSERT_TRUE(write_file(path, tone_signal(3000, 1),
                           {.type = "htk", .rate = 44100, .announce_length = false}));
    EXPECT_EQ(be32(read_bytes(path), 4), 227u);
    // 10,000,000 / 44100 is about 226.757, stored as 227. The header is written at open and again
    // at close, so the exact message is counted to make sure it is not given twice.
    size_t warnings = 0;
    for (auto const &m : g_messages)
        warnings += m == "2 htk: rounding sample period 226.757370 (x 100ns) to nearest integer";
    EXPECT_EQ(warnings, 1u) << all_messages();
}

// The 8 zero bytes after the header are four 16-bit samples, which fits the count of 4 used in the
// table.
bytes htk_file(uint32_t count, uint32_t period, uint16_t bytes_per, uint16_t kind)
{
    bytes b(12 + 8, 0);
    put_be32(b, 0, count);
    put_be32(b, 4, period);
    put_be16(b, 8, bytes_per);
    put_be16(b, 10, kind);
    return b;
}

struct bad_case {
    char const *name;
    bytes file;
    char const *message;
};

// The messages show the kind in octal: 0x46 is 0106, kind 6 with a qualifier bit set, and 0x3F is
// 077. The truncated file stops halfway through the period field.
bad_case const bad_cases[] = {
    {"mfcc", htk_file(4, 625, 2, 0x46), "unsupported HTK type `Mel-frequency cepstral' (0106)"},
    {"kind_above_11", htk_file(4, 625, 2, 0x3F), "unsupported HTK type `Unknown' (077)"},
    {"period_0", htk_file(4, 0, 2, 0), "htk: sample period of 0 in header"},
    {"bytes_5", htk_file(4, 625, 5, 0), "invalid format for this file type"},
    {"truncated", bytes{0, 0, 0, 4, 0, 0}, "premature EOF"},
};

class HtkBad : public Htk, public testing::WithParamInterface<bad_case> {};

TEST_P(HtkBad, RefusedWithItsMessage)
{
    EXPECT_FALSE(read_memory(GetParam().file, "htk").opened);
    EXPECT_TRUE(has_message(GetParam().message)) << all_messages();
}

// GoogleTest needs these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Headers, HtkBad, testing::ValuesIn(bad_cases),
                         [](auto const &i) { return std::string(i.param.name); });

} // namespace
