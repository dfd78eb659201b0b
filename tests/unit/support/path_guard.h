// path_guard.h: puts a folder first on PATH for the scope of a test.
#pragma once

#include <cstdlib>
#include <string>

namespace test_support {

struct path_guard {
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    explicit path_guard(std::string const &first)
    {
        ::setenv("PATH", (first + ":" + saved).c_str(), 1);
    }
    ~path_guard() { ::setenv("PATH", saved.c_str(), 1); }
    path_guard(path_guard const &) = delete;
    path_guard &operator=(path_guard const &) = delete;
};

} // namespace test_support
