#!/usr/bin/env bash
# Sets up a fresh machine with only what the demo needs (scripts/setup.sh --demo), builds the
# library and the demo server with the tests off, and runs it with the demo player.
#   scripts/demo.sh [mrc-demo options]      e.g. scripts/demo.sh --auth on --port 9000
# Build directory: $MRC_DEMO_BUILD_DIR or build-demo/, a folder of its own, so that the tests'
# build/ never finds a cache configured without them. Stop the server with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --demo
build=${MRC_DEMO_BUILD_DIR:-build-demo}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMRC_BUILD_TESTS=OFF -DMRC_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target mrc-demo
exec "$build/mrc-demo" "$@"
