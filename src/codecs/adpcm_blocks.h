// adpcm_blocks.h: a stream of MS ADPCM or IMA ADPCM blocks (as in WAV files):
// the block being decoded or filled, and its frames of 16-bit samples.
#pragma once

#include "zfi.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zfi {

enum class adpcm_block_codec : uint8_t { ms, ima };

class adpcm_blocks {
  public:
    // Reading blocks of block_align bytes, each holding frames_per_block
    // frames of chans channels; coefs are MS ADPCM's coefficient pairs as the
    // file gives them (unused for IMA). The codec's warnings are issued under
    // source, the handler's name.
    void start_read(adpcm_block_codec codec, unsigned chans, size_t block_align,
                    size_t frames_per_block, std::vector<int16_t> coefs, char const *source);
    // Writing such blocks, with MS ADPCM's standard coefficients.
    void start_write(adpcm_block_codec codec, unsigned chans, size_t block_align,
                     size_t frames_per_block);

    // Reads up to len samples (len a whole number of frames), a block at a
    // time; a last block cut short gives the frames its bytes hold. Stops
    // early, with ran_out() true, where the data ends (or holds too few bytes
    // for another frame) before len samples.
    size_t read(zef_format_t *ft, zef_sample_t *buf, size_t len) noexcept;
    bool ran_out() const noexcept { return ran_out_; }

    // Buffers samples, writing each block as it fills; fails (recorded) when
    // a write fails.
    int write(zef_format_t *ft, zef_sample_t const *buf, size_t len) noexcept;
    // Writes the frames left over as a last block, padded with silence.
    int flush(zef_format_t *ft) noexcept;
    uint64_t frames_written() const noexcept { return frames_written_; }

  private:
    void decode(size_t frames) noexcept;
    int write_block(zef_format_t *ft) noexcept;

    adpcm_block_codec codec_ = adpcm_block_codec::ima;
    unsigned chans_ = 0;
    size_t block_align_ = 0;
    size_t frames_per_block_ = 0;
    char const *source_ = nullptr;
    std::vector<int16_t> coefs_;
    std::vector<uint8_t> packet_;
    std::vector<int16_t> samples_;
    size_t sample_ptr_ = 0;  // next value to deliver or fill
    size_t sample_top_ = 0;  // end of the decoded (reading) or buffered (writing) values
    std::vector<int> steps_; // per-channel encoder state, carried between blocks
    bool ran_out_ = false;
    uint64_t frames_written_ = 0;
};

} // namespace zfi
