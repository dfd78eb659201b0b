#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds the sanitized
# (ASan + UBSan) debug configuration and runs every test; then the minimal
# configuration (every codec library left out) and its library and unit
# tests; then compiles the library and the fuzz harnesses with clang.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
scripts/check-format.sh

cmake --preset debug
cmake --build --preset debug -j "$jobs"
ctest --test-dir build/debug --output-on-failure -j "$jobs" --timeout 900

# Without the codec libraries the handlers and effects that need them are
# absent; the program-level tables ran above, so only the library's tests
# and the corpus replays run here.
cmake --preset minimal
cmake --build --preset minimal -j "$jobs"
ctest --test-dir build/minimal --output-on-failure -j "$jobs" --timeout 300 -E '^e2e_'

# The fuzz configuration (clang, libFuzzer) cannot break unnoticed: the whole
# library and each kind of harness compile, and start over their seeds.
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs" --target fuzz_read_wav fuzz_read_flac fuzz_effect \
    fuzz_args fuzz_detect
for target in fuzz_read_wav fuzz_read_flac fuzz_effect fuzz_args fuzz_detect; do
    case $target in
    fuzz_read_*) corpus=tests/fuzz/corpus/read/${target#fuzz_read_} ;;
    *) corpus=tests/fuzz/corpus/${target#fuzz_} ;;
    esac
    build/fuzz/tests/fuzz/$target -runs=0 -rss_limit_mb=2048 -timeout=10 "$corpus"
done
