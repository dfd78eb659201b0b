#!/usr/bin/env bash
# Installs what is missing, builds the sanitized (ASan + UBSan) debug
# configuration and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
cmake --preset debug
cmake --build --preset debug -j "$jobs"
ctest --test-dir build/debug --output-on-failure -j "$jobs" --timeout 300
