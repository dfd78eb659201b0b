// oss.cpp: the Open Sound System DSP device. Plays by writing 8-bit
// unsigned, 16-bit or 32-bit signed samples to the device and records by
// reading them; the device may grant another format, channel count or rate
// than the one asked for, and the stream then takes what was granted.
#include "oss_device.h"
#include "zfi.h"

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <type_traits>

namespace {

using zfi::oss_device;
using zfi::oss_device_calls;

struct oss_priv {       // zeroed and freed as bytes
    unsigned char *buf; // conversion buffer for writing (new[], deleted by stop)
    size_t buf_samples; // samples that fit in buf
    int fd;
    int size_shift; // log2 of the bytes per device sample
    bool open;      // fd is ours to close
    size_t block;   // bytes a read asks for at most; 0: no limit
};
static_assert(std::is_trivially_copyable_v<oss_priv>);

constexpr bool oss_little_endian = std::endian::native == std::endian::little;

// The 16- or 32-bit format in the machine's byte order, or in the other one.
int oss_format(int size_shift, bool swapped)
{
    bool const little = oss_little_endian != swapped;
    if (size_shift == 2)
        return little ? AFMT_S32_LE : AFMT_S32_BE;
    return little ? AFMT_S16_LE : AFMT_S16_BE;
}

bool oss_swapped(zef_format_t const *ft) { return ft->encoding.reverse_bytes == ZEF_OPTION_YES; }

// Makes the stream use bits of the given encoding, bytes in the machine's
// order or swapped.
void oss_set_encoding(zef_format_t *ft, zef_encoding_t encoding, unsigned bits, bool swapped)
{
    ft->encoding.encoding = encoding;
    ft->encoding.bits_per_sample = bits;
    ft->encoding.reverse_bytes = swapped ? ZEF_OPTION_YES : ZEF_OPTION_NO;
    ft->signal.precision = bits;
}

char const *oss_device_name(zef_format_t const *ft)
{
    char const *name = ft->filename;
    if (name && *name && zfi_strcasecmp(name, "default")) {
        zfi::report("oss", "Using user-specified device name: %s", name);
        return name;
    }
    name = std::getenv("OSS_AUDIODEV");
    if (name && *name) {
        zfi::report("oss", "Using device name from OSS_AUDIODEV environment variable: %s", name);
        return name;
    }
    name = "/dev/dsp";
    zfi::report("oss", "Using default OSS device name: %s", name);
    return name;
}

// The sample format asked for, from the stream's size and encoding, as
// (size_shift, device format); the stream's encoding is made to match.
int oss_wanted_format(zef_format_t *ft, int *size_shift)
{
    zef_encodinginfo_t &e = ft->encoding;
    switch (e.bits_per_sample) {
    case 8:
        if (e.encoding != ZEF_ENCODING_UNSIGNED) {
            zfi::report("oss", "OSS driver only supports unsigned with bytes");
            zfi::report("oss", "Forcing to unsigned");
        }
        oss_set_encoding(ft, ZEF_ENCODING_UNSIGNED, 8, oss_swapped(ft));
        *size_shift = 0;
        return AFMT_U8;
    case 16:
    case 32:
        if (e.encoding != ZEF_ENCODING_SIGNED) {
            zfi::report("oss", "OSS driver only supports signed with words");
            zfi::report("oss", "Forcing to signed linear");
        }
        *size_shift = e.bits_per_sample == 16 ? 1 : 2;
        oss_set_encoding(ft, ZEF_ENCODING_SIGNED, e.bits_per_sample, oss_swapped(ft));
        return oss_format(*size_shift, oss_swapped(ft));
    default:
        zfi::report("oss", "OSS driver only supports bytes and words");
        zfi::report("oss", "Forcing to signed linear word");
        *size_shift = 1;
        oss_set_encoding(ft, ZEF_ENCODING_SIGNED, 16, oss_swapped(ft));
        return oss_format(1, oss_swapped(ft));
    }
}

// Moves the wanted format to one in the device's mask where it can: the
// other byte order, 8 bits for 16, 16 bits for 8 or for 32.
int oss_fit_format(zef_format_t *ft, int format, int mask, int *size_shift)
{
    if (format & mask)
        return format;
    if (*size_shift == 2) {
        int const other = oss_format(2, !oss_swapped(ft));
        if (other & mask) {
            oss_set_encoding(ft, ZEF_ENCODING_SIGNED, 32, !oss_swapped(ft));
            return other;
        }
        zfi::report("oss", "OSS driver doesn't support 32-bit words");
        zfi::report("oss", "Forcing to signed words");
        *size_shift = 1;
        oss_set_encoding(ft, ZEF_ENCODING_SIGNED, 16, oss_swapped(ft));
        format = oss_format(1, oss_swapped(ft));
        if (format & mask)
            return format;
    }
    if (*size_shift == 1) {
        int const other = oss_format(1, !oss_swapped(ft));
        if (other & mask) {
            oss_set_encoding(ft, ZEF_ENCODING_SIGNED, 16, !oss_swapped(ft));
            return other;
        }
        zfi::report("oss", "OSS driver doesn't like signed words");
        zfi::report("oss", "Forcing to unsigned bytes");
        *size_shift = 0;
        oss_set_encoding(ft, ZEF_ENCODING_UNSIGNED, 8, false);
        return AFMT_U8;
    }
    zfi::report("oss", "OSS driver doesn't like unsigned bytes");
    zfi::report("oss", "Forcing to signed words");
    *size_shift = 1;
    bool const swapped = !(mask & oss_format(1, false));
    oss_set_encoding(ft, ZEF_ENCODING_SIGNED, 16, swapped);
    return oss_format(1, swapped);
}

// Closes the device after a failure that the stream has recorded.
void oss_close(oss_priv &p)
{
    oss_device().close(p.fd);
    p.open = false;
}

// The sample format: the one the stream asks for, moved to one the device
// has where it must, and set.
int oss_set_format(zef_format_t *ft, oss_priv &p, char const *name)
{
    oss_device_calls const &dev = oss_device();
    int size_shift = 1;
    int format = oss_wanted_format(ft, &size_shift);
    if (ft->signal.channels > 2)
        ft->signal.channels = 2;

    int arg = 0;
    if (dev.ioctl(p.fd, SNDCTL_DSP_RESET, &arg) < 0)
        return zfi::fail(ft, -1,
                         "Unable to reset OSS device %s. Possibly accessing an invalid file/device",
                         name);
    int mask = 0;
    bool ok = dev.ioctl(p.fd, SNDCTL_DSP_GETFMTS, &mask) >= 0;
    if (ok) {
        format = oss_fit_format(ft, format, mask, &size_shift);
        arg = format;
        ok = dev.ioctl(p.fd, SNDCTL_DSP_SETFMT, &arg) >= 0 && arg == format;
    }
    if (!ok)
        return zfi::fail(ft, -1, "Unable to set the sample size to %d", 8 << size_shift);
    p.size_shift = size_shift;
    return ZEF_SUCCESS;
}

// Mono or stereo: the stream takes what the device grants.
void oss_set_channels(zef_format_t *ft, oss_priv const &p)
{
    int const stereo = ft->signal.channels == 2;
    int arg = stereo;
    int asked = stereo;
    if (oss_device().ioctl(p.fd, SNDCTL_DSP_STEREO, &arg) < 0) {
        zfi::warn("oss", "Couldn't set to %s", stereo ? "stereo" : "mono");
        asked = 0;
    }
    if (arg != asked)
        ft->signal.channels = arg ? 2 : 1;
}

// The rate: a granted rate more than 1% away from the one asked for is the
// stream's.
void oss_set_rate(zef_format_t *ft, oss_priv const &p)
{
    double const rate = ft->signal.rate;
    int const wanted = rate >= INT_MAX ? INT_MAX : rate > 0 ? static_cast<int>(rate) : 0;
    int arg = wanted;
    if ((oss_device().ioctl(p.fd, SNDCTL_DSP_SPEED, &arg) < 0 || arg != wanted) && arg > 0 &&
        std::fabs(static_cast<double>(wanted) - arg) > 0.01 * arg)
        ft->signal.rate = arg;
}

// Reading asks for a block at a time; writing converts through a buffer.
void oss_prepare_io(zef_format_t *ft, oss_priv &p)
{
    // Some drivers (among them the OSS emulation over ALSA) mishandle a read
    // of more than their buffer holds; a block at a time suits every driver.
    int arg = 0;
    if (ft->mode == 'r') {
        if (oss_device().ioctl(p.fd, SNDCTL_DSP_GETBLKSIZE, &arg) >= 0 && arg > 0)
            p.block = static_cast<size_t>(arg);
        return;
    }
    size_t bufsiz = zef_get_globals()->bufsiz;
    if (bufsiz >> p.size_shift == 0)
        bufsiz = 8192;
    p.buf_samples = bufsiz >> p.size_shift;
    p.buf = new unsigned char[p.buf_samples << p.size_shift];
}

int ossinit(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<oss_priv>(ft);
    char const *name = oss_device_name(ft);

    // Read-only or write-only, and never created or emptied: a mistyped
    // device name must not destroy a file of that name.
    p.fd = oss_device().open(name, (ft->mode == 'r' ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (p.fd < 0)
        return zfi::fail(ft, errno, "open failed for device: %s", name);
    p.open = true;

    if (oss_set_format(ft, p, name) != ZEF_SUCCESS) {
        oss_close(p);
        return ZEF_EOF;
    }
    oss_set_channels(ft, p);
    oss_set_rate(ft, p);
    int arg = 0;
    if (oss_device().ioctl(p.fd, SNDCTL_DSP_SYNC, &arg) < 0) {
        oss_close(p);
        return zfi::fail(ft, -1, "Unable to sync dsp");
    }
    oss_prepare_io(ft, p);
    return ZEF_SUCCESS;
}

uint16_t oss_swap16(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }

uint32_t oss_swap32(uint32_t v)
{
    return v << 24 | (v & 0xFF00) << 8 | (v >> 8 & 0xFF00) | v >> 24;
}

size_t ossread(zef_format_t *ft, zef_sample_t *buf, size_t len) noexcept
{
    auto &p = zfi::priv<oss_priv>(ft);
    oss_device_calls const &dev = oss_device();
    auto *bytes = reinterpret_cast<unsigned char *>(buf);
    size_t const want = len << p.size_shift;
    size_t got = 0;
    while (got < want) {
        size_t const ask = p.block ? std::min(want - got, p.block) : want - got;
        ssize_t const n = dev.read(p.fd, bytes + got, ask);
        if (n < 0 && errno == EINTR)
            continue; // a signal came before any byte did
        if (n < 0) {
            zfi::fail(ft, errno, "Error reading from device");
            return 0;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    size_t const count = got >> p.size_shift;
    bool const swapped = oss_swapped(ft);
    // From the last sample to the first: each result is wider than its bytes.
    for (size_t i = count; i-- > 0;) {
        uint32_t v;
        if (p.size_shift == 0) {
            v = static_cast<uint32_t>(bytes[i] ^ 0x80) << 24;
        } else if (p.size_shift == 1) {
            uint16_t w;
            std::memcpy(&w, bytes + 2 * i, 2);
            v = static_cast<uint32_t>(swapped ? oss_swap16(w) : w) << 16;
        } else {
            std::memcpy(&v, bytes + 4 * i, 4);
            if (swapped)
                v = oss_swap32(v);
        }
        buf[i] = static_cast<zef_sample_t>(v);
    }
    return count;
}

size_t osswrite(zef_format_t *ft, zef_sample_t const *buf, size_t len) noexcept
{
    auto &p = zfi::priv<oss_priv>(ft);
    oss_device_calls const &dev = oss_device();
    bool const swapped = oss_swapped(ft);
    for (size_t done = 0; done < len;) {
        size_t const piece = std::min(len - done, p.buf_samples);
        zef_sample_t const *in = buf + done;
        // Round to nearest and saturate at the top, without counting clips.
        for (size_t i = 0; i < piece; ++i) {
            zef_sample_t const s = in[i];
            if (p.size_shift == 0) {
                p.buf[i] = s > 0x7F7FFFFF ? 255
                                          : static_cast<unsigned char>(
                                                static_cast<uint32_t>((s + 0x800000) >> 24) ^ 0x80);
            } else if (p.size_shift == 1) {
                auto w = static_cast<uint16_t>(s > 0x7FFF7FFF ? 0x7FFF : (s + 0x8000) >> 16);
                if (swapped)
                    w = oss_swap16(w);
                std::memcpy(p.buf + 2 * i, &w, 2);
            } else {
                auto v = static_cast<uint32_t>(s);
                if (swapped)
                    v = oss_swap32(v);
                std::memcpy(p.buf + 4 * i, &v, 4);
            }
        }
        size_t const nbytes = piece << p.size_shift;
        for (size_t off = 0; off < nbytes;) {
            ssize_t const n = dev.write(p.fd, p.buf + off, nbytes - off);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                zfi::fail(ft, errno, "Error writing to device");
                return 0;
            }
            off += static_cast<size_t>(n);
        }
        done += piece;
    }
    return len;
}

int ossstop(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<oss_priv>(ft);
    if (p.open)
        oss_device().close(p.fd);
    p.open = false;
    delete[] p.buf;
    p.buf = nullptr;
    return ZEF_SUCCESS;
}

// The mixer is the system's (MIXERDEV, else /dev/mixer), whichever stream
// plays.
bool oss_adjust_volume(zef_format_t *, int delta, unsigned *before, unsigned *after) noexcept
{
    return zfi::oss_adjust_pcm_volume(delta, before, after);
}

unsigned const oss_write_formats[] = {ZEF_ENCODING_SIGNED,   32, 16, 0,
                                      ZEF_ENCODING_UNSIGNED, 8,  0,  0};
char const *const oss_names[] = {"ossdsp", "oss", nullptr};
zef_format_handler_t const oss_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Open Sound System device driver for unix-like systems",
    .names = oss_names,
    .flags = ZEF_FILE_OWN_IO | ZEF_FILE_DEVICE,
    .startread = ossinit,
    .read = ossread,
    .stopread = ossstop,
    .startwrite = ossinit,
    .write = osswrite,
    .stopwrite = ossstop,
    .seek = nullptr,
    .write_formats = oss_write_formats,
    .write_rates = nullptr,
    .priv_size = sizeof(oss_priv),
    .adjust_volume = oss_adjust_volume,
};

} // namespace

zef_format_handler_t const *zfi_ossdsp_format_fn(void) { return &oss_handler; }
