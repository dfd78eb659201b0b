#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds the sanitized
# (ASan + UBSan) debug configuration and runs every test; then the minimal
# configuration (every codec library left out) and its library and unit
# tests. scripts/fuzz-check.sh compiles and starts the fuzz harnesses.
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
