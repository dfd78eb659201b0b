// The format registry: every handler, in listing order. A handler enters
// the table when it is built, so listings show only what works.
#include "zfi.h"

zef_format_handler_t const *zfi_null_format_fn(void);
zef_format_handler_t const *zfi_aifc_format_fn(void);
zef_format_handler_t const *zfi_aiff_format_fn(void);
zef_format_handler_t const *zfi_al_format_fn(void);
zef_format_handler_t const *zfi_au_format_fn(void);
zef_format_handler_t const *zfi_avr_format_fn(void);
zef_format_handler_t const *zfi_cdda_format_fn(void);
zef_format_handler_t const *zfi_cvsd_format_fn(void);
zef_format_handler_t const *zfi_cvu_format_fn(void);
zef_format_handler_t const *zfi_dat_format_fn(void);
zef_format_handler_t const *zfi_dff_format_fn(void);
zef_format_handler_t const *zfi_dsf_format_fn(void);
zef_format_handler_t const *zfi_dvms_format_fn(void);
zef_format_handler_t const *zfi_f4_format_fn(void);
zef_format_handler_t const *zfi_f8_format_fn(void);
zef_format_handler_t const *zfi_gsrt_format_fn(void);
zef_format_handler_t const *zfi_hcom_format_fn(void);
zef_format_handler_t const *zfi_htk_format_fn(void);
zef_format_handler_t const *zfi_ima_format_fn(void);
zef_format_handler_t const *zfi_la_format_fn(void);
zef_format_handler_t const *zfi_lu_format_fn(void);
zef_format_handler_t const *zfi_maud_format_fn(void);
zef_format_handler_t const *zfi_prc_format_fn(void);
zef_format_handler_t const *zfi_raw_format_fn(void);
zef_format_handler_t const *zfi_s1_format_fn(void);
zef_format_handler_t const *zfi_s2_format_fn(void);
zef_format_handler_t const *zfi_s3_format_fn(void);
zef_format_handler_t const *zfi_s4_format_fn(void);
zef_format_handler_t const *zfi_sf_format_fn(void);
zef_format_handler_t const *zfi_sln_format_fn(void);
zef_format_handler_t const *zfi_smp_format_fn(void);
zef_format_handler_t const *zfi_sndr_format_fn(void);
zef_format_handler_t const *zfi_sndt_format_fn(void);
zef_format_handler_t const *zfi_zef_format_fn(void);
zef_format_handler_t const *zfi_sph_format_fn(void);
zef_format_handler_t const *zfi_8svx_format_fn(void);
zef_format_handler_t const *zfi_txw_format_fn(void);
zef_format_handler_t const *zfi_u1_format_fn(void);
zef_format_handler_t const *zfi_u2_format_fn(void);
zef_format_handler_t const *zfi_u3_format_fn(void);
zef_format_handler_t const *zfi_u4_format_fn(void);
zef_format_handler_t const *zfi_ul_format_fn(void);
zef_format_handler_t const *zfi_voc_format_fn(void);
zef_format_handler_t const *zfi_vox_format_fn(void);
zef_format_handler_t const *zfi_wav_format_fn(void);
zef_format_handler_t const *zfi_wsd_format_fn(void);
zef_format_handler_t const *zfi_wve_format_fn(void);
zef_format_handler_t const *zfi_xa_format_fn(void);
zef_format_handler_t const *zfi_flac_format_fn(void);
zef_format_handler_t const *zfi_gsm_format_fn(void);
zef_format_handler_t const *zfi_lpc10_format_fn(void);
zef_format_handler_t const *zfi_mp3_format_fn(void);
zef_format_handler_t const *zfi_ossdsp_format_fn(void);
zef_format_handler_t const *zfi_vorbis_format_fn(void);
zef_format_handler_t const *zfi_wv_format_fn(void);

namespace {
zef_format_tab_t const s_zef_format_fns[] = {
    // {nullptr, zfi_aifc_format_fn},
    // {nullptr, zfi_aiff_format_fn},
    {nullptr, zfi_al_format_fn},
    {nullptr, zfi_au_format_fn},
    // {nullptr, zfi_avr_format_fn},
    // {nullptr, zfi_cdda_format_fn},
    // {nullptr, zfi_cvsd_format_fn},
    // {nullptr, zfi_cvu_format_fn},
    // {nullptr, zfi_dat_format_fn},
    // {nullptr, zfi_dff_format_fn},
    // {nullptr, zfi_dsf_format_fn},
    // {nullptr, zfi_dvms_format_fn},
    {nullptr, zfi_f4_format_fn},
    {nullptr, zfi_f8_format_fn},
    // {nullptr, zfi_gsrt_format_fn},
    // {nullptr, zfi_hcom_format_fn},
    // {nullptr, zfi_htk_format_fn},
    {nullptr, zfi_ima_format_fn},
    {nullptr, zfi_la_format_fn},
    {nullptr, zfi_lu_format_fn},
    // {nullptr, zfi_maud_format_fn},
    {nullptr, zfi_null_format_fn},
    // {nullptr, zfi_prc_format_fn},
    {nullptr, zfi_raw_format_fn},
    {nullptr, zfi_s1_format_fn},
    {nullptr, zfi_s2_format_fn},
    {nullptr, zfi_s3_format_fn},
    {nullptr, zfi_s4_format_fn},
    // {nullptr, zfi_sf_format_fn},
    {nullptr, zfi_sln_format_fn},
    // {nullptr, zfi_smp_format_fn},
    // {nullptr, zfi_sndr_format_fn},
    // {nullptr, zfi_sndt_format_fn},
    // {nullptr, zfi_zef_format_fn},
    // {nullptr, zfi_sph_format_fn},
    // {nullptr, zfi_8svx_format_fn},
    // {nullptr, zfi_txw_format_fn},
    {nullptr, zfi_u1_format_fn},
    {nullptr, zfi_u2_format_fn},
    {nullptr, zfi_u3_format_fn},
    {nullptr, zfi_u4_format_fn},
    {nullptr, zfi_ul_format_fn},
    // {nullptr, zfi_voc_format_fn},
    {nullptr, zfi_vox_format_fn},
    {nullptr, zfi_wav_format_fn},
    // {nullptr, zfi_wsd_format_fn},
    // {nullptr, zfi_wve_format_fn},
    // {nullptr, zfi_xa_format_fn},
    // {nullptr, zfi_flac_format_fn},
    // {nullptr, zfi_gsm_format_fn},
    // {nullptr, zfi_lpc10_format_fn},
    // {nullptr, zfi_mp3_format_fn},
    {nullptr, zfi_ossdsp_format_fn},
    // {nullptr, zfi_vorbis_format_fn},
    // {nullptr, zfi_wv_format_fn},
    {nullptr, nullptr},
};
} // namespace

zef_format_tab_t const *zef_get_format_fns(void) { return s_zef_format_fns; }
