#!/usr/bin/env bash
# Large load and fault run over 127.0.0.1: starts mrc-demo (simulated player, MCP on), runs
# mrc-load against it (default 64 clients x 2000 connections each, io_timeout 2000 ms), reports
# the demo's threads, descriptors and resident memory before and after, then runs the start/stop
# test 1000 times with traffic in between. Exit status 0 only when every answer was right and
# nothing grew.
#   scripts/load.sh [clients] [requests per client]
#   environment: MRC_BUILD_DIR (default build-load), MRC_LOAD_TIMEOUT_MS, MRC_LOAD_PERMILLE,
#                MRC_START_STOP_CYCLES (default 1000)
set -euo pipefail
cd "$(dirname "$0")/.."
clients=${1:-64}
requests=${2:-2000}
timeout_ms=${MRC_LOAD_TIMEOUT_MS:-2000}
permille=${MRC_LOAD_PERMILLE:-1}
cycles=${MRC_START_STOP_CYCLES:-1000}
build=${MRC_BUILD_DIR:-build-load}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target mrc-demo mrc-load test_net_load

log=$(mktemp)
demo=
cleanup() { [ -z "$demo" ] || kill "$demo" 2>/dev/null || true; wait 2>/dev/null || true; rm -f "$log"; rm -rf "${demo_state:-}"; }
trap cleanup EXIT
. scripts/demo-lib.sh
start_demo "$log" --simulated --timeout-ms "$timeout_ms" || exit 1

# Process figures of the demo: threads, descriptors, resident memory (kB).
figures() {
  echo "threads=$(ls /proc/$demo/task | wc -l) fds=$(ls /proc/$demo/fd | wc -l)" \
       "rss_kb=$(awk '/^VmRSS:/ {print $2}' /proc/$demo/status)"
}
# Warm up (first allocations, first worker stacks), then take the baseline.
"$build/mrc-load" --port "$port" --clients 16 --requests 50 --io-timeout-ms "$timeout_ms" --timeout-permille 0 >/dev/null
sleep 0.3
before=$(figures)
echo "== mrc-load: $clients clients x $requests connections on 127.0.0.1:$port (io_timeout ${timeout_ms} ms)"
status=0
"$build/mrc-load" --port "$port" --clients "$clients" --requests "$requests" --io-timeout-ms "$timeout_ms" \
  --timeout-permille "$permille" || status=1
sleep 0.3
after=$(figures)
echo "demo before: $before"
echo "demo after:  $after"
if [ "${before%% rss_kb=*}" != "${after%% rss_kb=*}" ]; then
  echo "load: the demo's threads or descriptors changed"; status=1
fi

echo "== start/stop $cycles times with traffic in between"
MRC_START_STOP_CYCLES=$cycles "$build/test_net_load" --gtest_filter='NetLoad.StartStop*' || status=1
[ $status -eq 0 ] && echo "load: PASS" || echo "load: FAIL"
exit $status
