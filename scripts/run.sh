#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs a real
# job: a raw 16-bit stereo file converted to 32-bit float and back through
# the library, checked to round-trip exactly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"
out=build/release/demo
mkdir -p "$out"
head -c 176400 /dev/urandom > "$out/in.s16"
build/release/raw_convert "$out/in.s16" s16 "$out/mid.f32" f32 44100 2
build/release/raw_convert "$out/mid.f32" f32 "$out/back.s16" s16 44100 2
cmp "$out/in.s16" "$out/back.s16" && echo "round trip s16 -> f32 -> s16: identical"
