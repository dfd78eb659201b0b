// device.cpp: the default audio device: which device handler, and which
// device name, the player plays to and the recorder records from.
#include "frontend.h"

#include <cstdlib>
#include <memory>

namespace zfe {

namespace {

char const *const device_types[] = {"sunau", "oss",       "ossdsp",     "alsa",     "ao",
                                    "sndio", "coreaudio", "pulseaudio", "waveaudio"};

bool is_device_type(char const *type)
{
    for (char const *t : device_types)
        if (!std::strcmp(t, type))
            return true;
    return false;
}

// Whether the driver's default device can be opened for writing.
bool try_device(char const *type)
{
    zef_format_handler_t const *h = zef_find_format(type, false);
    if (!h)
        return false;
    zfi::debug("zef", "Looking for a default device: trying format `%s'", type);
    if (!h->startwrite)
        return false; // a device that cannot be written is no default
    zef_format_t ft{};
    std::string name = device_name(type);
    ft.filename = name.data();
    ft.filetype = const_cast<char *>(type);
    ft.mode = 'w';
    ft.handler = *h;
    zef_init_encodinginfo(&ft.encoding);
    std::unique_ptr<char[]> priv(new char[h->priv_size ? h->priv_size : 1]());
    ft.priv = priv.get();
    bool const ok = h->startwrite(&ft) == ZEF_SUCCESS;
    if (ok && h->stopwrite)
        h->stopwrite(&ft);
    return ok;
}

} // namespace

char const *device_name(char const *type)
{
    if (!type || !is_device_type(type))
        return nullptr;
    char const *dev = std::getenv("AUDIODEV");
    return dev ? dev : "default";
}

char const *set_default_device(file_entry &entry)
{
    if (!entry.has_filetype) {
        char const *chosen = std::getenv("AUDIODRIVER");
        if (!chosen) {
            static char const *const probe_order[] = {
                "coreaudio", "pulseaudio", "alsa", "waveaudio", "sndio", "oss", "sunau"};
            for (char const *t : probe_order)
                if (!chosen && try_device(t))
                    chosen = t;
            if (!chosen && !files.empty() && try_device("ao"))
                chosen = "ao";
        }
        if (!chosen) {
            zfi::fail("zef", "Sorry, there is no default audio device configured");
            exit_program(1);
        }
        entry.has_filetype = true;
        entry.filetype = chosen;
    }
    return device_name(entry.filetype.c_str());
}

} // namespace zfe
