#!/usr/bin/env bash
# Sets up a fresh machine, configures, builds and runs every test through CTest.
#   scripts/test.sh [extra cmake -D options]      (build directory: $MRC_BUILD_DIR or build/)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${MRC_BUILD_DIR:-build}
cmake -S . -B "$build" "$@"
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" ${MRC_CTEST_ARGS:-}
