// gsm_frames.h: GSM 06.10 full-rate frames through libgsm, for the handlers
// that store them: plain 33-byte frames of 160 samples (raw .gsm files), or
// the WAV49 pairing of two frames in a 65-byte block of 320 samples (WAV).
#pragma once

#include "zfi.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

struct gsm_state; // libgsm's codec object

namespace zfi {

enum class gsm_framing : uint8_t {
    plain, // one 33-byte frame a block
    wav49, // two frames in 65 bytes (Microsoft's GSM 6.10 in WAV)
};

constexpr size_t gsm_frame_samples = 160;
constexpr size_t gsm_frame_bytes = 33;
constexpr size_t gsm_wav49_block_bytes = 65;

struct gsm_deleter {
    void operator()(gsm_state *g) const noexcept;
};

// One stream's codec and its block of samples: the samples a reader has yet
// to deliver, or those a writer has yet to encode.
class gsm_frames {
  public:
    // Creates the codec afresh (reading from the start again, as frames carry
    // the decoder's state from one to the next); records why on failure.
    int start(zef_format_t *ft, gsm_framing framing) noexcept;

    size_t block_bytes() const noexcept;
    size_t block_samples() const noexcept;

    // Reads up to len samples, decoding blocks as needed. Stops early at the
    // end of the data or at a block cut short (short_block() then gives its
    // bytes); a block that does not decode fails (recorded) and gives 0.
    size_t read(zef_format_t *ft, zef_sample_t *buf, size_t len) noexcept;
    // The bytes of a block cut short that the last read stopped at, 0 if none.
    size_t short_block() const noexcept { return short_block_; }

    // Encodes len samples a block at a time; fails (recorded) when writing
    // a block fails.
    int write(zef_format_t *ft, zef_sample_t const *buf, size_t len) noexcept;
    // Writes the samples left over as a last block, padded with silence.
    int flush(zef_format_t *ft) noexcept;
    // Bytes of encoded blocks written so far.
    uint64_t bytes_written() const noexcept { return bytes_written_; }

  private:
    int write_block(zef_format_t *ft) noexcept;

    std::unique_ptr<gsm_state, gsm_deleter> handle_;
    gsm_framing framing_ = gsm_framing::plain;
    std::array<int16_t, 2 * gsm_frame_samples> samples_{};
    size_t index_ = 0; // next sample to deliver or fill in samples_
    size_t short_block_ = 0;
    uint64_t bytes_written_ = 0;
};

} // namespace zfi
