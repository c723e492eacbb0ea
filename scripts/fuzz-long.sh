#!/usr/bin/env bash
# Longer fuzzing session: builds every libFuzzer target (as scripts/fuzz.sh does) and runs all of
# them at the same time, each for the given number of seconds (default 600), from its seed corpus
# plus the corpus kept in the build directory, so successive sessions build on each other.
# Prints per target: executions, coverage (cov) and features (ft) from libFuzzer's final stats.
#   scripts/fuzz-long.sh [seconds per target]
# Crash inputs land in build-fuzz/artifacts/<target>/; the exit status is 1 when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-600}
build=${MRC_FUZZ_BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -DMRC_BUILD_FUZZ=ON -DMRC_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

names=()
pids=()
for src in fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  work="$build/corpus/$name"
  mkdir -p "$work" "$build/artifacts/$name"
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  echo "== $name for ${secs}s (log: $build/$name.long.log)"
  "$build/$name" "$work" "fuzz/corpus/$name" "${dict[@]}" -max_total_time="$secs" \
      -artifact_prefix="$build/artifacts/$name/" -print_final_stats=1 >"$build/$name.long.log" 2>&1 &
  names+=("$name")
  pids+=($!)
done

status=0
printf '%-20s %12s %8s %8s %s\n' target executions cov ft result
for i in "${!names[@]}"; do
  name=${names[$i]}
  log="$build/$name.long.log"
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; status=1; fi
  execs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | awk '{print $2}' | tail -n 1)
  last=$(grep -E '(DONE|pulse|NEW|REDUCE) +cov:' "$log" | tail -n 1)
  cov=$(echo "$last" | grep -oE 'cov: [0-9]+' | awk '{print $2}')
  ft=$(echo "$last" | grep -oE 'ft: [0-9]+' | awk '{print $2}')
  printf '%-20s %12s %8s %8s %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result"
  if [ "$result" = FAILED ]; then echo "---- $name:"; tail -n 60 "$log"; fi
done
exit $status
