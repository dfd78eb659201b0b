#!/usr/bin/env bash
# Installs what is missing, builds the sanitized
# (ASan + UBSan) debug configuration and runs every test; then the same for
# the minimal configuration (every codec library left out).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
for preset in debug minimal; do
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --test-dir "build/$preset" --output-on-failure -j "$jobs" --timeout 300
done
