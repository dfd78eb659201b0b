# Codec sources, with the libraries they need (see cmake/Registry.cmake).
zef_codec(raw.cpp g711.cpp adpcm.cpp g72x.cpp)
