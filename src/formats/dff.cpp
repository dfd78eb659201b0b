// dff.cpp: DSDIFF (big-endian IFF-style chunks with 64-bit sizes) and, for
// reading, WSD (a fixed 2048-byte header). Both store DSD as one byte per
// channel in turn, the first of its 8 frames in the most significant bit.
#include "dsd.h"
#include "zfi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

// Reads and writes DSD streams whose bytes take turns between the channels; a byte group, one byte
// per channel, holds 8 frames. The two startread functions parse different headers but both end in
// dff_start_reading, after which DSDIFF and WSD share reading, seeking and stopping. dff_read
// unpacks groups that dff_next_group loads in batches, with bit_pos marking the place inside the
// current group. Writing collects bits into one group at a time, and dff_stopwrite completes the
// last group and rewrites the header with the final sizes.
constexpr unsigned dff_max_channels = 1000;
// Written as the size while no data has been counted; when read as the form's size, it turns off
// the check for the form's end.
constexpr uint64_t dff_unknown = ~uint64_t{0};
constexpr uint8_t dff_idle = 0x69; // the DSD idle pattern fills a last partial byte

constexpr size_t dff_read_groups = 4096; // byte groups read at once

// Lives on the heap behind a pointer because its vector needs a constructor and destructor, which
// the private area does not run. When reading, bytes holds up to 4096 groups; when writing, just
// one.
struct dff_state {
    std::vector<uint8_t> bytes; // one per channel: the group being filled, or read groups
    size_t loaded = 0;          // groups in bytes (reading)
    size_t current = 0;         // the group being served
};

struct dff_priv { // zeroed and freed as bytes
    dff_state *state;
    unsigned channels;
    // Taken from the header when reading; when writing, it grows with each group that reaches the
    // file.
    uint64_t data_size;   // N: data bytes
    // Goes down when groups are loaded, not when they are served.
    uint64_t groups_left; // byte groups still to read
    // When writing, the number of frames already packed into the unfinished group, 0 to 7.
    unsigned bit_pos;     // frames of the current group already served (8: none left)
    uint64_t data_start;
};
static_assert(std::is_trivially_copyable_v<dff_priv>);

// Compares exactly 4 bytes, so got needs no terminator.
bool dff_id(char const *got, char const *want) { return !std::memcmp(got, want, 4); }

// Passing the text as an argument keeps a percent sign in it from being taken as a format.
int dff_fail(zef_format_t *ft, char const *text) { return zfi::fail(ft, ZEF_EHDR, "%s", text); }

// Sets up reading once a header has given the stream's shape.
int dff_start_reading(zef_format_t *ft, unsigned channels, uint32_t rate, uint64_t data_size)
{
    // The file must stand at the first data byte, and channels must be nonzero because it is a
    // divisor here; both callers check that. For stereo data of 8192 bytes this gives 4096 groups
    // and a length of 65536 samples.
    auto &p = zfi::priv<dff_priv>(ft);
    if (data_size % channels)
        return dff_fail(ft, "invalid data size");
    // Owned locally until the checks have passed, so an early return frees it.
    auto state = std::make_unique<dff_state>();
    state->bytes.assign(size_t{channels} * dff_read_groups, 0);
    p.channels = channels;
    p.data_size = data_size;
    p.groups_left = data_size / channels;
    // Marks the current group as used up, which makes the first dff_read load data.
    p.bit_pos = 8;
    p.data_start = zfi_tell(ft);
    if (zfi_check_read_params(ft, channels, rate, ZEF_ENCODING_DSD, 1, data_size * 8, false))
        return ZEF_EOF;
    ft->data_start = p.data_start;
    p.state = state.release();
    return ZEF_SUCCESS;
}

// Collected by dff_chunk over several calls. Zero means a value has not been seen, which
// dff_startread relies on to reject incomplete headers.
struct dff_header {
    uint32_t rate = 0;
    unsigned channels = 0;
    uint64_t data_size = 0;
    bool sound_data = false;
};

// One chunk of the form (its identifier and size already read); false ends
// the loop (the sound data reached, or a failure recorded in ok).
bool dff_chunk(zef_format_t *ft, char const *id, uint64_t size, dff_header &h, int &ok)
{
    auto bad = [&] {
        ok = zfi::fail(ft, ZEF_EHDR, "invalid %.4s chunk", id);
        return false;
    };
    uint64_t const start = zfi_tell(ft);
    if (size > (uint64_t{1} << 62)) // no file is this large; its end would wrap around
        return bad();
    // Chunks are padded to an even size: one of 5 bytes takes up 6.
    uint64_t const skip_to = start + size + (size & 1);
    if (dff_id(id, "FVER")) {
        uint8_t version;
        if (size != 4)
            return bad();
        // The comma expression records the failure in ok and then returns false; the other short
        // reads below do the same.
        if (zfi_readb(ft, &version))
            return ok = ZEF_EOF, false;
        if (version != 1) {
            ok = dff_fail(ft, "unknown version");
            return false;
        }
    } else if (dff_id(id, "PROP")) {
        char type[4];
        if (size < 4)
            return bad();
        if (zfi_readchars(ft, type, 4))
            return ok = ZEF_EOF, false;
        // Returns without skipping the contents, so the caller's loop meets the inner chunks as if
        // they stood at the top level. Other property types are skipped whole.
        if (dff_id(type, "SND "))
            return true; // the property chunks inside follow
    } else if (dff_id(id, "FS  ")) {
        if (size < 4)
            return bad();
        if (zfi_readdw(ft, &h.rate))
            return ok = ZEF_EOF, false;
    } else if (dff_id(id, "CHNL")) {
        // Just the count is used; the channel identifiers behind it are passed over by the seek at
        // the end.
        uint16_t channels;
        if (size < 4)
            return bad();
        if (zfi_readw(ft, &channels))
            return ok = ZEF_EOF, false;
        h.channels = channels;
    } else if (dff_id(id, "CMPR")) {
        char type[4];
        if (size < 4)
            return bad();
        if (zfi_readchars(ft, type, 4))
            return ok = ZEF_EOF, false;
        if (!dff_id(type, "DSD ")) {
            ok = dff_fail(ft, "unsupported compression");
            return false;
        }
    } else if (dff_id(id, "DSD ")) {
        // Any size: a stream of fewer than 8 frames a channel is one byte each.
        h.data_size = size;
        // Stops with ok still clear and the file at the first data byte, the position
        // dff_start_reading records.
        h.sound_data = true;
        return false;
    } else if (dff_id(id, "DST ")) {
        ok = dff_fail(ft, "unsupported data type");
        return false;
    }
    // Skips what is left of the chunk, including its padding and the whole of an unknown chunk.
    // The size checks above keep the reads within the chunk, so the distance is not negative.
    uint64_t const at = zfi_tell(ft);
    if (at != skip_to && zfi_seeki(ft, static_cast<int64_t>(skip_to - at), SEEK_CUR)) {
        ok = ZEF_EOF;
        return false;
    }
    return true;
}

int dff_startread(zef_format_t *ft) noexcept
{
    char id[4];
    uint64_t form_size;
    if (zfi_readchars(ft, id, 4))
        return ZEF_EOF;
    if (!dff_id(id, "FRM8"))
        return dff_fail(ft, "FRM8 tag not found");
    if (zfi_readqw(ft, &form_size))
        return dff_fail(ft, "error reading chunk size");
    if (zfi_readchars(ft, id, 4))
        return ZEF_EOF;
    if (!dff_id(id, "DSD "))
        return dff_fail(ft, "DSD tag not found");
    dff_header h;
    int ok = ZEF_SUCCESS;
    // The form's size does not count its own identifier and size field, 4 + 8 bytes.
    uint64_t const form_end = 12 + form_size;
    for (;;) {
        uint64_t size;
        if (zfi_readchars(ft, id, 4) || zfi_readqw(ft, &size))
            return dff_fail(ft, "read error");
        if (!dff_chunk(ft, id, size, h, ok))
            break;
        if (form_size != dff_unknown && zfi_tell(ft) >= form_end)
            break;
    }
    // dff_chunk returns false both for the sound data and for a failure; ok tells them apart.
    if (ok)
        return ok;
    // Also keeps a zero channel count from reaching the divisions in dff_start_reading.
    if (!h.rate || !h.channels || !h.data_size)
        return dff_fail(ft, "invalid file header");
    if (!h.sound_data)
        return dff_fail(ft, "unsupported data type");
    return dff_start_reading(ft, h.channels, h.rate, h.data_size);
}

int wsd_startread(zef_format_t *ft) noexcept
{
    char magic[4];
    uint8_t version, channels;
    uint32_t zero4[3], size_lo, size_hi, text_offset, data_offset, unused, rate, emphasis;
    uint8_t zero3[3];
    uint8_t zero12[12];
    auto fail_read = [&] { return dff_fail(ft, "error reading header"); };
    // The reads come first in the chain, so the zero tests look at filled variables. zero4[0] and
    // zero3 are used again for later fields once they have been tested here.
    if (zfi_readchars(ft, magic, 4) || zfi_readdw(ft, &zero4[0]) || zfi_readb(ft, &version) ||
        zfi_readchars(ft, reinterpret_cast<char *>(zero3), 3) || zero4[0] ||
        zero3[0] | zero3[1] | zero3[2])
        return fail_read();
    if (std::memcmp(magic, "1bit", 4))
        return dff_fail(ft, "signature not found");
    if (zfi_readdw(ft, &size_lo) || zfi_readdw(ft, &size_hi) || zfi_readdw(ft, &text_offset) ||
        zfi_readdw(ft, &data_offset) || zfi_readdw(ft, &zero4[1]) || zfi_readdw(ft, &unused) ||
        zfi_readdw(ft, &rate) || zfi_readdw(ft, &zero4[2]) || zfi_readb(ft, &channels) ||
        zfi_readchars(ft, reinterpret_cast<char *>(zero3), 3) || zfi_readdw(ft, &unused) ||
        zfi_readchars(ft, reinterpret_cast<char *>(zero12), 12) || zfi_readdw(ft, &emphasis) ||
        zfi_readdw(ft, &zero4[0]) || zero4[0] || zero4[1] || zero4[2] ||
        zero3[0] | zero3[1] | zero3[2] ||
        std::any_of(zero12, zero12 + 12, [](uint8_t b) { return b != 0; }))
        return fail_read();
    if (version != 0x10 && version != 0x11)
        return zfi::fail(ft, ZEF_EHDR, "unknown format version 0x%02x", version);
    if (text_offset != 128 || data_offset != 2048)
        return dff_fail(ft, "incorrect data offset");
    // The low half comes first in the file, although each half is big-endian.
    uint64_t const file_size = uint64_t{size_hi} << 32 | size_lo;
    // Guarantees at least one data byte, and that the subtraction of 2048 below cannot wrap.
    if (file_size <= 2048)
        return dff_fail(ft, "invalid file size");
    if (emphasis)
        return dff_fail(ft, "invalid emphasis value");
    // Both would divide by zero further on.
    if (!channels || !rate)
        return dff_fail(ft, "invalid file header");
    // 72 header bytes have been read, so from the start of the file this moves on by 1976, past
    // the text area.
    if (zfi_seeki(ft, static_cast<int64_t>(data_offset - zfi_tell(ft)), SEEK_CUR))
        return ZEF_EOF;
    return dff_start_reading(ft, channels, rate, file_size - 2048);
}

// Makes the next byte group current, reading more groups when those read are
// used up; false at the end of the data.
bool dff_next_group(zef_format_t *ft, dff_priv &p)
{
    dff_state &st = *p.state;
    // Written as current + 1 so that the state after a seek, with both counters 0, falls through
    // to a read.
    if (st.current + 1 < st.loaded) {
        ++st.current;
        return true;
    }
    size_t const want = static_cast<size_t>(std::min<uint64_t>(dff_read_groups, p.groups_left));
    // The division drops a group cut short by the end of the file, so what is served has a byte
    // for each channel.
    size_t const got = want ? zfi_readbuf(ft, st.bytes.data(), want * p.channels) / p.channels : 0;
    st.loaded = got;
    st.current = 0;
    p.groups_left -= got;
    return got != 0;
}

// Fills whole frames and returns the number of samples, which is smaller than asked for when the
// data ends. The position within a byte group survives between calls, so requests need not be
// multiples of 8 frames.
size_t dff_read(zef_format_t *ft, zef_sample_t *buf, size_t len) noexcept
{
    auto &p = zfi::priv<dff_priv>(ft);
    unsigned const chans = p.channels;
    size_t const frames = len / chans;
    size_t done = 0;
    // Maps a byte to its 8 samples, the most significant bit first.
    auto const &table = zfi::dsd_msb_first.samples;
    while (done < frames) {
        if (p.bit_pos >= 8) {
            if (!dff_next_group(ft, p))
                break;
            p.bit_pos = 0;
        }
        uint8_t const *bytes = p.state->bytes.data() + p.state->current * chans;
        zef_sample_t *out = buf + done * chans;
        // The fast path needs an untouched group and room for all 8 of its frames.
        if (p.bit_pos == 0 && frames - done >= 8) {
            for (unsigned c = 0; c < chans; ++c) {
                auto const &s = table[bytes[c]];
                // Spreads one channel's 8 samples over 8 interleaved frames: in stereo, frame 3 of
                // channel 1 goes to out[7].
                for (unsigned k = 0; k < 8; ++k)
                    out[k * chans + c] = s[k];
            }
            p.bit_pos = 8;
            done += 8;
            continue;
        }
        // A frame at a time: the rest of a byte after a seek, or a request
        // for fewer than 8 frames.
        for (unsigned c = 0; c < chans; ++c)
            out[c] = table[bytes[c]][p.bit_pos];
        ++p.bit_pos;
        ++done;
    }
    return done * chans;
}

// Takes an offset in samples over all channels. In stereo, offset 40 is frame 20: group 2, with 4
// of its frames to pass over.
int dff_seek(zef_format_t *ft, uint64_t offset) noexcept
{
    auto &p = zfi::priv<dff_priv>(ft);
    uint64_t const frame = offset / p.channels;
    uint64_t const group = frame / 8, groups = p.data_size / p.channels;
    // The exact end is a valid target, and a read from there returns nothing; a frame inside a
    // group beyond it is not.
    if (group > groups || (group == groups && frame % 8))
        return ZEF_EOF;
    if (zfi_seeki(ft, static_cast<int64_t>(p.data_start + group * p.channels), SEEK_SET))
        return ZEF_EOF;
    p.groups_left = groups - group;
    // The loaded groups belong to the old position and must not be served after the move.
    p.state->loaded = p.state->current = 0;
    p.bit_pos = 8;
    // On a group boundary nothing has to be loaded, since bit_pos 8 makes the next read do it.
    if (frame % 8 == 0)
        return ZEF_SUCCESS;
    if (!dff_next_group(ft, p))
        return ZEF_EOF;
    // Set after loading, so that dff_read starts at this bit of the new group.
    p.bit_pos = static_cast<unsigned>(frame % 8);
    return ZEF_SUCCESS;
}

int dff_stopread(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<dff_priv>(ft);
    delete p.state;
    p.state = nullptr;
    return ZEF_SUCCESS;
}

// Called once before the data and once after it. The header's length depends on the channel count
// alone, so the second pass covers the first exactly; for stereo it is 130 bytes.
int dff_write_header(zef_format_t *ft)
{
    auto const &p = zfi::priv<dff_priv>(ft);
    uint64_t const c4 = uint64_t{4} * p.channels;
    uint64_t const n = p.data_size;
    // 110 is the form type (4), the version chunk (16), the property chunk's head and fixed
    // contents (12 + 66) and the sound chunk's head (12). The channel identifiers add c4, 8 for
    // stereo.
    uint64_t const form = n ? c4 + 110 + n : dff_unknown;
    bool fail = zfi_writebuf(ft, "FRM8", 4) != 4 || zfi_writeqw(ft, form) ||
                zfi_writebuf(ft, "DSD FVER", 8) != 8 || zfi_writeqw(ft, 4) ||
                zfi_writedw(ft, 0x01050000) || zfi_writebuf(ft, "PROP", 4) != 4 ||
                zfi_writeqw(ft, c4 + 66) || zfi_writebuf(ft, "SND FS  ", 8) != 8 ||
                zfi_writeqw(ft, 4) || zfi_writedw(ft, static_cast<uint32_t>(ft->signal.rate)) ||
                zfi_writebuf(ft, "CHNL", 4) != 4 || zfi_writeqw(ft, c4 + 2) ||
                zfi_writew(ft, p.channels);
    // Identifiers are 4 characters: SLFT and SRGT for stereo, otherwise C000, C001 and so on.
    for (unsigned c = 0; c < p.channels && !fail; ++c) {
        char name[16];
        if (p.channels == 2)
            std::memcpy(name, c ? "SRGT" : "SLFT", 4);
        else
            std::snprintf(name, sizeof name, "C%03u", c);
        fail = zfi_writebuf(ft, name, 4) != 4;
    }
    // The lengths are given explicitly because the text has a zero byte inside the 20 that are
    // counted.
    fail = fail || zfi_writebuf(ft, "CMPR", 4) != 4 || zfi_writeqw(ft, 20) ||
           zfi_writebuf(ft, "DSD \x0fnot compressed\0", 20) != 20 ||
           zfi_writebuf(ft, "DSD ", 4) != 4 || zfi_writeqw(ft, n ? n : dff_unknown);
    return fail ? ZEF_EOF : ZEF_SUCCESS;
}

int dff_startwrite(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<dff_priv>(ft);
    // With at most 1000 channels the highest number is 999, so the generated identifiers stay at 4
    // characters.
    if (ft->signal.channels > dff_max_channels)
        return zfi::fail(ft, ZEF_EOF, "too many channels");
    auto state = std::make_unique<dff_state>();
    state->bytes.assign(ft->signal.channels, 0);
    p.channels = ft->signal.channels;
    // Zero makes dff_write_header put the unknown marker in the size fields for now.
    p.data_size = 0;
    p.bit_pos = 0;
    if (dff_write_header(ft))
        return ZEF_EOF;
    // Handed over last, so that a failed header write frees the state.
    p.state = state.release();
    return ZEF_SUCCESS;
}

// Packs samples into the current group and writes it out after 8 frames. A group still incomplete
// at the end of a call waits in the state for the next call or for dff_stopwrite.
size_t dff_write(zef_format_t *ft, zef_sample_t const *buf, size_t len) noexcept
{
    auto &p = zfi::priv<dff_priv>(ft);
    auto &bytes = p.state->bytes;
    unsigned const chans = p.channels;
    size_t const frames = len / chans;
    size_t done = 0;
    for (; done < frames; ++done) {
        zef_sample_t const *in = buf + done * chans;
        // Frame 0 of a group goes to 0x80 and frame 7 to 0x01, the order in which dff_read unpacks
        // them.
        uint8_t const bit = static_cast<uint8_t>(0x80u >> p.bit_pos);
        for (unsigned c = 0; c < chans; ++c)
            if (in[c] > 0)
                bytes[c] |= bit;
        if (++p.bit_pos == 8) {
            p.bit_pos = 0;
            if (zfi_writebuf(ft, bytes.data(), chans) != chans) {
                ++done;
                break;
            }
            p.data_size += chans;
            // Bits are only ever switched on above, so the group must start from zero.
            std::fill(bytes.begin(), bytes.end(), uint8_t{0});
        }
    }
    return done * chans;
}

int dff_stopwrite(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<dff_priv>(ft);
    // Takes the state back from the private area, so it is freed on each of the returns below.
    std::unique_ptr<dff_state> state(p.state);
    p.state = nullptr;
    if (p.bit_pos) {
        // Covers the unused low bits and leaves the packed ones alone: after 3 frames the mask is
        // 0x1F and the fill 0x09.
        uint8_t const fill = static_cast<uint8_t>(dff_idle & (0xFFu >> p.bit_pos));
        for (auto &b : state->bytes)
            b |= fill;
        if (zfi_writebuf(ft, state->bytes.data(), p.channels) != p.channels)
            return ZEF_EOF;
        // Has to be counted before the header is rewritten, or the sizes would miss the last
        // group.
        p.data_size += p.channels;
    }
    if (zfi_seeki(ft, 0, SEEK_SET))
        return zfi::fail(ft, ZEF_EOF, "error rewinding output to update header");
    return dff_write_header(ft);
}

constexpr char const *dff_names[] = {"dff", nullptr};
constexpr unsigned dff_write_formats[] = {ZEF_ENCODING_DSD, 1, 0, 0};

constexpr zef_format_handler_t dff_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Direct Stream Digital Interchange File Format (DSDIFF)",
    .names = dff_names,
    .flags = ZEF_FILE_FIXED_ENDIAN | ZEF_FILE_BIG_ENDIAN,
    .startread = dff_startread,
    .read = dff_read,
    .stopread = dff_stopread,
    .startwrite = dff_startwrite,
    .write = dff_write,
    .stopwrite = dff_stopwrite,
    .seek = dff_seek,
    .write_formats = dff_write_formats,
    .write_rates = nullptr,
    .priv_size = sizeof(dff_priv),
};

constexpr char const *wsd_names[] = {"wsd", nullptr};

// Has no write functions; apart from startread it uses the DSDIFF functions, and so the same
// private struct.
constexpr zef_format_handler_t wsd_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Wideband Single-bit Data (WSD)",
    .names = wsd_names,
    .flags = ZEF_FILE_FIXED_ENDIAN | ZEF_FILE_BIG_ENDIAN,
    .startread = wsd_startread,
    .read = dff_read,
    .stopread = dff_stopread,
    .seek = dff_seek,
    .write_formats = nullptr,
    .write_rates = nullptr,
    .priv_size = sizeof(dff_priv),
};

} // namespace

zef_format_handler_t const *zfi_dff_format_fn(void) { return &dff_handler; }
zef_format_handler_t const *zfi_wsd_format_fn(void) { return &wsd_handler; }
