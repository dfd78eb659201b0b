// stream_capture.h: what the code under test writes to standard output or
// standard error while an object of this type lives (the descriptor points
// at a temporary file meanwhile).
#pragma once

#include <cstdio>
#include <string>

#include <unistd.h>

namespace test_support {

class stream_capture {
  public:
    explicit stream_capture(FILE *stream) : stream_(stream), fd_(fileno(stream))
    {
        std::fflush(stream_);
        file_ = std::tmpfile();
        saved_ = dup(fd_);
        dup2(fileno(file_), fd_);
    }
    stream_capture(stream_capture const &) = delete;
    stream_capture &operator=(stream_capture const &) = delete;
    ~stream_capture()
    {
        restore();
        std::fclose(file_);
    }

    // Everything written so far; the stream goes back to where it was.
    std::string text()
    {
        restore();
        std::string s;
        std::rewind(file_);
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;)
            s.append(buf, n);
        return s;
    }

  private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stream_);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }
    FILE *stream_;
    int fd_;
    FILE *file_;
    int saved_ = -1;
};

} // namespace test_support
