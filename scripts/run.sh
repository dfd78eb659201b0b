#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs a real
# job with the zef program: a headerless 16-bit stereo file converted to
# 32-bit float and back, checked to round-trip exactly, and the same through
# a pipe (standard input to standard output). -D: the way back must not dither.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"
zef=build/release/zef
out=build/release/demo
mkdir -p "$out"
head -c 176400 /dev/urandom > "$out/in.raw"
"$zef" -r 44100 -c 2 -t s16 "$out/in.raw" "$out/mid.f32"
"$zef" -D -r 44100 -c 2 "$out/mid.f32" -t s16 "$out/back.raw"
cmp "$out/in.raw" "$out/back.raw" && echo "round trip s16 -> f32 -> s16: identical"
"$zef" -t s16 -r 44100 -c 2 - -t f32 - < "$out/in.raw" |
    "$zef" -D -t f32 -r 44100 -c 2 - -t s16 - | cmp - "$out/in.raw" &&
    echo "round trip through pipes: identical"
# A conversion with effects: to a 24-bit WAV at 48 kHz (the noise is first
# taken down 6 dB, leaving the resampler room for its overshoot), normalised
# to -1 dB, and its description by the information personality.
"$zef" -r 44100 -c 2 -t s16 "$out/in.raw" -b 24 "$out/out.wav" vol -6dB rate 48k norm -1
build/release/zefi "$out/out.wav"
