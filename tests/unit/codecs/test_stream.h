// test_stream.h: a bare stream record over memory for the codec tests, with
// the encoding settings the format layer would leave after settling the
// byte order.
#pragma once

#include "zfi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace codec_test {

using bytes = std::vector<uint8_t>;

struct test_stream {
    zef_format_t ft{};
    char *out = nullptr;
    size_t out_size = 0;
    bytes in;

    explicit test_stream(zef_encoding_t e = ZEF_ENCODING_UNKNOWN, unsigned bits = 0)
    {
        ft.filename = const_cast<char *>("mem");
        ft.encoding.encoding = e;
        ft.encoding.bits_per_sample = bits;
        ft.encoding.reverse_bytes = ZEF_OPTION_NO;
        ft.encoding.reverse_nibbles = ZEF_OPTION_NO;
        ft.encoding.reverse_bits = ZEF_OPTION_NO;
        ft.signal.channels = 1;
    }
    test_stream(test_stream const &) = delete;
    ~test_stream()
    {
        if (ft.fp)
            std::fclose(ft.fp);
        std::free(out);
    }
    void open_write()
    {
        ft.mode = 'w';
        ft.fp = open_memstream(&out, &out_size);
        ASSERT_NE(ft.fp, nullptr);
    }
    void open_read(bytes data)
    {
        ft.mode = 'r';
        in = std::move(data);
        in.push_back(0); // fmemopen wants a nonzero size; the byte is cut off below
        ft.fp = fmemopen(in.data(), in.size() - 1, "rb");
        ASSERT_NE(ft.fp, nullptr);
    }
    bytes written()
    {
        std::fflush(ft.fp);
        return bytes(out, out + out_size);
    }
    void reverse(bool b, bool nibbles = false, bool bits = false)
    {
        ft.encoding.reverse_bytes = b ? ZEF_OPTION_YES : ZEF_OPTION_NO;
        ft.encoding.reverse_nibbles = nibbles ? ZEF_OPTION_YES : ZEF_OPTION_NO;
        ft.encoding.reverse_bits = bits ? ZEF_OPTION_YES : ZEF_OPTION_NO;
    }
};

} // namespace codec_test
