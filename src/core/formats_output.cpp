// formats_output.cpp: what an output stream holds. The rate, channels and
// encoding the caller asked for are settled to what the handler can write
// (its write_rates, channel flags and write_formats), with a warning for each
// change; the expected length follows the rate and channels chosen.
#include "formats_layer.h"

#include <algorithm>
#include <cmath>

namespace {

using zfi::formats_source;
using zfi::write_entry;

// With no rates of its own, a handler writes what it is given, or this.
constexpr zef_rate_t default_output_rate = 48000;

char const *handler_name(zef_format_handler_t const *h)
{
    return h->names && h->names[0] ? h->names[0] : "";
}

char const *encoding_description(unsigned e)
{
    return e < ZEF_ENCODINGS ? zef_get_encodings_info()[e].description : "";
}

bool is_lossy(unsigned encoding)
{
    return encoding < ZEF_ENCODINGS &&
           (zef_get_encodings_info()[encoding].flags & (ZEF_LOSSY_1 | ZEF_LOSSY_2));
}

unsigned precision_of(unsigned encoding, unsigned bits)
{
    return zef_precision(static_cast<zef_encoding_t>(encoding), bits);
}

bool has_size(write_entry const &e, unsigned bits)
{
    return std::find(e.sizes, e.sizes + e.count, bits) != e.sizes + e.count;
}

// The rate asked for if the handler lists it, else the next listed rate
// above it, else the largest listed.
void choose_rate(zef_format_t *ft)
{
    zef_rate_t const *rates = ft->handler.write_rates;
    zef_rate_t &rate = ft->signal.rate;
    if (!rates || rates[0] == 0) {
        if (rate == 0)
            rate = default_output_rate;
        return;
    }
    if (rate == 0) {
        rate = rates[0];
        return;
    }
    zef_rate_t above = 0, largest = 0;
    for (zef_rate_t const *r = rates; *r != 0; ++r) {
        if (*r == rate)
            return;
        if (*r > rate && (above == 0 || *r < above))
            above = *r;
        largest = std::max(largest, *r);
    }
    zef_rate_t const chosen = above != 0 ? above : largest;
    zfi::warn(formats_source, "%s can't encode at %gHz; using %gHz", handler_name(&ft->handler),
              rate, chosen);
    rate = chosen;
}

// Handlers that name their channel counts write one, two or four channels.
void choose_channels(zef_format_t *ft)
{
    unsigned const flags = ft->handler.flags;
    unsigned &ch = ft->signal.channels;
    if (!(flags & ZEF_FILE_CHANS)) {
        if (ch == 0)
            ch = 1;
        return;
    }
    bool const mono = flags & ZEF_FILE_MONO, stereo = flags & ZEF_FILE_STEREO,
               quad = flags & ZEF_FILE_QUAD;
    char const *name = handler_name(&ft->handler);
    if (ch == 1 && !mono) {
        ch = stereo ? 2 : 4;
        zfi::warn(formats_source, "%s can't encode mono; setting channels to %u", name, ch);
    } else if (ch == 2 && !stereo) {
        ch = quad ? 4 : 1;
        zfi::warn(formats_source, "%s can't encode stereo; setting channels to %u", name, ch);
    } else if (ch == 4 && !quad) {
        ch = stereo ? 2 : 1;
        zfi::warn(formats_source, "%s can't encode quad; setting channels to %u", name, ch);
    }
}

// The size for an encoding the caller named and the handler writes: the
// size asked for if listed (a warning if not), else the smallest that holds
// the target precision, else the most precise.
unsigned size_for_encoding(write_entry const &e, unsigned given, unsigned target, char const *name)
{
    unsigned best = 0, top = 0, top_prec = 0;
    bool found = false, have_top = false;
    for (size_t i = 0; i < e.count; ++i) {
        unsigned const size = e.sizes[i], p = precision_of(e.encoding, size);
        if (p >= target && (!found || size < best))
            best = size, found = true;
        if (!have_top || p > top_prec)
            top = size, top_prec = p, have_top = true;
    }
    if (given && has_size(e, given))
        return given;
    if (given)
        zfi::warn(formats_source, "%s can't encode %s to %u-bit", name,
                  encoding_description(e.encoding), given);
    return found ? best : top;
}

// The first encoding listed with the size the caller named (0 if none).
unsigned encoding_with_size(std::vector<write_entry> const &list, unsigned bits)
{
    for (auto const &e : list)
        if (has_size(e, bits))
            return e.encoding;
    return ZEF_ENCODING_UNKNOWN;
}

// The smallest lossless size that holds the target precision.
bool smallest_lossless(std::vector<write_entry> const &list, unsigned target, unsigned &enc,
                       unsigned &bits)
{
    bool found = false;
    for (auto const &e : list) {
        if (is_lossy(e.encoding))
            continue;
        for (size_t i = 0; i < e.count; ++i) {
            unsigned const size = e.sizes[i];
            if (precision_of(e.encoding, size) >= target && (!found || size < bits))
                enc = e.encoding, bits = size, found = true;
        }
    }
    return found;
}

// Anything the handler writes, sizeless encodings included through their
// closing 0: the smallest that holds the target precision, else the most
// precise. Never an invalid pair; nothing changes if the list has none.
void any_encoding(std::vector<write_entry> const &list, unsigned target, unsigned &enc,
                  unsigned &bits)
{
    bool found = false;
    unsigned best_enc = 0, best_size = 0, fallback_enc = 0, fallback_size = 0;
    unsigned fallback_prec = 0;
    for (auto const &e : list) {
        for (size_t i = 0; i <= e.count; ++i) {
            unsigned const size = i < e.count ? e.sizes[i] : 0;
            unsigned const p = precision_of(e.encoding, size);
            if (p && p >= target && (!found || size < best_size))
                best_enc = e.encoding, best_size = size, found = true;
            else if (p > fallback_prec)
                fallback_enc = e.encoding, fallback_size = size, fallback_prec = p;
        }
    }
    if (found)
        enc = best_enc, bits = best_size;
    else if (fallback_prec)
        enc = fallback_enc, bits = fallback_size;
}

// The encoding asked for when the handler writes it, then one with the size
// asked for, then the smallest lossless one that holds the precision, then
// anything.
void choose_encoding(zef_format_t *ft)
{
    if (!ft->handler.write_formats)
        return;
    std::vector<write_entry> const list = zfi::parse_write_formats(ft->handler.write_formats);
    char const *name = handler_name(&ft->handler);
    unsigned enc = ft->encoding.encoding;
    unsigned bits = ft->encoding.bits_per_sample;
    unsigned const target = ft->signal.precision;
    bool chosen = false;

    if (enc != ZEF_ENCODING_UNKNOWN) {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](write_entry const &e) { return e.encoding == enc; });
        if (it != list.end()) {
            bits = size_for_encoding(*it, bits, target, name);
            chosen = true;
        } else {
            zfi::warn(formats_source, "%s can't encode %s", name, encoding_description(enc));
            enc = ZEF_ENCODING_UNKNOWN;
        }
    }
    if (!chosen && bits) {
        enc = encoding_with_size(list, bits);
        chosen = enc != ZEF_ENCODING_UNKNOWN;
        if (!chosen) {
            zfi::warn(formats_source, "%s can't encode to %u-bit", name, bits);
            bits = 0;
        }
    }
    if (!chosen && !smallest_lossless(list, target, enc, bits))
        any_encoding(list, target, enc, bits);
    ft->encoding.encoding = static_cast<zef_encoding_t>(enc);
    ft->encoding.bits_per_sample = bits;
    ft->signal.precision = precision_of(enc, bits);
}

// The length the caller expects, in samples of the signal it gave, becomes
// the same duration in the rate and channels chosen.
void rescale_length(zef_format_t *ft, zef_signalinfo_t const *given)
{
    uint64_t &length = ft->signal.length;
    if (given->rate == 0 || given->channels == 0 || length == 0 || length >= ZEF_IGNORE_LENGTH)
        return;
    double const l = std::floor(static_cast<double>(length) * ft->signal.rate / given->rate *
                                    ft->signal.channels / given->channels +
                                0.5);
    length = l >= 0 && l < 1.8e19 ? static_cast<uint64_t>(l) : 0;
}

} // namespace

std::vector<write_entry> zfi::parse_write_formats(unsigned const *list)
{
    std::vector<write_entry> out;
    for (size_t i = 0; list && list[i];) {
        write_entry e{list[i++], nullptr, 0};
        e.sizes = list + i;
        while (list[i])
            ++i;
        e.count = static_cast<size_t>(list + i - e.sizes);
        ++i;
        out.push_back(e);
    }
    return out;
}

void zfi::choose_output(zef_format_t *ft, zef_signalinfo_t const *given)
{
    choose_rate(ft);
    choose_channels(ft);
    choose_encoding(ft);
    rescale_length(ft, given);
}

bool zef_format_supports_encoding(char const *path, char const *filetype,
                                  zef_encodinginfo_t const *encoding)
{
    if ((!path && !filetype) || !encoding)
        return false;
    char const *type = filetype ? filetype : zfi_find_file_extension(path);
    if (!type)
        return false;
    zef_format_handler_t const *h = zef_find_format(type, filetype == nullptr);
    if (!h || !h->write_formats)
        return false;
    for (auto const &e : zfi::parse_write_formats(h->write_formats)) {
        if (e.encoding != static_cast<unsigned>(encoding->encoding))
            continue;
        if (e.count == 0)
            return encoding->bits_per_sample == 0;
        return has_size(e, encoding->bits_per_sample);
    }
    return false;
}
