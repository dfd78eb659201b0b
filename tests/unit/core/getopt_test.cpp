// The option scanner: clusters, attached and detached arguments, long
// options with abbreviation, end of options, and its diagnostics.
#include "effects_i.h"
#include "support/messages.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

namespace {

using namespace test_support;

class Getopt : public test_support::CapturingFixture<test_support::capture_as_given> {};

// One call's outcome: the return value, the argument (or "(none)"), and
// where ind stands afterwards.
struct step {
    int ret;
    char const *arg;
    int ind;
};

struct scan_case {
    char const *shortopts;
    std::vector<char const *> argv; // entry 0 is the effect or program name
    std::vector<step> steps;        // the last one should return -1 or stop the test
    std::vector<std::string> messages;
};

std::string show(char const *s) { return s ? s : "(none)"; }

void run_scan(scan_case const &c, zfi_long_option_t const *longs, int flags)
{
    std::vector<char *> argv;
    for (char const *a : c.argv)
        argv.push_back(const_cast<char *>(a));
    zfi_getopt_t state;
    zfi_getopt_init(static_cast<int>(argv.size()), argv.data(), c.shortopts, longs, flags, 1,
                    &state);
    EXPECT_EQ(state.opt, '?');
    EXPECT_EQ(state.ind, 1);
    EXPECT_EQ(state.long_index, -1);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        int const ret = zfi_getopt(&state);
        EXPECT_EQ(ret, c.steps[i].ret) << "step " << i;
        EXPECT_EQ(show(state.arg), show(c.steps[i].arg)) << "step " << i;
        EXPECT_EQ(state.ind, c.steps[i].ind) << "step " << i;
    }
}

char const *const none = nullptr;

std::vector<scan_case> const short_cases = {
    // Cluster: plain options then one taking the next entry as its argument.
    {"abc:",
     {"e", "-abc", "x", "y"},
     {{'a', none, 1}, {'b', none, 1}, {'c', "x", 3}, {-1, none, 3}}},
    // Attached and detached arguments are the same.
    {"p:", {"e", "-p16", "-p", "16"}, {{'p', "16", 2}, {'p', "16", 4}, {-1, none, 4}}},
    // A missing argument leaves ind past the end.
    {"p:", {"e", "-p"}, {{'?', none, 3}}, {"2 getopt: option `p' requires an argument"}},
    {":p:", {"e", "-p"}, {{':', none, 3}}, {"2 getopt: option `p' requires an argument"}},
    // "--" ends the options and is consumed; "-" and non-options are left.
    {"a", {"e", "-a", "--", "-a"}, {{'a', none, 2}, {-1, none, 3}}},
    {"a", {"e", "-", "-a"}, {{-1, none, 1}}},
    {"a", {"e", "file", "-a"}, {{-1, none, 1}}},
    {"a", {"e"}, {{-1, none, 1}}},
    // Unknown letters, alone and inside a cluster; ":" is never an option.
    {"a", {"e", "-z"}, {{'?', none, 2}, {-1, none, 2}}, {"2 getopt: option `z' not recognized"}},
    {"a",
     {"e", "-za", "x"},
     {{'?', none, 1}, {'a', none, 2}, {-1, none, 2}},
     {"2 getopt: option `z' not recognized"}},
    {":a", {"e", "-:"}, {{'?', none, 2}}, {"2 getopt: option `:' not recognized"}},
    // Optional arguments are only ever attached.
    {"o::", {"e", "-ofoo", "-o", "foo"}, {{'o', "foo", 2}, {'o', none, 3}, {-1, none, 3}}},
    // A leading "+" or "-" of the option string is not an option letter.
    {"+a", {"e", "-+"}, {{'?', none, 2}}, {"2 getopt: option `+' not recognized"}},
    {"-a", {"e", "-a-"}, {{'a', none, 1}, {'?', none, 2}}, {"2 getopt: option `-' not recognized"}},
    // The argument of a cluster's last option may look like an option.
    {"ab:", {"e", "-ab", "-a", "x"}, {{'a', none, 1}, {'b', "-a", 3}, {-1, none, 3}}},
};

TEST_F(Getopt, ShortOptionsReturnArgumentsAndDiagnostics)
{
    for (auto const &c : short_cases) {
        SCOPED_TRACE(std::string(c.shortopts) + " " + (c.argv.size() > 1 ? c.argv[1] : ""));
        g_messages.clear();
        run_scan(c, nullptr, ZFI_GETOPT_REPORT);
        EXPECT_EQ(g_messages, c.messages);
        // Without reporting: the same results, silently.
        g_messages.clear();
        run_scan(c, nullptr, 0);
        EXPECT_TRUE(g_messages.empty());
    }
}

TEST_F(Getopt, OptSetToTheLetterScanned)
{
    char const *argv[] = {"e", "-xq", nullptr};
    zfi_getopt_t state;
    zfi_getopt_init(2, const_cast<char **>(argv), "x", nullptr, 0, 1, &state);
    EXPECT_EQ(zfi_getopt(&state), 'x');
    EXPECT_EQ(state.opt, 'x');
    EXPECT_EQ(zfi_getopt(&state), '?');
    EXPECT_EQ(state.opt, 'q');
    EXPECT_EQ(zfi_getopt(&state), -1);
    EXPECT_EQ(state.opt, 0);
}

TEST_F(Getopt, BytesAboveAsciiAreNotTheEnd)
{
    char const *argv[] = {"e", "-\xff", nullptr};
    zfi_getopt_t state;
    zfi_getopt_init(2, const_cast<char **>(argv), "a", nullptr, 0, 1, &state);
    EXPECT_EQ(zfi_getopt(&state), '?');
    EXPECT_EQ(state.opt, 0xff);
}

int g_flag;

zfi_long_option_t const plot_options[] = {
    {"plot", ZFI_OPTION_ARG_NONE, nullptr, 'P'},
    {"plot-all", ZFI_OPTION_ARG_NONE, nullptr, 'A'},
    {"help", ZFI_OPTION_ARG_NONE, nullptr, 'h'},
    {"output", ZFI_OPTION_ARG_REQUIRED, nullptr, 'o'},
    {"level", ZFI_OPTION_ARG_OPTIONAL, nullptr, 'l'},
    {"quiet", ZFI_OPTION_ARG_NONE, &g_flag, 7},
    {"", ZFI_OPTION_ARG_NONE, nullptr, 0},
};

struct long_case {
    std::vector<char const *> argv;
    int flags;
    std::vector<step> steps;
    std::vector<int> long_index; // after each step
    std::vector<std::string> messages;
};

std::vector<long_case> const long_cases = {
    // Exact names win over longer entries sharing the prefix.
    {{"z", "--plot", "--plot-all"}, 0, {{'P', none, 2}, {'A', none, 3}}, {0, 1}},
    // A unique prefix selects its entry.
    {{"z", "--plot-", "--he", "--o", "f"},
     0,
     {{'A', none, 2}, {'h', none, 3}, {'o', "f", 5}},
     {1, 2, 3}},
    {{"z", "--plo"},
     ZFI_GETOPT_REPORT,
     {{'?', none, 2}},
     {-1},
     {"2 getopt: parameter `--plo' is ambiguous:", "2 getopt: parameter `--plo' could be `--plot'",
      "2 getopt: parameter `--plo' could be `--plot-all'"}},
    {{"z", "--help=x"},
     ZFI_GETOPT_REPORT,
     {{'?', none, 2}},
     {-1},
     {"2 getopt: `help' did not expect an argument from `--help=x'"}},
    {{"z", "--nope"},
     ZFI_GETOPT_REPORT,
     {{'?', none, 2}},
     {-1},
     {"2 getopt: parameter not recognized from `--nope'"}},
    {{"z", "--output=a.wav", "--output", "b.wav", "--output"},
     ZFI_GETOPT_REPORT,
     {{'o', "a.wav", 2}, {'o', "b.wav", 4}, {'?', none, 6}},
     {3, 3, -1},
     {"2 getopt: `output' requires an argument from `--output'"}},
    // Optional arguments come only after "=", which may be empty.
    {{"z", "--level", "3", "--level=", "--level=4"}, 0, {{'l', none, 2}, {-1, none, 2}}, {4, -1}},
    {{"z", "--level=", "--lev=4"}, 0, {{'l', "", 2}, {'l', "4", 3}}, {4, 4}},
    // A flag pointer takes the value and the scan returns 0.
    {{"z", "--quiet"}, 0, {{0, none, 2}}, {5}},
    // Single-dash long options only when asked for, and never of one letter.
    {{"z", "-plot", "-h", "-xy"},
     ZFI_GETOPT_LONG_ONLY,
     {{'P', none, 2}, {'h', none, 3}, {'x', none, 3}, {'?', none, 4}},
     {0, -1, -1, -1}},
    {{"z", "-help"}, 0, {{'h', none, 1}, {'e', none, 1}, {'?', none, 1}}, {-1, -1, -1}},
    // An empty name is a prefix of everything: ambiguous here.
    {{"z", "--=x"}, 0, {{'?', none, 2}}, {-1}},
};

TEST_F(Getopt, LongOptionsMatchAbbreviateAndReport)
{
    for (auto const &c : long_cases) {
        SCOPED_TRACE(c.argv[1]);
        g_messages.clear();
        g_flag = 0;
        std::vector<char *> argv;
        for (char const *a : c.argv)
            argv.push_back(const_cast<char *>(a));
        zfi_getopt_t state;
        zfi_getopt_init(static_cast<int>(argv.size()), argv.data(), "hex", plot_options, c.flags, 1,
                        &state);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            int const ret = zfi_getopt(&state);
            EXPECT_EQ(ret, c.steps[i].ret) << "step " << i;
            EXPECT_EQ(show(state.arg), show(c.steps[i].arg)) << "step " << i;
            EXPECT_EQ(state.ind, c.steps[i].ind) << "step " << i;
            EXPECT_EQ(state.long_index, c.long_index[i]) << "step " << i;
        }
        EXPECT_EQ(g_messages, c.messages);
    }
}

TEST_F(Getopt, FlagPointerReceivesValue)
{
    char const *argv[] = {"z", "--qu", nullptr};
    zfi_getopt_t state;
    g_flag = 0;
    zfi_getopt_init(2, const_cast<char **>(argv), "", plot_options, 0, 1, &state);
    EXPECT_EQ(zfi_getopt(&state), 0);
    EXPECT_EQ(g_flag, 7);
}

TEST_F(Getopt, SingleEntryTableAbbreviatesToOneLetter)
{
    zfi_long_option_t const only[] = {{"plot-all", ZFI_OPTION_ARG_NONE, nullptr, 'A'},
                                      {"", ZFI_OPTION_ARG_NONE, nullptr, 0}};
    char const *argv[] = {"z", "--p", "--=x", nullptr};
    zfi_getopt_t state;
    zfi_getopt_init(3, const_cast<char **>(argv), "", only, ZFI_GETOPT_REPORT, 1, &state);
    EXPECT_EQ(zfi_getopt(&state), 'A');
    EXPECT_EQ(zfi_getopt(&state), '?'); // matched, but takes no argument
    EXPECT_EQ(g_messages, std::vector<std::string>{
                              "2 getopt: `plot-all' did not expect an argument from `--=x'"});
}

TEST_F(Getopt, ScanStartsAtFirstAndMayIncludeEntryZero)
{
    char const *argv[] = {"-a", "-b", nullptr};
    zfi_getopt_t state;
    zfi_getopt_init(2, const_cast<char **>(argv), "ab", nullptr, 0, 0, &state);
    EXPECT_EQ(zfi_getopt(&state), 'a');
    EXPECT_EQ(zfi_getopt(&state), 'b');
    EXPECT_EQ(zfi_getopt(&state), -1);
    EXPECT_EQ(state.ind, 2);
}

using GetoptDeathTest = Getopt;

TEST_F(GetoptDeathTest, MisuseStopsTheProgram)
{
    char const *argv[] = {"e", nullptr};
    zfi_getopt_t state;
    EXPECT_DEATH(zfi_getopt_init(-1, const_cast<char **>(argv), "", nullptr, 0, 0, &state), "");
    EXPECT_DEATH(zfi_getopt_init(1, nullptr, "", nullptr, 0, 0, &state), "");
    EXPECT_DEATH(zfi_getopt_init(1, const_cast<char **>(argv), nullptr, nullptr, 0, 0, &state), "");
    EXPECT_DEATH(zfi_getopt_init(1, const_cast<char **>(argv), "", nullptr, 0, 2, &state), "");
    zfi_getopt_init(1, const_cast<char **>(argv), "", nullptr, 0, 1, &state);
    state.ind = 3;
    EXPECT_DEATH(zfi_getopt(&state), "index out of range");
}

} // namespace
