#!/usr/bin/env bash
# CI steps beyond the test suite: sockets and concurrency under ThreadSanitizer, bounded fuzzing,
# and the self-test plus a demo start/stop under Valgrind memcheck.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== socket and concurrency tests under ThreadSanitizer"
# TSan needs a non-randomised address space on kernels with high mmap entropy.
MRC_BUILD_DIR=build-tsan MRC_CTEST_ARGS="-L threads" TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  setarch "$(uname -m)" -R scripts/test.sh -DMRC_SANITIZE=thread

echo "== fuzzing (bounded)"
scripts/fuzz.sh "${MRC_FUZZ_SECONDS:-60}"

if [ -x scripts/valgrind.sh ]; then
  echo "== Valgrind memcheck"
  scripts/valgrind.sh
fi
