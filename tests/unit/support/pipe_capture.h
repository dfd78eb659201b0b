// pipe_capture.h: an output that is not seekable: a named pipe whose bytes
// a thread collects while the stream is written to it.
#pragma once

#include "support/tmpdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class pipe_capture {
  public:
    // Makes the pipe and opens our end first, so that nothing written is lost.
    explicit pipe_capture(std::string const &name) : path(temp_path(name))
    {
        ::unlink(path.c_str());
        if (::mkfifo(path.c_str(), 0600) == 0)
            fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~pipe_capture()
    {
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    pipe_capture(pipe_capture const &) = delete;
    pipe_capture &operator=(pipe_capture const &) = delete;

    bool ok() const { return fd_ >= 0; }
    // Once the output is open: collect until it is closed.
    void start()
    {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        reader_ = std::thread([this] {
            uint8_t chunk[4096];
            for (ssize_t n; (n = ::read(fd_, chunk, sizeof chunk)) > 0;)
                data_.insert(data_.end(), chunk, chunk + n);
        });
    }
    // After the output is closed: every byte written.
    std::vector<uint8_t> const &finish()
    {
        if (reader_.joinable())
            reader_.join();
        return data_;
    }

    std::string const path;

  private:
    int fd_ = -1;
    std::thread reader_;
    std::vector<uint8_t> data_;
};

} // namespace test_support
