// mp3.cpp: MPEG audio. Layers I, II and III are read through libmad behind
// ID3 tags, zero padding and junk; MP3 is written through LAME (with its
// ID3v2 tag and VBR information frame, rewritten in place at the end) and
// MP2 through twolame.
#include "id3.h"
#include "zfi.h"

#include <lame/lame.h>
#include <mad.h>
#include <twolame.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

constexpr char const *mp3_source = "mp3";

// ---- Reading ------------------------------------------------------------

// Size of an ID3 tag (v1, or v2 followed by the zero padding some writers
// leave) at the start of the len bytes at data, or 0.
size_t mp3_tag_size(unsigned char const *data, size_t len)
{
    if (len >= 3 && !std::memcmp(data, "TAG", 3))
        return 128;
    uint64_t const v2 = zfi::id3v2_size(data, len);
    if (!v2)
        return 0;
    size_t size = static_cast<size_t>(std::min<uint64_t>(v2, std::numeric_limits<size_t>::max()));
    if (size < len && data[size] == 0)
        while (size < len && data[size] == 0)
            ++size;
    return size;
}

struct mp3_reader {
    std::vector<unsigned char> buf; // the input bytes, with room for libmad's guard
    size_t bufsize = 0;             // bytes of input the buffer takes in one fill
    bool guard_added = false;       // the end of input has been padded for libmad
    mad_stream stream{};
    mad_frame frame{};
    mad_synth synth{};
    mad_timer_t timer = mad_timer_zero;
    size_t cursamp = 0;       // position in the synthesized frame
    unsigned long frames = 0; // frames decoded
    unsigned channels = 0;    // the stream's channel count
    unsigned long last_bitrate = 0;
    bool info_frame = false;  // the stream begins with a Xing/Info frame
    uint64_t frame_start = 0; // stream sample (per channel) of the frame's first
    uint64_t begin = 0;       // stream samples dropped at the start (encoder and decoder delay)
    uint64_t end = std::numeric_limits<uint64_t>::max(); // stream sample where the audio ends

    mp3_reader() = default;
    mp3_reader(mp3_reader const &) = delete;
    mp3_reader &operator=(mp3_reader const &) = delete;
    ~mp3_reader()
    {
        mad_synth_finish(&synth);
        mad_frame_finish(&frame);
        mad_stream_finish(&stream);
    }
    void restart()
    {
        mad_synth_finish(&synth);
        mad_frame_finish(&frame);
        mad_stream_finish(&stream);
        mad_stream_init(&stream);
        mad_frame_init(&frame);
        mad_synth_init(&synth);
        timer = mad_timer_zero;
        frames = 0;
        cursamp = 0;
        guard_added = false;
    }
};

struct mp3_priv { // zeroed and freed as bytes
    mp3_reader *reader;
    struct mp3_writer *writer;
};
static_assert(std::is_trivially_copyable_v<mp3_priv>);

// Moves the bytes libmad has not used to the front of the buffer and fills
// the rest from the file; at the end of the file the input is padded once
// with the zero bytes libmad needs to decode the last frame. drop_zeros
// discards leading zero bytes of what is read. False when nothing is left.
bool mp3_refill(zef_format_t *ft, mp3_reader &r, mad_stream &stream, bool drop_zeros = false)
{
    size_t left = 0;
    if (stream.next_frame && stream.buffer) {
        left = static_cast<size_t>(stream.bufend - stream.next_frame);
        std::memmove(r.buf.data(), stream.next_frame, left);
    }
    if (left >= r.bufsize) // a frame cannot be this long; drop what is stuck
        left = 0;
    size_t got = zfi_readbuf(ft, r.buf.data() + left, r.bufsize - left);
    if (drop_zeros && left == 0) {
        for (;;) {
            size_t z = 0;
            while (z < got && r.buf[z] == 0)
                ++z;
            if (z < got || got == 0) {
                std::memmove(r.buf.data(), r.buf.data() + z, got - z);
                got -= z;
                break;
            }
            got = zfi_readbuf(ft, r.buf.data(), r.bufsize);
        }
    }
    if (got == 0) {
        if (r.guard_added || left == 0)
            return false;
        std::memset(r.buf.data() + left, 0, MAD_BUFFER_GUARD);
        got = MAD_BUFFER_GUARD;
        r.guard_added = true;
    }
    mad_stream_buffer(&stream, r.buf.data(), left + got);
    stream.error = MAD_ERROR_NONE;
    return true;
}

// After a frame error: skips an ID3 tag that begins where libmad stopped,
// then finds the next frame.
void mp3_skip_tag(mad_stream &stream)
{
    auto const *at = stream.this_frame;
    size_t const left = static_cast<size_t>(stream.bufend - at);
    if (size_t const tag = mp3_tag_size(at, left))
        mad_stream_skip(&stream, tag);
    mad_stream_sync(&stream);
    stream.error = MAD_ERROR_NONE;
}

unsigned mp3_mode_channels(mad_mode mode)
{
    switch (mode) {
    case MAD_MODE_SINGLE_CHANNEL:
        return 1;
    case MAD_MODE_DUAL_CHANNEL:
    case MAD_MODE_JOINT_STEREO:
    case MAD_MODE_STEREO:
        return 2;
    }
    return 0;
}

unsigned mp3_frame_samples(mad_header const &h)
{
    if (h.layer == MAD_LAYER_I)
        return 384;
    if (h.layer == MAD_LAYER_III && (h.flags & MAD_FLAG_LSF_EXT))
        return 576;
    return 1152;
}

// What a Xing or Info frame (the first frame of a layer III stream, carrying
// no audio) says: the number of audio frames and, in the LAME extension, the
// samples the encoder put before and after the audio.
struct mp3_info {
    unsigned long frames = 0; // 0: not given
    bool gapless = false;     // delay and padding are known
    unsigned delay = 0, padding = 0;
};

// The synthesis and overlap of every layer III decoder delay its output by
// this many samples behind what the encoder was given.
constexpr unsigned mp3_decoder_delay = 529;

// Whether the frame libmad has just read a header of (whole in its buffer)
// is a Xing/Info frame; fills info when it is.
bool mp3_parse_info(mad_stream const &stream, mad_header const &h, mp3_info &info)
{
    if (h.layer != MAD_LAYER_III || !stream.this_frame || !stream.next_frame)
        return false;
    auto const *f = stream.this_frame;
    size_t const len = static_cast<size_t>(stream.next_frame - stream.this_frame);
    bool const mono = h.mode == MAD_MODE_SINGLE_CHANNEL;
    size_t const side = (h.flags & MAD_FLAG_LSF_EXT) ? (mono ? 9 : 17) : (mono ? 17 : 32);
    size_t at = 4 + ((h.flags & MAD_FLAG_PROTECTION) ? 2 : 0) + side;
    if (at + 8 > len || (std::memcmp(f + at, "Xing", 4) && std::memcmp(f + at, "Info", 4)))
        return false;
    auto be32 = [f](size_t i) {
        return uint32_t{f[i]} << 24 | uint32_t{f[i + 1]} << 16 | uint32_t{f[i + 2]} << 8 | f[i + 3];
    };
    uint32_t const flags = be32(at + 4);
    at += 8;
    info = mp3_info{};
    if (flags & 1) {
        if (at + 4 > len)
            return true;
        info.frames = be32(at);
        at += 4;
    }
    at += (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) + (flags & 8 ? 4 : 0);
    // The LAME extension: a 9-byte encoder name, then (at 21) 12 bits of
    // delay and 12 of padding. Only LAME and the libavcodec that embeds it
    // are known to fill them in.
    if (at + 24 <= len && (!std::memcmp(f + at, "LAME", 4) || !std::memcmp(f + at, "Lavf", 4) ||
                           !std::memcmp(f + at, "Lavc", 4))) {
        info.gapless = true;
        info.delay = unsigned{f[at + 21]} << 4 | unsigned{f[at + 22]} >> 4;
        info.padding = (unsigned{f[at + 22]} & 0xF) << 8 | f[at + 23];
    }
    return true;
}

// Whether the bytes libmad has not used are only the zeros padded at the end.
bool mp3_at_guard(mp3_reader const &r, mad_stream const &stream)
{
    if (!r.guard_added)
        return false;
    for (auto const *b = stream.this_frame; b < stream.bufend; ++b)
        if (*b)
            return false;
    return true;
}

// The duration of the stream at byte 0, measured as cheaply as the file
// allows: a Xing (or LAME "Info") frame count, an extrapolation from 25
// frames of one bitrate, or a scan of every header. Rewinds afterwards.
mad_timer_t mp3_duration(zef_format_t *ft, mp3_reader &r)
{
    mad_stream stream;
    mad_header header;
    mad_frame frame;
    mad_stream_init(&stream);
    mad_header_init(&header);
    mad_frame_init(&frame);
    mad_timer_t timer = mad_timer_zero;
    uint64_t consumed = 0, tag_length = 0;
    unsigned frame_no = 0;
    unsigned long first_bitrate = 0;
    bool vbr = false, drop_zeros = true, warned = false, first = true;
    uint64_t file_length = zfi_filelength(ft);
    r.guard_added = false;
    for (bool done = false; !done;) {
        if (!mp3_refill(ft, r, stream, drop_zeros)) {
            zfi::debug(mp3_source, "got exact duration by scan to EOF (frames=%u leftover=%u)",
                       frame_no, 0u);
            break;
        }
        drop_zeros = false;
        while (!done) {
            if (mad_header_decode(&header, &stream) == -1) {
                if (stream.error == MAD_ERROR_BUFLEN || mp3_at_guard(r, stream))
                    break;
                if (stream.error == MAD_ERROR_LOSTSYNC) {
                    size_t const left = static_cast<size_t>(stream.bufend - stream.this_frame);
                    size_t const tag = mp3_tag_size(stream.this_frame, left);
                    tag_length = tag;
                    if (tag)
                        mad_stream_skip(&stream, tag); // libmad carries a skip across fills
                    else if (!std::exchange(warned, true))
                        zfi::warn(mp3_source, "MAD lost sync");
                } else if (!MAD_RECOVERABLE(stream.error)) {
                    zfi::warn(mp3_source, "unrecoverable MAD error");
                    done = true;
                } else {
                    zfi::debug(mp3_source, "recoverable MAD error");
                }
                continue;
            }
            uint64_t const frame_bytes =
                static_cast<uint64_t>(stream.next_frame - stream.this_frame);
            if (std::exchange(first, false)) {
                mp3_info info;
                if (mp3_parse_info(stream, header, info)) {
                    if (info.frames) {
                        timer = header.duration;
                        mad_timer_multiply(&timer, static_cast<signed long>(info.frames));
                        zfi::debug(mp3_source, "got exact duration from XING frame count (%lu)",
                                   info.frames);
                        done = true;
                        break;
                    }
                    // No count: the frame holds no audio, so it is not counted.
                    file_length -= std::min(file_length, frame_bytes);
                    continue;
                }
            }
            mad_timer_add(&timer, header.duration);
            consumed += frame_bytes;
            zfi::debug_more(mp3_source, "bitrate=%lu", header.bitrate);
            if (frame_no == 0) {
                first_bitrate = header.bitrate;
                frame.header = header;
                if (mad_frame_decode(&frame, &stream) == -1 && !MAD_RECOVERABLE(stream.error)) {
                    if (stream.error == MAD_ERROR_BUFLEN)
                        break; // the frame's data is in the next fill
                    done = true;
                    break;
                }
                frame_no = 1;
                continue;
            }
            vbr |= header.bitrate != first_bitrate;
            if (frame_no == 24 && !vbr && file_length > tag_length && consumed) {
                // A constant-bitrate file is whole frames: the 25 frames'
                // average length gives their number, to the nearest frame.
                double const count = static_cast<double>(file_length - tag_length) /
                                     static_cast<double>(consumed) * (frame_no + 1);
                timer = header.duration;
                mad_timer_multiply(&timer, static_cast<signed long>(count + 0.5));
                zfi::debug(mp3_source, "got approx. duration by CBR extrapolation");
                done = true;
                break;
            }
            ++frame_no;
        }
    }
    mad_frame_finish(&frame);
    mad_header_finish(&header);
    mad_stream_finish(&stream);
    zfi_rewind(ft);
    zfi_clearerr(ft);
    return timer;
}

// Decodes frames until one succeeds; false at the end of the input or on an
// unrecoverable error (reported when warn is set).
bool mp3_decode_next(zef_format_t *ft, mp3_reader &r, bool warn)
{
    for (;;) {
        if (mad_frame_decode(&r.frame, &r.stream) == 0) {
            ++r.frames;
            mad_timer_add(&r.timer, r.frame.header.duration);
            r.frame_start += r.synth.pcm.length;
            mad_synth_frame(&r.synth, &r.frame);
            r.last_bitrate = r.frame.header.bitrate;
            r.cursamp = 0;
            return true;
        }
        if (r.stream.error == MAD_ERROR_BUFLEN) {
            if (!mp3_refill(ft, r, r.stream)) {
                zfi::debug(mp3_source, "zef_mp3_input EOF");
                return false;
            }
        } else if (MAD_RECOVERABLE(r.stream.error)) {
            mp3_skip_tag(r.stream);
        } else {
            if (warn)
                zfi::report(mp3_source, "unrecoverable frame level error (%s).",
                            mad_stream_errorstr(&r.stream));
            return false;
        }
    }
}

int mp3_startread(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<mp3_priv>(ft);
    bool const ignore_length = ft->signal.length == ZEF_IGNORE_LENGTH;
    auto r = std::make_unique<mp3_reader>();
    r->bufsize = std::max<size_t>(zef_get_globals()->bufsiz, 8192);
    r->buf.resize(r->bufsize + MAD_BUFFER_GUARD);
    ft->signal.length = 0;
    mad_stream_init(&r->stream);
    mad_frame_init(&r->frame);
    mad_synth_init(&r->synth);

    uint64_t tlen_ms = 0;
    mad_timer_t duration = mad_timer_zero;
    if (ft->seekable) {
        tlen_ms = zfi_id3_read_tag(ft, true);
        zfi_rewind(ft);
        zfi_clearerr(ft);
        if (tlen_ms)
            mad_timer_set(&duration, 0, static_cast<unsigned long>(tlen_ms), 1000);
        else if (!ignore_length)
            duration = mp3_duration(ft, *r);
        r->restart();
    }
    ft->encoding.encoding = ZEF_ENCODING_MPEG;

    if (!mp3_refill(ft, *r, r->stream))
        return zfi::fail(ft, ZEF_EOF, "No valid MP3 frame found");
    // A Xing/Info frame first is metadata, not audio: it is read, not played.
    mp3_info info;
    for (bool first = true;; first = false) {
        while (mad_frame_decode(&r->frame, &r->stream) == -1) {
            if (r->stream.error == MAD_ERROR_BUFLEN) {
                if (!mp3_refill(ft, *r, r->stream))
                    return zfi::fail(ft, ZEF_EOF, "No valid MP3 frame found");
            } else if (MAD_RECOVERABLE(r->stream.error)) {
                mp3_skip_tag(r->stream);
            } else {
                return zfi::fail(ft, ZEF_EOF, "No valid MP3 frame found");
            }
        }
        if (!first || !mp3_parse_info(r->stream, r->frame.header, info))
            break;
        r->info_frame = true;
    }
    unsigned const channels = mp3_mode_channels(r->frame.header.mode);
    if (!channels)
        return zfi::fail(ft, ZEF_EFMT, "Cannot determine number of channels");
    r->frames = 1;
    mad_timer_add(&r->timer, r->frame.header.duration);
    mad_synth_frame(&r->synth, &r->frame);
    r->last_bitrate = r->frame.header.bitrate;
    r->channels = channels;
    ft->signal.channels = channels;
    ft->signal.precision = 16;
    ft->signal.rate = r->synth.pcm.samplerate;
    // LAME's delay and padding, with the decoder's own delay, leave exactly
    // the samples the encoder was given (as gapless players do).
    uint64_t const spf = mp3_frame_samples(r->frame.header);
    uint64_t length = 0;
    if (info.gapless) {
        r->begin = info.delay + uint64_t{mp3_decoder_delay};
        if (info.frames)
            r->end = std::max(r->begin, info.frames * spf -
                                            std::min<uint64_t>(info.padding, info.frames * spf) +
                                            mp3_decoder_delay);
    }
    if (info.frames) {
        // Exact, so preferred to a TLEN in milliseconds.
        uint64_t const last = std::min(r->end, info.frames * spf);
        length = last > r->begin ? last - r->begin : 0;
    } else if (duration.seconds || duration.fraction) {
        // The duration counted at the stream's own rate is exact for frame
        // counts; a TLEN in milliseconds rounds to the nearest sample.
        length = static_cast<uint64_t>(
            mad_timer_count(duration, static_cast<mad_units>(r->synth.pcm.samplerate)));
        length -= std::min(length, r->begin);
    }
    if (!ignore_length)
        ft->signal.length = length * channels;
    r->cursamp = 0;
    r->frame_start = 0;
    p.reader = r.release();
    return ZEF_SUCCESS;
}

// libmad's values carry 28 fractional bits; full scale is 2^28.
inline zef_sample_t mp3_sample(mad_fixed_t v)
{
    v = std::clamp<mad_fixed_t>(v, -MAD_F_ONE, MAD_F_ONE - 1);
    return static_cast<zef_sample_t>(static_cast<uint32_t>(v) << 3);
}

size_t mp3_read(zef_format_t *ft, zef_sample_t *buf, size_t len) noexcept
{
    auto &r = *zfi::priv<mp3_priv>(ft).reader;
    unsigned const chans = r.channels;
    size_t done = 0;
    while (done + chans <= len) {
        mad_pcm const &pcm = r.synth.pcm;
        if (r.frame_start + r.cursamp >= r.end)
            break;
        if (r.frame_start + r.cursamp < r.begin) // the encoder's and decoder's delay
            r.cursamp =
                static_cast<size_t>(std::min<uint64_t>(pcm.length, r.begin - r.frame_start));
        if (r.cursamp >= pcm.length) {
            if (!mp3_decode_next(ft, r, true))
                break;
            continue;
        }
        size_t const n = static_cast<size_t>(std::min<uint64_t>(
            {pcm.length - r.cursamp, (len - done) / chans, r.end - (r.frame_start + r.cursamp)}));
        mad_fixed_t const *left = pcm.samples[0] + r.cursamp;
        mad_fixed_t const *right = pcm.samples[pcm.channels > 1 ? 1 : 0] + r.cursamp;
        zef_sample_t *out = buf + done;
        if (chans == 1 && pcm.channels > 1) { // a stereo frame in a mono stream
            for (size_t i = 0; i < n; ++i)
                out[i] = mp3_sample(
                    static_cast<mad_fixed_t>((int64_t{left[i]} + int64_t{right[i]}) / 2));
        } else if (chans == 1) {
            for (size_t i = 0; i < n; ++i)
                out[i] = mp3_sample(left[i]);
        } else { // a mono frame in a stereo stream goes to both channels
            for (size_t i = 0; i < n; ++i) {
                out[2 * i] = mp3_sample(left[i]);
                out[2 * i + 1] = mp3_sample(right[i]);
            }
        }
        r.cursamp += n;
        done += n * chans;
    }
    return done;
}

// Frames decoded in full before a seek's target: enough for layer III's bit
// reservoir (511 bytes) and for the overlap and synthesis filter state, so
// that the samples from the target on equal those of a continuous decode.
constexpr uint64_t mp3_preroll_frames = 12;

int mp3_seek(zef_format_t *ft, uint64_t offset) noexcept
{
    auto &r = *zfi::priv<mp3_priv>(ft).reader;
    unsigned long const initial_bitrate = r.last_bitrate;
    if (zfi_seeki(ft, 0, SEEK_SET))
        return ZEF_EOF;
    zfi_clearerr(ft);
    r.restart();
    // The target in the stream's samples, behind the delay left out.
    uint64_t const target = offset / r.channels + r.begin;
    uint64_t to_skip = target, consumed = 0, tag_length = 0, info_length = 0;
    bool vbr = false, jumped = false, drop_zeros = true, warned = false, resync = false;
    bool first = true;
    mad_header &header = r.frame.header;
    for (;;) {
        if (!mp3_refill(ft, r, r.stream, drop_zeros)) {
            zfi::debug(mp3_source, "seek failure. unexpected EOF (frames=%lu leftover=%u)",
                       r.frames, 0u);
            header.flags &= ~unsigned{MAD_FLAG_INCOMPLETE};
            return ZEF_EOF;
        }
        drop_zeros = false;
        if (std::exchange(resync, false))
            r.stream.sync = 0; // the jump lands inside a frame: look for the next
        for (;;) {
            if (mad_header_decode(&header, &r.stream) == -1) {
                if (r.stream.error == MAD_ERROR_BUFLEN || mp3_at_guard(r, r.stream))
                    break;
                if (r.stream.error == MAD_ERROR_LOSTSYNC) {
                    size_t const left = static_cast<size_t>(r.stream.bufend - r.stream.this_frame);
                    size_t const tag = mp3_tag_size(r.stream.this_frame, left);
                    tag_length = tag;
                    if (tag)
                        mad_stream_skip(&r.stream, tag); // libmad carries a skip across fills
                    else if (!std::exchange(warned, true))
                        zfi::warn(mp3_source, "MAD lost sync");
                } else if (MAD_RECOVERABLE(r.stream.error)) {
                    zfi::warn(mp3_source, "recoverable MAD error");
                } else {
                    zfi::warn(mp3_source, "unrecoverable MAD error");
                    break;
                }
                continue;
            }
            if (std::exchange(first, false) && r.info_frame) {
                mp3_info info;
                if (mp3_parse_info(r.stream, header, info)) { // no audio: passed over
                    info_length = static_cast<uint64_t>(r.stream.next_frame - r.stream.this_frame);
                    continue;
                }
            }
            uint64_t const per_frame = mp3_frame_samples(header);
            ++r.frames;
            mad_timer_add(&r.timer, header.duration);
            if (to_skip < per_frame * mp3_preroll_frames) {
                // Decode in full: the frame's data follows its header in the buffer.
                if (mad_frame_decode(&r.frame, &r.stream) == -1)
                    mad_frame_mute(&r.frame); // (only a frame lacking its reservoir)
                mad_synth_frame(&r.synth, &r.frame);
                r.last_bitrate = header.bitrate;
                if (to_skip <= per_frame) {
                    r.cursamp = std::min<size_t>(static_cast<size_t>(to_skip), r.synth.pcm.length);
                    r.frame_start = target - to_skip;
                    return ZEF_SUCCESS;
                }
                to_skip -= per_frame;
                continue;
            }
            vbr |= header.bitrate != initial_bitrate;
            consumed += static_cast<uint64_t>(r.stream.next_frame - r.stream.this_frame);
            to_skip -= per_frame;
            if (r.frames == 64 && !vbr && !jumped) {
                // Constant bitrate: jump by the frames' average length, to a
                // few frames before the target's.
                uint64_t const jump = target / per_frame - mp3_preroll_frames;
                to_skip = target - jump * per_frame;
                if (zfi_seeki(ft,
                              static_cast<int64_t>(tag_length + info_length + jump * consumed / 64),
                              SEEK_SET))
                    return ZEF_EOF;
                r.restart();
                r.frames = static_cast<unsigned long>(jump);
                r.timer = header.duration;
                mad_timer_multiply(&r.timer, static_cast<signed long>(jump));
                jumped = resync = true;
                break;
            }
        }
    }
}

int mp3_stopread(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<mp3_priv>(ft);
    delete p.reader;
    p.reader = nullptr;
    return ZEF_SUCCESS;
}

// ---- Writing ------------------------------------------------------------

struct lame_deleter {
    void operator()(lame_global_flags *g) const noexcept { lame_close(g); }
};
struct twolame_deleter {
    void operator()(twolame_options *o) const noexcept { twolame_close(&o); }
};

struct mp3_writer {
    bool mp2 = false;
    std::unique_ptr<lame_global_flags, lame_deleter> lame;
    std::unique_ptr<twolame_options, twolame_deleter> twolame;
    std::vector<unsigned char> out;
    std::vector<float> in, in_right;
    uint64_t expected = 0; // samples per channel announced to LAME
    bool vbr_tag = false;
};

// LAME hands its messages over as a format and arguments; they are formatted
// here and passed on as plain text.
void mp3_lame_message(unsigned level, char const *fmt, va_list ap)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, ap);
    size_t n = std::strlen(text);
    while (n && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        text[--n] = '\0';
    zfi::message(level, mp3_source, "%s", text);
}
void mp3_lame_error(char const *fmt, va_list ap) { mp3_lame_message(1, fmt, ap); }
void mp3_lame_debug(char const *fmt, va_list ap) { mp3_lame_message(4, fmt, ap); }
void mp3_lame_info(char const *fmt, va_list ap) { mp3_lame_message(3, fmt, ap); }

size_t mp3_out_room(size_t frames) { return (frames + 3) / 4 * 5 + 7200; }

// LAME's plain tag setters take Latin-1; comments are UTF-8, so a text
// beyond ASCII goes in as UTF-16 (with its byte-order mark).
bool mp3_ascii(char const *text)
{
    for (; *text; ++text)
        if (static_cast<unsigned char>(*text) >= 0x80)
            return false;
    return true;
}

std::vector<unsigned short> mp3_utf16(char const *text)
{
    std::vector<unsigned short> u{0xFEFF};
    auto const *t = reinterpret_cast<unsigned char const *>(text);
    while (*t) {
        uint32_t c = *t++;
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        c &= more == 3 ? 0x07 : more == 2 ? 0x0F : more == 1 ? 0x1F : 0x7F;
        for (; more && (*t & 0xC0) == 0x80; --more)
            c = c << 6 | (*t++ & 0x3Fu);
        if (more || c > 0x10FFFF)
            c = 0xFFFD; // a broken sequence
        if (c >= 0x10000) {
            c -= 0x10000;
            u.push_back(static_cast<unsigned short>(0xD800 | c >> 10));
            u.push_back(static_cast<unsigned short>(0xDC00 | (c & 0x3FF)));
        } else {
            u.push_back(static_cast<unsigned short>(c));
        }
    }
    u.push_back(0);
    return u;
}

void mp3_set_text(lame_global_flags *g, char const *frame, char const *text,
                  void (*latin1)(lame_global_flags *, char const *))
{
    if (mp3_ascii(text))
        latin1(g, text);
    else
        id3tag_set_textinfo_utf16(g, frame, mp3_utf16(text).data());
}

int mp3_set_tags(zef_format_t *ft, lame_global_flags *g)
{
    id3tag_init(g);
    id3tag_set_pad(g, 128);
    zef_comments_t const c = ft->oob.comments;
    if (char const *v = zef_find_comment(c, "Title"))
        mp3_set_text(g, "TIT2", v, id3tag_set_title);
    if (char const *v = zef_find_comment(c, "Artist"))
        mp3_set_text(g, "TPE1", v, id3tag_set_artist);
    if (char const *v = zef_find_comment(c, "Album"))
        mp3_set_text(g, "TALB", v, id3tag_set_album);
    if (char const *v = zef_find_comment(c, "Tracknumber"))
        id3tag_set_track(g, v);
    if (char const *v = zef_find_comment(c, "Year"))
        id3tag_set_year(g, v);
    if (char const *v = zef_find_comment(c, "Comment")) {
        if (mp3_ascii(v)) {
            id3tag_set_comment(g, v);
        } else {
            unsigned short const no_description[] = {0xFEFF, 0};
            id3tag_set_comment_utf16(g, "eng", no_description, mp3_utf16(v).data());
        }
    }
    if (char const *v = zef_find_comment(c, "Genre")) {
        if (!mp3_ascii(v))
            id3tag_set_textinfo_utf16(g, "TCON", mp3_utf16(v).data());
        else if (id3tag_set_genre(g, v))
            zfi::warn(mp3_source, "\"%s\" is not a recognized ID3v1 genre.", v);
    }
    if (char const *v = zef_find_comment(c, "Discnumber")) {
        std::string const field = std::string("TPOS=") + v;
        if (mp3_ascii(v))
            id3tag_set_fieldvalue(g, field.c_str());
        else
            id3tag_set_fieldvalue_utf16(g, mp3_utf16(field.c_str()).data());
    }
    return ZEF_SUCCESS;
}

int mp3_set_compression(zef_format_t *ft, mp3_writer &w)
{
    double const c = ft->encoding.compression;
    zfi::debug(mp3_source, "-C option is %f", c);
    char const *const kind = w.mp2 ? "MP2" : "MP3";
    if (std::isinf(c)) {
        zfi::report(mp3_source, "using %s encoding defaults", kind);
        return ZEF_SUCCESS;
    }
    if (std::isnan(c))
        return zfi::fail(ft, ZEF_EINVAL, "invalid compression factor");
    // Beyond any bitrate or quality, the whole part is held at the largest
    // int so that the encoder refuses it.
    double const a = std::min(std::fabs(c), double(std::numeric_limits<int>::max()));
    int const whole = static_cast<int>(std::floor(a));
    bool const has_quality = a != std::floor(a);
    int const quality = static_cast<int>(std::floor((a - whole) * 10 + 0.5));
    if (c < 0.5) {
        if (w.mp2)
            return zfi::fail(ft, ZEF_EOF, "Variable bitrate encoding not supported for MP2 audio");
        lame_global_flags *g = w.lame.get();
        if (lame_get_VBR(g) == vbr_off)
            lame_set_VBR(g, vbr_default);
        if (ft->seekable)
            w.vbr_tag = true;
        else
            zfi::warn(mp3_source, "unable to write VBR tag because we can't seek");
        if (lame_set_VBR_q(g, whole) < 0)
            return zfi::fail(ft, ZEF_EOF, "lame_set_VBR_q(%d) failed (should be between 0 and 9)",
                             whole);
        zfi::report(mp3_source, "lame_set_VBR_q(%d)", whole);
    } else {
        bool const failed = w.mp2 ? twolame_set_brate(w.twolame.get(), whole) != 0
                                  : lame_set_brate(w.lame.get(), whole) < 0;
        if (failed)
            return zfi::fail(ft, ZEF_EOF, "%slame_set_brate(%d) failed", w.mp2 ? "two" : "", whole);
        zfi::report(mp3_source, "(two)lame_set_brate(%d)", whole);
    }
    if (!has_quality || w.mp2) {
        zfi::report(mp3_source, "using %s default quality", kind);
    } else {
        if (lame_set_quality(w.lame.get(), quality) < 0)
            return zfi::fail(ft, ZEF_EOF, "lame_set_quality(%d) failed", quality);
        zfi::report(mp3_source, "lame_set_quality(%d)", quality);
    }
    return ZEF_SUCCESS;
}

int mp3_startwrite(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<mp3_priv>(ft);
    if (ft->encoding.encoding != ZEF_ENCODING_MPEG && ft->encoding.encoding != ZEF_ENCODING_UNKNOWN)
        zfi::report(mp3_source, "Encoding forced to MP2/MP3");
    ft->encoding.encoding = ZEF_ENCODING_MPEG;
    auto w = std::make_unique<mp3_writer>();
    w->mp2 = ft->filetype && std::strchr(ft->filetype, '2');
    unsigned const chans = ft->signal.channels ? ft->signal.channels : 1;
    size_t const bufsiz = zef_get_globals()->bufsiz;
    w->out.resize(mp3_out_room(bufsiz / chans));
    w->in.resize(bufsiz);
    if (w->mp2) {
        w->twolame.reset(twolame_init());
        if (!w->twolame)
            return zfi::fail(ft, ZEF_EOF, "Initialization of Twolame library failed");
    } else {
        w->lame.reset(lame_init());
        if (!w->lame)
            return zfi::fail(ft, ZEF_EOF, "Initialization of LAME library failed");
        lame_set_errorf(w->lame.get(), mp3_lame_error);
        lame_set_debugf(w->lame.get(), mp3_lame_debug);
        lame_set_msgf(w->lame.get(), mp3_lame_info);
        w->expected = ft->signal.length == ZEF_IGNORE_LENGTH ? 0 : ft->signal.length / chans;
        lame_set_num_samples(
            w->lame.get(), w->expected > 0xFFFFFFFFu ? 0 : static_cast<unsigned long>(w->expected));
    }
    ft->signal.precision = 24;
    if (ft->signal.channels) {
        // Both encoders take one or two channels; LAME refuses more itself,
        // twolame only later, and then on standard error.
        int const count = static_cast<int>(std::min(ft->signal.channels, 3u));
        bool const failed =
            w->mp2 ? count > 2 || twolame_set_num_channels(w->twolame.get(), count) != 0
                   : lame_set_num_channels(w->lame.get(), count) < 0;
        if (failed)
            return zfi::fail(ft, ZEF_EOF, "Unsupported number of channels");
    } else {
        ft->signal.channels =
            static_cast<unsigned>(w->mp2 ? twolame_get_num_channels(w->twolame.get())
                                         : lame_get_num_channels(w->lame.get()));
    }
    int const rate = static_cast<int>(ft->signal.rate);
    if (w->mp2) {
        twolame_set_in_samplerate(w->twolame.get(), rate);
        twolame_set_out_samplerate(w->twolame.get(), rate);
    } else {
        lame_set_in_samplerate(w->lame.get(), rate);
        lame_set_out_samplerate(w->lame.get(), rate);
        mp3_set_tags(ft, w->lame.get());
    }
    if (mp3_set_compression(ft, *w))
        return ZEF_EOF;
    if (w->mp2) {
        if (twolame_init_params(w->twolame.get()) != 0)
            return zfi::fail(ft, ZEF_EOF, "Twolame initialization failed");
    } else {
        // The VBR/Info frame (on a constant bitrate too) carries the frame
        // count, delay and padding that let a reader give back exactly the
        // samples written.
        if (ft->seekable)
            w->vbr_tag = true;
        lame_set_bWriteVbrTag(w->lame.get(), w->vbr_tag);
        if (lame_init_params(w->lame.get()) < 0)
            return zfi::fail(ft, ZEF_EOF, "LAME initialization failed");
    }
    p.writer = w.release();
    return ZEF_SUCCESS;
}

size_t mp3_write(zef_format_t *ft, zef_sample_t const *buf, size_t len) noexcept
{
    auto &w = *zfi::priv<mp3_priv>(ft).writer;
    unsigned const chans = ft->signal.channels;
    size_t const frames = len / chans;
    if (w.in.size() < len)
        w.in.resize(len);
    if (w.out.size() < mp3_out_room(frames))
        w.out.resize(mp3_out_room(frames));
    int const room = static_cast<int>(std::min<size_t>(w.out.size(), INT32_MAX));
    int produced;
    if (w.mp2) {
        for (size_t i = 0; i < frames * chans; ++i)
            w.in[i] = zfi::to_f32(buf[i], ft->clips);
        produced = twolame_encode_buffer_float32_interleaved(
            w.twolame.get(), w.in.data(), static_cast<int>(frames), w.out.data(), room);
    } else {
        float *right = nullptr;
        if (chans == 2) {
            if (w.in_right.size() < frames)
                w.in_right.resize(frames);
            right = w.in_right.data();
            for (size_t i = 0; i < frames; ++i) {
                w.in[i] = zfi::to_f32(buf[2 * i], ft->clips) * 32768.0f;
                right[i] = zfi::to_f32(buf[2 * i + 1], ft->clips) * 32768.0f;
            }
        } else {
            for (size_t i = 0; i < frames; ++i)
                w.in[i] = zfi::to_f32(buf[i], ft->clips) * 32768.0f;
        }
        produced = lame_encode_buffer_float(w.lame.get(), w.in.data(), right,
                                            static_cast<int>(frames), w.out.data(), room);
    }
    if (produced < 0) {
        zfi::fail(ft, ZEF_EOF, "Encoding failed");
        return 0;
    }
    if (zfi_writebuf(ft, w.out.data(), static_cast<size_t>(produced)) != size_t(produced)) {
        zfi::fail(ft, ZEF_EOF, "File write failed");
        return 0;
    }
    return len;
}

// Rewrites the ID3v2 tag at the start with the track length now known, at
// exactly its old size, and the VBR information frame behind it.
void mp3_rewrite_tags(zef_format_t *ft, mp3_writer &w, uint64_t actual)
{
    if (zfi_seeki(ft, 0, SEEK_END)) {
        zfi::warn(mp3_source, "cannot update tags - seek to end failed");
        return;
    }
    if (zfi_tell(ft) == 0) {
        zfi::warn(mp3_source, "cannot update tags - file size is 0");
        return;
    }
    if (zfi_seeki(ft, 0, SEEK_SET)) {
        zfi::warn(mp3_source, "cannot update id3 tag - failed to seek to beginning");
        return;
    }
    unsigned char head[10];
    if (zfi_readbuf(ft, head, 10) != 10) {
        zfi::warn(mp3_source, "cannot update id3 tag - failed to read id3 header");
        return;
    }
    size_t const tag_size = !std::memcmp(head, "ID3", 3)
                                ? (size_t{head[6] & 0x7Fu} << 21 | size_t{head[7] & 0x7Fu} << 14 |
                                   size_t{head[8] & 0x7Fu} << 7 | size_t{head[9] & 0x7Fu}) +
                                      10
                                : 0;
    lame_global_flags *g = w.lame.get();
    if (tag_size && actual != w.expected) {
        std::vector<unsigned char> tag(tag_size);
        unsigned long samples = static_cast<unsigned long>(actual);
        if (actual > 0xFFFFFFFFu) {
            zfi::warn(mp3_source, "cannot accurately update track length info - file is too long");
            samples = 0;
        }
        lame_set_num_samples(g, samples);
        zfi::debug(mp3_source, "updated MP3 TLEN to %lu samples", samples);
        size_t const new_size = lame_get_id3v2_tag(g, tag.data(), tag.size());
        bool fits = new_size == tag_size;
        if (!fits && tag_size + 128 >= new_size) {
            id3tag_set_pad(g, tag_size - new_size + 128);
            fits = lame_get_id3v2_tag(g, tag.data(), tag.size()) == tag_size;
        }
        if (fits && zfi_seeki(ft, 0, SEEK_SET) == 0 &&
            zfi_writebuf(ft, tag.data(), tag.size()) == tag.size())
            zfi::debug(mp3_source, "Rewrote Id3v2 tag (%zu bytes)", tag_size);
        else
            zfi::warn(mp3_source, "cannot update track length info - failed to adjust tag size");
    }
    if (!w.vbr_tag)
        return;
    if (zfi_seeki(ft, static_cast<int64_t>(tag_size), SEEK_SET)) {
        zfi::warn(mp3_source, "cannot write VBR tag - seek to tag block failed");
        return;
    }
    unsigned char frame[2880];
    size_t const n = lame_get_lametag_frame(g, frame, sizeof frame);
    if (n > sizeof frame)
        zfi::warn(mp3_source, "cannot write VBR tag - VBR tag too large for buffer");
    else if (n && zfi_writebuf(ft, frame, n) != n)
        zfi::warn(mp3_source, "cannot write VBR tag - VBR tag write failed");
    else if (n)
        zfi::debug(mp3_source, "rewrote VBR tag (%zu bytes)", n);
}

int mp3_stopwrite(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<mp3_priv>(ft);
    std::unique_ptr<mp3_writer> w(p.writer);
    p.writer = nullptr;
    unsigned const chans = ft->signal.channels ? ft->signal.channels : 1;
    uint64_t const actual = ft->olength == ZEF_IGNORE_LENGTH ? 0 : ft->olength / chans;
    int const room = static_cast<int>(std::min<size_t>(w->out.size(), INT32_MAX));
    int const produced = w->mp2 ? twolame_encode_flush(w->twolame.get(), w->out.data(), room)
                                : lame_encode_flush(w->lame.get(), w->out.data(), room);
    if (produced < 0)
        return zfi::fail(ft, ZEF_EOF, "Encoding failed");
    if (zfi_writebuf(ft, w->out.data(), static_cast<size_t>(produced)) != size_t(produced))
        return zfi::fail(ft, ZEF_EOF, "File write failed");
    if (!w->mp2 && ft->seekable && (actual != w->expected || w->vbr_tag)) {
        if (zfi::flush_writes(ft))
            return ZEF_EOF;
        mp3_rewrite_tags(ft, *w, actual);
    }
    return zfi::flush_writes(ft);
}

constexpr char const *mp3_names[] = {"mp3", "mp2", "audio/mpeg", nullptr};
constexpr unsigned mp3_write_formats[] = {ZEF_ENCODING_MPEG, 0, 0};
constexpr double mp3_write_rates[] = {8000,  11025, 12000, 16000, 22050,
                                      24000, 32000, 44100, 48000, 0};

constexpr zef_format_handler_t mp3_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "MPEG Layer 2/3 lossy audio compression",
    .names = mp3_names,
    .flags = 0,
    .startread = mp3_startread,
    .read = mp3_read,
    .stopread = mp3_stopread,
    .startwrite = mp3_startwrite,
    .write = mp3_write,
    .stopwrite = mp3_stopwrite,
    .seek = mp3_seek,
    .write_formats = mp3_write_formats,
    .write_rates = mp3_write_rates,
    .priv_size = sizeof(mp3_priv),
};

} // namespace

zef_format_handler_t const *zfi_mp3_format_fn(void) { return &mp3_handler; }
