// rate refuses, at start and with a failure naming both rates, conversions
// whose ratio its stage planner cannot count (beyond 2^20 either way), where
// a rate of 1.5e90 Hz once overflowed its integer sizes.
#include "chain_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using chain_runner::texts_at;

class RateRatio : public chain_runner::Fixture {};

TEST_F(RateRatio, BeyondTwoToTheTwentiethIsRefusedAtStart)
{
    struct Case {
        double in_rate;
        std::string arg, message;
    } const cases[] = {
        {8000, "1.5e90", "cannot convert 8000Hz to 1.5e+90Hz: the ratio is beyond 2^20\n"},
        {8000, "16777216000", "cannot convert 8000Hz to 1.67772e+10Hz: the ratio is beyond 2^20\n"},
        {16777216000, "8000", "cannot convert 1.67772e+10Hz to 8000Hz: the ratio is beyond 2^20\n"},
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
    s.rate = 100;
    chain_runner::result const r =
        chain_runner::run({{"rate", {"-q", "2822400"}}}, std::vector<zef_sample_t>(4, 0), s);
    EXPECT_TRUE(r.added);
    EXPECT_EQ(r.out.size(), 4u * 28224);
    EXPECT_EQ(texts_at(1), "");
}

} // namespace
