// gsm.cpp: headerless GSM 06.10 full-rate files: 33-byte frames of 160
// samples. With several channels each keeps its own codec, and a group holds
// one frame per channel in channel order.
#include "gsm_frames.h"
#include "zfi.h"

#include <algorithm>
#include <array>
#include <memory>

namespace {

constexpr unsigned gsm_max_channels = 16;
constexpr size_t frame = zfi::gsm_frame_samples;

struct gsm_stream {
    unsigned channels = 1;
    std::array<zfi::gsm_frames, gsm_max_channels> codecs;
    // One group of frames, interleaved, and the next sample in it.
    std::array<zef_sample_t, gsm_max_channels * frame> group{};
    size_t index = 0;
    size_t filled = 0; // samples of the group that are valid (reading)
};

struct gsm_priv {
    gsm_stream *stream;
};

int gsm_start(zef_format_t *ft) noexcept
{
    ft->encoding.encoding = ZEF_ENCODING_GSM;
    if (!ft->signal.rate)
        ft->signal.rate = 8000;
    if (ft->signal.channels > gsm_max_channels)
        return zfi::fail(ft, ZEF_EFMT, "gsm: channels(%u) must be in 1-16", ft->signal.channels);
    if (ft->signal.channels == 0)
        ft->signal.channels = 1;
    std::unique_ptr<gsm_stream> s(new (std::nothrow) gsm_stream);
    if (!s)
        return zfi::fail(ft, ZEF_ENOMEM, "unable to create GSM stream");
    s->channels = ft->signal.channels;
    for (unsigned j = 0; j < s->channels; ++j)
        if (s->codecs[j].start(ft, zfi::gsm_framing::plain))
            return ZEF_EOF;
    zfi::priv<gsm_priv>(ft).stream = s.release();
    return ZEF_SUCCESS;
}

// Decodes the next group of frames; false at the end of the data or at a
// group cut short (whose bytes are ignored) or a frame that does not decode.
bool gsm_read_group(zef_format_t *ft, gsm_stream &s)
{
    std::array<zef_sample_t, frame> one;
    for (unsigned j = 0; j < s.channels; ++j) {
        if (s.codecs[j].read(ft, one.data(), frame) != frame)
            return false;
        for (size_t i = 0; i < frame; ++i)
            s.group[i * s.channels + j] = one[i];
    }
    s.index = 0;
    s.filled = frame * s.channels;
    return true;
}

size_t gsm_read(zef_format_t *ft, zef_sample_t *buf, size_t len) noexcept
{
    gsm_stream &s = *zfi::priv<gsm_priv>(ft).stream;
    size_t done = 0;
    while (done < len) {
        if (s.index == s.filled && !gsm_read_group(ft, s))
            break;
        size_t const n = std::min(len - done, s.filled - s.index);
        std::copy_n(s.group.begin() + static_cast<ptrdiff_t>(s.index), n, buf + done);
        s.index += n;
        done += n;
    }
    return done;
}

int gsm_stop(zef_format_t *ft) noexcept
{
    std::unique_ptr<gsm_stream> s(zfi::priv<gsm_priv>(ft).stream);
    zfi::priv<gsm_priv>(ft).stream = nullptr;
    return ZEF_SUCCESS;
}

// Encodes the buffered group, the rest of it silence.
int gsm_flush(zef_format_t *ft, gsm_stream &s)
{
    std::fill(s.group.begin() + static_cast<ptrdiff_t>(s.index),
              s.group.begin() + static_cast<ptrdiff_t>(frame * s.channels), 0);
    std::array<zef_sample_t, frame> one;
    for (unsigned j = 0; j < s.channels; ++j) {
        for (size_t i = 0; i < frame; ++i)
            one[i] = s.group[i * s.channels + j];
        if (s.codecs[j].write(ft, one.data(), frame))
            return ZEF_EOF;
    }
    s.index = 0;
    return ZEF_SUCCESS;
}

size_t gsm_write(zef_format_t *ft, zef_sample_t const *buf, size_t len) noexcept
{
    gsm_stream &s = *zfi::priv<gsm_priv>(ft).stream;
    size_t const group = frame * s.channels;
    for (size_t i = 0; i < len; ++i) {
        // Clip here, so that a clip counts once and the frame coder sees
        // the 16-bit value it would have made.
        s.group[s.index++] = zfi::from_s16(zfi::to_s16(buf[i], ft->clips));
        if (s.index == group && gsm_flush(ft, s))
            return 0;
    }
    return len;
}

int gsm_stopwrite(zef_format_t *ft) noexcept
{
    gsm_stream *s = zfi::priv<gsm_priv>(ft).stream;
    int const rc = s && s->index ? gsm_flush(ft, *s) : ZEF_SUCCESS;
    gsm_stop(ft);
    return rc;
}

constexpr char const *gsm_names[] = {"gsm", nullptr};
constexpr unsigned gsm_write_formats[] = {ZEF_ENCODING_GSM, 0, 0};
constexpr zef_rate_t gsm_rates[] = {8000, 0};
constexpr zef_format_handler_t gsm_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "GSM 06.10 (full-rate) lossy speech compression",
    .names = gsm_names,
    .startread = gsm_start,
    .read = gsm_read,
    .stopread = gsm_stop,
    .startwrite = gsm_start,
    .write = gsm_write,
    .stopwrite = gsm_stopwrite,
    .write_formats = gsm_write_formats,
    .write_rates = gsm_rates,
    .priv_size = sizeof(gsm_priv),
};

} // namespace

zef_format_handler_t const *zfi_gsm_format_fn(void) { return &gsm_handler; }
