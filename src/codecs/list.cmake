# Codec sources, with the libraries they need (see cmake/Registry.cmake).
# GSM framing builds with or without libgsm: without it, GSM data is refused.
zef_codec(raw.cpp g711.cpp adpcm.cpp adpcm_blocks.cpp g72x.cpp gsm_frames.cpp cvsd.cpp)
