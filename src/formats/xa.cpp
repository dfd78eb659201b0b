// xa.cpp: Maxis XA ADPCM files (read only): a 24-byte header laid out as a
// wave-format record, then blocks of 15 bytes a channel, each with a filter
// and shift per channel and 28 frames of 4-bit codes.
#include "zfi.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Two tables in one: a filter number from 0 to 15 picks its first coefficient at that index and
// its second four places on, so index 19 is the highest used. Filter 2 gives 460 and -208, in
// units of 1/256.
constexpr int xa_coefs[20] = {0, 240, 460, 392, 0,  0,  -208, -220, 0,  1,
                              3, 4,   7,   8,   10, 11, 0,    -1,   -3, -4};
constexpr size_t xa_frames = 28;

// Decoder state of one channel. cur and prev are the last two decoded samples and carry over from
// block to block, so blocks must be decoded in order; the coefficients and shift are replaced from
// every block's header bytes.
struct xa_channel {
    int32_t cur, prev, coef1, coef2, shift;
};

struct xa_stream {
    unsigned channels = 0;
    std::vector<uint8_t> block;
    std::vector<xa_channel> state;
    std::vector<zef_sample_t> decoded; // the block's frames, interleaved
    size_t next = 0;                   // next sample of decoded to deliver
};

struct xa_priv {
    // Owned through a raw pointer: xa_startread sets it once setup has succeeded, and xa_stopread
    // deletes the stream and clears it.
    xa_stream *stream;
};

char printable(uint8_t c) { return c >= ' ' && c <= '~' ? char(c) : '.'; }

int xa_startread(zef_format_t *ft) noexcept
{
    uint8_t id[4];
    if (zfi_readbuf(ft, id, 4) != 4 || (std::memcmp(id, "XA\0\0", 4) &&
                                        std::memcmp(id, "XAI\0", 4) && std::memcmp(id, "XAJ\0", 4)))
        return zfi::fail(ft, ZEF_EHDR, "XA: Header not found");
    uint32_t out_size, rate, avg;
    uint16_t tag, channels, align, bits;
    if (zfi_readdw(ft, &out_size) || zfi_readw(ft, &tag) || zfi_readw(ft, &channels) ||
        zfi_readdw(ft, &rate) || zfi_readdw(ft, &avg) || zfi_readw(ft, &align) ||
        zfi_readw(ft, &bits))
        return ZEF_EOF;
    zfi::debug("xa", "XA Header:");
    zfi::debug("xa", " szID:          %02x %02x %02x %02x  |%c%c%c%c|", id[0], id[1], id[2], id[3],
               printable(id[0]), printable(id[1]), printable(id[2]), printable(id[3]));
    zfi::debug("xa", " dwOutSize:     %u", unsigned(out_size));
    zfi::debug("xa", " wTag:          0x%04x", unsigned(tag));
    zfi::debug("xa", " wChannels:     %u", unsigned(channels));
    zfi::debug("xa", " dwSampleRate:  %u", unsigned(rate));
    zfi::debug("xa", " dwAvgByteRate: %u", unsigned(avg));
    zfi::debug("xa", " wAlign:        %u", unsigned(align));
    zfi::debug("xa", " wBits:         %u", unsigned(bits));

    ft->encoding.encoding = ZEF_ENCODING_SIGNED;
    // Zero means that nothing was set beforehand, so the header's value is taken; a value already
    // set wins and a mismatch is only reported. Channels and rate below follow the same rule.
    if (!ft->encoding.bits_per_sample || ft->encoding.bits_per_sample == bits)
        ft->encoding.bits_per_sample = bits;
    else
        zfi::report("xa", "User options overriding size read in .xa header");
    if (!ft->signal.channels || ft->signal.channels == channels)
        ft->signal.channels = channels;
    else
        zfi::report("xa", "User options overriding channels read in .xa header");
    if (ft->signal.rate == 0 || ft->signal.rate == rate)
        ft->signal.rate = rate;
    else
        zfi::report("xa", "User options overriding rate read in .xa header");
    if (ft->encoding.bits_per_sample != 16)
        return zfi::fail(ft, ZEF_EFMT, "%d-bit sample resolution not supported.",
                         int(ft->encoding.bits_per_sample));
    // No channels would make a block of no bytes, never short: no end.
    if (ft->signal.channels == 0)
        return zfi::fail(ft, ZEF_EHDR, "XA: the header gives no channels");

    if (bits != 16) {
        zfi::report("xa", "Invalid sample resolution %d bits.  Assuming %d bits.", int(bits), 16);
        bits = 16;
    }
    unsigned const want_align = ft->signal.channels * 2;
    if (align != want_align) {
        zfi::report("xa", "Invalid sample alignment value %d.  Assuming %d.", int(align),
                    int(want_align));
        align = uint16_t(want_align);
    }
    uint32_t const want_avg = uint32_t(align) * rate;
    if (avg != want_avg)
        zfi::report("xa", "Invalid dwAvgByteRate value %d.  Assuming %d.", int(avg), int(want_avg));

    // Held by the unique_ptr until setup is complete, so a failed allocation below frees what was
    // built. The vectors can throw and the function is noexcept, hence the catch.
    std::unique_ptr<xa_stream> s(new (std::nothrow) xa_stream);
    if (!s)
        return zfi::fail(ft, ZEF_ENOMEM, "out of memory");
    try {
        // The channel count settled above, which need not be the header's, fixes the block layout:
        // stereo has 30 bytes a block and 56 decoded samples.
        s->channels = ft->signal.channels;
        s->block.assign(15 * size_t(s->channels), 0);
        s->state.assign(s->channels, xa_channel{});
        s->decoded.assign(xa_frames * s->channels, 0);
    } catch (std::bad_alloc const &) {
        return zfi::fail(ft, ZEF_ENOMEM, "out of memory");
    }
    // Marks the decoded block as used up, so the first xa_read loads one before it copies
    // anything.
    s->next = s->decoded.size();
    zfi::priv<xa_priv>(ft).stream = s.release();
    return ZEF_SUCCESS;
}

zef_sample_t xa_decode(xa_channel &c, unsigned nibble)
{
    // The code goes to the top four bits so that the right shift extends its sign and scales it.
    // With shift 8, code 15 gives -1048576, which is -4096 after the final division by 256; code 7
    // ends as 28672.
    int32_t const n = static_cast<int32_t>(uint32_t(nibble) << 28) >> c.shift;
    int32_t s = (c.cur * c.coef1 + n + c.prev * c.coef2 + 128) >> 8;
    // Clipped before it is stored, since the next two predictions build on it and the conversion
    // to 16 bits needs the range.
    s = std::clamp(s, -32768, 32767);
    c.prev = c.cur;
    c.cur = s;
    return zfi::from_s16(int16_t(s));
}

// Decodes a whole block into its 28 frames.
void xa_decode_block(xa_stream &s)
{
    unsigned const c = s.channels;
    for (unsigned j = 0; j < c; ++j) {
        unsigned const h = s.block[j];
        s.state[j].coef1 = xa_coefs[h >> 4];
        s.state[j].coef2 = xa_coefs[(h >> 4) + 4];
        s.state[j].shift = int32_t(h & 15) + 8;
    }
    // One header byte a channel comes first, then 14 rows of one byte a channel. A row holds two
    // frames, the high nibbles first. In stereo, row 3 starts at byte 2 + 3 * 2 = 8 and fills
    // frames 6 and 7.
    for (size_t row = 0; row < 14; ++row) {
        uint8_t const *r = s.block.data() + c + row * c;
        zef_sample_t *first = s.decoded.data() + 2 * row * c, *second = first + c;
        for (unsigned j = 0; j < c; ++j)
            first[j] = xa_decode(s.state[j], r[j] >> 4);
        // Must follow the first frame's loop: a code is predicted from the sample just decoded for
        // its channel.
        for (unsigned j = 0; j < c; ++j)
            second[j] = xa_decode(s.state[j], r[j] & 15);
    }
    s.next = 0;
}

size_t xa_read(zef_format_t *ft, zef_sample_t *buf, size_t len) noexcept
{
    xa_stream &s = *zfi::priv<xa_priv>(ft).stream;
    size_t done = 0;
    while (done < len) {
        if (s.next == s.decoded.size()) {
            size_t const got = zfi_readbuf(ft, s.block.data(), s.block.size());
            if (got < s.block.size()) {
                if (!zfi_eof(ft)) {
                    zfi::fail(ft, ZEF_EOF, "read error on input stream");
                    return 0;
                }
                // The end between blocks is the clean end; within one, not.
                if (got)
                    zfi::fail(ft, ZEF_EOF, "Premature EOF on .xa input file");
                break;
            }
            xa_decode_block(s);
        }
        // Hands out what fits and leaves the rest for the next call. With stereo blocks of 56
        // samples and len 100, two blocks are decoded and 12 samples wait.
        size_t const n = std::min(len - done, s.decoded.size() - s.next);
        std::copy_n(s.decoded.begin() + static_cast<ptrdiff_t>(s.next), n, buf + done);
        s.next += n;
        done += n;
    }
    return done;
}

int xa_stopread(zef_format_t *ft) noexcept
{
    std::unique_ptr<xa_stream> s(zfi::priv<xa_priv>(ft).stream);
    zfi::priv<xa_priv>(ft).stream = nullptr;
    ft->error_code = 0;
    return ZEF_SUCCESS;
}

constexpr char const *xa_names[] = {"xa", nullptr};
constexpr zef_format_handler_t xa_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "16-bit ADPCM audio files used by Maxis games",
    .names = xa_names,
    .flags = ZEF_FILE_FIXED_ENDIAN,
    .startread = xa_startread,
    .read = xa_read,
    .stopread = xa_stopread,
    .priv_size = sizeof(xa_priv),
};

} // namespace

zef_format_handler_t const *zfi_xa_format_fn(void) { return &xa_handler; }
