// Untyped opening of arbitrary bytes: type detection picks a handler (or
// none), which then reads its header and a few blocks of samples.
#include "zfi.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
    zef_globals_t *g = zef_get_globals();
    g->message_handler = nullptr;                 // messages are not what is tested here
    std::vector<uint8_t> copy(data, data + size); // the layer wants a writable buffer
    zef_format_t *ft = zef_open_mem_read(copy.data(), copy.size(), nullptr, nullptr, nullptr);
    if (!ft)
        return 0;
    zef_sample_t buf[512];
    for (int block = 0; block < 8; ++block)
        if (zef_read(ft, buf, sizeof buf / sizeof buf[0]) == 0)
            break;
    zef_close(ft);
    return 0;
}
