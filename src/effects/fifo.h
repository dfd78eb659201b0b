// fifo.h: the growable sample queue shared by the resampler and the
// FFT-convolution engine: items of a fixed size, read from the front,
// appended at the back.
#pragma once

#include "zfi.h"

#include <cstddef>
#include <cstring>

namespace zfi {

struct fifo {
    static constexpr size_t min_size = 16384;

    char *data = nullptr;
    size_t allocation = 0; // bytes
    size_t item_size = 0;
    size_t begin = 0; // offset of the first unread item
    size_t end = 0;   // offset past the last item

    fifo() = default;
    fifo(fifo const &) = delete;
    fifo &operator=(fifo const &) = delete;
    ~fifo() { zfi_free(data); }

    void create(size_t item_bytes)
    {
        zfi_free(data);
        item_size = item_bytes;
        allocation = min_size;
        data = static_cast<char *>(zfi_malloc(allocation));
        begin = end = 0;
    }

    void clear() { begin = end = 0; }

    // Room for n items after the end, whose position is returned; the end
    // advances past them.
    void *reserve(size_t n)
    {
        n *= item_size;
        if (begin == end)
            clear();
        for (;;) {
            if (end + n <= allocation) {
                void *p = data + end;
                end += n;
                return p;
            }
            if (begin > min_size) { // move the unread items to the start
                std::memmove(data, data + begin, end - begin);
                end -= begin;
                begin = 0;
                continue;
            }
            allocation += n - (allocation - end); // exactly the missing bytes
            data = static_cast<char *>(zfi_realloc(data, allocation));
        }
    }

    void *write(size_t n, void const *items)
    {
        void *p = reserve(n);
        if (items)
            std::memcpy(p, items, n * item_size);
        return p;
    }

    void trim_to(size_t n) { end = begin + n * item_size; }
    void trim_by(size_t n) { end -= n * item_size; }
    size_t occupancy() const { return (end - begin) / item_size; }

    // The first unread item; advances past n items.
    void *read(size_t n)
    {
        void *p = data + begin;
        begin += n * item_size;
        return p;
    }
    void *read_ptr() const { return data + begin; }
};

} // namespace zfi
