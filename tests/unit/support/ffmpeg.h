// ffmpeg.h: ffmpeg's decoding of a file as signed 32-bit samples, an oracle
// for the files we write.
#pragma once

#include "support/tmpdir.h"
#include "zef.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace test_support {

inline std::vector<zef_sample_t> ffmpeg_decode(std::string const &path)
{
    std::string const out = path + ".s32";
    std::string const cmd =
        "ffmpeg -nostdin -v error -y -i '" + path + "' -f s32le -c:a pcm_s32le '" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<uint8_t> const b = read_bytes(out);
    std::vector<zef_sample_t> s(b.size() / 4);
    std::memcpy(s.data(), b.data(), s.size() * 4);
    return s;
}

} // namespace test_support
