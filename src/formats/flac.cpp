// flac.cpp: FLAC streams through libFLAC's stream decoder and encoder. libFLAC
// does all the coding; this adapter feeds it from the stream, turns its
// right-justified integers into full-scale samples and back, carries the
// Vorbis comments, writes a seek table when the length is known, and seeks
// to a sample with libFLAC's absolute seek.
#include "vorbis_comments.h"
#include "zfi.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// Bridges a caller that asks for a number of samples and a library that delivers whole blocks
// through callbacks. When reading, flac_read posts a request in flac_reader and steps the decoder;
// flac_write_cb fills the request during that step and parks any surplus for the next call. A seek
// is only noted, and the next read carries it out. When writing, flac_startwrite settles all
// encoder settings before initialising it, flac_write narrows samples and passes them on, and
// flac_stopwrite finishes the stream. The start functions hand the reader or writer to flac_priv
// as a raw pointer, and the stop functions take it back.
constexpr char const *module = "flac";
constexpr unsigned max_compression = 8;

struct decoder_deleter {
    void operator()(FLAC__StreamDecoder *d) const { FLAC__stream_decoder_delete(d); }
};
struct encoder_deleter {
    void operator()(FLAC__StreamEncoder *e) const { FLAC__stream_encoder_delete(e); }
};
struct metadata_deleter {
    void operator()(FLAC__StreamMetadata *m) const { FLAC__metadata_object_delete(m); }
};
using metadata_ptr = std::unique_ptr<FLAC__StreamMetadata, metadata_deleter>;

// Passed to libFLAC as the callbacks' client data, so its address must stay the same while the
// decoder lives. Being on the heap, it does not move when ownership passes to flac_priv.
struct flac_reader {
    zef_format_t *ft = nullptr;
    std::unique_ptr<FLAC__StreamDecoder, decoder_deleter> decoder;
    bool have_info = false;
    unsigned bits = 0, channels = 0, sample_rate = 0;
    uint64_t total_frames = 0; // per channel; 0 = unknown
    // The request the write callback fills: where, and how many samples
    // are still wanted. A frame's samples beyond it wait in leftover.
    zef_sample_t *request = nullptr;
    // Counts samples over all channels, unlike total_frames and next_frame, which count per
    // channel.
    size_t wanted = 0;
    std::vector<zef_sample_t> leftover;
    size_t leftover_pos = 0;
    bool delivered = false; // the last decoding step gave samples
    bool at_end = false;
    bool seek_pending = false;
    uint64_t seek_target = 0; // samples over all channels
    uint64_t next_frame = 0;  // the sample (per channel) after the last delivered
};

struct flac_writer {
    std::unique_ptr<FLAC__StreamEncoder, encoder_deleter> encoder;
    unsigned bits = 0;
    std::vector<FLAC__int32> convert;
    metadata_ptr seek_table, comments; // alive until the encoder is finished
};

// One pointer is set, depending on whether the file is read or written; flac_seek relies on the
// reader being null when there is none.
struct flac_priv { // zeroed and freed as bytes
    flac_reader *reader;
    flac_writer *writer;
};
static_assert(std::is_trivially_copyable_v<flac_priv>);

// ---- Reading ----------------------------------------------------------------------

FLAC__StreamDecoderReadStatus flac_read_cb(FLAC__StreamDecoder const *, FLAC__byte buffer[],
                                           size_t *bytes, void *data) noexcept
{
    zef_format_t *ft = static_cast<flac_reader *>(data)->ft;
    // A request for no bytes would otherwise look like the end of the stream below, since both
    // give a count of zero.
    if (!*bytes)
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    *bytes = zfi_readbuf(ft, buffer, *bytes);
    // Tested before the count, so that a failing input is reported as an abort and not taken for a
    // normal end.
    if (zfi_error(ft))
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    return *bytes ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE
                  : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

FLAC__StreamDecoderSeekStatus flac_seek_cb(FLAC__StreamDecoder const *, FLAC__uint64 offset,
                                           void *data) noexcept
{
    zef_format_t *ft = static_cast<flac_reader *>(data)->ft;
    // libFLAC's offsets are unsigned while the stream takes signed ones, so a value that would
    // turn negative in the cast is refused first.
    if (offset > INT64_MAX || zfi_seeki(ft, static_cast<int64_t>(offset), SEEK_SET))
        return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus flac_tell_cb(FLAC__StreamDecoder const *, FLAC__uint64 *offset,
                                           void *data) noexcept
{
    *offset = zfi_tell(static_cast<flac_reader *>(data)->ft);
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus flac_length_cb(FLAC__StreamDecoder const *, FLAC__uint64 *length,
                                               void *data) noexcept
{
    *length = zfi_filelength(static_cast<flac_reader *>(data)->ft);
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool flac_eof_cb(FLAC__StreamDecoder const *, void *data) noexcept
{
    return zfi_eof(static_cast<flac_reader *>(data)->ft) != 0;
}

// Frames [from, to) of a decoded block, interleaved and shifted to full
// scale.
void flac_interleave(FLAC__int32 const *const buffer[], unsigned channels, unsigned shift,
                     size_t from, size_t to, zef_sample_t *out)
{
    // The shift is done unsigned because left-shifting a negative signed value is not defined in
    // older C++ standards. With 16-bit audio the shift is 16, so -1 becomes 0xFFFF0000, which is
    // -65536 at full scale.
    auto const full = [shift](FLAC__int32 v) {
        return static_cast<zef_sample_t>(static_cast<uint32_t>(v) << shift);
    };
    // Stereo gives the same result as the general loop below, without an inner loop over channels.
    if (channels == 2) {
        FLAC__int32 const *left = buffer[0], *right = buffer[1];
        for (size_t i = from; i < to; ++i, out += 2) {
            out[0] = full(left[i]);
            out[1] = full(right[i]);
        }
        return;
    }
    for (size_t i = from; i < to; ++i)
        for (unsigned c = 0; c < channels; ++c)
            *out++ = full(buffer[c][i]);
}

// Delivers a decoded frame: as much as the request wants, interleaved and
// shifted to full scale, the rest kept for the next read.
FLAC__StreamDecoderWriteStatus flac_write_cb(FLAC__StreamDecoder const *, FLAC__Frame const *frame,
                                             FLAC__int32 const *const buffer[], void *data) noexcept
{
    auto &r = *static_cast<flac_reader *>(data);
    FLAC__FrameHeader const &h = frame->header;
    // The shift and the interleaving, like the signal given to the caller, rest on the stream
    // information. A frame that departs from it cannot be delivered correctly, so decoding stops.
    if (h.bits_per_sample != r.bits || h.channels != r.channels || h.sample_rate != r.sample_rate) {
        zfi::fail(r.ft, ZEF_EINVAL, "FLAC ERROR: parameters differ between frame and header");
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // The request is set only while flac_read runs, so a frame arriving at another time has
    // nowhere to go.
    if (!r.request) {
        zfi::warn(module, "FLAC ERROR: entered write callback without a buffer (ZeF bug)");
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    unsigned const shift = 32 - r.bits;
    unsigned const channels = r.channels;
    size_t const total = size_t{h.blocksize} * channels;
    size_t const direct = std::min(total, r.wanted);
    // Whole frames go straight to the request; a frame split by its end
    // and the frames after it wait in leftover.
    size_t const whole = direct / channels;
    flac_interleave(buffer, channels, shift, 0, whole, r.request);
    // With 2 channels, a block of 4 frames and 5 samples wanted, 2 whole frames go out directly.
    // The other 2 frames fill 4 places in leftover, of which 1 sample completes the request, so
    // leftover_pos becomes 1 and 3 samples wait. Overwriting leftover loses nothing, because
    // flac_read steps the decoder only once the old contents are used up.
    if (total > direct) {
        r.leftover.resize(total - (whole * channels));
        flac_interleave(buffer, channels, shift, whole, h.blocksize, r.leftover.data());
        size_t const split = direct - whole * channels; // channels of the split frame taken
        std::copy_n(r.leftover.begin(), split, r.request + whole * channels);
        r.leftover_pos = split;
    }
    r.request += direct;
    r.wanted -= direct;
    r.delivered = true;
    // A block of 4096 that starts at sample 8192 moves this to 12288. flac_check_end and
    // flac_stopread compare it with the announced total.
    if (h.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER)
        r.next_frame = h.number.sample_number + h.blocksize;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flac_metadata_cb(FLAC__StreamDecoder const *, FLAC__StreamMetadata const *m,
                      void *data) noexcept
{
    auto &r = *static_cast<flac_reader *>(data);
    if (m->type == FLAC__METADATA_TYPE_STREAMINFO) {
        r.have_info = true;
        r.bits = m->data.stream_info.bits_per_sample;
        r.channels = m->data.stream_info.channels;
        r.sample_rate = m->data.stream_info.sample_rate;
        r.total_frames = m->data.stream_info.total_samples;
    } else if (m->type == FLAC__METADATA_TYPE_VORBIS_COMMENT &&
               m->data.vorbis_comment.num_comments > 0) {
        // Only one comment block is taken: once the stream has comments, a later block is dropped
        // with a warning instead of being merged.
        if (r.ft->oob.comments) {
            zfi::warn(module, "multiple Vorbis comment block ignored");
            return;
        }
        for (FLAC__uint32 i = 0; i < m->data.vorbis_comment.num_comments; ++i) {
            auto const &e = m->data.vorbis_comment.comments[i];
            zfi::append_vorbis_comment(r.ft, reinterpret_cast<char const *>(e.entry), e.length);
        }
    }
}

// Records the error without stopping the decoder. Later checks look at error_code first, so this
// more exact message is not replaced by a general one.
void flac_error_cb(FLAC__StreamDecoder const *, FLAC__StreamDecoderErrorStatus status,
                   void *data) noexcept
{
    zfi::fail(static_cast<flac_reader *>(data)->ft, ZEF_EINVAL, "%s",
              FLAC__StreamDecoderErrorStatusString[status]);
}

int flac_startread(zef_format_t *ft) noexcept
{
    zfi::debug(module, "API version %u", unsigned{FLAC_API_VERSION_CURRENT});
    auto r = std::make_unique<flac_reader>();
    r->ft = ft;
    r->decoder.reset(FLAC__stream_decoder_new());
    if (!r->decoder)
        return zfi::fail(ft, ZEF_ENOMEM, "FLAC ERROR creating the decoder instance");
    FLAC__StreamDecoder *d = r->decoder.get();
    // libFLAC sums the decoded audio as it goes and gives the verdict when the decoder is
    // finished, in flac_stopread.
    FLAC__stream_decoder_set_md5_checking(d, true);
    // By default libFLAC reports only the stream information block; without this call the Vorbis
    // comments would not reach flac_metadata_cb.
    FLAC__stream_decoder_set_metadata_respond_all(d);
    bool const seekable = ft->seekable;
    // The four positioning callbacks are given together or not at all. libFLAC rejects a seek
    // callback without the other three, and with none it treats the input as unseekable.
    if (FLAC__stream_decoder_init_stream(
            d, flac_read_cb, seekable ? flac_seek_cb : nullptr, seekable ? flac_tell_cb : nullptr,
            seekable ? flac_length_cb : nullptr, seekable ? flac_eof_cb : nullptr, flac_write_cb,
            flac_metadata_cb, flac_error_cb, r.get()) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return zfi::fail(ft, ZEF_EHDR, "FLAC ERROR initialising decoder");
    // Stops before the first audio frame, so flac_write_cb is not needed yet and no request has to
    // be posted.
    if (!FLAC__stream_decoder_process_until_end_of_metadata(d))
        return zfi::fail(ft, ZEF_EHDR, "FLAC ERROR whilst decoding metadata");
    // Without stream information there is no stream to read (libFLAC
    // accepts a file that ends before any).
    if (FLAC__stream_decoder_get_state(d) > FLAC__STREAM_DECODER_END_OF_STREAM || !r->have_info ||
        !r->channels || !r->sample_rate)
        return zfi::fail(ft, ZEF_EHDR, "FLAC ERROR during metadata decoding");
    ft->error_code = 0; // a metadata block skipped in error is not a failure

    ft->encoding.encoding = ZEF_ENCODING_FLAC;
    ft->encoding.bits_per_sample = r->bits;
    // FLAC holds 4 to 32 bits; each comes to full scale by its own shift.
    ft->signal.precision = r->bits;
    ft->signal.channels = r->channels;
    ft->signal.rate = r->sample_rate;
    // The length counts samples over all channels: 441000 stereo frames give 882000. An unknown
    // total is 0 in the stream information and stays 0 here.
    ft->signal.length = ft->signal.length == ZEF_IGNORE_LENGTH
                            ? 0
                            : static_cast<uint64_t>(r->total_frames) * r->channels;
    // Comes last, so that a failure above destroys the reader and its decoder through the
    // unique_ptr.
    zfi::priv<flac_priv>(ft).reader = r.release();
    return ZEF_SUCCESS;
}

// The stream ended (or failed): a decoder that stopped before the frames
// its stream information announces was cut short.
void flac_check_end(flac_reader &r)
{
    FLAC__StreamDecoderState const state = FLAC__stream_decoder_get_state(r.decoder.get());
    // In libFLAC's list of states, those after END_OF_STREAM are errors. An error already recorded
    // is kept, and a stream of unknown length cannot be found too short.
    if (state > FLAC__STREAM_DECODER_END_OF_STREAM && !r.ft->error_code)
        zfi::fail(r.ft, ZEF_EINVAL, "FLAC ERROR: %s", FLAC__StreamDecoderStateString[state]);
    else if (!r.ft->error_code && r.total_frames && r.next_frame < r.total_frames)
        zfi::fail(r.ft, ZEF_EINVAL,
                  "FLAC ERROR: stream ends after %" PRIu64 " of its %" PRIu64 " samples",
                  r.next_frame, r.total_frames);
}

// Fills the buffer first from what the last frame left over, or by carrying out a pending seek,
// and then by decoding frame after frame. It returns fewer samples than asked for only when
// decoding ends or fails, and at_end then holds until another seek.
size_t flac_read(zef_format_t *ft, zef_sample_t *buf, size_t n) noexcept
{
    flac_reader &r = *zfi::priv<flac_priv>(ft).reader;
    if (r.seek_pending) {
        // Cleared before the attempt, so a seek that fails is not tried again by the next read.
        r.seek_pending = false;
        // These samples belong to the old position and would otherwise come out ahead of the
        // target's.
        r.leftover.clear();
        r.leftover_pos = 0;
        r.at_end = false;
        // The request must be in place before the seek, because libFLAC delivers the frame holding
        // the target from inside the seek call, cut so that it begins at the target sample.
        r.request = buf;
        r.wanted = n;
        uint64_t const frame = r.seek_target / r.channels;
        // Sets the position even if the seek delivers no frame, so the end check does not compare
        // against the place before the seek.
        r.next_frame = frame;
        if (!FLAC__stream_decoder_seek_absolute(r.decoder.get(), frame)) {
            // A failed seek leaves the decoder to be flushed before it
            // can seek again.
            FLAC__stream_decoder_flush(r.decoder.get());
            r.request = nullptr;
            r.at_end = true;
            if (!ft->error_code)
                zfi::fail(ft, ZEF_EINVAL, "FLAC ERROR: cannot seek to sample %" PRIu64, frame);
            return 0;
        }
    } else {
        // If the waiting samples cover the whole request, wanted becomes 0 and the decoder is not
        // stepped. Otherwise they are used up here, which leaves leftover free for flac_write_cb.
        size_t const have = r.leftover.size() - r.leftover_pos;
        size_t const take = std::min(n, have);
        std::copy_n(r.leftover.begin() + static_cast<ptrdiff_t>(r.leftover_pos), take, buf);
        r.leftover_pos += take;
        if (r.leftover_pos == r.leftover.size()) {
            r.leftover.clear();
            r.leftover_pos = 0;
        }
        r.request = buf + take;
        r.wanted = n - take;
    }
    while (r.wanted && !r.at_end) {
        r.delivered = false;
        bool const ok = FLAC__stream_decoder_process_single(r.decoder.get());
        FLAC__StreamDecoderState const state = FLAC__stream_decoder_get_state(r.decoder.get());
        // One step normally yields one frame. A step that fails, brings no samples or reaches the
        // end finishes the reading; samples delivered in that same step still count.
        if (!ok || !r.delivered || state >= FLAC__STREAM_DECODER_END_OF_STREAM) {
            r.at_end = true;
            flac_check_end(r);
        }
    }
    // flac_write_cb lowers wanted as it delivers, so the difference is the number of samples
    // placed in the buffer.
    size_t const got = n - r.wanted;
    r.request = nullptr;
    r.wanted = 0;
    return got;
}

// Success means only that the target was noted. A position that cannot be reached shows up as an
// error in the next flac_read, and a second seek before that read simply replaces the first.
int flac_seek(zef_format_t *ft, uint64_t offset) noexcept
{
    flac_reader *r = ft->mode == 'r' ? zfi::priv<flac_priv>(ft).reader : nullptr;
    if (!r)
        return ZEF_EOF;
    // Deferred to the next read, which gets the samples from the target on.
    r->seek_target = offset;
    r->seek_pending = true;
    return ZEF_SUCCESS;
}

int flac_stopread(zef_format_t *ft) noexcept
{
    std::unique_ptr<flac_reader> r(zfi::priv<flac_priv>(ft).reader);
    zfi::priv<flac_priv>(ft).reader = nullptr;
    // The check covers the whole stream only when every frame was decoded
    // (the layer stops reading at the length, before the decoder sees the
    // end); libFLAC leaves it off after a seek.
    bool const whole = r->at_end || (r->total_frames && r->next_frame >= r->total_frames);
    // Finishing returns false when the computed MD5 sum differs from the stored one. The audio has
    // already been handed out by then, so this is a warning and the stop still succeeds.
    if (!FLAC__stream_decoder_finish(r->decoder.get()) && whole)
        zfi::warn(module, "decoder MD5 checksum mismatch.");
    return ZEF_SUCCESS;
}

// ---- Writing ----------------------------------------------------------------------

FLAC__StreamEncoderWriteStatus flac_encoder_write_cb(FLAC__StreamEncoder const *,
                                                     FLAC__byte const buffer[], size_t bytes,
                                                     uint32_t, uint32_t, void *data) noexcept
{
    auto *ft = static_cast<zef_format_t *>(data);
    return zfi_writebuf(ft, buffer, bytes) == bytes ? FLAC__STREAM_ENCODER_WRITE_STATUS_OK
                                                    : FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
}

FLAC__StreamEncoderSeekStatus flac_encoder_seek_cb(FLAC__StreamEncoder const *, FLAC__uint64 offset,
                                                   void *data) noexcept
{
    auto *ft = static_cast<zef_format_t *>(data);
    // Unsupported is a different answer from an error: libFLAC then leaves the header as first
    // written, and encoding to a pipe can still succeed.
    if (!ft->seekable)
        return FLAC__STREAM_ENCODER_SEEK_STATUS_UNSUPPORTED;
    if (offset > INT64_MAX || zfi_seeki(ft, static_cast<int64_t>(offset), SEEK_SET))
        return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus flac_encoder_tell_cb(FLAC__StreamEncoder const *,
                                                   FLAC__uint64 *offset, void *data) noexcept
{
    auto *ft = static_cast<zef_format_t *>(data);
    if (!ft->seekable)
        return FLAC__STREAM_ENCODER_TELL_STATUS_UNSUPPORTED;
    *offset = zfi_tell(ft);
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

// libFLAC rewrites the stream information and seek table itself, through
// the seek callback, when the output is seekable.
void flac_encoder_metadata_cb(FLAC__StreamEncoder const *, FLAC__StreamMetadata const *,
                              void *) noexcept
{
}

// Rates outside this list make flac_startwrite lift the streamable subset's restrictions, which
// would otherwise limit what the encoder accepts.
bool flac_standard_rate(unsigned rate)
{
    for (unsigned r : {8000u, 16000u, 22050u, 24000u, 32000u, 44100u, 48000u, 96000u})
        if (rate == r)
            return true;
    return false;
}

int flac_startwrite(zef_format_t *ft) noexcept
{
    auto w = std::make_unique<flac_writer>();
    double const compression = ft->encoding.compression;
    unsigned level = max_compression;
    // A compression value that is not finite, such as NaN, counts as not given and keeps the
    // default, the highest level. A finite one must be a whole number: 5 is accepted, 5.5 and 9
    // are refused.
    if (std::isfinite(compression)) {
        if (!(compression >= 0 && compression <= max_compression) ||
            compression != std::floor(compression))
            return zfi::fail(ft, ZEF_EINVAL,
                             "FLAC compression level must be a whole number from 0 to %i",
                             int{max_compression});
        level = static_cast<unsigned>(compression);
    }
    w->encoder.reset(FLAC__stream_encoder_new());
    if (!w->encoder)
        return zfi::fail(ft, ZEF_ENOMEM, "FLAC ERROR creating the encoder instance");
    FLAC__StreamEncoder *e = w->encoder.get();

    w->bits = ft->encoding.bits_per_sample;
    // flac_write has a conversion for just these three widths, and its default case relies on 24
    // being the only one left.
    if (w->bits != 8 && w->bits != 16 && w->bits != 24)
        return zfi::fail(ft, ZEF_EFMT, "FLAC cannot encode %u-bit samples", w->bits);
    ft->signal.precision = w->bits;
    zfi::report(module, "encoding at %i bits per sample", int(w->bits));

    unsigned const channels = ft->signal.channels;
    double const rounded = std::floor(ft->signal.rate + 0.5);
    // A rate is rounded to the nearest whole number, so 44099.6 becomes 44100. One outside the
    // 32-bit range becomes 0, as converting it directly would be undefined.
    unsigned const rate = rounded > 0 && rounded < 4294967295.0 ? unsigned(rounded) : 0;
    FLAC__stream_encoder_set_channels(e, channels);
    FLAC__stream_encoder_set_bits_per_sample(e, w->bits);
    FLAC__stream_encoder_set_sample_rate(e, rate);
    if (!flac_standard_rate(rate)) {
        zfi::report(module, "non-standard rate; output may not be streamable");
        FLAC__stream_encoder_set_streamable_subset(e, false);
    }
    FLAC__stream_encoder_set_compression_level(e, level);

    FLAC__StreamMetadata *blocks[2];
    unsigned nblocks = 0;
    uint64_t const length = ft->signal.length;
    // Seek points can be laid out only when the length is known beforehand, since the table takes
    // its place in the header ahead of the audio. With no length, or an unknown one, the file gets
    // no table.
    if (length && length != ZEF_UNKNOWN_LEN && channels) {
        uint64_t const frames = length / channels;
        FLAC__stream_encoder_set_total_samples_estimate(e, frames);
        w->seek_table.reset(FLAC__metadata_object_new(FLAC__METADATA_TYPE_SEEKTABLE));
        if (!w->seek_table)
            return zfi::fail(ft, ZEF_ENOMEM, "FLAC ERROR creating the encoder seek table template");
        // A point every 10 s.
        auto const spacing = static_cast<uint32_t>(std::min(ft->signal.rate * 10 + 0.5, 4e9));
        if (frames && !FLAC__metadata_object_seektable_template_append_spaced_points_by_samples(
                          w->seek_table.get(), std::max<uint32_t>(spacing, 1), frames))
            return zfi::fail(ft, ZEF_ENOMEM, "FLAC ERROR creating the encoder seek table points");
        w->seek_table->is_last = false;
        blocks[nblocks++] = w->seek_table.get();
    }
    if (ft->oob.comments) {
        w->comments.reset(FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT));
        if (!w->comments)
            return zfi::fail(ft, ZEF_ENOMEM, "FLAC ERROR creating the encoder comment block");
        for (char **c = ft->oob.comments; *c; ++c) {
            std::string entry = zfi::vorbis_comment_entry(*c);
            // This entry only borrows the string's bytes, which are gone after this pass of the
            // loop; the final `true` in the call below makes libFLAC take its own copy.
            FLAC__StreamMetadata_VorbisComment_Entry const e_entry = {
                static_cast<FLAC__uint32>(entry.size()),
                reinterpret_cast<FLAC__byte *>(entry.data())};
            // libFLAC refuses an entry whose name is not printable ASCII
            // or whose value is not UTF-8.
            if (!FLAC__metadata_object_vorbiscomment_append_comment(w->comments.get(), e_entry,
                                                                    true))
                zfi::warn(module, "comment `%s' is not a valid Vorbis comment; left out", *c);
        }
        blocks[nblocks++] = w->comments.get();
    }
    if (nblocks)
        FLAC__stream_encoder_set_metadata(e, blocks, nblocks);

    // Initialising already writes the stream's header and metadata through flac_encoder_write_cb,
    // and libFLAC takes no settings after it, so everything above has to come first. The callbacks
    // get `ft` itself, as they need nothing from the writer.
    FLAC__StreamEncoderInitStatus const status =
        FLAC__stream_encoder_init_stream(e, flac_encoder_write_cb, flac_encoder_seek_cb,
                                         flac_encoder_tell_cb, flac_encoder_metadata_cb, ft);
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        return zfi::fail(ft, ZEF_EINVAL, "%s", FLAC__StreamEncoderInitStatusString[status]);
    // Until this point the unique_ptr owns the writer, so a failure on the way frees the encoder
    // and both metadata objects.
    zfi::priv<flac_priv>(ft).writer = w.release();
    return ZEF_SUCCESS;
}

// Narrows the samples to the file's width in a reused buffer and encodes them. The result is the
// number of samples taken, or 0 if the encoder failed.
size_t flac_write(zef_format_t *ft, zef_sample_t const *buf, size_t n) noexcept
{
    flac_writer &w = *zfi::priv<flac_priv>(ft).writer;
    unsigned const channels = ft->signal.channels;
    size_t const frames = n / channels;
    // With 7 stereo samples, 3 frames are encoded and 6 is returned, which tells the caller that
    // one sample was not taken.
    size_t const count = frames * channels; // a partial frame is not passed on
    // The buffer only grows, so repeated writes of the same size allocate once.
    if (w.convert.size() < count)
        w.convert.resize(count);
    FLAC__int32 *out = w.convert.data();
    // The conversions are given the stream's clip counter. Their results are right-justified
    // integers of the chosen width, the form libFLAC expects.
    switch (w.bits) {
    case 8:
        for (size_t i = 0; i < count; ++i)
            out[i] = zfi::to_s8(buf[i], ft->clips);
        break;
    case 16:
        for (size_t i = 0; i < count; ++i)
            out[i] = zfi::to_s16(buf[i], ft->clips);
        break;
    default:
        for (size_t i = 0; i < count; ++i)
            out[i] = zfi::to_s24(buf[i], ft->clips);
        break;
    }
    FLAC__StreamEncoder *e = w.encoder.get();
    if (frames &&
        !FLAC__stream_encoder_process_interleaved(e, out, static_cast<uint32_t>(frames))) {
        // If the output itself failed and an error is already recorded, that one is kept as nearer
        // to the cause than the encoder's state.
        if (!ft->error_code)
            zfi::fail(ft, ZEF_EINVAL, "FLAC ERROR: %s",
                      FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(e)]);
        return 0;
    }
    return FLAC__stream_encoder_get_state(e) == FLAC__STREAM_ENCODER_OK ? count : 0;
}

int flac_stopwrite(zef_format_t *ft) noexcept
{
    std::unique_ptr<flac_writer> w(zfi::priv<flac_priv>(ft).writer);
    zfi::priv<flac_priv>(ft).writer = nullptr;
    // The state must be read before finishing, because finishing resets the encoder and would hide
    // an earlier failure.
    bool const healthy =
        FLAC__stream_encoder_get_state(w->encoder.get()) == FLAC__STREAM_ENCODER_OK;
    // Finishing writes the last frame and the final stream information; an
    // output that fails there is as broken as one that failed before.
    bool const finished = FLAC__stream_encoder_finish(w->encoder.get());
    if (!healthy || !finished)
        return zfi::fail(ft, ZEF_EINVAL, "FLAC ERROR: failed to encode to end of stream");
    // Comes after finishing, which can still write the last frame and go back to the header;
    // flushing earlier would miss those bytes.
    return zfi::flush_writes(ft);
}

char const *const flac_names[] = {"flac", nullptr};
// The widths listed must agree with the check in flac_startwrite and the cases in flac_write; a
// new width needs a change in all three.
unsigned const flac_write_formats[] = {ZEF_ENCODING_FLAC, 8, 16, 24, 0, 0};

zef_format_handler_t const flac_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Free Lossless Audio CODEC compressed audio",
    .names = flac_names,
    .flags = 0,
    .startread = flac_startread,
    .read = flac_read,
    .stopread = flac_stopread,
    .startwrite = flac_startwrite,
    .write = flac_write,
    .stopwrite = flac_stopwrite,
    .seek = flac_seek,
    .write_formats = flac_write_formats,
    .priv_size = sizeof(flac_priv),
};

} // namespace

zef_format_handler_t const *zfi_flac_format_fn(void) { return &flac_handler; }
