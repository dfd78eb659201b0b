// case_name.h: a parameterised test's case label made fit for a test name
// (every character but letters and digits becomes '_').
#pragma once

#include <cctype>
#include <string>

namespace test_support {

inline std::string case_name(std::string n)
{
    for (char &ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
}

} // namespace test_support
