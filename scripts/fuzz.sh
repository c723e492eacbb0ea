#!/usr/bin/env bash
# Builds every libFuzzer target (clang, ASan + UBSan) and runs each for a bounded time from its
# seed corpus fuzz/corpus/<target>/ (with fuzz/<target>.dict when present).
#   scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
build=${MRC_FUZZ_BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -DMRC_BUILD_FUZZ=ON -DMRC_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
status=0
for src in fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  work="$build/corpus/$name"
  mkdir -p "$work" "$build/artifacts/$name"
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  echo "== $name for ${secs}s"
  if ! "$build/$name" "$work" "fuzz/corpus/$name" "${dict[@]}" -max_total_time="$secs" \
        -artifact_prefix="$build/artifacts/$name/" -print_final_stats=1 2>"$build/$name.log"; then
    echo "FUZZ FAILURE in $name:"; tail -n 60 "$build/$name.log"; status=1
  else
    grep -E 'stat::number_of_executed_units|cov:' "$build/$name.log" | tail -n 2
  fi
done
exit $status
