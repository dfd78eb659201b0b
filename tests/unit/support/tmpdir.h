// tmpdir.h: a temporary directory of the test process's own, under
// $ZEF_TEST_TMP (or /tmp), removed with everything in it when the tests end;
// whole files read and written as bytes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace test_support {

inline std::string temp_dir()
{
    static struct temp_dir_t {
        std::string path;
        temp_dir_t()
        {
            char const *base = std::getenv("ZEF_TEST_TMP");
            std::string b = base && *base ? base : "/tmp";
            mkdir(b.c_str(), 0777);
            std::string tmpl = b + "/zeftestXXXXXX";
            char *d = mkdtemp(tmpl.data());
            path = d ? d : "/tmp";
        }
        ~temp_dir_t()
        {
            if (path != "/tmp") {
                std::error_code ec;
                std::filesystem::remove_all(path, ec);
            }
        }
    } const dir;
    return dir.path;
}

// A path for a file of the given name in that directory.
inline std::string temp_path(std::string const &name) { return temp_dir() + "/" + name; }

inline std::vector<uint8_t> read_bytes(std::string const &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

inline void write_bytes(std::string const &path, std::vector<uint8_t> const &b)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<char const *>(b.data()), static_cast<std::streamsize>(b.size()));
}

} // namespace test_support
