#!/usr/bin/env bash
# Builds every libFuzzer target (clang, ASan + UBSan) and runs each for a bounded time from its
# seed corpus fuzz/corpus/<target>/ plus the corpus kept in the build directory (so successive
# runs build on each other), with fuzz/<target>.dict when present. Prints per target:
# executions, coverage (cov) and features (ft) from libFuzzer's final stats.
#   scripts/fuzz.sh [seconds per target, default 60] [--parallel]   (all targets at once)
# Crash inputs land in build-fuzz/artifacts/<target>/; the exit status is 1 when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=60
parallel=0
for a in "$@"; do
  case "$a" in
    --parallel) parallel=1 ;;
    *) secs=$a ;;
  esac
done
build=${MRC_FUZZ_BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -DMRC_BUILD_FUZZ=ON -DMRC_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

run_target() {
  local name=$1 dict=()
  mkdir -p "$build/corpus/$name" "$build/artifacts/$name"
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  "$build/$name" "$build/corpus/$name" "fuzz/corpus/$name" "${dict[@]}" -max_total_time="$secs" \
    -artifact_prefix="$build/artifacts/$name/" -print_final_stats=1 >"$build/$name.log" 2>&1
}

names=()
results=()
pids=()
for src in fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  names+=("$name")
  echo "== $name for ${secs}s (log: $build/$name.log)"
  if [ "$parallel" -eq 1 ]; then
    run_target "$name" &
    pids+=($!)
  elif run_target "$name"; then results+=(ok); else results+=(FAILED); fi
done
if [ "$parallel" -eq 1 ]; then
  for pid in "${pids[@]}"; do
    if wait "$pid"; then results+=(ok); else results+=(FAILED); fi
  done
fi

status=0
printf '%-20s %12s %8s %8s %s\n' target executions cov ft result
for i in "${!names[@]}"; do
  name=${names[$i]}
  log="$build/$name.log"
  execs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | awk '{print $2}' | tail -n 1)
  last=$(grep -E '(DONE|pulse|NEW|REDUCE) +cov:' "$log" | tail -n 1 || true)
  cov=$(echo "$last" | grep -oE 'cov: [0-9]+' | awk '{print $2}' || true)
  ft=$(echo "$last" | grep -oE 'ft: [0-9]+' | awk '{print $2}' || true)
  printf '%-20s %12s %8s %8s %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${results[$i]}"
  if [ "${results[$i]}" = FAILED ]; then
    echo "---- FUZZ FAILURE in $name:"
    tail -n 60 "$log"
    status=1
  fi
done
exit $status
