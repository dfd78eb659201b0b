// adpcm_blocks.cpp: block buffering of the MS and IMA ADPCM block codecs.
#include "adpcm_blocks.h"

#include "adpcm.h"

#include <algorithm>
#include <utility>

// Converts between a stream of fixed-size ADPCM blocks and a flow of samples, holding one packed
// block in packet_ and its frames as 16-bit values in samples_. start_read or start_write must run
// first, since they pick the codec and size both buffers. Reading refills the pair through decode
// whenever the decoded values are used up; writing fills samples_ and has write_block encode it
// when full. Both directions share sample_ptr_ and sample_top_, so an object serves one direction
// at a time, and a writer must end with flush or its last partial block is lost.
void zfi::adpcm_blocks::start_read(adpcm_block_codec codec, unsigned chans, size_t block_align,
                                   size_t frames_per_block, std::vector<int16_t> coefs,
                                   char const *source)
{
    codec_ = codec;
    chans_ = chans;
    block_align_ = block_align;
    frames_per_block_ = frames_per_block;
    source_ = source;
    coefs_ = std::move(coefs);
    packet_.assign(block_align, 0);
    samples_.assign(size_t{chans} * frames_per_block, 0);
    sample_ptr_ = sample_top_ = 0;
    ran_out_ = false;
    if (codec == adpcm_block_codec::ima)
        zfi_ima_init_table();
}

void zfi::adpcm_blocks::start_write(adpcm_block_codec codec, unsigned chans, size_t block_align,
                                    size_t frames_per_block)
{
    codec_ = codec;
    chans_ = chans;
    block_align_ = block_align;
    frames_per_block_ = frames_per_block;
    zfi_ima_init_table();
    steps_.assign(chans, 0);
    packet_.assign(block_align, 0);
    samples_.assign(size_t{chans} * frames_per_block, 0);
    sample_ptr_ = 0;
    // While writing, the end stays at a full block: 2 channels of 505 frames give 1010 values.
    sample_top_ = samples_.size();
    frames_written_ = 0;
}

// ---- Reading ----------------------------------------------------------------------

void zfi::adpcm_blocks::decode(size_t frames) noexcept
{
    if (codec_ == adpcm_block_codec::ima) {
        zfi_ima_block_expand_i(chans_, packet_.data(), samples_.data(), static_cast<int>(frames));
    } else {
        char const *msg =
            zfi_ms_adpcm_block_expand_i(chans_, static_cast<int>(coefs_.size() / 2), coefs_.data(),
                                        packet_.data(), samples_.data(), static_cast<int>(frames));
        if (msg)
            zfi::warn(source_, "%s", msg);
    }
    sample_ptr_ = 0;
    // A short block ends before samples_ does: 100 stereo frames give 200 values, and anything
    // beyond them is not delivered.
    sample_top_ = frames * chans_;
}

size_t zfi::adpcm_blocks::read(zef_format_t *ft, zef_sample_t *buf, size_t len) noexcept
{
    ran_out_ = false;
    size_t done = 0;
    while (done < len) {
        if (sample_ptr_ == sample_top_) {
            size_t const got = zfi_readbuf(ft, packet_.data(), block_align_);
            size_t frames = frames_per_block_;
            if (got < block_align_) {
                // A partial last block: the frames its bytes hold, at most a
                // full block's.
                frames = std::min(codec_ == adpcm_block_codec::ima
                                      ? zfi_ima_samples_in(0, chans_, got, 0)
                                      : zfi_ms_adpcm_samples_in(0, chans_, got, 0),
                                  frames_per_block_);
                if (frames == 0) {
                    // Set only when not even one frame can be decoded, so a shortened last block
                    // is still delivered before the end is reported.
                    ran_out_ = true;
                    break;
                }
            }
            decode(frames);
        }
        // Bounded by both the request and the block, so a call may stop inside a block and the
        // next one resumes there.
        size_t const n = std::min(len - done, sample_top_ - sample_ptr_);
        for (size_t i = 0; i < n; ++i)
            buf[done + i] = zfi::from_s16(samples_[sample_ptr_ + i]);
        sample_ptr_ += n;
        done += n;
    }
    return done;
}

// ---- Writing ----------------------------------------------------------------------

// Encodes and writes the buffered frames as one block (zero-filled).
int zfi::adpcm_blocks::write_block(zef_format_t *ft) noexcept
{
    // With nothing buffered no block is written, so a flush right after a full block adds nothing.
    size_t const frames = sample_ptr_ / chans_;
    if (frames == 0)
        return ZEF_SUCCESS;
    // Without this, values left from the previous block would be encoded after the last real
    // frame.
    std::fill(samples_.begin() + static_cast<ptrdiff_t>(sample_ptr_), samples_.end(), 0);
    int const n = static_cast<int>(frames_per_block_);
    if (codec_ == adpcm_block_codec::ima)
        zfi_ima_block_mash_i(chans_, samples_.data(), n, steps_.data(), packet_.data(), 9);
    else
        zfi_ms_adpcm_block_mash_i(chans_, samples_.data(), n, steps_.data(), packet_.data(),
                                  static_cast<int>(block_align_));
    // Emptied before the write, so a block that fails to go out is not kept for another try.
    sample_ptr_ = 0;
    if (zfi_writebuf(ft, packet_.data(), block_align_) != block_align_)
        return ZEF_EOF; // the writer recorded the system's error
    // Counts real frames without the padding: a flush of 100 frames adds 100, whatever the block
    // size.
    frames_written_ += frames;
    return ZEF_SUCCESS;
}

int zfi::adpcm_blocks::write(zef_format_t *ft, zef_sample_t const *buf, size_t len) noexcept
{
    for (size_t i = 0; i < len; ++i) {
        // The top 16 bits, as the block encoders take them.
        samples_[sample_ptr_++] = static_cast<int16_t>(buf[i] >> 16);
        // write_block rewinds sample_ptr_, which keeps the next store inside samples_.
        if (sample_ptr_ == sample_top_ && write_block(ft))
            return ZEF_EOF;
    }
    return ZEF_SUCCESS;
}

int zfi::adpcm_blocks::flush(zef_format_t *ft) noexcept { return write_block(ft); }
