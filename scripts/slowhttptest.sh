#!/usr/bin/env bash
# Slow-client check over 127.0.0.1: runs Debian's slowhttptest in slow-headers (-H) and
# slow-body (-B) modes against mrc-demo started with --timeout-ms 2000, while a probe asks for
# /api/v1/health every 100 ms and mrc-load checks a small mix of exact answers. Shows that a slow
# connection holds its worker slot no longer than io_timeout_ms and that the server keeps
# answering. Needs slowhttptest and curl (scripts/setup.sh --bench).
#   scripts/slowhttptest.sh [seconds per mode, default 15]
#   environment: MRC_BUILD_DIR (default build-load)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-15}
timeout_ms=2000
build=${MRC_BUILD_DIR:-build-load}
command -v slowhttptest >/dev/null || { echo "slowhttptest missing: run scripts/setup.sh --bench"; exit 2; }
command -v curl >/dev/null || { echo "curl missing: run scripts/setup.sh"; exit 2; }

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target mrc-demo mrc-load

tmp=$(mktemp -d)
demo=
cleanup() { [ -z "$demo" ] || kill "$demo" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp" "${demo_state:-}"; }
trap cleanup EXIT
. scripts/demo-lib.sh
start_demo "$tmp/demo.log" --simulated --timeout-ms "$timeout_ms" || exit 1
base="http://127.0.0.1:$port"

# Health probe for `secs` seconds: counts per status and the longest time without a 200.
probe() {
  local end=$(( $(date +%s%N) + secs * 1000000000 )) last_ok now code ok=0 busy=0 other=0 gap=0
  last_ok=$(date +%s%N)
  while now=$(date +%s%N); [ "$now" -lt "$end" ]; do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$base/api/v1/health" || true)
    now=$(date +%s%N)
    case "$code" in
      200) ok=$((ok + 1)); d=$(( (now - last_ok) / 1000000 )); [ $d -gt $gap ] && gap=$d; last_ok=$now ;;
      503) busy=$((busy + 1)) ;;
      *) other=$((other + 1)) ;;
    esac
    sleep 0.1
  done
  echo "probe: 200=$ok 503=$busy other=$other longest_without_200_ms=$gap"
}

status=0
for mode in H B; do
  case $mode in
    H) name="slow headers"; args=(-H -u "$base/api/v1/health") ;;
    B) name="slow body"; args=(-B -t POST -s 8192 -u "$base/api/v1/seek") ;;
  esac
  echo "== slowhttptest, $name, ${secs}s: 500 connections at 50/s, follow-up data every second"
  slowhttptest "${args[@]}" -c 500 -r 50 -i 1 -l "$secs" -p 3 -g -o "$tmp/$mode" >"$tmp/$mode.out" 2>&1 &
  attack=$!
  sleep 1
  probe >"$tmp/$mode.probe" &
  prober=$!
  "$build/mrc-load" --port "$port" --clients 4 --requests 100 --io-timeout-ms "$timeout_ms" \
      --timeout-permille 50 >"$tmp/$mode.load" 2>&1 || status=1
  wait "$prober" || true
  wait "$attack" || true
  sed -r 's/\x1b\[[0-9;]*[a-zA-Z]//g' "$tmp/$mode.out" | grep -E 'Test ended|Exit status|service available' | tail -n 3 || true
  # Highest number of connections slowhttptest held open at once (column 4 of its CSV).
  if [ -f "$tmp/$mode.csv" ]; then
    awk -F, 'NR > 1 && $4 + 0 > m { m = $4 + 0 } END { print "slowhttptest: most connections open at once: " m }' "$tmp/$mode.csv"
  fi
  cat "$tmp/$mode.probe"
  grep -E '^(too_slow|silent|total|routed |PASS|FAIL|mrc-load)' "$tmp/$mode.load" || true
  grep -q ' 200=0 ' "$tmp/$mode.probe" && { echo "no health answer during the attack"; status=1; }
  grep -q ' other=0 ' "$tmp/$mode.probe" || { echo "the probe got answers other than 200 and 503"; status=1; }
done
[ $status -eq 0 ] && echo "slowhttptest: PASS" || echo "slowhttptest: FAIL"
exit $status
