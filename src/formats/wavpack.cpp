// wavpack.cpp: WavPack files through the WavPack library, which does all
// the coding and parsing. This adapter connects the library's byte-stream
// callbacks to the stream, converts between its 32-bit integer (or float)
// slots and samples, carries APEv2 text tags as comments, and patches the
// first block's sample count at close when the length was not known.
#include "zfi.h"

#include <wavpack/wavpack.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

constexpr char const *module = "wavpack";
constexpr int normalised_float_exp = 127; // floats of -1.0 to 1.0

// Per-stream state shared by the callbacks and the handler functions. Members must stay plain
// data: since the bytes are zeroed and freed without constructors or destructors, a std::string
// here would never be built or released. The assert below enforces this. All-zero is the starting
// state: no context, no failure, no first block yet.
struct wavpack_priv { // zeroed and freed as bytes
    WavpackContext *context;
    uint32_t first_block_size; // writing: bytes of the first block, 0 until written
    bool is_float;
    bool write_failed;
    bool damaged; // reading: a block failed its check; the stream ends there
    int errors;   // reading: the library's count of damaged blocks so far
};
static_assert(std::is_trivially_copyable_v<wavpack_priv>);

// ---- Byte-stream callbacks (the user data is the stream) -------------------------------

zef_format_t *wavpack_stream(void *id) { return static_cast<zef_format_t *>(id); }

// A count of zero or less is answered here, because a negative one would turn into a huge size_t
// in the cast. A short read is passed on as the smaller count.
int32_t wavpack_read_bytes(void *id, void *data, int32_t count) noexcept
{
    if (count <= 0)
        return 0;
    return static_cast<int32_t>(zfi_readbuf(wavpack_stream(id), data, size_t(count)));
}

int32_t wavpack_write_bytes(void *id, void *data, int32_t count) noexcept
{
    if (count <= 0)
        return 0;
    return static_cast<int32_t>(zfi_writebuf(wavpack_stream(id), data, size_t(count)));
}

int64_t wavpack_get_pos(void *id) noexcept
{
    return static_cast<int64_t>(zfi_tell(wavpack_stream(id)));
}

// The library expects 0 for success and -1 for failure. On a stream that is not seekable zfi_seeki
// is not called at all.
int wavpack_set_pos_abs(void *id, int64_t pos) noexcept
{
    zef_format_t *ft = wavpack_stream(id);
    return ft->seekable && !zfi_seeki(ft, pos, SEEK_SET) ? 0 : -1;
}

int wavpack_set_pos_rel(void *id, int64_t delta, int whence) noexcept
{
    zef_format_t *ft = wavpack_stream(id);
    return ft->seekable && !zfi_seeki(ft, delta, whence) ? 0 : -1;
}

// Returns the byte itself, as ungetc does on success.
int wavpack_push_back_byte(void *id, int c) noexcept
{
    zfi_unreadb(wavpack_stream(id), static_cast<unsigned>(c));
    return c;
}

int64_t wavpack_get_length(void *id) noexcept
{
    return static_cast<int64_t>(zfi_filelength(wavpack_stream(id)));
}

int wavpack_can_seek(void *id) noexcept { return wavpack_stream(id)->seekable; }

// With close null the library leaves the stream open when a context is closed; whoever opened the
// stream keeps ownership. The table is not const because the library's open function takes a plain
// pointer to it.
WavpackStreamReader64 wavpack_reader = {
    .read_bytes = wavpack_read_bytes,
    .write_bytes = wavpack_write_bytes,
    .get_pos = wavpack_get_pos,
    .set_pos_abs = wavpack_set_pos_abs,
    .set_pos_rel = wavpack_set_pos_rel,
    .push_back_byte = wavpack_push_back_byte,
    .get_length = wavpack_get_length,
    .can_seek = wavpack_can_seek,
    .truncate_here = nullptr,
    .close = nullptr,
};

// ---- Reading ----------------------------------------------------------------------

// The text items of the file's APEv2 (or ID3v1) tag, as key=value comments.
void wavpack_read_tags(zef_format_t *ft, WavpackContext *wpc)
{
    int const items = WavpackGetNumTagItems(wpc);
    for (int i = 0; i < items; ++i) {
        // With a null buffer the library returns only the length, without the terminator, so each
        // key and value is fetched by two calls: one to size the buffer and one to fill it. That
        // is why the buffers are one byte longer than the length.
        int const key_len = WavpackGetTagItemIndexed(wpc, i, nullptr, 0);
        if (key_len <= 0)
            continue;
        std::string key(size_t(key_len) + 1, '\0');
        WavpackGetTagItemIndexed(wpc, i, key.data(), key_len + 1);
        key.resize(size_t(key_len));
        int const value_len = WavpackGetTagItem(wpc, key.c_str(), nullptr, 0);
        if (value_len < 0)
            continue;
        std::string value(size_t(value_len) + 1, '\0');
        WavpackGetTagItem(wpc, key.c_str(), value.data(), value_len + 1);
        // A comment is a C string, so the value is cut at its first zero byte, as is the padding
        // left for the terminator.
        value.resize(std::strlen(value.c_str()));
        zef_append_comment(&ft->oob.comments, (key + "=" + value).c_str());
    }
}

int wavpack_startread(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<wavpack_priv>(ft);
    char error[81] = "";
    // Tags sit at the end of the file, so they are asked for only when the stream can seek.
    // OPEN_NORMALIZE makes the library scale float data to the range of -1.0 to 1.0 that
    // wavpack_read converts from.
    int const flags = OPEN_NORMALIZE | (ft->seekable ? OPEN_TAGS : 0);
    WavpackContext *wpc = WavpackOpenFileInputEx64(&wavpack_reader, ft, nullptr, error, flags, 0);
    if (!wpc)
        return zfi::fail(ft, ZEF_EHDR, "%s", *error ? error : "not a WavPack file");
    p.context = wpc;
    int const channels = WavpackGetNumChannels(wpc);
    int const bytes = WavpackGetBytesPerSample(wpc);
    // Samples come in 32-bit slots, so one to four bytes each is what wavpack_read can convert.
    // WavpackCloseFile returns null, which clears the context on the failure paths.
    if (channels < 1 || bytes < 1 || bytes > 4) {
        p.context = WavpackCloseFile(wpc);
        return zfi::fail(ft, ZEF_EHDR, "WavPack stream of %d channels of %d bytes", channels,
                         bytes);
    }
    ft->error_code = 0; // seeks the library tried and dropped are no failure
    ft->encoding.bits_per_sample = unsigned(bytes) * 8;
    ft->signal.channels = unsigned(channels);
    // A rate already set on the signal wins over the file's, with a warning: 48000 set against
    // 44100 in the file stays 48000. Otherwise the file's rate is taken.
    double const rate = WavpackGetSampleRate(wpc);
    if (rate && ft->signal.rate && rate != ft->signal.rate)
        zfi::warn(module, "`%s': overriding sample rate", ft->filename);
    else
        ft->signal.rate = rate;
    // The library counts frames, while the signal length counts samples over all channels: 1000
    // stereo frames give 2000. An unknown count is reported as -1 and becomes 0 here, as does a
    // length the caller asked to ignore.
    int64_t const frames = WavpackGetNumSamples64(wpc);
    ft->signal.length = frames > 0 && ft->signal.length != ZEF_IGNORE_LENGTH
                            ? static_cast<uint64_t>(frames) * unsigned(channels)
                            : 0;
    p.is_float = WavpackGetMode(wpc) & MODE_FLOAT;
    // Baseline for wavpack_read, which compares against it to notice newly damaged blocks.
    p.errors = WavpackGetNumErrors(wpc);
    ft->encoding.encoding = p.is_float ? ZEF_ENCODING_WAVPACK_FLOAT : ZEF_ENCODING_WAVPACK;
    // Float conversion happens only in the 32-bit branch of wavpack_read. A narrower float stream
    // would land in one of the integer cases and have its bits shifted as if they were numbers.
    if (p.is_float && bytes != 4) {
        p.context = WavpackCloseFile(wpc);
        return zfi::fail(ft, ZEF_EHDR, "WavPack float stream of %d bytes", bytes);
    }
    wavpack_read_tags(ft, wpc);
    return ZEF_SUCCESS;
}

size_t wavpack_read(zef_format_t *ft, zef_sample_t *buf, size_t n) noexcept
{
    auto &p = zfi::priv<wavpack_priv>(ft);
    unsigned const channels = ft->signal.channels;
    // Works in whole frames: a request for 5 stereo samples reads 2 frames, or 4 samples. The
    // second limit keeps frames times channels within 32 bits, so the count passed to the library
    // fits its type.
    size_t const frames = std::min<size_t>(n / channels, UINT32_MAX / channels);
    if (!frames || p.damaged)
        return 0;
    // The library unpacks straight into the caller's buffer, and the loops below convert it in
    // place. This works because a slot and a sample have the same size and each slot is read
    // before it is overwritten.
    auto *slots = reinterpret_cast<int32_t *>(buf);
    size_t got =
        WavpackUnpackSamples(p.context, slots, static_cast<uint32_t>(frames)) * size_t{channels};
    if (int const errors = WavpackGetNumErrors(p.context); errors != p.errors) {
        // The library unpacks a damaged block as best it can; what it
        // gives cannot be trusted, so the stream ends before it.
        p.errors = errors;
        p.damaged = true;
        zfi::fail(ft, ZEF_EINVAL, "WavPack: damaged block near sample %" PRId64,
                  WavpackGetSampleIndex64(p.context));
        // Drops everything unpacked by this call, including frames from before the damaged block.
        // The damaged flag makes later reads return 0 until a seek clears it.
        got = 0;
    }
    // Slots hold right-aligned numbers; samples use the full 32 bits, so narrower values are
    // shifted to the top. A 16-bit -2 becomes 0xFFFE0000, or -131072. The shift is done unsigned
    // to avoid shifting a negative value.
    switch (ft->encoding.bits_per_sample) {
    case 8:
        for (size_t i = 0; i < got; ++i)
            buf[i] = static_cast<zef_sample_t>(static_cast<uint32_t>(slots[i]) << 24);
        break;
    case 16:
        for (size_t i = 0; i < got; ++i)
            buf[i] = static_cast<zef_sample_t>(static_cast<uint32_t>(slots[i]) << 16);
        break;
    case 24:
        for (size_t i = 0; i < got; ++i)
            buf[i] = static_cast<zef_sample_t>(static_cast<uint32_t>(slots[i]) << 8);
        break;
    // Integers of 32 bits are already full scale and stay as unpacked. For float streams the slot
    // holds the bits of a float, hence bit_cast and not a numeric conversion.
    default:
        if (p.is_float)
            for (size_t i = 0; i < got; ++i)
                buf[i] = zfi::from_f32(std::bit_cast<float>(slots[i]), ft->clips);
        break;
    }
    // Nothing unpacked means either the normal end or a file cut short. Stopping at frame 600 of
    // 1000 is an error, stopping at 1000 is not. An unknown total is negative and skips the check.
    if (!got && !p.damaged) {
        int64_t const total = WavpackGetNumSamples64(p.context);
        int64_t const at = WavpackGetSampleIndex64(p.context);
        if (total > 0 && at < total)
            zfi::fail(ft, ZEF_EINVAL,
                      "WavPack: stream ends after %" PRId64 " of its %" PRId64 " samples", at,
                      total);
    }
    return got;
}

int wavpack_seek(zef_format_t *ft, uint64_t offset) noexcept
{
    auto &p = zfi::priv<wavpack_priv>(ft);
    // The offset counts samples over all channels and is rounded down to a frame: offset 2001 in
    // stereo goes to frame 1000. Only reading can seek, since in write mode the context is an
    // encoder.
    uint64_t const frame = offset / ft->signal.channels;
    if (ft->mode != 'r' || frame > uint64_t{INT64_MAX} ||
        !WavpackSeekSample64(p.context, static_cast<int64_t>(frame)))
        return ZEF_EOF;
    // The new position may lie outside the damaged block, so reading is allowed again.
    p.damaged = false;
    return ZEF_SUCCESS;
}

int wavpack_stopread(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<wavpack_priv>(ft);
    p.context = WavpackCloseFile(p.context);
    return ZEF_SUCCESS;
}

// ---- Writing ----------------------------------------------------------------------

int wavpack_block_out(void *id, void *data, int32_t count) noexcept
{
    zef_format_t *ft = wavpack_stream(id);
    auto &p = zfi::priv<wavpack_priv>(ft);
    if (!p.first_block_size)
        p.first_block_size = static_cast<uint32_t>(count);
    bool const ok = count >= 0 && zfi_writebuf(ft, data, size_t(count)) == size_t(count);
    p.write_failed |= !ok;
    return ok;
}

// 1 channel: front centre; 2: front left and right; otherwise the first
// channels in the order of the WAVE speaker positions.
int32_t wavpack_channel_mask(unsigned channels)
{
    if (channels == 1)
        return 4;
    if (channels == 2)
        return 3;
    return channels >= 31 ? INT32_MAX : static_cast<int32_t>((uint32_t{1} << channels) - 1);
}

// The text of a comment as an APEv2 item: key=value, or a Comment item.
void wavpack_write_tags(zef_format_t *ft, WavpackContext *wpc)
{
    for (char **c = ft->oob.comments; c && *c; ++c) {
        char const *eq = std::strchr(*c, '=');
        // The first equals sign splits, so TITLE=a=b gives key TITLE and value a=b. With an empty
        // key, as in =text, the value text goes under Comment; without an equals sign the whole
        // comment does.
        std::string const key =
            eq && eq != *c ? std::string(*c, size_t(eq - *c)) : std::string("Comment");
        char const *value = eq ? eq + 1 : *c;
        // This only adds the item to the tag held in the context; wavpack_stopwrite writes it out
        // after the audio. A refused item costs a warning, not the file.
        if (!WavpackAppendTagItem(wpc, key.c_str(), value, static_cast<int>(std::strlen(value))))
            zfi::warn(module, "comment `%s' cannot be a WavPack tag; left out", *c);
    }
}

int wavpack_startwrite(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<wavpack_priv>(ft);
    unsigned const channels = ft->signal.channels;
    // Adding 0.5 makes the later cast to an integer round to nearest: 44100.6 becomes 44101. The
    // range test is written negated so that a NaN rate fails it too, and its upper bound keeps the
    // cast within int32_t.
    double const rate = ft->signal.rate + 0.5;
    if (!channels || !(rate >= 1 && rate < 2147483648.0))
        return zfi::fail(ft, ZEF_EFMT, "WavPack cannot encode %u channels at %g Hz", channels,
                         ft->signal.rate);
    unsigned const bits = ft->encoding.bits_per_sample;
    p.is_float = ft->encoding.encoding == ZEF_ENCODING_WAVPACK_FLOAT;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return zfi::fail(ft, ZEF_EFMT, "WavPack cannot encode %u-bit samples", bits);
    WavpackContext *wpc = WavpackOpenFileOutput(wavpack_block_out, ft, nullptr);
    if (!wpc)
        return zfi::fail(ft, ZEF_ENOMEM, "WavPack cannot create its encoder");
    p.context = wpc;

    WavpackConfig config{};
    config.bits_per_sample = static_cast<int>(bits);
    config.bytes_per_sample = static_cast<int>(bits / 8);
    config.channel_mask = wavpack_channel_mask(channels);
    config.num_channels = static_cast<int>(channels);
    config.flags = CONFIG_VERY_HIGH_FLAG;
    config.sample_rate = static_cast<int32_t>(rate);
    // A nonzero exponent tells the library that the slots hold float bits; left at zero, they are
    // integers.
    if (p.is_float)
        config.float_norm_exp = normalised_float_exp;
    uint64_t const frames = ft->signal.length == ZEF_UNKNOWN_LEN ? 0 : ft->signal.length / channels;
    // The count announced is in frames: a length of 88200 stereo samples gives 44100. A zero,
    // unknown or too large count is given as -1, the library's value for unknown, and
    // wavpack_patch_count may correct it at close.
    uint32_t const total = frames >= 1 && frames <= 4294967295u ? uint32_t(frames) : uint32_t(-1);
    if (!WavpackSetConfiguration(wpc, &config, total) || !WavpackPackInit(wpc)) {
        // The message lives inside the context, so it is copied before the context is closed.
        std::string const text = WavpackGetErrorMessage(wpc);
        p.context = WavpackCloseFile(wpc);
        return zfi::fail(ft, ZEF_EHDR, "%s", text.c_str());
    }
    wavpack_write_tags(ft, wpc);
    return ZEF_SUCCESS;
}

size_t wavpack_write(zef_format_t *ft, zef_sample_t const *buf, size_t n) noexcept
{
    auto &p = zfi::priv<wavpack_priv>(ft);
    unsigned const channels = ft->signal.channels;
    size_t const frames = std::min<size_t>(n / channels, UINT32_MAX / channels);
    size_t const count = frames * channels;
    std::vector<int32_t> slots(count);
    // The reverse of the conversion in wavpack_read: samples are reduced to right-aligned numbers
    // of the target width, with ft->clips passed along for out-of-range values. A separate buffer
    // is needed because the input is const.
    switch (ft->encoding.bits_per_sample) {
    case 8:
        for (size_t i = 0; i < count; ++i)
            slots[i] = zfi::to_s8(buf[i], ft->clips);
        break;
    case 16:
        for (size_t i = 0; i < count; ++i)
            slots[i] = zfi::to_s16(buf[i], ft->clips);
        break;
    case 24:
        for (size_t i = 0; i < count; ++i)
            slots[i] = zfi::to_s24(buf[i], ft->clips);
        break;
    default:
        if (p.is_float)
            for (size_t i = 0; i < count; ++i)
                slots[i] = std::bit_cast<int32_t>(zfi::to_f32(buf[i], ft->clips));
        else
            std::copy_n(buf, count, slots.begin());
        break;
    }
    if (count && !WavpackPackSamples(p.context, slots.data(), static_cast<uint32_t>(frames))) {
        // Packing may call wavpack_block_out, so an error already set by the stream is kept as the
        // more exact cause.
        if (!ft->error_code)
            zfi::fail(ft, ZEF_EINVAL, "%s", WavpackGetErrorMessage(p.context));
        return 0;
    }
    return count;
}

// Puts the true sample count into the first block when the one announced
// at the start differs from what was written.
void wavpack_patch_count(zef_format_t *ft, wavpack_priv const &p)
{
    // After the flush the sample index is the number of frames written, so equal values mean the
    // announced count was right. An unknown count reads as -1 and always differs. At least 4 bytes
    // are needed for the signature check below.
    if (!ft->seekable || p.first_block_size <= 3 ||
        WavpackGetNumSamples64(p.context) == WavpackGetSampleIndex64(p.context))
        return;
    std::vector<char> block(p.first_block_size);
    zfi_rewind(ft);
    if (zfi_readchars(ft, block.data(), block.size()) || std::memcmp(block.data(), "wvpk", 4)) {
        ft->error_code = 0; // the count stays as written
        return;
    }
    // Changes the count in the memory copy only. The block keeps its size, so it can be written
    // back over the old one without touching what follows. The stream is then left just after the
    // first block, not at the end.
    WavpackUpdateNumSamples(p.context, block.data());
    zfi_rewind(ft);
    zfi_writebuf(ft, block.data(), block.size());
}

int wavpack_stopwrite(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<wavpack_priv>(ft);
    int result = ZEF_SUCCESS;
    // The order matters: flushing sends the last partial block out, the tag must follow all audio,
    // and the patch comes last because it moves the stream back to the start. All three need the
    // context, so it is closed after them, on failure as well.
    if (!WavpackFlushSamples(p.context) || p.write_failed) {
        if (!p.write_failed || !ft->error_code)
            zfi::fail(ft, ZEF_EINVAL, "%s", WavpackGetErrorMessage(p.context));
        result = ZEF_EOF;
    } else {
        // The tag also goes out through wavpack_block_out, so write_failed is checked again.
        if (WavpackGetNumTagItems(p.context) && (!WavpackWriteTag(p.context) || p.write_failed)) {
            if (!ft->error_code)
                zfi::fail(ft, ZEF_EINVAL, "%s", WavpackGetErrorMessage(p.context));
            result = ZEF_EOF;
        }
        wavpack_patch_count(ft, p);
    }
    p.context = WavpackCloseFile(p.context);
    return result;
}

char const *const wavpack_names[] = {"wv", nullptr};
// Each encoding is followed by its sample widths and a 0; a further 0 ends the table. Float is
// offered at 32 bits only, matching what the read and write conversions handle.
unsigned const wavpack_write_formats[] = {
    ZEF_ENCODING_WAVPACK, 8, 16, 24, 32, 0, ZEF_ENCODING_WAVPACK_FLOAT, 32, 0, 0,
};

zef_format_handler_t const wavpack_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Lossless, lossy, and hybrid audio compression",
    .names = wavpack_names,
    .flags = 0,
    .startread = wavpack_startread,
    .read = wavpack_read,
    .stopread = wavpack_stopread,
    .startwrite = wavpack_startwrite,
    .write = wavpack_write,
    .stopwrite = wavpack_stopwrite,
    .seek = wavpack_seek,
    .write_formats = wavpack_write_formats,
    .priv_size = sizeof(wavpack_priv),
};

} // namespace

zef_format_handler_t const *zfi_wv_format_fn(void) { return &wavpack_handler; }
