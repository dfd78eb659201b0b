// The library calls the program makes about its streams beside reading and
// writing: the size of the file behind a stream.
#include "zef.h"

#include "support/tmpdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using test_support::temp_dir;

struct FileLength : testing::Test {
    void SetUp() override { ASSERT_EQ(zef_init(), ZEF_SUCCESS); }
};

// A written file's size, on disk and through a stream that reads it; none
// for a memory stream or no stream.
TEST_F(FileLength, RegularFileOnly)
{
    std::string const name = temp_dir() + "/length.wav";
    zef_signalinfo_t sig{8000, 2, 16, 0, nullptr};
    zef_format_t *out = zef_open_write(name.c_str(), &sig, nullptr, "wav", nullptr, nullptr);
    ASSERT_NE(out, nullptr);
    std::vector<zef_sample_t> const frames(2 * 1001, 1 << 20);
    ASSERT_EQ(zef_write(out, frames.data(), frames.size()), frames.size());
    ASSERT_EQ(zef_close(out), ZEF_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    ASSERT_GT(st.st_size, 4004);

    zef_format_t *in = zef_open_read(name.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(zef_file_length(in), static_cast<uint64_t>(st.st_size));
    zef_close(in);

    std::vector<char> bytes(static_cast<size_t>(st.st_size));
    FILE *fp = std::fopen(name.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), fp), bytes.size());
    std::fclose(fp);
    zef_format_t *mem = zef_open_mem_read(bytes.data(), bytes.size(), nullptr, nullptr, "wav");
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(zef_file_length(mem), 0u);
    zef_close(mem);

    EXPECT_EQ(zef_file_length(nullptr), 0u);
}

} // namespace
