// opus.cpp: Ogg Opus files, read through libopusfile and written through
// libopusenc. The libraries do all the coding, the Ogg paging, the pre-skip
// and the end trimming; this adapter feeds them from the stream, converts
// samples, carries the comments (OpusTags) and maps the compression setting
// to a bit rate. Opus always decodes at 48 kHz, so that is the only rate
// written; the front end's resampler converts any other.
#include "vorbis_comments.h"
#include "zfi.h"

#include <opus/opusenc.h>
#include <opus/opusfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

constexpr char const *module = "opus";
constexpr int opus_rate = 48000;
constexpr unsigned max_write_channels = 8; // mapping family 1 stops at 8
constexpr int read_frames = 5760;          // 120 ms, the longest Opus packet

struct opus_reader {
    zef_format_t *ft = nullptr;
    OggOpusFile *of = nullptr;
    std::vector<float> pcm; // decoded values, whole frames
    size_t start = 0, end = 0;
    int link = -1; // the link the last decoded values came from
    bool at_end = false;
    int channels = 0; // the first link's layout, which the stream keeps
    ~opus_reader()
    {
        if (of)
            op_free(of);
    }
};

struct opus_writer {
    OggOpusEnc *enc = nullptr;
    OggOpusComments *comments = nullptr;
    zef_format_t *ft = nullptr;
    std::vector<float> pcm;
    bool failed = false; // a page could not be written
    bool wrote = false;  // audio went to the encoder
    ~opus_writer()
    {
        if (enc)
            ope_encoder_destroy(enc);
        if (comments)
            ope_comments_destroy(comments);
    }
};

struct opus_priv { // zeroed and freed as bytes
    opus_reader *reader;
    opus_writer *writer;
};
static_assert(std::is_trivially_copyable_v<opus_priv>);

// ---- Reading ----------------------------------------------------------------------

int opus_read_cb(void *data, unsigned char *ptr, int nbytes) noexcept
{
    auto *ft = static_cast<zef_format_t *>(data);
    if (nbytes <= 0)
        return 0;
    size_t const got = zfi_readbuf(ft, ptr, static_cast<size_t>(nbytes));
    if (!got && ft->error_code)
        return -1;
    return static_cast<int>(got);
}

int opus_seek_cb(void *data, opus_int64 offset, int whence) noexcept
{
    auto *ft = static_cast<zef_format_t *>(data);
    if (!ft->seekable)
        return -1;
    return zfi_seeki(ft, offset, whence) ? -1 : 0;
}

opus_int64 opus_tell_cb(void *data) noexcept
{
    return static_cast<opus_int64>(zfi_tell(static_cast<zef_format_t *>(data)));
}

char const *opus_error_text(int code)
{
    switch (code) {
    case OP_EREAD:
        return "Ogg Opus read error";
    case OP_EFAULT:
        return "Ogg Opus decoder fault";
    case OP_EBADPACKET:
        return "Ogg Opus stream holds a packet that does not decode";
    case OP_EBADLINK:
        return "Ogg Opus stream link is corrupt";
    case OP_EBADTIMESTAMP:
        return "Ogg Opus stream has an invalid timestamp";
    default:
        return "Ogg Opus decoding error";
    }
}

char const *opus_open_error_text(int code)
{
    switch (code) {
    case OP_EVERSION:
        return "Input is an Ogg Opus stream of a version this reader does not know";
    case OP_EBADHEADER:
        return "Input is an Ogg Opus stream with a malformed header";
    case OP_EREAD:
        return "Ogg Opus read error";
    default:
        return "Input not an Ogg Opus audio stream";
    }
}

int opus_startread(zef_format_t *ft) noexcept
{
    auto r = std::make_unique<opus_reader>();
    r->ft = ft;
    OpusFileCallbacks const callbacks = {opus_read_cb, ft->seekable ? opus_seek_cb : nullptr,
                                         ft->seekable ? opus_tell_cb : nullptr, nullptr};
    int error = 0;
    r->of = op_open_callbacks(ft, &callbacks, nullptr, 0, &error);
    if (!r->of)
        return zfi::fail(ft, ZEF_EHDR, "%s", opus_open_error_text(error));
    OpusHead const *head = op_head(r->of, -1);
    if (!head || head->channel_count < 1)
        return zfi::fail(ft, ZEF_EHDR, "Input not an Ogg Opus audio stream");
    r->channels = head->channel_count;
    ft->error_code = 0; // seeks that opusfile tried and dropped are no failure
    ft->encoding.encoding = ZEF_ENCODING_OPUS;
    ft->signal.rate = opus_rate;
    ft->signal.channels = static_cast<unsigned>(r->channels);
    bool const ignore_length = ft->signal.length == ZEF_IGNORE_LENGTH;
    ft->signal.length = 0;
    if (ft->seekable && !ignore_length) {
        ogg_int64_t const total = op_pcm_total(r->of, -1);
        if (total > 0)
            ft->signal.length = static_cast<uint64_t>(total) * ft->signal.channels;
    }
    if (OpusTags const *tags = op_tags(r->of, -1)) {
        for (int i = 0; i < tags->comments; ++i)
            zfi::append_vorbis_comment(ft, tags->user_comments[i],
                                       static_cast<size_t>(tags->comment_lengths[i]));
        // R128 gains are Q7.8 dB towards -23 LUFS; replay gain aims at
        // -18 LUFS, 5 dB louder. The replay-gain tags say it for the reader
        // unless the file has its own.
        static char const *const r128[] = {"R128_TRACK_GAIN", "R128_ALBUM_GAIN"};
        static char const *const rg[] = {"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_ALBUM_GAIN"};
        for (int k = 0; k < 2; ++k) {
            char const *q = opus_tags_query(tags, r128[k], 0);
            if (!q || opus_tags_query(tags, rg[k], 0))
                continue;
            char *end = nullptr;
            long const v = std::strtol(q, &end, 10);
            if (end == q || *end || v < -32768 || v > 32767)
                continue;
            char text[64];
            std::snprintf(text, sizeof text, "%s=%+.2f dB", rg[k],
                          static_cast<double>(v) / 256 + 5);
            zef_append_comment(&ft->oob.comments, text);
        }
    }
    r->pcm.resize(size_t(read_frames) * size_t(r->channels));
    zfi::priv<opus_priv>(ft).reader = r.release();
    return ZEF_SUCCESS;
}

// Fills the buffer from its start with decoded values, up to its size or
// the end of the stream (or of the first link's layout).
void opus_refill(opus_reader &r)
{
    r.start = r.end = 0;
    while (r.end == 0 && !r.at_end) {
        int link = -1;
        int const got = op_read_float(r.of, r.pcm.data(), static_cast<int>(r.pcm.size()), &link);
        if (got == OP_HOLE) {
            zfi::warn(module, "Warning: hole in stream; probably harmless");
            continue;
        }
        if (got <= 0) {
            r.at_end = true;
            if (got < 0)
                zfi::fail(r.ft, ZEF_EINVAL, "%s", opus_error_text(got));
            break;
        }
        if (link != r.link) {
            // A chained file may change its layout from one link to the
            // next; the stream keeps the first's, so reading ends there.
            OpusHead const *head = op_head(r.of, link);
            if (!head || head->channel_count != r.channels) {
                zfi::warn(module,
                          "`%s': a later link of the chain has %d channels, not %d; reading "
                          "stops there",
                          r.ft->filename, head ? head->channel_count : 0, r.channels);
                r.at_end = true;
                break;
            }
            r.link = link;
        }
        r.end = static_cast<size_t>(got) * static_cast<size_t>(r.channels);
    }
}

size_t opus_read(zef_format_t *ft, zef_sample_t *buf, size_t n) noexcept
{
    opus_reader &r = *zfi::priv<opus_priv>(ft).reader;
    size_t done = 0;
    while (done < n) {
        if (r.start == r.end) {
            if (r.at_end)
                break;
            opus_refill(r);
            if (r.start == r.end)
                break;
        }
        size_t const take = std::min(n - done, r.end - r.start);
        for (size_t i = 0; i < take; ++i)
            buf[done + i] = zfi::from_f32(r.pcm[r.start + i], ft->clips);
        r.start += take;
        done += take;
    }
    return done;
}

// Seeks by decoding from the start: libopusfile's own seek restarts the
// decoder a page early and its values then differ from those of reading
// through (by half a percent of full scale a tenth of a second on), and a
// trim must give the samples reading gives.
int opus_seek(zef_format_t *ft, uint64_t offset) noexcept
{
    opus_reader *r = ft->mode == 'r' ? zfi::priv<opus_priv>(ft).reader : nullptr;
    if (!r || op_pcm_seek(r->of, 0))
        return ZEF_EOF;
    r->start = r->end = 0;
    r->at_end = false;
    size_t const channels = size_t(r->channels);
    for (uint64_t left = offset / channels; left;) {
        opus_refill(*r);
        size_t const frames = (r->end - r->start) / channels;
        if (!frames)
            return ZEF_EOF;
        size_t const take = static_cast<size_t>(std::min<uint64_t>(left, frames));
        r->start += take * channels;
        left -= take;
    }
    return ZEF_SUCCESS;
}

int opus_stopread(zef_format_t *ft) noexcept
{
    delete zfi::priv<opus_priv>(ft).reader;
    zfi::priv<opus_priv>(ft).reader = nullptr;
    return ZEF_SUCCESS;
}

// ---- Writing ----------------------------------------------------------------------

int opus_write_cb(void *data, unsigned char const *ptr, opus_int32 len) noexcept
{
    auto &w = *static_cast<opus_writer *>(data);
    if (w.failed)
        return 1;
    // libopusenc hands over whole pages; one written in part would leave a
    // file that only looks whole.
    if (zfi_writebuf(w.ft, ptr, static_cast<size_t>(len)) != static_cast<size_t>(len)) {
        if (!w.ft->error_code)
            zfi::fail(w.ft, ENOSPC, "error writing output file");
        w.failed = true;
        return 1;
    }
    return 0;
}

int opus_close_cb(void *) noexcept { return 0; }

int opus_startwrite(zef_format_t *ft) noexcept
{
    ft->encoding.encoding = ZEF_ENCODING_OPUS;
    unsigned const channels = ft->signal.channels;
    if (channels < 1 || channels > max_write_channels)
        return zfi::fail(ft, ZEF_EFMT, "Opus writing takes 1 to 8 channels, not %u", channels);
    if (ft->signal.rate != opus_rate)
        return zfi::fail(ft, ZEF_EFMT, "Opus is written at 48000 Hz only, not %g Hz",
                         ft->signal.rate);
    double const compression = ft->encoding.compression;
    opus_int32 bitrate = OPUS_AUTO;
    bool hard_cbr = false;
    if (std::isfinite(compression)) {
        double const kbps = std::fabs(compression);
        if (!(kbps >= 6 && kbps <= 512))
            return zfi::fail(ft, ZEF_EINVAL,
                             "Opus bit rate must be between 6 and 512 kbit/s (negative for CBR)");
        bitrate = static_cast<opus_int32>(std::lround(kbps * 1000));
        hard_cbr = compression < 0;
    }

    auto w = std::make_unique<opus_writer>();
    w->ft = ft;
    w->comments = ope_comments_create();
    if (!w->comments)
        return zfi::fail(ft, ZEF_ENOMEM, "out of memory");
    if (ft->oob.comments)
        for (char **c = ft->oob.comments; *c; ++c)
            if (ope_comments_add_string(w->comments, zfi::vorbis_comment_entry(*c).c_str()) !=
                OPE_OK)
                return zfi::fail(ft, ZEF_EINVAL, "Opus comment `%s' cannot be written", *c);
    OpusEncCallbacks const callbacks = {opus_write_cb, opus_close_cb};
    int error = 0;
    w->enc = ope_encoder_create_callbacks(&callbacks, w.get(), w->comments, opus_rate,
                                          static_cast<int>(channels), channels > 2 ? 1 : 0, &error);
    if (!w->enc)
        return zfi::fail(ft, ZEF_EFMT, "libopusenc cannot encode this stream: %s",
                         ope_strerror(error));
    if (ope_encoder_ctl(w->enc, OPE_SET_SERIALNO(
                                    static_cast<opus_int32>(zfi::ogg_serial_number()))) != OPE_OK ||
        (bitrate != OPUS_AUTO && ope_encoder_ctl(w->enc, OPUS_SET_BITRATE(bitrate)) != OPE_OK) ||
        (hard_cbr && ope_encoder_ctl(w->enc, OPUS_SET_VBR(0)) != OPE_OK))
        return zfi::fail(ft, ZEF_EFMT, "libopusenc refuses the encoder settings");
    zfi::priv<opus_priv>(ft).writer = w.release();
    return ZEF_SUCCESS;
}

size_t opus_write(zef_format_t *ft, zef_sample_t const *buf, size_t n) noexcept
{
    opus_writer &w = *zfi::priv<opus_priv>(ft).writer;
    unsigned const channels = ft->signal.channels;
    size_t const frames = n / channels;
    if (!frames || w.failed)
        return 0;
    constexpr size_t chunk = 4096;
    size_t done = 0;
    while (done < frames) {
        size_t const take = std::min(chunk, frames - done);
        w.pcm.resize(take * channels);
        for (size_t i = 0; i < take * channels; ++i)
            w.pcm[i] = static_cast<float>(zfi::to_f64(buf[done * channels + i]));
        if (ope_encoder_write_float(w.enc, w.pcm.data(), static_cast<int>(take)) != OPE_OK ||
            w.failed) {
            if (!ft->error_code)
                zfi::fail(ft, ZEF_EFMT, "libopusenc failed to encode");
            w.failed = true;
            return done * channels;
        }
        done += take;
        w.wrote = true;
    }
    return frames * channels;
}

int opus_stopwrite(zef_format_t *ft) noexcept
{
    std::unique_ptr<opus_writer> w(zfi::priv<opus_priv>(ft).writer);
    zfi::priv<opus_priv>(ft).writer = nullptr;
    if (w->failed)
        return ZEF_EOF; // the page write recorded why
    // Draining codes what is buffered, sets the end trimming and writes
    // the last pages.
    // libopusenc asserts in draining a stream that never began: an empty
    // one gets its headers first.
    if ((!w->wrote && ope_encoder_flush_header(w->enc) != OPE_OK) ||
        ope_encoder_drain(w->enc) != OPE_OK || w->failed) {
        if (!ft->error_code)
            zfi::fail(ft, ZEF_EFMT, "libopusenc failed to finish the stream");
        return ZEF_EOF;
    }
    return ZEF_SUCCESS;
}

char const *const opus_names[] = {"opus", nullptr};
unsigned const opus_write_formats[] = {ZEF_ENCODING_OPUS, 0, 0};
zef_rate_t const opus_write_rates[] = {opus_rate, 0};

zef_format_handler_t const opus_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Xiph.org's Opus lossy compression in Ogg",
    .names = opus_names,
    .flags = 0,
    .startread = opus_startread,
    .read = opus_read,
    .stopread = opus_stopread,
    .startwrite = opus_startwrite,
    .write = opus_write,
    .stopwrite = opus_stopwrite,
    .seek = opus_seek,
    .write_formats = opus_write_formats,
    .write_rates = opus_write_rates,
    .priv_size = sizeof(opus_priv),
};

} // namespace

zef_format_handler_t const *zfi_opus_format_fn(void) { return &opus_handler; }
