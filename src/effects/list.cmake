# The effect registry, in listing order: one line per effect, with the
# sources that define it and the libraries it needs (see
# cmake/Registry.cmake). input and output live in the core. A new effect is a
# new line at its place.
zef_effect(channels remix.cpp)
zef_effect(dither dither.cpp sdm.cpp)
zef_effect(fade fade.cpp)
zef_effect(gain gain.cpp)
zef_effect(input)
zef_effect(norm gain.cpp)
zef_effect(oops remix.cpp)
zef_effect(output)
zef_effect(pad pad.cpp)
zef_effect(rate rate.cpp rate_stages.cpp)
zef_effect(remix remix.cpp)
zef_effect(repeat repeat.cpp)
zef_effect(reverse reverse.cpp)
zef_effect(sdm sdm.cpp)
zef_effect(silence silence.cpp)
zef_effect(spectrogram spectrogram.cpp spectrogram_font.cpp NEEDS png)
zef_effect(synth synth.cpp)
zef_effect(trim trim.cpp)
zef_effect(vol vol.cpp)
