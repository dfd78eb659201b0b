// oss_device.cpp: the table of device calls the OSS handler goes through,
// and the mixer's PCM volume.
#include "oss_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace zfi {

namespace {

// Routes sound-device operations through a replaceable table of functions and uses the same table
// to shift the mixer's PCM volume. A single file-wide pointer selects the table that oss_device()
// hands out. Swap it only between uses of a device, because a descriptor must be read, written and
// closed through the table that opened it.
int oss_sys_open(char const *path, int flags) { return ::open(path, flags); }
int oss_sys_ioctl(int fd, unsigned long request, int *arg) { return ::ioctl(fd, request, arg); }
ssize_t oss_sys_read(int fd, void *buf, size_t count) { return ::read(fd, buf, count); }
ssize_t oss_sys_write(int fd, void const *buf, size_t count) { return ::write(fd, buf, count); }
int oss_sys_close(int fd) { return ::close(fd); }

oss_device_calls const *oss_current = &oss_system_calls;

} // namespace

oss_device_calls const oss_system_calls = {
    .open = oss_sys_open,
    .ioctl = oss_sys_ioctl,
    .read = oss_sys_read,
    .write = oss_sys_write,
    .close = oss_sys_close,
};

oss_device_calls const &oss_device() noexcept { return *oss_current; }

oss_device_calls const *oss_set_device(oss_device_calls const *calls) noexcept
{
    oss_device_calls const *old = oss_current;
    oss_current = calls ? calls : &oss_system_calls;
    return old;
}

bool oss_adjust_pcm_volume(int delta, unsigned *before, unsigned *after) noexcept
{
    *before = *after = 0;
    char const *name = std::getenv("MIXERDEV");
    oss_device_calls const &dev = oss_device();
    // Read and write access, and never create or empty a file of that name.
    int fd = dev.open(name && *name ? name : "/dev/mixer", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    int vol = 0;
    bool changed = false;
    if (dev.ioctl(fd, SOUND_MIXER_READ_PCM, &vol) >= 0) {
        unsigned const old = static_cast<unsigned>(vol) & 0xFFFF;
        int const left = std::min(static_cast<int>(old & 0xFF), 100);
        int const right = std::min(static_cast<int>(old >> 8), 100);
        // Both channels move by the same limited step, which keeps their balance: 90 and 70 raised
        // by 20 become 100 and 80.
        if (delta < 0)
            delta = std::max(delta, -std::min(left, right));
        else
            delta = std::min(delta, 100 - std::max(left, right));
        // 257 is 0x0101, so one product changes both bytes, and the limits above prevent a carry
        // between them: 0x3C32 with delta -5 gives 0x372D.
        unsigned const now = static_cast<unsigned>(static_cast<int>(old) + delta * 257);
        *before = old;
        *after = now;
        // At a limit nothing is written and the result is false, though both volumes are still
        // reported.
        if (now != old) {
            int arg = static_cast<int>(now);
            changed = dev.ioctl(fd, SOUND_MIXER_WRITE_PCM, &arg) >= 0;
        }
    }
    dev.close(fd);
    return changed;
}

} // namespace zfi
