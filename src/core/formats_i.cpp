// Helpers the format layer offers reading handlers: the check of what a
// header says against what the caller asked for, and device defaults.
#include "zfi.h"

#include <cerrno>

namespace {

constexpr char const formats_i_source[] = "formats_i";

// A value the caller gave wins over the header's, with a warning; the
// header's sample size always wins.
void read_params_take(zef_format_t *ft, unsigned channels, zef_rate_t rate, zef_encoding_t encoding,
                      unsigned bits_per_sample)
{
    if (channels && ft->signal.channels && channels != ft->signal.channels)
        zfi::warn(formats_i_source, "`%s': overriding number of channels", ft->filename);
    else
        ft->signal.channels = channels;
    if (rate != 0 && ft->signal.rate != 0 && rate != ft->signal.rate)
        zfi::warn(formats_i_source, "`%s': overriding sample rate", ft->filename);
    else
        ft->signal.rate = rate;
    if (encoding && ft->encoding.encoding && encoding != ft->encoding.encoding)
        zfi::warn(formats_i_source, "`%s': overriding encoding type", ft->filename);
    else
        ft->encoding.encoding = encoding;
    if (bits_per_sample && ft->encoding.bits_per_sample &&
        bits_per_sample != ft->encoding.bits_per_sample)
        zfi::warn(formats_i_source, "`%s': overriding encoding size", ft->filename);
    ft->encoding.bits_per_sample = bits_per_sample;
}

// The number of samples the data after the header holds: the length when
// the header gives none, a warning when it gives another.
void read_params_length(zef_format_t *ft, unsigned bits_per_sample, uint64_t num_samples)
{
    uint64_t const file_length = zfi_filelength(ft);
    if (!file_length)
        return;
    uint64_t const data = file_length > ft->data_start ? file_length - ft->data_start : 0;
    uint64_t const computed =
        data > UINT64_MAX / 8 ? data / bits_per_sample * 8 : data * 8 / bits_per_sample;
    if (ft->signal.length == 0)
        ft->signal.length = computed;
    else if (num_samples != computed)
        zfi::warn(formats_i_source,
                  "`%s': file header gives the total number of samples as %llu but file "
                  "length indicates the number is in fact %llu",
                  ft->filename, static_cast<unsigned long long>(num_samples),
                  static_cast<unsigned long long>(computed));
}

} // namespace

int zfi_check_read_params(zef_format_t *ft, unsigned channels, zef_rate_t rate,
                          zef_encoding_t encoding, unsigned bits_per_sample, uint64_t num_samples,
                          bool check_length)
{
    ft->signal.length = ft->signal.length == ZEF_IGNORE_LENGTH ? 0 : num_samples;
    if (ft->seekable)
        ft->data_start = zfi_tell(ft);
    read_params_take(ft, channels, rate, encoding, bits_per_sample);
    if (check_length && bits_per_sample)
        read_params_length(ft, bits_per_sample, num_samples);

    // Headers are untrusted: a rate must be a positive finite number and a
    // channel count must fit the 16 bits every format and effect assumes.
    zef_rate_t const r = ft->signal.rate;
    if (r != 0 && !(std::isfinite(r) && r > 0))
        return zfi::fail(ft, ZEF_EHDR, "invalid sample rate %g", r);
    if (ft->signal.channels > 65535)
        return zfi::fail(ft, ZEF_EHDR, "too many channels (%u; at most 65535)",
                         ft->signal.channels);
    if (!zef_precision(encoding, bits_per_sample))
        return zfi::fail(ft, EINVAL, "invalid format for this file type");
    return ZEF_SUCCESS;
}

void zfi_set_signal_defaults(zef_format_t *ft)
{
    if (ft->signal.rate == 0)
        ft->signal.rate = 48000;
    if (ft->signal.precision == 0)
        ft->signal.precision = 16;
    if (ft->signal.channels == 0)
        ft->signal.channels = 2;
    if (ft->encoding.bits_per_sample == 0)
        ft->encoding.bits_per_sample = ft->signal.precision;
    if (ft->encoding.encoding == ZEF_ENCODING_UNKNOWN)
        ft->encoding.encoding = ZEF_ENCODING_SIGNED;
}
