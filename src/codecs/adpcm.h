// adpcm.h: 4-bit ADPCM codecs of 16-bit samples: the MS ADPCM and IMA ADPCM
// block codecs (as in WAV files) and the streaming nibble codec (OKI/Dialogic,
// IMA and Creative ADPCM) with its stream layer for the raw vox and ima types.
#pragma once

#include "zfi.h"

#include <cstddef>
#include <cstdint>

// ---- MS ADPCM -------------------------------------------------------------

extern int16_t const zfi_ms_adpcm_i_coef[7][2];

// Decodes one block of chans channels into n interleaved frames. Returns
// nullptr, or a warning text when a predictor index is out of range (pair 0
// is used for that channel). The block must hold n frames
// (zfi_ms_adpcm_bytes_per_block).
char const *zfi_ms_adpcm_block_expand_i(unsigned chans, int n_coef, int16_t const *coef,
                                        uint8_t const *ibuff, int16_t *obuff, int n);
// Encodes n interleaved frames (n >= 2) into one block of block_align bytes;
// st holds one step per channel, carried from block to block.
void zfi_ms_adpcm_block_mash_i(unsigned chans, int16_t const *ip, int n, int *st, uint8_t *obuff,
                               int block_align);
// Frames per channel in data_len bytes of blocks (0 for 0 channels or a 0
// block size); samples_per_block 0 asks for the frames one block holds.
size_t zfi_ms_adpcm_samples_in(size_t data_len, size_t chans, size_t block_align,
                               size_t samples_per_block);
size_t zfi_ms_adpcm_bytes_per_block(size_t chans, size_t samples_per_block);

// ---- IMA ADPCM ------------------------------------------------------------

void zfi_ima_init_table(void);
void zfi_ima_block_expand_i(unsigned chans, uint8_t const *ibuff, int16_t *obuff, int n);
void zfi_ima_block_expand_m(unsigned chans, uint8_t const *ibuff, int16_t **obuffs, int n);
// st: one step index per channel, carried between blocks; radius <= 0
// disables the search for the best initial index.
void zfi_ima_block_mash_i(unsigned chans, int16_t const *ip, int n, int *st, uint8_t *obuff,
                          int radius);
size_t zfi_ima_samples_in(size_t data_len, size_t chans, size_t block_align,
                          size_t samples_per_block);
size_t zfi_ima_bytes_per_block(size_t chans, size_t samples_per_block);

// ---- Streaming nibble codec -----------------------------------------------

enum {
    ZFI_ADPCM_IMA = 0,
    ZFI_ADPCM_OKI = 1,
    ZFI_ADPCM_CL4 = 2,
    ZFI_ADPCM_CL3 = 3,
    ZFI_ADPCM_CL2 = 4,
};

struct zfi_adpcm_codec {
    int top_index;
    int sign_bit;
    int shift;
    int const *step_table;
    int const *index_changes;
    int output_mask;
    int predicted;
    int index;
    unsigned state_errors;
};

struct zfi_adpcm_stream {
    zfi_adpcm_codec codec;
    uint8_t pending_byte;
    bool pending;
    uint8_t *buffer;
    size_t buffer_size;
    size_t buffer_used;
};

void zfi_adpcm_init(zfi_adpcm_codec *state, int type, int first_sample);
int zfi_adpcm_decode(int code, zfi_adpcm_codec *state);
int zfi_adpcm_encode(int sample, zfi_adpcm_codec *state);

void zfi_adpcm_reset(zfi_adpcm_stream *state, zef_encoding_t encoding);
int zfi_adpcm_oki_start(zef_format_t *ft, zfi_adpcm_stream *state);
int zfi_adpcm_ima_start(zef_format_t *ft, zfi_adpcm_stream *state);
size_t zfi_adpcm_read(zef_format_t *ft, zfi_adpcm_stream *state, zef_sample_t *buf, size_t len);
int zfi_adpcm_stopread(zef_format_t *ft, zfi_adpcm_stream *state);
// Returns len, or 0 when writing the buffered bytes failed.
size_t zfi_adpcm_write(zef_format_t *ft, zfi_adpcm_stream *state, zef_sample_t const *buf,
                       size_t len);
// Both fail (ZEF_EOF) when a write fails.
int zfi_adpcm_flush(zef_format_t *ft, zfi_adpcm_stream *state);
int zfi_adpcm_stopwrite(zef_format_t *ft, zfi_adpcm_stream *state);
