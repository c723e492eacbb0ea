#!/usr/bin/env bash
# The demo server's command line: bad options exit 2 with a message, start failures exit 1,
# --selftest and --help exit 0, and a served run prints its banner, pairs a client and stops
# cleanly on SIGTERM and SIGINT. On 0.0.0.0 it lists the page's address on each address of the
# machine (never 0.0.0.0), and Enter or SIGUSR1 prints a fresh pairing code that replaces the last.
#   tests/test_demo.sh PATH_TO_MRC_DEMO      (MRC_EMULATOR_CMD: run it through that emulator)
set -uo pipefail
demo=$1
tmp=$(mktemp -d)
# Every demo of this test keeps its paired devices under the test's own folder.
export XDG_STATE_HOME=$tmp/state
if [ -n "${MRC_EMULATOR_CMD:-}" ]; then
  # exec keeps the process id, so the signals below reach the emulated demo.
  printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$MRC_EMULATOR_CMD" "$demo" >"$tmp/demo"
  chmod +x "$tmp/demo"
  demo=$tmp/demo
fi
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
--host 300.1.2.3 --port 0|1|cannot start: '300.1.2.3' is not an IPv4 address
--host 203.0.113.77 --port 0|1|cannot start: 203.0.113.77 is not an address of this machine
--host 203.0.113.77 --port 0|1|Fix: use --host 127.0.0.1
--fail-permille 1001|2|invalid number '1001' for --fail-permille
--latency-ms x|2|invalid number 'x' for --latency-ms
--async 60001|2|invalid number '60001' for --async
--simulated --latency-ms 800|2|option '--latency-ms' is for the demo player, which --simulated replaces
--fail-permille 100 --simulated|2|option '--fail-permille' is for the demo player
--simulated --async 500|2|option '--async' is for the demo player
--frozen --simulated|2|option '--frozen' is for the demo player
--live --frozen|2|options '--live' and '--frozen' contradict each other
CASES

# A port below the system's first unprivileged port needs privileges: said so, with the fix. As
# root the demo runs without the capability that grants them; where that cannot be dropped (no
# setpriv, or a container that refuses it) the case is left out.
low=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024)
if [ "$low" -gt 80 ]; then
  runner=()
  if [ "$(id -u)" = 0 ]; then runner=(setpriv --inh-caps=-net_bind_service --bounding-set=-net_bind_service); fi
  if [ "${#runner[@]}" = 0 ] || command -v setpriv >/dev/null; then
    "${runner[@]}" "$demo" --port 80 >/dev/null 2>"$tmp/priv.err"
    got=$?
    if grep -q '^mrc-demo: ' "$tmp/priv.err"; then
      [ "$got" = 1 ] || fail "--port 80 without privileges exited $got"
      grep -qF "cannot start: port 80 needs privileges" "$tmp/priv.err" || fail "port 80: $(cat "$tmp/priv.err")"
      grep -qF -- "--port 0 for any free port" "$tmp/priv.err" || fail "port 80: no fix offered: $(cat "$tmp/priv.err")"
    fi
  fi
fi

"$demo" --help >"$tmp/help" 2>&1 || fail "--help exited $?"
for opt in --host --port --no-mcp --auth --allow-unauth-lan --token --read-only --max-body --timeout-ms --live \
           --simulated --frozen --latency-ms --fail-permille --async demo.fault --state-file --no-state-file \
           --selftest SIGUSR1; do
  grep -q -- "$opt" "$tmp/help" || fail "--help does not mention $opt"
done
"$demo" --selftest >"$tmp/st" 2>&1 || fail "--selftest exited $?: $(cat "$tmp/st")"

# The latest pairing code that the demo printed into file $1.
latest_code() { sed -nE 's#^Pairing code: ([0-9]{6}) \(valid for [0-9]+ s\)$#\1#p' "$1" | tail -n 1; }

# Starts the demo with the given options; sets port, code and pid (code only with auth).
# Standard input comes from $demo_stdin when set (default /dev/null).
start() {
  local out=$1; shift
  "$demo" --port 0 "$@" >"$out" 2>&1 <"${demo_stdin:-/dev/null}" &
  pid=$!
  pids+=("$pid")
  port= code=
  for _ in $(seq 1 200); do
    port=$(sed -nE '1s#^Listening on http://127\.0\.0\.1:([0-9]+)( and every IPv4 address of this machine)?$#\1#p' "$out")
    code=$(latest_code "$out")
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
  # The MCP line: the full address and a client configuration with the --token token.
  grep -qxF "MCP endpoint: $base/mcp" "$tmp/auth.out" || fail "no full MCP address: $(cat "$tmp/auth.out")"
  grep -qF "{\"mcpServers\":{\"player\":{\"type\":\"http\",\"url\":\"$base/mcp\",\"headers\":{\"Authorization\":\"Bearer fixed-token-1\"}}}}" \
    "$tmp/auth.out" || fail "no mcpServers configuration with the token"
  grep -qF "PLAYER_AUTH='Bearer fixed-token-1' npx -y mcp-remote@" "$tmp/auth.out" || fail "no mcp-remote line with the token"
  grep -q "^Port: $port (--port 0" "$tmp/auth.out" || fail "--port 0 did not print the port it got"
  # A second instance on the same port cannot start, and says why and what to do.
  "$demo" --port "$port" >/dev/null 2>"$tmp/busy.err"
  [ $? = 1 ] || fail "second demo on port $port did not exit 1"
  grep -qF "cannot start: port $port on 127.0.0.1 is already in use by another program" "$tmp/busy.err" \
    || fail "port in use not explained: $(cat "$tmp/busy.err")"
  grep -qF -- "Fix: use --port 0" "$tmp/busy.err" || fail "port in use: no fix offered: $(cat "$tmp/busy.err")"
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

# Pairs with code $2 against $1; prints the token, or nothing when refused.
pair_token() {
  curl -s -X POST "$1/api/v1/pair/verify" -H 'Content-Type: application/json' \
    -d "{\"code\":\"$2\",\"client\":\"test\"}" | sed -nE 's#.*"token":"([0-9a-f]{64})".*#\1#p'
}

# Waits until file $1 shows a pairing code other than $2; prints it.
fresh_code() {
  local c
  for _ in $(seq 1 200); do
    c=$(latest_code "$1")
    [ -n "$c" ] && [ "$c" != "$2" ] && { echo "$c"; return 0; }
    sleep 0.05
  done
  return 1
}

# Bound to every address, with a terminal-like standard input that stays open.
need_code=1
mkfifo "$tmp/stdin"
exec 3<>"$tmp/stdin"
if demo_stdin="$tmp/stdin" start "$tmp/any.out" --host 0.0.0.0 --auth on; then
  base="http://127.0.0.1:$port"
  grep -q '0\.0\.0\.0' "$tmp/any.out" && fail "the banner names 0.0.0.0: $(cat "$tmp/any.out")"
  listed=$(sed -nE "s#^Remote page: http://([0-9.]+):$port/\$#\1#p" "$tmp/any.out" | sort)
  if command -v ip >/dev/null; then
    want=$(ip -4 -o addr show up | awk '{sub(/\/.*/, "", $4); print $4}' | grep -v '^127\.' | sort -u)
    [ "$listed" = "$want" ] || fail "remote page addresses '$listed', expected '$want'"
  fi
  for a in $listed; do
    grep -qxF "Pair a browser: http://$a:$port/#pair=$code" "$tmp/any.out" || fail "no pairing address for $a"
  done
  [ "$(curl -s -o /dev/null -w '%{http_code} %{content_type}' "$base/")" = "200 text/html; charset=utf-8" ] \
    || fail "the demo does not serve the remote page at /"
  # SIGUSR1, then Enter: each prints a fresh code, which replaces the one before.
  first=$code
  kill -USR1 "$pid"
  second=$(fresh_code "$tmp/any.out" "$first") || fail "SIGUSR1 printed no fresh code"
  echo >&3
  third=$(fresh_code "$tmp/any.out" "$second") || fail "Enter printed no fresh code"
  [ -z "$(pair_token "$base" "$first")" ] || fail "the replaced code still pairs"
  [ -n "$(pair_token "$base" "$third")" ] || fail "the fresh code from Enter does not pair"
  stop TERM
else
  fail "demo --host 0.0.0.0 did not start: $(cat "$tmp/any.out")"
fi
exec 3>&-

# Without authentication on every address, only with --allow-unauth-lan; a fresh-code key
# then says that no pairing is needed.
need_code=
mkfifo "$tmp/stdin2"
exec 3<>"$tmp/stdin2"
if demo_stdin="$tmp/stdin2" start "$tmp/lan.out" --host 0.0.0.0 --auth off --allow-unauth-lan --simulated --live; then
  grep -q '^Pairing code' "$tmp/lan.out" && fail "pairing code printed without authentication"
  grep -q '^Simulated clock' "$tmp/lan.out" || fail "--live not announced"
  echo >&3
  for _ in $(seq 1 200); do grep -q '^No pairing needed' "$tmp/lan.out" && break; sleep 0.05; done
  grep -q '^No pairing needed' "$tmp/lan.out" || fail "Enter without authentication said nothing"
  # --simulated serves the library's built-in simulated player, with its fixed answers.
  base="http://127.0.0.1:$port"
  grep -q '^Player: the library.s built-in simulated player' "$tmp/lan.out" || fail "--simulated not announced"
  curl -s "$base/api/v1/state" | grep -qF '"url":"file:///media/demo/sample_4k.mkv","title":"sample_4k.mkv","playing":false,"position_sec":42.5,"duration_sec":7200.0' \
    || fail "--simulated: not the simulated player's state"
  # --live: once playing, the position moves on by itself.
  curl -s -X POST "$base/api/v1/play" >/dev/null
  moved=
  for _ in $(seq 1 100); do
    pos=$(curl -s "$base/api/v1/state" | sed -nE 's#.*"position_sec":([0-9.]+).*#\1#p')
    [ -n "$pos" ] && [ "$pos" != "42.5" ] && { moved=1; break; }
    sleep 0.05
  done
  [ -n "$moved" ] || fail "--live: the position stayed at $pos"
  stop INT
else
  fail "demo --auth off --allow-unauth-lan did not start: $(cat "$tmp/lan.out")"
fi
exec 3>&-

# The demo player at rest: none of its threads wakes while nothing plays (the clock is computed
# when read, and the timer waits without a timeout). Then, without a token, the MCP line says how
# to get one. Not measured under an emulator, whose own threads wake.
need_code=1
if start "$tmp/idle.out" --auth on; then
  grep -q '^Player: the demo player' "$tmp/idle.out" || fail "the default player is not the demo player"
  grep -qF '"Authorization":"Bearer PAIRED_TOKEN"' "$tmp/idle.out" || fail "no mcpServers placeholder without --token"
  grep -q 'Replace PAIRED_TOKEN with a token: pair' "$tmp/idle.out" || fail "no pairing step for the MCP token"
  if [ -z "${MRC_EMULATOR_CMD:-}" ] && [ -d "/proc/$pid/task" ]; then
    switches() { cat /proc/"$pid"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {n += $2} END {print n}'; }
    sleep 0.3
    before=$(switches)
    sleep 1.5
    after=$(switches)
    [ "$before" = "$after" ] || fail "the idle demo woke $((after - before)) times in 1.5 s"
  fi
  # Its health answer is the library's own, the same as with --simulated.
  version=$(sed -nE 's#^selftest: ok \(mrc (.*)\)$#\1#p' "$tmp/st")
  want_health='{"ok":true,"product":"halden-player-2027","server_name":"halden-player-2027","version":"'$version'",'
  want_health+='"abi_version":1,"mcp_enabled":true,"read_only":false,"auth_required":true}'
  health=$(curl -s "http://127.0.0.1:$port/api/v1/health")
  [ "$health" = "$want_health" ] || fail "the demo player's health answer: $health"
  stop TERM
else
  fail "demo --auth on (demo player) did not start: $(cat "$tmp/idle.out")"
fi

# Paired devices across restarts: the state file keeps them (mode 0600, hashes only), a device
# signed out stays out, --no-state-file keeps nothing, and a file the library refuses stops the
# start instead of being overwritten.
status_with() { curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $2" "$1/api/v1/state"; }
wait_for_line() { # wait_for_line FILE LINE
  for _ in $(seq 1 200); do grep -qxF -- "$2" "$1" && return 0; sleep 0.05; done
  return 1
}
state=$tmp/kept/devices.json
# start_kept OUT RESTORED WHAT: the demo on the state file, which must say it restored RESTORED
# devices from it; false (the failure told) when it does not start.
start_kept() {
  if ! start "$1" --auth on --simulated --state-file "$state"; then
    fail "$3 with --state-file did not start: $(cat "$1")"
    return 1
  fi
  base="http://127.0.0.1:$port"
  grep -qxF "Paired devices: $2 restored, kept in $state" "$1" || fail "$3 did not restore $2 devices: $(cat "$1")"
}

need_code=1
phone= tablet=
if start_kept "$tmp/keep1.out" 0 "first run"; then
  phone=$(pair_token "$base" "$code")
  wait_for_line "$tmp/keep1.out" "Paired: test (read-write)" || fail "pairing not announced: $(cat "$tmp/keep1.out")"
  next=$(fresh_code "$tmp/keep1.out" "$code") || fail "no fresh code after a pairing"
  tablet=$(curl -s -X POST "$base/api/v1/pair/verify" -H 'Content-Type: application/json' \
             -d "{\"code\":\"$next\",\"client\":\"tablet\"}" | sed -nE 's#.*"token":"([0-9a-f]{64})".*#\1#p')
  [ -n "$phone" ] && [ -n "$tablet" ] || fail "pairing through the printed codes failed"
  [ "$(stat -c %a "$state")" = 600 ] || fail "state file mode $(stat -c %a "$state"), expected 600"
  grep -qe "$phone" -e "$tablet" "$state" && fail "the state file holds a token"
  grep -q '"label":"tablet"' "$state" || fail "the state file lacks the second device: $(cat "$state")"
  stop TERM
fi
if start_kept "$tmp/keep2.out" 2 "demo restart"; then
  [ "$(status_with "$base" "$phone")" = 200 ] || fail "a restored device is refused"
  mcp=$(curl -s -H "Authorization: Bearer $phone" -H 'Content-Type: application/json' -X POST "$base/mcp" \
          -d '{"jsonrpc":"2.0","id":1,"method":"tools/list"}')
  case $mcp in *'"result"'*) ;; *) fail "MCP refuses a restored device: $mcp" ;; esac
  id=$(curl -s -H "Authorization: Bearer $phone" "$base/api/v1/devices" |
         sed -nE 's#.*"id":"([0-9a-f]{16})","label":"tablet".*#\1#p')
  [ "$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Bearer $phone" \
        "$base/api/v1/devices/revoke" -d "{\"id\":\"$id\"}")" = 200 ] || fail "revoking the tablet failed"
  [ "$(status_with "$base" "$tablet")" = 401 ] || fail "a revoked device still works"
  stop TERM
fi
if start_kept "$tmp/keep3.out" 1 "second restart"; then
  [ "$(status_with "$base" "$phone")" = 200 ] || fail "the kept device is refused after a second restart"
  [ "$(status_with "$base" "$tablet")" = 401 ] || fail "the revoked device came back"
  stop INT
fi
before=$(cat "$state")
if start "$tmp/nokeep.out" --auth on --simulated --no-state-file; then
  grep -q '^Paired devices: not kept' "$tmp/nokeep.out" || fail "--no-state-file not announced"
  [ "$(status_with "http://127.0.0.1:$port" "$phone")" = 401 ] || fail "--no-state-file restored devices"
  [ -n "$(pair_token "http://127.0.0.1:$port" "$code")" ] || fail "pairing with --no-state-file failed"
  wait_for_line "$tmp/nokeep.out" "Paired: test (read-write)" || fail "pairing not announced with --no-state-file"
  stop TERM
fi
[ "$(cat "$state")" = "$before" ] || fail "--no-state-file changed a state file"
# The default file: under $XDG_STATE_HOME, written by the runs above that paired.
[ "$(stat -c %a "$XDG_STATE_HOME/mrc-demo/devices.json" 2>/dev/null)" = 600 ] || fail "no default state file"
echo 'not a device list' >"$tmp/broken.json"
"$demo" --port 0 --state-file "$tmp/broken.json" >/dev/null 2>"$tmp/broken.err" </dev/null
[ $? = 1 ] || fail "a refused state file did not stop the start"
grep -qF "cannot restore the paired devices: $tmp/broken.json: mrc_devices_import: not JSON" "$tmp/broken.err" \
  || fail "refused state file not explained: $(cat "$tmp/broken.err")"
[ "$(cat "$tmp/broken.json")" = 'not a device list' ] || fail "a refused state file was overwritten"

[ "$failures" = 0 ] && echo "test_demo: ok"
exit $((failures > 0))
