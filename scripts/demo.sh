#!/usr/bin/env bash
# Sets up a fresh machine, builds the library and runs the demo server with the simulated player.
#   scripts/demo.sh [mrc-demo options]      e.g. scripts/demo.sh --auth on --port 9000
# Build directory: $MRC_BUILD_DIR or build/. Stop the server with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${MRC_BUILD_DIR:-build}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target mrc-demo
exec "$build/mrc-demo" "$@"
