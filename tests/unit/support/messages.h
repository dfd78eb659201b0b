// messages.h: the library's messages captured in tests, each as one line
// "LEVEL MODULE: text" (the module as the library's own handler names it),
// and a fixture that captures them for the length of each test.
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
class MessageFixture : public testing::Test {
  protected:
    void SetUp() override
    {
        saved_ = zef_get_globals()->message_handler;
        zef_get_globals()->message_handler = capture;
        g_messages.clear();
    }
    void TearDown() override { zef_get_globals()->message_handler = saved_; }
    zef_message_handler_t saved_ = nullptr;
};

} // namespace test_support
