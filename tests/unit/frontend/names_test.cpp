// Splitting text into arguments, numbered output names and the default audio
// device's name rules. The program's sources are compiled in here; the little
// program state they refer to is defined below.
#include "device.cpp"
#include "names.cpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace zfe {
// Compiles the program's argument splitter, output namer and device chooser straight into the test
// and calls them without the program around them. The definitions in this namespace satisfy what
// those sources refer to, with a throwing exit so that a fatal path can be observed. The splitting
// and naming tests are mostly tables of input and expected result, plus a run of generated texts.
// The device tests depend on environment variables shared by the whole process, so their fixture
// clears them around each test.
std::vector<std::unique_ptr<file_entry>> files;
// Throwing keeps the promise not to return while leaving the test process alive; the device test
// expects exactly this exception type.
[[noreturn]] void exit_program(int status)
{
    throw std::runtime_error("exit " + std::to_string(status));
}
// Copies the file name only; every other member keeps its default value.
file_entry::file_entry(file_entry const &other) : file_entry() { filename = other.filename; }
} // namespace zfe

namespace {

// Works on its own copy because strtoargv wants writable text, and turns the results into strings
// before that copy is gone.
std::vector<std::string> split(std::string text)
{
    std::vector<std::string> out;
    for (char *a : zfe::strtoargv(text.data()))
        out.emplace_back(a);
    return out;
}

// Quotes join with the text they touch, so a"b c"d is one argument, and an empty pair still yields
// an empty argument. A backslash is literal inside single quotes; inside double quotes it escapes
// a quote but stays before x. At the end of the text it is kept.
TEST(Strtoargv, QuotesAndEscapes)
{
    struct Case {
        char const *text;
        std::vector<std::string> args;
    } const cases[] = {
        {"", {}},
        {" \t\n ", {}},
        {"-r 8k  -c\t1", {"-r", "8k", "-c", "1"}},
        {"  lead and trail  ", {"lead", "and", "trail"}},
        {"\"two words\" one", {"two words", "one"}},
        {"'two words' one", {"two words", "one"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"it's\"", {"it's"}},
        {"'say \"hi\"'", {"say \"hi\""}},
        {"a\\ b", {"a b"}},
        {"\\\\x", {"\\x"}},
        {"\"in \\\" quotes\"", {"in \" quotes"}},
        {"\"\\x stays\"", {"\\x stays"}},
        {"'\\n stays'", {"\\n stays"}},
        {"'\\'", {"\\"}},
        {"trailing\\", {"trailing\\"}},
        {"\"\"", {""}},
        {"'' x", {"", "x"}},
        {"\"open quote runs on", {"open quote runs on"}},
    };
    for (Case const &c : cases)
        EXPECT_EQ(split(c.text), c.args) << "text: " << c.text;
}

// Texts of quotes, backslashes and blanks: the arguments are the text's own
// characters in order, minus the quoting, and no argument holds a blank
// that was outside quotes.
TEST(Strtoargv, RandomTextsStayWithinTheirCharacters)
{
    char const alphabet[] = {'a', ' ', '\t', '"', '\'', '\\', 'b'};
    // A fixed seed gives the same 20000 texts on every run, so a failure can be repeated.
    uint32_t state = 12345;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // The top 4 bits of the 32-bit state give a length from 0 to 15.
        size_t const len = (state = state * 1103515245 + 12345) >> 28;
        // Uses the higher bits because the low bits of this kind of generator repeat after short
        // cycles.
        for (size_t i = 0; i < len; ++i)
            text += alphabet[((state = state * 1103515245 + 12345) >> 16) % sizeof alphabet];
        std::string kept;
        for (std::string const &a : split(text))
            kept += a;
        size_t at = 0; // kept is a subsequence of the text
        for (char c : kept) {
            at = text.find(c, at);
            ASSERT_NE(at, std::string::npos) << "text: " << text;
            // Stepping past the match makes every kept character use up its own place: "aa" from a
            // text with a single a would fail.
            ++at;
        }
        // With quotes or backslashes present an argument may rightly hold a blank, so the check is
        // limited to texts without them.
        if (text.find_first_of("\"'\\") == std::string::npos) {
            for (std::string const &a : split(text))
                EXPECT_EQ(a.find_first_of(" \t"), std::string::npos) << "text: " << text;
        }
    }
}

// Without a %n the count goes before the last extension of the final path part, padded to 3
// digits, so the dot in dir.d is ignored. A plain %n pads to 2 digits and %1n to %9n to the given
// width, which never cuts a longer number. Other sequences lose the percent sign, %% gives one,
// and %1x also loses its digit, leaving x001.wav.
TEST(ExpandOutputName, CountsAndPercents)
{
    struct Case {
        char const *name;
        unsigned long count;
        char const *want;
    } const cases[] = {
        {"out.wav", 1, "out001.wav"},
        {"out.wav", 12, "out012.wav"},
        {"out.wav", 1234, "out1234.wav"},
        {"out", 2, "out002"},
        {"a.b.wav", 3, "a.b003.wav"},
        {"dir.d/out", 4, "dir.d/out004"},
        {"dir.d/out.au", 4, "dir.d/out004.au"},
        {".hidden", 5, "005.hidden"},
        {"%n.wav", 7, "07.wav"},
        {"%n.wav", 123, "123.wav"},
        {"%3n.wav", 1, "001.wav"},
        {"%9n", 42, "000000042"},
        {"a%nb%2n", 5, "a05b05"},
        {"%1x.wav", 1, "x001.wav"},
        {"o%x%%.s32", 1, "ox%001.s32"},
        {"100%", 6, "100%006"},
        {"%0n.wav", 1, "0n001.wav"},
        {"%1", 2, "1002"},
        {"x%3", 2, "x3002"},
        {"", 1, "001"},
        {"%9n", 18446744073709551615ul, "18446744073709551615"},
    };
    for (Case const &c : cases)
        EXPECT_EQ(zfe::expand_output_name(c.name, c.count), c.want)
            << "name: " << c.name << " count " << c.count;
}

class DeviceEnv : public ::testing::Test {
  protected:
    // A value inherited from the caller's environment would replace the expected "default".
    void SetUp() override
    {
        unsetenv("AUDIODEV");
        unsetenv("AUDIODRIVER");
    }
    void TearDown() override { SetUp(); }
};

TEST_F(DeviceEnv, NameForDriverTypesOnly)
{
    for (char const *type :
         {"oss", "ossdsp", "alsa", "ao", "sndio", "coreaudio", "pulseaudio", "waveaudio", "sunau"})
        EXPECT_STREQ(zfe::device_name(type), "default") << type;
    // The whole name must match, including case: neither "OSS" nor the prefix "os" counts.
    for (char const *type : {"wav", "OSS", "null", "", "os"})
        EXPECT_EQ(zfe::device_name(type), nullptr) << type;
    EXPECT_EQ(zfe::device_name(nullptr), nullptr);
    setenv("AUDIODEV", "/dev/dsp1", 1);
    EXPECT_STREQ(zfe::device_name("oss"), "/dev/dsp1");
    EXPECT_EQ(zfe::device_name("wav"), nullptr);
}

TEST_F(DeviceEnv, DriverFromEnvironmentOrGivenType)
{
    zef_init();
    zfe::file_entry chosen;
    setenv("AUDIODRIVER", "pulseaudio", 1);
    setenv("AUDIODEV", "hw:1", 1);
    EXPECT_STREQ(zfe::set_default_device(chosen), "hw:1");
    EXPECT_EQ(chosen.filetype, "pulseaudio");

    // AUDIODRIVER still says pulseaudio here, yet the given type wins; only the device name comes
    // from the environment.
    zfe::file_entry typed; // a type given before -d is kept
    typed.has_filetype = true;
    typed.filetype = "oss";
    EXPECT_STREQ(zfe::set_default_device(typed), "hw:1");
    EXPECT_EQ(typed.filetype, "oss");

    // AUDIODEV is still set, but wav is not a driver type, so no device name results.
    zfe::file_entry file_type;
    file_type.has_filetype = true;
    file_type.filetype = "wav";
    EXPECT_EQ(zfe::set_default_device(file_type), nullptr);

    zfe::file_entry driver_no_device;
    setenv("AUDIODRIVER", "wav", 1);
    EXPECT_EQ(zfe::set_default_device(driver_no_device), nullptr);
    // The type from the environment is stored even though it yields no device.
    EXPECT_EQ(driver_no_device.filetype, "wav");
    zef_quit();
}

TEST_F(DeviceEnv, NoDeviceToProbe)
{
    zef_init();
    zfe::file_entry entry;
    // With both variables cleared and no type given, the call ends in exit_program, which throws
    // here.
    EXPECT_THROW(zfe::set_default_device(entry), std::runtime_error);
    EXPECT_FALSE(entry.has_filetype);
    zef_quit();
}

} // namespace
