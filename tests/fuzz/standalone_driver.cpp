// Replays files (or every file of the folders) given on the command line
// through LLVMFuzzerTestOneInput, for builds without libFuzzer. Finding no
// input at all fails.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size);

namespace {
void run_one(std::filesystem::path const &p)
{
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<uint8_t const *>(bytes.data()), bytes.size());
}
} // namespace

int main(int argc, char **argv)
{
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p)) {
            for (auto const &entry : std::filesystem::recursive_directory_iterator(p))
                if (entry.is_regular_file())
                    run_one(entry.path()), ++count;
        } else {
            run_one(p), ++count;
        }
    }
    std::printf("replayed %zu inputs\n", count);
    return count ? 0 : 1; // an empty corpus replays nothing: a mistake, not a pass
}
