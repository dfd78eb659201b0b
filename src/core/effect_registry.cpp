// The effect registry: every effect, in listing order. An effect enters
// the table when it is built, so listings show only what works.
#include "zfi.h"

zef_effect_handler_t const *zfi_allpass_effect_fn(void);
zef_effect_handler_t const *zfi_band_effect_fn(void);
zef_effect_handler_t const *zfi_bandpass_effect_fn(void);
zef_effect_handler_t const *zfi_bandreject_effect_fn(void);
zef_effect_handler_t const *zfi_bass_effect_fn(void);
zef_effect_handler_t const *zfi_bend_effect_fn(void);
zef_effect_handler_t const *zfi_biquad_effect_fn(void);
zef_effect_handler_t const *zfi_chorus_effect_fn(void);
zef_effect_handler_t const *zfi_channels_effect_fn(void);
zef_effect_handler_t const *zfi_compand_effect_fn(void);
zef_effect_handler_t const *zfi_contrast_effect_fn(void);
zef_effect_handler_t const *zfi_dcshift_effect_fn(void);
zef_effect_handler_t const *zfi_deemph_effect_fn(void);
zef_effect_handler_t const *zfi_delay_effect_fn(void);
zef_effect_handler_t const *zfi_dft_filter_effect_fn(void);
zef_effect_handler_t const *zfi_dither_effect_fn(void);
zef_effect_handler_t const *zfi_divide_effect_fn(void);
zef_effect_handler_t const *zfi_dop_effect_fn(void);
zef_effect_handler_t const *zfi_downsample_effect_fn(void);
zef_effect_handler_t const *zfi_earwax_effect_fn(void);
zef_effect_handler_t const *zfi_echo_effect_fn(void);
zef_effect_handler_t const *zfi_echos_effect_fn(void);
zef_effect_handler_t const *zfi_equalizer_effect_fn(void);
zef_effect_handler_t const *zfi_fade_effect_fn(void);
zef_effect_handler_t const *zfi_fir_effect_fn(void);
zef_effect_handler_t const *zfi_firfit_effect_fn(void);
zef_effect_handler_t const *zfi_flanger_effect_fn(void);
zef_effect_handler_t const *zfi_gain_effect_fn(void);
zef_effect_handler_t const *zfi_highpass_effect_fn(void);
zef_effect_handler_t const *zfi_hilbert_effect_fn(void);
zef_effect_handler_t const *zfi_loudness_effect_fn(void);
zef_effect_handler_t const *zfi_lowpass_effect_fn(void);
zef_effect_handler_t const *zfi_mcompand_effect_fn(void);
zef_effect_handler_t const *zfi_noiseprof_effect_fn(void);
zef_effect_handler_t const *zfi_noisered_effect_fn(void);
zef_effect_handler_t const *zfi_norm_effect_fn(void);
zef_effect_handler_t const *zfi_oops_effect_fn(void);
zef_effect_handler_t const *zfi_overdrive_effect_fn(void);
zef_effect_handler_t const *zfi_pad_effect_fn(void);
zef_effect_handler_t const *zfi_phaser_effect_fn(void);
zef_effect_handler_t const *zfi_pitch_effect_fn(void);
zef_effect_handler_t const *zfi_rate_effect_fn(void);
zef_effect_handler_t const *zfi_remix_effect_fn(void);
zef_effect_handler_t const *zfi_repeat_effect_fn(void);
zef_effect_handler_t const *zfi_reverb_effect_fn(void);
zef_effect_handler_t const *zfi_reverse_effect_fn(void);
zef_effect_handler_t const *zfi_riaa_effect_fn(void);
zef_effect_handler_t const *zfi_sdm_effect_fn(void);
zef_effect_handler_t const *zfi_silence_effect_fn(void);
zef_effect_handler_t const *zfi_sinc_effect_fn(void);
zef_effect_handler_t const *zfi_spectrogram_effect_fn(void);
zef_effect_handler_t const *zfi_speed_effect_fn(void);
zef_effect_handler_t const *zfi_splice_effect_fn(void);
zef_effect_handler_t const *zfi_stat_effect_fn(void);
zef_effect_handler_t const *zfi_stats_effect_fn(void);
zef_effect_handler_t const *zfi_stretch_effect_fn(void);
zef_effect_handler_t const *zfi_swap_effect_fn(void);
zef_effect_handler_t const *zfi_synth_effect_fn(void);
zef_effect_handler_t const *zfi_tempo_effect_fn(void);
zef_effect_handler_t const *zfi_treble_effect_fn(void);
zef_effect_handler_t const *zfi_tremolo_effect_fn(void);
zef_effect_handler_t const *zfi_trim_effect_fn(void);
zef_effect_handler_t const *zfi_upsample_effect_fn(void);
zef_effect_handler_t const *zfi_vad_effect_fn(void);
zef_effect_handler_t const *zfi_vol_effect_fn(void);

namespace {
zef_effect_fn_t const s_zef_effect_fns[] = {
    // zfi_allpass_effect_fn,
    // zfi_band_effect_fn,
    // zfi_bandpass_effect_fn,
    // zfi_bandreject_effect_fn,
    // zfi_bass_effect_fn,
    // zfi_bend_effect_fn,
    // zfi_biquad_effect_fn,
    // zfi_chorus_effect_fn,
    zfi_channels_effect_fn,
    // zfi_compand_effect_fn,
    // zfi_contrast_effect_fn,
    // zfi_dcshift_effect_fn,
    // zfi_deemph_effect_fn,
    // zfi_delay_effect_fn,
    // zfi_dft_filter_effect_fn,
    zfi_dither_effect_fn,
    // zfi_divide_effect_fn,
    // zfi_dop_effect_fn,
    // zfi_downsample_effect_fn,
    // zfi_earwax_effect_fn,
    // zfi_echo_effect_fn,
    // zfi_echos_effect_fn,
    // zfi_equalizer_effect_fn,
    // zfi_fade_effect_fn,
    // zfi_fir_effect_fn,
    // zfi_firfit_effect_fn,
    // zfi_flanger_effect_fn,
    zfi_gain_effect_fn,
    // zfi_highpass_effect_fn,
    // zfi_hilbert_effect_fn,
    zfi_input_effect_fn,
    // zfi_loudness_effect_fn,
    // zfi_lowpass_effect_fn,
    // zfi_mcompand_effect_fn,
    // zfi_noiseprof_effect_fn,
    // zfi_noisered_effect_fn,
    zfi_norm_effect_fn,
    zfi_oops_effect_fn,
    zfi_output_effect_fn,
    // zfi_overdrive_effect_fn,
    zfi_pad_effect_fn,
    // zfi_phaser_effect_fn,
    // zfi_pitch_effect_fn,
    zfi_rate_effect_fn,
    zfi_remix_effect_fn,
    zfi_repeat_effect_fn,
    // zfi_reverb_effect_fn,
    zfi_reverse_effect_fn,
    // zfi_riaa_effect_fn,
    zfi_sdm_effect_fn,
    // zfi_silence_effect_fn,
    // zfi_sinc_effect_fn,
    // zfi_spectrogram_effect_fn,
    // zfi_speed_effect_fn,
    // zfi_splice_effect_fn,
    // zfi_stat_effect_fn,
    // zfi_stats_effect_fn,
    // zfi_stretch_effect_fn,
    // zfi_swap_effect_fn,
    // zfi_synth_effect_fn,
    // zfi_tempo_effect_fn,
    // zfi_treble_effect_fn,
    // zfi_tremolo_effect_fn,
    zfi_trim_effect_fn,
    // zfi_upsample_effect_fn,
    // zfi_vad_effect_fn,
    zfi_vol_effect_fn,
    nullptr,
};
} // namespace

zef_effect_fn_t const *zef_get_effect_fns(void) { return s_zef_effect_fns; }
