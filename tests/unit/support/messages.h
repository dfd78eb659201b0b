// messages.h: the library's messages captured in tests, either as lines
// "LEVEL MODULE: text" (the module as the library's own handler names it;
// or the source as given) or as records of level, module and text; and a
// fixture that captures them for the length of each test.
#pragma once

#include "zfi.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace test_support {

inline std::vector<std::string> g_messages;

inline void capture(unsigned level, char const *source, char const *fmt, va_list ap)
{
    char base[128], text[512];
    zef_basename(base, sizeof base, source);
    std::vsnprintf(text, sizeof text, fmt, ap);
    g_messages.push_back(std::to_string(level) + " " + base + ": " + text);
}

// The same lines with the source as given ("(none)" when there is none),
// for messages raised under effect names.
inline void capture_as_given(unsigned level, char const *source, char const *fmt, va_list ap)
{
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    g_messages.push_back(std::to_string(level) + " " + (source ? source : "(none)") + ": " + text);
}

// Whether any captured message holds the given text.
inline bool has_message(std::string const &part)
{
    for (auto const &m : g_messages)
        if (m.find(part) != std::string::npos)
            return true;
    return false;
}

// Every captured message, a line each.
inline std::string all_messages()
{
    std::string s;
    for (auto const &m : g_messages)
        s += m + "\n";
    return s;
}

// Captures the messages of each test (starting with none), then puts the
// handler back.
template <zef_message_handler_t Handler = capture> class CapturingFixture : public testing::Test {
  protected:
    void SetUp() override
    {
        saved_ = zef_get_globals()->message_handler;
        zef_get_globals()->message_handler = Handler;
        g_messages.clear();
    }
    void TearDown() override { zef_get_globals()->message_handler = saved_; }
    zef_message_handler_t saved_ = nullptr;
};
using MessageFixture = CapturingFixture<>;

// Messages as records, for tests that look at level, module and text apart.
namespace records {

struct message {
    unsigned level;
    std::string source;
    std::string text;
};
inline std::vector<message> g_messages;

inline void capture(unsigned level, char const *source, char const *fmt, va_list ap)
{
    char text[4096];
    std::vsnprintf(text, sizeof text, fmt, ap);
    char base[128];
    zef_basename(base, sizeof base, source ? source : "");
    g_messages.push_back({level, base, text});
}

// Every captured message as a line "LEVEL MODULE: text".
inline std::string all_messages()
{
    std::string s;
    for (auto const &m : g_messages)
        s += std::to_string(m.level) + " " + m.source + ": " + m.text + "\n";
    return s;
}

} // namespace records

} // namespace test_support
