// gsm_frames.cpp: GSM 06.10 framing over libgsm. In WAV49 form libgsm packs
// the first frame of a pair into 32.5 bytes: the encoder writes 32 bytes and
// carries the last half byte into the second frame's 33; the decoder reads 33
// bytes first and 32 after.
#include "gsm_frames.h"

#include <algorithm>

#if ZEF_HAVE_GSM

extern "C" {
#include <gsm/gsm.h>
}

// unique_ptr calls this only for a non-null handle, so a failed gsm_create needs no special care.
void zfi::gsm_deleter::operator()(gsm_state *g) const noexcept { gsm_destroy(g); }

int zfi::gsm_frames::start(zef_format_t *ft, gsm_framing framing) noexcept
{
    // Replacing the handle destroys the codec of an earlier start, and with it the state carried
    // between frames.
    handle_.reset(gsm_create());
    if (!handle_)
        return zfi::fail(ft, ZEF_EOF, "cannot create GSM object");
    // The option has to be set before the first frame is coded, as it changes the byte layout that
    // libgsm reads and writes.
    if (framing == gsm_framing::wav49) {
        int one = 1;
        if (gsm_option(handle_.get(), GSM_OPT_WAV49, &one) == -1)
            return zfi::fail(ft, ZEF_EOF,
                             "error setting gsm_option for WAV49 format. Recompile gsm library "
                             "with -DWAV49 option and relink zef");
    }
    framing_ = framing;
    index_ = 0;
    short_block_ = 0;
    bytes_written_ = 0;
    return ZEF_SUCCESS;
}

size_t zfi::gsm_frames::block_bytes() const noexcept
{
    return framing_ == gsm_framing::wav49 ? gsm_wav49_block_bytes : gsm_frame_bytes;
}

size_t zfi::gsm_frames::block_samples() const noexcept
{
    return framing_ == gsm_framing::wav49 ? 2 * gsm_frame_samples : gsm_frame_samples;
}

// Samples of a decoded block that do not fit in buf stay in samples_ for the next call. With plain
// frames and len = 100, the first call leaves 60; the second delivers those, decodes another block
// and takes 40 from it.
size_t zfi::gsm_frames::read(zef_format_t *ft, zef_sample_t *buf, size_t len) noexcept
{
    size_t const bytes = block_bytes(), samples = block_samples();
    short_block_ = 0;
    size_t done = 0;
    while (done < len) {
        // Zero means nothing is pending, because index_ wraps to 0 as soon as a block is used up.
        if (index_ == 0) {
            uint8_t block[gsm_wav49_block_bytes];
            size_t const got = zfi_readbuf(ft, block, bytes);
            if (got == 0)
                break;
            // The bytes of the short block are already consumed and are not decoded; only their
            // count is kept.
            if (got < bytes) {
                short_block_ = got;
                break;
            }
            bool bad = gsm_decode(handle_.get(), block, samples_.data()) != 0;
            if (framing_ == gsm_framing::wav49)
                bad = bad || gsm_decode(handle_.get(), block + gsm_frame_bytes,
                                        samples_.data() + gsm_frame_samples) != 0;
            if (bad) {
                // The count is 0 even if this call had already placed samples in buf. index_ is
                // still 0, so another read would go on with the following block.
                zfi::fail(ft, ZEF_EOF, "error during gsm decode");
                return 0;
            }
        }
        while (done < len && index_ < samples)
            buf[done++] = zfi::from_s16(samples_[index_++]);
        if (index_ == samples)
            index_ = 0;
    }
    return done;
}

// Encodes the full samples_ array and writes one block. In WAV49 form the second frame starts at
// byte 32, and 32 + 33 makes the 65 bytes.
int zfi::gsm_frames::write_block(zef_format_t *ft) noexcept
{
    uint8_t block[gsm_wav49_block_bytes];
    gsm_encode(handle_.get(), samples_.data(), block);
    if (framing_ == gsm_framing::wav49)
        gsm_encode(handle_.get(), samples_.data() + gsm_frame_samples, block + gsm_frame_bytes - 1);
    // Reset before writing, so a block that fails to be written is dropped rather than retried;
    // bytes_written_ does not count it.
    index_ = 0;
    size_t const bytes = block_bytes();
    if (zfi_writebuf(ft, block, bytes) != bytes)
        return ZEF_EOF; // the writer recorded the system's error
    bytes_written_ += bytes;
    return ZEF_SUCCESS;
}

// Samples short of a full block remain in samples_ until later writes complete it or flush pads
// it.
int zfi::gsm_frames::write(zef_format_t *ft, zef_sample_t const *buf, size_t len) noexcept
{
    size_t const samples = block_samples();
    for (size_t i = 0; i < len; ++i) {
        samples_[index_++] = zfi::to_s16(buf[i], ft->clips);
        if (index_ == samples && write_block(ft))
            return ZEF_EOF;
    }
    return ZEF_SUCCESS;
}

int zfi::gsm_frames::flush(zef_format_t *ft) noexcept
{
    if (index_ == 0)
        return ZEF_SUCCESS;
    // Overwrites stale samples from the previous block. With 200 samples left in WAV49 form,
    // entries 200 to 319 become 0 and a full 65-byte block is written, so the stored length rounds
    // up to whole blocks.
    std::fill(samples_.begin() + static_cast<ptrdiff_t>(index_),
              samples_.begin() + static_cast<ptrdiff_t>(block_samples()), 0);
    return write_block(ft);
}

#else // built without libgsm: GSM data is refused when a stream starts

// Nothing to release, as this build's start does not create a codec.
void zfi::gsm_deleter::operator()(gsm_state *) const noexcept {}

int zfi::gsm_frames::start(zef_format_t *ft, gsm_framing framing) noexcept
{
    // Stored even though start fails, so that block_bytes and block_samples answer for the
    // requested framing.
    framing_ = framing;
    return zfi::fail(ft, ZEF_EFMT, "GSM 06.10 is not supported by this build (it lacks libgsm)");
}

size_t zfi::gsm_frames::block_bytes() const noexcept
{
    return framing_ == gsm_framing::wav49 ? gsm_wav49_block_bytes : gsm_frame_bytes;
}

size_t zfi::gsm_frames::block_samples() const noexcept
{
    return framing_ == gsm_framing::wav49 ? 2 * gsm_frame_samples : gsm_frame_samples;
}

size_t zfi::gsm_frames::read(zef_format_t *, zef_sample_t *, size_t) noexcept { return 0; }
// Fails without recording a reason of its own; start has already recorded one.
int zfi::gsm_frames::write(zef_format_t *, zef_sample_t const *, size_t) noexcept
{
    return ZEF_EOF;
}
// Succeeds because write keeps no samples here, so nothing can be left over.
int zfi::gsm_frames::flush(zef_format_t *) noexcept { return ZEF_SUCCESS; }
int zfi::gsm_frames::write_block(zef_format_t *) noexcept { return ZEF_EOF; }

#endif
