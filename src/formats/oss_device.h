// oss_device.h: the calls the OSS handler makes on a sound device (open,
// the SNDCTL_DSP_* requests, read, write, close), gathered in one table that
// defaults to the system calls and that tests replace by a stand-in device;
// and the mixer's PCM volume.
#pragma once

#include <sys/soundcard.h>
#include <sys/types.h>

#include <cstddef>

// Older <linux/soundcard.h> headers stop at the 16-bit formats.
#ifndef AFMT_S32_LE
#define AFMT_S32_LE 0x00001000
#endif
#ifndef AFMT_S32_BE
#define AFMT_S32_BE 0x00002000
#endif

namespace zfi {

// Each call returns what the system call of that name returns: a negative
// value (with errno set) on failure. The requests all take one int in and out.
struct oss_device_calls {
    int (*open)(char const *path, int flags);
    int (*ioctl)(int fd, unsigned long request, int *arg);
    ssize_t (*read)(int fd, void *buf, size_t count);
    ssize_t (*write)(int fd, void const *buf, size_t count);
    int (*close)(int fd);
};

// The system calls themselves.
extern oss_device_calls const oss_system_calls;

// The table in use.
oss_device_calls const &oss_device() noexcept;
// Makes calls (nullptr: the system calls) the table in use; returns the
// table it replaces.
oss_device_calls const *oss_set_device(oss_device_calls const *calls) noexcept;

// Changes the PCM volume of the mixer named by MIXERDEV (else "/dev/mixer")
// by delta on both channels, each kept within 0..100: lowering by no more
// than the quieter channel has, raising by no more than the louder one has
// left. The volumes go in the low byte (left) and the next byte (right).
// Stores the volume read and the one asked for (both 0 when the mixer cannot
// be opened or read) and returns whether the volume was changed.
bool oss_adjust_pcm_volume(int delta, unsigned *before, unsigned *after) noexcept;

} // namespace zfi
