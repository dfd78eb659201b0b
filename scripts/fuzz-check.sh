#!/usr/bin/env bash
# The fuzz configuration (clang, libFuzzer, ASan + UBSan): the whole library
# and each kind of harness compile, and start over their seeds. Kept out of
# the CI run for its time on a two-core machine; run it before a change to
# the library or the harnesses lands.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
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
