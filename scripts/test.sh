#!/usr/bin/env bash
# Installs what is missing, builds the sanitized
# (ASan + UBSan) debug configuration and runs every test; then the same for
# the minimal configuration (every codec library left out); then builds the
# fuzz targets with clang.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
for preset in debug minimal; do
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --test-dir "build/$preset" --output-on-failure -j "$jobs" --timeout 300
done
# The fuzz targets build with clang (libFuzzer, ASan + UBSan), so that the
# fuzz configuration cannot break unnoticed; a short run of each over its
# seed corpus shows that they start.
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
for target in build/fuzz/tests/fuzz/fuzz_*; do
    corpus=tests/fuzz/corpus/$(basename "$target" | sed 's/^fuzz_//')
    [ -d "$corpus" ] || corpus=
    "$target" -runs=0 -rss_limit_mb=2048 -timeout=10 $corpus
done
