// vorbis.cpp: Ogg Vorbis files, read through libvorbisfile and written
// through libvorbis's analysis and VBR set-up and libogg's pages. The
// libraries do all the coding; this adapter feeds them from the stream,
// converts samples, carries the comments and maps the compression setting
// to a Vorbis quality.
#include "vorbis_comments.h"
#include "zfi.h"

#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

constexpr char const *module = "vorbis";
constexpr size_t read_buffer_bytes = 4096;
constexpr unsigned max_channels = 255; // what libvorbis codes without overreading

// Owned by the handler's private data from the end of vorbis_startread until vorbis_stopread. The
// values pcm[start, end) are decoded but not yet delivered; start == end means that a refill is
// due.
struct vorbis_reader {
    zef_format_t *ft = nullptr;
    OggVorbis_File vf{};
    // Set only once ov_open_callbacks has succeeded, so that the destructor never clears a decoder
    // that did not open.
    bool open = false;
    std::vector<int16_t> pcm; // decoded 16-bit values, whole frames
    size_t start = 0, end = 0;
    // Starts at -1, which matches no link number, so the first decoded values go through the
    // layout check too.
    int bitstream = -1; // the logical stream the last decoded values came from
    bool at_end = false;
    int channels = 0; // the first link's layout, which the stream keeps
    long rate = 0;
    ~vorbis_reader()
    {
        if (open)
            ov_clear(&vf);
    }
};

// Each have_ flag is set right after its object is initialised, so an early return from
// vorbis_startwrite releases exactly what was set up by then.
struct vorbis_writer {
    ogg_stream_state os{};
    vorbis_info vi{};
    vorbis_dsp_state vd{};
    vorbis_block vb{};
    bool have_os = false, have_vi = false, have_vd = false, have_vb = false;
    bool eos = false;    // the end-of-stream page is written
    bool failed = false; // a page could not be written
    ~vorbis_writer()
    {
        // The order matters: the block is cleared before the DSP state it was made from, and the
        // vorbis_info goes last because vorbis_dsp_clear still looks into it.
        if (have_os)
            ogg_stream_clear(&os);
        if (have_vb)
            vorbis_block_clear(&vb);
        if (have_vd)
            vorbis_dsp_clear(&vd);
        if (have_vi)
            vorbis_info_clear(&vi);
    }
};

struct vorbis_priv { // zeroed and freed as bytes
    // Raw pointers, since no destructor runs on these bytes; the start functions allocate the
    // objects and the stop functions delete them.
    vorbis_reader *reader;
    vorbis_writer *writer;
};
static_assert(std::is_trivially_copyable_v<vorbis_priv>);

// ---- Reading ----------------------------------------------------------------------

size_t vorbis_read_cb(void *ptr, size_t size, size_t count, void *data) noexcept
{
    // Guards the division below, which turns bytes into whole items as fread would count them.
    if (!size)
        return 0;
    return zfi_readbuf(static_cast<zef_format_t *>(data), ptr, size * count) / size;
}

int vorbis_seek_cb(void *data, ogg_int64_t offset, int whence) noexcept
{
    auto *ft = static_cast<zef_format_t *>(data);
    // A failing seek tells vorbisfile to treat the source as a plain stream and decode it front to
    // back.
    if (!ft->seekable)
        return -1;
    return zfi_seeki(ft, offset, whence) ? -1 : 0;
}

long vorbis_tell_cb(void *data) noexcept
{
    return static_cast<long>(zfi_tell(static_cast<zef_format_t *>(data)));
}

// The close callback is null, so ov_clear leaves the stream open; it belongs to the format handle,
// not to the decoder.
ov_callbacks const vorbis_callbacks = {vorbis_read_cb, vorbis_seek_cb, nullptr, vorbis_tell_cb};

char const *vorbis_error_text(long code)
{
    switch (code) {
    case OV_EREAD:
        return "Ogg Vorbis read error";
    case OV_EFAULT:
        return "Ogg Vorbis decoder fault";
    case OV_EBADLINK:
        return "Ogg Vorbis stream link is corrupt";
    case OV_EINVAL:
        return "Ogg Vorbis stream is invalid";
    default:
        return "Ogg Vorbis decoding error";
    }
}

// The reader stays in a unique_ptr until every check has passed, so each failing return also
// closes the decoder if it was opened.
int vorbis_startread(zef_format_t *ft) noexcept
{
    auto r = std::make_unique<vorbis_reader>();
    r->ft = ft;
    if (ov_open_callbacks(ft, &r->vf, nullptr, 0, vorbis_callbacks) < 0)
        return zfi::fail(ft, ZEF_EHDR, "Input not an Ogg Vorbis audio stream");
    r->open = true;
    vorbis_info const *vi = ov_info(&r->vf, -1);
    vorbis_comment const *vc = ov_comment(&r->vf, -1);
    // Later code divides by the channel count, so a count below one must be turned away here.
    if (!vi || vi->channels < 1 || vi->rate < 1)
        return zfi::fail(ft, ZEF_EHDR, "Input not an Ogg Vorbis audio stream");
    r->channels = vi->channels;
    r->rate = vi->rate;
    ft->error_code = 0; // seeks that vorbisfile tried and dropped are no failure
    ft->encoding.encoding = ZEF_ENCODING_VORBIS;
    ft->signal.rate = static_cast<double>(vi->rate);
    ft->signal.channels = static_cast<unsigned>(vi->channels);
    // Must be read before the next statement overwrites the length. A caller that asked to ignore
    // the length gets 0, as does an input that cannot seek.
    bool const ignore_length = ft->signal.length == ZEF_IGNORE_LENGTH;
    ft->signal.length = 0;
    if (ft->seekable && !ignore_length) {
        ogg_int64_t const total = ov_pcm_total(&r->vf, -1);
        // The total counts frames over all links, while the signal length counts single samples:
        // 44100 stereo frames give 88200. A negative total is an error code and leaves the length
        // at 0.
        if (total > 0)
            ft->signal.length = static_cast<uint64_t>(total) * ft->signal.channels;
    }
    if (vc)
        for (int i = 0; i < vc->comments; ++i)
            zfi::append_vorbis_comment(ft, vc->user_comments[i],
                                       static_cast<size_t>(vc->comment_lengths[i]));
    // Rounds the buffer down to whole frames. With 6 channels a frame is 12 bytes, 4096 % 12 is 4,
    // and so the buffer gets 4092 / 2 = 2046 values.
    size_t const frame_bytes = 2 * size_t(vi->channels);
    r->pcm.resize((read_buffer_bytes - read_buffer_bytes % frame_bytes) / 2);
    zfi::priv<vorbis_priv>(ft).reader = r.release();
    return ZEF_SUCCESS;
}

// Fills the buffer from its start with decoded values, up to its size or
// the end of the stream (or of the first link's layout).
void vorbis_refill(vorbis_reader &r)
{
    // ov_read is asked for signed 16-bit values in the machine's own byte order, so the bytes it
    // stores can be used directly as int16_t.
    constexpr int big_endian = std::endian::native == std::endian::big;
    r.start = r.end = 0;
    // One ov_read call often returns less than was asked for, so the loop goes on until the buffer
    // is full or the data ends.
    while (r.end < r.pcm.size() && !r.at_end) {
        int section = r.bitstream;
        long const got =
            ov_read(&r.vf, reinterpret_cast<char *>(r.pcm.data() + r.end),
                    static_cast<int>((r.pcm.size() - r.end) * 2), big_endian, 2, 1, &section);
        // A hole is a gap in the data, not the end; the next call goes on after it.
        if (got == OV_HOLE) {
            zfi::warn(module, "Warning: hole in stream; probably harmless");
            continue;
        }
        // Zero is the normal end and a negative code is a failure. Either way, values already
        // gathered in this refill stay in the buffer and are still delivered.
        if (got <= 0) {
            r.at_end = true;
            if (got < 0)
                zfi::fail(r.ft, ZEF_EINVAL, "%s", vorbis_error_text(got));
            break;
        }
        if (section != r.bitstream) {
            // A chained file may change its layout from one link to the
            // next; the stream keeps the first's, so reading ends there.
            vorbis_info const *vi = ov_info(&r.vf, -1);
            if (!vi || vi->channels != r.channels || vi->rate != r.rate) {
                zfi::warn(module,
                          "`%s': a later link of the chain has %d channels at %ld Hz, not %d at "
                          "%ld Hz; reading stops there",
                          r.ft->filename, vi ? vi->channels : 0, vi ? vi->rate : 0L, r.channels,
                          r.rate);
                // r.end has not moved yet, so the values just decoded from the differing link are
                // dropped, while those before them still go out.
                r.at_end = true;
                break;
            }
            r.bitstream = section;
        }
        r.end += static_cast<size_t>(got) / 2;
    }
}

// Returns fewer than n values only when decoding has ended or failed; until then it refills as
// often as needed.
size_t vorbis_read(zef_format_t *ft, zef_sample_t *buf, size_t n) noexcept
{
    vorbis_reader &r = *zfi::priv<vorbis_priv>(ft).reader;
    size_t done = 0;
    while (done < n) {
        if (r.start == r.end) {
            if (r.at_end)
                break;
            vorbis_refill(r);
            if (r.start == r.end)
                break;
        }
        size_t const take = std::min(n - done, r.end - r.start);
        for (size_t i = 0; i < take; ++i)
            buf[done + i] = zfi::from_s16(r.pcm[r.start + i]);
        r.start += take;
        done += take;
    }
    return done;
}

// The offset counts samples over all channels and vorbisfile wants frames: in stereo, 88200
// becomes frame 44100. A handle opened for writing has no reader, and the seek fails.
int vorbis_seek(zef_format_t *ft, uint64_t offset) noexcept
{
    vorbis_reader *r = ft->mode == 'r' ? zfi::priv<vorbis_priv>(ft).reader : nullptr;
    if (!r || offset / ft->signal.channels > uint64_t{INT64_MAX} ||
        ov_pcm_seek(&r->vf, static_cast<ogg_int64_t>(offset / ft->signal.channels)))
        return ZEF_EOF;
    // What was decoded before the seek is not what follows the target.
    r->start = r->end = 0;
    // Without this, a seek back after the end had been reached would deliver nothing.
    r->at_end = false;
    return ZEF_SUCCESS;
}

int vorbis_stopread(zef_format_t *ft) noexcept
{
    delete zfi::priv<vorbis_priv>(ft).reader;
    zfi::priv<vorbis_priv>(ft).reader = nullptr;
    return ZEF_SUCCESS;
}

// ---- Writing ----------------------------------------------------------------------

// Passes the blocks that analysis has ready through the bitrate manager
// into pages and writes every full page; false when a page could not be
// written whole.
bool vorbis_drain(zef_format_t *ft, vorbis_writer &w)
{
    ogg_packet op;
    ogg_page og;
    // Analysis gets no packet of its own because the bitrate manager hands the packets out. Both
    // inner loops must run dry before the next block is taken.
    while (vorbis_analysis_blockout(&w.vd, &w.vb) == 1) {
        vorbis_analysis(&w.vb, nullptr);
        vorbis_bitrate_addblock(&w.vb);
        while (vorbis_bitrate_flushpacket(&w.vd, &op)) {
            ogg_stream_packetin(&w.os, &op);
            // ogg_stream_pageout yields a page only when enough data has gathered or the stream's
            // last packet is in; the rest waits in the stream state for a later call.
            while (!w.eos && ogg_stream_pageout(&w.os, &og)) {
                if (!zfi::ogg_write_page(ft, og.header, size_t(og.header_len), og.body,
                                         size_t(og.body_len))) {
                    // Sticky: later calls to vorbis_write return 0, and vorbis_stopwrite reports
                    // failure without trying to write more pages.
                    w.failed = true;
                    return false;
                }
                w.eos = ogg_page_eos(&og) != 0;
            }
        }
    }
    return true;
}

int vorbis_startwrite(zef_format_t *ft) noexcept
{
    ft->encoding.encoding = ZEF_ENCODING_VORBIS;
    auto w = std::make_unique<vorbis_writer>();
    vorbis_info_init(&w->vi);
    w->have_vi = true;

    double const compression = ft->encoding.compression;
    // Used when the compression setting is not a finite number, that is, as if 3 had been given.
    float quality = 0.3f;
    if (std::isfinite(compression)) {
        if (!(compression >= -1 && compression <= 10))
            return zfi::fail(ft, ZEF_EINVAL,
                             "Vorbis compression quality nust be between -1 and 10");
        // Maps the range -1 to 10 onto libvorbis's -0.1 to 1.0; a setting of 5 gives 0.5.
        quality = static_cast<float>(compression / 10);
    }
    unsigned const channels = ft->signal.channels;
    // Rounds to whole Hz, so 44099.6 becomes 44100. The negated range test below also refuses a
    // NaN rate, and its upper bound keeps the value within a 32-bit long.
    double const rate = std::floor(ft->signal.rate + 0.5);
    // libvorbis reads past its tables for channel counts it cannot code.
    if (channels < 1 || channels > max_channels || !(rate >= 1 && rate <= 2147483647.0) ||
        vorbis_encode_init_vbr(&w->vi, static_cast<long>(channels), static_cast<long>(rate),
                               quality))
        return zfi::fail(ft, ZEF_EFMT, "libVorbis cannot encode this sample-rate or # of channels");
    vorbis_analysis_init(&w->vd, &w->vi);
    w->have_vd = true;
    vorbis_block_init(&w->vd, &w->vb);
    w->have_vb = true;
    ogg_stream_init(&w->os, zfi::ogg_serial_number());
    w->have_os = true;

    vorbis_comment vc;
    vorbis_comment_init(&vc);
    if (ft->oob.comments)
        for (char **c = ft->oob.comments; *c; ++c)
            vorbis_comment_add(&vc, zfi::vorbis_comment_entry(*c).c_str());
    ogg_packet header, header_comments, header_codebooks;
    vorbis_analysis_headerout(&w->vd, &vc, &header, &header_comments, &header_codebooks);
    // A decoder needs the three headers in this order, ahead of any audio packet.
    ogg_stream_packetin(&w->os, &header);
    ogg_stream_packetin(&w->os, &header_comments);
    ogg_stream_packetin(&w->os, &header_codebooks);
    vorbis_comment_clear(&vc);
    ogg_page og;
    // Flushing forces out pages that are not full, so the first audio packet starts on a page of
    // its own, as Vorbis in Ogg requires.
    while (ogg_stream_flush(&w->os, &og))
        if (!zfi::ogg_write_page(ft, og.header, size_t(og.header_len), og.body,
                                 size_t(og.body_len)))
            return zfi::fail(ft, ZEF_EHDR, "Error writing header for Ogg Vorbis audio stream");
    zfi::priv<vorbis_priv>(ft).writer = w.release();
    return ZEF_SUCCESS;
}

size_t vorbis_write(zef_format_t *ft, zef_sample_t const *buf, size_t n) noexcept
{
    vorbis_writer &w = *zfi::priv<vorbis_priv>(ft).writer;
    unsigned const channels = ft->signal.channels;
    // A trailing part of a frame is not taken: 5 values in stereo make 2 frames, and 4 is
    // returned.
    size_t const frames = n / channels;
    if (!frames || w.failed) // no frames at all would end the stream
        return 0;
    // The encoder's buffer has one array per channel, so the interleaved samples are split up and
    // scaled to the range -1.0 to 1.0.
    float **out = vorbis_analysis_buffer(&w.vd, static_cast<int>(frames));
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c)
            out[c][i] = static_cast<float>(buf[i * channels + c] * (1.0 / 2147483648.0));
    vorbis_analysis_wrote(&w.vd, static_cast<int>(frames));
    return vorbis_drain(ft, w) ? frames * channels : 0;
}

int vorbis_stopwrite(zef_format_t *ft) noexcept
{
    // Takes ownership first, so the encoder state is released on each return path.
    std::unique_ptr<vorbis_writer> w(zfi::priv<vorbis_priv>(ft).writer);
    zfi::priv<vorbis_priv>(ft).writer = nullptr;
    if (w->failed)
        return ZEF_EOF;               // the page write recorded why
    vorbis_analysis_wrote(&w->vd, 0); // the end of the stream: the last pages follow
    return vorbis_drain(ft, *w) ? ZEF_SUCCESS : ZEF_EOF;
}

char const *const vorbis_names[] = {"vorbis", "ogg", nullptr};
unsigned const vorbis_write_formats[] = {ZEF_ENCODING_VORBIS, 0, 0};

// priv_size covers just the two pointers; the reader or writer behind them is allocated when a
// file is started.
zef_format_handler_t const vorbis_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Xiph.org's ogg-vorbis lossy compression",
    .names = vorbis_names,
    .flags = 0,
    .startread = vorbis_startread,
    .read = vorbis_read,
    .stopread = vorbis_stopread,
    .startwrite = vorbis_startwrite,
    .write = vorbis_write,
    .stopwrite = vorbis_stopwrite,
    .seek = vorbis_seek,
    .write_formats = vorbis_write_formats,
    .priv_size = sizeof(vorbis_priv),
};

} // namespace

zef_format_handler_t const *zfi_vorbis_format_fn(void) { return &vorbis_handler; }
