#!/usr/bin/env bash
# Sets up a fresh machine, configures, builds and runs every test through CTest, then lists each
# skipped test with the reason it gave (CTest itself shows only that it was skipped).
#   scripts/test.sh [extra cmake -D options]      (build directory: $MRC_BUILD_DIR or build/)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${MRC_BUILD_DIR:-build}
cmake -S . -B "$build" "$@"
cmake --build "$build" -j"$(nproc)"
rc=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" ${MRC_CTEST_ARGS:-} || rc=$?
# A GoogleTest skip prints "file:line: Skipped" and the reason on the next line; a test that
# cannot run in this build prints "SKIPPED: reason".
log="$build/Testing/Temporary/LastTest.log"
if [ -f "$log" ]; then
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); sub(/  #.*/, "", name); next }
       want { print "skipped: " name ": " $0; want = 0; next }
       /: Skipped$/ { want = 1; next }
       /^SKIPPED: / { sub(/^SKIPPED: /, ""); print "skipped: " name ": " $0 }' "$log"
fi
exit "$rc"
