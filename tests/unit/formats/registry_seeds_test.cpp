// Every handler of the registry that reads memory streams has a seed corpus
// for its fuzz target (tests/fuzz/corpus/read/<principal name>/, with at
// least one file), which ctest replays: a handler added without seeds fails
// here, by name.
#include "support/case_name.h"
#include "zfi.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using test_support::case_name;

std::vector<std::string> reading_handlers()
{
    std::vector<std::string> v;
    for (zef_format_tab_t const *t = zef_get_format_fns(); t->fn; ++t) {
        zef_format_handler_t const *h = t->fn();
        if ((h->startread || h->read) && !(h->flags & (ZEF_FILE_DEVICE | ZEF_FILE_OWN_IO)))
            v.emplace_back(h->names[0]);
    }
    return v;
}

class RegistrySeeds : public testing::TestWithParam<std::string> {};

TEST_P(RegistrySeeds, ReadingHandlerHasSeedCorpus)
{
    std::filesystem::path const dir =
        std::filesystem::path(ZEF_TEST_SOURCE_DIR) / "tests/fuzz/corpus/read" / GetParam();
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << "no seed corpus folder " << dir;
    size_t files = 0;
    for (auto const &entry : std::filesystem::directory_iterator(dir))
        files += entry.is_regular_file();
    EXPECT_GT(files, 0u) << "no seed in " << dir;
}

INSTANTIATE_TEST_SUITE_P(Registry, RegistrySeeds, testing::ValuesIn(reading_handlers()),
                         [](auto const &tp) { return case_name(tp.param); });

} // namespace
