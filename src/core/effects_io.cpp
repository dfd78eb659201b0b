// effects_io.cpp: the library's `input` and `output` effects, which a library
// user puts at the ends of a chain to read from and write to open streams.
// Each takes one argument: the zef_format_t pointer itself, passed through the
// argument array.

#include "effects_i.h"

#include <type_traits>

namespace {

struct stream_priv { // zeroed and freed as bytes
    zef_format_t *ft;
};
static_assert(std::is_trivially_copyable_v<stream_priv>);

zef_format_t *stream_of(zef_effect_t *effp) { return zfi::priv<stream_priv>(effp).ft; }

int stream_getopts(zef_effect_t *effp, int argc, char **argv, char mode) noexcept
{
    if (argc != 2 || !argv[1])
        return ZEF_EOF;
    auto *ft = reinterpret_cast<zef_format_t *>(argv[1]);
    if (ft->mode != mode)
        return ZEF_EOF;
    zfi::priv<stream_priv>(effp).ft = ft;
    return ZEF_SUCCESS;
}

int input_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    return stream_getopts(effp, argc, argv, 'r');
}

int input_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    zef_format_t *ft = stream_of(effp);
    size_t const channels = effp->out_signal.channels ? effp->out_signal.channels : 1;
    *osamp = zef_read(ft, obuf, *osamp / channels * channels);
    if (*osamp)
        return ZEF_SUCCESS;
    if (ft->error_code)
        return zfi::fail(effp, "%s: %s", ft->filename, ft->error_text);
    return ZEF_EOF;
}

int output_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    return stream_getopts(effp, argc, argv, 'w');
}

int output_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *, size_t *isamp,
                size_t *osamp) noexcept
{
    zef_format_t *ft = stream_of(effp);
    *osamp = 0;
    if (*isamp && zef_write(ft, ibuf, *isamp) != *isamp) {
        return zfi::fail(effp, "%s: %s", ft->filename, ft->error_text);
    }
    return ZEF_SUCCESS;
}

zef_effect_handler_t const input_handler = {
    .name = "input",
    .flags = ZEF_EFF_MULTICHANNEL | ZEF_EFF_LENGTH | ZEF_EFF_INTERNAL,
    .getopts = input_getopts,
    .drain = input_drain,
    .priv_size = sizeof(stream_priv),
};

zef_effect_handler_t const output_handler = {
    .name = "output",
    .flags = ZEF_EFF_MULTICHANNEL | ZEF_EFF_INTERNAL,
    .getopts = output_getopts,
    .flow = output_flow,
    .priv_size = sizeof(stream_priv),
};

} // namespace

zef_effect_handler_t const *zfi_input_effect_fn(void) { return &input_handler; }
zef_effect_handler_t const *zfi_output_effect_fn(void) { return &output_handler; }
