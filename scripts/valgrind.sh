#!/usr/bin/env bash
# Runs the self-test, both embedding examples and one demo server start/stop under Valgrind
# memcheck, failing on any memory error or definite/indirect leak.
#   scripts/valgrind.sh            (build directory: $MRC_VALGRIND_BUILD_DIR or build-valgrind/)
# The demo run: start on a system-chosen port with authentication on, GET /api/v1/health, pair
# with the printed code, fetch a PNG with the token, then SIGTERM; it must exit 0.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MRC_VALGRIND_BUILD_DIR:-build-valgrind}
command -v valgrind >/dev/null 2>&1 || { echo "valgrind.sh: valgrind is not installed (scripts/setup.sh installs it)" >&2; exit 1; }

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMRC_BUILD_TESTS=OFF -DMRC_SANITIZE= >/dev/null
cmake --build "$build" -j"$(nproc)" --target mrc-demo example_c_host example_cpp_host

vg=(valgrind --quiet --leak-check=full --show-leak-kinds=definite,indirect
    --errors-for-leak-kinds=definite,indirect --error-exitcode=1)
log=$(mktemp -d)
demo_pid=
cleanup() {
  [ -n "$demo_pid" ] && kill -KILL "$demo_pid" 2>/dev/null || true
  rm -rf "$log"
}
trap cleanup EXIT

run() {
  local name=$1; shift
  echo "== $name"
  if ! "${vg[@]}" "$@" >"$log/$name.out" 2>"$log/$name.err"; then
    echo "valgrind.sh: FAIL: $name"; cat "$log/$name.out" "$log/$name.err"; exit 1
  fi
  tail -n 1 "$log/$name.out"
}
run selftest "$build/mrc-demo" --selftest
run example_c_host "$build/example_c_host"
run example_cpp_host "$build/example_cpp_host"

echo "== demo start/stop"
XDG_STATE_HOME=$log/state "${vg[@]}" "$build/mrc-demo" --port 0 --auth on >"$log/demo.out" 2>"$log/demo.err" &
demo_pid=$!
port= code=
for _ in $(seq 1 600); do # up to 60 s: Valgrind starts slowly
  port=$(sed -nE 's#^Listening on http://[0-9.]+:([0-9]+)$#\1#p' "$log/demo.out")
  code=$(sed -nE 's#^Pairing code: ([0-9]{6}) .*#\1#p' "$log/demo.out")
  [ -n "$port" ] && [ -n "$code" ] && break
  kill -0 "$demo_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ] || [ -z "$code" ]; then
  echo "valgrind.sh: FAIL: the demo did not start"; cat "$log/demo.out" "$log/demo.err"; exit 1
fi
base="http://127.0.0.1:$port"
status=$(curl -s -o "$log/health.json" -w '%{http_code}' --max-time 30 "$base/api/v1/health")
[ "$status" = 200 ] || { echo "valgrind.sh: FAIL: health answered $status"; exit 1; }
token=$(curl -s --max-time 30 -X POST "$base/api/v1/pair/verify" -H 'Content-Type: application/json' \
          -d "{\"code\":\"$code\",\"client\":\"valgrind\"}" | sed -nE 's#.*"token":"([0-9a-f]{64})".*#\1#p')
[ -n "$token" ] || { echo "valgrind.sh: FAIL: pairing gave no token"; exit 1; }
status=$(curl -s -o "$log/frame.png" -w '%{http_code}' --max-time 30 -H "Authorization: Bearer $token" \
           "$base/api/v1/debug/frame.png")
[ "$status" = 200 ] || { echo "valgrind.sh: FAIL: frame.png answered $status"; exit 1; }
kill -TERM "$demo_pid"
rc=0
wait "$demo_pid" || rc=$?
demo_pid=
if [ "$rc" -ne 0 ]; then
  echo "valgrind.sh: FAIL: demo exited with $rc"; cat "$log/demo.out" "$log/demo.err"; exit 1
fi
echo "demo: health 200, paired, PNG $(wc -c <"$log/frame.png") bytes, clean exit"
echo "valgrind.sh: no memory errors, no leaks"
