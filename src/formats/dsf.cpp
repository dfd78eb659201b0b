// dsf.cpp: DSF, Sony's container for DSD: little-endian "DSD ", "fmt " and
// "data" chunks; each channel's bits in blocks of 4096 bytes, the channels'
// blocks in turn, least significant bit first; an ID3 tag may follow.
#include "dsd.h"
#include "id3.h"
#include "zfi.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

// Reads and writes 1-bit audio held in fixed groups, one block per channel in each group. Reading
// checks the headers in dsf_startread; dsf_read then loads a group at a time and turns its bits
// into samples through the shared byte table, stopping at the frame count from the header.
// dsf_seek moves the stream to the start of a group and leaves the place within it for the next
// load to apply. Writing gathers bits in the same kind of group buffer. Since the sizes are
// unknown at the start, a provisional header goes out first and dsf_stopwrite rewrites it.
constexpr uint32_t dsf_block = 4096; // the only block size the format defines
constexpr uint32_t dsf_max_channels = 6;

struct dsf_state {
    std::vector<uint8_t> block; // channels x dsf_block bytes
};

struct dsf_priv { // zeroed and freed as bytes
    // Owned through a raw pointer because this struct is handled as plain bytes and runs no
    // destructors; dsf_stopread and dsf_stopwrite free it.
    dsf_state *state;
    uint32_t channels;
    uint32_t rate;
    uint64_t frames_total; // samples per channel in the header
    uint64_t frames_done;  // read or written
    uint32_t block_pos;    // byte within each channel's block
    unsigned bit_pos;      // bit within that byte
    uint32_t next_pos;     // where the next block read starts (after a seek)
    unsigned next_bit;
    uint64_t data_start;
};
static_assert(std::is_trivially_copyable_v<dsf_priv>);

// Returns false both for a short read and for a wrong id, but sets the `missing` message only for
// the wrong id. Callers return ZEF_EOF in both cases.
bool dsf_chunk(zef_format_t *ft, char const *id, char const *missing)
{
    char got[4];
    if (zfi_readchars(ft, got, 4))
        return false;
    if (std::memcmp(got, id, 4)) {
        zfi::fail(ft, ZEF_EHDR, "%s", missing);
        return false;
    }
    return true;
}

struct dsf_fmt {
    uint32_t version, format_id, channel_type, channels, rate, bits;
    uint64_t frames;
    uint32_t block, reserved;
};

// Consumes exactly 92 bytes in file order: 28 for the DSD chunk, 52 for fmt and 12 for the data
// chunk's id and size. The stream is then at the first audio byte, which dsf_startread relies on
// when it records data_start.
int dsf_read_header(zef_format_t *ft, dsf_fmt &f, uint64_t &meta_offset, uint64_t &data_size)
{
    uint64_t size, file_size;
    if (!dsf_chunk(ft, "DSD ", "DSF signature not found") || zfi_readqw(ft, &size))
        return ZEF_EOF;
    if (size != 28)
        return zfi::fail(ft, ZEF_EHDR, "invalid DSD chunk size");
    if (zfi_readqw(ft, &file_size) || zfi_readqw(ft, &meta_offset) ||
        !dsf_chunk(ft, "fmt ", "fmt chunk not found") || zfi_readqw(ft, &size))
        return ZEF_EOF;
    if (size != 52)
        return zfi::fail(ft, ZEF_EHDR, "invalid fmt chunk size");
    if (zfi_readdw(ft, &f.version) || zfi_readdw(ft, &f.format_id) ||
        zfi_readdw(ft, &f.channel_type) || zfi_readdw(ft, &f.channels) || zfi_readdw(ft, &f.rate) ||
        zfi_readdw(ft, &f.bits) || zfi_readqw(ft, &f.frames) || zfi_readdw(ft, &f.block) ||
        zfi_readdw(ft, &f.reserved))
        return ZEF_EOF;
    if (f.reserved)
        return zfi::fail(ft, ZEF_EHDR, "invalid fmt chunk");
    if (!dsf_chunk(ft, "data", "data chunk not found") || zfi_readqw(ft, &data_size))
        return ZEF_EOF;
    return ZEF_SUCCESS;
}

int dsf_startread(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<dsf_priv>(ft);
    dsf_fmt f{};
    uint64_t meta_offset, data_size;
    if (dsf_read_header(ft, f, meta_offset, data_size))
        return ZEF_EOF;
    if (f.version != 1)
        return zfi::fail(ft, ZEF_EHDR, "unknown format version %d", int(f.version));
    if (f.format_id != 0)
        return zfi::fail(ft, ZEF_EFMT, "unknown format ID %d", int(f.format_id));
    if (f.channels < 1 || f.channels > dsf_max_channels)
        return zfi::fail(ft, ZEF_EHDR, "invalid channel count %u", f.channels);
    if (f.bits != 1)
        return zfi::fail(ft, ZEF_EFMT, "unsupported bit depth %d", int(f.bits));
    // The seek arithmetic and the block buffer assume the one block size the
    // format defines.
    if (f.block != dsf_block)
        return zfi::fail(ft, ZEF_EHDR, "invalid block size %u", f.block);
    uint64_t const group = uint64_t{f.channels} * dsf_block;
    // The data chunk's size includes its own 12 header bytes, and the rest must be whole groups,
    // at least one. For stereo a group is 8192 bytes, so the smallest size accepted is 8204.
    if (data_size < group + 12 || (data_size - 12) % group)
        return zfi::fail(ft, ZEF_EHDR, "invalid data chunk size");
    if (!f.rate)
        return zfi::fail(ft, ZEF_EHDR, "invalid sampling frequency %u", f.rate);
    // Each byte holds 8 samples of one channel, so a stereo data size of 8204 allows at most 8192
    // / 2 * 8 = 32768 frames. A smaller count is normal, as the last group is padded.
    if (f.frames > (data_size - 12) / f.channels * 8)
        return zfi::fail(ft, ZEF_EHDR, "invalid sample count %llu",
                         static_cast<unsigned long long>(f.frames));

    // Taken before the detour to the tag, which moves the stream; the seek below comes back to
    // this position.
    p.data_start = zfi_tell(ft);
    if (meta_offset && ft->seekable) {
        // The tag is optional, so failing to reach it is no error. The stream's error state is
        // cleared afterwards, and only a failed return to the audio stops the open.
        if (zfi_seeki(ft, static_cast<int64_t>(meta_offset), SEEK_SET) == 0)
            zfi_id3_read_tag(ft, false);
        zfi_clearerr(ft);
        if (zfi_seeki(ft, static_cast<int64_t>(p.data_start), SEEK_SET))
            return ZEF_EOF;
    }
    auto state = std::make_unique<dsf_state>();
    state->block.resize(static_cast<size_t>(group));
    p.channels = f.channels;
    p.rate = f.rate;
    p.frames_total = f.frames;
    p.block_pos = dsf_block; // the first read loads a block
    if (zfi_check_read_params(ft, f.channels, f.rate, ZEF_ENCODING_DSD, 1, f.frames * f.channels,
                              false))
        return ZEF_EOF;
    ft->data_start = p.data_start;
    // Ownership passes on last, so an earlier failure return frees the state through the
    // unique_ptr.
    p.state = state.release();
    return ZEF_SUCCESS;
}

// Works in whole frames and takes one of two routes: eight frames per table row when on a byte
// boundary, otherwise one frame per bit. After a seek to frame 13, a read of 20 frames takes 3
// single frames to finish the byte, 16 frames from two whole bytes, then 1 more single frame.
size_t dsf_read(zef_format_t *ft, zef_sample_t *buf, size_t len) noexcept
{
    auto &p = zfi::priv<dsf_priv>(ft);
    auto &block = p.state->block;
    unsigned const chans = p.channels;
    // Limiting the count to what the header announces keeps the padding bits of the last group
    // from coming out as audio.
    uint64_t const frames = std::min<uint64_t>(len / chans, p.frames_total - p.frames_done);
    uint64_t done = 0;
    auto const &table = zfi::dsd_lsb_first.samples;
    while (done < frames) {
        if (p.block_pos >= dsf_block) {
            // A group that cannot be read in full is not used at all; the caller gets the frames
            // finished so far.
            if (zfi_readbuf(ft, block.data(), block.size()) != block.size())
                break;
            // Normally both are zero. After a seek they hold the place inside the group, and
            // resetting them makes the following group start at its beginning.
            p.block_pos = p.next_pos;
            p.bit_pos = p.next_bit;
            p.next_pos = p.next_bit = 0;
        }
        zef_sample_t *out = buf + done * chans;
        if (p.bit_pos == 0 && frames - done >= 8) {
            // Whole bytes: up to the block's end.
            uint64_t const bytes = std::min<uint64_t>((frames - done) / 8, dsf_block - p.block_pos);
            for (uint64_t i = 0; i < bytes; ++i, out += 8 * chans)
                for (unsigned c = 0; c < chans; ++c) {
                    // The channels' blocks lie one after the other, so channel 1 at byte 10 is
                    // found at 4096 + 10. The eight values are then spread out with a stride of
                    // `chans` to interleave them.
                    auto const &s = table[block[c * dsf_block + p.block_pos + i]];
                    for (unsigned k = 0; k < 8; ++k)
                        out[k * chans + c] = s[k];
                }
            p.block_pos += static_cast<uint32_t>(bytes);
            done += bytes * 8;
            continue;
        }
        // A frame at a time within the current byte.
        for (unsigned c = 0; c < chans; ++c)
            out[c] = table[block[c * dsf_block + p.block_pos]][p.bit_pos];
        ++done;
        if (++p.bit_pos == 8)
            p.bit_pos = 0, ++p.block_pos;
    }
    p.frames_done += done;
    return static_cast<size_t>(done * chans);
}

// Splits the target into a group to seek to and a place inside it. For stereo frame 100003 the
// byte is 12500, which lies in group 3, so the stream goes to data_start + 24576 and the next load
// starts at byte 212, bit 3. The frame just past the end is accepted, and a read there gives
// nothing.
int dsf_seek(zef_format_t *ft, uint64_t offset) noexcept
{
    auto &p = zfi::priv<dsf_priv>(ft);
    uint64_t const frame = offset / p.channels;
    if (frame > p.frames_total)
        return ZEF_EOF;
    uint64_t const byte = frame / 8;
    if (zfi_seeki(ft,
                  static_cast<int64_t>(p.data_start + byte / dsf_block * dsf_block * p.channels),
                  SEEK_SET))
        return ZEF_EOF;
    // Marks the buffered group as used up, so that the next dsf_read loads from the new position.
    p.block_pos = dsf_block;
    p.next_pos = static_cast<uint32_t>(byte % dsf_block);
    p.next_bit = static_cast<unsigned>(frame % 8);
    p.frames_done = frame;
    return ZEF_SUCCESS;
}

int dsf_stopread(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<dsf_priv>(ft);
    delete p.state;
    p.state = nullptr;
    return ZEF_SUCCESS;
}

// Called twice: with size 0 before any audio, and with the real size at the end. Both calls write
// the same 92 bytes, so the second overlays the first exactly.
int dsf_write_header(zef_format_t *ft, uint64_t file_size)
{
    auto const &p = zfi::priv<dsf_priv>(ft);
    // The value 5 is skipped: five channels are written as type 6 and six as type 7.
    uint32_t const type = p.channels > 4 ? p.channels + 1 : p.channels;
    uint64_t const frames = p.frames_done ? p.frames_done : ~uint64_t{0};
    // Subtracting the 80 bytes of the first two chunks leaves the data chunk with its 12-byte
    // header. One stereo group makes a file of 8284 bytes and a data size of 8204, the form
    // dsf_startread checks for.
    uint64_t const data_size = file_size ? file_size - 80 : 12;
    if (zfi_writebuf(ft, "DSD ", 4) != 4 || zfi_writeqw(ft, 28) || zfi_writeqw(ft, file_size) ||
        zfi_writeqw(ft, 0) || zfi_writebuf(ft, "fmt ", 4) != 4 || zfi_writeqw(ft, 52) ||
        zfi_writedw(ft, 1) || zfi_writedw(ft, 0) || zfi_writedw(ft, type) ||
        zfi_writedw(ft, p.channels) || zfi_writedw(ft, p.rate) ||
        zfi_writedw(ft, ft->encoding.bits_per_sample) || zfi_writeqw(ft, frames) ||
        zfi_writedw(ft, dsf_block) || zfi_writedw(ft, 0) || zfi_writebuf(ft, "data", 4) != 4 ||
        zfi_writeqw(ft, data_size))
        return ZEF_EOF;
    return ZEF_SUCCESS;
}

int dsf_startwrite(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<dsf_priv>(ft);
    // The format holds 1 to 6 channels; more would give a file no reader takes.
    if (ft->signal.channels < 1 || ft->signal.channels > dsf_max_channels)
        return zfi::fail(ft, ZEF_EFMT, "invalid channel count %u", ft->signal.channels);
    auto state = std::make_unique<dsf_state>();
    state->block.assign(size_t{ft->signal.channels} * dsf_block, 0);
    p.channels = ft->signal.channels;
    p.rate = static_cast<uint32_t>(ft->signal.rate);
    p.frames_done = 0;
    p.block_pos = 0;
    p.bit_pos = 0;
    p.state = state.get();
    if (dsf_write_header(ft, 0)) {
        p.state = nullptr;
        return ZEF_EOF;
    }
    state.release();
    return ZEF_SUCCESS;
}

size_t dsf_write(zef_format_t *ft, zef_sample_t const *buf, size_t len) noexcept
{
    auto &p = zfi::priv<dsf_priv>(ft);
    auto &block = p.state->block;
    unsigned const chans = p.channels;
    size_t const frames = len / chans;
    size_t done = 0;
    for (; done < frames; ++done) {
        zef_sample_t const *in = buf + done * chans;
        uint8_t const bit = static_cast<uint8_t>(1u << p.bit_pos);
        // A positive sample sets its bit; zero and negative ones leave it clear. Bits are only
        // ever ORed in, which is why the buffer must be all zero when a group begins.
        for (unsigned c = 0; c < chans; ++c)
            if (in[c] > 0)
                block[c * dsf_block + p.block_pos] |= bit;
        if (++p.bit_pos == 8) {
            p.bit_pos = 0;
            if (++p.block_pos == dsf_block) {
                if (zfi_writebuf(ft, block.data(), block.size()) != block.size()) {
                    ++done;
                    break;
                }
                std::fill(block.begin(), block.end(), uint8_t{0});
                p.block_pos = 0;
            }
        }
    }
    p.frames_done += done;
    return done * chans;
}

int dsf_stopwrite(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<dsf_priv>(ft);
    std::unique_ptr<dsf_state> state(p.state);
    p.state = nullptr;
    // A partly filled group is still written whole, its unused bits zero, because the format
    // stores full blocks. frames_done keeps the true length for the header.
    if ((p.block_pos || p.bit_pos) &&
        zfi_writebuf(ft, state->block.data(), state->block.size()) != state->block.size())
        return ZEF_EOF;
    zfi_flush(ft);
    // The position at the end of the output is the file size, so it has to be read before
    // rewinding. An output that cannot be rewound makes the stop fail.
    uint64_t const file_size = zfi_tell(ft);
    if (zfi_seeki(ft, 0, SEEK_SET))
        return zfi::fail(ft, ZEF_EOF, "error rewinding output to update header");
    return dsf_write_header(ft, file_size);
}

constexpr char const *dsf_names[] = {"dsf", nullptr};
constexpr unsigned dsf_write_formats[] = {ZEF_ENCODING_DSD, 1, 0, 0};

constexpr zef_format_handler_t dsf_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Container for DSD data",
    .names = dsf_names,
    .flags = ZEF_FILE_FIXED_ENDIAN,
    .startread = dsf_startread,
    .read = dsf_read,
    .stopread = dsf_stopread,
    .startwrite = dsf_startwrite,
    .write = dsf_write,
    .stopwrite = dsf_stopwrite,
    .seek = dsf_seek,
    .write_formats = dsf_write_formats,
    .write_rates = nullptr,
    .priv_size = sizeof(dsf_priv),
};

} // namespace

zef_format_handler_t const *zfi_dsf_format_fn(void) { return &dsf_handler; }
