// rate refuses, at start and with a failure naming both rates, conversions
// whose rates differ by more than 4096 either way (its filters and work per
// sample grow with the ratio), where a rate of 1.5e90 Hz once overflowed the
// stage planner's integer sizes.
#include "chain_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using chain_runner::texts_at;

class RateRatio : public chain_runner::Fixture {};

TEST_F(RateRatio, BeyondAFactorOf4096IsRefusedAtStart)
{
    struct Case {
        double in_rate;
        std::string arg, message;
    } const cases[] = {
        {8000, "1.5e90",
         "can't convert 8000Hz to 1.5e+90Hz: the rates may differ by a factor of 4096 at most\n"},
        {8000, "32776000",
         "can't convert 8000Hz to 3.2776e+07Hz: the rates may differ by a factor of 4096 at "
         "most\n"},
        {32776000, "8000",
         "can't convert 3.2776e+07Hz to 8000Hz: the rates may differ by a factor of 4096 at "
         "most\n"},
    };
    for (auto const &c : cases) {
        chain_runner::g_messages.clear();
        chain_runner::setup s;
        s.rate = c.in_rate;
        chain_runner::result const r =
            chain_runner::run({{"rate", {c.arg}}}, std::vector<zef_sample_t>(64, 1 << 20), s);
        EXPECT_FALSE(r.added) << c.arg;
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(texts_at(1), c.message);
    }
}

TEST_F(RateRatio, LargeRatiosWithinTheLimitConvert)
{
    chain_runner::setup s;
    s.rate = 1000;
    chain_runner::result const r =
        chain_runner::run({{"rate", {"-q", "4096000"}}}, std::vector<zef_sample_t>(4, 0), s);
    EXPECT_TRUE(r.added);
    EXPECT_EQ(r.out.size(), 4u * 4096);
    EXPECT_EQ(texts_at(1), "");
}

} // namespace
