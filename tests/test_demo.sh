#!/usr/bin/env bash
# The demo server's command line: bad options exit 2 with a message, start failures exit 1,
# --selftest and --help exit 0, and a served run prints its banner, pairs a client and stops
# cleanly on SIGTERM and SIGINT.
#   tests/test_demo.sh PATH_TO_MRC_DEMO
set -uo pipefail
demo=$1
tmp=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done; rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Refused command lines: arguments | expected exit status | text expected on stderr
while IFS='|' read -r args want text; do
  # shellcheck disable=SC2086
  "$demo" $args >"$tmp/out" 2>"$tmp/err"
  got=$?
  [ "$got" = "$want" ] || fail "'$args' exited $got, expected $want"
  grep -qF -- "$text" "$tmp/err" || fail "'$args' stderr lacks '$text': $(cat "$tmp/err")"
done <<'CASES'
--bogus|2|unknown option '--bogus'
--port|2|option '--port' needs a value
--port abc|2|invalid number 'abc' for --port
--port 65536|2|invalid number '65536' for --port
--port -1|2|invalid number '-1' for --port
--port=|2|invalid number '' for --port
--max-body 4294967296|2|invalid number '4294967296' for --max-body
--timeout-ms 1x|2|invalid number '1x' for --timeout-ms
--auth maybe|2|invalid value 'maybe' for --auth
--no-mcp=yes|2|option '--no-mcp' takes no value
--token|2|option '--token' needs a value
--host 0.0.0.0 --port 0 --auth off|1|Refusing to bind non-loopback
--host 300.1.2.3 --port 0|1|cannot start
CASES

"$demo" --help >"$tmp/help" 2>&1 || fail "--help exited $?"
for opt in --host --port --no-mcp --auth --token --read-only --max-body --timeout-ms --selftest; do
  grep -q -- "$opt" "$tmp/help" || fail "--help does not mention $opt"
done
"$demo" --selftest >"$tmp/st" 2>&1 || fail "--selftest exited $?: $(cat "$tmp/st")"

# Starts the demo with the given options; sets port, code and pid (code only with auth).
start() {
  local out=$1; shift
  "$demo" --port 0 "$@" >"$out" 2>&1 &
  pid=$!
  pids+=("$pid")
  port= code=
  for _ in $(seq 1 200); do
    port=$(sed -nE '1s#^Listening on http://127\.0\.0\.1:([0-9]+)$#\1#p' "$out")
    code=$(sed -nE 's#^Pairing code: ([0-9]{6}) \(valid for [0-9]+ s\)$#\1#p' "$out")
    [ -n "$port" ] && { [ -z "${need_code:-}" ] || [ -n "$code" ]; } && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  return 1
}
stop() { # stop SIGNAL: must exit 0
  kill "-$1" "$pid"
  wait "$pid"
  local rc=$?
  [ "$rc" = 0 ] || fail "demo exited $rc after SIG$1"
}

need_code=1
if start "$tmp/auth.out" --auth on --read-only --token fixed-token-1; then
  base="http://127.0.0.1:$port"
  grep -q '^Authentication: required' "$tmp/auth.out" || fail "banner does not say authentication is required"
  grep -qF "/api/v1/pair/verify" "$tmp/auth.out" || fail "banner lacks the pairing curl line"
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$base/api/v1/state")" = 401 ] || fail "state without token not 401"
  token=$(curl -s -X POST "$base/api/v1/pair/verify" -H 'Content-Type: application/json' \
            -d "{\"code\":\"$code\",\"client\":\"test\"}" | sed -nE 's#.*"token":"([0-9a-f]{64})".*#\1#p')
  [ -n "$token" ] || fail "the printed pairing code gave no token"
  [ "$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$base/api/v1/state")" = 200 ] \
    || fail "state with the paired token not 200"
  [ "$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Bearer $token" "$base/api/v1/play")" = 403 ] \
    || fail "--read-only did not refuse play"
  [ "$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer fixed-token-1" "$base/api/v1/state")" = 200 ] \
    || fail "state with the --token token not 200"
  # A second instance on the same port cannot start.
  "$demo" --port "$port" >/dev/null 2>"$tmp/busy.err"
  [ $? = 1 ] || fail "second demo on port $port did not exit 1"
  stop TERM
else
  fail "demo --auth on did not start: $(cat "$tmp/auth.out")"
fi

need_code=
if start "$tmp/open.out" --no-mcp --max-body 64 --timeout-ms 2000; then
  base="http://127.0.0.1:$port"
  grep -q '^Authentication: off' "$tmp/open.out" || fail "banner does not say authentication is off"
  grep -q '^Pairing code' "$tmp/open.out" && fail "pairing code printed without authentication"
  [ "$(curl -s -o /dev/null -w '%{http_code}' -X POST "$base/mcp" -d '{}')" = 404 ] || fail "--no-mcp: /mcp not 404"
  [ "$(curl -s -o /dev/null -w '%{http_code}' -X POST "$base/api/v1/subtitles/search" \
        -d "$(printf '%0100d' 0)")" = 413 ] || fail "--max-body 64 did not refuse a 100-byte body"
  curl -s "$base/api/v1/health" | grep -q '"mcp_enabled":false' || fail "health does not report MCP off"
  stop INT
else
  fail "demo --no-mcp did not start: $(cat "$tmp/open.out")"
fi

[ "$failures" = 0 ] && echo "test_demo: ok"
exit $((failures > 0))
